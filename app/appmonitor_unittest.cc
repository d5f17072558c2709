#include "app/appmonitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/websocketserver.h"
#include "app/breakpad.h"
#include "app/controller/messagedata.h"
#include "base/logginghelpers.h"
#include "platform/fake_crashdumper.h"
#include "rtc/event.h"
#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

// Every log line, for checking what the monitor said and in which order.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The controller's side of the exit: records what reaches it on the main
// thread and, when told to, reports its clean-up as done.
class FakeController : public rtc::MessageHandler {
 public:
  explicit FakeController(AppMonitor* monitor) : monitor_(monitor) {}
  void OnMessage(rtc::Message* msg) override {
    ids.push_back(msg->message_id);
    if (msg->message_id == AppMonitor::MSG_RESUME_FROM_SLEEP) {
      slept_ms.push_back(static_cast<kelvaron::ValueMessageData*>(msg->pdata)->uint64_value());
    }
    if (msg->message_id == AppMonitor::MSG_EXIT_CLEANUP && answer_exit) monitor_->SignalKelvaronExited();
  }

  bool answer_exit = true;
  std::vector<uint32_t> ids;
  std::vector<uint64_t> slept_ms;

 private:
  AppMonitor* const monitor_;
};

// The wall clock is the fake monotonic clock plus an offset that a test can
// move, as a sleep or a clock change would.
constexpr int64_t kWallOffsetMs = 1700000000000;

class AppMonitorTest : public testing::Test {
 protected:
  AppMonitorTest() : controller_(&monitor_) {
    main_ = rtc::ThreadManager::Instance()->CurrentThread();
    main_->SetName("main");
    monitor_.SetAbortForTesting([this] { ++aborts_; });
    monitor_.SetWallClockForTesting([this] { return rtc::TimeMillis() + wall_offset_; });
  }
  ~AppMonitorTest() override { monitor_.DestroyThread(); }

  void StartMonitor(WebsocketServer* server = nullptr) {
    main_->SetSlowTaskThresholdMs(50);
    monitor_.Init(server, main_, &controller_);
    monitor_.Start();
    Settle();
  }

  // Runs what is due now on every thread, the main thread included.
  void Settle() {
    for (int i = 0; i < 4; ++i) clock_.AdvanceTime(0);
  }

  // The main thread busy in one task for |ms|, the clock moving meanwhile in
  // steps that land on the monitor's ticks; then what queued up behind it
  // (the probe) runs. Run directly, not from a clock advance: two advances
  // nested in each other would wait on each other.
  void BusyMain(int64_t ms) {
    main_->PostTask(
        [this, ms] {
          for (int64_t done = 0; done < ms; done += 500) clock_.AdvanceTime(500);
        },
        RTC_FROM_HERE);
    main_->ProcessMessages(0);
    Settle();
  }

  // Waits (real time) until the monitor has posted |id| to the main thread.
  // The exit's steps cross real threads; advancing the fake clock while the
  // monitor's thread quits itself could wait for it forever.
  void WaitForMainMessage(uint32_t id) {
    for (int i = 0; i < 10000 && !main_->HasPendingMessage(&controller_, id); ++i) usleep(1000);
    ASSERT_TRUE(main_->HasPendingMessage(&controller_, id)) << id;
  }

