// The network monitor on the system's own adapters, in a network namespace
// of its own: real links, real addresses, real rtnetlink notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/networkadapters_linux.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "tests/support/netns.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/eventlogtestutil.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkmonitortestutil.h"

namespace kelvaron {
namespace {

// The system's adapters, counting the scans.
class CountingAdapters : public platform::NetworkAdapters {
 public:
  bool GetAdapters(std::vector<Adapter>* adapters) override {
    ++scans;
    return system_.GetAdapters(adapters);
  }
  int GetAdapterIndex(const std::string& guid) override { return system_.GetAdapterIndex(guid); }
  std::atomic<int> scans{0};

 private:
  platform::LinuxNetworkAdapters system_;
};

class NetworkManagerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = testing::ScopedNetns::SkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    for (const char* section : {"cached_networks", "priority_settings", "encrypted_settings"}) {
      WriteChannelSettings(section, [](Json::Value& v) { v = Json::Value(); });
    }
    ns_ = std::make_unique<testing::ScopedNetns>("netmon");
    ASSERT_TRUE(ns_->ok());
  }
  void TearDown() override {
    if (manager_) manager_->StopUpdating();
    manager_.reset();
  }

  void Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    bool ok = false;
    const std::string out = ns_->Exec(args, &ok);
    ASSERT_TRUE(ok) << out;
  }

  // Several changes made by one program run, as a system's network
  // configuration makes them.
  void Batch(const std::string& commands) {
    const std::string path = ::testing::TempDir() + "/netmon_batch_" + std::to_string(getpid());
    std::ofstream(path) << commands;
    Ip({"-batch", path});
    std::remove(path.c_str());
  }

  // Runs the owner thread's loop until |done| or 5 s.
  bool RunUntil(const std::function<bool()>& done) {
    const int64_t until = rtc::TimeMillis() + 5000;
    while (!done()) {
      if (rtc::TimeMillis() > until) return false;
      thread_.thread()->ProcessMessages(10);
    }
    return true;
  }
  void RunFor(int ms) {
    const int64_t until = rtc::TimeMillis() + ms;
    RunUntil([&] { return rtc::TimeMillis() >= until; });
  }

  std::vector<std::string> Events() { return NetworkEventLines(log_); }


  rtc::AutoThread thread_;
  TestEventLog log_{"netmon_netns_events"};
  std::unique_ptr<testing::ScopedNetns> ns_;
  CountingAdapters adapters_;
  std::unique_ptr<KelvaronNetworkManager> manager_;
};

TEST_F(NetworkManagerNetnsTest, FollowsAddressesAndLinksOfTheSystem) {
  // Without duplicate-address detection the link-local addresses come at
  // once with the link, not in a burst of their own a second later.
  for (const char* conf : {"net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"}) {
    bool ok = false;
    ns_->Exec({"sysctl", "-w", conf}, &ok);
    ASSERT_TRUE(ok);
  }
  Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
  Ip({"link", "set", "lan0p", "up"});
  Ip({"link", "set", "lan0", "up"});
  // Addresses no network is made of: self-assigned and prefix 0 (the
  // link-local IPv6 address comes by itself).
  Ip({"addr", "add", "169.254.7.7/16", "dev", "lan0"});
  Ip({"addr", "add", "10.30.0.2/0", "dev", "lan0"});

  NetworkMonitorPlatform platform = NetworkMonitorPlatform::System();
  platform.adapters = &adapters_;
  manager_ = std::make_unique<KelvaronNetworkManager>(platform);
  manager_->SetEventLogger(&log_.logger);
  ManagerSignals signals(manager_.get());
  manager_->StartUpdating();
  ASSERT_TRUE(RunUntil([&] { return signals.changed == 1 && adapters_.scans == 2; }));
  RunFor(300);
  NetworkList live;
  manager_->GetNetworks(&live);
  EXPECT_TRUE(live.empty()) << live.size() << " " << live[0]->ToString();

  // An address and its default route, in one go: one scan, a new network,
  // a connect event.
  const int scans = adapters_.scans;
  Batch("addr add 10.20.0.2/24 dev lan0\nroute add default via 10.20.0.1 dev lan0\n");
  ASSERT_TRUE(RunUntil([&] { return signals.changed == 2; }));
  RunFor(300);
  EXPECT_EQ(adapters_.scans, scans + 1);
  manager_->GetNetworks(&live);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->name(), "lan0");
  EXPECT_EQ(live[0]->type(), rtc::ADAPTER_TYPE_ETHERNET);
  EXPECT_FALSE(live[0]->ignored());
  ASSERT_EQ(live[0]->gateways().size(), 1u);
  EXPECT_EQ(live[0]->gateways()[0].ToString(), "10.20.0.1");
  const std::string guid = live[0]->guid();
  EXPECT_EQ(Events(), std::vector<std::string>{"connect 10.20.0.2"});

  Json::Value report;
  manager_->GetNetworksJson(&report, false, false);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["guid"].asString(), guid);
  EXPECT_EQ(report[0]["key"].asString(), "lan0%10.20.0.0/24");
  EXPECT_EQ(report[0]["type"].asString(), "Ethernet");
  EXPECT_EQ(report[0]["description"].asString(), "veth");
  EXPECT_EQ(ReadChannelSettings("cached_networks")[guid]["name"].asString(), "lan0");

  // The adapter loses its address and gets one of another prefix: the
  // network goes and a new one comes, with a transition between them.
  Ip({"addr", "del", "10.20.0.2/24", "dev", "lan0"});
  ASSERT_TRUE(RunUntil([&] { return signals.changed == 3; }));
  Batch("addr add 10.21.0.2/24 dev lan0\nroute replace default via 10.21.0.1 dev lan0\n");
  ASSERT_TRUE(RunUntil([&] { return signals.changed == 4; }));
  EXPECT_EQ(signals.transitions, std::vector<std::string>{"10.20.0.2 -> 10.21.0.2"});

  // The link goes.
  Ip({"link", "del", "lan0"});
  ASSERT_TRUE(RunUntil([&] { return signals.changed == 5; }));
  manager_->GetNetworks(&live);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(Events(), (std::vector<std::string>{"connect 10.20.0.2", "disconnect 10.20.0.2", "connect 10.21.0.2",
                                                "transition 10.20.0.2 -> 10.21.0.2", "disconnect 10.21.0.2"}));

  // The stored record keeps it in the report, offline.
  manager_->GetNetworksJson(&report, false, false);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0]["offline"].asBool());
  EXPECT_EQ(report[0]["guid"].asString(), guid);
}

}  // namespace
}  // namespace kelvaron
