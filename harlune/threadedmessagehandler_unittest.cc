/*
 * Checks the message proxy under a faked clock and runCommand with real processes. The proxy tests
 * read delivered ids and threads from Recorder and count released data through CountedData.
 * runCommand returns nothing, so its tests judge it by the log lines it causes, between a start
 * and a stop of the command threads around each test.
 */
#include "harlune/threadedmessagehandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/syscommandexec.h"
#include "rtc/fake_clock.h"
#include "tests/support/logcapture.h"

namespace {

// Records each delivered id and the thread it came on.
class Recorder : public MessageTarget {
 public:
  void OnMessage(rtc::Message* msg) override {
    // Messages arrive on the proxy's thread while the test reads, so the getters also lock and
    // return copies.
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(msg->message_id);
    threads_.push_back(rtc::Thread::Current());
  }
  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::vector<rtc::Thread*> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
  std::vector<rtc::Thread*> threads_;
};

// Counts how often it is destroyed.
class CountedData : public rtc::MessageData {
 public:
  // The counter is atomic because data may be released on a different thread from the one that
  // checks it.
  explicit CountedData(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~CountedData() override { ++*deleted_; }

 private:
  std::atomic<int>* deleted_;
};

TEST(ThreadedMessageHandlerProxyTest, DeliversOnItsThreadAndWithdrawsCleared) {
  // Faked before the worker starts, so the delays below pass by AdvanceTime and not by real
  // waiting.
  rtc::ScopedFakeClock clock;
  Recorder target;
  std::shared_ptr<rtc::Thread> worker = rtc::Thread::CreateWithSocketServer();
  worker->Start();
  std::atomic<int> deleted{0};
  {
    ThreadedMessageHandlerProxy proxy(&target, worker);
    proxy.PostDelayed(2000, 1);
    proxy.PostDelayed(2000, 2, new CountedData(&deleted));
    proxy.Post(3);
    proxy.Clear(2);
    proxy.Clear(9);  // nothing of that id waits: nothing happens
    // One millisecond short of the delay, so just the undelayed 3 has come. The next millisecond
    // reaches 2000 and brings 1, while 2, due at the same moment, was withdrawn.
    clock.AdvanceTime(1999);
    EXPECT_EQ(target.ids(), std::vector<uint32_t>{3});
    clock.AdvanceTime(1);
    EXPECT_EQ(target.ids(), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(deleted, 1) << "a withdrawn message's data is released";
    for (rtc::Thread* thread : target.threads()) EXPECT_EQ(thread, worker.get());

    // Still queued when the proxy goes: dropped with its data.
    proxy.PostDelayed(500, 4, new CountedData(&deleted));
  }
  // Well past the 500 ms of message 4, which would show up in the ids had it survived the proxy.
  // The second release counted below is its data.
  clock.AdvanceTime(1000);
  worker->Stop();
  EXPECT_EQ(target.ids(), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(deleted, 2);
}

TEST(ThreadedMessageHandlerProxyTest, WithoutAThreadItMakesItsOwn) {
  Recorder target;
  ThreadedMessageHandlerProxy proxy(&target, nullptr);
  ASSERT_NE(proxy.thread(), nullptr);
  EXPECT_NE(proxy.thread(), rtc::Thread::Current());
  proxy.Post(7);
  // An empty blocking call returns after the worker has worked through what was queued before it,
  // so 7 has been delivered by the next check.
  proxy.thread()->BlockingCall([] {});
  ASSERT_EQ(target.ids(), std::vector<uint32_t>{7});
  EXPECT_EQ(target.threads()[0], proxy.thread());
}

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { SysCommandExec::StartThread(); }
  void TearDown() override { SysCommandExec::StopThreads(); }

  // Real processes end in real time.
  static bool WaitFor(const testing_support::LogCapture& log, const std::string& text, size_t count = 1) {
    // At most 500 rounds of 10 ms, about five seconds, before the text counts as missing.
    for (int i = 0; i < 500; ++i) {
      if (log.Count(text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(RunCommandTest, SingleInstanceCommandRunsOnceUntilItEnds) {
  testing_support::LogCapture log(rtc::LS_INFO);
  const std::vector<std::string> command = {"sleep", "0.3"};
  runCommand(command, kSingleInstance);
  // Comes while the 0.3 second sleep still runs. The refusal is logged on the calling thread, so
  // it can be checked without waiting.
  runCommand(command, kSingleInstance);
  EXPECT_EQ(log.Count("already spawned sleep 0.3"), 1u);
  ASSERT_TRUE(WaitFor(log, "removing sleep 0.3"));
  EXPECT_EQ(log.Count("Executing system command"), 1u);

  // Ended: it may run again.
  runCommand(command, kSingleInstance | kRunAndWait);
  // kRunAndWait returns after the command has been removed again, so the second "removing" line is
  // already there.
  EXPECT_EQ(log.Count("already spawned"), 1u);
  EXPECT_EQ(log.Count("removing sleep 0.3"), 2u);
}

TEST_F(RunCommandTest, CommandsWithoutFlagsAreNeverHeldBack) {
  testing_support::LogCapture log(rtc::LS_INFO);
  const std::vector<std::string> command = {"true"};
  runCommand(command, 0);
  runCommand(command, 0);
  // Runs without kSingleInstance are not tracked and log no "removing" line, so their starts are
  // counted instead.
  ASSERT_TRUE(WaitFor(log, "Executing system command", 2));
  EXPECT_EQ(log.Count("already spawned"), 0u);
}

}  // namespace
