// The service's network monitor with its statistics database, driving a
// tunnel channel over two real links (veth pairs into a second namespace
// where the test tunnel server listens): what the user's priorities and
// data limits do to the tunnel's traffic.

#include <gtest/gtest.h>

#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/stats/kelvarondb.h"
#include "app/stats/networkrecords.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "rtc/fake_clock.h"
#include "tests/peers/tunnelpeer.h"
#include "tests/support/netns.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/channeltestutil.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

using testpeers::TunnelPeer;

int64_t LocalNoon(int year, int month, int day) { return testing_util::LocalTime(year, month, day); }

class NetworkPolicyNetnsTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  NetworkPolicyNetnsTest() : driver_(&clock_) {}

  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    client_ = std::make_unique<testing::ScopedNetns>("policy");
    server_ = std::make_unique<testing::ScopedNetns>("policysrv", false);
    ASSERT_TRUE(client_->ok() && server_->ok());
    // Two links, each a subnet of its own with the server's end as the
    // gateway; the server's address sits behind both.
    for (int i : {0, 1}) {
      const std::string lan = "lan" + std::to_string(i);
      const std::string subnet = "10.2" + std::to_string(i) + ".0.";
      Run(*client_, {"ip", "link", "add", lan, "type", "veth", "peer", "name", lan + "p", "netns", server_->name()});
      Run(*client_, {"ip", "addr", "add", subnet + "2/24", "dev", lan});
      Run(*client_, {"ip", "link", "set", lan, "up"});
      Run(*client_, {"ip", "route", "add", "default", "via", subnet + "1", "dev", lan, "metric",
                     std::to_string(100 + i)});
      Run(*server_, {"ip", "addr", "add", subnet + "1/24", "dev", lan + "p"});
      Run(*server_, {"ip", "link", "set", lan + "p", "up"});
    }
    Run(*server_, {"ip", "link", "set", "lo", "up"});
    Run(*server_, {"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"});

    SetChannelSettingsAccess([this](const std::string& section, bool, const std::function<void(Json::Value&)>& use) {
      use(section == "connection_settings" ? env_.settings : sections_[section]);
    });
    KelvaronDb::SetNowForTesting(LocalNoon(2026, 12, 14));
    // As the service opens it: the connections' byte counts reach it.
    KelvaronDb::CreateInstance(PathName(folder_.path() + "/", "sql.db"), PathName());
    db_ = KelvaronDb::GetInstance();

    TunnelPeer::Options options;
    options.key = kTestKey;
    options.distinct_link_ids = true;
    options.acknowledge_data = true;
    options.bind_address = "10.99.0.1";
    server_->Within([&] { peer_ = std::make_unique<TunnelPeer>(options); });
    ASSERT_EQ(peer_->address().ipaddr().ToString(), "10.99.0.1");

    NetworkMonitorPlatform platform = NetworkMonitorPlatform::System();
    platform.records = &records_;
    channel_ = std::make_unique<KelvaronTransportChannel>();
    channel_->SetNetworkMonitorPlatform(platform);
    channel_->Initialize(&owner_);
    manager_ = channel_->network_manager();
    channel_->AddRemoteCandidateWithToken(peer_->address(), "udp", kTestKey, 0, false, "");
    channel_->Connect();
  }

  void TearDown() override {
    if (!channel_) return;
    channel_.reset();
    Pump();
    peer_.reset();
    KelvaronDb::DestroyInstance();
    KelvaronDb::SetNowForTesting(0);
    SetChannelSettingsAccess(nullptr);
  }

  static void Run(const testing::ScopedNetns& ns, const std::vector<std::string>& argv) {
    bool ok = false;
    const std::string out = ns.Exec(argv, &ok);
    ASSERT_TRUE(ok) << out;
  }

  std::string GuidOf(const std::string& name) {
    NetworkList networks;
    manager_->GetNetworks(&networks);
    for (const auto& network : networks) {
      if (network->name() == name) return network->guid();
    }
    return "";
  }

  // Adapter names of the links that carry a ready connection.
  std::set<std::string> Carrying() {
    std::set<std::string> names;
    for (const auto& c : channel_->connections()) {
      if (c->IsReady() && c->GetRemoteId() != 0) names.insert(c->network()->name());
    }
    return names;
  }
  bool WaitForLinks(const std::set<std::string>& names) {
    return driver_.RunUntil([&] { return Carrying() == names && channel_->connections().size() == names.size(); },
                            30000);
  }

  // Adapter names of the links the server's data reached the client on,
  // and of those the client's data reached the server on, for |count|
  // packets each way.
  std::set<std::string> Exchange(int count) {
    std::map<size_t, std::string> link_names;
    for (const auto& c : channel_->connections()) {
      for (size_t i = 0; i < peer_->num_links(); ++i) {
        if (peer_->LinkId(i) == c->GetRemoteId()) link_names[i] = c->network()->name();
      }
    }
    const size_t seen = peer_->received().size();
    for (int i = 0; i < count; ++i) {
      for (const auto& [index, name] : link_names) {
        peer_->SendTunnelData(index, 9, static_cast<uint16_t>(seq_++), std::string(400, 'd'));
      }
      PacketRef packet(PacketPoolManager::Instance().GetPacket(1400));
      packet->SetPayloadLength(1000);
      packet->SetFlow(5);
      packet->SetSeqNum(static_cast<uint16_t>(seq_++));
      channel_->SendPacket(packet.get());
      driver_.Run(20);
    }
    driver_.Run(500);
    std::set<std::string> names;
    for (size_t i = seen; i < peer_->received().size(); ++i) {
      const TunnelPeer::Received& r = peer_->received()[i];
      if (!r.in_band()) names.insert(link_names.count(r.link) ? link_names[r.link] : "?");
    }
    return names;
  }

  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  ClockDriver driver_;
  std::map<std::string, Json::Value> sections_;
  TestChannelOwner owner_;
  testing_support::LogCapture log_;
  std::unique_ptr<testing::ScopedNetns> client_;
  std::unique_ptr<testing::ScopedNetns> server_;
  testing_util::ScopedTempFolder folder_;
  DatabaseNetworkRecords records_;
  KelvaronDb* db_ = nullptr;
  std::unique_ptr<TunnelPeer> peer_;
  std::unique_ptr<KelvaronTransportChannel> channel_;
  KelvaronNetworkManager* manager_ = nullptr;
  int seq_ = 1;
};

