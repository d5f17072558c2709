// Aggregated payload: records of (u16 length n, n bytes of one inner packet's
// payload), up to the acknowledgement trailer if there is one.
#include <algorithm>
#include <cstring>

#include "base/packet.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

constexpr size_t kRecordLengthField = 2;
constexpr size_t kMaxRecordLength = 0xFFFF;

}  // namespace

// Appends other as one more record; the first call also turns this packet's plain payload into
// record one. Each refusal comes before the first write, so on false the packet is unchanged.
bool Packet::AggregatePacket(const Packet& other) {
  if (HasFlag(MESSAGE_PACKET)) return false;
  const size_t other_length = other.payload_length_;
  // A record of length 0 (or one that does not fit its length field) would
  // make the far end reject the whole aggregate.
  if (other_length == 0 || other_length > kMaxRecordLength) return false;

  // Taken before the payload moves: a plain first packet answers from its
  // own header, an aggregate or compressed one from its cache.
  const uint8_t flags = GetTcpFlags();
  if (!HasFlag(AGGREGATED_PACKET)) {
    // The first aggregation needs two length fields: two 40-byte payloads take 40 + 40 + 4 = 84
    // bytes. Later calls add one field each.
    if (payload_length_ == 0 || payload_length_ > kMaxRecordLength ||
        max_payload_ < payload_length_ + other_length + 2 * kRecordLengthField) {
      return false;
    }
    const size_t first_length = payload_length_;
    uint8_t* payload = GetPayload();
    // The ranges overlap, hence memmove, and the shift must come before the length is written over
    // the first two bytes.
    std::memmove(payload + kRecordLengthField, payload, first_length);
    rtc::SetBE16(payload, static_cast<uint16_t>(first_length));
    SetPayloadLength(first_length + kRecordLengthField);
    largest_inner_length_ = first_length;
    SetFlags(GetFlags() | AGGREGATED_PACKET);
  } else if (max_payload_ < payload_length_ + other_length + kRecordLengthField) {
    return false;
  }

  largest_inner_length_ = std::max(largest_inner_length_, other_length);
  uint8_t* out = GetPayload() + payload_length_;
  rtc::SetBE16(out, static_cast<uint16_t>(other_length));
  std::memcpy(out + kRecordLengthField, other.GetPayload(), other_length);
  SetPayloadLength(payload_length_ + kRecordLengthField + other_length);

  user_bytes_ += other.user_bytes_;
  tcp_ack_ = tcp_ack_ && other.IsTcpAck();
  // Flags are combined with OR, so a FIN in one record stays visible: 0x10 and 0x11 give 0x11. The
  // ACK mark above is combined with AND and is lost once one packet lacks it.
  tcp_flags_ = flags | other.GetTcpFlags();
  return true;
}

std::vector<AggregatedOffset> Packet::GetAggregatedOffsets() {
  std::vector<AggregatedOffset> offsets;
  GetAggregatedOffsets(&offsets);
  return offsets;
}

// Yields the start and length of each inner payload, past its length field: records of 40 and 52
// bytes give (2, 40) and (44, 52). Not const, because a malformed aggregate empties the packet.
void Packet::GetAggregatedOffsets(std::vector<AggregatedOffset>* offsets) {
  offsets->clear();
  // A fragment starts with its index byte, not with a record length, so it cannot be walked.
  if (!HasFlag(AGGREGATED_PACKET) || HasFlag(FRAGMENT_PACKET)) return;
  const size_t trailer = GetSequenceListLength();
  const size_t area = payload_length_ - trailer;
  // Fewer than two bytes cannot hold a length field.
  if (area <= 1) return;
  const uint8_t* payload = GetPayload();
  size_t position = 0;
  while (true) {
    size_t length = rtc::GetBE16(payload + position);
    // One bad record discards those already found as well, so callers see all the records or none.
    if (length == 0 || position + kRecordLengthField + length > area) {
      RTC_LOG(LS_ERROR) << "Got bad packet len " << length << ", offset " << position << ", payload_length "
                        << area;
      offsets->clear();
      length_ = 0;
      payload_length_ = 0;
      return;
    }
    offsets->emplace_back(position + kRecordLengthField, length);
    position += kRecordLengthField + length;
    // Keeps two bytes available for the next length read; a single leftover byte ends the walk
    // without an error. The check above keeps position within area, so the subtraction cannot
    // wrap.
    if (area - position < kRecordLengthField) return;
  }
}

bool Packet::ExtractAggregatedPacket(Packet* new_packet, const AggregatedOffset& offset) const {
  if (new_packet == nullptr) {
    RTC_LOG(LS_ERROR) << "Not able to deaggregate packet, new packet is NULL";
    return false;
  }
  if (!HasFlag(AGGREGATED_PACKET)) {
    RTC_LOG(LS_ERROR) << "Not able to deaggregate non aggregated packet";
    return false;
  }
  const auto [start, length] = offset;
  if (new_packet->max_payload_ < length) {
    RTC_LOG(LS_ERROR) << "New packet with max payload " << new_packet->max_payload_
                      << " is not large enough to contain offset with length " << length;
    return false;
  }
  // Tests start first and then subtracts, so neither side can wrap as start + length might.
  if (start > payload_length_ || length > payload_length_ - start) return false;
  std::memcpy(new_packet->GetPayload(), GetPayload() + start, length);
  new_packet->SetPayloadLength(length);
  // The other flags carry over to the extracted packet. Of the tunnel header this method passes on
  // just the flags and the flow.
  new_packet->SetFlags(GetFlags() & ~static_cast<uint32_t>(AGGREGATED_PACKET));
  new_packet->SetFlow(GetFlow());
  return true;
}

}  // namespace kelvaron
