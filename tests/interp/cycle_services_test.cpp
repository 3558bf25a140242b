/*
 * Tests what happens around the passes: the cold start that prepares a context, and the services
 * that refresh the run indication, the clock words and the time bases once per cycle. All tests
 * share a fixture whose clock is set by hand, so elapsed time is exact. No pass is run here, so a
 * test that needs running time bases must clear U_FIRST_PASS itself after cold_start.
 */
#include <gtest/gtest.h>

#include "interp/cycle_services.hpp"
#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"

namespace {

// The clock starts at 10000 ms rather than 0, so a time reference wrongly left at zero would count
// as ten seconds gone.
struct Cycle : ::testing::Test {
  std::unique_ptr<RuntimeContext> ctx = make_controller();
  Cycle() {
    ctx->Time.Manual = true;
    ctx->Time.ManualMs = 10000;
  }
  // A controller cycle in run once the first pass after the cold start is over.
  void services_at(std::uint32_t ms) {
    ctx->Time.ManualMs = ms;
    cycle_services(*ctx);
  }
};

TEST_F(Cycle, ColdStartClearsBitsReloadsTimersAndKeepsValues) {
  ctx->I[9999] = ctx->O[3] = ctx->U[77] = BIT_ON;
  ctx->TimerBits[99] = BIT_ON;
  ctx->Timers[7] = {500, 3};
  ctx->C[1] = 11;
  // M29 and M40 are the neighbours of the block M30 to M39, which the cold start rewrites; they
  // must survive. M33 lies inside it, so its 99 must become 0.
  ctx->M[29] = 12;
  ctx->M[40] = 13;
  ctx->M[33] = 99;
  ctx->M[M_FAULT_CODE] = 0x8001;
  ctx->F[2] = 1.5f;
  ctx->L[L_FAULT_OFFSET] = 8;
  ctx->Calls.Depth = 5;
  ctx->WordAccumulator = 4;
  cold_start(*ctx);
  EXPECT_EQ(ctx->I[9999], 0);
  EXPECT_EQ(ctx->O[3], 0);
  EXPECT_EQ(ctx->U[77], 0);
  EXPECT_EQ(ctx->TimerBits[99], 0);
  EXPECT_EQ(ctx->Timers[7].Remaining, 500u);
  EXPECT_EQ(ctx->U[U_FIRST_PASS], BIT_ON);
  EXPECT_EQ(ctx->Calls.Depth, 0u);
  EXPECT_EQ(ctx->C[1], 11);
  EXPECT_EQ(ctx->M[29], 12);
  EXPECT_EQ(ctx->M[40], 13);
  EXPECT_EQ(ctx->M[M_FAULT_CODE], 0x8001);
  EXPECT_EQ(ctx->F[2], 1.5f);
  EXPECT_EQ(ctx->L[L_FAULT_OFFSET], 8u);
  EXPECT_EQ(ctx->WordAccumulator, 4);
  // Counts go to M30 to M34 and periods to M35 to M39, the periods in units of 0.1 s.
  const std::uint16_t counts[] = {0, 0, 0, 0, 0}, periods[] = {1, 5, 10, 20, 50};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ctx->M[30 + i], counts[i]);
    EXPECT_EQ(ctx->M[35 + i], periods[i]);
  }
}

TEST_F(Cycle, RunIndication) {
  ctx->RunFlag = 1;
  cycle_services(*ctx);
  EXPECT_EQ(ctx->U[U_RUN], 0xFF);
  ctx->RunFlag = 0;
  // A requested single step does not count as running: only RunFlag decides the indication.
  ctx->StepRequest = 1;
  cycle_services(*ctx);
  EXPECT_EQ(ctx->U[U_RUN], 0x00);
}

TEST_F(Cycle, ClockWordsOnlyWhileRequested) {
  ctx->Time.ManualLocal = {789, 56, 34, 12, 3, 7, 2024};
  cycle_services(*ctx);
  // Without a request the clock words are not written at all, so the year keeps its starting 0.
  EXPECT_EQ(ctx->M[M_YEAR], 0);
  ctx->U[U_CLOCK_READ] = 0x01;  // any bit counts
  cycle_services(*ctx);
  const std::uint16_t words[] = {1, 4, 5, 6, 7, 8, 51, 52};
  const std::uint16_t expected[] = {789, 7, 56, 34, 12, 3, 7, 2024};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx->M[words[i]], expected[i]) << "M" << words[i];
}

// Base 0 has period 1 and base 1 has period 5. By 10250 two whole tenths have passed with 50 ms
// left over: base 0 is due twice but changes once, and base 1 counts 2. At 10300 the leftover
// completes the third tenth.
TEST_F(Cycle, TimeBasesChangeStateAtMostOncePerCycleAndKeepTheRemainder) {
  cold_start(*ctx);
  services_at(10000);  // U0's previous bit holds the time bases still
  ctx->U[U_FIRST_PASS] = BIT_OFF;
  services_at(10250);  // 2.5 periods of base 0
  EXPECT_EQ(ctx->U[U_TIME_BASE], BIT_ON);
  EXPECT_EQ(ctx->M[M_TIME_BASE_COUNT], 0);
  EXPECT_EQ(ctx->M[M_TIME_BASE_COUNT + 1], 2);
  services_at(10299);  // 49 ms carried over, plus 49
  EXPECT_EQ(ctx->M[M_TIME_BASE_COUNT + 1], 2);
  services_at(10300);
  EXPECT_EQ(ctx->M[M_TIME_BASE_COUNT + 1], 3);
  EXPECT_EQ(ctx->U[U_TIME_BASE], BIT_OFF);  // base 0 turned back after 0.1 s
}

TEST_F(Cycle, PeriodZeroTogglesEveryCycle) {
  cold_start(*ctx);
  // cold_start comes first because it writes the default periods and would undo the zero set
  // below.
  ctx->U[U_FIRST_PASS] = BIT_OFF;
  ctx->M[M_TIME_BASE_PERIOD] = 0;
  const std::uint8_t expected[] = {BIT_ON, BIT_OFF, BIT_ON};
  for (std::uint8_t e : expected) {
    cycle_services(*ctx);
    EXPECT_EQ(ctx->U[U_TIME_BASE], e);
  }
}

// The loop's last call is at 94000. With the reference kept there, 94150 yields one tenth; a
// reference left at 10000 would yield 841.
TEST_F(Cycle, TimeBasesStandStillWhileStoppedAfterAColdStart) {
  cold_start(*ctx);
  for (std::uint32_t ms = 10000; ms < 100000; ms += 7000) services_at(ms);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ctx->U[U_TIME_BASE + i], BIT_OFF);
    EXPECT_EQ(ctx->M[M_TIME_BASE_COUNT + i], 0);
  }
  ctx->U[U_FIRST_PASS] = BIT_OFF;  // the first pass has run
  services_at(94150);  // the reference followed the clock: only 0.1 s counts
  EXPECT_EQ(ctx->M[M_TIME_BASE_COUNT + 1], 1);
  EXPECT_EQ(ctx->U[U_TIME_BASE + 1], BIT_OFF);
}

}  // namespace
