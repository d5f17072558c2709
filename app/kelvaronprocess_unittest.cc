// The built `kelvaron` program, started as a process of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include "tests/apiclient/rawapiclient.h"
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kUnshare[] = "/usr/bin/unshare";

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class KelvaronProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvaron_process_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("NOTIFY_SOCKET");
    fs::remove_all(dir_);
  }

  // Starts the program with |args|; standard output and error go to files.
  // The service runs in a network namespace of its own: it creates its
  // adapter and clears its firewall rules at start, which must not touch
  // the host this test runs on.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), KELVARON_BINARY);
    if (geteuid() == 0 && access(kUnshare, X_OK) == 0) {
      // The namespace's loopback comes up first: the local API listens there.
      args.insert(args.begin(), {kUnshare, "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
    }
    Spawn(std::move(args));
  }

  // Starts |args| as it stands, standard output and error to files.
  void Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  int ExitCodeOf(std::vector<std::string> args) {
    Start(std::move(args));
    int status = Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
  }

  fs::path LogFile() const {
    if (!fs::exists(dir_ / "logs")) return {};
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
      if (e.path().filename().string().starts_with("kelvaron_")) return e.path();
    }
    return {};
  }

  // Waits until the service runs its watchdog thread "self-check": start-up
  // is done and the main loop is running.
  void WaitForWatchdog() {
    for (int i = 0; i < 3000; ++i) {
      fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(tasks, ec)) {
        if (Read(task.path() / "comm") == "self-check\n") return;
      }
      usleep(20000);
    }
    FAIL() << "the watchdog thread never started";
  }

  bool HasThread(const std::string& name) const {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      if (Read(task.path() / "comm") == name + "\n") return true;
    }
    return false;
  }

  std::vector<std::string> Folders() const {
    return {"-d", (dir_ / "data").string(), "-g", (dir_ / "logs").string(), "-c", (dir_ / "crash").string(), "-n"};
  }

  // Runs |fn| on a thread inside the service's network namespace.
  void InServiceNamespace(const std::function<void()>& fn) const {
    std::thread([&] {
      const int ns = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ns, 0);
      ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
      close(ns);
      fn();
    }).join();
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(KelvaronProcessTest, HelpPrintsTheUsageAndStartsNothing) {
  EXPECT_EQ(ExitCodeOf({"-d", (dir_ / "data").string(), "-h"}), 0);
  std::vector<std::string> lines = Lines(Read(dir_ / "stdout"));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "Usage: kelvaron [options]");
  EXPECT_EQ(lines[12], "  -s <service name>   Run as a service with the given name (default: not a service)");
  EXPECT_EQ(Read(dir_ / "stdout").find("-k"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(KelvaronProcessTest, RefusedValuesStopBeforeAnythingStarts) {
  const std::vector<std::string> refused[] = {
      {"-p", "70000"}, {"-p", "0"}, {"-p", "http"}, {"-i", "0.0.0.0"}, {"-i", "192.168.1.10"}};
  for (const std::vector<std::string>& bad : refused) {
    std::vector<std::string> args = {"-d", (dir_ / "data").string()};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(ExitCodeOf(args), 2) << bad[1];
    EXPECT_NE(Read(dir_ / "stderr").find(bad[0] + " " + bad[1] + ": "), std::string::npos) << Read(dir_ / "stderr");
    EXPECT_FALSE(fs::exists(dir_ / "data"));
  }
}

TEST_F(KelvaronProcessTest, RunsUntilSigtermThenStartsAndEndsInOrder) {
  Start(Folders());
  WaitForWatchdog();
  kill(pid_, SIGTERM);
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << Read(dir_ / "stderr");

  std::vector<std::string> version = Lines(Read(dir_ / "data" / "VERSION"));
  ASSERT_EQ(version.size(), 5u);
  EXPECT_EQ(version[0], "16.9.0.13883");
  EXPECT_EQ(version[1], "Kelvaron");
  EXPECT_EQ(version[2], "Linux");
  EXPECT_EQ(version[3], "master");
  EXPECT_EQ(version[4].size(), 10u);

  // One log file, named by the start time, index 0.
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    std::string file = e.path().filename();
    if (file.starts_with("kelvaron")) logs.push_back(file);  // the settings' copy lives here too
  }
  ASSERT_EQ(logs.size(), 1u);
  const std::string& name = logs[0];
  ASSERT_EQ(name.size(), std::string("kelvaron_20250704_130509.log_0").size()) << name;
  EXPECT_EQ(name.substr(0, 9), "kelvaron_");
  EXPECT_EQ(name.substr(24), ".log_0");
  for (size_t i : {9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23}) EXPECT_TRUE(std::isdigit(name[i])) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / "crash"));
  // The settings outlive the run, in the data folder, at the current schema.
  ASSERT_TRUE(fs::exists(dir_ / "data" / "settings.txt"));

  // The start-up and teardown steps, in this order.
  const char* const steps[] = {
      "Local time is ", "Setup logging with path ", "writing version file to ", "Using resource path .",
      "Using data path ", "Using log path ", "Using crash dump path ", "Not setting main thread priority",
      "Creating new Kelvaron instance", "Creating new AppMonitor instance", "Daemon state changed from 16 to 32",
      "Initializing AppMonitor", "Daemon state changed from 32 to 240",
      "Caught signal 15, depth 1", "Posting MSG_BEGIN_EXIT to App Monitor thread", "Beginning exit process...",
      "Kelvaron object is now cleaning up", "Telling sys command exec to stop", "App Monitor thread exiting",
      "Telling main thread to stop", "MSG_CLEANUP_THREAD, quitting main thread",
      "Daemon state changed from 240 to 48", "Exiting from main thread", "Deleting kelvaron object",
      "AppMonitor thread cleaned up", "Deleting AppMonitor instance", "Stopping settings", "Cleaning up curl",
      "Removing log stream"};
  std::string log = Read(dir_ / "logs" / name);
  size_t at = 0;
  for (const char* step : steps) {
    size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = found;
  }
  // On the watchdog's own thread, so not ordered against the signal.
  EXPECT_NE(log.find("AppMonitor started"), std::string::npos);
  // The exit needed none of the coordinator's 2000 ms of patience.
  EXPECT_EQ(log.find("Timed out waiting"), std::string::npos);
}

