#include "webrtc/connection/ratecounter.h"

#include <gtest/gtest.h>

#include <memory>

#include "rtc/fake_clock.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

uint32_t Now32() { return static_cast<uint32_t>(rtc::TimeMillis()); }

TEST(RateCounterTest, RateOverEachIntervalRoundsHalfAwayFromZero) {
  struct Case {
    uint64_t units;
    int64_t interval_ms;
    uint64_t rate;
  };
  // 2.5 rounds up; 0.333 rounds down.
  const Case cases[] = {{1500, 1000, 1500}, {1, 3000, 0}, {5, 2000, 3}, {7, 999, 0}};
  for (const Case& c : cases) {
    rtc::ScopedFakeClock clock;
    RateCounter counter;
    counter.Add(0);  // starts the interval
    EXPECT_EQ(0u, counter.GetRate());
    counter.Add(c.units);
    clock.AdvanceTime(c.interval_ms);
    EXPECT_EQ(c.rate, counter.GetRate()) << c.units << " units over " << c.interval_ms << " ms";
  }
}

TEST(RateCounterTest, ReadsWithinASecondKeepTheRateAndResetStartsOver) {
  rtc::ScopedFakeClock clock;
  RateCounter counter;
  counter.Add(2000);
  clock.AdvanceTime(1000);
  EXPECT_EQ(2000u, counter.GetRate());
  counter.Add(500);
  clock.AdvanceTime(999);
  EXPECT_EQ(2000u, counter.GetRate());  // too short an interval to count
  clock.AdvanceTime(1);
  EXPECT_EQ(500u, counter.GetRate());   // exactly what came since the update
  EXPECT_EQ(2500u, counter.GetTotal());

  counter.Reset();
  counter.Add(100);
  EXPECT_EQ(0u, counter.GetRate());
  clock.AdvanceTime(1000);
  EXPECT_EQ(100u, counter.GetRate());
}

TEST(RateCounterTest, GlobalTickUpdatesLiveCountersOnlyAndReadsDoNot) {
  rtc::ScopedFakeClock clock;
  GlobalRateCounter kept;
  auto dropped = std::make_unique<GlobalRateCounter>();
  GlobalRateCounter::TickAll(Now32());
  kept.Add(3000);
  dropped->Add(3000);
  clock.AdvanceTime(1000);
  EXPECT_EQ(0u, kept.GetRate());  // no update without a tick
  dropped.reset();
  GlobalRateCounter::TickAll(Now32());
  EXPECT_EQ(3000u, kept.GetRate());
  EXPECT_EQ(3000u, kept.GetLastRate());

  // A clock that went back is a long interval for the global counters.
  kept.Add(1);
  GlobalRateCounter::TickAll(Now32() - 10);
  EXPECT_EQ(0u, kept.GetRate());
}

}  // namespace
}  // namespace kelvaron
