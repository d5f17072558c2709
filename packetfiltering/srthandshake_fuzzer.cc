// Feeds arbitrary bytes to the SRT handshake test, both as a UDP payload and
// as a whole inner packet of a tunnel packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/srthandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  kelvaron::packetfiltering::IsSrtHandshakePayload(payload.empty() ? nullptr : payload.data(), payload.size());
  kelvaron::Packet packet(2048);
  if (size <= packet.GetMaxPayloadLength()) {
    if (size) std::memcpy(packet.GetPayload(), data, size);
    packet.SetPayloadLength(size);
    kelvaron::packetfiltering::IsSrtHandshake(packet);
  }
  return 0;
}
