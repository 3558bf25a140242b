/*
 * Signals between threads through a non-blocking pipe, where wakes sent before a drain merge into
 * one.
 */
#include "platform/wakeup.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

int open_wake_pipe(WakePipe& p) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  p.Read = fds[0];
  p.Write = fds[1];
  return 0;
}

void wake(WakePipe& p) {
  const std::uint8_t byte = 1;
  ssize_t n = 0;
  // Retries only an interrupted write; a full pipe fails with EAGAIN and ends the loop.
  do {
    n = write(p.Write, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

void drain_wake(WakePipe& p) {
  std::uint8_t bytes[64];
  // Ends at -1 once empty, which needs O_NONBLOCK: 100 waiting bytes take reads of 64 and 36, then
  // the failing one.
  while (read(p.Read, bytes, sizeof bytes) > 0) {
  }
}

void close_wake_pipe(WakePipe& p) {
  if (p.Read >= 0) close(p.Read);
  if (p.Write >= 0) close(p.Write);
  // With -1 stored, a second call closes nothing.
  p.Read = -1;
  p.Write = -1;
}
