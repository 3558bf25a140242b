// The periodic cycle on the real run-time: its period kept, its sleep and the
// link served between cycles, and the statistics as veltrona-link shows them.
// Each run is bounded; the run-time is killed at the end of every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client_stats.hpp"
#include "link/link.hpp"
#include "link_session.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using test_support::DEADLINE_MS;
constexpr std::uint16_t STATS_AT = 9000;

using test_support::free_port;

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("veltrona-cycle-e2e") {}
};

// The run-time with an empty stored program (it runs at once), its console
// on /dev/null and its output in a file.
struct Rt : test_support::Rt {
  TempDir Home;
  // Ended before its directory goes.
  ~Rt() { kill_now(); }

  void spawn(const std::vector<std::string>& options) {
    { std::ofstream(Home.Path / "veltrona_prog.bin", std::ios::binary).put(static_cast<char>(0xFE)); }
    choose_ports();
    test_support::ChildStreams streams;
    streams.OutFile = Home.Path / "out.txt";
    streams.ErrToOut = true;
    launch(Home.Path, options, streams);
  }

  // Started and connected, with the statistics written at least once.
  bool start(const std::vector<std::string>& options, LinkSession& s) {
    spawn(options);
    init_session(s, 1, 1000);
    const auto deadline = Steady::now() + std::chrono::milliseconds(DEADLINE_MS);
    while (Steady::now() < deadline) {
      if (open_tcp_session(s, "127.0.0.1", Port) == SESSION_OK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the exit; its status, or NOT_EXITED at the deadline.
  int wait_exit() { return Child::wait_exit(DEADLINE_MS); }

  std::string output() const { return test_support::read_text(Home.Path / "out.txt"); }
};

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks; the fields count from after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ToolRun {
  int Status = -1;
  std::string Out;
};

ToolRun link_tool(std::vector<std::string> args) {
  const test_support::ToolRun run =
      test_support::run_tool(VELTRONA_LINK_PATH, std::move(args), DEADLINE_MS);
  return ToolRun{run.Status, run.Out};
}

// The number on the table line that starts with name, or -1.
long long table_value(const std::string& table, const std::string& name) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) != 0) continue;
    long long v = -1;
    std::istringstream(line.substr(30)) >> v;
    return v;
  }
  return -1;
}

// How fast the cycle and the link run on this machine is the benchmark's
// to print (bench/cycle_bench); what a test can hold on any machine, loaded
// or not, is that the period is kept as a floor and the figures agree.
TEST(CycleE2e, TenMillisecondCycleLinkAndStats) {
  Rt rt;
  LinkSession s;
  ASSERT_TRUE(rt.start({"-CYCLE=10", "-STATS=" + std::to_string(STATS_AT)}, s));
  std::uint32_t before[STATS_FIELD_COUNT] = {};
  ASSERT_EQ(read_stats(s, STATS_AT, before), 0);
  const double cpu_before = cpu_seconds(rt.Pid);
  const auto started = Steady::now();

  // Requests all through the run, each answered between two cycles.
  while (seconds_since(started) < 1.5) {
    std::uint32_t now[STATS_FIELD_COUNT] = {};
    ASSERT_EQ(read_stats(s, STATS_AT, now), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(23));
  }
  std::uint32_t after[STATS_FIELD_COUNT] = {};
  ASSERT_EQ(read_stats(s, STATS_AT, after), 0);
  const auto read_at = Steady::now();
  const double elapsed = seconds_since(started);
  const double cpu = cpu_seconds(rt.Pid) - cpu_before;

  // Never faster than the period: not free-running, and no burst of
  // catch-up cycles after a late one.
  const double rate = (after[STATS_PASSES] - before[STATS_PASSES]) / elapsed;
  EXPECT_GT(rate, 0.0);
  EXPECT_LT(rate, 110.0);
  // Far below one core, however loaded the machine: the loop sleeps between
  // cycles instead of watching the clock.
  EXPECT_LT(cpu / elapsed, 0.25) << cpu << " s of processor time in " << elapsed << " s";
  EXPECT_GT(after[STATS_CYCLE_MEAN_US], 6000u);
  EXPECT_GE(after[STATS_CYCLE_MAX_US], after[STATS_CYCLE_MIN_US]);
  EXPECT_LE(after[STATS_PASS_MIN_US], after[STATS_PASS_MEAN_US]);
  EXPECT_LE(after[STATS_PASS_MEAN_US], after[STATS_PASS_MAX_US]);
  EXPECT_EQ(after[STATS_WATCHDOGS], 0u);
  EXPECT_EQ(after[STATS_FAULTS], 0u);
  // Start lateness against the grid, in order (how large depends on the
  // machine's load, which a test cannot bound).
  EXPECT_LE(after[STATS_LATE_P99_US], after[STATS_LATE_P999_US]);
  EXPECT_LE(after[STATS_LATE_P999_US], after[STATS_LATE_MAX_US]);
  EXPECT_LE(after[STATS_LATE_LAST_US], after[STATS_LATE_MAX_US]);
  // At most one pass a point of the grid since the start.
  EXPECT_LE(after[STATS_PASSES], after[STATS_UP_MS] / 10u + 2u);
  close_session(s);

  // The tool shows the same figures, and its reset starts them again.
  const std::string port = "--port=" + std::to_string(rt.Port);
  const std::string at = "--at=L" + std::to_string(STATS_AT);
  ToolRun shown = link_tool({port, "stats", at});
  ASSERT_EQ(shown.Status, 0) << shown.Out;
  // The passes read just before, and at most the grid's points since.
  const long long passes = table_value(shown.Out, "passes");
  const auto since_read = static_cast<long long>(seconds_since(read_at) * 100.0);
  EXPECT_GE(passes, static_cast<long long>(after[STATS_PASSES]));
  EXPECT_LE(passes, static_cast<long long>(after[STATS_PASSES]) + since_read + 2);
  EXPECT_GT(table_value(shown.Out, "cycle time, mean"), 6000);
  EXPECT_EQ(table_value(shown.Out, "faults raised"), 0);
  EXPECT_GE(table_value(shown.Out, "start lateness, largest"),
            table_value(shown.Out, "start lateness, p99.9 of 10000"));

  ToolRun reset = link_tool({port, "stats", at, "--reset"});
  ASSERT_EQ(reset.Status, 0) << reset.Out;
  EXPECT_NE(reset.Out.find("statistics reset"), std::string::npos);
  EXPECT_LT(table_value(reset.Out, "passes"), 10);

  ToolRun watched = link_tool({port, "stats", at, "--watch", "--count=2", "--interval=100"});
  ASSERT_EQ(watched.Status, 0);
  EXPECT_EQ(std::count(watched.Out.begin(), watched.Out.end(), '\n'),
            2 * static_cast<long>(STATS_FIELD_COUNT) + 1);
}

