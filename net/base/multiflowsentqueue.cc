/*
 * Keeps a record of each sent packet until it is acknowledged, expires or is removed with its
 * connection or flow. Every record stands in the list of the connection it left on, in send order;
 * first sends with a nonzero flow may also stand in a per-flow index. Each list owns one reference
 * to the record, and a packet held for resending lives in a side map until the last list lets go
 * or the pools run low. The connection removals that report summaries pass through TakeEntry, and
 * most then through OnRecordsRemoved, which feeds the acknowledgement time and remembers the flow
 * so that Find can still reach the record through the index. size_ counts connection entries only.
 */
#include "net/base/multiflowsentqueue.h"

#include <algorithm>
#include <cstdlib>

#include "base/packetpoolmanager.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {

// True for the limit itself and everything before it in sequence order: with a limit of 10, both 9
// and 10 pass and 11 does not.
bool IsUpTo(uint16_t value, uint16_t limit) { return value == limit || IsSeqNewer(limit, value); }

// |record| went out as |conn_seq| of |conn_id| itself (first sent, or again
// on its own connection), not a copy of another connection's packet.
bool IsOwnNumber(const SentPacketInfo* record, uint8_t conn_id, uint16_t conn_seq) {
  return !record->HasFlag(Packet::NO_CONN_SEQ) && record->conn_seq_num() == conn_seq &&
         record->origin_conn_id() == conn_id;
}

// Clamps before narrowing, since a plain cast would wrap: 70000 ms becomes 65535 rather than 4464,
// and a negative interval becomes 0.
uint16_t ClampToU16(int64_t ms) {
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 0, 65535));
}

}  // namespace

MultiFlowSentQueue::MultiFlowSentQueue()
    : ack_time_(kMinAckTimeSamples, kAckTimeWeight),
      ack_time_jitter_(kMinAckTimeSamples, kJitterWindow) {}

// The lists hold raw pointers with counted references, so they have to be released by hand.
MultiFlowSentQueue::~MultiFlowSentQueue() { Clear(); }

// ---------------------------------------------------------------------------
// Recording.

void MultiFlowSentQueue::Add(uint8_t conn_id, Packet* packet, bool hold, uint8_t send_mark) {
  SentPacketInfo* record = SentPacketInfo::Create(packet, conn_id, false);
  if (!record) {
    RTC_LOG(LS_ERROR) << "No memory for a sent packet record, conn seq " << packet->GetConnSeqNum();
    return;
  }
  record->set_send_mark(send_mark);
  record->AddRef();
  // Appending with the current time keeps each connection list oldest first, which lets
  // RemoveExpired stop at the first young entry.
  connections_[conn_id].push_back(Entry{record, rtc::TimeMillis()});
  // Counts the lists that refer to the record. It must equal the number of later ReleaseRecord
  // calls, or the held packet would go too early or stay for good.
  uint8_t indexes = 1;

  const bool retransmit = record->HasFlag(Packet::RETRANSMIT_PACKET);
  // Only first sends enter the flow index, and flow 0 stays out of it altogether.
  if (record->flow() != 0 && !retransmit) {
    FlowList& list = flows_[record->flow()];  // an empty list is always indexed into
    if (ShouldIndexByFlow(record, list)) {
      record->AddRef();
      list.push_back(record);
      ++flow_record_count_;
      ++indexes;
    }
  }
  if (hold && held_.emplace(record, Held{PacketRef(packet), indexes}).second)
    ++held_by_class_[PacketPoolManager::SizeClassOf(record->length())];
  // One per connection entry; the flow index has its own count, so a record in both lists adds 1
  // here.
  ++size_;
  if (retransmit) {
    ++retransmit_counts_[Key(record)];
  } else if (!retransmit_counts_.empty() && !record->HasFlag(Packet::NO_CONN_SEQ)) {
    // The number is this packet's now. Copies of an earlier packet under it
    // that left unacknowledged (expired, or gone with their connection)
    // still count there, and once the connection's numbers came round they
    // would hold this packet at its limit before it was ever sent again.
    retransmit_counts_.erase(Key(record));
  }
  DropHeldPacketsWhenPoolsLow();
}

