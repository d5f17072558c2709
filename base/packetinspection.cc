/*
 * Parses the headers of inner IPv4 and IPv6 packets and derives from them the ports, TCP facts,
 * addresses and flow ids that Packet reports. The free functions work on raw bytes:
 * FindTransportHeader picks the walk for the IP version, PortsHeader and TcpHeader add the length
 * checks, and the field readers build on those. The Packet methods first look at the flags,
 * because a compressed or aggregated payload has no IP header in front. CacheInnerHeaderFields
 * therefore has to run while the payload is still plain; later TCP questions are answered from
 * what it stored.
 */
#include "base/packetinspection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/packet.h"
#include "packetfiltering/packetinformation.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

// Deeper chains of extension headers are not followed: real stacks never
// build them, and the walk must stay short on crafted packets.
constexpr int kMaxIPv6ExtensionHeaders = 32;

constexpr uint8_t kIPv6HopByHop = 0;
constexpr uint8_t kIPv6Routing = 43;
constexpr uint8_t kIPv6DestinationOptions = 60;
constexpr uint8_t kIPv6Fragment = 44;
constexpr uint8_t kIPv6Authentication = 51;
constexpr uint8_t kIPv6NoNextHeader = 59;

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kIcmpv6EchoReply = 129;

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kSpeedTestPort = 5201;

// ICMP traffic to or from this address is traced in the log by every stage
// (192.0.2.77, a documentation address no real host uses).
constexpr uint8_t kVerboseDiagnosticAddress[4] = {192, 0, 2, 77};

// The version is the top nibble, so 0x45 gives 4. An empty packet gives 0, which matches neither
// version, so callers need no length check of their own first.
uint8_t Version(const uint8_t* data, size_t length) { return length > 0 ? data[0] >> 4 : 0; }

// Bytes the transport header must span before its fields may be read.
size_t TransportNeeds(uint8_t protocol) {
  // Zero doubles as the answer for protocols without ports, such as ICMP; callers test for it.
  if (protocol == kIpProtocolTcp) return kTcpHeaderLength;
  if (protocol == kIpProtocolUdp) return kUdpHeaderLength;
  return 0;
}

// The TCP or UDP header with both ports inside the packet, else none.
TransportHeader PortsHeader(const uint8_t* data, size_t length) {
  TransportHeader t = FindTransportHeader(data, length);
  size_t needs = TransportNeeds(t.protocol);
  // The IPv4 lookup promises only one byte behind the IP header, so the full TCP or UDP header has
  // to be checked here before a port is read.
  if (!t || needs == 0 || t.offset + needs > length) return {};
  return t;
}

TransportHeader TcpHeader(const uint8_t* data, size_t length) {
  TransportHeader t = PortsHeader(data, length);
  // A result that converts to true guarantees 20 readable TCP bytes, which is why the callers read
  // the sequence number, data offset and flags without another check.
  return t.protocol == kIpProtocolTcp ? t : TransportHeader{};
}

// The TCP header's own length, options included, by its data offset.
size_t TcpHeaderLength(const uint8_t* data, TransportHeader t) {
  // The upper nibble counts 4-byte words: 0x80 gives 8 * 4 = 32 bytes. This is the packet's own
  // claim, from 0 to 60, and is not compared with the packet length here.
  return static_cast<size_t>(data[t.offset + 12] >> 4) * 4;
}

bool IsEchoType(bool ipv6, uint8_t type) {
  return ipv6 ? (type == kIcmpv6EchoRequest || type == kIcmpv6EchoReply)
              : (type == kIcmpEchoRequest || type == kIcmpEchoReply);
}

std::string AddressAndPort(const rtc::IPAddress& address, uint16_t port) {
  // A packet without readable ports prints as port 0.
  return address.ToString() + ":" + std::to_string(port);
}

}  // namespace