// With a one-second period a link served only at cycles would answer one
// request a cycle: five answers within the first two passes came between
// them.
TEST(CycleE2e, TheLinkIsAnsweredBetweenLongCycles) {
  Rt rt;
  LinkSession s;
  ASSERT_TRUE(rt.start({"-CYCLE=1000", "-STATS=100"}, s));
  // Past the first cycle, which comes at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 5; ++i) {
    std::uint32_t values[STATS_FIELD_COUNT] = {};
    ASSERT_EQ(read_stats(s, 100, values), 0);
    EXPECT_LE(values[STATS_PASSES], 2u) << "request " << i;
  }
  close_session(s);
}

// Between cycles the run-time reads its connections itself. A peer that goes
// away must still give its slot back: twice as many clients as there are
// slots, one after the other, each get an answer.
TEST(CycleE2e, ClosedConnectionsGiveTheirSlotsBackBetweenLongCycles) {
  Rt rt;
  LinkSession first;
  ASSERT_TRUE(rt.start({"-CYCLE=1000"}, first));
  close_session(first);
  const std::uint8_t identify = CMD_IDENTIFY;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<LinkSession>> open;
    for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
      // A slot given back after the last round's close may take a moment.
      auto s = std::make_unique<LinkSession>();
      bool answered = false;
      const auto deadline = Steady::now() + std::chrono::milliseconds(DEADLINE_MS);
      while (!answered && Steady::now() < deadline) {
        init_session(*s, 1, 1000);
        answered = open_tcp_session(*s, "127.0.0.1", rt.Port) == SESSION_OK
                   && transact(*s, &identify, 1) == SESSION_OK;
        if (!answered) close_session(*s);
      }
      ASSERT_TRUE(answered) << "round " << round << ", client " << i;
      open.push_back(std::move(s));
    }
    for (auto& s : open) close_session(*s);
  }
}

TEST(CycleE2e, OptionsOutOfRangeAreRefusedAtStart) {
  const struct {
    const char* option;
    const char* message;
  } cases[] = {
      {"-STATS=9983", "VELTRONA STATS AT L9983 REFUSED: L9983..L10000 MUST FIT IN L0..L9999"},
      {"-STATS=-1", "VELTRONA STATS AT L-1 REFUSED"},
      {"-CYCLE=-5", "VELTRONA CYCLE TIME -5 MS REFUSED"},
  };
  for (const auto& c : cases) {
    Rt rt;
    rt.spawn({c.option});
    EXPECT_EQ(rt.wait_exit(), 252) << c.option;  // -4
    EXPECT_NE(rt.output().find(c.message), std::string::npos) << rt.output();
  }
}

}  // namespace
