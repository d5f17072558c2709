/*
 * Checks what Packet and the free header functions read out of raw IPv4 and IPv6 bytes: the
 * transport header, flow id, TCP flags and options, DSCP, lengths, address texts, the SRT
 * retransmit bit and traffic marks. Most tests fill an InnerPacket, let BuildInnerPacket turn it
 * into bytes, patch single bytes where a case needs it, and load the result into a Packet with
 * LoadPayload. Some free functions also get the same bytes with a shorter length, which fixes how
 * much of a header they need before they answer.
 */
#include "base/packetinspection.h"

#include <gtest/gtest.h>

#include "base/packet.h"
#include "base/packettestutil.h"
#include "rtc/byte_order.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::InnerPacket;
using testing::LoadPayload;
using testing::V6;

// The same connection seen the other way round.
InnerPacket Reversed(InnerPacket spec) {
  // |spec| is a copy, so the caller's packet keeps its direction and can be used again.
  std::swap(spec.source, spec.destination);
  // An echo reply keeps the request's identifier (held in source_port).
  if (spec.protocol == 1) spec.icmp_type = 0;
  if (spec.protocol == 58) spec.icmp_type = 129;
  // For the two ICMP protocols source_port carries the identifier, so a swap would move it out of
  // the field it is held in.
  if (spec.protocol != 1 && spec.protocol != 58) std::swap(spec.source_port, spec.destination_port);
  return spec;
}

uint64_t FlowIdOf(const std::vector<uint8_t>& bytes, bool from_tunnel) {
  // A new Packet for each question, because GetFlowId caches its first answer and ignores the
  // direction afterwards.
  Packet packet(1600);
  LoadPayload(&packet, bytes);
  return packet.GetFlowId(from_tunnel);
}

// IPv6 header with |count| extension headers of |type| (8 bytes each)
// followed by a TCP header.
std::vector<uint8_t> IPv6WithExtensions(uint8_t type, int count) {
  InnerPacket spec;
  spec.version = 6;
  spec.source = V6("20010db8000000000000000000000001");
  spec.destination = V6("20010db8000000000000000000000002");
  // A plain TCP packet is built first and then cut at 40, the size of the fixed IPv6 header, so
  // that the extension headers can go between its two parts.
  std::vector<uint8_t> tcp = BuildInnerPacket(spec);
  std::vector<uint8_t> packet(tcp.begin(), tcp.begin() + 40);
  packet[6] = type;
  for (int i = 0; i < count; ++i) {
    // Each header names the one after it and the last names TCP (6): with type 60 and count 2 the
    // chain reads 60, 60, 6. The zero length byte means 8 bytes, since the field counts only
    // further units of 8.
    uint8_t next = i + 1 == count ? 6 : type;
    packet.insert(packet.end(), {next, 0, 0, 0, 0, 0, 0, 0});
  }
  packet.insert(packet.end(), tcp.begin() + 40, tcp.end());
  // The IPv6 length field leaves out the fixed 40 bytes but includes the extension headers, so it
  // has to be written again after the insertions.
  rtc::SetBE16(&packet[4], static_cast<uint16_t>(packet.size() - 40));
  return packet;
}