// A redundant copy goes into the flow index only when it is news there:
// the next fragment of the packet the flow saw last, or a later Seq Num.
bool MultiFlowSentQueue::ShouldIndexByFlow(const SentPacketInfo* record,
                                           const FlowList& list) const {
  // Example: after Seq Num 10, fragment 0, a redundant copy of fragment 1 is indexed; a repeat of
  // fragment 0 or a packet with Seq Num 9 is not, while Seq Num 11 is. The list thus stays in flow
  // order, which RemoveFlowUpTo relies on.
  if (!record->HasFlag(Packet::REDUNDANT_PACKET) || list.empty()) return true;
  const SentPacketInfo* last = list.back();
  if (record->HasFlag(Packet::FRAGMENT_PACKET) &&
      record->fragment_index() == last->fragment_index() + 1)
    return true;
  return !(record->seq_num() == last->seq_num() || IsSeqNewer(last->seq_num(), record->seq_num()));
}

void MultiFlowSentQueue::QueueRetransmit(Packet* packet) { retransmits_.emplace_back(packet); }

// Leaves the packet at the head, so it stays queued until PopRetransmit is called. An empty queue
// gives an empty reference.
PacketRef MultiFlowSentQueue::PeekRetransmit() const {
  return retransmits_.empty() ? PacketRef() : retransmits_.front();
}

void MultiFlowSentQueue::PopRetransmit() {
  if (!retransmits_.empty()) retransmits_.pop_front();
}

// ---------------------------------------------------------------------------
// Record references.

void MultiFlowSentQueue::ReleaseRecord(SentPacketInfo* record) {
  // The held packet goes when the last list drops the record. This has to come before Release,
  // which may free the record that serves as the map's key and whose length EraseHeld reads.
  if (!held_.empty()) {
    auto it = held_.find(record);
    if (it != held_.end() && --it->second.indexes == 0) EraseHeld(it);
  }
  record->Release();
}

void MultiFlowSentQueue::EraseHeld(std::unordered_map<const SentPacketInfo*, Held>::iterator it) {
  // Undoes the count made in Add. The record must still be alive here, as its length selects the
  // class.
  --held_by_class_[PacketPoolManager::SizeClassOf(it->first->length())];
  held_.erase(it);
}

// Gives up the packet but leaves the record in its lists; a later ReleaseRecord then finds no map
// entry and only drops the reference.
void MultiFlowSentQueue::DropHeldPacket(const SentPacketInfo* record) {
  if (held_.empty()) return;
  auto it = held_.find(record);
  if (it != held_.end()) EraseHeld(it);
}

Packet* MultiFlowSentQueue::HeldPacketOf(const SentPacketInfo* record) const {
  if (held_.empty()) return nullptr;
  auto it = held_.find(record);
  return it == held_.end() ? nullptr : it->second.packet.get();
}

void MultiFlowSentQueue::TakeEntry(const Entry& entry, bool lower_retransmit_count,
                                   SummaryList* out) {
  // The summary and the send time are pushed in step, because OnRecordsRemoved pairs them by
  // position; callers clear removed_sent_ms_ first. The caller must also erase the entry from its
  // list, since the reference is given up here.
  SentPacketInfo* record = entry.record;
  out->push_back(record->GetSummary());
  removed_sent_ms_.push_back(entry.sent_ms);
  if (lower_retransmit_count && record->HasFlag(Packet::RETRANSMIT_PACKET))
    DecrementRetransmitCount(record->origin_conn_id(), record->conn_seq_num());
  ReleaseRecord(record);
}

// ---------------------------------------------------------------------------
// Removals.