TransportHeader SkipIPv6ExtensionHeaders(const uint8_t* data, size_t length, uint8_t type, size_t offset) {
  // Testing offset < length first keeps the unsigned subtraction from wrapping. At least two bytes
  // must remain, as the next-header byte and the length byte are both read below.
  for (int passed = 0; passed < kMaxIPv6ExtensionHeaders && offset < length && length - offset > 1; ++passed) {
    size_t remaining = length - offset;
    size_t header_length;
    switch (type) {
      case kIPv6HopByHop:
      case kIPv6Routing:
      case kIPv6DestinationOptions:
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
        header_length = (static_cast<size_t>(data[offset + 1]) + 1) * 8;
        break;
      case kIPv6Fragment:
        // A fragment header has a fixed size and no length byte.
        header_length = 8;
        break;
      case kIPv6Authentication:
        // The authentication header counts 4-byte units less two, so a value of 4 means 24 bytes.
        header_length = (static_cast<size_t>(data[offset + 1]) + 2) * 4;
        break;
      default:
        // Types that cannot be stepped over end the search, "no next header" among them.
        return {};
    }
    // Equality is refused too, since nothing would follow the header. This also keeps the
    // subtraction below from wrapping.
    if (header_length >= remaining) return {};
    // Must be read before offset moves on, because it names the type of the header that follows.
    uint8_t next = data[offset];
    offset += header_length;
    remaining -= header_length;
    if (next == kIpProtocolTcp) return remaining >= kTcpHeaderLength ? TransportHeader{next, offset} : TransportHeader{};
    if (next == kIpProtocolUdp || next == kIpProtocolIcmpv6) {
      return remaining >= kUdpHeaderLength ? TransportHeader{next, offset} : TransportHeader{};
    }
    type = next;
  }
  // Reached when the bytes run out or the limit on headers is used up.
  return {};
}

TransportHeader FindIPv6TransportHeader(const uint8_t* data, size_t length) {
  // Exactly 40 bytes is a bare fixed header with nothing behind it, hence <= here.
  if (length <= kIPv6HeaderLength || Version(data, length) != 6) return {};
  uint8_t next = data[6];
  switch (next) {
    case kIpProtocolTcp:
      return length >= kIPv6HeaderLength + kTcpHeaderLength ? TransportHeader{next, kIPv6HeaderLength}
                                                            : TransportHeader{};
    case kIpProtocolUdp:
    case kIpProtocolIcmpv6:
      return length >= kIPv6HeaderLength + kUdpHeaderLength ? TransportHeader{next, kIPv6HeaderLength}
                                                            : TransportHeader{};
    case kIPv6NoNextHeader:
      return {};
    default:
      // With an 8-byte hop-by-hop header in front of TCP, the walk starts at 40 and returns offset
      // 48.
      return SkipIPv6ExtensionHeaders(data, length, next, kIPv6HeaderLength);
  }
}

uint8_t GetIPv6TransportProtocol(const uint8_t* data, size_t length) {
  return FindIPv6TransportHeader(data, length).protocol;
}

const uint8_t* GetIPv6TransportHeader(const uint8_t* data, size_t length) {
  TransportHeader t = FindIPv6TransportHeader(data, length);
  // Points into the caller's buffer and is valid no longer than that buffer.
  return t ? data + t.offset : nullptr;
}

size_t GetIPv6ExtensionHeadersLength(const uint8_t* data, size_t length) {
  TransportHeader t = FindIPv6TransportHeader(data, length);
  return t ? t.offset - kIPv6HeaderLength : 0;
}

TransportHeader FindIPv4TransportHeader(const uint8_t* data, size_t length) {
  if (length < kIPv4HeaderLength || Version(data, length) != 4) return {};
  // The low nibble counts 4-byte words, so 0x46 means a 24-byte header with options.
  size_t header_length = static_cast<size_t>(data[0] & 0x0F) * 4;
  // The mask drops the three flag bits and leaves the 13-bit fragment offset. A first fragment has
  // offset 0 and is still parsed.
  uint16_t fragment_offset = rtc::GetBE16(data + 6) & 0x1FFF;
  if (header_length < kIPv4HeaderLength || header_length >= length || fragment_offset != 0) return {};
  return {data[9], header_length};
}

TransportHeader FindTransportHeader(const uint8_t* data, size_t length) {
  switch (Version(data, length)) {
    case 4:
      return FindIPv4TransportHeader(data, length);
    case 6:
      return FindIPv6TransportHeader(data, length);
    default:
      return {};
  }
}

bool IsIPv6Header(const uint8_t* data, size_t length) {
  // Another version is an ordinary answer and is not logged.
  if (Version(data, length) != 6) return false;
  if (length < kIPv6HeaderLength) {
    RTC_LOG(LS_ERROR) << "Found an IPv6 packet with payload length " << length;
    return false;
  }
  return true;
}

bool IsIPv4Header(const uint8_t* data, size_t length) {
  if (Version(data, length) != 4) return false;
  if (length < kIPv4HeaderLength) {
    RTC_LOG(LS_ERROR) << "Found an IPv4 packet with payload length " << length;
    return false;
  }
  return true;
}

