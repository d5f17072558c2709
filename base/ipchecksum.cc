#include "base/ipchecksum.h"

#include <algorithm>
#include <cstring>

#include "base/packetinspection.h"
#include "base/packetpoolmanager.h"
#include "rtc/byte_order.h"

namespace kelvaron {
namespace {

constexpr size_t kIcmpChecksumOffset = 2;
constexpr size_t kUdpChecksumOffset = 6;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kIPv4ChecksumOffset = 10;

constexpr uint8_t kIPv4UnreachableTemplate[28] = {
    0x45, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0, 0,
    0,    0,    0,    0,    0,    0,    0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr size_t kIPv6UnreachableLength = 48;
constexpr uint8_t kIPv6UnreachableHead[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x40};
constexpr uint8_t kIcmpv6UnreachableHeader[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Bytes of the offending transport header quoted after its IP headers.
constexpr size_t kQuotedTransportBytes = 8;

constexpr uint8_t kTcpResetFlags = 0x14;  // RST and ACK

// Folds a 64-bit accumulator of 16-bit words down to 16 bits.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// One's-complement sum of |length| bytes as big-endian 16-bit words, an odd
// last byte padded with zero. Summed in the machine's order eight bytes at a
// time and swapped once: the sum does not depend on byte order (RFC 1071).
uint16_t SumBytes(const uint8_t* data, size_t length) {
  uint64_t sum = 0;
  for (; length >= 8; data += 8, length -= 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    sum += (word & 0xFFFFFFFF) + (word >> 32);
  }
  for (; length >= 2; data += 2, length -= 2) {
    uint16_t word;
    std::memcpy(&word, data, 2);
    sum += word;
  }
  if (length) {
    uint8_t last[2] = {data[0], 0};
    uint16_t word;
    std::memcpy(&word, last, 2);
    sum += word;
  }
  return __builtin_bswap16(Fold(sum));
}

void StoreChecksum(uint8_t* field, uint64_t sum, bool zero_as_ffff) {
  uint16_t checksum = static_cast<uint16_t>(~Fold(sum));
  if (zero_as_ffff && checksum == 0) checksum = 0xFFFF;
  rtc::SetBE16(field, checksum);
}

// Checks that |transport| lies in the packet and that |covered| bytes from it
// hold the checksum field and end by |end| (the IP length, itself checked
// against the buffer by the caller).
bool Covers(const uint8_t* ip, const uint8_t* transport, size_t end, size_t covered, size_t field_end) {
  if (transport < ip) return false;
  size_t offset = static_cast<size_t>(transport - ip);
  return offset <= end && covered <= end - offset && covered >= field_end;
}

// IPv4: covered = total length - IHL x 4 from the transport header.
bool UpdateTransportChecksumV4(uint8_t* ip, uint8_t* transport, size_t length, size_t field, bool pseudo,
                               bool zero_as_ffff) {
  if (length < kIPv4HeaderLength) return false;
  size_t total = rtc::GetBE16(ip + 2);
  size_t header_length = static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (total > length || total < header_length) return false;
  size_t covered = total - header_length;
  if (!Covers(ip, transport, total, covered, field + 2)) return false;
  transport[field] = transport[field + 1] = 0;
  uint64_t sum = SumBytes(transport, covered);
  if (pseudo) sum += IPv4PseudoHeaderSum(ip, covered);
  StoreChecksum(transport + field, sum, zero_as_ffff);
  return true;
}

// IPv6: covered = (40 + payload length) - offset of the transport header.
bool UpdateTransportChecksumV6(uint8_t* ip, uint8_t* transport, size_t length, size_t field, uint8_t next_header,
                               bool zero_as_ffff) {
  if (length < kIPv6HeaderLength) return false;
  size_t end = kIPv6HeaderLength + rtc::GetBE16(ip + 4);
  if (end > length || transport < ip) return false;
  size_t offset = static_cast<size_t>(transport - ip);
  if (offset > end) return false;
  size_t covered = end - offset;
  if (!Covers(ip, transport, end, covered, field + 2)) return false;
  transport[field] = transport[field + 1] = 0;
  uint64_t sum = SumBytes(transport, covered) + uint64_t{IPv6PseudoHeaderSum(ip, covered, next_header)};
  StoreChecksum(transport + field, sum, zero_as_ffff);
  return true;
}

}  // namespace

bool CompletePartialChecksum(uint8_t* packet, size_t length, size_t start, size_t field) {
  if (start > length || field + 2 > length - start) return false;
  // Zero and all ones are the same sum; a UDP sender must never send zero.
  StoreChecksum(packet + start + field, SumBytes(packet + start, length - start), true);
  return true;
}

bool IsTcpChecksumValid(const uint8_t* ip, size_t length, size_t tcp_offset) {
  if (tcp_offset + kTcpHeaderLength > length) return false;
  const size_t covered = length - tcp_offset;
  uint64_t sum = SumBytes(ip + tcp_offset, covered);
  sum += (ip[0] >> 4) == 6 ? IPv6PseudoHeaderSum(ip, covered, kIpProtocolTcp) : IPv4PseudoHeaderSum(ip, covered);
  return Fold(sum) == 0xFFFF;
}

namespace {

// The IP header's lengths fit the packet's real payload.
bool HasSoundLengths(const Packet& packet) {
  const uint8_t* data = packet.GetPayload();
  size_t length = packet.GetPayloadLength();
  if (packet.IsIPv6Packet()) return kIPv6HeaderLength + rtc::GetBE16(data + 4) <= length;
  if (packet.IsIPv4Packet()) {
    size_t total = rtc::GetBE16(data + 2);
    return total <= length && total >= static_cast<size_t>(data[0] & 0x0F) * 4;
  }
  return false;
}

// Exchanges the source and destination addresses (IPv4: with a new header
// checksum).
void SwapAddresses(Packet* packet) {
  uint8_t* data = packet->GetPayload();
  if (packet->IsIPv6Packet()) {
    uint8_t source[16];
    std::memcpy(source, data + 8, 16);
    std::memmove(data + 8, data + 24, 16);
    std::memcpy(data + 24, source, 16);
  } else {
    uint8_t source[4];
    std::memcpy(source, data + 12, 4);
    std::memmove(data + 12, data + 16, 4);
    std::memcpy(data + 16, source, 4);
    UpdateIPv4HeaderChecksum(data, packet->GetPayloadLength());
  }
}

void SwapPorts(uint8_t* transport) {
  uint8_t source[2] = {transport[0], transport[1]};
  transport[0] = transport[2];
  transport[1] = transport[3];
  transport[2] = source[0];
  transport[3] = source[1];
}

// The transport header of |protocol| in a packet that may be rewritten: not
// a non-first IPv4 fragment, with lengths that fit the buffer.
TransportHeader RewritableTransport(const Packet& packet, uint8_t protocol) {
  if (!HasSoundLengths(packet)) return {};
  TransportHeader t = FindTransportHeader(packet.GetPayload(), packet.GetPayloadLength());
  return t.protocol == protocol ? t : TransportHeader{};
}

}  // namespace

uint32_t IPv4PseudoHeaderSum(const uint8_t* ip, size_t upper_layer_length) {
  uint32_t sum = 0;
  for (size_t i = 12; i < 20; i += 2) sum += rtc::GetBE16(ip + i);
  return sum + ip[9] + static_cast<uint32_t>(upper_layer_length & 0xFFFF);
}

uint32_t IPv6PseudoHeaderSum(const uint8_t* ip, size_t upper_layer_length, uint8_t next_header) {
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += rtc::GetBE16(ip + i);
  uint32_t length = static_cast<uint32_t>(upper_layer_length);
  return sum + (length >> 16) + (length & 0xFFFF) + next_header;
}

bool UpdateIPv4HeaderChecksum(uint8_t* ip, size_t length) {
  size_t header_length = static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (length < kIPv4HeaderLength || header_length > length) return false;
  ip[kIPv4ChecksumOffset] = ip[kIPv4ChecksumOffset + 1] = 0;
  StoreChecksum(ip + kIPv4ChecksumOffset, SumBytes(ip, header_length), false);
  return true;
}

bool UpdateIcmpChecksum(uint8_t* ip, uint8_t* icmp, size_t length) {
  return UpdateTransportChecksumV4(ip, icmp, length, kIcmpChecksumOffset, false, false);
}

bool UpdateUdpChecksumV4(uint8_t* ip, uint8_t* udp, size_t length) {
  return UpdateTransportChecksumV4(ip, udp, length, kUdpChecksumOffset, true, true);
}

bool UpdateTcpChecksumV4(uint8_t* ip, uint8_t* tcp, size_t length) {
  return UpdateTransportChecksumV4(ip, tcp, length, kTcpChecksumOffset, true, false);
}

bool UpdateIcmpv6Checksum(uint8_t* ip, uint8_t* icmp, size_t length) {
  return UpdateTransportChecksumV6(ip, icmp, length, kIcmpChecksumOffset, kIpProtocolIcmpv6, false);
}

bool UpdateUdpChecksumV6(uint8_t* ip, uint8_t* udp, size_t length) {
  return UpdateTransportChecksumV6(ip, udp, length, kUdpChecksumOffset, kIpProtocolUdp, true);
}

bool UpdateTcpChecksumV6(uint8_t* ip, uint8_t* tcp, size_t length) {
  return UpdateTransportChecksumV6(ip, tcp, length, kTcpChecksumOffset, kIpProtocolTcp, false);
}

bool BuildIcmpUnreachable(const Packet& offending, PacketRef* reply) {
  const uint8_t* data = offending.GetPayload();
  const size_t length = offending.GetPayloadLength();
  size_t reply_length;
  size_t quoted_offset;
  size_t quoted_length;
  if (offending.IsIPv6Packet()) {
    size_t extensions = GetIPv6ExtensionHeadersLength(data, length) & 0xFF;
    quoted_offset = kIPv6UnreachableLength;
    quoted_length = extensions + kIPv6HeaderLength + kQuotedTransportBytes;
    reply_length = kIPv6UnreachableLength + quoted_length;
  } else if (offending.IsIPv4Packet()) {
    size_t header_length = static_cast<size_t>(data[0] & 0x0F) * 4;
    if (header_length < kIPv4HeaderLength) return false;
    quoted_offset = sizeof(kIPv4UnreachableTemplate);
    quoted_length = header_length + kQuotedTransportBytes;
    reply_length = quoted_offset + quoted_length;
  } else {
    return false;
  }

  PacketRef packet(PacketPoolManager::Instance().GetPacket(reply_length));
  if (!packet) return false;
  packet->SetPayloadLength(reply_length);
  uint8_t* out = packet->GetPayload();
  // A packet shorter than what the reply quotes is quoted as far as it goes;
  // the rest stays zero.
  std::memset(out, 0, reply_length);
  std::memcpy(out + quoted_offset, data, std::min(quoted_length, length));

  if (offending.IsIPv6Packet()) {
    std::memcpy(out, kIPv6UnreachableHead, sizeof(kIPv6UnreachableHead));
    std::memcpy(out, data, 4);
    rtc::SetBE16(out + 4, static_cast<uint16_t>(reply_length - kIPv6HeaderLength));
    std::memcpy(out + 8, data + 24, 16);
    std::memcpy(out + 24, data + 8, 16);
    std::memcpy(out + kIPv6HeaderLength, kIcmpv6UnreachableHeader, sizeof(kIcmpv6UnreachableHeader));
    UpdateIcmpv6Checksum(out, out + kIPv6HeaderLength, reply_length);
  } else {
    std::memcpy(out, kIPv4UnreachableTemplate, sizeof(kIPv4UnreachableTemplate));
    rtc::SetBE16(out + 2, static_cast<uint16_t>(reply_length));
    std::memcpy(out + 4, data + 4, 2);
    std::memcpy(out + 12, data + 16, 4);
    std::memcpy(out + 16, data + 12, 4);
    UpdateIcmpChecksum(out, out + kIPv4HeaderLength, reply_length);
    UpdateIPv4HeaderChecksum(out, reply_length);
  }
  *reply = std::move(packet);
  return true;
}

bool ConvertToTcpReset(Packet* packet) {
  TransportHeader t = RewritableTransport(*packet, kIpProtocolTcp);
  uint8_t* data = packet->GetPayload();
  const size_t length = packet->GetPayloadLength();
  if (!t || t.offset + kTcpHeaderLength > length) return false;
  uint8_t* tcp = data + t.offset;
  size_t tcp_header_length = static_cast<size_t>(tcp[12] >> 4) * 4;
  size_t ip_end = packet->IsIPv6Packet() ? kIPv6HeaderLength + rtc::GetBE16(data + 4) : rtc::GetBE16(data + 2);
  if (tcp_header_length < kTcpHeaderLength || t.offset + tcp_header_length > ip_end) return false;
  uint32_t data_length = static_cast<uint32_t>(ip_end - t.offset - tcp_header_length);

  uint8_t flags = tcp[13];
  uint32_t seq = rtc::GetBE32(tcp + 4);
  uint32_t ack = rtc::GetBE32(tcp + 8);
  // SYN and FIN each take one sequence number (RFC 793 SEG.LEN): a reset that
  // acknowledged a SYN's own number would be ignored by the connecting side,
  // which would then wait for its time-out instead of failing at once.
  uint32_t sequence_length = data_length + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);

  SwapAddresses(packet);
  SwapPorts(tcp);
  rtc::SetBE32(tcp + 4, ack);
  rtc::SetBE32(tcp + 8, seq + sequence_length);
  tcp[13] = kTcpResetFlags;
  rtc::SetBE16(tcp + 14, 0);
  return packet->IsIPv6Packet() ? UpdateTcpChecksumV6(data, tcp, length) : UpdateTcpChecksumV4(data, tcp, length);
}

bool ConvertToDnsResponse(Packet* packet, bool nxdomain) {
  TransportHeader t = RewritableTransport(*packet, kIpProtocolUdp);
  uint8_t* data = packet->GetPayload();
  const size_t length = packet->GetPayloadLength();
  if (!t) return false;
  size_t ip_end = packet->IsIPv6Packet() ? kIPv6HeaderLength + rtc::GetBE16(data + 4) : rtc::GetBE16(data + 2);
  if (t.offset + kUdpHeaderLength > ip_end) return false;
  SwapAddresses(packet);
  uint8_t* udp = data + t.offset;
  // The DNS header's flag bytes must lie inside the datagram.
  if (rtc::GetBE16(udp + 2) != 53 || t.offset + 12 > ip_end) return false;
  SwapPorts(udp);
  udp[kUdpHeaderLength + 2] = 0x80;
  udp[kUdpHeaderLength + 3] = nxdomain ? 0x83 : 0x80;
  return packet->IsIPv6Packet() ? UpdateUdpChecksumV6(data, udp, length) : UpdateUdpChecksumV4(data, udp, length);
}

}  // namespace kelvaron
