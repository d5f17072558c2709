#ifndef NET_BASE_MULTIFLOWSENTQUEUE_H_
#define NET_BASE_MULTIFLOWSENTQUEUE_H_

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/sentpacketinfo.h"
#include "net/base/exponentialaverage.h"
#include "net/base/movingaverage.h"

namespace kelvaron {

// The sender's record of tunnel data packets that went out on the bonded
// tunnel's connections and are not yet known to have arrived.
//
// Every record is indexed twice: by the connection it was sent on, in send
// order (for acknowledgements by connection sequence number and for expiry),
// and by its flow, in flow order (so a packet can be found again by Flow and
// Seq Num after its connection has forgotten it). A record may have a held
// copy of its packet for retransmission; held copies are given up first when
// the packet pools run low.
//
// Held packets are kept by the queue beside the records (the records are made
// without one), because the queue must be able to let go of a copy while the
// record stays; reach them through the queue's lookups.
//
// Removals append summaries of the removed records to the caller's list; the
// queue also measures how long acknowledgements take.
//
// Thread: the channel's network thread; no locking.
class MultiFlowSentQueue {
 public:
  // A counted reference to a record.
  class RecordRef {
   public:
    RecordRef() = default;
    explicit RecordRef(SentPacketInfo* record) : record_(record) {
      if (record_) record_->AddRef();
    }
    RecordRef(const RecordRef& other) : RecordRef(other.record_) {}
    RecordRef(RecordRef&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    RecordRef& operator=(RecordRef other) noexcept {
      std::swap(record_, other.record_);
      return *this;
    }
    ~RecordRef() {
      if (record_) record_->Release();
    }
    SentPacketInfo* get() const { return record_; }
    SentPacketInfo* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

   private:
    SentPacketInfo* record_ = nullptr;
  };

  // One record in a connection's list: the record and when it was added, in
  // monotonic milliseconds (ages from the 16-bit header stamp would wrap
  // after 65.5 s and make records from before a stall look young).
  struct Entry {
    SentPacketInfo* record;
    int64_t sent_ms;
  };
  using ConnectionList = std::deque<Entry>;
  using ConnectionIndex = std::unordered_map<uint8_t, ConnectionList>;
  using SummaryList = std::vector<SentPacketSummary>;

  static constexpr double kAckTimeWeight = 0.125;
  static constexpr uint64_t kMinAckTimeSamples = 8;
  static constexpr uint32_t kJitterWindow = 100;

  MultiFlowSentQueue();
  ~MultiFlowSentQueue();
  MultiFlowSentQueue(const MultiFlowSentQueue&) = delete;
  MultiFlowSentQueue& operator=(const MultiFlowSentQueue&) = delete;

  // Records |packet|, just sent on connection |conn_id|. With |hold| the
  // queue keeps the packet for retransmission. |send_mark| comes back in the
  // record's summary.
  void Add(uint8_t conn_id, Packet* packet, bool hold, uint8_t send_mark);

  void QueueRetransmit(Packet* packet);
  PacketRef PeekRetransmit() const;
  void PopRetransmit();
  bool HasRetransmits() const { return !retransmits_.empty(); }

  // Connection-level acknowledgement of everything up to |acked| sent on
  // |conn_id|. With |age_limit_ms| (0 = none), acknowledged records older
  // than the limit count as late for their local port.
  void RemoveAcknowledged(uint8_t conn_id, uint16_t acked, uint32_t age_limit_ms,
                          SummaryList* out);
  // The connection sequence numbers a trailer lists per connection.
  void RemoveByConnectionGroups(const ConnectionSequenceGroups& groups, SummaryList* out);
  // Flow-level acknowledgement up to |seq|. Leaves the connection lists alone.
  void RemoveFlowUpTo(uint16_t flow, uint16_t seq, SummaryList* out);
  // Records sent without a connection sequence number, up to send time
  // stamp |timestamp|.
  void RemoveUnsequencedUpTo(uint8_t conn_id, uint16_t timestamp, SummaryList* out);
  // Records |age_ms| or older, on every connection (treated as lost).
  void RemoveExpired(uint32_t age_ms, SummaryList* out);
  // A connection went away: its list goes without summaries; retransmitted
  // copies of its packets on other connections go with them.
  void RemoveConnection(uint8_t conn_id, SummaryList* out);
  void RemoveFlow(uint16_t flow);
  // Summaries of everything in the connection lists, then empties the queue
  // (the removed-record flows, late bytes, largest size and averages stay).
  void RemoveAll(SummaryList* out);
  // Empties everything but the late bytes and the averages.
  void Clear();
  void DropHeldPacketsWhenPoolsLow();

