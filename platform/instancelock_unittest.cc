#include "platform/instancelock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvaron {
namespace {

class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvaron_lock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// A lock belongs to its open file: a second taker, even in this process,
// is refused and told the holder; once released the next one gets it.
TEST_F(InstanceLockTest, OneHolderAtATime) {
  const std::string path = dir_ / "kelvaron.lock";
  std::unique_ptr<InstanceLock> first, second;
  long holder = -1;
  std::string error;
  ASSERT_EQ(InstanceLock::Acquire(path, &first, &holder, &error), InstanceLock::Result::kHeld) << error;
  EXPECT_EQ(InstanceLock::Acquire(path, &second, &holder, &error), InstanceLock::Result::kTaken);
  EXPECT_EQ(holder, getpid());
  EXPECT_FALSE(second);
  first.reset();
  EXPECT_EQ(InstanceLock::Acquire(path, &second, &holder, &error), InstanceLock::Result::kHeld);
}

TEST_F(InstanceLockTest, AFileThatCannotBeMadeIsAFailureWithItsReason) {
  std::unique_ptr<InstanceLock> lock;
  long holder = 0;
  std::string error;
  EXPECT_EQ(InstanceLock::Acquire((dir_ / "missing" / "kelvaron.lock").string(), &lock, &holder, &error),
            InstanceLock::Result::kFailed);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // A link planted where the lock goes is not followed.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "kelvaron.lock");
  EXPECT_EQ(InstanceLock::Acquire((dir_ / "kelvaron.lock").string(), &lock, &holder, &error),
            InstanceLock::Result::kFailed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace kelvaron