TEST_F(KelvaronProcessTest, WithoutLogFilesTheLogFolderStaysEmpty) {
  std::vector<std::string> args = Folders();
  args.push_back("-l");
  Start(args);
  WaitForWatchdog();
  kill(pid_, SIGTERM);
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(LogFile().empty());
}

// An ordinary user cannot write the system's folder for the machine key;
// its run keeps the key in its data folder and still seals its settings.
TEST_F(KelvaronProcessTest, AnOrdinaryUserSealsItsSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  // Settings in the clear, as an earlier release or a hand may leave them:
  // the run writes them back sealed.
  fs::create_directory(dir_ / "data");
  std::ofstream(dir_ / "data" / "settings.txt") << "{\"tag\": \"mine\"}";
  ASSERT_EQ(chown((dir_ / "data").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((dir_ / "data" / "settings.txt").c_str(), kNobody, kNobody), 0);
  // A copy of the program the user can reach: the build tree may sit in a
  // folder only its owner can enter (a home folder, /root).
  const fs::path program = dir_ / "kelvaron";
  std::error_code copy_error;
  fs::copy_file(KELVARON_BINARY, program, copy_error);
  ASSERT_FALSE(copy_error) << "copying " << KELVARON_BINARY << ": " << copy_error.message();
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> args = Folders();
  args.insert(args.begin(), program.string());
  // This run shares the host's loopback: a port of its own for the local API.
  args.insert(args.end(), {"-p", std::to_string(kelvaron::testing::FreeLoopbackPort())});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (dir_ / "stdout").string();
  const std::string err = (dir_ / "stderr").string();
  pid_ = fork();
  if (pid_ == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    execv(argv[0], argv.data());
    dprintf(2, "cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  ASSERT_GT(pid_, 0);
  WaitForWatchdog();
  kill(pid_, SIGTERM);
  const int status = Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Read(dir_ / "stderr");

  EXPECT_TRUE(fs::exists(dir_ / "data" / "machine.key"));
  EXPECT_EQ(Read(dir_ / "data" / "settings.txt").rfind("{\"scheme\":2,", 0), 0u);
}

// systemd's end of the readiness protocol.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Only a guard against a hung test, not a measurement.
    timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~NotifySocket() { close(fd_); }
  std::string Receive() {
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "<nothing>" : std::string(buf, size_t(n));
  }

 private:
  fs::path path_;
  int fd_;
};

TEST_F(KelvaronProcessTest, UnderSystemdItReportsReadyAndStopsOnSigterm) {
  NotifySocket systemd(dir_ / "notify");
  setenv("NOTIFY_SOCKET", (dir_ / "notify").c_str(), 1);
  std::vector<std::string> args = Folders();
  args.insert(args.end(), {"-s", "kelvaron"});
  Start(args);

  EXPECT_EQ(systemd.Receive(), "STATUS=Starting");  // service main
  EXPECT_EQ(systemd.Receive(), "STATUS=Starting");  // service start
  EXPECT_EQ(systemd.Receive(), "READY=1\nSTATUS=Running");
  // Ready means the controller is up: the threads its start created run
  // and the local API's thread serves.
  EXPECT_TRUE(HasThread("tun-rx"));
  EXPECT_TRUE(HasThread("ws-srv"));
  WaitForWatchdog();
  kill(pid_, SIGTERM);
  EXPECT_EQ(systemd.Receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(systemd.Receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(systemd.Receive(), "STATUS=Stopped");
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << Read(dir_ / "stderr");

  std::string log = Read(LogFile());
  EXPECT_NE(log.find("SERVICE_CONTROL_STOP"), std::string::npos);
  EXPECT_NE(log.find("App Monitor thread exiting"), std::string::npos);
  EXPECT_EQ(log.find("Caught signal"), std::string::npos);  // a stop control, not a console event
}

TEST_F(KelvaronProcessTest, TheLocalApiAdmitsItsOwnClientsAndServesOnlyTheUiFolder) {
  if (geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "needs root for a network namespace";
    GTEST_SKIP() << "needs root for a network namespace";
  }
  fs::create_directories(dir_ / "ui");
  std::ofstream(dir_ / "ui" / "index.html") << "<html>the user interface</html>";
  std::vector<std::string> args = Folders();
  args.insert(args.end(), {"-r", (dir_ / "ui").string(), "-p", "9330"});
  Start(args);
  WaitForWatchdog();

  InServiceNamespace([&] {
    using kelvaron::testing::RawApiClient;
    int status = -1;
    for (int i = 0; i < 300 && status != 101; ++i, usleep(20000)) {
      RawApiClient client;
      status = client.Connect(9330, {});  // the client library's handshake
    }
    EXPECT_EQ(status, 101);
    RawApiClient hostile;
    RawApiClient::Handshake page;
    page.origin = "http://127.evil.example:8080";
    EXPECT_NE(hostile.Connect(9330, page), 101);
    page.origin = "null";
    EXPECT_NE(hostile.Connect(9330, page), 101);

    const std::string host = "127.0.0.1:9330";
    kelvaron::testing::HttpAnswer index = kelvaron::testing::HttpRequest(9330, "GET", "/", host);
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>the user interface</html>");
    EXPECT_EQ(kelvaron::testing::HttpRequest(9330, "GET", "/../data/settings.txt", host).body.find("{"),
              std::string::npos);
    EXPECT_EQ(kelvaron::testing::HttpRequest(9330, "GET", "/", std::string("127.evil.example:9330")).status, 403);
  });
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "sql.db"));  // the statistics database's working copy
  kill(pid_, SIGTERM);
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << Read(dir_ / "stderr");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "sql.db"));  // copied back at the exit
}

