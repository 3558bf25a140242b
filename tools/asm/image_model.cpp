// What an image's records and entries mean, shared by the three tools so that
// they agree on what is valid: the assembler refuses exactly what the
// disassembler cannot print as a step and what the checker reports.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "memory/bytes.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"
#include "tools/asm/syntax.hpp"

namespace {

// Splits image bytes into elements, decodes them into specs, lists what is invalid in a spec and
// writes valid specs as text. The steps depend on each other in that order: walk_image establishes
// that a record or entry is complete, and the decoders then read it without a length check. The
// text functions use spec fields as table indexes, so a spec must first come through
// action_problems or test_problems with no problem added. Those two append to the caller's list
// and do not clear it.
std::uint32_t area_count(std::uint8_t area) { return area == AREA_T ? TIMER_COUNT : AREA_SIZE; }

std::string hex(std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
  return buf;
}

std::string number(std::uint64_t v) { return std::to_string(v); }

// The source is tested first because for the two bit sources KindOrBit holds a bit number, which
// could otherwise look like a kind.
bool is_comparison(const TestSpec& t) {
  return t.Source <= SOURCE_INDIRECT && t.KindOrBit >= KIND_C && t.KindOrBit <= KIND_L;
}

// Opcodes whose modes 0 and 1 write through the bit writer, which refuses F.
bool writes_bits(std::uint8_t opcode) {
  return (opcode >= ASSIGN && opcode <= INVERT) || (opcode >= COPY_SPARE1 && opcode <= COPY_SPARE2)
         || opcode == WORD_TO_BITS;
}

void add(std::vector<Problem>& out, std::uint16_t fault, std::string text) {
  out.push_back(Problem{fault, std::move(text)});
}

// The message looks up the area's letter, so callers must have rejected area numbers that name no
// area.
void variable_problems(std::uint8_t area, std::uint32_t index, std::vector<Problem>& out) {
  if (index >= area_count(area)) {
    add(out, FAULT_BOUNDS,
        "index " + number(index) + " is outside area " + AREA_LETTERS[area] + " (0.."
            + number(area_count(area) - 1) + ")");
  }
}

void word_number_problems(std::uint32_t n, std::vector<Problem>& out) {
  if (n >= AREA_SIZE) {
    add(out, FAULT_BOUNDS, "word number " + number(n) + " is outside area M (0..9999)");
  }
}

// The 16 variables that WORD_TO_BITS writes or BITS_TO_WORD reads.
void run_problems(const ActionSpec& a, std::vector<Problem>& out) {
  if (a.Mode != Direct) return;
  if (a.Opcode == BITS_TO_WORD && a.Nibble > AREA_T) return;   // reads nothing there
  if (a.Opcode == WORD_TO_BITS && a.Nibble == AREA_F) return;  // faults already
  const std::uint32_t last = std::uint32_t{a.Operand} + 15;
  if (a.Operand < area_count(a.Nibble) && last >= area_count(a.Nibble)) {
    add(out, FAULT_BOUNDS,
        std::string(opcode_name(a.Opcode)) + " on " + AREA_LETTERS[a.Nibble] + number(a.Operand)
            + " runs past the end of its area");
  }
}

}  // namespace

// Elements come out in rising offset order, without gaps, and together cover the image. Only
// lengths are judged here: an unknown opcode still becomes an action element, and action_problems
// rejects it later.
void walk_image(const std::uint8_t* image, std::uint32_t size, std::vector<Element>& out) {
  std::uint32_t pos = 0;
  // Tests belong to the action before them, so those met before any action are marked as orphans.
  bool action_seen = false;
  while (pos < size) {
    const std::uint32_t left = size - pos;
    const std::uint8_t first = image[pos];
    if (first < FIRST_OPCODE) {
      // The head length depends on the first two bytes. With a single byte left it is taken as 4,
      // which is more than is left, so the entry counts as cut off.
      const std::uint32_t head = left >= 2 ? test_entry_head_length(image[pos], image[pos + 1]) : 4;
      // The full length is asked for only when the whole head is present, so that no byte past the
      // image is read.
      const std::uint32_t length = left >= head ? test_entry_length(image + pos) : 4;
      if (left < head || left < length) {
        // Takes all the remaining bytes and stops, so a cut-off element is always the last one.
        out.push_back(Element{ELEMENT_TRUNCATED, pos, left});
        return;
      }
      out.push_back(Element{action_seen ? ELEMENT_TEST : ELEMENT_ORPHAN_TEST, pos, length});
      pos += length;
      continue;
    }
    if (first == END_MARKER) {
      out.push_back(Element{ELEMENT_END, pos, 1});
      // Bytes after the end marker become one element, even if they look like records.
      if (left > 1) out.push_back(Element{ELEMENT_TRAILING, pos + 1, left - 1});
      return;
    }
    const std::uint32_t length = left >= 2 ? action_record_length(image[pos + 1]) : 4;
    if (left < length) {
      out.push_back(Element{ELEMENT_TRUNCATED, pos, left});
      return;
    }
    out.push_back(Element{ELEMENT_ACTION, pos, length});
    action_seen = true;
    pos += length;
  }
}

