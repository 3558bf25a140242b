// The disassembler prints an image as program text. Whatever the text form
// cannot say as a step (invalid records and entries, OR groups that are not
// closed, cut-off bytes) is printed as BYTES, so that building the text gives
// back every byte of any image.
#include <algorithm>
#include <cstdio>

#include "tools/asm/asm.hpp"

namespace {

// Cuts an image into elements, prints each action record as one step line with the tests that
// follow it as its condition, and returns the whole text. Data passes through one shared Listing:
// find_labels fills its step offsets and labels, then the printing functions look these up while
// they append to Out. Labels must therefore be complete before the first step is printed, since a
// jump can point forwards or backwards. Whatever fails the shared validity checks goes through
// raw_text instead.
constexpr std::size_t COMMENT_COLUMN = 48;

// Four digits is a minimum width, not a limit: offset 0x1F gives "001F", and 0x12345 gives
// "12345".
std::string offset_text(std::uint32_t offset) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(offset));
  return buf;
}

std::string label_name(std::uint32_t offset) { return "at_" + offset_text(offset); }

std::string raw_text(const std::uint8_t* p, std::uint32_t length) {
  std::string s = "BYTES(";
  for (std::uint32_t i = 0; i < length; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(p[i]));
    s += buf;
  }
  return s + ")";
}

// Uses a binary search, so the vector must be in ascending order.
bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t v) {
  return std::binary_search(sorted.begin(), sorted.end(), v);
}

struct Listing {
  // Borrowed from the caller of disassemble, so it must stay valid as long as the Listing is used.
  const std::uint8_t* Image;
  std::uint32_t Size;
  std::vector<std::uint32_t> Steps;   // offsets of action records and the end marker
  std::vector<std::uint32_t> Labels;  // offsets that get a label
  std::string Out;
};

bool valid_action(const ActionSpec& a) {
  std::vector<Problem> problems;
  action_problems(a, problems);
  return problems.empty();
}

// The offset a valid mode-3 record points at, when it is a step.
bool step_target(const Listing& l, std::uint32_t at, const ActionSpec& a, std::uint32_t& target) {
  if (a.Mode != 3 || !valid_action(a)) return false;
  // The displacement is signed and counts units of 4 bytes from the record's own offset: operand
  // 0xFFFE at offset 16 is -2, so the target is 16 - 8 = 8. The 64-bit sum keeps a negative result
  // visible instead of wrapping.
  const std::int64_t to = std::int64_t{at} + std::int64_t{static_cast<std::int16_t>(a.Operand)} * 4;
  if (to < 0 || to > std::int64_t{0xFFFFFFFF}) return false;
  target = static_cast<std::uint32_t>(to);
  // An offset inside a record or on a test entry is no step and gets no label; the step then shows
  // the plain displacement. Here target is already set, so callers may use it only when the result
  // is true.
  return contains(l.Steps, target);
}

void line(Listing& l, const std::string& text, std::uint32_t offset) {
  std::string s = "    " + text;
  // Pads to the comment column, or adds two spaces when the text already reaches it. A
  // 20-character text becomes 24 with the indent and gets 24 spaces.
  s.append(s.size() < COMMENT_COLUMN ? COMMENT_COLUMN - s.size() : 2, ' ');
  l.Out += s + "; " + offset_text(offset) + "\n";
}

// The condition text of a list of entries (ELEMENT_TEST, ELEMENT_ORPHAN_TEST
// or a cut-off entry), "" for an empty list.
std::string condition_text(const Listing& l, const std::vector<Element>& entries) {
  const std::size_t n = entries.size();
  std::vector<std::string> text(n);
  // Code 3 marks an entry that must be printed raw. Cut-off and invalid entries keep it, and a
  // valid entry cannot have it because test_problems rejects it.
  std::vector<std::uint8_t> code(n, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const Element& e = entries[i];
    if (e.Kind == ELEMENT_TRUNCATED) continue;
    const TestSpec t = decode_test(l.Image + e.Offset);
    std::vector<Problem> problems;
    test_problems(t, problems);
    if (!problems.empty()) continue;
    text[i] = test_text(t);
    code[i] = t.Code;
  }
  std::string s;
  auto item = [&](const std::string& t) { s += (s.empty() ? "" : " AND ") + t; };
  for (std::size_t i = 0; i < n;) {
    if (code[i] == CODE_AND) {
      item(text[i++]);
      continue;
    }
    if (code[i] == CODE_OR) {
      // An OR group prints as text only if its run of OR entries ends in a closing entry: OR, OR,
      // OR_CLOSE gives "(a OR b OR c)". With OR, OR, AND no close is found, so both OR entries are
      // printed raw and the AND entry as text.
      std::size_t j = i + 1;
      while (j < n && code[j] == CODE_OR) ++j;
      if (j < n && code[j] == CODE_OR_CLOSE) {
        std::string group = "(" + text[i];
        for (std::size_t k = i + 1; k <= j; ++k) group += " OR " + text[k];
        item(group + ")");
        i = j + 1;
        continue;
      }
    }
    item(raw_text(l.Image + entries[i].Offset, entries[i].Length));
    ++i;
  }
  return s;
}

