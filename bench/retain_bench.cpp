// Figures of the retained store: what it costs the main loop between two
// cycles (the look for changes, and the copy handed to the writer when one
// changed), and how long a changed value takes to reach the disk. It prints
// numbers; nothing here decides anything from a time.
//
//   retain_bench            in a temporary folder under /tmp
//   retain_bench DIR        in DIR (a folder on the disk the store will use)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "controller/retained_store.hpp"
#include "memory/runtime_context.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 7;
constexpr int POLLS = 20000;

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

RetainRanges ranges_of(const char* text) {
  RetainRanges r;
  if (parse_retain_ranges(text, r) != RetainParse::Ok) std::fprintf(stderr, "bad ranges %s\n", text);
  return r;
}

// The median over ROUNDS of the time per retain_poll, in ns; change says
// whether a retained cell changes before every poll (then every poll that
// finds the writer's lock free hands over a copy).
double poll_cost(const RetainRanges& ranges, bool change) {
  auto ctx = make_runtime_context();
  RetainStore store;
  // A long delay: the writer sleeps, so the figure is the main thread's own.
  if (!retain_prepare(store, ranges, RETAIN_DELAY_MS_MAX) || !retain_start(store, *ctx)) return -1;
  std::vector<double> rounds;
  std::uint32_t value = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < POLLS; ++i) {
      if (change) ctx->L[8500] = ++value;
      retain_poll(store, *ctx, false);
    }
    rounds.push_back(ns_since(start) / POLLS);
  }
  retain_close(store, *ctx);
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

// Changes one retained cell every 37 ms while a 1 ms cycle polls, and takes
// the time from each change to the store that holds it.
void disk_latency(std::uint32_t delay_ms) {
  auto ctx = make_runtime_context();
  RetainStore store;
  if (!retain_prepare(store, ranges_of("L8000-L8999"), delay_ms) || !retain_start(store, *ctx)) return;
  constexpr int CHANGES = 30;
  std::vector<double> latencies;
  std::uint32_t written = 0;
  std::uint32_t failures = 0;
  for (int k = 0; k < CHANGES; ++k) {
    ctx->L[8000 + static_cast<std::uint32_t>(k)] = static_cast<std::uint32_t>(k + 1);
    const auto changed = Clock::now();
    const std::uint32_t before = written;
    while (written == before && Clock::now() - changed < std::chrono::seconds(5)) {
      retain_poll(store, *ctx, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      retain_counts(store, written, failures);
    }
    latencies.push_back(ns_since(changed) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
  }
  retain_close(store, *ctx);
  std::sort(latencies.begin(), latencies.end());
  std::printf("change to disk, -RETAINMS=%u, %d changes 37 ms apart: median %.1f ms, largest %.1f ms,"
              " %u stores written, %u failed\n",
              static_cast<unsigned>(delay_ms), CHANGES, latencies[latencies.size() / 2],
              latencies.back(), static_cast<unsigned>(written), static_cast<unsigned>(failures));
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char name[] = "/tmp/veltrona-retain-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) return 1;
    dir = name;
  }
  std::error_code ec;
  fs::current_path(dir, ec);
  if (ec) {
    std::fprintf(stderr, "retain_bench: cannot work in %s\n", dir.c_str());
    return 1;
  }
  std::printf("retain_poll between two cycles, median of %d rounds of %d:\n", ROUNDS, POLLS);
  std::printf("  1,000 retained cells, nothing changed:     %8.1f ns per cycle\n",
              poll_cost(ranges_of("L8000-L8999"), false));
  std::printf("  1,000 retained cells, one changed a cycle: %8.1f ns per cycle\n",
              poll_cost(ranges_of("L8000-L8999"), true));
  std::printf("  default ranges (3,100 cells), unchanged:   %8.1f ns per cycle\n",
              poll_cost(default_retain_ranges(), false));
  std::printf("  default ranges (3,100 cells), one changed: %8.1f ns per cycle\n",
              poll_cost(default_retain_ranges(), true));
  disk_latency(RETAIN_DELAY_MS_DEFAULT);
  fs::remove(RETAIN_FILE_NAME, ec);
  if (argc <= 1) {
    fs::current_path("/", ec);
    fs::remove_all(dir, ec);
  }
  return 0;
}