  // Lookups; none removes anything. |search_flows| also looks in the flow
  // index for a record that left its connection's list.
  PacketRef FindHeldPacket(uint8_t conn_id, uint16_t conn_seq, bool search_flows) const;
  RecordRef FindRecord(uint8_t conn_id, uint16_t conn_seq, bool search_flows) const;
  // The held packet of each record of |flow| with Seq Num |seq|, nullptr for
  // records without one, in flow order.
  std::vector<Packet*> GetPacketsOfFlowSeq(uint16_t flow, uint16_t seq) const;
  RecordRef FrontRecord(uint8_t conn_id) const;
  void GetHeldPackets(uint8_t conn_id, std::vector<PacketRef>* out) const;
  Packet* HeldPacketOf(const SentPacketInfo* record) const;
  ConnectionIndex::const_iterator FindConnection(uint8_t conn_id) const {
    return connections_.find(conn_id);
  }
  ConnectionIndex::const_iterator ConnectionsEnd() const { return connections_.end(); }

  uint16_t GetRetransmitCount(uint8_t origin_conn_id, uint16_t conn_seq) const;
  void DecrementRetransmitCount(uint8_t origin_conn_id, uint16_t conn_seq);
  uint32_t GetLateAckedBytes(uint16_t local_port) const;
  void ForgetLocalPort(uint16_t local_port) { late_acked_bytes_.erase(local_port); }

  // Searches made by the lookups above; each walks a list of records.
  uint64_t GetLookupCount() const { return lookups_; }
  // Records that left their connection's list whose flow is remembered for
  // the lookups.
  uint64_t GetRememberedFlowCount() const { return flow_of_removed_.size(); }

  uint64_t GetSize() const { return size_; }
  uint64_t GetFlowRecordCount() const { return flow_record_count_; }
  uint64_t GetMinSize() const { return min_size_; }
  uint64_t GetMaxSize() const { return max_size_; }
  void ResetSizeStats() { min_size_ = max_size_ = size_; }

  // Smoothed acknowledgement time in ms, 0 until it holds 8 samples.
  uint16_t GetSmoothedAckTime() const;
  // Its jitter in whole ms, -1 until 8 jitter samples were taken.
  int GetAckTimeJitter() const;
  // A connection latency (ms) to steer the smoothed time by; 0 is ignored.
  void SetAckTimeSample(uint16_t ms);

 private:
  using FlowList = std::deque<SentPacketInfo*>;

  static uint32_t Key(uint8_t origin_conn_id, uint16_t conn_seq) {
    return (static_cast<uint32_t>(origin_conn_id) << 16) | conn_seq;
  }
  static uint32_t Key(const SentPacketInfo* record) {
    return Key(record->origin_conn_id(), record->conn_seq_num());
  }

  // Appends |entry|'s summary and lets go of the connection list's reference.
  void TakeEntry(const Entry& entry, bool lower_retransmit_count, SummaryList* out);
  // Lets go of one index's reference to |record|.
  void ReleaseRecord(SentPacketInfo* record);
  void DropHeldPacket(const SentPacketInfo* record);
  // Bookkeeping after records left the connection index: the summaries from
  // |first| on (with |removed_sent_ms_| beside them) feed the acknowledgement
  // time when |timing|, and the size goes down.
  void OnRecordsRemoved(const SummaryList& out, size_t first, bool timing);
  void LowerSize(uint64_t removed);
  bool ShouldIndexByFlow(const SentPacketInfo* record, const FlowList& list) const;
  bool MayBeFlowIndexed(uint16_t flow, uint16_t seq) const;
  // The first record of |conn_id|'s list not flagged NO_CONN_SEQ that went
  // out as |conn_seq| of |conn_id| (and a held packet when |needs_packet|),
  // else the matching record of the flow the record left for, or nullptr.
  SentPacketInfo* Find(uint8_t conn_id, uint16_t conn_seq, bool search_flows,
                       bool needs_packet) const;

  ConnectionIndex connections_;
  std::unordered_map<uint16_t, FlowList> flows_;
  std::unordered_map<uint32_t, uint16_t> retransmit_counts_;
  std::unordered_map<uint32_t, uint16_t> flow_of_removed_;
  std::unordered_map<uint16_t, uint32_t> late_acked_bytes_;
  // Held copies, with the number of the queue's indexes that hold the
  // record: the copy goes when the record leaves the last of them, even if a
  // caller still holds the record.
  struct Held {
    PacketRef packet;
    uint8_t indexes;
  };
  std::unordered_map<const SentPacketInfo*, Held> held_;
  // Held copies per pool size class, so that the low-pool walk is skipped
  // when it could release nothing (it runs after every Add).
  std::array<uint32_t, PacketPoolManager::kSizeClasses> held_by_class_{};
  void EraseHeld(std::unordered_map<const SentPacketInfo*, Held>::iterator it);
  std::deque<PacketRef> retransmits_;

  mutable uint64_t lookups_ = 0;
  uint64_t size_ = 0;
  uint64_t flow_record_count_ = 0;
  uint64_t min_size_ = 0;
  uint64_t max_size_ = 0;

  ExponentialAverage ack_time_;
  MovingAverage ack_time_jitter_;

  // Scratch space reused by the removals.
  std::vector<int64_t> removed_sent_ms_;
  std::unordered_map<uint32_t, uint32_t> remembered_keys_;
};

}  // namespace kelvaron

#endif  // NET_BASE_MULTIFLOWSENTQUEUE_H_
