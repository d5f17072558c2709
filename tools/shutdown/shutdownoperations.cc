#include "tools/shutdown/shutdownoperations.h"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "firewall/firewallcontrol.h"
#include "firewall/leakfiltersweep.h"
#include "platform/iphelper.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "route/routemanager.h"
#include "tools/folders.h"
#include "tools/waitdialog.h"
#include "tun/tunmanager.h"

namespace kelvaron {

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Starts |argv| on its own, without waiting for it: it outlives the tool.
void StartDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) std::printf(" failed to create process : %d\n", errno);
}

// The home folder of the user the tool works for: the one who raised it,
// or the one who runs it.
std::string UserHome() {
  uid_t uid = geteuid();
  if (const char* raised = std::getenv("PKEXEC_UID")) uid = static_cast<uid_t>(std::strtoul(raised, nullptr, 10));
  if (const struct passwd* pw = getpwuid(uid); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

std::string UserTemp() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

std::vector<ProcessEntry> listProcesses(const std::string& procRoot) {
  std::vector<ProcessEntry> processes;
  const std::string ownNamespace = ReadLink(procRoot + "/thread-self/ns/net");
  const int self = getpid();
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) return processes;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = procRoot + "/" + entry->d_name;
    // Another namespace's processes are another network's.
    if (ReadLink(base + "/ns/net") != ownNamespace) continue;
    std::string exe = ReadLink(base + "/exe");
    if (exe.empty()) continue;
    if (exe.size() > std::strlen(kDeletedSuffix) &&
        exe.compare(exe.size() - std::strlen(kDeletedSuffix), std::string::npos, kDeletedSuffix) == 0) {
      exe.resize(exe.size() - std::strlen(kDeletedSuffix));
    }
    processes.push_back({static_cast<int>(pid), exe});
  }
  closedir(dir);
  return processes;
}

bool isProgram(const std::string& exe, const std::string& name) {
  const size_t slash = exe.rfind('/');
  return !name.empty() && exe.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) == 0;
}

void terminateAndWait(int pid, int timeoutMs) {
  // Held through a descriptor, so a process that ends and whose id is
  // taken again meanwhile is never the one signalled.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    if (errno != ESRCH) std::printf("\tfailure %d\n", errno);
    close(fd);
    return;
  }
  pollfd p = {fd, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready != 1) std::printf("\twait failure %d - %d\n", ready, ready < 0 ? errno : 0);
  close(fd);
}

void removeBelow(const std::string& base, const std::string& relative, bool folder) {
  std::string path = base;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::istringstream parts(relative);
  std::vector<std::string> names;
  for (std::string name; std::getline(parts, name, '/');) {
    if (!name.empty()) names.push_back(name);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    path += "/" + names[i];
    if (lstat(path.c_str(), &st) != 0) return;
    const bool last = i + 1 == names.size();
    if (S_ISLNK(st.st_mode)) return;
    if (!last && !S_ISDIR(st.st_mode)) return;
    if (last && folder != S_ISDIR(st.st_mode)) return;
  }
  if (folder) {
    if (int error = deleteFolder(path)) std::printf("cannot delete %s: %s\n", path.c_str(), std::strerror(error));
  } else if (unlink(path.c_str()) != 0) {
    std::printf("cannot delete %s: %s\n", path.c_str(), std::strerror(errno));
  }
}

void killProcessHard(const std::string& name) {
  std::printf("killProcessHard : %s\n", name.c_str());
  for (const ProcessEntry& process : listProcesses()) {
    if (!isProgram(process.exe, name)) continue;
    std::printf("terminating %s\n", process.exe.c_str());
    std::fflush(stdout);
    terminateAndWait(process.pid);
  }
}

LinuxShutdownOperations::LinuxShutdownOperations(std::function<bool()> isAdmin) : is_admin_(std::move(isAdmin)) {}

bool LinuxShutdownOperations::isRunningAsAdmin() { return is_admin_ ? is_admin_() : geteuid() == 0; }

