// The assembler: one line of text is one step (an action with its operand,
// then its condition), written into the image through the image encoder.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"
#include "tools/asm/syntax.hpp"

namespace {

enum TokenType : std::uint8_t { TOKEN_WORD, TOKEN_NUMBER, TOKEN_PUNCT, TOKEN_NONE };

// Text is a view into the program text given to assemble, so a token is valid as long as that
// string is. Names that go into the label tables are copied.
struct Token {
  TokenType Type;
  std::string_view Text;
  std::uint32_t Column;  // 1-based
};

// Compares without regard to case, but folds a alone: b has to be given in upper case or it cannot
// match.
bool same_word(std::string_view a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Words that valid_label_name refuses. The parser compares with its own literals, so a word added
// to the grammar has to be added here as well, or it could also be taken as a label.
constexpr const char* KEYWORDS[]
    = {"IF",  "AND",   "OR",    "NOT",   "RISE", "FALL", "WRITTEN", "SIGNED",
       "END", "NOEND", "BYTES", "FLOAT", "WA",   "LA",   "FA"};

// The area of a variable letter, or -1.
int area_of(char c) {
  const char* p = std::strchr(AREA_LETTERS, upper(c));
  // strchr also finds the terminating null of the list, so a null character has to be ruled out
  // separately.
  return (p != nullptr && c != '\0') ? static_cast<int>(p - AREA_LETTERS) : -1;
}

std::uint32_t area_count(std::uint8_t area) { return area == AREA_T ? TIMER_COUNT : AREA_SIZE; }

int opcode_of(std::string_view word) {
  // The counter is wider than a byte, so the loop ends even if LAST_OPCODE is 255. Numbers without
  // a name are skipped.
  for (std::uint32_t op = FIRST_OPCODE; op <= LAST_OPCODE; ++op) {
    const char* name = opcode_name(static_cast<std::uint8_t>(op));
    if (name != nullptr && same_word(word, name)) return static_cast<int>(op);
  }
  return -1;
}

// A word such as M10 or t4: its area and index. Returns false for other words.
bool split_variable(std::string_view w, std::uint8_t& area, std::uint64_t& index) {
  // Splits by shape alone and does not check the range: an index beyond its area still makes the
  // word a variable, which lets the caller report the index instead of an unknown word.
  if (w.size() < 2 || area_of(w[0]) < 0) return false;
  index = 0;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (!is_digit(w[i])) return false;
    // Stops taking digits once the index has reached a million, so a long row of digits cannot
    // wrap round to a small valid index. M12345678901 yields 1234567.
    if (index < 1000000) index = index * 10 + static_cast<std::uint64_t>(w[i] - '0');
  }
  area = static_cast<std::uint8_t>(area_of(w[0]));
  return true;
}

bool is_keyword(std::string_view w) {
  for (const char* k : KEYWORDS) {
    if (same_word(w, k)) return true;
  }
  return false;
}

// Integers: decimal or 0x hex, an optional sign, an optional L suffix.
bool parse_integer(std::string_view s, std::int64_t& value, bool& long_suffix) {
  long_suffix = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The suffix goes before the base is looked at, so -0x10L is read as sign, suffix, prefix and
  // digits, giving -16 with long_suffix set.
  if (!s.empty() && (s.back() == 'L' || s.back() == 'l')) {
    long_suffix = true;
    s.remove_suffix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Sixteen digits fit in 64 bits in either base, so the conversion below cannot overflow.
  if (s.empty() || s.size() > 16) return false;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The conversion has to use up the whole text; 12ab would otherwise pass as 12.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return false;
  // Larger values are cut to one past the 32-bit range. The signed conversion then stays exact,
  // and the caller can report a number out of range rather than a malformed one.
  if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // out of every range, still an integer
  value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

// Tells 1e5 and 2.5 from integers. Hex is ruled out first, with or without a sign, because the E
// in 0x1E is a digit and not an exponent.
bool looks_float(std::string_view s) {
  if (s.size() > 2
      && (s[1] == 'x' || s[1] == 'X' || (s.size() > 3 && (s[2] == 'x' || s[2] == 'X')))) {
    return false;
  }
  return s.find_first_of(".eE") != std::string_view::npos;
}

struct Override {
  std::string_view Key;
  std::uint64_t Value;
  std::uint32_t Column;
};

// A label may be defined after its use, so the place of the use is kept until resolve_labels runs.
// Record is the offset add_action returned, and the position is there for the error message.
struct LabelUse {
  std::uint32_t Record;
  std::string Name;
  std::uint32_t Line;
  std::uint32_t Column;
};

// Everything the assembler keeps from line to line.
struct Assembly {
  // Grows as lines are parsed and may hold half a step after an error; assemble hands it over when
  // there are no errors at all.
  ImageBuilder Image;
  std::vector<AsmError>& Errors;
  // Name to byte offset in the image. Names are kept as written, so Loop and loop are two labels
  // although opcodes and keywords ignore case.
  std::unordered_map<std::string, std::uint32_t> Labels;
  // Labels read but not yet tied to an offset. They wait here over blank lines and failed steps
  // until the next step or the end marker is written.
  std::vector<std::pair<std::string, std::uint32_t>> PendingLabels;  // name, column
  std::vector<LabelUse> Uses;
  std::uint32_t Line = 0;
  // Set by the first action or BYTES step; from then on a line starting with IF is refused.
  bool StepSeen = false;
  bool EndSeen = false;
  // NOEND was read: assemble then adds no end marker of its own, and further lines with content
  // are errors.
  bool NoEnd = false;
};

// One line being parsed. An error stops the line.
struct Cursor {
  std::vector<Token> Tokens;
  std::size_t At = 0;
  Assembly* A = nullptr;
  bool Failed = false;
  std::uint32_t EndColumn = 1;

  const Token& peek() const {
    static constexpr Token NONE{TOKEN_NONE, {}, 0};
    return At < Tokens.size() ? Tokens[At] : NONE;
  }
  // Past the last token this does not advance and gives an empty token at the end of the line.
  // Parsers can therefore ask for a token without checking first, and a missing one is reported at
  // a sensible column.
  Token next() { return At < Tokens.size() ? Tokens[At++] : Token{TOKEN_NONE, {}, EndColumn}; }
  bool peek_punct(const char* p) const { return peek().Type == TOKEN_PUNCT && peek().Text == p; }
  bool peek_word(const char* w) const {
    return peek().Type == TOKEN_WORD && same_word(peek().Text, w);
  }
  bool accept_word(const char* w) {
    if (!peek_word(w)) return false;
    ++At;
    return true;
  }
  bool fail(std::uint32_t column, std::string text) {
    // The first error of a line is kept and later ones are dropped, as they mostly follow from it.
    // The result is false in either case, so callers can return it directly.
    if (!Failed) A->Errors.push_back(AsmError{A->Line, column, std::move(text)});
    Failed = true;
    return false;
  }
  std::uint32_t column() const { return At < Tokens.size() ? Tokens[At].Column : EndColumn; }
  bool expect(const char* p, const char* what) {
    if (peek_punct(p)) {
      ++At;
      return true;
    }
    return fail(column(), std::string("expected ") + what);
  }
};

std::string quoted(std::string_view s) {
  std::string q = "'";
  q += s;
  return q + "'";
}

bool lex(std::string_view line, Cursor& c) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char ch = line[i];
    const auto col = static_cast<std::uint32_t>(i + 1);
    // Skipping the carriage return lets text with CRLF line ends through, since assemble splits at
    // the line feed alone.
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i;
      continue;
    }
    if (ch == ';') break;
    const std::size_t start = i;
    if (is_letter(ch)) {
      while (i < line.size() && (is_letter(line[i]) || is_digit(line[i]))) ++i;
      c.Tokens.push_back(Token{TOKEN_WORD, line.substr(start, i - start), col});
      continue;
    }
    // A sign belongs to a number when a digit follows directly. There is no minus or plus token,
    // so "- 5" and "-.5" are unexpected characters.
    const bool signed_number
        = (ch == '-' || ch == '+') && i + 1 < line.size() && is_digit(line[i + 1]);
    if (is_digit(ch) || signed_number) {
      ++i;
      // In a token that opens with 0x an E is a digit, so a sign after it starts a new token:
      // 0x1E-5 is 0x1E and -5, while 1E-5 stays one number.
      const bool hex
          = i + 1 < line.size() && line[i - 1] == '0' && (line[i] == 'x' || line[i] == 'X');
      while (i < line.size()) {
        const char d = line[i];
        // Takes in every letter, digit and dot that follows. A misspelt number such as 12ab stays
        // one token and is refused whole, rather than splitting into a number and a word.
        if (is_letter(d) || is_digit(d) || d == '.') {
          ++i;
          if (!hex && (d == 'e' || d == 'E') && i < line.size()
              && (line[i] == '-' || line[i] == '+'))
            ++i;
          continue;
        }
        break;
      }
      c.Tokens.push_back(Token{TOKEN_NUMBER, line.substr(start, i - start), col});
      continue;
    }
    // Has to come before the single characters, or <> would be read as < followed by >.
    if (ch == '<' && i + 1 < line.size() && line[i + 1] == '>') {
      c.Tokens.push_back(Token{TOKEN_PUNCT, line.substr(i, 2), col});
      i += 2;
      continue;
    }
    if (std::strchr("()[].:{}=<>@", ch) != nullptr) {
      c.Tokens.push_back(Token{TOKEN_PUNCT, line.substr(i, 1), col});
      ++i;
      continue;
    }
    return c.fail(col, std::string("unexpected character '") + ch + "'");
  }
  // Lies just past the whole line, a comment included, and is where a missing token is reported.
  c.EndColumn = static_cast<std::uint32_t>(line.size() + 1);
  return true;
}

