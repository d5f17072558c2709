/*
 * Runs the UI settings against the real settings store, on a file in a new temporary folder per
 * test. The store is one instance per process, so a restart is played by destroying it and opening
 * the same path again. The tests cover defaults, values kept across a restart, the skipped rewrite
 * of an unchanged document, wrongly typed values and a process killed in the middle of a save.
 */
#include "harlune/uisettings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "tests/support/child_process.h"

namespace {

class UiSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/uisettings.XXXXXX";
    // mkdtemp writes the folder's name over the six X's, which is why the pattern is a writable
    // array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/" + kUiSettingsFileName;
  }
  void TearDown() override {
    // Hook, store and language are process-wide, so each is put back here; otherwise the next test
    // would start with this one's.
    kelvaron::SettingsStore::SetWriteHookForTesting(nullptr);
    kelvaron::SettingsStore::DestroyInstance();
    kelvaron::setLanguage("en");
    std::filesystem::remove_all(folder_);
  }
  // As a restart finds the file.
  void Reopen() {
    kelvaron::SettingsStore::DestroyInstance();
    initUiSettings(path_);
  }
  // A save puts a new file in the old one's place, so a changed inode number means it was written
  // again; 0 stands for no file.
  ino_t Inode() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(UiSettingsTest, FreshInstallationGivesTheDefaults) {
  initUiSettings(path_);
  EXPECT_EQ(getTheme(), kThemeFollowSystem);
  EXPECT_FALSE(getDidStopService());
  EXPECT_TRUE(getUiHwa().isNull());
  EXPECT_TRUE(getMessagingData().isNull());
  WindowRecord record;
  record.width = 450;
  record.height = 675;
  // Nothing is stored for this address, so the 450 by 675 set above has to come back unchanged.
  getWindowRecord("http://127.0.0.1:9550/index.html?wsPort=9330", &record);
  EXPECT_EQ(record.width, 450);
  EXPECT_EQ(record.height, 675);
  // Reading wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(UiSettingsTest, ValuesSurviveARestartAndWindowsKeepTheirOwnRecords) {
  initUiSettings(path_);
  WindowRecord main{10, 20, 500, 700, true, false, 1.25};
  WindowRecord other{1, 2, 3, 4, false, true, 0.75};
  setWindowRecord("http://a/main", main);
  setWindowRecord("http://a/other", other);
  setTheme(1);
  setDidStopService(true);
  setUiHwa(2);
  setLastLanguage("nb");
  Json::Value shown(Json::arrayValue);
  shown.append("tag-1");
  setMessagingShownIds(shown);

  Reopen();
  EXPECT_EQ(kelvaron::getLanguage(), "nb") << "the stored language applies at start";
  EXPECT_EQ(getTheme(), 1);
  EXPECT_TRUE(getDidStopService());
  EXPECT_EQ(getUiHwa(), Json::Value(2));
  EXPECT_EQ(getMessagingShownIds(), shown);
  WindowRecord read;
  getWindowRecord("http://a/main", &read);
  EXPECT_EQ(read.x, 10);
  EXPECT_EQ(read.height, 700);
  EXPECT_TRUE(read.maximized);
  EXPECT_DOUBLE_EQ(read.zoom, 1.25);
  WindowRecord read_other;
  getWindowRecord("http://a/other", &read_other);
  EXPECT_TRUE(read_other.kiosk);
  EXPECT_EQ(read_other.width, 3);
  WindowRecord unknown{5, 5, 5, 5, false, false, 1.0};
  getWindowRecord("http://a/third", &unknown);
  EXPECT_EQ(unknown.x, 5) << "a record is never applied to another address";
}

TEST_F(UiSettingsTest, SettingTheSameValueDoesNotRewriteTheFile) {
  initUiSettings(path_);
  setTheme(0);
  const ino_t written = Inode();
  // Without this, two missing files would compare as equal zeros below.
  ASSERT_NE(written, 0u);
  setTheme(0);
  EXPECT_EQ(Inode(), written);
  setTheme(1);
  EXPECT_NE(Inode(), written);
}

TEST_F(UiSettingsTest, ValuesOfTheWrongTypeReadAsAbsent) {
  {
    std::ofstream file(path_);
    // All values but "y" have the wrong type, so it alone may change the record read below.
    file << R"({"theme":"dark","did_stop_service":"yes","lastLanguage":7,)"
            R"("windows":{"http://a/main":{"x":"left","y":3,"zoom":true,"maximized":1}}})";
  }
  initUiSettings(path_);
  EXPECT_EQ(kelvaron::getLanguage(), "en");
  EXPECT_EQ(getTheme(), kThemeFollowSystem);
  EXPECT_FALSE(getDidStopService());
  WindowRecord record{9, 9, 9, 9, false, false, 1.0};
  getWindowRecord("http://a/main", &record);
  EXPECT_EQ(record.x, 9);
  EXPECT_EQ(record.y, 3);
  EXPECT_DOUBLE_EQ(record.zoom, 1.0);
  EXPECT_FALSE(record.maximized);
}

TEST_F(UiSettingsTest, KillDuringAWriteLeavesTheLastGoodFile) {
  initUiSettings(path_);
  setTheme(1);
  setDidStopService(true);
  // Closed first, so that the child opens the store from the file, as a new run would.
  kelvaron::SettingsStore::DestroyInstance();

  // A second run is killed just before its new file replaces the old.
  const std::string path = path_;
  const int status = kelvaron::testing_support::RunInChild([path] {
    initUiSettings(path);
    kelvaron::SettingsStore::SetWriteHookForTesting([](kelvaron::SettingsStore::WriteStep step, const std::string&) {
      // SIGKILL can't be caught, so no clean-up runs; at this step the new file has not yet taken
      // the old one's name.
      if (step == kelvaron::SettingsStore::WriteStep::kBeforeRename) raise(SIGKILL);
    });
    setTheme(0);
    return 0;
  });
  // Had the child ended normally, the hook would not have fired and the checks below would prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  initUiSettings(path_);
  EXPECT_EQ(getTheme(), 1);
  EXPECT_TRUE(getDidStopService());
}

}  // namespace
