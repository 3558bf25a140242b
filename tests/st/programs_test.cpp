// Small programs compiled and run in a controller on a manual clock; each
// case names the cells to read after a number of passes and their values.
#include <cstring>

#include "st_support.hpp"

namespace {

using namespace st_test;

// Each table row is wrapped into a whole program, compiled, loaded into a new controller and run
// for its number of passes. Then read_cell fetches the named cells as numbers to compare with the
// row. Results are seen through variables located at fixed cells, since the compiler chooses the
// place of the others. Values and block states last from pass to pass within a row, but nothing
// passes from one row to the next.
struct Expect {
  const char* Cell;  // "M100", "L20", "F10", "O3", "C1"
  double Value;      // words and longs as their signed value, bits 0 or 1
};

struct Case {
  const char* Name;
  const char* Vars;  // declarations inside VAR ... END_VAR
  const char* Body;
  // Some results depend on this count. InitialValuesAtColdStartOnly runs five passes so that 40
  // grows to 45; if the initial value were set again in every pass, it would stay at 41.
  int Passes;
  // The clock moves before each pass, the first one included, so pass 1 already runs at StepMs.
  std::uint32_t StepMs;
  std::vector<Expect> Expected;
};

// The letter picks the memory area and the digits after it are the index. Everything comes back as
// a double so that one comparison serves words, longs, reals and bits.
double read_cell(const RuntimeContext& ctx, const std::string& cell) {
  const int index = std::atoi(cell.c_str() + 1);
  switch (cell[0]) {
    // Words are read as signed whatever type the program declared. A UINT that wraps from 0 to
    // 65535 is therefore expected as -1 in the table.
    case 'M': return static_cast<std::int16_t>(ctx.M[index]);
    case 'C': return static_cast<std::int16_t>(ctx.C[index]);
    case 'L': return static_cast<std::int32_t>(ctx.L[index]);
    case 'F': {
      float f = 0;
      // The cell holds the bit pattern of a float. A cast would convert that pattern as if it were
      // a whole number, so the bits are copied.
      std::memcpy(&f, &ctx.F[index], sizeof f);
      return f;
    }
    case 'O': return on(ctx.O[index]) ? 1 : 0;
    case 'U': return on(ctx.U[index]) ? 1 : 0;
    // No row expects this value, so a mistyped area letter fails the comparison instead of passing
    // as 0.
    default: return -1e9;
  }
}

const Case CASES[] = {
    {"PrecedenceAndUnaryMinus", "r AT %MW100 : INT; s AT %MW101 : INT; a : INT := 7;",
     "r := 2 + 3 * a - -4; s := (2 + 3) * a MOD 4;", 1, 10, {{"M100", 27}, {"M101", 3}}},
    {"WordArithmeticWraps", "r AT %MW100 : INT; u AT %MW101 : UINT; a : INT := 32767;",
     "r := a + 1; u := 0; u := u - 1;", 1, 10, {{"M100", -32768}, {"M101", -1}}},
    {"SignedDivisionAndRemainder", "q AT %MW100 : INT; m AT %MW101 : INT; z AT %MW102 : INT; a : INT := -7; zero : INT;",
     "q := a / 2; m := a MOD 2; z := a / zero;", 1, 10, {{"M100", -3}, {"M101", -1}, {"M102", -7}}},
    {"UnsignedDivision", "q AT %MW100 : UINT; m AT %MW101 : UINT; a : UINT := 65000;",
     "q := a / 10; m := a MOD 7;", 1, 10, {{"M100", 6500}, {"M101", 65000 % 7}}},
    {"LongArithmetic", "r AT %MD100 : DINT; m AT %MD101 : DINT; a : DINT := 100000; w : INT := -3;",
     "r := a * 3 + w; m := a MOD 7;", 1, 10, {{"L100", 299997}, {"L101", 100000 % 7}}},
    {"RealFunctionsAndRounding", "f AT F100 : REAL; i AT %MW100 : INT; j AT %MW101 : INT; t AT %MW102 : INT; x : REAL := 2.5;",
     "f := SQRT(x * 10.0) + ABS(-1.5) ** 2; i := REAL_TO_INT(x); j := REAL_TO_INT(-x); t := TRUNC(-x);", 1, 10,
     {{"F100", 5.0 + 2.25}, {"M100", 3}, {"M101", -3}, {"M102", -2}}},
    {"RealToIntegerRoundsHalfAwayFromZeroAndNothingBelowIt",
     "a AT %MW100 : INT; b AT %MW101 : INT; c AT %MD100 : DINT; d AT %MW102 : UINT; e AT %MW103 : INT; g AT %MD101 : DINT;"
     "x : REAL := 0.49999997; h : REAL := 0.5; big : REAL := 8388607.5;",
     "a := REAL_TO_INT(x); b := REAL_TO_INT(-x); c := REAL_TO_DINT(-x); d := REAL_TO_UINT(x);"
     "e := REAL_TO_INT(-h); g := REAL_TO_DINT(big);", 1, 10,
     {{"M100", 0}, {"M101", 0}, {"L100", 0}, {"M102", 0}, {"M103", -1}, {"L101", 8388608}}},
    {"WideningAndConversions", "d AT %MD100 : DINT; f AT F100 : REAL; g AT F101 : REAL; n AT %MW100 : INT; i : INT := -5; u : UINT := 40000;",
     "d := i; f := i; g := UINT_TO_REAL(u); n := DINT_TO_INT(d * 1000);", 1, 10,
     {{"L100", -5}, {"F100", -5.0}, {"F101", 40000.0}, {"M100", -5000}}},
    {"IntWidensToRealBesideARealLiteral", "f AT F100 : REAL; g AT F101 : REAL; b AT %QX1 : BOOL; c AT %QX2 : BOOL; n : INT := 3;",
     "f := n * 0.5; g := n + 0.25; b := n < 3.5; c := REAL#0.5 >= n;", 1, 10,
     {{"F100", 1.5}, {"F101", 3.25}, {"O1", 1}, {"O2", 0}}},
    {"ByteBitLocationsAndARealInADoubleWord", "a AT %IX1.2 : BOOL; q AT %QX2.7 : BOOL; m AT %MX0.3 : BOOL; old AT %QX5 : BOOL; r AT %MD7 : REAL;",
     "q := TRUE; m := TRUE; old := TRUE; r := 2.5;", 1, 10, {{"O23", 1}, {"U3", 1}, {"O5", 1}, {"F7", 2.5}}},
    {"EightBitTypesWrapWhenStored", "a AT %MW100 : SINT; b AT %MW101 : USINT; c AT %MW102 : BYTE; d AT %MW103 : INT; e AT %MW104 : SINT; s : SINT := 127; u : USINT := 250; i : INT := 300;",
     "a := s + 1; b := u + 10; c := NOT BYTE#16#0F; d := s; e := INT_TO_SINT(i);", 1, 10,
     {{"M100", -128}, {"M101", 4}, {"M102", 0xF0}, {"M103", 127}, {"M104", 44}}},
    {"IfElsifElse", "r AT %MW100 : INT; a : INT := 5;",
     "IF a > 10 THEN r := 1; ELSIF a >= 5 THEN r := 2; ELSE r := 3; END_IF;", 1, 10, {{"M100", 2}}},
    {"CaseListsRangesAndElse", "r AT %MW100 : INT; s AT %MW101 : INT; t AT %MW102 : INT; a : INT := 7;",
     "CASE a OF 1, 2: r := 1; 5..8: r := 2; ELSE r := 3; END_CASE;"
     "CASE a + 10 OF 1: s := 1; 17: s := 9; END_CASE;"
     "CASE -a OF 1..5: t := 1; ELSE t := 4; END_CASE;", 1, 10, {{"M100", 2}, {"M101", 9}, {"M102", 4}}},
    {"ForWithStepAndExit", "s AT %MW100 : INT; t AT %MW101 : INT; i : INT;",
     "s := 0; FOR i := 10 TO 1 BY -3 DO s := s + i; END_FOR;"
     "t := 0; FOR i := 1 TO 100 DO IF i > 4 THEN EXIT; END_IF; t := t + i; END_FOR;", 1, 10,
     {{"M100", 10 + 7 + 4 + 1}, {"M101", 10}}},
    {"ForRunsExactlyItsRoundsAtTheEndsOfItsType",
     "a AT %MW100 : INT; b AT %MW101 : INT; c AT %MW102 : INT; d AT %MW103 : INT; e AT %MW104 : INT; f AT %MW105 : INT; g AT %MW106 : INT;"
     "i : INT; di : DINT; u : UINT; top : INT := 32767;",
     "FOR i := 32760 TO 32767 DO a := a + 1; END_FOR; FOR i := -32760 TO -32768 BY -1 DO b := b + 1; END_FOR;"
     "FOR di := 2147483640 TO 2147483647 DO c := c + 1; END_FOR; FOR u := 65530 TO 65535 DO d := d + 1; END_FOR;"
     "FOR i := 0 TO 32765 BY 10 DO e := e + 1; END_FOR; FOR u := 65530 TO 65535 BY 4 DO f := f + 1; END_FOR;"
     "FOR i := 32700 TO top BY 30 DO g := g + 1; END_FOR;", 1, 10,
     {{"M100", 8}, {"M101", 9}, {"M102", 8}, {"M103", 6}, {"M104", 3277}, {"M105", 2}, {"M106", 3}}},
    {"WhileAndRepeat", "n AT %MW100 : INT; k AT %MW101 : INT;",
     "n := 1; WHILE n < 1000 DO n := n * 3; END_WHILE; k := 0; REPEAT k := k + 2; UNTIL k >= 7 END_REPEAT;", 1, 10,
     {{"M100", 2187}, {"M101", 8}}},
    {"ReturnEndsThePass", "a AT %MW100 : INT; b AT %MW101 : INT;",
     "a := 1; IF a = 1 THEN RETURN; END_IF; b := 5;", 1, 10, {{"M100", 1}, {"M101", 0}}},
    {"BooleanLogicInAnyShape", "q AT %QX1 : BOOL; r AT %QX2 : BOOL; s AT %QX3 : BOOL; t AT %QX4 : BOOL; a : BOOL := TRUE; b : BOOL; c : BOOL := TRUE; d : BOOL;",
     "q := (a AND b) OR (c AND NOT d); r := a XOR c; s := NOT ((a OR b) AND (c OR d)); t := (a = c) AND (b <> a);", 1, 10,
     {{"O1", 1}, {"O2", 0}, {"O3", 0}, {"O4", 1}}},
    {"BitwiseOnWords", "w AT %MW100 : WORD; x AT %MW101 : WORD; y AT %MW102 : WORD; z AT %MD100 : DWORD; a : WORD := 16#00F0;",
     "w := NOT a; x := SHL(a, 4) OR 2#1; y := SHR(WORD#16#8000, 15) XOR a; z := SHR(DWORD#16#80000000, 31);", 1, 10,
     {{"M100", static_cast<std::int16_t>(0xFF0F)}, {"M101", 0x0F01}, {"M102", 0xF1}, {"L100", 1}}},
    {"MinMaxLimitSel", "a AT %MW100 : INT; b AT %MW101 : INT; c AT %MW102 : INT; d AT %MW103 : INT; g : BOOL := TRUE; x : INT := -20;",
     "a := MIN(5, x, 3); b := MAX(x * 2, -50); c := LIMIT(-10, x, 10); d := SEL(g, 1, 2);", 1, 10,
     {{"M100", -20}, {"M101", -40}, {"M102", -10}, {"M103", 2}}},
    {"LimitWithItsBoundsCrossedGivesMx", "a AT %MW100 : UINT; b AT %MW101 : INT; c AT %MD100 : UDINT; f AT F100 : REAL; u : UINT := 3; i : INT := 3; d : UDINT := 3; r : REAL := 3.0;",
     "a := LIMIT(9, u, 7); b := LIMIT(9, i, 7); c := LIMIT(9, d, 7); f := LIMIT(9.0, r, 7.0);", 1, 10,
     {{"M100", 7}, {"M101", 7}, {"L100", 7}, {"F100", 7}}},
    {"LocationsWrittenInStatements", "n : INT;",
     "%MX100.3 := TRUE; IF %MX100.3 AND NOT %IX2 THEN %MW101 := %MW101 + 2; %QX1 := TRUE; END_IF; %MD30 := INT_TO_DINT(%MW101) * 70000;",
     2, 10, {{"U803", 1}, {"M101", 4}, {"O1", 1}, {"L30", 280000}}},  // %MX100.3 is U803
    // Declared without a name, a location is named by itself, with its type and value.
    {"LocationsDeclaredWithoutAName", "AT %IX0.2 : BOOL; AT %MW101 : INT := 5; AT %QX0.1 : BOOL;",
     "%QX0.1 := NOT %IX0.2; %MW101 := %MW101 + 2;", 2, 10, {{"O1", 1}, {"M101", 9}}},
    {"OperatorsWrittenAsFunctions", "a AT %MW100 : INT; b AT %MW101 : INT; c AT %MW102 : INT; q AT %QX1 : BOOL; x : INT := 5;",
     "a := ADD(x, 2, 3) - SUB(10, 4); b := MUL(2, 3, DIV(9, 2)) + MOD(x, 3); c := REAL_TO_INT(EXPT(2, 3));"
     "q := AND(OR(FALSE, x > 1), XOR(TRUE, x < 0));", 1, 10, {{"M100", 4}, {"M101", 26}, {"M102", 8}, {"O1", 1}}},
    {"AbsOnAllTypes", "a AT %MW100 : INT; b AT %MD100 : DINT; x : INT := -9; y : DINT := -70000;",
     "a := ABS(x); b := ABS(y);", 1, 10, {{"M100", 9}, {"L100", 70000}}},
    {"InitialValuesAtColdStartOnly", "n AT %MW100 : INT; k : INT := 40; located AT %MW101 : INT := 3;",
     "k := k + 1; n := k; located := located + 1;", 5, 10, {{"M100", 45}, {"M101", 8}}},
    {"TonTofTpOnTheManualClock", "q1 AT %QX1 : BOOL; q2 AT %QX2 : BOOL; q3 AT %QX3 : BOOL; e AT %MD100 : TIME; n : INT; t1 : TON; t2 : TOF; t3 : TP;",
     "n := n + 1; t1(IN := TRUE, PT := T#1s, Q => q1, ET => e); t2(IN := n < 3, PT := T#500ms, Q => q2); t3(IN := n > 1, PT := T#300ms, Q => q3);",
     8, 100, {{"O1", 0}, {"O2", 0}, {"O3", 0}, {"L100", 600}}},
    {"TonElapses", "q1 AT %QX1 : BOOL; q2 AT %QX2 : BOOL; n : INT; t1 : TON; t2 : TOF;",
     "n := n + 1; t1(IN := TRUE, PT := T#1s, Q => q1); t2(IN := n < 3, PT := T#500ms, Q => q2);", 14, 100,
     {{"O1", 1}, {"O2", 0}}},
    {"CountersCountEdges", "c1 AT %MW100 : INT; c2 AT %MW101 : INT; c3 AT %MW102 : INT; up AT %QX1 : BOOL; pulse : BOOL; u : CTU; d : CTD; ud : CTUD; n : INT;",
     "n := n + 1; pulse := NOT pulse; u(CU := pulse, R := n = 3, PV := 2, Q => up, CV => c1);"
     "d(CD := pulse, LD := n = 1, PV := 10, CV => c2); ud(CU := pulse, CD := FALSE, PV := 5, CV => c3);", 9, 10,
     {{"M100", 3}, {"O1", 1}, {"M101", 6}, {"M102", 5}}},
    // A call without PT keeps the last PT given; never given, PT is T#0s.
    {"TimerCallWithoutPtKeepsTheLastOne", "q1 AT %QX1 : BOOL; q2 AT %QX2 : BOOL; n : INT; p : TIME := T#300ms; t1 : TON; t2 : TON;",
     "n := n + 1; IF n = 1 THEN t1(IN := FALSE, PT := p); ELSE t1(IN := TRUE, Q => q1); END_IF; t2(IN := TRUE, Q => q2);", 4, 100,
     {{"O1", 0}, {"O2", 1}}},
    {"TimerCallWithoutPtElapses", "q1 AT %QX1 : BOOL; n : INT; p : TIME := T#300ms; t1 : TON;",
     "n := n + 1; IF n = 1 THEN t1(IN := FALSE, PT := p); ELSE t1(IN := TRUE, Q => q1); END_IF;", 6, 100,
     {{"O1", 1}}},
    {"TofElapsesOnlyOnceItsInputHasFallen", "e AT %MD100 : TIME; f AT %MD101 : TIME; n : INT; t1 : TOF; t2 : TOF;",
     "n := n + 1; t1(IN := FALSE, PT := T#500ms, ET => e); t2(IN := n = 2, PT := T#500ms, ET => f);", 5, 100,
     {{"L100", 0}, {"L101", 200}}},
    {"BlockInputsAreTakenBeforeTheCall",
     "a AT %MW100 : INT; b AT %MW101 : INT; c AT %MW102 : INT; rs1 : RS; sr1 : SR; rt : R_TRIG;",
     "rs1(S := TRUE, R1 := rs1.Q1); IF rs1.Q1 THEN a := a + 1; END_IF;"
     "sr1(S1 := NOT sr1.Q1, R := sr1.Q1); IF sr1.Q1 THEN b := b + 1; END_IF;"
     "rt(CLK := NOT rt.Q); IF rt.Q THEN c := c + 1; END_IF;", 6, 10,
     {{"M100", 3}, {"M101", 3}, {"M102", 3}}},
    {"CtudLeavesItsCountWhenBothInputsRise", "c AT %MW100 : INT; d AT %MW101 : INT; pulse : BOOL; late : BOOL; ud : CTUD; ud2 : CTUD;",
     "late := pulse; pulse := NOT pulse; ud(CU := pulse, CD := pulse, PV := 5, CV => c);"
     "ud2(CU := pulse, CD := late AND FALSE, PV := 5, CV => d);", 6, 10,
     {{"M100", 0}, {"M101", 3}}},
    {"TriggersAndLatches", "r AT %MW100 : INT; f AT %MW101 : INT; s AT %QX1 : BOOL; x AT %QX2 : BOOL; n : INT; b : BOOL; rt : R_TRIG; ft : F_TRIG; sr1 : SR; rs1 : RS;",
     "n := n + 1; b := n MOD 3 = 0; rt(CLK := b); ft(CLK := b); IF rt.Q THEN r := r + 1; END_IF; IF ft.Q THEN f := f + 1; END_IF;"
     "sr1(S1 := n = 2, R := TRUE, Q1 => s); rs1(S := n = 2, R1 := n = 4, Q1 => x);", 7, 10,
     {{"M100", 2}, {"M101", 2}, {"O1", 0}, {"O2", 0}}},
    {"BodiesThatChangeTheirOwnCondition", "x AT %MW100 : INT; y AT %MW101 : INT; b AT %QX1 : BOOL; c AT %QX2 : BOOL; s AT %MW102 : INT; k : INT := 1;",
     "x := 1; IF x < 5 THEN x := x + 10; y := x; END_IF; IF NOT b THEN b := TRUE; c := NOT b; END_IF;"
     "CASE k OF 1: k := 2; s := 10; 2: s := 20; END_CASE;", 1, 10,
     {{"M100", 11}, {"M101", 11}, {"O1", 1}, {"O2", 0}, {"M102", 10}}},
    {"NestedBlocksAndBitsInLoops", "n AT %MW100 : INT; odd AT %MW101 : INT; i : INT; j : INT; flip : BOOL;",
     "n := 0; odd := 0; FOR i := 1 TO 4 DO FOR j := i TO 4 DO IF (i + j) MOD 2 = 1 THEN n := n + 1; END_IF; END_FOR;"
     " flip := NOT flip; IF flip THEN odd := odd + i; END_IF; END_FOR;", 1, 10, {{"M100", 4}, {"M101", 4}}},
    {"ConstantsFold", "r AT %MW100 : INT; t AT %MD100 : TIME; u AT %MD101 : TIME; k : INT;",
     "r := LIMIT_VALUE * 2 - 1; t := T#1m30s + T#250ms; u := T#2000us + T#3000000ns + T#1.5s + T#1d_1ms; k := r;", 1, 10,
     {{"M100", 199}, {"L100", 90250}, {"L101", 5 + 1500 + 86400001}}},
    {"BoolTakesOneAndZero", "a AT %QX1 : BOOL; b AT %QX2 : BOOL := 1; c : BOOL := 0;",
     "a := 1; IF c THEN b := 0; END_IF;", 1, 10, {{"O1", 1}, {"O2", 1}}},
    // CONTINUE goes on to the step and the end test of its own loop.
    {"ContinueSkipsTheRestOfTheRound",
     "f AT %MW100 : INT; w AT %MW101 : INT; r AT %MW102 : INT; i : INT; j : INT; k : INT;",
     "FOR i := 1 TO 10 DO IF i MOD 2 = 0 THEN CONTINUE; END_IF; f := f + i; END_FOR;"
     "WHILE j < 10 DO j := j + 1; IF j > 3 THEN CONTINUE; END_IF; w := w + 1; END_WHILE;"
     "REPEAT k := k + 1; IF k = 2 THEN CONTINUE; END_IF; r := r + k; UNTIL k >= 4 END_REPEAT;",
     1, 10, {{"M100", 25}, {"M101", 3}, {"M102", 8}}},
    // Names that only start like a variable block begin statements.
    // Elements read and written by computed indexes: a sum over a FOR loop,
    // a 2-D table filled row by row (negative bounds, the last index fastest),
    // REAL and DINT elements, and a narrow element wrapped when stored.
    {"ArraysIndexedByExpressions",
     "a : ARRAY [1..5] OF INT := [10, 2(7), 3]; m : ARRAY [0..2, -1..1] OF DINT; r : ARRAY [1..3] OF REAL := [3(1.5)];"
     "b : ARRAY [1..2] OF SINT; s AT %MW100 : INT; last AT %MW101 : INT; n AT %MW102 : SINT; x AT %MD100 : DINT;"
     "y AT %MD101 : DINT; f AT F100 : REAL; i : INT; j : INT; u : UINT := 2; k : DINT := 3;",
     "s := 0; FOR i := 1 TO 5 DO s := s + a[i]; END_FOR;"
     "FOR i := 0 TO 2 DO FOR j := -1 TO 1 DO m[i, j] := i * 10 + j; END_FOR; END_FOR;"
     "x := m[2, -1]; i := 1; j := 0; y := m[i + 1, j] + m[0, 1];"
     "r[u] := r[u - 1] * 2.0 + r[k]; f := r[2]; a[u + 3] := a[u] + a[1]; last := a[5];"
     "b[u] := SINT#127; b[u] := b[u] + 1; n := b[k - 1];", 1, 10,
     {{"M100", 27}, {"L100", 19}, {"L101", 21}, {"F100", 4.5}, {"M101", 17}, {"M102", -128}}},
    // A whole array copied onto one of the same type and size, other bounds.
    {"WholeArrayCopies", "a : ARRAY [1..3] OF INT := [4, 5, 6]; b : ARRAY [0..2] OF INT; g : ARRAY [1..2, 1..2] OF REAL := [1.0, 2.0, 3.0, 4.0];"
     "h : ARRAY [0..1, 5..6] OF REAL; x AT %MW100 : INT; y AT %MW101 : INT; f AT F100 : REAL;",
     "b := a; a[1] := 0; x := b[0]; y := b[2]; h := g; f := h[1, 5];", 1, 10, {{"M100", 4}, {"M101", 6}, {"F100", 3.0}}},
    {"NamesThatStartLikeVarBlocks", "Var1 AT %MW100 : INT; Variant AT %MW101 : INT; VAR_X AT %MW102 : INT;",
     "Var1 := Var1 + 1; Variant := 2; VAR_X := 3;", 1, 10, {{"M100", 1}, {"M101", 2}, {"M102", 3}}},
};

TEST(Programs, GiveTheirValuesAfterThePasses) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.Name);
    std::string text = std::string("PROGRAM t\nVAR\n") + c.Vars + "\nEND_VAR\n";
    // Vars is pasted into a plain VAR block, so the constant needs a block of its own. With it,
    // 100 * 2 - 1 gives 199, and 1m30s plus 250ms gives 90250 milliseconds.
    if (std::strcmp(c.Name, "ConstantsFold") == 0) text += "VAR CONSTANT LIMIT_VALUE : INT := 100; END_VAR\n";
    text += std::string(c.Body) + "\nEND_PROGRAM\n";
    const StProgram p = build(text);
    // build() has already recorded the failure. Skipping only this row lets the rest of the table
    // still run.
    if (p.Image.empty()) continue;
    // A new controller for each row starts with its clock at 0, so neither cells nor timers left
    // by an earlier row can affect the result.
    auto ctx = controller(p.Image);
    // Edges need several passes. In CountersCountEdges pulse rises in passes 1, 3, 5, 7 and 9. The
    // up counter is reset in pass 3 and then counts three, the down counter is loaded with 10 in
    // pass 1 and drops to 6, and the third counts all five. In TonElapses the last of 14 passes
    // runs at 1400 ms, past the 1 s of t1; t2 loses its input in pass 3 and its 500 ms are long
    // over.
    for (int i = 0; i < c.Passes; ++i) cycle(*ctx, c.StepMs);
    // The comparison is made in float with a tolerance of four units in the last place. Whole
    // numbers up to about two million are still told apart exactly, and the largest in the table
    // is 299997; a much larger long would need an exact comparison.
    for (const Expect& e : c.Expected)
      EXPECT_FLOAT_EQ(read_cell(*ctx, e.Cell), e.Value) << e.Cell << "\n" << st_listing("t.st", p);
  }
}

}  // namespace

