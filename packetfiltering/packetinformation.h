#ifndef PACKETFILTERING_PACKETINFORMATION_H_
#define PACKETFILTERING_PACKETINFORMATION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "packetfiltering/flowkey.h"
#include "rtc/ip_address.h"

namespace kelvaron {
class Packet;
}

namespace kelvaron::packetfiltering {

// Facts about one inner IP packet as the packet filters see it: the
// computer's end is "local", the far end "remote". Besides the IP and
// transport facts it can look for the host name the flow talks to, in an
// HTTP request, a TLS ClientHello or a QUIC client hello of an outgoing
// packet, falling back to the DNS cache and then the address text.
//
// Threads: a value; used on the thread that holds the packet. |payload|
// points into the packet and is only valid while the packet lives.
class PacketInformation {
 public:
  // Where a host name was looked for (hostSource).
  enum HostSource : uint32_t { kHostSourceNone = 0, kHostSourceQuic = 1, kHostSourceTls = 2, kHostSourceHttp = 3 };

  static constexpr uint8_t kOutgoing = 0;
  static constexpr uint8_t kIncoming = 1;

  PacketInformation() = default;
  // Takes the packet's own flow id for |direction| (computing it when the
  // packet has none yet).
  PacketInformation(Packet* packet, uint8_t direction, bool parse_host_names);
  PacketInformation(const Packet* packet, uint64_t flow_id, uint8_t direction, bool parse_host_names);

  // Version, protocol, remote address, ports and host name of |key|.
  static PacketInformation fromFlowKey(const FlowKey& key);
  FlowKey toFlowKey() const;
  // The flow manager's flow-id form (Packet::GetFlowId of an outgoing
  // packet): the first four remote address bytes << 32 | local port << 16 |
  // remote port (ports in host order).
  uint64_t toPriorityKey() const;
  // An outgoing TCP (443, 80, 8080) or UDP (443) packet whose host-name
  // search has not yet come to an end.
  bool isHostCandidate() const;
  // The remote address as a peer-to-peer library value (nil for version 0).
  rtc::IPAddress remoteIp() const;
  uint16_t remotePortHost() const { return static_cast<uint16_t>((remotePort >> 8) | (remotePort << 8)); }
  uint16_t localPortHost() const { return static_cast<uint16_t>((localPort >> 8) | (localPort << 8)); }

  uint16_t ipVersion = 0;
  uint8_t protocol = 0;
  std::array<uint8_t, 16> localAddress{};
  std::array<uint8_t, 16> remoteAddress{};
  // Network byte order.
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  std::string hostName;
  uint8_t direction = 0;
  bool isFragment = false;
  bool tcpSyn = false;
  bool tcpFin = false;
  bool tcpRst = false;
  bool isHttpRequest = false;
  bool hostLookupDone = false;
  uint64_t flowId = 0;
  std::array<uint8_t, 16> payloadHead{};
  uint64_t packetLength = 0;
  uint64_t largestInnerLength = 0;
  uint32_t hostSource = kHostSourceNone;
  bool hasPayload = false;
  uint8_t dscp = 0;
  const uint8_t* payload = nullptr;
  uint16_t payloadLength = 0;

 private:
  void Parse(const Packet& packet, bool parse_host_names);
  // Reads the host name from the payload; |available| bytes lie between
  // the payload and the end of the IP packet.
  void ParseHostName(size_t available);
  // The DNS cache's latest name for the remote address, else its text.
  void FallBackToAddressName();
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_PACKETINFORMATION_H_
