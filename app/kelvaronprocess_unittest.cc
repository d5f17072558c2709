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

  // Waits at most |seconds| for the program to end (a start that should be
  // refused but runs is ended then): its exit code, or -1 when it ran on.
  int ExitCodeWithin(int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
      }
      usleep(20000);
    }
    return -1;
  }

  // Starts the program in network and mount namespaces of its own after
  // |setup|, a shell command run there first (as root).
  void StartAfter(const std::string& setup, std::vector<std::string> args) {
    args.insert(args.begin(), {kUnshare, "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                               "ip link set lo up && " + setup + " && exec \"$0\" \"$@\"", KELVARON_BINARY});
    Spawn(std::move(args));
  }

  // Runs a second program to its end (at most |seconds|) beside the one
  // started by Start, its standard error to |err|: its exit code, or -1
  // when it ran on and was killed.
  int RunBeside(std::vector<std::string> args, const fs::path& err, int seconds) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < seconds * 50; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -100;
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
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

  // What a person running it in a terminal sees, and the journal keeps.
  const std::string out = Read(dir_ / "stdout");
  EXPECT_NE(out.find("kelvaron: Kelvaron 16.9.0.13883 (commit "), std::string::npos) << out;
  EXPECT_NE(out.find("kelvaron: data in " + (dir_ / "data").string()), std::string::npos) << out;
  EXPECT_NE(out.find(", logs in " + (dir_ / "logs").string()), std::string::npos) << out;
  EXPECT_NE(out.find("kelvaron: local API on ws://127.0.0.1:9330/"), std::string::npos) << out;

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
  // It needs the capability to configure networking, which it is given as
  // a service unit would give it, and a network of its own, which it then
  // configures.
  std::vector<std::string> args = Folders();
  args.insert(args.begin(), {kUnshare, "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                             "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "--inh-caps=+net_admin", "--ambient-caps=+net_admin", program.string()});
  Spawn(args);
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

    // Kept open until the service closes it: a client that closes with the
    // service's reports still unread resets the connection, and the reset
    // throws away the "exit" the service has not read yet.
    client.SendText(R"(["exit",{}])");
    EXPECT_TRUE(client.WaitClosed(60000));
  });
  EXPECT_EQ(ExitCodeWithin(60), 0) << Read(dir_ / "stderr") << Read(LogFile());
  const std::string log = Read(LogFile());
  EXPECT_NE(log.find("Posting MSG_BEGIN_EXIT to App Monitor thread"), std::string::npos);
  EXPECT_NE(log.find("Refused request set_privacy_killswitch"), std::string::npos);
}

// Settings files a hand, another program or a crash may leave: each start
// runs, with the defaults for what it cannot use, and keeps the file as it
// was beside the repaired one.
TEST_F(KelvaronProcessTest, HostileSettingsFilesStartWithDefaultsAndAreKeptAside) {
  const struct {
    const char* text;
    const char* log;
  } cases[] = {
      {R"({"connection_settings":{"language":{}}})", "setting language has a value of the wrong type"},
      {R"({"directory_gateway_uri":{"x":1}})", "setting directory_gateway_uri has a value of the wrong type"},
      {R"({"connection_settings":{"maximum_connect_retry":"5","startup_connect":"yes","algorithm":7}})",
       "setting startup_connect has a value of the wrong type"},
      {R"({"connection_settings":{"maximum_connect_retry":-5}})", "maximum_connect_retry is negative"},
      {R"({"connection_settings":"on","privacy_settings":[1],"dev_settings":{"use_dev_server":"yes"}})",
       "settings group connection_settings is not an object"},
      {R"({"connection_settings":{"num_target_connections":{"upload":"x","download":-1},"max_redundant":-1}})",
       "setting upload has a value of the wrong type"},
      {R"({"secure_storage":"x","feature_flags":7,"login_settings":"x","remote_config":{},"device_role":[]})",
       "settings group secure_storage is not an object"},
      {R"({"connection_settings":{"header_compress":"x","parallel_sockets":"x","num_target_connections":[]},)"
       R"("server_settings":{"last_server":"x","connect_to_best_method":{}},)"
       R"("privacy_settings":{"api_protection":"no","killswitch":"on"},"network_sharing_settings":{"display_name":{}}})",
       "setting api_protection has a value of the wrong type"},
      {R"({"connection_settings":{"language":)", "could not be read; kept as"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(dir_ / "data");
    fs::remove_all(dir_ / "logs");
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "settings.txt") << c.text;
    Start(Folders());
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "ended at start: " << status << "\n" << Read(dir_ / "stderr");
      }
      ready = HasThread("self-check");
      if (!ready) usleep(20000);
    }
    ASSERT_TRUE(ready);
    kill(pid_, SIGTERM);
    const int status = Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(dir_ / "data" / "settings.txt.damaged"), c.text);
    EXPECT_NE(Read(dir_ / "data" / "settings.txt"), c.text);
    EXPECT_NE(Read(LogFile()).find(c.log), std::string::npos);
  }
}

// Another program holds the local API's port: the start stops before it
// touches anything, saying so.
TEST_F(KelvaronProcessTest, APortTakenByAnotherProgramStopsTheStart) {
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
  EXPECT_EQ(ExitCodeWithin(30), 1);
  EXPECT_NE(Read(dir_ / "stderr").find("kelvaron: the local API cannot listen on 127.0.0.1 port 9330: Address already in use"),
            std::string::npos)
      << Read(dir_ / "stderr");
  EXPECT_TRUE(LogFile().empty());
}