namespace {

// Each expression is stored twice: once folded by the compiler (constants
// only), once computed by the run-time (the same constants held in
// variables); the two cells must hold the same bits.
struct FoldCase {
  const char* Type;
  const char* Folded;
  const char* Computed;  // over a, b, which hold the constants' values
  const char* A;
  const char* B;
};

const FoldCase FOLDS[] = {
    {"WORD", "WORD#16#8000 * 2", "a * 2", "WORD#16#8000", "WORD#0"},
    {"WORD", "NOT WORD#16#8000", "NOT a", "WORD#16#8000", "WORD#0"},
    {"INT", "-INT#-32768", "-a", "INT#-32768", "0"},
    {"INT", "INT#32767 + 1", "a + 1", "32767", "0"},
    {"INT", "INT#-32768 / -1", "a / b", "-32768", "-1"},
    {"DINT", "-DINT#-2147483648", "-a", "DINT#-2147483648", "0"},
    {"DINT", "DINT#2147483647 * 2", "a * 2", "2147483647", "0"},
    {"UINT", "UINT#0 - 1", "a - 1", "0", "0"},
    {"REAL", "3.0E-3 * 2.5", "a * b", "3.0E-3", "2.5"},
    {"REAL", "1.5E3 / 1.0E-7", "a / b", "1.5E3", "1.0E-7"},
    {"REAL", "0.1 + 0.2 - 0.3", "a + b - 0.3", "0.1", "0.2"},
};

TEST(Programs, FoldedConstantsHoldWhatTheRunTimeComputes) {
  for (const FoldCase& c : FOLDS) {
    SCOPED_TRACE(c.Folded);
    const std::string t = c.Type;
    const bool real = t == "REAL", wide = t == "DINT";
    const std::string at = real ? "F" : wide ? "%MD" : "%MW";
    const std::string text = "PROGRAM p\nVAR\n x AT " + at + "100 : " + t + "; y AT " + at + "101 : " + t
                             + "; same AT %QX1 : BOOL; a : " + t + " := " + c.A + "; b : " + t + " := " + c.B
                             + ";\nEND_VAR\nx := " + c.Folded + ";\ny := " + c.Computed + ";\nsame := "
                             + c.Folded + " = " + c.Computed + ";\nEND_PROGRAM\n";
    const StProgram p = build(text);
    if (p.Image.empty()) continue;
    auto ctx = controller(p.Image);
    cycle(*ctx);
    if (real) EXPECT_EQ(ctx->F[100], ctx->F[101]) << st_listing("t.st", p);
    else if (wide) EXPECT_EQ(ctx->L[100], ctx->L[101]) << st_listing("t.st", p);
    else EXPECT_EQ(ctx->M[100], ctx->M[101]) << st_listing("t.st", p);
    EXPECT_TRUE(on(ctx->O[1])) << st_listing("t.st", p);
  }
}

}  // namespace

