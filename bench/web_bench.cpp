// Speed figures of the web server, measured in process over real loopback
// sockets: the main thread turns a loop of run_cycle and web_server_poll, as
// the console loop does, and times every pass; a client thread makes the
// requests. Prints the figures, then SUMMARY lines for run_all.sh.
//
//   web_bench

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/run_cycle.hpp"
#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "web/web_server.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// With the server's 10 ms close after each reply, 300 exchanges one after another take at least
// about 3 s.
constexpr int GET_COUNT = 300;
constexpr int POST_COUNT = 300;
constexpr int DOWNLOAD_COUNT = 20;
constexpr double STREAM_SECONDS = 1.0;

double micros(Steady::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its own copy, so sorting leaves the caller's samples in order. An even count gives the
// upper of the two middle values: of 300 samples, index 150.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whether reply holds a head and the whole body its Content-Length gives.
bool reply_complete(const std::string& reply) {
  // Finding the blank line means the reply holds at least blank + 4 bytes, so the subtraction
  // below cannot wrap. The 16 skips "Content-Length: ", and strtoul stops at the line's end.
  const std::size_t blank = reply.find("\r\n\r\n");
  const std::size_t field = reply.find("Content-Length: ");
  if (blank == std::string::npos || field == std::string::npos) return false;
  return reply.size() - blank - 4 >= std::strtoul(reply.c_str() + field + 16, nullptr, 10);
}

// One request on a fresh connection; the whole reply, read until the server
// closes. complete_us (when given) is when the reply was whole, which is what
// a browser waits for; the close follows 10 ms later.
std::string exchange(std::uint16_t port, const std::string& request, double* complete_us = nullptr) {
  std::string reply;
  // The clock starts before the connect, so the figure includes setting up the connection.
  const auto start = Steady::now();
  const int fd = tcp_connect("127.0.0.1", port);
  // A failed connection returns an empty reply, which the size and content checks in main turn
  // into an abort.
  if (fd < 0) return reply;
  socket_send_all(fd, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  std::uint8_t buf[65536];
  for (;;) {
    const long n = socket_receive(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // Clearing the pointer after the first whole reply keeps the time from being overwritten and
    // spares later chunks the search. Until then the caller's value is untouched.
    if (complete_us && reply_complete(reply)) {
      *complete_us = micros(Steady::now() - start);
      complete_us = nullptr;
    }
  }
  socket_close(fd);
  return reply;
}

// Owns the scratch directory, the controller and the server. The main thread alone turns the loop,
// in serve_while, while the requests come from a second thread over the socket.
struct Bench {
  fs::path Dir;
  std::unique_ptr<RuntimeContext> Ctx = make_controller();
  std::unique_ptr<WebServer> Web = std::make_unique<WebServer>();
  std::uint16_t Port = 0;

  bool start() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/veltrona-web-bench-XXXXXX";
    if (!mkdtemp(name)) return false;
    Dir = name;
    // The temporary stream closes at the end of the statement, so the page is on disk before the
    // server starts.
    std::ofstream(Dir / "page.html") << std::string(1024, 'p');
    std::ofstream(Dir / "big.bin") << std::string(300 * 1024, 'b');
    // Listening on port 0 lets the system pick a free port. The probe is closed before the server
    // listens on that same number.
    const int probe = tcp_listen(0, 1, false);
    Port = socket_local_port(probe);
    socket_close(probe);
    return web_server_init(*Web, "secret", Dir.c_str()) == 0 && web_server_start(*Web, Port) == ListenResult::Ok;
  }
  // The server stops before its directory goes. The error_code form of remove_all reports a
  // failure instead of throwing out of a destructor.
  ~Bench() {
    web_server_stop(*Web);
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  std::uint64_t SlowPasses = 0;  // of the last serve_while: passes over 1 ms
  std::uint64_t Passes = 0;
  double LongestPollUs = 0;  // of the last serve_while: the longest web_server_poll alone

  // Runs the loop until the client is done; the longest pass in microseconds.
  template <typename Client>
  double serve_while(Client client) {
    // The counters start afresh on each call, so a caller that wants them must copy them before
    // the next serve_while.
    SlowPasses = Passes = 0;
    Steady::duration longest_poll{};
    // Atomic because the client thread sets it while the main thread reads it on every turn of the
    // loop.
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    Steady::duration longest{};
    while (!done) {
      const auto start = Steady::now();
      run_cycle(*Ctx);
      // One clock reading ends the cycle's share and starts the poll's, so a long pass can be put
      // down to one or the other.
      const auto poll_start = Steady::now();
      web_server_poll(*Ctx, *Web);
      const auto end = Steady::now();
      longest_poll = std::max(longest_poll, end - poll_start);
      const auto took = end - start;
      longest = std::max(longest, took);
      ++Passes;
      if (took > std::chrono::milliseconds(1)) ++SlowPasses;
    }
    // After the join the main thread can read what the client wrote through its captures, such as
    // gets or streamed, without a lock.
    t.join();
    LongestPollUs = micros(longest_poll);
    return micros(longest);
  }
};

// Even items are plain and odd ones carry a format: "M100;M101(%04X);M102;...". That is 20 names
// of 4 characters, 19 separators and 10 formats of 6, a body of 159 bytes.
std::string post_of_twenty() {
  std::string body;
  for (int i = 0; i < 20; ++i) body += (i ? ";M" : "M") + std::to_string(100 + i) + (i % 2 ? "(%04X)" : "");
  return "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Row {
  std::string Figure, Value, Target;
};

}  // namespace

int main() {
  Bench b;
  if (!b.start()) {
    std::fprintf(stderr, "web_bench: the web server did not start\n");
    return 1;
  }
  std::vector<Row> rows;
  // The only request with the password; the later ones carry none and rely on this one having gone
  // first.
  b.serve_while([&] { exchange(b.Port, "GET /page.html?password=secret HTTP/1.0\r\n\r\n"); });

  // The client only sleeps, which gives the loop's longest pass without requests as a baseline for
  // the loaded runs.
  const double idle_longest = b.serve_while([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  const std::uint64_t idle_slow = b.SlowPasses;
  const double idle_poll = b.LongestPollUs;

  std::vector<double> gets;
  // Covers the whole run, closes included, while each sample in gets ends at the whole reply. The
  // rate is therefore not the inverse of the median.
  Steady::duration all{};
  b.serve_while([&] {
    const auto first = Steady::now();
    for (int i = 0; i < GET_COUNT; ++i) {
      double us = 0;
      // The body alone is 1024 bytes, so a shorter reply cannot be the page, and a failed request
      // must not count as a fast one.
      if (exchange(b.Port, "GET /page.html HTTP/1.0\r\n\r\n", &us).size() < 1024) std::abort();
      gets.push_back(us);
    }
    all = Steady::now() - first;
  });
  const double per_second = GET_COUNT / std::chrono::duration<double>(all).count();

  std::vector<double> posts;
  const std::string post = post_of_twenty();
  b.serve_while([&] {
    for (int i = 0; i < POST_COUNT; ++i) {
      double us = 0;
      // The first three items are M100, M101(%04X) and M102; with the memory at zero the body must
      // begin "0;0000;0".
      if (exchange(b.Port, post, &us).find("\r\n\r\n0;0000;0") == std::string::npos) std::abort();
      posts.push_back(us);
    }
  });

  // No completion time is asked for here: the figure wanted is what large replies do to the loop's
  // passes.
  const double download_longest = b.serve_while([&] {
    for (int i = 0; i < DOWNLOAD_COUNT; ++i) {
      if (exchange(b.Port, "GET /big.bin HTTP/1.0\r\n\r\n").size() < 300 * 1024) std::abort();
    }
  });
  const std::uint64_t download_slow = b.SlowPasses;
  const double download_poll = b.LongestPollUs;
  int streamed = 0;
  const double posting_longest = b.serve_while([&] {
    // The time is checked between posts, so the last one may end a little after the limit.
    const auto until = Steady::now() + std::chrono::duration<double>(STREAM_SECONDS);
    while (Steady::now() < until) {
      exchange(b.Port, post);
      ++streamed;
    }
  });
  const std::uint64_t posting_slow = b.SlowPasses;
  const double posting_poll = b.LongestPollUs;

  // One buffer serves all the rows, since push_back copies the text into a string before the next
  // snprintf overwrites it.
  char text[128];
  std::snprintf(text, sizeof text, "%.0f us to the whole reply, %.0f requests/s", median(gets), per_second);
  rows.push_back({"web: sequential GETs of a 1 KB page, median", text,
                  "report; the 10 ms close bounds it near 100/s"});
  std::snprintf(text, sizeof text, "%.0f us", median(posts));
  rows.push_back({"web: POST of 20 read items, median", text, "report"});
  std::snprintf(text, sizeof text, "%.0f us (%llu passes > 1 ms; longest poll %.0f us)",
                idle_longest, static_cast<unsigned long long>(idle_slow), idle_poll);
  rows.push_back({"web: longest loop pass, no client", text, "report"});
  std::snprintf(text, sizeof text, "%.0f us (%llu passes > 1 ms; longest poll %.0f us)",
                download_longest, static_cast<unsigned long long>(download_slow), download_poll);
  rows.push_back({"web: longest loop pass, 300 KB downloads", text, "report"});
  std::snprintf(text, sizeof text, "%.0f us (%llu passes > 1 ms; longest poll %.0f us; %d posts)",
                posting_longest, static_cast<unsigned long long>(posting_slow), posting_poll,
                streamed);
  rows.push_back({"web: longest loop pass, posting continuously", text, "report"});

  // The longest figure name has 44 characters, so a width of 46 keeps the values in one column.
  for (const Row& r : rows) {
    std::printf("  %-46s %s  [%s]\n", r.Figure.c_str(), r.Value.c_str(), r.Target.c_str());
  }
  std::printf("\n");
  for (const Row& r : rows) {
    std::printf("SUMMARY|%s|%s|%s|-\n", r.Figure.c_str(), r.Value.c_str(), r.Target.c_str());
  }
  return 0;
}