void MultiFlowSentQueue::RemoveAcknowledged(uint8_t conn_id, uint16_t acked,
                                            uint32_t age_limit_ms, SummaryList* out) {
  auto it = connections_.find(conn_id);
  if (it == connections_.end() || it->second.empty()) return;
  ConnectionList& list = it->second;
  // The caller's list may already hold summaries; those from here on belong to this call.
  const size_t first = out->size();
  const int64_t now = rtc::TimeMillis();
  removed_sent_ms_.clear();
  remembered_keys_.clear();

  // First pass: up to the first unacknowledged packet. Retransmitted copies
  // are passed over; those of other connections' packets are remembered.
  size_t read = 0, write = 0;
  // Kept entries are moved down to |write|. Example on connection 1 with 6 acknowledged: the list
  // 5, copy of connection 2's 8, 6, 7 gives up 5 and 6, remembers the copy, and stops at 7. The
  // erase below leaves the copy and 7, and the second pass then takes the copy.
  for (; read < list.size(); ++read) {
    const Entry entry = list[read];
    const SentPacketInfo* record = entry.record;
    bool acknowledged = false;
    if (!record->HasFlag(Packet::NO_CONN_SEQ)) {
      if (record->origin_conn_id() == conn_id && IsUpTo(record->conn_seq_num(), acked)) {
        acknowledged = true;
      } else if (!record->HasFlag(Packet::RETRANSMIT_PACKET)) {
        break;
      } else if (record->origin_conn_id() != conn_id) {
        ++remembered_keys_[Key(record)];
      }
    }
    // Entries without a connection number also land here: this acknowledgement says nothing about
    // them, and RemoveUnsequencedUpTo takes them by timestamp.
    if (!acknowledged) {
      list[write++] = entry;
      continue;
    }
    // Adds up the bytes acknowledged late in a row for a local port; a limit of 0 turns this off.
    // With a limit of 200 ms, a 1000-byte packet acknowledged after 250 ms adds 1000, and the next
    // one after exactly 200 ms sets the sum back to 0.
    if (age_limit_ms != 0 && record->local_port() != 0) {
      uint32_t& late = late_acked_bytes_[record->local_port()];
      if (now - entry.sent_ms > age_limit_ms)
        late += static_cast<uint32_t>(record->length());
      else
        late = 0;
    }
    TakeEntry(entry, true, out);
  }
  list.erase(list.begin() + write, list.begin() + read);

  // Second pass: copies of other connections' packets that were sent before
  // the first unacknowledged packet count as delivered.
  if (!list.empty() && !remembered_keys_.empty()) {
    read = write = 0;
    for (; read < list.size() && !remembered_keys_.empty(); ++read) {
      const Entry entry = list[read];
      auto key = remembered_keys_.end();
      if (!entry.record->HasFlag(Packet::NO_CONN_SEQ)) key = remembered_keys_.find(Key(entry.record));
      if (key == remembered_keys_.end()) {
        list[write++] = entry;
        continue;
      }
      // The count lets a packet copied several times lose just as many copies as the first pass
      // met; a further copy sent after the first unacknowledged packet stays.
      if (--key->second == 0) remembered_keys_.erase(key);
      TakeEntry(entry, true, out);
    }
    list.erase(list.begin() + write, list.begin() + read);
  }
  OnRecordsRemoved(*out, first, true);
}

void MultiFlowSentQueue::RemoveByConnectionGroups(const ConnectionSequenceGroups& groups,
                                                  SummaryList* out) {
  const size_t first = out->size();
  removed_sent_ms_.clear();
  for (const auto& [conn_id, conn_seqs] : groups) {
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) continue;
    ConnectionList& list = it->second;
    // Each number takes at most one entry, the oldest that carries it, whichever connection the
    // packet came from. Numbers not found are skipped.
    for (uint16_t conn_seq : conn_seqs) {
      auto match = std::find_if(list.begin(), list.end(), [conn_seq](const Entry& entry) {
        return !entry.record->HasFlag(Packet::NO_CONN_SEQ) &&
               entry.record->conn_seq_num() == conn_seq;
      });
      if (match == list.end()) continue;
      // Taken before the erase, which invalidates the iterator.
      TakeEntry(*match, true, out);
      list.erase(match);
    }
  }
  OnRecordsRemoved(*out, first, true);
}

void MultiFlowSentQueue::RemoveFlowUpTo(uint16_t flow, uint16_t seq, SummaryList* out) {
  auto it = flows_.find(flow);
  if (it == flows_.end()) return;
  FlowList& list = it->second;
  // Works on the flow index alone: the connection lists keep their references, so size_ does not
  // change and no acknowledgement time is sampled.
  while (!list.empty() && IsUpTo(list.front()->seq_num(), seq)) {
    SentPacketInfo* record = list.front();
    list.pop_front();
    auto removed = flow_of_removed_.find(Key(record));
    // The connection number may since have been remembered for another flow's packet; that mapping
    // must survive.
    if (removed != flow_of_removed_.end() && removed->second == flow) flow_of_removed_.erase(removed);
    SentPacketSummary summary = record->GetSummary();
    // The held copy may have been sent again since the record was made.
    if (Packet* held = HeldPacketOf(record))
      summary.retransmit = held->HasFlag(Packet::RETRANSMIT_PACKET);
    out->push_back(summary);
    // Dropped even if a connection list still has the record: the flow has moved past this packet,
    // so there is no need to keep it for resending. The flag above had to be read first.
    DropHeldPacket(record);
    ReleaseRecord(record);
    --flow_record_count_;
  }
  if (list.empty()) flows_.erase(it);
}

