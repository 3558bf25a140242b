// Disassembling an image and building the text must give back its bytes: for
// generated well-formed images the text must say everything in steps (no raw
// bytes), and for arbitrary bytes the raw notation must carry the rest.
#include <gtest/gtest.h>

#include <random>

#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"

namespace {

using Random = std::mt19937;

// Both bounds are included, so pick(r, 0, 1) is a coin toss, and low must not exceed high. Each
// call advances the shared generator: adding or reordering calls changes the images that follow
// under the same seed.
std::uint32_t pick(Random& r, std::uint32_t low, std::uint32_t high) {
  return std::uniform_int_distribution<std::uint32_t>(low, high)(r);
}

// Small values half of the time, so that indexes often fall inside areas.
std::uint16_t field16(Random& r) {
  return static_cast<std::uint16_t>(pick(r, 0, 1) ? pick(r, 0, 120) : pick(r, 0, 0xFFFF));
}
// Fields the run-time ignores: zero half of the time.
std::uint32_t ignored(Random& r, std::uint32_t high) {
  // A nonzero draw makes the text carry bits without effect at run time; dropping them would
  // change the rebuilt bytes.
  return pick(r, 0, 1) ? 0 : pick(r, 0, high);
}

// Draws whole actions until action_problems finds nothing wrong, so the rules for valid
// combinations need no copy here. The loop has no limit and relies on enough draws passing.
ActionSpec valid_action(Random& r) {
  for (;;) {
    ActionSpec a{};
    a.Opcode = static_cast<std::uint8_t>(pick(r, FIRST_OPCODE, LAST_OPCODE));
    a.Mode = static_cast<std::uint8_t>(pick(r, 0, MODE_COUNT - 1));
    // The range comparisons rely on the numeric order of the modes; a mode inserted in between
    // could change which fields count as used.
    const bool nibble_used = a.Mode <= Indexed || a.Mode >= AccumulatorBit;
    a.Nibble = static_cast<std::uint8_t>(nibble_used ? pick(r, 0, 15) : ignored(r, 15));
    const bool operand_used = a.Mode <= Displacement || a.Mode == WordBit;
    a.Operand = operand_used ? field16(r) : static_cast<std::uint16_t>(ignored(r, 0xFFFF));
    if (a.Mode == LongConstant || a.Mode == FloatConstant) a.LongOperand = pick(r, 0, 0xFFFFFFFF);
    std::vector<Problem> problems;
    action_problems(a, problems);
    if (problems.empty()) return a;
  }
}

// Draws like valid_action, but the caller fixes the code, because it decides how the entry joins
// its neighbours and a random one could leave a group open.
TestSpec valid_test(Random& r, std::uint8_t code) {
  for (;;) {
    TestSpec t{};
    t.Code = code;
    t.Source = static_cast<std::uint8_t>(pick(r, 0, 3));
    t.Sense = static_cast<std::uint8_t>(pick(r, 0, 5));
    t.KindOrBit = static_cast<std::uint8_t>(pick(r, 0, t.Source <= SOURCE_INDIRECT ? 7 : 15));
    t.Index = t.Source == SOURCE_ACCUMULATOR_BIT ? static_cast<std::uint16_t>(ignored(r, 0xFFFF))
                                                 : field16(r);
    t.Operator = static_cast<std::uint8_t>(pick(r, 0, 3));
    t.SecondSource = static_cast<std::uint8_t>(pick(r, 0, 3));
    t.Indirect = pick(r, 0, 1) != 0;
    t.Signed = pick(r, 0, 1) != 0;
    t.Operand = field16(r);
    t.Immediate = pick(r, 0, 1) ? pick(r, 0, 0xFFFFFFFF) : pick(r, 0, 1000);
    t.IgnoredFlags = static_cast<std::uint8_t>(ignored(r, 7));
    t.IgnoredByte4 = static_cast<std::uint8_t>(ignored(r, 255));
    t.IgnoredModeBits = static_cast<std::uint8_t>(ignored(r, 3));
    std::vector<Problem> problems;
    test_problems(t, problems);
    if (problems.empty()) return t;
  }
}

// A list of AND entries and closed OR groups.
void add_valid_list(ImageBuilder& b, Random& r) {
  const std::uint32_t items = pick(r, 0, 4);
  for (std::uint32_t i = 0; i < items; ++i) {
    if (pick(r, 0, 2) != 0) {
      add_test(b, valid_test(r, CODE_AND));
      continue;
    }
    // At least two members, since the assembler refuses a group of one. With three members the
    // codes are OR, OR and OR_CLOSE, so a group is closed before the next item starts.
    const std::uint32_t members = pick(r, 2, 4);
    for (std::uint32_t m = 0; m < members; ++m)
      add_test(b, valid_test(r, m + 1 < members ? CODE_OR : CODE_OR_CLOSE));
  }
}

std::vector<std::uint8_t> generate_well_formed(Random& r) {
  ImageBuilder b;
  if (pick(r, 0, 4) == 0) add_valid_list(b, r);  // entries that belong to no step
  const std::uint32_t steps = pick(r, 0, 30);
  for (std::uint32_t s = 0; s < steps; ++s) {
    add_action(b, valid_action(r));
    add_valid_list(b, r);
  }
  add_end(b);
  // One image in four gets 1 to 40 bytes after the end marker, a length that need not be a
  // multiple of 4.
  const std::uint32_t trailing = pick(r, 0, 3) == 0 ? pick(r, 1, 40) : 0;
  for (std::uint32_t i = 0; i < trailing; ++i)
    b.Bytes.push_back(static_cast<std::uint8_t>(pick(r, 0, 255)));
  return b.Bytes;
}

// Hands the text back for the caller's failure messages. The return value of assemble is not
// needed, as each listed error fails the test by itself.
std::vector<std::uint8_t> rebuild(const std::vector<std::uint8_t>& image, std::string& text) {
  text = disassemble(image.data(), static_cast<std::uint32_t>(image.size()));
  std::vector<std::uint8_t> again;
  std::vector<AsmError> errors;
  assemble(text, again, errors);
  for (const AsmError& e : errors) ADD_FAILURE() << format_error("dis", e) << "\n" << text;
  return again;
}

TEST(RoundTrip, GeneratedWellFormedImagesComeBackByteForByteWithoutRawBytes) {
  Random r(20261218);
  for (int i = 0; i < 3000; ++i) {
    const std::vector<std::uint8_t> image = generate_well_formed(r);
    std::string text;
    ASSERT_EQ(rebuild(image, text), image) << text;
    // Raw bytes may only stand for what follows the end marker.
    const std::size_t end = text.find("    END ");
    // Must hold before the next check: without an end line, substr would take the whole text, and
    // BYTES from the trailing part would be blamed on the steps.
    ASSERT_NE(end, std::string::npos) << text;
    ASSERT_EQ(text.substr(0, end).find("BYTES"), std::string::npos) << text;
  }
}

TEST(RoundTrip, ArbitraryBytesComeBackByteForByte) {
  Random r(5);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> image(pick(r, 0, 64));
    // Bytes around the boundaries that decide record and entry lengths.
    for (std::uint8_t& byte : image) {
      byte = static_cast<std::uint8_t>(pick(r, 0, 3) == 0 ? pick(r, 0x7E, 0x82) : pick(r, 0, 255));
    }
    std::string text;
    ASSERT_EQ(rebuild(image, text), image) << text;
  }
}

