// The example programs as a user runs them: built by veltrona-asm, downloaded
// with veltrona-link into a real veltrona-rt on free ports, switched to run
// and watched over real time through the link. Every wait has a deadline;
// the checks are chosen to need little controller time, so the suite stays
// at a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/processes.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int TOOL_DEADLINE_MS = test_support::DEADLINE_MS;
constexpr int POLL_INTERVAL_MS = 10;

using namespace test_support;

// The numbers of a read table's rows: a bit range gives one per bit (a forced
// bit reads "1F"), a word its signed value, a timer its remaining time and
// then its preset. The row names and words such as "remaining" are skipped.
std::vector<std::int64_t> numbers_of(const std::string& table) {
  std::vector<std::int64_t> numbers;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;  // the row's name
    while (words >> word) {
      const bool number = (word[0] >= '0' && word[0] <= '9')
                          || (word[0] == '-' && word.size() > 1 && word[1] >= '0' && word[1] <= '9');
      if (!number || word.rfind("0x", 0) == 0) continue;
      numbers.push_back(std::strtoll(word.c_str(), nullptr, 10));
    }
  }
  return numbers;
}

// One example per test: built, checked, downloaded into a fresh run-time and
// switched to run. The link answers one request per pass and runs a cycle
// after each, so a later request always meets a state at least one pass on.
struct ExampleE2e : ::testing::Test {
  TempDir Dir;
  Rt Runtime;
  Steady::time_point RunSince;

  void start(const std::string& name) {
    ASSERT_FALSE(Dir.Path.empty());
    const std::string image = (Dir.Path / (name + ".bin")).string();
    const std::string source = std::string(VELTRONA_EXAMPLES_DIR) + "/" + name + ".vasm";
    ToolRun r = run_tool(VELTRONA_ASM_PATH, {"build", source, "-o", image}, TOOL_DEADLINE_MS);
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    r = run_tool(VELTRONA_ASM_PATH, {"check", image}, TOOL_DEADLINE_MS);
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;

    ASSERT_TRUE(Runtime.start(VELTRONA_RT_PATH, Dir.Path, TOOL_DEADLINE_MS));
    r = link({"download", image});
    ASSERT_EQ(r.Status, 0) << r.Err;
    ASSERT_NE(r.Out.find("verified and stored"), std::string::npos) << r.Out;
    // The download asked for a cold start: the first pass in run sees U0.
    // The run starts as soon as its request is served; the tool then looks
    // again after a while for a fault stop, so the time is taken before it.
    RunSince = Steady::now();
    r = link({"run"});
    ASSERT_EQ(r.Status, 0) << r.Err;
  }

  ToolRun link(std::vector<std::string> args) {
    args.insert(args.begin(), "--port=" + std::to_string(Runtime.Port));
    return run_tool(VELTRONA_LINK_PATH, args, TOOL_DEADLINE_MS);
  }

