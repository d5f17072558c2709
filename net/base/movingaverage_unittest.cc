#include "net/base/movingaverage.h"

#include <gtest/gtest.h>

namespace kelvaron {
namespace {

TEST(MovingAverageTest, WindowedMean) {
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

TEST(MovingAverageTest, ClearKeepsMeanUntilNextSample) {
  MovingAverage average(1, 100);
  average.AddSample(7);
  average.AddSample(8);  // 7.5
  EXPECT_EQ(average.GetAverage(), 8u);
  average.Clear();
  EXPECT_EQ(average.GetSampleCount(), 0u);
  EXPECT_DOUBLE_EQ(average.GetExactAverage(), 7.5);
  average.AddSample(100);
  EXPECT_EQ(average.GetAverage(), 100u);
  average.Reset();
  EXPECT_EQ(average.GetAverage(), 0u);
}

}  // namespace
}  // namespace kelvaron
