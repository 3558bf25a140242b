/*
 * Checks the table that maps an opcode and mode to a routine: first which pairs have a routine of
 * their own, then that the default entry raises a mode fault.
 */
#include <gtest/gtest.h>

#include "image/image_format.hpp"
#include "interp/actions/action_table.hpp"
#include "interp/pass.hpp"
#include "memory/fault.hpp"

namespace {

TEST(ActionTable, EveryListedPairHasARoutineAndEveryOtherTheDefault) {
  auto ctx = make_controller();
  int routines = 0, defaults = 0, no_ops = 0;
  for (std::uint32_t op = FIRST_OPCODE; op <= LAST_OPCODE; ++op) {
    for (std::uint8_t mode = 0; mode < MODE_COUNT; ++mode) {
      const ActionFn fn = ctx->Actions[action_index(static_cast<std::uint8_t>(op), mode)];
      ASSERT_NE(fn, nullptr);
      const bool listed = opcode_accepts_mode(static_cast<std::uint8_t>(op), mode);
      EXPECT_EQ(fn != &default_action, listed) << std::hex << op << " mode " << int(mode);
      routines += fn != &default_action;
      defaults += fn == &default_action;
      no_ops += fn == &no_operation;
    }
  }
  // The pairs total 155 + 461 = 616. The 5 no-operations are also counted among the 155, so giving
  // an unlisted pair a routine moves one from the second count to the first.
  EXPECT_EQ(routines, 155);
  EXPECT_EQ(defaults, 461);
  EXPECT_EQ(no_ops, 5);
}

TEST(ActionTable, TheDefaultFaultsWhateverTheCondition) {
  for (std::uint32_t condition : {0u, 1u}) {
    for (std::uint8_t op : {std::uint8_t{0x9F}, std::uint8_t{0xA2}, std::uint8_t{0xA8}, std::uint8_t{0xAE}}) {
      auto ctx = make_controller();
      // 24 stands for the record's offset and must reappear in the fault record.
      ctx->Actions[action_index(op, Direct)](*ctx, 0, 0, 24, condition);
      EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_MODE);
      EXPECT_EQ(ctx->U[U_ACTION_FAULT], BIT_ON);
      EXPECT_EQ(ctx->L[L_FAULT_OFFSET], 24u);
    }
  }
}

}  // namespace