// The caller must have made sure that the whole record is there. The second byte holds the mode in
// its high half and the nibble in its low half: 0x3A is mode 3, nibble 10. LongOperand stays 0
// unless the record is 8 bytes long.
ActionSpec decode_action(const std::uint8_t* p) {
  ActionSpec a{};
  a.Opcode = p[0];
  a.Mode = p[1] >> 4;
  a.Nibble = p[1] & 0x0Fu;
  a.Operand = get_u16le(p + 2);
  if (action_record_length(p[1]) == 8) a.LongOperand = get_u32le(p + 4);
  return a;
}

// The first byte packs three fields: 0x25 gives code 1, source 1 and ignored flags 2. Ignored bits
// are kept so that the text form can carry them and give the same bytes back.
TestSpec decode_test(const std::uint8_t* p) {
  TestSpec t{};
  t.Code = p[0] & 3u;
  t.Source = (p[0] >> 2) & 3u;
  t.IgnoredFlags = (p[0] >> 4) & 7u;
  t.Sense = p[1] >> 4;
  t.KindOrBit = p[1] & 0x0Fu;
  t.Index = get_u16le(p + 2);
  const std::uint32_t length = test_entry_length(p);
  // Only entries of 8 bytes or more have these fields; in shorter ones they stay 0.
  if (length >= 8) {
    t.IgnoredByte4 = p[4];
    t.Operator = p[5] & 3u;
    t.SecondSource = (p[5] >> 2) & 3u;
    t.Indirect = (p[5] & COMPARE_INDIRECT) != 0;
    t.Signed = (p[5] & COMPARE_SIGNED) != 0;
    t.IgnoredModeBits = p[5] >> 6;
    t.Operand = get_u16le(p + 6);
  }
  if (length == 12) t.Immediate = get_u32le(p + 8);
  return t;
}

// Each early return protects the checks below it: the name, mode and area must be known before
// they are used in a message or as a table index.
void action_problems(const ActionSpec& a, std::vector<Problem>& out) {
  if (a.Opcode < FIRST_OPCODE || a.Opcode > LAST_OPCODE) {
    add(out, FAULT_OPCODE, "opcode " + hex(a.Opcode, 2) + " is not an opcode");
    return;
  }
  const char* name = opcode_name(a.Opcode);
  if (name == nullptr) {
    add(out, FAULT_MODE, "opcode " + hex(a.Opcode, 2) + " has no action");
    return;
  }
  if (a.Mode >= MODE_COUNT) {
    add(out, FAULT_MODE, "operand mode " + number(a.Mode) + " is not an operand mode");
    return;
  }
  if (!opcode_accepts_mode(a.Opcode, a.Mode)) {
    add(out, FAULT_MODE,
        std::string(name) + " does not accept operand mode " + MODE_NAMES[a.Mode] + " ("
            + number(a.Mode) + ")");
    return;
  }
  if (a.Mode == Direct || a.Mode == Indexed) {
    if (a.Nibble >= AREA_COUNT) {
      // Fault 0 still adds a problem, so the action counts as invalid for callers that test for an
      // empty list.
      add(out, writes_bits(a.Opcode) ? FAULT_BIT_AREA : 0,
          "area number " + number(a.Nibble) + " names no area");
      return;
    }
    // Does not return, so a bad index in the same action is reported too.
    if (writes_bits(a.Opcode) && a.Nibble == AREA_F) {
      add(out, FAULT_BIT_AREA, std::string(name) + " cannot write a float variable");
    }
    // A direct operand is the variable's index. An indexed one is the number of the M word that
    // holds the index, so only that word number can be checked here.
    if (a.Mode == Direct)
      variable_problems(a.Nibble, a.Operand, out);
    else
      word_number_problems(a.Operand, out);
    run_problems(a, out);
  }
  if (a.Mode == WordBit) word_number_problems(a.Operand, out);
}

