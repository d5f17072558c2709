/*
 * Tests the logging helpers against real files and the real WebRTC log: the ring of recent lines,
 * pruning of old files, log settings, libwebsockets output, crash breadcrumbs and the setup that
 * joins them. Fixture tests get their own temporary directory and a TextSink, so they can compare
 * both the names left on disk and the exact texts logged. The ring and the installed sinks belong
 * to the process, not to one test. Sinks therefore have to be removed before another setup takes
 * effect, and ring checks either fill the ring first or look only at its newest line.
 */
#include "base/logginghelpers.h"

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvaron {
namespace {

namespace fs = std::filesystem;

// Collects log texts without the time and source location, which differ between runs:
// "[...](file.cc:12): hello\n" is kept as "hello\n", line break included.
class TextSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first "): " ends the prefix, so a later one inside the text stays. A message without it
    // is kept whole.
    const size_t text = message.find("): ");
    texts_.push_back(message.substr(text == std::string::npos ? 0 : text + 3));
  }
  // Returns a copy made under the lock, so a test can compare it while other threads may still
  // log.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class LoggingHelpersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "logginghelpers_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir_ can only be taken
    // from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    rtc::LogMessage::AddLogToStream(&log_, rtc::LS_VERBOSE);
  }
  void TearDown() override {
    // The log refers to log_ by pointer, so it has to be detached before the fixture is destroyed.
    // The helpers' own sinks go before the directory their file lies in.
    rtc::LogMessage::RemoveLogToStream(&log_);
    RemoveLogSinks();
    fs::remove_all(dir_);
  }

  // The fixed content lets a test tell an untouched file from one written again. A subfolder in
  // the name has to exist already, since ofstream creates none.
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << "old\n"; }
  // A file that cannot be opened reads as an empty string; the caller's comparison has to catch
  // it.
  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Lists the top level only, folders included. The set makes the result independent of directory
  // order.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
  TextSink log_;
};

TEST_F(LoggingHelpersTest, RingKeepsTheLast25LinesCutTo1023Bytes) {
  const std::string long_line = std::string(1500, 'a') + std::string(500, 'b') + "\n";
  // Of 30 lines the ring keeps 6 to 30, so the long line, number 6, is the oldest survivor. Cut at
  // 1023 bytes it ends inside the 1500 a's; a b in the dump would mean the wrong part was kept.
  for (int i = 1; i <= 30; ++i) AppendRecentLogLine(i == 6 ? long_line : "line " + std::to_string(i) + "\n");

  const fs::path path = dir_ / "dump.logctx";
  ASSERT_TRUE(WriteRecentLogLines(path.c_str()));
  std::string expected = std::string(1023, 'a');  // the cut line lost its line break
  for (int i = 7; i <= 30; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Read(path), expected);
  // Compares the whole mode, so a permission bit for group or others fails the test as well.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteRecentLogLines(path.c_str()));  // appends
  EXPECT_EQ(Read(path), expected + expected);

  // The parent folder does not exist; the dump reports that by its result and does not create it.
  EXPECT_FALSE(WriteRecentLogLines((dir_ / "missing" / "dump.logctx").c_str()));
}

// Dumps taken while lines are being logged hold whole lines only.
TEST_F(LoggingHelpersTest, RingReadWhileWrittenHoldsWholeLines) {
  auto line_of = [](int i) { return std::string(50 + (i * 37) % 900, char('0' + i % 10)) + "\n"; };
  // Fills the ring before the writer starts, so that each append during the dumps replaces an
  // existing line. The writer then goes on from this number.
  int next = 0;
  while (next < kRecentLogLineCount) AppendRecentLogLine(line_of(next++));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = next; !stop; ++i) AppendRecentLogLine(line_of(i));
  });
  const fs::path path = dir_ / "ring.logctx";
  for (int dump = 0; dump < 50; ++dump) {
    // Dumps append, so the previous one has to go or the line count below would add up over the
    // rounds.
    fs::remove(path);
    ASSERT_TRUE(WriteRecentLogLines(path.c_str()));
    std::istringstream lines(Read(path));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // Passes only if the line consists of its first character throughout.
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line.substr(0, 60);
    }
    // A line being replaced while the dump reads it is left out, never torn.
    EXPECT_LE(count, kRecentLogLineCount);
  }
  // The writer loops until it sees this flag, so it has to be set before the join.
  stop = true;
  writer.join();
}

