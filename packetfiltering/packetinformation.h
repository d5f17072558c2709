#ifndef PACKETFILTERING_PACKETINFORMATION_H_
#define PACKETFILTERING_PACKETINFORMATION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "packetfiltering/flowkey.h"

namespace kelvaron {
class Packet;
}

namespace kelvaron::packetfiltering {

// Facts about one inner IP packet as the packet filters see it: the
// computer's end is "local", the far end "remote". This reads the IP and
// transport facts; the search for a host name in HTTP, TLS and QUIC traffic
// belongs to the filters' own parser and is not part of this class yet.
//
// Threads: a value; used on the thread that holds the packet.
class PacketInformation {
 public:
  // Direction 0: read from the adapter; 1: to be written to the adapter.
  PacketInformation(const Packet* packet, uint64_t flow_id, uint8_t direction, bool parse_host_names);

  FlowKey toFlowKey() const;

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
  uint64_t flowId = 0;
  std::array<uint8_t, 16> payloadHead{};
  uint64_t packetLength = 0;
  uint64_t largestInnerLength = 0;
  bool hasPayload = false;
  uint8_t dscp = 0;
  const uint8_t* payload = nullptr;
  uint16_t payloadLength = 0;

 private:
  void Parse(const Packet& packet);
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_PACKETINFORMATION_H_
