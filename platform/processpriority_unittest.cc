/*
 * Checks real nice values from inside child processes, so that raised priorities and a dropped
 * user id stay out of the test runner. Each child reports through its exit code, where 0 means
 * every step held. Both tests need root and skip themselves otherwise.
 */
#include "platform/processpriority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rtc/thread.h"
#include "tests/support/child_process.h"

namespace kelvaron {
namespace {

// A failed lookup gives -1, which equals none of the values expected here (-5, -10 and 0).
int NiceOf(pid_t tid) { return getpriority(PRIO_PROCESS, id_t(tid)); }

TEST(ProcessPriorityTest, RaisesEveryThreadAndTheCallerMost) {
  if (geteuid() != 0) GTEST_SKIP() << "raising priorities needs root";
  int status = testing_support::RunInChild([] {
    std::atomic<pid_t> other{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
      other = gettid();
      while (!stop) usleep(1000);
    });
    while (other == 0) usleep(1000);
    bool ok = ProcessPriority::Default()->RaiseProcessPriority() &&
              ProcessPriority::Default()->SetCurrentThreadHighest();
    int code = !ok ? 1 : NiceOf(other) != -5 ? 2 : NiceOf(gettid()) != -10 ? 3 : 0;
    // Raising the process again never lowers the thread that runs highest.
    if (code == 0 && (!ProcessPriority::Default()->RaiseProcessPriority() || NiceOf(gettid()) != -10)) code = 4;
    // A thread the main thread starts runs with the process, not with it.
    if (code == 0) {
      // 100 lies outside the nice range, so a task that never ran cannot pass for one at -5.
      std::atomic<int> nice{100};
      std::unique_ptr<rtc::Thread> started = rtc::Thread::Create();
      started->Start();
      started->PostTask([&] { nice = NiceOf(gettid()); });
      started->Stop();
      if (nice != -5) code = 5;
    }
    stop = true;
    t.join();
    return code;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessPriorityTest, FailsWithoutThePrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop the privilege";
  int status = testing_support::RunInChild([] {
    // Called as root, this changes the real, effective and saved ids together, so the child cannot
    // take the privilege back.
    if (setuid(65534) != 0) return 10;  // nobody
    bool process = ProcessPriority::Default()->RaiseProcessPriority();
    bool thread = ProcessPriority::Default()->SetCurrentThreadHighest();
    // The bits add up: 3 means both calls succeeded against expectation. The last one needs a
    // child that starts at nice 0.
    return (process ? 1 : 0) + (thread ? 2 : 0) + (NiceOf(gettid()) != 0 ? 4 : 0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvaron
