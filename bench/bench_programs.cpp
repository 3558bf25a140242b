/*
 * Generates benchmark programs from tables of step kinds and runs each one beside a hand-written
 * C++ twin. build_program turns a table into image records by repeating it with shifted indexes,
 * and make_bench_controller loads them into a context and fills in starting values. The native
 * passes do the same steps in the same order on a context of their own, down to the change lists,
 * accumulators and flags. check_program drives the interpreter, the native pass and the plain
 * interpreter in lockstep and compares their contexts after each pass. A table, its native pass
 * and its prepare function therefore belong together: a change to one has to be carried into the
 * others.
 */
#include "bench_programs.hpp"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "image/image_format.hpp"
#include "interp/cycle_services.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/fault.hpp"

// The programs stay clear of the system variables (U0..U55, M0..M161 but M0
// itself, L20): the U, M and L variables they use start at 1000.
namespace {

// Room for tests in one step; the U1400 step of BIT_LOGIC fills all four. A table row with more
// entries than this does not compile.
constexpr std::uint32_t MAX_TESTS = 4;

// One test entry of a step kind: a bit test, or a comparison with an
// immediate; the index is Base plus the repetition number.
struct TestDesc {
  std::uint8_t Code;
  std::uint8_t Sense;
  std::uint8_t Kind;
  std::uint16_t Base;
  std::uint8_t Operator;  // comparisons only
  bool Signed;            // comparisons only
  std::uint32_t Constant; // comparisons only: word, long or float pattern
};

// One step kind. In mode Direct the operand is Base plus the repetition
// number; in the constant modes it is Constant.
struct StepDesc {
  std::uint8_t Opcode;
  std::uint8_t Mode;
  std::uint8_t Area;
  std::uint16_t Base;
  std::uint32_t Constant;
  // Counted by hand and has to equal the number of entries written in Tests. add_step reads just
  // this many, so a count too small drops tests silently and one too large emits zero-filled
  // entries.
  std::uint32_t TestCount;
  TestDesc Tests[MAX_TESTS];
};

constexpr TestDesc bit(std::uint8_t code, std::uint8_t sense, std::uint8_t kind, std::uint16_t base) {
  return TestDesc{code, sense, kind, base, 0, false, 0};
}

// A comparison carries SENSE_STATE as its fixed sense. It is unsigned unless the caller asks
// otherwise; the tables ask for signed only on L1000+r < 1000.
constexpr TestDesc cmp(std::uint8_t code, std::uint8_t kind, std::uint16_t base, std::uint8_t op,
                       std::uint32_t constant, bool is_signed = false) {
  return TestDesc{code, SENSE_STATE, kind, base, op, is_signed, constant};
}

// Keeps the bit pattern, not the value, so a float fits the integer Constant field: 0.5f becomes
// 0x3F000000.
constexpr std::uint32_t f32(float v) { return std::bit_cast<std::uint32_t>(v); }

constexpr std::uint8_t S = SENSE_STATE;
constexpr std::uint8_t NS = SENSE_NOT_STATE;

// Bit logic, 10 kinds x 100. U1000+r toggles where I300+r is on, and the
// steps that follow it change with it, so every pass lists writes.
constexpr StepDesc BIT_LOGIC[] = {
    {ASSIGN, Direct, AREA_O, 0, 0, 2, {bit(CODE_AND, S, KIND_I, 0), bit(CODE_AND, NS, KIND_I, 100)}},
    {ASSIGN, Direct, AREA_O, 100, 0, 3,
     {bit(CODE_AND, S, KIND_I, 200), bit(CODE_OR, S, KIND_O, 0), bit(CODE_OR_CLOSE, S, KIND_U, 1100)}},
    {INVERT, Direct, AREA_U, 1000, 0, 1, {bit(CODE_AND, S, KIND_I, 300)}},
    {ASSIGN, Direct, AREA_U, 1100, 0, 1, {bit(CODE_AND, S, KIND_U, 1000)}},
    {SET, Direct, AREA_U, 1200, 0, 2, {bit(CODE_AND, S, KIND_I, 0), bit(CODE_AND, S, KIND_U, 1100)}},
    {RESET, Direct, AREA_U, 1200, 0, 2, {bit(CODE_AND, NS, KIND_U, 1100), bit(CODE_AND, S, KIND_I, 400)}},
    {ASSIGN_NOT, Direct, AREA_O, 200, 0, 2, {bit(CODE_OR, S, KIND_U, 1200), bit(CODE_OR, S, KIND_I, 500)}},
    {ASSIGN, Direct, AREA_U, 1300, 0, 1, {bit(CODE_AND, SENSE_RISING, KIND_U, 1000)}},
    {ASSIGN, Direct, AREA_O, 300, 0, 2,
     {bit(CODE_AND, SENSE_WRITTEN, KIND_U, 1100), bit(CODE_AND, SENSE_NOT_WRITTEN, KIND_I, 600)}},
    {ASSIGN, Direct, AREA_U, 1400, 0, 4,
     {bit(CODE_AND, S, KIND_O, 0), bit(CODE_AND, S, KIND_O, 100), bit(CODE_AND, NS, KIND_O, 200),
      bit(CODE_AND, SENSE_FALLING, KIND_U, 1000)}},
};

// Word, long and float chains, 25 kinds x 40; each chain stores back into the
// variable it loaded, so the values move from pass to pass.
constexpr StepDesc ARITHMETIC[] = {
    {LOAD, Direct, AREA_M, 1000, 0, 0, {}},
    {ADD, Direct, AREA_C, 0, 0, 0, {}},
    {MUL, WordConstant, 0, 0, 3, 0, {}},
    {CMP, Direct, AREA_C, 100, 0, 0, {}},
    {SUB, WordConstant, 0, 0, 7, 0, {}},
    {DIV, Direct, AREA_C, 200, 0, 0, {}},
    {AND, WordConstant, 0, 0, 0x7FFF, 0, {}},
    {CMP, Direct, AREA_M, 1100, 0, 0, {}},
    {STORE, Direct, AREA_M, 1000, 0, 0, {}},
    {LOAD, Direct, AREA_L, 1000, 0, 0, {}},
    {ADD, LongConstant, 0, 0, 0x12345, 0, {}},
    {SUB, Direct, AREA_L, 1100, 0, 0, {}},
    {CMP, LongConstant, 0, 0, 0x800000, 0, {}},
    {MUL, Direct, AREA_L, 1200, 0, 0, {}},
    {AND, LongConstant, 0, 0, 0x00FFFFFF, 0, {}},
    {CMP, Direct, AREA_L, 1300, 0, 0, {}},
    {STORE, Direct, AREA_L, 1000, 0, 0, {}},
    {LOAD, Direct, AREA_F, 0, 0, 0, {}},
    {MUL, FloatConstant, 0, 0, f32(0.5f), 0, {}},
    {CMP, Direct, AREA_F, 300, 0, 0, {}},
    {ADD, Direct, AREA_F, 100, 0, 0, {}},
    {SUB, FloatConstant, 0, 0, f32(0.25f), 0, {}},
    {DIV, Direct, AREA_F, 200, 0, 0, {}},
    {CMP, FloatConstant, 0, 0, f32(2.0f), 0, {}},
    {STORE, Direct, AREA_F, 0, 0, 0, {}},
};

// Timers, comparisons in test lists and coils, 10 kinds x 100. Timer r is
// enabled until its own elapsed bit has passed into U1100+r, so it restarts
// over and over; U1200+r toggles where C r is 0.
constexpr StepDesc MIX[] = {
    {ASSIGN, Direct, AREA_T, 0, 0, 2, {bit(CODE_AND, S, KIND_I, 0), bit(CODE_AND, NS, KIND_U, 1100)}},
    {ASSIGN, Direct, AREA_U, 1100, 0, 1, {bit(CODE_AND, S, KIND_T, 0)}},
    {INC, Direct, AREA_M, 1000, 0, 1, {bit(CODE_AND, S, KIND_I, 100)}},
    {ASSIGN, Direct, AREA_O, 0, 0, 2, {cmp(CODE_AND, KIND_M, 1000, OP_GREATER, 100), bit(CODE_AND, S, KIND_I, 0)}},
    {INVERT, Direct, AREA_U, 1200, 0, 1, {cmp(CODE_AND, KIND_C, 0, OP_EQUAL, 0)}},
    {LOAD, Direct, AREA_L, 1000, 0, 0, {}},
    {ADD, LongConstant, 0, 0, 3, 0, {}},
    {STORE, Direct, AREA_L, 1000, 0, 0, {}},
    {ASSIGN, Direct, AREA_U, 1300, 0, 2,
     {cmp(CODE_OR, KIND_L, 1000, OP_LESS, 1000, true), cmp(CODE_OR, KIND_F, 0, OP_GREATER, f32(0.5f))}},
    {ASSIGN, Direct, AREA_O, 100, 0, 2,
     {bit(CODE_OR, SENSE_RISING, KIND_T, 0), bit(CODE_OR, SENSE_FALLING, KIND_U, 1200)}},
};

// Word and long arithmetic, 20 kinds x 50: two chains that store back into
// the variables they loaded.
constexpr StepDesc WORD_LONG[] = {
    {LOAD, Direct, AREA_M, 1000, 0, 0, {}},
    {ADD, Direct, AREA_C, 0, 0, 0, {}},
    {MUL, WordConstant, 0, 0, 3, 0, {}},
    {CMP, Direct, AREA_C, 100, 0, 0, {}},
    {SUB, WordConstant, 0, 0, 7, 0, {}},
    {DIV, Direct, AREA_C, 200, 0, 0, {}},
    {AND, WordConstant, 0, 0, 0x7FFF, 0, {}},
    {XOR, Direct, AREA_M, 1200, 0, 0, {}},
    {CMP, Direct, AREA_M, 1100, 0, 0, {}},
    {STORE, Direct, AREA_M, 1000, 0, 0, {}},
    {LOAD, Direct, AREA_L, 1000, 0, 0, {}},
    {ADD, LongConstant, 0, 0, 0x12345, 0, {}},
    {SUB, Direct, AREA_L, 1100, 0, 0, {}},
    {CMP, LongConstant, 0, 0, 0x800000, 0, {}},
    {MUL, Direct, AREA_L, 1200, 0, 0, {}},
    {AND, LongConstant, 0, 0, 0x00FFFFFF, 0, {}},
    {OR, Direct, AREA_L, 1400, 0, 0, {}},
    {ADD, Direct, AREA_L, 1500, 0, 0, {}},
    {CMP, Direct, AREA_L, 1300, 0, 0, {}},
    {STORE, Direct, AREA_L, 1000, 0, 0, {}},
};

// Bits, comparisons, long arithmetic and a forward jump, 10 kinds x 100. The
// jump (its record and one 8-byte comparison, 12 bytes, then the 4-byte step
// it skips) lands 16 bytes, 4 units, on: U1200+r toggles only where C r is
// not 0.
constexpr StepDesc MIX_JUMPS[] = {
    {ASSIGN, Direct, AREA_T, 0, 0, 2, {bit(CODE_AND, S, KIND_I, 0), bit(CODE_AND, NS, KIND_U, 1100)}},
    {ASSIGN, Direct, AREA_U, 1100, 0, 1, {bit(CODE_AND, S, KIND_T, 0)}},
    {INC, Direct, AREA_M, 1000, 0, 1, {bit(CODE_AND, S, KIND_I, 100)}},
    {ASSIGN, Direct, AREA_O, 0, 0, 2, {cmp(CODE_AND, KIND_M, 1000, OP_GREATER, 100), bit(CODE_AND, S, KIND_I, 0)}},
    {JUMP, Displacement, 0, 0, 4, 1, {cmp(CODE_AND, KIND_C, 0, OP_EQUAL, 0)}},
    {INVERT, Direct, AREA_U, 1200, 0, 0, {}},
    {LOAD, Direct, AREA_L, 1000, 0, 0, {}},
    {ADD, LongConstant, 0, 0, 3, 0, {}},
    {STORE, Direct, AREA_L, 1000, 0, 0, {}},
    {ASSIGN, Direct, AREA_U, 1300, 0, 2,
     {cmp(CODE_OR, KIND_L, 1000, OP_LESS, 1000, true), cmp(CODE_OR, KIND_F, 0, OP_GREATER, f32(0.5f))}},
};

// Points into one of the constant tables above, so it owns nothing and stays valid for the whole
// run.
struct Pattern {
  const StepDesc* Steps;
  std::uint32_t Count;
};

// Mix is reached through the default, as in program_name and native_pass, so a new kind without a
// case of its own would silently run as Mix in all three.
Pattern pattern(ProgramKind kind) {
  switch (kind) {
    case BitLogic: return {BIT_LOGIC, std::size(BIT_LOGIC)};
    case Arithmetic: return {ARITHMETIC, std::size(ARITHMETIC)};
    case WordLong: return {WORD_LONG, std::size(WORD_LONG)};
    case MixJumps: return {MIX_JUMPS, std::size(MIX_JUMPS)};
    default: return {MIX, std::size(MIX)};
  }
}

// Emits the action record first and its tests after it, the order in which the image holds a step.
// For the second row of BIT_LOGIC with r = 7 this gives O107 as the operand and the tests I207, O7
// and U1107.
void add_step(ImageBuilder& b, const StepDesc& d, std::uint16_t r) {
  ActionSpec a{d.Opcode, d.Mode, d.Area, 0, 0};
  // The mode decides which operand field is filled. Direct shifts with r, while the constants stay
  // the same in every repetition; long and float constants go whole into LongOperand, since 16
  // bits could not hold them.
  if (d.Mode == Direct) a.Operand = static_cast<std::uint16_t>(d.Base + r);
  else if (d.Mode == WordConstant || d.Mode == Displacement) a.Operand = static_cast<std::uint16_t>(d.Constant);
  else a.LongOperand = d.Constant;
  add_action(b, a);
  for (std::uint32_t i = 0; i < d.TestCount; ++i) {
    const TestDesc& t = d.Tests[i];
    const auto index = static_cast<std::uint16_t>(t.Base + r);
    // Depends on the numbering of the kinds: those up to KIND_T are tested as bits, those above it
    // are compared with a constant. A new bit kind numbered after KIND_T would take the wrong
    // branch.
    if (t.Kind <= KIND_T) add_bit_test(b, t.Code, t.Sense, t.Kind, index);
    else add_compare_constant(b, t.Code, t.Kind, index, t.Operator, t.Constant, t.Signed);
  }
}

// Inputs and variables as the programs find them after the cold start.
void prepare_bit_logic(RuntimeContext& ctx) {
  // The differing periods give the rungs a mix of outcomes. For r = 2, I2 is on and I102 off, so
  // O2 is assigned on; for r = 0 both are on and O0 is assigned off. I300+r is on for every fourth
  // r, so 25 of the 100 U1000 cells are inverted in each pass.
  for (std::uint32_t r = 0; r < 100; ++r) {
    ctx.I[r] = r % 2 == 0 ? BIT_ON : BIT_OFF;
    ctx.I[100 + r] = r % 3 == 0 ? BIT_ON : BIT_OFF;
    ctx.I[200 + r] = r % 4 != 3 ? BIT_ON : BIT_OFF;
    ctx.I[300 + r] = r % 4 == 0 ? BIT_ON : BIT_OFF;
    ctx.I[400 + r] = r % 5 < 3 ? BIT_ON : BIT_OFF;
    ctx.I[500 + r] = r % 7 == 0 ? BIT_ON : BIT_OFF;
    ctx.I[600 + r] = r % 2 == 1 ? BIT_ON : BIT_OFF;
  }
}

void prepare_arithmetic(RuntimeContext& ctx) {
  // 40 repetitions, that is PROGRAM_STEPS / 25 kinds; a variable beyond that range is not touched
  // by the program.
  for (std::uint32_t r = 0; r < 40; ++r) {
    ctx.M[1000 + r] = static_cast<std::uint16_t>(r * 37 + 1);
    ctx.M[1100 + r] = static_cast<std::uint16_t>(r * 7);
    ctx.C[r] = static_cast<std::uint16_t>(r * 11);
    ctx.C[100 + r] = static_cast<std::uint16_t>(r * 13 + 5);
    // As a signed word 0x10000 - r is -r, so the divisors are small negative numbers: r = 1 gives
    // 0xFFFF, which is -1. Every fifth divisor is 0 and takes the path that skips the division.
    ctx.C[200 + r] = static_cast<std::uint16_t>(r % 5 == 0 ? 0 : 0x10000u - r);  // some 0: no division
    ctx.L[1000 + r] = r * 1000 + 3;
    ctx.L[1100 + r] = r * 17;
    ctx.L[1200 + r] = r * 3 + 1;
    ctx.L[1300 + r] = r * 99;
    ctx.F[r] = static_cast<float>(r) * 0.5f;
    ctx.F[100 + r] = static_cast<float>(r) * 0.25f + 1.0f;
    ctx.F[200 + r] = r % 4 == 0 ? 0.0f : 2.0f;  // some 0: no division
    ctx.F[300 + r] = static_cast<float>(r) * 0.1f;
  }
}

void prepare_word_long(RuntimeContext& ctx) {
  for (std::uint32_t r = 0; r < 50; ++r) {
    ctx.M[1000 + r] = static_cast<std::uint16_t>(r * 37 + 1);
    ctx.M[1100 + r] = static_cast<std::uint16_t>(r * 7);
    // Puts r in both bytes, 0x0202 for r = 2 and 0x3131 at most. Bit 15 stays clear, so the XOR
    // after the mask with 0x7FFF cannot set it again.
    ctx.M[1200 + r] = static_cast<std::uint16_t>(r * 0x0101u);
    ctx.C[r] = static_cast<std::uint16_t>(r * 11);
    ctx.C[100 + r] = static_cast<std::uint16_t>(r * 13 + 5);
    ctx.C[200 + r] = static_cast<std::uint16_t>(r % 5 == 0 ? 0 : 0x10000u - r);  // some 0: no division
    ctx.L[1000 + r] = r * 1000 + 3;
    ctx.L[1100 + r] = r * 17;
    ctx.L[1200 + r] = r * 3 + 1;
    ctx.L[1300 + r] = r * 99;
    // Bits above the 24-bit mask of the chain, so the OR that follows the AND really changes the
    // value.
    ctx.L[1400 + r] = r << 24;
    // Equals -(r + 1) modulo 2^32, so adding it wraps round and takes r + 1 away: for r = 2 the
    // add subtracts 3.
    ctx.L[1500 + r] = 0xFFFFFFFFu - r;
  }
}

// Serves Mix and MixJumps alike, since both work on the same variables.
void prepare_mix(RuntimeContext& ctx) {
  for (std::uint32_t r = 0; r < 100; ++r) {
    ctx.I[r] = r % 5 != 4 ? BIT_ON : BIT_OFF;
    ctx.I[100 + r] = r % 2 == 0 ? BIT_ON : BIT_OFF;
    // Starts on both sides of the comparison with 100. Because I100+r is on for even r, only those
    // words count up: M1050 starts at 100 and is already above the limit after its first
    // increment.
    ctx.M[1000 + r] = static_cast<std::uint16_t>(r * 2);
    // Zero for r = 0, 3, 6 up to 99, which is 34 of the 100. Mix inverts U1200+r for these 34, and
    // MixJumps for the other 66.
    ctx.C[r] = static_cast<std::uint16_t>(r % 3 == 0 ? 0 : r);
    // Grows by 3 a pass, so the test against 1000 changes over time. L1099 starts at 990 and
    // reaches 1002 in the fourth pass, while L1000 needs 334 passes to get there.
    ctx.L[1000 + r] = r * 10;
    ctx.F[r] = static_cast<float>(r) * 0.01f;
  }
}

// ---- the native passes ----------------------------------------------------
// These mirror what the action routines and write_bit do for the areas the
// programs use; indexes are known to be inside their areas, as a compiler
// would know them.

bool state(std::uint8_t c) { return (c & STATE_BIT) != 0; }
// Edges are read from the state and previous bits alone. The cell helpers below change only
// WRITTEN_BIT, so a write does not show in state, rising or falling later in the same pass, but it
// shows in written at once.
bool rising(std::uint8_t c) { return (c & (STATE_BIT | PREVIOUS_BIT)) == STATE_BIT; }
bool falling(std::uint8_t c) { return (c & (STATE_BIT | PREVIOUS_BIT)) == PREVIOUS_BIT; }
bool written(std::uint8_t c) { return (c & WRITTEN_BIT) != 0; }

// The listing half of write_bit: cancel one of the cell's pending second
// updates, then list it. These programs never fill a list (the check would
// see the fault), so the fault carries no record offset. This is a copy of the
// run-time's way of listing: when that way changes, change this with it, or
// the ratio compares unlike work (the start-up check cannot tell, since both
// ways leave the same state).
void list_cell(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  // One flat number for all bit areas, so Pending can be a single array: index 5 of area 2 becomes
  // 2 * AREA_SIZE + 5.
  const auto number = static_cast<std::uint16_t>(area * AREA_SIZE + index);
  // ActiveList is 0 or 1, so the XOR picks the other of the two lists.
  ChangeList& retiring = ctx.Changes[ctx.ActiveList ^ 1u];
  // The test keeps the unsigned count from wrapping below 0 when the cell has nothing pending
  // there.
  if (retiring.Pending[number] > 0) --retiring.Pending[number];
  ChangeList& active = ctx.Changes[ctx.ActiveList];
  if (active.Count >= CHANGE_LIST_SIZE) {
    raise_fault(ctx, FAULT_CHANGES_FULL, ACTION_FAULT_BIT, OUTSIDE_OFFSET);
    return;
  }
  // The address points into this context, while the number means the same in any context;
  // same_lists compares the numbers for that reason.
  active.Cells[active.Count++] = ListedCell{ctx.BitArea[area] + index, number};
  // Counts entries, not cells: a cell written twice in one pass is listed twice and has 2 pending.
  ++active.Pending[number];
}

void set_cell(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  std::uint8_t& cell = ctx.BitArea[area][index];
  // Only a real change is listed. Without this return every cell that is already on would be
  // listed again each pass, and the lists would no longer match the interpreter's.
  if (cell & WRITTEN_BIT) return;
  cell = static_cast<std::uint8_t>(cell | WRITTEN_BIT);
  list_cell(ctx, area, index);
}

void reset_cell(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  std::uint8_t& cell = ctx.BitArea[area][index];
  if (!(cell & WRITTEN_BIT)) return;
  cell = static_cast<std::uint8_t>(cell & ~WRITTEN_BIT);
  list_cell(ctx, area, index);
}

// An inversion always changes the cell, so unlike set_cell and reset_cell it has no early return
// and lists the cell on each call.
void invert_cell(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  std::uint8_t& cell = ctx.BitArea[area][index];
  cell = static_cast<std::uint8_t>(cell ^ WRITTEN_BIT);
  list_cell(ctx, area, index);
}

// Writes in both cases, unlike a conditional set or reset, which leaves the cell alone when its
// condition is false. The cell is listed only when the condition differs from its written bit.
void assign_cell(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index, bool condition) {
  if (condition) set_cell(ctx, area, index);
  else reset_cell(ctx, area, index);
}

// The run-time's own end-of-pass steps, called as the interpreter calls them.
void end_pass(RuntimeContext& ctx) {
  apply_forces(ctx);
  commit_changes(ctx);
  update_timers(ctx);
  // Stored directly and last, so it bypasses the change lists and the flag still stands while the
  // steps before it run.
  ctx.U[U_FIRST_PASS] = BIT_OFF;
}

std::uint16_t low_word(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFFu); }
// Reads the low 16 bits as two's complement and extends the sign: 0xFFF9 becomes -7.
std::int32_t signed_word(std::uint32_t v) { return static_cast<std::int16_t>(low_word(v)); }

