#include "rtc/pending_task_safety_flag.h"

#include <gtest/gtest.h>

#include "rtc/thread.h"

namespace webrtc {
namespace {

TEST(PendingTaskSafetyFlagTest, SafeTaskRunsOnlyWhileAlive) {
  auto flag = PendingTaskSafetyFlag::Create();
  int runs = 0;
  auto task = SafeTask(flag, [&] { ++runs; });
  task();
  flag->SetNotAlive();
  task();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(flag->alive());
}

// A closure posted with an owner's safety does nothing once the owner is
// gone, even though the thread still runs it.
TEST(PendingTaskSafetyFlagTest, PostedClosureOutlivingItsOwnerDoesNothing) {
  rtc::AutoThread current;
  int runs = 0;
  {
    ScopedTaskSafety safety;
    current.thread()->PostTask(SafeTask(safety.flag(), [&] { ++runs; }), RTC_FROM_HERE);
    current.thread()->ProcessMessages(0);
    current.thread()->PostTask(SafeTask(safety.flag(), [&] { ++runs; }), RTC_FROM_HERE);
  }
  current.thread()->ProcessMessages(0);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace webrtc
