/*
 * Exercises the crash handler in two ways and judges it by the files it leaves in a folder made
 * for each test. Two tests do the work in a child process, because the crash they raise ends the
 * process; the parent then checks the signal and reads the dump and its companion. The third stays
 * in the test process with a fake dump writer, so dumps can be requested, counted and made to
 * fail.
 */
#include "app/breakpad.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/logginghelpers.h"
#include "platform/fake_crashdumper.h"
#include "rtc/logging.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using kelvaron::testing_support::RunInChild;

constexpr char kTag[] = "16.9.0.13883_daemon_";

class CrashHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvaron_crash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The dumper pointer is global and the fake it points to is a local of the test body, so it is
    // reset before the next test runs.
    SetCrashDumperForTesting(nullptr);
    fs::remove_all(dir_);
  }

  std::vector<std::string> Files(const std::string& ending) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name.ends_with(ending)) names.push_back(name);
    }
    // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(CrashHandlerTest, CrashLeavesDumpAndTheLast25LogLines) {
  const std::string dir = dir_;
  int status = RunInChild([dir] {
    kelvaron::InitMemoryLogging();
    for (int i = 1; i <= 30; ++i) RTC_LOG(LS_INFO) << "line " << i;
    InstallCrashHandler(dir, kTag);
    raise(SIGSEGV);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::vector<std::string> dumps = Files(".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind(kTag, 0), 0u);
  ASSERT_EQ(Files(".logctx"), std::vector<std::string>{dumps[0] + ".logctx"});
  // Lines 6 to 30, oldest first, each as the log wrote it.
  std::istringstream lines(Read(dumps[0] + ".logctx"));
  // Of 30 lines the last 25 stay, so the first is 30 - 25 + 1 = 6. The count goes up once per line
  // read, so ending at 31 also proves that none is missing or extra.
  int expected = 6;
  for (std::string line; std::getline(lines, line); ++expected) {
    EXPECT_EQ(line.rfind("(breakpad_unittest.cc:", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("): line " + std::to_string(expected))) << line;
  }
  EXPECT_EQ(expected, 31);
}

// A crash while the logging lock is held (here: inside a log sink) must not
// leave the handler waiting for that lock: the process dies of its crash,
// with the dump and the companion written.
TEST_F(CrashHandlerTest, CrashWhileLoggingStillEndsWithTheDump) {
  const std::string dir = dir_;
  int status = RunInChild([dir] {
    struct CrashingSink : rtc::LogSink {
      void OnLogMessage(const std::string& message) override {
        // The text check keeps any other line that reaches this sink from ending the child early.
        if (message.find("boom") != std::string::npos) raise(SIGSEGV);
      }
    } sink;
    kelvaron::InitMemoryLogging();
    RTC_LOG(LS_INFO) << "before";
    InstallCrashHandler(dir, kTag);
    rtc::LogMessage::AddLogToStream(&sink, rtc::LS_INFO);
    RTC_LOG(LS_INFO) << "boom";
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::vector<std::string> dumps = Files(".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(Read(dumps[0] + ".logctx").find("before"), std::string::npos);
}

TEST_F(CrashHandlerTest, OnDemandDumpsAndAFolderThatCannotBeWritten) {
  kelvaron::FakeCrashDumper dumper;
  SetCrashDumperForTesting(&dumper);
  EXPECT_FALSE(WriteMinidumpNow());  // no handler yet

  InstallCrashHandler(dir_, kTag);
  // The handler is already installed, so this call returns before it builds a prefix.
  InstallCrashHandler(dir_ + "/elsewhere", kTag);  // the first one stays
  EXPECT_EQ(dumper.prefix(), dir_ + "/" + kTag);
  EXPECT_TRUE(WriteMinidumpNow());
  EXPECT_TRUE(WriteMinidumpNow());
  EXPECT_EQ(Files(".logctx"),
            (std::vector<std::string>{std::string(kTag) + "dump-1.dmp.logctx", std::string(kTag) + "dump-2.dmp.logctx"}));

  // A dump that could not be written leaves one info line and nothing else.
  struct Capture : rtc::LogSink {
    void OnLogMessage(const std::string& message) override { text += message; }
    std::string text;
  } capture;
  rtc::LogMessage::AddLogToStream(&capture, rtc::LS_INFO);
  // With no crash under way the failure note goes through the normal log, where the sink can see
  // it. The handler returns before it names a companion, so the count below stays at two.
  dumper.fail_writes = true;
  EXPECT_FALSE(WriteMinidumpNow());
  rtc::LogMessage::RemoveLogToStream(&capture);
  EXPECT_NE(capture.text.find("minidump failed to write"), std::string::npos);
  EXPECT_EQ(Files(".logctx").size(), 2u);
}

}  // namespace