// A second service beside a running one, on its data folder or on its
// port, ends at once with its reason and touches nothing: not the first
// one's files, not its filters, not its adapter.
TEST_F(KelvaronProcessTest, ASecondInstanceIsRefusedBeforeItTouchesAnything) {
  if (geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "needs root for a network namespace";
    GTEST_SKIP() << "needs root for a network namespace";
  }
  std::vector<std::string> first = Folders();
  first.insert(first.end(), {"-p", "9330"});
  Start(first);
  WaitForWatchdog();
  const std::string settings_before = Read(dir_ / "data" / "settings.txt");
  const std::string log_before = Read(LogFile());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"same data folder", {"-d", (dir_ / "data").string(), "-g", (dir_ / "second-logs").string(), "-p", "9331"},
       "kelvaron: another kelvaron (process " + std::to_string(pid_) + ") is running with the data folder " +
           (dir_ / "data").string() + "\n"},
      {"same port", {"-d", (dir_ / "second").string(), "-g", (dir_ / "second-logs").string(), "-p", "9330"},
       "kelvaron: the local API cannot listen on 127.0.0.1 port 9330: Address already in use"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--",
                                     KELVARON_BINARY, "-n"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunBeside(args, dir_ / "second.err", 30), 1);
    EXPECT_NE(Read(dir_ / "second.err").find(c.error), std::string::npos) << Read(dir_ / "second.err");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir_ / "second-logs", ec)) << "the second one started logging";
  }
  // The first one runs on, its files as they were, and nothing of a second
  // start reached its log (the start-up clean-up of the filters logs).
  ASSERT_EQ(kill(pid_, 0), 0);
  EXPECT_EQ(Read(dir_ / "data" / "settings.txt"), settings_before);
  EXPECT_EQ(Read(LogFile()).find("Creating new Kelvaron instance", log_before.size()), std::string::npos);
  kill(pid_, SIGTERM);
  const int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The lock went with the first one: the same folder starts again.
  Start(first);
  WaitForWatchdog();
}

// Words the service does not understand print the usage and exit 2, and
// start nothing.
TEST_F(KelvaronProcessTest, WordsItDoesNotUnderstandPrintTheUsage) {
  const std::vector<std::string> refused[] = {{"-x"}, {"extra"}, {"-n", "-p"}};
  for (const std::vector<std::string>& bad : refused) {
    SCOPED_TRACE(bad.back());
    std::vector<std::string> args = Folders();
    args.insert(args.end(), bad.begin(), bad.end());
    Start(args);
    EXPECT_EQ(ExitCodeWithin(15), 2);
    const std::string err = Read(dir_ / "stderr");
    EXPECT_NE(err.find("Usage: kelvaron [options]"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir_ / "data"));
  }
  Start({"-x"});
  EXPECT_EQ(ExitCodeWithin(15), 2);
  EXPECT_EQ(Read(dir_ / "stderr").rfind("kelvaron: -x: unknown option\n", 0), 0u) << Read(dir_ / "stderr");
}

// A start that could only run crippled says why and ends: without the
// rights to configure the network, with a folder it cannot write.
TEST_F(KelvaronProcessTest, AStartThatCannotWorkSaysWhyAndEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user and to mount";
  // An ordinary user, without the capability.
  {
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
    std::vector<std::string> args = Folders();
    args.insert(args.end(), {"-p", std::to_string(kelvaron::testing::FreeLoopbackPort())});
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "--inh-caps=-all", KELVARON_BINARY});
    Spawn(args);
    EXPECT_EQ(ExitCodeWithin(30), 1);
    EXPECT_NE(Read(dir_ / "stderr").find("kelvaron: needs root (or the CAP_NET_ADMIN capability)"),
              std::string::npos)
        << Read(dir_ / "stderr");
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
  }
  // A read-only data or log folder.
  const struct {
    const char* folder;
    const char* what;
  } read_only[] = {{"data", "data"}, {"logs", "log"}};
  for (const auto& c : read_only) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir_ / c.folder;
    fs::create_directories(folder);
    StartAfter("mount --bind " + folder.string() + " " + folder.string() + " && mount -o remount,ro,bind " +
                   folder.string(),
               Folders());
    EXPECT_EQ(ExitCodeWithin(30), 1);
    EXPECT_NE(Read(dir_ / "stderr").find(std::string("kelvaron: cannot write to the ") + c.what + " folder " +
                                         folder.string() + ": Read-only file system"),
              std::string::npos)
        << Read(dir_ / "stderr");
    fs::remove_all(folder);
  }
}

// Without folder options the service keeps its state in /var/lib/kelvaron
// and its logs in /var/log/kelvaron, never in the folder it was started
// from. (Both are fresh memory file systems in the test's mount namespace.)
TEST_F(KelvaronProcessTest, WithoutFolderOptionsItUsesTheSystemsFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  fs::create_directories(dir_ / "cwd");
  StartAfter("mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /var/log && cd " + (dir_ / "cwd").string(),
             {"-n"});
  WaitForWatchdog();
  const fs::path root = "/proc/" + std::to_string(pid_) + "/root";
  EXPECT_TRUE(fs::exists(root / "var/lib/kelvaron/VERSION"));
  EXPECT_TRUE(fs::exists(root / "var/lib/kelvaron/kelvaron.lock"));
  bool log = false;
  for (const auto& e : fs::directory_iterator(root / "var/log/kelvaron")) {
    log = log || e.path().filename().string().starts_with("kelvaron_");
  }
  EXPECT_TRUE(log);
  EXPECT_TRUE(fs::is_empty(dir_ / "cwd"));
  kill(pid_, SIGTERM);
  const int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "cwd"));
}

}  // namespace
