// Compressed packets arrive from the far end, one after another on the same
// flow states: restoring them must never write or read past a packet's
// buffer, whatever the markers, flows and lengths say.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/headercompressor.h"
#include "base/packet.h"
#include "rtc/byte_order.h"

namespace {

using kelvaron::HeaderCompressor;
using kelvaron::Packet;
using kelvaron::PacketRef;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Input: records of (u16 flow, u8 flags: bit 0 compressed, bit 1 marker,
// bit 2 spare room, u16 length, payload).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderCompressor compressor;
  kelvaron::PacketQueue queue;
  size_t position = 0;
  while (position + 5 <= size) {
    const uint16_t flow = rtc::GetBE16(data + position);
    const uint8_t flags = data[position + 2];
    size_t length = rtc::GetBE16(data + position + 3);
    position += 5;
    if (length > size - position) length = size - position;
    // Received packets come in buffers with or without room to spare.
    const size_t room = (flags & 4) ? 60 : 0;
    PacketRef packet(new Packet(kelvaron::kTunnelHeaderLength + length + room));
    if (length) std::memcpy(packet->GetPayload(), data + position, length);
    position += length;
    packet->SetPayloadLength(length);
    packet->SetFlow(flow);
    packet->SetFlag(Packet::COMPRESSED_PACKET, flags & 1);
    packet->SetFlag(Packet::COMPRESSION_BASE, flags & 2);
    const size_t restored_header = compressor.GetRestoredHeaderLength(*packet);
    Check(restored_header == 0 || (restored_header >= 20 && restored_header <= 48));
    const int result = compressor.DecompressPacketWithoutAgingFlows(packet.get());
    Check(result >= HeaderCompressor::kRestored && result <= HeaderCompressor::kFailed);
    Check(packet->GetPayloadLength() <= packet->GetMaxPayloadLength());
    if (result == HeaderCompressor::kRestored) Check(!packet->HasFlag(Packet::COMPRESSED_PACKET));
    // What was restored must compress and restore again without trouble.
    if (result <= HeaderCompressor::kNothingToRestore) compressor.Compress(packet.get());
    queue.push_back(packet);
  }
  compressor.DecompressPackets(queue, [](uint16_t) {});
  compressor.ForgetFlow(1, 0);
  return 0;
}
