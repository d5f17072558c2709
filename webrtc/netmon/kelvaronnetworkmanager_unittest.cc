/*
 * Drives KelvaronNetworkManager over fake adapters, routes, change notifications and Wi-Fi data,
 * with a fake clock in place of real waiting. A test fills the fake adapter list and starts the
 * manager, then edits the fakes in place, fires a notification and advances the clock until the
 * scan and the signal it schedules have run. Results are read back from the network list, the
 * counted signals, the event log and the stored settings. Settings sections and the route manager
 * are shared beyond one test, so the fixture resets them, and values to be loaded at construction
 * must be written before the manager is made.
 */
#include "webrtc/netmon/kelvaronnetworkmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_interfacechangenotifier.h"
#include "platform/fake_iphelper.h"
#include "platform/fake_networkadapters.h"
#include "platform/fake_wifiinfo.h"
#include "route/routemanager.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/eventlogtestutil.h"
#include "webrtc/netmon/networkmonitortestutil.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

using platform::NetworkAdapters;
constexpr int kEth = NetworkAdapters::kIfTypeEthernet;

// Emptied before each test. A section that a test writes has to be listed here, or its values
// would still be there when the next test builds its manager.
constexpr const char* kSections[] = {"priority_settings", "network_directional_settings", "cached_networks",
                                     "rate_limit",        "overlimit_rate_limit",         "connection_settings",
                                     "cached_dynamic_network_data", "encrypted_settings"};

// Member order matters: platform_ holds a plain pointer to adapters_, so the adapters must outlive
// manager_, which is declared after them.
class NetworkManagerTest : public ::testing::Test {
 protected:
  NetworkManagerTest() {
    for (const char* section : kSections) WriteChannelSettings(section, [](Json::Value& v) { v = Json::Value(); });
    // The fake helper goes in before the reset, so that what the route manager reads from then on
    // comes from routes_.
    RouteManager::SetIpHelperForTesting(&routes_);
    RouteManager::ResetForTesting();
    platform_.adapters = &adapters_;
    platform_.notifier = notifier_;
    platform_.wifi = wifi_;
  }
  // Takes things down in the order of their dependence: the manager stops and goes first, then the
  // route manager is reset, and the helper pointer is cleared last, before routes_ is destroyed. A
  // test that fails before Make() has no manager, hence the null check.
  ~NetworkManagerTest() override {
    if (manager_) manager_->StopUpdating();
    manager_.reset();
    RouteManager::ResetForTesting();
    RouteManager::SetIpHelperForTesting(nullptr);
  }

  // Builds the manager without starting it, so nothing is scanned yet. The signal counters are
  // attached here, ahead of StartUpdating(), so that the first signal is counted too.
  void Make() {
    manager_ = std::make_unique<KelvaronNetworkManager>(platform_);
    manager_->SetEventLogger(&log_.logger);
    signals_ = std::make_unique<ManagerSignals>(manager_.get());
  }
  // Run(0) lets the work that is already due run without moving the time, so the first scan is
  // done when this returns.
  void Start() {
    Make();
    manager_->StartUpdating();
    Run(0);
  }
  // Work that comes due within the given time runs inside this call, so a test can check results
  // right after it.
  void Run(int64_t ms) { clock_.AdvanceTime(ms); }

  void AddDefaultRoute(int index, const std::string& gateway) {
    platform::IpHelper::Route route;
    route.destination = Ip("0.0.0.0");
    route.prefix_length = 0;
    route.next_hop = Ip(gateway);
    route.index = index;
    routes_.routes.push_back(route);
  }

  std::vector<std::string> Events() { return NetworkEventLines(log_); }


