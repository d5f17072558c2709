// KelvaronSupport: the support tool. Gathers the service's files and the
// machine's network state into a zip archive, and hands it to the service as
// a log report when asked.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings/settings.h"
#include "platform/dataprotection.h"
#include "platform/process.h"
#include "tools/folders.h"
#include "tools/support/logreport.h"
#include "tools/support/supporttool.h"

namespace {

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

std::string DesktopFolder() {
  if (const char* desktop = std::getenv("XDG_DESKTOP_DIR"); desktop && desktop[0] == '/') return desktop;
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] == '/' ? home : "/root") + "/Desktop";
}

bool HasDisplay() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvaron;
  const SupportOptions options = parseSupportOptions(std::vector<std::string>(argv, argv + argc));

  SupportEnvironment environment;
  environment.staging = TempFolder() + "/KelvaronLogs";
  environment.defaultArchivePath = DesktopFolder() + "/KelvaronLogs.zip";
  LogGenSources& sources = environment.sources;
  sources.dataFolder = getProgramDataDirectory();
  sources.logFolder = getLogDirectory();
  sources.installFolder = getInstallDirectory();
  sources.tempFolder = TempFolder();
  // The settings are sealed with the machine's key, which sits where the
  // service keeps it for this user.
  platform::DataProtection::SetDefaultKeyPath(platform::MachineKeyPathFor(sources.dataFolder, geteuid()));
  sources.readSettings = [](const std::string& path) { return SettingsStore::ReadSettingsFile(path); };

  environment.sendReport = [logFolder = sources.logFolder](const std::string& email, const std::string& message,
                                                          const std::string& archive) {
    // The service takes reports only from its own folders: a copy goes
    // into its log folder, where the next gathering leaves it out.
    const std::string copy = logFolder + "/KelvaronLogs.zip";
    const bool sent = copyRegularFile(archive, copy) && sendLogReport("127.0.0.1", 9330, email, message, copy);
    std::printf("log report: %s\n", sent ? "sent" : "not sent");
    return sent;
  };
  environment.reveal = [](const std::string& archive) {
    std::printf("archive: %s\n", archive.c_str());
    // A desktop shows the folder that holds it.
    if (HasDisplay()) {
      platform::RunProcess({"xdg-open", std::filesystem::path(archive).parent_path().string()}, {}, 10000);
    }
  };
  environment.openLink = [](const std::string& link) {
    std::printf("link: %s\n", link.c_str());
    if (HasDisplay()) platform::RunProcess({"xdg-open", link}, {}, 10000);
  };
  return runSupportTool(options, environment);
}
