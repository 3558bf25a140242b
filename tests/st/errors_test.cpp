// Programs with faults: the first message of each, every error of a file in
// one run, nothing produced on error, and the warnings.
#include "st_support.hpp"

namespace {

using namespace st_test;

// Compiles small Structured Text programs that are wrong or doubtful and checks the messages they
// give: text, line, column and how many. Two tables pair a source with the start of its expected
// message; one test looks at the first error of each row, the other demands that the row's mistake
// gives a single message. Faulty sources go to compile_st with a fresh StProgram, whose Messages
// are then read; legal ones go through build. Where a message alone does not prove the point, the
// image is run on a controller and its M cells are compared.
struct ErrorCase {
  // Lines and columns count from 1, so the expected line is one more than the number of \n before
  // the fault. Editing a source, even its spacing, can move the position its row expects.
  const char* Source;
  // Holds no file name: the tests put "t.st:" in front before comparing. As only the beginning has
  // to match, a row may stop partway through a long message and leave its ending free to change.
  const char* First;  // "line:column: error: text" begins with this
};

std::string program(const std::string& vars, const std::string& body) {
  return "PROGRAM p\nVAR\n" + vars + "\nEND_VAR\n" + body + "\nEND_PROGRAM\n";
}

// Rows may cause further errors after the first; only that one is compared. Some positions and
// limits worked out: in "n := SUB(n, 1, 2);" the S is column 6, hence 3:6. A fault about something
// absent is placed where the text ends, as 3:1 for a file without a PROGRAM. Eight elements from
// %MW9998 would end at 9998 + 7 = 10005, past 9999. T#50d is 50 * 86,400,000 = 4,320,000,000 ms,
// above 4,294,967,295. A call cycle is reported at the call that closes it: 7:6 is f called from
// g.
const ErrorCase ERRORS[] = {
    {"PROGRAM p\nx := 1;\n", "2:1: error: 'x' is not declared"},
    {"PROGRAM p\nVAR n : INT; END_VAR\nn := SUB(n, 1, 2);\nEND_PROGRAM\n", "3:6: error: SUB takes two inputs, given by position"},
    {"PROGRAM p\nVAR n : INT; END_VAR\nn := ABS(IN := n, q => n);\nEND_PROGRAM\n", "3:16: error: named arguments are for function blocks"},
    {"PROGRAM p\n{{ printf(\"}\"); }}\nEND_PROGRAM\n", "2:1: error: inline code {{ ... }} is another language's"},
    {"FUNCTION_BLOCK f\nEND_FUNCTION_BLOCK\n", "3:1: error: no PROGRAM"},
    // A STRUCT that holds itself, three times (found by fuzzing: its expansion grew as 3^16).
    {"TYPE S : STRUCT a : S; b : S; c : S; END_STRUCT; END_TYPE\nPROGRAM p\nVAR v : S; n : INT; END_VAR\nn := 1;\nEND_PROGRAM\n",
     "3:5: error: STRUCT S holds itself"},
    // Aliases that name each other (found by fuzzing: the search for a type's initial value never ended).
    {"TYPE\n a : b;\n b : a;\nEND_TYPE\nPROGRAM p\nVAR x : a; END_VAR\nx := 1;\nEND_PROGRAM\n",
     "2:6: error: TYPE a is not an elementary type, an enumeration or a name of one"},
    {"PROGRAM p\nVAR a AT %IX0.0 : ARRAY [0..7] OF BOOL; END_VAR\na[1] := TRUE;\nEND_PROGRAM\n",
     "2:10: error: an ARRAY takes cells, not bits"},
    {"PROGRAM p\nVAR a AT %MD4 : ARRAY [0..7] OF BOOL; END_VAR\na[1] := TRUE;\nEND_PROGRAM\n",
     "2:10: error: an ARRAY OF BOOL takes a word an element: locate it on %MW or M"},
    {"PROGRAM p\nVAR a AT %MW9998 : ARRAY [0..7] OF INT; END_VAR\na[1] := 1;\nEND_PROGRAM\n",
     "2:10: error: 'a' has 8 elements from %MW9998: they run past the last cell, 9999"},
    {"PROGRAM p\nVAR a AT %MW10 : ARRAY [0..7] OF DINT; END_VAR\na[1] := 1;\nEND_PROGRAM\n", "2:10: error: DINT needs a long"},
    {"PROGRAM p\nEND_PROGRAM\nPROGRAM q\nEND_PROGRAM\nCONFIGURATION c\nTASK f(INTERVAL := T#10ms);\nTASK s(INTERVAL := T#100ms);\n"
     "PROGRAM a WITH f : p;\nPROGRAM b WITH s : q;\nEND_CONFIGURATION\n",
     "9:9: error: the run-time runs one cycle: b's task runs every 100 ms, another program's every 10 ms"},
    {"PROGRAM p\nVAR_GLOBAL\n g : INT;\nEND_VAR\nEND_PROGRAM\n", "2:1: error: VAR_GLOBAL belongs to a configuration"},
    {"PROGRAM p\nVAR x AT %MW5 : INT; END_VAR\nEND_PROGRAM\nCONFIGURATION c\nPROGRAM a : p;\nPROGRAM b : p;\nEND_CONFIGURATION\n",
     "2:10: error: 'x' has a location, so PROGRAM p runs as one instance only"},
    {"PROGRAM p\nEND_PROGRAM\nCONFIGURATION c\nTASK t(INTERVAL := T#10ms);\nPROGRAM a WITH t : q;\nEND_CONFIGURATION\n",
     "5:20: error: 'q' is not a PROGRAM of these files (p)"},
    {"PROGRAM p\nEND_PROGRAM\nCONFIGURATION c\nPROGRAM a WITH slow : p;\nEND_CONFIGURATION\n", "4:9: error: no TASK named slow"},
    {"PROGRAM p\nVAR n : INT; END_VAR\nEND_PROGRAM\nCONFIGURATION c\nPROGRAM a : p;\nVAR_ACCESS\n  w : a.n : INT READ_WRITE;\n  r : a.n : INT;\nEND_VAR\nEND_CONFIGURATION\n",
     "8:3: error: a READ_ONLY access path cannot be kept"},
    {"PROGRAM p\nVAR_EXTERNAL\n g : DINT;\nEND_VAR\nEND_PROGRAM\nCONFIGURATION c\nVAR_GLOBAL g : INT; END_VAR\nEND_CONFIGURATION\n",
     "3:6: error: 'g' is INT in VAR_GLOBAL, not DINT"},
    {"PROGRAM p\nVAR RETAIN\n b AT %QX1 : BOOL;\nEND_VAR\nb := TRUE;\nEND_PROGRAM\n", "3:2: error: a located BOOL cannot be RETAIN"},
    {"PROGRAM p\nVAR RETAIN\n n : INT := 4;\nEND_VAR\nn := 1;\nEND_PROGRAM\n", "3:13: error: a RETAIN variable keeps its value"},
    {"PROGRAM p\nVAR\n s : STRING;\nEND_VAR\nEND_PROGRAM\n", "3:6: error: STRING is not supported: the run-time has no cells for text"},
    {"PROGRAM p\nVAR\n s : SINT := 200;\nEND_VAR\ns := 1;\nEND_PROGRAM\n", "3:14: error: 200 does not fit SINT (-128..127)"},
    {"PROGRAM p\nVAR\n s : LREAL;\nEND_VAR\nEND_PROGRAM\n", "3:6: error: LREAL needs a 64-bit cell, and the run-time's longs and floats are 32 bits"},
    {"PROGRAM p\nVAR\n x AT %QW3 : INT;\nEND_VAR\nEND_PROGRAM\n", "3:7: error: location %QW3: the run-time's inputs and outputs are bits"},
    {"PROGRAM p\nVAR\n x AT %IX0.8 : BOOL;\nEND_VAR\nEND_PROGRAM\n", "3:7: error: '%IX0.8' is not a location"},
    {"PROGRAM p\nVAR\n x AT %MD3 : INT;\nEND_VAR\nEND_PROGRAM\n", "3:7: error: INT needs a word (%MW, M, C)"},
    {"PROGRAM p\nVAR\n a : INT; b : DINT := 5;\nEND_VAR\na := b;\nEND_PROGRAM\n",
     "5:6: error: implicit conversion of DINT to INT may lose values: write DINT_TO_INT(...)"},
    {"PROGRAM p\nVAR\n a : INT; b : UINT;\nEND_VAR\na := a + b;\nEND_PROGRAM\n", "5:8: error: operands of '+' are INT and UINT"},
    {"PROGRAM p\nVAR\n a : INT := 40000;\nEND_VAR\na := 1;\nEND_PROGRAM\n", "3:13: error: 40000 does not fit INT (-32768..32767)"},
    {"PROGRAM p\nVAR\n x AT %IW3 : INT;\nEND_VAR\nEND_PROGRAM\n", "3:7: error: location %IW3: the run-time's inputs and outputs are bits; a word from or for a field device is a word M"},
    {"PROGRAM p\nVAR\n x AT %MW100 : DINT;\nEND_VAR\nEND_PROGRAM\n", "3:7: error: DINT needs a long (%MD, L)"},
    {"PROGRAM p\nVAR\n x AT %MW0 : INT;\nEND_VAR\nEND_PROGRAM\n", "3:7: error: M0 receives the high word"},
    {"PROGRAM p\nVAR\n x AT %IX2 : BOOL;\nEND_VAR\nx := TRUE;\nEND_PROGRAM\n", "5:1: error: 'x' is an input (I2)"},
    {"PROGRAM p\nVAR\n w : WORD;\nEND_VAR\nw := ROL(w, 1);\nEND_PROGRAM\n", "5:6: error: ROL is not supported"},
    {"PROGRAM p\nVAR\n f : REAL;\nEND_VAR\nf := LN(f);\nEND_PROGRAM\n", "5:6: error: LN cannot be computed"},
    {"PROGRAM p\nVAR\n w : WORD; n : INT;\nEND_VAR\nw := SHL(w, n);\nEND_PROGRAM\n", "5:13: error: SHL needs a constant shift count"},
    {"PROGRAM p\nVAR\n u : UDINT;\nEND_VAR\nu := u / 3;\nEND_PROGRAM\n", "5:8: error: '/' on UDINT cannot be computed"},
    {"PROGRAM p\nVAR\n f : REAL;\nEND_VAR\nf := f ** f;\nEND_PROGRAM\n", "5:11: error: ** needs a constant exponent"},
    {"PROGRAM p\nVAR\n b : BOOL;\nEND_VAR\nWHILE TRUE DO b := TRUE; END_WHILE;\nEND_PROGRAM\n", "5:1: error: WHILE TRUE without EXIT never ends the pass"},
    {"PROGRAM p\nVAR\n b : BOOL;\nEND_VAR\nEXIT;\nEND_PROGRAM\n", "5:1: error: EXIT outside a loop"},
    {"PROGRAM p\nVAR\n t : TON;\nEND_VAR\nt(PT := T#1s);\nEND_PROGRAM\n", "5:1: error: TON call needs IN"},
    {"PROGRAM p\nVAR\n t : TON;\nEND_VAR\nt(IN := TRUE, PT := T#1s, X := 1);\nEND_PROGRAM\n", "5:27: error: TON has no input X"},
    {"PROGRAM p\nVAR\n t : TON; b : BOOL;\nEND_VAR\nb := t.QQ;\nEND_PROGRAM\n", "5:6: error: TON has no output QQ"},
    {"PROGRAM p\nVAR\n i : INT;\nEND_VAR\nIF i THEN i := 1; END_IF;\nEND_PROGRAM\n", "5:4: error: expected a BOOL expression, found INT"},
    {"PROGRAM p\nVAR\n i : INT;\nEND_VAR\ni := 1\nEND_PROGRAM\n", "6:1: error: expected ';' before 'END_PROGRAM'"},
    {"PROGRAM p\nVAR\n i : INT;\nEND_VAR\ni := 16#1G;\nEND_PROGRAM\n", "5:6: error: bad digits in a base-16 literal"},
    {"PROGRAM p\nVAR\n t : TIME;\nEND_VAR\nt := T#5x;\nEND_PROGRAM\n", "5:6: error: time literal: unit 'x' is not d, h, m, s, ms, us or ns"},
    {"PROGRAM p\nVAR\n t : TIME;\nEND_VAR\nt := T#1500us;\nEND_PROGRAM\n", "5:6: error: time literal is not a whole number of milliseconds"},
    {"PROGRAM p\nVAR\n t : TIME;\nEND_VAR\nt := T#0.5ms;\nEND_PROGRAM\n", "5:6: error: time literal is not a whole number of milliseconds"},
    {"PROGRAM p\nVAR\n t : TIME;\nEND_VAR\nt := T#50d;\nEND_PROGRAM\n", "5:6: error: time literal above 4294967295 ms"},
    {"FUNCTION_BLOCK a\nVAR x : b; END_VAR\nEND_FUNCTION_BLOCK\nFUNCTION_BLOCK b\nVAR y : a; END_VAR\nEND_FUNCTION_BLOCK\n"
     "PROGRAM p\nVAR i : a; END_VAR\ni();\nEND_PROGRAM\n", "1:1: error: FUNCTION_BLOCK a holds an instance of itself"},
    {"FUNCTION_BLOCK f\nVAR_INPUT x : INT; END_VAR\nEND_FUNCTION_BLOCK\nPROGRAM p\nVAR i : f; END_VAR\ni(y := 1);\nEND_PROGRAM\n",
     "6:3: error: f has no input Y"},
    {"FUNCTION_BLOCK f\nVAR_IN_OUT x : INT; END_VAR\nx := 1;\nEND_FUNCTION_BLOCK\nPROGRAM p\nVAR i : f; END_VAR\ni();\nEND_PROGRAM\n",
     "7:1: error: f call needs its VAR_IN_OUT x"},
    {"FUNCTION_BLOCK f\nVAR_OUTPUT q : INT; END_VAR\nEND_FUNCTION_BLOCK\nPROGRAM p\nVAR i : f; n : INT; END_VAR\nn := i.r;\nEND_PROGRAM\n",
     "6:6: error: f has no member r"},
    {"TYPE\n  S : STRUCT a : INT; END_STRUCT;\nEND_TYPE\nPROGRAM p\nVAR s : S; n : INT; END_VAR\nn := s.b;\nEND_PROGRAM\n", "6:6: error: S has no member b"},
    {"TYPE\n  S : STRUCT a : INT; END_STRUCT;\nEND_TYPE\nPROGRAM p\nVAR s : S; n : INT; END_VAR\ns := n;\nEND_PROGRAM\n", "6:6: error: a S takes a S variable"},
    {"TYPE\n  S : STRUCT a : INT; END_STRUCT;\nEND_TYPE\nPROGRAM p\nVAR s : S := (b := 1); END_VAR\nEND_PROGRAM\n", "5:20: error: S has no member b"},
    {"PROGRAM p\nVAR n : INT := (a := 1); END_VAR\nEND_PROGRAM\n", "2:16: error: 'n' is not a STRUCT: its initial value is one value"},
    {"TYPE\n  A : (X, Y);\n  B : (Y, Z);\nEND_TYPE\nPROGRAM p\nVAR a : A; END_VAR\na := Y;\nEND_PROGRAM\n", "7:6: error: 'Y' is not declared"},
    {"FUNCTION f : INT\nVAR_INPUT n : INT; END_VAR\nf := g(n);\nEND_FUNCTION\nFUNCTION g : INT\nVAR_INPUT n : INT; END_VAR\ng := f(n - 1);\nEND_FUNCTION\n"
     "PROGRAM p\nVAR r : INT; END_VAR\nr := f(3);\nEND_PROGRAM\n", "7:6: error: FUNCTION f calls itself (f -> g -> f)"},
    {"FUNCTION f : INT\nVAR_INPUT n : INT; END_VAR\nf := n;\nEND_FUNCTION\nPROGRAM p\nVAR r : INT; END_VAR\nr := f(1, 2);\nEND_PROGRAM\n",
     "7:11: error: f takes 1 inputs"},
    {"PROGRAM p\nVAR\n b : BOOL;\nEND_VAR\nb := 2;\nEND_PROGRAM\n", "5:6: error: expected BOOL, found an integer literal"},
    {"PROGRAM p\nVAR\n i : INT;\nEND_VAR\n(* open\nEND_PROGRAM\n", "5:1: error: comment not closed"},
    {"PROGRAM p\nVAR CONSTANT\n k : INT := 3;\nEND_VAR\nk := 4;\nEND_PROGRAM\n", "5:1: error: 'k' is CONSTANT"},
    {"PROGRAM p\nVAR\n i : INT; i : INT;\nEND_VAR\nEND_PROGRAM\n", "3:11: error: 'i' is declared twice"},
    {"PROGRAM p\nVAR\n i : INT;\nEND_VAR\nFOR i := 1 TO 5 BY 0 DO END_FOR;\nEND_PROGRAM\n", "5:20: error: FOR ... BY 0 never ends"},
    {"PROGRAM p\nVAR\n i : INT;\nEND_VAR\nCASE i OF 5..1: i := 0; END_CASE;\nEND_PROGRAM\n", "5:11: error: CASE range 5..1 is empty"},
};

TEST(Errors, FirstMessageOfEachFaultyProgram) {
  for (const ErrorCase& c : ERRORS) {
    StProgram p;
    // EXPECT, not ASSERT, so a row that fails does not hide the results of the rows after it. The
    // source is added to the failure text because a row has no name of its own.
    EXPECT_EQ(compile_st(c.Source, StOptions{}, p), StResult::Errors) << c.Source;
    // A program with errors must leave neither an image nor a map behind, so a caller cannot load
    // half a result.
    EXPECT_TRUE(p.Image.empty());
    EXPECT_TRUE(p.Map.empty());
    std::string first;
    for (const StMessage& m : p.Messages) {
      // Warnings share the list with errors and may stand before them, so they are passed over
      // until the first error is found.
      if (m.Severity != ST_ERROR) continue;
      first = format_message("t.st", m);
      break;
    }
    // rfind with position 0 can match only at index 0, so this asks whether the message starts
    // with the expected text, without searching the rest of it. If the program gave no error,
    // first is still empty and the check fails too.
    EXPECT_EQ(first.rfind(std::string("t.st:") + c.First, 0), 0u) << first << "\n  for\n" << c.Source;
  }
}

// One mistake, one message: no chain of errors after it, and no warning that
// only the mistake caused.
const ErrorCase SINGLE[] = {
    {"PROGRAM IF\nVAR\n x : INT;\nEND_VAR\nx := 1;\nEND_PROGRAM\n", "1:9: error: 'IF' is a keyword: it cannot name the PROGRAM"},
    {"PROGRAM p\nTYPE\n  S : (A, B);\nEND_TYPE\nVAR\n x : INT;\nEND_VAR\nx := 1;\nEND_PROGRAM\n",
     "2:1: error: a TYPE block goes before the PROGRAM, not inside it"},
    {"PROGRAM p\nVAR\n x : INT; y : INT;\nEND_VAR\nx := 1 + ;\ny := x;\nEND_PROGRAM\n", "5:10: error: expected an expression before ';'"},
    {"PROGRAM p\nVAR\n t1 : TON; x : BOOL;\nEND_VAR\nt1.IN := x;\nt1(IN := x, PT := T#1s);\nx := TRUE;\nEND_PROGRAM\n",
     "5:1: error: 't1.IN' is an input: give it in the call, t1(IN := ...)"},
    {"PROGRAM p\nVAR\n x : INT;\nEND_VAR\nIF x = 1 THEN x := 2;\nELSEIF x = 2 THEN x := 3;\nEND_IF;\nEND_PROGRAM\n",
     "6:1: error: ELSEIF is written ELSIF"},
    {"PROGRAM p\nVAR\n x : INT;\nEND_VAR\nIF x = 1 THEN\n  x := 2;\nx := 3;\nEND_PROGRAM\n",
     "5:1: error: IF without END_IF (found 'END_PROGRAM' at line 8)"},
    {"PROGRAM p\nVAR\n MyVar : INT;\nEND_VAR\nMyVar := MyVar + Other;\nEND_PROGRAM\n", "5:18: error: 'Other' is not declared"},
    {"PROGRAM p\nVAR\n x : INT;\nEND_VAR\nx := LEN('it$'s; (x)');\nEND_PROGRAM\n",
     "5:10: error: text in quotes is a STRING value: the run-time has no cells for text"},
    {"PROGRAM p\nVAR\n Lamp : TON;\nEND_VAR\nLamp IN := TRUE);\nEND_PROGRAM\n", "5:6: error: expected ':=' before 'IN'"},
    // Constant indexes are checked where they are written, once each.
    {"PROGRAM p\nVAR\n a : ARRAY [1..3] OF INT;\nEND_VAR\na[1] := a[2] + a[4];\nEND_PROGRAM\n",
     "5:18: error: index 4 is outside the bounds 1..3 of 'a'"},
    {"PROGRAM p\nVAR\n g : ARRAY [0..1, 0..1] OF INT;\nEND_VAR\ng[1, -1] := 2;\nEND_PROGRAM\n",
     "5:6: error: index -1 is outside the bounds 0..1 of 'g'"},
    {"PROGRAM p\nVAR\n a : ARRAY [1..3] OF INT := [1, 2(0), 5];\nEND_VAR\na[1] := 2;\nEND_PROGRAM\n",
     "3:39: error: 'a' has 3 elements: 4 initial values are too many"},
    {"PROGRAM p\nVAR\n g : ARRAY [0..1, 0..1] OF INT;\nEND_VAR\ng[1] := 1;\nEND_PROGRAM\n",
     "5:1: error: 'g' has 2 dimensions: give 2 indexes"},
    {"PROGRAM p\nVAR\n a : ARRAY [1..3] OF BOOL;\nEND_VAR\na[1] := 5;\nEND_PROGRAM\n",
     "5:9: error: expected a BOOL expression, found an integer literal"},
    {"PROGRAM p\nVAR\n a : ARRAY [1..3] OF INT; r : REAL;\nEND_VAR\nr := 1.0;\na[r] := 1;\nEND_PROGRAM\n",
     "6:3: error: an array index is an integer, not REAL"},
    {"PROGRAM p\nVAR\n a : ARRAY [1..3] OF INT; n : INT;\nEND_VAR\na[1] := 1;\nn := a;\nEND_PROGRAM\n",
     "6:6: error: 'a' is an array: name one of its elements, a[...]"},
    {"PROGRAM p\nVAR\n a : ARRAY [1..3] OF INT; b : ARRAY [1..4] OF INT;\nEND_VAR\na[1] := 1;\nb := a;\nEND_PROGRAM\n",
     "6:6: error: 'a' is not an array of the same type and size as 'b'"},
    // Bounds whose product wraps 64 bits, of numbers and of structures.
    {"PROGRAM p\nVAR a : ARRAY [0..4294967295, 0..4294967295] OF INT; END_VAR\nEND_PROGRAM\n",
     "2:49: error: an ARRAY holds at most 10000 elements"},
    {"TYPE S : STRUCT x : INT; END_STRUCT; END_TYPE\nPROGRAM p\nVAR a : ARRAY [0..4294967295, 0..4294967295] OF S; END_VAR\nEND_PROGRAM\n",
     "3:49: error: an ARRAY holds at most 10000 elements"},
    // A block calling the program's instance of itself would expand without end.
    {"FUNCTION_BLOCK f\nVAR n : INT; END_VAR\nm(); n := 1;\nEND_FUNCTION_BLOCK\nPROGRAM p\nVAR m : f; END_VAR\nm();\nEND_PROGRAM\n",
     "3:1: error: 'm' is not an instance of this block: a block calls its own instances"},
    {"PROGRAM t\nVAR n : INT; END_VAR\nt(); n := 1;\nEND_PROGRAM\nPROGRAM u\nEND_PROGRAM\n",
     "3:1: error: 't' is not an instance of this block"},
    {"FUNCTION_BLOCK f\nVAR n : INT; END_VAR\nn := n + 1;\nEND_FUNCTION_BLOCK\nPROGRAM p\nVAR CONSTANT c : f; END_VAR\nc();\nEND_PROGRAM\n",
     "6:14: error: a function block instance cannot be CONSTANT"},
    {"PROGRAM p\nVAR\n t : ARRAY [1..3] OF TON; q : BOOL;\nEND_VAR\nq := t[4].Q;\nEND_PROGRAM\n",
     "5:8: error: index 4 is outside the bounds 1..3 of 't'"},
    {"PROGRAM p\nVAR\n t : ARRAY [1..3] OF TON; q : BOOL;\nEND_VAR\nq := t[1];\nEND_PROGRAM\n",
     "5:6: error: 't' holds block instances: name a member of an element, t[...].Q"},
};

TEST(Errors, OneMessagePerMistake) {
  for (const ErrorCase& c : SINGLE) {
    StProgram p;
    EXPECT_EQ(compile_st(c.Source, StOptions{}, p), StResult::Errors) << c.Source;
    std::vector<std::string> all;
    // Besides errors this collects "never written" warnings, since a broken statement could cause
    // one. In the row with "x := 1 + ;" the only assignment to x is the faulty one; a warning that
    // x is never written would be a second message for the same mistake. Other warnings are not
    // counted.
    for (const StMessage& m : p.Messages)
      if (m.Severity == ST_ERROR || m.Text.find("never written") != std::string::npos) all.push_back(format_message("t.st", m));
    // ASSERT here, because the next line reads all[0], which does not exist if nothing was
    // collected. The price is that the first row with a wrong count ends the test and the later
    // rows are not tried.
    ASSERT_EQ(all.size(), 1u) << messages_of(p) << "  for\n" << c.Source;
    EXPECT_EQ(all[0].rfind(std::string("t.st:") + c.First, 0), 0u) << all[0];
  }
}

TEST(Errors, EveryErrorOfAFileInOneRun) {
  StProgram p;
  const std::string text = program("a : INT; b : BOOL;", "a := b;\nb := a;\nc := 1;\na := 1 +;\nb := TRUE;");
  ASSERT_EQ(compile_st(text, StOptions{}, p), StResult::Errors);
  std::vector<std::uint32_t> lines;
  for (const StMessage& m : p.Messages)
    if (m.Severity == ST_ERROR) lines.push_back(m.Line);
  EXPECT_EQ(lines, (std::vector<std::uint32_t>{5, 6, 7, 8})) << messages_of(p);
}

TEST(Errors, WarningsForWhatIsLegalButLikelyWrong) {
  const StProgram p = build(program("n : INT; unused : INT; d : DINT := 70000; t : TON; never : TP;",
                                    "n := DINT_TO_INT(d);\nt(IN := FALSE, PT := T#1s);\nd := d + 1;"));
  const std::string all = messages_of(p);
  EXPECT_NE(all.find("t.st:3:10: warning: variable 'unused' is never written"), std::string::npos) << all;
  EXPECT_NE(all.find("t.st:5:6: warning: DINT_TO_INT narrows"), std::string::npos) << all;
  EXPECT_NE(all.find("t.st:3:43: warning: TON 't' is never enabled"), std::string::npos) << all;
  EXPECT_NE(all.find("t.st:3:52: warning: TP 'never' is never called"), std::string::npos) << all;
  // Warnings do not stop the compilation: an image is still made.
  EXPECT_FALSE(p.Image.empty());
  // A member of a structure is told of at the variable, not at its type.
  const std::string members = messages_of(build("TYPE P : STRUCT x : INT; y : INT; END_STRUCT; END_TYPE\nPROGRAM p\n"
                                                "VAR a : P; n AT %MW100 : INT; END_VAR\nn := a.x;\nEND_PROGRAM\n"));
  EXPECT_NE(members.find("t.st:3:5: warning: variable 'a.x' is never written"), std::string::npos) << members;
}

// Legal, with a word: a pragma is passed over, a CONSTANT given no value is
// its type's zero, and an input's initial value is not used.
TEST(Errors, PragmaConstantWithoutValueAndInputWithInitialValueAreWarnings) {
  const StProgram p = build("PROGRAM p {attribute 'hide'}\nVAR CONSTANT k : INT; END_VAR\nVAR go AT %IX3 : BOOL := TRUE; n AT %MW100 : INT; END_VAR\n"
                            "IF go THEN n := k + 1; END_IF;\nEND_PROGRAM\n");
  // The whole text is compared, so a fourth message or another order would fail. The last column,
  // 26, is that of the value TRUE and not of the name go, because the value is what gets ignored.
  EXPECT_EQ(messages_of(p), "t.st:1:11: warning: pragma {attribute 'hide'} is ignored\n"
                            "t.st:2:14: warning: CONSTANT 'k' is given no value: it is 0\n"
                            "t.st:3:26: warning: the initial value of 'go' is not used: the input is written from outside\n");
  auto ctx = controller(p.Image);
  cycle(*ctx);
  // Had the initial TRUE been taken, the IF would have run in this first pass and left k + 1 = 1
  // here.
  EXPECT_EQ(ctx->M[100], 0);  // go stays as the outside left it
  input(*ctx, 3, true);
  cycle(*ctx);  // an outside write is seen from the pass after its commit
  cycle(*ctx);
  // Covers the constant as well: n is k + 1, so 1 means that k really is zero.
  EXPECT_EQ(ctx->M[100], 1);
}

TEST(Errors, AllocationSkipsLocatedAndSystemCellsAndReportsAFullRange) {
  StOptions narrow;
  // Both ends of the range belong to it, so four words are on offer: M20 to M23. M21 is a system
  // word and M22 is taken by the located c, which leaves M20 for a and M23 for b.
  narrow.Alloc = {20, 23};  // M21 is the fault code word
  const StProgram p = build(program("a : INT; b : INT; c AT %MW22 : INT;", "a := 1; b := 2; c := 3;"), narrow);
  auto ctx = controller(p.Image);
  cycle(*ctx);
  // The variables are given different values, so each cell shows who lives in it. A variable
  // placed on M21 would make that word 1 or 2 instead of 0.
  EXPECT_EQ(ctx->M[20], 1);
  EXPECT_EQ(ctx->M[21], 0);
  EXPECT_EQ(ctx->M[22], 3);
  EXPECT_EQ(ctx->M[23], 2);
  StProgram full;
  // A range of one cell for two variables: the first takes M100 and the second finds nothing. This
  // must be an error, as sharing the cell or leaving the range would overwrite another value
  // unseen.
  narrow.Alloc = {100, 100};
  ASSERT_EQ(compile_st(program("a : INT; b : INT;", "a := 1; b := 2;"), narrow, full), StResult::Errors);
  EXPECT_NE(messages_of(full).find("no free cell left in M100..M100"), std::string::npos) << messages_of(full);
}

}  // namespace

