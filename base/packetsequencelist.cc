// The acknowledgement trailer a packet may carry at the end of its payload:
//   u16 N | N x (u16 Flow, u16 Seq Num) | groups (u8 id, u8 M, M x u16) | u16 L
// where L is the whole trailer's length.
#include <cstring>

#include "base/packet.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

constexpr size_t kCountLength = 2;
constexpr size_t kTotalLengthLength = 2;
constexpr size_t kTrailerFixedLength = kCountLength + kTotalLengthLength;
constexpr size_t kFlowPairLength = 4;
constexpr size_t kGroupHeaderLength = 2;
constexpr size_t kMaxGroupEntries = 255;

}  // namespace

size_t GetConnectionGroupsLength(const ConnectionSequenceGroups& groups) {
  size_t length = 0;
  for (const auto& [id, entries] : groups) {
    if (!entries.empty()) length += kGroupHeaderLength + 2 * entries.size();
  }
  return length;
}

size_t Packet::ReadTrailerLength(bool* payload_too_small) const {
  *payload_too_small = false;
  if (payload_length_ <= 1) {
    RTC_LOG(LS_ERROR) << "Payload length " << payload_length_ << " is too small to contain sequence list length";
    Dump();
    *payload_too_small = true;
    return 0;
  }
  size_t length = rtc::GetBE16(GetPayload() + payload_length_ - kTotalLengthLength);
  if (length < kTrailerFixedLength || length > payload_length_) {
    RTC_LOG(LS_ERROR) << "Packet has a sequence list length of " << length << ", but payload length of "
                      << payload_length_;
    Dump();
    return 0;
  }
  return length;
}

size_t Packet::GetSequenceListLength() const {
  if (!HasFlag(SEQUENCE_LIST_PACKET) || HasFlag(FRAGMENT_PACKET)) return 0;
  bool too_small;
  return ReadTrailerLength(&too_small);
}

size_t Packet::GetLengthWithoutSequenceList() const { return length_ - GetSequenceListLength(); }

bool Packet::ValidateSequenceList() {
  if (!HasFlag(SEQUENCE_LIST_PACKET) || HasFlag(FRAGMENT_PACKET)) return true;
  bool too_small;
  if (ReadTrailerLength(&too_small) != 0) return true;
  if (!too_small) Empty();
  return false;
}

void Packet::ReadFlowSequenceList(FlowSequenceMap* flows) const {
  size_t length = GetSequenceListLength();
  if (length == 0) return;
  const uint8_t* trailer = GetPayload() + payload_length_ - length;
  size_t count = rtc::GetBE16(trailer);
  if (length < kFlowPairLength * count + kCountLength) return;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* pair = trailer + kCountLength + kFlowPairLength * i;
    (*flows)[rtc::GetBE16(pair)] = rtc::GetBE16(pair + 2);
  }
}

void Packet::ReadConnectionSequenceGroups(ConnectionSequenceGroups* groups) const {
  size_t length = GetSequenceListLength();
  if (length == 0) return;
  const uint8_t* trailer = GetPayload() + payload_length_ - length;
  size_t count = rtc::GetBE16(trailer);
  if (length < kFlowPairLength * count + kTrailerFixedLength) return;
  const uint8_t* position = trailer + kCountLength + kFlowPairLength * count;
  size_t remaining = length - kFlowPairLength * count - kTrailerFixedLength;
  while (remaining > 0) {
    if (remaining == 1) {
      RTC_LOG(LS_ERROR) << "Connection sequence group header truncated: " << remaining << " bytes remaining";
      groups->clear();
      return;
    }
    uint8_t id = position[0];
    size_t entries = position[1];
    position += kGroupHeaderLength;
    remaining -= kGroupHeaderLength;
    if (2 * entries > remaining) {
      RTC_LOG(LS_ERROR) << "Connection sequence group for connId " << static_cast<int>(id) << " declares "
                        << entries << " SNs (" << 2 * entries << " bytes) but only " << remaining
                        << " bytes remain";
      groups->clear();
      return;
    }
    std::vector<uint16_t>& list = (*groups)[id];
    for (size_t i = 0; i < entries; ++i) list.push_back(rtc::GetBE16(position + 2 * i));
    position += 2 * entries;
    remaining -= 2 * entries;
  }
}

void Packet::RemoveSequenceList() {
  if (!HasFlag(SEQUENCE_LIST_PACKET) || HasFlag(FRAGMENT_PACKET)) return;
  bool too_small;
  size_t length = ReadTrailerLength(&too_small);
  if (length != 0) {
    SetLength(length_ - length);
  } else {
    Empty();
  }
  SetFlag(SEQUENCE_LIST_PACKET, false);
}

