#ifndef TOOLS_SHUTDOWN_SHUTDOWNOPERATIONS_H_
#define TOOLS_SHUTDOWN_SHUTDOWNOPERATIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/shutdown/shutdowntool.h"

namespace kelvaron {

// A process as the tool sees it: its id and the full path of its program.
struct ProcessEntry {
  int pid = 0;
  std::string exe;
};

// The processes of this machine that live in the tool's own network
// namespace (the product's processes there are the ones whose tables,
// routes and adapter the tool removes), the tool itself left out. |procRoot|
// is the system's process table.
std::vector<ProcessEntry> listProcesses(const std::string& procRoot = "/proc");

// Whether the program at |exe| is |name|: its file name exactly, never a
// part of it.
bool isProgram(const std::string& exe, const std::string& name);

// Ends the process at once and waits up to |timeoutMs| for it to go.
void terminateAndWait(int pid, int timeoutMs = 10000);

// Ends every process (of the tool's namespace) whose program is |name|.
void killProcessHard(const std::string& name);

// Removes the folder (or, |folder| false, the file) |relative| below |base|
// when no step of the way below |base| is a link and the last step is of
// that kind: a user's profile may point anywhere, and the tool runs as root.
void removeBelow(const std::string& base, const std::string& relative, bool folder);

// The systemd unit states, in the service manager's numbers.
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceRunning = 4;

// The shutdown tool's operations on this system: processes through /proc,
// the service through systemd, the host's network through the service's
// own clean-up code. Messages go to standard output.
//
// Threads: the tool's main thread.
class LinuxShutdownOperations : public ShutdownOperations {
 public:
  // The service's unit.
  static constexpr char kServiceName[] = "kelvaron";

  // |isAdmin| unset: whether the tool runs as root.
  explicit LinuxShutdownOperations(std::function<bool()> isAdmin = {});

  bool isRunningAsAdmin() override;
  bool confirmErase() override;
  void showWaitDialog() override;
  RaiseResult raise(const std::vector<std::string>& args) override;
  void enableDebugPrivilege() override {}
  void stopUi() override;
  void stopService() override;
  void killInstallFolderProcesses(uint32_t spare) override;
  void CleanupWfpFilters() override;
  void deleteServiceData() override;
  void deleteUserSettings() override;
  void deleteUserFolders(bool everyProfile) override;
  void setServiceStartType(int startType) override;
  void startService() override;
  void relaunchUi(bool hidden) override;

  // The unit's state; a unit that is not installed reads as stopped.
  static int queryServiceState(const std::string& name);
  static bool waitForServiceState(const std::string& name, int wanted, int limitMs);
  // |action| 16 start, 32 stop; true when done or already so.
  static bool controlService(const std::string& name, int action);
  // Removes what the service leaves in the host's network configuration
  // when it ends abnormally: its adapter, the routes and rules carrying its
  // protocol tag and its DNS changes. Nothing another program made is
  // touched.
  static void resetIpInterfaces();

 private:
  std::function<bool()> is_admin_;
};

}  // namespace kelvaron

#endif  // TOOLS_SHUTDOWN_SHUTDOWNOPERATIONS_H_
