#include "quorvel/stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

// A clock the sleeps move, and a hook run at each sleep.
struct FakeTime {
  int64_t seconds = 1700000000;
  int64_t sleptMs = 0;
  std::function<void()> atSleep;
  SecondsClock clock() {
    return [this] { return seconds + sleptMs / 1000; };
  }
  Sleeper sleeper() {
    return [this](int64_t ms) {
      sleptMs += ms;
      if (atSleep) atSleep();
    };
  }
};

TEST(StreamTest, TimeCountsFromTheFirstReport) {
  FakeTime time;
  StreamContext context;
  // The first report comes 5 s into the run; a second one must not move
  // the start.
  time.atSleep = [&] {
    if (time.sleptMs == 5000) noteReport(context, time.clock()());
    if (time.sleptMs == 7000) noteReport(context, time.clock()());
  };
  waitForStreamEnd(context, 10, time.clock(), time.sleeper());
  EXPECT_EQ(context.firstReportTime.load(), 1700000005);
  EXPECT_EQ(time.sleptMs, 15000);
}

TEST(StreamTest, NoReportNoEnd) {
  FakeTime time;
  StreamContext context;
  // An hour without a report keeps the run going; only a report lets the
  // duration start.
  time.atSleep = [&] {
    if (time.sleptMs == 3600 * 1000) noteReport(context, time.clock()());
  };
  waitForStreamEnd(context, 2, time.clock(), time.sleeper());
  EXPECT_EQ(time.sleptMs, (3600 + 2) * 1000);

  StreamContext historic;
  FakeTime polls;
  polls.atSleep = [&] {
    if (polls.sleptMs == 300) noteReport(historic, 1);
  };
  waitForFirstReport(historic, polls.sleeper());
  EXPECT_EQ(polls.sleptMs, 300) << "the historic run looks every tenth of a second";
}

TEST(StreamTest, HistoricWindow) {
  EXPECT_EQ(historicMinimumReportTime(1700000000, 3600), 1699996400000u);
  EXPECT_EQ(historicMinimumReportTime(1700000000, 0), 0u);
  EXPECT_EQ(historicMinimumReportTime(1700000000, -5), 0u);
}

}  // namespace
}  // namespace quorvel