TEST_F(LoggingHelpersTest, PruningDeletesOldRunsRotatedFilesFirst) {
  for (const char* run : {"kelvaron_20250101_000000.log_", "kelvaron_20250102_000000.log_"}) {
    for (int i = 0; i < 7; ++i) Touch(run + std::to_string(i));
  }
  Touch("kelvaron_20250103_000000.log_0");
  Touch("other_20240101_000000.log_0");  // another prefix
  Touch("kelvaron_notes.txt");           // another extension

  // 15 names match and 9 may stay, so 6 go: 7 + 7 + 1 - 9. They are log_6 down to log_1 of the
  // oldest run, whose log_0 survives because the limit is reached just before it.
  PruneLogFiles(dir_.string(), "kelvaron", "log", 9);

  std::vector<std::string> expected_log;
  for (int i = 6; i >= 1; --i) {
    expected_log.push_back("cleanup: removing file " + (dir_ / "kelvaron_20250101_000000.log_").string() +
                           std::to_string(i) + "\n");
  }
  // The comparison includes the order, so it also proves which file was deleted first.
  EXPECT_EQ(log_.texts(), expected_log);
  std::set<std::string> left = {"kelvaron_20250101_000000.log_0", "kelvaron_20250103_000000.log_0",
                                "other_20240101_000000.log_0", "kelvaron_notes.txt"};
  for (int i = 0; i < 7; ++i) left.insert("kelvaron_20250102_000000.log_" + std::to_string(i));
  EXPECT_EQ(Names(), left);
}

TEST_F(LoggingHelpersTest, PruningToZeroDeletesEveryMatchingFileOnly) {
  Touch("histogram_1.tsv");
  Touch("histogram.tsv.old");
  Touch("xhistogram.tsv");
  Touch("histogram.csv");
  fs::create_directory(dir_ / "histogram_dir.tsv");  // matches, but is no file
  // The extension need not end the name: histogram.tsv.old goes too, while xhistogram.tsv stays
  // because the prefix has to start the name. The folder is given with a trailing slash here and
  // without one in the test above.
  PruneLogFiles(dir_.string() + "/", "histogram", "tsv", 0);
  EXPECT_EQ(Names(), (std::set<std::string>{"xhistogram.tsv", "histogram.csv", "histogram_dir.tsv"}));
  // One line for each of the two deleted files; the skipped directory is not logged.
  EXPECT_EQ(log_.texts().size(), 2u);

  // A prefix may carry a folder of its own.
  fs::create_directory(dir_ / "sub");
  Touch("sub/ulpdebug_1.txt");
  PruneLogFiles(dir_.string(), "sub/ulpdebug_", "txt", 0);
  EXPECT_FALSE(fs::exists(dir_ / "sub/ulpdebug_1.txt"));
}

