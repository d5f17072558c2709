/*
 * Checks the folder lookups and the tree deletion against a fake registry and a temporary
 * directory. The fixture swaps in both before each test and takes them away afterwards, so no test
 * reads the machine's real registry store or deletes outside its own root.
 */
#include "harlune/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/fake_registry.h"

namespace {

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Registry::SetDefaultForTesting(&registry_);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/harlunefolders.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The default must stop pointing at registry_ before the fixture, which owns it, is destroyed.
    platform::Registry::SetDefaultForTesting(nullptr);
    std::filesystem::remove_all(root_);
  }

  platform::FakeRegistry registry_;
  std::string root_;
};

TEST_F(FoldersTest, InstallDirectoryComesFromTheMachineKey) {
  EXPECT_EQ(getInstallDirectory(), "") << "no key";
  registry_.SetString(platform::RegistryHive::kLocalMachine, "SOFTWARE\\Kelvaron", "", "");
  EXPECT_EQ(getInstallDirectory(), "") << "empty value";
  registry_.SetString(platform::RegistryHive::kLocalMachine, "SOFTWARE\\Kelvaron", "", "/opt/Kelvarön Ünïcode");
  EXPECT_EQ(getInstallDirectory(), "/opt/Kelvarön Ünïcode");
  // A value of another type is no folder.
  registry_.SetDword(platform::RegistryHive::kLocalMachine, "SOFTWARE\\Kelvaron", "", 7);
  EXPECT_EQ(getInstallDirectory(), "");
}

TEST_F(FoldersTest, DataDirectoryIsTheUsersOwn) {
  const char* old = getenv("XDG_DATA_HOME");
  // setenv may invalidate the text getenv returned, so it is copied first. Afterwards the old
  // pointer serves just to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/x/share", 1);
  EXPECT_EQ(getProgramDataDirectory(), "/x/share/Kelvaron");
  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(FoldersTest, DeleteFolderRemovesTheTreeButNeverFollowsLinks) {
  const std::string outside = root_ + "/outside";
  const std::string doomed = root_ + "/doomed";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(doomed + "/a/b");
  std::ofstream(outside + "/keep.txt") << "keep";
  std::ofstream(doomed + "/a/b/file.txt") << "x";
  // The link points out of the doomed tree: a deletion that followed it would take keep.txt along,
  // which the check below would notice.
  std::filesystem::create_directory_symlink(outside, doomed + "/a/link");

  EXPECT_EQ(deleteFolder(doomed.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(doomed));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));

  // A missing folder counts as success, so deleting twice is no error.
  EXPECT_EQ(deleteFolder((root_ + "/missing").c_str()), 0);
  // A folder that could not be found comes as empty text: never acted on.
  EXPECT_EQ(deleteFolder(""), EINVAL);
  EXPECT_EQ(deleteFolder("relative/path"), EINVAL);
  EXPECT_EQ(deleteFolder(nullptr), EINVAL);
}

}  // namespace
