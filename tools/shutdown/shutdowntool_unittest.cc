#include "tools/shutdown/shutdowntool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/netns.h"
#include "tools/shutdown/shutdownoperations.h"

namespace kelvaron {
namespace {

// Records the operations in the order the tool runs them.
class RecordingOperations : public ShutdownOperations {
 public:
  bool admin = true;
  bool answer = true;
  RaiseResult raiseResult = RaiseResult::kDone;
  std::vector<std::string> calls;
  std::vector<std::string> raisedArgs;

  bool isRunningAsAdmin() override { return admin; }
  bool confirmErase() override {
    calls.push_back("ask");
    return answer;
  }
  void showWaitDialog() override { calls.push_back("wait"); }
  RaiseResult raise(const std::vector<std::string>& args) override {
    calls.push_back("raise");
    raisedArgs = args;
    return raiseResult;
  }
  void enableDebugPrivilege() override { calls.push_back("1"); }
  void stopUi() override { calls.push_back("2"); }
  void stopService() override { calls.push_back("3"); }
  void killInstallFolderProcesses(uint32_t spare) override { calls.push_back("4:" + std::to_string(spare)); }
  void CleanupWfpFilters() override { calls.push_back("5"); }
  void deleteServiceData() override { calls.push_back("6data"); }
  void deleteUserSettings() override { calls.push_back("6user"); }
  void deleteUserFolders(bool everyProfile) override { calls.push_back(everyProfile ? "6all" : "6own"); }
  void setServiceStartType(int startType) override { calls.push_back("7:" + std::to_string(startType)); }
  void startService() override { calls.push_back("8"); }
  void relaunchUi(bool hidden) override { calls.push_back(hidden ? "ui:hide" : "ui:firststart"); }
};

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words = {"KelvaronShutdown"};
  std::string word;
  for (char c : line + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Each command line's operations and exit code, as an administrator (steps
// run here) or not (raised, unless only the UI is concerned).
TEST(ShutdownToolTest, CommandLinesRunTheirStepsInOrder) {
  struct Case {
    const char* line;
    bool admin;
    const char* calls;
    int exit;
  } cases[] = {
      {"", true, "1 2 3 4:0", 0},
      {"-noui", true, "1 2 3 4:0", 0},  // all still stops the UI
      {"-noall -noui", true, "1 3", 0},
      {"-noall -noui -restartservice -interactive", true, "wait 1 3 8", 0},
      {"-clear -interactive -confirm", true, "wait 1 2 3 4:0 5 6data 6user 6all 7:2 8 ui:firststart", 0},
      {"-clear -interactive", true, "ask", 1},
      {"-clear", true, "1 2 3 4:0 5 6data 6user 6all 7:2 8 ui:firststart", 0},
      {"-cleanupwfp", true, "5", 0},
      {"-clearonly", true, "1 2 3 4:0 5 6data 6user 6all", 0},
      {"-serviceDisable -noall -noui -noservice", true, "7:3", 0},
      {"-noall -noservice -restartui -uiminimized", false, "1 2 ui:hide", 0},
      {"-restartui", false, "raise ui:firststart", 0},
      {"-noall -noui", false, "raise", 0},
      {"-clear -interactive -confirm -relaunched 77", true, "1 2 3 4:77 5 6data 6user 6all 7:2 8", 0},
      {"-relaunched", true, "1 2 3 4:0", 0},
      {"-relaunched x12", true, "1 2 3 4:0", 0},
      {"-unknown -NOUI", true, "1 2 3 4:0", 0},
  };
  for (const Case& c : cases) {
    RecordingOperations operations;
    operations.admin = c.admin;
    operations.answer = false;  // asked, the user says no
    EXPECT_EQ(runShutdownTool(Words(c.line), operations, 4242), c.exit) << c.line;
    EXPECT_EQ(Join(operations.calls), c.calls) << c.line;
  }
}

TEST(ShutdownToolTest, RaisedCopyGetsTheArgumentsAndTheFirstInstancesId) {
  RecordingOperations operations;
  operations.admin = false;
  EXPECT_EQ(runShutdownTool(Words("-clear -interactive -confirm"), operations, 4242), 0);
  EXPECT_EQ(Join(operations.raisedArgs), "-clear -interactive -confirm -relaunched 4242");
  // The UI is relaunched by the first instance, after the raised copy.
  EXPECT_EQ(Join(operations.calls), "wait raise ui:firststart");

  RecordingOperations refused;
  refused.admin = false;
  refused.raiseResult = ShutdownOperations::RaiseResult::kNotStarted;
  EXPECT_EQ(runShutdownTool(Words("-clear -confirm"), refused, 1), 2);
  EXPECT_EQ(Join(refused.calls), "raise");

  RecordingOperations noPath;
  noPath.admin = false;
  noPath.raiseResult = ShutdownOperations::RaiseResult::kNoProgramPath;
  EXPECT_EQ(runShutdownTool(Words("-restartui -noall"), noPath, 1), 0);
  EXPECT_EQ(Join(noPath.calls), "raise ui:firststart");
}

TEST(ShutdownToolTest, OnlyTheFirst32ArgumentsAreRead) {
  std::vector<std::string> args(31, "-x");
  args.insert(args.begin(), "KelvaronShutdown");
  args.push_back("-noall");  // the 33rd
  EXPECT_TRUE(parseShutdownOptions(args).all);
  args[31] = "-noall";  // the 32nd
  EXPECT_FALSE(parseShutdownOptions(args).all);
}

TEST(ShutdownOperationsTest, ProgramsMatchByTheirWholeFileName) {
  struct Case {
    const char* exe;
    bool match;
  } cases[] = {
      {"/usr/local/sbin/kelvaron", true}, {"kelvaron", true},         {"/opt/x/xkelvaron", false},
      {"/opt/kelvaron/other", false},      {"/opt/x/kelvaron2", false}, {"/opt/x/Kelvaron", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProgram(c.exe, "kelvaron"), c.match) << c.exe;
}

// In a namespace of its own, so that nothing of the machine's is touched:
// a program named exactly "kelvaron" is ended, one whose name only holds it
// is not.
TEST(ShutdownOperationsTest, KillProcessHardEndsOnlyTheNamedProgram) {
  KELVARON_SKIP_WITHOUT_NETNS();
  char pattern[] = "/tmp/kvshutdownXXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::filesystem::path dir = pattern;
  std::filesystem::copy_file("/bin/sleep", dir / "kelvaron");
  std::filesystem::copy_file("/bin/sleep", dir / "xkelvaron");
  testing::ScopedNetns netns("shutdown");
  ASSERT_TRUE(netns.ok());
  auto start = [](const std::filesystem::path& program) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(program.c_str(), program.c_str(), "30", nullptr);
      _exit(127);
    }
    return pid;
  };
  const pid_t named = start(dir / "kelvaron");
  const pid_t other = start(dir / "xkelvaron");
  // Until both run their programs (not the test's, which they start as).
  auto running = [&] {
    int found = 0;
    for (const ProcessEntry& p : listProcesses()) {
      found += (p.pid == named && isProgram(p.exe, "kelvaron")) || (p.pid == other && isProgram(p.exe, "xkelvaron"));
    }
    return found == 2;
  };
  for (int i = 0; i < 500 && !running(); ++i) usleep(10000);
  ASSERT_TRUE(running());
  killProcessHard("kelvaron");
  int status = 0;
  EXPECT_EQ(waitpid(named, &status, WNOHANG), named);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
  std::filesystem::remove_all(dir);
}

// A folder or file below a profile is removed only when it is what it
// should be and no step of the way is a link.
TEST(ShutdownOperationsTest, RemoveBelowFollowsNoLink) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/kvprofileXXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const fs::path root = pattern, profile = root / "profile", outside = root / "outside";
  fs::create_directories(profile / ".local" / "share" / "harlune" / "cache");
  fs::create_directories(outside / "share" / "harlune");
  fs::create_directories(profile / "tmp");
  fs::create_directory_symlink(outside, profile / "tmp" / "linked");
  std::ofstream(profile / "tmp" / "install.txt") << "x";

