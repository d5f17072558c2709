#include "tools/folders.h"

#include <system_error>
#include <filesystem>

#include "platform/registry.h"

namespace kelvaron {

namespace {
// The service's folders when its unit starts it (dist/kelvaron.service).
constexpr char kDataFolder[] = "/var/lib/kelvaron";
constexpr char kLogFolder[] = "/var/log/kelvaron";
}  // namespace

std::string getInstallDirectory() {
  platform::Registry& registry = platform::Registry::Default();
  platform::RegistryKeyHandle key;
  if (registry.OpenKey(platform::RegistryHive::kLocalMachine, "SOFTWARE\\Kelvaron",
                       platform::kKeyRead | platform::kKeyWow64_64Key, &key) != platform::kErrorSuccess) {
    return {};
  }
  platform::RegistryValue value;
  if (registry.QueryValue(key, "", &value) != platform::kErrorSuccess) return {};
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz) return {};
  // Only an absolute folder: a relative one would name whatever folder the
  // tool happens to run in.
  if (value.text.empty() || value.text[0] != '/') return {};
  std::string folder = value.text;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string getProgramDataDirectory() { return kDataFolder; }

std::string getLogDirectory() { return kLogFolder; }

int deleteFolder(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error ? error.value() : 0;
}

}  // namespace kelvaron
