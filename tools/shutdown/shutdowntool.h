#ifndef TOOLS_SHUTDOWN_SHUTDOWNTOOL_H_
#define TOOLS_SHUTDOWN_SHUTDOWNTOOL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

// What the shutdown tool's command line asks for.
struct ShutdownOptions {
  bool ui = true;
  bool service = true;
  // The full sweep: UI and service whatever |ui| and |service| say, and
  // every process started from the install folder.
  bool all = true;
  bool clear = false;
  bool cleanupWfp = false;
  bool restartService = false;
  bool restartUi = false;
  bool uiMinimized = false;
  bool setStartType = false;
  bool enableService = false;
  bool interactive = false;
  bool confirmed = false;
  bool relaunched = false;
  uint32_t parentPid = 0;
};

// Only the first this many arguments (the program's path among them) are
// read.
inline constexpr size_t kMaxShutdownArguments = 32;

// args[0] is the program.
ShutdownOptions parseShutdownOptions(const std::vector<std::string>& args);

// The operations the tool runs in its fixed order; each reports its own
// failures on the tool's output and returns.
class ShutdownOperations {
 public:
  enum class RaiseResult { kDone, kNoProgramPath, kNotStarted };

  virtual ~ShutdownOperations() = default;

  virtual bool isRunningAsAdmin() = 0;
  // The erase question; true when the user answered yes.
  virtual bool confirmErase() = 0;
  virtual void showWaitDialog() = 0;
  // Runs this program again with administrator rights and |args| (the
  // program's path not among them), and waits for it.
  virtual RaiseResult raise(const std::vector<std::string>& args) = 0;

  virtual void enableDebugPrivilege() = 0;
  virtual void stopUi() = 0;
  virtual void stopService() = 0;
  virtual void killInstallFolderProcesses(uint32_t spare) = 0;
  virtual void CleanupWfpFilters() = 0;
  virtual void deleteServiceData() = 0;
  virtual void deleteUserSettings() = 0;
  virtual void deleteUserFolders(bool everyProfile) = 0;
  // 2 automatic start, 3 on demand.
  virtual void setServiceStartType(int startType) = 0;
  // Starts the service and waits up to 30 s for it to run.
  virtual void startService() = 0;
  virtual void relaunchUi(bool hidden) = 0;
};

// One run of the tool; answers its exit code: 0 when the work ran (here or
// in the raised copy), 1 when the user declined the erasure, 2 when the
// raised copy could not be started.
int runShutdownTool(const std::vector<std::string>& args, ShutdownOperations& operations, uint32_t selfPid);

}  // namespace kelvaron

#endif  // TOOLS_SHUTDOWN_SHUTDOWNTOOL_H_
