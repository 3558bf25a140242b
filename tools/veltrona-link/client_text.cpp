#include "client_text.hpp"

#include "memory/fault.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "link/link_frame.hpp"
#include "memory/bytes.hpp"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is an int so that -1 can mean "no such area". Both 'u' and 'b' name AREA_U.
int area_of_letter(char c) {
  switch (lower(c)) {
    case 'i': return AREA_I;
    case 'o': return AREA_O;
    case 'u': case 'b': return AREA_U;
    case 't': return AREA_T;
    case 'c': return AREA_C;
    case 'm': return AREA_M;
    case 'f': return AREA_F;
    case 'l': return AREA_L;
    default: return -1;
  }
}

// The digits of an index: 0; -2 none; -3 above 9999; -4 trailing text.
int parse_index(std::string_view digits, std::uint16_t& index) {
  if (digits.empty() || !is_digit(digits[0])) return -2;
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i < digits.size() && is_digit(digits[i]); ++i) {
    // Leading zeros are allowed, so only the value decides the range.
    v = v * 10 + static_cast<std::uint32_t>(digits[i] - '0');
    // Holding the value just above the limit keeps a long run of digits from overflowing 32 bits,
    // while still marking it as too large.
    if (v > MAX_VARIABLE_INDEX) v = MAX_VARIABLE_INDEX + 1;
  }
  // Trailing text is reported ahead of the range, so "99999x" gives -4 and not -3.
  if (i != digits.size()) return -4;
  if (v > MAX_VARIABLE_INDEX) return -3;
  index = static_cast<std::uint16_t>(v);
  return 0;
}

// A word accepted as the value of a bit variable, and the write kind it stands for.
struct KindWord {
  const char* Word;
  std::uint8_t Kind;
};

constexpr KindWord KIND_WORDS[] = {
    {"0", WRITE_RESET},        {"1", WRITE_SET},           {"reset", WRITE_RESET},
    {"set", WRITE_SET},        {"invert", WRITE_INVERT},   {"toggle", WRITE_INVERT},
    {"force1", WRITE_FORCE_1},  {"force0", WRITE_FORCE_0},   {"release", WRITE_RELEASE},
};

// Lets parse_write_words look ahead and decide whether the next word is a value or another name.
bool is_kind_word(std::string_view text) {
  for (const KindWord& k : KIND_WORDS) {
    if (equals_ignoring_case(text, k.Word)) return true;
  }
  return false;
}

// Built by appending: g++ 12 at -O3 warns falsely about a literal added to
// a temporary string.
std::string quoted(std::string_view text) {
  std::string s;
  s += '"';
  s += text;
  s += '"';
  return s;
}

// Text already at or over the width is returned whole, never cut.
std::string pad_right(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string pad_left(const std::string& s, std::size_t width) {
  return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

// digits is a minimum: the value is filled with zeros up to it, and a larger value prints longer.
std::string hex_text(std::uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(v));
  return text;
}

// Two's complement read of the low `bits` bits, without a narrowing cast of
// an out-of-range value.
std::int64_t signed_of(std::uint32_t raw, unsigned bits) {
  // With 16 bits and raw 0xFFFF, top is 32768 and v is 65535, so the result is 65535 - 65536 = -1.
  // The 64-bit type leaves room for top << 1 when bits is 32.
  const std::uint64_t top = std::uint64_t{1} << (bits - 1);
  const std::uint64_t v = raw & ((top << 1) - 1);
  return v >= top ? static_cast<std::int64_t>(v) - static_cast<std::int64_t>(top << 1)
                  : static_cast<std::int64_t>(v);
}

std::string value_line(std::uint8_t area, std::uint32_t index, const VariableValue& v) {
  // A name has at most five characters within the index limit, such as "M9999", so a width of 7
  // leaves at least two blanks.
  std::string line = pad_right(variable_name(area, index), 7);
  switch (area) {
    case AREA_T:
      line += "remaining " + pad_left(std::to_string(v.Raw), 10) + " ms   preset "
            + pad_left(std::to_string(v.Preset), 10) + " ms";
      break;
    case AREA_C: case AREA_M:
      line += pad_left(std::to_string(signed_of(v.Raw, 16)), 11) + "  " + hex_text(v.Raw, 4);
      break;
    case AREA_L:
      line += pad_left(std::to_string(signed_of(v.Raw, 32)), 11) + "  " + hex_text(v.Raw, 8);
      break;
    default:
      line += pad_left(float_text(v.Raw), 15) + "  " + hex_text(v.Raw, 8);
      break;
  }
  return line + "\n";
}

// Rows of eight count from range.First, not from a multiple of eight: a range U5..U14 gives a row
// starting at U5 and one at U13. The legend is added only when some cell shown is forced.
std::vector<std::string> bit_rows(const VariableRange& range,
                                  const std::vector<VariableValue>& values) {
  std::vector<std::string> lines;
  bool any_forced = false;
  for (std::size_t row = 0; row < values.size(); row += 8) {
    std::string line = pad_right(variable_name(range.Area, range.First + row), 7);
    for (std::size_t i = row; i < values.size() && i < row + 8; ++i) {
      line += values[i].Raw ? " 1" : " 0";
      // The blank takes the place of the F, so forced and unforced cells keep the same column
      // width.
      line += values[i].Forced ? "F" : " ";
      any_forced = any_forced || values[i].Forced;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line + "\n");
  }
  if (any_forced) lines.push_back("(F: forced)\n");
  return lines;
}

}  // namespace

