#ifndef WEBRTC_CHANNEL_PACKETREORDERINGBUFFER_H_
#define WEBRTC_CHANNEL_PACKETREORDERINGBUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/packet.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

// Puts the data packets that arrive over many connections back into the
// order the peer sent them, per flow (the tunnel header's Flow), before they
// reach the packet handler. A flow waits a bounded time for a missing Seq
// Num and then skips it; a flow marked for fixed delay is played out on a
// steady delay instead. Also keeps, per flow, the last delivered Seq Num
// that the channel acknowledges to the peer.
//
// Thread: the thread that constructs it (the main network thread); its
// timers are delayed messages to itself on that thread. No locks.
class PacketReorderingBuffer : public rtc::MessageHandler {
 public:
  // Message id of a flow's timer; the data carries the flow.
  static constexpr uint32_t MSG_PROCESS_FLOW = 1;

  static constexpr uint16_t kDefaultWaitTimeoutMs = 50;
  static constexpr uint16_t kMaxWaitTimeoutMs = 10000;
  // How long after the wait a late packet may still be of use: by then the
  // flow's sender has sent again what it missed (TCP's first retransmission
  // time-out is a second), and a packet that comes later, one held up on a
  // link that was cut and came back, would reach a flow that moved on.
  static constexpr uint16_t kLateGraceMs = 1000;
  // How long, and for how many gaps, a flow remembers the numbers it gave
  // up: a resend of a cut link's records comes within its links' round
  // trips and send time-outs, well inside a second.
  static constexpr uint16_t kGivenUpMemoryMs = 1000;
  static constexpr size_t kMaxGivenUpGaps = 64;
  static constexpr size_t kMaxRecovered = 256;
  // Deliveries per processing call, so that one flow cannot hold the thread.
  static constexpr int kMaxDeliveriesPerCall = 25;
  // Bytes a flow acknowledgement takes on an outgoing packet.
  static constexpr size_t kFlowAckBytes = 4;
  // The most a spread of the links' delays, or the round trip of a repair,
  // adds to the wait.
  static constexpr uint32_t kMaxDelaySpreadMs = 1000;

  // The wait over links whose delays differ by |spread_ms| and whose
  // quickest one has a round trip of |quickest_round_trip_ms|: a packet
  // sent before the one that arrived may still be on a slower link, so the
  // wait is that difference, plus the margin for the links' queues and a
  // lost packet's repair: a loss is found once a later packet arrives on
  // its link, then asked for and sent again over the quickest link, a round
  // trip of it. A wait shorter than that gives up every lost packet before
  // its repair can arrive, and the flow's own sender has to find and resend
  // each one.
  static uint32_t WaitForDelaySpread(uint32_t spread_ms, uint32_t quickest_round_trip_ms) {
    return kDefaultWaitTimeoutMs + std::min(spread_ms, kMaxDelaySpreadMs) +
           std::min(quickest_round_trip_ms, kMaxDelaySpreadMs);
  }
  // The wait over links of these shortest round trips (0: not known yet,
  // left out), from their spread alone: a spread of round trips counts the
  // links' delay difference both ways, on links alike both ways twice what
  // a packet from the far end can lag, and the half it adds stands in for
  // the repair's round trip. Adding the quickest round trip as well made
  // downloads over links of 20 and 60 ms slower (31.5 against 34.5 Mbit/s):
  // gaps that no repair filled were held that much longer.
  static uint32_t WaitForRoundTrips(const std::vector<uint16_t>& round_trips_ms);

  PacketReorderingBuffer();
  ~PacketReorderingBuffer() override;
  PacketReorderingBuffer(const PacketReorderingBuffer&) = delete;
  PacketReorderingBuffer& operator=(const PacketReorderingBuffer&) = delete;

  // A received, unfragmented data packet. The buffer takes its own reference
  // while the packet waits.
  void AddPacket(Packet* packet);
  // The peer cannot resend (flow, seq): the flow stops waiting for it.
  void IgnorePacket(uint16_t flow, uint16_t seq, uint16_t conn_seq, uint16_t receive_time);
  // Forgets a flow; unless |discard|, its waiting packets are delivered first,
  // each marked flushed from flow.
  void RemoveFlow(uint16_t flow, bool discard);

