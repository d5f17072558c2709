/*
 * Exercises both kinds of resolver without touching the host's DNS. The file kind works on a
 * resolv.conf in a fresh temporary directory, which the fixture fills with known content, so a
 * restore can be compared byte for byte. The systemd-resolved kind gets a runner that records each
 * argument vector and decides success, so the exact commands and their order can be checked.
 */
#include "platform/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char dir[] = "/tmp/kvresolvXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    path_ = dir_ + "/resolv.conf";
    std::ofstream(path_) << "nameserver 192.0.2.53\nsearch example.net\n";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so both files go first. The saved copy is usually
    // gone after a restore, and a failing unlink is ignored.
    unlink(path_.c_str());
    unlink((path_ + ".kelvaron-saved").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(ResolvConfTest, SetsServersAndRestoresTheOriginal) {
  auto resolver = Resolver::CreateResolvConf(path_);
  rtc::IPAddress gateway;
  ASSERT_TRUE(rtc::IPFromString("10.202.0.1", &gateway));
  ASSERT_TRUE(resolver->SetLinkDns("kelvaron", {gateway}));
  std::string managed = Read(path_);
  EXPECT_NE(managed.find("nameserver 10.202.0.1\n"), std::string::npos);
  EXPECT_EQ(managed.find("192.0.2.53"), std::string::npos);

  // A second change keeps the first saved original.
  ASSERT_TRUE(resolver->SetLinkDns("kelvaron", {gateway, gateway}));
  // Had the second change saved the file again, this would bring back the managed content instead
  // of the original.
  ASSERT_TRUE(resolver->SetLinkDns("kelvaron", {}));
  EXPECT_EQ(Read(path_), "nameserver 192.0.2.53\nsearch example.net\n");
  // Clearing again is harmless.
  EXPECT_TRUE(resolver->SetLinkDns("kelvaron", {}));
}

TEST_F(ResolvConfTest, NextStartUndoesAnAbandonedChange) {
  rtc::IPAddress gateway;
  ASSERT_TRUE(rtc::IPFromString("10.202.0.1", &gateway));
  // The temporary resolver dies with this statement and its destructor restores nothing, so the
  // saved copy stays on disk.
  Resolver::CreateResolvConf(path_)->SetLinkDns("kelvaron", {gateway});  // the run "crashes" here
  // A new object finds the copy through the path alone.
  Resolver::CreateResolvConf(path_)->RemoveLeftovers();
  EXPECT_EQ(Read(path_), "nameserver 192.0.2.53\nsearch example.net\n");
}

// With systemd-resolved the servers become per-link settings, made by
// commands that the runner gets in order, each argument by itself.
TEST(ResolvedTest, ServersAreSetAndRevertedPerLinkThroughTheRunner) {
  std::vector<std::vector<std::string>> commands;
  auto resolver = Resolver::CreateResolved([&](const std::vector<std::string>& argv) {
    commands.push_back(argv);
    return true;
  });
  rtc::IPAddress server;
  ASSERT_TRUE(rtc::IPFromString("10.202.0.1", &server));
  EXPECT_TRUE(resolver->SetLinkDns("kelvaron", {server}));
  EXPECT_TRUE(resolver->SetLinkDns("kelvaron", {}));
  const std::vector<std::vector<std::string>> expected = {
      {"resolvectl", "dns", "kelvaron", "10.202.0.1"},
      {"resolvectl", "domain", "kelvaron", "~."},
      {"resolvectl", "default-route", "kelvaron", "yes"},
      {"resolvectl", "revert", "kelvaron"},
  };
  EXPECT_EQ(commands, expected);

  // A failed command ends the change there and says so.
  commands.clear();
  auto failing = Resolver::CreateResolved([&](const std::vector<std::string>& argv) {
    commands.push_back(argv);
    return false;
  });
  EXPECT_FALSE(failing->SetLinkDns("kelvaron", {server}));
  // The commands are chained with &&, so neither "domain" nor "default-route" follows the failed
  // "dns".
  EXPECT_EQ(commands.size(), 1u);
}

}  // namespace
}  // namespace platform