// Each row names first the file that has to sort first, and is checked both ways round, so a
// comparison that is true for everything fails. Runs go from old to new, but the files within a
// run go from the highest index down to 0.
TEST(CompareLogFileNamesTest, Order) {
  struct Case {
    const char* first;
    const char* second;
  };
  // Plain text order would get several rows wrong: "summary_123124" is the last day of 2024 and
  // comes before "summary_010125", although "12" sorts after "01".
  const Case cases[] = {
      {"kelvaron_20250101_000000.log_6", "kelvaron_20250101_000000.log_1"},
      {"kelvaron_20250101_000000.log_10", "kelvaron_20250101_000000.log_9"},  // numbers, not text
      {"kelvaron_20250101_000000.log_0", "kelvaron_20250102_000000.log_6"},   // older run first
      {"kelvaron_20250101_000000.log_0", "kelvaron_20250101_000000_1.log_6"},  // a second run, same second
      {"kelvaron_20250101_000000_1.log_0", "kelvaron_20250101_000001.log_6"},
      {"kelvaron_20250101_000000.log_old", "kelvaron_20250101_000000.log_6"},  // not an index: first
      {"summary_123124.txt", "summary_010125.txt"},                            // daily files by date
      {"summary_070425.txt", "summary_070525.txt"},
      {"ulpdebug_a.txt", "ulpdebug_b.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(CompareLogFileNames(c.first, c.second)) << c.first << " before " << c.second;
    EXPECT_FALSE(CompareLogFileNames(c.second, c.first)) << c.first << " before " << c.second;
  }

  // std::sort needs a strict weak order, also for odd names.
  const std::vector<std::string> names = {
      "k.log_1",  "k.log_2",     "k.log_10",  "k.log_1x", "k.log_",   "k.log_01", "k.log_99999999999999999999",
      "k.logx",   "k.log.log_3", "k.lo",      "k",        "k_1.log_0", "s_010125.txt", "s_123124.txt",
      "s_250101.txt", "s_133124.txt", "s_x.log_010125.txt", "k.log_2.log_1"};
  auto less = [](const std::string& a, const std::string& b) { return CompareLogFileNames(a, b); };
  // Names may rank equal, but then equality has to carry over from a to b to c as well, or sorting
  // with this comparison is undefined.
  auto equivalent = [&](const std::string& a, const std::string& b) { return !less(a, b) && !less(b, a); };
  // Tries all triples, 18 * 18 * 18 = 5832 of them. The list mixes indexes with leading zeros,
  // trailing letters or too many digits for an int, and dates with a month 13.
  for (const auto& a : names) {
    EXPECT_FALSE(less(a, a)) << a;
    for (const auto& b : names) {
      EXPECT_FALSE(less(a, b) && less(b, a)) << a << " " << b;
      for (const auto& c : names) {
        EXPECT_FALSE(less(a, b) && less(b, c) && !less(a, c)) << a << " < " << b << " < " << c;
        EXPECT_FALSE(equivalent(a, b) && equivalent(b, c) && !equivalent(a, c)) << a << " ~ " << b << " ~ " << c;
      }
    }
  }
}

TEST(ReadLogSettingsTest, DefaultsWordsAndBounds) {
  struct Case {
    const char* document;
    int file_size;
    int files;
    int total;
    rtc::LoggingSeverity level;
    size_t corrections;
  };
  // The bounds shown are 16384 to 104857600 for file_size, 2 to 100 for files_per_daemon and 1 to
  // 1000 for total_files. A value outside is moved to the nearest bound and counted as a
  // correction. An unknown level or an array gives the default without one, a numeric string is
  // accepted, and null ends at the lower bound with a correction.
  const Case cases[] = {
      {R"({})", 3145728, 7, 9, rtc::LS_INFO, 0},
      {R"([1])", 3145728, 7, 9, rtc::LS_INFO, 0},
      {R"({"log_settings": {"daemon": 5}})", 3145728, 7, 9, rtc::LS_INFO, 0},
      {R"({"log_settings": {"daemon": {"file_size": 20000, "files_per_daemon": 3, "total_files": 4,
          "log_level": "verbose"}}})",
       20000, 3, 4, rtc::LS_VERBOSE, 0},
      {R"({"log_settings": {"daemon": {"log_level": "warn"}}})", 3145728, 7, 9, rtc::LS_WARNING, 0},
      {R"({"log_settings": {"daemon": {"log_level": "error"}}})", 3145728, 7, 9, rtc::LS_ERROR, 0},
      {R"({"log_settings": {"daemon": {"log_level": "warning"}}})", 3145728, 7, 9, rtc::LS_INFO, 0},
      {R"({"log_settings": {"daemon": {"log_level": 3}}})", 3145728, 7, 9, rtc::LS_INFO, 0},
      {R"({"log_settings": {"daemon": {"file_size": 0, "files_per_daemon": 1, "total_files": 0}}})", 16384, 2, 1,
       rtc::LS_INFO, 3},
      // One-byte files, ten thousand of them: every line would rotate them all.
      {R"({"log_settings": {"daemon": {"file_size": 1, "files_per_daemon": 10000, "total_files": 100000}}})",
       16384, 100, 1000, rtc::LS_INFO, 3},
      {R"({"log_settings": {"daemon": {"file_size": 2147483647, "files_per_daemon": -5}}})", 104857600, 2, 9,
       rtc::LS_INFO, 2},
      {R"({"log_settings": {"daemon": {"file_size": "32768", "files_per_daemon": [], "total_files": null}}})",
       32768, 7, 1, rtc::LS_INFO, 1},
  };
  for (const Case& c : cases) {
    Json::Value document;
    ASSERT_TRUE(Json::Reader().parse(c.document, document)) << c.document;
    const LogSettings settings = ReadLogSettings(document);
    EXPECT_EQ(settings.file_size, c.file_size) << c.document;
    EXPECT_EQ(settings.files_per_daemon, c.files) << c.document;
    EXPECT_EQ(settings.total_files, c.total) << c.document;
    EXPECT_EQ(settings.log_level, c.level) << c.document;
    EXPECT_EQ(settings.corrections.size(), c.corrections) << c.document;
  }
}

