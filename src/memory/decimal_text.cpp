/*
 * Parses a signed decimal prefix in one pass, gathering the magnitude in 64 bits and applying sign
 * and limits only after the last digit.
 */
#include "memory/decimal_text.hpp"

#include <limits>

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::int32_t decimal_value(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  // Once past 2^31 the magnitude stops growing: it saturates either way.
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 31;
  std::uint64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // The test comes before the multiply, so the magnitude never exceeds 2^31 * 10 + 9; further
    // digits are passed over without being added.
    if (magnitude <= LIMIT) magnitude = magnitude * 10u + static_cast<std::uint64_t>(*text - '0');
  }
  if (negative) {
    if (magnitude >= LIMIT) return std::numeric_limits<std::int32_t>::min();
    return -static_cast<std::int32_t>(magnitude);
  }
  if (magnitude >= LIMIT) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(magnitude);
}