  // Fills the flow acknowledgements for one outgoing packet of |packet_flow|
  // into |out|, at kFlowAckBytes each within |space| bytes (0: unlimited).
  void CollectFlowAcks(FlowSequenceMap* out, uint16_t packet_flow, size_t space);
  // A data packet that carried the pending acknowledgements was sent.
  void ClearPendingFlowAcks() { pending_acks_.clear(); }

  // 0 means the default; values of kMaxWaitTimeoutMs or more are capped.
  void SetWaitTime(uint32_t ms);
  uint16_t GetWaitTime() const { return wait_timeout_; }
  void SetFixedDelay(uint16_t ms);
  uint16_t GetFixedDelay() const { return fixed_delay_; }
  // The next fixed-delay packet of every flow anchors its playout anew.
  void ClearFlowDelays();

  bool HasQueuedPackets() const { return queue_size_ > 0; }
  uint64_t GetQueueSize() const { return queue_size_; }
  uint64_t GetDeliveredCount() const { return delivered_count_; }
  // Numbers the flows passed without having received them, once the wait
  // for them ran out; and late packets handed over after their flow had
  // passed their numbers. Over bonded links either is a gap the flow's own
  // sender saw as a loss or as reordering.
  uint64_t GetGivenUpCount() const { return given_up_count_; }
  uint64_t GetLateDeliveredCount() const { return late_delivered_count_; }
  // Late packets dropped that were not marked copies: a newer number sent
  // before the last one delivered, or one given up too long ago.
  uint64_t GetLateDroppedCount() const { return late_dropped_count_; }
  uint16_t GetLastDeliveryTime() const { return last_delivery_time_; }
  uint64_t GetMinQueueSize() const { return min_queue_size_; }
  uint64_t GetMaxQueueSize() const { return max_queue_size_; }
  void ResetQueueMinMax() { min_queue_size_ = max_queue_size_ = queue_size_; }

  void Reset();

  void OnMessage(rtc::Message* msg) override;

  // (packet, result): a slot sets *result to the delivery's socket result (0
  // when delivered); result is null for packets flushed by RemoveFlow.
  sigslot::signal<Packet*, int*> SignalDeliverPacket;
  // A fatal delivery error closed the flow; the channel removes it.
  sigslot::signal<uint16_t> SignalFlowExpired;
  // Emitted before a flow is processed, so the channel can refresh the wait.
  sigslot::signal<> SignalRefreshWaitTime;

 private:
  // A waiting Seq Num: a real packet, or a placeholder (no packet) for a
  // number the flow may pass without delivering anything.
  struct Entry {
    PacketRef packet;
    uint16_t seq = 0;
    uint16_t conn_seq = 0;
    uint16_t receive_time = 0;
    // A placeholder whose packet passed the queue already.
    bool passed = false;
  };

  // Places |first|..|last| of a flow's waiting map, given up at |time|.
  struct GivenUp {
    int64_t first = 0;
    int64_t last = 0;
    uint16_t time = 0;
  };

  struct FlowState {
    // Keyed by the Seq Num unwrapped around |last_rx_sn| (|anchor| is the
    // key of last_rx_sn itself), so the order is the 16-bit serial order
    // near the flow's position and a total order always, whatever numbers
    // a peer sends.
    std::map<int64_t, Entry> waiting;
    int64_t anchor = 0;
    uint16_t last_rx_sn = 0;
    uint16_t last_delivered_tx_time = 0;
    // The latest send time of the packets delivered (once any was), which
    // a late packet is measured against.
    uint16_t newest_tx_time = 0;
    bool has_newest_tx_time = false;
    // Set once the flow has a position: a start that moved it, or a number
    // passed. Seq Num 0 and send time 0 alone cannot tell a new flow from
    // one that came round to 0 through a number the peer could not resend.
    bool positioned = false;
    bool has_playout_base = false;
    uint16_t playout_base_ingest = 0;
    uint16_t playout_base_time = 0;
    uint16_t start_seq = 0;
    uint16_t start_flow = 0;
    uint16_t start_conn_seq = 0;
    uint16_t start_tx_time = 0;
    bool timer_pending = false;
    // When the pending timer fires (monotonic ms) and which one it is: an
    // earlier deadline replaces a later timer.
    int64_t timer_due = 0;
    uint64_t timer = 0;
    bool closed = false;
    // Set once the state leaves the map, for work still holding it.
    bool removed = false;
    // Tells this state's timer messages from those of an earlier flow with
    // the same number.
    uint64_t generation = 0;
    // Numbers the flow passed without ever receiving them (its wait ran
    // out), oldest first: a resend or copy that comes after is the flow's
    // only copy and is delivered once.
    std::vector<GivenUp> given_up;
    // Places of given-up numbers delivered late, newest last: the original
    // that comes after its resend is a copy.
    std::vector<int64_t> recovered;
  };