  // Declared first, so it is in place before the thread and the manager are made and goes after
  // them; no timer of theirs ever runs on real time.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  TestEventLog log_{"netmon_events"};
  platform::FakeIpHelper routes_;
  platform::FakeNetworkAdapters adapters_;
  std::shared_ptr<platform::FakeInterfaceChangeNotifier> notifier_ =
      std::make_shared<platform::FakeInterfaceChangeNotifier>();
  std::shared_ptr<platform::FakeWifiInfo> wifi_ = std::make_shared<platform::FakeWifiInfo>();
  NetworkMonitorPlatform platform_;
  std::unique_ptr<KelvaronNetworkManager> manager_;
  std::unique_ptr<ManagerSignals> signals_;
};

TEST_F(NetworkManagerTest, StartScansNowAndOnceMoreThenOnlyOnChanges) {
  // Loopback makes no network, so the list stays empty and the signals counted below are not
  // caused by a network appearing.
  adapters_.adapters = {MakeAdapter("{L}", 1, "lo", NetworkAdapters::kIfTypeSoftwareLoopback, {"127.0.0.1/8"})};
  Start();
  EXPECT_EQ(adapters_.scans, 1);
  Run(KelvaronNetworkManager::kUpdateDebounceMs);
  EXPECT_EQ(signals_->changed, 1) << "the first scan always signals, even with no network";
  // The second scan falls within this second. It finds the same empty list and so raises no signal
  // of its own.
  Run(1000);
  EXPECT_EQ(adapters_.scans, 2);
  // Ten quiet seconds without another scan show that there is no regular polling after the first
  // two.
  Run(10000);
  EXPECT_EQ(adapters_.scans, 2);
  EXPECT_EQ(signals_->changed, 1);

  // A burst of ten notifications 10 ms apart: one scan, 50 ms after the last.
  for (int i = 0; i < 10; ++i) {
    notifier_->Fire();
    Run(10);
  }
  // Each notification restarts the wait. They fire at 0, 10, ... 90 ms and the clock now stands at
  // 100; a wait counted from the first one would have ended at 50 and already given a third scan.
  EXPECT_EQ(adapters_.scans, 2);
  // Brings the clock to 140 ms, which is 50 ms after the last notification at 90.
  Run(40);
  EXPECT_EQ(adapters_.scans, 3);

  // Started again: the listeners hear the list once more, nothing is scanned.
  manager_->StartUpdating();
  // The count was still 1, as the scan after the burst found nothing new. The second start adds
  // one signal for the unchanged list and does not start the notifier again.
  Run(0);
  EXPECT_EQ(signals_->changed, 2);
  EXPECT_EQ(notifier_->starts, 1);

  manager_->StopUpdating();
  EXPECT_EQ(notifier_->cancels, 1);
  EXPECT_FALSE(notifier_->started());
  // Asks for a check after the stop; five seconds later the scan count is still the 3 from before.
  manager_->CheckForNetworkChanges(1);
  Run(5000);
  EXPECT_EQ(adapters_.scans, 3) << "a stopped manager does not scan";
}

TEST_F(NetworkManagerTest, ForcedChecksRepeatAndFailuresSignalErrors) {
  adapters_.adapters = {MakeAdapter("{E}", 2, "eth0", kEth, {"10.0.0.2/24"}, {"10.0.0.1"})};
  Start();
  Run(2000);
  ASSERT_EQ(adapters_.scans, 2);
  // An argument of 1 gives a scan at once and one more a second later, so the count goes from 2 to
  // 3 and then to 4. Two independent requests would have made it 4 already at the first look.
  manager_->CheckForNetworkChanges(1);
  manager_->CheckForNetworkChanges(1);
  Run(0);
  EXPECT_EQ(adapters_.scans, 3) << "a queued check is not queued twice";
  Run(1000);
  EXPECT_EQ(adapters_.scans, 4);

  // From here on the fake reports failure instead of an adapter list. The manager signals an error
  // and does not take the failure for an empty system, which would have removed eth0.
  adapters_.fail = true;
  manager_->CheckForNetworkChanges(0);
  Run(0);
  EXPECT_EQ(signals_->errors, 1);
  NetworkList live;
  manager_->GetNetworks(&live);
  EXPECT_EQ(live.size(), 1u) << "a failed scan keeps the list";
}

