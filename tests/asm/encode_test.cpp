// The text forms as the assembler encodes them, compared with the image
// encoder's bytes for the same fields.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "tools/asm/asm.hpp"

namespace {

// For texts that must assemble: an error fails the test with the text that caused it, and the
// image is returned all the same, so the caller's comparison still runs. A test that expects
// errors calls assemble itself.
std::vector<std::uint8_t> build(const std::string& text) {
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  assemble(text, image, errors);
  for (const AsmError& e : errors) ADD_FAILURE() << format_error("text", e) << "\n  in: " << text;
  return image;
}

TEST(Assembler, WritesTheWorkedExampleByteForByte) {
  // The first four bytes are SET O5, the next four the test of I3, the next eight M10 > 100
  // SIGNED, and 0xFE is the end marker. Words are stored low byte first: 0x0A, 0x00 is index 10
  // and 0x64, 0x00 is the constant 100.
  const std::vector<std::uint8_t> expected = {0x82, 0x01, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                                              0x05, 0x0A, 0x00, 0x00, 0x23, 0x64, 0x00, 0xFE};
  EXPECT_EQ(build("SET O5 IF I3 AND M10 > 100 SIGNED"), expected);
  // Lower case, extra blanks, a hexadecimal constant and a trailing comment must not change a
  // byte.
  EXPECT_EQ(build("  set o5   if i3 and m10 > 0x64 signed   ; comment\n"), expected);
}

// One operand text per mode, with the fields it must give.
struct ModeForm {
  const char* text;
  // Holds the area number for variables (4 for C, 5 for M) and the bit number for the forms with a
  // dot, 9 for WA.9 and 15 for M100.15.
  std::uint8_t nibble;
  // An index, a word constant or a displacement in 16 bits; the displacement -2 is therefore
  // 0xFFFE.
  std::uint16_t operand;
  // The 32 bits that follow the record in the two long forms: the integer itself, or the bit
  // pattern of the float, 0x3FC00000 for 1.5.
  std::uint32_t long_operand;
};
// The mode number is the index into this table, so the rows must keep the order of the modes. A
// mode without a row would get a null text, which the test below cannot append to a string.
constexpr ModeForm MODE_FORMS[MODE_COUNT] = {
    {"C7", 4, 7, 0},           {"M[M20]", 5, 20, 0},    {"1234", 0, 1234, 0},
    {"@-2", 0, 0xFFFE, 0},     {"WA", 0, 0, 0},         {"0x12345678L", 0, 0, 0x12345678},
    {"1.5", 0, 0, 0x3FC00000}, {"LA", 0, 0, 0},         {"FA", 0, 0, 0},
    {"WA.9", 9, 0, 0},         {"M100.15", 15, 100, 0},
};

TEST(Assembler, EveryOpcodeInEveryModeItAccepts) {
  int accepted = 0;
  for (std::uint32_t op = FIRST_OPCODE; op <= LAST_OPCODE; ++op) {
    const char* name = opcode_name(static_cast<std::uint8_t>(op));
    // Numbers in the range that have no name are gaps between the opcodes and have no text to
    // assemble.
    if (name == nullptr) continue;
    for (std::uint8_t mode = 0; mode < MODE_COUNT; ++mode) {
      const ModeForm& f = MODE_FORMS[mode];
      const std::string text = std::string(name) + " " + f.text;
      std::vector<std::uint8_t> image;
      std::vector<AsmError> errors;
      const int result = assemble(text, image, errors);
      // A pair the opcode table refuses must fail in the assembler too, and for that reason: the
      // message has to speak of acceptance, so a mere syntax error does not pass.
      if (!opcode_accepts_mode(static_cast<std::uint8_t>(op), mode)) {
        ASSERT_EQ(result, -1) << text;
        EXPECT_NE(errors.at(0).Text.find("does not accept"), std::string::npos) << text;
        continue;
      }
      ++accepted;
      ImageBuilder b;
      add_action(
          b, ActionSpec{static_cast<std::uint8_t>(op), mode, f.nibble, f.operand, f.long_operand});
      add_end(b);
      EXPECT_EQ(image, b.Bytes) << text;
      // A record is 4 bytes, a long or float constant adds 4, and the end marker adds 1, which
      // gives 9 or 5.
      EXPECT_EQ(image.size(), (mode == LongConstant || mode == FloatConstant) ? 9u : 5u) << text;
    }
  }
  // Both branches above follow opcode_accepts_mode, so a pair wrongly added to or dropped from it
  // could go unnoticed there. This total catches that, and has to be changed along with the set of
  // accepted pairs.
  EXPECT_EQ(accepted, 155);
}

TEST(Assembler, ConstantForms) {
  struct Case { const char* text; ActionSpec a; };
  // A word constant may be written signed or unsigned, so -1 and 65535 both give 0xFFFF. The
  // suffix L makes it long, a point or an exponent makes it a float, and -0.0 must keep its sign
  // bit, 0x80000000. FLOAT() gives the bits directly, here a NaN with a payload that no decimal
  // number could express. Braces set fields the operand text leaves at zero.
  const Case cases[] = {
      {"LOAD -1", {LOAD, WordConstant, 0, 0xFFFF, 0}},
      {"LOAD 65535", {LOAD, WordConstant, 0, 0xFFFF, 0}},
      {"LOAD -32768", {LOAD, WordConstant, 0, 0x8000, 0}},
      {"LOAD 0x7fff", {LOAD, WordConstant, 0, 0x7FFF, 0}},
      {"LOAD -1L", {LOAD, LongConstant, 0, 0, 0xFFFFFFFF}},
      {"LOAD 4294967295L", {LOAD, LongConstant, 0, 0, 0xFFFFFFFF}},
      {"LOAD -2147483648L", {LOAD, LongConstant, 0, 0, 0x80000000}},
      {"LOAD -0.0", {LOAD, FloatConstant, 0, 0, 0x80000000}},
      {"LOAD 1e3", {LOAD, FloatConstant, 0, 0, 0x447A0000}},
      {"LOAD -2.5E-1", {LOAD, FloatConstant, 0, 0, 0xBE800000}},
      {"LOAD FLOAT(0x7FC00001)", {LOAD, FloatConstant, 0, 0, 0x7FC00001}},
      {"JUMP @32767", {JUMP, Displacement, 0, 0x7FFF, 0}},
      {"JUMP @-32768", {JUMP, Displacement, 0, 0x8000, 0}},
      {"JUMP @+0", {JUMP, Displacement, 0, 0, 0}},
      {"SQRT FA {nibble=3 operand=0x1234}", {SQRT, FloatAcc, 3, 0x1234, 0}},
  };
  for (const Case& c : cases) {
    ImageBuilder b;
    add_action(b, c.a);
    add_end(b);
    EXPECT_EQ(build(c.text), b.Bytes) << c.text;
  }
}

TEST(Assembler, EveryTestForm) {
  struct Case {
    const char* text;
    // KindOrBit is the bit number where the source is a word bit, as in WA.3 or M7.5. The kind of
    // the variable decides how a constant is stored: F1 = 2 gets the float pattern 0x40000000, and
    // L1 > 100000 a 32-bit integer without needing the suffix L.
    TestSpec t;
    // Bytes of the entry alone: 4 for a bit test, 8 for a comparison with a word constant or a
    // variable, 12 when a 32-bit immediate follows.
    std::uint32_t length;
  };
  // Code, Source, Sense, KindOrBit, Index, Operator, SecondSource, Indirect,
  // Signed, Operand, Immediate, IgnoredFlags, IgnoredByte4, IgnoredModeBits.
  const Case cases[] = {
      {"I3", {0, 0, 0, KIND_I, 3, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"NOT O5", {0, 0, 1, KIND_O, 5, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"RISE U100", {0, 0, 2, KIND_U, 100, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"FALL T99", {0, 0, 3, KIND_T, 99, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"WRITTEN U5", {0, 0, 4, KIND_U, 5, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"NOT WRITTEN I9999", {0, 0, 5, KIND_I, 9999, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"T[M20]", {0, 1, 0, KIND_T, 20, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"WA.3", {0, 2, 0, 3, 0, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"NOT WA.15 {index=7 flags=5}", {0, 2, 1, 15, 7, 0, 0, false, false, 0, 0, 5, 0, 0}, 4},
      {"M7.5", {0, 3, 0, 5, 7, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"C2 = 5", {0, 0, 0, KIND_C, 2, OP_EQUAL, SECOND_IMMEDIATE, false, false, 5, 0, 0, 0, 0}, 8},
      {"M10 <> M11",
       {0, 0, 0, KIND_M, 10, OP_NOT_EQUAL, SECOND_M, false, false, 11, 0, 0, 0, 0},
       8},
      {"M10 < C3", {0, 0, 0, KIND_M, 10, OP_LESS, SECOND_C, false, false, 3, 0, 0, 0, 0}, 8},
      {"C[M4] > M[M5] SIGNED",
       {0, 1, 0, KIND_C, 4, OP_GREATER, SECOND_M, true, true, 5, 0, 0, 0, 0},
       8},
      {"M10 > -5 SIGNED", {0, 0, 0, KIND_M, 10, OP_GREATER, 0, false, true, 0xFFFB, 0, 0, 0, 0}, 8},
      {"F1 < 2.5", {0, 0, 0, KIND_F, 1, OP_LESS, 0, false, false, 0, 0x40200000, 0, 0, 0}, 12},
      {"F1 = 2", {0, 0, 0, KIND_F, 1, OP_EQUAL, 0, false, false, 0, 0x40000000, 0, 0, 0}, 12},
      {"F1 > FLOAT(0x7FC00000)",
       {0, 0, 0, KIND_F, 1, OP_GREATER, 0, false, false, 0, 0x7FC00000, 0, 0, 0},
       12},
      {"F1 = F2", {0, 0, 0, KIND_F, 1, OP_EQUAL, SECOND_F_OR_L, false, false, 2, 0, 0, 0, 0}, 8},
      {"F[M1] < F[M2]",
       {0, 1, 0, KIND_F, 1, OP_LESS, SECOND_F_OR_L, true, false, 2, 0, 0, 0, 0},
       8},
      {"L1 > 100000", {0, 0, 0, KIND_L, 1, OP_GREATER, 0, false, false, 0, 100000, 0, 0, 0}, 12},
      {"L1 < -1L SIGNED",
       {0, 0, 0, KIND_L, 1, OP_LESS, 0, false, true, 0, 0xFFFFFFFF, 0, 0, 0},
       12},
      {"L[M3] = L4", {0, 1, 0, KIND_L, 3, OP_EQUAL, SECOND_F_OR_L, false, false, 4, 0, 0, 0, 0}, 8},
      {"NOT M1 = 0 {byte4=255 modebits=3 flags=7}",
       {0, 0, 1, KIND_M, 1, 0, 0, false, false, 0, 0, 7, 255, 3},
       8},
      {"F1 < 2.5 {operand=9 indirect=1}",
       {0, 0, 0, KIND_F, 1, OP_LESS, 0, true, false, 9, 0x40200000, 0, 0, 0},
       12},
  };
  for (const Case& c : cases) {
    ImageBuilder b;
    // Area 1, index 0 is O0, the same action as in the text assembled below.
    add_action(b, SET, Direct, 1, 0);
    add_test(b, c.t);
    add_end(b);
    // This checks the encoder's own output, for F1 < 2.5 a total of 4 + 12 + 1 = 17, so that
    // encoder and assembler cannot pass by agreeing on a wrong length.
    EXPECT_EQ(b.Bytes.size(), 4 + c.length + 1) << c.text;
    EXPECT_EQ(build(std::string("SET O0 IF ") + c.text), b.Bytes) << c.text;
  }
}

TEST(Assembler, CombinationCodesOfAndChainsAndOrGroups) {
  struct Case {
    const char* condition;
    std::vector<std::uint8_t> codes;
  };
  // Outside parentheses an entry has code 0. Inside them the entries have code 1 up to the last,
  // which has 2 and closes the group, so (I2 OR I3 OR I4) gives 1, 1, 2.
  const Case cases[] = {
      {"I1 AND I2", {0, 0}},
      {"I1 AND (I2 OR I3 OR I4) AND I5", {0, 1, 1, 2, 0}},
      {"(I1 OR I2) AND (I3 OR I4)", {1, 2, 1, 2}},
      {"(M1 = 1 OR WA.1 OR M3.3)", {1, 1, 2}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> image = build(std::string("SET O0 IF ") + c.condition);
    std::vector<Element> elements;
    // The entries differ in length (M1 = 1 takes 8 bytes, WA.1 takes 4), so their places come from
    // a walk of the image and not from a fixed step.
    walk_image(image.data(), static_cast<std::uint32_t>(image.size()), elements);
    std::vector<std::uint8_t> codes;
    for (const Element& e : elements) {
      // The code is in the low two bits of an entry's first byte. The action record and the end
      // marker are elements as well and must be passed over.
      if (e.Kind == ELEMENT_TEST) codes.push_back(image[e.Offset] & 3u);
    }
    EXPECT_EQ(codes, c.codes) << c.condition;
  }
}

TEST(Assembler, LabelsOrphanEntriesEndAndRawBytes) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  // The end marker is added unless the text has END or NOEND. Displacements count 4-byte steps
  // from the jump's own record: JUMP top at 4 goes to 0 with -1 (0xFFFF), and JUMP out at 0 goes
  // to 8 with 2. An IF without an action leaves a bare entry. BYTES is written as given, even with
  // an opcode and a kind that the checker reports, and may follow END.
  const Case cases[] = {
      {"", {0xFE}},
      {"NOEND", {}},
      {"; only a comment\n", {0xFE}},
      {"IF I3\nNOP WA", {0x00, 0x00, 0x03, 0x00, 0xA4, 0x40, 0x00, 0x00, 0xFE}},
      {"top: NOP WA\nJUMP top", {0xA4, 0x40, 0, 0, 0x87, 0x30, 0xFF, 0xFF, 0xFE}},
      {"JUMP out\nNOP WA\nout:\nEND", {0x87, 0x30, 0x02, 0x00, 0xA4, 0x40, 0, 0, 0xFE}},
      {"CALL square\nsquare: RET WA", {0x96, 0x30, 0x01, 0x00, 0x97, 0x40, 0, 0, 0xFE}},
      {"END\nBYTES(01 02 03)", {0xFE, 0x01, 0x02, 0x03}},
      {"BYTES(B8 00 00 00) IF BYTES(00 09 05 00) AND I1\nNOEND",
       {0xB8, 0, 0, 0, 0x00, 0x09, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(build(c.text), c.bytes) << c.text;
}

}  // namespace
