// Speed figures of the field input/output; figures only, nothing asserted:
//   - a read of 100 holding registers from the run-time's Modbus/TCP server
//     (-MODBUS=, free running), next to the same libmodbus client reading a
//     minimal libmodbus server, in the same run: median and 99th percentile;
//   - the two io_scan steps per cycle with 4 devices and 1000 exchanged
//     points (fresh inputs every cycle, the worst case), in process;
//   - -CYCLE=10 with 4 devices polled every 10 ms against none: cycle times,
//     overruns and processor use, from the run-time's own figures (-STATS=).
//
//   fieldio_bench [reads per figure]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include "fieldio/field_io.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using test_support::free_port;

double us_since(Steady::time_point t) {
  return std::chrono::duration<double, std::micro>(Steady::now() - t).count();
}

struct Percentiles {
  double Median = 0;
  double P99 = 0;
};

// Works on its own copy, so the caller's samples keep their order. The median is the upper middle
// one, with no averaging: 5000 samples give sorted index 2500 for the median and 4950 for P99,
// while 100 samples give 50 and 99, the largest. No samples give two zeros, which bench_reads
// tests for before it divides.
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// ---- a minimal libmodbus server, the peer a user would pick ----

struct PeerServer {
  // Filled in by start_peer before the thread starts; from then on the thread works on this same
  // object through a reference, so it has to stay at one address.
  modbus_t* Ctx = nullptr;
  int Listener = -1;
  std::uint16_t Port = 0;
  std::thread Thread;
  std::atomic<bool> Stop{false};
};

// Runs on the peer's own thread. The inner loop answers one connection until a receive fails,
// which is also how a client's disconnect shows. The 1000 entries of each table cover the 100
// registers asked for from address 0.
void serve_peer(PeerServer& p) {
  modbus_mapping_t* map = modbus_mapping_new(1000, 1000, 1000, 1000);
  while (map != nullptr && !p.Stop) {
    int fd = p.Listener;
    if (modbus_tcp_accept(p.Ctx, &fd) < 0) break;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int n = modbus_receive(p.Ctx, query);
      if (n < 0) break;
      // A length of 0 is a query libmodbus says to ignore, so it gets no reply and does not end
      // the connection.
      if (n > 0) modbus_reply(p.Ctx, query, n, map);
    }
    close(fd);
  }
  if (map != nullptr) modbus_mapping_free(map);
}

// The socket is already listening when the thread starts, so a client may connect as soon as this
// returns true: the backlog holds it until accept runs. On false no thread was started.
bool start_peer(PeerServer& p) {
  p.Port = free_port();
  p.Ctx = modbus_new_tcp("127.0.0.1", p.Port);
  p.Listener = p.Ctx ? modbus_tcp_listen(p.Ctx, 1) : -1;
  if (p.Listener < 0) return false;
  p.Thread = std::thread(serve_peer, std::ref(p));
  return true;
}

void stop_peer(PeerServer& p) {
  p.Stop = true;
  if (p.Listener >= 0) shutdown(p.Listener, SHUT_RDWR);
  if (p.Thread.joinable()) p.Thread.detach();  // blocked in accept; the process ends soon
}

// ---- the run-time ----

struct Runtime {
  pid_t Pid = -1;
  std::uint16_t ModbusPort = 0;
  std::string Dir;
};

bool start_runtime(Runtime& rt, const std::string& dir, std::vector<std::string> extra) {
  rt.Dir = dir;
  rt.ModbusPort = free_port();
  std::vector<std::string> args = {"veltrona-rt", "-IPPORT=" + std::to_string(free_port()),
                                   "-HTTPP=" + std::to_string(free_port()),
                                   "-MODBUS=" + std::to_string(rt.ModbusPort)};
  args.insert(args.end(), extra.begin(), extra.end());
  rt.Pid = test_support::spawn_quiet(VELTRONA_RT_PATH, args, dir);
  if (rt.Pid < 0) return false;
  // A successful connect to the Modbus port is the sign of readiness; the probe connection is
  // closed at once. With 500 tries and 10 ms between them, the wait lasts at least 5 s before
  // giving up.
  for (int i = 0; i < 500; ++i) {
    const int fd = tcp_connect("127.0.0.1", rt.ModbusPort);
    if (fd >= 0) {
      socket_close(fd);
      return true;
    }
    test_support::pause_ms(10);
  }
  return false;
}

