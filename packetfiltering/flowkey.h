#ifndef PACKETFILTERING_FLOWKEY_H_
#define PACKETFILTERING_FLOWKEY_H_

#include <array>
#include <cstdint>
#include <string>

namespace kelvaron::packetfiltering {

// What names a flow for the packet filters: the remote end and both ports as
// seen from this computer. The local address is not part of the key.
struct FlowKey {
  uint16_t ipVersion = 0;
  uint8_t protocol = 0;
  // IPv4 in the first 4 bytes, the rest zero.
  std::array<uint8_t, 16> remoteAddress{};
  // Network byte order, as on the wire.
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  std::string hostName;
  bool exact = false;

  bool operator==(const FlowKey& other) const = default;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_FLOWKEY_H_
