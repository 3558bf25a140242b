#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "controller/options.hpp"

// What the groups of option rows share; only the options_*.cpp files see it.

// Each subsystem's rows.
std::span<const OptionRow> link_option_rows();
std::span<const OptionRow> web_option_rows();
std::span<const OptionRow> cycle_option_rows();
std::span<const OptionRow> field_option_rows();
std::span<const OptionRow> listener_option_rows();
std::span<const OptionRow> mqtt_option_rows();
std::span<const OptionRow> retain_option_rows();

std::uint8_t low_8_bits(std::int32_t v);
std::uint16_t low_16_bits(std::int32_t v);

// A whole decimal number: an optional sign, at least one digit and nothing
// after them (past 32 bits the value saturates as decimal_value does);
// NotANumber otherwise, and out is left alone.
OptionTake strict_number(const char* value, std::int32_t& out);

// A text value pointing into the argument vector, which lives as long as the
// process: null when empty.
const char* text_or_null(const char* value);

// Show helpers: a decimal number, a text.
bool show_number(long value, char* out, std::size_t cap);
bool show_text(const char* value, char* out, std::size_t cap);
