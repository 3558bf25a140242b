#pragma once
#include <cstdint>

#include "platform/clock.hpp"

struct RuntimeContext;

// Brings the memory into its initial run state: empties the call stack, clears
// I, O, U and the timer bits, reloads every timer, sets U0 and the time bases.
// C, M (but M30..M39), F, L, presets, accumulators and flags are kept.
void cold_start(RuntimeContext& ctx);

// Once per controller cycle, after the pass or in its place: the run
// indication U11, the clock words, the clock-set request and the time bases.
void cycle_services(RuntimeContext& ctx);

LocalTime read_local_time(RuntimeContext& ctx);

// Would set the computer's clock; the run-time does not change it.
void set_clock_hook(std::uint16_t milliseconds, std::uint16_t second, std::uint16_t minute,
                    std::uint16_t hour, std::uint16_t day, std::uint16_t month,
                    std::uint16_t year);