TEST_F(NetworkManagerTest, AddressChangesKeepOrReplaceTheNetwork) {
  adapters_.adapters = {MakeAdapter("{E}", 2, "eth0", kEth, {"192.168.1.20/24"}, {"192.168.1.1"})};
  Start();
  Run(2000);
  NetworkList live;
  manager_->GetNetworks(&live);
  ASSERT_EQ(live.size(), 1u);
  // Holding the pointer keeps the first object alive after its removal, so the later comparison
  // cannot be misled by a reused memory address, and its id can still be read.
  const std::shared_ptr<KelvaronNetwork> first = live[0];

  // Same prefix: the same object carries the new address.
  adapters_.adapters[0].addresses[0].address = Ip("192.168.1.21");
  notifier_->Fire();
  Run(100);
  manager_->GetNetworks(&live);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], first);
  EXPECT_EQ(live[0]->GetBestIP().ToString(), "192.168.1.21");

  // Another prefix: a new network, the old one removed, and a transition.
  Run(5000);
  adapters_.adapters[0].addresses[0] = {Ip("10.0.0.5"), 24, 0};
  adapters_.adapters[0].gateways = {Ip("10.0.0.1")};
  notifier_->Fire();
  Run(100);
  manager_->GetNetworks(&live);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0], first);
  EXPECT_GT(live[0]->id(), first->id());
  // The change within the prefix logs a second connect with no disconnect before it. The change of
  // prefix logs the old address going, the new one coming, and then the transition that joins
  // them.
  EXPECT_EQ(Events(), (std::vector<std::string>{"connect 192.168.1.20", "connect 192.168.1.21",
                                                "disconnect 192.168.1.21", "connect 10.0.0.5",
                                                "transition 192.168.1.21 -> 10.0.0.5"}));
  EXPECT_EQ(signals_->transitions, std::vector<std::string>{"192.168.1.21 -> 10.0.0.5"});
  const Json::Value transition = log_.Events("network_transition")[0];
  EXPECT_EQ(transition["duration"].asInt(), 0) << "removed and back in the same scan";

  // Gone entirely: a disconnect; back with IPv6 only: the IPv4 it had.
  adapters_.adapters[0].up = false;
  // eth1 has its own guid and comes up in the scan in which eth0 goes, so the list is never empty
  // while eth0 is away.
  adapters_.adapters.push_back(MakeAdapter("{F}", 3, "eth1", kEth, {"10.1.0.2/24"}, {"10.1.0.1"}));
  notifier_->Fire();
  Run(100);
  adapters_.adapters[0].up = true;
  adapters_.adapters[0].addresses = {{Ip("2001:db8::5"), 64, 0}};
  adapters_.adapters[0].gateways = {Ip("fe80::1")};
  notifier_->Fire();
  Run(100);
  // The new prefix cannot match the old key, yet the return of eth0 is paired with the address it
  // last had. Only the latest transition is checked.
  EXPECT_EQ(signals_->transitions.back(), "10.0.0.5 -> 2001:db8::5");
}

