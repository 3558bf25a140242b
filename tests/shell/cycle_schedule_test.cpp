#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shell/cycle_schedule.hpp"

namespace {

constexpr std::uint64_t MS = 1000;

// A main loop on made-up time: a pass takes the time its case gives, a wait
// lasts its whole time-out (plus a chosen oversleep) unless a link event
// comes first, and every event is served when it comes.
struct FakeLoop {
  std::uint64_t Now = 0;
  std::vector<std::uint64_t> PassUs;  // by cycle; cycles beyond take 1 ms
  std::vector<std::uint64_t> Starts;
  std::vector<bool> Overruns;
  std::vector<std::uint64_t> Waits;   // the time-outs asked for
  std::vector<std::uint64_t> LinkEvents;
  std::size_t NextEvent = 0;
  std::vector<std::uint64_t> Served;
  std::uint64_t OversleepFrom = UINT64_MAX;  // the first wait begun at or after this...
  std::uint64_t OversleepUs = 0;             // ...wakes this much late
  bool StopInWait = false;

  std::uint64_t now_us() { return Now; }
  void run_cycle(const CycleStart& start) {
    EXPECT_LE(start.DueUs, Now);
    const std::size_t k = Starts.size();
    Starts.push_back(Now);
    Overruns.push_back(start.Overrun);
    Now += k < PassUs.size() ? PassUs[k] : 1 * MS;
  }
  bool wait_and_serve(std::uint64_t timeout_us) {
    Waits.push_back(timeout_us);
    const std::uint64_t deadline = Now + timeout_us;
    if (NextEvent < LinkEvents.size() && LinkEvents[NextEvent] <= deadline) {
      Now = std::max(Now, LinkEvents[NextEvent++]);
      Served.push_back(Now);
      return false;
    }
    Now = deadline;
    if (Now >= OversleepFrom) {
      Now += OversleepUs;
      OversleepFrom = UINT64_MAX;
    }
    return StopInWait;
  }
  bool stop_requested() { return false; }
};

// Runs turns until `cycles` cycles have started (or a bound on turns).
void run(FakeLoop& loop, CycleSchedule& s, std::size_t cycles) {
  start_schedule(s, 10 * MS, loop.Now);
  for (int turns = 0; turns < 1000 && loop.Starts.size() < cycles; ++turns) {
    if (periodic_turn(loop, s)) break;
  }
}

std::vector<std::uint64_t> ms(std::vector<std::uint64_t> v) {
  for (std::uint64_t& x : v) x *= MS;
  return v;
}

TEST(CycleSchedule, StartTimesAndOverrunsWithoutCatchUp) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> pass_ms;
    std::uint64_t oversleep_from_ms, oversleep_ms;
    std::vector<std::uint64_t> starts_ms;
    std::uint32_t overruns;
  };
  const Case cases[] = {
      {"on time", {1, 1, 1, 1}, UINT64_MAX / MS, 0, {0, 10, 20, 30}, 0},
      {"a pass of exactly the period", {10, 10, 1}, UINT64_MAX / MS, 0, {0, 10, 20}, 0},
      {"a pass just over the period", {11, 1, 1}, UINT64_MAX / MS, 0, {0, 11, 20, 30}, 1},
      // Slots 20 and 30 are missed: one late cycle at once, then the grid.
      {"a pass over two periods", {1, 25, 1, 1}, UINT64_MAX / MS, 0, {0, 10, 35, 40, 50}, 1},
      {"two long passes in a row", {15, 15, 1}, UINT64_MAX / MS, 0, {0, 15, 30, 40}, 2},
      // The loop wakes 12 ms after cycle 2's time: its slot is gone.
      {"a wake a whole period late", {1, 1, 1, 1}, 11, 12, {0, 10, 32, 40}, 1},
      // Late, but within the slot: no overrun, the schedule unchanged.
      {"a wake a little late", {1, 1, 1, 1}, 11, 3, {0, 10, 23, 30}, 0},
  };
  for (const Case& c : cases) {
    FakeLoop loop;
    loop.PassUs = ms(c.pass_ms);
    loop.OversleepFrom = c.oversleep_from_ms * MS;
    loop.OversleepUs = c.oversleep_ms * MS;
    CycleSchedule s;
    run(loop, s, c.starts_ms.size());
    EXPECT_EQ(loop.Starts, ms(c.starts_ms)) << c.name;
    EXPECT_EQ(s.Overruns, c.overruns) << c.name;
    std::uint32_t flagged = 0;
    for (bool o : loop.Overruns) flagged += o ? 1 : 0;
    EXPECT_EQ(flagged, c.overruns) << c.name;
  }
}

TEST(CycleSchedule, WaitsExactlyTheTimeToTheNextCycle) {
  FakeLoop loop;
  loop.Now = 5 * MS;  // any origin
  loop.PassUs = ms({2, 3, 9});
  CycleSchedule s;
  run(loop, s, 4);
  EXPECT_EQ(loop.Starts, ms({5, 15, 25, 35}));
  EXPECT_EQ(loop.Waits, ms({8, 7, 1}));
}

TEST(CycleSchedule, ServesTheLinkBetweenCyclesAndKeepsTheSchedule) {
  FakeLoop loop;
  loop.LinkEvents = ms({3, 15, 16, 29});
  CycleSchedule s;
  run(loop, s, 4);
  EXPECT_EQ(loop.Served, ms({3, 15, 16, 29}));
  EXPECT_EQ(loop.Starts, ms({0, 10, 20, 30}));
  EXPECT_EQ(s.Overruns, 0u);
}

TEST(CycleSchedule, AStopWhileWaitingEndsTheLoopBeforeTheNextCycle) {
  FakeLoop loop;
  loop.StopInWait = true;
  CycleSchedule s;
  start_schedule(s, 10 * MS, 0);
  EXPECT_FALSE(periodic_turn(loop, s));  // the first cycle, due at once
  EXPECT_TRUE(periodic_turn(loop, s));
  EXPECT_EQ(loop.Starts.size(), 1u);
}

}  // namespace
