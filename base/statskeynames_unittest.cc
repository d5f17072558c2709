#include "base/statskeynames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace kelvaron {
namespace {

TEST(StatsKeyNamesTest, HoldsEveryKeyOnceInTableOrder) {
  EXPECT_EQ(kStatsKeyCount, 232u);
  std::set<std::string> texts;
  for (const char* const StatsKeyNames::*member : kStatsKeyMembers) {
    const char* text = kStatsKeys.*member;
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(texts.insert(text).second) << "twice: " << text;
  }
  // The ends of the table and of its groups, and the one member whose name
  // differs from its text.
  struct Case {
    size_t position;
    const char* text;
  } cases[] = {
      {0, "protocol"},       {33, "numConns"},    {34, "server"},
      {51, "dropped_incoming"}, {52, "session_start_time"}, {74, "event"},
      {231, "mm_imsi"},
  };
  for (const Case& c : cases) EXPECT_STREQ(kStatsKeys.*kStatsKeyMembers[c.position], c.text) << c.position;
  EXPECT_STREQ(kStatsKeys.auto_, "auto");
  EXPECT_STREQ(kStatsKeys.sndBps, "sndBps");
  EXPECT_STREQ(kStatsKeys.workingPriority, "workingPriority");
}

}  // namespace
}  // namespace kelvaron
