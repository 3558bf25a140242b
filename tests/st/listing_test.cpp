// The code the compiler makes for small snippets, pinned as assembly text:
// a change in what it emits shows here as a changed listing, so that it is
// made on purpose.
#include <sstream>

#include "st_support.hpp"

namespace {

using namespace st_test;

// The listing's instructions and labels, without the offset and source
// comments or the size line.
std::string instructions(const std::string& listing) {
  std::istringstream in(listing);
  std::string line, out;
  while (std::getline(in, line)) {
    const std::size_t semi = line.find(';');
    if (semi != std::string::npos) line.erase(semi);
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::size_t last = line.find_last_not_of(' ');
    out += line.substr(first, last - first + 1) + "\n";
  }
  return out;
}

struct ListingCase {
  const char* Name;
  const char* Extra;  // declarations beside the common ones
  const char* Body;
  const char* Expected;
};

constexpr const char* VARS = "i AT %IX0 : BOOL; j AT %IX1 : BOOL; q AT %QX0 : BOOL; r AT %MW100 : INT;"
                             " a AT %MW101 : INT; d AT %MD10 : DINT;";

const ListingCase CASES[] = {
    {"AnAndInsideAnOrGroupGoesThroughAScratchBit", "", "q := (i AND NOT j) OR r > 5;",
     "ASSIGN M1000.0 IF I0 AND NOT I1\n"
     "ASSIGN O0 IF (M1000.0 OR M100 > 5 SIGNED)\n"
     "END\n"},
    {"TheRightHandSideThatIsNotSimpleGoesToAScratchCellFirst", "", "r := a * 3 + a / 2;",
     "LOAD M101\nDIV 2\nSTORE M1000\nLOAD M101\nMUL 3\nADD M1000\nSTORE M100\nEND\n"},
    {"AShortBodyTakesTheConditionAsAGuard", "", "IF a > 5 THEN r := 1; END_IF;",
     "JUMP at_0014 IF NOT M101 > 5 SIGNED\nLOAD 1\nSTORE M100\nat_0014:\nEND\n"},
    {"AWideningLoadsTheWordIntoTheLong", "", "d := a + 1;",
     "LOAD M101\nADD 1\nWORD_TO_LONG WA\nSTORE L10\nEND\n"},
    {"ATimerWithAConstantPresetStoresItOnTheFirstPass", "t : TON;", "t(IN := i, PT := T#1s); q := t.Q;",
     "JUMP at_001C IF NOT U0\nLOAD 0\nSTORE M1000\nLOAD 1000L\nSTORE T0\nat_001C:\n"
     "ASSIGN T0 IF I0\nASSIGN O0 IF I0 AND T0\nEND\n"},
    // Read twice, or copied negated, the block's Q keeps its bit.
    {"ATimerQReadAgainKeepsItsBit", "t : TON;", "t(IN := i, PT := T#1s); q := t.Q; IF t.Q THEN r := 1; END_IF;",
     "JUMP at_001C IF NOT U0\nLOAD 0\nSTORE M1000\nLOAD 1000L\nSTORE T0\nat_001C:\n"
     "ASSIGN T0 IF I0\nASSIGN M1000.0 IF I0 AND T0\nASSIGN O0 IF M1000.0\nLOAD 1 IF M1000.0\nSTORE M100 IF M1000.0\nEND\n"},
    {"ATimerQCopiedNegatedKeepsItsBit", "t : TON;", "t(IN := i, PT := T#1s); q := NOT t.Q;",
     "JUMP at_001C IF NOT U0\nLOAD 0\nSTORE M1000\nLOAD 1000L\nSTORE T0\nat_001C:\n"
     "ASSIGN T0 IF I0\nASSIGN M1000.0 IF I0 AND T0\nASSIGN O0 IF NOT M1000.0\nEND\n"},
    {"TheLastCaseBranchRunsOnIntoTheEnd", "", "CASE a OF 1: r := 1; 2: r := 2; END_CASE;",
     "JUMP at_001C IF M101 = 1 SIGNED\nJUMP at_0028 IF M101 = 2 SIGNED\nJUMP at_0030\nat_001C:\nLOAD 1\nSTORE M100\n"
     "JUMP at_0030\nat_0028:\nLOAD 2\nSTORE M100\nat_0030:\nEND\n"},
    {"AForLoopTestsItsEndBeforeEachRoundAndLeavesBeforeAStepPastIt", "", "FOR a := 1 TO 3 DO r := r + a; END_FOR;",
     "LOAD 1\nSTORE M101\nat_0008:\nJUMP at_0034 IF M101 > 3 SIGNED\nLOAD M100\nADD M101\nSTORE M100\n"
     "JUMP at_0034 IF M101 = 3\nINC M101\nJUMP at_0008\nat_0034:\nEND\n"},
};

TEST(Listing, SnippetsGiveThePinnedCode) {
  for (const ListingCase& c : CASES) {
    SCOPED_TRACE(c.Name);
    const StProgram p = build(std::string("PROGRAM p\nVAR\n") + VARS + c.Extra + "\nEND_VAR\n" + c.Body + "\nEND_PROGRAM\n");
    EXPECT_EQ(instructions(st_listing("t.st", p)), c.Expected);
  }
}

// An own block's input given a located input at the instance's one call
// is read straight from it (the edge test of the input itself); once the
// input is read from outside too, it is stored in the instance's cell.
TEST(Listing, ABlockInputFromALocatedInputIsReadStraightFromIt) {
  const std::string block = "FUNCTION_BLOCK Button\nVAR_INPUT contact : BOOL; END_VAR\nVAR_OUTPUT pressed : BOOL; END_VAR\n"
                            "VAR edge : R_TRIG; END_VAR\nedge(CLK := contact); pressed := edge.Q;\nEND_FUNCTION_BLOCK\n";
  const std::string program = "PROGRAM p\nVAR b : Button; i AT %IX0 : BOOL; q AT %QX0 : BOOL; END_VAR\nb(contact := i);\n";
  StProgram direct = build(block + program + "q := b.pressed;\nEND_PROGRAM\n");
  EXPECT_EQ(instructions(st_listing("t.st", direct)),
            "LOAD 0 IF U0\nSTORE M1000 IF U0\nASSIGN M1000.0 IF RISE I0\nASSIGN O0 IF M1000.0\nEND\n");
  ASSERT_FALSE(direct.Symbols.empty());
  EXPECT_EQ(direct.Symbols[0].Name, "b.contact");
  EXPECT_EQ(direct.Symbols[0].Area, 'I');  // the watch shows the input it reads
  const StProgram stored = build(block + program + "q := b.pressed AND b.contact;\nEND_PROGRAM\n");
  EXPECT_NE(instructions(st_listing("t.st", stored)).find("ASSIGN M1000.0 IF I0\n"), std::string::npos)
      << st_listing("t.st", stored);
}

// An output given to a variable that only this call writes, written by the
// body on every call and never read back, is written by the body straight
// into that variable; one the body reads back (a latch) is still copied.
TEST(Listing, ABlockOutputIsWrittenStraightIntoItsOnlyTarget) {
  const std::string program = "PROGRAM p\nVAR b : Gate; i AT %IX0 : BOOL; j AT %IX1 : BOOL; q AT %QX0 : BOOL; END_VAR\n"
                              "b(a := i, c := j, q => q);\nEND_PROGRAM\n";
  const StProgram plain = build("FUNCTION_BLOCK Gate\nVAR_INPUT a, c : BOOL; END_VAR\nVAR_OUTPUT q : BOOL; END_VAR\n"
                                "q := a AND NOT c;\nEND_FUNCTION_BLOCK\n" + program);
  EXPECT_EQ(instructions(st_listing("t.st", plain)), "ASSIGN O0 IF I0 AND NOT I1\nEND\n");
  const StProgram latch = build("FUNCTION_BLOCK Gate\nVAR_INPUT a, c : BOOL; END_VAR\nVAR_OUTPUT q : BOOL; END_VAR\n"
                                "q := (a OR q) AND NOT c;\nEND_FUNCTION_BLOCK\n" + program);
  EXPECT_NE(instructions(st_listing("t.st", latch)).find("ASSIGN O0 IF M1000.0\n"), std::string::npos)
      << st_listing("t.st", latch);
}

// Code under a condition that is always FALSE is compiled for its errors and
// cut off; labels it placed then lie past the last step, and the passes over
// the steps must take them as the end (found by fuzzing).
TEST(Listing, CodeCompiledForItsErrorsOnlyLeavesNoStep) {
  std::string dropped;
  for (int k = 0; k < 100; ++k) dropped += "r := r + 1; ";
  const StProgram p = build(std::string("PROGRAM p\nVAR\n") + VARS + "t : TON;\nEND_VAR\nt(IN := i, PT := T#1s); q := t.Q;\n"
                            + "IF FALSE THEN CASE a OF 1: " + dropped + "2: r := 3; END_CASE; END_IF;\nEND_PROGRAM\n");
  EXPECT_EQ(instructions(st_listing("t.st", p)),
            "JUMP at_001C IF NOT U0\nLOAD 0\nSTORE M1000\nLOAD 1000L\nSTORE T0\nat_001C:\nASSIGN T0 IF I0\nASSIGN O0 IF I0 AND T0\nEND\n");
}

}  // namespace

