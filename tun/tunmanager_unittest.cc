#include "tun/tunmanager.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "base/syscommandexec.h"
#include "firewall/dnsleakfilter.h"
#include "firewall/ipleakfilter.h"
#include "packetfiltering/appblocker.h"
#include "platform/fake_iphelper.h"
#include "platform/fake_nftables.h"
#include "platform/fake_resolver.h"
#include "platform/fake_tundevice.h"
#include "route/routemanager.h"
#include "tests/support/logcapture.h"
#include "rtc/event.h"
#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

using packetfiltering::AppBlocker;
using platform::IpHelper;

// A layer-2 fake: records the driver's control requests.
class FakeTapDevice : public platform::TunDevice {
 public:
  FakeTapDevice(std::unique_ptr<platform::TunDevice> inner, std::vector<uint32_t>* codes)
      : inner_(std::move(inner)), codes_(codes) {}
  const std::string& name() const override { return inner_->name(); }
  int index() const override { return inner_->index(); }
  ssize_t Read(uint8_t* b, size_t s, int* e) override { return inner_->Read(b, s, e); }
  bool Write(const uint8_t* d, size_t l, int* e) override { return inner_->Write(d, l, e); }
  WaitResult Wait(int t) override { return inner_->Wait(t); }
  void Wake() override { inner_->Wake(); }
  bool Control(uint32_t code, const void* in, size_t in_size, void* out, size_t out_size, size_t* returned,
               int* error) override {
    codes_->push_back(code);
    if (code == platform::kTapIoctlConfigTun && in_size == 8) std::memcpy(config_, in, 8);
    *returned = 0;
    return true;
  }
  uint8_t config_[8] = {};

 private:
  std::unique_ptr<platform::TunDevice> inner_;
  std::vector<uint32_t>* codes_;
};

// Answers from a script, by the packet's destination port.
class ScriptedBlocker : public AppBlocker {
 public:
  std::map<uint16_t, int> answers;
  int asked = 0;
  int CheckTunPacket(Packet* packet, uint8_t direction, int proxyMode) override {
    ++asked;
    auto it = answers.find(packet->DestinationPort());
    return it == answers.end() ? packetfiltering::SOCKET_UNDECIDED : it->second;
  }
  bool IsUserPriorityFlow(uint64_t flowId) override { return true; }
};

IpHelper::Link MakeLink(int index, const std::string& name, const std::string& kind) {
  IpHelper::Link link;
  link.index = index;
  link.name = name;
  link.kind = kind;
  link.type = kind.empty() ? ARPHRD_ETHER : ARPHRD_NONE;
  link.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  return link;
}

