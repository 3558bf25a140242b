#include "controller/options.hpp"

#include <cstdio>
#include <cstring>

#include "controller/event_log.hpp"
#include "controller/option_rows.hpp"

namespace {

// Letter case is compared in ASCII whatever the locale says.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The length of name when word starts with it (case ignored), else 0.
std::size_t matched_length(const char* word, const char* name) {
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (ascii_upper(word[i]) != ascii_upper(name[i])) return 0;  // also stops at word's end
  }
  return i;
}

// The row whose name word starts with, and the name's length; null for none.
const OptionRow* matching_row(const char* word, std::size_t& length) {
  for (std::size_t g = 0; g < OPTION_GROUPS; ++g) {
    for (const OptionRow& row : option_group(g)) {
      length = matched_length(word, row.Name);
      if (length != 0) return &row;
    }
  }
  return nullptr;
}

// The first refused word is the one named; later ones are still read.
void read_word(StartOptions& options, char* word) {
  std::size_t length = 0;
  const OptionRow* row = matching_row(word, length);
  if (row == nullptr) return;
  const OptionTake taken = row->Take(options, word + length);
  if (taken == OptionTake::Ok || options.RefusedWord != nullptr) return;
  options.RefusedWord = word;
  options.RefusedWhy = option_take_text(taken);
  options.RefusedStatus = row->RefusedStatus;
}

// Room for the widest value any row shows (paths and addresses included).
constexpr std::size_t SHOWN_VALUE_SIZE = 256;

// The help's columns: the name and value, then the text from this column.
constexpr std::size_t HELP_COLUMN = 16;
constexpr std::size_t HELP_WIDTH = 78;

std::size_t add_help_row(const OptionRow& row, char* out, std::size_t cap, std::size_t size) {
  const std::size_t named = std::strlen(row.Name) + std::strlen(row.Value);
  const int pad = named + 4 <= HELP_COLUMN ? static_cast<int>(HELP_COLUMN - 2 - named) : 2;
  size = append_text(out, cap, size, "  %s%s%*s", row.Name, row.Value, pad, "");
  // Each further line of the text is indented to the column.
  for (const char* line = row.Help; line != nullptr;) {
    const char* end = std::strchr(line, '\n');
    const int n = end != nullptr ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
    size = append_text(out, cap, size, "%.*s\n", n, line);
    line = end != nullptr ? end + 1 : nullptr;
    if (line != nullptr) size = append_text(out, cap, size, "%*s", static_cast<int>(HELP_COLUMN), "");
  }
  return size;
}

// The names of the rows refused with status, as a list wrapped at the help's
// width; column is where the line stands, kept up to date.
std::size_t add_refused_names(int status, char* out, std::size_t cap, std::size_t size,
                              std::size_t& column) {
  bool first = true;
  for (std::size_t g = 0; g < OPTION_GROUPS; ++g) {
    for (const OptionRow& row : option_group(g)) {
      if (row.RefusedStatus != status) continue;
      if (!first) {
        size = append_text(out, cap, size, ",");
        ++column;
      }
      const std::size_t length = std::strlen(row.Name);
      const bool wrap = column + 1 + length > HELP_WIDTH;
      size = append_text(out, cap, size, "%s%s", wrap ? "\n" : " ", row.Name);
      column = wrap ? length : column + 1 + length;
      first = false;
    }
  }
  return size;
}

}  // namespace

const char* option_take_text(OptionTake result) {
  switch (result) {
    case OptionTake::Ok: return "TAKEN";
    case OptionTake::NotANumber: return "NOT A WHOLE DECIMAL NUMBER";
    case OptionTake::NoDevice: return "NO DEVICE NAMED";
    case OptionTake::NoFile: return "NO FILE NAMED";
    case OptionTake::OutOfRange: return "OUT OF RANGE";
    case OptionTake::NoRanges: return "NOT A LIST OF C, M, F OR L RANGES THAT DO NOT OVERLAP";
  }
  return "REFUSED";
}

std::span<const OptionRow> option_group(std::size_t group) {
  switch (group) {
    case 0: return link_option_rows();
    case 1: return web_option_rows();
    case 2: return cycle_option_rows();
    case 3: return field_option_rows();
    case 4: return listener_option_rows();
    case 5: return mqtt_option_rows();
    case 6: return retain_option_rows();
    default: return {};
  }
}

bool is_option_word(const char* word) {
  std::size_t length = 0;
  return matching_row(word, length) != nullptr;
}

void read_options(StartOptions& options, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr) read_word(options, argv[i]);
  }
}

std::size_t format_options_in_effect(const StartOptions& o, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  out[0] = '\0';
  std::size_t size = 0;
  char value[SHOWN_VALUE_SIZE];
  for (std::size_t g = 0; g < OPTION_GROUPS; ++g) {
    for (const OptionRow& row : option_group(g)) {
      if (row.Show == nullptr || !row.Show(o, value, sizeof value)) continue;
      size = append_text(out, cap, size, "%s%s%s", size == 0 ? "" : " ", row.Name, value);
    }
  }
  return size;
}

std::size_t format_option_help(char* out, std::size_t cap) {
  if (cap == 0) return 0;
  out[0] = '\0';
  std::size_t size = 0;
  for (std::size_t g = 0; g < OPTION_GROUPS; ++g) {
    for (const OptionRow& row : option_group(g)) size = add_help_row(row, out, cap, size);
  }
  size = append_text(out, cap, size,
                     "\nOption names are matched ignoring case. A word that is no option is ignored\n"
                     "with a warning. A value that cannot be taken refuses the start with exit\n"
                     "status %d:",
                     256 + EXIT_OPTIONS_REFUSED);
  std::size_t column = 10;
  size = add_refused_names(EXIT_OPTIONS_REFUSED, out, cap, size, column);
  return append_text(out, cap, size, ".\n");
}

// The helpers the rows share.

std::uint8_t low_8_bits(std::int32_t v) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFFu);
}

std::uint16_t low_16_bits(std::int32_t v) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu);
}

OptionTake strict_number(const char* text, std::int32_t& out) {
  const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return OptionTake::NotANumber;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return OptionTake::NotANumber;
  }
  out = decimal_value(text);
  return OptionTake::Ok;
}

const char* text_or_null(const char* value) { return value[0] == '\0' ? nullptr : value; }

bool show_number(long value, char* out, std::size_t cap) {
  std::snprintf(out, cap, "%ld", value);
  return true;
}

bool show_text(const char* value, char* out, std::size_t cap) {
  if (value == nullptr) return false;
  std::snprintf(out, cap, "%s", value);
  return true;
}