// A bad code or sense does not stop the checks, so one entry can give several problems. A bad kind
// does, because later checks and messages use it to pick a letter.
void test_problems(const TestSpec& t, std::vector<Problem>& out) {
  if (t.Code == 3) add(out, FAULT_COMBINATION, "combination code 3 is not valid");
  if (t.Sense > SENSE_NOT_WRITTEN) {
    add(out, FAULT_SENSE, "sense " + number(t.Sense) + " is not a sense");
  }
  // KindOrBit is then a bit number, for which 0 to 15 are all valid, and the index is not checked.
  if (t.Source == SOURCE_ACCUMULATOR_BIT) return;
  if (t.Source == SOURCE_WORD_BIT) return word_number_problems(t.Index, out);
  if (t.KindOrBit > KIND_L) {
    add(out, FAULT_KIND, "kind " + number(t.KindOrBit) + " is not a test kind");
    return;
  }
  if (t.Source == SOURCE_INDIRECT)
    word_number_problems(t.Index, out);
  else
    variable_problems(t.KindOrBit, t.Index, out);
  if (!is_comparison(t)) return;
  const bool word = t.KindOrBit == KIND_C || t.KindOrBit == KIND_M;
  const std::uint8_t s = t.SecondSource;
  // C and M comparisons refuse an F or L second operand, while F and L comparisons refuse C and M.
  // A constant passes for all four.
  if (word ? s == SECOND_F_OR_L : (s == SECOND_C || s == SECOND_M)) {
    add(out, FAULT_OPERAND_SOURCE,
        "a comparison of " + variable_phrase(t.KindOrBit) + " cannot take its second operand from "
            + SECOND_NAMES[s]);
    return;
  }
  // A constant may have any value; otherwise Operand is a variable's index or the M word of an
  // indirect operand, and both have the same limit.
  if (s != SECOND_IMMEDIATE) word_number_problems(t.Operand, out);
}

