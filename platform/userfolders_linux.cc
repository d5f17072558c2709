#include "platform/userfolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::string();
  return value;
}

std::string HomeFolder() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/') {
    return std::string();
  }
  return found->pw_dir;
}

std::string FromEnvOrHome(const char* name, const char* below_home) {
  std::string folder = AbsoluteEnv(name);
  if (!folder.empty()) return folder;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + below_home;
}

}  // namespace

std::string UserConfigFolder() { return FromEnvOrHome("XDG_CONFIG_HOME", "/.config"); }

std::string UserDataFolder() { return FromEnvOrHome("XDG_DATA_HOME", "/.local/share"); }

std::string UserRuntimeFolder() {
  std::string folder = AbsoluteEnv("XDG_RUNTIME_DIR");
  if (!folder.empty()) return folder;
  folder = "/tmp/kelvaron-runtime-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  // lstat: a link planted under this name by someone else is not followed.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0) {
    return std::string();
  }
  return folder;
}

}  // namespace platform
