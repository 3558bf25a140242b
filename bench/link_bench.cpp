// Speed figures of the programming link, measured on the real run-time over
// loopback TCP with the veltrona-link client's own session code:
//   - identification round trip, next to a minimal echo server that answers
//     every request frame with a frame of the identification reply's size;
//   - a read of 100 M words, next to a Modbus/TCP read of 100 holding
//     registers from a small libmodbus server (when libmodbus is there);
//   - download throughput of a 1 MiB image in 896-byte blocks, verified and
//     stored as the tool does it;
//   - the console loop's passes per second with 16 idle link connections
//     open, against none (from the status line, as loop_rate does).
//
//   link_bench [round trips]

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#ifdef HAVE_LIBMODBUS
#include <modbus.h>
#endif

#include "client_commands.hpp"
#include "link/link_frame.hpp"
#include "link_session.hpp"
#include "memory/bytes.hpp"
#include "platform/sockets.hpp"

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

std::uint16_t free_port() {
  const int l = tcp_listen(0, 1, false);
  if (l < 0) return 0;
  const std::uint16_t port = socket_local_port(l);
  socket_close(l);
  return port;
}

// ---- the run-time under a pseudo-terminal, and its pass counter ----

struct Runtime {
  pid_t Pid = -1;
  int Master = -1;
  std::uint16_t Port = 0;
  std::string Dir;
  std::string Line;         // status line text since the last "\r"
  std::uint32_t Counter = 0;
  bool Seen = false;
};

// Status lines are "%c - %c - %4.4X - %u\r".
bool status_counter(const std::string& line, std::uint32_t& counter) {
  if (line.size() < 16 || (line[0] != 'R' && line[0] != 'S') || line.compare(1, 3, " - ") != 0) {
    return false;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 15; i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  counter = static_cast<std::uint32_t>(v);
  return true;
}

// Reads the console for ms milliseconds, keeping the latest pass counter.
void drain_console(Runtime& rt, int ms) {
  const auto until = Steady::now() + std::chrono::milliseconds(ms);
  char buffer[1 << 15];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0) return;
    pollfd p{rt.Master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = read(rt.Master, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c != '\r' && c != '\n') {
        if (rt.Line.size() < 128) rt.Line.push_back(c);
        continue;
      }
      std::uint32_t counter = 0;
      if (c == '\r' && status_counter(rt.Line, counter)) {
        rt.Counter = counter;
        rt.Seen = true;
      }
      rt.Line.clear();
    }
  }
}

// Passes per second over about ms milliseconds.
double pass_rate(Runtime& rt, int ms) {
  drain_console(rt, 100);
  const std::uint32_t first = rt.Counter;
  const auto started = Steady::now();
  drain_console(rt, ms);
  return static_cast<double>(rt.Counter - first) / seconds_since(started);
}