std::string with_condition(std::string step, const std::string& condition) {
  return condition.empty() ? step : step + " IF " + condition;
}

void print_step(Listing& l, const Element& record, const std::vector<Element>& tests) {
  if (contains(l.Labels, record.Offset)) l.Out += label_name(record.Offset) + ":\n";
  std::string step;
  if (record.Kind == ELEMENT_ACTION) {
    const ActionSpec a = decode_action(l.Image + record.Offset);
    std::uint32_t target = 0;
    if (valid_action(a)) {
      // An empty label makes action_text write the displacement as a number.
      step = action_text(a, step_target(l, record.Offset, a, target) ? label_name(target) : "");
    }
  }
  // Still empty for an invalid action or a cut-off record, so the bytes are printed as they are.
  if (step.empty()) step = raw_text(l.Image + record.Offset, record.Length);
  line(l, with_condition(step, condition_text(l, tests)), record.Offset);
}

void print_trailing(Listing& l, const Element& e) {
  // Splits the bytes into rows of at most 16: 40 bytes give rows of 16, 16 and 8, each with its
  // own offset.
  for (std::uint32_t at = e.Offset; at < e.Offset + e.Length; at += 16) {
    const std::uint32_t n = std::min<std::uint32_t>(16, e.Offset + e.Length - at);
    line(l, raw_text(l.Image + at, n), at);
  }
}

void find_labels(Listing& l, const std::vector<Element>& elements) {
  // Steps must be complete before the second loop, or forward jumps would find no target. The walk
  // yields rising offsets, so Steps needs no sort.
  for (const Element& e : elements) {
    if (e.Kind == ELEMENT_ACTION || e.Kind == ELEMENT_END) l.Steps.push_back(e.Offset);
  }
  for (const Element& e : elements) {
    if (e.Kind != ELEMENT_ACTION) continue;
    std::uint32_t target = 0;
    if (step_target(l, e.Offset, decode_action(l.Image + e.Offset), target))
      l.Labels.push_back(target);
  }
  // Targets arrive in the order of the jumps, not of their offsets, and contains needs them
  // sorted.
  std::sort(l.Labels.begin(), l.Labels.end());
  l.Labels.erase(std::unique(l.Labels.begin(), l.Labels.end()), l.Labels.end());
}

}  // namespace

std::string disassemble(const std::uint8_t* image, std::uint32_t size) {
  std::vector<Element> elements;
  walk_image(image, size, elements);
  Listing l{image, size, {}, {}, {}};
  find_labels(l, elements);
  l.Out = "; " + std::to_string(size) + " bytes\n";
  std::size_t i = 0;
  std::vector<Element> tests;
  // Entries before the first record belong to no step.
  while (i < elements.size()
         && (elements[i].Kind == ELEMENT_ORPHAN_TEST
             || (elements[i].Kind == ELEMENT_TRUNCATED && image[elements[i].Offset] < 0x80))) {
    tests.push_back(elements[i++]);
  }
  // These entries share one line, which carries the offset of the first.
  if (!tests.empty()) line(l, "IF " + condition_text(l, tests), tests.front().Offset);
  bool ended = false;
  while (i < elements.size()) {
    // Moves past the record first, so that the inner loop starts at its tests.
    const Element& e = elements[i++];
    if (e.Kind == ELEMENT_END) {
      if (contains(l.Labels, e.Offset)) l.Out += label_name(e.Offset) + ":\n";
      line(l, "END", e.Offset);
      ended = true;
      continue;
    }
    if (e.Kind == ELEMENT_TRAILING) {
      print_trailing(l, e);
      continue;
    }
    tests.clear();
    while (i < elements.size()
           && (elements[i].Kind == ELEMENT_TEST
               || (elements[i].Kind == ELEMENT_TRUNCATED && image[elements[i].Offset] < 0x80))) {
      tests.push_back(elements[i++]);
    }
    print_step(l, e, tests);
  }
  // Without an end marker the text says so; an empty image gives the size line and NOEND.
  if (!ended) l.Out += "    NOEND\n";
  return l.Out;
}