// A number within [low, high]; `what` names it in the message.
bool integer_in(Cursor& c, const Token& t, std::int64_t low, std::int64_t high, const char* what,
                std::int64_t& value, bool allow_long_suffix = false) {
  bool long_suffix = false;
  // A missing token ends up here too, with an empty text and the column of the line's end.
  if (t.Type != TOKEN_NUMBER || !parse_integer(t.Text, value, long_suffix)) {
    return c.fail(t.Column, std::string("expected ") + what + ", found " + quoted(t.Text));
  }
  if (long_suffix && !allow_long_suffix)
    return c.fail(t.Column, std::string(what) + " takes no L suffix");
  if (value < low || value > high) {
    return c.fail(t.Column, std::string(what) + " " + std::string(t.Text) + " is out of range ("
                                + std::to_string(low) + ".." + std::to_string(high) + ")");
  }
  return true;
}

bool float_number(Cursor& c, const Token& t, std::uint32_t& pattern) {
  std::string_view s = t.Text;
  // from_chars takes a leading minus but no plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  float f = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), f);
  if (r.ec == std::errc::result_out_of_range)
    return c.fail(t.Column, "float constant " + quoted(t.Text) + " is out of range");
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
    return c.fail(t.Column, "malformed float constant " + quoted(t.Text));
  }
  // The constant is carried as its bit pattern, not as a float: 1.5 becomes 0x3FC00000.
  pattern = std::bit_cast<std::uint32_t>(f);
  return true;
}

