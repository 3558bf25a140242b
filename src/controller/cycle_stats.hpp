#pragma once
#include <array>
#include <cstdint>

#include "controller/lateness_window.hpp"

struct RuntimeContext;
struct FaultTally;

// Means are taken over this many of the latest samples.
constexpr std::uint32_t STATS_WINDOW = 1000;

// Last, shortest, longest and windowed mean of one kind of duration, in
// microseconds. Durations beyond 32 bits (over an hour) are kept as the
// largest value.
struct DurationFigures {
  std::uint32_t Count = 0;  // samples since the reset (saturates)
  std::uint32_t Last = 0;
  std::uint32_t Min = 0;
  std::uint32_t Max = 0;
  std::uint64_t WindowSum = 0;
  std::uint32_t WindowCount = 0;  // samples in Window, up to STATS_WINDOW
  std::uint32_t WindowNext = 0;   // where the next sample goes
  std::array<std::uint32_t, STATS_WINDOW> Window{};
};

// The figures of the controller cycle since the start or the last reset.
// A pass is one controller cycle: run_cycle with its two input/output hook
// calls; the cycle time runs from one pass's start to the next's.
struct CycleStats {
  std::uint32_t Passes = 0;
  DurationFigures Pass;
  DurationFigures Cycle;
  std::uint32_t Overruns = 0;
  // How late each periodic cycle's controller cycle started against its
  // slot; nothing is recorded free-running, where there is no grid.
  LatenessWindow Lateness;
  // Fault counts are taken as differences from the tally, read at the reset.
  std::uint32_t FaultBase = 0;
  std::uint32_t WatchdogBase = 0;
  std::uint64_t ResetUs = 0;      // when the figures were reset (or started)
  std::uint64_t LastStartUs = 0;  // the latest pass's start
  bool Started = false;           // a pass has been recorded since the reset
};

// The figures written into the long variables from L[first + 1] on, in this
// order; L[first] is the reset request. Fixed: programs and tools read them
// by position.
enum StatsField : std::uint32_t {
  STATS_PASSES,
  STATS_PASS_LAST_US,
  STATS_PASS_MIN_US,
  STATS_PASS_MAX_US,
  STATS_PASS_MEAN_US,
  STATS_CYCLE_LAST_US,
  STATS_CYCLE_MIN_US,
  STATS_CYCLE_MAX_US,
  STATS_CYCLE_MEAN_US,
  STATS_OVERRUNS,
  STATS_WATCHDOGS,
  STATS_FAULTS,
  STATS_UP_MS,  // milliseconds since the start or the last reset
  STATS_LATE_LAST_US,  // start lateness of the periodic cycle against its grid
  STATS_LATE_P99_US,   // over the last LATENESS_WINDOW cycles
  STATS_LATE_P999_US,
  STATS_LATE_MAX_US,   // since the start or the last reset
  STATS_FIELD_COUNT,
};

// The value of L[first] that asks for a reset.
constexpr std::uint32_t STATS_RESET_REQUEST = 1;

// The reset request and the figures, first..first + STATS_FIELD_COUNT, fit
// in the long area.
bool stats_range_fits(std::int64_t first);

// Clears every figure; fault counts start again from the tally's counts.
void reset_cycle_stats(CycleStats& s, const FaultTally& tally, std::uint64_t now_us);

void record_duration(DurationFigures& d, std::uint64_t us);
std::uint32_t duration_mean(const DurationFigures& d);

// One pass that started at start_us and ended at end_us.
void record_pass(CycleStats& s, std::uint64_t start_us, std::uint64_t end_us);
void record_overrun(CycleStats& s);
// A periodic cycle whose controller cycle started late_us after its slot.
void record_start_lateness(CycleStats& s, std::uint64_t late_us);

// The figure at field as it is written into the long variables.
std::uint32_t stats_value(const CycleStats& s, const FaultTally& tally, StatsField field,
                          std::uint64_t now_us);

// Once per cycle with "-STATS=": takes a reset request from L[first] (setting
// it back to 0), then writes the figures after it. first must fit.
void publish_cycle_stats(CycleStats& s, const FaultTally& tally, RuntimeContext& ctx,
                         std::uint32_t first, std::uint64_t now_us);
