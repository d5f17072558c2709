#include "webrtc/channel/packetreorderingbuffer.h"

#include <algorithm>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

struct FlowTimerData : public rtc::MessageData {
  FlowTimerData(uint16_t flow, uint64_t generation, uint64_t timer) : flow(flow), generation(generation), timer(timer) {}
  uint16_t flow;
  uint64_t generation;
  uint64_t timer;
};

// Errors after which the packet handler will never take the flow's packets:
// the flow is closed rather than retried.
bool IsFatalDeliveryError(int error) {
  switch (error) {
    case rtc::kRuntimeErrorBadFile:
    case rtc::kRuntimeErrorBrokenPipe:
    case rtc::kRuntimeErrorConnectionReset:
    case rtc::kRuntimeErrorNetworkReset:
    case rtc::kRuntimeErrorTimedOut:
    case rtc::kSocketErrorAddressNotAvailable:
    case rtc::kSocketErrorNetworkDown:
    case rtc::kSocketErrorNetworkUnreachable:
    case rtc::kSocketErrorNotConnected:
    case rtc::kSocketErrorConnectionRefused:
    case rtc::kSocketErrorHostDown:
      return true;
    default:
      return false;
  }
}

// |a| is at or after |b| on the 16-bit clock; a numerically larger value
// always counts as after, so a clock that wrapped far is not taken as old.
bool IsTimeAtOrAfter(uint16_t a, uint16_t b) { return a >= b || IsSeqNewer(a, b); }

int16_t SeqDistance(uint16_t to, uint16_t from) { return static_cast<int16_t>(static_cast<uint16_t>(to - from)); }

}  // namespace

PacketReorderingBuffer::PacketReorderingBuffer() : thread_(rtc::Thread::Current()) {}

PacketReorderingBuffer::~PacketReorderingBuffer() {
  for (auto& [flow, state] : flows_) state->removed = true;
}

std::shared_ptr<PacketReorderingBuffer::FlowState> PacketReorderingBuffer::CreateFlow(uint16_t flow) {
  auto state = std::make_shared<FlowState>();
  state->generation = next_generation_++;
  flows_[flow] = state;
  return state;
}

void PacketReorderingBuffer::AddPacket(Packet* packet) {
  deliveries_this_round_ = 0;
  const uint16_t flow = packet->GetFlow();
  auto it = flows_.find(flow);
  std::shared_ptr<FlowState> state = it == flows_.end() ? nullptr : it->second;

  if (!state || packet->HasFlag(Packet::FLOW_START)) {
    // A TCP flow that ends in its first packet needs no ordering state.
    if (packet->IsTcp() && packet->IsTcpFinOrRst()) {
      int result = 0;
      Deliver(Entry{PacketRef(packet), packet->GetSeqNum(), packet->GetConnSeqNum(), packet->GetReceiveTime()},
              &result);
      return;
    }
    if (!state) state = CreateFlow(flow);
  }
  if (state->closed) return;

  const size_t previous_size = state->waiting.size();
  const uint16_t now = NowMillis16();
  switch (Insert(*state, packet, now)) {
    case InsertResult::kDeliverNow: {
      int result = 0;
      Deliver(Entry{PacketRef(packet), packet->GetSeqNum(), packet->GetConnSeqNum(), packet->GetReceiveTime()},
              &result);
      if (!state->removed && !ApplyFatalResult(*state, result) && result == 0) NoteDelivered(*state, packet);
      break;
    }
    case InsertResult::kQueued:
    case InsertResult::kDropped:
      break;
  }
  if (state->removed) return;
  ProcessReorderingBuffer(flow, state, previous_size);
}

PacketReorderingBuffer::InsertResult PacketReorderingBuffer::Insert(FlowState& state, Packet* packet,
                                                                    uint16_t now) {
  const uint16_t seq = packet->GetSeqNum();
  uint16_t expected = state.last_rx_sn + 1;
  const bool flow_start = packet->HasFlag(Packet::FLOW_START);

  if (flow_start && state.start_flow != 0 && state.start_seq != 0) {
    RTC_LOG(LS_VERBOSE) << "Duplicate flow start, ignoring packet " << seq << " for flow " << packet->GetFlow()
                        << ", expected " << expected << ", connSN " << packet->GetConnSeqNum()
                        << ", redundant = " << packet->HasFlag(Packet::REDUNDANT_PACKET)
                        << ", retransmit = " << packet->HasFlag(Packet::RETRANSMIT_PACKET);
    return InsertResult::kDropped;
  }
  if (flow_start) {
    state.start_seq = seq;
    state.start_flow = packet->GetFlow();
    state.start_conn_seq = packet->GetConnSeqNum();
    state.start_tx_time = packet->GetTimestamp();
    // The flow (re)starts here. A start behind the numbers the flow passed
    // already (its first packet came late) is a late packet instead: moving
    // the flow back would deliver those numbers' copies again.
    if (seq != expected && (!state.positioned || IsSeqNewer(seq, state.last_rx_sn))) {
      SetLastRxSn(state, seq - 1);
      expected = seq;
    }
  }

  if (seq == expected) {
    if (fixed_delay_ != 0 && packet->HasFlag(Packet::FIXED_DELAY) && (flow_start || !state.has_playout_base)) {
      AnchorPlayout(state, packet, now);
    }
    RTC_LOG(LS_VERBOSE) << "Buffering next expected packet, packetSN = " << seq << ", expectedSN = " << expected
                        << ", flow = " << packet->GetFlow() << ", ingest " << packet->GetTunReadTime();
    InsertEntry(state, Entry{PacketRef(packet), seq, packet->GetConnSeqNum(), packet->GetReceiveTime()});
    return InsertResult::kQueued;
  }

  const uint16_t tx_time = packet->GetTimestamp();
  const bool time_after = IsTimeAtOrAfter(tx_time, state.last_delivered_tx_time);
  const bool seq_after = IsSeqNewer(seq, state.last_rx_sn);
  const int64_t slot = SlotOf(state, seq);
  if (packet->IsVerbose()) {
    RTC_LOG(LS_INFO) << "flow = " << packet->GetFlow() << ", timeAfter = " << time_after
                     << ", seqAfter = " << seq_after << ", packetSN = " << seq
                     << ", last_rx_sn_ = " << state.last_rx_sn << ", txtime = " << tx_time
                     << ", last_delivered_tx_time_ = " << state.last_delivered_tx_time;
    RTC_LOG(LS_INFO) << "Redundant = " << packet->HasFlag(Packet::REDUNDANT_PACKET)
                     << ", Retransmit = " << packet->HasFlag(Packet::RETRANSMIT_PACKET);
  }

  if (packet->HasFlag(Packet::SKIP_PACKET)) {
    // The peer lets this packet pass the queue; its number is passed over
    // when the flow reaches it. A number the flow already passed gets no
    // placeholder: consuming one would move the flow back. A copy that
    // finds its number held by the packet itself, or by an earlier copy that
    // passed, is dropped; copies of a passed number are, as late ones are.
    if (seq_after) {
      const auto [it, inserted] =
          state.waiting.try_emplace(slot, Entry{PacketRef(), seq, packet->GetConnSeqNum(), now});
      if (!inserted && (it->second.packet || it->second.passed)) return InsertResult::kDropped;
      it->second.passed = true;
    } else if (IsCopyOfPassed(state, slot, *packet, now)) {
      return InsertResult::kDropped;
    } else {
      ++late_delivered_count_;
    }
    return InsertResult::kDeliverNow;
  }
  if ((time_after && seq_after) || !state.positioned) {
    RTC_LOG(LS_VERBOSE) << "Inserting packet " << seq << ", flow = " << packet->GetFlow()
                        << ", connSN = " << packet->GetConnSeqNum();
    InsertEntry(state, Entry{PacketRef(packet), seq, packet->GetConnSeqNum(), packet->GetReceiveTime()});
    return InsertResult::kQueued;
  }
  // Late: a newer number with an older send time, or a number the flow
  // already passed. A number it passed without receiving it (a cut link's
  // records, resent once the link fell silent, come after the wait ran
  // out) is delivered once, whichever copy comes first: the flow's sender
  // would otherwise resend all of them itself, through a bond that has just
  // lost a link. Copies of any other passed number were delivered already.
  if (seq_after || seq == state.last_rx_sn) {
    if (seq_after && !packet->HasFlag(Packet::REDUNDANT_PACKET)) ++late_dropped_count_;
    return InsertResult::kDropped;
  }
  if (IsStale(state, tx_time)) {
    RTC_LOG(LS_VERBOSE) << "Dropping stale late packet " << seq << ", tx time " << tx_time << ", newest delivered "
                        << state.newest_tx_time << ", flow = " << packet->GetFlow();
    if (!packet->HasFlag(Packet::REDUNDANT_PACKET)) ++late_dropped_count_;
    return InsertResult::kDropped;
  }
  if (IsCopyOfPassed(state, slot, *packet, now)) return InsertResult::kDropped;
  RTC_LOG(LS_VERBOSE) << "Delivering late packet " << seq << ", last_rx_sn_ = " << state.last_rx_sn;
  ++late_delivered_count_;
  state.last_delivered_tx_time = tx_time;
  return InsertResult::kDeliverNow;
}