std::string float_constant_text(std::uint32_t pattern) {
  const float f = std::bit_cast<float>(pattern);
  if (!std::isfinite(f)) return "FLOAT(" + hex(pattern, 8) + ")";
  char buf[64];
  // Without a given precision, to_chars writes the shortest text that reads back as the same
  // float.
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  // Keeps the constant from looking like an integer: "2" becomes "2.0", while "1e+20" stays as it
  // is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

namespace {

std::string variable_text(std::uint8_t area, std::uint16_t index) {
  std::string s(1, AREA_LETTERS[area]);
  s += number(index);
  return s;
}

std::string word_bit_text(std::uint16_t word, std::uint8_t bit) {
  std::string s = "M";
  s += number(word);
  s += '.';
  s += number(bit);
  return s;
}

std::string indexed_text(std::uint8_t area, std::uint16_t word) {
  return std::string(1, AREA_LETTERS[area]) + "[M" + number(word) + "]";
}

// Zero is left out, so only bits the normal text cannot show appear. The first override opens the
// brace and closed ends it: nibble 2 and operand 5 give " {nibble=2 operand=5}".
void override_text(std::string& overrides, const char* name, std::uint32_t value) {
  if (value == 0) return;
  overrides += overrides.empty() ? " {" : " ";
  overrides += name;
  overrides += '=';
  overrides += number(value);
}

std::string closed(std::string overrides) { return overrides.empty() ? "" : overrides + "}"; }

std::string signed_number(std::uint32_t v, std::uint32_t sign_bit, bool as_signed) {
  if (as_signed && (v & sign_bit) != 0) {
    std::string text = "-";
    // Two's complement magnitude: 0xFFFE with sign bit 0x8000 gives 65536 - 65534 = 2, printed as
    // "-2". It needs 64 bits, because twice 0x80000000 does not fit in 32.
    text += number(std::uint64_t{sign_bit} * 2 - v);
    return text;
  }
  return number(v);
}

std::string second_text(const TestSpec& t) {
  const std::uint8_t kind = t.KindOrBit;
  if (t.SecondSource == SECOND_IMMEDIATE) {
    if (kind == KIND_F) return float_constant_text(t.Immediate);
    if (kind == KIND_L) return signed_number(t.Immediate, 0x80000000u, t.Signed);
    return signed_number(t.Operand, 0x8000u, t.Signed);
  }
  // An F or L second operand has the same area as the first, so the kind serves as the area
  // number.
  const std::uint8_t area = t.SecondSource == SECOND_C   ? AREA_C
                            : t.SecondSource == SECOND_M ? AREA_M
                                                         : kind;
  return t.Indirect ? indexed_text(area, t.Operand) : variable_text(area, t.Operand);
}

}  // namespace

// The action must have passed action_problems: opcode_name can return null, which must not reach
// the string.
std::string action_text(const ActionSpec& a, const std::string& target_label) {
  std::string s = opcode_name(a.Opcode);
  s += ' ';
  switch (a.Mode) {
    case Direct: s += variable_text(a.Nibble, a.Operand); break;
    case Indexed: s += indexed_text(a.Nibble, a.Operand); break;
    case WordConstant: s += number(a.Operand); break;
    // Without a label the sign is always written: 3 gives "@+3", -2 gives "@-2" and 0 gives "@+0".
    case Displacement: {
      const auto d = static_cast<std::int16_t>(a.Operand);
      if (!target_label.empty())
        s += target_label;
      else
        s += (d < 0 ? "@" : "@+") + std::to_string(d);
      break;
    }
    case WordAcc: s += "WA"; break;
    case LongConstant: s += number(a.LongOperand) + "L"; break;
    case FloatConstant: s += float_constant_text(a.LongOperand); break;
    case LongAcc: s += "LA"; break;
    case FloatAcc: s += "FA"; break;
    case AccumulatorBit: s += "WA." + number(a.Nibble); break;
    default: s += word_bit_text(a.Operand, a.Nibble); break;
  }
  std::string overrides;
  // The modes in these two ranges do not show the nibble or the operand in their text, so nonzero
  // values are added as overrides to keep the bytes.
  if (a.Mode >= WordConstant && a.Mode <= FloatAcc) override_text(overrides, "nibble", a.Nibble);
  if (a.Mode >= WordAcc && a.Mode <= AccumulatorBit) override_text(overrides, "operand", a.Operand);
  return s + closed(overrides);
}

std::string test_text(const TestSpec& t) {
  std::string s = SENSE_PREFIXES[t.Sense];
  std::string overrides;
  override_text(overrides, "flags", t.IgnoredFlags);
  if (t.Source == SOURCE_ACCUMULATOR_BIT) {
    s += "WA." + number(t.KindOrBit);
    override_text(overrides, "index", t.Index);
  } else if (t.Source == SOURCE_WORD_BIT) {
    s += word_bit_text(t.Index, t.KindOrBit);
  } else {
    s += t.Source == SOURCE_INDIRECT ? indexed_text(t.KindOrBit, t.Index)
                                     : variable_text(t.KindOrBit, t.Index);
    if (is_comparison(t)) {
      s += std::string(" ") + OPERATOR_TEXT[t.Operator] + " " + second_text(t);
      if (t.Signed) s += " SIGNED";
      override_text(overrides, "byte4", t.IgnoredByte4);
      override_text(overrides, "modebits", t.IgnoredModeBits);
      // With a constant the indirect flag has no place in the text, and F and L constants come
      // from Immediate, which leaves Operand unseen. Both are kept as overrides.
      if (t.SecondSource == SECOND_IMMEDIATE) {
        if (t.KindOrBit == KIND_F || t.KindOrBit == KIND_L) {
          override_text(overrides, "operand", t.Operand);
        }
        override_text(overrides, "indirect", t.Indirect ? 1 : 0);
      }
    }
  }
  return s + closed(overrides);
}
