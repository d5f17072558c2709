#ifndef BASE_PACKETTESTUTIL_H_
#define BASE_PACKETTESTUTIL_H_

// Helpers for tests that build tunnel packets and inner IP packets.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipchecksum.h"
#include "base/packet.h"
#include "rtc/byte_order.h"

namespace kelvaron::testing {

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(const uint8_t* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

inline std::string PayloadHex(const Packet& packet) { return ToHex(packet.GetPayload(), packet.GetPayloadLength()); }

inline void LoadPayload(Packet* packet, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) std::memcpy(packet->GetPayload(), bytes.data(), bytes.size());
  packet->SetPayloadLength(bytes.size());
}

// An inner IP packet to generate: TCP, UDP, ICMP echo or another protocol,
// over IPv4 or IPv6, with correct checksums.
struct InnerPacket {
  int version = 4;
  uint8_t protocol = 6;
  std::array<uint8_t, 16> source{10, 0, 0, 2};
  std::array<uint8_t, 16> destination{93, 184, 216, 34};
  uint16_t source_port = 40000;
  uint16_t destination_port = 443;
  uint8_t traffic_class = 0;
  uint8_t ttl = 64;
  uint16_t identification = 0x1c46;
  uint16_t flags_fragment = 0x4000;
  uint32_t flow_label = 0x12345;
  uint8_t tcp_flags = 0x18;
  uint32_t tcp_seq = 1000;
  // Non-zero: the TCP header carries this timestamp (NOP, NOP, option 8).
  uint32_t tcp_timestamp = 0;
  uint8_t icmp_type = 8;
  size_t data_length = 32;
  uint8_t data_seed = 1;
};

inline std::vector<uint8_t> BuildInnerPacket(const InnerPacket& spec) {
  std::vector<uint8_t> transport;
  auto put16 = [&](uint16_t v) {
    transport.push_back(static_cast<uint8_t>(v >> 8));
    transport.push_back(static_cast<uint8_t>(v));
  };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v >> 16));
    put16(static_cast<uint16_t>(v));
  };
  if (spec.protocol == 6) {
    put16(spec.source_port);
    put16(spec.destination_port);
    put32(spec.tcp_seq);
    put32(spec.tcp_seq * 3 + 7);
    transport.push_back((spec.tcp_timestamp != 0 ? 8 : 5) << 4);
    transport.push_back(spec.tcp_flags);
    put16(65535);
    put16(0);
    put16(0);
    if (spec.tcp_timestamp != 0) {
      transport.insert(transport.end(), {1, 1, 8, 10});
      put32(spec.tcp_timestamp);
      put32(0);
    }
  } else if (spec.protocol == 17) {
    put16(spec.source_port);
    put16(spec.destination_port);
    put16(static_cast<uint16_t>(8 + spec.data_length));
    put16(0);
  } else if (spec.protocol == 1 || spec.protocol == 58) {
    transport.push_back(spec.icmp_type);
    transport.push_back(0);
    put16(0);
    put16(spec.source_port);
    put16(1);
  }
  for (size_t i = 0; i < spec.data_length; ++i) transport.push_back(static_cast<uint8_t>(spec.data_seed + i * 13));

  std::vector<uint8_t> packet;
  size_t header_length = spec.version == 4 ? 20 : 40;
  packet.resize(header_length);
  if (spec.version == 4) {
    packet[0] = 0x45;
    packet[1] = spec.traffic_class;
    rtc::SetBE16(&packet[2], static_cast<uint16_t>(20 + transport.size()));
    rtc::SetBE16(&packet[4], spec.identification);
    rtc::SetBE16(&packet[6], spec.flags_fragment);
    packet[8] = spec.ttl;
    packet[9] = spec.protocol;
    std::memcpy(&packet[12], spec.source.data(), 4);
    std::memcpy(&packet[16], spec.destination.data(), 4);
  } else {
    rtc::SetBE32(&packet[0], (6u << 28) | (uint32_t{spec.traffic_class} << 20) | (spec.flow_label & 0xFFFFF));
    rtc::SetBE16(&packet[4], static_cast<uint16_t>(transport.size()));
    packet[6] = spec.protocol;
    packet[7] = spec.ttl;
    std::memcpy(&packet[8], spec.source.data(), 16);
    std::memcpy(&packet[24], spec.destination.data(), 16);
  }
  packet.insert(packet.end(), transport.begin(), transport.end());
  uint8_t* ip = packet.data();
  uint8_t* t = ip + header_length;
  size_t n = packet.size();
  if (spec.version == 4) {
    UpdateIPv4HeaderChecksum(ip, n);
    if (spec.protocol == 6) UpdateTcpChecksumV4(ip, t, n);
    if (spec.protocol == 17) UpdateUdpChecksumV4(ip, t, n);
    if (spec.protocol == 1) UpdateIcmpChecksum(ip, t, n);
  } else {
    if (spec.protocol == 6) UpdateTcpChecksumV6(ip, t, n);
    if (spec.protocol == 17) UpdateUdpChecksumV6(ip, t, n);
    if (spec.protocol == 58) UpdateIcmpv6Checksum(ip, t, n);
  }
  return packet;
}

inline std::array<uint8_t, 16> V6(std::string_view hex) {
  std::array<uint8_t, 16> address{};
  std::vector<uint8_t> bytes = FromHex(hex);
  std::memcpy(address.data(), bytes.data(), std::min<size_t>(bytes.size(), 16));
  return address;
}

}  // namespace kelvaron::testing

#endif  // BASE_PACKETTESTUTIL_H_