  // Runs the main thread's messages until the controller has received |id|.
  void RunMainUntil(uint32_t id) {
    for (int i = 0; i < 10000; ++i) {
      main_->ProcessMessages(0);
      if (std::find(controller_.ids.begin(), controller_.ids.end(), id) != controller_.ids.end()) return;
      usleep(1000);
    }
    FAIL() << "no message " << id;
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread auto_thread_;
  rtc::Thread* main_;
  LogCapture log_;
  AppMonitor monitor_;
  FakeController controller_;
  int64_t wall_offset_ = kWallOffsetMs;
  int aborts_ = 0;
};

TEST_F(AppMonitorTest, ExitCleansUpThenQuitsTheMainLoop) {
  rtc::Event server_exited;
  WebsocketServer server("127.0.0.1", kelvaron::testing::FreeLoopbackPort(), "/nonexistent", "", [&] {
    monitor_.SignalWSExited();
    server_exited.Set();
  });
  server.Start();
  StartMonitor(&server);
  EXPECT_FALSE(monitor_.IsExiting());

  monitor_.Stop();
  ASSERT_TRUE(server_exited.Wait(10000));
  EXPECT_TRUE(monitor_.IsExiting());
  monitor_.Stop();  // a second request changes nothing
  // The controller cleans up, reports back, and is told to quit the loop.
  RunMainUntil(AppMonitor::MSG_CLEANUP_THREAD);

  EXPECT_EQ(controller_.ids, (std::vector<uint32_t>{AppMonitor::MSG_EXIT_CLEANUP, AppMonitor::MSG_CLEANUP_THREAD}));
  EXPECT_EQ(log_.Count("Beginning exit process..."), 1);
  EXPECT_EQ(log_.Count("Websocket server exited cleanly"), 1);
  EXPECT_EQ(log_.Count("websocket server exited unexpectedly"), 0);
  EXPECT_EQ(log_.Count("Timed out waiting"), 0);
  EXPECT_EQ(log_.Count("Telling websocket threads to stop"), 1);
  EXPECT_EQ(log_.Count("Telling main thread to stop"), 1);
}

// Measured on the monotonic clock: a wall clock set back or forward during
// the exit neither stretches the wait nor cuts it short.
TEST_F(AppMonitorTest, ExitGivesUpWaitingAfter2000ms) {
  controller_.answer_exit = false;
  StartMonitor();
  monitor_.Stop();
  WaitForMainMessage(AppMonitor::MSG_EXIT_CLEANUP);
  main_->ProcessMessages(0);
  ASSERT_EQ(controller_.ids, std::vector<uint32_t>{AppMonitor::MSG_EXIT_CLEANUP});
  wall_offset_ += 3600000;  // an hour ahead
  clock_.AdvanceTime(1000);
  EXPECT_EQ(controller_.ids.size(), 1u);
  wall_offset_ -= 2 * 3600000;  // then an hour behind where it began
  clock_.AdvanceTime(1000);
  EXPECT_EQ(controller_.ids.size(), 1u);  // still within the wait
  clock_.AdvanceTime(500);
  EXPECT_EQ(controller_.ids, (std::vector<uint32_t>{AppMonitor::MSG_EXIT_CLEANUP, AppMonitor::MSG_CLEANUP_THREAD}));
  EXPECT_NE(log_.Find("Timed out waiting for everything to exit (waiting_for_kelvaron=1, waiting_for_ws=0)"), "");
  clock_.AdvanceTime(5000);
  EXPECT_EQ(controller_.ids.size(), 2u);  // the exit is done once
}

TEST_F(AppMonitorTest, StopDuringStartUpIsKeptUntilTheMonitorRuns) {
  monitor_.Stop();  // before Init: no thread yet
  monitor_.Init(nullptr, main_, &controller_);
  monitor_.Start();
  RunMainUntil(AppMonitor::MSG_CLEANUP_THREAD);
  EXPECT_EQ(controller_.ids, (std::vector<uint32_t>{AppMonitor::MSG_EXIT_CLEANUP, AppMonitor::MSG_CLEANUP_THREAD}));
}

TEST_F(AppMonitorTest, ServerEndingOutsideAnExitStartsOne) {
  WebsocketServer server("127.0.0.1", kelvaron::testing::FreeLoopbackPort(), "/nonexistent", "",
                         [this] { monitor_.SignalWSExited(); });
  server.Start();
  StartMonitor(&server);
  server.Stop();
  WaitForMainMessage(AppMonitor::MSG_EXIT_CLEANUP);
  EXPECT_EQ(log_.Count("websocket server exited unexpectedly"), 1);
  EXPECT_TRUE(monitor_.IsExiting());
  RunMainUntil(AppMonitor::MSG_CLEANUP_THREAD);
  EXPECT_EQ(controller_.ids, (std::vector<uint32_t>{AppMonitor::MSG_EXIT_CLEANUP, AppMonitor::MSG_CLEANUP_THREAD}));
}

TEST_F(AppMonitorTest, StuckMainThreadIsReportedOnceThenAborted) {
  char tmpl[] = "/tmp/kelvaron_monitor_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  kelvaron::FakeCrashDumper dumper;
  SetCrashDumperForTesting(&dumper);
  InstallCrashHandler(tmpl, "16.9.0.13883_daemon_");
  StartMonitor();

  BusyMain(25000);
  EXPECT_NE(log_.Find("(Stuck) main thread still busy after 1000ms (>= report threshold 1000ms)"), "");
  EXPECT_EQ(monitor_.report_count(), 1u);
  EXPECT_NE(log_.Find("(Stuck) generating non-fatal report (still stuck, 1000ms)"), "");
  // The diagnostics name the task the main thread is in.
  EXPECT_NE(log_.Find("(Stuck) main thread is currently executing appmonitor_unittest.cc:"), "");
  EXPECT_NE(log_.Find("(Stuck) wrote non-fatal minidump for upload"), "");
  EXPECT_TRUE(fs::exists(std::string(tmpl) + "/16.9.0.13883_daemon_dump-1.dmp.logctx"));
  EXPECT_NE(log_.Find("(Stuck) main thread unresponsive for 20000ms (>= abort threshold 20000ms)"), "");
  EXPECT_GE(aborts_, 1);

  SetCrashDumperForTesting(nullptr);
  fs::remove_all(tmpl);
}

TEST_F(AppMonitorTest, TwentySlowProbesInARowAbort) {
  StartMonitor();
  clock_.AdvanceTime(500);
  for (int i = 0; i < 20; ++i) BusyMain(2000);
  clock_.AdvanceTime(500);  // the tick that counts the twentieth slow probe
  EXPECT_EQ(aborts_, 1);
  EXPECT_EQ(monitor_.report_count(), 1u);  // the later ones fall in the cooldown
  EXPECT_GE(log_.Count("(Stuck) non-fatal report suppressed by cooldown"), 18);
  EXPECT_NE(log_.Find("(Stuck) main thread exceeded 1000ms on 100% of the last 20 probes"), "");
}

TEST_F(AppMonitorTest, NineteenSlowProbesOfTwentyDoNotAbort) {
  StartMonitor();
  clock_.AdvanceTime(500);
  for (int i = 0; i < 19; ++i) BusyMain(2000);  // after one fast probe
  clock_.AdvanceTime(500);
  EXPECT_EQ(aborts_, 0);
}

TEST_F(AppMonitorTest, SleepIsNoticedOnceWithItsLength) {
  StartMonitor();
  clock_.AdvanceTime(30000);  // monotonic and wall clock both moved 30 s
  Settle();
  EXPECT_EQ(log_.Count("Resuming from sleep"), 1);
  EXPECT_EQ(log_.Count("Clearing all pending sys commands"), 1);
  EXPECT_EQ(controller_.slept_ms, std::vector<uint64_t>{30000});
  EXPECT_EQ(log_.Count("Clock adjusted"), 0);
  EXPECT_EQ(log_.Count("(Stuck)"), 0);  // the probe state starts over
}

TEST_F(AppMonitorTest, WallClockSetForwardIsAnAdjustmentNotASleep) {
  StartMonitor();
  clock_.AdvanceTime(1000);
  wall_offset_ += 3600000;  // an hour ahead, one second later
  clock_.AdvanceTime(1000);
  EXPECT_NE(log_.Find("diffDiff = -3600000, abs = 3600000"), "");
  EXPECT_EQ(log_.Count("Resuming from sleep"), 0);
  EXPECT_EQ(log_.Count("Clearing all pending sys commands"), 0);
  EXPECT_TRUE(controller_.slept_ms.empty());
}

TEST_F(AppMonitorTest, WallClockSetBackIsAnAdjustmentNotASleep) {
  StartMonitor();
  clock_.AdvanceTime(1000);
  wall_offset_ -= 60000;
  clock_.AdvanceTime(1000);
  EXPECT_NE(log_.Find("diffDiff = 60000, abs = 60000"), "");
  EXPECT_EQ(log_.Count("Resuming from sleep"), 0);

  wall_offset_ += 60000 + 20;  // below the 50 ms worth reporting
  clock_.AdvanceTime(1000);
  EXPECT_EQ(log_.Count("Clock adjusted"), 2);  // back again: a second adjustment
}

TEST_F(AppMonitorTest, UnknownMessageIsLogged) {
  StartMonitor();
  main_->Post(RTC_FROM_HERE, &monitor_, 99);
  Settle();
  EXPECT_NE(log_.Find("AppMonitor received unknown message id 99"), "");
}

TEST(AppMonitorInstanceTest, OneInstanceAndAStopAskedBeforeIt) {
  rtc::AutoThread main_thread;
  AppMonitor::StopInstance();  // nothing to stop yet: kept for the monitor
  AppMonitor* first = AppMonitor::CreateInstance();
  EXPECT_EQ(AppMonitor::CreateInstance(), first);
  EXPECT_EQ(AppMonitor::GetInstance(), first);
  first->Init(nullptr, main_thread.thread(), nullptr);
  first->Start();
  for (int i = 0; i < 10000 && !first->IsExiting(); ++i) usleep(1000);
  EXPECT_TRUE(first->IsExiting());
  AppMonitor::DeleteInstance();
  EXPECT_EQ(AppMonitor::GetInstance(), nullptr);
  AppMonitor::DeleteInstance();
}

}  // namespace