// FLOAT(0x...): an exact bit pattern; the word FLOAT has been read.
bool float_pattern(Cursor& c, std::uint32_t& pattern) {
  if (!c.expect("(", "'(' after FLOAT")) return false;
  std::int64_t v = 0;
  // Any 32 bits are accepted, so this form can also give values that a decimal number cannot, such
  // as a NaN with a particular pattern.
  if (!integer_in(c, c.next(), 0, 0xFFFFFFFFll, "a 32-bit pattern", v)) return false;
  pattern = static_cast<std::uint32_t>(v);
  return c.expect(")", "')'");
}

// A variable word checked against its area.
bool variable(Cursor& c, const Token& t, std::uint8_t& area, std::uint16_t& index) {
  std::uint64_t i = 0;
  if (t.Type != TOKEN_WORD || !split_variable(t.Text, area, i)) {
    return c.fail(t.Column, "expected a variable, found " + quoted(t.Text));
  }
  // The range is checked on the wide index, before it is cut to 16 bits below; the other order
  // could turn a large index into a valid one.
  if (i >= area_count(area)) {
    return c.fail(t.Column, "index " + std::string(t.Text.substr(1)) + " is outside area "
                                + AREA_LETTERS[area] + " (0.."
                                + std::to_string(area_count(area) - 1) + ")");
  }
  index = static_cast<std::uint16_t>(i);
  return true;
}

// [Mn] after an area letter: n is the number of the word holding the index.
bool index_word(Cursor& c, std::uint16_t& word) {
  // The caller has already seen the bracket with peek_punct, so it is dropped without a check.
  c.next();  // '['
  const Token t = c.next();
  std::uint8_t area = 0;
  if (!variable(c, t, area, word)) return false;
  if (area != AREA_M)
    return c.fail(t.Column, "an index is read from a word variable M, not " + quoted(t.Text));
  return c.expect("]", "']'");
}

bool bit_number(Cursor& c, std::uint8_t& bit) {
  c.next();  // '.'
  std::int64_t v = 0;
  if (!integer_in(c, c.next(), 0, 15, "a bit number", v)) return false;
  bit = static_cast<std::uint8_t>(v);
  return true;
}

// Tells the M of M[M5] from a whole variable such as M5. Callers also look for the bracket,
// because the letter alone is no operand.
bool single_area_letter(const Token& t) {
  return t.Type == TOKEN_WORD && t.Text.size() == 1 && area_of(t.Text[0]) >= 0;
}

bool valid_label_name(std::string_view w) {
  std::uint8_t area = 0;
  std::uint64_t index = 0;
  // A label is refused if it could be read as something else where an operand stands. M10 and a
  // lone M are refused, and so is M with an index beyond its area; M_1 is allowed, as an
  // underscore is no digit.
  if (w.empty() || !is_letter(w[0]) || is_keyword(w) || opcode_of(w) >= 0) return false;
  if (split_variable(w, area, index)) return false;
  return !(w.size() == 1 && area_of(w[0]) >= 0);
}

bool parse_overrides(Cursor& c, std::vector<Override>& out) {
  // No braces is a success with an empty list. Entries inside are separated by blanks alone, as in
  // {nibble=3 operand=7}.
  if (!c.peek_punct("{")) return true;
  c.next();
  while (!c.peek_punct("}")) {
    const Token key = c.next();
    // This also ends the loop when the closing brace is missing, as the token past the end is no
    // word.
    if (key.Type != TOKEN_WORD) return c.fail(key.Column, "expected a field name in { }");
    if (!c.expect("=", "'=' after a field name")) return false;
    std::int64_t v = 0;
    if (!integer_in(c, c.next(), 0, 0xFFFFFFFFll, "a field value", v)) return false;
    out.push_back(Override{key.Text, static_cast<std::uint64_t>(v), key.Column});
  }
  c.next();
  return true;
}

