/*
 * Checks how bit actions change bit cells, words and the accumulator, which writes enter the
 * change list, and which operands raise a fault. Most tests call a routine straight from the
 * controller's action table and then read the context it worked on. The last three build a small
 * image, load it and run whole passes, because the split between a written bit and its state bit
 * only shows across steps and passes. Table-driven cases build a new controller per case, so
 * change counts and fault marks cannot leak from one to the next.
 */
#include <gtest/gtest.h>

#include "image/image_encoder.hpp"
#include "image/image_format.hpp"
#include "interp/actions/action_table.hpp"
#include "interp/pass.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

constexpr std::int32_t OFFSET = 44;  // any record offset; faults must carry it into L20

// The meaning of a and b depends on the mode. For Direct and Indexed, a is the area and b the
// index; for WordBit, a is the bit number and b the word; for AccumulatorBit, a is the bit number
// and the tests pass 0 for b. The routine is looked up in the context's own table, so the table
// entry is tested along with the routine.
void act(RuntimeContext& ctx, std::uint8_t opcode, std::uint8_t mode, std::uint8_t a,
         std::uint32_t b, std::uint32_t condition) {
  ctx.Actions[action_index(opcode, mode)](ctx, a, b, OFFSET, condition);
}

// Counts entries in the active change list. A write that leaves the bit as it was adds none, so
// this tells a real change from a repeated one.
std::uint32_t listed(const RuntimeContext& ctx) { return ctx.Changes[ctx.ActiveList].Count; }

// Tests only the written half of a cell. The state half is separate and follows at the end of a
// pass, so a direct call to act has to be checked through this bit.
bool written(std::uint8_t cell) { return (cell & WRITTEN_BIT) != 0; }

// A fault shows up in four cells: two U bits, the code in M and the record offset in L. All are
// checked, since a fault with the right code but the wrong offset would point at the wrong record.
void expect_fault(const RuntimeContext& ctx, std::uint16_t code) {
  EXPECT_EQ(ctx.U[U_FAULT], BIT_ON);
  EXPECT_EQ(ctx.U[PROGRAM_FAULT_BIT], BIT_ON);
  EXPECT_EQ(ctx.M[M_FAULT_CODE], code);
  EXPECT_EQ(ctx.L[L_FAULT_OFFSET], static_cast<std::uint32_t>(OFFSET));
}

// Every pair of the family is entered exactly where the opcode map says; the
// whole-accumulator forms of SET/RESET/INVERT (modes 4, 7) are not ours.
TEST(BitActions, EnteredForTheirModesOnly) {
  auto ctx = make_controller();
  const std::uint8_t opcodes[] = {ASSIGN,      ASSIGN_NOT, SET,       RESET,
                                  INVERT,      COPY_SPARE1, COPY_EQUAL, COPY_LESS,
                                  COPY_SPARE2, WORD_TO_BITS, BITS_TO_WORD};
  for (std::uint8_t op : opcodes) {
    for (std::uint8_t mode = 0; mode < MODE_COUNT; ++mode) {
      if (mode == WordAcc || mode == LongAcc) continue;
      // A slot still holding default_action counts as not entered. Comparing for equality with the
      // opcode map catches both a missing entry and one too many.
      const bool entered = ctx->Actions[action_index(op, mode)] != &default_action;
      EXPECT_EQ(entered, opcode_accepts_mode(op, mode)) << opcode_name(op) << " mode " << int(mode);
    }
  }
}