namespace {

TEST(Errors, ASourcePastTheLimitIsRefusedWhole) {
  StProgram p;
  // Spaces alone make up the bulk, so nothing but the size is wrong with this program. The text
  // around them adds 10 + 13 = 23 bytes, which takes the total just over the limit.
  const std::string text = "PROGRAM p\n" + std::string(ST_MAX_SOURCE_BYTES, ' ') + "\nEND_PROGRAM\n";
  ASSERT_EQ(compile_st(text, StOptions{}, p), StResult::Errors);
  // Exactly one message, and the line below needs it to exist. No single spot is at fault, so its
  // position is the start of the file, 1:1, and its text gives the real size.
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(format_message("t.st", p.Messages[0]),
            "t.st:1:1: error: the sources are " + std::to_string(text.size()) + " bytes: at most 4194304 (4 MiB) are compiled");
}

// Structures of structures multiply their cells: past 10000 the variable is
// refused before its members are made (nine levels of three would be 19,683).
TEST(Errors, AStructureOfTooManyCellsIsRefusedBeforeItIsMade) {
  std::string text = "TYPE\n";
  // Builds a chain in which S1 holds three S2, S2 three S3, and so on down to S9 with three INT.
  // Nine levels are the fewest that pass the limit: eight would give 3^8 = 6561 cells, still under
  // 10000. Each type names one declared after it, so the test also relies on types being usable
  // ahead of their declaration.
  for (int k = 1; k <= 9; ++k) {
    const std::string inner = k < 9 ? "S" + std::to_string(k + 1) : "INT";
    text += "S" + std::to_string(k) + " : STRUCT a : " + inner + "; b : " + inner + "; c : " + inner + "; END_STRUCT;\n";
  }
  text += "END_TYPE\nPROGRAM p\nVAR v : S1; n : INT; END_VAR\nn := 1;\nEND_PROGRAM\n";
  StProgram p;
  ASSERT_EQ(compile_st(text, StOptions{}, p), StResult::Errors);
  EXPECT_NE(messages_of(p).find("t.st:13:9: error: 'v' would take more than 10000 cells"), std::string::npos);
}

}  // namespace