int64_t PacketReorderingBuffer::SlotOf(const FlowState& state, uint16_t seq) {
  return state.anchor + SeqDistance(seq, state.last_rx_sn);
}

bool PacketReorderingBuffer::InsertEntry(FlowState& state, Entry entry) {
  auto [it, inserted] = state.waiting.try_emplace(SlotOf(state, entry.seq));
  if (inserted) {
    it->second = std::move(entry);
    return true;
  }
  // A real packet takes the place of a placeholder; anything else is a
  // duplicate.
  if (!it->second.packet && entry.packet) {
    it->second = std::move(entry);
    return true;
  }
  return false;
}

void PacketReorderingBuffer::SetLastRxSn(FlowState& state, uint16_t seq) { MoveTo(state, SlotOf(state, seq), seq); }

void PacketReorderingBuffer::MoveTo(FlowState& state, int64_t slot, uint16_t seq) {
  state.anchor = slot;
  state.last_rx_sn = seq;
  state.positioned = true;
}

void PacketReorderingBuffer::ProcessReorderingBuffer(uint16_t flow, const std::shared_ptr<FlowState>& state,
                                                     size_t previous_size) {
  if (!state->waiting.empty()) {
    deliveries_this_round_ = 0;
    const uint16_t now = NowMillis16();
    SignalRefreshWaitTime();
    while (!state->removed && !state->closed && !state->waiting.empty() &&
           deliveries_this_round_ < kMaxDeliveriesPerCall) {
      HeadDecision decision = CheckHead(*state, now);
      if (!decision.deliver || state->waiting.empty()) break;
      auto head = state->waiting.begin();
      const int64_t head_key = head->first;
      Entry entry = head->second;
      int result = 0;
      Deliver(entry, &result);
      if (state->removed) return;
      head = state->waiting.find(head_key);
      if (result == 0) {
        if (head != state->waiting.end()) state->waiting.erase(head);
        if (head_key > state->anchor + 1) {
          given_up_count_ += static_cast<uint64_t>(head_key - state->anchor - 1);
          NoteGivenUp(*state, head_key, now);
        }
        MoveTo(*state, head_key, entry.seq);
        NoteDelivered(*state, entry.packet.get());
      } else if (IsFatalDeliveryError(result)) {
        if (head != state->waiting.end()) state->waiting.erase(head);
        state->closed = true;
      }
      // Other results leave the packet at the head to be offered again.
      if (!decision.more) break;
    }
  }
  if (state->removed) return;

  const size_t size = state->waiting.size();
  if (state->closed) {
    AddToQueueSize(static_cast<int64_t>(size) - static_cast<int64_t>(previous_size));
    SignalFlowExpired(flow);
    return;
  }
  if (size > 0) {
    const int delay = std::max(1, NextDeadline(*state, NowMillis16()));
    const int64_t due = rtc::TimeMillis() + delay;
    // A timer armed earlier for a gap's wait must not hold packets that are
    // ready sooner (a round that stopped at its delivery limit, a head that
    // became the next expected): an earlier deadline replaces it.
    if (!state->timer_pending || due < state->timer_due) {
      thread_->PostDelayed(rtc::Location("ProcessReorderingBuffer", __FILE__, __LINE__), delay, this,
                           MSG_PROCESS_FLOW, new FlowTimerData(flow, state->generation, ++state->timer));
      state->timer_pending = true;
      state->timer_due = due;
    }
  }
  AddToQueueSize(static_cast<int64_t>(size) - static_cast<int64_t>(previous_size));
}