  removeBelow(profile.string(), ".local/share/harlune", true);
  EXPECT_FALSE(fs::exists(profile / ".local" / "share" / "harlune"));
  EXPECT_TRUE(fs::exists(profile / ".local" / "share"));
  // Through a link: left alone, and so is what it points to.
  removeBelow(profile.string(), "tmp/linked/share/harlune", true);
  removeBelow(profile.string(), "tmp/linked", true);
  EXPECT_TRUE(fs::exists(outside / "share" / "harlune"));
  EXPECT_TRUE(fs::is_symlink(profile / "tmp" / "linked"));
  // A file where a folder is meant, and the other way round: left alone.
  removeBelow(profile.string(), "tmp/install.txt", true);
  EXPECT_TRUE(fs::exists(profile / "tmp" / "install.txt"));
  removeBelow(profile.string(), "tmp/install.txt", false);
  EXPECT_FALSE(fs::exists(profile / "tmp" / "install.txt"));
  fs::remove_all(root);
}

// Without systemd, or without the unit, the service reads as stopped:
// stopping it is done at once, and so is waiting for it to stop.
TEST(ShutdownOperationsTest, MissingUnitReadsAsStopped) {
  const std::string unit = "kelvaron-test-no-such-unit";
  EXPECT_EQ(LinuxShutdownOperations::queryServiceState(unit), kServiceStopped);
  EXPECT_TRUE(LinuxShutdownOperations::controlService(unit, 32));
  EXPECT_TRUE(LinuxShutdownOperations::waitForServiceState(unit, kServiceStopped, 30000));
  EXPECT_FALSE(LinuxShutdownOperations::waitForServiceState(unit, kServiceRunning, -1));
}

}  // namespace
}  // namespace kelvaron