void stop_runtime(Runtime& rt) {
  // The guard matters: kill with 0 or -1 would signal a whole group of processes instead of one
  // child. Setting Pid back to -1 below makes a second call do nothing.
  if (rt.Pid <= 0) return;
  kill(rt.Pid, SIGTERM);
  waitpid(rt.Pid, nullptr, 0);
  rt.Pid = -1;
}

// Returns a connected context that the caller must close and free, or nullptr when the connect
// fails. A reply may take up to 2 s before a read counts as failed.
modbus_t* client(std::uint16_t port) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(c, 2, 0);
  if (modbus_connect(c) != 0) {
    modbus_free(c);
    return nullptr;
  }
  return c;
}

// ---- 1: 100 holding registers ----

void time_reads(modbus_t* c, int n, std::vector<double>& out) {
  std::uint16_t regs[100];
  for (int i = 0; i < n; ++i) {
    const auto t = Steady::now();
    // A failed or short read ends the series without a sample, so out may hold fewer than n times.
    if (modbus_read_registers(c, 0, 100, regs) != 100) return;
    out.push_back(us_since(t));
  }
}

void bench_reads(int reads) {
  test_support::TempDir dir("veltrona-fieldio-bench");
  Runtime rt;
  PeerServer peer;
  if (!start_runtime(rt, dir.Path.string(), {}) || !start_peer(peer)) {
    std::printf("read 100 registers: could not start the run-time or the peer\n");
    return;
  }
  modbus_t* to_rt = client(rt.ModbusPort);
  modbus_t* to_peer = client(peer.Port);
  std::vector<double> rt_us, peer_us, warm;
  if (to_rt && to_peer) {
    // These 200 reads per server go to a vector nobody evaluates, which keeps the costs of the
    // first requests out of the figures.
    time_reads(to_rt, 200, warm);
    time_reads(to_peer, 200, warm);
    for (int round = 0; round < 10; ++round) {  // alternated, so both see the same machine
      // Integer division drops the remainder: 5005 reads asked for become 10 rounds of 500.
      time_reads(to_rt, reads / 10, rt_us);
      time_reads(to_peer, reads / 10, peer_us);
    }
  }
  const Percentiles a = percentiles(rt_us), b = percentiles(peer_us);
  std::printf("read 100 holding registers (%zu reads each):\n", rt_us.size());
  std::printf("  run-time -MODBUS=  median %6.1f us  p99 %6.1f us\n", a.Median, a.P99);
  std::printf("  libmodbus server   median %6.1f us  p99 %6.1f us\n", b.Median, b.P99);
  // Zeros here mean that a client did not connect or no read succeeded; the ratio and the summary
  // line are then left out.
  if (b.Median > 0 && b.P99 > 0) {
    const double median = a.Median / b.Median, p99 = a.P99 / b.P99;
    std::printf("  ratio              median %6.2f     p99 %6.2f     (target at most 1.5)\n",
                median, p99);
    std::printf("SUMMARY|Modbus read of 100 registers, run-time / libmodbus server (median, p99)"
                "|%.2f, %.2f|<= 1.5|%s\n",
                median, p99, median <= 1.5 && p99 <= 1.5 ? "yes" : "no");
  }
  for (modbus_t* c : {to_rt, to_peer}) {
    if (c) {
      modbus_close(c);
      modbus_free(c);
    }
  }
  stop_runtime(rt);
  stop_peer(peer);
}

// ---- 2: the io_scan steps ----