PacketReorderingBuffer::HeadDecision PacketReorderingBuffer::CheckHead(FlowState& state, uint16_t now) {
  while (!state.waiting.empty()) {
    auto head = state.waiting.begin();
    const Entry& entry = head->second;
    const Packet* packet = entry.packet.get();
    const uint16_t seq = entry.seq;

    if (packet && fixed_delay_ != 0 && packet->HasFlag(Packet::FIXED_DELAY)) {
      if (!state.has_playout_base && !packet->HasFlag(Packet::FLOW_START)) {
        // Without a base (delays cleared on resume, the flow's first packet
        // lost) the sender's read time says nothing about this clock: the
        // head anchors the playout as a flow's first packet does.
        AnchorPlayout(state, head->second.packet.get(), entry.receive_time);
      }
      const bool playout_due =
          static_cast<uint16_t>(now - state.playout_base_time) >= FixedDelayTarget(state, *packet);
      // The steady delay never holds a packet past its wait for a gap, nor
      // while the pool that serves it runs low.
      const bool overdue = static_cast<uint16_t>(now - entry.receive_time) >= fixed_delay_ + wait_timeout_;
      if (!playout_due && !overdue && !PoolLowRelease(state, *packet)) return {};
    }
    if (seq == state.last_rx_sn) {
      RTC_LOG(LS_INFO) << "Have packet " << seq << " in the queue, but already delivered " << state.last_rx_sn
                       << ", last_delivered_tx: " << state.last_delivered_tx_time << ", now: " << now
                       << ", packet tx time: " << (packet ? packet->GetTimestamp() : 0);
      state.waiting.erase(head);
      continue;
    }

    const bool more = state.waiting.size() >= 2;
    if (IsSeqNewer(state.last_rx_sn, seq)) {
      RTC_LOG(LS_VERBOSE) << "Have packet " << seq << ", " << entry.conn_seq
                          << " tx time: " << (packet ? packet->GetTimestamp() : 0)
                          << ", rx time: " << entry.receive_time << " at the front of queue, last_rx_sn: "
                          << state.last_rx_sn << ", last_deliver_tx_time: " << state.last_delivered_tx_time
                          << ", now: " << now;
      return {true, more};
    }
    if (seq == static_cast<uint16_t>(state.last_rx_sn + 1)) {
      state.last_delivered_tx_time = packet ? packet->GetTimestamp() : 0;
      if (packet) UpdatePlayoutBase(state, *packet, now);
      return {true, more};
    }

    const uint16_t waited = now - entry.receive_time;
    if (waited < wait_timeout_) {
      // Holding packets costs pool space: with the pool that serves this
      // size running low, a backlog of three stops waiting for the gap.
      if (packet && PoolLowRelease(state, *packet)) return {true, more};
      return {};
    }
    RTC_LOG(LS_VERBOSE) << "Delivering packet after wait timeout: sn = " << seq << ", waitTime = " << waited
                        << ", wait_timeout_ = " << wait_timeout_;
    return {true, more};
  }
  return {};
}

bool PacketReorderingBuffer::PoolLowRelease(const FlowState& state, const Packet& head) const {
  return state.waiting.size() >= 3 && PacketPoolManager::Instance().IsPoolLowForSize(head.GetMaxLength());
}

