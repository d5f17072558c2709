/*
 * Checks the over-limit rule, the saturating addition and the day codes. The dates are built with
 * mktime, which reads its fields as local time just as LocalDayCode does.
 */
#include "webrtc/netmon/usagelimit.h"

#include <gtest/gtest.h>

#include <time.h>

namespace kelvaron {
namespace {

TEST(UsageLimitTest, OverlimitRuleAndSaturatingCounts) {
  struct Row {
    const char* what;
    uint64_t usage, max, daily, max_daily, boost;
    bool ignored, over;
  };
  // In the wrapping row, 100 + UINT64_MAX would come out as 99 and put the network over;
  // saturated, no usage can exceed it.
  const Row rows[] = {
      {"no limits", 5000, 0, 5000, 0, 0, false, false},
      {"monthly at the limit", 1000, 1000, 0, 0, 0, false, false},
      {"monthly above", 1001, 1000, 0, 0, 0, false, true},
      {"daily above with the boost", 0, 0, 161, 100, 60, false, true},
      {"daily within the boost", 0, 0, 160, 100, 60, false, false},
      {"a boost that would wrap", 0, 0, UINT64_MAX, 100, UINT64_MAX, false, false},
      {"ignored for today", 1001, 1000, 161, 100, 0, true, false},
  };
  for (const Row& r : rows) {
    UsageLimit usage;
    usage.monthly_usage = r.usage;
    usage.monthly_limit = r.max;
    usage.daily_usage = r.daily;
    usage.daily_limit = r.max_daily;
    usage.daily_boost = r.boost;
    usage.ignored = r.ignored;
    EXPECT_EQ(IsOverlimit(&usage), r.over) << r.what;
  }
  EXPECT_FALSE(IsOverlimit(nullptr));

  UsageLimit usage;
  usage.monthly_usage = UINT64_MAX - 10;
  AddUsage(&usage, 100);
  // The first addition already reaches the top; the second shows that the count stays there.
  AddUsage(&usage, 100);
  EXPECT_EQ(usage.monthly_usage, UINT64_MAX);
  EXPECT_EQ(usage.daily_usage, 200u);
}

TEST(UsageLimitTest, DayCodesFollowTheLocalCalendar) {
  struct tm local = {};
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 12;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  // Negative makes mktime work out itself whether daylight saving time applies.
  local.tm_isdst = -1;
  const int64_t last_second = mktime(&local);
  EXPECT_EQ(LocalDayCode(last_second), 1261212);
  EXPECT_EQ(LocalDayCode(last_second + 1), 1261213);
  // 19 days lead to the last second of 31 December, one more to 1 January, where tm_year becomes
  // 127.
  EXPECT_EQ(LocalDayCode(last_second + 19 * 86400 + 1), 1270101);
}

}  // namespace
}  // namespace kelvaron
