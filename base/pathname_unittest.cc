#include "base/pathname.h"

#include <gtest/gtest.h>

#include "base/folderiterator.h"
#include "base/paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace kelvaron {
namespace {

struct SplitCase {
  const char* path;
  const char* folder;
  const char* basename;
  const char* extension;
  const char* full;
};

TEST(PathNameTest, SplitsAndJoins) {
  const SplitCase cases[] = {
      {"/var/log/kelvaron.log", "/var/log/", "kelvaron", ".log", "/var/log/kelvaron.log"},
      {"C:\\logs\\kelvaron.log", "C:\\logs\\", "kelvaron", ".log", "C:\\logs\\kelvaron.log"},
      {"settings.txt", "", "settings", ".txt", "settings.txt"},
      {"C:\\logs/", "C:\\logs/", "", "", "C:\\logs/"},
      {"/data/.profile", "/data/", ".profile", "", "/data/.profile"},
      {"a.b.c", "", "a.b", ".c", "a.b.c"},
      {"kelvaron_20250704_130509.log_0", "", "kelvaron_20250704_130509", ".log_0",
       "kelvaron_20250704_130509.log_0"},
      {"", "", "", "", "./"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    PathName p(c.path);
    EXPECT_EQ(p.Folder(), c.folder);
    EXPECT_EQ(p.Basename(), c.basename);
    EXPECT_EQ(p.Extension(), c.extension);
    EXPECT_EQ(p.FullPath(), c.full);
  }
}

TEST(PathNameTest, JoinsFolderAndFileWithOneDelimiter) {
  EXPECT_EQ(PathName("/srv/data", "VERSION").FullPath(), "/srv/data/VERSION");
  EXPECT_EQ(PathName("/srv/data/", "VERSION").FullPath(), "/srv/data/VERSION");
  EXPECT_EQ(PathName("C:\\data\\", "VERSION").FullPath(), "C:\\data\\VERSION");
  EXPECT_EQ(PathName(PathName("/srv", "data"), "settings.txt").FullPath(), "/srv/data/settings.txt");
  EXPECT_EQ(PathName("", "settings.txt").FullPath(), "settings.txt");
  // A folder with an empty file name names the folder itself.
  EXPECT_EQ(PathName("/srv/logs", "").FullPath(), "/srv/logs/");
}

TEST(PathNameTest, RefusedPartsLeaveThePathUnchanged) {
  PathName p("/srv/file.txt");
  EXPECT_TRUE(p.SetExtension("log"));
  EXPECT_EQ(p.Extension(), ".log");
  EXPECT_FALSE(p.SetExtension(".tar.gz"));
  EXPECT_FALSE(p.SetExtension("a/b"));
  EXPECT_FALSE(p.SetBasename("x\\y"));
  EXPECT_EQ(p.FullPath(), "/srv/file.log");
  // A base name with a delimiter fails after the extension was taken.
  EXPECT_FALSE(p.SetFilename("a\\b.txt"));
  EXPECT_EQ(p.FullPath(), "/srv/file.txt");
  EXPECT_TRUE(p.SetFilename(".log_1"));
  EXPECT_EQ(p.Basename(), ".log_1");
  EXPECT_EQ(p.Extension(), "");
}

TEST(PathNameTest, ParentFolder) {
  EXPECT_EQ(PathName("C:\\a\\b\\", "").ParentFolder(), "C:\\a\\");
  EXPECT_EQ(PathName("/a/b/", "").ParentFolder(), "/a/");
  EXPECT_EQ(PathName("/a/", "").ParentFolder(), "/");
  EXPECT_EQ(PathName("b\\", "").ParentFolder(), "");
  EXPECT_EQ(PathName("/", "").ParentFolder(), "");
  EXPECT_EQ(PathName().ParentFolder(), "");
}

TEST(FolderPathsTest, TempAndCrashFallBackToData) {
  SetDataPath("/srv/data");
  SetTempPath("");
  SetCrashPath("");
  EXPECT_STREQ(GetTempPath(), "/srv/data");
  EXPECT_STREQ(GetCrashPath(), "/srv/data");
  SetTempPath("/srv/t");
  SetCrashPath("/srv/c");
  EXPECT_STREQ(GetTempPath(), "/srv/t");
  EXPECT_STREQ(GetCrashPath(), "/srv/c");
  SetUserAgent("Kelvaron/1");
  EXPECT_STREQ(GetUserAgent(), "Kelvaron/1");
  SetTempPath("");
  SetCrashPath("");
  SetDataPath("");
}

TEST(FolderIteratorTest, ListsEntriesWithDotsAndKinds) {
  char tmpl[] = "/tmp/kelvaron_iter_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  std::ofstream(dir + "/file.txt") << "x";

  FolderIterator it;
  std::set<std::string> files, folders;
  ASSERT_TRUE(it.Iterate(PathName(dir, "")));
  do {
    (it.IsDirectory() ? folders : files).insert(it.Name());
  } while (it.Next());
  EXPECT_EQ(folders, (std::set<std::string>{".", "..", "sub"}));
  EXPECT_EQ(files, (std::set<std::string>{"file.txt"}));

  // A file name part narrows the listing to names beginning with it.
  std::ofstream(dir + "/file.log");
  std::set<std::string> matching;
  ASSERT_TRUE(it.Iterate(PathName(dir, "file.")));
  do {
    matching.insert(it.Name());
  } while (it.Next());
  EXPECT_EQ(matching, (std::set<std::string>{"file.txt", "file.log"}));
  EXPECT_FALSE(it.Iterate(PathName(dir, "nothing-like-this")));
  unlink((dir + "/file.log").c_str());

  EXPECT_FALSE(it.Iterate(PathName(dir + "/missing", "")));
  EXPECT_FALSE(it.Next());

  unlink((dir + "/file.txt").c_str());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kelvaron