void PacketReorderingBuffer::AnchorPlayout(FlowState& state, Packet* head, uint16_t receive_time) {
  // The packet spent about half the link's latency on the way: the playout
  // clock starts when the peer sent it.
  state.playout_base_time = receive_time - head->GetOneWayLatency();
  head->SetFlag(Packet::FLOW_START, true);
}

uint16_t PacketReorderingBuffer::FixedDelayTarget(const FlowState& state, const Packet& head) const {
  if (head.HasFlag(Packet::FLOW_START)) return fixed_delay_;
  return head.GetTunReadTime() - state.playout_base_ingest;
}

int PacketReorderingBuffer::NextDeadline(const FlowState& state, uint16_t now) const {
  const Entry& entry = state.waiting.begin()->second;
  const Packet* packet = entry.packet.get();
  if (packet && fixed_delay_ != 0 && packet->HasFlag(Packet::FIXED_DELAY)) {
    const uint16_t target = FixedDelayTarget(state, *packet);
    const uint16_t elapsed = now - state.playout_base_time;
    if (elapsed < target) return std::min<int>(target - elapsed, fixed_delay_);
    // Played out: what holds it now is a gap, if anything.
  }
  if (entry.seq == static_cast<uint16_t>(state.last_rx_sn + 1)) return 0;
  const uint16_t waited = now - entry.receive_time;
  return waited < wait_timeout_ ? wait_timeout_ - waited : 0;
}

void PacketReorderingBuffer::UpdatePlayoutBase(FlowState& state, const Packet& head, uint16_t now) {
  if (fixed_delay_ == 0 || !head.HasFlag(Packet::FIXED_DELAY)) return;
  const bool fresh = head.HasFlag(Packet::FLOW_START) || !state.has_playout_base;
  if (!fresh && static_cast<uint16_t>(now - state.playout_base_time) < 10001) return;
  const uint16_t ingest = head.GetTunReadTime();
  // How long the packet waited at the sender before it left.
  const uint16_t sender_wait = head.GetTimestamp() - ingest;
  if (static_cast<uint16_t>(now - head.GetReceiveTime()) > fixed_delay_) return;
  if (!fresh) {
    // Only a faster path moves an established base: a packet sent at once
    // that arrived earlier, relative to its ingest, than the base predicts.
    const bool faster = sender_wait == 0 && head.GetReceiveTime() != now && ingest != state.playout_base_ingest &&
                        static_cast<uint16_t>(ingest - state.playout_base_ingest) >=
                            static_cast<uint16_t>(now - state.playout_base_time);
    if (!faster) return;
  }
  state.has_playout_base = true;
  state.playout_base_ingest = ingest;
  state.playout_base_time =
      fresh && sender_wait > fixed_delay_ ? static_cast<uint16_t>(now + (fixed_delay_ - sender_wait)) : now;
}

void PacketReorderingBuffer::Deliver(const Entry& entry, int* result) {
  Packet* packet = entry.packet.get();
  if (!packet) return;
  ++delivered_count_;
  ++deliveries_this_round_;
  const uint16_t now = NowMillis16();
  last_delivery_time_ = now;
  const uint16_t flow = packet->GetFlow();
  if (auto it = overflow_acks_.find(flow); it != overflow_acks_.end()) {
    it->second = entry.seq;
  } else {
    pending_acks_[flow] = entry.seq;
  }
  if (packet->IsVerbose() && packet->HasFlag(Packet::FIXED_DELAY)) {
    const uint16_t buffer_time = now - packet->GetReceiveTime();
    RTC_LOG(LS_INFO) << "Delivering packet with buffer time " << buffer_time << ", total time "
                     << static_cast<uint16_t>(now - packet->GetTunReadTime()) << ", now " << now
                     << ", flow = " << flow << ", seq = " << entry.seq << ", " << " fixed delay " << fixed_delay_
                     << ", ingest time " << packet->GetTunReadTime() << ", rx time " << packet->GetReceiveTime()
                     << ", tx time " << packet->GetTimestamp() << ", wait timeout " << wait_timeout_;
  }
  SignalDeliverPacket(packet, result);
}