// ASSIGN and ASSIGN_NOT write under either condition, while SET, RESET and INVERT leave the bit
// alone when the condition is 0. The listed column counts changes, not calls: ASSIGN with
// condition 1 on a bit already on expects 0, and with condition 0 on the same bit expects 1.
TEST(BitActions, CoilsOnABitVariable) {
  struct Case {
    std::uint8_t opcode;
    std::uint8_t mode;
    bool before;
    std::uint32_t condition;
    bool after;
    std::uint32_t listed;
  };
  const Case cases[] = {
      {ASSIGN, Direct, false, 1, true, 1},       {ASSIGN, Direct, true, 0, false, 1},
      {ASSIGN, Indexed, false, 1, true, 1},      {ASSIGN, Direct, true, 1, true, 0},
      {ASSIGN_NOT, Direct, true, 1, false, 1},   {ASSIGN_NOT, Indexed, false, 0, true, 1},
      {SET, Direct, false, 1, true, 1},          {SET, Indexed, false, 0, false, 0},
      {RESET, Direct, true, 1, false, 1},        {RESET, Indexed, true, 0, true, 0},
      {INVERT, Direct, true, 1, false, 1},       {INVERT, Indexed, false, 1, true, 1},
      {INVERT, Direct, true, 0, true, 0},
  };
  for (const Case& c : cases) {
    auto ctx = make_controller();
    ctx->U[5] = c.before ? BIT_ON : BIT_OFF;
    act(*ctx, c.opcode, c.mode, AREA_U, 5, c.condition);
    EXPECT_EQ(written(ctx->U[5]), c.after) << opcode_name(c.opcode) << " cond " << c.condition;
    EXPECT_EQ(listed(*ctx), c.listed) << opcode_name(c.opcode) << " cond " << c.condition;
    EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
  }
}

// A coil on a word area fills the whole cell: on is 0xFFFF in M and 0xFFFFFFFF in L, off is 0.
// AREA_T lands in TimerBits, and index 9999 is still inside AREA_O.
TEST(BitActions, CoilsOnOtherAreas) {
  auto ctx = make_controller();
  act(*ctx, ASSIGN, Direct, AREA_M, 7, 1);
  EXPECT_EQ(ctx->M[7], 0xFFFFu);
  act(*ctx, ASSIGN, Direct, AREA_M, 7, 0);
  EXPECT_EQ(ctx->M[7], 0x0000u);
  act(*ctx, SET, Direct, AREA_L, 3, 1);
  EXPECT_EQ(ctx->L[3], 0xFFFFFFFFu);
  act(*ctx, SET, Direct, AREA_T, 4, 1);  // a timer's enable
  EXPECT_TRUE(written(ctx->TimerBits[4]));
  act(*ctx, RESET, Indexed, AREA_T, 4, 1);
  EXPECT_FALSE(written(ctx->TimerBits[4]));
  act(*ctx, INVERT, Direct, AREA_O, 9999, 1);
  EXPECT_TRUE(written(ctx->O[9999]));
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
}

// Indexes 10000 for U and M and 100 for T are the first ones past the end. AREA_F and the area
// codes 8 and 15 give the area fault instead, although their index is small.
TEST(BitActions, BadAreaOrIndexFaultsAndWritesNothing) {
  struct Case {
    std::uint8_t opcode;
    std::uint8_t area;
    std::uint32_t index;
    std::uint16_t code;
  };
  const Case cases[] = {
      {ASSIGN, AREA_F, 1, FAULT_BIT_AREA},    {SET, 8, 1, FAULT_BIT_AREA},
      {COPY_EQUAL, 15, 1, FAULT_BIT_AREA},    {SET, AREA_U, 10000, FAULT_BOUNDS},
      {ASSIGN, AREA_T, 100, FAULT_BOUNDS},    {SET, AREA_M, 10000, FAULT_BOUNDS},
      {COPY_LESS, AREA_I, 0xFFFF, FAULT_BOUNDS},
  };
  for (const Case& c : cases) {
    auto ctx = make_controller();
    act(*ctx, c.opcode, Direct, c.area, c.index, 1);
    expect_fault(*ctx, c.code);
    // The fault marks include two U bits that were just switched on, yet the list stays empty:
    // raising a fault does not go through the change list.
    EXPECT_EQ(listed(*ctx), 0u) << opcode_name(c.opcode) << " area " << int(c.area);
  }
}