// Applies one override to a field if the key names it; the limit is the
// field's largest value.
bool apply(Cursor& c, const Override& o, const char* key, bool allowed, std::uint64_t limit,
           std::uint64_t& field, bool& taken) {
  // True means no error, not that the field was set; taken tells whether the key matched. Callers
  // can so try one key after another and see at the end whether any fitted. Keys are compared with
  // case, unlike opcodes.
  if (taken || o.Key != key) return true;
  taken = true;
  if (!allowed)
    return c.fail(o.Column, "field '" + std::string(key) + "' does not belong to this element");
  if (o.Value > limit)
    return c.fail(o.Column, "field '" + std::string(key) + "' is at most " + std::to_string(limit));
  field = o.Value;
  return true;
}

bool action_overrides(Cursor& c, ActionSpec& a) {
  std::vector<Override> list;
  if (!parse_overrides(c, list)) return false;
  for (const Override& o : list) {
    bool taken = false;
    // Works on wide copies, so that apply can check the limit on the full value before it is
    // narrowed. A key given twice takes its last value.
    std::uint64_t nibble = a.Nibble, operand = a.Operand;
    // The allowed fields are ranges of operand modes, so this depends on the order of the mode
    // enumeration. A field the operand itself already fills is refused, so braces cannot
    // contradict the text before them.
    if (!apply(c, o, "nibble", a.Mode >= WordConstant && a.Mode <= FloatAcc, 15, nibble, taken))
      return false;
    if (!apply(c, o, "operand", a.Mode >= WordAcc && a.Mode <= AccumulatorBit, 0xFFFF, operand,
               taken))
      return false;
    if (!taken) return c.fail(o.Column, "unknown field " + quoted(o.Key));
    a.Nibble = static_cast<std::uint8_t>(nibble);
    a.Operand = static_cast<std::uint16_t>(operand);
  }
  return true;
}

bool test_overrides(Cursor& c, TestSpec& t) {
  std::vector<Override> list;
  if (!parse_overrides(c, list)) return false;
  // What may be set depends on the form of the test, so this has to run after parse_test has
  // settled the source, the kind and the second operand.
  const bool compare
      = t.Source <= SOURCE_INDIRECT && t.KindOrBit >= KIND_C && t.KindOrBit <= KIND_L;
  const bool immediate = compare && t.SecondSource == SECOND_IMMEDIATE;
  // F and L constants are kept in Immediate, which leaves Operand free to be set by hand. For C
  // and M the constant itself is in Operand, and the field is refused.
  const bool wide = immediate && (t.KindOrBit == KIND_F || t.KindOrBit == KIND_L);
  for (const Override& o : list) {
    bool taken = false;
    std::uint64_t flags = t.IgnoredFlags, index = t.Index, byte4 = t.IgnoredByte4,
                  modebits = t.IgnoredModeBits, operand = t.Operand, indirect = t.Indirect;
    if (!apply(c, o, "flags", true, 7, flags, taken)
        || !apply(c, o, "index", t.Source == SOURCE_ACCUMULATOR_BIT, 0xFFFF, index, taken)
        || !apply(c, o, "byte4", compare, 0xFF, byte4, taken)
        || !apply(c, o, "modebits", compare, 3, modebits, taken)
        || !apply(c, o, "operand", wide, 0xFFFF, operand, taken)
        || !apply(c, o, "indirect", immediate, 1, indirect, taken)) {
      return false;
    }
    if (!taken) return c.fail(o.Column, "unknown field " + quoted(o.Key));
    t.IgnoredFlags = static_cast<std::uint8_t>(flags);
    t.Index = static_cast<std::uint16_t>(index);
    t.IgnoredByte4 = static_cast<std::uint8_t>(byte4);
    t.IgnoredModeBits = static_cast<std::uint8_t>(modebits);
    t.Operand = static_cast<std::uint16_t>(operand);
    t.Indirect = indirect != 0;
  }
  return true;
}

// BYTES(hex ...); the word BYTES has been read.
bool raw_bytes(Cursor& c, std::vector<std::uint8_t>& out) {
  if (!c.expect("(", "'(' after BYTES")) return false;
  while (!c.peek_punct(")")) {
    const Token t = c.next();
    std::uint8_t v = 0;
    // The type of the token does not matter, because FF is read as a word and 3F as a number. Both
    // characters have to be used up as hex digits; the missing token past the end fails here and
    // ends the loop.
    const bool two_hex
        = t.Type != TOKEN_NONE && t.Text.size() == 2
          && std::from_chars(t.Text.data(), t.Text.data() + 2, v, 16).ptr == t.Text.data() + 2;
    if (!two_hex)
      return c.fail(t.Column, "expected a byte as two hex digits, found " + quoted(t.Text));
    out.push_back(v);
  }
  c.next();
  if (out.empty()) return c.fail(c.column(), "BYTES needs at least one byte");
  return true;
}

