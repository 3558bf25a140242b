/*
 * Exercises how a runtime context's variables are read, written, committed and forced. A write
 * changes a bit variable's written bit and lists the variable; commit_changes then moves the
 * listed bits one step on, from written to state to previous, and does so once more at the next
 * commit unless a new write restarts this. Forces are kept in the context itself, as slot words in
 * M with their values in U, and reach the variables through apply_forces. Faults show up in fixed
 * places in M, U and L.
 */
#include <gtest/gtest.h>

#include "memory/bit_write.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Counts the entries of the list that is now taking writes, which shows whether a write was
// recorded as a change.
std::uint32_t listed(const RuntimeContext& ctx) { return ctx.Changes[ctx.ActiveList].Count; }

TEST(InitRuntimeContext, StartsStoppedWithAColdStartRequested) {
  auto ctx = make_runtime_context();
  for (std::uint8_t area = 0; area < AREA_COUNT; ++area) {
    // These counts are the bounds tried further down: index 99 or 9999 is the last one accepted,
    // 100 or 10000 the first refused.
    EXPECT_EQ(ctx->AreaCount[area], area == AREA_T ? 100u : 10000u);
  }
  EXPECT_EQ(ctx->RunFlag, 0u);
  EXPECT_EQ(ctx->StepRequest, 0u);
  EXPECT_EQ(ctx->Image, nullptr);
  EXPECT_EQ(ctx->ImageSize, 0u);
  EXPECT_EQ(ctx->ColdStartRequest, 1u);
}

TEST(ReadVariable, RangesAndValues) {
  auto ctx = make_runtime_context();
  ctx->U[9999] = PREVIOUS_BIT;
  ctx->U[5] = STATE_BIT | WRITTEN_BIT;  // state already 1, shown bit still one update behind
  ctx->M[3] = 0xFFFF;
  ctx->Timers[99] = {500, 123};
  ctx->F[2] = -1.0f;
  ctx->L[7] = 0x80000001u;
  struct Case { std::uint8_t area; std::uint16_t index; int result; std::uint32_t value; };
  // A bit reads as its previous bit, so U[9999] gives 1 and U[5] gives 0. A timer gives its second
  // member, 123, and a float its raw bits, -1.0f being 0xBF800000.
  const Case cases[] = {
      {AREA_U, 9999, 0, 1},       {AREA_U, 10000, -1, 77},    {AREA_U, 5, 0, 0},
      {AREA_M, 3, 0, 65535},      {AREA_T, 99, 0, 123},        {AREA_T, 100, -1, 77},
      {AREA_F, 2, 0, 0xBF800000u}, {AREA_L, 7, 0, 0x80000001u}, {AREA_C, 9999, 0, 0},
  };
  for (const Case& c : cases) {
    // The 77 shows that a failed read leaves the output as it was.
    std::uint32_t v = 77;
    EXPECT_EQ(read_variable(*ctx, c.area, c.index, v), c.result) << int(c.area) << ":" << c.index;
    EXPECT_EQ(v, c.value) << int(c.area) << ":" << c.index;
  }
}