uint16_t GetSourcePortFromHeader(const uint8_t* data, size_t length) {
  TransportHeader t = PortsHeader(data, length);
  return t ? rtc::GetBE16(data + t.offset) : 0;
}

uint16_t GetDestinationPortFromHeader(const uint8_t* data, size_t length) {
  TransportHeader t = PortsHeader(data, length);
  return t ? rtc::GetBE16(data + t.offset + 2) : 0;
}

uint8_t GetTcpFlagsFromHeader(const uint8_t* data, size_t length) {
  TransportHeader t = TcpHeader(data, length);
  return t ? data[t.offset + 13] : 0;
}

uint32_t GetTcpSeqNumFromHeader(const uint8_t* data, size_t length) {
  TransportHeader t = TcpHeader(data, length);
  // Zero is also a valid sequence number, so this result cannot tell a missing TCP header apart;
  // GetTcpDataFromHeader reports that separately.
  return t ? rtc::GetBE32(data + t.offset + 4) : 0;
}

bool GetTcpDataFromHeader(const uint8_t* data, size_t length, uint32_t* seq, uint32_t* data_length) {
  const TransportHeader t = TcpHeader(data, length);
  if (!t) return false;
  const size_t headers = t.offset + TcpHeaderLength(data, t);
  // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 field covers the
  // whole packet.
  const size_t ip_length =
      Version(data, length) == 6 ? kIPv6HeaderLength + rtc::GetBE16(data + 4) : rtc::GetBE16(data + 2);
  // Taking the smaller value leaves out padding behind the IP packet and stays inside a truncated
  // one. An IPv4 length of 60 with 20 + 20 header bytes leaves 20 bytes of data.
  const size_t total = std::min(ip_length, length);
  if (total <= headers) return false;
  *seq = rtc::GetBE32(data + t.offset + 4);
  *data_length = static_cast<uint32_t>(total - headers);
  return true;
}

bool HasTcpTimestampOptionFromHeader(const uint8_t* data, size_t length) {
  constexpr uint8_t kOptionEnd = 0;
  constexpr uint8_t kOptionNoop = 1;
  constexpr uint8_t kOptionTimestamp = 8;
  constexpr size_t kTimestampOptionLength = 10;
  const TransportHeader t = TcpHeader(data, length);
  if (!t) return false;
  const size_t end = t.offset + TcpHeaderLength(data, t);
  if (end > length) return false;
  // Options fill the space between the fixed 20 bytes and the claimed header length; a claim of 20
  // or less skips the loop.
  for (size_t at = t.offset + kTcpHeaderLength; at < end;) {
    const uint8_t kind = data[at];
    if (kind == kOptionEnd) return false;
    if (kind == kOptionNoop) {
      ++at;
      continue;
    }
    // Every option except end and no-op carries a length that counts its own two leading bytes. A
    // value below 2 would stall the loop or misalign it, and one past the end would read outside
    // the header.
    if (end - at < 2 || data[at + 1] < 2 || data[at + 1] > end - at) return false;
    if (kind == kOptionTimestamp && data[at + 1] == kTimestampOptionLength) return true;
    at += data[at + 1];
  }
  return false;
}

bool IsTcpSynAckHeader(const uint8_t* data, size_t length) {
  uint8_t flags = GetTcpFlagsFromHeader(data, length);
  // Both bits must be set, but others may be set as well.
  return (flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck);
}

bool IsTcpAcknowledgementOnlyHeader(const uint8_t* data, size_t length) {
  const TransportHeader t = TcpHeader(data, length);
  if (!t || (data[t.offset + 13] & kTcpRst) != 0) return false;
  uint32_t seq = 0, data_length = 0;
  // With the TCP header already found above, a false result can only mean that there is no data.
  return !GetTcpDataFromHeader(data, length, &seq, &data_length);
}

rtc::IPAddress GetSourceIPAddress(const uint8_t* data, size_t length) {
  uint8_t version = Version(data, length);
  if (version == 6 && length >= kIPv6HeaderLength) {
    in6_addr address;
    // Copying keeps network byte order and does not depend on the alignment of the packet buffer.
    std::memcpy(&address, data + 8, sizeof(address));
    return rtc::IPAddress(address);
  }
  if (version == 4 && length >= kIPv4HeaderLength) {
    in_addr address;
    std::memcpy(&address, data + 12, sizeof(address));
    return rtc::IPAddress(address);
  }
  return rtc::IPAddress();
}