// Adapters that come once and go for good (a container's bridge each run)
// leave a bounded trace; a recently removed one still comes back as a
// transition.
TEST_F(NetworkManagerTest, GoneAdaptersLeaveABoundedTrace) {
  adapters_.adapters = {MakeAdapter("{E}", 2, "eth0", kEth, {"192.168.1.20/24"}, {"192.168.1.1"})};
  Start();
  Run(2000);
  // Three times the limit, so that older entries have to be dropped for the bound below to hold.
  for (int i = 0; i < 3 * static_cast<int>(KelvaronNetworkManager::kMaxRemovedNetworks); ++i) {
    const std::string n = std::to_string(i);
    // Cuts the list back to eth0, so each scan sees the previous bridge gone and the next one new.
    // The modulo keeps the third part of the address valid; name, guid and index differ for each
    // bridge.
    adapters_.adapters.resize(1);
    adapters_.adapters.push_back(MakeAdapter("{B" + n + "}", 100 + i, "br-" + n, kEth,
                                             {"172.18." + std::to_string(i % 250) + ".2/24"},
                                             {"172.18." + std::to_string(i % 250) + ".1"}));
    notifier_->Fire();
    Run(100);
  }
  adapters_.adapters.resize(1);
  notifier_->Fire();
  Run(2000);
  // The limit counts removed networks; the one on top leaves room for eth0, which is still live.
  EXPECT_LE(manager_->RememberedNetworkCountForTesting(), KelvaronNetworkManager::kMaxRemovedNetworks + 1);

  // The last bridge comes back: it is remembered.
  const int last = 3 * static_cast<int>(KelvaronNetworkManager::kMaxRemovedNetworks) - 1;
  const std::string n = std::to_string(last);
  // Same guid, name and prefix as the bridge removed last, but the address ends in .3 instead of
  // .2, so the transition shows which address was remembered and which is new.
  adapters_.adapters.push_back(MakeAdapter("{B" + n + "}", 100 + last, "br-" + n, kEth,
                                           {"172.18." + std::to_string(last % 250) + ".3/24"},
                                           {"172.18." + std::to_string(last % 250) + ".1"}));
  // Drops what the loop recorded, since the check below compares the whole list.
  signals_->transitions.clear();
  notifier_->Fire();
  Run(100);
  EXPECT_EQ(signals_->transitions,
            std::vector<std::string>{"172.18." + std::to_string(last % 250) + ".2 -> 172.18." +
                                     std::to_string(last % 250) + ".3"});
}

// An adapter deleted and made again with the same name and addresses is
// the same network, with the new adapter's index, gateway and MTU.
TEST_F(NetworkManagerTest, ARecreatedAdapterBringsItsNewIndex) {
  adapters_.adapters = {MakeAdapter("{U}", 5, "usb0", kEth, {"192.168.42.2/24"}, {"192.168.42.129"})};
  adapters_.adapters[0].mtu = 1500;
  Start();
  Run(2000);
  NetworkList live;
  manager_->GetNetworks(&live);
  ASSERT_EQ(live.size(), 1u);
  const std::shared_ptr<KelvaronNetwork> first = live[0];
  ASSERT_EQ(first->interface_index(), 5);
  const int changes = signals_->changed;

  // Guid, name and prefix stay as they were, so the key still finds the network. Index, gateway
  // and MTU must then be copied into the existing object, or it would go on pointing at interface
  // 5.
  adapters_.adapters[0].index = 9;
  adapters_.adapters[0].gateways = {Ip("192.168.42.1")};
  adapters_.adapters[0].mtu = 1428;
  Run(60000);
  notifier_->Fire();
  // The first wait runs the scan, the second the signal that the scan schedules.
  Run(KelvaronNetworkManager::kUpdateDebounceMs);
  Run(KelvaronNetworkManager::kUpdateDebounceMs);
  manager_->GetNetworks(&live);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], first);
  EXPECT_EQ(live[0]->interface_index(), 9);
  EXPECT_EQ(live[0]->gateways(), std::vector<rtc::IPAddress>{Ip("192.168.42.1")});
  EXPECT_EQ(live[0]->mtu(), 1428u);
  // Three properties changed in one scan, and the listeners hear of it once.
  EXPECT_EQ(signals_->changed, changes + 1);
}

