#include "controller/lateness_window.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace {

constexpr std::uint32_t EXACT_BITS = 10;  // LATENESS_EXACT_US is 2^10
constexpr std::uint32_t SUB_BITS = 6;     // LATENESS_SUB_BUCKETS is 2^6
static_assert(LATENESS_EXACT_US == 1u << EXACT_BITS);
static_assert(LATENESS_SUB_BUCKETS == 1u << SUB_BITS);

std::uint32_t clamp_to_32(std::uint64_t v) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v > MAX ? MAX : v);
}

}  // namespace

std::uint32_t lateness_bucket(std::uint32_t late_us) {
  if (late_us < LATENESS_EXACT_US) return late_us;
  const auto power = static_cast<std::uint32_t>(std::bit_width(late_us) - 1);  // 10..31
  const std::uint32_t sub = (late_us >> (power - SUB_BITS)) & (LATENESS_SUB_BUCKETS - 1);
  return LATENESS_EXACT_US + (power - EXACT_BITS) * LATENESS_SUB_BUCKETS + sub;
}

std::uint32_t lateness_bucket_top(std::uint32_t bucket) {
  if (bucket < LATENESS_EXACT_US) return bucket;
  const std::uint32_t power = EXACT_BITS + (bucket - LATENESS_EXACT_US) / LATENESS_SUB_BUCKETS;
  const std::uint32_t sub = (bucket - LATENESS_EXACT_US) % LATENESS_SUB_BUCKETS;
  const std::uint32_t width = 1u << (power - SUB_BITS);
  return ((LATENESS_SUB_BUCKETS + sub) << (power - SUB_BITS)) + (width - 1);
}

void clear_lateness(LatenessWindow& w) {
  w.Last = 0;
  w.Max = 0;
  w.Count = 0;
  w.Next = 0;
  // The ring's old entries need no clearing: Count says none is kept.
  w.Buckets.fill(0);
  w.Groups.fill(0);
}

void record_lateness(LatenessWindow& w, std::uint64_t late_us) {
  const std::uint32_t v = clamp_to_32(late_us);
  w.Last = v;
  if (v > w.Max) w.Max = v;
  if (w.Count == LATENESS_WINDOW) {
    const std::uint16_t oldest = w.Ring[w.Next];
    --w.Buckets[oldest];
    --w.Groups[oldest / LATENESS_GROUP_SIZE];
  } else {
    ++w.Count;
  }
  const auto bucket = static_cast<std::uint16_t>(lateness_bucket(v));
  w.Ring[w.Next] = bucket;
  ++w.Buckets[bucket];
  ++w.Groups[bucket / LATENESS_GROUP_SIZE];
  w.Next = w.Next + 1 == LATENESS_WINDOW ? 0 : w.Next + 1;
}

std::uint32_t lateness_percentile(const LatenessWindow& w, std::uint32_t per_mille) {
  if (w.Count == 0) return 0;
  // The rank (from 1, smallest first) of the sample asked for, and how many
  // samples may lie above it; the walk goes down from the top, since the
  // figures asked for lie near it.
  const std::uint64_t rank = (std::uint64_t{w.Count} * per_mille + 999) / 1000;
  const std::uint64_t above = w.Count - (rank > 0 ? rank : 1);
  std::uint64_t seen = 0;
  for (std::uint32_t g = LATENESS_GROUPS; g-- > 0;) {
    if (seen + w.Groups[g] <= above) {
      seen += w.Groups[g];
      continue;
    }
    for (std::uint32_t b = (g + 1) * LATENESS_GROUP_SIZE; b-- > g * LATENESS_GROUP_SIZE;) {
      seen += w.Buckets[b];
      // A wide bucket's top may lie past every sample; the largest does not.
      if (seen > above) return std::min(lateness_bucket_top(b), w.Max);
    }
  }
  return 0;  // not reached: the groups hold Count samples
}
