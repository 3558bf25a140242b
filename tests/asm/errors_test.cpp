// What the assembler says about bad text: the place and the reason.
#include <gtest/gtest.h>

#include <string>

#include "tools/asm/asm.hpp"

namespace {

// Returns the first reported error as one formatted line, or "no error" when the build succeeds. A
// failed build must also leave the image empty, which is checked here for each caller.
std::string first_error(const std::string& text) {
  // Starts with stale bytes so that the emptiness check below shows that a failed build clears the
  // image; an image empty from the start would prove nothing.
  std::vector<std::uint8_t> image = {1, 2, 3};
  std::vector<AsmError> errors;
  if (assemble(text, image, errors) == 0) return "no error";
  EXPECT_TRUE(image.empty()) << text;
  // If a failed build reported no error, at() throws and the test fails instead of reading past
  // the vector.
  return format_error("prog.vasm", errors.at(0));
}

TEST(AssemblerErrors, NameThePlaceAndTheReason) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"FOO I3", "prog.vasm:1:1: error: unknown opcode 'FOO'"},
      {"NOP WA\n  LOAD WA", "prog.vasm:2:8: error: LOAD does not accept operand mode WordAcc (4)"},
      {"JUMP 5", "prog.vasm:1:6: error: JUMP does not accept operand mode WordConstant (2)"},
      {"SET O10000", "prog.vasm:1:5: error: index 10000 is outside area O (0..9999)"},
      {"SET T100", "prog.vasm:1:5: error: index 100 is outside area T (0..99)"},
      {"SET O1 IF I[M10000]", "prog.vasm:1:13: error: index 10000 is outside area M (0..9999)"},
      {"SET O1 IF M1 = M99999999",
       "prog.vasm:1:16: error: index 99999999 is outside area M (0..9999)"},
      {"WORD_TO_BITS U9990",
       "prog.vasm:1:14: error: WORD_TO_BITS on U9990 runs past the end of its area"},
      {"SET F1", "prog.vasm:1:5: error: SET cannot write a float variable"},
      {"JUMP nowhere", "prog.vasm:1:6: error: undefined label 'nowhere'"},
      {"JUMP @40000", "prog.vasm:1:7: error: a displacement 40000 is out of range (-32768..32767)"},
      {"SET O1 IF (I1 OR (I2 OR I3))", "prog.vasm:1:18: error: OR groups do not nest"},
      {"SET O1 IF I1 OR I2", "prog.vasm:1:14: error: OR outside an OR group: write (a OR b)"},
      {"SET O1 IF (I1)", "prog.vasm:1:11: error: an OR group needs at least two tests"},
      {"SET O1 IF (I1 OR I2 AND I3)",
       "prog.vasm:1:21: error: AND inside an OR group: a group holds tests joined by OR"},
      {"SET O1 IF (I1 OR I2", "prog.vasm:1:20: error: expected OR or ')'"},
      {"SET O1 IF", "prog.vasm:1:10: error: IF needs a condition"},
      {"SET O1 I2", "prog.vasm:1:8: error: expected IF or the end of the line, found 'I2'"},
      {"SET O1 IF M10",
       "prog.vasm:1:14: error: an M variable is tested by a comparison: expected =, <>, < or >"},
      {"SET O1 IF M10 > F3",
       "prog.vasm:1:11: error: a comparison of an M variable cannot take its second operand "
       "from an F or L variable"},
      {"SET O1 IF F1 > L3", "prog.vasm:1:16: error: an F variable cannot be compared with 'L3'"},
      {"SET O1 IF C1 = I3",
       "prog.vasm:1:16: error: a comparison's second operand is a constant or a C, M, F or L "
       "variable"},
      {"SET O1 IF M1 = 1.5", "prog.vasm:1:16: error: an M variable is compared with an integer"},
      {"SET O1 IF WA", "prog.vasm:1:13: error: a test reads a bit of WA: write WA.n"},
      {"SET WA.16", "prog.vasm:1:8: error: a bit number 16 is out of range (0..15)"},
      {"SET O1.3", "prog.vasm:1:7: error: only word variables M have numbered bits"},
      {"LOAD 70000",
       "prog.vasm:1:6: error: word constant '70000' is out of range (-32768..65535); write 70000L "
       "for a long constant"},
      {"LOAD 1.5.3", "prog.vasm:1:6: error: malformed float constant '1.5.3'"},
      {"LOAD 1e99", "prog.vasm:1:6: error: float constant '1e99' is out of range"},
      {"SET", "prog.vasm:1:4: error: SET needs an operand"},
      {"SET O1 $", "prog.vasm:1:8: error: unexpected character '$'"},
      {"SQRT FA {foo=1}", "prog.vasm:1:10: error: unknown field 'foo'"},
      {"SET O1 {nibble=1}", "prog.vasm:1:9: error: field 'nibble' does not belong to this element"},
      {"SQRT FA {nibble=16}", "prog.vasm:1:10: error: field 'nibble' is at most 15"},
      {"a: NOP WA\na: NOP WA", "prog.vasm:2:1: error: label 'a' is defined twice"},
      {"M10: NOP WA",
       "prog.vasm:1:1: error: 'M10' cannot be a label: it reads as an opcode, a keyword or a "
       "variable"},
      {"NOP WA\nIF I1",
       "prog.vasm:2:1: error: a condition without an action may only stand before the first step"},
      {"END\nNOP WA", "prog.vasm:2:1: error: only BYTES may follow END"},
      {"NOEND\nEND", "prog.vasm:2:1: error: nothing may follow NOEND"},
      {"x:\nNOEND", "prog.vasm:2:1: error: label 'x' names no step"},
      {"BYTES(1 2)", "prog.vasm:1:7: error: expected a byte as two hex digits, found '1'"},
      {"42", "prog.vasm:1:1: error: a line starts with an opcode, a label, IF, BYTES or END"},
  };
  // The text is printed on a mismatch, since the rows share one assertion.
  for (const Case& c : cases) EXPECT_EQ(first_error(c.text), c.message) << c.text;
}

TEST(AssemblerErrors, ADisplacementBeyondReachIsRefused) {
  // The jump is unit 0 and each NOP WA adds one unit of 4 bytes, so with 32766 of them the label
  // stands at unit 1 + 32766 = 32767. One more NOP makes it 32768, which a signed 16-bit
  // displacement cannot hold.
  std::string text = "JUMP far\n";
  for (int i = 0; i < 32766; ++i) text += "NOP WA\n";
  EXPECT_EQ(first_error(text + "far: END\n"), "no error");  // 32767 units away: the last in reach
  EXPECT_EQ(first_error(text + "NOP WA\nfar: END\n"),
            "prog.vasm:1:6: error: label 'far' is out of reach: a displacement spans at most "
            "-32768..32767 "
            "units of 4 bytes");
}

TEST(AssemblerErrors, EveryBadLineIsReportedInLineOrder) {
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  EXPECT_EQ(assemble("JUMP missing\nFOO\nNOP WA\nLOAD WA\n", image, errors), -1);
  // Stops the test on another count, as the lines below index three elements.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].Line, 1u);
  EXPECT_EQ(errors[1].Line, 2u);
  EXPECT_EQ(errors[2].Line, 4u);
}

}  // namespace
