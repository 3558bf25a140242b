#pragma once
#include <cstdint>

#include <sys/types.h>

// Real-time settings of the calling thread and the process: a fixed
// priority, locked memory, one processor. Each says why the system refused
// it, so the start can report it and go on without.

constexpr int REALTIME_PRIORITY_MIN = 1;
constexpr int REALTIME_PRIORITY_MAX = 99;

// How one setting went: 0 taken, otherwise the system's error number.
struct RealtimeStep {
  int Error = 0;
  // The limit that refused it when one did (RLIMIT_RTPRIO's priority,
  // RLIMIT_MEMLOCK's bytes); -1 when no limit was at fault.
  std::int64_t Limit = -1;
  // For a lock refused because the process maps more than it could ever
  // hold: the bytes mapped and the machine's memory; 0 otherwise.
  std::uint64_t MappedBytes = 0;
  std::uint64_t MemoryBytes = 0;
  bool ok() const { return Error == 0; }
};

// Runs the calling thread, and only it, under SCHED_FIFO at priority. A soft
// RLIMIT_RTPRIO below it is raised to the hard limit first when that allows
// it.
RealtimeStep make_thread_fifo(int priority);

// Locks every page of the process, now and from now on (mlockall). Refused,
// without locking, when a finite RLIMIT_MEMLOCK applies (no CAP_IPC_LOCK):
// later allocations past it would fail, which is worse than paging; and when
// the process maps more than half the machine's memory (a sanitizer's shadow
// maps terabytes), since locking makes every mapped page resident. Touches
// the calling thread's stack some way down, so its first deep call does not
// fault.
RealtimeStep lock_process_memory();

// Pins the calling thread to processor cpu. EINVAL when cpu is not in the
// set the process may use.
RealtimeStep pin_thread_to_cpu(int cpu);

// The scheduling policy of thread tid (SCHED_OTHER, SCHED_FIFO, ...), -1
// when it cannot be read; and whether the thread may run on cpu only.
int thread_policy(pid_t tid);
bool thread_pinned_to(pid_t tid, int cpu);

// The calling thread's id as the kernel names it (the pid for the main
// thread).
pid_t this_thread_id();