// Both flags come from the difference cut to 16 bits, and LessFlag is its top bit. Accumulator 5
// against 7 gives 0xFFFE, so less is 1 and equal 0. Differences beyond 32767 wrap, so this is not
// the same as an ordinary < on the two values.
void word_flags(RuntimeContext& ctx, std::uint32_t v) {
  const std::uint16_t d = low_word(ctx.WordAccumulator - v);
  ctx.LessFlag = d >> 15;
  ctx.EqualFlag = d == 0 ? 1u : 0u;
}

// The same rule on 32 bits: 0x12348 against 0x800000 gives 0xFF812348, whose top bit sets
// LessFlag.
void long_flags(RuntimeContext& ctx, std::uint32_t v) {
  const std::uint32_t d = ctx.LongAccumulator - v;
  ctx.LessFlag = d >> 31;
  ctx.EqualFlag = d == 0 ? 1u : 0u;
}

// A NaN difference sets both flags, a pair no ordered comparison gives. It arises from a NaN
// operand and also from two infinities of the same sign.
void float_flags(RuntimeContext& ctx, float v) {
  const float d = ctx.FloatAccumulator - v;
  const bool unordered = std::isnan(d);
  ctx.LessFlag = (d < 0.0f || unordered) ? 1u : 0u;
  ctx.EqualFlag = (d == 0.0f || unordered) ? 1u : 0u;
}