// The bit number selects a mask, 1 shifted left by bit, and the other fifteen bits must survive.
// ASSIGN_NOT on bit 3 with condition 1 clears 0x0008, so 0xFFFF becomes 0xFFF7. Accumulator writes
// are not listed as changes.
TEST(BitActions, AccumulatorBit) {
  struct Case {
    std::uint8_t opcode;
    std::uint16_t before;
    std::uint8_t bit;
    std::uint32_t condition;
    std::uint16_t after;
  };
  const Case cases[] = {
      {ASSIGN, 0x0000, 15, 1, 0x8000},     {ASSIGN, 0xFFFF, 0, 0, 0xFFFE},
      {ASSIGN_NOT, 0x0000, 3, 0, 0x0008},  {ASSIGN_NOT, 0xFFFF, 3, 1, 0xFFF7},
      {SET, 0x0001, 15, 1, 0x8001},        {SET, 0x0000, 4, 0, 0x0000},
      {RESET, 0xFFFF, 15, 1, 0x7FFF},      {RESET, 0xFFFF, 15, 0, 0xFFFF},
      {INVERT, 0x0080, 7, 1, 0x0000},      {INVERT, 0x0000, 7, 1, 0x0080},
      {INVERT, 0x0080, 7, 0, 0x0080},
  };
  for (const Case& c : cases) {
    auto ctx = make_controller();
    ctx->WordAccumulator = c.before;
    act(*ctx, c.opcode, AccumulatorBit, c.bit, 0, c.condition);
    EXPECT_EQ(ctx->WordAccumulator, c.after) << opcode_name(c.opcode) << " bit " << int(c.bit);
    EXPECT_EQ(listed(*ctx), 0u);
  }
}

// Changes one bit inside an M word and keeps the rest: SET of bit 15 turns 0x0001 into 0x8001.
// Unlike coils on a bit variable, these writes add nothing to the change list.
TEST(BitActions, WordBit) {
  struct Case {
    std::uint8_t opcode;
    std::uint16_t before;
    std::uint8_t bit;
    std::uint32_t condition;
    std::uint16_t after;
  };
  const Case cases[] = {
      {SET, 0x0001, 15, 1, 0x8001},        {SET, 0x0001, 15, 0, 0x0001},
      {ASSIGN, 0x8001, 0, 0, 0x8000},      {ASSIGN, 0x0000, 9, 1, 0x0200},
      {ASSIGN_NOT, 0x0000, 9, 0, 0x0200},  {RESET, 0xFFFF, 0, 1, 0xFFFE},
      {RESET, 0xFFFF, 0, 0, 0xFFFF},       {INVERT, 0x8000, 15, 1, 0x0000},
  };
  for (const Case& c : cases) {
    // Word 9999 is the last valid one, so it must work without a fault; the next test uses 10000,
    // the first that must not.
    for (std::uint32_t word : {100u, 9999u}) {
      auto ctx = make_controller();
      ctx->M[word] = c.before;
      act(*ctx, c.opcode, WordBit, c.bit, word, c.condition);
      EXPECT_EQ(ctx->M[word], c.after) << opcode_name(c.opcode) << " bit " << int(c.bit);
      EXPECT_EQ(listed(*ctx), 0u);
      EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
    }
  }
}

TEST(BitActions, WordBitOutsideTheWordAreaFaults) {
  for (std::uint8_t op : {ASSIGN, ASSIGN_NOT, SET, RESET, INVERT}) {
    auto ctx = make_controller();
    act(*ctx, op, WordBit, 3, 10000, 1);
    expect_fault(*ctx, FAULT_BOUNDS);
  }
}

// In the COPY_EQUAL and COPY_LESS rows the condition is the opposite of the expected bit, and so
// is the other flag. A routine that followed the condition or read the wrong flag would therefore
// fail.
TEST(BitActions, FlagCopiesActWhateverTheCondition) {
  struct Case {
    std::uint8_t opcode;
    std::uint32_t equal;
    std::uint32_t less;
    std::uint32_t condition;
    bool after;
  };
  // The spare flags are never set by any action, so their copies always reset.
  const Case cases[] = {
      {COPY_SPARE1, 1, 1, 1, false}, {COPY_SPARE1, 0, 0, 0, false},
      {COPY_SPARE2, 1, 1, 1, false}, {COPY_SPARE2, 0, 0, 0, false},
      {COPY_EQUAL, 1, 0, 0, true},   {COPY_EQUAL, 0, 1, 1, false},
      {COPY_LESS, 0, 1, 0, true},    {COPY_LESS, 1, 0, 1, false},
  };
  for (const Case& c : cases) {
    for (std::uint8_t mode : {Direct, Indexed}) {
      auto ctx = make_controller();
      ctx->U[5] = c.after ? BIT_OFF : BIT_ON;  // start opposite, so the write must happen
      ctx->EqualFlag = c.equal;
      ctx->LessFlag = c.less;
      act(*ctx, c.opcode, mode, AREA_U, 5, c.condition);
      EXPECT_EQ(written(ctx->U[5]), c.after) << opcode_name(c.opcode) << " cond " << c.condition;
    }
  }
}

