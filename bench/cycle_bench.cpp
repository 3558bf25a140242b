// Figures of the periodic cycle ("-CYCLE="):
//   - processor use of an idle run-time with -CYCLE=10, from /proc over a few
//     seconds (target: below 2% of one core);
//   - the link's identification round trip with -CYCLE=10 against the
//     free-running loop (target: within 2 times);
//   - jitter of cycle starts with periods of 1 and 10 ms: how late each cycle
//     starts against its slot, median and longest. Taken in process with the
//     run-time's own scheduler, wait and controller cycle, waiting on a real
//     link server's descriptor, since the run-time does not publish single
//     start times; the real run-time's shortest and longest cycle times
//     (from -STATS=) are shown beside them.
//
//   cycle_bench [seconds per figure]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_stats.hpp"
#include "controller/run_cycle.hpp"
#include "interp/pass.hpp"
#include "link/link.hpp"
#include "link/link_frame.hpp"
#include "link_session.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/sockets.hpp"
#include "platform/wait_set.hpp"
#include "shell/cycle_schedule.hpp"
#include "support/processes.hpp"

namespace {

using Steady = std::chrono::steady_clock;
// Has to equal the number in the -STATS= option that runtime_cycle_range passes.
constexpr std::uint16_t STATS_AT = 9000;

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

using test_support::free_port;

// Sums user and system time, fields 14 and 15 of the stat line, and turns clock ticks into
// seconds: 150 ticks at 100 per second are 1.5. Gives -1 when the line cannot be read, for
// instance because the process is gone.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in field 2 may itself hold spaces and brackets, so counting starts after the
  // last closing one. Two characters on begins field 3, which is why the loop counts from 3.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The run-time with an empty program, console on /dev/null.
struct Runtime {
  pid_t Pid = -1;
  std::uint16_t Port = 0;
  std::string Dir;
  ~Runtime() {
    // The guard matters: kill with -1 would signal every process this user may signal. Waiting for
    // the child reaps it and makes sure it has stopped using the directory before that is removed.
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
    if (!Dir.empty()) {
      std::remove((Dir + "/veltrona_prog.bin").c_str());
      std::remove((Dir + "/vhtml").c_str());
      // Removes only an empty directory, so the files have to go first.
      rmdir(Dir.c_str());
    }
  }
};

// Returns with the session open once the run-time accepts it. On failure whatever was already made
// stays recorded in rt, and its destructor clears it away.
bool start_runtime(Runtime& rt, const std::vector<std::string>& options, LinkSession& s) {
  char pattern[] = "/tmp/veltrona-cycle-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  rt.Dir = pattern;
  FILE* f = std::fopen((rt.Dir + "/veltrona_prog.bin").c_str(), "wb");
  if (!f) return false;
  std::fputc(0xFE, f);
  std::fclose(f);
  rt.Port = free_port();
  std::vector<std::string> words{"veltrona-rt", "-IPPORT=" + std::to_string(rt.Port),
                                 "-HTTPP=" + std::to_string(free_port())};
  words.insert(words.end(), options.begin(), options.end());
  rt.Pid = test_support::spawn_quiet(VELTRONA_RT_PATH, words, rt.Dir);
  if (rt.Pid < 0) return false;
  init_session(s, 1, 1000);
  // The process needs time to open its port. 400 tries with 10 ms between them allow about 4
  // seconds, plus the time the attempts take.
  for (int i = 0; i < 400; ++i) {
    if (open_tcp_session(s, "127.0.0.1", rt.Port) == SESSION_OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- idle processor use ----

double idle_cpu_percent(double seconds) {
  Runtime rt;
  LinkSession s;
  if (!start_runtime(rt, {"-CYCLE=10"}, s)) return -1;
  // With the link closed and 300 ms to settle, neither start-up nor the connection is counted as
  // idle use.
  close_session(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = cpu_seconds(rt.Pid);
  const auto t = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Divides by the time really elapsed, since a sleep can last longer than asked. 0.05 s of
  // processor time over 5 s is 1%.
  return 100.0 * (cpu_seconds(rt.Pid) - before) / seconds_since(t);
}

// ---- link round trip ----

struct RoundTrip {
  // Negative until measured, so a failed run cannot pass for a very fast one.
  double MedianUs = -1;
  double MeanUs = -1;
};

// Needs a count of at least 1, as the median and mean are taken without a test for an empty list.
// Any failed request gives up the whole figure.
RoundTrip identify_round_trip(const std::vector<std::string>& options, int count) {
  Runtime rt;
  LinkSession s;
  if (!start_runtime(rt, options, s)) return {};
  std::vector<double> us;
  const std::uint8_t identify = CMD_IDENTIFY;
  for (int i = 0; i < count + 50; ++i) {
    const auto t = Steady::now();
    if (transact(s, &identify, 1) != SESSION_OK) return {};
    if (i >= 50) us.push_back(seconds_since(t) * 1e6);  // the first ones warm up
  }
  close_session(s);
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  // The upper median: of 2000 sorted times it takes index 1000. Unlike the mean it is hardly moved
  // by a few slow requests.
  return {us[us.size() / 2], sum / static_cast<double>(us.size())};
}

// ---- jitter of cycle starts, in process ----

struct JitterLoop {
  RuntimeContext& Ctx;
  LinkState& Link;
  std::vector<std::uint64_t>& LateUs;
  std::uint64_t EndUs;

  std::uint64_t now_us() { return tick_us(); }
  // The lateness is noted before any work. The global run_cycle is called with :: because this
  // member of the same name hides it.
  void run_cycle(const CycleStart& start) {
    LateUs.push_back(start.LateUs);
    link_poll(Ctx, Link);
    io_scan(Ctx);
    ::run_cycle(Ctx);
    io_scan(Ctx);
  }
  // Sleeps until the deadline or until the link has something to do, and polls the link only in
  // the second case. Returns true once the measuring time is over.
  bool wait_and_serve(std::uint64_t timeout_us) {
    WaitSet w;
    wait_set_clear(w, tick_us());
    wait_set_deadline_in(w, timeout_us);
    const WaitPart link = link_add_waits(Link, w);
    if (wait_set_wait(w) == WaitEnd::Ready && wait_part_woke(w, link, tick_us())) {
      link_clear_wake(Link);
      link_poll(Ctx, Link);
    }
    return tick_us() >= EndUs;
  }
  bool stop_requested() { return tick_us() >= EndUs; }
};

struct Jitter {
  double MedianUs = -1;
  double LongestUs = -1;
  std::size_t Cycles = 0;
};

Jitter start_jitter(std::uint32_t period_ms, double seconds) {
  auto ctx = make_controller();
  auto link = make_link_state();
  if (link_server_start(link->Server, nullptr, 0) != ServerStart::Ok) return {};
  link->Kind = LINK_TCP;
  // An empty program that runs.
  ctx->Image = std::make_unique<std::uint8_t[]>(1);
  ctx->Image[0] = 0xFE;
  ctx->ImageSize = 1;
  ctx->RunFlag = 1;
  std::vector<std::uint64_t> late;
  // Reserved ahead so that growing the list does not delay a cycle being measured: 5 s at 1 ms
  // gives 5016 places.
  late.reserve(static_cast<std::size_t>(seconds * 1000.0 / period_ms) + 16);
  JitterLoop loop{*ctx, *link, late, tick_us() + static_cast<std::uint64_t>(seconds * 1e6)};
  sharpen_timed_waits();  // as the run-time's periodic loop does
  CycleSchedule s;
  start_schedule(s, std::uint64_t{period_ms} * 1000u, tick_us());
  while (!periodic_turn(loop, s)) {
  }
  link_close(*link);
  // The first entry is dropped below, so at least two are needed to leave one to report.
  if (late.size() < 2) return {};
  late.erase(late.begin());  // the first cycle is due at the start itself
  std::sort(late.begin(), late.end());
  return {static_cast<double>(late[late.size() / 2]), static_cast<double>(late.back()),
          late.size()};
}

// The real run-time's shortest and longest cycle times after `seconds`.
bool runtime_cycle_range(std::uint32_t period_ms, double seconds, std::uint32_t& min_us,
                         std::uint32_t& max_us, std::uint32_t& overruns) {
  Runtime rt;
  LinkSession s;
  // Returns before the outputs are written when the start fails; main sets them to 0 beforehand.
  if (!start_runtime(rt, {"-CYCLE=" + std::to_string(period_ms), "-STATS=9000"}, s)) return false;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::uint32_t v[STATS_FIELD_COUNT] = {};
  const bool ok = read_stats(s, STATS_AT, v) == 0;
  close_session(s);
  min_us = v[STATS_CYCLE_MIN_US];
  max_us = v[STATS_CYCLE_MAX_US];
  overruns = v[STATS_OVERRUNS];
  return ok;
}

// One line per figure with its fields parted by |, so a script can pick them out of the other
// output.
void summary(const char* figure, const std::string& value, const char* target, const char* met) {
  std::printf("SUMMARY|%s|%s|%s|%s\n", figure, value.c_str(), target, met);
}

std::string fixed(double v, int decimals, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, v, unit);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Five figures last this long each, so the default takes about 25 s plus the round trips. They
  // run one after another, and each run-time has been stopped before the next starts.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;

  const double cpu = idle_cpu_percent(seconds);
  std::printf("idle -CYCLE=10: %.2f%% of one core over %.0f s\n", cpu, seconds);

  const RoundTrip free_rt = identify_round_trip({}, 2000);
  const RoundTrip cycle_rt = identify_round_trip({"-CYCLE=10"}, 2000);
  std::printf("identify round trip: free-running median %.1f us mean %.1f us; "
              "-CYCLE=10 median %.1f us mean %.1f us\n",
              free_rt.MedianUs, free_rt.MeanUs, cycle_rt.MedianUs, cycle_rt.MeanUs);
  // -1 marks a missing free-running figure. A failed -CYCLE=10 run gives a negative ratio too, so
  // the summary's test for > 0 covers both.
  const double ratio = free_rt.MedianUs > 0 ? cycle_rt.MedianUs / free_rt.MedianUs : -1;

  const Jitter j1 = start_jitter(1, seconds);
  const Jitter j10 = start_jitter(10, seconds);
  std::printf("cycle start late by (in process): -CYCLE=1 median %.0f us longest %.0f us "
              "(%zu cycles); -CYCLE=10 median %.0f us longest %.0f us (%zu cycles)\n",
              j1.MedianUs, j1.LongestUs, j1.Cycles, j10.MedianUs, j10.LongestUs, j10.Cycles);
  std::uint32_t min1 = 0, max1 = 0, over1 = 0, min10 = 0, max10 = 0, over10 = 0;
  const bool r1 = runtime_cycle_range(1, seconds, min1, max1, over1);
  const bool r10 = runtime_cycle_range(10, seconds, min10, max10, over10);
  if (r1 && r10) {
    std::printf("run-time cycle times: -CYCLE=1 %u..%u us (%u overruns); "
                "-CYCLE=10 %u..%u us (%u overruns)\n",
                min1, max1, over1, min10, max10, over10);
  }

  // The lower bound keeps a failed measurement, which is negative, from counting as met.
  summary("idle processor use, -CYCLE=10", fixed(cpu, 2, "% of a core"), "< 2%",
          cpu >= 0 && cpu < 2.0 ? "yes" : "no");
  summary("identify round trip, -CYCLE=10 / free-running (median)",
          fixed(cycle_rt.MedianUs, 1, " us / ") + fixed(free_rt.MedianUs, 1, " us = ")
              + fixed(ratio, 2, "x"),
          "within 2x", ratio > 0 && ratio <= 2.0 ? "yes" : "no");
  summary("cycle start deviation, -CYCLE=1 (median / longest)",
          fixed(j1.MedianUs, 0, " us / ") + fixed(j1.LongestUs, 0, " us"), "reported", "-");
  summary("cycle start deviation, -CYCLE=10 (median / longest)",
          fixed(j10.MedianUs, 0, " us / ") + fixed(j10.LongestUs, 0, " us"), "reported", "-");
  if (r1 && r10) {
    summary("run-time cycle time range, -CYCLE=1 / -CYCLE=10",
            std::to_string(min1) + ".." + std::to_string(max1) + " us / " + std::to_string(min10)
                + ".." + std::to_string(max10) + " us",
            "reported", "-");
  }
  // Also 0 when a target is missed; the result stands in the SUMMARY lines.
  return 0;
}