// The signed product of two words fits in 32 bits; the low half stays in the accumulator and the
// high half goes to M0. 0xFFFE times 3 is -6, or 0xFFFFFFFA, which leaves 0xFFFA in the
// accumulator and 0xFFFF in M0.
void word_multiply(RuntimeContext& ctx, std::uint32_t v) {
  const auto p = static_cast<std::uint32_t>(signed_word(ctx.WordAccumulator) * signed_word(v));
  ctx.WordAccumulator = low_word(p);
  ctx.M[0] = low_word(p >> 16);
}

void word_divide(RuntimeContext& ctx, std::uint32_t v) {
  const std::int32_t d = signed_word(v);
  // A zero divisor leaves the accumulator and M0 as they were, so M0 still holds the high word of
  // the multiplication before it.
  if (d == 0) return;
  const std::int32_t wa = signed_word(ctx.WordAccumulator);
  // Done in 32 bits, so -32768 / -1 does not overflow; its 32768 is stored as 0x8000. The quotient
  // is cut towards zero and the remainder takes the dividend's sign: 17 / -4 gives -4 and leaves 1
  // in M0.
  const std::int32_t q = wa / d;
  ctx.M[0] = low_word(static_cast<std::uint32_t>(wa - d * q));
  ctx.WordAccumulator = low_word(static_cast<std::uint32_t>(q));
}

