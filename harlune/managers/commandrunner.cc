#include "harlune/managers/commandrunner.h"

#include <cctype>

#include "harlune/threadedmessagehandler.h"
#include "rtc/logging.h"

void SystemCommandRunner::run(const std::vector<std::string>& command, int flags) { runCommand(command, flags); }

std::string toolPath(const std::string& install_dir, const std::string& name) {
  if (install_dir.empty()) return std::string();
  return install_dir + "/" + name;
}

namespace {

bool HasWebScheme(const std::string& url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':') break;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (scheme != "http" && scheme != "https") return false;
  // Something must follow the scheme, and no control characters anywhere.
  if (url.size() <= scheme.size() + 1) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool openExternalUrl(CommandRunner* runner, const std::string& url) {
  if (!HasWebScheme(url)) {
    RTC_LOG(LS_ERROR) << "refusing to open a link that is not a web address";
    return false;
  }
  runner->run({"xdg-open", url}, 0);
  return true;
}
