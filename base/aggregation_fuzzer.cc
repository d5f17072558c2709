// Aggregates arrive from the far end: their record lengths may lie, and
// splitting must then yield nothing rather than bytes from past the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/packet.h"

namespace {

using kelvaron::Packet;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++;
  size--;
  Packet packet(kelvaron::kTunnelHeaderLength + size);  // the buffer ends with the input
  if (size) std::memcpy(packet.GetPayload(), data, size);
  packet.SetPayloadLength(size);
  packet.SetFlag(Packet::AGGREGATED_PACKET, true);
  packet.SetFlag(Packet::SEQUENCE_LIST_PACKET, mode & 1);
  packet.SetFlag(Packet::COMPRESSED_PACKET, mode & 2);
  packet.SetFlow(mode);

  const std::vector<kelvaron::AggregatedOffset> offsets = packet.GetAggregatedOffsets();
  size_t end = 0;
  for (const auto& [offset, length] : offsets) {
    Check(length > 0);
    Check(offset == end + 2);
    end = offset + length;
    Check(end <= size);
    Packet inner(kelvaron::kTunnelHeaderLength + length);
    Check(packet.ExtractAggregatedPacket(&inner, {offset, length}));
    Check(inner.GetPayloadLength() == length);
    Check(inner.GetFlow() == mode);
    Check(!inner.HasFlag(Packet::AGGREGATED_PACKET));
  }
  if (offsets.empty() && packet.GetLength() != 0) Check(size - packet.GetSequenceListLength() <= 1 || size <= 1);

  // Appending to a packet of this payload stays within its buffer.
  Packet base(kelvaron::kTunnelHeaderLength + size + mode);
  if (size) std::memcpy(base.GetPayload(), data, size);
  base.SetPayloadLength(size);
  Packet other(kelvaron::kTunnelHeaderLength + mode);
  other.SetPayloadLength(mode);
  if (base.AggregatePacket(other)) Check(base.GetAggregatedOffsets().size() >= 2);
  return 0;
}
