/*
 * Copies addresses between raw packet bytes and rtc::IPAddress without swapping, since in_addr and
 * in6_addr hold network order too.
 */
#include "packetfiltering/addressbytes.h"

#include <cstring>

namespace kelvaron::packetfiltering {

rtc::IPAddress IPAddressFromBytes(int version, const uint8_t* bytes) {
  if (version == 4) {
    in_addr v4;
    // Copied rather than cast, because an address inside a packet need not be aligned.
    std::memcpy(&v4, bytes, 4);
    return rtc::IPAddress(v4);
  }
  if (version == 6) {
    in6_addr v6;
    std::memcpy(&v6, bytes, 16);
    return rtc::IPAddress(v6);
  }
  return rtc::IPAddress();
}

size_t IPAddressToBytes(const rtc::IPAddress& address, uint8_t* out) {
  if (address.family() == AF_INET) {
    const in_addr v4 = address.ipv4_address();
    std::memcpy(out, &v4, 4);
    return 4;
  }
  if (address.family() == AF_INET6) {
    const in6_addr v6 = address.ipv6_address();
    std::memcpy(out, &v6, 16);
    return 16;
  }
  // Nothing was written to the output in this case.
  return 0;
}

}  // namespace kelvaron::packetfiltering
