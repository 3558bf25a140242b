/*
 * Exercises the routines for jumps, calls, returns and extension calls, first in isolation and
 * then inside whole passes. The isolated tests go through act, which looks a routine up in the
 * context's action table and leaves its outcome in JumpDisplacement, ReturnPosition, the call
 * stack, the accumulators and the fault cells for the test to read. The pass tests build an image,
 * load it and run it, so they also cover how the walk applies those redirections. The call stack
 * lives in the context and outlasts a pass, which the last test depends on.
 */
#include <gtest/gtest.h>

#include <bit>

#include "image/image_encoder.hpp"
#include "image/image_format.hpp"
#include "interp/actions/action_table.hpp"
#include "interp/pass.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Passed to each routine as the position of the running step; a fault must report this value in
// L_FAULT_OFFSET. It differs from the default next position of 60, so a routine that reported the
// wrong one would be noticed.
constexpr std::int32_t OFFSET = 52;

// Calls a routine the way the walk does: redirection fields reset first.
void act(RuntimeContext& ctx, std::uint8_t opcode, std::uint8_t mode, std::uint8_t a,
         std::uint32_t b, std::uint32_t condition, std::uint32_t next = 60) {
  // -1 can stand for "no jump" because real displacements are multiples of four, while 0 is a
  // valid jump to the step itself. Without this reset, a second act on the same context could pass
  // on the redirection left by the first.
  ctx.JumpDisplacement = -1;
  ctx.NextPosition = next;
  ctx.ReturnPosition = NO_POSITION;
  ctx.Actions[action_index(opcode, mode)](ctx, a, b, OFFSET, condition);
}

// The bit argument must be ACTION_FAULT_BIT or PROGRAM_FAULT_BIT. The other of the two has to be
// off, so the context must not carry an earlier fault of the other class.
void expect_fault(const RuntimeContext& ctx, std::uint16_t code, std::uint16_t bit) {
  EXPECT_EQ(ctx.U[U_FAULT], BIT_ON);
  EXPECT_EQ(ctx.U[bit], BIT_ON);
  EXPECT_EQ(ctx.U[bit == ACTION_FAULT_BIT ? PROGRAM_FAULT_BIT : ACTION_FAULT_BIT], BIT_OFF);
  EXPECT_EQ(ctx.M[M_FAULT_CODE], code);
  EXPECT_EQ(ctx.L[L_FAULT_OFFSET], static_cast<std::uint32_t>(OFFSET));
}

// Reads the value written during a pass, whether or not the end of the pass has committed it to
// the state bit.
bool written(std::uint8_t cell) { return (cell & WRITTEN_BIT) != 0; }

// Compares the table with the encoder's own rule, opcode_accepts_mode, in both directions: an
// accepted pair needs a routine of its own, and a refused pair must still point at default_action.
TEST(FlowActions, EnteredForTheirModesOnly) {
  auto ctx = make_controller();
  for (std::uint8_t op : {JUMP, CALL, RET, EXT_CALL_1, EXT_CALL_2}) {
    for (std::uint8_t mode = 0; mode < MODE_COUNT; ++mode) {
      const bool entered = ctx->Actions[action_index(op, mode)] != &default_action;
      EXPECT_EQ(entered, opcode_accepts_mode(op, mode)) << opcode_name(op) << " mode " << int(mode);
    }
  }
}

// The low 16 bits of the operand are read as a signed number and multiplied by four: 0xFFFE is -2
// and gives -8, while 0x8000 is -32768 and gives -131072. The last row has a false condition, so
// the -1 from act stays.
TEST(FlowActions, JumpDisplacementIsSignedFourByteUnits) {
  struct Case {
    std::uint32_t operand;
    std::uint32_t condition;
    std::int32_t displacement;
  };
  const Case cases[] = {
      {0xFFFE, 1, -8},     {0x0000, 1, 0},       {0x0001, 1, 4},      {0x7FFF, 1, 131068},
      {0x8000, 1, -131072}, {0xFFFF, 1, -4},     {0xFFFE, 0, -1},
  };
  for (const Case& c : cases) {
    auto ctx = make_controller();
    act(*ctx, JUMP, Displacement, 0, c.operand, c.condition);
    EXPECT_EQ(ctx->JumpDisplacement, c.displacement) << std::hex << c.operand;
    EXPECT_EQ(ctx->Calls.Depth, 0u);
  }
}

