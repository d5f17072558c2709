/*
 * Runs the rotating sink on real files and compares the names and bytes it leaves behind. The
 * fixture gives each test an empty temporary directory and removes it afterwards, so tests share
 * no files. Some tests read the directory after each line, one ends a child process by a signal,
 * and one captures standard error to check the exact messages and their order.
 */
#include "rtc/log_sinks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/child_process.h"

namespace rtc {
namespace {

namespace fs = std::filesystem;

class FileRotatingLogSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rotating_sink_XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's writable buffer,
    // which then holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file also reads as an empty string; tests that must tell the two apart compare Names
  // as well.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << "old"; }

  fs::path dir_;
};

TEST_F(FileRotatingLogSinkTest, IndexHasTheDigitsOfTheLargestIndex) {
  struct Case {
    size_t files;
    size_t index;
    const char* suffix;
  };
  // The width follows from the file count, not from the index asked for: 10 files end at index 9
  // and need one digit, 11 end at index 10 and need two. Init is not called, so /var/log is not
  // touched.
  const Case cases[] = {{7, 0, "_0"}, {7, 6, "_6"}, {10, 9, "_9"}, {11, 0, "_00"}, {11, 10, "_10"},
                        {101, 7, "_007"}, {1, 1, "_1"} /* raised to two files */};
  for (const Case& c : cases) {
    FileRotatingLogSink sink("/var/log", "kelvaron_20250704_130509.log", 100, c.files);
    EXPECT_EQ(sink.FilePath(c.index), std::string("/var/log/kelvaron_20250704_130509.log") + c.suffix)
        << c.files << " files, index " << c.index;
  }
  FileRotatingLogSink with_separator("/var/log/", "p", 100, 2);
  EXPECT_EQ(with_separator.FilePath(1), "/var/log/p_1");
}

// Files fill to exactly the maximum, lines split across files, full files
// move up, and the oldest falls off the end.
TEST_F(FileRotatingLogSinkTest, FillsSplitsAndShifts) {
  FileRotatingLogSink sink(dir_.string(), "run.log", 10, 3);
  ASSERT_TRUE(sink.Init());

  struct Step {
    const char* line;
    const char* file0;
    const char* file1;  // nullptr: absent
    const char* file2;
  };
  // The steps share one sink, so each starts from the files the last one left. "hello\n" takes 6
  // of 10 bytes, so the next line puts "0123" in the old file and its other 7 bytes in a new one.
  // "abc" then fills that file exactly. The 25 letters split into 10, 10 and 5, and the two
  // rotations push out everything older.
  const Step steps[] = {
      {"hello\n", "hello\n", nullptr, nullptr},
      {"0123456789\n", "456789\n", "hello\n0123", nullptr},  // split over two files
      {"abc", "", "456789\nabc", "hello\n0123"},             // exactly full: index 0 is new
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "UVWXY", "KLMNOPQRST", "ABCDEFGHIJ"},  // oldest files deleted
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    sink.OnLogMessage(step.line);
    std::set<std::string> expected = {"run.log_0"};
    if (step.file1) expected.insert("run.log_1");
    if (step.file2) expected.insert("run.log_2");
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(Read("run.log_0"), step.file0);
    if (step.file1) {
      EXPECT_EQ(Read("run.log_1"), step.file1);
    }
    if (step.file2) {
      EXPECT_EQ(Read("run.log_2"), step.file2);
    }
  }
}

TEST_F(FileRotatingLogSinkTest, SizesThatCannotRotateAreRaised) {
  FileRotatingLogSink sink(dir_.string(), "p", 0, 1);
  ASSERT_TRUE(sink.Init());
  // With the limit raised to 1 byte, each letter fills a file and rotates. After "c" the ring of
  // two holds only "c" and a new empty file; "a" and "b" have been deleted.
  sink.OnLogMessage("abc");
  EXPECT_EQ(Names(), (std::set<std::string>{"p_0", "p_1"}));
  EXPECT_EQ(Read("p_1"), "c");
  EXPECT_EQ(Read("p_0"), "");
}

// A crash, a watchdog abort or a kill right after a line: the line is in
// the file.
TEST_F(FileRotatingLogSinkTest, LinesSurviveAnAbruptEnd) {
  // Both rounds use the same directory. The second Init deletes the first round's file, so the
  // text read back comes from the current child alone.
  for (int signo : {SIGKILL, SIGABRT}) {
    SCOPED_TRACE(signo);
    const std::string dir = dir_.string();
    // The signal has to end a child, not the test program. Returning 1 or 2 from the body would
    // mean that Init failed or the signal did not kill, and the WIFSIGNALED check is there to
    // catch both.
    const int status = kelvaron::testing_support::RunInChild([&] {
      FileRotatingLogSink sink(dir, "run.log", 1000, 2);
      if (!sink.Init()) return 1;
      sink.OnLogMessage("first\n");
      sink.OnLogMessage("last words\n");
      // Restores the default action so that an inherited SIGABRT handler cannot step in. SIGKILL
      // cannot be caught, and for it this call merely fails.
      signal(signo, SIG_DFL);
      raise(signo);
      return 2;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(Read("run.log_0"), "first\nlast words\n");
  }
}

TEST_F(FileRotatingLogSinkTest, OpeningDeletesOnlyFilesOfItsOwnNaming) {
  for (const char* name : {"run.log_0", "run.log_6", "run.log_00012", "run.log_x", "run.log_0.bak", "run.log",
                           "other.log_0", "run.logx_0"}) {
    Touch(name);
  }
  FileRotatingLogSink sink(dir_.string(), "run.log", 100, 7);
  ASSERT_TRUE(sink.Init());
  // "run.log_6" and "run.log_00012" are gone; "run.log_0" is listed because Init created it again.
  // The others lack the exact prefix or have something besides digits after it.
  EXPECT_EQ(Names(), (std::set<std::string>{"run.log_0", "run.log_x", "run.log_0.bak", "run.log", "other.log_0",
                                            "run.logx_0"}));
  EXPECT_EQ(Read("run.log_0"), "");  // a new, empty file
}

TEST_F(FileRotatingLogSinkTest, ComplaintsGoToStandardError) {
  {
    FileRotatingLogSink sink((dir_ / "missing").string(), "p", 10, 2);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sink.Init());
    // Error 2 is ENOENT. The scan for old files also fails on the missing folder but prints
    // nothing, so this is the only message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open: " + (dir_ / "missing/p_0").string() + " Error: 2\n");
  }
  // A folder where the last file belongs can be neither deleted nor replaced.
  fs::create_directories(dir_ / "p_2" / "inside");
  const std::string base = dir_.string() + "/p_";
  FileRotatingLogSink sink(dir_.string(), "p", 4, 3);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sink.Init());
  sink.OnLogMessage("aaaa");  // index 0 moves to 1
  // The failed move does not stop the rotation: index 0 still replaces index 1, so "aaaa" is
  // overwritten and no further message appears.
  sink.OnLogMessage("bbbb");  // index 1 cannot move to 2
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to delete: " + base + "2\n" +                        // at opening
                "Failed to delete: " + base + "2\n" +                    // first rotation
                "Failed to delete: " + base + "2\n" +                    // second rotation
                "Failed to move: " + base + "1 to " + base + "2\n");
}

}  // namespace
}  // namespace rtc