int parse_variable_ref(std::string_view text, VariableRef& out) {
  if (text.empty()) return -1;
  const int area = area_of_letter(text[0]);
  if (area < 0) return -1;
  std::uint16_t index = 0;
  // For a lone letter substr(1) is empty, which parse_index answers with -2.
  const int r = parse_index(text.substr(1), index);
  if (r != 0) return r;
  out = VariableRef{static_cast<std::uint8_t>(area), index};
  return 0;
}

char area_letter(std::uint8_t area) {
  // The position in this string is the area code, so the order must match the AREA_ constants.
  constexpr char letters[] = "IOUTCMFL";
  return area < 8 ? letters[area] : '?';
}

// Depends on the bit areas having the lowest codes, with AREA_U the last of them.
bool is_bit_area(std::uint8_t area) { return area <= AREA_U; }

// Accepts one name, or two ends joined by "..", where the second may omit the letter: "M5..9" and
// "M5..M9" both give First 5 and a count of 5. out is set only on success.
int parse_variable_range(std::string_view text, VariableRange& out) {
  const std::size_t dots = text.find("..");
  VariableRef first{};
  int r = parse_variable_ref(text.substr(0, dots), first);
  if (r != 0) return r;
  // Starting from first gives a single name a count of 1, and supplies the area when the end is
  // digits only.
  VariableRef last = first;
  if (dots != std::string_view::npos) {
    std::string_view end = text.substr(dots + 2);
    if (!end.empty() && is_digit(end[0])) {
      r = parse_index(end, last.Index);
    } else {
      r = parse_variable_ref(end, last);
    }
    if (r != 0) return r;
    if (last.Area != first.Area) return -5;
    if (last.Index < first.Index) return -6;
  }
  out = VariableRange{first.Area, first.Index,
                      static_cast<std::uint32_t>(last.Index - first.Index) + 1};
  return 0;
}

// Takes an optional sign, then decimal or 0x digits, so "-0x10" is -16. Returns -1 for text that
// is not a number and -2 for one out of range; value changes only on success.
int parse_integer(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" is read as decimal and refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return -1;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Tested before ec: from_chars consumes all matching digits even when they overflow, so an
  // oversized number with trailing text is still "not a number".
  if (end != text.data() + text.size()) return -1;
  // The bound of 2^62 keeps the cast and the negation below within the signed 64-bit range.
  if (ec == std::errc::result_out_of_range || magnitude > (std::uint64_t{1} << 62)) return -2;
  if (ec != std::errc{}) return -1;
  const std::int64_t v = negative ? -static_cast<std::int64_t>(magnitude)
                                  : static_cast<std::int64_t>(magnitude);
  if (v < min || v > max) return -2;
  value = v;
  return 0;
}

// For a bit area the value is a write kind from KIND_WORDS, for AREA_F the bit pattern of the
// float, and for the rest the cell contents.
int parse_write_value(std::uint8_t area, std::string_view text, std::uint32_t& value) {
  if (is_bit_area(area)) {
    for (const KindWord& k : KIND_WORDS) {
      if (equals_ignoring_case(text, k.Word)) {
        value = k.Kind;
        return 0;
      }
    }
    return -1;
  }
  if (area == AREA_F) {
    float f = 0;
    // from_chars takes no leading plus sign, so "+1.5" is refused here although the integer areas
    // accept "+1".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (text.empty() || end != text.data() + text.size()) return -1;
    if (ec == std::errc::result_out_of_range) return -2;
    if (ec != std::errc{}) return -1;
    // The pattern is carried, not a rounded integer: 1.5 becomes 0x3FC00000.
    value = std::bit_cast<std::uint32_t>(f);
    return 0;
  }
  // Words take -32768..65535 and longs their signed and unsigned ranges
  // alike, so both "M5=-1" and "M5=0xFFFF" mean the same cell contents.
  std::int64_t min = -2147483648LL;
  std::int64_t max = 4294967295LL;
  if (area == AREA_C || area == AREA_M) {
    min = -32768;
    max = 65535;
  } else if (area == AREA_T) {
    min = 0;
  }
  std::int64_t v = 0;
  const int r = parse_integer(text, min, max, v);
  if (r != 0) return r;
  // Conversion to unsigned wraps modulo 2^64, and the mask then keeps the cell's width: -32768 for
  // a word becomes 0x8000.
  const std::uint64_t bits = static_cast<std::uint64_t>(v);
  value = static_cast<std::uint32_t>(bits & (area == AREA_C || area == AREA_M ? 0xFFFFu
                                                                             : 0xFFFFFFFFu));
  return 0;
}

// Each item is written as NAME=VALUE or, for bit areas only, as a name followed by a kind word. On
// failure error holds the reason, and the items parsed before it stay in out.
int parse_write_words(const std::vector<std::string>& given, std::vector<WriteItem>& out,
                      std::string& error) {
  // "U100 set" may come quoted as one word.
  std::vector<std::string> words;
  for (const std::string& g : given) {
    std::size_t at = 0;
    while (at < g.size()) {
      const std::size_t blank = g.find(' ', at);
      const std::size_t end = blank == std::string::npos ? g.size() : blank;
      // Empty pieces are dropped, so doubled, leading or trailing blanks make no words.
      if (end > at) words.push_back(g.substr(at, end - at));
      at = end + 1;
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A view into words, which stays unchanged from here on, so the views remain valid.
    const std::string_view word = words[i];
    const std::size_t equals = word.find('=');
    VariableRef ref{};
    // Without '=' the position is npos, and substr then gives the whole word.
    const int named = parse_variable_ref(word.substr(0, equals), ref);
    if (named != 0) {
      error = "not a variable name: " + quoted(word.substr(0, equals))
            + (named == -3 ? " (indexes go up to 9999)" : "");
      return -1;
    }
    std::string_view value_text;
    if (equals != std::string_view::npos) {
      value_text = word.substr(equals + 1);
    } else if (is_bit_area(ref.Area) && i + 1 < words.size() && is_kind_word(words[i + 1])) {
      // Advancing i consumes the kind word, so the loop does not take it for the next name.
      value_text = words[++i];
    } else {
      error = quoted(word) + " needs a value: NAME=VALUE"
            + (is_bit_area(ref.Area) ? " or NAME set|reset|invert|force1|force0|release" : "");
      return -1;
    }
    WriteItem item{ref.Area, ref.Index, 0};
    const int r = parse_write_value(ref.Area, value_text, item.Value);
    if (r != 0) {
      error = "bad value " + quoted(value_text) + " for "
            + variable_name(ref.Area, ref.Index)
            + (r == -2 ? ": out of range" : is_bit_area(ref.Area)
                   ? ": use 0, 1, set, reset, invert, force1, force0 or release"
                   : ": not a number");
      return -1;
    }
    out.push_back(item);
  }
  return 0;
}

// out must have room for READ_AREA_PAYLOAD bytes. The force flag shares the second byte with the
// area code.
std::size_t build_read_area(std::uint8_t area_code, bool with_force, std::uint16_t first,
                            std::uint16_t count, std::uint8_t* out) {
  out[0] = CMD_READ_AREA;
  out[1] = static_cast<std::uint8_t>(area_code | (with_force ? WITH_FORCE_STATE : 0));
  put_u16le(out + 2, first);
  put_u16le(out + 4, count);
  return READ_AREA_PAYLOAD;
}

// The length follows the area: 5 bytes for a bit, 6 for a word and 8 for the others, so out needs
// room for 8.
std::size_t build_write_variable(const WriteItem& item, std::uint8_t* out) {
  out[0] = CMD_WRITE_VARIABLE;
  out[1] = item.Area;
  put_u16le(out + 2, item.Index);
  if (is_bit_area(item.Area)) {
    out[4] = static_cast<std::uint8_t>(item.Value);
    return 5;
  }
  if (item.Area == AREA_C || item.Area == AREA_M) {
    put_u16le(out + 4, static_cast<std::uint16_t>(item.Value));
    return 6;
  }
  put_u32le(out + 4, item.Value);
  return 8;
}

std::uint16_t read_chunk_limit(std::uint8_t area_code, bool with_force) {
  // A reply frame holds 1019 payload bytes: 2 + bits / 8 for bits, 1 + 4 x
  // count (or 2 x count) for values; the controller caps values at 1024 bytes.
  if (area_code <= AREA_U) return with_force ? 4000 : 8000;
  if (area_code == AREA_C || area_code == AREA_M) return 256;
  // 254 values take 1 + 4 x 254 = 1017 bytes; one more would make 1021 and pass the frame's 1019.
  return 254;
}

// Appends count values to out. The status and exact length are checked first, so a refused reply
// leaves out as it was.
int decode_read_reply(std::uint8_t area_code, bool with_force, std::uint32_t count,
                      const std::uint8_t* payload, std::size_t length,
                      std::vector<VariableValue>& out) {
  if (length < 1 || payload[0] != REPLY_DONE) return -1;
  if (area_code <= AREA_U) {
    const std::uint32_t per = with_force ? 2 : 1;
    const std::uint64_t bits = std::uint64_t{count} * per;
    // Ten cells with force state make 20 bits, so the length must be 2 + 20 / 8 = 4: the status
    // and three data bytes. When bits is a multiple of 8 the reply still carries one further byte.
    if (length != 2 + bits / 8) return -1;
    for (std::uint64_t i = 0; i < bits; i += per) {
      // Bits are numbered from the lowest of the first data byte. With force state, each cell's
      // value bit is followed by its forced bit.
      const auto bit = [&](std::uint64_t n) { return (payload[1 + n / 8] >> (n % 8)) & 1u; };
      out.push_back(VariableValue{bit(i), with_force && bit(i + 1) != 0, 0});
    }
    return 0;
  }
  const std::size_t width = area_code == AREA_C || area_code == AREA_M ? 2 : 4;
  if (length != 1 + std::uint64_t{count} * width) return -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = payload + 1 + i * width;
    out.push_back(VariableValue{width == 2 ? get_u16le(p) : get_u32le(p), false, 0});
  }
  return 0;
}

