/*
 * Checks how a wait set combines descriptors and deadlines into one wait, using wake pipes as
 * descriptors whose readiness the test controls. A set is cleared with the current time, filled
 * with slots and deadlines, waited on, then asked about each slot. Parts bracket the slots and
 * deadline of one user of the set, so that afterwards each user can tell whether the wait ended on
 * its account.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/wait_set.hpp"
#include "platform/wakeup.hpp"

namespace {

TEST(WaitSet, TheEarliestDeadlineWinsAndHugeOnesMeanNone) {
  struct Case {
    const char* name;
    std::uint64_t cleared;
    std::uint64_t in_a, in_b;
    std::uint64_t deadline;
  };
  // Delays count from the cleared time: 1000 + 20 gives 1020. In the last case the sum would wrap
  // to a small number, a deadline long past, so it must become no deadline instead.
  const Case cases[] = {
      {"the earlier of two", 1000, 50, 20, 1020},
      {"added in either order", 1000, 20, 50, 1020},
      {"now", 1000, 0, 50, 1000},
      {"for ever", 1000, WAIT_FOR_EVER, WAIT_FOR_EVER, WAIT_FOR_EVER},
      {"a sum past 64 bits", 1000, WAIT_FOR_EVER - 10, WAIT_FOR_EVER, WAIT_FOR_EVER},
  };
  for (const Case& c : cases) {
    WaitSet w;
    wait_set_clear(w, c.cleared);
    wait_set_deadline_in(w, c.in_a);
    wait_set_deadline_in(w, c.in_b);
    EXPECT_EQ(w.DeadlineUs, c.deadline) << c.name;
  }
}

TEST(WaitSet, EachSlotReadsBackItsOwnReadiness) {
  WakePipe woken, quiet;
  ASSERT_EQ(open_wake_pipe(woken), 0);
  ASSERT_EQ(open_wake_pipe(quiet), 0);
  wake(woken);
  WaitSet w;
  wait_set_clear(w, tick_us());
  const std::size_t a = wait_set_add(w, quiet.Read, WaitFor::Read);
  // A descriptor of -1 still takes a slot, so the part begun next starts at index 2.
  const std::size_t none = wait_set_add(w, -1, WaitFor::Read);
  const WaitPart part = wait_part_begin(w);
  const std::size_t b = wait_set_add(w, woken.Read, WaitFor::Read);
  const std::size_t room = wait_set_add(w, quiet.Write, WaitFor::Write);
  // Ending a part fills in its slot count, so a copy is ended and the const original stays as
  // begun.
  WaitPart done = part;
  wait_part_end(w, done);
  wait_set_deadline_in(w, 2000000);  // ready at once: never reached
  EXPECT_EQ(wait_set_wait(w), WaitEnd::Ready);
  EXPECT_FALSE(wait_set_ready(w, a));
  EXPECT_FALSE(wait_set_ready(w, none));
  EXPECT_TRUE(wait_set_ready(w, b));
  EXPECT_TRUE(wait_set_ready(w, room));
  // The result of a refused add can be asked about too, and reads as not ready.
  EXPECT_FALSE(wait_set_ready(w, WAIT_NO_SLOT));
  EXPECT_EQ(done.First, 2u);
  EXPECT_EQ(done.Count, 2u);
  EXPECT_TRUE(wait_part_woke(w, done, tick_us()));
  close_wake_pipe(woken);
  close_wake_pipe(quiet);
}

TEST(WaitSet, ADeadlineEndsTheWaitAndWakesThePartThatSetIt) {
  WakePipe quiet;
  ASSERT_EQ(open_wake_pipe(quiet), 0);
  WaitSet w;
  const std::uint64_t start = tick_us();
  wait_set_clear(w, start);
  WaitPart idle = wait_part_begin(w);
  wait_set_add(w, quiet.Read, WaitFor::Read);
  wait_part_end(w, idle);
  WaitPart timer = wait_part_begin(w);
  // This deadline is an absolute time, unlike the delay wait_set_deadline_in takes; 2000 is 2 ms.
  wait_part_deadline(w, timer, start + 2000);
  wait_part_end(w, timer);
  EXPECT_EQ(wait_set_wait(w), WaitEnd::TimedOut);
  const std::uint64_t now = tick_us();
  EXPECT_GE(now, start + 2000);
  // The timer part holds no slots, so only its deadline can wake it; the idle part has a slot but
  // no deadline.
  EXPECT_TRUE(wait_part_woke(w, timer, now));
  EXPECT_FALSE(wait_part_woke(w, idle, now));
  close_wake_pipe(quiet);
}

TEST(WaitSet, AFullSetGivesNoSlot) {
  WaitSet w;
  wait_set_clear(w, 0);
  // Slots with no descriptor fill the set without opening any files.
  for (std::size_t i = 0; i < WAIT_SET_SIZE; ++i) EXPECT_EQ(wait_set_add(w, -1, WaitFor::Read), i);
  EXPECT_EQ(wait_set_add(w, -1, WaitFor::Read), WAIT_NO_SLOT);
  EXPECT_EQ(w.Count, WAIT_SET_SIZE);
}

}  // namespace