rtc::IPAddress Ip(const char* text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

class TunManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteManager::SetIpHelperForTesting(&ip_);
    AppBlocker::SetForTesting(&blocker_);
    ip_.links = {MakeLink(1, "lo", ""), MakeLink(2, "eth0", ""), MakeLink(7, "kelvaron", "tun"),
                 MakeLink(8, "kelvarontap", "tun")};
    nft_ = std::make_shared<platform::FakeNftSession::Shared>();
    manager_ = std::make_unique<TunManager>(MakePlatform());
    manager_->Initialize(main_.thread());
    ip_.TakeLog();
  }

  TunManager::Platform MakePlatform() {
    TunManager::Platform platform;
    platform.settings = [this] { return settings_; };
    platform.ipHelper = &ip_;
    platform.resolver = &resolver_;
    platform.nftSessions = [nft = nft_] { return std::make_unique<platform::FakeNftSession>(nft); };
    platform.openDevice = [this](platform::TunKind kind, const std::string& name,
                                 int* error) -> std::unique_ptr<platform::TunDevice> {
      const bool tap = kind == platform::TunKind::kTap;
      if (tap && tap_missing_) return nullptr;
      platform::FakeTunDevice fake = platform::FakeTunDevice::Create(name, tap ? 8 : 7);
      kernel_fd_ = fake.kernel_fd;
      timeval tv{30, 0};  // a safety net against a hang, not a timing check
      setsockopt(kernel_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (!tap) return std::move(fake.device);
      auto device = std::make_unique<FakeTapDevice>(std::move(fake.device), &tap_codes_);
      tap_ = device.get();
      return device;
    };
    return platform;
  }

  void TearDown() override {
    manager_.reset();
    AppBlocker::SetForTesting(nullptr);
    RouteManager::SetIpHelperForTesting(nullptr);
    if (kernel_fd_ >= 0) close(kernel_fd_);
  }

  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const auto& line : ip_.log)
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
  }

  // A packet the way the reader hands it over.
  static PacketRef MakePacket(const testing::InnerPacket& spec) {
    std::vector<uint8_t> bytes = testing::BuildInnerPacket(spec);
    PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
    testing::LoadPayload(packet.get(), bytes);
    return packet;
  }

  // What the kernel receives next from the writer thread.
  std::vector<uint8_t> KernelReceives() {
    std::vector<uint8_t> packet(65536);
    ssize_t n = recv(kernel_fd_, packet.data(), packet.size(), 0);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
  }

  rtc::AutoThread main_;
  platform::FakeIpHelper ip_;
  platform::FakeResolver resolver_;
  std::shared_ptr<platform::FakeNftSession::Shared> nft_;
  AdapterSettings settings_;
  ScriptedBlocker blocker_;
  std::unique_ptr<TunManager> manager_;
  int kernel_fd_ = -1;
  FakeTapDevice* tap_ = nullptr;
  std::vector<uint32_t> tap_codes_;
  bool tap_missing_ = false;
};

TEST_F(TunManagerTest, AttachConfiguresAddressesRoutesDnsAndMtu) {
  for (bool default_route : {true, false}) {
    SCOPED_TRACE(default_route ? "default route" : "no default route");
    settings_.defaultRoute = default_route;
    manager_->SetIPv6Address("fd0c:e2b6:032b:eda4:1234:abcd:6789:0002/64");
    // Left from before: a stale split route of ours, an address, a link-local one.
    ip_.routes = {{Ip("128.0.0.0"), 1, Ip("10.202.0.1"), 7, 1}};
    ip_.addresses = {{7, Ip("10.9.9.9"), 24}, {7, Ip("fe80::1"), 64}};
    ip_.TakeLog();
    resolver_.log.clear();

    ASSERT_EQ(manager_->LocateTun(), 0);
    ASSERT_EQ(manager_->AttachToTun(), 0);
    EXPECT_EQ(manager_->state(), 2u);
    EXPECT_EQ(manager_->interface_index(), 7u);
    EXPECT_NE(std::find(ip_.log.begin(), ip_.log.end(), "SetLinkUp 7 up"), ip_.log.end());
    EXPECT_EQ(Lines("DeleteAddress"), std::vector<std::string>{"DeleteAddress 10.9.9.9/24 dev 7"});
    EXPECT_EQ(Lines("AddAddress"), (std::vector<std::string>{"AddAddress 10.202.0.2/24 dev 7",
                                                             "AddAddress fd0c:e2b6:32b:eda4:1234:abcd:6789:2/64 dev 7"}));
    EXPECT_FALSE(Lines("DeleteRoute 128.0.0.0/1").empty()) << "old split routes go in any case";
    std::vector<std::string> added = Lines("AddRoute");
    if (default_route) {
      EXPECT_EQ(added, (std::vector<std::string>{
                           "AddRoute 0.0.0.0/1 via 10.202.0.1 dev 7 metric 1 proto 75 table 254",
                           "AddRoute 128.0.0.0/1 via 10.202.0.1 dev 7 metric 1 proto 75 table 254",
                           "AddRoute 0.0.0.0/0 via 10.202.0.1 dev 7 metric 1 proto 75 table 254",
                           "AddRoute ::/1 dev 7 metric 1 proto 75 table 254",
                           "AddRoute 8000::/1 dev 7 metric 1 proto 75 table 254",
                       }));
    } else {
      EXPECT_TRUE(added.empty());
    }
    EXPECT_EQ(Lines("SetMtu"), std::vector<std::string>{"SetMtu 7 1280"});
    EXPECT_EQ(resolver_.log, std::vector<std::string>{"kelvaron: 10.202.0.1"});

    manager_->Close();
    EXPECT_EQ(manager_->state(), 0u);
    EXPECT_TRUE(manager_->ipv6_address().empty());
    EXPECT_EQ(resolver_.log.back(), "kelvaron: -") << "the host's DNS comes back";
    EXPECT_NE(std::find(ip_.log.begin(), ip_.log.end(), "SetLinkUp 7 down"), ip_.log.end());
    ip_.TakeLog();
    manager_->Close();
    EXPECT_TRUE(Lines("SetLinkUp").empty()) << "closing again only removes routes";
  }
}