void MultiFlowSentQueue::RemoveUnsequencedUpTo(uint8_t conn_id, uint16_t timestamp,
                                               SummaryList* out) {
  auto it = connections_.find(conn_id);
  if (it == connections_.end()) return;
  ConnectionList& list = it->second;
  const size_t first = out->size();
  removed_sent_ms_.clear();
  size_t read = 0, write = 0;
  for (; read < list.size(); ++read) {
    const Entry entry = list[read];
    if (entry.record->HasFlag(Packet::NO_CONN_SEQ)) {
      // An entry with the same timestamp is still removed; the first newer one ends the scan.
      // Numbered entries before that point are kept and moved down.
      if (IsSeqNewer(entry.record->timestamp(), timestamp)) break;
      TakeEntry(entry, false, out);
    } else {
      list[write++] = entry;
    }
  }
  list.erase(list.begin() + write, list.begin() + read);
  OnRecordsRemoved(*out, first, true);
}

void MultiFlowSentQueue::RemoveExpired(uint32_t age_ms, SummaryList* out) {
  const size_t first = out->size();
  const int64_t now = rtc::TimeMillis();
  removed_sent_ms_.clear();
  for (auto& [conn_id, list] : connections_) {
    size_t limit = list.size();
    // |limit| is tested first, so front() is never called on an emptied list. An entry exactly
    // |age_ms| old is removed.
    while (limit-- > 0 && now - list.front().sent_ms >= age_ms) {
      TakeEntry(list.front(), false, out);
      list.pop_front();
    }
  }
  // Expiry is no acknowledgement, so it must not feed the acknowledgement time.
  OnRecordsRemoved(*out, first, false);
}

void MultiFlowSentQueue::RemoveConnection(uint8_t conn_id, SummaryList* out) {
  uint64_t removed = 0;
  auto it = connections_.find(conn_id);
  if (it != connections_.end()) {
    removed = it->second.size();
    // The connection's own entries go without a summary; only its packets' copies on other
    // connections are reported. With 5 own entries and 2 copies elsewhere, |out| grows by 2 and
    // size_ falls by 7.
    for (const Entry& entry : it->second) ReleaseRecord(entry.record);
    connections_.erase(it);
  }
  removed_sent_ms_.clear();
  for (auto& [other, list] : connections_) {
    auto end = std::remove_if(list.begin(), list.end(), [&](const Entry& entry) {
      if (entry.record->origin_conn_id() != conn_id) return false;
      TakeEntry(entry, false, out);
      ++removed;
      return true;
    });
    list.erase(end, list.end());
  }
  LowerSize(removed);
}

void MultiFlowSentQueue::RemoveFlow(uint16_t flow) {
  auto it = flows_.find(flow);
  if (it == flows_.end()) return;
  // Drops the flow's index references without summaries. Records still in a connection list live
  // on there, so size_ stays as it is.
  for (SentPacketInfo* record : it->second) {
    auto removed = flow_of_removed_.find(Key(record));
    if (removed != flow_of_removed_.end() && removed->second == flow) flow_of_removed_.erase(removed);
    ReleaseRecord(record);
  }
  flow_record_count_ -= std::min<uint64_t>(flow_record_count_, it->second.size());
  flows_.erase(it);
}

void MultiFlowSentQueue::RemoveAll(SummaryList* out) {
  // One summary per connection entry, all taken before the first release, which may free a record.
  for (const auto& [conn_id, list] : connections_)
    for (const Entry& entry : list) out->push_back(entry.record->GetSummary());
  for (auto& [conn_id, list] : connections_)
    for (const Entry& entry : list) ReleaseRecord(entry.record);
  connections_.clear();
  // Records that only the index still held are released here without a summary.
  for (auto& [flow, list] : flows_)
    for (SentPacketInfo* record : list) ReleaseRecord(record);
  flows_.clear();
  retransmit_counts_.clear();
  retransmits_.clear();
  size_ = 0;
  flow_record_count_ = 0;
  min_size_ = 0;
}

