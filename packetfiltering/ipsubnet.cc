#include "packetfiltering/ipsubnet.h"

#include <cstdlib>
#include <cstring>

#include "packetfiltering/addressbytes.h"
#include "packetfiltering/packetmatching.h"
#include "rtc/byte_order.h"

namespace kelvaron::packetfiltering {

std::optional<IpSubnet> IpSubnet::Parse(const std::string& text) {
  const size_t slash = text.find('/');
  rtc::IPAddress address;
  if (!rtc::IPFromString(text.substr(0, slash), &address)) return std::nullopt;
  const int bits = address.family() == AF_INET6 ? 128 : 32;
  int length = bits;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    length = std::atoi(digits.c_str());
    // A negative length would wrap into a large one; it is no subnet.
    if (length < 0 || length > bits) return std::nullopt;
  }
  return IpSubnet(address, static_cast<uint8_t>(length));
}

bool IpSubnet::Contains(const rtc::IPAddress& address) const {
  if (address.family() != address_.family()) return false;
  if (prefix_length_ == 0) return true;
  if (address.family() == AF_INET6) {
    const in6_addr a = address.ipv6_address();
    const in6_addr b = address_.ipv6_address();
    return IsInIPv6Prefix(a.s6_addr, b.s6_addr, prefix_length_);
  }
  const uint32_t mask = prefix_length_ >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length_);
  return (address.v4AddressAsHostOrderInteger() & mask) == (address_.v4AddressAsHostOrderInteger() & mask);
}

bool IpSubnet::ContainsV4(const uint8_t* address) const {
  if (address_.family() != AF_INET) return false;
  return Contains(IPAddressFromBytes(4, address));
}

bool IpSubnet::ContainsV6(const uint8_t* address) const {
  if (address_.family() != AF_INET6) return false;
  return Contains(IPAddressFromBytes(6, address));
}

}  // namespace kelvaron::packetfiltering