bool start_runtime(Runtime& rt) {
  char pattern[] = "/tmp/veltrona-link-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  rt.Dir = pattern;
  // An empty program (the end marker alone), so the controller runs.
  FILE* f = std::fopen((rt.Dir + "/veltrona_prog.bin").c_str(), "wb");
  if (!f) return false;
  std::fputc(0xFE, f);
  std::fclose(f);
  rt.Port = free_port();
  const std::string link = "-IPPORT=" + std::to_string(rt.Port);
  const std::string web = "-HTTPP=" + std::to_string(free_port());
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  rt.Pid = forkpty(&rt.Master, nullptr, nullptr, &size);
  if (rt.Pid < 0) return false;
  if (rt.Pid == 0) {
    if (chdir(rt.Dir.c_str()) != 0) _exit(126);
    execl(VELTRONA_RT_PATH, "veltrona-rt", link.c_str(), web.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  fcntl(rt.Master, F_SETFL, fcntl(rt.Master, F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < 400; ++i) {
    drain_console(rt, 10);
    const int fd = tcp_connect("127.0.0.1", rt.Port);
    if (fd >= 0) {
      socket_close(fd);
      return rt.Seen;
    }
  }
  return false;
}

void stop_runtime(Runtime& rt) {
  if (rt.Pid > 0) {
    kill(rt.Pid, SIGTERM);
    for (int i = 0; i < 500 && waitpid(rt.Pid, nullptr, WNOHANG) != rt.Pid; ++i) {
      drain_console(rt, 10);
      if (i == 499) {
        kill(rt.Pid, SIGKILL);
        waitpid(rt.Pid, nullptr, 0);
      }
    }
  }
  if (rt.Master >= 0) close(rt.Master);
  for (const char* name : {"veltrona_prog.bin", "veltrona_prd.bin", "vhtml"}) {
    const std::string path = rt.Dir + "/" + name;
    unlink(path.c_str());
    rmdir(path.c_str());
  }
  rmdir(rt.Dir.c_str());
}

// ---- round trips ----

struct Percentiles {
  double MedianUs = 0;
  double P99Us = 0;
  bool Ok = false;
};

Percentiles percentiles(std::vector<double>& us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return Percentiles{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], true};
}

// Times n link requests of one payload; the reply must be a data reply of
// reply_size bytes.
Percentiles time_link_requests(LinkSession& s, const std::uint8_t* payload, std::size_t length,
                               std::size_t reply_size, int n) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n + n / 10; ++i) {  // the first tenth warms up
    const auto t = Steady::now();
    if (transact(s, payload, length) != SESSION_OK || reply_length(s) != reply_size) return {};
    if (i >= n / 10) us.push_back(seconds_since(t) * 1e6);
  }
  return percentiles(us);
}

// The physical limit: a server that reads each request frame whole and
// sends back a prepared frame, doing nothing else.
void echo_server(int listener, std::size_t request_size, std::vector<std::uint8_t> reply) {
  std::uint32_t peer = 0;
  const int fd = tcp_accept(listener, peer);
  if (fd < 0) return;
  std::vector<std::uint8_t> in(request_size);
  for (;;) {
    std::size_t have = 0;
    while (have < request_size) {
      const long n = socket_receive(fd, in.data() + have, request_size - have);
      if (n <= 0) {
        socket_close(fd);
        return;
      }
      have += static_cast<std::size_t>(n);
    }
    if (socket_send_all(fd, reply.data(), reply.size()) != 0) break;
  }
  socket_close(fd);
}

Percentiles echo_round_trip(int n) {
  const int listener = tcp_listen(0, 1, false);
  if (listener < 0) return {};
  // The identification reply's frame, as a station would send it.
  std::vector<std::uint8_t> payload(IDENTIFY_REPLY_SIZE, 0);
  std::vector<std::uint8_t> frame(IDENTIFY_REPLY_SIZE + FRAME_OVERHEAD);
  encode_frame(1, payload.data(), static_cast<std::uint16_t>(payload.size()), frame.data(),
               frame.size());
  std::thread server(echo_server, listener, std::size_t{1} + FRAME_OVERHEAD, frame);
  auto s = std::make_unique<LinkSession>();
  init_session(*s, 1, 1000);
  Percentiles p;
  if (open_tcp_session(*s, "127.0.0.1", socket_local_port(listener)) == SESSION_OK) {
    const std::uint8_t req = CMD_IDENTIFY;
    p = time_link_requests(*s, &req, 1, IDENTIFY_REPLY_SIZE, n);
  }
  close_session(*s);
  server.join();
  socket_close(listener);
  return p;
}

// ---- Modbus/TCP ----

#ifdef HAVE_LIBMODBUS
void modbus_server(modbus_t* ctx, int listener) {
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 200, 0);
  int fd = listener;
  if (map && modbus_tcp_accept(ctx, &fd) >= 0) {
    for (int i = 0; i < 200; ++i) map->tab_registers[i] = static_cast<std::uint16_t>(i * 3);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int n = modbus_receive(ctx, query);
      if (n < 0) break;
      if (n > 0) modbus_reply(ctx, query, n, map);
    }
  }
  if (map) modbus_mapping_free(map);
}