TEST(InspectionTest, WalksIPv6ExtensionHeaders) {
  // One hop-by-hop header (type 0) moves TCP to 40 + 8 = 48. The source port must come from there
  // and not from offset 40.
  std::vector<uint8_t> hop_by_hop = IPv6WithExtensions(0, 1);
  TransportHeader t = FindIPv6TransportHeader(hop_by_hop.data(), hop_by_hop.size());
  EXPECT_EQ(t.protocol, 6);
  EXPECT_EQ(t.offset, 48u);
  EXPECT_EQ(GetIPv6ExtensionHeadersLength(hop_by_hop.data(), hop_by_hop.size()), 8u);
  EXPECT_EQ(GetSourcePortFromHeader(hop_by_hop.data(), hop_by_hop.size()), 40000);

  // Both chains are well formed and differ only in number: 32 headers are walked, 40 are refused.
  // The walk is therefore bounded by a count as well as by the packet's length.
  std::vector<uint8_t> stacked = IPv6WithExtensions(60, 40);
  EXPECT_FALSE(FindIPv6TransportHeader(stacked.data(), stacked.size()));
  std::vector<uint8_t> allowed = IPv6WithExtensions(60, 32);
  EXPECT_TRUE(FindIPv6TransportHeader(allowed.data(), allowed.size()));

  // ESP: no transport header, ports 0, but still a flow towards the address.
  std::vector<uint8_t> esp = IPv6WithExtensions(0, 1);
  esp[6] = 50;
  Packet packet(1600);
  LoadPayload(&packet, esp);
  EXPECT_EQ(packet.GetIPProtocol(), 0);
  EXPECT_EQ(packet.SourcePort(), 0);
  // The remote IPv6 address enters the id with its first 32 bits only; the two port fields below
  // stay 0.
  EXPECT_EQ(packet.GetFlowId(false), 0x20010db8ull << 32);

  // An extension header that claims more than the packet holds.
  std::vector<uint8_t> lying = IPv6WithExtensions(0, 1);
  // Byte 41 is the length of the extension header: 200 claims (200 + 1) * 8 = 1608 bytes, far more
  // than follow.
  lying[41] = 200;
  EXPECT_FALSE(FindIPv6TransportHeader(lying.data(), lying.size()));
}

// The id holds 32 bits of the remote address, then 16 bits of local port, then 16 bits of remote
// port. The remote end is the destination of an outgoing packet and the source of one from the
// tunnel, so a packet and its reversed answer must give one id.
TEST(InspectionTest, FlowIdIsTheSameInBothDirections) {
  InnerPacket tcp4;
  InnerPacket udp4;
  udp4.protocol = 17;
  udp4.source_port = 5000;
  udp4.destination_port = 9000;
  // With remote port 53 the local port is left out of the id, so queries from different local
  // ports to one resolver share a flow.
  InnerPacket dns4;
  dns4.protocol = 17;
  dns4.source_port = 50000;
  dns4.destination_port = 53;
  dns4.destination = {192, 0, 2, 53};
  // Here the ports look alike from both ends; the local port field must still be 0, not 53.
  InnerPacket dns_both;
  dns_both.protocol = 17;
  dns_both.source_port = 53;
  dns_both.destination_port = 53;
  // An echo has no ports. Its identifier fills both port fields, so request and reply agree
  // without a swap.
  InnerPacket echo4;
  echo4.protocol = 1;
  echo4.source_port = 0x1234;
  echo4.destination = {10, 0, 0, 1};
  InnerPacket tcp6;
  tcp6.version = 6;
  tcp6.source = V6("fd000000000000000000000000000002");
  tcp6.destination = V6("2a00145040010800000000000000200e");
  // Differs from tcp6 in the protocol alone and expects the same id: the protocol is not part of
  // it.
  InnerPacket udp6 = tcp6;
  udp6.protocol = 17;
  InnerPacket echo6 = tcp6;
  echo6.protocol = 58;
  echo6.icmp_type = 128;
  echo6.source_port = 77;

  struct Case {
    const char* name;
    InnerPacket spec;
    // The ports in the table are shifted as unsigned values: 40000 << 16 is 2621440000, which a
    // 32-bit int cannot hold.
    uint64_t expected;
  } cases[] = {
      {"tcp4", tcp4, (0x5db8d822ull << 32) | (40000u << 16) | 443},
      {"udp4", udp4, (0x5db8d822ull << 32) | (5000u << 16) | 9000},
      {"dns4", dns4, (0xc0000235ull << 32) | 53},
      {"dns 53 to 53", dns_both, (0x5db8d822ull << 32) | 53},
      {"echo4", echo4, (0x0a000001ull << 32) | (0x1234u << 16) | 0x1234},
      {"tcp6", tcp6, (0x2a001450ull << 32) | (40000u << 16) | 443},
      {"udp6", udp6, (0x2a001450ull << 32) | (40000u << 16) | 443},
      {"echo6", echo6, (0x2a001450ull << 32) | (77u << 16) | 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlowIdOf(BuildInnerPacket(c.spec), false), c.expected) << c.name;
    EXPECT_EQ(FlowIdOf(BuildInnerPacket(Reversed(c.spec)), true), c.expected) << c.name;
  }
}

