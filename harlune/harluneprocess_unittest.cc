// The built program, started as a user starts it: one first instance and
// later ones that hand it their command words and end.

// GCC 12 warns falsely (-Wmaybe-uninitialized) inside libstdc++'s regex
// compiler, at lines of <functional>; the warning follows those headers'
// lines, so they are read first, here, with it off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#include <regex>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

class HarluneProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/harluneprocess.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/run");
    chmod((root_ + "/run").c_str(), 0700);
    // The program's folders and bus are the test's own.
    const std::map<std::string, std::string> overrides = {
        {"XDG_RUNTIME_DIR", root_ + "/run"},
        {"XDG_DATA_HOME", root_ + "/data"},
        {"HOME", root_},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_ + "/no-bus"},
    };
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!overrides.count(entry.substr(0, entry.find('=')))) env_.push_back(entry);
    }
    for (const auto& [name, value] : overrides) env_.push_back(name + "=" + value);
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  pid_t Start(const std::vector<std::string>& words) {
    std::vector<std::string> args = {HARLUNE_BINARY};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    started_.push_back(pid);
    return pid;
  }

  // The exit status of the process, or -1 when it is still running after
  // |seconds|.
  int Wait(pid_t pid, int seconds = 30) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        started_.erase(std::find(started_.begin(), started_.end(), pid));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  int Run(const std::vector<std::string>& words) { return Wait(Start(words)); }

  // Every run's log, together, oldest run first (the names sort by start).
  std::string Logs() {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/data/Kelvaron", error)) {
      if (entry.path().filename().string().rfind("harlune_", 0) == 0) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& path : files) {
      std::ifstream file(path);
      std::stringstream content;
      content << file.rdbuf();
      text += content.str();
    }
    return text;
  }

  // The activation types the first instance has acted on, in order (only
  // a first instance activates).
  std::vector<int> Activations() {
    std::vector<int> types;
    const std::string logs = Logs();
    static const std::regex line("activated with type ([0-9])");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), line); it != std::sregex_iterator(); ++it) {
      types.push_back(std::stoi((*it)[1]));
    }
    return types;
  }

  bool WaitForActivations(size_t count) {
    for (int i = 0; i < 3000; ++i) {
      if (Activations().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A first instance takes requests only once its first activation is
  // done: until then a later one's request is lost, as it would be.
  bool WaitUntilListening() {
    const std::string path = root_ + "/run/com.kelvaron.kelvaronui.sock";
    for (int i = 0; i < 3000; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
      const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string root_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
};

TEST_F(HarluneProcessTest, LaterInstancesForwardTheirWordsToTheFirst) {
  // Alone and told to exit: no activation at all.
  ASSERT_EQ(Run({"exit"}), 0);
  EXPECT_TRUE(Activations().empty());

  const pid_t first = Start({});
  ASSERT_TRUE(WaitForActivations(1));
  ASSERT_TRUE(WaitUntilListening());
  EXPECT_EQ(Activations().back(), 1) << "no words: according to settings";

  struct Case {
    std::vector<std::string> words;
    int expected;  // -1: nothing reaches the first instance
  } cases[] = {
      {{"maximized", "kiosk"}, 4},
      {{"kiosk", "restore"}, 2},
      {{"autorun"}, -1},
      {{}, 1},
      {{"fullscreen", "max"}, 3},
  };
  size_t seen = 1;
  for (const Case& c : cases) {
    ASSERT_EQ(Run(c.words), 0) << ::testing::PrintToString(c.words);
    if (c.expected < 0) continue;
    ASSERT_TRUE(WaitForActivations(seen + 1)) << ::testing::PrintToString(c.words);
    const std::vector<int> types = Activations();
    // Exactly one more: an autorun before it sent nothing.
    ASSERT_EQ(types.size(), seen + 1) << ::testing::PrintToString(c.words);
    EXPECT_EQ(types.back(), c.expected) << ::testing::PrintToString(c.words);
    seen = types.size();
  }

  // A hardware-acceleration word sets the mode in the later instance,
  // which passes it on; an in-app link follows the activation.
  ASSERT_EQ(Run({"hwaoff", "kelvaron://host/in-app/settings"}), 0);
  ASSERT_TRUE(WaitForActivations(seen + 1));
  for (int i = 0; i < 500 && Logs().find("deep link: kelvaron://host/in-app/settings") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string logs = Logs();
  EXPECT_NE(logs.find("deep link: kelvaron://host/in-app/settings"), std::string::npos);
  size_t modes = 0;
  for (size_t at = logs.find("Setting default HWA state to 2"); at != std::string::npos;
       at = logs.find("Setting default HWA state to 2", at + 1)) {
    ++modes;
  }
  EXPECT_EQ(modes, 2u) << "set in the later instance and forwarded to the first";

  // "exit" wins over any other word: the first instance ends.
  ASSERT_EQ(Run({"exit", "maximized"}), 0);
  EXPECT_EQ(Wait(first), 0);
}

TEST_F(HarluneProcessTest, KilledFirstInstanceIsTakenOverByTheNext) {
  const pid_t killed = Start({});
  ASSERT_TRUE(WaitForActivations(1));
  ASSERT_TRUE(WaitUntilListening());
  kill(killed, SIGKILL);
  Wait(killed);

  const pid_t next = Start({});
  ASSERT_TRUE(WaitForActivations(2));
  ASSERT_TRUE(WaitUntilListening());
  ASSERT_EQ(Run({"kiosk"}), 0);
  ASSERT_TRUE(WaitForActivations(3));
  EXPECT_EQ(Activations().back(), 4);
  kill(next, SIGTERM);
  EXPECT_EQ(Wait(next), 0) << "SIGTERM ends the loop like quit";
}

}  // namespace
