#include "base/ipchecksum.h"

#include <gtest/gtest.h>

#include "base/packetinspection.h"
#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "rtc/byte_order.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::FromHex;
using testing::InnerPacket;
using testing::LoadPayload;
using testing::ToHex;

// Written by tests/packet_vectors.py (checksums by its own RFC 1071 routine).
constexpr char kIPv4Tcp[] =
    "45b800481c4640004006ddd50a0000025db8d8229c4001bb000003e8000007d05018ffffd51b0000000102030405060708090a0b0c0d"
    "0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIPv6Udp[] =
    "6b8123450028114020010db80000000000000000000000022001db8000000000000000000000005314e923280028acfc00010203040506"
    "0708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIPv4IcmpOdd[] = "4500001f1c4640004001debb0a0000025db8d8220800216812340001616263";

// Independent one's-complement sum, byte by byte in network order.
uint16_t Reference(const uint8_t* data, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i < length; ++i) sum += (i % 2 == 0) ? data[i] << 8 : data[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Sum of pseudo header and segment of an IPv4 packet; 0xFFFF when valid.
uint16_t VerifyV4(const std::vector<uint8_t>& p, uint8_t protocol) {
  size_t header = (p[0] & 0x0F) * 4;
  uint32_t pseudo = Reference(p.data() + 12, 8) + protocol + (p.size() - header);
  return Reference(p.data() + header, p.size() - header, pseudo);
}

TEST(IpChecksumTest, MatchesIndependentVectors) {
  std::vector<uint8_t> tcp = FromHex(kIPv4Tcp);
  tcp[10] = tcp[11] = tcp[36] = tcp[37] = 0;
  ASSERT_TRUE(UpdateIPv4HeaderChecksum(tcp.data(), tcp.size()));
  ASSERT_TRUE(UpdateTcpChecksumV4(tcp.data(), tcp.data() + 20, tcp.size()));
  EXPECT_EQ(ToHex(tcp.data(), tcp.size()), kIPv4Tcp);

  std::vector<uint8_t> udp = FromHex(kIPv6Udp);
  udp[46] = udp[47] = 0;
  ASSERT_TRUE(UpdateUdpChecksumV6(udp.data(), udp.data() + 40, udp.size()));
  EXPECT_EQ(ToHex(udp.data(), udp.size()), kIPv6Udp);

  // Odd-length ICMP: the last byte is the high byte of a zero-padded word.
  std::vector<uint8_t> icmp = FromHex(kIPv4IcmpOdd);
  icmp[22] = icmp[23] = 0;
  ASSERT_TRUE(UpdateIcmpChecksum(icmp.data(), icmp.data() + 20, icmp.size()));
  EXPECT_EQ(ToHex(icmp.data(), icmp.size()), kIPv4IcmpOdd);
}

TEST(IpChecksumTest, UdpZeroIsSentAsAllOnes) {
  InnerPacket spec;
  spec.protocol = 17;
  spec.data_length = 2;
  std::vector<uint8_t> p = BuildInnerPacket(spec);
  // Make the data word the complement of the rest, so the sum is 0xFFFF.
  p[28] = p[29] = 0;
  p[26] = p[27] = 0;
  uint16_t rest = VerifyV4(p, 17);
  rtc::SetBE16(&p[28], static_cast<uint16_t>(~rest));
  ASSERT_EQ(VerifyV4(p, 17), 0xFFFF);
  ASSERT_TRUE(UpdateUdpChecksumV4(p.data(), p.data() + 20, p.size()));
  EXPECT_EQ(rtc::GetBE16(&p[26]), 0xFFFF);
}

TEST(IpChecksumTest, LyingLengthsWriteNothing) {
  std::vector<uint8_t> p = BuildInnerPacket({});
  std::vector<uint8_t> before = p;
  rtc::SetBE16(&p[2], static_cast<uint16_t>(p.size() + 1));  // total length beyond the buffer
  before[2] = p[2];
  before[3] = p[3];
  EXPECT_FALSE(UpdateTcpChecksumV4(p.data(), p.data() + 20, p.size()));
  rtc::SetBE16(&p[2], 30);  // too short to hold the TCP checksum field
  before[2] = p[2];
  before[3] = p[3];
  EXPECT_FALSE(UpdateTcpChecksumV4(p.data(), p.data() + 20, p.size()));
  EXPECT_EQ(p, before);
  p[0] = 0x4F;  // IHL 15: 60 bytes of header in a 20-byte buffer
  EXPECT_FALSE(UpdateIPv4HeaderChecksum(p.data(), 20));

  InnerPacket v6;
  v6.version = 6;
  v6.protocol = 17;
  std::vector<uint8_t> q = BuildInnerPacket(v6);
  rtc::SetBE16(&q[4], 5000);
  EXPECT_FALSE(UpdateUdpChecksumV6(q.data(), q.data() + 40, q.size()));
}

TEST(IpChecksumTest, UnreachableForARejectedIPv4Segment) {
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
  InnerPacket spec;
  spec.data_length = 100;
  Packet offending(1600);
  LoadPayload(&offending, BuildInnerPacket(spec));
  PacketRef reply;
  ASSERT_TRUE(BuildIcmpUnreachable(offending, &reply));
  std::vector<uint8_t> r(reply->GetPayload(), reply->GetPayload() + reply->GetPayloadLength());
  ASSERT_EQ(r.size(), 56u);
  EXPECT_EQ(ToHex(r.data(), 12).substr(0, 8), "45000038");
  EXPECT_EQ(r[4], 0x1c);  // identification of the offending packet
  EXPECT_EQ(r[5], 0x46);
  EXPECT_EQ(ToHex(&r[12], 8), "5db8d8220a000002");
  EXPECT_EQ(r[20], 3);
  EXPECT_EQ(r[21], 1);
  EXPECT_EQ(Reference(r.data(), 20), 0xFFFF);
  EXPECT_EQ(Reference(r.data() + 20, 36), 0xFFFF);
  EXPECT_EQ(ToHex(&r[28], 28), ToHex(offending.GetPayload(), 28));
}

TEST(IpChecksumTest, UnreachableForIPv6AndForShortPackets) {
  InnerPacket spec;
  spec.version = 6;
  spec.protocol = 17;
  spec.traffic_class = 0x28;
  Packet offending(1600);
  std::vector<uint8_t> bytes = BuildInnerPacket(spec);
  LoadPayload(&offending, bytes);
  PacketRef reply;
  ASSERT_TRUE(BuildIcmpUnreachable(offending, &reply));
  const uint8_t* r = reply->GetPayload();
  ASSERT_EQ(reply->GetPayloadLength(), 96u);
  EXPECT_EQ(ToHex(r, 4), ToHex(bytes.data(), 4));
  EXPECT_EQ(rtc::GetBE16(r + 4), 56);
  EXPECT_EQ(r[6], 58);
  EXPECT_EQ(r[7], 64);
  EXPECT_EQ(ToHex(r + 8, 16), ToHex(bytes.data() + 24, 16));
  EXPECT_EQ(r[40], 1);
  EXPECT_EQ(r[41], 3);
  uint32_t pseudo = Reference(r + 8, 32) + 56 + 58;
  EXPECT_EQ(Reference(r + 40, 56, pseudo), 0xFFFF);

  // Offending IPv4 packet shorter than its header plus 8: the quote is what
  // there is, zero-filled.
  std::vector<uint8_t> short_packet = BuildInnerPacket({});
  short_packet.resize(24);
  LoadPayload(&offending, short_packet);
  ASSERT_TRUE(BuildIcmpUnreachable(offending, &reply));
  EXPECT_EQ(ToHex(reply->GetPayload() + 28, 28), ToHex(short_packet.data(), 24) + "00000000");
}

TEST(IpChecksumTest, TcpResets) {
  struct Case {
    const char* name;
    int version;
    uint8_t flags;
    size_t data;
    uint32_t ack_delta;
  } cases[] = {
      {"ipv4 data", 4, 0x18, 100, 100},
      {"ipv6 data", 6, 0x18, 100, 100},
      // SYN and FIN take one sequence number each: a reset that did not
      // count them would be ignored by the sender.
      {"syn", 4, 0x02, 0, 1},
      {"fin with data", 4, 0x11, 10, 11},
  };
  for (const Case& c : cases) {
    InnerPacket spec;
    spec.version = c.version;
    spec.tcp_flags = c.flags;
    spec.data_length = c.data;
    spec.tcp_seq = 5000;
    Packet packet(1600);
    std::vector<uint8_t> original = BuildInnerPacket(spec);
    LoadPayload(&packet, original);
    ASSERT_TRUE(ConvertToTcpReset(&packet)) << c.name;
    const uint8_t* p = packet.GetPayload();
    size_t h = c.version == 4 ? 20 : 40;
    EXPECT_EQ(rtc::GetBE16(p + h), 443) << c.name;
    EXPECT_EQ(rtc::GetBE16(p + h + 2), 40000) << c.name;
    EXPECT_EQ(rtc::GetBE32(p + h + 4), rtc::GetBE32(&original[h + 8])) << c.name;
    EXPECT_EQ(rtc::GetBE32(p + h + 8), 5000 + c.ack_delta) << c.name;
    EXPECT_EQ(p[h + 13], 0x14) << c.name;
    EXPECT_EQ(rtc::GetBE16(p + h + 14), 0) << c.name;
    EXPECT_EQ(packet.SrcIp(), GetDestinationIPAddress(original.data(), original.size())) << c.name;
    if (c.version == 4) {
      std::vector<uint8_t> result(p, p + packet.GetPayloadLength());
      EXPECT_EQ(VerifyV4(result, 6), 0xFFFF) << c.name;
      EXPECT_EQ(Reference(p, 20), 0xFFFF) << c.name;
    } else {
      uint32_t pseudo = Reference(p + 8, 32) + 6 + (packet.GetPayloadLength() - 40);
      EXPECT_EQ(Reference(p + 40, packet.GetPayloadLength() - 40, pseudo), 0xFFFF) << c.name;
    }
  }
  InnerPacket fragment;
  fragment.flags_fragment = 0x0010;
  Packet packet(1600);
  LoadPayload(&packet, BuildInnerPacket(fragment));
  EXPECT_FALSE(ConvertToTcpReset(&packet));
  EXPECT_FALSE(ConvertToDnsResponse(&packet, false));
}

TEST(IpChecksumTest, DnsAnswers) {
  InnerPacket query;
  query.protocol = 17;
  query.source_port = 50000;
  query.destination_port = 53;
  query.data_length = 20;
  for (bool nxdomain : {false, true}) {
    Packet packet(1600);
    LoadPayload(&packet, BuildInnerPacket(query));
    ASSERT_TRUE(ConvertToDnsResponse(&packet, nxdomain));
    const uint8_t* p = packet.GetPayload();
    EXPECT_EQ(rtc::GetBE16(p + 20), 53);
    EXPECT_EQ(rtc::GetBE16(p + 22), 50000);
    EXPECT_EQ(p[30], 0x80);
    EXPECT_EQ(p[31], nxdomain ? 0x83 : 0x80);
    EXPECT_EQ(ToHex(p + 12, 4), "5db8d822");
    std::vector<uint8_t> result(p, p + packet.GetPayloadLength());
    EXPECT_EQ(VerifyV4(result, 17), 0xFFFF);
  }
  query.destination_port = 5353;
  Packet packet(1600);
  LoadPayload(&packet, BuildInnerPacket(query));
  EXPECT_FALSE(ConvertToDnsResponse(&packet, false));
  // Too short to hold the DNS flags.
  query.destination_port = 53;
  query.data_length = 3;
  LoadPayload(&packet, BuildInnerPacket(query));
  EXPECT_FALSE(ConvertToDnsResponse(&packet, false));
  InnerPacket v6 = query;
  v6.version = 6;
  v6.data_length = 12;
  LoadPayload(&packet, BuildInnerPacket(v6));
  EXPECT_TRUE(ConvertToDnsResponse(&packet, true));
  EXPECT_EQ(packet.GetPayload()[51], 0x83);
}

}  // namespace
}  // namespace kelvaron
