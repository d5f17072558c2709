#include "base/sentpacketinfo.h"

#include <new>

namespace kelvaron {

SentPacketInfo* SentPacketInfo::Create(Packet* packet, uint8_t conn_id, bool hold) {
  SentPacketInfo* record = SentPacketInfoPool::Instance().Allocate();
  if (record) record->Fill(packet, conn_id, hold);
  return record;
}

void SentPacketInfo::Fill(Packet* packet, uint8_t conn_id, bool hold) {
  conn_seq_num_ = packet->GetConnSeqNum();
  length_ = packet->GetLength() & 0xFFFF;
  length_without_trailer_ = packet->GetLengthWithoutSequenceList() & 0xFFFF;
  timestamp_ = packet->GetTimestamp();
  verbose_ = packet->IsVerbose();
  flags_ = packet->GetFlags();
  seq_num_ = packet->GetSeqNum();
  flow_ = packet->GetFlow();
  local_port_ = packet->GetLocalPort();
  tcp_ack_ = packet->IsTcpAck();
  tcp_close_ = packet->IsTcpFinOrRst();
  send_mark_ = 0;
  conn_id_ = conn_id;
  origin_conn_id_ = packet->HasFlag(Packet::RETRANSMIT_PACKET) ? packet->GetRetransmitOriginConnId() : conn_id;
  fragment_index_ = packet->GetFragmentIndex();
  held_packet_ = hold ? PacketRef(packet) : PacketRef();
}

uint16_t SentPacketInfo::Release() {
  uint16_t count = --ref_count_;
  if (count == 0) {
    held_packet_.reset();
    SentPacketInfoPool::Instance().Free(this);
  }
  return count;
}

SentPacketSummary SentPacketInfo::GetSummary() const {
  SentPacketSummary summary;
  summary.flow = flow_;
  summary.seq_num = seq_num_;
  summary.conn_seq_num = conn_seq_num_;
  summary.timestamp = timestamp_;
  summary.length = static_cast<uint32_t>(length_);
  summary.local_port = local_port_;
  summary.conn_id = conn_id_;
  summary.origin_conn_id = origin_conn_id_;
  summary.redundant = HasFlag(Packet::REDUNDANT_PACKET);
  summary.retransmit = HasFlag(Packet::RETRANSMIT_PACKET);
  summary.send_mark = send_mark_;
  return summary;
}

SentPacketInfoPool& SentPacketInfoPool::Instance() {
  static SentPacketInfoPool instance;
  return instance;
}

SentPacketInfo* SentPacketInfoPool::Allocate() {
  for (const std::unique_ptr<Slab>& slab : slabs_) {
    if (SentPacketInfo* record = slab->Allocate()) {
      record->slab_ = slab.get();
      return record;
    }
  }
  // A slab is never given back: memory short here means no record at all.
  std::unique_ptr<Slab> slab(new (std::nothrow) Slab(kSlabRecords));
  if (!slab || !slab->IsValid()) return nullptr;
  slabs_.push_back(std::move(slab));
  SentPacketInfo* record = slabs_.back()->Allocate();
  record->slab_ = slabs_.back().get();
  return record;
}

void SentPacketInfoPool::Free(SentPacketInfo* record) { static_cast<Slab*>(record->slab_)->Free(record); }

size_t SentPacketInfoPool::FreeCount() const {
  size_t count = 0;
  for (const std::unique_ptr<Slab>& slab : slabs_) count += slab->free_count();
  return count;
}

SentPacketInfoPool::Slab::Slab(size_t records)
    : count_((records + 7) / 8 * 8),
      free_count_(count_),
      bitmap_(new (std::nothrow) uint8_t[count_ / 8]()),
      records_(new (std::nothrow) SentPacketInfo[count_]) {}

SentPacketInfo* SentPacketInfoPool::Slab::Allocate() {
  if (free_count_ == 0) return nullptr;
  for (size_t step = 0; step < count_; ++step) {
    size_t i = (cursor_ + step) % count_;
    uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
    if (bitmap_[i / 8] & bit) continue;
    bitmap_[i / 8] |= bit;
    --free_count_;
    cursor_ = (i + 1) % count_;
    return &records_[i];
  }
  return nullptr;
}

void SentPacketInfoPool::Slab::Free(SentPacketInfo* record) {
  size_t i = IndexOf(record);
  bitmap_[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  ++free_count_;
}

}  // namespace kelvaron