TEST_F(NetworkManagerTest, MergeTakesTheUsableOfOneKeyAndCountsRoamingAsAChange) {
  // Two adapters of one name and prefix: one key, and the usable one of the
  // two represents it with both addresses.
  adapters_.adapters = {MakeAdapter("{A}", 2, "eth0", kEth, {"10.0.0.2/24"}),
                        MakeAdapter("{B}", 3, "eth0", kEth, {"10.0.0.3/24"}, {"10.0.0.1"}),
                        MakeAdapter("{W}", 4, "wlan0", NetworkAdapters::kIfTypeIeee80211, {"192.168.7.2/24"},
                                    {"192.168.7.1"})};
  // The fake's connections are looked up by interface index; 4 is the index of wlan0 above.
  wifi_->connections[4] = {"cafe", {1, 2, 3, 4, 5, 6}};
  Start();
  Run(2000);
  NetworkList live;
  manager_->GetNetworks(&live);
  ASSERT_EQ(live.size(), 2u);
  // {B} represents the pair although {A} is listed first, because it is the one with a gateway.
  // The address of {A} is kept too, which makes two.
  EXPECT_EQ(live[0]->guid(), "{B}");
  EXPECT_FALSE(live[0]->ignored());
  EXPECT_EQ(live[0]->GetIPs().size(), 2u);
  const int changes = signals_->changed;

  // Another access point of the same network, same addresses.
  wifi_->connections[4].bssid[5] = 7;
  // The adapter list is untouched here; the last byte of the access point's id went from 6 to 7.
  // The one signal counted below therefore comes from the Wi-Fi data alone.
  Run(60000);
  notifier_->Fire();
  Run(KelvaronNetworkManager::kUpdateDebounceMs);  // the scan
  Run(KelvaronNetworkManager::kUpdateDebounceMs);  // the signal it schedules
  EXPECT_EQ(signals_->changed, changes + 1);
  EXPECT_EQ(live[1]->bssid(), "01:02:03:04:05:07");
  EXPECT_EQ(live[1]->ssid(), "cafe");
}

