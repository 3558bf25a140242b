#pragma once
#include <cstddef>

#include "controller/options.hpp"

// The options in effect as words a user could type again, for the start
// event: every setting with its value, "-WEBPW=" as "(set)" or "(none)" so
// the password itself is never shown, the optional ones only when given.
// Into text (cap bytes, NUL-terminated, cut when too small); its length.
std::size_t format_options_in_effect(const StartOptions& options, char* text, std::size_t cap);