namespace {

// A program with parameter sections and the configuration that runs it:
// the globals are the program's cells, VAR_TEMP starts every pass afresh,
// and the task's INTERVAL is the cycle the image wants.
TEST(Programs, ParametersAndTheirConfiguration) {
  StProgram p;
  const std::string program =
      "PROGRAM Main\nVAR_INPUT go : BOOL := TRUE; END_VAR\nVAR_OUTPUT count AT %MW100 : INT; END_VAR\n"
      "VAR_IN_OUT shared AT %MW101 : INT; END_VAR\nVAR_EXTERNAL limit : INT; END_VAR\n"
      "VAR_TEMP t : INT := 4; flag : BOOL; END_VAR\n"
      "t := t + 1; IF flag THEN count := 1000; END_IF; flag := TRUE;\n"
      "IF go AND count < limit THEN count := count + t; END_IF; shared := limit;\nEND_PROGRAM\n";
  const std::string configuration =
      "CONFIGURATION Cell\n  VAR_GLOBAL limit : INT := 12; END_VAR\n  RESOURCE Cpu ON PLC\n"
      "    TASK cyclic(INTERVAL := T#20ms, PRIORITY := 1);\n    PROGRAM run WITH cyclic : Main;\n"
      "  END_RESOURCE\n  VAR_ACCESS watched : run.count : INT READ_WRITE; END_VAR\nEND_CONFIGURATION\n";
  ASSERT_EQ(compile_st_files({program, configuration}, StOptions{}, p), StResult::Ok) << messages_of(p);
  EXPECT_EQ(p.CycleMs, 20);
  ASSERT_EQ(p.Messages.size(), 2u);
  EXPECT_EQ(p.Messages[0].File, 1);
  EXPECT_EQ(format_message("cell.st", p.Messages[0]),
            "cell.st:4:10: note: the task runs every 20 ms: start the run-time with -CYCLE=20");
  EXPECT_EQ(format_message("cell.st", p.Messages[1]).rfind("cell.st:7:3: warning: VAR_ACCESS is passed over", 0), 0u);
  auto ctx = controller(p.Image);
  for (int i = 0; i < 4; ++i) cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 15);  // 5 a pass, while below 12
  EXPECT_EQ(ctx->M[101], 12);
}