// The operand of an action: it decides the operand mode.
bool parse_operand(Cursor& c, ActionSpec& a, std::string& label) {
  const Token t = c.next();
  if (t.Type == TOKEN_PUNCT && t.Text == "@") {
    std::int64_t v = 0;
    if (!integer_in(c, c.next(), -32768, 32767, "a displacement", v)) return false;
    a.Mode = Displacement;
    // Keeps the low 16 bits in two's complement: @ -1 is stored as 0xFFFF.
    a.Operand = static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
    return true;
  }
  if (t.Type == TOKEN_NUMBER) {
    // Asked before the integer is parsed, because parse_integer would call 1.5 malformed.
    if (looks_float(t.Text)) {
      a.Mode = FloatConstant;
      return float_number(c, t, a.LongOperand);
    }
    std::int64_t v = 0;
    bool long_suffix = false;
    if (!parse_integer(t.Text, v, long_suffix))
      return c.fail(t.Column, "malformed number " + quoted(t.Text));
    if (long_suffix) {
      // Covers both the signed and the unsigned reading of 32 bits, so -1L and 0xFFFFFFFFL give
      // the same operand.
      if (v < -2147483648ll || v > 0xFFFFFFFFll)
        return c.fail(t.Column, "long constant " + quoted(t.Text) + " is out of range");
      a.Mode = LongConstant;
      a.LongOperand = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
      return true;
    }
    // Likewise for words: -1 and 65535 are both 0xFFFF. A larger number without L is an error with
    // a hint, not silently a long constant.
    if (v < -32768 || v > 65535) {
      return c.fail(t.Column, "word constant " + quoted(t.Text)
                                  + " is out of range (-32768..65535); write " + std::string(t.Text)
                                  + "L for a long constant");
    }
    a.Mode = WordConstant;
    a.Operand = static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
    return true;
  }
  if (t.Type != TOKEN_WORD) return c.fail(t.Column, "expected an operand");
  if (same_word(t.Text, "WA")) {
    if (!c.peek_punct(".")) {
      a.Mode = WordAcc;
      return true;
    }
    a.Mode = AccumulatorBit;
    // An accumulator bit keeps its number in Nibble, the field that holds the area for a direct or
    // indexed operand.
    return bit_number(c, a.Nibble);
  }
  if (same_word(t.Text, "LA") || same_word(t.Text, "FA")) {
    a.Mode = same_word(t.Text, "LA") ? LongAcc : FloatAcc;
    return true;
  }
  if (same_word(t.Text, "FLOAT")) {
    a.Mode = FloatConstant;
    return float_pattern(c, a.LongOperand);
  }
  // M[M5] puts the area of the outer letter in Nibble and the word number 5 in Operand.
  if (single_area_letter(t) && c.peek_punct("[")) {
    a.Mode = Indexed;
    a.Nibble = static_cast<std::uint8_t>(area_of(t.Text[0]));
    return index_word(c, a.Operand);
  }
  std::uint8_t area = 0;
  std::uint64_t index = 0;
  // The first split decides whether the word is a variable at all; the call to variable then
  // checks its range. An index too large is thus reported as such and does not fall through to the
  // label branch.
  if (split_variable(t.Text, area, index)) {
    if (!variable(c, t, area, a.Operand)) return false;
    if (c.peek_punct(".")) {
      if (area != AREA_M) return c.fail(c.column(), "only word variables M have numbered bits");
      // M10.3 keeps 10 in Operand and 3 in Nibble. The mode tells a reader of the record which
      // meaning Nibble has.
      a.Mode = WordBit;
      return bit_number(c, a.Nibble);
    }
    a.Mode = Direct;
    a.Nibble = area;
    return true;
  }
  if (!valid_label_name(t.Text)) {
    return c.fail(t.Column,
                  "expected an operand, found " + quoted(t.Text)
                      + " (a label cannot be spelt as an opcode, a keyword or a variable)");
  }
  // Operand stays 0 for now. parse_step records the use, and resolve_labels writes the distance
  // once every label has its offset.
  a.Mode = Displacement;
  label = std::string(t.Text);
  return true;
}

