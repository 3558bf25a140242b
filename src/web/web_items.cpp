#include "web/web_items.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory/bit_write.hpp"
#include "memory/decimal_text.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

constexpr std::uint32_t INDEX_MAX = 9999;
// Width and precision of a pattern: larger ones could only pad a value text
// past its own bound.
constexpr std::uint32_t PATTERN_NUMBER_MAX = 511;
// Room for one formatted conversion before it is cut to the value text: a
// float with the largest precision is under 600 characters.
constexpr std::size_t CONVERSION_ROOM = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int area_of_letter(char c) {
  switch (c) {
    case 'I': case 'i': return AREA_I;
    case 'O': case 'o': return AREA_O;
    case 'U': case 'u': case 'B': case 'b': return AREA_U;
    case 'T': case 't': return AREA_T;
    case 'C': case 'c': return AREA_C;
    case 'M': case 'm': return AREA_M;
    case 'F': case 'f': return AREA_F;
    case 'L': case 'l': return AREA_L;
    default: return -1;
  }
}

// Appends to a text of fixed room, dropping what does not fit: a value text
// is cut, never overrun.
struct Appender {
  char* Text;
  std::size_t Room;  // characters that fit, the terminating zero not counted
  std::size_t Length;
};

void put(Appender& a, char c) {
  if (a.Length < a.Room) a.Text[a.Length++] = c;
}

void put_bytes(Appender& a, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) put(a, p[i]);
}

// Literal pattern text: a doubled percent sign stands for one.
void put_literal(Appender& a, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    put(a, p[i]);
    if (p[i] == '%' && i + 1 < n && p[i + 1] == '%') ++i;
  }
}

// One conversion of a pattern, as validated.
struct Conversion {
  bool Left, Plus, Space, Alternate, Zero;
  int Width;      // -1: none
  int Precision;  // -1: none
  char Letter;
  std::size_t Begin, End;  // where it stands in the pattern
};

bool letter_fits(char letter, bool is_float) {
  const char* letters = is_float ? "feEgG" : "diuoxXc";
  return letter != '\0' && std::strchr(letters, letter) != nullptr;
}

bool take_flag(Conversion& c, char ch) {
  switch (ch) {
    case '-': c.Left = true; return true;
    case '+': c.Plus = true; return true;
    case ' ': c.Space = true; return true;
    case '#': c.Alternate = true; return true;
    case '0': c.Zero = true; return true;
    default: return false;
  }
}

// Reads a run of digits at p[i]; -1 when the number is above the bound.
int take_number(const char* p, std::size_t n, std::size_t& i) {
  std::uint32_t value = 0;
  while (i < n && is_digit(p[i])) {
    if (value <= PATTERN_NUMBER_MAX) value = value * 10u + static_cast<std::uint32_t>(p[i] - '0');
    ++i;
  }
  return value > PATTERN_NUMBER_MAX ? -1 : static_cast<int>(value);
}

// Parses the conversion starting at the '%' at p[i]. 0, or -1.
int take_conversion(const char* p, std::size_t n, std::size_t& i, bool is_float, Conversion& c) {
  c.Begin = i++;
  while (i < n && take_flag(c, p[i])) ++i;
  if (i < n && is_digit(p[i])) {
    c.Width = take_number(p, n, i);
    if (c.Width < 0) return -1;
  }
  if (i < n && p[i] == '.') {
    ++i;
    c.Precision = take_number(p, n, i);
    if (c.Precision < 0) return -1;
  }
  if (i >= n || !letter_fits(p[i], is_float)) return -1;
  c.Letter = p[i++];
  c.End = i;
  return 0;
}

// A pattern must hold exactly one conversion that fits the value; a doubled
// percent sign is literal text. 0, or -1.
int parse_pattern(const char* p, std::size_t n, bool is_float, Conversion& c) {
  c = Conversion{false, false, false, false, false, -1, -1, '\0', 0, 0};
  bool found = false;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] != '%') {
      ++i;
    } else if (i + 1 < n && p[i + 1] == '%') {
      i += 2;
    } else {
      if (found || take_conversion(p, n, i, is_float, c) != 0) return -1;
      found = true;
    }
  }
  return found ? 0 : -1;
}

