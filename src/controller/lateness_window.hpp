#pragma once
#include <array>
#include <cstdint>

// How late the periodic cycles started against their grid, in microseconds:
// the last, the largest since the reset, and the 99th and 99.9th percentiles
// over the latest LATENESS_WINDOW samples.
//
// The percentiles come from a histogram of the samples in a ring, never from
// a sort: a sample costs a few stores (its bucket counted, the oldest's
// uncounted), a percentile a walk down at most LATENESS_GROUPS group counts
// and one group's buckets, a few hundred additions whatever the window holds.
// Below LATENESS_EXACT_US each microsecond has its own bucket, so the usual
// figures are exact; above it a bucket spans 1/64 of its power of two and a
// percentile is its bucket's upper end (at most 1.6% high, never low), or
// the largest sample when that is lower.
constexpr std::uint32_t LATENESS_WINDOW = 10000;
constexpr std::uint32_t LATENESS_EXACT_US = 1024;
constexpr std::uint32_t LATENESS_SUB_BUCKETS = 64;  // per power of two above the exact range
// 1024 exact buckets, then 64 for each power of two from 2^10 to 2^31.
constexpr std::uint32_t LATENESS_BUCKETS = LATENESS_EXACT_US + 22 * LATENESS_SUB_BUCKETS;
constexpr std::uint32_t LATENESS_GROUP_SIZE = 64;
constexpr std::uint32_t LATENESS_GROUPS = LATENESS_BUCKETS / LATENESS_GROUP_SIZE;
static_assert(LATENESS_BUCKETS % LATENESS_GROUP_SIZE == 0);

struct LatenessWindow {
  std::uint32_t Last = 0;
  std::uint32_t Max = 0;      // since the reset
  std::uint32_t Count = 0;    // samples in the ring, up to LATENESS_WINDOW
  std::uint32_t Next = 0;     // where the next sample goes
  std::array<std::uint16_t, LATENESS_WINDOW> Ring{};  // each sample's bucket
  std::array<std::uint16_t, LATENESS_BUCKETS> Buckets{};
  std::array<std::uint16_t, LATENESS_GROUPS> Groups{};  // the sum of each group of buckets
};

void clear_lateness(LatenessWindow& w);

// One cycle's lateness; beyond 32 bits it is kept as the largest value.
void record_lateness(LatenessWindow& w, std::uint64_t late_us);

// The smallest lateness at least per_mille / 1000 of the window's samples
// are at or below (990 the 99th percentile, 999 the 99.9th); 0 for an empty
// window.
std::uint32_t lateness_percentile(const LatenessWindow& w, std::uint32_t per_mille);

// The bucket of a lateness and the largest lateness in a bucket, for tests.
std::uint32_t lateness_bucket(std::uint32_t late_us);
std::uint32_t lateness_bucket_top(std::uint32_t bucket);