rtc::IPAddress GetDestinationIPAddress(const uint8_t* data, size_t length) {
  uint8_t version = Version(data, length);
  if (version == 6 && length >= kIPv6HeaderLength) {
    in6_addr address;
    std::memcpy(&address, data + 24, sizeof(address));
    return rtc::IPAddress(address);
  }
  if (version == 4 && length >= kIPv4HeaderLength) {
    in_addr address;
    std::memcpy(&address, data + 16, sizeof(address));
    return rtc::IPAddress(address);
  }
  return rtc::IPAddress();
}

std::string GetSourceAddressString(const uint8_t* data, size_t length) {
  return AddressAndPort(GetSourceIPAddress(data, length), GetSourcePortFromHeader(data, length));
}

std::string GetDestinationAddressString(const uint8_t* data, size_t length) {
  return AddressAndPort(GetDestinationIPAddress(data, length), GetDestinationPortFromHeader(data, length));
}

uint8_t GetSrtRetransmitBitFromHeader(const uint8_t* data, size_t length) {
  TransportHeader t = PortsHeader(data, length);
  // SRT data packets have the top bit of the first payload byte clear; the
  // retransmitted flag is bit 2 of the fifth payload byte.
  if (t.protocol != kIpProtocolUdp || t.offset + kUdpHeaderLength + 5 > length) return 0;
  // Nothing here proves that the payload is SRT, so the bit means something only for traffic
  // already known to be SRT.
  const uint8_t* srt = data + t.offset + kUdpHeaderLength;
  if (srt[0] & 0x80) return 0;
  return (srt[4] >> 2) & 1;
}

std::string FlowIdToString(uint64_t flow_id) {
  std::ostringstream text;
  // Undoes the packing in PopulatePacketFlowIdUInt: remote address on top, then local port, then
  // remote port. A low half of 0xC00001BB prints Dst Port 443 and Src Port 49152. For IPv6 the
  // four numbers are the first four bytes of the address.
  text << "Address: " << ((flow_id >> 56) & 0xFF) << "." << ((flow_id >> 48) & 0xFF) << "."
       << ((flow_id >> 40) & 0xFF) << "." << ((flow_id >> 32) & 0xFF) << ", Dst Port: " << (flow_id & 0xFFFF)
       << ", Src Port: " << ((flow_id >> 16) & 0xFFFF);
  return text.str();
}

// Packet accessors. Compressed and in-band payloads do not start with an IP
// header, nor does an aggregate's (its first bytes are a record length).

bool Packet::IsIPv6Packet() const {
  // The length test comes first, so a short payload is turned down without the error log in
  // IsIPv6Header.
  return payload_length_ >= kIPv6HeaderLength && !HasFlag(COMPRESSED_PACKET | MESSAGE_PACKET | AGGREGATED_PACKET) &&
         IsIPv6Header(GetPayload(), payload_length_);
}

bool Packet::IsIPv4Packet() const {
  return payload_length_ >= kIPv4HeaderLength && !HasFlag(COMPRESSED_PACKET | MESSAGE_PACKET | AGGREGATED_PACKET) &&
         IsIPv4Header(GetPayload(), payload_length_);
}

uint8_t Packet::GetIPProtocol() const {
  if (HasFlag(MESSAGE_PACKET)) return 0;
  if (IsIPv6Packet()) return GetIPv6TransportProtocol(GetPayload(), payload_length_);
  // IPv4 reports the header's protocol byte even for a later fragment, whereas IPv6 reports 0
  // unless a transport header was found.
  if (IsIPv4Packet()) return GetPayload()[9];
  return 0;
}

size_t Packet::GetIPLength() const {
  if (HasFlag(MESSAGE_PACKET)) return 0;
  // This is the length the header claims, which may differ from payload_length_.
  if (IsIPv6Packet()) return rtc::GetBE16(GetPayload() + 4) + kIPv6HeaderLength;
  if (IsIPv4Packet()) return rtc::GetBE16(GetPayload() + 2);
  RTC_LOG(LS_ERROR) << "GetIPLength: Unrecognized IP version " << std::hex
                    << static_cast<int>(payload_length_ > 0 ? GetPayload()[0] : 0);
  return 0;
}

uint16_t Packet::SourcePort() const {
  return HasFlag(MESSAGE_PACKET) ? 0 : GetSourcePortFromHeader(GetPayload(), payload_length_);
}