TEST_F(NetworkManagerTest, NetworksReportListsLiveThenOfflineNetworks) {
  // The shared connection gets no last_seen and a type that the report leaves out: three records
  // are stored, but two come back as offline networks.
  WriteChannelSettings("cached_networks", [](Json::Value& v) {
    for (const char* guid : {"{OLD}", "{OLDER}", "{SHARE}"}) {
      v[guid]["guid"] = guid;
      v[guid]["name"] = std::string("name ") + guid;
      v[guid]["description"] = "d";
    }
    v["{OLD}"]["type"] = "Wi-Fi";
    v["{OLD}"]["last_seen"] = 1261212;
    v["{OLDER}"]["type"] = "Ethernet";
    v["{OLDER}"]["last_seen"] = 1261101;
    v["{SHARE}"]["type"] = "NetworkShare Client";
  });
  // An explicit 0 turns encryption off for {E}. {OLD} has no entry and is reported as encrypted,
  // which is the default.
  WriteChannelSettings("encrypted_settings", [](Json::Value& v) { v["{E}"] = 0; });
  WriteChannelSettings("rate_limit", [](Json::Value& v) { v["{OLD}"] = 1000; });
  adapters_.adapters = {MakeAdapter("{E}", 2, "eth0", kEth, {"10.0.0.2/24"}, {"10.0.0.1"}),
                        MakeAdapter("{G}", 3, "eth1", kEth, {"10.1.0.2/24"}, {"10.1.0.1"})};
  AddDefaultRoute(2, "10.0.0.1");  // eth1 has no default route: not reported
  Start();
  Run(2000);

  Json::Value report;
  manager_->GetNetworksJson(&report, false, false);
  ASSERT_EQ(report.size(), 3u) << report.toStyledString();
  // Refers into the report, so it is read only before the next GetNetworksJson call fills the
  // report anew.
  const Json::Value& live = report[0];
  const std::vector<std::string> members = {
      "key",       "name",     "guid",     "description",      "ip",  "preflen", "priority", "workingPriority",
      "isp",       "ispType",  "ssid",     "bssid",            "rateLimit", "sleeping", "directional_mode", "idx",
      "type",      "limits",   "encrypted", "last_seen"};
  // The equal count together with the membership checks makes this the exact set of members: a
  // live network carries neither "offline" nor "ignored".
  EXPECT_EQ(live.getMemberNames().size(), members.size());
  for (const std::string& m : members) EXPECT_TRUE(live.isMember(m)) << m;
  EXPECT_EQ(live["key"].asString(), "eth0%10.0.0.0/24");
  EXPECT_EQ(live["name"].asString(), "eth0");
  EXPECT_EQ(live["ip"].asString(), "10.0.0.2");
  EXPECT_EQ(live["type"].asString(), "Ethernet");
  EXPECT_EQ(live["idx"].asInt(), 2);
  EXPECT_FALSE(live["encrypted"].asBool());
  EXPECT_EQ(live["directional_mode"]["upload"].asString(), "ON");
  EXPECT_TRUE(live["limits"].isMember("overlimitRate"));
  EXPECT_TRUE(live["limits"]["notified"]["daily"].isMember("u100"));

  // Offline networks follow the live one, the larger last_seen first: 1261212 before 1261101.
  // Plain key order would give the reverse, as E sorts before the closing brace.
  EXPECT_EQ(report[1]["guid"].asString(), "{OLD}");
  EXPECT_TRUE(report[1]["offline"].asBool());
  EXPECT_FALSE(report[1]["ignored"].asBool());
  EXPECT_TRUE(report[1]["encrypted"].asBool());
  EXPECT_EQ(report[1]["rateLimit"]["downloadBps"].asUInt(), 1000u);
  EXPECT_EQ(report[2]["guid"].asString(), "{OLDER}");

  // The live network is now stored; the next report changes nothing.
  const Json::Value stored = ReadChannelSettings("cached_networks");
  EXPECT_EQ(stored["{E}"]["type"].asString(), "Ethernet");
  EXPECT_EQ(stored["{E}"]["last_seen"], live["last_seen"]);
  // The marker is not something the manager writes, so a record built anew by the second report
  // would lose it. Finding it afterwards shows that the stored record was left alone.
  WriteChannelSettings("cached_networks", [](Json::Value& v) { v["{E}"]["marker"] = true; });
  manager_->GetNetworksJson(&report, false, false);
  EXPECT_TRUE(ReadChannelSettings("cached_networks")["{E}"]["marker"].asBool()) << "written once a day";

  // Asked with ignored networks, eth1 comes marked.
  manager_->GetNetworksJson(&report, true, false);
  // The ignored network takes its place among the live ones, ahead of the two offline records.
  ASSERT_EQ(report.size(), 4u);
  EXPECT_TRUE(report[1]["ignored"].asBool());
  EXPECT_EQ(report[1]["guid"].asString(), "{G}");
}