TEST(WriteBit, KindsOnBitAndWordAreas) {
  auto ctx = make_runtime_context();
  write_bit(*ctx, AREA_U, 5, WRITE_SET, 0);
  EXPECT_EQ(ctx->U[5], WRITTEN_BIT);
  EXPECT_EQ(listed(*ctx), 1u);
  write_bit(*ctx, AREA_U, 5, WRITE_SET, 0);  // already set: no second listing
  EXPECT_EQ(listed(*ctx), 1u);
  write_bit(*ctx, AREA_U, 6, WRITE_RESET, 0);  // already clear
  EXPECT_EQ(listed(*ctx), 1u);
  write_bit(*ctx, AREA_U, 5, WRITE_INVERT, 0);
  write_bit(*ctx, AREA_U, 5, WRITE_INVERT, 0);
  // One set and two inverts make three entries: the same variable may be listed more than once.
  EXPECT_EQ(listed(*ctx), 3u);  // every invert is a change
  write_bit(*ctx, AREA_T, 4, WRITE_SET, 0);
  EXPECT_EQ(ctx->TimerBits[4], WRITTEN_BIT);

  ctx->L[3] = 5;
  write_bit(*ctx, AREA_M, 7, WRITE_SET, 0);
  // Word areas are written whole: set fills the word with ones, and invert turns 5 into
  // 0xFFFFFFFA.
  write_bit(*ctx, AREA_L, 3, WRITE_INVERT, 0);
  write_bit(*ctx, AREA_C, 2, WRITE_SET, 0);
  write_bit(*ctx, AREA_C, 2, 7, 0);  // no such kind: nothing
  EXPECT_EQ(ctx->M[7], 0xFFFF);
  EXPECT_EQ(ctx->L[3], 0xFFFFFFFAu);
  EXPECT_EQ(ctx->C[2], 0xFFFF);
  EXPECT_EQ(ctx->U[U_FAULT], 0);
}

TEST(WriteBit, Faults) {
  struct Case { std::uint8_t area; std::uint32_t index; std::uint8_t kind; std::int32_t offset;
                std::uint16_t code; std::uint16_t bit; };
  // Each row expects a code, the offset of the write and the general fault bit. The unknown kind 7
  // faults on a bit area, while on a word area it is ignored.
  const Case cases[] = {
      {AREA_F, 0, WRITE_SET, 8, FAULT_BIT_AREA, 10},
      {9, 0, WRITE_SET, 8, FAULT_BIT_AREA, 10},
      {AREA_U, 1, 7, OUTSIDE_OFFSET, FAULT_WRITE_KIND, 10},
      {AREA_U, 1, WRITE_FORCE_1, 12, FAULT_WRITE_KIND, 10},  // forcing only from outside
      {AREA_U, 10000, WRITE_SET, 4, FAULT_BOUNDS, 10},
      {AREA_T, 100, WRITE_SET, 4, FAULT_BOUNDS, 10},
      {AREA_L, 10000, WRITE_RESET, 4, FAULT_BOUNDS, 10},
  };
  // Every case gets its own context, so a fault left by one cannot make the next pass.
  for (const Case& c : cases) {
    auto ctx = make_runtime_context();
    write_bit(*ctx, c.area, c.index, c.kind, c.offset);
    EXPECT_EQ(ctx->M[M_FAULT_CODE], c.code) << int(c.area) << ":" << c.index;
    EXPECT_EQ(ctx->U[c.bit], BIT_ON);
    EXPECT_EQ(ctx->U[U_FAULT], BIT_ON);
    EXPECT_EQ(ctx->L[L_FAULT_OFFSET], static_cast<std::uint32_t>(c.offset));
    EXPECT_EQ(listed(*ctx), 0u);
  }
}

// A rising edge is state 1 with previous 0. The first commit creates it and the second ends it by
// copying state into previous, which is why a change must stay listed for two commits even if
// nothing writes again.
TEST(CommitChanges, AnEdgeLastsExactlyOnePass) {
  auto ctx = make_runtime_context();
  write_bit(*ctx, AREA_U, 5, WRITE_SET, 0);  // pass k
  commit_changes(*ctx);
  EXPECT_EQ(ctx->U[5], WRITTEN_BIT | STATE_BIT);  // rising edge visible in pass k+1
  commit_changes(*ctx);                            // pass k+1 writes nothing
  EXPECT_EQ(ctx->U[5], WRITTEN_BIT | STATE_BIT | PREVIOUS_BIT);
  commit_changes(*ctx);
  EXPECT_EQ(ctx->U[5], WRITTEN_BIT | STATE_BIT | PREVIOUS_BIT);  // no longer listed
}

