// Load and soak on the real run-time, loopback only and bounded in time:
// 16 link clients read, write and force at full speed and 4 web clients
// post items while a program runs. Every reply is checked against its
// request; the controller's passes per second and its longest pass (from
// the program's own millisecond clock) and the run-time's resident memory
// are sampled once a second.
//
//   soak [seconds]      (default 30; exit 0 only when every reply matched)

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/link_frame.hpp"
#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "tools/asm/asm.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int LINK_CLIENTS = 16;
constexpr int WEB_CLIENTS = 4;
constexpr int REPLY_WAIT_MS = 2000;
constexpr int WARM_UP_S = 2;

// U36 keeps the clock words fresh. M40 the clock at the last pass, M41 the time between the last two, M42
// the longest such time; L5 counts the passes. The clock word M1 is the
// millisecond within the second, so a difference below zero wraps by 1000.
constexpr const char* PROGRAM = R"(
    SET U36
    LOAD M1
    SUB M40
    STORE M41
    ADD 1000 IF M41 < 0 SIGNED
    STORE M41 IF M41 < 0 SIGNED
    LOAD M41 IF M41 > M42
    STORE M42 IF M41 > M42
    LOAD M1
    STORE M40
    INC L5
)";

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Counters {
  std::atomic<std::uint64_t> LinkRequests{0};
  std::atomic<std::uint64_t> WebRequests{0};
  std::atomic<std::uint64_t> Mismatches{0};
  std::atomic<std::uint64_t> Lost{0};
  std::atomic<int> Stop{0};
};

struct Target {
  std::uint16_t LinkPort = 0;
  std::uint16_t WebPort = 0;
};

void put_u16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFFu));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFFu));
}

void put_u32(Bytes& b, std::uint32_t v) {
  put_u16(b, v & 0xFFFFu);
  put_u16(b, v >> 16);
}

std::uint16_t free_port() {
  const int fd = tcp_listen(0, 1, false);
  const std::uint16_t port = socket_local_port(fd);
  socket_close(fd);
  return port;
}

// One request frame out, one reply payload back (empty: lost).
Bytes ask(int fd, const Bytes& payload) {
  std::uint8_t frame[FRAME_MAX_SIZE];
  const std::size_t n = encode_frame(1, payload.data(), static_cast<std::uint16_t>(payload.size()),
                                     frame, sizeof frame);
  if (socket_send_all(fd, frame, n) != 0) return {};
  Bytes got;
  std::uint8_t buf[2048];
  for (;;) {
    if (got.size() >= FRAME_HEADER_SIZE) {
      const std::size_t len = std::size_t{got[2]} | std::size_t{got[3]} << 8;
      if (got.size() >= len + FRAME_OVERHEAD) {
        if (got.size() != len + FRAME_OVERHEAD || got[0] != FRAME_START
            || frame_checksum(got.data(), len + 4) != got[len + 4]) {
          return {};
        }
        return Bytes(got.begin() + 4, got.begin() + 4 + static_cast<std::ptrdiff_t>(len));
      }
    }
    bool readable = false;
    if (wait_readable(&fd, 1, REPLY_WAIT_MS, &readable) <= 0) return {};
    const long r = socket_receive(fd, buf, sizeof buf);
    if (r <= 0) return {};
    got.insert(got.end(), buf, buf + r);
  }
}

// Sends the request and checks the whole reply; false when it was lost.
bool expect(Counters& c, int fd, const Bytes& request, const Bytes& reply) {
  const Bytes got = ask(fd, request);
  c.LinkRequests.fetch_add(1);
  if (got.empty()) {
    if (c.Lost.fetch_add(1) < 5) {
      std::fprintf(stderr, "soak: request %02X %02X lost\n", request[0], request[1]);
    }
    return false;
  }
  if (got != reply && c.Mismatches.fetch_add(1) < 5) {
    std::fprintf(stderr, "soak: request %02X %02X answered", request[0], request[1]);
    for (const std::uint8_t b : got) std::fprintf(stderr, " %02X", b);
    std::fprintf(stderr, "\n");
  }
  return true;
}

