/*
 * Checks finished log lines as sinks receive them, from messages built directly and through the
 * macros. The fixture pins the time zone, the wall clock and the monotonic clock, so stamped lines
 * can be compared as exact text. Those settings, the stamp and thread switches and the sink list
 * belong to the whole process, so TearDown puts them back. Tests that need other sinks detach the
 * fixture's own first, unless they want both to receive lines.
 */
#include "rtc/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/thread_name.h"
#include "rtc/time_utils.h"

namespace rtc {
namespace {

// Has its own mutex because the tests read the lines outside the logging lock; lines() returns a
// copy, which later messages do not change.
class CollectingSink : public LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SettableClock : public ClockInterface {
 public:
  // Tests set milliseconds and the interface wants nanoseconds, hence the factor of 1000000. The
  // value is atomic, so a logging thread may read it while a test changes it.
  int64_t TimeNanos() const override { return millis.load() * 1000000; }
  std::atomic<int64_t> millis{0};
};

// 2025-07-04 11:05:09 UTC: 13:05:09 in the zone two hours east of UTC.
time_t FixedWallClock() { return 1751627109; }

class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    // In this form the sign is reversed: the offset is what must be added to local time to get
    // UTC, so -2 lies east of it.
    setenv("TZ", "XYZ-2", 1);  // POSIX form: UTC+2, no tz database needed
    tzset();
    LogMessage::SetWallClockForTesting(&FixedWallClock);
    // The start is fixed once per process and cannot be reset, so each test sets its clock
    // relative to it. Setting millis to start_ makes the elapsed part begin at zero in every test,
    // whatever ran before.
    start_ = LogMessage::LogStartTime();
    clock_.millis = start_;
    SetClockForTesting(&clock_);
    LogMessage::AddLogToStream(&sink_, LS_VERBOSE);
  }
  void TearDown() override {
    // The sink and the clock are fixture members, so both must be out of the logging system before
    // the fixture is destroyed.
    LogMessage::RemoveLogToStream(&sink_);
    SetClockForTesting(nullptr);
    LogMessage::SetWallClockForTesting(nullptr);
    LogMessage::LogTimestamps(false);
    LogMessage::LogThreads(false);
    SetCurrentThreadName("");
    // had_tz_ tells a TZ that was unset from one set to an empty string.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  SettableClock clock_;
  CollectingSink sink_;
  int64_t start_ = 0;
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(LoggingTest, LineLayout) {
  struct Case {
    const char* what;
    bool stamps;
    bool threads;
    const char* thread_name;
    int64_t elapsed_ms;
    const char* file;
    LogErrorContext ctx;
    int err;
    const char* expected;
  };
  // Elapsed time splits at 1000: 65500 gives 65 and 500, and 1234007 gives 1234 and 007, as the
  // width is a minimum. EACCES is 13, printed as 0x0000000D. The Windows code is negative as an
  // int, yet must print as its original eight digits.
  const Case cases[] = {
      {"all parts", true, true, "main", 65500, "C:\\build\\app/settings", ERRCTX_NONE, 0,
       "[065:500][07-04-25 13:05:09][main] (settings:412): Using data path C:\\data\n"},
      {"seconds widen beyond three digits", true, false, "main", 1234007, "settings", ERRCTX_NONE, 0,
       "[1234:007][07-04-25 13:05:09](settings:412): Using data path C:\\data\n"},
      {"first line", true, false, "", 0, "settings", ERRCTX_NONE, 0,
       "[000:000][07-04-25 13:05:09](settings:412): Using data path C:\\data\n"},
      {"stamps off: thread part first", false, true, "main", 5, "/src/settings", ERRCTX_NONE, 0,
       "[main] (settings:412): Using data path C:\\data\n"},
      {"unnamed thread prints no thread part", false, true, "", 5, "settings", ERRCTX_NONE, 0,
       "(settings:412): Using data path C:\\data\n"},
      {"thread names off", false, false, "main", 5, "settings", ERRCTX_NONE, 0,
       "(settings:412): Using data path C:\\data\n"},
      {"no source file", false, false, "", 5, nullptr, ERRCTX_NONE, 0, "Using data path C:\\data\n"},
      {"C library error", false, false, "", 5, "settings", ERRCTX_ERRNO, EACCES,
       "(settings:412): Using data path C:\\data : [0x0000000D] Permission denied\n"},
      {"Windows error code", false, false, "", 5, "settings", ERRCTX_HRESULT, int(0x80070005),
       "(settings:412): Using data path C:\\data : [0x80070005]\n"},
  };
  // Builds LogMessage directly, without the macros, so that a case can choose its file name, even
  // a null one. Each round sets all switches again, since they would otherwise carry over from the
  // case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogMessage::LogTimestamps(c.stamps);
    LogMessage::LogThreads(c.threads);
    SetCurrentThreadName(c.thread_name);
    clock_.millis = start_ + c.elapsed_ms;
    { LogMessage(c.file, 412, LS_INFO, c.ctx, c.err).stream() << "Using data path " << "C:\\data"; }
    // The temporary died at the end of its statement, which is what delivered the line.
    ASSERT_EQ(sink_.lines().size(), 1u);
    EXPECT_EQ(sink_.lines()[0], c.expected);
    sink_.clear();
  }
}

TEST_F(LoggingTest, ConfigureLoggingTurnsOnStampsAndThreadNames) {
  SetCurrentThreadName("main");
  // "info" is accepted but changes nothing; the level is still the one given when the sink was
  // attached.
  LogMessage::ConfigureLogging("tstamp thread info");
  clock_.millis = start_ + 12345;
  RTC_LOG(LS_INFO) << "hello";
  // Must stay directly below the log statement, because the expected text contains that
  // statement's line number.
  const int line = __LINE__ - 1;
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_EQ(sink_.lines()[0],
            "[012:345][07-04-25 13:05:09][main] (logging_unittest.cc:" + std::to_string(line) + "): hello\n");
}

TEST_F(LoggingTest, MacrosAddFunctionNameAndErrno) {
  // RTC_LOG_ERRNO reads errno while the LogMessage is constructed, before the streamed text is
  // evaluated. ENOENT is 2, and EPIPE further down is 32, printed as 0x00000020.
  errno = ENOENT;
  RTC_LOG_ERRNO(LS_ERROR) << "open";
  RTC_LOG_F(LS_WARNING) << "careful";
  RTC_LOG_E(LS_ERROR, ERRNO, EPIPE) << "send";
  const std::vector<std::string> lines = sink_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("open : [0x00000002] No such file or directory\n")) << lines[0];
  // TEST_F puts the test's code in a method called TestBody, which is what __func__ yields here.
  EXPECT_TRUE(lines[1].ends_with("): TestBody: careful\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("send : [0x00000020] Broken pipe\n")) << lines[2];
}

TEST_F(LoggingTest, SinksReceiveTheirSeveritiesAndIdleLinesAreNotBuilt) {
  // Leaves no sink attached, so the lowest level becomes LS_NONE. TearDown removes the same sink
  // again, which finds no entry and does no harm.
  LogMessage::RemoveLogToStream(&sink_);
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };

  for (LoggingSeverity sev : {LS_VERBOSE, LS_INFO, LS_WARNING, LS_ERROR, LS_NONE}) {
    EXPECT_TRUE(LogMessage::IsNoop(sev));
  }
  // Even an error is skipped without a sink, so count() must not run.
  RTC_LOG(LS_ERROR) << count();
  EXPECT_EQ(evaluated, 0);

  CollectingSink info;
  CollectingSink errors;
  LogMessage::AddLogToStream(&info, LS_INFO);
  LogMessage::AddLogToStream(&errors, LS_ERROR);
  EXPECT_TRUE(LogMessage::IsNoop(LS_VERBOSE));
  EXPECT_FALSE(LogMessage::IsNoop(LS_INFO));
  EXPECT_FALSE(RTC_LOG_CHECK_LEVEL(LS_VERBOSE));
  EXPECT_TRUE(RTC_LOG_CHECK_LEVEL(LS_WARNING));

  const LoggingSeverity all[] = {LS_VERBOSE, LS_INFO, LS_WARNING, LS_ERROR};
  for (LoggingSeverity sev : all) {
    // sev is a variable here, so RTC_LOG_V is needed; RTC_LOG would put "::rtc::" in front of the
    // name.
    RTC_LOG_V(sev) << "s" << int(sev) << " " << count();
  }
  EXPECT_EQ(evaluated, 3);  // the verbose line was never built
  // Cuts each line after the first "): ", which ends the file and line part, so the comparison
  // does not depend on line numbers.
  auto texts = [](CollectingSink& sink) {
    std::string joined;
    for (const std::string& line : sink.lines()) joined += line.substr(line.find("): ") + 3);
    return joined;
  };
  EXPECT_EQ(texts(info), "s1 1\ns2 2\ns3 3\n");
  EXPECT_EQ(texts(errors), "s3 3\n");

  // Attaching again changes the level; detaching ends delivery.
  LogMessage::AddLogToStream(&errors, LS_WARNING);
  LogMessage::RemoveLogToStream(&info);
  RTC_LOG(LS_WARNING) << "w";
  RTC_LOG(LS_INFO) << "i";
  EXPECT_TRUE(LogMessage::IsNoop(LS_INFO));
  // "w" appears once, which shows that attaching again changed the existing entry and added no
  // second one.
  EXPECT_EQ(texts(errors), "s3 3\nw\n");
  EXPECT_EQ(info.lines().size(), 3u);
  // Both sinks are local to this test, so they have to be detached before it returns.
  LogMessage::RemoveLogToStream(&errors);
  EXPECT_TRUE(LogMessage::IsNoop(LS_ERROR));
}

// Lines from many threads reach a sink one at a time and whole.
TEST_F(LoggingTest, DeliveryIsSerialised) {
  class CheckingSink : public LogSink {
   public:
    void OnLogMessage(const std::string& message) override {
      // exchange returns the old value, so true means that another call had not yet left. The sink
      // takes no lock itself, so overlapping calls would be noticed.
      if (inside_.exchange(true)) overlapped = true;
      if (!message.ends_with("x\n")) torn = true;
      ++lines;
      inside_ = false;
    }
    std::atomic<bool> overlapped{false};
    std::atomic<bool> torn{false};
    std::atomic<int> lines{0};

   private:
    std::atomic<bool> inside_{false};
  } checking;
  LogMessage::RemoveLogToStream(&sink_);
  LogMessage::AddLogToStream(&checking, LS_INFO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) RTC_LOG(LS_INFO) << "line " << i << " x";
    });
  }
  // Joining before the sink is detached lets every line arrive: 4 threads with 500 lines each make
  // 2000.
  for (auto& t : threads) t.join();
  LogMessage::RemoveLogToStream(&checking);
  EXPECT_FALSE(checking.overlapped);
  EXPECT_FALSE(checking.torn);
  EXPECT_EQ(checking.lines, 2000);
}

// A sink that logs while receiving a line neither deadlocks nor recurses.
TEST_F(LoggingTest, LinesLoggedBySinksAreDropped) {
  class ChattySink : public LogSink {
   public:
    void OnLogMessage(const std::string& message) override {
      ++calls;
      // Passes the level check and is built in full, then dropped in its destructor, because this
      // thread is already delivering a line.
      RTC_LOG(LS_ERROR) << "from the sink";
    }
    int calls = 0;
  } chatty;
  LogMessage::AddLogToStream(&chatty, LS_INFO);
  RTC_LOG(LS_INFO) << "once";
  LogMessage::RemoveLogToStream(&chatty);
  EXPECT_EQ(chatty.calls, 1);
  // The fixture's sink takes every severity and is still attached, so a line from the chatty sink
  // that got through would show up here as a second one.
  EXPECT_EQ(sink_.lines().size(), 1u);
}

}  // namespace
}  // namespace rtc