// One context serves all three calls, so the stack grows across them. The false call must leave it
// empty; the two true ones push 60 and 84, the positions given as next, and not their own offset
// of 52.
TEST(FlowActions, CallPushesTheNextPositionAndJumps) {
  auto ctx = make_controller();
  act(*ctx, CALL, Displacement, 0, 0xFFFE, 0, 60);
  EXPECT_EQ(ctx->JumpDisplacement, -1);
  EXPECT_EQ(ctx->Calls.Depth, 0u);

  act(*ctx, CALL, Displacement, 0, 5, 1, 60);
  EXPECT_EQ(ctx->JumpDisplacement, 20);
  act(*ctx, CALL, Displacement, 0, 0xFFFE, 1, 84);
  EXPECT_EQ(ctx->JumpDisplacement, -8);
  ASSERT_EQ(ctx->Calls.Depth, 2u);
  EXPECT_EQ(ctx->Calls.Positions[0], 60u);
  EXPECT_EQ(ctx->Calls.Positions[1], 84u);
  // A call redirects through JumpDisplacement alone; ReturnPosition belongs to RET.
  EXPECT_EQ(ctx->ReturnPosition, NO_POSITION);
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
}

TEST(FlowActions, CallOverflowFaultsWithoutPushOrJump) {
  auto ctx = make_controller();
  // Each call pushes its own loop index, so the top slot ends up holding CALL_STACK_SIZE - 1.
  // Filling the last slot is still legal; the fault comes with the call after it.
  for (std::uint32_t i = 0; i < CALL_STACK_SIZE; ++i) act(*ctx, CALL, Displacement, 0, 2, 1, i);
  EXPECT_EQ(ctx->Calls.Depth, CALL_STACK_SIZE);
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
  act(*ctx, CALL, Displacement, 0, 2, 1, 9999);
  expect_fault(*ctx, FAULT_CALL_STACK, ACTION_FAULT_BIT);
  EXPECT_EQ(ctx->Calls.Depth, CALL_STACK_SIZE);
  // Would read 9999 if the refused call had overwritten the top entry.
  EXPECT_EQ(ctx->Calls.Positions[CALL_STACK_SIZE - 1], CALL_STACK_SIZE - 1);
  EXPECT_EQ(ctx->JumpDisplacement, -1);
}

// A context for RET: one return position on the stack and recognisable values
// in the accumulators and the variables it may load.
std::unique_ptr<RuntimeContext> returning_controller() {
  // Every accumulator and every loadable cell gets a different value, so a load from the wrong
  // area or into the wrong accumulator shows up. The T and C cells sit at index 99 and 9999, the
  // last ones that the bounds test further down still accepts.
  auto ctx = make_controller();
  ctx->Calls.Positions[0] = 40;
  ctx->Calls.Depth = 1;
  ctx->WordAccumulator = 0x1111;
  ctx->LongAccumulator = 0x22222222;
  ctx->FloatAccumulator = 3.0f;
  // Preset first, then the remaining time. RET from a timer loads the remaining 123, not the
  // preset.
  ctx->Timers[99] = {500, 123};
  ctx->C[9999] = 0xC0C0;
  ctx->M[3] = 0x1234;
  ctx->F[4] = -2.5f;
  ctx->L[5] = 0x89ABCDEF;
  return ctx;
}

