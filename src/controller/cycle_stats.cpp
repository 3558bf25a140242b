/*
 * Turns the times and events of the controller loop into figures that programs can read as long
 * variables. The caller supplies the times, as no clock is read here. record_pass feeds two
 * duration records, one for the pass itself and one for the distance between starts, and
 * publish_cycle_stats copies out every field through stats_value. Own counts and durations stop at
 * the largest 32-bit value instead of wrapping.
 */
#include "controller/cycle_stats.hpp"

#include <limits>

#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

std::uint32_t clamp_to_32(std::uint64_t v) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v > MAX ? MAX : v);
}

void clear_duration(DurationFigures& d) {
  d.Count = 0;
  d.Last = 0;
  d.Min = 0;
  d.Max = 0;
  d.WindowSum = 0;
  d.WindowCount = 0;
  d.WindowNext = 0;
  // The window's old samples need no clearing: WindowCount says none is kept.
}

}  // namespace

// With 17 figures, first = 100 uses L[100] for the request and L[101] to L[117] for the figures,
// so index first + 17 must lie below AREA_SIZE.
bool stats_range_fits(std::int64_t first) {
  return first >= 0 && first + std::int64_t{STATS_FIELD_COUNT} < std::int64_t{AREA_SIZE};
}

void reset_cycle_stats(CycleStats& s, const FaultTally& tally, std::uint64_t now_us) {
  s.Passes = 0;
  clear_duration(s.Pass);
  clear_duration(s.Cycle);
  s.Overruns = 0;
  clear_lateness(s.Lateness);
  s.FaultBase = tally.Raised;
  s.WatchdogBase = tally.Watchdogs;
  s.ResetUs = now_us;
  s.LastStartUs = 0;
  // The next pass then records no cycle time; otherwise it would be measured from the zero in
  // LastStartUs.
  s.Started = false;
}

void record_duration(DurationFigures& d, std::uint64_t us) {
  const std::uint32_t v = clamp_to_32(us);
  d.Last = v;
  // The first sample sets Min outright: it starts at 0, and no later duration would be smaller.
  if (d.Count == 0 || v < d.Min) d.Min = v;
  if (d.Count == 0 || v > d.Max) d.Max = v;
  if (d.Count < std::numeric_limits<std::uint32_t>::max()) ++d.Count;
  // A running sum over a ring keeps the mean at one addition and one
  // subtraction a pass, whatever the window's length.
  if (d.WindowCount == STATS_WINDOW) {
    // In a full ring the next slot holds the oldest sample, which must leave the sum before it is
    // overwritten below.
    d.WindowSum -= d.Window[d.WindowNext];
  } else {
    ++d.WindowCount;
  }
  d.Window[d.WindowNext] = v;
  d.WindowSum += v;
  d.WindowNext = d.WindowNext + 1 == STATS_WINDOW ? 0 : d.WindowNext + 1;
}

std::uint32_t duration_mean(const DurationFigures& d) {
  if (d.WindowCount == 0) return 0;
  // Adding half the count rounds to the nearest: a sum of 10 over 4 samples gives 12 / 4 = 3.
  return static_cast<std::uint32_t>((d.WindowSum + d.WindowCount / 2) / d.WindowCount);
}

void record_pass(CycleStats& s, std::uint64_t start_us, std::uint64_t end_us) {
  if (s.Passes < std::numeric_limits<std::uint32_t>::max()) ++s.Passes;
  // A pass from 1000 to 1400 records 400; if the next starts at 11000, its cycle time is 10000. A
  // time that runs backwards counts as 0.
  record_duration(s.Pass, end_us >= start_us ? end_us - start_us : 0);
  if (s.Started) {
    record_duration(s.Cycle, start_us >= s.LastStartUs ? start_us - s.LastStartUs : 0);
  }
  s.LastStartUs = start_us;
  s.Started = true;
}

void record_overrun(CycleStats& s) {
  if (s.Overruns < std::numeric_limits<std::uint32_t>::max()) ++s.Overruns;
}

void record_start_lateness(CycleStats& s, std::uint64_t late_us) {
  record_lateness(s.Lateness, late_us);
}

std::uint32_t stats_value(const CycleStats& s, const FaultTally& tally, StatsField field,
                          std::uint64_t now_us) {
  switch (field) {
    case STATS_PASSES: return s.Passes;
    case STATS_PASS_LAST_US: return s.Pass.Last;
    case STATS_PASS_MIN_US: return s.Pass.Min;
    case STATS_PASS_MAX_US: return s.Pass.Max;
    case STATS_PASS_MEAN_US: return duration_mean(s.Pass);
    case STATS_CYCLE_LAST_US: return s.Cycle.Last;
    case STATS_CYCLE_MIN_US: return s.Cycle.Min;
    case STATS_CYCLE_MAX_US: return s.Cycle.Max;
    case STATS_CYCLE_MEAN_US: return duration_mean(s.Cycle);
    case STATS_OVERRUNS: return s.Overruns;
    case STATS_WATCHDOGS: return tally.Watchdogs - s.WatchdogBase;  // wraps with the count
    case STATS_FAULTS: return tally.Raised - s.FaultBase;
    // The milliseconds stay at the largest value after about 49.7 days.
    case STATS_UP_MS: return clamp_to_32(now_us >= s.ResetUs ? (now_us - s.ResetUs) / 1000u : 0);
    case STATS_LATE_LAST_US: return s.Lateness.Last;
    case STATS_LATE_P99_US: return lateness_percentile(s.Lateness, 990);
    case STATS_LATE_P999_US: return lateness_percentile(s.Lateness, 999);
    case STATS_LATE_MAX_US: return s.Lateness.Max;
    default: return 0;
  }
}

void publish_cycle_stats(CycleStats& s, const FaultTally& tally, RuntimeContext& ctx,
                         std::uint32_t first, std::uint64_t now_us) {
  // The reset comes before the writing, so this same call already publishes the cleared figures.
  // The 0 tells the requester it was taken; values other than the request stay as they are.
  if (ctx.L[first] == STATS_RESET_REQUEST) {
    reset_cycle_stats(s, tally, now_us);
    ctx.L[first] = 0;
  }
  for (std::uint32_t f = 0; f < STATS_FIELD_COUNT; ++f) {
    ctx.L[first + 1 + f] = stats_value(s, tally, static_cast<StatsField>(f), now_us);
  }
}