// A forced value shows from the next pass on: reads before it may still
// see the old one, and only a value that never comes is wrong.
bool expect_soon(Counters& c, int fd, const Bytes& request, const Bytes& reply) {
  for (int tries = 0;; ++tries) {
    const Bytes got = ask(fd, request);
    c.LinkRequests.fetch_add(1);
    if (got.empty()) {
      c.Lost.fetch_add(1);
      return false;
    }
    if (got == reply) return true;
    if (tries == 1000) {
      if (c.Mismatches.fetch_add(1) < 5) {
        std::fprintf(stderr, "soak: I%u stays %u\n", request[2] | request[3] << 8,
                     got.size() > 1 ? got[1] : 255u);
      }
      return true;
    }
  }
}

Bytes write_request(std::uint8_t area, std::uint16_t index, std::uint32_t value, int width) {
  Bytes b{CMD_WRITE_VARIABLE, area};
  put_u16(b, index);
  if (width == 1) b.push_back(static_cast<std::uint8_t>(value));
  if (width == 2) put_u16(b, value);
  if (width == 4) put_u32(b, value);
  return b;
}

Bytes read_request(std::uint8_t area, std::uint16_t index, std::uint16_t count) {
  Bytes b{CMD_READ_AREA, area};
  put_u16(b, index);
  put_u16(b, count);
  return b;
}

// Each client owns its own variables, so every read has one right answer.
// A forcing is released before the next one: forcing a variable that is
// already forced may take a second slot (the first free one comes before
// its own), and sixteen clients doing that would fill the table.
void link_client(Counters& c, const Target& t, int id) {
  const int fd = tcp_connect("127.0.0.1", t.LinkPort);
  if (fd < 0) {
    c.Lost.fetch_add(1);
    return;
  }
  const Bytes done{REPLY_DONE};
  const auto m = static_cast<std::uint16_t>(200 + id);
  const auto bit = static_cast<std::uint16_t>(100 + id);
  std::uint32_t n = static_cast<std::uint32_t>(id) * 7919u;
  while (c.Stop.load() == 0) {
    ++n;
    const std::uint32_t word = n & 0xFFFFu;
    const std::uint32_t lng = n * 2654435761u;
    Bytes m_reply{REPLY_DONE};
    put_u16(m_reply, word);
    Bytes l_reply{REPLY_DONE};
    put_u32(l_reply, lng);
    const bool ok = expect(c, fd, write_request(AREA_M, m, word, 2), done)
                 && expect(c, fd, read_request(AREA_M, m, 1), m_reply)
                 && expect(c, fd, write_request(AREA_L, m, lng, 4), done)
                 && expect(c, fd, read_request(AREA_L, m, 1), l_reply)
                 && expect(c, fd, write_request(AREA_I, bit, 0, 1), done)
                 && expect(c, fd, write_request(AREA_I, bit, WRITE_FORCE_1, 1), done)
                 && expect_soon(c, fd, read_request(AREA_I, bit, 1), Bytes{REPLY_DONE, 1})
                 && expect(c, fd, write_request(AREA_I, bit, WRITE_RELEASE, 1), done)
                 && expect(c, fd, write_request(AREA_I, bit, WRITE_FORCE_0, 1), done)
                 && expect_soon(c, fd, read_request(AREA_I, bit, 1), Bytes{REPLY_DONE, 0})
                 && expect(c, fd, write_request(AREA_I, bit, WRITE_RELEASE, 1), done);
    if (!ok) break;
  }
  socket_close(fd);
}

// One HTTP request on its own connection; the reply's body, or "" when lost.
std::string http(const Target& t, const std::string& request, bool& lost) {
  lost = true;
  const int fd = tcp_connect("127.0.0.1", t.WebPort);
  if (fd < 0) return {};
  std::string reply;
  if (socket_send_all(fd, reinterpret_cast<const std::uint8_t*>(request.data()), request.size())
      == 0) {
    std::uint8_t buf[4096];
    for (;;) {
      bool readable = false;
      if (wait_readable(&fd, 1, REPLY_WAIT_MS, &readable) <= 0) break;
      const long r = socket_receive(fd, buf, sizeof buf);
      if (r <= 0) {
        lost = r != 0;
        break;
      }
      reply.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(r));
    }
  }
  socket_close(fd);
  const std::size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos || reply.rfind("HTTP/1.0 200", 0) != 0) lost = true;
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

