#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"

void update_timers(RuntimeContext& ctx) {
  const std::uint32_t now = read_tick(ctx.Time);
  if (ctx.U[U_FIRST_PASS] != BIT_OFF) {
    // The pass began with a cold start: time counts from here.
    ctx.TimerReference = now;
    for (TimerCell& t : ctx.Timers) t.Remaining = t.Preset;
    return;
  }
  const std::uint32_t elapsed = now - ctx.TimerReference;
  for (std::uint32_t i = 0; i < TIMER_COUNT; ++i) {
    const std::uint8_t c = ctx.TimerBits[i];
    TimerCell& t = ctx.Timers[i];
    // A timer neither enabled nor showing any bit keeps its bits at 0 and is
    // reloaded: most timers of most programs, done without the bit shuffle.
    if (c == 0) {
      t.Remaining = t.Preset;
      continue;
    }
    // State moves to previous, previous to the older bit; the enable stays and
    // the state is set again below only when the timer has run out.
    auto next = static_cast<std::uint8_t>((((c & 0xE0u) << 1) & 0xFFu) | (c & 0x1Fu));
    if (c & WRITTEN_BIT) {
      if (t.Remaining > 0) t.Remaining = t.Remaining > elapsed ? t.Remaining - elapsed : 0;
      if (t.Remaining == 0) next = static_cast<std::uint8_t>(next | STATE_BIT);
    } else {
      t.Remaining = t.Preset;
    }
    ctx.TimerBits[i] = next;
  }
  ctx.TimerReference = now;
}