void MultiFlowSentQueue::Clear() {
  for (auto& [conn_id, list] : connections_)
    for (const Entry& entry : list) ReleaseRecord(entry.record);
  connections_.clear();
  for (auto& [flow, list] : flows_)
    for (SentPacketInfo* record : list) ReleaseRecord(record);
  flows_.clear();
  held_.clear();
  held_by_class_.fill(0);
  retransmit_counts_.clear();
  retransmits_.clear();
  flow_of_removed_.clear();
  size_ = 0;
  flow_record_count_ = 0;
  min_size_ = 0;
  max_size_ = 0;
}

void MultiFlowSentQueue::DropHeldPacketsWhenPoolsLow() {
  const PacketPoolManager& pools = PacketPoolManager::Instance();
  if (held_.empty() || !pools.IsAnyPoolLow()) return;
  // The per-class counts spare Add a walk over all flows when none of the held packets belongs to
  // a low pool.
  bool releasable = false;
  for (int size_class = 0; size_class < PacketPoolManager::kSizeClasses && !releasable; ++size_class)
    releasable = held_by_class_[size_class] != 0 && pools.IsPoolLowForClass(size_class);
  if (!releasable) return;
  std::vector<uint16_t> emptied;
  for (auto& [flow, list] : flows_) {
    // Only the packet is given up; the record stays, so acknowledgements are still matched. The
    // walk ends after the first flow that brings the pools back above their low mark.
    for (const SentPacketInfo* record : list)
      if (pools.IsPoolLowForSize(record->length())) DropHeldPacket(record);
    if (list.empty()) emptied.push_back(flow);
    if (!pools.IsAnyPoolLow()) break;
  }
  // Erased after the walk, since erasing inside it would invalidate the loop's iterator.
  for (uint16_t flow : emptied) flows_.erase(flow);
}

void MultiFlowSentQueue::OnRecordsRemoved(const SummaryList& out, size_t first, bool timing) {
  // Read before any sample is added, so that the whole batch is measured against the same value:
  // with 40 before, samples of 50 and 30 both give a jitter of 10. A value of 0 means too few
  // samples, and no jitter is taken.
  const uint16_t previous = GetSmoothedAckTime();
  const int64_t now = rtc::TimeMillis();
  for (size_t i = first; i < out.size(); ++i) {
    const SentPacketSummary& summary = out[i];
    // Only a record the flow index may still hold can be found through it;
    // remembering the others would keep an entry for good.
    if (MayBeFlowIndexed(summary.flow, summary.seq_num))
      flow_of_removed_[Key(summary.origin_conn_id, summary.conn_seq_num)] = summary.flow;
    if (!timing) continue;
    uint16_t sample = ClampToU16(now - removed_sent_ms_[i - first]);
    ack_time_.AddSample(sample);
    if (previous != 0) ack_time_jitter_.AddSample(static_cast<uint16_t>(std::abs(sample - previous)));
  }
  LowerSize(out.size() - first);
}

// Flow lists are in flow order and are acknowledged from the front: a Seq
// Num before the front has left the index.
bool MultiFlowSentQueue::MayBeFlowIndexed(uint16_t flow, uint16_t seq) const {
  auto it = flows_.find(flow);
  return it != flows_.end() && !it->second.empty() && IsUpTo(it->second.front()->seq_num(), seq);
}

void MultiFlowSentQueue::LowerSize(uint64_t removed) {
  // Both numbers are unsigned, so removing 5 from a size of 3 would wrap; it is cut to 3 and
  // leaves 0.
  if (removed > size_) {
    RTC_LOG(LS_ERROR) << "Removing " << removed << " when size is " << size_;
    removed = size_;
  }
  size_ -= removed;
  min_size_ = std::min(min_size_, size_);
  max_size_ = std::max(max_size_, size_);
}

// ---------------------------------------------------------------------------
// Lookups.

SentPacketInfo* MultiFlowSentQueue::Find(uint8_t conn_id, uint16_t conn_seq, bool search_flows,
                                         bool needs_packet) const {
  // Searches the connection's list first. A record that has left it can still be found in the flow
  // index, through the flow remembered when it was removed.
  ++lookups_;
  auto it = connections_.find(conn_id);
  if (it != connections_.end()) {
    for (const Entry& entry : it->second) {
      if (IsOwnNumber(entry.record, conn_id, conn_seq) && (!needs_packet || HeldPacketOf(entry.record)))
        return entry.record;
    }
  }
  if (!search_flows) return nullptr;
  auto removed = flow_of_removed_.find(Key(conn_id, conn_seq));
  if (removed == flow_of_removed_.end()) return nullptr;
  auto flow = flows_.find(removed->second);
  if (flow == flows_.end()) return nullptr;
  // |needs_packet| is not applied here, so the record may come without a held packet;
  // FindHeldPacket then returns an empty reference.
  for (SentPacketInfo* record : flow->second) {
    if (IsOwnNumber(record, conn_id, conn_seq)) return record;
  }
  return nullptr;
}

