/*
 * Checks the running mean against values worked out by hand: while the window fills, after samples
 * leave it, and across Clear and Reset.
 */
#include "net/base/movingaverage.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvaron {
namespace {

TEST(MovingAverageTest, WindowedMean) {
  // The minimum comes first, then the window: two samples make the mean meaningful, three are
  // kept.
  MovingAverage average(2, 3);
  average.AddSample(10);
  EXPECT_FALSE(average.HasEnoughSamples());
  average.AddSample(20);
  average.AddSample(30);
  EXPECT_EQ(average.GetAverage(), 20u);
  average.AddSample(40);  // 10 leaves the window
  EXPECT_EQ(average.GetSampleCount(), 3u);
  EXPECT_DOUBLE_EQ(average.GetExactAverage(), 30);
  average.AddSample(45);  // 20 leaves: 30 + 25 / 3
  EXPECT_EQ(average.GetAverage(), 38u);
}

TEST(MovingAverageTest, RunningMeansRoundHalvesUp) {
  // The averages are checked after every sample, so an error in a single correction shows where it
  // arises. The last case takes the largest 16-bit sample, which a sum held in 16 bits would
  // overflow.
  struct Case {
    std::vector<uint16_t> samples;
    std::vector<uint32_t> averages;  // after each sample
  } cases[] = {
      {{10, 20, 30}, {10, 15, 20}},
      {{2, 3}, {2, 3}},                    // 2.5
      {{2, 2, 3, 2, 3}, {2, 2, 2, 2, 2}},  // ends at 2.4
      {{65535, 65535}, {65535, 65535}},
  };
  for (const Case& c : cases) {
    MovingAverage average(1, 100);
    for (size_t i = 0; i < c.samples.size(); ++i) {
      average.AddSample(c.samples[i]);
      EXPECT_EQ(average.GetAverage(), c.averages[i]) << "sample " << i;
    }
  }
}

TEST(MovingAverageTest, EnoughSamplesFromTheMinimum) {
  MovingAverage average(8, 100);
  for (int i = 0; i < 7; ++i) average.AddSample(1);
  EXPECT_FALSE(average.HasEnoughSamples());
  average.AddSample(1);
  EXPECT_TRUE(average.HasEnoughSamples());
  // Whether there are enough samples depends on the samples held now, not on those ever added.
  average.Clear();
  EXPECT_FALSE(average.HasEnoughSamples());
}

TEST(MovingAverageTest, ClearKeepsMeanUntilNextSample) {
  MovingAverage average(1, 100);
  average.AddSample(7);
  average.AddSample(8);  // 7.5
  EXPECT_EQ(average.GetAverage(), 8u);
  average.Clear();
  EXPECT_EQ(average.GetSampleCount(), 0u);
  EXPECT_DOUBLE_EQ(average.GetExactAverage(), 7.5);
  // With the samples gone, 100 counts as the first one and replaces 7.5 instead of being averaged
  // with it.
  average.AddSample(100);
  EXPECT_EQ(average.GetAverage(), 100u);
  average.Reset();
  EXPECT_EQ(average.GetAverage(), 0u);
}

}  // namespace
}  // namespace kelvaron
