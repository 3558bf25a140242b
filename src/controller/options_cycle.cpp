// The controller cycle's options.
#include <limits>

#include "controller/option_rows.hpp"

namespace {

// 0 or a negative value asks for no limit, kept as the largest the tick can
// measure.
OptionTake take_watchdog(StartOptions& o, char* v) {
  std::int32_t n = 0;
  const OptionTake taken = strict_number(v, n);
  if (taken == OptionTake::Ok) {
    o.WatchdogMs = n > 0 ? static_cast<std::uint32_t>(n) : std::numeric_limits<std::uint32_t>::max();
  }
  return taken;
}
OptionTake take_cycle(StartOptions& o, char* v) { return strict_number(v, o.CycleMs); }
OptionTake take_stats(StartOptions& o, char* v) {
  const OptionTake taken = strict_number(v, o.StatsAt);
  if (taken == OptionTake::Ok) o.StatsGiven = true;
  return taken;
}
OptionTake take_priority(StartOptions& o, char* v) {
  const OptionTake taken = strict_number(v, o.Priority);
  if (taken == OptionTake::Ok) o.PriorityGiven = true;
  return taken;
}
// A processor outside the set the system allows is reported at start, which
// goes on unpinned; a negative number names none at all.
OptionTake take_cpu(StartOptions& o, char* v) {
  std::int32_t n = 0;
  const OptionTake taken = strict_number(v, n);
  if (taken != OptionTake::Ok) return taken;
  if (n < 0) return OptionTake::OutOfRange;
  o.Cpu = n;
  o.CpuGiven = true;
  return OptionTake::Ok;
}

// The pass limit as it was typed: no limit was given as 0.
bool show_watchdog(const StartOptions& o, char* out, std::size_t cap) {
  const bool none = o.WatchdogMs == std::numeric_limits<std::uint32_t>::max();
  return show_number(none ? 0L : static_cast<long>(o.WatchdogMs), out, cap);
}
bool show_cycle(const StartOptions& o, char* out, std::size_t cap) { return show_number(o.CycleMs, out, cap); }
bool show_stats(const StartOptions& o, char* out, std::size_t cap) {
  return o.StatsGiven && show_number(o.StatsAt, out, cap);
}
bool show_priority(const StartOptions& o, char* out, std::size_t cap) {
  return o.PriorityGiven && show_number(o.Priority, out, cap);
}
bool show_cpu(const StartOptions& o, char* out, std::size_t cap) {
  return o.CpuGiven && show_number(o.Cpu, out, cap);
}

constexpr OptionRow ROWS[] = {
    {"-WATCHDOG=", "ms", "longest program pass; 0 or negative: no limit (1000)", take_watchdog,
     show_watchdog, EXIT_OPTIONS_REFUSED},
    {"-CYCLE=", "ms", "one cycle every so many ms, 0 to 3600000; 0 back to back (0)", take_cycle,
     show_cycle, EXIT_OPTIONS_REFUSED},
    {"-STATS=", "n", "cycle statistics into L[n+1]..L[n+17], L[n] the reset request", take_stats,
     show_stats, EXIT_OPTIONS_REFUSED},
    {"-PRIORITY=", "n",
     "the main loop under SCHED_FIFO at 1 to 99, memory locked;\n"
     "only with -CYCLE= (normal scheduling)",
     take_priority, show_priority, EXIT_OPTIONS_REFUSED},
    {"-CPU=", "n", "pin the main loop's thread to processor n (not pinned)", take_cpu, show_cpu,
     EXIT_OPTIONS_REFUSED},
};

}  // namespace

std::span<const OptionRow> cycle_option_rows() { return ROWS; }
