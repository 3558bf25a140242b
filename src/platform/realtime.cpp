#include "platform/realtime.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int CAP_IPC_LOCK_BIT = 14;  // linux/capability.h

// How much of the stack is touched after locking: far more than a cycle's
// deepest call needs, far less than the stack the system gives the main
// thread (8 MiB by default).
constexpr std::size_t STACK_TOUCHED = 256 * 1024;

// Whether the process has CAP_IPC_LOCK in effect, from /proc (no libcap).
bool may_lock_past_limit() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return false;
  char line[256];
  unsigned long long caps = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "CapEff: %llx", &caps) == 1) {
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found && ((caps >> CAP_IPC_LOCK_BIT) & 1u) != 0;
}

// The process's mapped size (VmSize) in bytes, from /proc; 0 when unknown.
std::uint64_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    found = std::sscanf(line, "VmSize: %llu kB", &kib) == 1;
  }
  std::fclose(f);
  return found ? kib * 1024u : 0;
}

std::uint64_t memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                               : 0;
}

// Faults the pages below the current stack frame in, so they are locked now.
__attribute__((noinline)) void touch_stack() {
  volatile unsigned char pages[STACK_TOUCHED];
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t step = page > 0 ? static_cast<std::size_t>(page) : 4096;
  for (std::size_t i = 0; i < sizeof pages; i += step) pages[i] = 0;
}

}  // namespace

RealtimeStep make_thread_fifo(int priority) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
      && limit.rlim_cur < static_cast<rlim_t>(priority)) {
    // Up to the hard limit when that is enough; privilege may still allow
    // the priority whatever the limit, so the call below decides.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= static_cast<rlim_t>(priority)) {
      limit.rlim_cur = static_cast<rlim_t>(priority);
      setrlimit(RLIMIT_RTPRIO, &limit);
    }
  }
  sched_param param{};
  param.sched_priority = priority;
  const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (error == 0) return {};
  RealtimeStep step{error, -1};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
      && limit.rlim_cur < static_cast<rlim_t>(priority)) {
    step.Limit = static_cast<std::int64_t>(limit.rlim_cur);
  }
  return step;
}

RealtimeStep lock_process_memory() {
  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
      && !may_lock_past_limit()) {
    if (limit.rlim_max == RLIM_INFINITY) {
      limit.rlim_cur = RLIM_INFINITY;
      setrlimit(RLIMIT_MEMLOCK, &limit);
    }
    if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      return RealtimeStep{ENOMEM, static_cast<std::int64_t>(limit.rlim_cur)};
    }
  }
  const std::uint64_t mapped = mapped_bytes();
  const std::uint64_t memory = memory_bytes();
  if (memory > 0 && mapped > memory / 2) {
    RealtimeStep step{ENOMEM, -1};
    step.MappedBytes = mapped;
    step.MemoryBytes = memory;
    return step;
  }
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return RealtimeStep{errno, -1};
  touch_stack();
  return {};
}

RealtimeStep pin_thread_to_cpu(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return RealtimeStep{EINVAL, -1};
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && !CPU_ISSET(cpu, &allowed)) {
    return RealtimeStep{EINVAL, -1};
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const int error = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  return RealtimeStep{error, -1};
}

int thread_policy(pid_t tid) { return sched_getscheduler(tid); }

bool thread_pinned_to(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) == 1 && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set);
}

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }
