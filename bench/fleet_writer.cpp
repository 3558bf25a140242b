// The fleet benchmark's writer: over each run-time's programming link, writes
// a new value into one word again and again, and notes the wall-clock time
// each write was sent, so the host's receipt of that value gives the
// latency from a link write to a Sparkplug host.
//
//   fleet_writer <seconds> <interval ms> <out file> <link port>...
//
// Each line of the out file: "<link port> <value> <sent, us since the epoch>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_text.hpp"
#include "link_session.hpp"
#include "memory/runtime_context.hpp"
#include "support/processes.hpp"

namespace {

// The word the fleet's node files name "Probe/Value".
constexpr std::uint16_t PROBE_WORD = 50;

long long wall_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fleet_writer <seconds> <interval ms> <out file> <link port>...\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  const int interval_ms = std::atoi(argv[2]);
  std::FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr || seconds <= 0 || interval_ms <= 0) return 2;
  std::vector<int> ports;
  for (int i = 4; i < argc; ++i) ports.push_back(std::atoi(argv[i]));
  std::vector<LinkSession> sessions(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    init_session(sessions[i], 1, 2000);
    if (open_tcp_session(sessions[i], "127.0.0.1", static_cast<std::uint16_t>(ports[i])) != SESSION_OK) {
      std::fprintf(stderr, "fleet_writer: no link on port %d\n", ports[i]);
      return 1;
    }
  }
  const auto end = test_support::after_ms(seconds * 1000);
  std::uint32_t value = 1;
  int failed = 0;
  while (test_support::remaining_ms(end) > 0) {
    const auto next = test_support::after_ms(interval_ms);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      std::uint8_t req[8];
      const WriteItem item{AREA_M, PROBE_WORD, value};
      const long long sent = wall_us();
      if (transact(sessions[i], req, build_write_variable(item, req)) != SESSION_OK) {
        ++failed;
        continue;
      }
      std::fprintf(out, "%d %u %lld\n", ports[i], static_cast<unsigned>(value), sent);
    }
    // Words are 16 bits: stay within them, and never repeat the last value.
    value = value % 30000 + 1;
    const int rest = test_support::remaining_ms(next);
    if (rest > 0) test_support::pause_ms(rest);
  }
  for (LinkSession& s : sessions) close_session(s);
  std::fclose(out);
  if (failed > 0) std::fprintf(stderr, "fleet_writer: %d writes unanswered\n", failed);
  return failed > 0 ? 1 : 0;
}
