#include "platform/wait_us.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

namespace {
constexpr std::size_t MAX_WAIT_DESCRIPTORS = 64;
}

int wait_readable_us(const int* fds, std::size_t count, std::int64_t timeout_us, bool* readable) {
  return wait_ready_us(fds, nullptr, count, timeout_us, readable);
}

int wait_ready_us(const int* fds, const bool* writable, std::size_t count, std::int64_t timeout_us,
                  bool* ready) {
  if (count > MAX_WAIT_DESCRIPTORS) return -1;
  pollfd polled[MAX_WAIT_DESCRIPTORS];
  for (std::size_t i = 0; i < count; ++i) {
    const short events = writable != nullptr && writable[i] ? POLLOUT : POLLIN;
    polled[i] = pollfd{fds[i], events, 0};
  }
  timespec limit{};
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    limit.tv_nsec = static_cast<long>((timeout_us % 1000000) * 1000);
  }
  // A signal is no reason to stop waiting: the stop signals arrive through a
  // descriptor of their own.
  int n = 0;
  do {
    n = ppoll(polled, count, timeout_us >= 0 ? &limit : nullptr, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = (polled[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
  }
  return n;
}

int sharpen_timed_waits() {
  // One nanosecond: the least slack the system takes (0 would mean "back
  // to the default").
  return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0 ? 0 : -1;
}