// The client side written with the same socket calls the link session uses:
// one request, then wait until the whole answer is there.
Percentiles modbus_round_trip(int n) {
  const std::uint16_t port = free_port();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx) return {};
  const int listener = modbus_tcp_listen(ctx, 1);
  if (listener < 0) {
    modbus_free(ctx);
    return {};
  }
  std::thread server(modbus_server, ctx, listener);
  const int fd = tcp_connect("127.0.0.1", port);
  std::vector<double> us;
  constexpr std::size_t ANSWER = 7 + 2 + 200;  // header, code and count, 100 registers
  std::uint8_t answer[512];
  for (int i = 0; fd >= 0 && i < n + n / 10; ++i) {
    std::uint8_t req[12] = {0, 0, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 100};
    put_u16le(req, static_cast<std::uint16_t>(i));  // the transaction number, any order
    const auto t = Steady::now();
    if (socket_send_all(fd, req, sizeof req) != 0) break;
    std::size_t have = 0;
    while (have < ANSWER) {
      bool readable = false;
      if (wait_readable(&fd, 1, 1000, &readable) <= 0) break;
      const long got = socket_receive(fd, answer + have, sizeof answer - have);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    if (have != ANSWER) break;
    if (i >= n / 10) us.push_back(seconds_since(t) * 1e6);
  }
  const bool complete = us.size() == static_cast<std::size_t>(n);
  if (fd >= 0) socket_close(fd);
  server.join();
  close(listener);
  modbus_close(ctx);
  modbus_free(ctx);
  return complete ? percentiles(us) : Percentiles{};
}
#endif

// ---- download ----

double download_mib_per_s(LinkSession& s, int repeats, double& store_free) {
  std::vector<std::uint8_t> image(1u << 20, 0);
  image[0] = 0xFE;  // an empty program, whatever follows the end marker
  std::vector<double> seconds;
  for (int i = 0; i < repeats; ++i) {
    image[1] = static_cast<std::uint8_t>(i);
    const auto t = Steady::now();
    if (download_image(s, image, "bench", LINK_BLOCK_SIZE_TCP, false) != EXIT_DONE) return 0;
    seconds.push_back(seconds_since(t));
  }
  std::sort(seconds.begin(), seconds.end());
  // The same blocks without the final store, to show what the file costs.
  const auto t = Steady::now();
  std::uint8_t begin[16];
  begin[0] = CMD_DOWNLOAD_BEGIN;
  put_u32le(begin + 1, static_cast<std::uint32_t>(image.size()));
  begin[5] = 'x';
  if (transact(s, begin, 6) != SESSION_OK || reply_code(s) != REPLY_DONE) return 0;
  std::vector<std::uint8_t> block(BLOCK_DATA_OFFSET + LINK_BLOCK_SIZE_TCP);
  for (std::uint32_t off = 0; off < image.size(); off += LINK_BLOCK_SIZE_TCP) {
    const std::uint32_t n = std::min<std::uint32_t>(LINK_BLOCK_SIZE_TCP,
                                                    static_cast<std::uint32_t>(image.size()) - off);
    block[0] = CMD_DOWNLOAD_BLOCK;
    put_u32le(block.data() + 1, off);
    put_u32le(block.data() + 5, n);
    std::copy(image.begin() + off, image.begin() + off + n, block.begin() + BLOCK_DATA_OFFSET);
    if (transact(s, block.data(), BLOCK_DATA_OFFSET + n) != SESSION_OK) return 0;
  }
  store_free = 1.0 / seconds_since(t);
  // Leave a verified download behind, so the controller is not left with an
  // unfinished one.
  if (download_image(s, image, "bench", LINK_BLOCK_SIZE_TCP, false) != EXIT_DONE) return 0;
  return 1.0 / seconds[seconds.size() / 2];
}

struct Row {
  std::string Figure;
  std::string Value;
  std::string Target;
  std::string Met;
};

void print_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    std::printf("  %-46s %-34s %-22s %s\n", r.Figure.c_str(), r.Value.c_str(), r.Target.c_str(),
                r.Met.c_str());
  }
  std::printf("\n");
  for (const Row& r : rows) {
    std::printf("SUMMARY|%s|%s|%s|%s\n", r.Figure.c_str(), r.Value.c_str(), r.Target.c_str(),
                r.Met.c_str());
  }
}