void float_divide(RuntimeContext& ctx, float d) {
  // Zero of either sign and NaN skip the division and keep the accumulator.
  if (d == 0.0f || std::isnan(d)) return;
  ctx.FloatAccumulator = ctx.FloatAccumulator / d;
}

// Returns false in every case, so a caller can report and fail in one return statement.
bool check_failed(const char* what, char* out, std::uint32_t size) {
  std::snprintf(out, size, "%s", what);
  return false;
}

// Compares bytes, not values: equal NaN patterns count as the same, while 0.0 and -0.0 differ. Any
// padding inside T would take part as well.
template <typename T, std::size_t N>
bool same_array(const std::array<T, N>& a, const std::array<T, N>& b, const char* name, char* out,
                std::uint32_t size) {
  if (std::memcmp(a.data(), b.data(), sizeof(T) * N) == 0) return true;
  // The scan needs no bound, because the comparison of the whole arrays has already found a
  // difference.
  std::size_t i = 0;
  while (std::memcmp(&a[i], &b[i], sizeof(T)) == 0) ++i;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  // At most four bytes are shown. For a larger element, such as a timer, the printed values can
  // look alike when the difference lies further in.
  std::memcpy(&x, &a[i], sizeof(T) < 4 ? sizeof(T) : 4);
  std::memcpy(&y, &b[i], sizeof(T) < 4 ? sizeof(T) : 4);
  std::snprintf(out, size, "%s[%zu]: interpreter 0x%" PRIX32 ", native 0x%" PRIX32, name, i, x, y);
  return false;
}

