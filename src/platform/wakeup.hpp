#pragma once

// A pipe one thread writes to so that another, waiting for readable
// descriptors, wakes at once instead of polling on a timer.
struct WakePipe {
  int Read = -1;   // included in the waiting thread's descriptor set
  int Write = -1;
};

// 0, or -1 when no pipe can be made.
int open_wake_pipe(WakePipe& pipe);
// Makes Read readable; never blocks (a full pipe is awake already).
void wake(WakePipe& pipe);
// Empties Read, so that the next wait sleeps until the next wake.
void drain_wake(WakePipe& pipe);
void close_wake_pipe(WakePipe& pipe);