PacketRef MultiFlowSentQueue::FindHeldPacket(uint8_t conn_id, uint16_t conn_seq,
                                             bool search_flows) const {
  const SentPacketInfo* record = Find(conn_id, conn_seq, search_flows, true);
  return PacketRef(record ? HeldPacketOf(record) : nullptr);
}

MultiFlowSentQueue::RecordRef MultiFlowSentQueue::FindRecord(uint8_t conn_id, uint16_t conn_seq,
                                                             bool search_flows) const {
  return RecordRef(Find(conn_id, conn_seq, search_flows, false));
}

std::vector<Packet*> MultiFlowSentQueue::GetPacketsOfFlowSeq(uint16_t flow, uint16_t seq) const {
  ++lookups_;
  std::vector<Packet*> packets;
  auto it = flows_.find(flow);
  if (it == flows_.end()) return packets;
  // Several records can share a Seq Num, as fragments do. Each gives one element, which is null if
  // its packet is no longer held, and the pointers carry no reference of their own.
  for (const SentPacketInfo* record : it->second)
    if (record->seq_num() == seq) packets.push_back(HeldPacketOf(record));
  return packets;
}

MultiFlowSentQueue::RecordRef MultiFlowSentQueue::FrontRecord(uint8_t conn_id) const {
  auto it = connections_.find(conn_id);
  if (it == connections_.end() || it->second.empty()) return RecordRef();
  return RecordRef(it->second.front().record);
}

void MultiFlowSentQueue::GetHeldPackets(uint8_t conn_id, std::vector<PacketRef>* out) const {
  auto it = connections_.find(conn_id);
  if (it == connections_.end()) return;
  // Appends in send order and passes over records whose packet is not held.
  for (const Entry& entry : it->second)
    if (Packet* held = HeldPacketOf(entry.record)) out->emplace_back(held);
}

uint16_t MultiFlowSentQueue::GetRetransmitCount(uint8_t origin_conn_id, uint16_t conn_seq) const {
  auto it = retransmit_counts_.find(Key(origin_conn_id, conn_seq));
  return it == retransmit_counts_.end() ? 0 : it->second;
}

void MultiFlowSentQueue::DecrementRetransmitCount(uint8_t origin_conn_id, uint16_t conn_seq) {
  auto it = retransmit_counts_.find(Key(origin_conn_id, conn_seq));
  if (it == retransmit_counts_.end()) return;
  // Erased rather than left at 0: a missing key already reads as 0, and Add skips its lookup while
  // the map is empty.
  if (it->second <= 1)
    retransmit_counts_.erase(it);
  else
    --it->second;
}

uint32_t MultiFlowSentQueue::GetLateAckedBytes(uint16_t local_port) const {
  auto it = late_acked_bytes_.find(local_port);
  return it == late_acked_bytes_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Acknowledgement time.

uint16_t MultiFlowSentQueue::GetSmoothedAckTime() const {
  return ack_time_.HasEnoughSamples() ? ack_time_.GetValue() : 0;
}

int MultiFlowSentQueue::GetAckTimeJitter() const {
  // -1 marks too few samples, because 0 is a valid jitter.
  return ack_time_jitter_.HasEnoughSamples() ? static_cast<int>(ack_time_jitter_.GetAverage()) : -1;
}

void MultiFlowSentQueue::SetAckTimeSample(uint16_t ms) {
  if (ms == 0) return;
  // The jitter is measured against the old value, so it must come before SetValue: with 40 in
  // place, a sample of 55 adds a jitter of 15. A sample of 0 is ignored, as 0 stands for no value.
  if (ack_time_.HasEnoughSamples() && ack_time_.GetValue() != 0)
    ack_time_jitter_.AddSample(static_cast<uint16_t>(std::abs(ms - ack_time_.GetValue())));
  ack_time_.SetValue(ms);
}

}  // namespace kelvaron