uint16_t Packet::DestinationPort() const {
  return HasFlag(MESSAGE_PACKET) ? 0 : GetDestinationPortFromHeader(GetPayload(), payload_length_);
}

rtc::IPAddress Packet::SrcIp() const {
  return HasFlag(MESSAGE_PACKET) ? rtc::IPAddress() : GetSourceIPAddress(GetPayload(), payload_length_);
}

rtc::IPAddress Packet::DstIp() const {
  return HasFlag(MESSAGE_PACKET) ? rtc::IPAddress() : GetDestinationIPAddress(GetPayload(), payload_length_);
}

std::string Packet::GetSrcStr() const {
  return HasFlag(MESSAGE_PACKET) ? "" : GetSourceAddressString(GetPayload(), payload_length_);
}

std::string Packet::GetDestStr() const {
  return HasFlag(MESSAGE_PACKET) ? "" : GetDestinationAddressString(GetPayload(), payload_length_);
}

uint8_t Packet::GetTcpFlags() const {
  // Such a payload has no TCP header in front, so the value cached earlier stands in for it.
  if (IsCompressedOrAggregated()) return tcp_flags_;
  return GetTcpFlagsFromHeader(GetPayload(), payload_length_);
}

uint32_t Packet::GetTcpSeqNum() const {
  if (IsCompressedOrAggregated()) return tcp_seq_;
  return GetTcpSeqNumFromHeader(GetPayload(), payload_length_);
}

bool Packet::IsTcpAck() const {
  if (IsCompressedOrAggregated()) return tcp_ack_;
  const uint8_t* data = GetPayload();
  TransportHeader t = TcpHeader(data, payload_length_);
  if (!t || !(data[t.offset + 13] & kTcpAck)) return false;
  const size_t tcp_header_length = TcpHeaderLength(data, t);
  if (Version(data, payload_length_) == 6) {
    // A pure ACK has an IP length that its headers use up exactly. The IPv6 field also counts
    // extension headers, hence the offset less 40.
    return rtc::GetBE16(data + 4) == (t.offset - kIPv6HeaderLength) + tcp_header_length;
  }
  // For example, 20 IP bytes and 32 TCP bytes match a total length of 52. FIN or SYN may be set
  // beside ACK.
  return rtc::GetBE16(data + 2) == t.offset + tcp_header_length;
}

bool Packet::HasTcpTimestampOption() const {
  if (IsCompressedOrAggregated()) return tcp_timestamps_;
  return HasTcpTimestampOptionFromHeader(GetPayload(), payload_length_);
}

bool Packet::IsTcpFinOrRst() const { return (GetTcpFlags() & (kTcpFin | kTcpRst)) != 0; }
bool Packet::IsTcpSyn() const { return (GetTcpFlags() & kTcpSyn) != 0; }
bool Packet::IsTcpSynAck() const { return (GetTcpFlags() & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck); }

uint8_t Packet::GetSrtRetransmitBit() const {
  // No cached copy of this bit exists, so a compressed or aggregated packet reports 0.
  return IsCompressedOrAggregated() ? 0 : GetSrtRetransmitBitFromHeader(GetPayload(), payload_length_);
}

uint8_t Packet::ExtractDscp() const {
  if (!IsPlain()) return 0;
  const uint8_t* data = GetPayload();
  // The IPv6 traffic class straddles two bytes: 0x6B 0x80 gives 0xB8, and dropping its two low
  // bits leaves 46.
  if (IsIPv6Packet()) return static_cast<uint8_t>((((data[0] & 0x0F) << 4) | (data[1] >> 4)) >> 2);
  if (IsIPv4Packet()) return data[1] >> 2;
  return 0;
}

