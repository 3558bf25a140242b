// The retained values' options.
#include <cstring>

#include "controller/option_rows.hpp"
#include "controller/retained_store.hpp"

namespace {

// A range read wrongly would bring back values into cells nobody retained,
// or forget ones somebody did: anything but a whole list is refused.
OptionTake take_retain(StartOptions& o, char* v) {
  return parse_retain_ranges(v, o.Retain) == RetainParse::Ok ? OptionTake::Ok
                                                            : OptionTake::NoRanges;
}
OptionTake take_retain_ms(StartOptions& o, char* v) {
  std::int32_t n = 0;
  const OptionTake taken = strict_number(v, n);
  if (taken != OptionTake::Ok) return taken;
  if (n < 1 || static_cast<std::uint32_t>(n) > RETAIN_DELAY_MS_MAX) return OptionTake::OutOfRange;
  o.RetainMs = static_cast<std::uint32_t>(n);
  return OptionTake::Ok;
}

// Shown when not the default: the retained event at start names the ranges
// in any case.
bool show_retain(const StartOptions& o, char* out, std::size_t cap) {
  char standard[RETAIN_TEXT_SIZE];
  retain_ranges_text(default_retain_ranges(), standard, sizeof standard);
  retain_ranges_text(o.Retain, out, cap);
  return std::strcmp(out, standard) != 0;
}
bool show_retain_ms(const StartOptions& o, char* out, std::size_t cap) {
  return o.RetainMs != RETAIN_DELAY_MS_DEFAULT && show_number(static_cast<long>(o.RetainMs), out, cap);
}

constexpr OptionRow ROWS[] = {
    {"-RETAIN=", "list",
     "retained cells kept over restarts, or none\n"
     "(M8000-M8999,C800-C899,L8000-L8999,F8000-F8999)",
     take_retain, show_retain, EXIT_OPTIONS_REFUSED},
    {"-RETAINMS=", "ms", "longest wait of a changed retained value for the disk,\n1 to 60000 (200)",
     take_retain_ms, show_retain_ms, EXIT_OPTIONS_REFUSED},
};

}  // namespace

std::span<const OptionRow> retain_option_rows() { return ROWS; }