TEST_F(TunManagerTest, PacketsFlowFromTheAdapterToTheQueueAndBack) {
  rtc::Event available;
  struct Listener : sigslot::has_slots<> {
    rtc::Event* event;
    void OnAvailable() { event->Set(); }
  } listener;
  listener.event = &available;
  manager_->SignalPacketsAvailable.connect(&listener, &Listener::OnAvailable);
  ASSERT_EQ(manager_->AttachToTun(), 0);
  // A second attach while open (a reconnect does that) keeps the running
  // reader: replacing it would free it under its own loop.
  ASSERT_EQ(manager_->AttachToTun(), 0);

  testing::InnerPacket spec;
  spec.protocol = 17;
  spec.destination_port = 4000;
  const std::vector<uint8_t> bytes = testing::BuildInnerPacket(spec);
  ASSERT_EQ(send(kernel_fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(available.Wait(30000));
  PacketQueue batch;
  bool more = true;
  ASSERT_TRUE(manager_->ReadPackets(batch, &more, 60000, 100, false));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(testing::PayloadHex(*batch.front()), testing::ToHex(bytes.data(), bytes.size()));
  EXPECT_FALSE(more);

  int error = -1;
  ASSERT_TRUE(manager_->WriteAllowedPacket(batch.front().get(), &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(KernelReceives(), bytes);

  Json::Value stats;
  manager_->StatsToJson(stats);
  EXPECT_EQ(stats["tun"]["packets_in"].asUInt64(), 1u);
  EXPECT_EQ(stats["tun"]["packets_out"].asUInt64(), 1u);
  EXPECT_EQ(stats["tun"]["bytes_in"].asUInt64(), bytes.size());
}

TEST_F(TunManagerTest, BlockerAnswersShapeTheBatch) {
  ASSERT_EQ(manager_->AttachToTun(), 0);
  blocker_.answers = {{443, packetfiltering::SOCKET_BLOCK}, {53, packetfiltering::SOCKET_DNS_NXDOMAIN}, {8443, packetfiltering::SOCKET_PRIORITY}};
  uint64_t priority_flow = 0;
  struct Listener : sigslot::has_slots<> {
    uint64_t* flow;
    void OnPriority(uint64_t id, bool user) { *flow = user ? id : 0; }
  } listener;
  listener.flow = &priority_flow;
  manager_->SignalFlowPriority.connect(&listener, &Listener::OnPriority);
  uint8_t status[4];
  PacketQueue batch;
  bool more = false;

  // Rejected TCP: an ICMP unreachable and a reset go back, nothing to the tunnel.
  testing::InnerPacket tcp;
  PacketRef rejected = MakePacket(tcp);
  manager_->BufferReadPacket(rejected.get(), status);
  EXPECT_FALSE(manager_->ReadPackets(batch, &more, 60000, 100, false));
  EXPECT_TRUE(batch.empty());
  std::vector<uint8_t> icmp = KernelReceives();
  ASSERT_GE(icmp.size(), 28u);
  EXPECT_EQ(icmp[9], 1);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 1);
  std::vector<uint8_t> reset = KernelReceives();
  ASSERT_GE(reset.size(), 40u);
  EXPECT_EQ(reset[9], 6);
  EXPECT_TRUE(reset[33] & 0x04) << "RST";

  // A DNS query answered here comes back as NXDOMAIN.
  testing::InnerPacket dns;
  dns.protocol = 17;
  dns.destination_port = 53;
  dns.data_length = 0;
  std::vector<uint8_t> query = testing::BuildInnerPacket(dns);
  const uint8_t question[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  dns.data_length = sizeof(question);
  query = testing::BuildInnerPacket(dns);
  std::memcpy(&query[28], question, sizeof(question));
  UpdateUdpChecksumV4(query.data(), query.data() + 20, query.size());
  PacketRef dns_packet(PacketPoolManager::Instance().GetPacket(query.size()));
  testing::LoadPayload(dns_packet.get(), query);
  manager_->BufferReadPacket(dns_packet.get(), status);
  EXPECT_FALSE(manager_->ReadPackets(batch, &more, 60000, 100, false));
  std::vector<uint8_t> answer = KernelReceives();
  ASSERT_GE(answer.size(), 28u + 4);
  EXPECT_EQ(answer[20] << 8 | answer[21], 53) << "from port 53 back to the asker";
  EXPECT_EQ(answer[28 + 3] & 0x0F, 3) << "RCODE NXDOMAIN";

  // A priority flow's packet is kept, marked and reported.
  testing::InnerPacket prio;
  prio.destination_port = 8443;
  PacketRef prio_packet = MakePacket(prio);
  manager_->BufferReadPacket(prio_packet.get(), status);
  ASSERT_TRUE(manager_->ReadPackets(batch, &more, 60000, 100, false));
  EXPECT_TRUE(batch.front()->HasFlag(Packet::PRIORITY_PACKET));
  EXPECT_EQ(priority_flow, batch.front()->GetCachedFlowId());
  batch.clear();

  // Packets that carry tunnel numbers (requeued after a failed send) pass
  // without asking again, and while the transport is down only packets
  // handled here leave the queue.
  const int asked = blocker_.asked;
  PacketRef numbered = MakePacket(tcp);
  numbered->SetFlow(9);
  manager_->BufferReadPacket(numbered.get(), status);
  EXPECT_FALSE(manager_->ReadPackets(batch, &more, 60000, 100, true)) << "held while the transport is down";
  EXPECT_TRUE(more == false);
  ASSERT_TRUE(manager_->ReadPackets(batch, &more, 60000, 100, false));
  EXPECT_EQ(batch.front().get(), numbered.get());
  EXPECT_EQ(blocker_.asked, asked);
}

TEST_F(TunManagerTest, ReaderIsHeldWhileTheQueueIsFullAndResumesWithoutNewPackets) {
  // No reader runs here: its endless task would hold up the test clock.
  rtc::ScopedFakeClock clock;
  manager_->GetReadQueue().SetByteLimit(100);
  uint8_t status[4];
  testing::InnerPacket spec;
  spec.data_length = 200;
  PacketRef big = MakePacket(spec);
  manager_->BufferReadPacket(big.get(), status);
  EXPECT_EQ(status[2], 1);
  EXPECT_TRUE(manager_->reads_blocked());
  // Still full at the re-check: held, and checked again later.
  clock.AdvanceTime(1000);
  EXPECT_TRUE(manager_->reads_blocked());
  // The queue empties without ReadPackets: the next re-check lets the reader go.
  manager_->GetReadQueue().Clear();
  clock.AdvanceTime(1000);
  EXPECT_FALSE(manager_->reads_blocked());
}

TEST_F(TunManagerTest, AllocationsFromTheServerMustParse) {
  manager_->SetIPv4Address("10.202.3.4", "10.202.3.1", "255.255.0.0");
  EXPECT_EQ(manager_->ipv4_address(), "10.202.3.4");
  for (const auto& [address, gateway, mask] :
       {std::tuple{"10.0.0.2", "10.0.0.1 addr=8.8.8.8", "255.0.0.0"}, std::tuple{"10.0.0.2", "gw.example", "255.0.0.0"},
        std::tuple{"fd00::2", "10.0.0.1", "255.0.0.0"}, std::tuple{"10.0.0.2", "10.0.0.1", "255.0.255.0"}}) {
    manager_->SetIPv4Address(address, gateway, mask);
    EXPECT_EQ(manager_->ipv4_address(), "10.202.3.4") << gateway << " " << mask;
    EXPECT_EQ(manager_->ipv4_gateway(), "10.202.3.1");
  }
  struct Case {
    const char* text;
    const char* address;
    uint32_t prefix;
  } cases[] = {
      {"fd00::2", "fd00::2", 128},   {"fd00::3/64", "fd00::3", 64}, {"fd00::4/x", "fd00::3", 64},
      {"fd00::4/-1", "fd00::3", 64}, {"fd00::4/129", "fd00::3", 64}, {"fd00::4/4294967360", "fd00::3", 64},
      {"fd00::4/", "fd00::3", 64},   {"10.0.0.1/8", "fd00::3", 64},
  };
  for (const auto& c : cases) {
    manager_->SetIPv6Address(c.text);
    EXPECT_EQ(manager_->ipv6_address(), c.address) << c.text;
    EXPECT_EQ(manager_->ipv6_prefix_length(), c.prefix) << c.text;
  }
}

TEST_F(TunManagerTest, DnsServersFollowTheAdapterAndTheSettings) {
  EXPECT_EQ(manager_->GetDnsServerV4(), "10.202.0.1");
  EXPECT_EQ(manager_->GetDnsServerV6(), "") << "no IPv6 address yet";
  manager_->SetIPv6Address("fd0c:e2b6:032b:eda4:1234:abcd:6789:0003");
  EXPECT_EQ(manager_->GetDnsServerV6(), "fd0c:e2b6:032b:eda4:1234:abcd:6789:0001");
  manager_->SetIPv6Address("fd0c:e2b6:032b:eda4:1234:abcd:6789:0002");
  EXPECT_EQ(manager_->GetDnsServerV6(), "");

  struct Case {
    Json::Value setting;
    int family;
    bool no_default;
    const char* expected;
  } cases[] = {
      {Json::Value("9.9.9.9"), AF_INET, true, "9.9.9.9"},
      {Json::Value("9.9.9.9"), AF_INET6, true, ""},
      {Json::Value("9.9.9.9"), AF_INET6, false, "2606:4700:4700::1111"},
      {Json::Value("not an address; rm -rf /"), AF_INET, false, "1.1.1.1"},
      {Json::Value(Json::nullValue), AF_INET, true, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(GetConfiguredDnsServer(c.setting, c.family, c.no_default), c.expected) << c.setting.toStyledString();
  }
  Json::Value list(Json::arrayValue);
  list.append("2001:db8::53");
  list.append("bogus");
  list.append("192.0.2.53");
  EXPECT_EQ(GetConfiguredDnsServer(list, AF_INET, true), "192.0.2.53");
  EXPECT_EQ(GetConfiguredDnsServer(list, AF_INET6, true), "2001:db8::53");
}

TEST_F(TunManagerTest, LeakFiltersFollowSettingsAndTheAdapter) {
  settings_.dnsLeak = true;
  settings_.ipLeak = true;
  settings_.defaultRoute = true;
  ASSERT_EQ(manager_->AttachToTun(), 0);
  EXPECT_TRUE(manager_->dns_leak_filter().IsStarted());
  EXPECT_TRUE(manager_->ip_leak_filter().IsActive());
  EXPECT_FALSE(manager_->ip_leak_filter().IsPersistent());

  // Without the kill switch both follow the adapter.
  manager_->Close();
  EXPECT_FALSE(manager_->dns_leak_filter().IsStarted());
  EXPECT_FALSE(manager_->ip_leak_filter().IsActive());

  // With it, the IP leak filter is persistent and stays over the close.
  settings_.killSwitch = true;
  ASSERT_EQ(manager_->AttachToTun(), 0);
  manager_->Close();
  EXPECT_TRUE(manager_->ip_leak_filter().IsActive());
  EXPECT_TRUE(manager_->ip_leak_filter().IsPersistent());

  // A DNS filter whose rules are refused is not reported as running.
  nft_->fail_on = "table inet kelvaron_dns {";
  manager_->UpdateDnsFirewall();
  EXPECT_FALSE(manager_->dns_leak_filter().IsStarted());
}

// A kill switch that an earlier run left (a crash) is replaced at the start
// in the one transaction that makes the new one: it is never deleted first.
TEST_F(TunManagerTest, StartReplacesAnEarlierKillSwitchWithoutAGap) {
  manager_.reset();
  settings_.killSwitch = true;
  nft_->transactions.clear();
  auto next_start = std::make_unique<TunManager>(MakePlatform());
  next_start->Initialize(main_.thread());
  EXPECT_TRUE(next_start->ip_leak_filter().IsActive());
  EXPECT_TRUE(next_start->ip_leak_filter().IsPersistent());
  int made = 0;
  for (const std::string& transaction : nft_->transactions) {
    if (transaction.find("delete table inet kelvaron_ipleak") == std::string::npos) continue;
    EXPECT_NE(transaction.find("add chain inet kelvaron_ipleak output"), std::string::npos)
        << "deleted alone: " << transaction;
    ++made;
  }
  EXPECT_EQ(made, 1);

  // Switched off by the time of the next start: the table goes.
  next_start.reset();
  settings_.killSwitch = false;
  nft_->transactions.clear();
  next_start = std::make_unique<TunManager>(MakePlatform());
  next_start->Initialize(main_.thread());
  EXPECT_FALSE(next_start->ip_leak_filter().IsActive());
  ASSERT_FALSE(nft_->transactions.empty());
  EXPECT_NE(nft_->transactions.back().find("delete table inet kelvaron_ipleak"), std::string::npos);
}

// Failures say what failed on this system after the operation's usual name.
TEST_F(TunManagerTest, FailuresSayWhatFailedInLinuxTerms) {
  ::testing_support::LogCapture logs(rtc::LS_ERROR);
  settings_.defaultRoute = true;
  ip_.failures["AddRoute"] = EPERM;
  ip_.failures["SetMtu"] = ENODEV;
  ASSERT_EQ(manager_->AttachToTun(), 0);
  EXPECT_TRUE(logs.Contains("CreateIpForwardEntry2 failed 1 (adding the route over rtnetlink: Operation not permitted)"))
      << logs.text();
  EXPECT_TRUE(logs.Contains(" with ret 19 (setting the MTU over rtnetlink: No such device)")) << logs.text();
}

TEST_F(TunManagerTest, TapBackEndRunsThePointToPointDevice) {
  settings_.driver = 2;
  settings_.defaultRoute = true;
  manager_->SetIPv6Address("fd0c:e2b6:032b:eda4:1234:abcd:6789:0002/64");
  ASSERT_EQ(manager_->LocateTun(), 0);
  EXPECT_EQ(manager_->backend(), TunManager::kBackendTap);
  ASSERT_EQ(manager_->AttachToTun(), 0);
  ASSERT_TRUE(tap_);
  EXPECT_EQ(tap_codes_, (std::vector<uint32_t>{platform::kTapIoctlConfigTun, platform::kTapIoctlSetMediaStatus}));
  EXPECT_EQ(testing::ToHex(tap_->config_, 8), "0aca00020aca0001");
  // The IPv6 next hop has its tenth byte zeroed and a neighbour entry with
  // the adapter's address, third byte plus one.
  EXPECT_EQ(Lines("AddRoute ::/1"),
            std::vector<std::string>{"AddRoute ::/1 via fd0c:e2b6:32b:eda4:1200:abcd:6789:2 dev 8 metric 1 proto 75 "
                                     "table 254"});
  EXPECT_EQ(Lines("AddNeighbor"),
            std::vector<std::string>{"AddNeighbor 8 fd0c:e2b6:32b:eda4:1200:abcd:6789:2 02:11:23:33:44:55"});
  manager_->Close();
  EXPECT_EQ(tap_codes_.back(), platform::kTapIoctlSetMediaStatus);
}

// A missing layer-2 device has its driver loaded by a helper on the
// long-command thread, at most once until an attach succeeds.
TEST_F(TunManagerTest, MissingTapDeviceRunsTheDriverHelperOnceUntilAnAttachWorks) {
  // Lines come from the command thread too.
  struct HelperLog : rtc::LogSink {
    HelperLog() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
    ~HelperLog() override { rtc::LogMessage::RemoveLogToStream(this); }
    void OnLogMessage(const std::string& message) override {
      if (message.find("starting driver helper modprobe tun") != std::string::npos) ++helpers;
    }
    int count() const { return helpers; }
    std::atomic<int> helpers{0};
  } log;
  settings_.driver = 2;
  tap_missing_ = true;
  EXPECT_EQ(manager_->LocateTun(), 2);
  EXPECT_EQ(manager_->AttachToTun(), 2);
  EXPECT_EQ(log.count(), 1);
  tap_missing_ = false;
  ASSERT_EQ(manager_->AttachToTun(), 0);
  manager_->Close();
  tap_missing_ = true;
  EXPECT_EQ(manager_->LocateTun(), 2);
  EXPECT_EQ(log.count(), 2);
  SysCommandExec::StopThreads();
}

// A writer whose adapter answers from a script.
class ScriptedWriter : public TunWriter {
 public:
  std::deque<int> errors;  // 0 = written
  std::vector<size_t> written;
  bool WriteBuffer(void*, const uint8_t*, size_t length, int* error) override { return Answer(length, error); }
  bool WritePacket(Packet* packet, int* error) override { return Answer(packet->GetPayloadLength(), error); }

 private:
  bool Answer(size_t length, int* error) {
    *error = errors.empty() ? 0 : errors.front();
    if (!errors.empty()) errors.pop_front();
    if (*error == 0) written.push_back(length);
    return *error == 0;
  }
};

TEST(TunWriterTest, FullAdapterKeepsOrderAndAFullRingDropsCounted) {
  ScriptedWriter writer;
  std::vector<PacketRef> packets;
  for (size_t length : {101, 102, 103, 104}) {
    packets.emplace_back(PacketPoolManager::Instance().GetPacket(length));
    packets.back()->SetPayloadLength(length);
    writer.QueuePacket(packets.back().get(), nullptr);
  }
  writer.errors = {0, 11};  // the second write: the adapter takes no more now
  writer.Run();
  EXPECT_EQ(writer.written, std::vector<size_t>{101});
  EXPECT_EQ(writer.queue_size(), 3u);
  writer.errors = {0, TunWriter::kErrorBufferOverflow, 0};
  writer.Run();
  EXPECT_EQ(writer.written, (std::vector<size_t>{101, 102, 104}));
  EXPECT_EQ(writer.ring_full_drops(), 1u);
  EXPECT_EQ(writer.queue_size(), 0u);
}

TEST(TunWriterTest, AcknowledgementsWaitTheDelayAndTheirFlowsKeepOrder) {
  rtc::ScopedFakeClock clock;
  clock.SetTime(1000);
  ScriptedWriter writer;
  std::vector<PacketRef> packets;
  // Each packet told apart by its length: TCP headers are 20 bytes, 32 with
  // the timestamp option.
  auto queue = [&](uint16_t port, uint8_t flags, size_t data, uint32_t timestamp = 0) {
    testing::InnerPacket spec;
    spec.source = {93, 184, 216, 34};
    spec.destination = {10, 0, 0, 2};
    spec.source_port = 443;
    spec.destination_port = port;
    spec.tcp_flags = flags;
    spec.data_length = data;
    spec.tcp_timestamp = timestamp;
    packets.emplace_back(PacketPoolManager::Instance().GetPacket(1500));
    testing::LoadPayload(packets.back().get(), testing::BuildInnerPacket(spec));
    packets.back()->GetFlowId(true);
    writer.QueuePacket(packets.back().get(), nullptr);
  };
  writer.SetAckDelayMs(20);
  queue(40001, 0x10, 0);     // 40: flow 1's acknowledgement, held
  queue(40002, 0x18, 100);   // 140: flow 2's data, at once
  queue(40001, 0x18, 200);   // 240: flow 1's data, behind its acknowledgement
  queue(40003, 0x14, 0);     // 40: a reset, at once
  queue(40003, 0x12, 0, 7);  // 52: a handshake's SYN-ACK, held
  writer.Run();
  EXPECT_EQ(writer.written, (std::vector<size_t>{140, 40}));
  EXPECT_EQ(writer.held_size(), 3u);

  clock.AdvanceTime(19);
  writer.Run();
  EXPECT_EQ(writer.written.size(), 2u);
  writer.SetAckDelayMs(0);
  queue(40002, 0x10, 0);  // 40: no delay now, and flow 2 holds nothing
  queue(40003, 0x18, 1);  // 41: behind flow 3's held SYN-ACK
  writer.Run();
  EXPECT_EQ(writer.written, (std::vector<size_t>{140, 40, 40}));
  clock.AdvanceTime(1);
  writer.Run();
  EXPECT_EQ(writer.written, (std::vector<size_t>{140, 40, 40, 40, 240, 52, 41}));
  EXPECT_EQ(writer.held_size(), 0u);

  // A held acknowledgement the adapter then refuses is not held again.
  writer.SetAckDelayMs(20);
  queue(40001, 0x10, 0);
  writer.Run();
  clock.AdvanceTime(20);
  writer.errors = {11};
  writer.Run();
  EXPECT_EQ(writer.queue_size(), 1u);
  EXPECT_EQ(writer.held_size(), 0u);
  writer.Run();
  EXPECT_EQ(writer.written.size(), 8u);

  // Each acknowledgement waits its own delay, not its flow's first one's.
  queue(40001, 0x10, 0);
  writer.Run();
  clock.AdvanceTime(10);
  queue(40001, 0x10, 0, 9);  // 52
  writer.Run();
  clock.AdvanceTime(10);
  writer.Run();
  EXPECT_EQ(writer.written.size(), 9u);
  EXPECT_EQ(writer.held_size(), 1u);
  clock.AdvanceTime(10);
  writer.Run();
  EXPECT_EQ(writer.written.back(), 52u);
}

TEST_F(TunManagerTest, StatsWithoutAReaderReportNoWaits) {
  Json::Value stats;
  manager_->StatsToJson(stats);
  EXPECT_EQ(stats["tun"]["buffer_waits"].asUInt64(), 0u);
  EXPECT_EQ(stats["tun"]["packet_waits"].asUInt64(), 0u);
  EXPECT_EQ(stats["tun"].size(), 8u);
}

}  // namespace
}  // namespace kelvaron
