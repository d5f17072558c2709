// Acknowledgement trailers arrive from the far end: reading one must stay
// inside the payload, and what reads as valid must write back the same.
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
  packet.SetFlag(Packet::SEQUENCE_LIST_PACKET, mode & 1);
  packet.SetFlag(Packet::FRAGMENT_PACKET, mode & 2);

  const size_t length = packet.GetSequenceListLength();
  Check(length <= size);
  Check(packet.GetLengthWithoutSequenceList() <= packet.GetLength());
  kelvaron::FlowSequenceMap flows;
  kelvaron::ConnectionSequenceGroups groups;
  packet.ReadFlowSequenceList(&flows);
  packet.ReadConnectionSequenceGroups(&groups);
  packet.GetMaxSequenceEntries(mode);

  // Whatever was read writes into a fresh packet and reads back unchanged.
  bool small_groups = true;
  for (const auto& [id, entries] : groups) small_groups &= entries.size() <= 255;
  if (small_groups && (!flows.empty() || kelvaron::GetConnectionGroupsLength(groups) > 0)) {
    Packet copy(1600);
    copy.SetPayloadLength(mode % 64);
    if (copy.WriteSequenceList(flows, groups, 0)) {
      kelvaron::FlowSequenceMap flows_back;
      kelvaron::ConnectionSequenceGroups groups_back;
      copy.ReadFlowSequenceList(&flows_back);
      copy.ReadConnectionSequenceGroups(&groups_back);
      Check(flows_back == flows);
      std::erase_if(groups, [](const auto& entry) { return entry.second.empty(); });
      Check(groups_back == groups);
      Check(copy.AddConnectionSequenceGroup(mode, {1, 2}, 0) || copy.GetSequenceListSpace(0) < 8 ||
            groups_back[mode].size() + 2 > 255);
    }
  }

  Packet validated(kelvaron::kTunnelHeaderLength + size);
  if (size) std::memcpy(validated.GetPayload(), data, size);
  validated.SetPayloadLength(size);
  validated.SetFlag(packet.GetFlags(), true);
  validated.ValidateSequenceList();
  validated.RemoveSequenceList();
  Check(validated.GetPayloadLength() <= size);
  packet.AddFlowSequenceList({{1, 2}}, mode);
  return 0;
}