TEST(CommitChanges, AWriteInTheNextPassCancelsThePendingUpdate) {
  auto ctx = make_runtime_context();
  write_bit(*ctx, AREA_U, 5, WRITE_SET, 0);    // pass k
  commit_changes(*ctx);
  // The set still has its second update pending when this write lists the variable again; the next
  // commit may move the bits only once.
  write_bit(*ctx, AREA_U, 5, WRITE_RESET, 0);  // pass k+1
  commit_changes(*ctx);
  // Updated once (state 0, previous 1: a falling edge); a second update would
  // have moved the previous bit on to 0x80.
  EXPECT_EQ(ctx->U[5], PREVIOUS_BIT);
  commit_changes(*ctx);
  EXPECT_EQ(ctx->U[5], OLDER_BIT);
}

TEST(CommitChanges, TheChangeAfterAFullListFaultsButStillWrites) {
  auto ctx = make_runtime_context();
  // The indices differ, so each write adds one entry and the loop fills the list exactly, still
  // without a fault.
  for (std::uint32_t i = 0; i < CHANGE_LIST_SIZE; ++i) write_bit(*ctx, AREA_I, i, WRITE_SET, 0);
  EXPECT_EQ(ctx->U[U_FAULT], 0);
  write_bit(*ctx, AREA_U, 2000, WRITE_SET, 44);
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_CHANGES_FULL);
  EXPECT_EQ(ctx->U[U_ACTION_FAULT], BIT_ON);
  EXPECT_EQ(ctx->L[L_FAULT_OFFSET], 44u);
  EXPECT_EQ(ctx->U[2000], WRITTEN_BIT);
  commit_changes(*ctx);
  EXPECT_EQ(ctx->U[2000], WRITTEN_BIT);  // not listed: its state does not follow
  EXPECT_EQ(ctx->I[1023], WRITTEN_BIT | STATE_BIT);
}

class Forcing : public ::testing::Test {
 protected:
  std::unique_ptr<RuntimeContext> ctx = make_runtime_context();
  // Forces are accepted only with OUTSIDE_OFFSET; another offset faults as a wrong write kind.
  int force(std::uint8_t area, std::uint16_t index, std::uint8_t kind) {
    return write_bit(*ctx, area, index, kind, OUTSIDE_OFFSET);
  }
  std::uint16_t slot(std::uint32_t s) const { return ctx->M[M_FORCE_SLOT + s]; }
};

TEST_F(Forcing, FirstForceClearsTheTableAndTakesSlotZero) {
  // While forcing is off the slot words may hold anything, so the first force has to clear them or
  // the leftovers would count as forces.
  for (std::uint32_t s = 0; s < FORCE_SLOTS; ++s) ctx->M[M_FORCE_SLOT + s] = 0x1234;
  EXPECT_EQ(force(AREA_I, 5, WRITE_FORCE_1), 0);
  // The top bits name the area and the low bits the index: 0x4000 | 5 here, and 0xC000 | 5 for U.
  EXPECT_EQ(slot(0), 0x4005);
  for (std::uint32_t s = 1; s < FORCE_SLOTS; ++s) EXPECT_EQ(slot(s), 0) << s;
  EXPECT_EQ(ctx->U[U_FORCING], BIT_ON);
  EXPECT_EQ(ctx->U[U_FORCE_VALUE], BIT_ON);
  // Forcing only fills the slot; the variable itself changes in this call.
  apply_forces(*ctx);
  EXPECT_EQ(ctx->I[5] & WRITTEN_BIT, WRITTEN_BIT);
  EXPECT_EQ(force_state(*ctx, AREA_I, 5), FORCED_TO_1);
}

