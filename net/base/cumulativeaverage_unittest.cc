/*
 * Checks the running mean on small exact sums and on a long run of the largest 16-bit sample, then
 * what Clear and Reset each leave readable.
 */
#include "net/base/cumulativeaverage.h"

#include <gtest/gtest.h>

namespace kelvaron {
namespace {

TEST(CumulativeAverageTest, MeanOfAllSamples) {
  CumulativeAverage average;
  EXPECT_FALSE(average.HasEnoughSamples());
  average.AddSample(1);
  EXPECT_TRUE(average.HasEnoughSamples());
  average.AddSample(2);
  EXPECT_DOUBLE_EQ(average.GetAverage(), 1.5);
  EXPECT_EQ(average.GetValue(), 2u);  // halves away from zero
  // The stored mean is the unrounded 1.5, not the 2 that GetValue gave: (2 x 1.5 + 0) / 3 = 1.
  average.AddSample(0);
  EXPECT_EQ(average.GetValue(), 1u);
  EXPECT_EQ(average.GetCount(), 3u);
  for (int i = 0; i < 1000; ++i) average.AddSample(65535);
  EXPECT_EQ(average.GetValue(), 65339u);  // (3 + 65535000) / 1003
}

TEST(CumulativeAverageTest, ClearAndReset) {
  CumulativeAverage average(2);
  average.AddSample(10);
  average.AddSample(20);
  EXPECT_TRUE(average.HasEnoughSamples());
  average.Clear();
  EXPECT_EQ(average.GetValue(), 15u);
  average.AddSample(40);  // the count restarted: the sample replaces the mean
  EXPECT_EQ(average.GetValue(), 40u);
  average.Reset();
  EXPECT_EQ(average.GetValue(), 0u);
  EXPECT_EQ(average.GetCount(), 0u);
}

}  // namespace
}  // namespace kelvaron