// The area picks the accumulator: T and L load the long one, C and M the word one, F the float
// one. The constant modes load b itself, and the accumulator modes ignore b, which is why its 7
// appears nowhere in their rows. In every row the return happens and the other two accumulators
// keep their values.
TEST(FlowActions, RetReturnsAndLoadsAsItsModeSays) {
  struct Case {
    std::uint8_t mode;
    std::uint8_t a;
    std::uint32_t b;
    std::uint16_t word;
    std::uint32_t along;
    float afloat;
  };
  const Case cases[] = {
      {Direct, AREA_T, 99, 0x1111, 123, 3.0f},
      {Direct, AREA_C, 9999, 0xC0C0, 0x22222222, 3.0f},
      {Indexed, AREA_M, 3, 0x1234, 0x22222222, 3.0f},
      {Direct, AREA_F, 4, 0x1111, 0x22222222, -2.5f},
      {Direct, AREA_L, 5, 0x1111, 0x89ABCDEF, 3.0f},
      {Direct, AREA_U, 3, 0x1111, 0x22222222, 3.0f},  // bit areas load nothing
      {Direct, 9, 60000, 0x1111, 0x22222222, 3.0f},   // nor does a number naming no area
      {WordConstant, 0, 7, 7, 0x22222222, 3.0f},
      {LongConstant, 0, 0xFFFFFFFF, 0x1111, 0xFFFFFFFF, 3.0f},
      {FloatConstant, 0, std::bit_cast<std::uint32_t>(0.5f), 0x1111, 0x22222222, 0.5f},
      {WordAcc, 0, 7, 0x1111, 0x22222222, 3.0f},
      {LongAcc, 0, 7, 0x1111, 0x22222222, 3.0f},
      {FloatAcc, 0, 7, 0x1111, 0x22222222, 3.0f},
  };
  for (const Case& c : cases) {
    // A fresh context per row is needed because RET pops the single return position.
    auto ctx = returning_controller();
    act(*ctx, RET, c.mode, c.a, c.b, 1);
    EXPECT_EQ(ctx->ReturnPosition, 40u) << "mode " << int(c.mode) << " area " << int(c.a);
    EXPECT_EQ(ctx->Calls.Depth, 0u);
    EXPECT_EQ(ctx->JumpDisplacement, -1);
    EXPECT_EQ(ctx->WordAccumulator, c.word) << "mode " << int(c.mode) << " area " << int(c.a);
    EXPECT_EQ(ctx->LongAccumulator, c.along) << "mode " << int(c.mode) << " area " << int(c.a);
    EXPECT_EQ(ctx->FloatAccumulator, c.afloat) << "mode " << int(c.mode) << " area " << int(c.a);
    EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
  }
}

// Mode and operands of a RET that is expected to change nothing but, at most, the fault cells.
struct RetRefusal {
  std::uint8_t mode;
  std::uint8_t a;
  std::uint32_t b;
};
// The variables and constants chosen here differ from what returning_controller puts in the
// accumulators, so a load that should not have happened is visible.
constexpr RetRefusal EVERY_RET_MODE[] = {
    {Direct, AREA_M, 3},  {Indexed, AREA_L, 5}, {WordConstant, 0, 7}, {LongConstant, 0, 7},
    {FloatConstant, 0, 7}, {WordAcc, 0, 0},     {LongAcc, 0, 0},      {FloatAcc, 0, 0},
};

// Only meaningful for a context from returning_controller, whose starting values are repeated
// here.
void expect_accumulators_untouched(const RuntimeContext& ctx) {
  EXPECT_EQ(ctx.WordAccumulator, 0x1111u);
  EXPECT_EQ(ctx.LongAccumulator, 0x22222222u);
  EXPECT_EQ(ctx.FloatAccumulator, 3.0f);
}

TEST(FlowActions, RetOnAnEmptyStackFaultsAndLoadsNothing) {
  for (const RetRefusal& c : EVERY_RET_MODE) {
    auto ctx = returning_controller();
    // Positions[0] still holds 40, so a RET that read the slot without looking at Depth would
    // return there. The depth must also stay 0 and not wrap below it.
    ctx->Calls.Depth = 0;
    act(*ctx, RET, c.mode, c.a, c.b, 1);
    expect_fault(*ctx, FAULT_CALL_STACK, ACTION_FAULT_BIT);
    EXPECT_EQ(ctx->ReturnPosition, NO_POSITION) << "mode " << int(c.mode);
    EXPECT_EQ(ctx->Calls.Depth, 0u);
    expect_accumulators_untouched(*ctx);
  }
}

// With a false condition the return position stays on the stack for a later RET, and no mode loads
// its operand.
TEST(FlowActions, RetWithAFalseConditionDoesNothing) {
  for (const RetRefusal& c : EVERY_RET_MODE) {
    auto ctx = returning_controller();
    act(*ctx, RET, c.mode, c.a, c.b, 0);
    EXPECT_EQ(ctx->ReturnPosition, NO_POSITION) << "mode " << int(c.mode);
    EXPECT_EQ(ctx->Calls.Depth, 1u);
    expect_accumulators_untouched(*ctx);
    EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
  }
}

