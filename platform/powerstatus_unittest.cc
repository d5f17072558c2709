#include "platform/powerstatus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A power-supply folder laid out as the kernel does: one folder per supply
// with its "type" and, for mains, "online".
class PowerStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("powerstatus-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Supply(const std::string& name, const std::string& type, const std::string& online) {
    std::filesystem::create_directories(root_ / name);
    std::ofstream(root_ / name / "type") << type << "\n";
    if (!online.empty()) std::ofstream(root_ / name / "online") << online << "\n";
  }

  std::filesystem::path root_;
};

TEST_F(PowerStatusTest, MainsOnlineOrNoBatteryIsPluggedIn) {
  EXPECT_TRUE(IsOnMainsPower(root_.string()));  // a desktop lists no supply
  Supply("BAT0", "Battery", "");
  EXPECT_FALSE(IsOnMainsPower(root_.string()));
  Supply("AC", "Mains", "0");
  EXPECT_FALSE(IsOnMainsPower(root_.string()));
  Supply("AC", "Mains", "1");
  EXPECT_TRUE(IsOnMainsPower(root_.string()));
  EXPECT_FALSE(IsOnMainsPower((root_ / "missing").string()));
}

}  // namespace
}  // namespace platform