// Per device 250 points: 100 input bits, 100 output bits, 25 input and 25
// output words.
IoConfig four_devices() {
  IoConfig config;
  for (std::uint16_t d = 0; d < 4; ++d) {
    IoDeviceConfig dev;
    dev.Name = std::to_string(d);
    dev.Host = "127.0.0.1";
    // Each device gets its own stretch of 100: device 3 reads into I300 to I399 and M300 to M324,
    // and writes from O300 to O399 and M5300 to M5324.
    const auto at = static_cast<std::uint16_t>(d * 100);
    dev.Reads.push_back({ModbusTable::DiscreteInputs, 0, 100, {AREA_I, at}, true});
    dev.Reads.push_back({ModbusTable::InputRegisters, 0, 25, {AREA_M, at}, true});
    dev.Writes.push_back({ModbusTable::Coils, 0, 100, {AREA_O, at}, true});
    dev.Writes.push_back({ModbusTable::HoldingRegisters, 0, 25, {AREA_M, std::uint16_t(5000 + at)}, true});
    dev.StatusBit = {true, {AREA_U, std::uint16_t(200 + d)}};
    dev.StatusWord = {true, {AREA_M, std::uint16_t(200 + d)}};
    config.Devices.push_back(dev);
  }
  return config;
}

void bench_scan() {
  auto ctx = make_controller();
  FieldIo io;
  prepare_field_devices(io.Devices, four_devices());
  io.DevicesRunning = true;  // the workers' side is played by this loop
  constexpr int N = 200000;
  std::vector<double> fresh, stale;
  fresh.reserve(N);
  stale.reserve(N);
  for (int i = 0; i < N; ++i) {
    const bool new_data = i % 2 == 0;
    if (new_data) {
      for (auto& dev : io.Devices.Devices) {
        std::lock_guard hold(dev->Exchange.Lock);
        for (std::size_t k = 0; k < dev->Exchange.Inputs.size(); ++k) {
          dev->Exchange.Inputs[k] = static_cast<std::uint16_t>((k + static_cast<std::size_t>(i) / 2) % 2);
        }
        ++dev->Exchange.InputsVersion;
      }
    }
    const auto t = Steady::now();
    field_io_inputs(*ctx, io);
    field_io_outputs(*ctx, io, false, nullptr);
    (new_data ? fresh : stale).push_back(us_since(t));
    commit_changes(*ctx);
  }
  const Percentiles f = percentiles(fresh), s = percentiles(stale);
  std::printf("io_scan before and after the cycle, 4 devices, 1000 points (target under 5 us):\n");
  std::printf("  every input changed  median %5.2f us  p99 %5.2f us\n", f.Median, f.P99);
  std::printf("  no new inputs        median %5.2f us  p99 %5.2f us\n", s.Median, s.P99);
  std::printf("SUMMARY|both io_scan steps, 4 devices, 1000 points (median: no new inputs; all "
              "400 bits flipping)|%.2f us; %.2f us|< 5 us|%s\n",
              s.Median, f.Median, s.Median < 5.0 ? (f.Median < 5.0 ? "yes" : "yes; no") : "no");
}

// ---- 3: -CYCLE=10 with and without devices ----