// Adds presets to entries that already exist, so values must hold at least count of them; their
// other members are kept.
int decode_presets(std::uint32_t count, const std::uint8_t* payload, std::size_t length,
                   VariableValue* values) {
  // The length comes first: an empty payload fails there and its first byte is not read.
  if (length != 1 + std::uint64_t{count} * 4 || payload[0] != REPLY_DONE) return -1;
  for (std::uint32_t i = 0; i < count; ++i) values[i].Preset = get_u32le(payload + 1 + i * 4);
  return 0;
}

std::string variable_name(std::uint8_t area, std::uint32_t index) {
  return std::string(1, area_letter(area)) + std::to_string(index);
}

std::string float_text(std::uint32_t pattern) {
  char text[48];
  // Without a precision, to_chars gives the shortest text that reads back as the same float.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::bit_cast<float>(pattern));
  return ec == std::errc{} ? std::string(text, end) : std::string("?");
}

// Bit areas share a line among up to eight cells; in other areas each value has its own line. No
// values give no lines.
std::vector<std::string> format_range(const VariableRange& range,
                                      const std::vector<VariableValue>& values) {
  if (is_bit_area(range.Area)) return bit_rows(range, values);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < values.size(); ++i) {
    lines.push_back(value_line(range.Area, range.First + i, values[i]));
  }
  return lines;
}

// Both divisions round down, so 100% appears only once done reaches total: 999 of 1000 shows 99%.
// A total of 0 counts as complete, which also avoids dividing by zero.
std::string progress_text(std::uint64_t done, std::uint64_t total, std::size_t width) {
  const std::uint64_t filled = total == 0 ? width : done * width / total;
  const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
  std::string bar = "[";
  for (std::size_t i = 0; i < width; ++i) bar += i < filled ? '#' : '.';
  bar += "] " + pad_left(std::to_string(percent), 3) + "%  " + std::to_string(done) + "/"
       + std::to_string(total) + " bytes";
  return bar;
}

// A 32-bit FNV-1a hash in eight hex digits. Each byte is xored in before the multiplication, so
// order matters, and the unsigned product wraps modulo 2^32. Empty content gives the starting
// value, "811c9dc5".
std::string content_tag(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  // Eight digits and the terminating null.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(h));
  return text;
}

const char* fault_name(std::uint16_t code) {
  struct Name {
    std::uint16_t Code;
    const char* Text;
  };
  static constexpr Name names[] = {
      {FAULT_OPCODE, "opcode outside the action set"},
      {FAULT_MODE, "operand mode or action without a routine"},
      {FAULT_CHANGES_FULL, "more than 1024 bit changes in one pass"},
      {FAULT_NO_PROGRAM, "no program loaded"},
      {FAULT_COMBINATION, "combination code 3 in a test entry"},
      {FAULT_BOUNDS, "index outside its area, or the walk left the image"},
      {FAULT_KIND, "test kind 8..15"},
      {FAULT_BIT_AREA, "bit write on a float or an unknown area"},
      {FAULT_WRITE_KIND, "write kind not valid for a bit"},
      {FAULT_SENSE, "sense 6..15"},
      {FAULT_OPERAND_SOURCE, "comparison operand not valid for its kind"},
      {FAULT_CALL_STACK, "call stack overflow or return without a call"},
      {FAULT_WATCHDOG, "the pass outlasted the watchdog"},
  };
  if (code == 0) return "no fault";
  for (const Name& n : names) {
    if (n.Code == code) return n.Text;
  }
  return "unknown fault code";
}