// Accumulator bit n goes to cell index + n, sixteen cells in all. With 0x8001 and index 100, bit 0
// keeps U100 on, bit 15 keeps U115 on, and U101 to U114 are cleared, which gives the 14 changes.
TEST(BitActions, WordToBitsSpreadsTheAccumulator) {
  auto ctx = make_controller();
  for (std::uint32_t i = 100; i < 116; ++i) ctx->U[i] = BIT_ON;
  ctx->U[116] = BIT_OFF;
  ctx->WordAccumulator = 0x8001;
  act(*ctx, WORD_TO_BITS, Indexed, AREA_U, 100, 1);
  EXPECT_TRUE(written(ctx->U[100]));
  for (std::uint32_t i = 101; i < 115; ++i) EXPECT_FALSE(written(ctx->U[i])) << "U" << i;
  EXPECT_TRUE(written(ctx->U[115]));
  EXPECT_FALSE(written(ctx->U[116]));
  EXPECT_EQ(listed(*ctx), 14u);  // U100 and U115 were set already

  ctx->WordAccumulator = 0x0000;
  // With condition 0 nothing may be written; the zero accumulator would otherwise clear U100.
  act(*ctx, WORD_TO_BITS, Direct, AREA_U, 100, 0);
  EXPECT_TRUE(written(ctx->U[100]));

  ctx->WordAccumulator = 0x0003;
  // In a word area each accumulator bit fills a whole cell, so 0x0003 gives two cells of 0xFFFF
  // followed by zeros.
  act(*ctx, WORD_TO_BITS, Direct, AREA_C, 20, 1);
  EXPECT_EQ(ctx->C[20], 0xFFFFu);
  EXPECT_EQ(ctx->C[21], 0xFFFFu);
  EXPECT_EQ(ctx->C[22], 0x0000u);
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
}

// From T90 only accumulator bits 0 to 9 have a cell, T90 to T99. Those ten are written and listed,
// and the bits beyond still raise the bounds fault, so a fault here does not mean that nothing was
// written.
TEST(BitActions, WordToBitsPastTheAreaEndWritesTheBitsInside) {
  auto ctx = make_controller();
  ctx->WordAccumulator = 0xFFFF;
  act(*ctx, WORD_TO_BITS, Direct, AREA_T, 90, 1);
  for (std::uint32_t i = 90; i < 100; ++i) EXPECT_TRUE(written(ctx->TimerBits[i])) << "T" << i;
  EXPECT_EQ(listed(*ctx), 10u);
  expect_fault(*ctx, FAULT_BOUNDS);

  auto f = make_controller();
  f->WordAccumulator = 0xFFFF;
  act(*f, WORD_TO_BITS, Direct, AREA_F, 0, 1);
  expect_fault(*f, FAULT_BIT_AREA);
}