TEST_F(NetworkManagerTest, LookupsAndRemoval) {
  adapters_.adapters = {MakeAdapter("{E}", 2, "eth0", kEth, {"10.0.0.2/24"}, {"10.0.0.1"}),
                        MakeAdapter("{V6}", 3, "eth1", kEth, {"2001:db8::5/64"}, {"fe80::1"})};
  AddDefaultRoute(2, "10.0.0.1");
  WriteChannelSettings("cached_networks", [](Json::Value& v) {
    v["{OFF}"]["guid"] = "{OFF}";
    v["{OFF}"]["type"] = "Ethernet";
    v["{E}"]["guid"] = "{E}";
    v["{E}"]["type"] = "Ethernet";
  });
  Start();
  Run(2000);
  // A network can be looked up by guid or by adapter name. The address returned is IPv4, so {V6}
  // gives a nil address although it is live.
  EXPECT_EQ(manager_->GetNetworkIp("{E}").ToString(), "10.0.0.2");
  EXPECT_EQ(manager_->GetNetworkIp("eth0").ToString(), "10.0.0.2");
  EXPECT_TRUE(manager_->GetNetworkIp("{V6}").IsNil());
  NetworkDetails by_name;
  NetworkDetails by_guid;
  ASSERT_TRUE(manager_->GetNetworkDetails("eth0", &by_name));
  ASSERT_TRUE(manager_->GetNetworkDetails("{E}", &by_guid));
  // Holds the guid, not the name, even when the lookup was by name.
  EXPECT_EQ(by_name.interface_name, "{E}");
  EXPECT_EQ(by_name.best_address, by_guid.best_address);
  // Live networks come first and stored ones after them. {E} is both live and stored but is listed
  // once.
  EXPECT_EQ(manager_->GetNetworkGuidsOfType(1), (std::vector<std::string>{"{E}", "{V6}", "{OFF}"}));

  NetworkData data;
  // {E} has an IPv4 address only, so asking for IPv6 fails; a family of 0 sets no such condition.
  EXPECT_FALSE(manager_->GetNetworkData(&data, "{E}", AF_INET6, ""));
  ASSERT_TRUE(manager_->GetNetworkData(&data, "{E}", 0, ""));
  EXPECT_EQ(data.display_name, "eth0");
  EXPECT_EQ(data.gateway.ToString(), "10.0.0.1");
  EXPECT_EQ(data.interface_index, 2u);

  // An index comes back only while the guid that was set belongs to a present adapter: not before
  // it is set, and not for {GONE}.
  EXPECT_FALSE(manager_->GetTunAdapterIndex());
  manager_->SetTunAdapterGuid("{E}");
  EXPECT_TRUE(manager_->GetTunAdapterIndex());
  manager_->SetTunAdapterGuid("{GONE}");
  EXPECT_FALSE(manager_->GetTunAdapterIndex());

  manager_->SetNetworkPriority("{E}", BACKUP);
  // Written directly, so that there is a stored priority to remove whatever SetNetworkPriority
  // itself saves.
  WriteChannelSettings("priority_settings", [](Json::Value& v) { v["{E}"] = 2; });
  manager_->RemoveNetwork("{E}");
  EXPECT_FALSE(ReadChannelSettings("priority_settings").isMember("{E}"));
  EXPECT_FALSE(ReadChannelSettings("cached_networks").isMember("{E}"));
  EXPECT_TRUE(ReadChannelSettings("cached_networks").isMember("{OFF}"));
  // The priority held in memory is gone as well, so the lookup falls back from BACKUP to the
  // default.
  EXPECT_EQ(manager_->GetNetworkPriority("{E}", false), ALWAYS);
}

// The local proxy's statistics look networks up from their own thread while
// the main thread changes them: a reader sees a whole record (the Wi-Fi
// names of one change, never one name of each) or none.
TEST_F(NetworkManagerTest, DetailsReadFromAnotherThreadAreWholeRecords) {
  // Made but not started: a scan of the empty fake adapter list would interfere with the networks
  // that this test adds by hand.
  Make();
  auto wifi = [] {
    auto network =
        std::make_shared<KelvaronNetwork>("{W}", "wlan0", "Wi-Fi", Ip("10.1.0.0"), 24, rtc::ADAPTER_TYPE_WIFI);
    network->AddIP(rtc::InterfaceAddress(Ip("10.1.0.2")));
    return network;
  };
  // "ssid-7" and "bssid-7" were set together.
  auto change_of = [](const std::string& name) {
    // Gives "7" for "ssid-7" and an empty string for a name without a dash. Names not set yet
    // therefore compare as equal, and a network seen between AddNetwork and SetWifiDetails is not
    // counted as torn.
    const size_t dash = name.find('-');
    return dash == std::string::npos ? std::string() : name.substr(dash + 1);
  };
  manager_->AddNetwork(wifi());
  manager_->SetWifiDetails("ssid-0", "bssid-0", "*");

  // The reader runs for as long as the main thread changes the network.
  std::atomic<bool> done{false};
  // Plain integers are enough: the reader alone writes both counters, and the main thread reads
  // them after join().
  int found = 0;
  int torn = 0;
  std::thread reader([&] {
    while (!done) {
      NetworkDetails details;
      // No record is a valid answer, as the network is missing for a moment between its removal
      // and its return.
      if (!manager_->GetNetworkDetails("wlan0", &details)) continue;
      ++found;
      if (change_of(details.wifi_ssid) != change_of(details.wifi_second_id)) ++torn;
    }
  });
  for (int change = 1; change <= 3000; ++change) {
    const std::string n = std::to_string(change);
    manager_->SetWifiDetails("ssid-" + n, "bssid-" + n, "*");
    // Sixty times in the run the network is removed and replaced by a new object. That object has
    // no Wi-Fi names of its own, so they are set again.
    if (change % 50 == 0) {
      manager_->RemoveLiveNetwork("{W}");
      manager_->AddNetwork(wifi());
      manager_->SetWifiDetails("ssid-" + n, "bssid-" + n, "*");
    }
  }
  done = true;
  reader.join();
  // Without a single hit the check for torn records would pass while proving nothing.
  EXPECT_GT(found, 0);
  EXPECT_EQ(torn, 0);
  // The main thread reads the same copies, current after every change.
  manager_->SetWifiDetails("last", "last-ap", "{W}");
  NetworkDetails details;
  ASSERT_TRUE(manager_->GetNetworkDetails("{W}", &details));
  EXPECT_EQ(details.wifi_ssid, "last");
  EXPECT_EQ(details.wifi_second_id, "last-ap");
  EXPECT_EQ(manager_->GetNetworkIp("wlan0").ToString(), "10.1.0.2");
}

