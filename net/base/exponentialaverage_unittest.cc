/*
 * Checks the weighted update and its rounding on hand-worked numbers, then how the sample count
 * decides whether the next sample is blended in or taken as it is.
 */
#include "net/base/exponentialaverage.h"

#include <gtest/gtest.h>

namespace kelvaron {
namespace {

TEST(ExponentialAverageTest, FirstSampleThenWeighted) {
  ExponentialAverage average(8, 0.125);
  average.AddSample(100);
  EXPECT_EQ(average.GetValue(), 100);
  average.AddSample(200);  // 0.125 x 200 + 0.875 x 100 = 112.5
  EXPECT_EQ(average.GetValue(), 113);
  EXPECT_EQ(average.GetCount(), 2u);
}

TEST(ExponentialAverageTest, RoundsHalvesAwayFromZero) {
  ExponentialAverage average(1, 0.5);
  average.AddSample(1);
  average.AddSample(2);  // 1.5
  EXPECT_EQ(average.GetValue(), 2);
  // The average goes on from the stored, rounded 2: 0.5 x 3 + 0.5 x 2 = 2.5. From an unrounded 1.5
  // it would be 2.25 and give 2.
  average.AddSample(3);  // 2.5
  EXPECT_EQ(average.GetValue(), 3);
}

TEST(ExponentialAverageTest, EnoughSamplesClearAndReset) {
  ExponentialAverage average(8, 0.125);
  for (int i = 0; i < 7; ++i) average.AddSample(50);
  EXPECT_FALSE(average.HasEnoughSamples());
  average.AddSample(50);
  EXPECT_TRUE(average.HasEnoughSamples());

  average.Clear();  // the value stays until a sample replaces it
  EXPECT_EQ(average.GetCount(), 0u);
  EXPECT_EQ(average.GetValue(), 50);
  // Blending with the old 50 would have given 81 (81.25 rounded).
  average.AddSample(300);
  EXPECT_EQ(average.GetValue(), 300);

  average.Reset();
  EXPECT_EQ(average.GetValue(), 0);
  average.SetValue(42);
  EXPECT_EQ(average.GetValue(), 42);
  EXPECT_EQ(average.GetCount(), 0u);
}

}  // namespace
}  // namespace kelvaron
