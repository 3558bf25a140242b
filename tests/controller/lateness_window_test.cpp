#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "controller/lateness_window.hpp"

namespace {

// The percentile as a sort of the window gives it: the smallest sample that
// at least per_mille / 1000 of the samples are at or below.
std::uint32_t sorted_percentile(std::vector<std::uint32_t> v, std::uint32_t per_mille) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = (v.size() * per_mille + 999) / 1000;
  return v[(rank > 0 ? rank : 1) - 1];
}

TEST(LatenessWindow, BucketsAreExactBelow1024AndSpanTheirRangeAbove) {
  for (std::uint32_t v : {0u, 1u, 17u, 1023u}) {
    EXPECT_EQ(lateness_bucket(v), v);
    EXPECT_EQ(lateness_bucket_top(lateness_bucket(v)), v);
  }
  // Every value lies in its bucket, below or at its top, and above the top
  // of the bucket before; the widest bucket is under 1/64 of its value.
  for (std::uint64_t v = 1024; v <= UINT32_MAX; v = v * 3 / 2 + 7) {
    const auto x = static_cast<std::uint32_t>(v);
    const std::uint32_t b = lateness_bucket(x);
    ASSERT_LT(b, LATENESS_BUCKETS) << x;
    EXPECT_GE(lateness_bucket_top(b), x);
    EXPECT_LT(lateness_bucket_top(b - 1), x);
    EXPECT_LE(lateness_bucket_top(b) - x, x / 64) << x;
  }
  EXPECT_EQ(lateness_bucket(UINT32_MAX), LATENESS_BUCKETS - 1);
  EXPECT_EQ(lateness_bucket_top(LATENESS_BUCKETS - 1), UINT32_MAX);
}

TEST(LatenessWindow, PercentilesMatchASortOfTheLastTenThousand) {
  auto w = std::make_unique<LatenessWindow>();
  std::mt19937 random(7);
  // Mostly tens of microseconds, a few hundreds: the figures lie in the
  // exact buckets, so they must equal the sort's to the microsecond.
  std::uniform_int_distribution<std::uint32_t> usual(5, 80);
  std::uniform_int_distribution<std::uint32_t> rare(100, 1000);
  std::vector<std::uint32_t> all;
  for (std::uint32_t i = 0; i < 25000; ++i) {
    const std::uint32_t v = i % 97 == 0 ? rare(random) : usual(random);
    all.push_back(v);
    record_lateness(*w, v);
    if (i % 1111 != 0 && i != 24999) continue;
    const std::size_t from = all.size() > LATENESS_WINDOW ? all.size() - LATENESS_WINDOW : 0;
    const std::vector<std::uint32_t> window(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    for (std::uint32_t pm : {500u, 990u, 999u, 1000u}) {
      EXPECT_EQ(lateness_percentile(*w, pm), sorted_percentile(window, pm)) << i << " " << pm;
    }
  }
  EXPECT_EQ(w->Count, LATENESS_WINDOW);
  EXPECT_EQ(w->Last, all.back());
  EXPECT_EQ(w->Max, *std::max_element(all.begin(), all.end()));
}

TEST(LatenessWindow, OldSamplesLeaveTheWindowButNotTheLargest) {
  auto w = std::make_unique<LatenessWindow>();
  record_lateness(*w, 5000);
  for (std::uint32_t i = 0; i < LATENESS_WINDOW - 1; ++i) record_lateness(*w, 10);
  EXPECT_EQ(lateness_percentile(*w, 1000), 5000u);  // its bucket's top, cut to the largest
  EXPECT_EQ(lateness_percentile(*w, 999), 10u);
  record_lateness(*w, 10);  // the 5000 leaves the window
  EXPECT_EQ(lateness_percentile(*w, 1000), 10u);
  EXPECT_EQ(w->Max, 5000u);
}

// Above the exact range a percentile is its bucket's top, never below the
// sample and never above the largest.
TEST(LatenessWindow, WideBucketsGiveTheirTopButNeverPastTheLargest) {
  auto w = std::make_unique<LatenessWindow>();
  for (std::uint32_t i = 0; i < 100; ++i) record_lateness(*w, 1868);
  EXPECT_EQ(lateness_percentile(*w, 999), 1868u);
  record_lateness(*w, 1900);
  const std::uint32_t p = lateness_percentile(*w, 500);
  EXPECT_GE(p, 1868u);
  EXPECT_LE(p, 1868u + 1868u / 64);
  EXPECT_LE(lateness_percentile(*w, 1000), 1900u);
}

TEST(LatenessWindow, FewSamplesAndTheClear) {
  auto w = std::make_unique<LatenessWindow>();
  EXPECT_EQ(lateness_percentile(*w, 999), 0u);
  record_lateness(*w, 3);
  record_lateness(*w, 9);
  // Of two samples the 99th percentile is the larger.
  EXPECT_EQ(lateness_percentile(*w, 990), 9u);
  EXPECT_EQ(lateness_percentile(*w, 500), 3u);
  record_lateness(*w, std::uint64_t{1} << 40);  // kept as the largest value
  EXPECT_EQ(w->Last, UINT32_MAX);
  EXPECT_EQ(lateness_percentile(*w, 1000), UINT32_MAX);
  clear_lateness(*w);
  EXPECT_EQ(w->Count, 0u);
  EXPECT_EQ(w->Max, 0u);
  EXPECT_EQ(lateness_percentile(*w, 999), 0u);
  record_lateness(*w, 4);
  EXPECT_EQ(lateness_percentile(*w, 999), 4u);
}

}  // namespace
