#ifndef PACKETFILTERING_PACKETMATCHING_H_
#define PACKETFILTERING_PACKETMATCHING_H_

#include <cstdint>
#include <string>

namespace kelvaron::packetfiltering {

// Matching helpers shared by the packet filters. (DomainMatches has its own
// file, domainmatches.h.)

// One entry of a rule's "ports" condition.
struct PortRange {
  uint8_t protocol = 0;
  uint16_t port = 0;
  // 0 when absent.
  uint16_t end = 0;
};

// |protocol| must be the entry's. Port and end 0: every port; end 0: the
// port itself; port 0: ports up to the end; else port..end inclusive (an end
// below the port admits nothing).
// Inline: the rule match calls it for every port entry of every packet.
inline bool PortRangeMatches(const PortRange& range, uint8_t protocol, uint16_t port) {
  if (range.protocol != protocol) return false;
  if (range.port == 0 && range.end == 0) return true;
  if (range.end == 0) return port == range.port;
  return range.port <= port && port <= range.end;
}
// 32-bit words as stored: address AND mask equals network, or mask is 0.
bool IsInIPv4Subnet(uint32_t address, uint32_t network, uint32_t mask);
// The first |prefix_length| bits of the 16-byte addresses are equal; false
// for lengths above 128.
bool IsInIPv6Prefix(const uint8_t* a, const uint8_t* b, int prefix_length);
// The whole |text| matches |expression|; false for an expression that does
// not compile.
bool RegexFullMatch(const std::string& text, const std::string& expression);

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_PACKETMATCHING_H_