bool Packet::WriteSequenceList(const FlowSequenceMap& flows, const ConnectionSequenceGroups& groups,
                               size_t length_limit) {
  for (const auto& [id, entries] : groups) {
    if (entries.size() > kMaxGroupEntries) {
      RTC_LOG(LS_ERROR) << "Connection sequence group for connId " << static_cast<int>(id) << " has "
                        << entries.size() << " entries, exceeding 255 per-group limit";
      return false;
    }
  }
  // Every check comes before the old trailer goes, so a refusal leaves the
  // packet as it was.
  size_t groups_length = GetConnectionGroupsLength(groups);
  if (groups_length == 0 && flows.empty()) return false;
  size_t old_trailer = 0;
  if (HasFlag(SEQUENCE_LIST_PACKET) && !HasFlag(FRAGMENT_PACKET)) {
    old_trailer = GetSequenceListLength();
    if (old_trailer == 0) {
      RemoveSequenceList();
      return false;
    }
  }
  size_t limit = length_limit == 0 || length_limit > max_payload_ ? max_payload_ : length_limit;
  size_t base_payload = payload_length_ - old_trailer;
  size_t trailer_length = kTrailerFixedLength + kFlowPairLength * flows.size() + groups_length;
  if (limit < base_payload + trailer_length) return false;

  size_t previous_length = length_;
  uint32_t previous_flags = GetFlags();
  uint8_t* out = GetPayload() + base_payload;
  rtc::SetBE16(out, static_cast<uint16_t>(flows.size()));
  out += kCountLength;
  for (const auto& [flow, seq] : flows) {
    rtc::SetBE16(out, flow);
    rtc::SetBE16(out + 2, seq);
    out += kFlowPairLength;
  }
  for (const auto& [id, entries] : groups) {
    if (entries.empty()) continue;
    out[0] = id;
    out[1] = static_cast<uint8_t>(entries.size());
    out += kGroupHeaderLength;
    for (uint16_t entry : entries) {
      rtc::SetBE16(out, entry);
      out += 2;
    }
  }
  rtc::SetBE16(out, static_cast<uint16_t>(trailer_length));
  SetPayloadLength(base_payload + trailer_length);
  SetFlag(SEQUENCE_LIST_PACKET, true);

  size_t read_back = GetSequenceListLength();
  if (read_back != trailer_length) {
    RTC_LOG(LS_ERROR) << "Applied sequence list length " << trailer_length << " does not match retrieved length "
                      << read_back;
    SetFlags(previous_flags & ~static_cast<uint32_t>(SEQUENCE_LIST_PACKET));
    SetLength(previous_length - old_trailer);
    return false;
  }
  return true;
}

bool Packet::AddFlowSequenceList(const FlowSequenceMap& flows, size_t length_limit) {
  size_t limit = length_limit == 0 || length_limit > max_payload_ ? max_payload_ : length_limit;
  bool has_trailer = HasFlag(SEQUENCE_LIST_PACKET) && !HasFlag(FRAGMENT_PACKET);
  size_t needed = payload_length_ + kFlowPairLength * flows.size() + (has_trailer ? 0 : kTrailerFixedLength);
  if (flows.empty() || limit < needed) return false;
  if (!has_trailer) return WriteSequenceList(flows, {}, limit);

  FlowSequenceMap merged = flows;
  ConnectionSequenceGroups groups;
  // Pairs already in the packet win over new ones for the same flow.
  ReadFlowSequenceList(&merged);
  ReadConnectionSequenceGroups(&groups);
  for (const auto& [id, entries] : groups) {
    if (entries.size() > kMaxGroupEntries) {
      RTC_LOG(LS_ERROR) << "AddFlowSequenceList: existing connection group for connId " << static_cast<int>(id)
                        << " has " << entries.size() << " entries, exceeding 255 per-group limit";
      return false;
    }
  }
  return WriteSequenceList(merged, groups, limit);
}

bool Packet::AddConnectionSequenceGroup(uint8_t conn_id, const std::vector<uint16_t>& entries,
                                        size_t length_limit) {
  if (entries.empty()) return false;
  FlowSequenceMap flows;
  ConnectionSequenceGroups groups;
  bool has_trailer = HasFlag(SEQUENCE_LIST_PACKET) && !HasFlag(FRAGMENT_PACKET);
  size_t old_trailer = has_trailer ? GetSequenceListLength() : 0;
  if (has_trailer) {
    ReadFlowSequenceList(&flows);
    ReadConnectionSequenceGroups(&groups);
  }
  std::vector<uint16_t>& group = groups[conn_id];
  group.insert(group.end(), entries.begin(), entries.end());
  if (group.size() > kMaxGroupEntries) {
    RTC_LOG(LS_ERROR) << "AddConnectionSequenceGroup: merged group for connId " << static_cast<int>(conn_id)
                      << " would have " << group.size() << " entries, exceeding 255 per-group limit";
    return false;
  }
  size_t limit = length_limit == 0 || length_limit > max_payload_ ? max_payload_ : length_limit;
  size_t payload = payload_length_ - old_trailer;
  if (limit < payload + kFlowPairLength * flows.size() + GetConnectionGroupsLength(groups) + kTrailerFixedLength) {
    return false;
  }
  return WriteSequenceList(flows, groups, limit);
}

size_t Packet::GetSequenceListSpace(size_t length_limit) const {
  size_t limit = length_limit == 0 || length_limit > max_payload_ ? max_payload_ : length_limit;
  if (payload_length_ >= limit) return 0;
  if (HasFlag(SEQUENCE_LIST_PACKET) && !HasFlag(FRAGMENT_PACKET)) return limit - payload_length_;
  return limit - payload_length_ > kTrailerFixedLength ? limit - payload_length_ - kTrailerFixedLength : 0;
}

size_t Packet::GetMaxSequenceEntries(size_t length_limit) const {
  size_t space = GetSequenceListSpace(length_limit);
  if (space <= 2) return 0;
  if (space >= 512) return kMaxGroupEntries;
  return (space - 2) / 2;
}

}  // namespace kelvaron
