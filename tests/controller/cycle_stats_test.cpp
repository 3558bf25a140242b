/*
 * Checks how pass times, cycle times, faults and start lateness become figures, and how
 * publish_cycle_stats lays them out in L. The tests hand in all times as plain microsecond
 * numbers, so no clock is involved. The publishing tests keep one order: a reset with the fault
 * tally and start time as baseline, then records, then a publish into a range whose first word is
 * the reset request and whose figures follow it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "controller/cycle_stats.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

struct Figures {
  std::uint32_t count, last, min, max, mean;
};

Figures figures_of(const DurationFigures& d) {
  return {d.Count, d.Last, d.Min, d.Max, duration_mean(d)};
}

bool operator==(const Figures& a, const Figures& b) {
  return a.count == b.count && a.last == b.last && a.min == b.min && a.max == b.max
      && a.mean == b.mean;
}

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "{" << f.count << " last " << f.last << " min " << f.min << " max " << f.max
            << " mean " << f.mean << "}";
}

std::vector<std::uint64_t> repeat(std::uint64_t v, std::size_t n) {
  // Parentheses are needed: braces would pick the initializer list and give just the two elements
  // n and v.
  return std::vector<std::uint64_t>(n, v);
}

std::vector<std::uint64_t> join(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CycleStats, DurationFiguresFromATableOfPassTimes) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> us;
    Figures expected;
  };
  // With 999 tens after the 100000 the sum is 109990 over 1000 samples, 109.99, which rounds to
  // 110. One more ten pushes the 100000 out and the mean falls to 10, while count goes on to 1001.
  const Case cases[] = {
      {"none", {}, {0, 0, 0, 0, 0}},
      {"one", {42}, {1, 42, 42, 42, 42}},
      {"a zero pass is the shortest", {5, 0, 7}, {3, 7, 0, 7, 4}},
      {"mean rounds to nearest", {1, 2}, {2, 2, 1, 2, 2}},
      // The mean forgets the first sample once 1000 more have come; the
      // longest does not.
      {"window drops the oldest", join({100000}, repeat(10, 1000)), {1001, 10, 10, 100000, 10}},
      {"window still holds it", join({100000}, repeat(10, 999)), {1000, 10, 10, 100000, 110}},
      {"beyond 32 bits is kept as the largest", {std::uint64_t{1} << 40},
       {1, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX}},
  };
  for (const Case& c : cases) {
    DurationFigures d;
    for (std::uint64_t us : c.us) record_duration(d, us);
    EXPECT_EQ(figures_of(d), c.expected) << c.name;
  }
}

TEST(CycleStats, PassesGiveBothPassAndCycleTimes) {
  CycleStats s;
  reset_cycle_stats(s, FaultTally{}, 1000);
  // (start, end) of four passes.
  const std::uint64_t passes[][2] = {{1000, 1005}, {11000, 11009}, {21500, 21503}, {30900, 30910}};
  // Pass times are end minus start: 5, 9, 3 and 10, sum 27, mean 6.75 rounded to 7. Cycle times
  // run from start to start, so four passes give three.
  for (const auto& p : passes) record_pass(s, p[0], p[1]);
  EXPECT_EQ(s.Passes, 4u);
  EXPECT_EQ(figures_of(s.Pass), (Figures{4, 10, 3, 10, 7}));
  // Three cycle times: 10000, 10500, 9400.
  EXPECT_EQ(figures_of(s.Cycle), (Figures{3, 9400, 9400, 10500, 9967}));
}

TEST(CycleStats, PublishWritesTheFixedOrderAndTakesTheResetRequest) {
  auto ctx = make_runtime_context();
  FaultTally tally;
  // raise_fault gets only the context, so the tally must hang on it for the faults below to reach
  // the publish.
  ctx->Tally = &tally;
  tally.Raised = 7;  // from before the figures started
  CycleStats s;
  reset_cycle_stats(s, tally, 0);
  record_pass(s, 0, 40);
  record_pass(s, 10000, 10060);
  record_overrun(s);
  raise_fault(*ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, 0);
  raise_fault(*ctx, FAULT_WATCHDOG, PROGRAM_FAULT_BIT, 0);
  constexpr std::uint32_t AT = 500;
  ctx->L[AT - 1] = 0xAAAA;
  ctx->L[AT + STATS_FIELD_COUNT + 1] = 0xBBBB;
  publish_cycle_stats(s, tally, *ctx, AT, 2'500'000);
  // The fault figure is 2, not 9, because the 7 in the baseline are taken off. An uptime of
  // 2'500'000 us shows as 2500 ms, and the lateness figures stay 0 as none was recorded.
  const std::uint32_t expected[STATS_FIELD_COUNT] = {2,     60, 40, 60, 50, 10000, 10000,
                                                     10000, 10000, 1, 1, 2, 2500, 0, 0, 0, 0};
  for (std::uint32_t f = 0; f < STATS_FIELD_COUNT; ++f) {
    EXPECT_EQ(ctx->L[AT + 1 + f], expected[f]) << "field " << f;
  }
  EXPECT_EQ(ctx->L[AT], 0u);
  EXPECT_EQ(ctx->L[AT - 1], 0xAAAAu);  // neighbours untouched
  EXPECT_EQ(ctx->L[AT + STATS_FIELD_COUNT + 1], 0xBBBBu);

  // A value other than the request is left as the program wrote it.
  ctx->L[AT] = 2;
  publish_cycle_stats(s, tally, *ctx, AT, 3'000'000);
  EXPECT_EQ(ctx->L[AT], 2u);
  EXPECT_EQ(ctx->L[AT + 1 + STATS_PASSES], 2u);

  ctx->L[AT] = STATS_RESET_REQUEST;
  publish_cycle_stats(s, tally, *ctx, AT, 3'000'000);
  EXPECT_EQ(ctx->L[AT], 0u);
  // Uptime is 0 too: the reset is taken before the figures are written and counts from the time of
  // this same publish.
  for (std::uint32_t f = 0; f < STATS_FIELD_COUNT; ++f) {
    EXPECT_EQ(ctx->L[AT + 1 + f], 0u) << "field " << f;
  }
  // After the reset faults count from the counters as they were then, and
  // the first pass has no cycle time yet.
  raise_fault(*ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, 0);
  record_pass(s, 3'100'000, 3'100'020);
  publish_cycle_stats(s, tally, *ctx, AT, 3'200'000);
  EXPECT_EQ(ctx->L[AT + 1 + STATS_FAULTS], 1u);
  EXPECT_EQ(ctx->L[AT + 1 + STATS_WATCHDOGS], 0u);
  EXPECT_EQ(ctx->L[AT + 1 + STATS_CYCLE_LAST_US], 0u);
  // Counted from the reset at 3'000'000, not from the first pass at 3'100'000.
  EXPECT_EQ(ctx->L[AT + 1 + STATS_UP_MS], 200u);
}

// The periodic cycle's start lateness: last, p99 and p99.9 of the window,
// largest since the reset, after the other figures; a reset clears them.
TEST(CycleStats, StartLatenessIsPublishedAfterTheOtherFigures) {
  auto ctx = make_runtime_context();
  FaultTally tally;
  ctx->Tally = &tally;
  auto s = std::make_unique<CycleStats>();
  reset_cycle_stats(*s, tally, 0);
  // Sample 500 is the one outlier. Of 1001 samples p99.9 has rank 1000 (999.999 rounded up) and
  // the 700 has rank 1001, so the figure is still 29.
  for (std::uint32_t i = 0; i < 1000; ++i) record_start_lateness(*s, i == 500 ? 700 : 20 + i % 10);
  record_start_lateness(*s, 25);
  constexpr std::uint32_t AT = 100;
  publish_cycle_stats(*s, tally, *ctx, AT, 1000);
  EXPECT_EQ(ctx->L[AT + 14], 25u);   // last
  EXPECT_EQ(ctx->L[AT + 15], 29u);   // p99
  EXPECT_EQ(ctx->L[AT + 16], 29u);   // p99.9: 1 of 1001 above it
  EXPECT_EQ(ctx->L[AT + 17], 700u);  // largest
  ctx->L[AT] = STATS_RESET_REQUEST;
  publish_cycle_stats(*s, tally, *ctx, AT, 2000);
  for (std::uint32_t f = 14; f <= 17; ++f) EXPECT_EQ(ctx->L[AT + f], 0u) << f;
}

TEST(CycleStats, RangeMustFitTheLongArea) {
  // The range is the request word and 17 figures: from 9982 it ends at 9999, from 9983 it would
  // need index 10000.
  const struct {
    std::int64_t first;
    bool fits;
  } cases[] = {{-1, false}, {0, true}, {9982, true}, {9983, false}, {INT32_MAX, false}};
  for (const auto& c : cases) EXPECT_EQ(stats_range_fits(c.first), c.fits) << c.first;
}

}  // namespace
