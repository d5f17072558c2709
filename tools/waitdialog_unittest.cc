/*
 * Checks that the waiting text is printed once, using a memory stream, and that deleting a folder
 * leaves a link's target alone, using a real temporary folder.
 */
#include "tools/waitdialog.h"

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "tools/folders.h"

namespace kelvaron {
namespace {

TEST(WaitDialogTest, ShowsOnceHoweverOftenStarted) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  {
    WaitDialog dialog("Please wait...", out);
    dialog.start();
    dialog.start();
  }
  // A memory stream's text is settled only by a flush or close, so this precedes the comparison;
  // the buffer is then the test's to free.
  std::fclose(out);
  EXPECT_STREQ(text, "Please wait...\n");
  free(text);
}

// A link inside a deleted folder goes as a link; where it points stays.
TEST(FoldersTest, DeleteFolderNeverFollowsLinks) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/kvfoldersXXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const fs::path root = pattern;
  fs::create_directories(root / "gone" / "sub");
  fs::create_directories(root / "kept");
  std::ofstream(root / "kept" / "file") << "x";
  fs::create_directory_symlink(root / "kept", root / "gone" / "sub" / "link");
  EXPECT_EQ(deleteFolder((root / "gone").string()), 0);
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_TRUE(fs::exists(root / "kept" / "file"));
  // Deleting a folder that was never there also answers 0.
  EXPECT_EQ(deleteFolder((root / "never").string()), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvaron
