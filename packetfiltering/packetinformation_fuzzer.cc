// Feeds arbitrary bytes as an inner IP packet, read from the adapter and
// written to it, to the packet facts with the host-name search on.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/packet.h"
#include "packetfiltering/packetinformation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvaron::Packet packet(2048);
  if (size > packet.GetMaxPayloadLength()) return 0;
  if (size) std::memcpy(packet.GetPayload(), data, size);
  packet.SetPayloadLength(size);
  for (uint8_t direction : {0, 1}) {
    kelvaron::packetfiltering::PacketInformation info(&packet, 0, direction, true);
    if (info.hostName.size() > 254 && info.hostSource != 0) __builtin_trap();
    info.toFlowKey();
  }
  return 0;
}
