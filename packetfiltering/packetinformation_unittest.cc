#include "packetfiltering/packetinformation.h"

#include <gtest/gtest.h>

#include "base/packet.h"
#include "base/packettestutil.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/packetfilteringtestutil.h"

namespace kelvaron::packetfiltering {
namespace {

using kelvaron::testing::InnerPacket;
using kelvaron::testing::LoadPayload;
using kelvaron::testing::V6;

using filtertest::Bytes;
using filtertest::InnerPacketWithPayload;
using filtertest::QuicClientHello;
using filtertest::ServerNameExtension;
using filtertest::TlsClientHello;

class PacketInformationTest : public ::testing::Test {
 protected:
  ~PacketInformationTest() override { DnsCache::Instance().Clear(); }

  PacketInformation Facts(const InnerPacket& spec, const std::vector<uint8_t>& payload, uint8_t direction = 0) {
    LoadPayload(&packet_, InnerPacketWithPayload(spec, payload));
    return PacketInformation(&packet_, 0, direction, true);
  }

  Packet packet_{2048};
};

InnerPacket Tcp(uint16_t port) { return {.protocol = 6, .destination_port = port}; }
InnerPacket Udp(uint16_t port) { return {.protocol = 17, .destination_port = port}; }

TEST_F(PacketInformationTest, ReadsAddressesPortsAndFlagsByDirection) {
  InnerPacket spec = Tcp(443);
  spec.tcp_flags = 0x02;
  PacketInformation out = Facts(spec, {});
  EXPECT_EQ(out.ipVersion, 4);
  EXPECT_EQ(out.remoteAddress[0], 93);
  EXPECT_EQ(out.localAddress[0], 10);
  EXPECT_EQ(out.localPortHost(), 40000);
  EXPECT_EQ(out.remotePortHost(), 443);
  EXPECT_TRUE(out.tcpSyn);
  EXPECT_FALSE(out.hasPayload);

  PacketInformation in = Facts(spec, {}, 1);
  EXPECT_EQ(in.remoteAddress[0], 10);
  EXPECT_EQ(in.remotePortHost(), 40000);

  InnerPacket v6 = Udp(53);
  v6.version = 6;
  v6.destination = V6("20010db8000000000000000000000001");
  PacketInformation udp = Facts(v6, {1, 2, 3});
  EXPECT_EQ(udp.ipVersion, 6);
  EXPECT_EQ(udp.protocol, 17);
  EXPECT_EQ(udp.remoteAddress[1], 0x01);
  EXPECT_EQ(udp.payloadLength, 3);
  EXPECT_EQ(udp.payloadHead[2], 3);
}

TEST_F(PacketInformationTest, FragmentOffsetNotMoreFragmentsMakesAFragment) {
  InnerPacket spec = Udp(53);
  spec.flags_fragment = 0x2000;  // more fragments, offset 0
  EXPECT_FALSE(Facts(spec, {}).isFragment);
  spec.flags_fragment = 185;
  EXPECT_TRUE(Facts(spec, {}).isFragment);
}

TEST_F(PacketInformationTest, PriorityKeyIsThePacketsOwnFlowId) {
  LoadPayload(&packet_, InnerPacketWithPayload(Udp(9000), {1}));
  PacketInformation info(&packet_, PacketInformation::kOutgoing, false);
  EXPECT_NE(info.flowId, 0u);
  EXPECT_EQ(info.toPriorityKey(), info.flowId);
}

TEST_F(PacketInformationTest, HostNamesFromTheFirstBytesOfAFlow) {
  const std::vector<uint8_t> padding(3, 0);
  struct Case {
    const char* name;
    InnerPacket spec;
    std::vector<uint8_t> payload;
    std::string host;
    uint32_t source;
  } cases[] = {
      {"tls, server_name first", Tcp(443), TlsClientHello({ServerNameExtension("www.example.org")}),
       "www.example.org", 2},
      {"tls, server_name after others", Tcp(443),
       TlsClientHello({{0x000a, {0, 2, 0, 0x1d}}, {0x0010, {}}, ServerNameExtension("cdn.example.org")}, 0),
       "cdn.example.org", 2},
      {"tls, name cut at a zero byte", Tcp(443), TlsClientHello({ServerNameExtension(std::string("a.org\0x", 7))}),
       "a.org", 2},
      {"tls, no server_name: the address", Tcp(443), TlsClientHello({{0x000a, {0, 2, 0, 0x1d}}}),
       "93.184.216.34", 2},
      {"quic, PAD SNI VER", Udp(443),
       QuicClientHello({{"PAD", std::string(20, '-')}, {"SNI", "video.example.org"}, {"VER", "Q043"}}),
       "video.example.org", 1},
      {"quic without SNI: the address", Udp(443), QuicClientHello({{"PAD", "xx"}, {"VER", "Q043"}}),
       "93.184.216.34", 1},
      {"http, Host on the third line", Tcp(80),
       Bytes("GET /index.html HTTP/1.1\r\nAccept: */*\r\nHost: www.example.org\r\n\r\n"), "www.example.org", 3},
      {"http 8080 without a CR after the host", Tcp(8080), Bytes("POST / HTTP/1.1\r\nHost: x.example.org"),
       "x.example.org", 3},
      {"http, lower-case header", Tcp(80), Bytes("GET / HTTP/1.1\r\nhost: www.example.org\r\n\r\n"), "", 3},
      {"http, header after the empty line", Tcp(80), Bytes("GET / HTTP/1.1\r\n\r\nHost: a.example.org\r\n"), "",
       3},
      {"http, not a request", Tcp(80), Bytes("get / HTTP/1.1\r\nHost: www.example.org\r\n\r\n"), "", 0},
      {"https port but no handshake", Tcp(443), Bytes(std::string(60, 'x')), "", 0},
      {"other port", Tcp(25), TlsClientHello({ServerNameExtension("www.example.org")}), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketInformation info = Facts(c.spec, c.payload);
    EXPECT_EQ(info.hostName, c.host);
    EXPECT_EQ(info.hostSource, c.source);
    EXPECT_EQ(info.isHttpRequest, c.source == 3);
    // An incoming packet never takes a name from its payload.
    EXPECT_EQ(Facts(c.spec, c.payload, 1).hostName, "");
  }
}

TEST_F(PacketInformationTest, FallbackPrefersTheDnsCache) {
  rtc::IPAddress remote;
  ASSERT_TRUE(rtc::IPFromString("93.184.216.34", &remote));
  DnsCache::Instance().AddV4(remote, "cached.example.org");
  PacketInformation info = Facts(Tcp(443), TlsClientHello({{0x000a, {0, 2, 0, 0x1d}}}));
  EXPECT_EQ(info.hostName, "cached.example.org");
  EXPECT_TRUE(info.hostLookupDone);
  EXPECT_FALSE(info.isHostCandidate());
}

TEST_F(PacketInformationTest, TruncatedHandshakesAreReadOnlyInsideThePacket) {
  const std::vector<std::vector<uint8_t>> payloads = {
      TlsClientHello({{0x000a, {0, 2, 0, 0x1d}}, ServerNameExtension("www.example.org")}),
      QuicClientHello({{"PAD", "xxxx"}, {"SNI", "www.example.org"}}),
      Bytes("GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n")};
  for (size_t which = 0; which < payloads.size(); ++which) {
    const std::vector<uint8_t>& full = payloads[which];
    for (size_t cut = 0; cut < full.size(); ++cut) {
      // The whole payload is loaded first, so the bytes past the cut are
      // still in the packet's buffer: a read past the packet's end would
      // find the name there.
      const InnerPacket spec = which == 1 ? Udp(443) : which == 0 ? Tcp(443) : Tcp(80);
      Facts(spec, full);
      std::vector<uint8_t> part(full.begin(), full.begin() + cut);
      PacketInformation info = Facts(spec, part);
      // Whatever name was read must lie before the cut.
      const size_t offset = std::string(full.begin(), full.end()).find("www.example.org");
      const size_t visible = cut > offset ? cut - offset : 0;
      if (info.hostName.rfind("www", 0) == 0) {
        EXPECT_LE(info.hostName.size(), visible) << "cut at " << cut;
      }
    }
  }
}

TEST_F(PacketInformationTest, HostCandidatesAreOutgoingWebFlowsWithoutAName) {
  PacketInformation info;
  info.protocol = 17;
  info.remotePort = rtc::HostToNetwork16(443);
  EXPECT_TRUE(info.isHostCandidate());
  info.direction = 1;
  EXPECT_FALSE(info.isHostCandidate());
  info.direction = 0;
  info.remotePort = rtc::HostToNetwork16(80);
  EXPECT_FALSE(info.isHostCandidate());
  info.protocol = 6;
  EXPECT_TRUE(info.isHostCandidate());
  info.hostName = "a";
  EXPECT_FALSE(info.isHostCandidate());
}

TEST_F(PacketInformationTest, FlowKeyRoundTrip) {
  PacketInformation info = Facts(Tcp(443), TlsClientHello({ServerNameExtension("www.example.org")}));
  FlowKey key = info.toFlowKey();
  EXPECT_FALSE(key.exact);
  EXPECT_EQ(key.hostName, "www.example.org");
  PacketInformation back = PacketInformation::fromFlowKey(key);
  EXPECT_EQ(back.toFlowKey(), key);
  EXPECT_EQ(back.remoteIp().ToString(), "93.184.216.34");
  EXPECT_EQ(back.localAddress, (std::array<uint8_t, 16>{}));
}

}  // namespace
}  // namespace kelvaron::packetfiltering