TEST_F(NetworkPolicyNetnsTest, PrioritiesAndDataLimitsDecideWhichLinksCarryTheTunnel) {
  ASSERT_TRUE(WaitForLinks({"lan0", "lan1"})) << log_.text();
  const std::string lan0 = GuidOf("lan0");
  const std::string lan1 = GuidOf("lan1");
  ASSERT_FALSE(lan0.empty());
  ASSERT_FALSE(lan1.empty());

  // The lowest priority: the link carries nothing while the other works.
  manager_->SetNetworkPriority(lan1, NEVER);
  ASSERT_TRUE(WaitForLinks({"lan0"})) << log_.text();
  EXPECT_EQ(Exchange(20), std::set<std::string>{"lan0"});
  std::vector<RequestNetwork> requests;
  manager_->GetRequestNetworks(&requests, true);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, lan0);

  // The traffic counts for lan0, in the database too: a link's count is
  // settled when its connection goes.
  manager_->SetNetworkPriority(lan1, ALWAYS);
  ASSERT_TRUE(WaitForLinks({"lan0", "lan1"})) << log_.text();
  manager_->SetNetworkPriority(lan0, NEVER);
  ASSERT_TRUE(WaitForLinks({"lan1"})) << log_.text();
  EXPECT_GT(manager_->GetUsageLimit(lan0)->monthly_usage, 20000u);
  db_->FlushForTesting();
  const uint64_t carried = db_->getUsageLimitFor(lan0, 15).monthly_usage;
  ASSERT_GT(carried, 20000u);
  manager_->SetNetworkPriority(lan0, ALWAYS);
  ASSERT_TRUE(WaitForLinks({"lan0", "lan1"})) << log_.text();

  // lan0 past a monthly limit that resets on the 15th: it stops carrying,
  // lan1 takes over.
  manager_->SetNetworkLimit(lan0, 1000, 15);
  db_->FlushForTesting();
  EXPECT_TRUE(manager_->IsNetworkOverlimit(lan0));
  EXPECT_EQ(manager_->GetNetworkPriority(lan0, true), NEVER);
  ASSERT_TRUE(WaitForLinks({"lan1"})) << log_.text();
  EXPECT_EQ(Exchange(20), std::set<std::string>{"lan1"});

  // The networks report shows the usage and the limit.
  Json::Value report;
  manager_->GetNetworksJson(&report, false, false);
  bool reported = false;
  for (const Json::Value& entry : report) {
    if (entry["guid"].asString() != lan0) continue;
    reported = true;
    EXPECT_GE(entry["limits"]["usage"].asUInt64(), carried);
    EXPECT_EQ(entry["limits"]["max"].asUInt64(), 1000u);
    EXPECT_EQ(entry["limits"]["resetDay"].asInt(), 15);
    EXPECT_EQ(entry["workingPriority"].asUInt(), static_cast<unsigned>(NEVER));
  }
  EXPECT_TRUE(reported);

  // The 15th: a new month, and lan0 carries again.
  KelvaronDb::SetNowForTesting(LocalNoon(2026, 12, 15));
  ASSERT_TRUE(WaitForLinks({"lan0", "lan1"})) << log_.text();
  EXPECT_FALSE(manager_->IsNetworkOverlimit(lan0));
  EXPECT_TRUE(log_.Contains("Network " + lan0 + " overlimit changed: 1"));
}

}  // namespace
}  // namespace kelvaron
