#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/controller/kelvaron_reports.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ControllerHarness;
using testing_util::FileExists;
using testing_util::ParseJsonText;
using testing_util::ReadFile;
using testing_util::WriteFile;

class LogReportTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  LogReportTest() {
    harness_.Start();
    harness_.controller()->SignalSendLogReport.connect(this, &LogReportTest::OnUpload);
    backup_ = harness_.data_folder() + "/" + kLogReportBackupName;
    info_ = harness_.data_folder() + "/" + kLogReportInfoName;
  }
  void OnUpload(const std::string& url, const std::string& email, const std::string& message,
                const std::string& path, const std::string& name) {
    uploads_.push_back({url, email, message, path, name, ReadFile(path)});
  }
  void EnableUploads() {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    (*store)[keys::kFeatureFlags][keys::feature_flags::kLogSubmissionSettings][keys::feature_flags::kUrl] =
        "https://logs.example.com/upload";
  }
  void Request(const std::string& path) {
    harness_.PostFromApi(MSG_SEND_LOG_REPORT, new LogReportMessageData("a@example.com", "it broke", path, ""));
    harness_.RunPending();
  }
  Json::Value LastResult() { return harness_.EventsNamed("report_log_result").back().payload; }

  struct Upload {
    std::string url, email, message, path, name, bytes;
  };
  testing_support::LogCapture log_;
  ControllerHarness harness_;
  std::vector<Upload> uploads_;
  std::string backup_, info_;
};

TEST_F(LogReportTest, WithoutAnUploadAddressNothingIsSaved) {
  const std::string archive = harness_.temp_folder() + "/logs.zip";
  WriteFile(archive, "zip");
  Request(archive);
  EXPECT_EQ(LastResult()["type"], 2);
  EXPECT_TRUE(uploads_.empty());
  EXPECT_FALSE(FileExists(backup_));
  EXPECT_FALSE(FileExists(info_));
}

TEST_F(LogReportTest, FailedUploadIsRetriedFromTheSavedCopyUntilItSucceeds) {
  EnableUploads();
  const std::string archive = harness_.temp_folder() + "/logs-1.zip";
  WriteFile(archive, "first archive");
  Request(archive);
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].url, "https://logs.example.com/upload");
  EXPECT_EQ(uploads_[0].name, "logs-1.zip");
  EXPECT_EQ(ReadFile(backup_), "first archive");
  EXPECT_EQ(ParseJsonText(ReadFile(info_)),
            ParseJsonText(R"({"email":"a@example.com","message":"it broke","filename":"logs-1.zip"})"));

  // The upload failed; the archive itself is gone by the time of the retry.
  harness_.controller()->OnLogReportResult(1, "no network", "");
  EXPECT_EQ(LastResult()["type"], 1);
  std::filesystem::remove(archive);
  harness_.Post(MSG_USER_DATA_REFRESH);
  harness_.RunPending();
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(uploads_[1].path, backup_);
  EXPECT_EQ(uploads_[1].name, "logs-1.zip");
  EXPECT_EQ(uploads_[1].bytes, "first archive");

  // A newer request replaces the saved copy.
  const std::string second = harness_.temp_folder() + "/logs-2.zip";
  WriteFile(second, "second archive");
  Request(second);
  EXPECT_EQ(ReadFile(backup_), "second archive");

  harness_.controller()->OnLogReportResult(0, "", "T-17");
  EXPECT_EQ(LastResult()["ticket_id"], "T-17");
  EXPECT_FALSE(FileExists(backup_));
  EXPECT_FALSE(FileExists(info_));
  harness_.Post(MSG_USER_DATA_REFRESH);
  harness_.RunPending();
  EXPECT_EQ(uploads_.size(), 3u);
}

TEST_F(LogReportTest, IncompleteDescriptionDropsTheCopy) {
  EnableUploads();
  struct Case {
    const char* description;  // null: no description file
  } cases[] = {{R"({"message":"m"})"}, {"not json"}, {R"(["a@example.com","m"])"}, {nullptr}};
  for (const Case& c : cases) {
    WriteFile(backup_, "zip");
    if (c.description) WriteFile(info_, c.description);
    harness_.Post(MSG_USER_DATA_REFRESH);
    harness_.RunPending();
    EXPECT_TRUE(uploads_.empty());
    EXPECT_FALSE(FileExists(backup_));
    EXPECT_FALSE(FileExists(info_));
  }
}

TEST_F(LogReportTest, OnlyTheServicesOwnFilesGoOut) {
  EnableUploads();
  testing_util::ScopedTempFolder elsewhere;
  const std::string foreign = elsewhere.path() + "/secret.txt";
  WriteFile(foreign, "not ours");
  for (const std::string& path : {foreign, harness_.temp_folder() + "/../" +
                                               std::filesystem::path(elsewhere.path()).filename().string() +
                                               "/secret.txt",
                                  std::string("/etc/shadow"), harness_.temp_folder()}) {
    Request(path);
    EXPECT_EQ(LastResult()["type"], 13) << path;
  }
  EXPECT_TRUE(uploads_.empty());
  EXPECT_FALSE(FileExists(backup_));
}

TEST_F(LogReportTest, EraseKeepsOnlyTheNewestServiceLog) {
  const std::string folder = harness_.temp_folder();
  const std::vector<std::string> names = {"kelvaron_20261201.log", "kelvaron_20261213.log", "summary_1.txt",
                                          "histogram_1.tsv",       "ulpdebug_1.txt",        "notes.txt"};
  for (const std::string& name : names) WriteFile(folder + "/" + name, "x");
  harness_.PostFromApi(MSG_ERASE_ALL_LOG_FILES);
  harness_.RunPending();
  EXPECT_FALSE(FileExists(folder + "/kelvaron_20261201.log"));
  EXPECT_TRUE(FileExists(folder + "/kelvaron_20261213.log"));
  EXPECT_FALSE(FileExists(folder + "/summary_1.txt"));
  EXPECT_FALSE(FileExists(folder + "/histogram_1.tsv"));
  EXPECT_FALSE(FileExists(folder + "/ulpdebug_1.txt"));
  EXPECT_TRUE(FileExists(folder + "/notes.txt"));
}

}  // namespace
}  // namespace kelvaron
