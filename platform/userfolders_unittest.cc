#include "platform/userfolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace platform {
namespace {

// Sets or clears environment variables for one test and puts them back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(UserFoldersTest, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::function<std::string()> folder;
    const char* variable;
    std::string expected;
  } cases[] = {
      {"/x/config", "/home/u", UserConfigFolder, "XDG_CONFIG_HOME", "/x/config"},
      {nullptr, "/home/u", UserConfigFolder, "XDG_CONFIG_HOME", "/home/u/.config"},
      // A relative path is not one the rules accept: the default applies.
      {"rel/config", "/home/u", UserConfigFolder, "XDG_CONFIG_HOME", "/home/u/.config"},
      {"", "/home/u", UserDataFolder, "XDG_DATA_HOME", "/home/u/.local/share"},
      {"/x/data", "/home/u", UserDataFolder, "XDG_DATA_HOME", "/x/data"},
      {"/run/user/7", "/home/u", UserRuntimeFolder, "XDG_RUNTIME_DIR", "/run/user/7"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg(c.variable, c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(c.folder(), c.expected) << c.variable << "=" << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(UserFoldersTest, RuntimeFallbackIsPrivateToTheUser) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string folder = UserRuntimeFolder();
  ASSERT_FALSE(folder.empty());
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace platform
