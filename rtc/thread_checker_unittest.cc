/*
 * Tests ThreadChecker ownership before and after Detach, with short-lived joined threads as the
 * second caller.
 */
#include "rtc/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace rtc {
namespace {

TEST(ThreadCheckerTest, OwnedByCreatorUntilDetached) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.IsCurrent());
  // Starts true, so the false expected below must come from IsCurrent.
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.IsCurrent(); }).join();
  EXPECT_FALSE(elsewhere);

  checker.Detach();
  std::thread([&] { elsewhere = checker.IsCurrent(); }).join();  // binds to that thread
  EXPECT_TRUE(elsewhere);
  EXPECT_FALSE(checker.IsCurrent());
}

#ifndef NDEBUG
TEST(ThreadCheckerDeathTest, RunOnAbortsOnTheWrongThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadChecker checker;
  checker.Detach();
  // This first check after Detach passes and binds the checker here, leaving the test's own thread
  // the wrong one.
  std::thread([&] { RTC_DCHECK_RUN_ON(&checker); }).join();
  EXPECT_DEATH(RTC_DCHECK_RUN_ON(&checker), "wrong thread");
}
#endif

}  // namespace
}  // namespace rtc
