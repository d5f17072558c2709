#include "platform/systeminfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

class LinuxSystemInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kelvaron_sysinfo_" + std::to_string(getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc" / "self");
    fs::create_directories(root_ / "sys" / "class" / "dmi" / "id");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    std::ofstream(root_ / path) << text;
  }

  fs::path root_;
};

TEST_F(LinuxSystemInfoTest, ReadsTheSystemFiles) {
  Write("proc/stat",
        "cpu  100 5 50 800 40 3 2 0 7 0\ncpu0 50 2 25 400 20 1 1 0 3 0\nintr 1 2 3\n");
  Write("proc/meminfo",
        "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
        "MemAvailable:    4000000 kB\nBuffers:          100 kB\n");
  Write("sys/class/dmi/id/product_name", "VMware Virtual Platform\n");
  Write("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme sse2 hypervisor lahf_lm\n"
        "\nprocessor\t: 1\nflags\t\t: fpu vme sse2 hypervisor\n");
  const fs::path target = root_ / "kelvaron";
  Write("kelvaron", "abc");
  fs::create_symlink(target, root_ / "proc" / "self" / "exe");

  std::unique_ptr<SystemInfo> info = CreateLinuxSystemInfo(root_.string());
  CpuTimes times;
  ASSERT_TRUE(info->GetCpuTimes(&times));
  EXPECT_EQ(times.total, 1000u);   // guest (7) is inside user already
  EXPECT_EQ(times.busy, 160u);     // less idle 800 and iowait 40
  uint64_t total = 0;
  uint64_t available = 0;
  ASSERT_TRUE(info->GetMemoryStatus(&total, &available));
  EXPECT_EQ(total, 16000000ull * 1024);
  EXPECT_EQ(available, 4000000ull * 1024);
  std::string model;
  int error = 0;
  ASSERT_TRUE(info->GetMachineModel(&model, &error));
  EXPECT_EQ(model, "VMware Virtual Platform");
  EXPECT_EQ(info->HypervisorPresent(), ProbeAnswer::kYes);
  std::string path;
  ASSERT_TRUE(info->GetExecutablePath(&path));
  EXPECT_EQ(path, target.string());
  const SignerInfo signer = info->VerifyExecutableSigner(path);
  EXPECT_FALSE(signer.verified);
  EXPECT_TRUE(signer.certificate.empty());
  // SHA-256 of "abc" (FIPS 180-2 example).
  EXPECT_EQ(signer.executable_sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(LinuxSystemInfoTest, MissingOrOddFiles) {
  std::unique_ptr<SystemInfo> info = CreateLinuxSystemInfo(root_.string());
  CpuTimes times;
  EXPECT_FALSE(info->GetCpuTimes(&times));
  uint64_t total = 0;
  uint64_t available = 0;
  EXPECT_FALSE(info->GetMemoryStatus(&total, &available));
  std::string model;
  int error = 0;
  EXPECT_FALSE(info->GetMachineModel(&model, &error));
  EXPECT_NE(error, 0);
  EXPECT_EQ(info->HypervisorPresent(), ProbeAnswer::kFailed);
  EXPECT_EQ(info->VerifyExecutableSigner((root_ / "missing").string()).executable_sha256, "");

  Write("proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme sse2\n");
  Write("proc/stat", "intr 1 2 3\n");
  Write("proc/meminfo", "MemTotal:       16000000 kB\n");
  EXPECT_EQ(info->HypervisorPresent(), ProbeAnswer::kNo);
  EXPECT_FALSE(info->GetCpuTimes(&times));
  EXPECT_FALSE(info->GetMemoryStatus(&total, &available));
}

TEST(SystemInfoTest, ThisMachine) {
  SystemInfo& info = SystemInfo::Default();
  EXPECT_EQ(info.PlatformName(), "Linux");
  EXPECT_FALSE(info.GetOsVersion().is_windows);
  EXPECT_GE(info.GetOsVersion().major, 3u);
  CpuTimes times;
  ASSERT_TRUE(info.GetCpuTimes(&times));
  EXPECT_GT(times.total, times.busy);
  std::string name;
  EXPECT_EQ(info.GetHostName(&name), 0);
  EXPECT_FALSE(name.empty());
  std::string path;
  ASSERT_TRUE(info.GetExecutablePath(&path));
  EXPECT_EQ(info.VerifyExecutableSigner(path).executable_sha256.size(), 64u);
}

}  // namespace
}  // namespace platform