std::uint32_t read_long(modbus_t* c, int index) {
  // A long takes two registers, high word first: index 501 is read from 21002 and 21003, and words
  // 1 and 2 give 65538. The zeroes make a failed read come out as 0.
  std::uint16_t r[2] = {};
  modbus_read_registers(c, 20000 + 2 * index, 2, r);
  return std::uint32_t{r[0]} << 16 | r[1];
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name, in parentheses, may itself hold spaces, so counting starts after the last
  // ')'. The first field read there is number 3; 14 and 15 are user and system time in clock
  // ticks. At 100 ticks a second, 30 and 20 make 0.5 s.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void bench_cycle(bool with_devices, double seconds) {
  test_support::TempDir dir("veltrona-fieldio-bench");
  // Held by pointer because each peer's thread keeps a reference to its PeerServer, which must not
  // move when the vector grows; its atomic member also rules out moving.
  std::vector<std::unique_ptr<PeerServer>> peers;
  std::vector<std::string> extra = {"-CYCLE=10", "-STATS=500"};
  if (with_devices) {
    std::string conf;
    for (int d = 0; d < 4; ++d) {
      peers.push_back(std::make_unique<PeerServer>());
      if (!start_peer(*peers.back())) return;
      char text[1024];
      std::snprintf(text, sizeof text,
                    "[[device]]\nname = \"d%d\"\nhost = \"127.0.0.1\"\nport = %u\n"
                    "period_ms = 10\nstatus_bit = \"U%d\"\n"
                    "[[device.read]]\ntable = \"discrete_inputs\"\naddress = 0\ncount = 100\n"
                    "to = \"I%d\"\n"
                    "[[device.read]]\ntable = \"input_registers\"\naddress = 0\ncount = 25\n"
                    "to = \"M%d\"\n"
                    "[[device.write]]\ntable = \"coils\"\naddress = 0\ncount = 100\n"
                    "from = \"O%d\"\nwhen = \"period\"\n"
                    "[[device.write]]\ntable = \"holding_registers\"\naddress = 0\ncount = 25\n"
                    "from = \"M%d\"\nwhen = \"period\"\n",
                    d, unsigned{peers.back()->Port}, 200 + d, d * 100, d * 100, d * 100,
                    5000 + d * 100);
      conf += text;
    }
    const std::string path = (dir.Path / "io.toml").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the run-time starts and reads it.
    std::ofstream(path) << conf;
    extra.push_back("-IOCONF=" + path);
  }
  Runtime rt;
  if (!start_runtime(rt, dir.Path.string(), extra)) {
    std::printf("-CYCLE=10: the run-time did not start\n");
    return;
  }
  modbus_t* c = client(rt.ModbusPort);
  test_support::pause_ms(500);  // devices online
  // Starts as zeroes, so a failed read is reported as not all online.
  std::uint8_t status[4] = {};
  modbus_read_bits(c, 10200, 4, status);
  std::uint16_t one = 1;
  modbus_write_registers(c, 21001, 1, &one);  // L500, low word: reset the figures
  // Taken after the pause and the reset, which keeps start-up and connecting out of the processor
  // figure.
  const double cpu0 = cpu_seconds(rt.Pid);
  test_support::pause_ms(static_cast<int>(seconds * 1000));
  const double cpu = cpu_seconds(rt.Pid) - cpu0;
  const std::uint32_t passes = read_long(c, 501);
  const std::uint32_t cycle_min = read_long(c, 507), cycle_max = read_long(c, 508);
  const std::uint32_t cycle_mean = read_long(c, 509), overruns = read_long(c, 510);
  const std::uint32_t pass_max = read_long(c, 504);
  // Processor use is relative to one processor and the requested time: 0.25 s over 5 s prints as
  // 5.0 %.
  std::printf("  %-12s passes %5u  cycle min %5u mean %5u max %5u us  longest pass %4u us  "
              "overruns %u  cpu %.1f %%%s\n",
              with_devices ? "4 devices" : "no devices", passes, cycle_min, cycle_mean,
              cycle_max, pass_max, overruns, 100.0 * cpu / seconds,
              with_devices ? (status[0] && status[1] && status[2] && status[3] ? "  (all online)"
                                                                                 : "  (NOT all online)")
                           : "");
  modbus_close(c);
  modbus_free(c);
  stop_runtime(rt);
  for (auto& p : peers) stop_peer(*p);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number counts as 0 and is raised to 100, which leaves at least 10 reads for
  // each of the ten rounds.
  const int reads = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  bench_reads(reads);
  bench_scan();
  std::printf("-CYCLE=10 for 5 s, figures from -STATS= (cycle = start to start):\n");
  bench_cycle(false, 5.0);
  bench_cycle(true, 5.0);
  // _Exit does not flush stdio, so without this, output still buffered, as when piped to a file,
  // would be lost.
  std::fflush(stdout);
  std::_Exit(0);  // the peers' threads may still sit in accept
}