// Cell index + n supplies bit n, taken from the state half. From T90, T90 gives bit 0 and T99
// gives bit 9, so the word is 0x0201 and the cells past T99 raise the fault. Areas without state
// bits, such as AREA_C or code 15, read as 0 with no fault, unlike the writing actions.
TEST(BitActions, BitsToWordReadsStateBits) {
  struct Case {
    std::uint8_t area;
    std::uint32_t index;
    std::uint32_t condition;
    std::uint16_t word;
    bool bounds_fault;
  };
  const Case cases[] = {
      {AREA_U, 200, 1, 0x8001, false},  // U201 is only written: not seen
      {AREA_T, 0, 1, 0x8001, false},    {AREA_T, 90, 1, 0x0201, true},
      {AREA_U, 9995, 1, 0x0011, true},  {AREA_C, 0, 1, 0x0000, false},
      {15, 200, 1, 0x0000, false},      {AREA_U, 200, 0, 0x5A5A, false},
  };
  for (const Case& c : cases) {
    auto ctx = make_controller();
    ctx->U[200] = STATE_BIT;
    ctx->U[201] = WRITTEN_BIT;
    ctx->U[215] = BIT_ON;
    ctx->U[9995] = STATE_BIT;
    ctx->U[9999] = STATE_BIT;
    ctx->TimerBits[0] = STATE_BIT;
    ctx->TimerBits[15] = STATE_BIT;
    ctx->TimerBits[90] = STATE_BIT;
    ctx->TimerBits[99] = STATE_BIT;
    ctx->C[0] = 0xFFFF;
    // A nonzero start value separates a word that was read as 0 from an accumulator left alone
    // under condition 0.
    ctx->WordAccumulator = 0x5A5A;
    act(*ctx, BITS_TO_WORD, Direct, c.area, c.index, c.condition);
    EXPECT_EQ(ctx->WordAccumulator, c.word) << "area " << int(c.area) << " index " << c.index;
    if (c.bounds_fault) expect_fault(*ctx, FAULT_BOUNDS);
    else EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF) << "area " << int(c.area) << " index " << c.index;
  }
}

// Through the walk: a WordBit write is seen by the very next step's test,
// while BITS_TO_WORD sees a bit variable's write only after the pass ends.
TEST(BitActionsInAPass, WordBitIsVisibleToTheNextStep) {
  auto ctx = make_controller();
  ImageBuilder b;
  // This action has no test after it and runs unconditionally. The test added further down belongs
  // to the action just before it, the SET of U1, so U1 comes on only if bit 15 of M100 is already
  // visible in the same pass.
  add_action(b, SET, WordBit, 15, 100);
  add_action(b, SET, Direct, AREA_U, 1);
  TestSpec bit15{};
  bit15.Source = SOURCE_WORD_BIT;
  bit15.Sense = SENSE_STATE;
  bit15.KindOrBit = 15;
  bit15.Index = 100;
  add_test(b, bit15);
  add_end(b);
  load_image(*ctx, b);
  ctx->M[100] = 0x0001;
  run_pass(*ctx);
  EXPECT_EQ(ctx->M[100], 0x8001u);
  EXPECT_TRUE(written(ctx->U[1]));
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
}

TEST(BitActionsInAPass, BitsToWordSeesLastPassState) {
  auto ctx = make_controller();
  ImageBuilder b;
  add_action(b, SET, Direct, AREA_U, 200);
  add_action(b, BITS_TO_WORD, Direct, AREA_U, 200);
  add_end(b);
  load_image(*ctx, b);
  run_pass(*ctx);
  // U200 was written earlier in this pass, but its state bit is still off while BITS_TO_WORD runs.
  // The second pass finds it set and reads 0x0001.
  EXPECT_EQ(ctx->WordAccumulator, 0x0000u);
  run_pass(*ctx);
  EXPECT_EQ(ctx->WordAccumulator, 0x0001u);
}

TEST(BitActionsInAPass, AssignFollowsItsConditionEveryPass) {
  auto ctx = make_controller();
  ImageBuilder b;
  add_action(b, ASSIGN, Direct, AREA_U, 5);
  add_bit_test(b, CODE_AND, SENSE_WRITTEN, KIND_I, 3);
  add_action(b, SET, Direct, AREA_U, 6);
  add_bit_test(b, CODE_AND, SENSE_WRITTEN, KIND_I, 3);
  add_end(b);
  load_image(*ctx, b);
  // Both tests use SENSE_WRITTEN, so the written bit alone is enough to make the condition true.
  ctx->I[3] = WRITTEN_BIT;
  run_pass(*ctx);
  EXPECT_EQ(ctx->U[5] & (WRITTEN_BIT | STATE_BIT), WRITTEN_BIT | STATE_BIT);
  ctx->I[3] = BIT_OFF;
  run_pass(*ctx);
  EXPECT_EQ(ctx->U[5] & (WRITTEN_BIT | STATE_BIT), 0u);  // ASSIGN resets with the condition
  EXPECT_TRUE(written(ctx->U[6]));                      // SET keeps its bit
}

}  // namespace