namespace {

// The real thing end to end: a main thread stuck for 20 s ends the process
// with a crash dump whose companion holds the watchdog's last words.
TEST(AppMonitorCrashReportTest, StuckMainThreadEndsTheProcessWithADump) {
  char tmpl[] = "/tmp/kelvaron_stuck_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int status = kelvaron::testing_support::RunInChild([dir] {
    rtc::ScopedFakeClock clock;
    rtc::AutoThread main_thread;
    kelvaron::InitMemoryLogging();
    InstallCrashHandler(dir, "16.9.0.13883_daemon_");
    AppMonitor monitor;
    monitor.Init(nullptr, main_thread.thread(), nullptr);
    monitor.Start();
    for (int i = 0; i < 4; ++i) clock.AdvanceTime(0);
    main_thread.thread()->PostTask(
        [&] {
          for (int i = 0; i < 50; ++i) clock.AdvanceTime(500);
        },
        RTC_FROM_HERE);
    main_thread.thread()->ProcessMessages(0);
    return 0;  // not reached: the watchdog aborts at 20 s
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  // The non-fatal report's dump at 1 s, then the crash's.
  int dumps = 0;
  bool abort_line_kept = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string path = entry.path();
    if (path.ends_with(".dmp")) ++dumps;
    if (!path.ends_with(".logctx")) continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    abort_line_kept |= text.str().find("(Stuck) main thread unresponsive for 20000ms") != std::string::npos;
  }
  EXPECT_EQ(dumps, 2);
  EXPECT_TRUE(abort_line_kept);
  fs::remove_all(dir);
}

}  // namespace