std::string us_text(const Percentiles& p) {
  if (!p.Ok) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "median %.1f us, p99 %.1f us", p.MedianUs, p.P99Us);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  std::printf("link_bench: %d round trips per figure, run-time %s\n", trips, VELTRONA_RT_PATH);
  Runtime rt;
  if (!start_runtime(rt)) {
    std::fprintf(stderr, "link_bench: the run-time did not start or its link did not open\n");
    stop_runtime(rt);
    return 1;
  }
  std::vector<Row> rows;

  const double idle_rate = pass_rate(rt, 1500);
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(tcp_connect("127.0.0.1", rt.Port));
  const bool all_open = std::count(idle.begin(), idle.end(), -1) == 0;
  const double busy_rate = pass_rate(rt, 1500);
  for (int fd : idle) {
    if (fd >= 0) socket_close(fd);
  }
  drain_console(rt, 200);  // the run-time frees the slots

  auto s = std::make_unique<LinkSession>();
  init_session(*s, 1, 2000);
  if (open_tcp_session(*s, "127.0.0.1", rt.Port) != SESSION_OK) {
    std::fprintf(stderr, "link_bench: cannot connect to the run-time\n");
    stop_runtime(rt);
    return 1;
  }
  const std::uint8_t identify = CMD_IDENTIFY;
  const Percentiles ident = time_link_requests(*s, &identify, 1, IDENTIFY_REPLY_SIZE, trips);
  const Percentiles echo = echo_round_trip(trips);
  std::uint8_t read100[READ_AREA_PAYLOAD];
  build_read_area(AREA_M, false, 0, 100, read100);
  const Percentiles words = time_link_requests(*s, read100, sizeof read100, 201, trips);
#ifdef HAVE_LIBMODBUS
  const Percentiles modbus = modbus_round_trip(trips);
  const char* modbus_note = "";
#else
  const Percentiles modbus{};
  const char* modbus_note = " (built without libmodbus)";
#endif
  double store_free = 0;
  const double mbps = download_mib_per_s(*s, 5, store_free);
  close_session(*s);
  stop_runtime(rt);

  char text[96];
  rows.push_back({"identification round trip", us_text(ident), "<= 2 x echo",
                  ident.Ok && echo.Ok ? (ident.MedianUs <= 2 * echo.MedianUs ? "yes" : "NO") : "-"});
  rows.push_back({"echo server, same frame sizes", us_text(echo), "reference", "-"});
  std::snprintf(text, sizeof text, "%.2f x", echo.Ok ? ident.MedianUs / echo.MedianUs : 0.0);
  rows.push_back({"identification / echo (medians)", echo.Ok ? text : "n/a", "<= 2 x",
                  echo.Ok && ident.MedianUs <= 2 * echo.MedianUs ? "yes" : "NO"});
  rows.push_back({"read 100 M words", us_text(words), "<= libmodbus",
                  words.Ok && modbus.Ok ? (words.MedianUs <= modbus.MedianUs ? "yes" : "NO") : "-"});
  rows.push_back({std::string("Modbus/TCP read of 100 registers") + modbus_note, us_text(modbus),
                  "reference", "-"});
  std::snprintf(text, sizeof text, "%.1f MiB/s (%.1f MiB/s without the store)", mbps, store_free);
  rows.push_back({"download of 1 MiB in 896-byte blocks", mbps > 0 ? text : "n/a", "report", "-"});
  std::snprintf(text, sizeof text, "%.0f /s", idle_rate);
  rows.push_back({"console loop passes, no connection", text, "reference", "-"});
  std::snprintf(text, sizeof text, "%.0f /s (%.0f%%)", busy_rate,
                idle_rate > 0 ? 100.0 * busy_rate / idle_rate : 0.0);
  rows.push_back({all_open ? "console loop passes, 16 idle connections"
                           : "console loop passes, 16 connections (some failed)",
                  text, ">= 80% of none", busy_rate >= 0.8 * idle_rate ? "yes" : "NO"});
  std::printf("\nSummary (%u cores)\n", std::thread::hardware_concurrency());
  print_rows(rows);
  return 0;
}
