/*
 * Runs the arithmetic, logic, shift, compare, load and store actions one at a time and checks the
 * accumulators, flags, M0 and variables they leave behind. Most tests fill a fresh controller with
 * put, call act to go through the action table, then compare with expect_accs or cell_value. Tests
 * that expect no change take a snapshot of the whole context before the action and compare it
 * afterwards. Expected results are written out as literal values instead of being computed by the
 * same operation.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "image/image_format.hpp"
#include "interp/actions/action_table.hpp"
#include "interp/pass.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

constexpr std::int32_t OFFSET = 72;  // any record offset; faults must carry it into L20
// put has no case for this value, so a cell with this area sets nothing.
constexpr std::uint8_t NO_AREA = 0xFF;
const float NAN_F = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Calls through the context's table, so a wrong entry fails as surely as a wrong routine. The
// condition is true unless a test passes 0.
void act(RuntimeContext& ctx, std::uint8_t opcode, std::uint8_t mode, std::uint8_t a,
         std::uint32_t b, std::uint32_t condition = 1) {
  ctx.Actions[action_index(opcode, mode)](ctx, a, b, OFFSET, condition);
}

// What the family reads and writes besides variables: the accumulators, the
// flags, and M0, the high word and remainder register of word MUL and DIV.
struct Accs {
  std::uint16_t Word;
  std::uint32_t Long;
  float Float;
  // Also an ordinary variable, so an instruction can name it as an operand while MUL or DIV
  // overwrites it.
  std::uint16_t M0;
  std::uint32_t Less;
  std::uint32_t Equal;
};

// One variable set before the action: a word, long, float bit pattern or
// timer Remaining by area.
struct Cell {
  std::uint8_t Area;
  std::uint16_t Index;
  std::uint32_t Value;
};

// M0 is written here too, so a variable that is meant to replace it has to be put afterwards.
void put(RuntimeContext& ctx, const Accs& s) {
  ctx.WordAccumulator = s.Word;
  ctx.LongAccumulator = s.Long;
  ctx.FloatAccumulator = s.Float;
  ctx.M[0] = s.M0;
  ctx.LessFlag = s.Less;
  ctx.EqualFlag = s.Equal;
}

// Writes the areas directly, so the setup does not depend on the STORE being tested. C and M keep
// the low 16 bits of Value, F takes it as a bit pattern, and a timer gets only its Remaining,
// leaving the preset alone.
void put(RuntimeContext& ctx, const Cell& c) {
  const auto word = static_cast<std::uint16_t>(c.Value);
  switch (c.Area) {
    case AREA_T: ctx.Timers[c.Index].Remaining = c.Value; break;
    case AREA_C: ctx.C[c.Index] = word; break;
    case AREA_M: ctx.M[c.Index] = word; break;
    case AREA_F: ctx.F[c.Index] = std::bit_cast<float>(c.Value); break;
    case AREA_L: ctx.L[c.Index] = c.Value; break;
    default: break;
  }
}

// The value comes back as raw bits, so a float is compared with bits() of the expected number. A
// non-zero return from read_variable fails the test.
std::uint32_t cell_value(const RuntimeContext& ctx, std::uint8_t area, std::uint16_t index) {
  std::uint32_t v = 0;
  EXPECT_EQ(read_variable(ctx, area, index, v), 0);
  return v;
}

// NaN payloads differ between operations, so any NaN matches a NaN; every
// other float must match bit for bit, which tells -0.0 from +0.0.
void expect_float(float actual, float expected) {
  // Only an expected NaN gets this leeway; an unexpected one fails the bit comparison below.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(bits(actual), bits(expected)) << actual << " vs " << expected;
  }
}

// Covers the whole set even when an action should touch one member, so a stray write shows up. It
// also requires that no fault is pending, which makes the divide-by-zero rows prove that dividing
// by zero raises none.
void expect_accs(const RuntimeContext& ctx, const Accs& s) {
  EXPECT_EQ(ctx.WordAccumulator, s.Word);
  EXPECT_EQ(ctx.LongAccumulator, s.Long);
  expect_float(ctx.FloatAccumulator, s.Float);
  EXPECT_EQ(ctx.M[0], s.M0);
  EXPECT_EQ(ctx.LessFlag, s.Less);
  EXPECT_EQ(ctx.EqualFlag, s.Equal);
  EXPECT_EQ(ctx.SpareFlag1, 0u);
  EXPECT_EQ(ctx.SpareFlag2, 0u);
  EXPECT_FALSE(fault_pending(ctx));
}

// The whole context as bytes: "changes nothing" means not one byte moved.
std::vector<std::uint8_t> snapshot(const RuntimeContext& ctx) {
  // Padding and any pointers are copied too, so compare snapshots of the same object only; two
  // separate contexts may differ in those bytes.
  std::vector<std::uint8_t> out(sizeof(RuntimeContext));
  std::memcpy(out.data(), &ctx, sizeof(RuntimeContext));
  return out;
}

// A context where every accumulator, flag and candidate variable holds a
// distinct non-zero value, so that any write shows.
std::unique_ptr<RuntimeContext> busy_controller() {
  auto ctx = make_controller();
  // M0 is 2 and both flags are 1, so clearing a flag or storing a remainder cannot pass unnoticed.
  put(*ctx, Accs{0x1234, 0x89ABCDEFu, 2.5f, 0x0002, 1, 1});
  // Index 5 is the one the no-change tests use.
  ctx->C[5] = 7;
  ctx->M[5] = 3;
  ctx->L[5] = 11;
  ctx->F[5] = 4.0f;
  ctx->Timers[5] = TimerCell{500, 300};
  // The last cells are non-zero as well, so a DIV at the last valid index really divides instead
  // of taking the zero-divisor path.
  ctx->C[AREA_SIZE - 1] = 1;
  ctx->M[AREA_SIZE - 1] = 1;
  ctx->L[AREA_SIZE - 1] = 1;
  ctx->F[AREA_SIZE - 1] = 1.0f;
  ctx->Timers[TIMER_COUNT - 1] = TimerCell{1, 1};
  return ctx;
}

// Before and Var describe the state before the action and After the accumulators, flags and M0
// that must result. B is the variable's index in the Direct and Indexed modes and the constant
// itself in the constant modes.
struct Case {
  const char* Name;
  Accs Before;
  Cell Var;  // Area NO_AREA: none
  std::uint8_t Opcode;
  std::uint8_t Mode;
  std::uint8_t A;
  std::uint32_t B;
  Accs After;
};

// A new controller for each row keeps rows independent of their order. The variable is put after
// the accumulators, and it is not read back: these tables check what an action leaves in Accs,
// while VariableWrites checks the variables.
void run_cases(const Case* cases, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    auto ctx = make_controller();
    put(*ctx, c.Before);
    put(*ctx, c.Var);
    act(*ctx, c.Opcode, c.Mode, c.A, c.B);
    expect_accs(*ctx, c.After);
  }
}

constexpr Cell NONE{NO_AREA, 0, 0};

// Compares the table with opcode_accepts_mode in both directions: a missing routine fails, and so
// does one entered for a mode the opcode does not accept.
TEST(ArithmeticActions, EnteredForTheirModes) {
  auto ctx = make_controller();
  const std::uint8_t opcodes[] = {INC, DEC, LOAD, STORE, ADD, SUB, CMP, MUL, DIV, AND, OR,
                                  XOR, SHL, SAR, LOAD_MINUS_ONE};
  for (std::uint8_t op : opcodes) {
    for (std::uint8_t mode = 0; mode < MODE_COUNT; ++mode) {
      const bool entered = ctx->Actions[action_index(op, mode)] != &default_action;
      EXPECT_EQ(entered, opcode_accepts_mode(op, mode)) << opcode_name(op) << " mode " << int(mode);
    }
  }
  // TEST is the opcode here; the gtest macro of the same name expands only when a parenthesis
  // follows. Being different from the default is not enough for these two modes, since
  // no_operation would pass that check.
  for (std::uint8_t mode : {WordConstant, LongConstant})
    EXPECT_NE(ctx->Actions[action_index(TEST, mode)], &no_operation);
  // These opcodes are left out of the list above, so just their whole-accumulator modes are
  // checked.
  for (std::uint8_t op : {SET, RESET, INVERT})
    for (std::uint8_t mode : {WordAcc, LongAcc})
      EXPECT_NE(ctx->Actions[action_index(op, mode)], &default_action) << opcode_name(op);
}

// A word MUL gives 32 bits, low half in the accumulator and high half in M0: 300 x 300 = 90000 =
// 0x15F90 leaves 0x5F90 and 1. DIV rounds toward zero and puts the remainder in M0 with the sign
// of the dividend: -7 / 2 gives -3 and -1. When M0 is itself the divisor it has to be read before
// the remainder replaces it, so 7 / 2 leaves 3 and 1. A zero divisor leaves both registers as they
// were.
TEST(ArithmeticActions, WordForms) {
  // CMP takes the sign of the wrapped 16-bit difference, not a true signed comparison: 0x7FFF -
  // 0xFFFF wraps to 0x8000, which counts as less although 32767 is above -1. Shift counts use 5
  // bits, so 33 shifts by 1, while 16 still pushes every bit of a word out. TEST sets the equal
  // flag when the AND is zero and leaves the less flag alone. LOAD_MINUS_ONE fills the word
  // accumulator in the long mode as well, and the long accumulator keeps its 7.
  const Case cases[] = {
      {"LOAD M", {9, 0, 0, 0, 0, 0}, {AREA_M, 10, 0xBEEF}, LOAD, Direct, AREA_M, 10,
       {0xBEEF, 0, 0, 0, 0, 0}},
      {"LOAD C indexed", {9, 0, 0, 0, 0, 0}, {AREA_C, 10, 0x00FE}, LOAD, Indexed, AREA_C, 10,
       {0x00FE, 0, 0, 0, 0, 0}},
      {"LOAD constant", {9, 5, 0, 0, 0, 0}, NONE, LOAD, WordConstant, 0, 0x8001,
       {0x8001, 5, 0, 0, 0, 0}},
      {"ADD wraps", {0xFFFF, 0, 0, 0, 0, 0}, {AREA_M, 10, 5}, ADD, Direct, AREA_M, 10,
       {4, 0, 0, 0, 0, 0}},
      {"ADD constant", {1, 0, 0, 0, 0, 0}, NONE, ADD, WordConstant, 0, 0x7FFF,
       {0x8000, 0, 0, 0, 0, 0}},
      {"SUB wraps", {0, 0, 0, 0, 0, 0}, {AREA_C, 10, 1}, SUB, Direct, AREA_C, 10,
       {0xFFFF, 0, 0, 0, 0, 0}},
      {"MUL 300 x 300", {300, 0, 0, 0, 0, 0}, NONE, MUL, WordConstant, 0, 300,
       {0x5F90, 0, 0, 0x0001, 0, 0}},
      {"MUL signed", {0xFFFE, 0, 0, 0, 0, 0}, {AREA_M, 10, 3}, MUL, Direct, AREA_M, 10,
       {0xFFFA, 0, 0, 0xFFFF, 0, 0}},
      {"MUL -32768 x -32768", {0x8000, 0, 0, 0, 0, 0}, NONE, MUL, WordConstant, 0, 0x8000,
       {0x0000, 0, 0, 0x4000, 0, 0}},
      {"DIV -7 / 2", {0xFFF9, 0, 0, 0, 0, 0}, NONE, DIV, WordConstant, 0, 2,
       {0xFFFD, 0, 0, 0xFFFF, 0, 0}},
      {"DIV 7 / -2", {7, 0, 0, 0, 0, 0}, {AREA_C, 10, 0xFFFE}, DIV, Direct, AREA_C, 10,
       {0xFFFD, 0, 0, 1, 0, 0}},
      {"DIV -32768 / -1", {0x8000, 0, 0, 9, 0, 0}, NONE, DIV, WordConstant, 0, 0xFFFF,
       {0x8000, 0, 0, 0, 0, 0}},
      {"DIV 7 by M0 = 2", {7, 0, 0, 2, 0, 0}, NONE, DIV, Direct, AREA_M, 0,
       {3, 0, 0, 1, 0, 0}},
      {"DIV by constant 0", {7, 0, 0, 0x1234, 0, 0}, NONE, DIV, WordConstant, 0, 0,
       {7, 0, 0, 0x1234, 0, 0}},
      {"DIV by M holding 0", {7, 0, 0, 0x1234, 0, 0}, {AREA_M, 10, 0}, DIV, Direct, AREA_M, 10,
       {7, 0, 0, 0x1234, 0, 0}},
      {"CMP equal", {5, 0, 0, 0, 1, 0}, NONE, CMP, WordConstant, 0, 5, {5, 0, 0, 0, 0, 1}},
      {"CMP less", {5, 0, 0, 0, 0, 1}, NONE, CMP, WordConstant, 0, 6, {5, 0, 0, 0, 1, 0}},
      {"CMP sign of wrapped difference", {0x7FFF, 0, 0, 0, 0, 1}, {AREA_M, 10, 0xFFFF}, CMP,
       Direct, AREA_M, 10, {0x7FFF, 0, 0, 0, 1, 0}},
      {"CMP greater", {0x8000, 0, 0, 0, 1, 1}, NONE, CMP, WordConstant, 0, 0x0001,
       {0x8000, 0, 0, 0, 0, 0}},
      {"AND", {0x0FF0, 0, 0, 0, 0, 0}, {AREA_M, 10, 0x3C3C}, AND, Direct, AREA_M, 10,
       {0x0C30, 0, 0, 0, 0, 0}},
      {"OR", {0x0FF0, 0, 0, 0, 0, 0}, NONE, OR, WordConstant, 0, 0x3C3C,
       {0x3FFC, 0, 0, 0, 0, 0}},
      {"XOR", {0x0FF0, 0, 0, 0, 0, 0}, {AREA_C, 10, 0x3C3C}, XOR, Indexed, AREA_C, 10,
       {0x33CC, 0, 0, 0, 0, 0}},
      {"SHL by 15", {1, 0, 0, 0, 0, 0}, NONE, SHL, WordConstant, 0, 15, {0x8000, 0, 0, 0, 0, 0}},
      {"SHL by 16", {1, 0, 0, 0, 0, 0}, NONE, SHL, WordConstant, 0, 16, {0, 0, 0, 0, 0, 0}},
      {"SHL count is 5 bits", {1, 0, 0, 0, 0, 0}, NONE, SHL, WordConstant, 0, 33,
       {2, 0, 0, 0, 0, 0}},
      {"SAR 0x8000 by 4", {0x8000, 0, 0, 0, 0, 0}, NONE, SAR, WordConstant, 0, 4,
       {0xF800, 0, 0, 0, 0, 0}},
      {"SAR negative by 31", {0x8000, 0, 0, 0, 0, 0}, NONE, SAR, WordConstant, 0, 31,
       {0xFFFF, 0, 0, 0, 0, 0}},
      {"SAR positive by 16", {0x7FFF, 0, 0, 0, 0, 0}, NONE, SAR, WordConstant, 0, 16,
       {0, 0, 0, 0, 0, 0}},
      {"TEST zero", {0x00F0, 0, 0, 0, 1, 0}, NONE, TEST, WordConstant, 0, 0x000F,
       {0x00F0, 0, 0, 0, 1, 1}},
      {"TEST not zero", {0x00F0, 0, 0, 0, 0, 1}, NONE, TEST, WordConstant, 0, 0x0010,
       {0x00F0, 0, 0, 0, 0, 0}},
      {"LOAD_MINUS_ONE word", {0, 7, 0, 0, 0, 0}, NONE, LOAD_MINUS_ONE, WordConstant, 0, 5,
       {0xFFFF, 7, 0, 0, 0, 0}},
      {"LOAD_MINUS_ONE long", {0, 7, 0, 0, 0, 0}, NONE, LOAD_MINUS_ONE, LongConstant, 0, 5,
       {0xFFFF, 7, 0, 0, 0, 0}},
      {"INC accumulator wraps", {0xFFFF, 0, 0, 0, 0, 0}, NONE, INC, WordAcc, 0, 0,
       {0, 0, 0, 0, 0, 0}},
      {"DEC accumulator wraps", {0, 0, 0, 0, 0, 0}, NONE, DEC, WordAcc, 0, 0,
       {0xFFFF, 0, 0, 0, 0, 0}},
  };
  run_cases(cases, std::size(cases));
}

// Long forms work on the 32-bit accumulator and, unlike the word forms, leave M0 alone. MUL keeps
// the low half: 0x00010001 x 0x00010000 is 0x100010000, of which 0x00010000 remains. A count of 32
// is 0 in 5 bits, so that shift changes nothing.
TEST(ArithmeticActions, LongForms) {
  // The most negative long. Divided by -1 it has no 32-bit result, and the expected answer is the
  // same pattern again; a plain signed C++ division would be undefined here.
  constexpr std::uint32_t MIN = 0x80000000u;
  // Several rows choose values whose low words would mislead: 0x00010000 compared with 0 must not
  // be equal, although the low 16 bits are. In the TEST high bits row the word accumulator holds 1
  // and would match the constant 1, so the equal result proves that the long accumulator was used.
  const Case cases[] = {
      {"LOAD L", {9, 0, 0, 0, 0, 0}, {AREA_L, 10, 0x12345678}, LOAD, Direct, AREA_L, 10,
       {9, 0x12345678, 0, 0, 0, 0}},
      {"LOAD constant", {9, 0, 0, 0, 0, 0}, NONE, LOAD, LongConstant, 0, 0xFFFF0000u,
       {9, 0xFFFF0000u, 0, 0, 0, 0}},
      {"ADD wraps", {0, 0xFFFFFFFFu, 0, 0, 0, 0}, {AREA_L, 10, 2}, ADD, Indexed, AREA_L, 10,
       {0, 1, 0, 0, 0, 0}},
      {"ADD constant", {0, 0x0000FFFFu, 0, 0, 0, 0}, NONE, ADD, LongConstant, 0, 1,
       {0, 0x00010000u, 0, 0, 0, 0}},
      {"SUB wraps", {0, 0, 0, 0, 0, 0}, NONE, SUB, LongConstant, 0, 1,
       {0, 0xFFFFFFFFu, 0, 0, 0, 0}},
      {"MUL low 32 bits", {0, 0x00010001u, 0, 0, 0, 0}, NONE, MUL, LongConstant, 0, 0x00010000u,
       {0, 0x00010000u, 0, 0, 0, 0}},
      {"MUL signed", {0, 0xFFFFFFFDu, 0, 0, 0, 0}, {AREA_L, 10, 5}, MUL, Direct, AREA_L, 10,
       {0, 0xFFFFFFF1u, 0, 0, 0, 0}},
      {"DIV truncates", {0, 0xFFFFFFF9u, 0, 0, 0, 0}, NONE, DIV, LongConstant, 0, 2,
       {0, 0xFFFFFFFDu, 0, 0, 0, 0}},
      {"DIV keeps no remainder", {0, 7, 0, 0x1234, 0, 0}, {AREA_L, 10, 2}, DIV, Direct, AREA_L,
       10, {0, 3, 0, 0x1234, 0, 0}},
      {"DIV INT32_MIN / -1", {0, MIN, 0, 0, 0, 0}, NONE, DIV, LongConstant, 0, 0xFFFFFFFFu,
       {0, MIN, 0, 0, 0, 0}},
      {"DIV by constant 0", {0, 7, 0, 0, 0, 0}, NONE, DIV, LongConstant, 0, 0, {0, 7, 0, 0, 0, 0}},
      {"DIV by L holding 0", {0, 7, 0, 0, 0, 0}, {AREA_L, 10, 0}, DIV, Direct, AREA_L, 10,
       {0, 7, 0, 0, 0, 0}},
      {"CMP equal", {0, 65536, 0, 0, 1, 0}, NONE, CMP, LongConstant, 0, 65536,
       {0, 65536, 0, 0, 0, 1}},
      {"CMP sign of wrapped difference", {0, 0x7FFFFFFFu, 0, 0, 0, 1}, {AREA_L, 10, 0xFFFFFFFFu},
       CMP, Direct, AREA_L, 10, {0, 0x7FFFFFFFu, 0, 0, 1, 0}},
      {"CMP uses all 32 bits", {0, 0x00010000u, 0, 0, 1, 1}, NONE, CMP, LongConstant, 0, 0,
       {0, 0x00010000u, 0, 0, 0, 0}},
      {"AND", {0, 0xFF00FF00u, 0, 0, 0, 0}, {AREA_L, 10, 0x0FF00FF0u}, AND, Direct, AREA_L, 10,
       {0, 0x0F000F00u, 0, 0, 0, 0}},
      {"OR", {0, 0xFF000000u, 0, 0, 0, 0}, NONE, OR, LongConstant, 0, 0x000000FFu,
       {0, 0xFF0000FFu, 0, 0, 0, 0}},
      {"XOR all 32 bits", {0, 0, 0, 0, 0, 0}, NONE, XOR, LongConstant, 0, 0x00018000u,
       {0, 0x00018000u, 0, 0, 0, 0}},
      {"SHL by 31", {0, 1, 0, 0, 0, 0}, NONE, SHL, LongConstant, 0, 31, {0, MIN, 0, 0, 0, 0}},
      {"SHL by 32 is by 0", {0, 1, 0, 0, 0, 0}, NONE, SHL, LongConstant, 0, 32,
       {0, 1, 0, 0, 0, 0}},
      {"SAR by 31", {0, MIN, 0, 0, 0, 0}, NONE, SAR, LongConstant, 0, 31,
       {0, 0xFFFFFFFFu, 0, 0, 0, 0}},
      {"SAR positive", {0, 0x40000000u, 0, 0, 0, 0}, NONE, SAR, LongConstant, 0, 30,
       {0, 1, 0, 0, 0, 0}},
      {"TEST not zero", {0, 0x00010000u, 0, 0, 1, 1}, NONE, TEST, LongConstant, 0, 0x00010000u,
       {0, 0x00010000u, 0, 0, 1, 0}},
      {"TEST high bits", {0x0001, 0x00010000u, 0, 0, 0, 0}, NONE, TEST, LongConstant, 0, 1,
       {0x0001, 0x00010000u, 0, 0, 0, 1}},
      {"INC accumulator wraps", {0, 0xFFFFFFFFu, 0, 0, 0, 0}, NONE, INC, LongAcc, 0, 0,
       {0, 0, 0, 0, 0, 0}},
      {"DEC accumulator wraps", {0, 0, 0, 0, 0, 0}, NONE, DEC, LongAcc, 0, 0,
       {0, 0xFFFFFFFFu, 0, 0, 0, 0}},
  };
  run_cases(cases, std::size(cases));
}

// Constant and variable divisors follow different rules. With a constant, only +0.0 skips the
// division: -0.0 gives minus infinity and NaN gives NaN. With a variable, +0.0, -0.0 and NaN all
// leave the accumulator at 1.0. Merging the two paths would break one set of rows.
TEST(ArithmeticActions, FloatForms) {
  const float INF = std::numeric_limits<float>::infinity();
  // A CMP with NaN on either side sets both the less and the equal flag, a pair that no ordinary
  // comparison in these tables produces. The 7s in the CMP less row show that the word and long
  // accumulators stay out of it.
  const Case cases[] = {
      {"LOAD F", {9, 0, 0, 0, 0, 0}, {AREA_F, 10, bits(-1.25f)}, LOAD, Direct, AREA_F, 10,
       {9, 0, -1.25f, 0, 0, 0}},
      {"LOAD constant", {0, 0, 0, 0, 0, 0}, NONE, LOAD, FloatConstant, 0, bits(3.5f),
       {0, 0, 3.5f, 0, 0, 0}},
      {"ADD", {0, 0, 1.5f, 0, 0, 0}, {AREA_F, 10, bits(2.25f)}, ADD, Indexed, AREA_F, 10,
       {0, 0, 3.75f, 0, 0, 0}},
      {"SUB", {0, 0, 1.5f, 0, 0, 0}, NONE, SUB, FloatConstant, 0, bits(2.0f),
       {0, 0, -0.5f, 0, 0, 0}},
      {"MUL", {0, 0, 3.0f, 0, 0, 0}, NONE, MUL, FloatConstant, 0, bits(0.5f),
       {0, 0, 1.5f, 0, 0, 0}},
      {"DIV", {0, 0, 3.0f, 0, 0, 0}, {AREA_F, 10, bits(4.0f)}, DIV, Direct, AREA_F, 10,
       {0, 0, 0.75f, 0, 0, 0}},
      {"DIV by constant +0.0", {0, 0, 1.0f, 0, 0, 0}, NONE, DIV, FloatConstant, 0, bits(0.0f),
       {0, 0, 1.0f, 0, 0, 0}},
      {"DIV by constant -0.0", {0, 0, 1.0f, 0, 0, 0}, NONE, DIV, FloatConstant, 0, bits(-0.0f),
       {0, 0, -INF, 0, 0, 0}},
      {"DIV by constant NaN", {0, 0, 1.0f, 0, 0, 0}, NONE, DIV, FloatConstant, 0, bits(NAN_F),
       {0, 0, NAN_F, 0, 0, 0}},
      {"DIV by F -0.0", {0, 0, 1.0f, 0, 0, 0}, {AREA_F, 10, bits(-0.0f)}, DIV, Direct, AREA_F,
       10, {0, 0, 1.0f, 0, 0, 0}},
      {"DIV by F +0.0", {0, 0, 1.0f, 0, 0, 0}, {AREA_F, 10, bits(0.0f)}, DIV, Direct, AREA_F, 10,
       {0, 0, 1.0f, 0, 0, 0}},
      {"DIV by F NaN", {0, 0, 1.0f, 0, 0, 0}, {AREA_F, 10, bits(NAN_F)}, DIV, Direct, AREA_F, 10,
       {0, 0, 1.0f, 0, 0, 0}},
      {"CMP less", {7, 7, 1.5f, 0, 0, 1}, NONE, CMP, FloatConstant, 0, bits(2.0f),
       {7, 7, 1.5f, 0, 1, 0}},
      {"CMP equal", {0, 0, 2.0f, 0, 1, 0}, {AREA_F, 10, bits(2.0f)}, CMP, Direct, AREA_F, 10,
       {0, 0, 2.0f, 0, 0, 1}},
      {"CMP greater", {0, 0, 3.0f, 0, 1, 1}, NONE, CMP, FloatConstant, 0, bits(2.0f),
       {0, 0, 3.0f, 0, 0, 0}},
      {"CMP NaN constant", {0, 0, 3.0f, 0, 0, 0}, NONE, CMP, FloatConstant, 0, bits(NAN_F),
       {0, 0, 3.0f, 0, 1, 1}},
      {"CMP NaN accumulator", {0, 0, NAN_F, 0, 0, 0}, {AREA_F, 10, bits(1.0f)}, CMP, Direct,
       AREA_F, 10, {0, 0, NAN_F, 0, 1, 1}},
  };
  run_cases(cases, std::size(cases));
}

// SET, RESET and INVERT of a whole accumulator ignore the condition.
TEST(ArithmeticActions, WholeAccumulatorFormsActWhateverTheCondition) {
  struct WholeCase {
    std::uint8_t Opcode;
    std::uint8_t Mode;
    std::uint16_t Word;
    std::uint32_t Long;
  };
  // Word and Long are the results, both starting from 0x00F0 and 0x12345678. The accumulator that
  // the mode does not name has to keep its start value: inverting the long gives 0xEDCBA987 and
  // leaves the word at 0x00F0.
  const WholeCase cases[] = {
      {SET, WordAcc, 0xFFFF, 0x12345678u},  {SET, LongAcc, 0x00F0, 0xFFFFFFFFu},
      {RESET, WordAcc, 0x0000, 0x12345678u}, {RESET, LongAcc, 0x00F0, 0x00000000u},
      {INVERT, WordAcc, 0xFF0F, 0x12345678u}, {INVERT, LongAcc, 0x00F0, 0xEDCBA987u},
  };
  for (const WholeCase& c : cases) {
    for (std::uint32_t condition : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << opcode_name(c.Opcode) << " mode " << int(c.Mode)
                                      << " condition " << condition);
      auto ctx = make_controller();
      // Both flags start at 1 and M0 at 3, so the check below also shows that these forms leave
      // them alone.
      put(*ctx, Accs{0x00F0, 0x12345678u, 1.0f, 3, 1, 1});
      act(*ctx, c.Opcode, c.Mode, 0, 0, condition);
      expect_accs(*ctx, Accs{c.Word, c.Long, 1.0f, 3, 1, 1});
    }
  }
}

// STORE, INC and DEC on variables: the variable changes, the accumulators do not.
TEST(ArithmeticActions, VariableWrites) {
  // After is the variable's raw value: 16 bits for C and M, 32 for L, and the bit pattern for F.
  struct WriteCase {
    const char* Name;
    Cell Var;
    std::uint8_t Opcode;
    std::uint8_t Mode;
    std::uint32_t After;
  };
  const WriteCase cases[] = {
      {"STORE M", {AREA_M, 10, 0}, STORE, Direct, 0x8001},
      {"STORE C indexed", {AREA_C, 10, 0}, STORE, Indexed, 0x8001},
      {"STORE L", {AREA_L, 10, 0}, STORE, Direct, 0xC0FFEE01u},
      {"STORE F", {AREA_F, 10, 0}, STORE, Direct, bits(-6.5f)},
      {"INC C wraps", {AREA_C, 10, 0xFFFF}, INC, Direct, 0},
      {"INC M indexed", {AREA_M, 10, 0x7FFF}, INC, Indexed, 0x8000},
      {"INC L wraps", {AREA_L, 10, 0xFFFFFFFFu}, INC, Direct, 0},
      {"DEC M wraps", {AREA_M, 10, 0}, DEC, Direct, 0xFFFF},
      {"DEC C", {AREA_C, 10, 1}, DEC, Indexed, 0},
      {"DEC L wraps", {AREA_L, 10, 0}, DEC, Indexed, 0xFFFFFFFFu},
  };
  // The three accumulators hold unrelated values, so a STORE that takes the wrong one is caught;
  // even the low half of the long, 0xEE01, differs from the word 0x8001.
  const Accs before{0x8001, 0xC0FFEE01u, -6.5f, 0, 0, 0};
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto ctx = make_controller();
    put(*ctx, before);
    put(*ctx, c.Var);
    act(*ctx, c.Opcode, c.Mode, c.Var.Area, c.Var.Index);
    EXPECT_EQ(cell_value(*ctx, c.Var.Area, c.Var.Index), c.After);
    // INC and DEC must work in the variable itself. Passing the value through an accumulator
    // without restoring it would fail here.
    expect_accs(*ctx, before);
  }
}

// A timer's value is its remaining time on LOAD, its preset on STORE, so the
// two do not mirror each other.
TEST(ArithmeticActions, TimerLoadAndStore) {
  auto ctx = make_controller();
  // The first number is the preset and the second the remaining time.
  ctx->Timers[5] = TimerCell{1000, 250};
  act(*ctx, LOAD, Direct, AREA_T, 5);
  EXPECT_EQ(ctx->LongAccumulator, 250u);

  ctx->LongAccumulator = 4000;
  // Changing the preset must not disturb a timer under way, so Remaining is still 250 afterwards.
  act(*ctx, STORE, Indexed, AREA_T, 5);
  EXPECT_EQ(ctx->Timers[5].Preset, 4000u);
  EXPECT_EQ(ctx->Timers[5].Remaining, 250u);
  EXPECT_FALSE(fault_pending(*ctx));
}

// Every operation with variable operands, and the areas it has a form for.
struct VariableOp {
  std::uint8_t Opcode;
  // A bit mask in which bit n stands for area n. The tests below walk over the areas and test one
  // bit at a time.
  unsigned Areas;
};
// The shifts bind tighter than the ors, so this is the union of three single bits.
constexpr unsigned INTEGER = 1u << AREA_C | 1u << AREA_M | 1u << AREA_L;
constexpr unsigned NUMBER = INTEGER | 1u << AREA_F;
// Floats have no INC, DEC or bitwise form, and timers take part in LOAD and STORE alone. An
// operation that gains an area needs its mask extended here, or the next test will report its new
// effect as an unwanted change.
constexpr VariableOp VARIABLE_OPS[] = {
    {INC, INTEGER}, {DEC, INTEGER},  {LOAD, NUMBER | 1u << AREA_T},
    {STORE, NUMBER | 1u << AREA_T},  {ADD, NUMBER}, {SUB, NUMBER}, {CMP, NUMBER},
    {MUL, NUMBER},  {DIV, NUMBER},   {AND, INTEGER}, {OR, INTEGER}, {XOR, INTEGER},
};

// An area the operation has no form for is ignored before its index is looked
// at: no change and no fault even for an index no area has.
TEST(ArithmeticActions, AreaWithoutFormDoesNothing) {
  for (const VariableOp& op : VARIABLE_OPS) {
    for (std::uint8_t mode : {Direct, Indexed}) {
      // Runs up to 15 regardless of AREA_COUNT, so area numbers with no area behind them can be
      // tried as well.
      for (std::uint8_t area = 0; area < 16; ++area) {
        if ((op.Areas >> area) & 1u) continue;
        SCOPED_TRACE(testing::Message() << opcode_name(op.Opcode) << " mode " << int(mode)
                                        << " area " << int(area));
        // Index 5 would show a write to a busy cell, and 60000 would show a bounds check made
        // before the area check.
        for (std::uint32_t index : {5u, 60000u}) {
          auto ctx = busy_controller();
          const auto before = snapshot(*ctx);
          act(*ctx, op.Opcode, mode, area, index);
          EXPECT_TRUE(snapshot(*ctx) == before);
        }
      }
    }
  }
}

// The first index past an area raises 0x8006 with the record's offset and
// changes nothing else; the last index inside is accepted.
TEST(ArithmeticActions, IndexOutsideItsAreaFaults) {
  for (const VariableOp& op : VARIABLE_OPS) {
    for (std::uint8_t mode : {Direct, Indexed}) {
      // Stops at AREA_COUNT because AreaCount is indexed with area below.
      for (std::uint8_t area = 0; area < AREA_COUNT; ++area) {
        if (!((op.Areas >> area) & 1u)) continue;
        SCOPED_TRACE(testing::Message() << opcode_name(op.Opcode) << " mode " << int(mode)
                                        << " area " << int(area));
        auto ctx = busy_controller();
        // The limit is read from the context for each area, since timers and the other areas need
        // not have the same size.
        const std::uint32_t count = ctx->AreaCount[area];
        act(*ctx, op.Opcode, mode, area, count - 1);
        EXPECT_FALSE(fault_pending(*ctx));

        // The accepted action has changed the first context, so the fault is tried on a fresh one.
        ctx = busy_controller();
        const auto before = snapshot(*ctx);
        act(*ctx, op.Opcode, mode, area, count);
        EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_BOUNDS);
        EXPECT_EQ(ctx->U[PROGRAM_FAULT_BIT], BIT_ON);
        EXPECT_EQ(ctx->U[U_FAULT], BIT_ON);
        EXPECT_EQ(ctx->L[L_FAULT_OFFSET], static_cast<std::uint32_t>(OFFSET));
        // Take the fault record back out: nothing else may differ.
        ctx->M[M_FAULT_CODE] = 0;
        // Resetting these cells is valid because busy_controller leaves them without a fault, so
        // they return to exactly what the snapshot holds. The comparison then shows that
        // accumulators, flags and variables were untouched by the refused action.
        ctx->U[PROGRAM_FAULT_BIT] = BIT_OFF;
        ctx->U[U_FAULT] = BIT_OFF;
        ctx->L[L_FAULT_OFFSET] = 0;
        EXPECT_TRUE(snapshot(*ctx) == before);
      }
    }
  }
}

// Under a false condition every routine of the family but the whole-accumulator
// SET, RESET and INVERT leaves the context exactly as it was.
TEST(ArithmeticActions, FalseConditionChangesNothing) {
  // SET, RESET and INVERT are missing on purpose: their whole-accumulator forms act even when the
  // condition is 0.
  const std::uint8_t opcodes[] = {INC, DEC, LOAD, STORE, ADD, SUB, CMP, MUL, DIV, AND, OR,
                                  XOR, SHL, SAR, TEST, LOAD_MINUS_ONE};
  for (std::uint8_t op : opcodes) {
    for (std::uint8_t mode = 0; mode < MODE_COUNT; ++mode) {
      // A mode the opcode does not accept leads to the default action, which faults whatever the
      // condition and would therefore change the context.
      if (!opcode_accepts_mode(op, mode)) continue;
      for (std::uint8_t area : {AREA_T, AREA_C, AREA_M, AREA_F, AREA_L}) {
        SCOPED_TRACE(testing::Message() << opcode_name(op) << " mode " << int(mode) << " area "
                                        << int(area));
        auto ctx = busy_controller();
        const auto before = snapshot(*ctx);
        // 5 serves both as a valid index of a busy cell and as a non-zero constant or shift count.
        // With a true condition most of these calls would leave a visible change, so an ignored
        // condition shows in the comparison.
        act(*ctx, op, mode, area, 5, 0);
        EXPECT_TRUE(snapshot(*ctx) == before);
      }
    }
  }
}

}  // namespace