// The second operand of a comparison whose first operand has `kind`.
bool parse_second(Cursor& c, TestSpec& t) {
  const Token s = c.next();
  // The first operand decides how a constant is read: 5 is a word after M, a long after L and a
  // float after F.
  const std::uint8_t kind = t.KindOrBit;
  t.SecondSource = SECOND_IMMEDIATE;
  if (s.Type == TOKEN_NUMBER || (s.Type == TOKEN_WORD && same_word(s.Text, "FLOAT"))) {
    if (kind == KIND_F) {
      if (s.Type == TOKEN_WORD) return float_pattern(c, t.Immediate);
      if (looks_float(s.Text)) return float_number(c, s, t.Immediate);
      std::int64_t v = 0;
      // Up to 2 to the power 24, every integer has an exact float. Beyond that the conversion
      // could round without notice, so such a constant has to be written as a float.
      if (!integer_in(c, s, -16777216, 16777216, "an exact integer float", v)) return false;
      t.Immediate = std::bit_cast<std::uint32_t>(static_cast<float>(v));
      return true;
    }
    if (s.Type == TOKEN_WORD || looks_float(s.Text)) {
      return c.fail(s.Column, variable_phrase(kind) + " is compared with an integer");
    }
    std::int64_t v = 0;
    if (kind == KIND_L) {
      // The L suffix is optional here, since the first operand already says that the constant is
      // long.
      if (!integer_in(c, s, -2147483648ll, 0xFFFFFFFFll, "a long constant", v, true)) return false;
      t.Immediate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
      return true;
    }
    if (!integer_in(c, s, -32768, 65535, "a word constant", v)) return false;
    t.Operand = static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
    return true;
  }
  std::uint8_t area = 0;
  if (single_area_letter(s) && c.peek_punct("[")) {
    area = static_cast<std::uint8_t>(area_of(s.Text[0]));
    // Operand then holds the number of the index word instead of the variable's own index.
    t.Indirect = true;
    if (!index_word(c, t.Operand)) return false;
  } else if (!variable(c, s, area, t.Operand)) {
    return false;
  }
  // C and M are accepted next to any kind. F and L share one code, which does not say which of the
  // two is meant, so they have to match the first operand: F1 = F2 passes here, F1 = L2 does not.
  if (area == AREA_C)
    t.SecondSource = SECOND_C;
  else if (area == AREA_M)
    t.SecondSource = SECOND_M;
  else if (area == kind)
    t.SecondSource = SECOND_F_OR_L;
  else if (area == AREA_F || area == AREA_L) {
    if (kind == KIND_C || kind == KIND_M)
      t.SecondSource = SECOND_F_OR_L;  // refused below, as the run-time would
    else
      return c.fail(s.Column, variable_phrase(kind) + " cannot be compared with " + quoted(s.Text));
  } else {
    return c.fail(s.Column,
                  "a comparison's second operand is a constant or a C, M, F or L variable");
  }
  return true;
}

// One test, without its connector.
bool parse_test(Cursor& c, TestSpec& t) {
  // Taken before anything is read, so that a problem found with the finished test is shown at its
  // start.
  const std::uint32_t column = c.column();
  if (c.accept_word("NOT")) {
    // NOT is read first and then looks for WRITTEN, so NOT WRITTEN becomes one sense and NOT alone
    // another.
    t.Sense = c.accept_word("WRITTEN") ? SENSE_NOT_WRITTEN : SENSE_NOT_STATE;
  } else if (c.accept_word("RISE")) {
    t.Sense = SENSE_RISING;
  } else if (c.accept_word("FALL")) {
    t.Sense = SENSE_FALLING;
  } else if (c.accept_word("WRITTEN")) {
    t.Sense = SENSE_WRITTEN;
  }
  const Token v = c.next();
  if (v.Type != TOKEN_WORD) return c.fail(v.Column, "expected a test, found " + quoted(v.Text));
  if (same_word(v.Text, "WA")) {
    if (!c.peek_punct(".")) return c.fail(c.column(), "a test reads a bit of WA: write WA.n");
    t.Source = SOURCE_ACCUMULATOR_BIT;
    if (!bit_number(c, t.KindOrBit)) return false;
  } else if (single_area_letter(v) && c.peek_punct("[")) {
    t.Source = SOURCE_INDIRECT;
    t.KindOrBit = static_cast<std::uint8_t>(area_of(v.Text[0]));
    if (!index_word(c, t.Index)) return false;
  } else {
    std::uint8_t area = 0;
    if (!variable(c, v, area, t.Index)) return false;
    t.Source = SOURCE_VARIABLE;
    t.KindOrBit = area;
    if (c.peek_punct(".")) {
      if (area != AREA_M) return c.fail(c.column(), "only word variables M have numbered bits");
      t.Source = SOURCE_WORD_BIT;
      // The bit number replaces the area stored just above: M10.3 ends with Index 10 and KindOrBit
      // 3.
      if (!bit_number(c, t.KindOrBit)) return false;
    }
  }
  // KindOrBit may hold a bit number, which could be as large as a kind, so Source has to be tested
  // along with it.
  const bool compare = t.Source <= SOURCE_INDIRECT && t.KindOrBit >= KIND_C;
  if (compare) {
    const Token op = c.next();
    int found = -1;
    for (int i = 0; i < 4; ++i) {
      // The position in OPERATOR_TEXT is the operator code that goes into the image, so the order
      // of that table matters.
      if (op.Type == TOKEN_PUNCT && op.Text == OPERATOR_TEXT[i]) found = i;
    }
    if (found < 0) {
      return c.fail(op.Column, variable_phrase(t.KindOrBit)
                                   + " is tested by a comparison: expected =, <>, < or >");
    }
    t.Operator = static_cast<std::uint8_t>(found);
    if (!parse_second(c, t)) return false;
    t.Signed = c.accept_word("SIGNED");
  }
  if (!test_overrides(c, t)) return false;
  std::vector<Problem> problems;
  test_problems(t, problems);
  // Rules about combinations are left to test_problems and not repeated in the parser. Its first
  // problem is enough, as a line reports one error.
  if (!problems.empty()) return c.fail(column, problems.front().Text);
  return true;
}