TEST(InspectionTest, FlowIdOfMessagesWithoutAFlow) {
  // Error messages such as type 3 in ICMP and type 1 in ICMPv6 carry no echo identifier. Their id
  // is 0 altogether, without even the address.
  InnerPacket unreachable;
  unreachable.protocol = 1;
  unreachable.icmp_type = 3;
  EXPECT_EQ(FlowIdOf(BuildInnerPacket(unreachable), false), 0u);
  InnerPacket v6_unreachable;
  v6_unreachable.version = 6;
  v6_unreachable.protocol = 58;
  v6_unreachable.icmp_type = 1;
  EXPECT_EQ(FlowIdOf(BuildInnerPacket(v6_unreachable), false), 0u);
  // The top four bits of the first byte give IP version 0, so no address can be read either.
  EXPECT_EQ(FlowIdOf({0x00, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false), 0u);

  // Too short for the ports, or a later fragment: the address alone.
  std::vector<uint8_t> truncated = BuildInnerPacket({});
  // 30 bytes are the 20-byte IPv4 header and half of the 20-byte TCP header. The port bytes are
  // still there, yet the id carries the address alone.
  truncated.resize(30);
  EXPECT_EQ(FlowIdOf(truncated, false), 0x5db8d822ull << 32);
  InnerPacket fragment;
  // No fragment flag is set and the offset is 0xB9 = 185 units of 8 bytes, or 1480. What follows
  // the IP header is then mid-stream data that must not be taken for ports.
  fragment.flags_fragment = 0x00B9;
  EXPECT_EQ(FlowIdOf(BuildInnerPacket(fragment), false), 0x5db8d822ull << 32);
  EXPECT_EQ(FlowIdToString((0x5db8d822ull << 32) | (40000u << 16) | 443),
            "Address: 93.184.216.34, Dst Port: 443, Src Port: 40000");
}

TEST(InspectionTest, FlowIdFillsTheFlowKeyOnce) {
  Packet packet(1600);
  LoadPayload(&packet, BuildInnerPacket({}));
  uint64_t id = packet.GetFlowId(false);
  packetfiltering::FlowKey key = packet.GetFlowFacts();
  EXPECT_EQ(key.ipVersion, 4);
  EXPECT_EQ(key.protocol, 6);
  EXPECT_EQ(key.remoteAddress[0], 93);
  // The key keeps its ports in network byte order, so they are read through GetBE16 and not
  // compared directly.
  EXPECT_EQ(rtc::GetBE16(&key.localPort), 40000);
  EXPECT_EQ(rtc::GetBE16(&key.remotePort), 443);
  // Cached: the other direction's question gets the same answer.
  EXPECT_EQ(packet.GetFlowId(true), id);
}

TEST(InspectionTest, TcpFacts) {
  InnerPacket syn_ack;
  // 0x12 is SYN plus ACK. IsTcpSyn holds for it too, so that call alone does not single out the
  // first packet of a handshake.
  syn_ack.tcp_flags = 0x12;
  syn_ack.data_length = 0;
  InnerPacket with_data = syn_ack;
  with_data.data_length = 10;
  Packet packet(1600);
  LoadPayload(&packet, BuildInnerPacket(syn_ack));
  EXPECT_TRUE(packet.IsTcpAck());
  EXPECT_TRUE(packet.IsTcpSynAck());
  EXPECT_TRUE(packet.IsTcpSyn());
  EXPECT_FALSE(packet.IsTcpFinOrRst());
  EXPECT_EQ(packet.GetTcpSeqNum(), 1000u);
  LoadPayload(&packet, BuildInnerPacket(with_data));
  // Ten bytes of data make the difference: IsTcpAck means an ACK without payload, not just the ACK
  // flag.
  EXPECT_FALSE(packet.IsTcpAck());
  InnerPacket v6 = syn_ack;
  v6.version = 6;
  // 0x14 is RST plus ACK, one of the two flags IsTcpFinOrRst looks for.
  v6.tcp_flags = 0x14;
  LoadPayload(&packet, BuildInnerPacket(v6));
  EXPECT_TRUE(packet.IsTcpAck());
  EXPECT_TRUE(packet.IsTcpFinOrRst());
  std::vector<uint8_t> bytes = BuildInnerPacket(syn_ack);
  EXPECT_TRUE(IsTcpSynAckHeader(bytes.data(), bytes.size()));
  // IPv4 and TCP headers take 20 + 20 = 40 bytes; one byte less must be refused although the flags
  // byte is present.
  EXPECT_FALSE(IsTcpSynAckHeader(bytes.data(), 39));
}

// The timestamp option is found among other options, and a malformed
// option list never reads past the header.
TEST(InspectionTest, TcpTimestampOption) {
  struct Case {
    const char* name;
    std::vector<uint8_t> options;  // padded to whole words with end-of-list
    bool found;
  };
  // A timestamp is kind 8 with length 10. Kind 1 is a single byte without a length and kind 0 ends
  // the list, so a timestamp behind it does not count. A length of 0 would keep a walk on the same
  // spot forever if it were simply added.
  const Case cases[] = {
      {"none", {}, false},
      {"nop nop timestamp", {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, true},
      {"mss then timestamp", {2, 4, 5, 180, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, true},
      {"after end of list", {0, 0, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, false},
      {"sack permitted only", {4, 2, 1, 1}, false},
      {"length of zero", {1, 8, 0, 1}, false},
      {"length past the header", {1, 1, 8, 40, 0, 0, 0, 1}, false},
      {"timestamp cut short", {1, 1, 8, 6, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InnerPacket spec;
    spec.data_length = 16;
    std::vector<uint8_t> bytes = BuildInnerPacket(spec);
    std::vector<uint8_t> options = c.options;
    // Rounds up to whole 32-bit words, the unit of the TCP header length: 14 option bytes become
    // (14 + 3) / 4 * 4 = 16.
    options.resize((options.size() + 3) / 4 * 4, 0);
    bytes.insert(bytes.begin() + 40, options.begin(), options.end());
    // Byte 32 is byte 12 of the TCP header, with the header length in words in its upper half.
    // With 12 option bytes: (20 + 12) / 4 = 8, stored as 0x80.
    bytes[32] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
    rtc::SetBE16(&bytes[2], static_cast<uint16_t>(bytes.size()));
    EXPECT_EQ(HasTcpTimestampOptionFromHeader(bytes.data(), bytes.size()), c.found);
    Packet packet(1600);
    LoadPayload(&packet, bytes);
    EXPECT_EQ(packet.HasTcpTimestampOption(), c.found);
  }
  // A header cut off before its options end, and other protocols.
  InnerPacket with;
  with.tcp_timestamp = 77;
  std::vector<uint8_t> bytes = BuildInnerPacket(with);
  EXPECT_TRUE(HasTcpTimestampOptionFromHeader(bytes.data(), bytes.size()));
  // Options start at 40, so 48 leaves 8 bytes, too few for a 10-byte timestamp.
  EXPECT_FALSE(HasTcpTimestampOptionFromHeader(bytes.data(), 48));
  InnerPacket udp;
  udp.protocol = 17;
  bytes = BuildInnerPacket(udp);
  EXPECT_FALSE(HasTcpTimestampOptionFromHeader(bytes.data(), bytes.size()));
}

TEST(InspectionTest, DscpLengthAndVersionChecks) {
  InnerPacket v4;
  // DSCP is the upper six bits of this byte: 0xB8 >> 2 = 46.
  v4.traffic_class = 0xB8;
  InnerPacket v6 = v4;
  v6.version = 6;
  Packet packet(1600);
  LoadPayload(&packet, BuildInnerPacket(v4));
  EXPECT_EQ(packet.ExtractDscp(), 46);
  EXPECT_TRUE(packet.HasConsistentIPLength());
  LoadPayload(&packet, BuildInnerPacket(v6));
  EXPECT_EQ(packet.ExtractDscp(), 46);
  EXPECT_EQ(packet.GetIPLength(), packet.GetPayloadLength());
  // The bytes stay the same, but a compressed payload does not start with an IP header, so header
  // questions get neutral answers.
  packet.SetFlag(Packet::COMPRESSED_PACKET, true);
  EXPECT_EQ(packet.ExtractDscp(), 0);
  EXPECT_FALSE(packet.IsIPv6Packet());

  // One byte short of the fixed IPv6 header, with a valid version 6 in front, so only the length
  // can rule it out.
  std::vector<uint8_t> short_v6(39, 0);
  short_v6[0] = 0x60;
  EXPECT_FALSE(IsIPv6Header(short_v6.data(), short_v6.size()));
  Packet short_packet(300);
  LoadPayload(&short_packet, short_v6);
  EXPECT_FALSE(short_packet.IsIPv6Packet());
  EXPECT_EQ(short_packet.GetIPLength(), 0u);
}

TEST(InspectionTest, AddressesAndTexts) {
  InnerPacket v6;
  v6.version = 6;
  v6.protocol = 17;
  v6.source = V6("20010db8000000000000000000000001");
  v6.destination = V6("20010db8000000000000000000000002");
  Packet packet(1600);
  LoadPayload(&packet, BuildInnerPacket(v6));
  EXPECT_EQ(packet.GetSrcStr(), "2001:db8::1:40000");
  EXPECT_EQ(packet.GetDestStr(), "2001:db8::2:443");
  EXPECT_EQ(packet.DstIp().family(), AF_INET6);
  // The flag alone turns the address, text and protocol answers empty, with the IP bytes still in
  // place.
  packet.SetFlag(Packet::MESSAGE_PACKET, true);
  EXPECT_EQ(packet.GetSrcStr(), "");
  EXPECT_TRUE(packet.SrcIp().IsNil());
  EXPECT_EQ(packet.GetIPProtocol(), 0);
}

TEST(InspectionTest, SrtRetransmitBit) {
  InnerPacket srt;
  srt.protocol = 17;
  srt.data_length = 16;
  std::vector<uint8_t> bytes = BuildInnerPacket(srt);
  // SRT starts at 20 (IPv4) + 8 (UDP) = 28. Its first bit tells control from data, and the
  // retransmit flag is bit 0x04 of its fifth byte, at 32.
  bytes[28] = 0x00;  // data packet: top bit clear
  bytes[32] = 0x04;  // retransmitted flag
  Packet packet(300);
  LoadPayload(&packet, bytes);
  EXPECT_EQ(packet.GetSrtRetransmitBit(), 1);
  bytes[28] = 0x80;  // control packet
  LoadPayload(&packet, bytes);
  EXPECT_EQ(packet.GetSrtRetransmitBit(), 0);
  bytes[28] = 0x00;
  EXPECT_EQ(GetSrtRetransmitBitFromHeader(bytes.data(), 32), 0);  // fifth byte missing
  EXPECT_EQ(GetSrtRetransmitBitFromHeader(bytes.data(), 33), 1);
}

TEST(InspectionTest, MarksForVerboseAndSpeedTestTraffic) {
  InnerPacket ping;
  ping.protocol = 1;
  ping.destination = {192, 0, 2, 77};
  Packet packet(300);
  LoadPayload(&packet, BuildInnerPacket(ping));
  packet.CacheInnerHeaderFields("");
  EXPECT_TRUE(packet.IsVerbose());
  packet.SetFlag(Packet::AGGREGATED_PACKET, true);
  // A second check must be able to take the mark away, not only to set it.
  packet.CheckVerbosePacket();
  EXPECT_FALSE(packet.IsVerbose());

  InnerPacket iperf;
  iperf.destination = {198, 51, 100, 7};
  iperf.destination_port = 5201;
  LoadPayload(&packet, BuildInnerPacket(iperf));
  packet.SetFlag(Packet::AGGREGATED_PACKET, false);
  packet.CacheInnerHeaderFields("198.51.100.7");
  EXPECT_TRUE(packet.IsSpeedTestTraffic());
  // Each call decides afresh: a server address that does not match clears the earlier mark.
  packet.MarkSpeedTestTraffic("198.51.100.8");
  EXPECT_FALSE(packet.IsSpeedTestTraffic());
}

}  // namespace
}  // namespace kelvaron
