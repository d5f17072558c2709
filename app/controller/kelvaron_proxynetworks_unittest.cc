/*
 * Runs a controller with five made-up networks and checks which of them reach the local proxy and
 * which ones sharing offers to peers. The fixture puts its own proxy controller and a fake route
 * table in place before the harness sets up, then adds the networks, each with its own default
 * route. The first test sends JSON commands and reads back the list the proxy controller holds.
 * The second changes a priority on the network manager directly and judges the outcome by log
 * lines alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "app/settings/settings.h"
#include "platform/fake_iphelper.h"
#include "proxyproto/proxycontroller.h"
#include "route/routemanager.h"
#include "tests/controller/apisession.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

// Cast to an adapter type for "share-host". Both tests expect a network of this type to be left
// out.
constexpr int kShareHost = 4096;

// The networks the local proxy may use follow the user's per-network
// choices made over the real local API; those network sharing may offer
// peers follow every change of the networks.
class ProxyNetworksTest : public testing_harness::ApiSessionTest {
 protected:
  // The proxy controller and the route helper are replaced before the base class sets up, so a
  // controller started there already finds the test's instances.
  void SetUp() override {
    proxyproto::ProxyController::SetInstanceForTesting(proxy_);
    RouteManager::SetIpHelperForTesting(&routes_);
    RouteManager::ResetForTesting();
    ApiSessionTest::SetUp();
    manager_ = harness_.controller()->network_manager();
    ASSERT_NE(manager_, nullptr);
    AddNetwork("eth-1", rtc::ADAPTER_TYPE_ETHERNET, "10.0.1.2");
    AddNetwork("wlan-1", rtc::ADAPTER_TYPE_WIFI, "192.168.2.2");
    AddNetwork("cell-1", rtc::ADAPTER_TYPE_CELLULAR, "100.64.3.2");
    AddNetwork("share-host", static_cast<rtc::AdapterType>(kShareHost), "10.0.4.2");
    AddNetwork("public-1", rtc::ADAPTER_TYPE_ETHERNET, "203.0.113.5");
    harness_.RunPending();
    // Dropping the events that the additions caused leaves each test with its own.
    harness_.TakeEvents();
  }
  void TearDown() override {
    ApiSessionTest::TearDown();
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    RouteManager::ResetForTesting();
    // routes_ is a member of this fixture, so the route manager must give up the pointer before
    // the fixture is destroyed.
    RouteManager::SetIpHelperForTesting(nullptr);
  }

  void AddNetwork(const std::string& guid, rtc::AdapterType type, const std::string& address) {
    rtc::IPAddress ip;
    rtc::IPFromString(address, &ip);
    auto network = std::make_shared<KelvaronNetwork>(guid, guid, guid, ip, 24, type);
    network->AddIP(rtc::InterfaceAddress(ip));
    // Each network has a default route of its own, so none is left out as
    // unusable.
    const int index = static_cast<int>(routes_.routes.size()) + 1;
    // The index is the number of routes so far plus one: 1 for the first network, 5 for the fifth.
    // Network and route must carry the same index to belong together.
    network->set_interface_index(index);
    platform::IpHelper::Route route;
    rtc::IPFromString("0.0.0.0", &route.destination);
    route.prefix_length = 0;
    route.next_hop = rtc::TruncateIP(ip, 24);
    route.index = index;
    routes_.routes.push_back(route);
    UpdateDefaultRoutes();
    manager_->AddNetwork(network);
  }

  std::set<std::string> ProxyGuids() {
    std::set<std::string> guids;
    for (const NetworkData& network : proxy_->getNetworks()) guids.insert(network.guid);
    return guids;
  }

  void SetLocalProxyEnabled(bool enabled) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    (*store)["local_proxy_settings_v3"]["enabled"] = enabled;
  }

  platform::FakeIpHelper routes_;
  std::shared_ptr<proxyproto::ProxyController> proxy_ = std::make_shared<proxyproto::ProxyController>();
  testing_support::LogCapture log_;
  KelvaronNetworkManager* manager_ = nullptr;
};

TEST_F(ProxyNetworksTest, ProxyTakesEveryUsableNetworkButSharedOnes) {
  SetLocalProxyEnabled(false);
  Send(R"(["set_network_priority",{"network":"eth-1","priority":100}])");
  EXPECT_EQ(ProxyGuids(), (std::set<std::string>{"wlan-1", "cell-1", "public-1"}));
  EXPECT_EQ(proxy_->getDefaultInterface(), "") << "the local proxy is off";

  Send(R"(["set_network_priority",{"network":"eth-1","priority":0}])");
  EXPECT_EQ(ProxyGuids(), (std::set<std::string>{"eth-1", "wlan-1", "cell-1", "public-1"}));

  // With the proxy on, it takes the network the system's default route
  // would take.
  SetLocalProxyEnabled(true);
  Send(R"(["set_enable_automatic_connection_priority",{"enable_automatic_priority":true}])");
  std::shared_ptr<KelvaronNetwork> best = manager_->CheckForDefaultNetwork();
  EXPECT_EQ(proxy_->getDefaultInterface(), best ? best->guid() : std::string());
  EXPECT_FALSE(log_.Contains("Clearing system DNS")) << "not connected: the system DNS stays";
}

TEST_F(ProxyNetworksTest, SharingOffersLocalNetworksOnly) {
  // SetUp's additions may have logged offers too; clearing them means a row can match only lines
  // written after the priority change.
  log_.Clear();
  manager_->SetNetworkPriority("eth-1", 100);
  harness_.RunPending();
  const struct {
    const char* guid;
    bool offered;
  } rows[] = {
      {"wlan-1", true},       // private address
      {"eth-1", false},       // set to NEVER
      {"cell-1", false},      // cellular, though in the shared range
      {"share-host", false},  // shared already
      {"public-1", false},    // reachable from anywhere
  };
  for (const auto& row : rows) {
    EXPECT_EQ(log_.Contains(std::string("updateNetworkSharingNetworks, adding peer network: ") + row.guid),
              row.offered)
        << row.guid;
  }
}

}  // namespace
}  // namespace kelvaron
