#include "proxyproto/networkchoice.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "packetfiltering/addressbytes.h"
#include "packetfiltering/localproxyfilter.h"
#include "packetfiltering/packetinformation.h"
#include "proxyproto/proxycontroller.h"

namespace proxyproto {
namespace {

using kelvaron::NetworkData;

NetworkData Network(const std::string& guid, const std::string& address, int prefix, int priority = 0,
                    const std::string& isp = "") {
  NetworkData network;
  network.guid = guid;
  rtc::IPFromString(address, &network.local_address);
  network.prefix_length = prefix;
  network.priority = priority;
  network.isp = isp;
  return network;
}

rtc::SocketAddress To(const std::string& address, int port = 443) {
  rtc::IPAddress ip;
  rtc::IPFromString(address, &ip);
  return rtc::SocketAddress(ip, port);
}

class RecordingObserver : public NetworkChoiceObserver {
 public:
  void OnQualityChanged(const std::string& guid, int level) override { qualities.push_back(guid); }
  void OnBestNetworkChanged(int mode, const NetworkData& last, const NetworkData& best, int reason,
                            const NetworkQuality&, const NetworkQuality&) override {
    best_changes.push_back(best.guid);
  }
  void ResetFlowsOnNetwork(const std::string& guid) override { resets.push_back(guid); }
  std::vector<std::string> qualities, best_changes, resets;
};

class NetworkChoiceTest : public ::testing::Test {
 protected:
  NetworkChoiceTest() {
    resetNetworkChoiceForTesting();
    setNetworkChoiceObserver(&observer_);
  }
  ~NetworkChoiceTest() override { resetNetworkChoiceForTesting(); }

  void Networks(const std::vector<NetworkData>& networks) {
    std::vector<std::string> removed;
    setNetworks(networks, &removed);
  }
  std::string Choose(const std::string& destination = "203.0.113.10") {
    return getNetworkForDestination(To(destination), false).guid;
  }

