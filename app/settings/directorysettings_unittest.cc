/*
 * Checks the built-in directory defaults, the address texts, the logging switch and the order in
 * which the adapter's settings are re-applied.
 */
#include "app/settings/directorysettings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvaron {
namespace {

TEST(DirectorySettingsTest, DefaultsNameThreeServersWithAnAddressEach) {
  const Json::Value settings = BuildDefaultDirectorySettings();
  EXPECT_EQ(settings.size(), 5u);
  ASSERT_EQ(settings["directory_urls"].size(), 3u);
  ASSERT_EQ(settings["directory_ips"].size(), 3u);
  // The single-valued members repeat entries of the lists, the first server here and the third
  // below, so reordering the servers changes both.
  EXPECT_EQ(settings["directory_urls"][0], settings["directory_url"]);
  EXPECT_EQ(settings["directory_urls"][2], settings["direct_directory"]);
  EXPECT_EQ(settings["directory_ips"][2], settings["direct_directory_ip"]);
  for (const Json::Value& ip : settings["directory_ips"]) {
    in_addr parsed;
    // inet_pton returns 1 only for a well-formed dotted address.
    EXPECT_EQ(inet_pton(AF_INET, ip.asCString(), &parsed), 1) << ip;
  }
}

TEST(DirectorySettingsTest, AddressTexts) {
  EXPECT_EQ(Ipv4ToString(htonl(0x7f000001)), "127.0.0.1");
  const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Ipv6ToString(loopback), "::1");

  EXPECT_FALSE(IsDnsCacheDebugLogging());
  SetDnsCacheDebugLogging(true);
  EXPECT_TRUE(IsDnsCacheDebugLogging());
  // The flag is static and would otherwise stay on for later tests in this process.
  SetDnsCacheDebugLogging(false);
}

// Takes the adapter manager's place through the template parameter and records the order of calls.
struct RecordingTunManager {
  void refreshIPLeakFilter() { calls.push_back("leak filter"); }
  void UpdateDnsFirewall() { calls.push_back("dns firewall"); }
  void ReapplyMtu() { calls.push_back("mtu"); }
  std::vector<std::string> calls;
};

TEST(DirectorySettingsTest, ReapplyTunSettingsInOrder) {
  // An empty pointer must return before the first call.
  ReapplyTunSettings(std::shared_ptr<RecordingTunManager>());
  auto manager = std::make_shared<RecordingTunManager>();
  ReapplyTunSettings(manager);
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"leak filter", "dns firewall", "mtu"}));
}

}  // namespace
}  // namespace kelvaron
