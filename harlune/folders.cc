/*
 * Looks up the product's folders, with an empty string for every failure, and deletes folder
 * trees, with errno values for failures.
 */
#include "harlune/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/registry.h"
#include "platform/userfolders.h"

namespace {

constexpr char kInstallKey[] = "SOFTWARE\\Kelvaron";
constexpr char kProductFolder[] = "Kelvaron";

}  // namespace

std::string getInstallDirectory() {
  platform::Registry& registry = platform::Registry::Default();
  platform::RegistryKeyHandle key;
  if (registry.OpenKey(platform::RegistryHive::kLocalMachine, kInstallKey,
                       platform::kKeyRead | platform::kKeyWow64_64Key, &key) != platform::kErrorSuccess) {
    return std::string();
  }
  platform::RegistryValue value;
  if (registry.QueryValue(key, "", &value) != platform::kErrorSuccess) return std::string();
  // A value of another type, such as a number, holds no path.
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz) return std::string();
  return value.text;
}

std::string getProgramDataDirectory() {
  const std::string data = platform::UserDataFolder();
  // Without this check the result would be "/Kelvaron", an absolute path that deleteFolder
  // accepts.
  if (data.empty()) return std::string();
  return data + "/" + kProductFolder;
}

int deleteFolder(const char* path) {
  if (!path || path[0] != '/') return EINVAL;
  struct stat st;
  // lstat looks at the link itself, so a dangling link counts as existing and is removed.
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
  std::error_code error;
  // The error_code overload reports failures instead of throwing.
  std::filesystem::remove_all(path, error);
  return error ? error.value() : 0;
}