// Labels carry the target's byte offset in hex. Each step and the test entry take 4 bytes here:
// INC at 0, the first JUMP at 4, its test at 8, the second JUMP at 12, CALL at 16 and END at 20,
// which is 0x14.
TEST(RoundTrip, PrintsLabelsForTargetsThatAreSteps) {
  ImageBuilder b;
  const std::uint32_t loop = add_action(b, INC, Direct, AREA_M, 1);
  const std::uint32_t jump = add_action(b, JUMP, Displacement, 0, 0);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 0);
  set_displacement(b, jump, loop);
  const std::uint32_t odd = add_action(b, JUMP, Displacement, 0, 0);
  // The displacement is (8 - 12) / 4 = -1, the same as the first JUMP's (0 - 4) / 4, so only the
  // target decides between label and number.
  set_displacement(b, odd, jump + 4);  // into the test entry: no label
  const std::uint32_t end = add_action(b, CALL, Displacement, 0, 0);
  set_displacement(b, end, add_end(b));
  const std::string text = disassemble(b.Bytes.data(), static_cast<std::uint32_t>(b.Bytes.size()));
  EXPECT_NE(text.find("at_0000:\n    INC M1"), std::string::npos) << text;
  EXPECT_NE(text.find("JUMP at_0000 IF I0"), std::string::npos) << text;
  // The closing space keeps a longer number such as @-10 from matching.
  EXPECT_NE(text.find("JUMP @-1 "), std::string::npos) << text;
  EXPECT_NE(text.find("CALL at_0014"), std::string::npos) << text;
  EXPECT_NE(text.find("at_0014:\n    END"), std::string::npos) << text;
}

}  // namespace