// The level is a set of bits: 1 and 1024 have names of their own, but 3 combines two and becomes
// "unk". The callback drops the last character of the text, normally the line break, so "y" leaves
// nothing after the prefix. A null text logs nothing, hence six lines from seven calls.
TEST_F(LoggingHelpersTest, LibwebsocketsLines) {
  LwsLogCallback(1, "x\n");
  LwsLogCallback(1024, "hello\n");
  LwsLogCallback(2048, "t\n");
  LwsLogCallback(3, "both\n");
  LwsLogCallback(2, "y");
  LwsLogCallback(8, "");
  LwsLogCallback(1, nullptr);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"LWS/err: x\n", "LWS/user: hello\n", "LWS/thread: t\n",
                                                    "LWS/unk: both\n", "LWS/warn: \n", "LWS/info: \n"}));
}

TEST(NumberTextTest, HexAndFixed) {
  EXPECT_EQ(ToHexString(0), "0");
  EXPECT_EQ(ToHexString(0xABCDEF), "abcdef");
  EXPECT_EQ(ToHexString(0xFFFFFFFFFFFFFFFFull), "ffffffffffffffff");
  EXPECT_EQ(ToFixedString(2.5, 0), "2");  // round half to even, as printf does
  EXPECT_EQ(ToFixedString(1.0 / 3, 3), "0.333");
  EXPECT_EQ(ToFixedString(-12.5, 2), "-12.50");
  // The value is beyond 64-bit integers and still has to come out in full, 23 characters, without
  // an exponent.
  EXPECT_EQ(ToFixedString(1e20, 1), "100000000000000000000.0");
}

TEST(CrashBreadcrumbsTest, OneValuePerTextInOrder) {
  Json::Value expected;
  ASSERT_TRUE(Json::Reader().parse(R"({"breadcrumbs": {"values": [
      {"message": "first", "category": "log"}, {"message": "second", "category": "log"}]}})",
                                   expected));
  // Compares parsed values, so spacing and member order in the JSON do not matter.
  EXPECT_EQ(BuildCrashBreadcrumbs({"first", "second"}), expected);
  // Without texts the list still has to be an empty array, not null.
  EXPECT_TRUE(BuildCrashBreadcrumbs({})["breadcrumbs"]["values"].isArray());
}