// An index outside its area stops the whole RET, the return included.
TEST(FlowActions, RetFromAVariableOutsideItsAreaFaults) {
  const RetRefusal cases[] = {
      {Direct, AREA_T, 100}, {Direct, AREA_C, 10000}, {Indexed, AREA_M, 10000},
      {Direct, AREA_F, 0xFFFF}, {Direct, AREA_L, 10000},
  };
  // The first index past the end is 100 for T and 10000 for C, M and L. The depth stays 1, so a
  // bad index must be found before the pop takes effect.
  for (const RetRefusal& c : cases) {
    auto ctx = returning_controller();
    act(*ctx, RET, c.mode, c.a, c.b, 1);
    expect_fault(*ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT);
    EXPECT_EQ(ctx->ReturnPosition, NO_POSITION) << "area " << int(c.a);
    EXPECT_EQ(ctx->Calls.Depth, 1u);
    expect_accumulators_untouched(*ctx);
  }
}

// The calls neither jump nor return, and the table shows which operands are checked. M9999 passes
// and M10000 is a bounds fault, yet C10000 passes, so the index is checked for M but not for C.
// Indexed is refused as a mode, which counts as an action fault and not a program fault.
TEST(FlowActions, ExtensionCalls) {
  struct Case {
    std::uint8_t mode;
    std::uint8_t a;
    std::uint32_t b;
    std::uint16_t code;  // 0: no fault
  };
  const Case cases[] = {
      {Direct, AREA_M, 9999, 0},  {Direct, AREA_C, 5, 0},          {Direct, AREA_C, 10000, 0},
      {WordConstant, 0, 7, 0},    {LongConstant, 0, 0xFFFFFFFF, 0}, {Direct, AREA_M, 10000, FAULT_BOUNDS},
      {Indexed, AREA_M, 5, FAULT_MODE},
  };
  for (std::uint8_t op : {EXT_CALL_1, EXT_CALL_2}) {
    for (const Case& c : cases) {
      auto ctx = make_controller();
      act(*ctx, op, c.mode, c.a, c.b, 1);
      if (c.code == 0) {
        EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF) << opcode_name(op) << " mode " << int(c.mode);
      } else {
        expect_fault(*ctx, c.code, c.code == FAULT_MODE ? ACTION_FAULT_BIT : PROGRAM_FAULT_BIT);
      }
      EXPECT_EQ(ctx->JumpDisplacement, -1);
      EXPECT_EQ(ctx->ReturnPosition, NO_POSITION);
    }
  }
}

// Through the walk. Each step is one 4-byte record unless a test follows it.

TEST(FlowActionsInAPass, BackwardJumpRepeatsTheStepsFromItsTarget) {
  // The first walk turns U1 to U4 on. The jump at 16 sees U3 on and goes 8 bytes back to 8, where
  // U3 and U4 are inverted off again. At the second visit the condition is false and the walk goes
  // on to set U5.
  auto ctx = make_controller();
  ImageBuilder b;
  add_action(b, INVERT, Direct, AREA_U, 1);                   // 0
  add_action(b, INVERT, Direct, AREA_U, 2);                   // 4
  add_action(b, INVERT, Direct, AREA_U, 3);                   // 8
  add_action(b, INVERT, Direct, AREA_U, 4);                   // 12
  ASSERT_EQ(add_action(b, JUMP, Displacement, 0, 0xFFFE), 16u);  // back to 8 while U3 is on
  // Testing the written value matters: the state bit changes only at the end of the pass, so it
  // would not show either inversion of U3.
  add_bit_test(b, CODE_AND, SENSE_WRITTEN, KIND_U, 3);
  add_action(b, SET, Direct, AREA_U, 5);
  add_end(b);
  load_image(*ctx, b);
  run_pass(*ctx);
  EXPECT_TRUE(written(ctx->U[1]));
  EXPECT_TRUE(written(ctx->U[2]));   // before the target: ran once
  EXPECT_FALSE(written(ctx->U[3]));  // from the target on: ran twice
  EXPECT_FALSE(written(ctx->U[4]));
  EXPECT_TRUE(written(ctx->U[5]));   // the false jump falls through
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
}

