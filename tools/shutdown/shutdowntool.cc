#include "tools/shutdown/shutdowntool.h"

#include <cstdlib>

namespace kelvaron {

namespace {

uint32_t ParsePid(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

void RunSteps(const ShutdownOptions& o, bool isAdmin, ShutdownOperations& operations) {
  if (o.service || o.ui || o.clear || o.all) operations.enableDebugPrivilege();
  if (o.ui || o.clear || o.all) operations.stopUi();
  if (o.service || o.clear || o.all) operations.stopService();
  if (o.all) operations.killInstallFolderProcesses(o.parentPid);
  if (o.cleanupWfp) operations.CleanupWfpFilters();
  if (o.clear) {
    operations.deleteServiceData();
    operations.deleteUserSettings();
    operations.deleteUserFolders(isAdmin);
  }
  if (o.setStartType) operations.setServiceStartType(o.enableService ? 2 : 3);
  if (o.restartService) operations.startService();
}

}  // namespace

ShutdownOptions parseShutdownOptions(const std::vector<std::string>& args) {
  ShutdownOptions o;
  const size_t count = std::min(args.size(), kMaxShutdownArguments);
  for (size_t i = 0; i < count; ++i) {
    const std::string& word = args[i];
    if (word == "-noui") {
      o.ui = false;
    } else if (word == "-noservice") {
      o.service = false;
    } else if (word == "-clear") {
      o.clear = o.cleanupWfp = o.restartService = o.restartUi = o.setStartType = o.enableService = true;
    } else if (word == "-clearonly") {
      o.clear = o.cleanupWfp = true;
    } else if (word == "-cleanupwfp") {
      o.cleanupWfp = true;
      o.ui = o.service = o.all = false;
    } else if (word == "-interactive") {
      o.interactive = true;
    } else if (word == "-noall") {
      o.all = false;
    } else if (word == "-restartservice") {
      o.restartService = true;
    } else if (word == "-restartui") {
      o.restartUi = true;
    } else if (word == "-uiminimized") {
      o.uiMinimized = true;
    } else if (word == "-serviceDisable") {
      o.setStartType = true;
      o.enableService = false;
    } else if (word == "-serviceEnable") {
      o.setStartType = o.enableService = true;
    } else if (word == "-relaunched") {
      o.relaunched = true;
      if (i + 1 < count) o.parentPid = ParsePid(args[++i]);
    } else if (word == "-confirm") {
      o.confirmed = true;
    }
  }
  return o;
}

int runShutdownTool(const std::vector<std::string>& args, ShutdownOperations& operations, uint32_t selfPid) {
  const bool isAdmin = operations.isRunningAsAdmin();
  const ShutdownOptions o = parseShutdownOptions(args);

  if (o.interactive && !o.relaunched) {
    if (o.clear && !o.confirmed && !operations.confirmErase()) return 1;
    operations.showWaitDialog();
  }

  const bool uiOnly = o.ui && o.restartUi && !o.service && !o.restartService && !o.clear && !o.setStartType;
  if (isAdmin || uiOnly) {
    RunSteps(o, isAdmin, operations);
  } else {
    std::vector<std::string> raised(args.begin() + (args.empty() ? 0 : 1), args.end());
    raised.push_back("-relaunched");
    raised.push_back(std::to_string(selfPid));
    if (operations.raise(raised) == ShutdownOperations::RaiseResult::kNotStarted) return 2;
  }

  if (o.restartUi && !o.relaunched) operations.relaunchUi(o.uiMinimized);
  return 0;
}

}  // namespace kelvaron