// %c written here: the standard leaves its zero flag and precision undefined.
void put_character(Appender& a, const Conversion& c, std::uint32_t value) {
  const int pad = c.Width > 1 ? c.Width - 1 : 0;
  if (!c.Left) for (int k = 0; k < pad; ++k) put(a, ' ');
  put(a, static_cast<char>(value & 0xFFu));
  if (c.Left) for (int k = 0; k < pad; ++k) put(a, ' ');
}

// The printf pattern for one conversion, built only from validated parts and
// only with the flags the standard defines for its letter.
void build_format(const Conversion& c, char* format, std::size_t room) {
  const bool is_signed = c.Letter == 'd' || c.Letter == 'i';
  const bool is_float = std::strchr("feEgG", c.Letter) != nullptr;
  Appender a{format, room - 1, 0};
  put(a, '%');
  if (c.Left) put(a, '-');
  if (c.Plus && (is_signed || is_float)) put(a, '+');
  if (c.Space && (is_signed || is_float)) put(a, ' ');
  if (c.Alternate && !is_signed && c.Letter != 'u') put(a, '#');
  if (c.Zero) put(a, '0');
  char digits[16];
  if (c.Width >= 0) {
    const int n = std::snprintf(digits, sizeof digits, "%d", c.Width);
    if (n > 0) put_bytes(a, digits, static_cast<std::size_t>(n));
  }
  if (c.Precision >= 0) {
    const int n = std::snprintf(digits, sizeof digits, ".%d", c.Precision);
    if (n > 0) put_bytes(a, digits, static_cast<std::size_t>(n));
  }
  put(a, c.Letter);
  format[a.Length] = '\0';
}

// The value of a variable in the forms a pattern can take.
struct ItemValue {
  bool IsFloat;
  std::int32_t Signed;
  double Float;
};

ItemValue item_value(std::uint8_t area, std::uint32_t raw) {
  if (area == AREA_F) return {true, 0, static_cast<double>(std::bit_cast<float>(raw))};
  // Words and counters are signed 16-bit values, widened with their sign.
  if (area == AREA_C || area == AREA_M) {
    return {false, static_cast<std::int16_t>(static_cast<std::uint16_t>(raw)), 0.0};
  }
  return {false, std::bit_cast<std::int32_t>(raw), 0.0};
}

void put_conversion(Appender& a, const Conversion& c, const ItemValue& v) {
  const auto as_unsigned = std::bit_cast<std::uint32_t>(v.Signed);
  if (c.Letter == 'c') {
    put_character(a, c, as_unsigned);
    return;
  }
  char format[32];
  build_format(c, format, sizeof format);
  char text[CONVERSION_ROOM];
  int n = 0;
  if (v.IsFloat) n = std::snprintf(text, sizeof text, format, v.Float);
  else if (c.Letter == 'd' || c.Letter == 'i') n = std::snprintf(text, sizeof text, format, v.Signed);
  else n = std::snprintf(text, sizeof text, format, static_cast<unsigned>(as_unsigned));
  if (n <= 0) return;
  const auto written = static_cast<std::size_t>(n);
  put_bytes(a, text, written < sizeof text ? written : sizeof text - 1);
}

void put_error(Appender& a, const char* before, const char* name, std::size_t name_length) {
  put_bytes(a, before, std::strlen(before));
  put_bytes(a, name, name_length);
  put(a, ']');
}

void finish(ValueText& out, const Appender& a) {
  out.Length = a.Length;
  out.Text[a.Length] = '\0';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::uint8_t bit_write_kind(const char* value) {
  // Only the first two characters count: "F1ABC" is "F1".
  const auto starts = [value](char a, char b) {
    return upper(value[0]) == a && upper(value[1]) == b;
  };
  if (value[0] == '/') return 0xFF;  // no valid kind: write_bit reports the fault
  if (starts('F', '0')) return WRITE_INVERT;
  if (starts('F', '1')) return WRITE_FORCE_1;
  if (starts('U', 'F')) return WRITE_FORCE_0;
  const std::int32_t n = decimal_value(value);
  return n >= 0 && n <= 0xFE ? static_cast<std::uint8_t>(n) : 0xFF;
}

}  // namespace

