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
// The round trips are measured twice: on the free-running loop, then on a
// run-time started with -CYCLE=10, whose loop sleeps between cycles.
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
#include "support/processes.hpp"

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

using test_support::free_port;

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

// cycle: an extra option such as "-CYCLE=10", or null.
bool start_runtime(Runtime& rt, const char* cycle) {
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
    execl(VELTRONA_RT_PATH, "veltrona-rt", link.c_str(), web.c_str(), cycle,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  fcntl(rt.Master, F_SETFL, fcntl(rt.Master, F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < 400; ++i) {
    drain_console(rt, 10);
    const int fd = tcp_connect("127.0.0.1", rt.Port);
    if (fd >= 0) {
      socket_close(fd);
      // The listener may be up before the first status line is out.
      for (int j = 0; j < 400 && !rt.Seen; ++j) drain_console(rt, 10);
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

Percentiles percentiles(std::vector<double>& us, bool ok) {
  if (us.empty() || !ok) return {};
  std::sort(us.begin(), us.end());
  return Percentiles{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], true};
}

// Appends the times of n link requests of one payload, each answered with a
// data reply of reply_size bytes. False when one is not.
bool time_link_requests(LinkSession& s, const std::uint8_t* payload, std::size_t length,
                        std::size_t reply_size, int n, std::vector<double>& us) {
  for (int i = 0; i < n; ++i) {
    const auto t = Steady::now();
    if (transact(s, payload, length) != SESSION_OK || reply_length(s) != reply_size) return false;
    us.push_back(seconds_since(t) * 1e6);
  }
  return true;
}

// The physical limit: a server that reads each request frame whole and
// sends back a prepared frame, doing nothing else. It ends when the client
// closes.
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

struct EchoServer {
  int Listener = -1;
  std::thread Thread;
};

// Answers identification requests (six-byte frames) with a frame of the
// identification reply's size.
bool start_echo(EchoServer& e) {
  e.Listener = tcp_listen(0, 1, false);
  if (e.Listener < 0) return false;
  std::vector<std::uint8_t> payload(IDENTIFY_REPLY_SIZE, 0);
  std::vector<std::uint8_t> frame(IDENTIFY_REPLY_SIZE + FRAME_OVERHEAD);
  encode_frame(1, payload.data(), static_cast<std::uint16_t>(payload.size()), frame.data(),
               frame.size());
  e.Thread = std::thread(echo_server, e.Listener, std::size_t{1} + FRAME_OVERHEAD, frame);
  return true;
}

// The client's connection must be closed first: that ends the thread.
void stop_echo(EchoServer& e) {
  if (e.Thread.joinable()) e.Thread.join();
  if (e.Listener >= 0) socket_close(e.Listener);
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

struct ModbusServer {
  modbus_t* Ctx = nullptr;
  int Listener = -1;
  int Client = -1;  // the bench's connection to it
  std::thread Thread;
};

bool start_modbus(ModbusServer& m) {
  const std::uint16_t port = free_port();
  m.Ctx = modbus_new_tcp("127.0.0.1", port);
  if (!m.Ctx) return false;
  m.Listener = modbus_tcp_listen(m.Ctx, 1);
  if (m.Listener < 0) return false;
  m.Thread = std::thread(modbus_server, m.Ctx, m.Listener);
  m.Client = tcp_connect("127.0.0.1", port);
  return m.Client >= 0;
}

void stop_modbus(ModbusServer& m) {
  if (m.Client >= 0) socket_close(m.Client);
  if (m.Thread.joinable()) m.Thread.join();
  if (m.Listener >= 0) close(m.Listener);
  if (m.Ctx) {
    modbus_close(m.Ctx);
    modbus_free(m.Ctx);
  }
}

// The client side, written with the same socket calls the link session
// uses: one request, then wait until the whole answer is there.
bool time_modbus_reads(ModbusServer& m, int n, std::vector<double>& us) {
  constexpr std::size_t ANSWER = 7 + 2 + 200;  // header, code and count, 100 registers
  std::uint8_t answer[512];
  for (int i = 0; i < n; ++i) {
    std::uint8_t req[12] = {0, 0, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 100};
    put_u16le(req, static_cast<std::uint16_t>(i));  // the transaction number, any order
    const auto t = Steady::now();
    if (socket_send_all(m.Client, req, sizeof req) != 0) return false;
    std::size_t have = 0;
    while (have < ANSWER) {
      bool readable = false;
      if (wait_readable(&m.Client, 1, 1000, &readable) <= 0) return false;
      const long got = socket_receive(m.Client, answer + have, sizeof answer - have);
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    if (have != ANSWER) return false;
    us.push_back(seconds_since(t) * 1e6);
  }
  return true;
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

// Samples of each pair of figures are taken in alternating batches, so that
// whatever else the machine is doing falls on both sides alike.
constexpr int ROUNDS = 10;

struct RoundTrips {
  Percentiles Identify;
  Percentiles Echo;
  Percentiles Words;
  Percentiles Modbus;
};

RoundTrips measure_round_trips(LinkSession& rt, int trips) {
  EchoServer echo;
  auto to_echo = std::make_unique<LinkSession>();
  init_session(*to_echo, 1, 2000);
  const bool echo_ok = start_echo(echo)
                    && open_tcp_session(*to_echo, "127.0.0.1", socket_local_port(echo.Listener))
                           == SESSION_OK;
#ifdef HAVE_LIBMODBUS
  ModbusServer modbus;
  bool modbus_ok = start_modbus(modbus);
#else
  bool modbus_ok = false;
#endif
  const std::uint8_t identify = CMD_IDENTIFY;
  std::uint8_t read100[READ_AREA_PAYLOAD];
  build_read_area(AREA_M, false, 0, 100, read100);
  std::vector<double> us[4];
  std::vector<double> warm;
  bool ok[4] = {true, echo_ok, true, modbus_ok};
  const int batch = std::max(1, trips / ROUNDS);
  for (int round = -1; round < ROUNDS; ++round) {  // round -1 warms up and is not kept
    std::vector<double>* into = round < 0 ? nullptr : us;
    auto keep = [&](int i) -> std::vector<double>& { return into ? into[i] : warm; };
    ok[0] = ok[0] && time_link_requests(rt, &identify, 1, IDENTIFY_REPLY_SIZE, batch, keep(0));
    if (ok[1]) ok[1] = time_link_requests(*to_echo, &identify, 1, IDENTIFY_REPLY_SIZE, batch, keep(1));
    ok[2] = ok[2] && time_link_requests(rt, read100, sizeof read100, 201, batch, keep(2));
#ifdef HAVE_LIBMODBUS
    if (ok[3]) ok[3] = time_modbus_reads(modbus, batch, keep(3));
#endif
  }
  close_session(*to_echo);
  stop_echo(echo);
#ifdef HAVE_LIBMODBUS
  stop_modbus(modbus);
#endif
  return RoundTrips{percentiles(us[0], ok[0]), percentiles(us[1], ok[1]),
                    percentiles(us[2], ok[2]), percentiles(us[3], ok[3])};
}

// Passes per second without connections and with 16 idle ones, alternating.
void measure_loop(Runtime& rt, double& none, double& busy, bool& all_open) {
  none = busy = 0;
  all_open = true;
  constexpr int LOOP_ROUNDS = 4;
  for (int round = 0; round < LOOP_ROUNDS; ++round) {
    none += pass_rate(rt, 400) / LOOP_ROUNDS;
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) idle.push_back(tcp_connect("127.0.0.1", rt.Port));
    all_open = all_open && std::count(idle.begin(), idle.end(), -1) == 0;
    busy += pass_rate(rt, 400) / LOOP_ROUNDS;
    for (int fd : idle) {
      if (fd >= 0) socket_close(fd);
    }
    drain_console(rt, 150);  // the run-time frees the slots
  }
}

// The round trips of one run-time: its rows, each figure named with the loop
// it was measured on. False when the run-time or its link did not start.
bool round_trip_rows(const char* cycle, const char* loop, int trips, std::vector<Row>& rows) {
  Runtime rt;
  auto s = std::make_unique<LinkSession>();
  init_session(*s, 1, 2000);
  if (!start_runtime(rt, cycle) || open_tcp_session(*s, "127.0.0.1", rt.Port) != SESSION_OK) {
    std::fprintf(stderr, "link_bench: the run-time (%s) did not start or its link did not open\n",
                 loop);
    stop_runtime(rt);
    return false;
  }
  const RoundTrips t = measure_round_trips(*s, trips);
  close_session(*s);
  stop_runtime(rt);
#ifdef HAVE_LIBMODBUS
  const char* modbus_note = "";
#else
  const char* modbus_note = " (built without libmodbus)";
#endif
  const std::string on = std::string(", ") + loop;
  char text[96];
  const bool both = t.Identify.Ok && t.Echo.Ok;
  const bool ident_met = both && t.Identify.MedianUs <= 1.5 * t.Echo.MedianUs;
  rows.push_back({"identification round trip" + on, us_text(t.Identify), "<= 1.5 x echo",
                  both ? (ident_met ? "yes" : "NO") : "-"});
  rows.push_back({"echo server, same frame sizes" + on, us_text(t.Echo), "reference", "-"});
  std::snprintf(text, sizeof text, "%.2f x", both ? t.Identify.MedianUs / t.Echo.MedianUs : 0.0);
  rows.push_back({"identification / echo (medians)" + on, both ? text : "n/a", "<= 1.5 x",
                  ident_met ? "yes" : "NO"});
  const bool words = t.Words.Ok && t.Modbus.Ok;
  const bool words_met = words && t.Words.MedianUs <= 1.2 * t.Modbus.MedianUs;
  rows.push_back({"read 100 M words" + on, us_text(t.Words), "<= 1.2 x libmodbus",
                  words ? (words_met ? "yes" : "NO") : "-"});
  rows.push_back({"Modbus/TCP read of 100 registers" + std::string(modbus_note) + on,
                  us_text(t.Modbus), "reference", "-"});
  std::snprintf(text, sizeof text, "%.2f x", words ? t.Words.MedianUs / t.Modbus.MedianUs : 0.0);
  rows.push_back({"read 100 M words / libmodbus (medians)" + on, words ? text : "n/a",
                  "<= 1.2 x", words_met ? "yes" : "NO"});
  return true;
}

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  std::printf("link_bench: %d round trips per figure, run-time %s\n", trips, VELTRONA_RT_PATH);
  std::vector<Row> rows;
  if (!round_trip_rows(nullptr, "free-running", trips, rows)
      || !round_trip_rows("-CYCLE=10", "-CYCLE=10", trips, rows)) {
    return 1;
  }
  Runtime rt;
  if (!start_runtime(rt, nullptr)) {
    std::fprintf(stderr, "link_bench: the run-time did not start or its link did not open\n");
    stop_runtime(rt);
    return 1;
  }
  double idle_rate = 0;
  double busy_rate = 0;
  bool all_open = false;
  measure_loop(rt, idle_rate, busy_rate, all_open);
  auto s = std::make_unique<LinkSession>();
  init_session(*s, 1, 2000);
  double store_free = 0;
  double mibps = 0;
  if (open_tcp_session(*s, "127.0.0.1", rt.Port) == SESSION_OK) {
    mibps = download_mib_per_s(*s, 5, store_free);
  }
  close_session(*s);
  stop_runtime(rt);

  char text[96];
  std::snprintf(text, sizeof text, "%.1f MiB/s (%.1f MiB/s without the store)", mibps,
                store_free);
  rows.push_back({"download of 1 MiB in 896-byte blocks", mibps > 0 ? text : "n/a", "report", "-"});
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
