#ifndef PACKETFILTERING_IPSUBNET_H_
#define PACKETFILTERING_IPSUBNET_H_

#include <cstdint>
#include <optional>
#include <string>

#include "rtc/ip_address.h"

namespace kelvaron::packetfiltering {

// One subnet of a traffic rule's "ips" condition: an address (host bits kept
// as written) and a prefix length.
//
// Threads: a value.
class IpSubnet {
 public:
  IpSubnet() = default;
  IpSubnet(const rtc::IPAddress& address, uint8_t prefix_length)
      : address_(address), prefix_length_(prefix_length) {}

  // "address" or "address/length" (the length 1 to 3 characters; a length
  // without digits reads as 0). Nothing for text that is no subnet.
  static std::optional<IpSubnet> Parse(const std::string& text);

  // False for an address of the other family.
  bool Contains(const rtc::IPAddress& address) const;
  // |address|: 4 bytes in network order.
  bool ContainsV4(const uint8_t* address) const;
  // |address|: 16 bytes.
  bool ContainsV6(const uint8_t* address) const;

  const rtc::IPAddress& address() const { return address_; }
  uint8_t prefixLength() const { return prefix_length_; }

 private:
  rtc::IPAddress address_;
  uint8_t prefix_length_ = 0;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_IPSUBNET_H_
