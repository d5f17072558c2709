/*
 * Covers the text, address and type rules of Network, then what a candidate's texts reveal and
 * which fields its two comparisons look at. The network tests read state back through getters and
 * count signals with a small slot class.
 */
#include "rtc/network.h"

#include <gtest/gtest.h>

#include "rtc/candidate.h"
#include "rtc/transport_test_util.h"

namespace rtc {
namespace {

// Deriving from has_slots lets the signal connect to this object and drop the connection when it
// is destroyed.
class TypeChanges : public sigslot::has_slots<> {
 public:
  void OnTypeChanged(const Network*) { ++count; }
  int count = 0;
};

TEST(NetworkTest, KeyTextAndBestIp) {
  Network network("Wi-Fi 2 (home)", "Intel Wireless", Ip("192.168.1.0"), 24, ADAPTER_TYPE_WIFI);
  EXPECT_EQ("Wi-Fi 2 (home)%192.168.1.0/24", network.key());
  network.set_id(7);
  // The key keeps the full name, but this text stops at the first space, giving "Wi-Fi".
  EXPECT_EQ("Net[Wi-Fi:192.168.1.0/24:Wifi:id=7]", network.ToString());
  EXPECT_TRUE(network.GetBestIP().IsNil());
  EXPECT_TRUE(network.SetIPs({InterfaceAddress(Ip("192.168.1.20")), InterfaceAddress(Ip("192.168.1.21"))}));
  // The same list in the same order again, so nothing changed.
  EXPECT_FALSE(network.SetIPs({InterfaceAddress(Ip("192.168.1.20")), InterfaceAddress(Ip("192.168.1.21"))}));
  EXPECT_EQ(Ip("192.168.1.20"), network.GetBestIP());
}

TEST(NetworkTest, TypeSetterSignalsRealChangesAndDropsTheVpnUnderlay) {
  Network network("tun0", "VPN", Ip("10.8.0.0"), 24, ADAPTER_TYPE_VPN);
  TypeChanges changes;
  network.SignalTypeChanged.connect(&changes, &TypeChanges::OnTypeChanged);
  network.set_underlying_type_for_vpn(ADAPTER_TYPE_CELLULAR);
  EXPECT_EQ("Net[tun0:10.8.0.0/24:VPN/Cellular:id=0]", network.ToString());
  // Storing the current type returns early and must not signal.
  network.set_type(ADAPTER_TYPE_VPN);
  EXPECT_EQ(0, changes.count);
  network.set_type(ADAPTER_TYPE_ETHERNET);
  EXPECT_EQ(1, changes.count);
  EXPECT_EQ(ADAPTER_TYPE_UNKNOWN, network.underlying_type_for_vpn());
  // Set while the type is still Ethernet; the setter accepts it whatever the type is.
  network.set_underlying_type_for_vpn(ADAPTER_TYPE_WIFI);
  network.set_type(ADAPTER_TYPE_VPN);  // becoming VPN keeps the underlay
  EXPECT_EQ(2, changes.count);
  EXPECT_EQ(ADAPTER_TYPE_WIFI, network.underlying_type_for_vpn());
}

TEST(CandidateTest, TextNeverShowsThePassword) {
  cricket::Candidate candidate;
  candidate.set_protocol("https");
  candidate.set_address(SocketAddress(Ip("203.0.113.5"), 443));
  candidate.set_username("user");
  candidate.set_password("s3cr3tpw");
  candidate.set_type("local");
  EXPECT_EQ(std::string::npos, candidate.ToString().find("s3cr3tpw"));
  EXPECT_NE(std::string::npos, candidate.ToString().find("203.0.113.5:443"));
  // ToString may show the address, while ToSensitiveString must hide it.
  EXPECT_EQ(std::string::npos, candidate.ToSensitiveString().find("203.0.113.5"));

  cricket::Candidate copy = candidate;
  // Priority separates the two comparisons: it makes the candidates unequal but still equivalent.
  // The password below breaks equivalence as well.
  copy.set_priority(1);
  EXPECT_TRUE(copy.IsEquivalent(candidate));
  EXPECT_NE(copy, candidate);
  copy.set_password("other");
  EXPECT_FALSE(copy.IsEquivalent(candidate));
}

}  // namespace
}  // namespace rtc