// Replaces the clock. The file name has to ask for UTC and the log line for local time, two hours
// apart here so that a mix-up shows; any other request gives "?", which would turn up in the
// compared names or texts.
std::string FixedTime(const char* format, bool utc) {
  if (std::string(format) == "%Y%m%d_%H%M%S.log" && utc) return "20250704_130509.log";
  if (std::string(format) == "%Y/%m/%d %H:%M:%S" && !utc) return "2025/07/04 15:05:09";
  return "?";
}

std::string NoTime(const char*, bool) { return ""; }

TEST_F(LoggingHelpersTest, SetUpWritesRotatingFilesAndPrunes) {
  // Leftovers: an older run, a run started in this very second (a restart),
  // debug files and histograms.
  for (int i = 0; i < 3; ++i) Touch("kelvaron_20250703_000000.log_" + std::to_string(i));
  Touch("kelvaron_20250704_130509.log_0");
  for (int i = 1; i <= 4; ++i) Touch("ulpdebug_" + std::to_string(i) + ".txt");
  Touch("histogram_1.tsv");

  Json::Value document;
  ASSERT_TRUE(Json::Reader().parse(
      R"({"log_settings": {"daemon": {"file_size": 1, "files_per_daemon": 3, "total_files": 3}}})", document));
  LoggingSetup setup;
  setup.log_folder = dir_.string();
  setup.settings_document = &document;
  setup.format_time = &FixedTime;
  // The name for this second is taken, so the new run gets the suffix "_1" instead of writing into
  // the earlier run's file.
  InitFileLogging("kelvaron", setup);

  const std::string prefix = "kelvaron_20250704_130509_1.log";
  // With the new file there are five kelvaron logs and three may stay, so log_2 and log_1 of the
  // older run go. Of the ulpdebug files the newest three by name stay, and no histogram does.
  EXPECT_EQ(Names(), (std::set<std::string>{"kelvaron_20250703_000000.log_0", "kelvaron_20250704_130509.log_0",
                                            prefix + "_0", "ulpdebug_2.txt", "ulpdebug_3.txt", "ulpdebug_4.txt"}));
  EXPECT_EQ(Read(dir_ / "kelvaron_20250704_130509.log_0"), "old\n");  // the earlier run's log survives

  InitFileLogging("kelvaron", setup);  // once only
  RTC_LOG(LS_VERBOSE) << "below the file's level";
  // libwebsockets' errors, warnings and user lines come through, its notices not.
  _lws_log(LLL_USER, "from libwebsockets\n");
  _lws_log(LLL_NOTICE, "notice\n");

  // The sink goes before the file is read, and the line logged afterwards has to be absent from
  // the texts compared below.
  RemoveLogSinks();
  RTC_LOG(LS_INFO) << "after removal";

  // The few lines written stay far below 16384 bytes, so no rotation may have happened.
  EXPECT_FALSE(fs::exists(dir_ / (prefix + "_1")));
  const std::string written = Read(dir_ / (prefix + "_0"));
  std::vector<std::string> texts;
  // Walks over complete lines only; a rest without a line break would not be collected.
  for (size_t start = 0, end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = written.substr(start, end - start);
    // "[sss:mmm][MM-DD-YY hh:mm:ss](file:line): text": the test thread has no name.
    ASSERT_GE(line.size(), 30u) << line;
    EXPECT_EQ(line[0], '[') << line;
    // "[sss:mmm]" fills positions 0 to 8 and the date with its brackets 9 to 27, which puts "]("
    // at 27. The length check above keeps these substr calls in range.
    EXPECT_EQ(line.substr(8, 2), "][") << line;
    EXPECT_EQ(line.substr(27, 2), "](") << line;
    texts.push_back(line.substr(line.find("): ") + 3));
  }
  const std::string path = (dir_ / prefix).string();
  // These lines stand in the order setup works: time, path with the corrected settings,
  // corrections, cleanup. They are in the file at all because its sink is attached before they are
  // logged. The verbose line and the libwebsockets notice have to be missing.
  std::vector<std::string> expected = {
      "Local time is 2025/07/04 15:05:09",
      "Setup logging with path " + path + ", the temporaryDataPath is " + dir_.string() +
          ", fileSize = 16384, fileInstances = 3",
      "log setting file_size 1 is outside 16384..104857600; using 16384"};
  for (int i = 2; i >= 1; --i) {
    expected.push_back("cleanup: removing file " + (dir_ / "kelvaron_20250703_000000.log_").string() +
                       std::to_string(i));
  }
  expected.push_back("cleanup: removing file " + (dir_ / "ulpdebug_1.txt").string());
  expected.push_back("cleanup: removing file " + (dir_ / "histogram_1.tsv").string());
  expected.push_back("LogSink already initialized, not initializing again");
  expected.push_back("LWS/user: from libwebsockets");
  EXPECT_EQ(texts, expected);

  // The ring got the same lines.
  const fs::path context = dir_ / "ring.logctx";
  ASSERT_TRUE(WriteRecentLogLines(context.c_str()));
  // Only the end is compared, since the ring may still hold lines from earlier tests.
  EXPECT_TRUE(Read(context).ends_with("LWS/user: from libwebsockets\n"));
}

