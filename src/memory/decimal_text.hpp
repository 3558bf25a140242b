#pragma once
#include <cstdint>

// The decimal number at the start of text, as options and web items read
// numbers: leading white space and a sign are accepted, the digits end at the
// first other character, no digits give 0. Values beyond 32 bits saturate at
// INT32_MIN or INT32_MAX.
std::int32_t decimal_value(const char* text);