// The call's own test entry lies between the call and the step to resume at, so the return
// position must be past the whole list. On return, U1 is set because U50 is now written, and U2 is
// not set for the same reason.
TEST(FlowActionsInAPass, ReturnResumesAfterTheCallersTestList) {
  auto ctx = make_controller();
  ImageBuilder b;
  const std::uint32_t call = add_action(b, CALL, Displacement);
  add_bit_test(b, CODE_AND, SENSE_NOT_WRITTEN, KIND_U, 90);  // true
  add_action(b, SET, Direct, AREA_U, 1);
  add_bit_test(b, CODE_AND, SENSE_WRITTEN, KIND_U, 50);  // true only after the subroutine
  add_action(b, SET, Direct, AREA_U, 2);
  add_bit_test(b, CODE_AND, SENSE_NOT_WRITTEN, KIND_U, 50);  // false after the subroutine
  // Keeps the main line from running into the subroutine a second time, where RET would find an
  // empty stack and fault.
  const std::uint32_t skip = add_action(b, JUMP, Displacement);
  const std::uint32_t sub = add_action(b, SET, Direct, AREA_U, 50);
  add_action(b, RET, WordConstant, 0, 7);
  const std::uint32_t end = add_end(b);
  // The targets lie further on in the image, so the displacements can be filled in only once sub
  // and end are known.
  ASSERT_TRUE(set_displacement(b, call, sub));
  ASSERT_TRUE(set_displacement(b, skip, end));
  load_image(*ctx, b);
  run_pass(*ctx);
  EXPECT_TRUE(written(ctx->U[50]));
  EXPECT_TRUE(written(ctx->U[1]));
  EXPECT_FALSE(written(ctx->U[2]));
  EXPECT_EQ(ctx->WordAccumulator, 7u);
  EXPECT_EQ(ctx->Calls.Depth, 0u);
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
}

TEST(FlowActionsInAPass, RunawayRecursionStopsAtTheStackLimit) {
  auto ctx = make_controller();
  ImageBuilder b;
  // Displacement 0 leads back to the call itself, so each visit pushes one more position until the
  // stack is full. The refused call then does not jump, which is what ends the loop.
  add_action(b, CALL, Displacement, 0, 0);  // calls itself
  add_action(b, SET, Direct, AREA_U, 1);
  add_end(b);
  load_image(*ctx, b);
  run_pass(*ctx);
  EXPECT_EQ(ctx->Calls.Depth, CALL_STACK_SIZE);
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_CALL_STACK);
  EXPECT_EQ(ctx->U[ACTION_FAULT_BIT], BIT_ON);
  EXPECT_EQ(ctx->L[L_FAULT_OFFSET], 0u);
  EXPECT_TRUE(written(ctx->U[1]));  // the pass went on after the refused call
}

TEST(FlowActionsInAPass, UnreturnedCallsPileUpAcrossPasses) {
  auto ctx = make_controller();
  ImageBuilder b;
  // One unit is 4 bytes, exactly the length of the call, so the jump lands where the walk would
  // have gone anyway and the only lasting effect is the pushed position.
  add_action(b, CALL, Displacement, 0, 1);  // the subroutine is the next step
  add_action(b, SET, Direct, AREA_U, 1);     // and ends with the pass, without RET
  add_end(b);
  load_image(*ctx, b);
  // Each pass leaves one entry behind because neither the start nor the end of a pass empties the
  // stack. CALL_STACK_SIZE passes fill it without a fault, and the next one is refused.
  for (std::uint32_t pass = 0; pass < CALL_STACK_SIZE; ++pass) run_pass(*ctx);
  EXPECT_EQ(ctx->Calls.Depth, CALL_STACK_SIZE);
  EXPECT_EQ(ctx->U[U_FAULT], BIT_OFF);
  run_pass(*ctx);
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_CALL_STACK);
  EXPECT_EQ(ctx->Calls.Depth, CALL_STACK_SIZE);
}

}  // namespace