TEST_F(LoggingHelpersTest, SetUpWithoutTimeOrFolder) {
  LoggingSetup setup;
  setup.log_folder = dir_.string();
  setup.format_time = &NoTime;
  InitFileLogging("kelvaron", setup);
  // Without a time the name falls back to "unknown", with no ".log" in it, and logging still
  // starts.
  EXPECT_TRUE(fs::exists(dir_ / "kelvaron_unknown_0"));
  RemoveLogSinks();
  EXPECT_NE(Read(dir_ / "kelvaron_unknown_0").find("): Could not determine local time!\n"), std::string::npos);

  // A folder that cannot hold files: no file sink, nothing logged about it,
  // the memory sink still there.
  const size_t lines_before = log_.texts().size();
  // This second setup takes effect only because the sinks were removed above; otherwise it would
  // just report that logging is already initialized.
  setup.log_folder = (dir_ / "missing").string();
  setup.format_time = &FixedTime;
  // The failure to open the file is reported on stderr and not through the log, so stderr has to
  // be captured to see it.
  testing::internal::CaptureStderr();
  InitFileLogging("kelvaron", setup);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open: "), std::string::npos);
  RTC_LOG(LS_INFO) << "still remembered";
  const fs::path context = dir_ / "ring.logctx";
  ASSERT_TRUE(WriteRecentLogLines(context.c_str()));
  EXPECT_TRUE(Read(context).ends_with("still remembered\n"));
  EXPECT_EQ(log_.texts().size(), lines_before + 1);  // only ours
}

TEST_F(LoggingHelpersTest, NoFileAndNoMemoryOptions) {
  LoggingSetup setup;
  setup.log_folder = dir_.string();
  setup.format_time = &FixedTime;
  setup.no_file_log = true;
  InitFileLogging("kelvaron", setup);
  RTC_LOG(LS_INFO) << "memory only";
  EXPECT_TRUE(Names().empty());
  const fs::path context = dir_ / "ring.logctx";
  ASSERT_TRUE(WriteRecentLogLines(context.c_str()));
  EXPECT_TRUE(Read(context).ends_with("memory only\n"));
  // Allows the next setup to take effect. It does not empty the ring, which the last check relies
  // on.
  RemoveLogSinks();

  setup.no_memory_log = true;
  InitFileLogging("kelvaron", setup);
  RTC_LOG(LS_INFO) << "nowhere";
  fs::remove(context);
  ASSERT_TRUE(WriteRecentLogLines(context.c_str()));
  // The ring still ends with the earlier line, so "nowhere" never reached it.
  EXPECT_TRUE(Read(context).ends_with("memory only\n"));
}

}  // namespace
}  // namespace kelvaron
