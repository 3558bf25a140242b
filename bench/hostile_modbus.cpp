// The Modbus server's hostile peers, against a run-time in periodic mode:
// eight clients that connect and say nothing, eight from one address that
// each send half a request and hold it, and one that holds half a request
// (reconnecting whenever it is dropped, as an attacker would). Meanwhile a
// SCADA client from an address of its own connects, reads a register and
// closes, every 250 ms; each scenario tells how many of its reads failed and
// the run-time's processor time before and during the attack.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace {

constexpr int SCADA_LIMIT_MS = 2000;
constexpr int SCADA_EVERY_MS = 250;
constexpr int BASELINE_MS = 1000;
// A read of holding register 0, and how much of it a half request sends:
// the whole header and one byte of the body.
constexpr std::uint8_t READ_M0[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
constexpr std::size_t HALF_REQUEST = 8;
constexpr long READ_M0_REPLY = 11;

std::string address(int last) { return "127.0.0." + std::to_string(last); }

// The run-time's processor time so far (user and system), in clock ticks;
// -1 when it cannot be read.
long long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in brackets may hold spaces: count fields after it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::size_t at = close + 2;  // field 3, the state
  for (int field = 3; field < 14 && at != std::string::npos; ++field) {
    at = stat.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return -1;
  long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + at, "%lld %lld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

// Per cent of one processor the run-time used between two readings ms apart.
double cpu_percent(long long from, long long to, int ms) {
  if (from < 0 || to < 0 || ms <= 0) return -1;
  return 100.0 * static_cast<double>(to - from) / static_cast<double>(sysconf(_SC_CLK_TCK))
         * 1000.0 / ms;
}

struct ScadaTally {
  int Asked = 0;
  int Failed = 0;
  int SlowestMs = 0;
};

// One read on its own connection from source: the reply's size, or -1.
long read_once(std::uint16_t port, const std::string& source) {
  const int fd = test_support::connect_from(source.c_str(), port, SCADA_LIMIT_MS);
  if (fd < 0) return -1;
  long got = -1;
  if (socket_send_all(fd, READ_M0, sizeof READ_M0) == 0) {
    const auto deadline = test_support::after_ms(SCADA_LIMIT_MS);
    bool readable = false;
    std::uint8_t reply[260];
    if (wait_readable(&fd, 1, test_support::remaining_ms(deadline), &readable) == 1) {
      got = recv(fd, reply, sizeof reply, 0);
    }
  }
  socket_close(fd);
  return got;
}

void scada(const HostileTarget& t, const std::atomic<int>& stop, ScadaTally& tally) {
  while (stop.load() == 0) {
    const auto start = test_support::after_ms(0);
    const bool answered = read_once(t.ModbusPort, address(200)) == READ_M0_REPLY;
    const int ms = test_support::ms_since(start);
    ++tally.Asked;
    if (!answered) ++tally.Failed;
    if (answered && ms > tally.SlowestMs) tally.SlowestMs = ms;
    test_support::pause_ms(SCADA_EVERY_MS);
  }
}

// Waits until the server closes fd or stop is set, reading what comes.
void hold_until_closed(int fd, const std::atomic<int>& stop) {
  std::uint8_t buf[260];
  while (stop.load() == 0) {
    bool readable = false;
    if (wait_readable(&fd, 1, 50, &readable) != 1) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// count clients, from first_address on (all from it when one_address), each
// connecting again as soon as it is dropped and sending send bytes of a
// request, while the SCADA client reads; then the tally and the processor
// time.
void hold_places(const HostileTarget& t, const std::atomic<int>& stop, const char* scenario,
                 int count, int first_address, bool one_address, std::size_t send) {
  const long long before = cpu_ticks(t.Pid);
  test_support::pause_ms(BASELINE_MS);
  const long long begun = cpu_ticks(t.Pid);
  const auto attack = test_support::after_ms(0);
  ScadaTally tally;
  std::thread reads([&] { scada(t, stop, tally); });
  std::vector<std::thread> peers;
  for (int i = 0; i < count; ++i) {
    const std::string source = address(one_address ? first_address : first_address + i);
    peers.emplace_back([&t, &stop, source, send] {
      while (stop.load() == 0) {
        const int fd = test_support::connect_from(source.c_str(), t.ModbusPort);
        if (fd < 0) {
          test_support::pause_ms(10);
          continue;
        }
        if (send == 0 || socket_send_all(fd, READ_M0, send) == 0) hold_until_closed(fd, stop);
        socket_close(fd);
      }
    });
  }
  for (std::thread& p : peers) p.join();
  reads.join();
  const long long ended = cpu_ticks(t.Pid);
  std::fprintf(stderr,
               "%s: SCADA reads from a fresh address: %d, %d failed (%d ms limit), slowest %d ms;"
               " run-time CPU %.1f %% before, %.1f %% under attack\n",
               scenario, tally.Asked, tally.Failed, SCADA_LIMIT_MS, tally.SlowestMs,
               cpu_percent(before, begun, BASELINE_MS),
               cpu_percent(begun, ended, test_support::ms_since(attack)));
}

void idle_eight(const HostileTarget& t, const std::atomic<int>& stop) {
  hold_places(t, stop, "modbus-idle8", 8, 20, false, 0);
}

void half_eight(const HostileTarget& t, const std::atomic<int>& stop) {
  hold_places(t, stop, "modbus-half8", 8, 30, true, HALF_REQUEST);
}

void half_frame(const HostileTarget& t, const std::atomic<int>& stop) {
  hold_places(t, stop, "modbus-halfframe", 1, 40, true, HALF_REQUEST);
}

}  // namespace

const HostileScenario MODBUS_SCENARIOS[] = {
    {"modbus-idle8", "eight clients connect, send nothing, reconnect when dropped", idle_eight},
    {"modbus-half8", "eight from one address each hold half a request", half_eight},
    {"modbus-halfframe", "one client holds half a request, reconnects when dropped", half_frame},
};
const std::size_t MODBUS_SCENARIO_COUNT = sizeof MODBUS_SCENARIOS / sizeof MODBUS_SCENARIOS[0];
