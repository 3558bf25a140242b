/*
 * Runs the controller's housekeeping through cells in U and M that cold_start seeds and
 * cycle_services then works from. Requests and the first-pass mark are read from U, while clock
 * words, counts and periods live in M. Because periods are reread from M in each cycle, a changed
 * period word takes effect without a restart.
 */
#include "interp/cycle_services.hpp"

#include <algorithm>

#include "memory/runtime_context.hpp"

namespace {

constexpr std::uint32_t TIME_BASES = 5;
// Each period is half a wave: 5 flips the output every 0.5 s, a full cycle of 1 s.
constexpr std::uint16_t DEFAULT_PERIODS[TIME_BASES] = {1, 5, 10, 20, 50};  // tenths of a second

void refresh_clock_words(RuntimeContext& ctx) {
  const LocalTime t = read_local_time(ctx);
  ctx.M[M_MILLISECONDS] = t.Milliseconds;
  ctx.M[M_TENTHS] = static_cast<std::uint16_t>(t.Milliseconds / 100);
  ctx.M[M_SECOND] = t.Second;
  ctx.M[M_MINUTE] = t.Minute;
  ctx.M[M_HOUR] = t.Hour;
  ctx.M[M_DAY] = t.Day;
  ctx.M[M_MONTH] = t.Month;
  ctx.M[M_YEAR] = t.Year;
}

void advance_time_bases(RuntimeContext& ctx) {
  const std::uint32_t now = read_tick(ctx.Time);
  // Time after a cold start counts from the first pass on: until that pass
  // has ended the time bases stand still and their reference follows the clock.
  if (ctx.U[U_FIRST_PASS] & PREVIOUS_BIT) {
    ctx.TimeBaseReference = now;
    return;
  }
  const std::uint32_t tenths = (now - ctx.TimeBaseReference) / 100u;
  // Only whole tenths are consumed: after 250 ms the reference moves by 200, and the other 50 ms
  // count next time.
  ctx.TimeBaseReference += tenths * 100u;
  for (std::uint32_t i = 0; i < TIME_BASES; ++i) {
    std::uint16_t& count = ctx.M[M_TIME_BASE_COUNT + i];
    const auto v = static_cast<std::uint16_t>((count + tenths) & 0xFFFFu);
    // A period of 0 never passes this test, so its output flips in every cycle.
    if (v < ctx.M[M_TIME_BASE_PERIOD + i]) {
      count = v;
      continue;
    }
    // At most one change of state per cycle; the excess over the period is dropped.
    count = 0;
    std::uint8_t& out = ctx.U[U_TIME_BASE + i];
    out = (out & PREVIOUS_BIT) ? BIT_OFF : BIT_ON;
  }
}

}  // namespace

void cold_start(RuntimeContext& ctx) {
  ctx.Calls.Depth = 0;
  std::fill_n(ctx.I.begin(), ctx.AreaCount[AREA_I], BIT_OFF);
  std::fill_n(ctx.O.begin(), ctx.AreaCount[AREA_O], BIT_OFF);
  std::fill_n(ctx.U.begin(), ctx.AreaCount[AREA_U], BIT_OFF);
  ctx.TimerBits.fill(BIT_OFF);
  for (TimerCell& t : ctx.Timers) t.Remaining = t.Preset;
  // Must follow the clearing of U, which would erase the mark.
  ctx.U[U_FIRST_PASS] = BIT_ON;
  for (std::uint32_t i = 0; i < TIME_BASES; ++i) {
    ctx.M[M_TIME_BASE_COUNT + i] = 0;
    ctx.M[M_TIME_BASE_PERIOD + i] = DEFAULT_PERIODS[i];
  }
}

void cycle_services(RuntimeContext& ctx) {
  ctx.U[U_RUN] = ctx.RunFlag ? 0xFF : 0x00;
  if (ctx.U[U_CLOCK_READ] != 0) refresh_clock_words(ctx);
  // Comes after the refresh, so with both requests on, the hook receives the time just read.
  if (ctx.U[U_CLOCK_SET] != 0) {
    set_clock_hook(ctx.M[M_MILLISECONDS], ctx.M[M_SECOND], ctx.M[M_MINUTE], ctx.M[M_HOUR],
                   ctx.M[M_DAY], ctx.M[M_MONTH], ctx.M[M_YEAR]);
  }
  advance_time_bases(ctx);
}

LocalTime read_local_time(RuntimeContext& ctx) { return read_clock_local_time(ctx.Time); }

void set_clock_hook(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                    std::uint16_t, std::uint16_t) {}
