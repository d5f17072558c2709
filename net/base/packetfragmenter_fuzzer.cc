// Received fragments are outside input: any mix of flags, indexes, lengths
// and set keys must never read or write outside a packet.
//
// Input: a series of fragments, each
//   u8 flags (bit 0: FRAGMENT_PACKET, bit 1: LAST_FRAGMENT, bit 2: assemble
//   into a small packet), u8 flow, u8 seq, u8 n, then n payload bytes (the
//   first is the fragment index).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/packetpoolmanager.h"
#include "net/base/packetfragmenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvaron::Packet;
  using kelvaron::PacketPoolManager;
  using kelvaron::PacketRef;
  kelvaron::PacketFragmenter fragmenter;
  size_t offset = 0;
  while (offset + 4 <= size) {
    const uint8_t flags = data[offset];
    const uint16_t flow = data[offset + 1];
    const uint16_t seq = data[offset + 2];
    size_t length = data[offset + 3];
    offset += 4;
    if (length > size - offset) length = size - offset;

    PacketRef fragment(PacketPoolManager::Instance().GetPacket(length));
    fragment->SetFlow(flow);
    fragment->SetSeqNum(seq);
    if (flags & 1) fragment->SetFlag(Packet::FRAGMENT_PACKET, true);
    if (flags & 2) fragment->SetFlag(Packet::LAST_FRAGMENT, true);
    std::memcpy(fragment->GetPayload(), data + offset, length);
    fragment->SetPayloadLength(length);
    offset += length;

    if (fragmenter.AddFragment(fragment.get())) {
      size_t room = (flags & 4) ? 200 : PacketPoolManager::GetMaxJumboPayload();
      PacketRef whole(PacketPoolManager::Instance().GetPacket(room));
      fragmenter.AssembleInto(flow, seq, whole.get());
      if (whole->GetLength() > whole->GetMaxLength()) __builtin_trap();
    }
  }
  fragmenter.ExpireSets();
  return 0;
}