  RecordingObserver observer_;
};

TEST_F(NetworkChoiceTest, NothingToChooseFrom) {
  EXPECT_EQ(getBestNetwork(false).guid, "");
  EXPECT_EQ(getNetworksInUse(To("203.0.113.1").ipaddr()), std::set<std::string>{""});
  for (int mode : {1, 2}) {
    setRoutingMode(mode);
    EXPECT_EQ(Choose(), "");
  }
}

TEST_F(NetworkChoiceTest, SingleModeTakesOnlyLocalCaptiveOrDefault) {
  Networks({Network("wifi", "192.168.1.5", 24), Network("cell", "2001:db8:1::5", 64)});
  setDefaultInterface("cell");
  EXPECT_EQ(Choose("203.0.113.10"), "");  // the default has no IPv4 address
  EXPECT_EQ(Choose("192.168.1.77"), "wifi");
  EXPECT_EQ(Choose("2001:db8:2::1"), "cell");
  setCaptiveInterface("wifi");
  EXPECT_EQ(Choose("203.0.113.10"), "wifi");
}

TEST_F(NetworkChoiceTest, RoundRobinAlternatesWithinTheBestBucket) {
  setRoutingMode(2);
  Networks({Network("a", "10.0.1.2", 24, 0), Network("b", "10.0.2.2", 24, 0), Network("c", "10.0.3.2", 24, 1)});
  for (const char* guid : {"a", "b", "c"}) setNetworkQuality(guid, kStable);
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(Choose());
  // The rotation is shared with every other choice (the best network's
  // too), so only the alternation is fixed, not where it starts.
  EXPECT_NE(picks[0], picks[1]);
  EXPECT_EQ(picks[0], picks[2]);
  EXPECT_EQ(picks[1], picks[3]);
  EXPECT_EQ(std::set<std::string>(picks.begin(), picks.end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(getNetworksInUse(To("203.0.113.1").ipaddr()), (std::set<std::string>{"a", "b"}));
  setNetworkQuality("a", kFailing);
  setNetworkQuality("b", kFailed);
  EXPECT_EQ(Choose(), "c");

  // Only Failing and Failed networks: the Failing ones are candidates.
  setNetworkQuality("c", kFailed);
  EXPECT_EQ(Choose(), "a");
  // All Failed: no round-robin choice; the first network of the family.
  setNetworkQuality("a", kFailed);
  EXPECT_EQ(Choose(), "a");
  setDefaultInterface("b");
  EXPECT_EQ(Choose(), "b");
}

TEST_F(NetworkChoiceTest, PreferLatencyTakesTheFastestMeasuredNetwork) {
  setRoutingMode(2);
  Networks({Network("a", "10.0.1.2", 24), Network("b", "10.0.2.2", 24), Network("c", "10.0.3.2", 24)});
  setNetworkLatency("a", 0);  // not measured: after every measured one
  setNetworkLatency("b", 40);
  setNetworkLatency("c", 15);
  EXPECT_EQ(getNetworkForDestination(To("203.0.113.53", 53), true).guid, "c");
}

TEST_F(NetworkChoiceTest, FailoverMovesAndClosesTheFlowsOfTheLostNetwork) {
  setRoutingMode(1);
  Networks({Network("a", "10.0.1.2", 24, 0), Network("b", "10.0.2.2", 24, 5)});
  setNetworkQuality("a", kFailing);
  setNetworkQuality("b", kStable);
  EXPECT_EQ(Choose(), "b");
  observer_.resets.clear();
  setNetworkQuality("b", kFailed);
  EXPECT_EQ(Choose(), "a");
  EXPECT_EQ(observer_.resets, std::vector<std::string>{"b"});
  EXPECT_EQ(observer_.best_changes.back(), "a");

  // The same level again changes and reports nothing.
  observer_.qualities.clear();
  setNetworkQuality("b", kFailed);
  EXPECT_TRUE(observer_.qualities.empty());
}

TEST_F(NetworkChoiceTest, SubnetsAndMappingRulesDecideFirst) {
  setRoutingMode(1);
  Networks({Network("a", "10.0.0.2", 16), Network("b", "10.0.1.2", 24, 0, "Fibre"), Network("c", "10.0.9.2", 24)});
  EXPECT_EQ(Choose("10.0.1.50"), "a");  // the first network whose subnet holds it
  EXPECT_TRUE(isLocalDestination(To("10.0.1.50").ipaddr()));
  EXPECT_FALSE(isLocalDestination(To("203.0.113.9").ipaddr()));

  NetworkData pattern;
  pattern.isp = "Fibre";
  addCustomMappingRule(To("203.0.113.9").ipaddr(), pattern);
  addCustomMappingRule(To("203.0.113.9").ipaddr(), pattern);
  EXPECT_EQ(Choose("203.0.113.9"), "b");
  EXPECT_TRUE(isLocalDestination(To("203.0.113.9").ipaddr()));
  // Outside single mode a Failed network is passed over.
  setNetworkQuality("b", kFailed);
  EXPECT_NE(Choose("203.0.113.9"), "b");
}

TEST_F(NetworkChoiceTest, ReplacedNetworksAreReportedRemoved) {
  Networks({Network("a", "10.0.1.2", 24), Network("b", "10.0.2.2", 24), Network("c", "10.0.3.2", 24)});
  std::vector<std::string> removed;
  setNetworks({Network("a", "10.0.1.2", 24), Network("b", "10.0.2.3", 24)}, &removed);
  EXPECT_EQ(removed, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(isUsableNetwork("a"));
  EXPECT_FALSE(isUsableNetwork("c"));
  setNetworks({Network("a", "10.0.1.2", 24, 100)}, &removed);
  EXPECT_FALSE(isUsableNetwork("a"));
}

TEST_F(NetworkChoiceTest, LocalNetworksAdapterRecordsProviderRules) {
  Networks({Network("a", "10.0.1.2", 24), Network("b", "10.0.2.2", 24, 0, "Cell")});
  NetworkChoiceLocalNetworks networks;
  networks.AddCustomMappingRule(To("203.0.113.7").ipaddr(), "Cell");
  EXPECT_TRUE(networks.IsLocalDestination(To("203.0.113.7").ipaddr()));
  EXPECT_EQ(Choose("203.0.113.7"), "b");
}

// The local-proxy filter asks the network choice, fed with the proxy's
// networks, which private destinations lie on them, and tells it which
// provider the watch list prefers for a service's addresses.
TEST_F(NetworkChoiceTest, TheLocalProxyFilterSeesTheProxysNetworks) {
  using kelvaron::packetfiltering::LocalProxyFilter;
  Networks({Network("a", "192.168.7.2", 24), Network("b", "10.0.2.2", 24, 0, "Fibre")});
  NetworkChoiceLocalNetworks networks;
  LocalProxyFilter filter;
  Json::Value settings(Json::objectValue);
  settings["matchMode"] = "allowlist";
  settings["proxy_private_ip"] = true;
  filter.SetSettings(settings, Json::Value(Json::arrayValue));
  auto proxied = [&](const char* address) {
    kelvaron::packetfiltering::PacketInformation info;
    info.ipVersion = 4;
    info.protocol = 6;
    kelvaron::packetfiltering::IPAddressToBytes(To(address).ipaddr(), info.remoteAddress.data());
    return filter.ShouldProxy(info, LocalProxyFilter::kProxyModeFiltered);
  };
  // Without the choice no network is local.
  EXPECT_FALSE(proxied("192.168.7.40"));
  filter.SetLocalNetworks(&networks);
  EXPECT_TRUE(proxied("192.168.7.40"));
  EXPECT_FALSE(proxied("192.168.8.40")) << "private, but on none of the proxy's networks";
  // A network the proxy no longer has is no longer local.
  Networks({Network("b", "10.0.2.2", 24, 0, "Fibre")});
  EXPECT_FALSE(proxied("192.168.7.40"));
  EXPECT_TRUE(proxied("10.0.2.9"));

  settings["watchlist_enabled"] = true;
  settings["domain_watchlist"][0]["enabled"] = true;
  settings["domain_watchlist"][0]["title"] = "Video";
  settings["domain_watchlist"][0]["proxiedDomains"][0] = "example.org";
  settings["domain_watchlist"][0]["preferredIsps"][0] = "Fibre";
  settings["domain_watchlist"][0]["ipCache"]["www.example.org"] = "203.0.113.20";
  filter.SetSettings(settings, Json::Value(Json::arrayValue));
  Networks({Network("a", "192.168.7.2", 24), Network("b", "10.0.2.2", 24, 0, "Fibre")});
  EXPECT_EQ(Choose("203.0.113.20"), "b");
  filter.SetLocalNetworks(nullptr);
}

}  // namespace
}  // namespace proxyproto
