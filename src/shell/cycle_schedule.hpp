#pragma once
#include <cstdint>

// The fixed-period cycle: cycle k is due at Origin + k * PeriodUs. Times are
// microseconds on a monotonic clock the caller reads, so tests drive the
// schedule with made-up times.
//
// A cycle is an overrun when it could not start at its due time for either
// reason: the pass before it was still running at that time (it outlasted
// the period), or the loop came to it a whole period or more late. An
// overrun cycle starts at once, and the cycles after it stay on the grid:
// the slots it missed are dropped, never made up in a burst.
struct CycleSchedule {
  std::uint64_t PeriodUs = 0;
  std::uint64_t NextDueUs = 0;   // when the next cycle is due
  std::uint64_t LastEndUs = 0;   // when the last pass ended
  bool Ended = false;            // a pass has ended since the start
  std::uint32_t Overruns = 0;
};

// What begin_cycle found about the cycle it starts.
struct CycleStart {
  std::uint64_t DueUs;   // the slot the cycle takes
  std::uint64_t LateUs;  // start time less due time
  bool Overrun;
};

// The first cycle is due at once.
void start_schedule(CycleSchedule& s, std::uint64_t period_us, std::uint64_t now_us);

bool cycle_due(const CycleSchedule& s, std::uint64_t now_us);

// Microseconds until the next cycle is due; 0 when it is due.
std::uint64_t time_to_cycle(const CycleSchedule& s, std::uint64_t now_us);

// Takes the due slot for a cycle starting at now_us and moves the schedule
// to the first slot after now_us. Call only when cycle_due.
CycleStart begin_cycle(CycleSchedule& s, std::uint64_t now_us);

// Records when the pass of the cycle begun last ended.
void end_cycle(CycleSchedule& s, std::uint64_t now_us);

// One turn of the periodic main loop. When the cycle is due it runs it;
// otherwise it waits for the loop's sources (console, signals, link, web)
// for at most the time left to the cycle and serves whichever woke. Loop
// supplies:
//   std::uint64_t now_us();
//   void run_cycle(const CycleStart& start);   // one controller cycle
//   bool wait_and_serve(std::uint64_t timeout_us);  // true: stop requested
//   bool stop_requested();                     // looked at after a cycle
// Returns true when the loop is to stop.
template <typename Loop>
bool periodic_turn(Loop& loop, CycleSchedule& s) {
  const std::uint64_t now = loop.now_us();
  if (!cycle_due(s, now)) return loop.wait_and_serve(time_to_cycle(s, now));
  const CycleStart start = begin_cycle(s, now);
  loop.run_cycle(start);
  end_cycle(s, loop.now_us());
  return loop.stop_requested();
}