// A client of the running service: a request reaches the controller and its
// report comes back; a malformed one is refused; "exit" ends the service as
// a signal would.
TEST_F(KelvaronProcessTest, RequestsOverTheLocalApiReachTheServiceAndExitEndsIt) {
  if (geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "needs root for a network namespace";
    GTEST_SKIP() << "needs root for a network namespace";
  }
  std::vector<std::string> args = Folders();
  args.insert(args.end(), {"-p", "9330"});
  Start(args);
  WaitForWatchdog();

  InServiceNamespace([&] {
    using kelvaron::testing::RawApiClient;
    RawApiClient client;
    for (int i = 0; i < 300 && client.Connect(9330, {}) != 101; ++i) usleep(20000);
    ASSERT_TRUE(client.connected());
    client.SendText(R"(["request_current_state",{},"apiclient"])");
    auto state = client.ReadReport("report_current_state", 10000);
    ASSERT_TRUE(state);
    EXPECT_NE(state->text.find(R"("state":0)"), std::string::npos) << state->text;

    client.SendText(R"(["set_privacy_killswitch",{"killswitch":null}])");
    auto refused = client.ReadReport("report_settings_error", 10000);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->text.find(R"("setting":"set_privacy_killswitch")"), std::string::npos) << refused->text;

    client.SendText(R"(["exit",{}])");
  });
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << Read(dir_ / "stderr");
  const std::string log = Read(LogFile());
  EXPECT_NE(log.find("Posting MSG_BEGIN_EXIT to App Monitor thread"), std::string::npos);
  EXPECT_NE(log.find("Refused request set_privacy_killswitch"), std::string::npos);
}

TEST_F(KelvaronProcessTest, APortThatStaysTakenEndsTheService) {
  if (geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "needs root for a network namespace";
    GTEST_SKIP() << "needs root for a network namespace";
  }
  // The service's own namespace: another program holds the port there.
  std::vector<std::string> args = {KELVARON_BINARY};
  for (const std::string& a : Folders()) args.push_back(a);
  const std::string program = "ip link set lo up && python3 -c 'import socket,os,sys;s=socket.socket();"
                              "s.bind((\"127.0.0.1\",9330));s.listen();s.set_inheritable(True);os.execv(sys.argv[1],sys.argv[1:])' \"$@\"";
  std::vector<std::string> command = {kUnshare, "--net", "--", "/bin/sh", "-c", program, "sh"};
  command.insert(command.end(), args.begin(), args.end());
  Spawn(std::move(command));
  // Ten attempts 500 ms apart, then the service ends itself in order.
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const std::string log = Read(LogFile());
  EXPECT_NE(log.find("Failed to create context, could not obtain socket on port 9330, exiting..."), std::string::npos)
      << log;
  EXPECT_NE(log.find("websocket server exited unexpectedly"), std::string::npos);
}

}  // namespace
