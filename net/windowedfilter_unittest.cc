#include "net/windowedfilter.h"

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

namespace kelvaron {
namespace {

using MaxFilter = WindowedFilter<double, uint64_t, std::greater_equal<double>>;
using MinFilter = WindowedFilter<uint16_t, uint16_t, std::less_equal<uint16_t>>;

TEST(WindowedFilterTest, MaximumAgesOutAfterTheWindow) {
  MaxFilter filter(10);
  filter.Update(100, 1);
  for (uint64_t t = 2; t <= 11; ++t) filter.Update(50, t);
  EXPECT_EQ(filter.GetBest(), 100);  // age 10 is still inside the window
  filter.Update(50, 12);
  EXPECT_EQ(filter.GetBest(), 50);
}

TEST(WindowedFilterTest, BetterSampleReplacesAllEstimates) {
  MaxFilter filter(10);
  filter.Update(50, 1);
  filter.Update(40, 5);
  filter.Update(60, 6);
  EXPECT_EQ(filter.GetBest(), 60);
  EXPECT_EQ(filter.GetSecondBest(), 60);
  EXPECT_EQ(filter.GetThirdBest(), 60);
  EXPECT_EQ(filter.GetLastUpdate(), 6u);
}

TEST(WindowedFilterTest, RunnerUpTakesOverWhenBestExpires) {
  // A falling series: after the best expires, the best of the later part of
  // the window (kept as second/third) takes over, not the newest sample.
  MaxFilter filter(10);
  filter.Update(100, 0);
  filter.Update(90, 3);   // after a quarter window: becomes second and third
  filter.Update(80, 6);
  filter.Update(10, 11);  // best (t=0) expires
  EXPECT_EQ(filter.GetBest(), 90);
}

TEST(WindowedFilterTest, MinimumAcrossThe16BitWrap) {
  MinFilter filter(10000);
  filter.Update(40, 65000);
  filter.Update(60, static_cast<uint16_t>(65000 + 9000));
  EXPECT_EQ(filter.GetBest(), 40);
  filter.Update(60, static_cast<uint16_t>(65000 + 10001));
  EXPECT_EQ(filter.GetBest(), 60);
}

TEST(WindowedFilterTest, ZeroIsUnset) {
  MinFilter filter(10000);
  EXPECT_EQ(filter.GetBest(), 0);
  filter.Update(70, 5);
  EXPECT_EQ(filter.GetBest(), 70);
  filter.Reset(0, 6);
  filter.Update(90, 7);  // an unset best takes any sample
  EXPECT_EQ(filter.GetBest(), 90);
}

}  // namespace
}  // namespace kelvaron