bool emit_test(Cursor& c, std::uint8_t code) {
  if (c.peek_word("BYTES")) {
    c.next();
    std::vector<std::uint8_t> raw;
    if (!raw_bytes(c, raw)) return false;
    // Raw bytes bring their own connector bits, so code is not applied to them. In an OR group the
    // last entry still has its connector set by parse_group.
    c.A->Image.Bytes.insert(c.A->Image.Bytes.end(), raw.begin(), raw.end());
    return true;
  }
  TestSpec t{};
  if (!parse_test(c, t)) return false;
  t.Code = code;
  add_test(c.A->Image, t);
  return true;
}

// An OR group: '(' test OR test ... ')'. All but the last take code 1.
bool parse_group(Cursor& c) {
  const std::uint32_t open = c.column();
  c.next();
  // The entries are written first and their codes fixed once the group's end
  // is known; each entry's offset is remembered for that.
  std::vector<std::uint32_t> entries;
  for (;;) {
    if (c.peek_punct("(")) return c.fail(c.column(), "OR groups do not nest");
    // Noted before the entry is written, because entries can differ in length when BYTES is used.
    entries.push_back(static_cast<std::uint32_t>(c.A->Image.Bytes.size()));
    if (!emit_test(c, CODE_OR)) return false;
    if (c.peek_word("OR")) {
      c.next();
      continue;
    }
    if (c.peek_word("AND"))
      return c.fail(c.column(), "AND inside an OR group: a group holds tests joined by OR");
    if (!c.expect(")", "OR or ')'")) return false;
    break;
  }
  if (entries.size() < 2) return c.fail(open, "an OR group needs at least two tests");
  std::uint8_t& last = c.A->Image.Bytes[entries.back()];
  // The connector is in the two lowest bits of an entry's first byte. They are cleared and set
  // anew while the rest is kept: from 0x0D, 0x0C remains before the closing code is put in.
  last = static_cast<std::uint8_t>((last & ~3u) | CODE_OR_CLOSE);
  return true;
}

bool parse_condition(Cursor& c) {
  if (c.peek().Type == TOKEN_NONE) return c.fail(c.column(), "IF needs a condition");
  for (;;) {
    // Groups and single tests are joined by AND alone, so a condition is a row of terms that all
    // have to hold, some of them being a choice.
    if (c.peek_punct("(")) {
      if (!parse_group(c)) return false;
    } else if (!emit_test(c, CODE_AND)) {
      return false;
    }
    if (c.peek().Type == TOKEN_NONE) return true;
    if (c.peek_word("OR")) return c.fail(c.column(), "OR outside an OR group: write (a OR b)");
    if (!c.peek_word("AND"))
      return c.fail(c.column(),
                    "expected AND, OR or the end of the line, found " + quoted(c.peek().Text));
    c.next();
  }
}

bool optional_condition(Cursor& c) {
  if (c.peek().Type == TOKEN_NONE) return true;
  if (!c.peek_word("IF"))
    return c.fail(c.column(), "expected IF or the end of the line, found " + quoted(c.peek().Text));
  c.next();
  return parse_condition(c);
}

// The labels written since the last step name the step that starts here.
void place_labels(Assembly& a) {
  // The labels take the current end of the image, so this has to run before the step's own bytes
  // are added. Several labels may name one step.
  const auto at = static_cast<std::uint32_t>(a.Image.Bytes.size());
  for (const auto& [name, column] : a.PendingLabels) a.Labels[name] = at;
  a.PendingLabels.clear();
}

bool parse_step(Cursor& c, int opcode) {
  ActionSpec a{};
  a.Opcode = static_cast<std::uint8_t>(opcode);
  std::string label;
  const std::uint32_t operand_column = c.column();
  if (c.peek().Type == TOKEN_NONE) {
    return c.fail(operand_column, std::string(opcode_name(a.Opcode)) + " needs an operand");
  }
  if (!parse_operand(c, a, label) || !action_overrides(c, a)) return false;
  std::vector<Problem> problems;
  action_problems(a, problems);
  // A bad action is refused before its labels are placed or any byte is written. The labels stay
  // pending and go to the next step, so uses of them do not add errors about undefined names.
  if (!problems.empty()) return c.fail(operand_column, problems.front().Text);
  place_labels(*c.A);
  const std::uint32_t record = add_action(c.A->Image, a);
  if (!label.empty()) c.A->Uses.push_back(LabelUse{record, label, c.A->Line, operand_column});
  c.A->StepSeen = true;
  // The tests are added right behind the action record, which is how the image ties them to that
  // action.
  return optional_condition(c);
}

