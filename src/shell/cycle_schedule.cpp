#include "shell/cycle_schedule.hpp"

void start_schedule(CycleSchedule& s, std::uint64_t period_us, std::uint64_t now_us) {
  // A zero period would make every slot the same one; the free-running loop
  // never gets here, so this only keeps the arithmetic defined.
  s.PeriodUs = period_us > 0 ? period_us : 1;
  s.NextDueUs = now_us;
  s.LastEndUs = now_us;
  s.Ended = false;
  s.Overruns = 0;
}

bool cycle_due(const CycleSchedule& s, std::uint64_t now_us) { return now_us >= s.NextDueUs; }

std::uint64_t time_to_cycle(const CycleSchedule& s, std::uint64_t now_us) {
  return cycle_due(s, now_us) ? 0 : s.NextDueUs - now_us;
}

CycleStart begin_cycle(CycleSchedule& s, std::uint64_t now_us) {
  const std::uint64_t due = s.NextDueUs;
  const std::uint64_t late = now_us >= due ? now_us - due : 0;
  const bool overrun = (s.Ended && s.LastEndUs > due) || late >= s.PeriodUs;
  if (overrun) ++s.Overruns;
  // The first slot after now: one period on when on time, more when slots
  // were missed.
  s.NextDueUs = due + (late / s.PeriodUs + 1) * s.PeriodUs;
  return CycleStart{due, late, overrun};
}

void end_cycle(CycleSchedule& s, std::uint64_t now_us) {
  s.LastEndUs = now_us;
  s.Ended = true;
}
