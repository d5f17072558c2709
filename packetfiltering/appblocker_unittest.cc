#include "packetfiltering/appblocker.h"

#include <netinet/in.h>

#include <thread>

#include "base/ipchecksum.h"
#include "base/packet.h"
#include "base/packettestutil.h"
#include "gtest/gtest.h"
#include "packetfiltering/filtertestutil.h"
#include "packetfiltering/packetfilteringtestutil.h"
#include "platform/fake_socketowners.h"
#include "rtc/byte_order.h"
#include "rtc/fake_clock.h"

namespace kelvaron::packetfiltering {
namespace {

using filtertest::InnerPacketWithPayload;
using filtertest::Ip;
using kelvaron::testing::BuildInnerPacket;
using kelvaron::testing::InnerPacket;
using kelvaron::testing::LoadPayload;

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;

std::vector<uint8_t> DnsQuery(const std::string& name, uint16_t type) {
  std::vector<uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    query.push_back(static_cast<uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  query.push_back(0);
  query.push_back(static_cast<uint8_t>(type >> 8));
  query.push_back(static_cast<uint8_t>(type));
  query.push_back(0);
  query.push_back(1);
  return query;
}

// A SYN whose TCP header carries one MSS option.
std::vector<uint8_t> SynWithMss(int version, uint16_t port, uint16_t mss) {
  InnerPacket spec{.version = version, .protocol = 6, .destination_port = port, .tcp_flags = kSyn, .data_length = 0};
  if (version == 6) {
    spec.source = kelvaron::testing::V6("fd000000000000000000000000000002");
    spec.destination = kelvaron::testing::V6("20010db8000000000000000000000001");
  }
  std::vector<uint8_t> packet = BuildInnerPacket(spec);
  const size_t ip = version == 4 ? 20 : 40;
  const uint8_t option[4] = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
  packet.insert(packet.begin() + static_cast<long>(ip + 20), option, option + 4);
  packet[ip + 12] = 6 << 4;
  if (version == 4) {
    rtc::SetBE16(&packet[2], static_cast<uint16_t>(packet.size()));
    UpdateIPv4HeaderChecksum(packet.data(), packet.size());
    UpdateTcpChecksumV4(packet.data(), packet.data() + ip, packet.size());
  } else {
    rtc::SetBE16(&packet[4], static_cast<uint16_t>(packet.size() - ip));
    UpdateTcpChecksumV6(packet.data(), packet.data() + ip, packet.size());
  }
  return packet;
}

class AppBlockerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  AppBlockerTest() : blocker_(&owners_) {
    // Two programs, each with a TCP socket on a port of its own.
    owners_.AddSocket(platform::SocketTable::kTcp4, Ip("10.0.0.2"), kBadPort, 11);
    owners_.AddSocket(platform::SocketTable::kTcp4, Ip("0.0.0.0"), kGoodPort, 12);
    owners_.SetOwner(11, 100);
    owners_.SetOwner(12, 200);
    owners_.SetProcess(100, "/opt/Games/BadApp", "badapp");
    owners_.SetProcess(200, "/usr/bin/goodapp", "goodapp");
    blocker_.SignalAppBlocked.connect(this, &AppBlockerTest::OnAppBlocked);
  }

  int Check(const std::vector<uint8_t>& bytes, int mode = 0, uint8_t direction = AppBlocker::kFromAdapter) {
    LoadPayload(&packet_, bytes);
    return blocker_.CheckTunPacket(&packet_, direction, mode);
  }
  int Tcp(uint16_t local_port, uint8_t flags, int mode = 0, uint16_t remote_port = 443) {
    return Check(BuildInnerPacket({.protocol = 6, .source_port = local_port, .destination_port = remote_port,
                                   .tcp_flags = flags}),
                 mode);
  }
  void OnAppBlocked(const Json::Value& report, bool wasDynamic, bool forceDisconnect) {
    reports_.push_back(report);
    force_disconnect_ = forceDisconnect;
  }

  static constexpr uint16_t kBadPort = 41000;
  static constexpr uint16_t kGoodPort = 42000;
  platform::FakeSocketOwners owners_;
  AppBlocker blocker_;
  Packet packet_{2048};
  std::vector<Json::Value> reports_;
  bool force_disconnect_ = false;
};

TEST_F(AppBlockerTest, VerdictsFromCheapFacts) {
  blocker_.SetTunIPv4(Ip("10.202.0.2"), Ip("255.255.255.0"));
  InnerPacket fragment{.protocol = 17, .destination_port = 9999, .flags_fragment = 185};
  InnerPacket subnet{.protocol = 17, .destination = {10, 202, 0, 1}, .destination_port = 5201};
  InnerPacket dns{.protocol = 17, .destination_port = 53};
  InnerPacket dns6{.version = 6, .protocol = 17, .destination_port = 53};
  dns6.source = kelvaron::testing::V6("fd000000000000000000000000000002");
  dns6.destination = kelvaron::testing::V6("fd000000000000000000000000000001");
  const auto canary = DnsQuery(AppBlocker::kDohCanaryDomain, 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool disable_doh;
    int expected;
  } cases[] = {
      {"a later fragment", BuildInnerPacket(fragment), true, SOCKET_UNDECIDED},
      {"the canary name with DoH switched off", InnerPacketWithPayload(dns, canary), true, SOCKET_DNS_NXDOMAIN},
      {"the canary name otherwise", InnerPacketWithPayload(dns, canary), false, SOCKET_PRIORITY},
      {"AAAA over IPv4 without tunnel IPv6", InnerPacketWithPayload(dns, DnsQuery("example.com", 28)), true,
       SOCKET_DNS_EMPTY},
      {"A over IPv4", InnerPacketWithPayload(dns, DnsQuery("example.com", 1)), true, SOCKET_PRIORITY},
      {"a query in an IPv6 packet", InnerPacketWithPayload(dns6, DnsQuery("example.com", 28)), true, SOCKET_REJECT},
      {"speed test in the tunnel's subnet", BuildInnerPacket(subnet), true, SOCKET_PRIORITY},
  };
  for (const Case& c : cases) {
    blocker_.SetRequestDisableDoH(c.disable_doh);
    EXPECT_EQ(Check(c.packet), c.expected) << c.what;
  }
  // A DSCP mark takes a flow of the tunnel's subnet the common way.
  PacketInformation marked = filtertest::FlowFacts(IPPROTO_UDP, "10.202.0.1", 5201, "", 46);
  EXPECT_EQ(blocker_.ShouldBlockPacket(marked, 0), SOCKET_ALLOW);
}

TEST_F(AppBlockerTest, CaptivePortalFlowsGoToTheProxyUnlessTheAddressRunsOutside) {
  EXPECT_EQ(Tcp(kGoodPort, kSyn, LocalProxyFilter::kProxyModeCaptive), SOCKET_PROXY);
  EXPECT_EQ(Tcp(kGoodPort, kAck), SOCKET_PROXY) << "the flow's record keeps it with the proxy";
  EXPECT_EQ(Tcp(kGoodPort + 1, kSyn, LocalProxyFilter::kProxyModeCaptive, 8443), SOCKET_ALLOW);

  // A record outside the proxy for the same address keeps new flows there.
  blocker_.Start(true, LocalProxyFilter::kProxyModeOff);
  blocker_.SetAppList(Json::Value("block,Nothing,nothing-matches-this"));
  EXPECT_EQ(Tcp(kGoodPort, kSyn), SOCKET_ALLOW);
  EXPECT_EQ(Tcp(kGoodPort + 2, kSyn, LocalProxyFilter::kProxyModeCaptive), SOCKET_ALLOW);
}

TEST_F(AppBlockerTest, AnIdleRecordIsReplaced) {
  rtc::ScopedFakeClock clock;
  clock.SetTime(100000000);
  EXPECT_EQ(Tcp(kGoodPort, kSyn, LocalProxyFilter::kProxyModeCaptive), SOCKET_PROXY);
  clock.AdvanceTime(60 * 1000);
  EXPECT_EQ(Tcp(kGoodPort, kAck), SOCKET_PROXY);
  clock.AdvanceTime(61 * 1000);
  EXPECT_EQ(Tcp(kGoodPort, kAck), SOCKET_ALLOW);
}

TEST_F(AppBlockerTest, ClampsTheMssOfSynsDownOnly) {
  blocker_.SetIPv6Availability(true, false);
  struct Case {
    int version;
    uint16_t port;
    uint16_t mss;
    uint16_t expected;
  } cases[] = {
      {4, 443, 1460, 1288},
      {6, 443, 1460, 1268},
      {4, 443, 1000, 1000},
      // Raising a smaller value would promise the server more than the
      // client takes.
      {4, 8080, 1000, 1000},
      {4, 8080, 1400, 1288},
  };
  for (const Case& c : cases) {
    const int answer = Check(SynWithMss(c.version, c.port, c.mss));
    EXPECT_EQ(answer, SOCKET_ALLOW);
    const uint8_t* ip = packet_.GetPayload();
    const size_t tcp = c.version == 4 ? 20 : 40;
    EXPECT_EQ(rtc::GetBE16(ip + tcp + 22), c.expected) << "v" << c.version << " port " << c.port << " mss " << c.mss;
    EXPECT_TRUE(IsTcpChecksumValid(ip, packet_.GetPayloadLength(), tcp));
  }
}

// The program behind a flow decides its first packet while block rules are
// in force; another program's flow passes.
TEST_F(AppBlockerTest, ABlockedProgramIsRefusedAtItsFirstPacket) {
  blocker_.Start(true, LocalProxyFilter::kProxyModeOff);
  blocker_.SetAppList(Json::Value("allow,Good,goodapp\r\nblock,Bad app,games/badapp\r\nbogus line\r\n"));
  EXPECT_EQ(Tcp(kBadPort, kSyn), SOCKET_BLOCK);
  EXPECT_EQ(Tcp(kGoodPort, kSyn), SOCKET_ALLOW);
  EXPECT_EQ(Tcp(kBadPort, kAck), SOCKET_BLOCK);
  EXPECT_EQ(Tcp(kBadPort, kSyn, 0, 8443), SOCKET_BLOCK);

  ASSERT_EQ(reports_.size(), 1u) << "one report per application";
  const Json::Value& report = reports_[0];
  EXPECT_EQ(report["name"].asString(), "/opt/games/badapp");
  EXPECT_EQ(report["friendlyName"].asString(), "/opt/games/badapp");
  EXPECT_EQ(report["matchname"].asString(), "Bad app");
  EXPECT_EQ(report["staticAction"].asString(), "BLOCK");
  EXPECT_EQ(report["detectionType"].asInt(), 16);
  EXPECT_EQ(report["protocol"].asString(), "tcp");
  EXPECT_EQ(report["localPort"].asInt(), kBadPort);
  EXPECT_TRUE(force_disconnect_);

  // Without blocking the rules only label.
  blocker_.Start(false, LocalProxyFilter::kProxyModeOff);
  EXPECT_EQ(Tcp(kBadPort, kSyn), SOCKET_ALLOW);
}

TEST_F(AppBlockerTest, AChangedListOfTheSameLengthTakesEffect) {
  blocker_.Start(true, LocalProxyFilter::kProxyModeOff);
  Json::Value list(Json::arrayValue);
  list.append("block,Bad,badapp");
  list.append(7);
  list.append("block-ish,Other,goodapp");
  list.append("block,");
  blocker_.SetAppList(list);
  EXPECT_EQ(Tcp(kBadPort, kSyn), SOCKET_BLOCK);
  EXPECT_EQ(Tcp(kGoodPort, kSyn), SOCKET_ALLOW);

  blocker_.clearFlows(false);
  blocker_.SetAppList(Json::Value("block,Good,goodapp"));
  EXPECT_EQ(Tcp(kBadPort, kSyn), SOCKET_ALLOW);
  EXPECT_EQ(Tcp(kGoodPort, kSyn), SOCKET_BLOCK);
}

// Without block rules the first packets pass and "pkt-filt" makes the
// record with the program's name.
TEST_F(AppBlockerTest, TheFilterThreadFilesNewFlowsUnderTheirProgram) {
  blocker_.Start(false, LocalProxyFilter::kProxyModeOff);
  EXPECT_EQ(Tcp(kBadPort, kSyn), SOCKET_ALLOW);
  LoadPayload(&packet_, BuildInnerPacket({.protocol = 6, .source_port = kBadPort, .tcp_flags = kAck}));
  const PacketInformation info(&packet_, AppBlocker::kFromAdapter, false);
  std::shared_ptr<FlowRecord> record;
  for (int i = 0; i < 500 && !record; ++i) {
    record = blocker_.FindRecordForTesting(info);
    if (!record) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->app->name, "/opt/games/badapp");
  EXPECT_EQ(blocker_.PendingForTesting(), 0u);
}

TEST_F(AppBlockerTest, StopLeavesNoRecords) {
  blocker_.Start(true, LocalProxyFilter::kProxyModeCaptive);
  EXPECT_EQ(Tcp(kGoodPort, kSyn, LocalProxyFilter::kProxyModeCaptive), SOCKET_PROXY);
  blocker_.Stop();
  EXPECT_EQ(Tcp(kGoodPort, kAck), SOCKET_ALLOW);
}

TEST(TorrentDetectorTest, Classification) {
  struct Case {
    uint8_t protocol;
    const char* address;
    uint16_t port;
    std::string payload;
    bool torrent;
    int type;
    bool high;
  } cases[] = {
      {IPPROTO_TCP, "198.51.100.7", 6881, "", true, 48, true},
      {IPPROTO_TCP, "198.51.100.7", 6900, "", true, 48, false},
      {IPPROTO_TCP, "198.51.100.7", 6969, "", true, 48, true},
      {IPPROTO_TCP, "198.51.100.7", 7000, "", false, 0, false},
      {IPPROTO_UDP, "198.51.100.7", 9000, "d1:ad2:id20:abc", true, 32, true},
      {IPPROTO_UDP, "198.51.100.7", 443, "d1:ad2:id20:abc", false, 0, false},
      {IPPROTO_UDP, "198.51.100.7", 9000, "d2:i", false, 0, false},
      {IPPROTO_UDP, "239.192.152.143", 6771, "", true, 33, true},
      {IPPROTO_UDP, "239.192.152.144", 6771, "", false, 0, false},
      {IPPROTO_UDP, "ff15::efc0:988f", 6771, "", true, 33, true},
      {IPPROTO_UDP, "198.51.100.7", 6890, "", true, 34, false},
  };
  for (const Case& c : cases) {
    PacketInformation info = filtertest::FlowFacts(c.protocol, c.address, c.port);
    std::memcpy(info.payloadHead.data(), c.payload.data(), std::min<size_t>(c.payload.size(), 16));
    info.payloadLength = static_cast<uint16_t>(c.payload.size());
    const TorrentDetector::Classification result = TorrentDetector::Classify(info);
    EXPECT_EQ(result.torrent, c.torrent) << c.address << ":" << c.port;
    EXPECT_EQ(result.detectionType, c.type) << c.address << ":" << c.port;
    EXPECT_EQ(result.highLikelihood, c.high) << c.address << ":" << c.port;
  }
}

TEST(AppRuleTest, MatchesPathsServicesAndEveryAccountsCopy) {
  Json::Value facts(Json::objectValue);
  facts["name"] = "c:\\users\\bob\\appdata\\tool\\tool.exe";
  facts["service"] = "wuauserv";
  EXPECT_TRUE(AppRuleMatches("tool.exe", facts));
  EXPECT_TRUE(AppRuleMatches("c:\\users\\alice\\appdata\\tool\\tool.exe", facts));
  EXPECT_TRUE(AppRuleMatches("wuauserv", facts));
  EXPECT_FALSE(AppRuleMatches("wuau", facts));
  EXPECT_FALSE(AppRuleMatches("c:\\users\\alice\\appdata\\other.exe", facts));
  EXPECT_FALSE(AppRuleMatches("tool.exe", Json::Value()));
}

}  // namespace
}  // namespace kelvaron::packetfiltering