// Several PROGRAMs: each instance keeps its own cells, they run in the
// configuration's order, a global joins them, and the symbols name them.
TEST(Programs, SeveralProgramInstancesRunInTheConfigurationsOrder) {
  const std::string source =
      "PROGRAM Count\nVAR_INPUT step : INT := 1; END_VAR\nVAR_OUTPUT n : INT; END_VAR\nVAR_EXTERNAL total : INT; END_VAR\n"
      "n := n + step; total := total + n;\nEND_PROGRAM\n"
      "PROGRAM Report\nVAR_EXTERNAL total : INT; END_VAR\nVAR seen AT %MW100 : INT; END_VAR\nseen := total;\nEND_PROGRAM\n"
      "CONFIGURATION Cell\n  VAR_GLOBAL total : INT; END_VAR\n  TASK t(INTERVAL := T#10ms);\n"
      "  PROGRAM last WITH t : Report;\n  PROGRAM One WITH t : Count;\n  PROGRAM two WITH t : Count;\nEND_CONFIGURATION\n";
  StProgram p;
  ASSERT_EQ(compile_st(source, StOptions{}, p), StResult::Ok) << messages_of(p);
  EXPECT_EQ(p.Name, "Cell");
  EXPECT_EQ(p.CycleMs, 10);
  std::vector<std::string> names;
  for (const StSymbol& s : p.Symbols) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"total", "last.seen", "One.step", "One.n", "two.step", "two.n"}));
  auto ctx = controller(p.Image);
  cycle(*ctx);
  cycle(*ctx);
  // "last" runs first: it sees the total of the pass before.
  // total: 0 -> 2 (1 + 1) -> 6 (2 + 2).
  EXPECT_EQ(ctx->M[100], 2);
  EXPECT_EQ(ctx->M[p.Symbols[0].Index], 6);
  EXPECT_EQ(ctx->M[p.Symbols[3].Index], 2);
  EXPECT_EQ(ctx->M[p.Symbols[5].Index], 2);
}

