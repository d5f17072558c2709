#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/controller/kelvaron_reports.h"
#include "app/controller/messagedata.h"
#include "platform/fake_iphelper.h"
#include "proxyproto/proxycontroller.h"
#include "route/routemanager.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/connectionsessionstats.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkdetails.h"

namespace kelvaron {
namespace {

using testing_harness::ControllerHarness;

Json::Value Parse(const std::string& text) { return testing_util::ParseJsonText(text); }

TEST(NetworksReportTest, MergesAddressesAndConnectionsPerNetwork) {
  const Json::Value entries = Parse(R"([
      {"guid":"{E}","ip":"10.0.0.2","name":"eth0"},
      {"guid":"{W}","ip":"192.168.1.5","name":"wlan0","sleeping":true},
      {"guid":"{E}","ip":"fd00::2","name":"eth0"},
      {"guid":"{Q}","ip":"10.1.0.2","name":"idle"}])");
  const Json::Value connections = Parse(R"([
      {"guid":"{E}","cnnct":false,"localIp":"10.0.0.2","privateIp":"p1","protocol":"udp","numConns":1},
      {"guid":"{E}","cnnct":true,"localIp":"fd00::2","privateIp":"p2","protocol":"tcp","numConns":2},
      {"guid":"{GONE}","cnnct":true}])");

  struct Case {
    bool tunnel_up;
    int wifi_state;  // a sleeping network counts as connected only while the tunnel is up
  } cases[] = {{true, 2}, {false, 0}};
  for (const Case& c : cases) {
    const Json::Value report = BuildNetworksReport(entries, connections, c.tunnel_up, nullptr);
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0]["ipList"], Parse(R"(["10.0.0.2","fd00::2"])"));
    EXPECT_EQ(report[0]["connectionState"], 2);
    EXPECT_EQ(report[0]["tunnelStateList"], Parse(R"([
        {"localIp":"10.0.0.2","privateIp":"p1","connectionState":1,"protocol":"udp","numConns":1},
        {"localIp":"fd00::2","privateIp":"p2","connectionState":2,"protocol":"tcp","numConns":2}])"));
    EXPECT_EQ(report[1]["connectionState"], c.wifi_state) << c.tunnel_up;
    EXPECT_EQ(report[1]["tunnelStateList"], Json::Value(Json::arrayValue));
    EXPECT_EQ(report[2]["connectionState"], 0);
  }
  EXPECT_EQ(BuildNetworksReport(Json::Value(Json::arrayValue), connections, true, nullptr),
            Json::Value(Json::arrayValue));
}

TEST(NetworksReportTest, SharedNetworksAreNamedAfterThePeer) {
  const std::map<std::string, std::string> peers = {{"peer1", "Anna's laptop"}};
  auto peer_name = [&peers](const std::string& id) {
    auto found = peers.find(id);
    return found == peers.end() ? std::string() : found->second;
  };
  struct Case {
    const char* guid;
    const char* name;
    const char* shown;
  } cases[] = {
      {"peer1/{E}", "eth0", "eth0 Anna's laptop"},
      {"peer1/{E}", "", "Anna's laptop"},
      {"peer1\\{E}", "eth0", "Anna's laptop"},
      {"combined\\peer1", "All", "All"},
      {"stranger/{E}", "eth0", "eth0"},  // no stored name: kept
      {"{E}", "eth0", "eth0"},
  };
  for (const Case& c : cases) {
    Json::Value entries(Json::arrayValue);
    Json::Value& entry = entries.append(Json::Value(Json::objectValue));
    entry["guid"] = c.guid;
    entry["name"] = c.name;
    const Json::Value report = BuildNetworksReport(entries, Json::Value(Json::arrayValue), false, peer_name);
    EXPECT_EQ(report[0]["name"], c.shown) << c.guid << " " << c.name;
  }
}

class StatusReportsTest : public ::testing::Test {
 protected:
  Json::Value Last(const std::string& name) {
    std::vector<testing_harness::ApiEvent> events = harness_.EventsNamed(name);
    return events.empty() ? Json::Value() : events.back().payload;
  }

  testing_support::LogCapture log_;
  ControllerHarness harness_;
};