TEST_F(Forcing, SlotsAreTakenReusedAndExhausted) {
  force(AREA_U, 5, WRITE_FORCE_1);
  force(AREA_I, 5, WRITE_FORCE_1);
  EXPECT_EQ(slot(0), 0xC005);
  EXPECT_EQ(slot(1), 0x4005);
  force(AREA_U, 5, WRITE_FORCE_0);  // same variable: same slot, value 0
  EXPECT_EQ(slot(2), 0);
  EXPECT_EQ(ctx->U[U_FORCE_VALUE], BIT_OFF);
  EXPECT_EQ(force_state(*ctx, AREA_U, 5), FORCED_TO_0);
  EXPECT_EQ(force_state(*ctx, AREA_O, 5), 0);
  // Two slots are taken, so these 14 fill all 16. The next force returns -2 and leaves the last
  // slot untouched.
  for (std::uint16_t i = 0; i < 14; ++i) EXPECT_EQ(force(AREA_O, i, WRITE_FORCE_1), 0);
  const std::uint16_t before = slot(15);
  EXPECT_EQ(force(AREA_O, 100, WRITE_FORCE_1), -2);  // the 17th
  EXPECT_EQ(slot(15), before);
}

TEST_F(Forcing, ReleaseFreesSlotsAndEndsForcingWhenNoneIsLeft) {
  force(AREA_I, 5, WRITE_FORCE_1);
  force(AREA_O, 9, WRITE_RELEASE);  // not forced: nothing changes
  EXPECT_EQ(slot(0), 0x4005);
  EXPECT_EQ(ctx->U[U_FORCING], BIT_ON);
  force(AREA_I, 5, WRITE_RELEASE);
  EXPECT_EQ(slot(0), 0);
  EXPECT_EQ(ctx->U[U_FORCING], BIT_OFF);
  EXPECT_EQ(force_state(*ctx, AREA_I, 5), 0);
}

TEST_F(Forcing, AFreedMiddleSlotIsTakenEvenByAVariableForcedLater) {
  force(AREA_U, 1, WRITE_FORCE_1);
  force(AREA_U, 2, WRITE_FORCE_1);
  force(AREA_U, 3, WRITE_FORCE_0);
  force(AREA_U, 2, WRITE_RELEASE);
  // The search takes the first slot that is free or already matches, so it stops at slot 1, freed
  // by U 2, before it reaches the entry for U 3 in slot 2. The variable now has two slots:
  // force_state answers from the first, but apply_forces goes through them in order and the last
  // one written stands.
  force(AREA_U, 3, WRITE_FORCE_1);  // the free slot 1 comes first
  EXPECT_EQ(slot(1), 0xC003);
  EXPECT_EQ(slot(2), 0xC003);
  ctx->U[U_FORCE_VALUE + 1] = BIT_ON;
  ctx->U[U_FORCE_VALUE + 2] = BIT_OFF;
  EXPECT_EQ(force_state(*ctx, AREA_U, 3), FORCED_TO_1);  // the earlier slot answers
  apply_forces(*ctx);
  EXPECT_EQ(ctx->U[3] & WRITTEN_BIT, 0);  // the later slot wins
}

// M variables cannot be held in a slot, yet the call returns 0 and switches forcing on with an
// empty table.
TEST_F(Forcing, AnAreaWithoutSlotsStillTurnsForcingOn) {
  EXPECT_EQ(force(AREA_M, 5, WRITE_FORCE_1), 0);
  EXPECT_EQ(ctx->U[U_FORCING], BIT_ON);
  EXPECT_EQ(slot(0), 0);
  EXPECT_EQ(ctx->U[U_FORCE_VALUE], BIT_ON);
  apply_forces(*ctx);  // nothing in use
  EXPECT_EQ(ctx->M[5], 0);
}

TEST_F(Forcing, ASlotWordPointingOutsideItsAreaFaultsInsteadOfWriting) {
  force(AREA_U, 5, WRITE_FORCE_1);
  // The 14 low bits can hold 12000 although U has 10000 entries, and programs can write to M, so
  // the index has to be checked each time forces are applied.
  ctx->M[M_FORCE_SLOT] = 0xC000 | 12000;  // written by a program
  apply_forces(*ctx);
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_BOUNDS);
  EXPECT_EQ(ctx->L[L_FAULT_OFFSET], 0xFFFFFFFFu);
}

}  // namespace
