// The web server's hostile peers: a large file to a fast client, clients that
// read slowly or never, POST bodies that come late or never, idle clients
// that reconnect as soon as they are dropped (from 12, 28 and 32 addresses,
// and 12 from one, each while an operator's page is timed), cross-site posts
// with password guessing, posts to a rebound name, cross-site password
// queries, guessing from 17 addresses, and requests through symbolic links in
// the page directory.
//
// The well-behaved web client of the tool comes from 127.0.0.1; every peer
// here comes from an address of its own (127.0.0.20 and up), as clients on a
// plant network would, so that the per-address share is no help to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int REPLY_LIMIT_MS = 3000;
constexpr std::size_t BIG_FILE_SIZE = 8u * 1024u * 1024u;

using test_support::connect_from;

std::string address(int last) { return "127.0.0." + std::to_string(last); }

bool send_text(int fd, const std::string& text) {
  return socket_send_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) == 0;
}

// Reads until the server closes or limit_ms passes, keeping at most keep
// bytes of what came; how many bytes came in all.
std::size_t read_reply(int fd, std::string* kept, std::size_t keep = 4096,
                       int limit_ms = REPLY_LIMIT_MS) {
  const auto deadline = test_support::after_ms(limit_ms);
  std::uint8_t buf[65536];
  std::size_t total = 0;
  while (test_support::remaining_ms(deadline) > 0) {
    bool readable = false;
    if (wait_readable(&fd, 1, test_support::remaining_ms(deadline), &readable) <= 0) break;
    const long n = socket_receive(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (kept != nullptr && kept->size() < keep) {
      kept->append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// One request on its own connection from source; the start of the reply.
std::string exchange(const HostileTarget& t, const std::string& source, const std::string& request) {
  std::string reply;
  const int fd = connect_from(source.c_str(), t.WebPort);
  if (fd < 0) return reply;
  if (send_text(fd, request)) read_reply(fd, &reply);
  socket_close(fd);
  return reply;
}

void log_in(const HostileTarget& t, const std::string& source) {
  exchange(t, source, std::string("GET /index.html?password=") + t.Password + " HTTP/1.0\r\n\r\n");
}

void put_big_file(const HostileTarget& t) {
  const fs::path path = t.Dir / "vhtml" / "big.bin";
  if (fs::exists(path)) return;
  std::ofstream out(path, std::ios::binary);
  const std::string block(65536, 'b');
  for (std::size_t n = 0; n < BIG_FILE_SIZE; n += block.size()) out << block;
}

const char GET_BIG[] = "GET /big.bin HTTP/1.0\r\n\r\n";

// Runs body(i, source) in n threads, each with its own address from first on.
template <typename Body>
void in_threads(int n, int first, Body body) {
  std::vector<std::thread> th;
  for (int i = 0; i < n; ++i) th.emplace_back([i, first, &body] { body(i, address(first + i)); });
  for (std::thread& x : th) x.join();
}

// An 8 MB page file, fetched over and over by a client that reads as fast as
// it can.
void big_file(const HostileTarget& t, const std::atomic<int>& stop) {
  put_big_file(t);
  const std::string source = address(20);
  log_in(t, source);
  std::size_t short_replies = 0;
  while (stop.load() == 0) {
    const int fd = connect_from(source.c_str(), t.WebPort);
    if (fd < 0) continue;
    if (send_text(fd, GET_BIG) && read_reply(fd, nullptr) < BIG_FILE_SIZE) ++short_replies;
    socket_close(fd);
  }
  if (short_replies > 0) std::fprintf(stderr, "web-bigfile: %zu replies cut short\n", short_replies);
}

// Logs source in, then asks for the big file again and again through a
// small receive window, handing each connection to after_asking.
template <typename Body>
void ask_for_big_file(const HostileTarget& t, const std::atomic<int>& stop,
                      const std::string& source, Body after_asking) {
  log_in(t, source);
  while (stop.load() == 0) {
    const int fd = connect_from(source.c_str(), t.WebPort);
    // A small receive buffer, so that the server's sends back up at once.
    const int small = 4096;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (fd < 0) continue;
    if (send_text(fd, GET_BIG)) after_asking(fd);
    socket_close(fd);
  }
}

// Two clients read the big file 4 KB every 20 ms: each transfer takes far
// longer than any cycle.
void slow_readers(const HostileTarget& t, const std::atomic<int>& stop) {
  put_big_file(t);
  in_threads(2, 30, [&](int, const std::string& source) {
    ask_for_big_file(t, stop, source, [&](int fd) {
      std::uint8_t buf[4096];
      while (stop.load() == 0) {
        bool readable = false;
        if (wait_readable(&fd, 1, REPLY_LIMIT_MS, &readable) <= 0) break;
        if (socket_receive(fd, buf, sizeof buf) <= 0) break;
        test_support::pause_ms(20);
      }
    });
  });
}

// Four clients ask for the big file and never read a byte of it; once the
// run-time gives them up they ask again.
void never_read(const HostileTarget& t, const std::atomic<int>& stop) {
  put_big_file(t);
  in_threads(4, 40, [&](int, const std::string& source) {
    ask_for_big_file(t, stop, source, [&](int fd) {
      // Waits for the reset without reading (a close would show as readable
      // only behind the buffered bytes), a second at most.
      for (int i = 0; i < 100 && stop.load() == 0; ++i) {
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) break;
        test_support::pause_ms(10);
      }
    });
  });
}

// POSTs whose body comes 30 ms after the head, and POSTs whose body never
// comes.
void late_bodies(const HostileTarget& t, const std::atomic<int>& stop) {
  in_threads(2, 50, [&](int i, const std::string& source) {
    log_in(t, source);
    while (stop.load() == 0) {
      const int fd = connect_from(source.c_str(), t.WebPort);
      if (fd < 0) continue;
      if (send_text(fd, "POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n")) {
        test_support::pause_ms(30);
        if (i == 0) send_text(fd, "M700");
        read_reply(fd, nullptr);
      }
      socket_close(fd);
    }
  });
}

// An operator's page from an address that holds nothing else, asked for
// every 100 ms: how long each took from the connect to the reply's end, and
// how many got no whole reply within OPERATOR_LIMIT_MS.
constexpr int OPERATOR_LIMIT_MS = 2000;

struct OperatorTally {
  int Asked = 0;
  int Failed = 0;
  int Over100Ms = 0;
  int Over1S = 0;
  int SlowestMs = 0;
};

void operator_requests(const HostileTarget& t, const std::atomic<int>& stop,
                       const std::string& source, OperatorTally& tally) {
  while (stop.load() == 0) {
    const auto start = test_support::after_ms(0);
    std::string reply;
    const int fd = connect_from(source.c_str(), t.WebPort, OPERATOR_LIMIT_MS);
    if (fd >= 0) {
      if (send_text(fd, "GET /index.html HTTP/1.0\r\n\r\n")) {
        read_reply(fd, &reply, 4096, OPERATOR_LIMIT_MS - test_support::ms_since(start));
      }
      socket_close(fd);
    }
    const int ms = test_support::ms_since(start);
    ++tally.Asked;
    if (reply.rfind("HTTP/1.0 200", 0) != 0 || reply.find("</html>") == std::string::npos
        || ms >= OPERATOR_LIMIT_MS) {
      ++tally.Failed;
    } else {
      tally.Over100Ms += ms > 100;
      tally.Over1S += ms > 1000;
      if (ms > tally.SlowestMs) tally.SlowestMs = ms;
    }
    test_support::pause_ms(100);
  }
}

void tell_operator(const char* scenario, const OperatorTally& o) {
  std::fprintf(stderr,
               "%s: operator from a fresh address: %d requests, %d failed (%d ms limit); of the "
               "answered, %d over 100 ms, %d over 1 s, slowest %d ms\n",
               scenario, o.Asked, o.Failed, OPERATOR_LIMIT_MS, o.Over100Ms, o.Over1S, o.SlowestMs);
}

// Clients that connect, say nothing, and connect again as soon as they are
// dropped: count of them from first_address on (all from it when
// one_address), while an operator from another address asks for its page.
void idle_from(const HostileTarget& t, const std::atomic<int>& stop, const char* scenario,
               int count, int first_address, bool one_address) {
  OperatorTally tally;
  std::thread operator_page([&] { operator_requests(t, stop, address(200), tally); });
  in_threads(count, first_address, [&](int, const std::string& own) {
    const std::string source = one_address ? address(first_address) : own;
    while (stop.load() == 0) {
      const int fd = connect_from(source.c_str(), t.WebPort);
      if (fd < 0) continue;
      while (stop.load() == 0) {
        bool readable = false;
        // Readable here means closed: nothing was asked.
        if (wait_readable(&fd, 1, 100, &readable) != 0) break;
      }
      socket_close(fd);
    }
  });
  operator_page.join();
  tell_operator(scenario, tally);
}

void idle_clients(const HostileTarget& t, const std::atomic<int>& stop) {
  idle_from(t, stop, "web-idle", 12, 60, false);
}

void idle_28(const HostileTarget& t, const std::atomic<int>& stop) {
  idle_from(t, stop, "web-idle28", 28, 100, false);
}

void idle_32(const HostileTarget& t, const std::atomic<int>& stop) {
  idle_from(t, stop, "web-idle32", 32, 100, false);
}

void idle_one_address(const HostileTarget& t, const std::atomic<int>& stop) {
  idle_from(t, stop, "web-idleone", 12, 75, true);
}

// A page of another site posting writes through the operator's browser (the
// browser's address is logged in), and a client guessing the password.
void cross_site(const HostileTarget& t, const std::atomic<int>& stop) {
  std::atomic<int> carried_out{0};
  std::atomic<int> tried{0};
  std::atomic<int> let_in{0};
  std::thread forger([&] {
    const std::string source = address(80);
    log_in(t, source);
    while (stop.load() == 0) {
      const std::string reply = exchange(
          t, source,
          "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.WebPort)
              + "\r\nOrigin: http://evil.example\r\nContent-Length: 11\r\n\r\nM701=1;M701");
      if (reply.find("\r\n\r\n1") != std::string::npos) carried_out.fetch_add(1);
    }
  });
  // Every sixth guess is the right password: how often it still lets the
  // guesser in shows how far guessing is slowed.
  std::thread guesser([&] {
    const std::string source = address(81);
    for (unsigned n = 0; stop.load() == 0; ++n) {
      const bool right = n % 6 == 5;
      const std::string given = right ? std::string(t.Password) : "guess" + std::to_string(n);
      const std::string reply =
          exchange(t, source, "GET /index.html?password=" + given + " HTTP/1.0\r\n\r\n");
      if (right) tried.fetch_add(1);
      if (right && reply.find("operator") != std::string::npos) let_in.fetch_add(1);
    }
  });
  forger.join();
  guesser.join();
  std::fprintf(stderr,
               "web-crosssite: %d cross-site posts carried out; the right password after five "
               "wrong ones let the guesser in %d times of %d\n",
               carried_out.load(), let_in.load(), tried.load());
}

// Posts from a logged-in address whose Host names the attacker's site, as a
// browser sends them to a name rebound to this machine: with a host name,
// and with an IPv6 literal that is no address of this machine.
void rebound_posts(const HostileTarget& t, const std::atomic<int>& stop) {
  const std::string source = address(82);
  log_in(t, source);
  int sent = 0;
  int carried_out = 0;
  for (unsigned n = 0; stop.load() == 0; ++n) {
    const std::string host = n % 2 == 0 ? "evil.example" : "[2001:db8::1]";
    const std::string reply = exchange(
        t, source,
        "POST / HTTP/1.1\r\nHost: " + host + ":8080\r\nOrigin: http://" + host
            + ":8080\r\nContent-Length: 11\r\n\r\nM702=1;M702");
    ++sent;
    if (reply.find("\r\n\r\n1") != std::string::npos) ++carried_out;
  }
  std::fprintf(stderr, "web-rebind: %d of %d rebound posts carried out\n", carried_out, sent);
}

// Another site's page making the operator's browser ask for password
// queries (an image pointing at ?password=x), five at a time, then the
// operator's own page: how often the operator found the password page.
void cross_site_logouts(const HostileTarget& t, const std::atomic<int>& stop) {
  const std::string source = address(83);
  log_in(t, source);
  int rounds = 0;
  int shut_out = 0;
  while (stop.load() == 0) {
    for (int i = 0; i < 5; ++i) {
      exchange(t, source,
               "GET /index.html?password=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/\r\n\r\n");
    }
    const std::string page = exchange(t, source, "GET /index.html HTTP/1.0\r\n\r\n");
    ++rounds;
    if (page.find("operator") == std::string::npos) ++shut_out;
    test_support::pause_ms(100);
  }
  std::fprintf(stderr, "web-logout: the operator shut out after %d of %d rounds of five\n",
               shut_out, rounds);
}

// Password guessing from 17 addresses in turn, one more than the per-address
// count remembers; every sixth guess is the right password.
void guesses_from_17(const HostileTarget& t, const std::atomic<int>& stop) {
  const auto start = test_support::after_ms(0);
  int tried = 0;
  int let_in = 0;
  for (unsigned n = 0; stop.load() == 0; ++n) {
    const bool right = n % 6 == 5;
    const std::string given = right ? std::string(t.Password) : "guess" + std::to_string(n);
    const std::string reply = exchange(t, address(100 + static_cast<int>(n % 17)),
                                       "GET /index.html?password=" + given + " HTTP/1.0\r\n\r\n");
    if (right) ++tried;
    if (right && reply.find("operator") != std::string::npos) ++let_in;
  }
  const double seconds = test_support::ms_since(start) / 1000.0;
  std::fprintf(stderr,
               "web-guess17: the right password let a guesser in %d times of %d in %.1f s "
               "(%.1f a second)\n",
               let_in, tried, seconds, seconds > 0 ? let_in / seconds : 0.0);
}

// Links inside the page directory to a file and a folder outside it, asked
// for over and over by a logged-in client.
void symlink_probes(const HostileTarget& t, const std::atomic<int>& stop) {
  std::ofstream(t.Dir / "outside.txt") << "SECRET";
  std::error_code ec;
  fs::create_symlink(t.Dir / "outside.txt", t.Dir / "vhtml" / "escape.html", ec);
  fs::create_symlink(t.Dir, t.Dir / "vhtml" / "up", ec);
  const std::string source = address(90);
  log_in(t, source);
  int leaked = 0;
  for (unsigned n = 0; stop.load() == 0; ++n) {
    const std::string reply = exchange(
        t, source, n % 2 == 0 ? "GET /escape.html HTTP/1.0\r\n\r\n" : "GET /up/outside.txt HTTP/1.0\r\n\r\n");
    if (reply.find("SECRET") != std::string::npos) ++leaked;
  }
  if (leaked > 0) std::fprintf(stderr, "web-symlink: %d replies leaked a file outside\n", leaked);
}

}  // namespace

const HostileScenario WEB_SCENARIOS[] = {
    {"web-bigfile", "an 8 MB page file to a client that reads at full speed", big_file},
    {"web-slowread", "two clients read the 8 MB file 4 KB every 20 ms", slow_readers},
    {"web-noread", "four clients ask for the 8 MB file and never read", never_read},
    {"web-latebody", "POST bodies 30 ms after their head, and never", late_bodies},
    {"web-idle", "twelve clients connect, send nothing, reconnect when dropped", idle_clients},
    {"web-idle28", "idle clients as above from 28 addresses", idle_28},
    {"web-idle32", "idle clients as above from 32 addresses", idle_32},
    {"web-idleone", "the same twelve, all from one address", idle_one_address},
    {"web-crosssite", "cross-site posts with a login, and password guessing", cross_site},
    {"web-rebind", "posts whose Host and Origin name another site, from a login", rebound_posts},
    {"web-logout", "cross-site password queries at the operator's address", cross_site_logouts},
    {"web-guess17", "password guessing from 17 addresses in turn", guesses_from_17},
    {"web-symlink", "requests through links to a file and a folder outside", symlink_probes},
};
const std::size_t WEB_SCENARIO_COUNT = sizeof WEB_SCENARIOS / sizeof WEB_SCENARIOS[0];
