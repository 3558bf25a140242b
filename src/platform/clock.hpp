#pragma once
#include <cstddef>
#include <cstdint>

// Local wall-clock time as the clock words show it.
struct LocalTime {
  std::uint16_t Milliseconds;
  std::uint16_t Second;
  std::uint16_t Minute;
  std::uint16_t Hour;
  std::uint16_t Day;
  std::uint16_t Month;
  std::uint16_t Year;
};

// Where the run-time takes its time from. In normal running both readings come
// from the operating system; a test sets Manual and drives the time itself, so
// timers, time bases and the watchdog are tested without sleeping.
struct Clock {
  bool Manual;
  std::uint32_t ManualMs;      // the tick a manual clock reports
  std::uint32_t ManualStepMs;  // added to ManualMs after every reading (0: frozen)
  LocalTime ManualLocal;       // the local time a manual clock reports
};

// Milliseconds since an arbitrary start, wrapping at 2^32: elapsed time is
// always `now - then` in unsigned arithmetic.
std::uint32_t tick_ms();
LocalTime local_time_now();

// Microseconds on the same monotonic clock as tick_ms, for figures finer than
// a millisecond (pass times, cycle starts). 64 bits: it never wraps.
std::uint64_t tick_us();

std::uint32_t read_tick(Clock& clock);

// The wall-clock time now in ISO 8601 local time with milliseconds and the
// offset from UTC, "2026-12-18T23:10:01.123+01:00", into text (at least
// ISO_TIME_SIZE bytes). Its length.
constexpr std::size_t ISO_TIME_SIZE = 32;
std::size_t format_iso_time_now(char* text);
LocalTime read_clock_local_time(const Clock& clock);