void web_client(Counters& c, const Target& t, int id) {
  std::string m = "M";
  m += std::to_string(300 + id);
  std::uint32_t n = 0;
  while (c.Stop.load() == 0) {
    n = (n + 1) % 30000u;
    const std::string body = m + "=" + std::to_string(n) + ";" + m + ";" + m + "(%04X)";
    const std::string request = "POST /index.html HTTP/1.0\r\nContent-Length: "
                              + std::to_string(body.size()) + "\r\n\r\n" + body;
    bool lost = true;
    const std::string got = http(t, request, lost);
    c.WebRequests.fetch_add(1);
    char want[32];
    std::snprintf(want, sizeof want, "%u;%04X", static_cast<unsigned>(n), static_cast<unsigned>(n));
    if (lost) {
      if (c.Lost.fetch_add(1) < 5) std::fprintf(stderr, "soak: web request lost\n");
    } else if (got != want && c.Mismatches.fetch_add(1) < 5) {
      std::fprintf(stderr, "soak: web post %s answered %s\n", body.c_str(), got.c_str());
    }
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

pid_t start_rt(const fs::path& dir, const Target& t) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (std::freopen("/dev/null", "r", stdin) == nullptr) _exit(122);
    if (std::freopen("console.txt", "w", stdout) == nullptr) _exit(123);
    // The event log goes beside the console, not into the tool's own output.
    if (std::freopen("events.txt", "w", stderr) == nullptr) _exit(124);
    const std::string link = "-IPPORT=" + std::to_string(t.LinkPort);
    const std::string web = "-HTTPP=" + std::to_string(t.WebPort);
    execl(VELTRONA_RT_PATH, "veltrona-rt", link.c_str(), web.c_str(), "-WEBPW=soak",
          static_cast<char*>(nullptr));
    _exit(121);
  }
  return pid;
}

// The passes so far (L5) and the longest pass (M42) in milliseconds, asked
// over the web: the link's sixteen connections are the clients'.
bool controller_figures(const Target& t, std::uint32_t& passes, int& longest_ms) {
  const std::string body = "L5(%u);M42";
  bool lost = true;
  const std::string got = http(t, "POST / HTTP/1.0\r\nContent-Length: "
                                    + std::to_string(body.size()) + "\r\n\r\n" + body, lost);
  unsigned long p = 0;
  int m = 0;
  if (lost || std::sscanf(got.c_str(), "%lu;%d", &p, &m) != 2) return false;
  passes = static_cast<std::uint32_t>(p);
  longest_ms = m;
  return true;
}

bool wait_started(const Target& t) {
  for (int i = 0; i < 300; ++i) {
    std::uint32_t passes = 0;
    int longest = 0;
    bool lost = true;
    http(t, "GET /index.html?password=soak HTTP/1.0\r\n\r\n", lost);  // logs 127.0.0.1 in
    if (!lost && controller_figures(t, passes, longest)) return true;
    usleep(10000);
  }
  return false;
}