// A list of globals outside any configuration, and a TYPE block whose last
// STRUCT ends without its ';', as many tools write them.
TEST(Programs, GlobalsOutsideAConfigurationAndAStructEndingItsTypeBlock) {
  const StProgram p = build("TYPE Limits : STRUCT low : INT := 2; high : INT := 9; END_STRUCT END_TYPE\n"
                            "VAR_GLOBAL band : Limits; END_VAR\n"
                            "PROGRAM main\nVAR_EXTERNAL band : Limits; END_VAR\nVAR n AT %MW100 : INT; END_VAR\n"
                            "n := band.high - band.low;\nEND_PROGRAM\n");
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 7);
}

// Without a configuration every PROGRAM runs, in the order of the files.
TEST(Programs, EveryProgramRunsWithoutAConfiguration) {
  StProgram p;
  ASSERT_EQ(compile_st_files({"PROGRAM a\nVAR x AT %MW100 : INT; END_VAR\nx := 5;\nEND_PROGRAM\n",
                              "PROGRAM b\nVAR x AT %MW100 : INT; y AT %MW101 : INT; END_VAR\ny := x + 1;\nEND_PROGRAM\n"},
                             StOptions{}, p),
            StResult::Ok)
      << messages_of(p);
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[101], 6);
}

TEST(Programs, EachFileReportsItsOwnLines) {
  StProgram p;
  // A comment left open ends with its file: the next file is read whole.
  const std::string bad = "PROGRAM p\nVAR\n x : INT;\nEND_VAR\nx := y;\n(* left open\n";
  const std::string good = "CONFIGURATION c\nPROGRAM a : q;\nEND_CONFIGURATION\n";
  ASSERT_EQ(compile_st_files({bad, good}, StOptions{}, p), StResult::Errors);
  std::vector<std::string> seen;
  for (const StMessage& m : p.Messages) seen.push_back(std::to_string(m.File) + ":" + format_message("f", m));
  EXPECT_EQ(seen, (std::vector<std::string>{"0:f:5:6: error: 'y' is not declared",
                                            "0:f:6:1: error: comment not closed: '(*' without '*)'",
                                            "1:f:1:1: error: expected END_PROGRAM before 'CONFIGURATION'",
                                            "1:f:2:13: error: 'q' is not a PROGRAM of these files (p)"}))
      << messages_of(p);
}

}  // namespace

namespace {

// Own function blocks: each instance keeps its own cells, nested instances
// and the standard blocks inside included; inputs not given keep their last
// value; an in-out is the caller's variable; a RETURN ends only the call.
TEST(Programs, OwnBlocksKeepACellSetPerInstance) {
  const std::string text = R"(
FUNCTION_BLOCK Counter
VAR_INPUT step : INT := 1; pulse : BOOL; END_VAR
VAR_OUTPUT total : INT; END_VAR
VAR edge : R_TRIG; END_VAR
  edge(CLK := pulse);
  IF NOT edge.Q THEN RETURN; END_IF;
  total := total + step;
END_FUNCTION_BLOCK

FUNCTION_BLOCK Pair
VAR_INPUT pulse : BOOL; END_VAR
VAR_IN_OUT sum : INT; END_VAR
VAR_OUTPUT both : INT; END_VAR
VAR_TEMP twice : INT; END_VAR
VAR low : Counter; high : Counter; END_VAR
  high.step := 10;
  low(pulse := pulse);
  high(pulse := pulse, total => both);
  twice := twice + 2;
  sum := sum + low.total + twice;
END_FUNCTION_BLOCK

PROGRAM Main
VAR
  p1 : Pair; p2 : Pair;
  a AT %MW100 : INT; b AT %MW101 : INT; s AT %MW102 : INT; t AT %MW103 : INT;
  n : INT; tick : BOOL;
END_VAR
  n := n + 1; tick := NOT tick;
  s := 0;
  p1(pulse := tick, sum := s, both => a);
  p2(pulse := n = 2, sum := t);
  b := p2.both;
END_PROGRAM
)";
  const StProgram p = build(text);
  ASSERT_FALSE(p.Image.empty());
  auto ctx = controller(p.Image);
  for (int i = 0; i < 5; ++i) cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 30);           // p1.high: three rising ticks of 10
  EXPECT_EQ(ctx->M[101], 10);           // p2.high: one pulse
  EXPECT_EQ(ctx->M[102], 3 + 2);        // p1.low.total and a temporary that starts at 0 every call
  EXPECT_EQ(static_cast<std::int16_t>(ctx->M[103]), 1 * 4 + 2 * 5);  // t accumulates p2.low.total (1 from pass 2) and 2 a pass
  bool named = false;
  for (const StSymbol& s : p.Symbols) named |= s.Name == "p2.low.total";
  EXPECT_TRUE(named);
}

}  // namespace

namespace {

// An enumeration drives a sequence: values counted on from the last one
// given, named bare or with their type, CASE on them (typed labels after
// the first branch too); a subrange and an
// alias of it take the type's initial value.
TEST(Programs, EnumerationsSubrangesAndAliases) {
  const std::string text = R"(
TYPE
  Step : (Idle, Filling := 5, Heating, Draining);
  Percent : INT (0..100) := 50;
  Level : Percent;
END_TYPE
PROGRAM seq
VAR
  s : Step; first : Step := Step#Heating; l : Level;
  code AT %MW100 : INT; seen AT %MW101 : INT; lv AT %MW102 : INT;
END_VAR
  CASE s OF
    Idle: s := Filling;
    Step#Filling: s := Step#Heating;
    Step#Heating: s := Draining;
  ELSE
    s := Idle;
  END_CASE;
  code := s;
  IF s = Draining THEN seen := seen + 1; END_IF;
  lv := l;
  first := Idle;
END_PROGRAM
)";
  const StProgram p = build(text);
  ASSERT_FALSE(p.Image.empty());
  auto ctx = controller(p.Image);
  for (int i = 0; i < 3; ++i) cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 7);  // Idle, Filling (5), Heating (6), then Draining (7)
  EXPECT_EQ(ctx->M[101], 1);
  EXPECT_EQ(ctx->M[102], 50);
  for (int i = 0; i < 2; ++i) cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 5);  // past Draining: Idle, then Filling again
}

}  // namespace