  void write(const std::vector<std::string>& items) {
    std::vector<std::string> args{"write"};
    args.insert(args.end(), items.begin(), items.end());
    const ToolRun r = link(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
  }

  std::vector<std::int64_t> read(const std::string& range) {
    const ToolRun r = link({"read", range});
    EXPECT_EQ(r.Status, 0) << range << ": " << r.Err;
    return numbers_of(r.Out);
  }

  std::int64_t value(const std::string& name) {
    const std::vector<std::int64_t> v = read(name);
    return v.empty() ? -999999 : v[0];
  }

  // Reads until the range shows the numbers or the deadline passes.
  bool read_until(const std::string& range, const std::vector<std::int64_t>& expected,
                  int within_ms = 1000) {
    const auto deadline = after_ms(within_ms);
    std::vector<std::int64_t> got;
    do {
      got = read(range);
      if (got == expected) return true;
      pause_ms(POLL_INTERVAL_MS);
    } while (remaining_ms(deadline) > 0);
    std::string shown;
    for (const std::int64_t n : got) {
      shown += ' ';
      shown += std::to_string(n);
    }
    ADD_FAILURE() << range << " still reads" << shown;
    return false;
  }

  // A press and release of a push button, each seen by the program.
  void press(const std::string& input) {
    write({input + "=1"});
    write({input + "=0"});
  }
};

TEST_F(ExampleE2e, BlinkOutputsFollowTheirTimeBases) {
  start("blink");
  // O1 changes state every 0.5 s and O0 every second, both from off: O1 comes
  // on at 0.5 s, O0 at 1 s, and the two are first on together at 1.5 s. Watch
  // until then, timing O1's half period between its first two changes.
  std::int64_t last[2] = {0, 0};
  int changes[2] = {0, 0};
  Steady::time_point first_change1;
  int half_period1 = 0;
  bool seen_o2 = false;
  const auto deadline = after_ms(3000);
  while ((changes[0] < 1 || changes[1] < 3 || !seen_o2) && remaining_ms(deadline) > 0) {
    const std::vector<std::int64_t> o = read("O0..O2");
    ASSERT_EQ(o.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      if (o[static_cast<std::size_t>(i)] == last[i]) continue;
      last[i] = o[static_cast<std::size_t>(i)];
      ++changes[i];
      if (i == 1 && changes[1] == 1) first_change1 = Steady::now();
      if (i == 1 && changes[1] == 2) half_period1 = ms_since(first_change1);
    }
    // One pass works O2 out from the same bits as O0 and O1.
    EXPECT_TRUE(o[2] == 0 || (o[0] == 1 && o[1] == 1));
    seen_o2 = seen_o2 || o[2] == 1;
    pause_ms(POLL_INTERVAL_MS);
  }
  EXPECT_GE(changes[0], 1);
  ASSERT_GE(changes[1], 3);
  EXPECT_NEAR(half_period1, 500, 200);
  EXPECT_TRUE(seen_o2);
  EXPECT_GE(ms_since(RunSince), 1300);
}

TEST_F(ExampleE2e, TrafficLightGoesRoundRedGreenYellow) {
  start("traffic_light");
  // Lights are red O0, yellow O1, green O2.
  ASSERT_TRUE(read_until("O0..O2", {1, 0, 0}));
  const std::vector<std::int64_t> t0 = read("T0");
  ASSERT_EQ(t0.size(), 2u);
  EXPECT_EQ(t0[1], 3000);  // preset stored on the first pass
  EXPECT_LT(t0[0], 3000);  // and running
  // Green and yellow last their presets, taken up while their timers are off:
  // shorter ones keep the round short.
  write({"T1=300", "T2=300"});

  // Then the controller goes a pass at a time: between two passes nothing
  // changes, so every phase, however short, is read at least once whatever
  // the load on the machine. The timers count real time from pass to pass,
  // so each phase still lasts its preset.
  const ToolRun stop = link({"stop"});
  ASSERT_EQ(stop.Status, 0) << stop.Err;
  struct Phase {
    std::vector<std::int64_t> Lights;
    int MinMs;
  };
  const Phase next[] = {
      {{0, 0, 1}, 2700},  // green after red's 3 s, counted from run
      {{0, 1, 0}, 150},   // then yellow, from the start of green
      {{1, 0, 0}, 150},   // and red again
  };
  std::vector<std::int64_t> lights{1, 0, 0};
  Steady::time_point since = RunSince;
  const auto deadline = after_ms(15000);
  for (const Phase& p : next) {
    while (lights != p.Lights && remaining_ms(deadline) > 0) {
      const ToolRun cycle = link({"cycle"});
      ASSERT_EQ(cycle.Status, 0) << cycle.Err;
      const std::vector<std::int64_t> o = read("O0..O2");
      ASSERT_EQ(o.size(), 3u);
      ASSERT_EQ(o[0] + o[1] + o[2], 1) << "one light at a time";
      ASSERT_TRUE(o == lights || o == p.Lights) << "a phase was skipped";
      lights = o;
    }
    ASSERT_EQ(lights, p.Lights) << "no change within the deadline";
    EXPECT_GE(ms_since(since), p.MinMs);
    since = Steady::now();
  }
}

TEST_F(ExampleE2e, CounterCountsPressesUpToThePreset) {
  start("counter");
  ASSERT_TRUE(read_until("M200", {5}));
  EXPECT_EQ(read("O0..O1"), (std::vector<std::int64_t>{0, 1}));
  for (std::int64_t n = 1; n <= 6; ++n) {
    press("I0");
    const std::int64_t count = n < 5 ? n : 5;  // held at the preset
    EXPECT_EQ(value("C0"), count) << n;
    EXPECT_EQ(read("O0..O1"), (std::vector<std::int64_t>{count >= 5, count < 5})) << n;
  }
  press("I1");
  EXPECT_EQ(value("C0"), 0);
  EXPECT_EQ(read("O0..O1"), (std::vector<std::int64_t>{0, 1}));
  // A preset lowered from outside while the program runs.
  write({"M200=1"});
  press("I0");
  EXPECT_EQ(value("C0"), 1);
  EXPECT_EQ(read("O0..O1"), (std::vector<std::int64_t>{1, 0}));
}

TEST_F(ExampleE2e, SubroutineReturnsTheLimitedValue) {
  start("subroutine");
  struct Case {
    const char* M10;
    std::int64_t M11;
  };
  const Case cases[] = {{"42", 42}, {"500", 100}, {"-5", 0}, {"100", 100}, {"0", 0}};
  for (const Case& c : cases) {
    write({std::string("M10=") + c.M10});
    EXPECT_EQ(value("M11"), c.M11) << c.M10;
  }
}

TEST_F(ExampleE2e, ToggleInvertsOncePerPress) {
  start("toggle");
  EXPECT_EQ(value("O0"), 0);
  press("I0");
  EXPECT_EQ(value("O0"), 1);
  // Held for many passes: still a single edge.
  write({"I0=1"});
  pause_ms(100);
  EXPECT_EQ(value("O0"), 0);
  write({"I0=0"});
  press("I0");
  EXPECT_EQ(value("O0"), 1);
  press("I1");
  EXPECT_EQ(value("O0"), 0);
  press("I1");  // off stays off
  EXPECT_EQ(value("O0"), 0);
}

}  // namespace
