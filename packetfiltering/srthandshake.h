#ifndef PACKETFILTERING_SRTHANDSHAKE_H_
#define PACKETFILTERING_SRTHANDSHAKE_H_

#include <cstddef>
#include <cstdint>

namespace kelvaron {
class Packet;
}

namespace kelvaron::packetfiltering {

// Whether a UDP payload is an SRT handshake: a control packet of type 0,
// version 4 or 5, with the SRT extension magic or a handshake type from
// -2 to 1.
bool IsSrtHandshakePayload(const uint8_t* payload, size_t length);
// The same test on the UDP payload of a tunnel packet's inner packet; false
// for anything but UDP.
bool IsSrtHandshake(const Packet& packet);

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_SRTHANDSHAKE_H_
