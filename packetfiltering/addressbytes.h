#ifndef PACKETFILTERING_ADDRESSBYTES_H_
#define PACKETFILTERING_ADDRESSBYTES_H_

#include <cstddef>
#include <cstdint>

#include "rtc/ip_address.h"

namespace kelvaron::packetfiltering {

// The filters keep addresses as raw bytes in network order (4 for IPv4, 16
// for IPv6), as packets carry them; these convert to and from the
// peer-to-peer library's value.

// |version| 4 reads 4 bytes, 6 reads 16; any other gives a nil address.
rtc::IPAddress IPAddressFromBytes(int version, const uint8_t* bytes);
// Writes 4 or 16 bytes to |out| (room for 16) and returns how many; 0 for
// a nil address.
size_t IPAddressToBytes(const rtc::IPAddress& address, uint8_t* out);

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_ADDRESSBYTES_H_