void PacketReorderingBuffer::NoteDelivered(FlowState& state, const Packet* packet) {
  if (!packet) return;
  const uint16_t tx_time = packet->GetTimestamp();
  if (!state.has_newest_tx_time || SeqDistance(tx_time, state.newest_tx_time) > 0) {
    state.newest_tx_time = tx_time;
    state.has_newest_tx_time = true;
  }
}

void PacketReorderingBuffer::NoteGivenUp(FlowState& state, int64_t slot, uint16_t now) {
  state.given_up.push_back(GivenUp{state.anchor + 1, slot - 1, now});
  if (state.given_up.size() > kMaxGivenUpGaps) state.given_up.erase(state.given_up.begin());
}

bool PacketReorderingBuffer::TakeGivenUp(FlowState& state, int64_t slot, uint16_t now) {
  std::erase_if(state.given_up,
                [now](const GivenUp& gap) { return static_cast<uint16_t>(now - gap.time) > kGivenUpMemoryMs; });
  auto it = std::find_if(state.given_up.begin(), state.given_up.end(),
                         [slot](const GivenUp& gap) { return gap.first <= slot && slot <= gap.last; });
  if (it == state.given_up.end()) return false;
  // The gap loses |slot|: what is left of it either side stays, in order.
  const GivenUp gap = *it;
  it = state.given_up.erase(it);
  if (slot < gap.last) it = state.given_up.insert(it, GivenUp{slot + 1, gap.last, gap.time});
  if (gap.first < slot) state.given_up.insert(it, GivenUp{gap.first, slot - 1, gap.time});
  state.recovered.push_back(slot);
  if (state.recovered.size() > kMaxRecovered) state.recovered.erase(state.recovered.begin());
  return true;
}

bool PacketReorderingBuffer::IsCopyOfPassed(FlowState& state, int64_t slot, const Packet& packet, uint16_t now) {
  if (TakeGivenUp(state, slot, now)) return false;
  return packet.HasFlag(Packet::RETRANSMIT_PACKET | Packet::REDUNDANT_PACKET) ||
         std::find(state.recovered.begin(), state.recovered.end(), slot) != state.recovered.end();
}

bool PacketReorderingBuffer::IsStale(const FlowState& state, uint16_t tx_time) const {
  return state.has_newest_tx_time && SeqDistance(state.newest_tx_time, tx_time) > wait_timeout_ + kLateGraceMs;
}

bool PacketReorderingBuffer::ApplyFatalResult(FlowState& state, int result) {
  if (IsFatalDeliveryError(result)) state.closed = true;
  return state.closed;
}

void PacketReorderingBuffer::AddToQueueSize(int64_t delta) {
  if (delta < 0 && static_cast<uint64_t>(-delta) > queue_size_) {
    queue_size_ = 0;
  } else {
    queue_size_ += delta;
  }
  min_queue_size_ = std::min(min_queue_size_, queue_size_);
  max_queue_size_ = std::max(max_queue_size_, queue_size_);
}

void PacketReorderingBuffer::IgnorePacket(uint16_t flow, uint16_t seq, uint16_t conn_seq, uint16_t receive_time) {
  auto it = flows_.find(flow);
  if (it == flows_.end() || it->second->closed) return;
  std::shared_ptr<FlowState> state = it->second;
  const size_t previous_size = state->waiting.size();
  if (IsSeqNewer(seq, state->last_rx_sn)) InsertEntry(*state, Entry{PacketRef(), seq, conn_seq, receive_time});
  ProcessReorderingBuffer(flow, state, previous_size);
}