int parse_variable_name(const char* text, std::size_t length, std::uint8_t& area,
                        std::uint16_t& index) {
  const int a = length > 0 ? area_of_letter(text[0]) : -1;
  if (a < 0) return -1;
  if (length < 2 || !is_digit(text[1])) return -2;
  std::uint32_t value = 0;
  std::size_t i = 1;
  for (; i < length && is_digit(text[i]); ++i) {
    if (value <= INDEX_MAX) value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (value > INDEX_MAX) return -3;
  if (i < length) return -4;
  area = static_cast<std::uint8_t>(a);
  index = static_cast<std::uint16_t>(value);
  return 0;
}

int parse_variable_name(const char* text, std::uint8_t& area, std::uint16_t& index) {
  return parse_variable_name(text, std::strlen(text), area, index);
}

int render_variable_item(const RuntimeContext& ctx, const char* item, ValueText& out) {
  Appender a{out.Text.data(), VALUE_TEXT_MAX, 0};
  const std::size_t length = std::strlen(item);
  if (length == 0) {
    put(a, '0');
    finish(out, a);
    return 0;
  }
  const char* open = static_cast<const char*>(std::memchr(item, '(', length));
  const char* close = open ? static_cast<const char*>(
                                 std::memchr(open, ')', length - static_cast<std::size_t>(open - item)))
                           : nullptr;
  const bool has_pattern = open != nullptr && close != nullptr;
  const std::size_t name_length = has_pattern ? static_cast<std::size_t>(open - item) : length;
  std::uint8_t area = 0;
  std::uint16_t index = 0;
  std::uint32_t raw = 0;
  Conversion c{};
  if (length > READ_ITEM_MAX || parse_variable_name(item, name_length, area, index) != 0) {
    put_error(a, "[error : bad syntax : ", item, name_length);
  } else if (read_variable(ctx, area, index, raw) != 0) {
    put_error(a, "[error while reading ", item, name_length);
  } else {
    const ItemValue v = item_value(area, raw);
    const char* pattern = has_pattern ? open + 1 : (v.IsFloat ? "%f" : "%d");
    const std::size_t pattern_length =
        has_pattern ? static_cast<std::size_t>(close - open - 1) : 2;
    if (parse_pattern(pattern, pattern_length, v.IsFloat, c) != 0) {
      put_error(a, "[error : bad syntax : ", item, name_length);
    } else {
      put_literal(a, pattern, c.Begin);
      put_conversion(a, c, v);
      put_literal(a, pattern + c.End, pattern_length - c.End);
    }
  }
  finish(out, a);
  return 0;
}

int write_variable_item(RuntimeContext& ctx, char* item) {
  char* equals = std::strchr(item, '=');
  if (equals == nullptr) return 0;
  *equals = '\0';
  const char* value = equals + 1;
  std::uint8_t area = 0;
  std::uint16_t index = 0;
  if (parse_variable_name(item, area, index) != 0 || !index_in_area(ctx, area, index)) return 0;
  // The web's own rules: values are decimal text (F a float's), a write to
  // a timer sets or resets its bit, and a bit takes a write kind.
  switch (area) {
    case AREA_F:
      set_value_cell(ctx, area, index, std::bit_cast<std::uint32_t>(std::strtof(value, nullptr)));
      break;
    case AREA_C:
    case AREA_M:
    case AREA_L:
      set_value_cell(ctx, area, index, std::bit_cast<std::uint32_t>(decimal_value(value)));
      break;
    case AREA_T: {
      const std::int32_t n = decimal_value(value);
      const std::uint8_t kind = n >= 0 && n <= 0xFE ? static_cast<std::uint8_t>(n) : 0xFF;
      write_bit(ctx, AREA_T, index, kind, OUTSIDE_OFFSET);
      break;
    }
    default: write_bit(ctx, area, index, bit_write_kind(value), OUTSIDE_OFFSET); break;
  }
  return 0;
}