bool parse_line_body(Cursor& c) {
  Assembly& a = *c.A;
  const Token first = c.next();
  if (a.NoEnd) return c.fail(first.Column, "nothing may follow NOEND");
  if (first.Type != TOKEN_WORD)
    return c.fail(first.Column, "a line starts with an opcode, a label, IF, BYTES or END");
  // Blank lines and comments do not get this far, so they remain allowed after END and NOEND.
  if (a.EndSeen && !same_word(first.Text, "BYTES"))
    return c.fail(first.Column, "only BYTES may follow END");
  if (same_word(first.Text, "END") || same_word(first.Text, "NOEND")) {
    if (c.peek().Type != TOKEN_NONE)
      return c.fail(c.column(), "nothing may follow " + std::string(first.Text) + " on its line");
    if (same_word(first.Text, "END")) {
      // A label may name the end marker, which makes a jump to the end possible.
      place_labels(a);
      add_end(a.Image);
      a.EndSeen = true;
    } else {
      // NOEND writes nothing, so a label still waiting would have no offset to take.
      if (!a.PendingLabels.empty())
        return c.fail(first.Column, "label '" + a.PendingLabels.front().first + "' names no step");
      a.NoEnd = true;
    }
    return true;
  }
  if (same_word(first.Text, "BYTES")) {
    std::vector<std::uint8_t> raw;
    if (!raw_bytes(c, raw)) return false;
    if (!a.EndSeen) place_labels(a);
    a.Image.Bytes.insert(a.Image.Bytes.end(), raw.begin(), raw.end());
    if (a.EndSeen) {
      if (c.peek().Type != TOKEN_NONE)
        return c.fail(c.column(), "bytes after END take no condition");
      return true;
    }
    // Before END, raw bytes stand for an action: they can be labelled, take a condition and rule
    // out a later line that starts with IF.
    a.StepSeen = true;
    return optional_condition(c);
  }
  if (same_word(first.Text, "IF")) {
    if (a.StepSeen)
      return c.fail(first.Column,
                    "a condition without an action may only stand before the first step");
    // These tests go into the image ahead of the first action record. A label written before them
    // keeps waiting for that action.
    return parse_condition(c);
  }
  const int opcode = opcode_of(first.Text);
  if (opcode < 0) return c.fail(first.Column, "unknown opcode " + quoted(first.Text));
  return parse_step(c, opcode);
}

void parse_line(Assembly& a, std::string_view line) {
  // A new cursor for each line confines an error to its line, so one run can report errors from
  // many lines.
  Cursor c;
  c.A = &a;
  if (!lex(line, c) || c.Tokens.empty()) return;
  // Two tokens are enough to know a label. What follows the colon is parsed as a line of its own,
  // and a label may also stand alone.
  if (c.Tokens.size() >= 2 && c.Tokens[0].Type == TOKEN_WORD && c.Tokens[1].Type == TOKEN_PUNCT
      && c.Tokens[1].Text == ":") {
    const Token& name = c.Tokens[0];
    if (!valid_label_name(name.Text)) {
      c.fail(
          name.Column,
          quoted(name.Text) + " cannot be a label: it reads as an opcode, a keyword or a variable");
      return;
    }
    const std::string key(name.Text);
    bool pending = false;
    // Labels still waiting are not in Labels yet, so a name repeated on two lines in a row would
    // be missed without this search.
    for (const auto& p : a.PendingLabels) pending = pending || p.first == key;
    if (a.Labels.count(key) != 0 || pending) {
      c.fail(name.Column, "label " + quoted(name.Text) + " is defined twice");
      return;
    }
    if (a.EndSeen || a.NoEnd) {
      c.fail(name.Column, "a label after END names no step");
      return;
    }
    a.PendingLabels.emplace_back(key, name.Column);
    c.At = 2;
    if (c.At == c.Tokens.size()) return;
  }
  parse_line_body(c);
}

void resolve_labels(Assembly& a) {
  for (const LabelUse& u : a.Uses) {
    // Runs after the last line, when labels further down the text are known too, so jumps can go
    // forward as well as back.
    const auto found = a.Labels.find(u.Name);
    if (found == a.Labels.end()) {
      a.Errors.push_back(AsmError{u.Line, u.Column, "undefined label '" + u.Name + "'"});
    } else if (!set_displacement(a.Image, u.Record, found->second)) {
      a.Errors.push_back(AsmError{u.Line, u.Column,
                                  "label '" + u.Name
                                      + "' is out of reach: a displacement spans at most "
                                        "-32768..32767 units of 4 bytes"});
    }
  }
}

}  // namespace

int assemble(const std::string& text, std::vector<std::uint8_t>& image,
             std::vector<AsmError>& errors) {
  errors.clear();
  Assembly a{ImageBuilder{}, errors, {}, {}, {}, 0, false, false, false};
  std::size_t start = 0;
  // The comparison includes the end, so empty text still counts as one empty line and gives an
  // image with just the end marker. After a final line feed one more empty line is parsed, which
  // adds nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++a.Line;
    parse_line(a, std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  if (!a.EndSeen && !a.NoEnd) {
    // Labels at the end of the text name the end marker added here, just as they would with a
    // written END.
    place_labels(a);
    add_end(a.Image);
  }
  resolve_labels(a);
  // Label errors were added after all the others and have to be moved to their lines. A stable
  // sort keeps errors of the same line in the order they were found.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const AsmError& x, const AsmError& y) { return x.Line < y.Line; });
  // Cleared before the error check, so a failed run does not leave the caller with an older image.
  image.clear();
  if (!errors.empty()) return -1;
  image = std::move(a.Image.Bytes);
  return 0;
}

std::string format_error(const std::string& file, const AsmError& e) {
  return file + ":" + std::to_string(e.Line) + ":" + std::to_string(e.Column)
         + ": error: " + e.Text;
}
