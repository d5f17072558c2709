#include "tools/driver/drivertool.h"

#include <sys/stat.h>

#include "platform/process.h"

namespace kelvaron {

namespace {

constexpr char kDriverName[] = "tap0901xv";

class Installer {
 public:
  Installer(DriverBackend& backend, FILE* out) : backend_(backend), out_(out) {}

  int doFullCheckAndInstall(const std::string& folder, bool afterAction) {
    std::fprintf(out_, "doFullCheckAndInstall(%s)\n", folder.c_str());
    const int state = backend_.getDriverState(folder + "/amd64/win10/" + kDriverName + ".sys");
    if (afterAction && state == last_state_) {
      std::fprintf(out_, "state is the same after taking action, erroring out\n");
      return -1;
    }
    last_state_ = state;
    switch (state) {
      case DriverBackend::kInstalled:
        std::fprintf(out_, "driver is INSTALLED\n");
        return 1;
      case DriverBackend::kOldVersion:
        std::fprintf(out_, "removing old driver\n");
        backend_.remove(folder, kDriverName);
        return doFullCheckAndInstall(folder, true);
      case DriverBackend::kMultipleInstalled:
        std::fprintf(out_, "multiple drivers installed, removing\n");
        backend_.remove(folder, kDriverName);
        return doFullCheckAndInstall(folder, true);
      default:
        std::fprintf(out_, "installing driver\n");
        backend_.install(folder);
        return doFullCheckAndInstall(folder, true);
    }
  }

 private:
  DriverBackend& backend_;
  FILE* const out_;
  int last_state_ = -1;
};

void Usage(const std::string& program, FILE* err) {
  std::string name = program;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) {
    name = name.substr(slash + 1);
  } else if (const size_t backslash = name.find_last_of('\\'); backslash != std::string::npos) {
    name = name.substr(backslash + 1);
  }
  std::fprintf(err, "%s v%s.%s\n", name.c_str(), "16.9.0", "13883");
  std::fprintf(err, "Usage : %s action\n", name.c_str());
  std::fprintf(err, "Actions:\n");
  std::fprintf(err, "   -c|--check [<base of driver folder>]\n");
  std::fprintf(err, "   -i|--install [<base of driver folder>]\n");
  std::fprintf(err, "   -u|--uninstall [<base of driver folder> [<driver name>]]\n");
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

const char* driverStateName(int state) {
  switch (state) {
    case DriverBackend::kInstalled:
      return "installed";
    case DriverBackend::kOldVersion:
      return "old version";
    case DriverBackend::kMultipleInstalled:
      return "multple installed";
    default:
      return "not installed";
  }
}

int TunModuleBackend::getDriverState(const std::string&) {
  struct stat st;
  const bool device = stat(device_path_.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
  const bool module = stat(module_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return device && module ? kInstalled : kNotInstalled;
}

void TunModuleBackend::install(const std::string&) {
  std::printf("running : modprobe tun\n");
  const platform::ProcessResult result = platform::RunProcess({"modprobe", "tun"}, {}, 30000);
  std::fwrite(result.output.data(), 1, result.output.size(), stdout);
  if (!result.started) {
    std::printf("failed to run\n");
    return;
  }
  std::printf("%s (%d)\n", result.exit_code == 0 ? "Success" : "Failure", result.exit_code);
}

void TunModuleBackend::remove(const std::string&, const std::string& name) {
  std::printf("the TUN/TAP module serves every virtual adapter of this machine; %s is not removed\n", name.c_str());
}

int runDriverTool(const std::vector<std::string>& args, DriverBackend& backend, FILE* out, FILE* err) {
  const std::string program = args.empty() ? "ostrevan" : args[0];
  if (args.size() < 2) {
    Usage(program, err);
    return -1;
  }
  const std::string& action = args[1];
  const std::string folder = args.size() > 2 ? args[2] : ".";
  if (StartsWith(action, "-i") || StartsWith(action, "--install")) {
    Installer installer(backend, out);
    return installer.doFullCheckAndInstall(folder, false);
  }
  if (StartsWith(action, "-u") || StartsWith(action, "--uninstall")) {
    const std::string name = args.size() > 3 ? args[3] : kDriverName;
    std::fprintf(out, "doUninstall(%s,%s)\n", folder.c_str(), name.c_str());
    std::fprintf(out, "removing driver\n");
    backend.remove(folder, name);
    return 0;
  }
  if (StartsWith(action, "-c") || StartsWith(action, "--check")) {
    std::fprintf(out, "doCheckOnly(%s)\n", folder.c_str());
    const int state = backend.getDriverState(folder + "/amd64/win10/" + kDriverName + ".sys");
    std::fprintf(out, "%s\n", driverStateName(state));
    return state;
  }
  Usage(program, err);
  return -1;
}

}  // namespace kelvaron