namespace {

// Own functions in expressions: nested calls, named and positional inputs,
// defaults, an output taken with =>, an in-out, a local that starts afresh at every call, and a
// function in a WHILE condition computed again at every round.
TEST(Programs, OwnFunctionsInExpressions) {
  const std::string text = R"(
FUNCTION Clamp : INT
VAR_INPUT v : INT; lo : INT := -10; hi : INT := 10; END_VAR
VAR calls : INT; END_VAR
  calls := calls + 1;
  Clamp := v;
  IF v < lo THEN Clamp := lo; RETURN; END_IF;
  IF v > hi THEN Clamp := hi; END_IF;
  Clamp := Clamp + calls - 1;
END_FUNCTION

FUNCTION Swap : BOOL
VAR_IN_OUT a : INT; b : INT; END_VAR
VAR t : INT; END_VAR
  t := a; a := b; b := t; Swap := TRUE;
END_FUNCTION

FUNCTION Below : BOOL
VAR_INPUT x : INT; limit : INT; END_VAR
VAR_OUTPUT margin : INT; END_VAR
  Below := x < limit;
  margin := limit - x;
END_FUNCTION

PROGRAM main
VAR
  r1 AT %MW100 : INT; r2 AT %MW101 : INT; r3 AT %MW102 : INT; n AT %MW103 : INT;
  x AT %MW104 : INT := 1; y AT %MW105 : INT := 2; ok AT %QX1 : BOOL;
END_VAR
  r1 := Clamp(25);
  r2 := Clamp(Clamp(-50), hi := 3, lo := -5) * 2;
  r3 := Clamp(v := 7, hi := 5);
  ok := Swap(a := x, b := y);
  n := 0;
  WHILE Below(n, 6) DO n := n + 1; END_WHILE;
  ok := ok AND NOT Below(x := 9, limit := 4, margin => r3);
END_PROGRAM
)";
  const StProgram p = build(text);
  ASSERT_FALSE(p.Image.empty());
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 10);
  EXPECT_EQ(static_cast<std::int16_t>(ctx->M[101]), -10);  // Clamp(-50) is -10, then held to -5..3: -5, twice
  EXPECT_EQ(static_cast<std::int16_t>(ctx->M[102]), -5);  // Clamp gave 5, the output margin => r3 then -5
  EXPECT_EQ(ctx->M[104], 2);
  EXPECT_EQ(ctx->M[105], 1);
  EXPECT_TRUE(on(ctx->O[1]));
  EXPECT_EQ(ctx->M[103], 6);
}

}  // namespace

namespace {

// STRUCTs: members with initial values, nested structures, a whole
// structure copied member by member, members named by their path.
TEST(Programs, StructuresAreTheirMembers) {
  const std::string text = R"(
TYPE
  Point : STRUCT x : INT := 3; y : INT; END_STRUCT;
  Rect : STRUCT tl : Point; br : Point; END_STRUCT;
END_TYPE
PROGRAM main
VAR
  p, q : Point; r : Rect;
  area AT %MW100 : INT; px AT %MW101 : INT; qx AT %MW102 : INT;
END_VAR
  p.y := 4;
  q := p;
  p.x := 0;
  r.tl := q;
  r.br.x := q.x + 10;
  r.br.y := q.y + 5;
  area := (r.br.x - r.tl.x) * (r.br.y - r.tl.y);
  px := p.x;
  qx := q.x;
END_PROGRAM
)";
  const StProgram p = build(text);
  ASSERT_FALSE(p.Image.empty());
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 50);
  EXPECT_EQ(ctx->M[101], 0);
  EXPECT_EQ(ctx->M[102], 3);
  bool named = false;
  for (const StSymbol& s : p.Symbols) named |= s.Name == "r.br.y";
  EXPECT_TRUE(named);
}

// A STRUCT's initial value names members, nested ones in parentheses of
// their own; what it leaves out keeps the type's initial value.
TEST(Programs, StructureInitialValuesOverrideTheTypes) {
  const std::string text = R"(
TYPE
  Point : STRUCT x : INT := 3; y : INT := 4; END_STRUCT;
  Line : STRUCT a : Point := (y := 9); b : Point; END_STRUCT;
END_TYPE
PROGRAM main
VAR
  l : Line := (b := (x := 7), a := (x := 1));
  m : Line;
  out AT %MW100 : INT; other AT %MW101 : INT;
END_VAR
  out := l.a.x * 1000 + l.a.y * 100 + l.b.x * 10 + l.b.y;
  other := m.a.y * 10 + m.b.x;
END_PROGRAM
)";
  const StProgram p = build(text);
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 1 * 1000 + 9 * 100 + 7 * 10 + 4);
  EXPECT_EQ(ctx->M[101], 9 * 10 + 3);
}

}  // namespace

namespace {

// An index outside its bounds at run time stops the program with the bounds
// fault at the access, and the fault's offset maps to the source line.
struct BoundsCase {
  const char* Body;  // the access on line 6
  std::uint32_t I, J;
};

TEST(Programs, AnIndexOutsideItsBoundsFaultsAtItsLine) {
  const BoundsCase ACCESSES[] = {
      {"k := a[i];", 4, 1},  // one past the top
      {"a[i] := 1;", 0, 1},  // one below the bottom
      {"k := g[i, j];", 1, 3},  // the second index past its top, the first in bounds
      {"g[i, j] := k;", 65535, 1},  // -1 as an INT
  };
  for (const BoundsCase& c : ACCESSES) {
    SCOPED_TRACE(c.Body);
    const std::string text = std::string("PROGRAM t\nVAR\n a : ARRAY [1..3] OF INT; g : ARRAY [0..1, 1..2] OF INT;\n"
                                         " i AT %MW100 : INT; j AT %MW101 : INT; k : INT;\nEND_VAR\n")
                             + c.Body + "\nk := 5;\nEND_PROGRAM\n";
    const StProgram p = build(text);
    ASSERT_FALSE(p.Image.empty());
    auto ctx = controller(p.Image);
    // In bounds first: no fault.
    ctx->M[100] = 1;
    ctx->M[101] = 2;
    cycle(*ctx);
    ctx->M[100] = static_cast<std::uint16_t>(c.I);
    ctx->M[101] = static_cast<std::uint16_t>(c.J);
    ctx->Time.ManualMs += 10;
    run_cycle(*ctx);
    ASSERT_TRUE(fault_pending(*ctx)) << st_listing("t.st", p);
    EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_BOUNDS);
    const std::uint32_t offset = ctx->L[L_FAULT_OFFSET];
    std::uint32_t line = 0;
    for (const StMapEntry& m : p.Map)
      if (m.Offset <= offset) line = m.Line;
    EXPECT_EQ(line, 6u) << "offset " << offset << "\n" << st_listing("t.st", p);
  }
}

}  // namespace

