#ifndef PACKETFILTERING_FLOWKEY_H_
#define PACKETFILTERING_FLOWKEY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvaron::packetfiltering {

// What names a flow for the packet filters: the remote end and both ports as
// seen from this computer. The local address is not part of the key.
//
// Equality is the blocker's notion of "the same flow", not field equality:
// a UDP flow is named by its local port alone unless one of the keys is
// |exact| (a record tied to one remote end); the host name never counts.
// FlowKeyHash agrees with it: equal keys always hash equal.
//
// Threads: a value.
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

  bool operator==(const FlowKey& other) const;
  bool operator!=(const FlowKey& other) const { return !(*this == other); }
};

// 64-bit FNV-1a over |length| bytes, from the offset basis each time.
uint64_t Fnv1a64(const void* data, size_t length);

struct FlowKeyHash {
  size_t operator()(const FlowKey& key) const;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_FLOWKEY_H_