TEST_F(StatusReportsTest, ConnectionStatisticsAndTheirHistory) {
  harness_.Start();
  harness_.PostFromApi(MSG_REQUEST_CONNECTION_STATS);
  harness_.PostFromApi(MSG_REQUEST_HISTORIC_CONNECTION_STATS, new ValueMessageData(uint64_t{0}));
  harness_.RunPending();
  // Before the first statistics tick.
  EXPECT_EQ(Last("report_connection_stats"), Json::Value(Json::objectValue));
  EXPECT_EQ(Last("report_historic_connection_stats"), Json::Value(Json::arrayValue));

  ConnectionStatsHistory& history = harness_.controller()->connection_stats();
  for (int time : {100, 200, 300}) {
    Json::Value report(Json::objectValue);
    report["time"] = time;
    report["numActive"] = 1;
    history.Store(report);
  }
  struct Case {
    uint64_t since;
    const char* times;
  } cases[] = {
      {0, "[100,200,300]"},
      {150, "[200,300]"},
      {5000, "[300]"},  // the newest in any case
  };
  for (const Case& c : cases) {
    harness_.PostFromApi(MSG_REQUEST_HISTORIC_CONNECTION_STATS, new ValueMessageData(c.since));
    harness_.RunPending();
    Json::Value times(Json::arrayValue);
    for (const Json::Value& entry : Last("report_historic_connection_stats")) times.append(entry["time"]);
    EXPECT_EQ(times, Parse(c.times)) << c.since;
  }
  harness_.PostFromApi(MSG_REQUEST_CONNECTION_STATS);
  harness_.RunPending();
  EXPECT_EQ(Last("report_connection_stats"), Parse(R"({"time":300,"numActive":1})"));

  // The history keeps the newest ticks only.
  for (size_t i = 0; i < ConnectionStatsHistory::kMaxEntries; ++i) history.Store(Json::Value(Json::objectValue));
  EXPECT_EQ(history.History().size(), ConnectionStatsHistory::kMaxEntries);
}

TEST_F(StatusReportsTest, NetworksDebugAndStreamingReports) {
  harness_.Start();
  OverlimitNotice notice;
  notice.guid = "{E}";
  notice.name = "eth0";
  notice.overlimit_rate = 500;
  notice.usage.monthly_usage = 1000;
  harness_.controller()->overlimit_notices().push_back(notice);

  harness_.PostFromApi(MSG_REQUEST_NETWORKS);
  harness_.PostFromApi(MSG_REQUEST_DEBUG_STATS);
  harness_.PostFromApi(MSG_REQUEST_STREAMING_STATS);
  harness_.PostFromApi(MSG_CLEAR_STREAMING_STATS);
  harness_.RunPending();
  harness_.Advance(200);  // past the networks report's debounce

  EXPECT_EQ(Last("report_networks"), Json::Value(Json::arrayValue));
  // A pending overlimit notice goes out again with every networks request.
  const Json::Value overlimit = Last("report_network_overlimit");
  EXPECT_EQ(overlimit["guid"], "{E}");
  EXPECT_EQ(overlimit["overlimitRate"].asUInt(), 500u);
  EXPECT_EQ(overlimit["usage"]["usage"].asUInt64(), 1000u);

  const Json::Value debug = Last("report_debug_stats");
  for (const char* member : {"tunnel", "packet_pool", "packet_handler", "dscp", "tun"}) {
    EXPECT_TRUE(debug.isMember(member)) << member;
  }
  EXPECT_EQ(harness_.EventsNamed("report_streaming_stats").size(), 2u);
}

TEST_F(StatusReportsTest, UsageChangesQueueOneNetworksReportWhileTheViewIsOpen) {
  harness_.Start();
  Kelvaron* controller = harness_.controller();
  controller->UpdateNetworkUsage();
  harness_.Advance(200);
  EXPECT_TRUE(harness_.EventsNamed("report_networks").empty());

  harness_.PostFromApi(MSG_STAT_SUBSCRIBE, new StatSubscribeMessageData(true, Json::Value(Json::arrayValue)));
  harness_.RunPending();
  harness_.Advance(200);
  // Opening the view sends the networks and the account data.
  EXPECT_EQ(harness_.EventsNamed("report_networks").size(), 1u);
  EXPECT_EQ(harness_.EventsNamed("report_accounting_data").size(), 1u);

  harness_.TakeEvents();
  for (int i = 0; i < 3; ++i) controller->UpdateNetworkUsage();
  harness_.RunPending();
  harness_.Advance(200);
  EXPECT_EQ(harness_.EventsNamed("report_networks").size(), 1u);
}

// A running proxy layer that proxies over "eth-1" and has moved some
// packets.
class RunningProxy : public proxyproto::ProxyController {
 public:
  void appendNetworkStats(Json::Value* connections) override {
    connections->append(Parse(R"({"cnnct":true,"guid":"eth-1","key":"eth-1%proxy","protocol":"proxy",
        "privateIp":"10.0.1.2","sndBps":800})"));
  }
  void appendPacketCounters(Json::Value* tunnel) override {
    (*tunnel)["proxyPacketsSent"] = packets_;
    packets_ = 0;  // the totals restart with every period
  }

