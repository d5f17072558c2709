#include "base/valuehistogram.h"

#include <gtest/gtest.h>

namespace kelvaron {
namespace {

TEST(ValueHistogramTest, PercentilesAreBucketMiddles) {
  ValueHistogram h(0, 1000, 10);
  for (uint32_t v : {5u, 15u, 25u}) h.Add(v);
  EXPECT_EQ(h.Percentile(0.5f), 15u);
  EXPECT_EQ(h.Percentile(0.9f), 25u);
  EXPECT_EQ(h.Percentile(0.0f), 5u);  // the first non-empty bucket
  EXPECT_EQ(h.Percentile(1.0f), 25u);
  EXPECT_EQ(h.Mean(), 15u);
  EXPECT_EQ(h.Smallest(), 5u);
  EXPECT_EQ(h.Largest(), 25u);
}

TEST(ValueHistogramTest, ValuesOutsideTheRangeLandInTheEndBuckets) {
  ValueHistogram h(100, 1000, 10);  // 90 buckets: 100..109 ... 990..1000
  h.Add(1000);
  h.Add(5000);
  EXPECT_EQ(h.Percentile(1.0f), 995u);  // both in the last bucket
  EXPECT_EQ(h.Largest(), 5000u);
  EXPECT_EQ(h.Mean(), 3000u);

  ValueHistogram low(100, 1000, 10);
  low.Add(3);
  EXPECT_EQ(low.Percentile(0.5f), 105u);  // below min counts in the first bucket
  EXPECT_EQ(low.Smallest(), 3u);
}

TEST(ValueHistogramTest, RangeNotAMultipleOfTheWidthFoldsTheTailIntoTheLastBucket) {
  ValueHistogram h(0, 25, 10);  // 2 buckets: 0..9, 10..25
  h.Add(24);
  EXPECT_EQ(h.Percentile(0.5f), 15u);
}

TEST(ValueHistogramTest, TargetRoundsHalvesUpAndFallsBackToLargest) {
  ValueHistogram h(0, 1000, 10);
  h.Add(5);
  h.Add(995);
  // 2 x 0.25 = 0.5 rounds to 1: the first bucket already reaches it.
  EXPECT_EQ(h.Percentile(0.25f), 5u);
  // 2 x 0.75 = 1.5 rounds to 2.
  EXPECT_EQ(h.Percentile(0.75f), 995u);
  // A fraction past 1 asks for more samples than there are: the largest.
  EXPECT_EQ(h.Percentile(2.0f), 995u);
  EXPECT_EQ(h.Percentile(-1.0f), 5u);
}

TEST(ValueHistogramTest, EmptyHistogram) {
  ValueHistogram h(0, 1000, 10);
  EXPECT_EQ(h.Percentile(0.5f), 0u);
  EXPECT_EQ(h.Mean(), 0u);
  EXPECT_EQ(h.Smallest(), 4294967295u);
  EXPECT_EQ(h.Largest(), 0u);
}

TEST(ValueHistogramTest, WithoutBucketsNothingIsRecorded) {
  for (ValueHistogram h : {ValueHistogram(0, 1000, 0), ValueHistogram(10, 5, 1)}) {
    h.Add(7);
    EXPECT_EQ(h.Count(), 0u);
    EXPECT_EQ(h.Mean(), 0u);
    EXPECT_EQ(h.Largest(), 0u);
    EXPECT_EQ(h.Smallest(), 4294967295u);
    EXPECT_EQ(h.Percentile(0.5f), 0u);
  }
}

}  // namespace
}  // namespace kelvaron
