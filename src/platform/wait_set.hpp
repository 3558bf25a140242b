#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// One wait over everything the main loop serves between cycles. Each source
// adds its descriptors and the latest time it must be looked at again; the
// loop waits once and each source reads back its own part. Times are
// microseconds on tick_us's clock, so a one-millisecond cycle starts on time.
constexpr std::size_t WAIT_SET_SIZE = 64;
constexpr std::size_t WAIT_NO_SLOT = WAIT_SET_SIZE;  // the set was full, or nothing added
constexpr std::uint64_t WAIT_FOR_EVER = UINT64_MAX;

enum class WaitFor : std::uint8_t { Read, Write };

struct WaitSet {
  std::uint64_t NowUs = 0;                    // when the set was cleared
  std::uint64_t DeadlineUs = WAIT_FOR_EVER;   // the earliest deadline added
  std::size_t Count = 0;
  std::array<int, WAIT_SET_SIZE> Fds{};
  std::array<WaitFor, WAIT_SET_SIZE> Interest{};
  std::array<bool, WAIT_SET_SIZE> Ready{};
};

// The slots and the deadline one source added, read back after the wait.
struct WaitPart {
  std::size_t First = 0;
  std::size_t Count = 0;
  std::uint64_t DeadlineUs = WAIT_FOR_EVER;
};

// How a wait ended.
enum class WaitEnd { Ready, TimedOut, Failed };

// Empties the set for a new wait taken at now_us.
void wait_set_clear(WaitSet& w, std::uint64_t now_us);

// Adds a descriptor; its slot, or WAIT_NO_SLOT when the set is full (the
// descriptor then never shows ready). A negative descriptor takes a slot that
// never gets ready, so a source may add what it has without testing it.
std::size_t wait_set_add(WaitSet& w, int fd, WaitFor interest);

// The wait ends at at_us at the latest; the earliest deadline added wins.
void wait_set_deadline(WaitSet& w, std::uint64_t at_us);

// The same, in_us after the set was cleared (saturating: WAIT_FOR_EVER and
// other huge times mean no deadline).
void wait_set_deadline_in(WaitSet& w, std::uint64_t in_us);

// Waits until a descriptor is ready or the deadline has come (at once when
// it has passed). A signal does not end it early: the stop signals have a
// descriptor of their own. Failed (more descriptors than the system takes,
// say) leaves every slot not ready.
WaitEnd wait_set_wait(WaitSet& w);

// True when the descriptor in slot is ready for what it was added for, or
// failed or closed (a read or a send will tell which).
bool wait_set_ready(const WaitSet& w, std::size_t slot);

// A source's part: begun before its adds, ended after them.
WaitPart wait_part_begin(const WaitSet& w);
void wait_part_end(const WaitSet& w, WaitPart& part);
// A deadline of the source's own, and the set's.
void wait_part_deadline(WaitSet& w, WaitPart& part, std::uint64_t at_us);

// True when one of part's descriptors is ready or its deadline has come by
// now_us: the source has something to do.
bool wait_part_woke(const WaitSet& w, const WaitPart& part, std::uint64_t now_us);

// Asks that this thread's timed waits end as close to their time as the
// system can, instead of being rounded up by tens of microseconds to save
// wake-ups: a periodic cycle's starts are only as exact as its waits. 0, or
// -1 when the system refuses.
int sharpen_timed_waits();
