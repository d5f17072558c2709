/*
 * Exercises the process entry's start-up helpers one by one, without running the whole service.
 * The data and log paths, the settings store and the daemon state are process-wide, so the tests
 * that set paths put them back to empty and delete their temporary folder. The check that must
 * abort runs in a child process, which leaves the test runner alive.
 */
#include "app/daemonentry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "app/appmonitor.h"
#include "app/settings/settings.h"
#include "base/paths.h"
#include "rtc/logging.h"
#include "tests/support/child_process.h"
#include "tests/support/logcapture.h"

namespace {

namespace fs = std::filesystem;

using LogCapture = testing_support::LogCapture;

TEST(DaemonEntryTest, SettingsStoreGetsASecondCopyOnlyInAnotherFolder) {
  char tmpl[] = "/tmp/kelvaron_settings_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string data = std::string(tmpl) + "/data";
  const std::string logs = std::string(tmpl) + "/logs";
  fs::create_directories(data);
  fs::create_directories(logs);
  struct Case {
    std::string temp;
    std::string secondary;
  } cases[] = {
      {logs, logs + "/settings.txt"},
      {"", ""},           // the log folder falls back to the data folder
      {data + "/", ""},  // the same folder written differently
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp);
    // Both paths have to be in place before InitSettingsStore, which takes the file locations from
    // them.
    SetDataPath(data.c_str());
    SetTempPath(c.temp.c_str());
    InitSettingsStore();
    kelvaron::SettingsStore* store = kelvaron::SettingsStore::GetInstance("", "");
    EXPECT_EQ(store->primary_path(), data + "/settings.txt");
    EXPECT_EQ(store->secondary_path(), c.secondary);
    // The store is one shared instance; left alive, it would carry this case's folders into the
    // next round.
    kelvaron::SettingsStore::DestroyInstance();
  }
  SetTempPath("");
  SetDataPath("");
  fs::remove_all(tmpl);
}

TEST(DaemonEntryTest, VersionFileOrItsAbsenceIsLogged) {
  LogCapture log;
  char tmpl[] = "/tmp/kelvaron_version_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Nothing creates the "missing" folder, so the file cannot be opened there; the second call
  // below uses the folder that exists.
  SetDataPath((std::string(tmpl) + "/missing").c_str());
  WriteVersionFile();  // start-up goes on without it
  EXPECT_TRUE(log.Has("not able to write version file to " + std::string(tmpl) + "/missing/VERSION"));

  SetDataPath(tmpl);
  WriteVersionFile();
  EXPECT_TRUE(log.Has("writing version file to " + std::string(tmpl) + "/VERSION"));
  std::string expected;
  for (const char* const* line = VersionFileLines(); *line; ++line) expected += std::string(*line) + "\n";
  std::ifstream in(std::string(tmpl) + "/VERSION");
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(std::string(VersionFileLines()[0]), "16.9.0.13883");
  SetDataPath("");
  fs::remove_all(tmpl);
}

TEST(DaemonEntryTest, DaemonStateChangesAreLogged) {
  LogCapture log;
  // This first call only fixes the old value, since the state before it depends on what ran
  // earlier in the process.
  SetDaemonState(16);
  SetDaemonState(32);
  EXPECT_TRUE(log.Has("Daemon state changed from 16 to 32"));
}

TEST(DaemonEntryTest, FourthConsoleEventAborts) {
  int status = kelvaron::testing_support::RunInChild([] {
    AppMonitor* monitor = AppMonitor::CreateInstance();  // no thread: Stop only logs
    // Three events must each be accepted, else the child returns 1. Reaching the 2 below means the
    // fourth did not abort; either way WIFSIGNALED is false.
    for (int i = 0; i < 3; ++i) {
      if (!ConsoleCtrlHandler(SIGINT)) return 1;
    }
    ConsoleCtrlHandler(SIGINT);
    delete monitor;
    return 2;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

}  // namespace
