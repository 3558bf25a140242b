/*
 * Supplies monotonic ticks for measuring intervals and wall-clock time for display. Code that must
 * run under a manual clock goes through read_tick and read_clock_local_time, which choose between
 * the Clock record and the system; the other functions always ask the system.
 */
#include "platform/clock.hpp"

#include <cstdio>
#include <cstdlib>

#include <time.h>

std::uint32_t tick_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u
                         + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Dropping the high bits makes the wrap: from 4294967290 to 5, unsigned subtraction still gives
  // 11 ms.
  return static_cast<std::uint32_t>(ms);
}

std::uint64_t tick_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u
       + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

LocalTime local_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  return LocalTime{static_cast<std::uint16_t>(ts.tv_nsec / 1000000),
                   static_cast<std::uint16_t>(parts.tm_sec),
                   static_cast<std::uint16_t>(parts.tm_min),
                   static_cast<std::uint16_t>(parts.tm_hour),
                   static_cast<std::uint16_t>(parts.tm_mday),
                   static_cast<std::uint16_t>(parts.tm_mon + 1),
                   static_cast<std::uint16_t>(parts.tm_year + 1900)};
}

std::uint32_t read_tick(Clock& clock) {
  if (!clock.Manual) return tick_ms();
  const std::uint32_t now = clock.ManualMs;
  // The step takes effect after the reading: with ManualMs 10 and step 5, successive calls return
  // 10, 15, 20.
  clock.ManualMs = now + clock.ManualStepMs;
  return now;
}

LocalTime read_clock_local_time(const Clock& clock) {
  return clock.Manual ? clock.ManualLocal : local_time_now();
}

std::size_t format_iso_time_now(char* text) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  const long offset_min = parts.tm_gmtoff / 60;
  // The sign is printed separately, so hours and minutes come from the absolute value: -210
  // minutes gives "-03:30".
  const long away = std::labs(offset_min);
  const int n = std::snprintf(text, ISO_TIME_SIZE, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
                              parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                              parts.tm_min, parts.tm_sec, static_cast<long>(ts.tv_nsec / 1000000),
                              offset_min < 0 ? '-' : '+', away / 60, away % 60);
  // snprintf returns the length the full text would need, so a cut-off text is reported as 0.
  return n > 0 && static_cast<std::size_t>(n) < ISO_TIME_SIZE ? static_cast<std::size_t>(n) : 0;
}