TEST_F(NetworkManagerTest, SettingsLoadedAtConstruction) {
  WriteChannelSettings("rate_limit", [](Json::Value& v) {
    // A bare number limits both directions. The object form sets each direction by itself, so {O}
    // with downloadBps alone has an upload limit of 0.
    v["{N}"] = 5000000;
    v["{O}"]["downloadBps"] = 7000;
  });
  WriteChannelSettings("network_directional_settings", [](Json::Value& v) {
    v["{U}"]["up"] = "strict_off";
    v["{M}"]["up"] = "backup_off";
    v["{M}"]["down"] = "Strict_Off";
  });
  WriteChannelSettings("priority_settings", [](Json::Value& v) { v["{N}"] = 2; });
  WriteChannelSettings("overlimit_rate_limit", [](Json::Value& v) { v["{N}"] = 64000; });
  WriteChannelSettings("cached_networks", [](Json::Value& v) {
    v["{C}"]["guid"] = "{C}";
    v["{C}"]["type"] = "Cellular";
  });
  // Nothing is started or scanned, so the values below can come only from what the constructor
  // loaded.
  Make();
  EXPECT_EQ(manager_->GetNetworkRateLimitDown("{N}"), 5000000u);
  EXPECT_EQ(manager_->GetNetworkRateLimitUp("{N}"), 5000000u);
  EXPECT_EQ(manager_->GetNetworkRateLimitDown("{O}"), 7000u);
  EXPECT_EQ(manager_->GetNetworkRateLimitUp("{O}"), 0u);
  EXPECT_EQ(manager_->GetNetworkDirectionalModes("{U}"), std::make_pair(0, 0)) << "without down it is not loaded";
  // The pair is up, then down: "backup_off" gives 1 and "Strict_Off" gives 2, so the case of the
  // letters does not matter.
  EXPECT_EQ(manager_->GetNetworkDirectionalModes("{M}"), std::make_pair(1, 2));
  EXPECT_EQ(manager_->GetNetworkPriority("{N}", false), 2);
  EXPECT_EQ(manager_->GetNetworkOverlimitRate("{N}"), 64000u);
  // No such network is live; the type comes from the stored record, where "Cellular" maps to 4. A
  // guid without any record gives 0.
  EXPECT_EQ(manager_->GetNetworkType("{C}"), 4);
  EXPECT_EQ(manager_->GetNetworkType("{nowhere}"), 0);
}

}  // namespace
}  // namespace kelvaron