 private:
  int packets_ = 12;
};

class ProxyStatsTest : public StatusReportsTest {
 protected:
  void TearDown() override {
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    RouteManager::SetIpHelperForTesting(nullptr);
    RouteManager::ResetForTesting();
  }
  // The manager reports only networks with a default gateway.
  void AddNetworkWithGateway(const char* guid, const char* address, int index) {
    rtc::IPAddress ip, gateway;
    ASSERT_TRUE(rtc::IPFromString(address, &ip));
    ASSERT_TRUE(rtc::IPFromString("10.0.1.1", &gateway));
    routes_.routes.push_back({rtc::IPAddress(0u), 0, gateway, index, 0, /*boot=*/3});
    RouteManager::SetIpHelperForTesting(&routes_);
    UpdateDefaultRoutes();
    auto network = std::make_shared<KelvaronNetwork>(guid, guid, guid, ip, 24, rtc::ADAPTER_TYPE_ETHERNET);
    network->AddIP(rtc::InterfaceAddress(ip));
    network->set_interface_index(index);
    harness_.controller()->network_manager()->AddNetwork(network);
    harness_.RunPending();
  }

  platform::FakeIpHelper routes_;
};

TEST_F(ProxyStatsTest, ProxyEntriesJoinTheStatisticsReports) {
  harness_.Start();
  proxyproto::ProxyController::SetInstanceForTesting(std::make_shared<RunningProxy>());
  Kelvaron* controller = harness_.controller();
  AddNetworkWithGateway("eth-1", "10.0.1.2", 3);

  // The networks report shows the proxy's use of a network only while the
  // session is up.
  struct Case {
    KelvaronState state;
    int connection_state;
    unsigned proxy_entries;
  } cases[] = {{LOGGED_IN, 0, 0}, {CONNECTED, 2, 1}, {OVERLIMIT, 2, 1}};
  for (const Case& c : cases) {
    controller->UpdateCurrentState(c.state);
    harness_.TakeEvents();
    harness_.PostFromApi(MSG_REQUEST_NETWORKS);
    harness_.RunPending();
    harness_.Advance(200);
    const Json::Value report = Last("report_networks");
    ASSERT_EQ(report.size(), 1u) << c.state;
    EXPECT_EQ(report[0]["connectionState"], c.connection_state) << c.state;
    ASSERT_EQ(report[0]["tunnelStateList"].size(), c.proxy_entries) << c.state;
    if (c.proxy_entries) {
      EXPECT_EQ(report[0]["tunnelStateList"][0], Parse(R"({"localIp":null,"privateIp":"10.0.1.2",
          "connectionState":2,"protocol":"proxy","numConns":null})"));
    }
  }

  // The connection report lists the proxy's entries after the tunnel's own.
  controller->channel()->SignalStatesUpdated();
  harness_.PostFromApi(MSG_REQUEST_CONNECTION_STATS);
  harness_.RunPending();
  const Json::Value connections = Last("report_connection_stats")["connections"];
  ASSERT_GE(connections.size(), 2u);
  EXPECT_EQ(connections[connections.size() - 2]["key"], "kelvaron");
  EXPECT_EQ(connections[connections.size() - 1]["key"], "eth-1%proxy");

  // Each period's tunnel entry carries the proxy's totals of that period.
  controller->channel()->RecordConnectTime();
  ConnectionSessionStats* stats = controller->network_manager()->GetConnectionSessionStats();
  NetworkDetails details;
  details.type_name = "Ethernet";
  details.interface_name = "eth-1";
  details.protocol = "udp";
  details.best_address = rtc::IPAddress(0x0A000102u);
  for (int period = 0; period < 2; ++period) {
    const int id = stats->RegisterConnection(details);
    stats->MarkOpened(id);
    stats->ConnectionStarted(id);
    stats->AddTransferCounts(id, 1000, 2000, 900, 1800, 10, 20, 0, 0, 0, 0);
    harness_.Advance(1000);
    stats->FlushPeriod(true);
    harness_.RunPending();
  }
  const Json::Value tunnels = controller->GetTunnelStatsReport();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0]["proxyPacketsSent"], 12);
  EXPECT_EQ(tunnels[1]["proxyPacketsSent"], 0);
}

}  // namespace
}  // namespace kelvaron