void PacketReorderingBuffer::RemoveFlow(uint16_t flow, bool discard) {
  pending_acks_.erase(flow);
  overflow_acks_.erase(flow);
  auto it = flows_.find(flow);
  if (it == flows_.end()) return;
  std::shared_ptr<FlowState> state = it->second;
  flows_.erase(it);
  state->removed = true;

  std::vector<Entry> flushed;
  flushed.reserve(state->waiting.size());
  for (auto& [key, entry] : state->waiting) {
    if (entry.packet && !discard) entry.packet->SetFlushedFromFlow(true);
    flushed.push_back(std::move(entry));
  }
  AddToQueueSize(-static_cast<int64_t>(flushed.size()));
  state->waiting.clear();
  if (discard) return;
  for (const Entry& entry : flushed) Deliver(entry, nullptr);
}

void PacketReorderingBuffer::CollectFlowAcks(FlowSequenceMap* out, uint16_t packet_flow, size_t space) {
  const size_t max_entries = space == 0 ? SIZE_MAX : space / kFlowAckBytes;
  auto fits = [&] { return out->size() < max_entries; };

  if (packet_flow != 0 && fits()) {
    if (auto it = flows_.find(packet_flow); it != flows_.end()) (*out)[packet_flow] = it->second->last_rx_sn;
  }
  for (auto it = overflow_acks_.begin(); it != overflow_acks_.end() && fits();) {
    if (!out->count(it->first)) (*out)[it->first] = it->second;
    it = overflow_acks_.erase(it);
  }
  bool spill = !overflow_acks_.empty();
  for (const auto& [flow, seq] : pending_acks_) {
    if (flow == packet_flow && out->count(flow)) continue;
    if (!spill && fits()) {
      (*out)[flow] = seq;
      continue;
    }
    // What does not fit waits for the next outgoing packet.
    spill = true;
    overflow_acks_[flow] = seq;
  }
}

uint32_t PacketReorderingBuffer::WaitForRoundTrips(const std::vector<uint16_t>& round_trips_ms) {
  uint16_t shortest = 0, longest = 0;
  for (uint16_t rtt : round_trips_ms) {
    if (rtt == 0) continue;
    if (shortest == 0 || rtt < shortest) shortest = rtt;
    longest = std::max(longest, rtt);
  }
  return WaitForDelaySpread(longest - shortest, 0);
}

void PacketReorderingBuffer::SetWaitTime(uint32_t ms) {
  if (ms == 0) {
    wait_timeout_ = kDefaultWaitTimeoutMs;
  } else {
    wait_timeout_ = static_cast<uint16_t>(std::min<uint32_t>(ms, kMaxWaitTimeoutMs));
  }
}

void PacketReorderingBuffer::SetFixedDelay(uint16_t ms) {
  if (ms == fixed_delay_) return;
  RTC_LOG(LS_INFO) << "Setting fixed delay to " << ms;
  const uint16_t shift = ms - fixed_delay_;
  for (auto& [flow, state] : flows_) {
    if (state->has_playout_base) state->playout_base_time += shift;
  }
  fixed_delay_ = ms;
}

void PacketReorderingBuffer::ClearFlowDelays() {
  for (auto& [flow, state] : flows_) {
    state->has_playout_base = false;
    state->playout_base_ingest = 0;
  }
}

void PacketReorderingBuffer::Reset() {
  for (auto& [flow, state] : flows_) state->removed = true;
  flows_.clear();
  pending_acks_.clear();
  overflow_acks_.clear();
  thread_->Clear(this, MSG_PROCESS_FLOW);
  delivered_count_ = 0;
  given_up_count_ = 0;
  late_delivered_count_ = 0;
  late_dropped_count_ = 0;
  last_delivery_time_ = 0;
  queue_size_ = 0;
  wait_timeout_ = kDefaultWaitTimeoutMs;
  fixed_delay_ = 0;
}

void PacketReorderingBuffer::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_PROCESS_FLOW || !msg->pdata) return;
  const auto* data = static_cast<FlowTimerData*>(msg->pdata);
  auto it = flows_.find(data->flow);
  if (it == flows_.end() || it->second->generation != data->generation || it->second->timer != data->timer) return;
  std::shared_ptr<FlowState> state = it->second;
  state->timer_pending = false;
  ProcessReorderingBuffer(data->flow, state, state->waiting.size());
}

}  // namespace kelvaron