bool same_lists(const RuntimeContext& a, const RuntimeContext& b, char* out, std::uint32_t size) {
  if (a.ActiveList != b.ActiveList) return check_failed("ActiveList", out, size);
  for (std::uint32_t l = 0; l < 2; ++l) {
    if (a.Changes[l].Count != b.Changes[l].Count) {
      std::snprintf(out, size, "Changes[%u].Count: interpreter %u, native %u", l, a.Changes[l].Count,
                    b.Changes[l].Count);
      return false;
    }
    if (!same_array(a.Changes[l].Pending, b.Changes[l].Pending, "Pending", out, size)) return false;
    // Only the first Count entries are compared, and in order: the same cells listed in another
    // sequence count as a difference. What lies beyond Count is left over from earlier passes.
    for (std::uint32_t i = 0; i < a.Changes[l].Count; ++i) {
      if (a.Changes[l].Cells[i].Number != b.Changes[l].Cells[i].Number) {
        std::snprintf(out, size, "Changes[%u].Cells[%u] differ", l, i);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

const char* program_name(ProgramKind kind) {
  switch (kind) {
    case BitLogic: return "bit_logic";
    case Arithmetic: return "arithmetic";
    case WordLong: return "word_long";
    case MixJumps: return "mix_jumps";
    default: return "mix";
  }
}

void build_program(ProgramKind kind, ImageBuilder& b) {
  const Pattern p = pattern(kind);
  // Each table length has to divide PROGRAM_STEPS, or the program comes out shorter. The lengths
  // 10, 25 and 20 give 100, 40 and 50 repetitions, the literal loop bounds of the native passes
  // and the prepare functions.
  const std::uint32_t reps = PROGRAM_STEPS / p.Count;
  for (std::uint32_t r = 0; r < reps; ++r) {
    // All kinds of repetition r are emitted before r + 1 begins. The native loops run in the same
    // order, which the order of the change lists depends on.
    for (std::uint32_t k = 0; k < p.Count; ++k) add_step(b, p.Steps[k], static_cast<std::uint16_t>(r));
  }
  add_end(b);
}

std::unique_ptr<RuntimeContext> make_bench_controller(ProgramKind kind, bool manual_clock) {
  auto ctx = make_controller();
  ctx->Time.Manual = manual_clock;
  ctx->Time.ManualMs = 1000;
  ImageBuilder b;
  build_program(kind, b);
  load_image(*ctx, b);
  // Gives every timer a different preset, so they do not all elapse in the same pass.
  for (std::uint32_t r = 0; r < TIMER_COUNT; ++r) ctx->Timers[r].Preset = r * 3;
  cold_start(*ctx);
  ctx->ColdStartRequest = 0;
  ctx->RunFlag = 1;
  // Comes after cold_start, so that nothing it resets can replace these values.
  switch (kind) {
    case BitLogic: prepare_bit_logic(*ctx); break;
    case Arithmetic: prepare_arithmetic(*ctx); break;
    case WordLong: prepare_word_long(*ctx); break;
    default: prepare_mix(*ctx); break;
  }
  return ctx;
}

void native_bit_logic_pass(RuntimeContext& ctx) {
  for (std::uint32_t r = 0; r < 100; ++r) {
    assign_cell(ctx, AREA_O, r, state(ctx.I[r]) && !state(ctx.I[100 + r]));
    assign_cell(ctx, AREA_O, 100 + r, state(ctx.I[200 + r]) && (state(ctx.O[r]) || state(ctx.U[1100 + r])));
    if (state(ctx.I[300 + r])) invert_cell(ctx, AREA_U, 1000 + r);
    // state does not see the inversion made on the line before, so U1100+r takes the value U1000+r
    // had before it.
    assign_cell(ctx, AREA_U, 1100 + r, state(ctx.U[1000 + r]));
    if (state(ctx.I[r]) && state(ctx.U[1100 + r])) set_cell(ctx, AREA_U, 1200 + r);
    if (!state(ctx.U[1100 + r]) && state(ctx.I[400 + r])) reset_cell(ctx, AREA_U, 1200 + r);
    assign_cell(ctx, AREA_O, 200 + r, !(state(ctx.U[1200 + r]) || state(ctx.I[500 + r])));
    assign_cell(ctx, AREA_U, 1300 + r, rising(ctx.U[1000 + r]));
    // Reads the written bit that the assignment to U1100+r above has just left, so this line has
    // to stay after it.
    assign_cell(ctx, AREA_O, 300 + r, written(ctx.U[1100 + r]) && !written(ctx.I[600 + r]));
    assign_cell(ctx, AREA_U, 1400 + r,
                state(ctx.O[r]) && state(ctx.O[100 + r]) && !state(ctx.O[200 + r])
                    && falling(ctx.U[1000 + r]));
  }
  end_pass(ctx);
}

void native_arithmetic_pass(RuntimeContext& ctx) {
  for (std::uint32_t r = 0; r < 40; ++r) {
    // Works through the context's accumulators instead of locals, because their final values are
    // compared too. First pass, r = 1: 38 + 11 = 49, times 3 is 147, less 7 is 140, divided by -1
    // is -140 or 0xFF74, and the mask leaves 0x7F74 for M1001.
    ctx.WordAccumulator = ctx.M[1000 + r];
    ctx.WordAccumulator = low_word(ctx.WordAccumulator + std::uint32_t{ctx.C[r]});
    word_multiply(ctx, 3);
    // The later comparisons overwrite these flags, but the interpreter does this work as well, so
    // it stays in for a like comparison.
    word_flags(ctx, ctx.C[100 + r]);
    ctx.WordAccumulator = low_word(ctx.WordAccumulator - 7u);
    word_divide(ctx, ctx.C[200 + r]);
    ctx.WordAccumulator = low_word(ctx.WordAccumulator & 0x7FFFu);
    word_flags(ctx, ctx.M[1100 + r]);
    ctx.M[1000 + r] = ctx.WordAccumulator;

    // First pass, r = 1: 1003 + 74565 - 17 = 75551, times 4 is 302204, which is below 2^24 and
    // passes the mask unchanged.
    ctx.LongAccumulator = ctx.L[1000 + r];
    ctx.LongAccumulator += 0x12345u;
    ctx.LongAccumulator -= ctx.L[1100 + r];
    long_flags(ctx, 0x800000u);
    ctx.LongAccumulator *= ctx.L[1200 + r];
    ctx.LongAccumulator &= 0x00FFFFFFu;
    long_flags(ctx, ctx.L[1300 + r]);
    ctx.L[1000 + r] = ctx.LongAccumulator;

    ctx.FloatAccumulator = ctx.F[r];
    ctx.FloatAccumulator = 0.5f * ctx.FloatAccumulator;
    float_flags(ctx, ctx.F[300 + r]);
    // The addition and subtraction stay separate steps, since folding them into one constant could
    // round differently and the check compares bit patterns. First pass, r = 1: 0.25 + 1.25 - 0.25
    // = 1.25, and halved it is 0.625.
    ctx.FloatAccumulator = ctx.F[100 + r] + ctx.FloatAccumulator;
    ctx.FloatAccumulator = ctx.FloatAccumulator - 0.25f;
    float_divide(ctx, ctx.F[200 + r]);
    float_flags(ctx, 2.0f);
    ctx.F[r] = ctx.FloatAccumulator;
  }
  end_pass(ctx);
}

void native_mix_pass(RuntimeContext& ctx) {
  for (std::uint32_t r = 0; r < 100; ++r) {
    assign_cell(ctx, AREA_T, r, state(ctx.I[r]) && !state(ctx.U[1100 + r]));
    assign_cell(ctx, AREA_U, 1100 + r, state(ctx.TimerBits[r]));
    // Words are stored at once and not listed, so the comparison on the next line already sees the
    // new count. 0xFFFF wraps to 0.
    if (state(ctx.I[100 + r])) ctx.M[1000 + r] = low_word(ctx.M[1000 + r] + 1u);
    assign_cell(ctx, AREA_O, r, ctx.M[1000 + r] > 100 && state(ctx.I[r]));
    if (ctx.C[r] == 0) invert_cell(ctx, AREA_U, 1200 + r);
    ctx.LongAccumulator = ctx.L[1000 + r];
    ctx.LongAccumulator += 3u;
    ctx.L[1000 + r] = ctx.LongAccumulator;
    assign_cell(ctx, AREA_U, 1300 + r,
                static_cast<std::int32_t>(ctx.L[1000 + r]) < 1000 || ctx.F[r] > 0.5f);
    assign_cell(ctx, AREA_O, 100 + r, rising(ctx.TimerBits[r]) || falling(ctx.U[1200 + r]));
  }
  end_pass(ctx);
}

void native_word_long_pass(RuntimeContext& ctx) {
  for (std::uint32_t r = 0; r < 50; ++r) {
    ctx.WordAccumulator = ctx.M[1000 + r];
    ctx.WordAccumulator = low_word(ctx.WordAccumulator + std::uint32_t{ctx.C[r]});
    word_multiply(ctx, 3);
    word_flags(ctx, ctx.C[100 + r]);
    ctx.WordAccumulator = low_word(ctx.WordAccumulator - 7u);
    word_divide(ctx, ctx.C[200 + r]);
    ctx.WordAccumulator = low_word(ctx.WordAccumulator & 0x7FFFu);
    // First pass, r = 1: the chain reaches 0x7F74 as in the arithmetic program, and the XOR with
    // 0x0101 makes it 0x7E75.
    ctx.WordAccumulator = low_word(ctx.WordAccumulator ^ std::uint32_t{ctx.M[1200 + r]});
    word_flags(ctx, ctx.M[1100 + r]);
    ctx.M[1000 + r] = ctx.WordAccumulator;

    ctx.LongAccumulator = ctx.L[1000 + r];
    ctx.LongAccumulator += 0x12345u;
    ctx.LongAccumulator -= ctx.L[1100 + r];
    long_flags(ctx, 0x800000u);
    ctx.LongAccumulator *= ctx.L[1200 + r];
    ctx.LongAccumulator &= 0x00FFFFFFu;
    // First pass, r = 1: 302204 with bit 24 set is 17079420, and adding 0xFFFFFFFE takes 2 away,
    // so 17079418 is stored.
    ctx.LongAccumulator |= ctx.L[1400 + r];
    ctx.LongAccumulator += ctx.L[1500 + r];
    long_flags(ctx, ctx.L[1300 + r]);
    ctx.L[1000 + r] = ctx.LongAccumulator;
  }
  end_pass(ctx);
}

void native_mix_jumps_pass(RuntimeContext& ctx) {
  for (std::uint32_t r = 0; r < 100; ++r) {
    assign_cell(ctx, AREA_T, r, state(ctx.I[r]) && !state(ctx.U[1100 + r]));
    assign_cell(ctx, AREA_U, 1100 + r, state(ctx.TimerBits[r]));
    if (state(ctx.I[100 + r])) ctx.M[1000 + r] = low_word(ctx.M[1000 + r] + 1u);
    assign_cell(ctx, AREA_O, r, ctx.M[1000 + r] > 100 && state(ctx.I[r]));
    // The table jumps over the inversion when C r is 0, so the condition here is the opposite of
    // the jump's.
    if (ctx.C[r] != 0) invert_cell(ctx, AREA_U, 1200 + r);
    ctx.LongAccumulator = ctx.L[1000 + r];
    ctx.LongAccumulator += 3u;
    ctx.L[1000 + r] = ctx.LongAccumulator;
    assign_cell(ctx, AREA_U, 1300 + r,
                static_cast<std::int32_t>(ctx.L[1000 + r]) < 1000 || ctx.F[r] > 0.5f);
  }
  end_pass(ctx);
}

void native_pass(ProgramKind kind, RuntimeContext& ctx) {
  switch (kind) {
    case BitLogic: native_bit_logic_pass(ctx); break;
    case Arithmetic: native_arithmetic_pass(ctx); break;
    case WordLong: native_word_long_pass(ctx); break;
    case MixJumps: native_mix_jumps_pass(ctx); break;
    default: native_mix_pass(ctx); break;
  }
}

bool same_controller_state(const RuntimeContext& a, const RuntimeContext& b, char* what,
                           std::uint32_t what_size) {
  if (!same_array(a.I, b.I, "I", what, what_size)) return false;
  if (!same_array(a.O, b.O, "O", what, what_size)) return false;
  if (!same_array(a.U, b.U, "U", what, what_size)) return false;
  if (!same_array(a.TimerBits, b.TimerBits, "T bits", what, what_size)) return false;
  if (!same_array(a.Timers, b.Timers, "Timers", what, what_size)) return false;
  if (!same_array(a.C, b.C, "C", what, what_size)) return false;
  if (!same_array(a.M, b.M, "M", what, what_size)) return false;
  if (!same_array(a.F, b.F, "F", what, what_size)) return false;
  if (!same_array(a.L, b.L, "L", what, what_size)) return false;
  if (a.WordAccumulator != b.WordAccumulator) return check_failed("WordAccumulator", what, what_size);
  if (a.LongAccumulator != b.LongAccumulator) return check_failed("LongAccumulator", what, what_size);
  // Compared as patterns, because with != a NaN would differ even from itself.
  if (std::bit_cast<std::uint32_t>(a.FloatAccumulator) != std::bit_cast<std::uint32_t>(b.FloatAccumulator)) {
    return check_failed("FloatAccumulator", what, what_size);
  }
  if (a.LessFlag != b.LessFlag || a.EqualFlag != b.EqualFlag) return check_failed("flags", what, what_size);
  if (a.TimerReference != b.TimerReference) return check_failed("TimerReference", what, what_size);
  return same_lists(a, b, what, what_size);
}

int check_program(ProgramKind kind, std::uint32_t passes, std::uint64_t& writes) {
  // Three contexts built the same way, so any later difference comes from how a pass was executed.
  auto interp = make_bench_controller(kind, true);
  auto native = make_bench_controller(kind, true);
  auto plain = make_bench_controller(kind, true);
  char what[200] = {};
  // Reset here and raised only at the end of a pass, so after a failure it holds the sum of the
  // passes completed before it.
  writes = 0;
  for (std::uint32_t p = 0; p < passes; ++p) {
    run_pass(*interp);
    native_pass(kind, *native);
    if (!plain_pass(*plain)) {
      std::fprintf(stderr, "%s: the plain interpreter gave up in pass %u\n", program_name(kind), p);
      return -3;
    }
    if (!same_controller_state(*interp, *plain, what, sizeof what)) {
      std::fprintf(stderr, "%s: interpreter and plain interpreter differ after pass %u: %s\n",
                   program_name(kind), p, what);
      return -1;
    }
    // Tested before the native comparison, so a fault is reported as -2 and not as a mere
    // difference from the native pass.
    if (fault_pending(*interp)) {
      std::fprintf(stderr, "%s: the interpreter raised fault 0x%04X at offset %" PRIu32 " in pass %u\n",
                   program_name(kind), interp->M[M_FAULT_CODE], interp->L[L_FAULT_OFFSET], p);
      return -2;
    }
    if (!same_controller_state(*interp, *native, what, sizeof what)) {
      std::fprintf(stderr, "%s: interpreter and native pass differ after pass %u: %s\n",
                   program_name(kind), p, what);
      return -1;
    }
    // The end of the pass has switched the lists, so this pass's writes are now in the one that is
    // not active. A cell listed twice counts twice.
    writes += interp->Changes[interp->ActiveList ^ 1u].Count;
    // All three clocks move by the same step; if one lagged, its timers would elapse in another
    // pass and the states would part.
    interp->Time.ManualMs += 1;
    native->Time.ManualMs += 1;
    plain->Time.ManualMs += 1;
  }
  return 0;
}