int run(int seconds, const fs::path& dir) {
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  if (assemble(PROGRAM, image, errors) != 0) {
    std::fprintf(stderr, "soak: the program does not assemble\n");
    return 2;
  }
  std::ofstream(dir / "veltrona_prog.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  fs::create_directory(dir / "vhtml");
  std::ofstream(dir / "vhtml" / "index.html") << "<html>soak</html>";
  std::ofstream(dir / "vhtml" / "password.html") << "<html>password</html>";
  Target t{free_port(), free_port()};
  const pid_t pid = start_rt(dir, t);
  if (!wait_started(t)) {
    std::fprintf(stderr, "soak: the run-time does not answer\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 2;
  }

  Counters c;
  std::vector<std::thread> clients;
  for (int i = 0; i < LINK_CLIENTS; ++i) clients.emplace_back(link_client, std::ref(c), t, i);
  for (int i = 0; i < WEB_CLIENTS; ++i) clients.emplace_back(web_client, std::ref(c), t, i);

  std::printf("%6s %12s %10s %10s %10s %9s\n", "t [s]", "passes/s", "longest", "link req/s",
              "web req/s", "RSS KiB");
  const double start = now_s();
  double last_t = start;
  std::uint32_t last_passes = 0;
  std::uint64_t last_link = 0, last_web = 0;
  std::uint64_t base_link = 0, base_web = 0;
  long first_rss = -1, max_rss = 0, rss = 0;
  double min_rate = 1e30, sum_rate = 0;
  int samples = 0, longest = 0;
  bool died = false;
  for (int s = 1; s <= seconds + WARM_UP_S; ++s) {
    while (now_s() < start + s) usleep(20000);
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      died = true;
      break;
    }
    std::uint32_t passes = 0;
    int longest_ms = 0;
    const bool read = controller_figures(t, passes, longest_ms);
    const double now = now_s();
    const std::uint64_t link = c.LinkRequests.load(), web = c.WebRequests.load();
    rss = rss_kib(pid);
    if (s == WARM_UP_S) {
      // The first passes measure the start itself: begin afresh.
      bool lost = true;
      http(t, "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nM42=0", lost);
      base_link = link;
      base_web = web;
    }
    if (s > WARM_UP_S && read) {
      const double rate = static_cast<double>(passes - last_passes) / (now - last_t);
      std::printf("%6d %12.0f %8d ms %10.0f %10.0f %9ld\n", s - WARM_UP_S, rate, longest_ms,
                  static_cast<double>(link - last_link) / (now - last_t),
                  static_cast<double>(web - last_web) / (now - last_t), rss);
      std::fflush(stdout);
      if (first_rss < 0) first_rss = rss;
      if (rss > max_rss) max_rss = rss;
      if (rate < min_rate) min_rate = rate;
      sum_rate += rate;
      ++samples;
      longest = longest_ms;
    }
    last_t = now;
    last_passes = passes;
    last_link = link;
    last_web = web;
  }
  const double elapsed = now_s() - start - WARM_UP_S;
  c.Stop.store(1);
  for (std::thread& th : clients) th.join();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The totals leave out the warm-up, as the elapsed time does.
  const std::uint64_t link_total = last_link - base_link, web_total = last_web - base_web;
  std::printf("\nsoak: %d s, %d link clients, %d web clients\n", seconds, LINK_CLIENTS,
              WEB_CLIENTS);
  std::printf("  link requests: %llu (%.0f/s); web requests: %llu (%.0f/s)\n",
              static_cast<unsigned long long>(link_total),
              static_cast<double>(link_total) / elapsed,
              static_cast<unsigned long long>(web_total), static_cast<double>(web_total) / elapsed);
  std::printf("  replies wrong: %llu, lost: %llu\n",
              static_cast<unsigned long long>(c.Mismatches.load()),
              static_cast<unsigned long long>(c.Lost.load()));
  if (samples > 0) {
    std::printf("  passes/s: mean %.0f, lowest second %.0f; longest pass %d ms\n",
                sum_rate / samples, min_rate, longest);
  }
  std::printf("  RSS: first %ld KiB, highest %ld KiB, last %ld KiB\n", first_rss, max_rss, rss);
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("  run-time: %s\n", died ? "DIED" : exited ? "ended with status 0" : "ended badly");
  const bool ok = !died && exited && c.Mismatches.load() == 0 && c.Lost.load() == 0
               && samples > 0;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0 || seconds > 24 * 3600) {
    std::fprintf(stderr, "usage: soak [seconds]\n");
    return 2;
  }
  char name[] = "/tmp/veltrona-soak-XXXXXX";
  if (mkdtemp(name) == nullptr) return 2;
  const int result = run(seconds, name);
  std::error_code ec;
  fs::remove_all(name, ec);
  return result;
}