uint64_t Packet::PopulatePacketFlowIdUInt(bool from_tunnel) {
  const uint8_t* data = GetPayload();
  const size_t length = payload_length_;
  bool ipv6;
  size_t remote_offset;
  if (IsIPv4Packet()) {
    ipv6 = false;
    // The remote end is the source of a packet from the tunnel and the destination of one from the
    // adapter, so both directions pick the same address.
    remote_offset = from_tunnel ? 12 : 16;
  } else if (IsIPv6Packet()) {
    ipv6 = true;
    remote_offset = from_tunnel ? 8 : 24;
  } else {
    flow_id_ = 0;
    return 0;
  }

  TransportHeader t = FindTransportHeader(data, length);
  uint16_t source = 0;
  uint16_t destination = 0;
  bool icmp = t.protocol == (ipv6 ? kIpProtocolIcmpv6 : kIpProtocolIcmp);
  if (icmp && t && t.offset < length) {
    // Other ICMP types carry no echo identifier, so they get flow id 0.
    if (!IsEchoType(ipv6, data[t.offset])) {
      flow_id_ = 0;
      return 0;
    }
    // The echo identifier takes the place of both ports, which puts a request and its reply in the
    // same flow.
    if (t.offset + 8 <= length) source = destination = rtc::GetBE16(data + t.offset + 4);
  } else if (t && TransportNeeds(t.protocol) && t.offset + TransportNeeds(t.protocol) <= length) {
    source = rtc::GetBE16(data + t.offset);
    destination = rtc::GetBE16(data + t.offset + 2);
  }

  uint16_t local_port = from_tunnel ? destination : source;
  uint16_t remote_port = from_tunnel ? source : destination;
  // All DNS queries from this computer to one resolver share a flow. Folding
  // by orientation (rather than by source and destination) keeps the id the
  // same in both directions even when both ports are 53.
  if (t.protocol == kIpProtocolUdp) {
    // A query from port 50000 to port 53 and its answer both end up with local port 0 and remote
    // port 53.
    if (remote_port == kDnsPort) {
      local_port = 0;
    } else if (local_port == kDnsPort) {
      remote_port = 0;
    }
  }
  // Only the first four bytes of the remote address fit, so for IPv6 the id alone does not
  // identify a host.
  flow_id_ = (static_cast<uint64_t>(rtc::GetBE32(data + remote_offset)) << 32) |
             (static_cast<uint64_t>(local_port) << 16) | remote_port;
  return flow_id_;
}

uint64_t Packet::GetFlowId(bool from_tunnel) {
  // Zero means not yet known, so a packet whose id is 0 is computed anew on each call. Otherwise
  // the first direction sticks and from_tunnel is ignored. An id set directly by
  // PopulatePacketFlowIdUInt also returns here, without filling flow_key_.
  if (flow_id_ != 0) return flow_id_;
  uint64_t flow_id = PopulatePacketFlowIdUInt(from_tunnel);
  flow_key_ = packetfiltering::PacketInformation(this, flow_id, from_tunnel ? 1 : 0, false).toFlowKey();
  return flow_id;
}

void Packet::CheckVerbosePacket() {
  if (!IsPlain()) {
    verbose_ = false;
    return;
  }
  // Leaves verbose_ as it was: a plain packet that does not match never clears a mark set earlier.
  if (!IsIPv4Packet() || GetIPProtocol() != kIpProtocolIcmp) return;
  const uint8_t* data = GetPayload();
  if (std::memcmp(data + 12, kVerboseDiagnosticAddress, 4) == 0 ||
      std::memcmp(data + 16, kVerboseDiagnosticAddress, 4) == 0) {
    verbose_ = true;
  }
}

void Packet::MarkSpeedTestTraffic(const std::string& server_address) {
  // Cleared first so that each early return below leaves the packet unmarked.
  speed_test_ = false;
  if (!IsIPv4Packet()) return;
  in_addr server;
  // Accepts only a dotted IPv4 address, not a host name. The result is in network order and
  // compares directly with the header bytes.
  if (inet_pton(AF_INET, server_address.c_str(), &server) != 1) return;
  const uint8_t* data = GetPayload();
  bool address = std::memcmp(data + 12, &server, 4) == 0 || std::memcmp(data + 16, &server, 4) == 0;
  bool port = SourcePort() == kSpeedTestPort || DestinationPort() == kSpeedTestPort;
  // Address and port are matched independently, each on either end of the packet.
  speed_test_ = address && port;
}

void Packet::CacheInnerHeaderFields(const std::string& speed_test_server) {
  CheckVerbosePacket();
  // On a compressed or aggregated packet these four getters return the cached fields themselves,
  // so the assignments change nothing; fresh values need a plain payload.
  tcp_ack_ = IsTcpAck();
  tcp_timestamps_ = HasTcpTimestampOption();
  tcp_flags_ = GetTcpFlags();
  tcp_seq_ = GetTcpSeqNum();
  dscp_ = ExtractDscp();
  if (!speed_test_server.empty()) MarkSpeedTestTraffic(speed_test_server);
}

}  // namespace kelvaron
