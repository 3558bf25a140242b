#pragma once
#include <cstddef>
#include <cstdint>

// Waits up to timeout_us microseconds (negative: for ever) until one of fds
// can be read (or has closed); readable[i] says which. A descriptor below 0
// is skipped. A periodic cycle of one millisecond needs a wait finer than
// poll's milliseconds, or every cycle would start up to a millisecond late.
// Returns how many are readable, 0 on time-out, -1 error (more than 64
// descriptors included).
int wait_readable_us(const int* fds, std::size_t count, std::int64_t timeout_us, bool* readable);

// The same, where writable[i] true asks for descriptor i to be able to take
// data instead of to be read; ready[i] says which are ready (a closed or
// failed descriptor counts as ready either way). writable may be null.
int wait_ready_us(const int* fds, const bool* writable, std::size_t count, std::int64_t timeout_us,
                  bool* ready);

// Asks that this thread's timed waits end as close to their time as the
// system can, instead of being rounded up by tens of microseconds to save
// wake-ups: a periodic cycle's starts are only as exact as its waits. 0, or
// -1 when the system refuses.
int sharpen_timed_waits();
