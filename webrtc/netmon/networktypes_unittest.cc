#include "webrtc/netmon/networktypes.h"

#include <gtest/gtest.h>

#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

TEST(NetworkNameTablesTest, TypesPrioritiesModesStatesAndErrors) {
  struct TypeCase {
    int bits;
    const char* name;
    const char* key;
  };
  const TypeCase types[] = {
      {1, "Ethernet", "{{ADAPTERTYPES.Ethernet}}"},
      {2, "Wi-Fi", "{{ADAPTERTYPES.Wi-Fi}}"},
      {4, "Cellular", "{{ADAPTERTYPES.Cellular}}"},
      {8, "VPN", "{{ADAPTERTYPES.VPN}}"},
      {16, "Loopback", "{{ADAPTERTYPES.Loopback}}"},
      {1024, "Bluetooth", "{{ADAPTERTYPES.Bluetooth}}"},
      {2048, "NetworkShare Client", "{{ADAPTERTYPES.NetworkShareClient}}"},
      {4096, "NetworkShare Host", "{{ADAPTERTYPES.NetworkShareHost}}"},
      {3, "Unknown", "{{ADAPTERTYPES.Unknown}}"},
      {0, "Unknown", "{{ADAPTERTYPES.Unknown}}"},
  };
  for (const TypeCase& c : types) {
    EXPECT_EQ(AdapterTypeName(c.bits), c.name) << c.bits;
    EXPECT_EQ(AdapterTypeDisplayKey(c.bits), c.key) << c.bits;
    if (c.bits != 3) { EXPECT_EQ(AdapterTypeFromName(c.name), c.bits) << c.name; }
  }
  EXPECT_EQ(AdapterTypeFromName("wi-fi"), 0) << "names are case-sensitive";
  EXPECT_EQ(AdapterTypeFromName("NetworkShareClient"), 0);

  const std::pair<int, const char*> priorities[] = {{0, "ALWAYS"}, {1, "SECONDARY"}, {2, "BACKUP"},
                                                     {100, "NEVER"}, {-1, "NEVER"},    {200, "AUTOMATIC"}};
  for (const auto& [value, name] : priorities) EXPECT_EQ(NetworkPriorityName(value), name) << value;

  const std::pair<const char*, int> modes[] = {{"ON", 0},         {"backup_off", 1}, {"Strict_Off", 2},
                                               {"OFF", 0},        {"", 0},           {"BACKUP_OFF", 1}};
  for (const auto& [text, mode] : modes) EXPECT_EQ(DirectionalModeFromName(text), mode) << text;
  EXPECT_EQ(DirectionalModeName(2), "STRICT_OFF");
  EXPECT_EQ(DirectionalModeName(3), "UNKNOWN");
  EXPECT_TRUE(IsDirectionalModeUsable(0));
  EXPECT_TRUE(IsDirectionalModeUsable(1));
  EXPECT_FALSE(IsDirectionalModeUsable(2));
  EXPECT_FALSE(IsDirectionalModeUsable(-1));

  EXPECT_EQ(StateName(0), "LOGGED_OUT");
  EXPECT_EQ(StateName(8), "MAX");
  EXPECT_EQ(StateName(9), "") << "outside the table reads nothing";
  EXPECT_EQ(ErrorTypeName(13), "INVALID_ARGUMENT");
  EXPECT_EQ(ErrorTypeName(14), "");
}

}  // namespace
}  // namespace kelvaron
