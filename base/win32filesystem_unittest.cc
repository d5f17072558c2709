#include "base/win32filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "rtc/logging.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;

class LineCollector : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ += message;
  }
  std::string lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

class Win32FileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() /
             ("kelvaron_fs_" + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string() +
            "/";
    fs::remove_all(root_);
    fs::create_directories(root_);
    rtc::LogMessage::AddLogToStream(&log_, rtc::LS_INFO);
  }
  void TearDown() override {
    rtc::LogMessage::RemoveLogToStream(&log_);
    fs::remove_all(root_);
  }

  PathName Path(const std::string& relative) { return PathName(root_ + relative); }
  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ + relative) << text;
  }
  std::string Read(const std::string& relative) {
    std::ifstream in(root_ + relative);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  LineCollector log_;
  FileSystem* file_system_ = FileSystem::Default();
};

TEST_F(Win32FileSystemTest, CreateFolder) {
  fs::create_directories(root_ + "a");
  EXPECT_TRUE(file_system_->CreateFolder(Path("a/b/c/")));
  EXPECT_TRUE(fs::is_directory(root_ + "a/b/c"));
  EXPECT_TRUE(file_system_->CreateFolder(Path("a/b/c/")));  // already there
  EXPECT_TRUE(file_system_->CreateFolder(Path("x/y/")));    // parents made as well
  // A path with a file name names no folder.
  EXPECT_FALSE(file_system_->CreateFolder(Path("a/d/file.txt")));
  EXPECT_FALSE(fs::exists(root_ + "a/d"));
  // A file where the folder (or a parent) should be.
  Write("plain", "x");
  EXPECT_FALSE(file_system_->CreateFolder(Path("plain/")));
  EXPECT_FALSE(file_system_->CreateFolder(Path("plain/sub/")));
  EXPECT_TRUE(file_system_->IsFolder(Path("a/b/")));
  EXPECT_FALSE(file_system_->IsFile(Path("a/b/")));
  EXPECT_TRUE(file_system_->IsFile(Path("plain")));
  EXPECT_FALSE(file_system_->IsFolder(Path("plain")));
  EXPECT_FALSE(file_system_->IsFile(Path("missing")));
  EXPECT_FALSE(file_system_->IsFolder(Path("missing/")));
}

TEST_F(Win32FileSystemTest, DeleteFile) {
  Write("old.log", "x");
  EXPECT_TRUE(file_system_->DeleteFile(Path("old.log")));
  EXPECT_FALSE(fs::exists(root_ + "old.log"));
  EXPECT_FALSE(file_system_->DeleteFile(Path("old.log")));
  // A folder is refused, and the line is written all the same.
  fs::create_directories(root_ + "keep");
  EXPECT_FALSE(file_system_->DeleteFile(Path("keep")));
  EXPECT_TRUE(fs::is_directory(root_ + "keep"));
  EXPECT_NE(log_.lines().find("Deleting file " + root_ + "keep"), std::string::npos);
}

TEST_F(Win32FileSystemTest, CopyReplacesMoveDoesNot) {
  Write("source", "new content");
  chmod((root_ + "source").c_str(), 0640);
  Write("target", "old content that is longer");
  EXPECT_TRUE(file_system_->CopyFile(Path("source"), Path("target")));
  EXPECT_EQ(Read("target"), "new content");
  EXPECT_EQ(Read("source"), "new content");
  EXPECT_EQ(fs::status(root_ + "target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(file_system_->CopyFile(Path("source"), Path("fresh")));
  EXPECT_EQ(Read("fresh"), "new content");
  EXPECT_NE(log_.lines().find("Copying " + root_ + "source to " + root_ + "fresh"),
            std::string::npos);

  Write("other", "other content");
  EXPECT_FALSE(file_system_->MoveFile(Path("other"), Path("target")));
  EXPECT_EQ(Read("other"), "other content");
  EXPECT_EQ(Read("target"), "new content");
  EXPECT_TRUE(file_system_->MoveFile(Path("other"), Path("moved")));
  EXPECT_FALSE(fs::exists(root_ + "other"));
  EXPECT_EQ(Read("moved"), "other content");

  // Only files are copied or moved; nothing is left behind by a refusal.
  fs::create_directories(root_ + "folder");
  EXPECT_FALSE(file_system_->CopyFile(Path("folder"), Path("copy")));
  EXPECT_FALSE(file_system_->MoveFile(Path("folder"), Path("copy")));
  EXPECT_FALSE(file_system_->CopyFile(Path("missing"), Path("copy")));
  EXPECT_FALSE(file_system_->CopyFile(Path("source"), Path("no/such/folder/copy")));
  EXPECT_FALSE(fs::exists(root_ + "copy"));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) entries += entry.exists();
  EXPECT_EQ(entries, 5u);  // source target fresh moved folder
}

TEST_F(Win32FileSystemTest, SizesBeyondFourGigabytes) {
  // A sparse file takes no room on disk.
  const int fd = open((root_ + "big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5368709120LL), 0);
  close(fd);
  uint64_t size = 0;
  EXPECT_TRUE(file_system_->GetFileSize(Path("big"), &size));
  EXPECT_EQ(size, 5368709120u);
  size = 7;
  EXPECT_FALSE(file_system_->GetFileSize(Path("missing"), &size));
  EXPECT_EQ(size, 7u);
}

}  // namespace
}  // namespace kelvaron