namespace {

// Arrays of block instances: each element an instance of its own, called,
// read and written with constant or computed indexes; a computed index out
// of bounds stops the program with the bounds fault at its line.
TEST(Programs, ArraysOfBlockInstances) {
  const std::string text = R"(FUNCTION_BLOCK Counter
VAR_INPUT up : BOOL; END_VAR
VAR_OUTPUT n : INT; END_VAR
  IF up THEN n := n + 1; END_IF;
END_FUNCTION_BLOCK
PROGRAM p
VAR
  t : ARRAY [1..3] OF TON;
  c : ARRAY [0..2] OF Counter;
  i : INT; k AT %MW100 : INT; q AT %QX0 : BOOL; sum AT %MW101 : INT; j AT %MW102 : INT := 1; m AT %MW103 : INT := 2;
END_VAR
  FOR i := 1 TO 3 DO t[i](IN := TRUE, PT := T#100ms); END_FOR;
  q := t[2].Q AND t[3].Q;
  sum := 0;
  FOR i := 0 TO 2 DO c[i](up := i <> 1); sum := sum + c[i].n; END_FOR;
  c[j].up := TRUE;
  c[1]();
  k := c[0].n * 100 + c[1].n * 10 + c[2].n;
  t[m](IN := TRUE);
END_PROGRAM
)";
  const StProgram p = build(text);
  auto ctx = controller(p.Image);
  cycle(*ctx, 50);
  EXPECT_EQ(ctx->M[100], 111);  // c[1] counted once, by the call after its input was set
  EXPECT_EQ(ctx->M[101], 2);
  cycle(*ctx, 50);
  cycle(*ctx, 50);
  cycle(*ctx, 50);
  EXPECT_TRUE(on(ctx->O[0]));
  EXPECT_EQ(ctx->M[100], 444);
  bool named = false;
  for (const StSymbol& s : p.Symbols) named |= s.Name == "c[2].n";
  EXPECT_TRUE(named);
  ctx->M[102] = 5;  // j outside 1..3 (and 0..2)
  ctx->Time.ManualMs += 10;
  run_cycle(*ctx);
  ASSERT_TRUE(fault_pending(*ctx));
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_BOUNDS);
  std::uint32_t line = 0;
  for (const StMapEntry& m : p.Map)
    if (m.Offset <= ctx->L[L_FAULT_OFFSET]) line = m.Line;
  EXPECT_EQ(line, 16u);  // c[j].up := TRUE
}

// Two dimensions: a computed pair of indexes reaches its element, and either
// index out of its bounds raises the bounds fault, also when the other would
// make up for it in a flat count.
TEST(Programs, TwoDimensionalArraysOfBlockInstances) {
  const std::string text = R"(PROGRAM p
VAR
  c : ARRAY [1..2, 0..2] OF CTU;
  i : INT; j : INT; row AT %MW100 : INT := 2; col AT %MW101 : INT := 1; n AT %MW102 : INT; s AT %MW103 : INT;
  pulse : BOOL;
END_VAR
  pulse := NOT pulse;
  c[row, col](CU := pulse, PV := 100);
  n := c[row, col].CV;
  s := 0;
  FOR i := 1 TO 2 DO FOR j := 0 TO 2 DO s := s + c[i, j].CV; END_FOR; END_FOR;
END_PROGRAM
)";
  const StProgram p = build(text);
  auto ctx = controller(p.Image);
  for (int k = 0; k < 4; ++k) cycle(*ctx);
  EXPECT_EQ(ctx->M[102], 2);  // two rising edges of pulse in four passes
  EXPECT_EQ(ctx->M[103], 2);
  ctx->M[100] = 1;  // another element: its own count from 0
  cycle(*ctx);
  EXPECT_EQ(ctx->M[102], 1);
  EXPECT_EQ(ctx->M[103], 3);
  ctx->M[100] = 0;  // row 0 with col 4 would be element [1, 1] counted flat
  ctx->M[101] = 4;
  ctx->Time.ManualMs += 10;
  run_cycle(*ctx);
  ASSERT_TRUE(fault_pending(*ctx));
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_BOUNDS);
}

// An ARRAY type gives its bounds and initial values to each variable of it;
// a variable's own list replaces the type's.
TEST(Programs, ArrayTypesGiveTheirBoundsAndValues) {
  const std::string text = R"(
TYPE
  Step : (Idle, Fill, Drain);
  Plan : ARRAY [1..3] OF Step := [Fill, 2(Drain)];
  Table : ARRAY [0..1, 0..1] OF INT;
END_TYPE
PROGRAM main
VAR
  p : Plan; q : Plan := [3(Idle)]; t : Table := [1, 2, 3, 4];
  a AT %MW100 : INT; b AT %MW101 : INT; c AT %MW102 : INT; i : INT := 1;
END_VAR
  a := p[i + 2]; b := q[2]; c := t[i, 0];
END_PROGRAM
)";
  const StProgram p = build(text);
  ASSERT_FALSE(p.Image.empty());
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 2);  // Drain
  EXPECT_EQ(ctx->M[101], 0);
  EXPECT_EQ(ctx->M[102], 3);
}

// An array of an array type is one array of both dimensions: v[i][j] and
// v[i, j] are the same element, nested initial values fill it row by row and
// the inner type's values stand for every row.
TEST(Programs, ArraysOfArrays) {
  const std::string text = R"(
TYPE
  Row : ARRAY [1..3] OF INT := [7, 8, 9];
  Grid : ARRAY [0..1] OF Row;
END_TYPE
PROGRAM main
VAR
  g : Grid;
  h : ARRAY [1..2] OF Row := [[1, 2, 3], 3(4)];
  k : ARRAY [1..2, 1..2] OF INT := [[1, 2], [3, 4]];
  a AT %MW100 : INT; b AT %MW101 : INT; c AT %MW102 : INT; i : INT := 2;
END_VAR
  a := g[1][3] + h[2][1] * 10;
  b := h[1, i] + k[2][i] * 100;
  c := k[i][1];
END_PROGRAM
)";
  const StProgram p = build(text);
  ASSERT_FALSE(p.Image.empty()) << messages_of(p);
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 9 + 40);
  EXPECT_EQ(ctx->M[101], 2 + 400);
  EXPECT_EQ(ctx->M[102], 3);
  // An array of an array type of structures: the type's values in every row.
  const StProgram q = build("TYPE P : STRUCT x : INT; y : INT; END_STRUCT; Row : ARRAY [1..2] OF P := [(x := 1), (y := 2)]; END_TYPE\n"
                            "PROGRAM p\nVAR g : ARRAY [0..1] OF Row; a AT %MW100 : INT; END_VAR\na := g[1][1].x * 10 + g[1, 2].y;\nEND_PROGRAM\n");
  auto qctx = controller(q.Image);
  cycle(*qctx);
  EXPECT_EQ(qctx->M[100], 12);
  // Too many values, nested or not, are still counted against the elements.
  StProgram bad;
  EXPECT_EQ(compile_st("PROGRAM p\nVAR k : ARRAY [1..2, 1..2] OF INT := [[1, 2], [3, 4], [5]]; END_VAR\nk[1, 1] := 0;\nEND_PROGRAM\n",
                       StOptions{}, bad),
            StResult::Errors);
  EXPECT_NE(messages_of(bad).find("'k' has 4 elements: 5 initial values are too many"),
            std::string::npos);
}

// A located array takes the cells from its location on (a word an element
// for BOOL); without initial values it keeps what the outside wrote.
TEST(Programs, LocatedArrays) {
  const std::string text = R"(
PROGRAM main
VAR
  regs AT %MW100 : ARRAY [0..3] OF INT := [1, 2];
  flags AT %MW200 : ARRAY [1..3] OF BOOL;
  vals AT %MD50 : ARRAY [1..2] OF REAL;
  i : INT := 3;
END_VAR
  regs[i] := regs[0] + regs[1] + regs[i];
  flags[2] := regs[3] >= 3;
  vals[2] := vals[1] * 2.0;
END_PROGRAM
)";
  const StProgram p = build(text);
  ASSERT_FALSE(p.Image.empty()) << messages_of(p);
  auto ctx = controller(p.Image);
  ctx->M[103] = 10;  // set from outside before the first pass: replaced by the list's 0
  ctx->M[201] = 7;
  ctx->F[51] = 0.0f;
  ctx->F[50] = 1.25f;
  cycle(*ctx);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[103], 6);
  EXPECT_EQ(ctx->M[201], 1);
  EXPECT_EQ(ctx->F[51], 2.5f);
  EXPECT_EQ(ctx->F[50], 1.25f);  // no initial values: as the outside left it
}