bool LinuxShutdownOperations::confirmErase() {
  std::printf("This will erase all of your Kelvaron settings and account information. Do you want to continue?");
  if (!isatty(STDIN_FILENO)) {
    std::printf("\nno answer: nothing erased\n");
    return false;
  }
  std::printf(" [y/N] ");
  std::fflush(stdout);
  std::string answer;
  std::getline(std::cin, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void LinuxShutdownOperations::showWaitDialog() {
  static WaitDialog dialog("Please wait...");
  dialog.start();
}

ShutdownOperations::RaiseResult LinuxShutdownOperations::raise(const std::vector<std::string>& args) {
  const std::string self = ReadLink("/proc/self/exe");
  if (self.empty()) return RaiseResult::kNoProgramPath;
  std::vector<std::string> argv = {"pkexec", self};
  argv.insert(argv.end(), args.begin(), args.end());
  std::fflush(stdout);
  const platform::ProcessResult result = platform::RunProcess(argv, {}, 24 * 3600 * 1000);
  std::fwrite(result.output.data(), 1, result.output.size(), stdout);
  // pkexec: 126 the user dismissed the prompt, 127 not authorised.
  if (!result.started || result.exit_code == 126 || result.exit_code == 127) return RaiseResult::kNotStarted;
  return RaiseResult::kDone;
}

void LinuxShutdownOperations::stopUi() {
  const std::string install = getInstallDirectory();
  if (install.empty()) return;
  const std::string ui = install + "/harlune";
  const auto started = std::chrono::steady_clock::now();
  if (Exists(ui)) {
    // The running UI gets the words and ends by itself.
    const platform::ProcessResult result = platform::RunProcess({ui, "nodisconnect", "exit"}, {}, 5000);
    if (!result.started) std::printf(" failed to create process : %s\n", ui.c_str());
  }
  std::this_thread::sleep_until(started + std::chrono::milliseconds(5000));
  killProcessHard("harlune");
}

void LinuxShutdownOperations::relaunchUi(bool hidden) {
  const std::string install = getInstallDirectory();
  if (install.empty()) return;
  const std::string launcher = install + "/KelvaronLauncher";
  if (!Exists(launcher)) return;
  StartDetached({launcher, hidden ? "hide" : "firststart"});
}

int LinuxShutdownOperations::queryServiceState(const std::string& name) {
  const platform::ProcessResult result =
      platform::RunProcess({"systemctl", "show", "--property=LoadState,ActiveState", "--", name + ".service"});
  if (!result.started || result.exit_code != 0) return kServiceStopped;
  std::istringstream lines(result.output);
  std::string load, active;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
  }
  if (load != "loaded") return kServiceStopped;
  if (active == "active" || active == "reloading") return kServiceRunning;
  if (active == "activating") return 2;
  if (active == "deactivating") return 3;
  return kServiceStopped;
}

bool LinuxShutdownOperations::waitForServiceState(const std::string& name, int wanted, int limitMs) {
  if (queryServiceState(name) == wanted) return true;
  if (limitMs < 0) return false;
  for (int slept = 0; slept <= limitMs;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    slept += 250;
    if (queryServiceState(name) == wanted) return true;
  }
  return false;
}

bool LinuxShutdownOperations::controlService(const std::string& name, int action) {
  const int state = queryServiceState(name);
  if ((action == 16 && state == kServiceRunning) || (action == 32 && state == kServiceStopped)) return true;
  const platform::ProcessResult result =
      platform::RunProcess({"systemctl", action == 16 ? "start" : "stop", "--no-block", "--", name + ".service"});
  return result.started && result.exit_code == 0;
}

void LinuxShutdownOperations::resetIpInterfaces() {
  platform::IpHelper& helper = platform::IpHelper::Default();
  std::vector<platform::IpHelper::Link> links;
  if (int error = helper.GetLinks(&links)) {
    std::printf("Error reading the interfaces %d\n", error);
  }
  for (const platform::IpHelper::Link& link : links) {
    if (link.kind != "tun") continue;
    if (link.name != TunManager::kTunAdapterName && link.name != TunManager::kTapAdapterName) continue;
    std::printf("removing adapter %s\n", link.name.c_str());
    const platform::ProcessResult result = platform::RunProcess({"ip", "link", "delete", "dev", link.name});
    if (result.exit_code != 0) std::printf("Error removing adapter %s: %s", link.name.c_str(), result.output.c_str());
  }
  RouteManager::RemoveLeftoverRoutes();
  platform::Resolver::Create()->RemoveLeftovers();
}

void LinuxShutdownOperations::stopService() {
  controlService(kServiceName, 32);
  waitForServiceState(kServiceName, kServiceStopped, 30000);
  for (const char* name : {"kelvaron", "tolvend"}) killProcessHard(name);
  resetIpInterfaces();
}

void LinuxShutdownOperations::killInstallFolderProcesses(uint32_t spare) {
  const std::string install = getInstallDirectory();
  if (install.empty()) return;
  const std::string prefix = install + "/";
  for (const ProcessEntry& process : listProcesses()) {
    if (static_cast<uint32_t>(process.pid) == spare || process.exe.rfind(prefix, 0) != 0) continue;
    std::printf("killing %s\n", process.exe.c_str());
    std::fflush(stdout);
    terminateAndWait(process.pid);
  }
}

void LinuxShutdownOperations::CleanupWfpFilters() {
  const LeakFilterSweep sweep = SweepLeakFilters();
  FirewallControl::Cleanup();
  std::printf("CleanupWfpFilters: deleted %d filter(s); sublayer delete=%d\n", sweep.deleted, sweep.table_result);
}

void LinuxShutdownOperations::deleteServiceData() {
  for (const std::string& folder : {getProgramDataDirectory(), getLogDirectory()}) {
    if (int error = deleteFolder(folder)) std::printf("cannot delete %s: %s\n", folder.c_str(), std::strerror(error));
  }
}

void LinuxShutdownOperations::deleteUserSettings() {
  const std::string home = UserHome();
  struct stat st;
  if (home.empty() || lstat((home + "/.config/kelvaron").c_str(), &st) != 0) {
    std::printf("Key not found.\n");
    return;
  }
  removeBelow(home, ".config/kelvaron", true);
}

void LinuxShutdownOperations::deleteUserFolders(bool everyProfile) {
  const std::string temp = UserTemp();
  removeBelow(temp, "KelvaronAutoUpdate", true);
  removeBelow(temp, "harlune", true);
  removeBelow(temp, "KelvaronUnicodeInstall.txt", false);
  if (const std::string home = UserHome(); !home.empty()) removeBelow(home, ".local/share/harlune", true);
  if (!everyProfile) return;
  DIR* dir = opendir("/home");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    removeBelow("/home/" + name, ".local/share/harlune", true);
  }
  closedir(dir);
}

void LinuxShutdownOperations::setServiceStartType(int startType) {
  // "On demand" is a unit that does not start with the system.
  platform::RunProcess({"systemctl", startType == 2 ? "enable" : "disable", "--", std::string(kServiceName) + ".service"});
}

void LinuxShutdownOperations::startService() {
  controlService(kServiceName, 16);
  waitForServiceState(kServiceName, kServiceRunning, 30000);
}

}  // namespace kelvaron