  enum class InsertResult { kQueued, kDeliverNow, kDropped };

  struct HeadDecision {
    bool deliver = false;
    bool more = false;
  };

  std::shared_ptr<FlowState> CreateFlow(uint16_t flow);
  InsertResult Insert(FlowState& state, Packet* packet, uint16_t now);
  // The place of Seq Num |seq| in the flow's waiting map.
  static int64_t SlotOf(const FlowState& state, uint16_t seq);
  // False when a real packet with that number already waits.
  bool InsertEntry(FlowState& state, Entry entry);
  void SetLastRxSn(FlowState& state, uint16_t seq);
  // The flow's last passed Seq Num becomes |seq|, whose place is |slot|.
  static void MoveTo(FlowState& state, int64_t slot, uint16_t seq);
  void ProcessReorderingBuffer(uint16_t flow, const std::shared_ptr<FlowState>& state, size_t previous_size);
  HeadDecision CheckHead(FlowState& state, uint16_t now);
  int NextDeadline(const FlowState& state, uint16_t now) const;
  uint16_t FixedDelayTarget(const FlowState& state, const Packet& head) const;
  bool PoolLowRelease(const FlowState& state, const Packet& head) const;
  static void AnchorPlayout(FlowState& state, Packet* head, uint16_t receive_time);
  void UpdatePlayoutBase(FlowState& state, const Packet& head, uint16_t now);
  // Delivers a real packet (placeholders deliver nothing) and records its
  // flow acknowledgement.
  void Deliver(const Entry& entry, int* result);
  // Notes the send time of a real packet the flow delivered.
  static void NoteDelivered(FlowState& state, const Packet* packet);
  // A late packet sent more than the wait and kLateGraceMs before the newest
  // one the flow delivered: the flow gave it up long ago.
  bool IsStale(const FlowState& state, uint16_t tx_time) const;
  // The flow passes the places before |slot| that it never received.
  static void NoteGivenUp(FlowState& state, int64_t slot, uint16_t now);
  // True once for a place the flow gave up lately: its first late arrival.
  static bool TakeGivenUp(FlowState& state, int64_t slot, uint16_t now);
  // Whether |packet|, of a place the flow passed, is a copy of what it
  // delivered there: not the first arrival of a number it gave up lately,
  // and either marked a copy or of a number recovered before.
  static bool IsCopyOfPassed(FlowState& state, int64_t slot, const Packet& packet, uint16_t now);
  // Applies a delivery result to the flow; true when the flow is now closed.
  bool ApplyFatalResult(FlowState& state, int result);
  void AddToQueueSize(int64_t delta);

  rtc::Thread* const thread_;
  std::unordered_map<uint16_t, std::shared_ptr<FlowState>> flows_;
  std::unordered_map<uint16_t, uint16_t> pending_acks_;
  std::unordered_map<uint16_t, uint16_t> overflow_acks_;
  uint64_t delivered_count_ = 0;
  uint64_t given_up_count_ = 0;
  uint64_t late_delivered_count_ = 0;
  uint64_t late_dropped_count_ = 0;
  int deliveries_this_round_ = 0;
  uint16_t last_delivery_time_ = 0;
  uint16_t wait_timeout_ = kDefaultWaitTimeoutMs;
  uint16_t fixed_delay_ = 0;
  uint64_t queue_size_ = 0;
  uint64_t min_queue_size_ = 0;
  uint64_t max_queue_size_ = 0;
  uint64_t next_generation_ = 1;
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_PACKETREORDERINGBUFFER_H_