// Arrays of structures and arrays in structures: each member is an array
// of its own; element values name members, a type's values fill the rest.
TEST(Programs, ArraysOfStructuresAndArraysInStructures) {
  const std::string text = R"(
TYPE
  Point : STRUCT x : INT := 3; y : INT; END_STRUCT;
  Track : STRUCT id : INT; pts : ARRAY [1..3] OF INT := [7, 8, 9]; END_STRUCT;
  Path : ARRAY [0..2] OF Point := [(x := 10), (y := 5)];
END_TYPE
PROGRAM p
VAR
  pts : ARRAY [1..4] OF Point := [(x := 1, y := 2), (y := 4)];
  path : Path;
  t : Track;
  tracks : ARRAY [1..2] OF Track;
  i : INT := 2; a AT %MW100 : INT; b AT %MW101 : INT; c AT %MW102 : INT; d AT %MW103 : INT; e AT %MW104 : INT;
END_VAR
  pts[i].x := pts[i].x + 100;
  a := pts[1].x * 10 + pts[1].y;
  b := pts[2].x + pts[3].x;
  c := path[0].x + path[1].y + path[2].x;
  t.pts[2] := t.pts[2] + t.pts[i + 1];
  d := t.pts[2];
  tracks[2].pts[i] := 5;
  e := tracks[2].pts[2] + tracks[1].pts[3];
  i := i + t.id + tracks[1].id;
END_PROGRAM
)";
  const StProgram p = build(text);
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 12);
  EXPECT_EQ(ctx->M[101], 106);
  EXPECT_EQ(ctx->M[102], 18);
  EXPECT_EQ(ctx->M[103], 17);
  EXPECT_EQ(ctx->M[104], 14);
  bool named = false;
  for (const StSymbol& s : p.Symbols) named |= s.Name == "pts[].y" && s.Dims.size() == 1;
  EXPECT_TRUE(named);
}

// A whole element of an array of structures is copied member by member,
// nested structures included, to and from structures and other elements.
TEST(Programs, WholeElementsOfArraysOfStructures) {
  const std::string text = R"(
TYPE
  Pos : STRUCT x : INT; y : INT; END_STRUCT;
  Part : STRUCT id : INT; at : Pos; END_STRUCT;
END_TYPE
PROGRAM p
VAR
  parts : ARRAY [1..3] OF Part;
  one : Part := (id := 7, at := (x := 1, y := 2));
  got : Part;
  i : INT := 2; a AT %MW100 : INT; b AT %MW101 : INT;
END_VAR
  parts[i] := one;
  parts[i + 1] := parts[i];
  parts[3].at.y := 9;
  got := parts[i + 1];
  a := got.id * 100 + got.at.x * 10 + got.at.y;
  b := parts[2].at.y + parts[1].id;
END_PROGRAM
)";
  const StProgram p = build(text);
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 719);
  EXPECT_EQ(ctx->M[101], 2);
  StProgram bad;
  EXPECT_EQ(compile_st("TYPE T : STRUCT v : ARRAY [1..2] OF INT; END_STRUCT; END_TYPE\nPROGRAM p\nVAR a : ARRAY [1..2] OF T; "
                       "b : T; END_VAR\na[1] := b;\nEND_PROGRAM\n",
                       StOptions{}, bad),
            StResult::Errors);
  EXPECT_NE(messages_of(bad).find("v is an array: copy it element by element"), std::string::npos) << messages_of(bad);
}

// A CONSTANT array is a table the program reads; writing it is an error.
TEST(Programs, ConstantArraysAreTables) {
  const std::string decls = "PROGRAM p\nVAR CONSTANT table : ARRAY [0..3] OF INT := [10, 20, 30, 40]; END_VAR\n"
                            "VAR i : INT := 2; n AT %MW100 : INT; END_VAR\n";
  const StProgram p = build(decls + "n := table[i] + table[3];\ni := i + 0;\nEND_PROGRAM\n");
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 70);
  ASSERT_FALSE(p.Symbols.empty());
  EXPECT_EQ(p.Symbols[0].Name, "table");
  StProgram bad;
  ASSERT_EQ(compile_st(decls + "table[1] := 5;\nEND_PROGRAM\n", StOptions{}, bad), StResult::Errors);
  EXPECT_NE(messages_of(bad).find("t.st:4:1: error: 'table' is CONSTANT"), std::string::npos) << messages_of(bad);
}

// Arrays in own functions: an input array is copied in, an in-out array is
// the caller's, a local array starts every call at its values.
TEST(Programs, ArraysInOwnFunctions) {
  const StProgram p = build(R"(
FUNCTION Sum : INT
VAR_INPUT v : ARRAY [1..4] OF INT; END_VAR
VAR i : INT; acc : ARRAY [0..1] OF INT := [5]; END_VAR
  FOR i := 1 TO 4 DO acc[1] := acc[1] + v[i]; END_FOR;
  Sum := acc[0] + acc[1];
END_FUNCTION
FUNCTION Scale : BOOL
VAR_IN_OUT a : ARRAY [1..4] OF INT; END_VAR
VAR i : INT; END_VAR
  FOR i := 1 TO 4 DO a[i] := a[i] * 2; END_FOR;
  Scale := TRUE;
END_FUNCTION
PROGRAM p
VAR vals : ARRAY [1..4] OF INT := [1, 2, 3, 4]; s AT %MW100 : INT; t AT %MW101 : INT; ok : BOOL; END_VAR
  s := Sum(vals);
  ok := Scale(vals);
  t := Sum(v := vals);
END_PROGRAM
)");
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 15);
  EXPECT_EQ(ctx->M[101], 25);
  cycle(*ctx);  // vals is 2, 4, 6, 8 now; acc starts again at 5, 0
  EXPECT_EQ(ctx->M[100], 25);
  EXPECT_EQ(ctx->M[101], 45);
}

// An ARRAY OF BOOL: a word an element, read as a condition and written from
// one, with initial values, a computed index, two dimensions and a copy.
TEST(Programs, ArraysOfBool) {
  const std::string text = R"(
PROGRAM main
VAR
  flags : ARRAY [1..8] OF BOOL := [TRUE, 0, 1, FALSE, 4(TRUE)];
  grid : ARRAY [0..1, 0..2] OF BOOL;
  copy : ARRAY [1..8] OF BOOL;
  i : INT; n AT %MW100 : INT; q AT %QX0 : BOOL; r AT %QX1 : BOOL; s AT %QX2 : BOOL;
END_VAR
  grid[0, 0] := 1;  (* 1 and 0 stand for TRUE and FALSE *)
  s := grid[0, 0];
  n := 0;
  FOR i := 1 TO 8 DO
    IF flags[i] THEN n := n + 1; END_IF;
    flags[i] := NOT flags[i] AND i > 2;
  END_FOR;
  grid[1, 2] := flags[4] AND NOT flags[3];
  q := grid[1, 2];
  copy := flags;
  r := copy[1] OR copy[2];
END_PROGRAM
)";
  const StProgram p = build(text);
  auto ctx = controller(p.Image);
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 6);  // TRUE at 1, 3, 5, 6, 7, 8
  EXPECT_TRUE(on(ctx->O[0]));   // flags[4] became TRUE, flags[3] FALSE
  EXPECT_FALSE(on(ctx->O[1]));  // 1 and 2 are at most 2: FALSE
  EXPECT_TRUE(on(ctx->O[2]));
  cycle(*ctx);
  EXPECT_EQ(ctx->M[100], 1);  // only flags[4] is TRUE now
}

}  // namespace
