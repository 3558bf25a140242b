/*
 * Gathers descriptors and deadlines from several sources, waits on them with one ppoll, and lets
 * each source find out whether its own share woke it. A round runs in order: wait_set_clear, each
 * source's adds between wait_part_begin and wait_part_end, wait_set_wait, then wait_part_woke. A
 * part is a range of slots, so sources must add one after another, never interleaved.
 */
#include "platform/wait_set.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include "platform/clock.hpp"

void wait_set_clear(WaitSet& w, std::uint64_t now_us) {
  w.NowUs = now_us;
  w.DeadlineUs = WAIT_FOR_EVER;
  w.Count = 0;
}

std::size_t wait_set_add(WaitSet& w, int fd, WaitFor interest) {
  if (w.Count >= WAIT_SET_SIZE) return WAIT_NO_SLOT;
  const std::size_t slot = w.Count++;
  w.Fds[slot] = fd;
  w.Interest[slot] = interest;
  w.Ready[slot] = false;
  return slot;
}

void wait_set_deadline(WaitSet& w, std::uint64_t at_us) {
  if (at_us < w.DeadlineUs) w.DeadlineUs = at_us;
}

void wait_set_deadline_in(WaitSet& w, std::uint64_t in_us) {
  // Testing the room left before adding keeps the sum from wrapping: with NowUs at 1000, an in_us
  // of WAIT_FOR_EVER - 1000 or more means no deadline.
  wait_set_deadline(w, in_us < WAIT_FOR_EVER - w.NowUs ? w.NowUs + in_us : WAIT_FOR_EVER);
}

namespace {

// The time left to the deadline, read as late as possible so the wait ends
// on it; null for no deadline.
const timespec* time_left(const WaitSet& w, timespec& left) {
  if (w.DeadlineUs == WAIT_FOR_EVER) return nullptr;
  const std::uint64_t now = tick_us();
  // A deadline already past gives 0; the unsigned subtraction would otherwise wrap into a huge
  // wait.
  const std::uint64_t us = w.DeadlineUs > now ? w.DeadlineUs - now : 0;
  left.tv_sec = static_cast<time_t>(us / 1000000u);
  left.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
  return &left;
}

}  // namespace

WaitEnd wait_set_wait(WaitSet& w) {
  pollfd polled[WAIT_SET_SIZE];
  for (std::size_t i = 0; i < w.Count; ++i) {
    const short events = w.Interest[i] == WaitFor::Write ? POLLOUT : POLLIN;
    polled[i] = pollfd{w.Fds[i], events, 0};
    w.Ready[i] = false;
  }
  int n = 0;
  timespec left{};
  do {
    // time_left is worked out anew on each retry, so an interrupted wait goes on with only the
    // time that remains.
    n = ppoll(polled, w.Count, time_left(w, left), nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WaitEnd::Failed;
  for (std::size_t i = 0; i < w.Count; ++i) {
    w.Ready[i] = (polled[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
  }
  return n > 0 ? WaitEnd::Ready : WaitEnd::TimedOut;
}

bool wait_set_ready(const WaitSet& w, std::size_t slot) { return slot < w.Count && w.Ready[slot]; }

WaitPart wait_part_begin(const WaitSet& w) { return WaitPart{w.Count, 0, WAIT_FOR_EVER}; }

void wait_part_end(const WaitSet& w, WaitPart& part) { part.Count = w.Count - part.First; }

void wait_part_deadline(WaitSet& w, WaitPart& part, std::uint64_t at_us) {
  // Kept apart from the set's deadline, which may belong to another source.
  if (at_us < part.DeadlineUs) part.DeadlineUs = at_us;
  wait_set_deadline(w, at_us);
}

bool wait_part_woke(const WaitSet& w, const WaitPart& part, std::uint64_t now_us) {
  if (now_us >= part.DeadlineUs) return true;
  for (std::size_t i = part.First; i < part.First + part.Count; ++i) {
    if (wait_set_ready(w, i)) return true;
  }
  return false;
}

int sharpen_timed_waits() {
  // One nanosecond: the least slack the system takes (0 would mean "back
  // to the default").
  return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0 ? 0 : -1;
}
