#include "base/jsoneventlogger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// 2024-12-31T23:59:59.009Z
constexpr int64_t kNewYearsEveMs = 1735689599009;

class JsonEventLoggerTest : public testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvaron_events_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logger_.SetClockForTesting([this] { return now_ms_; });
    logger_.SignalLogRotated.connect(this, &JsonEventLoggerTest::OnRotated);
  }
  void TearDown() override {
    JsonEventLogger::SetFileLoggingDisabled(false);
    fs::remove_all(dir_);
  }

  void OnRotated(const JsonEventLogger::RotatedFiles& files) { rotations_.push_back(files); }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  int64_t now_ms_ = kNewYearsEveMs;
  JsonEventLogger logger_;
  std::vector<JsonEventLogger::RotatedFiles> rotations_;
};

TEST_F(JsonEventLoggerTest, WritesCompactLinesWithCommonFieldsAndTime) {
  logger_.Init(dir_, "summary", "txt");
  EXPECT_EQ(logger_.file_path(), dir_ + "/summary_123124.txt");
  logger_.SetCommonField("device", "pc-1");
  logger_.SetCommonField("session", 7);
  logger_.SetCommonField("gone", true);
  logger_.RemoveCommonField("gone");

  Json::Value event;
  event["type"] = "connect";
  event["session"] = 9;          // the event's own value wins
  event["time"] = "yesterday";   // replaced by the current time
  logger_.LogEvent(event);

  EXPECT_EQ(Read("summary_123124.txt"),
            "{\"device\":\"pc-1\",\"session\":9,\"time\":\"2024-12-31T23:59:59.009Z\",\"type\":\"connect\"}\n");
  EXPECT_TRUE(rotations_.empty());
}

TEST_F(JsonEventLoggerTest, FirstEventOfANewUtcDayRotates) {
  logger_.Init(dir_, "summary", "txt");
  Json::Value before;
  before["n"] = 1;
  logger_.LogEvent(before);

  now_ms_ = kNewYearsEveMs + 1000;  // 2025-01-01T00:00:00.009Z
  Json::Value after;
  after["n"] = 2;
  logger_.LogEvent(after);
  Json::Value later;
  later["n"] = 3;
  logger_.LogEvent(later);

  EXPECT_EQ(Read("summary_123124.txt"), "{\"n\":1,\"time\":\"2024-12-31T23:59:59.009Z\"}\n");
  EXPECT_EQ(Read("summary_010125.txt"),
            "{\"n\":2,\"time\":\"2025-01-01T00:00:00.009Z\"}\n{\"n\":3,\"time\":\"2025-01-01T00:00:00.009Z\"}\n");
  ASSERT_EQ(rotations_.size(), 1u);
  EXPECT_EQ(rotations_[0], (JsonEventLogger::RotatedFiles{{dir_ + "/summary_123124.txt", "123124"}}));
}

TEST_F(JsonEventLoggerTest, UnopenableFileDropsEventsUntilTheNextDay) {
  logger_.Init(dir_ + "/missing", "summary", "txt");
  Json::Value event;
  event["n"] = 1;
  logger_.LogEvent(event);  // dropped with a log line, nothing thrown
  fs::create_directory(dir_ + "/missing");
  now_ms_ += 86400000;
  logger_.LogEvent(event);
  EXPECT_EQ(rotations_.size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ + "/missing/summary_010125.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/missing/summary_123124.txt"));
}

TEST_F(JsonEventLoggerTest, WithoutLogFilesNothingIsWritten) {
  JsonEventLogger::SetFileLoggingDisabled(true);
  logger_.Init(dir_, "summary", "txt");
  Json::Value event;
  event["n"] = 1;
  logger_.LogEvent(event);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(JsonEventLoggerTest, PruneFileListKeepsStampsWhoseFilesExist) {
  logger_.Init(dir_, "summary", "txt");
  logger_.Close();
  fs::remove(dir_ + "/summary_123124.txt");
  std::ofstream(dir_ + "/summary_010224.txt");
  std::ofstream(dir_ + "/summary_010324.log");  // other extension
  std::ofstream(dir_ + "/other_010124.txt");    // other prefix
  std::vector<std::string> stamps = {"010124", "010224", "010324"};
  logger_.PruneFileList(&stamps);
  EXPECT_EQ(stamps, std::vector<std::string>{"010224"});
}

}  // namespace
