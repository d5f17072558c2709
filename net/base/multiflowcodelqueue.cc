/*
 * Keeps one CoDel queue per flow and shares the reader's capacity among the flows by deficit round
 * robin, priority flows first. Enqueue and the other entry points put a flow's id on one of three
 * ready lists; Dequeue takes ids off through NextReadyFlow, serves one flow and lists it again
 * while packets remain. Packets the reader could not send come back through RequeuePackets, which
 * may hold the flow until ResumeFlow. Where both locks are needed, lock_ is taken before the CoDel
 * lock, and signals are raised after both are released.
 */
#include "net/base/multiflowcodelqueue.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/packetinspection.h"
#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {

namespace {

bool PoolsLow() { return PacketPoolManager::Instance().IsAnyPoolLow(); }

// 0 stands for "none" in the queue's time fields.
uint32_t NonZero(uint32_t time) { return time == 0 ? 1 : time; }

}  // namespace

// A new flow takes the current drop setting. With dropping off, a flow in trouble is marked for
// back-pressure instead of losing packets.
FlowCodelQueue::FlowState::FlowState(bool codelEnabled) { queue.enabled_ = codelEnabled; }

FlowCodelQueue::FlowState::~FlowState() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
}

void FlowCodelQueue::FlowState::OnMessage(rtc::Message* msg) {
  RTC_LOG(LS_ERROR) << "FlowCodelQueue unrecognized message id = " << msg->message_id;
}

FlowCodelQueue::Snapshot::Snapshot(const CodelQueue& queue)
    : bytes(queue.bytes_), packets(queue.packets_.size()), drops(queue.dropped_) {}

FlowCodelQueue::FlowCodelQueue() = default;

FlowCodelQueue::~FlowCodelQueue() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  rtc::CritScope codel(&CodelQueue::Lock());
  flows_.clear();
}

// The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFFF0 to 0x10 is 32
// ms.
bool FlowCodelQueue::Recent(uint32_t time, uint32_t now) const {
  return time != 0 && now - time < kCompetitionWindowMs;
}

// The list may still name flows that have been erased or emptied, so each id is looked up. A DNS
// packet at the head does not count as a stream.
bool FlowCodelQueue::PriorityStreamWaiting() const {
  return std::any_of(priority_ready_.begin(), priority_ready_.end(), [this](uint64_t id) {
    auto it = flows_.find(id);
    return it != flows_.end() && !it->second->queue.packets_.empty() && !it->second->queue.packets_.front()->IsDns();
  });
}

// Any change to a flow's queue has to stand between a Snapshot and this call, or the totals drift.
// With 5000 bytes queued in all, a flow going from 3000 to 1800 leaves 3800. EraseFlow and Clear
// adjust the totals themselves.
void FlowCodelQueue::ApplyChanges(const Snapshot& before, const CodelQueue& queue) {
  queued_bytes_ = queued_bytes_ + queue.bytes_ - before.bytes;
  queued_packets_ = static_cast<uint32_t>(queued_packets_ + queue.packets_.size() - before.packets);
  total_dropped_ += queue.dropped_ - before.drops;
}

// A limit of 0 means no limit. Reaching the limit is only reported; Enqueue still accepts packets.
bool FlowCodelQueue::IsFullLocked() const { return byte_limit_ != 0 && queued_bytes_ >= byte_limit_; }

// Answers whether the chosen list was empty, which callers use to wake the reader once and not for
// every flow. It does not look for an entry already present, so an id can be listed twice.
bool FlowCodelQueue::ScheduleFlow(uint64_t flowId, FlowState& flow, bool blocked, bool atFront) {
  std::deque<uint64_t>& list = blocked ? blocked_ready_ : flow.priority ? priority_ready_ : normal_ready_;
  const bool was_empty = list.empty();
  if (atFront) {
    list.push_front(flowId);
  } else {
    list.push_back(flowId);
  }
  flow.scheduled = true;
  return was_empty;
}

// Lists are cleaned up here and not when a flow changes: ids of erased, empty or waiting flows are
// dropped as they come to the front. The blocked list is served only without a filter, after the
// priority list and before the normal one.
FlowCodelQueue::FlowState* FlowCodelQueue::NextReadyFlow(bool filterGiven, uint64_t* flowId) {
  if (flows_.empty()) {
    priority_ready_.clear();
    blocked_ready_.clear();
    normal_ready_.clear();
    return nullptr;
  }
  for (;;) {
    std::deque<uint64_t>* list = !priority_ready_.empty()                    ? &priority_ready_
                                 : (!filterGiven && !blocked_ready_.empty()) ? &blocked_ready_
                                 : !normal_ready_.empty()                    ? &normal_ready_
                                                                             : nullptr;
    if (!list) return nullptr;
    const uint64_t id = list->front();
    list->pop_front();
    auto it = flows_.find(id);
    if (it == flows_.end()) continue;
    FlowState& flow = *it->second;
    flow.scheduled = false;
    // A waiting flow loses its place here; ResumeFlow lists it again.
    if (flow.queue.packets_.empty() || flow.waiting) continue;
    // With a filter given, this loop does not read the blocked list, so moving the flow there
    // cannot make it come round again in the same call.
    if (filterGiven && flow.queue.blocked_) {
      // Kept where an unfiltered dequeue finds it; dropping it from every
      // list would strand its packets until its flow sends again.
      ScheduleFlow(id, flow, true, false);
      continue;
    }
    *flowId = id;
    return &flow;
  }
}

// A repair is a segment that starts before the highest end seen so far. With the end at 5000, a
// segment from 3000 to 4000 is a repair and leaves the end at 5000. The first segment of a flow is
// not one, since there is nothing to compare it with.
bool FlowCodelQueue::IsTcpRepair(FlowState& flow, const Packet& packet) {
  uint32_t seq = 0, length = 0;
  if (packet.IsCompressedOrAggregated() ||
      !GetTcpDataFromHeader(packet.GetPayload(), packet.GetPayloadLength(), &seq, &length)) {
    return false;
  }
  const uint32_t end = seq + length;
  // Sequence numbers wrap: compare by their difference.
  const bool repair = flow.tcpSeen && static_cast<int32_t>(seq - flow.tcpEnd) < 0;
  if (!flow.tcpSeen || static_cast<int32_t>(end - flow.tcpEnd) > 0) flow.tcpEnd = end;
  flow.tcpSeen = true;
  return repair;
}

void FlowCodelQueue::Enqueue(Packet* packet, uint8_t status[4], uint32_t now) {
  status[kFlowCreated] = status[kPriorityFlow] = status[kQueueFull] = status[kRefusedOrAbove] = 0;
  bool signal = false;
  {
    std::lock_guard<AdaptiveMutex> lock(lock_);
    rtc::CritScope codel(&CodelQueue::Lock());
    uint64_t id = packet->GetFlowId(false);
    auto it = flows_.find(id);
    if (it == flows_.end()) {
      if (flows_.size() < kMaxFlows) {
        it = flows_.emplace(id, std::make_unique<FlowState>(drop_when_pools_low_)).first;
        status[kFlowCreated] = 1;
      } else {
        // At the flow limit the packet joins the first flow of the map. The id changes with it,
        // because scheduling below must name the flow that really holds the packet.
        it = flows_.begin();
        id = it->first;
      }
    }
    FlowState& flow = *it->second;
    // Read before the packet goes in; the scheduling at the end needs the earlier state.
    const bool was_empty = flow.queue.packets_.empty();
    // The latest packet decides: an ordinary packet after a FIN or RST reopens the flow.
    flow.closing = packet->IsTcpFinOrRst();
    flow.idleTicks = 0;

    const bool repair = IsTcpRepair(flow, *packet);
    bool refused = false;
    // After a transport block that hurt a priority stream, other flows are held back for a while.
    // Repairs pass, as do flows that have not yet sent kShedMinDequeued packets.
    if (!repair && blocked_time_ != 0 && !flow.priority && flow.packetsDequeued >= kShedMinDequeued &&
        now - blocked_time_ <= kShedWindowMs) {
      status[kRefusedOrAbove] = 1;
      if (flow.queue.enabled_) {
        refused = true;
        // A refused packet does not enter the queue, so ApplyChanges cannot see it and it is
        // counted by hand.
        ++total_dropped_;
        ++non_priority_dropped_;
      } else {
        flow.above = true;
      }
    }
    if (!refused) {
      const Snapshot before(flow.queue);
      packet->SetQueuedRepair(repair);
      if (repair && !packet->HasTcpTimestampOption()) {
        flow.queue.EnqueueAheadLocked(packet, now);
      } else {
        flow.queue.EnqueueLocked(packet, now);
      }
      // Pure acknowledgements are left out here and again on dequeue, so that the incoming and
      // outgoing rates measure the same traffic.
      if (!packet->IsTcpAck()) flow.bytesIn += packet->GetLength();
      ApplyChanges(before, flow.queue);
      if (!flow.queue.enabled_ && !status[kRefusedOrAbove] && flow.queue.HeadAboveThresholdLocked(now)) {
        status[kRefusedOrAbove] = 1;
        flow.above = true;
      }
    }

    // Both conditions are read before any packets are dropped, so the status tells what this
    // packet met. The overload mark stays until ResetFlowCounters judges it anew.
    const bool pools_low = PoolsLow();
    status[kQueueFull] = IsFullLocked();
    if (status[kRefusedOrAbove]) flow.full = true;
    if (pools_low || status[kQueueFull]) flow.overload = true;
    if (drop_when_pools_low_ && pools_low) DropWhilePoolsLow();

    status[kPriorityFlow] = flow.priority;
    // |flow| may have lost its packets to DropWhilePoolsLow, never its state.
    if (!flow.queue.packets_.empty() && (was_empty || !flow.scheduled)) {
      // A flow that was empty is listed even if it still counts as scheduled, which is one way an
      // id comes to be listed twice.
      signal = ScheduleFlow(id, flow, flow.queue.blocked_, false);
    }
  }
  if (signal) SignalPacketsAvailable();
}

void FlowCodelQueue::Dequeue(PacketQueue& output, size_t byteBudget, size_t packetBudget, const Filter& filter,
                             uint32_t now) {
  bool signal = false;
  {
    std::lock_guard<AdaptiveMutex> lock(lock_);
    rtc::CritScope codel(&CodelQueue::Lock());
    // Flows passed over for lack of deficit go round again, and this bounds the rounds: with 3
    // flows the call gives up at the 16th postponement.
    const size_t max_reschedules = 2 * flows_.size() + 10;
    size_t reschedules = 0;
    uint64_t id = 0;
    while (FlowState* found = NextReadyFlow(static_cast<bool>(filter), &id)) {
      FlowState& flow = *found;
      bool round_robin;
      // The flow is already off its list, so a list that is not empty means a rival. A flow
      // without rivals gets the whole byte budget. Recent competition still counts, so a rival
      // whose queue runs dry for a moment does not end the sharing.
      if (flow.priority) {
        if (!priority_ready_.empty()) {
          last_priority_competition_ = NonZero(now);
          round_robin = true;
        } else {
          round_robin = Recent(last_priority_competition_, now);
        }
      } else {
        if (!normal_ready_.empty()) last_normal_competition_ = NonZero(now);
        round_robin = !priority_ready_.empty() || !normal_ready_.empty() ||
                      Recent(last_priority_competition_, now) || Recent(last_normal_competition_, now);
      }

      size_t budget = byteBudget;
      if (round_robin) {
        // With a quantum of 500 and a cap of 5000, a head of 1200 bytes waits at 500 and at 1000
        // and goes at 1500; 300 remain if nothing else leaves with it. A head larger than the cap
        // could not be saved up for, so any positive deficit lets it through.
        flow.deficit = std::min(flow.deficit + quantum_, deficit_cap_);
        const int64_t head = static_cast<int64_t>(flow.queue.packets_.front().get()->GetLength());
        if (flow.deficit <= 0 || (head > flow.deficit && head <= deficit_cap_)) {
          signal |= ScheduleFlow(id, flow, flow.queue.blocked_, false);
          if (++reschedules >= max_reschedules) break;
          continue;
        }
        budget = std::min<size_t>(static_cast<size_t>(flow.deficit), byteBudget);
      }

      const Snapshot before(flow.queue);
      // The caller's output may already hold packets; only those added from here on are counted.
      const size_t first_moved = output.size();
      const bool dequeued = flow.queue.DequeueLocked(output, budget, packetBudget, now, filter);
      if (round_robin) {
        // The charge is what left the queue, including packets dropped on the way. If nothing
        // could be dequeued, a quantum is taken back so that the flow does not gather credit.
        flow.deficit -= dequeued ? static_cast<int32_t>(before.bytes - flow.queue.bytes_) : quantum_;
      }
      bool stream_moved = false;
      for (size_t i = first_moved; i < output.size(); ++i) {
        Packet* packet = output[i].get();
        if (!packet->IsTcpAck()) flow.bytesOut += packet->GetLength();
        if (flow.priority && !stream_moved) stream_moved = !packet->IsDns();
        if (flow.priority) packet->SetFlag(Packet::PRIORITY_PACKET, true);
        const uint32_t waited = now - packet->GetQueueEntryTime();
        // An entry time later than |now| gives a negative difference and counts as 0. The average
        // takes 16-bit samples, so longer delays enter it as 65535, while the maximum keeps the
        // full value.
        const uint32_t delay = static_cast<int32_t>(waited) < 0 ? 0 : waited;
        average_delay_.AddSample(static_cast<uint16_t>(std::min<uint32_t>(delay, UINT16_MAX)));
        max_delay_ = std::max(max_delay_, delay);
      }
      const size_t moved = output.size() - first_moved;
      if (moved > 0) {
        flow.packetsDequeued += moved;
        flow.idleTicks = 0;
        // Only a packet other than DNS sets this time, which SetTransportBlocked takes as proof of
        // a running priority stream.
        if (stream_moved) last_priority_dequeue_ = NonZero(now);
      }
      ApplyChanges(before, flow.queue);

      const bool empty = flow.queue.packets_.empty();
      if (empty && flow.closing) {
        // |flow| is gone after this and must not be touched again in this round.
        EraseFlow(flows_.find(id));
      } else {
        // An emptied flow starts again from 0, so that it cannot save up credit while idle.
        if (empty) flow.deficit = 0;
        // A flow that had been reported as above its threshold and is now drained is noted once.
        // The signal waits for SignalDrainedFlows, because the locks are held here.
        if (flow.full && !flow.waiting && !flow.queue.blocked_ && flow.above && empty) {
          to_signal_.insert(id);
          flow.full = false;
          flow.above = false;
        }
        // If nothing was dequeued, the flow goes to the blocked list, where a filtered call does
        // not meet it again.
        if (!empty && !flow.scheduled) signal |= ScheduleFlow(id, flow, !dequeued, false);
      }
      if (dequeued) break;
    }
  }
  if (signal) SignalPacketsAvailable();
}

// The packets must all belong to one flow, since the first packet's cached id stands for the
// batch. If that flow has been erased in the meantime, the packets are not taken back.
void FlowCodelQueue::RequeuePackets(const PacketQueue& packets, bool waiting) {
  if (packets.empty()) return;
  bool signal = false;
  {
    std::lock_guard<AdaptiveMutex> lock(lock_);
    rtc::CritScope codel(&CodelQueue::Lock());
    const uint64_t id = packets.front()->GetCachedFlowId();
    auto it = flows_.find(id);
    if (it == flows_.end()) {
      RTC_LOG(LS_ERROR) << "RequeuePackets failed to find queue for id " << id << ", dropping " << packets.size()
                        << " packets";
      return;
    }
    FlowState& flow = *it->second;
    const Snapshot before(flow.queue);
    flow.queue.RequeueFrontLocked(packets);
    // The flow is no longer drained, so a pending notice is withdrawn and the flow marked full
    // again; its next draining can then be signalled.
    if (to_signal_.erase(id)) flow.full = true;
    ApplyChanges(before, flow.queue);
    // Dequeue charged these bytes, so the flow gets them back, up to the cap.
    const int64_t requeued = static_cast<int64_t>(flow.queue.bytes_) - before.bytes;
    flow.deficit = static_cast<int32_t>(std::min<int64_t>(flow.deficit + requeued, deficit_cap_));
    if (waiting) {
      flow.waiting = true;
      waiting_.insert(id);
    } else if (!flow.queue.packets_.empty() && !flow.scheduled) {
      // The flow goes to the front of its list, since these packets have had their turn already.
      signal = ScheduleFlow(id, flow, flow.queue.blocked_, true);
    }
  }
  if (signal) SignalPacketsAvailable();
}

// Ends the hold set by RequeuePackets. Packets that arrived meanwhile are still in the queue, and
// the flow has to be listed again for them to move.
void FlowCodelQueue::ResumeFlow(uint64_t flowId) {
  bool signal = false;
  {
    std::lock_guard<AdaptiveMutex> lock(lock_);
    rtc::CritScope codel(&CodelQueue::Lock());
    waiting_.erase(flowId);
    auto it = flows_.find(flowId);
    if (it == flows_.end()) return;
    FlowState& flow = *it->second;
    flow.waiting = false;
    if (!flow.queue.packets_.empty() && !flow.scheduled) signal = ScheduleFlow(flowId, flow, flow.queue.blocked_, false);
  }
  if (signal) SignalPacketsAvailable();
}

void FlowCodelQueue::SignalDrainedFlows() {
  std::set<uint64_t> drained;
  {
    std::lock_guard<AdaptiveMutex> lock(lock_);
    // The set is swapped out under the lock and signalled without it. Ids noted during the signals
    // wait for the next call.
    drained.swap(to_signal_);
  }
  for (uint64_t id : drained) SignalFlowDrained(id);
}

void FlowCodelQueue::SetFlowPriority(uint64_t flowId, bool priority) {
  bool signal = false;
  {
    std::lock_guard<AdaptiveMutex> lock(lock_);
    rtc::CritScope codel(&CodelQueue::Lock());
    // An unknown flow gets its state here, so priority can be set before the first packet arrives.
    std::unique_ptr<FlowState>& state = flows_[flowId];
    if (!state) state = std::make_unique<FlowState>(drop_when_pools_low_);
    FlowState& flow = *state;
    flow.priority = priority;
    flow.deficit = 0;
    flow.above = false;
    flow.queue.priority_threshold_ = priority;
    // The flow enters the priority list even if it already stands in the normal one, so that its
    // queued packets need not wait for the older entry.
    if (priority && !flow.queue.packets_.empty()) signal = ScheduleFlow(flowId, flow, false, false);
  }
  if (signal) SignalPacketsAvailable();
}

// Takes the flow's packets out of the totals before they are destroyed with it. Its id may remain
// in the ready lists, where NextReadyFlow discards it.
void FlowCodelQueue::EraseFlow(FlowMap::iterator it) {
  queued_bytes_ -= it->second->queue.bytes_;
  queued_packets_ -= static_cast<uint32_t>(it->second->queue.packets_.size());
  waiting_.erase(it->first);
  flows_.erase(it);
}

void FlowCodelQueue::RemoveFlowLocked(uint64_t flowId) {
  auto it = flows_.find(flowId);
  if (it != flows_.end()) EraseFlow(it);
}

void FlowCodelQueue::RemoveFlow(uint64_t flowId) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  rtc::CritScope codel(&CodelQueue::Lock());
  RemoveFlowLocked(flowId);
}

FlowCodelQueue::FlowCounters FlowCodelQueue::GetFlowCounters(uint64_t flowId) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return {};
  return {it->second->bytesIn, it->second->bytesOut, it->second->overload};
}

void FlowCodelQueue::ResetFlowCounters(uint64_t flowId) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  max_delay_ = 0;
  average_delay_.Reset();
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return;
  it->second->bytesIn = 0;
  it->second->bytesOut = 0;
  // The mark is worked out anew and not just cleared: an interval that begins with a full queue
  // counts as overloaded even if nothing is enqueued.
  it->second->overload = IsFullLocked() || PoolsLow();
}

void FlowCodelQueue::SetTransportBlocked() {
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  // The work runs later from the thread's message loop, not under whatever the caller holds. The
  // safety flag cancels it if the queue is destroyed first.
  thread->PostTask(webrtc::SafeTask(task_safety_.flag(),
                                    [this] {
                                      const uint32_t now = NowMillis32();
                                      std::lock_guard<AdaptiveMutex> lock(lock_);
                                      rtc::CritScope codel(&CodelQueue::Lock());
                                      // A blocked transport matters only while a priority stream
                                      // has packets waiting or has just sent some; otherwise
                                      // nobody is shed.
                                      if (PriorityStreamWaiting() || Recent(last_priority_dequeue_, now)) {
                                        blocked_time_ = NonZero(now);
                                        ShedNonPriorityFlows();
                                      }
                                    }),
                   rtc::Location("SetTransportBlocked", __FILE__, __LINE__));
}

void FlowCodelQueue::DropWhilePoolsLow() {
  while (queued_bytes_ != 0 && queued_packets_ >= 3 && PoolsLow()) {
    // Flows with more than two packets give first, normal before priority. Only when there are
    // none may a flow lose its last packets, again normal ones first.
    auto victim = FindLargestLowPoolFlow(normal_ready_, 2);
    if (victim == flows_.end()) victim = FindLargestLowPoolFlow(priority_ready_, 2);
    if (victim == flows_.end()) victim = FindLargestLowPoolFlow(normal_ready_, 0);
    if (victim == flows_.end()) victim = FindLargestLowPoolFlow(priority_ready_, 0);
    if (victim == flows_.end()) return;
    CodelQueue& queue = victim->second->queue;
    const Snapshot before(queue);
    queue.DropHead(true);
    // The first drop is certain, further ones depend on the pool. If it stays low, a flow of 5
    // packets ends with 2.
    while (queue.packets_.size() >= 3 &&
           PacketPoolManager::Instance().IsPoolLowForSize(queue.packets_.front().get()->GetMaxLength())) {
      queue.DropHead(true);
    }
    ApplyChanges(before, queue);
  }
}

FlowCodelQueue::FlowMap::iterator FlowCodelQueue::FindLargestLowPoolFlow(const std::deque<uint64_t>& list,
                                                                         size_t keep) {
  auto best = flows_.end();
  size_t best_count = 0;
  for (uint64_t id : list) {
    auto it = flows_.find(id);
    if (it == flows_.end()) continue;
    const CodelQueue& queue = it->second->queue;
    const size_t count = queue.packets_.size();
    // As |best_count| starts at 0, this also skips empty queues, so the front() below has a packet
    // to look at. Of two equal flows the one listed first wins.
    if (!queue.enabled_ || count <= keep || count <= best_count) continue;
    if (!PacketPoolManager::Instance().IsPoolLowForSize(queue.packets_.front().get()->GetMaxLength())) continue;
    best = it;
    best_count = count;
  }
  return best;
}

void FlowCodelQueue::ShedNonPriorityFlows() {
  // A flow can stand in the list twice; it is halved once.
  std::set<uint64_t> shed;
  for (uint64_t id : normal_ready_) {
    auto it = flows_.find(id);
    if (it == flows_.end() || !shed.insert(id).second) continue;
    FlowState& flow = *it->second;
    // The normal list can still name a flow that has since become a priority flow, so the flag is
    // checked as well.
    if (flow.priority || flow.queue.packets_.empty() || flow.packetsDequeued < kShedMinDequeued) continue;
    if (!flow.queue.enabled_) {
      flow.full = true;
      flow.above = true;
      continue;
    }
    // Of 5 packets 3 go, and a single packet goes too.
    const Snapshot before(flow.queue);
    // Half of the queued packets go, rounded up.
    for (size_t drops = (before.packets + 1) / 2; drops > 0; --drops) flow.queue.DropHead(true);
    non_priority_dropped_ += flow.queue.dropped_ - before.drops;
    ApplyChanges(before, flow.queue);
  }
}

void FlowCodelQueue::SetDropWhenPoolsLow(bool drop) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  rtc::CritScope codel(&CodelQueue::Lock());
  drop_when_pools_low_ = drop;
  for (auto& [id, flow] : flows_) flow->queue.enabled_ = drop;
}

void FlowCodelQueue::SetByteLimit(uint64_t bytes) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  byte_limit_ = bytes;
}

void FlowCodelQueue::SetCodelTarget(int ms) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  // The target is set on the CodelQueue class, not on one flow. Values are held to 16 bits: -5
  // becomes 0 and 70000 becomes 65535.
  CodelQueue::SetTargetDelay(static_cast<uint16_t>(std::clamp(ms, 0, static_cast<int>(UINT16_MAX))));
}

void FlowCodelQueue::SetQuantum(uint64_t rate, int maximum) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  // Above the slow range, a rate of 8,000,000 with a maximum of 1500 gives a quantum of 1000 and a
  // cap of 15,000.
  quantum_ = rate < kSlowRate ? kSlowQuantum
                              : static_cast<int32_t>(std::min<uint64_t>(rate / 8000, std::max(maximum, 0)));
  deficit_cap_ = 10 * maximum;
}

void FlowCodelQueue::UpdateAndLog(int ticks) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  rtc::CritScope codel(&CodelQueue::Lock());
  const size_t flows_before = flows_.size();
  size_t active = 0, priority = 0, idle = 0, closing = 0;
  // The ids are collected first, because erasing from the map inside the loop would invalidate its
  // iterator.
  std::vector<uint64_t> removed;
  for (auto& [id, state] : flows_) {
    FlowState& flow = *state;
    const bool empty = flow.queue.packets_.empty();
    // Only empty flows age. One that reaches the limit is marked as closing and removed in the
    // same call.
    if (empty && !flow.closing) {
      flow.idleTicks = static_cast<uint16_t>(std::min<int>(flow.idleTicks + std::max(ticks, 0), UINT16_MAX));
      if (flow.idleTicks >= kIdleTicksToClose) flow.closing = true;
    }
    if (flow.closing) {
      ++closing;
      if (empty) {
        ++closing;
        removed.push_back(id);
      }
    } else if (flow.idleTicks > kIdleTicksIdle) {
      ++idle;
    } else {
      ++active;
      if (flow.priority) ++priority;
    }
  }
  for (uint64_t id : removed) RemoveFlowLocked(id);
  if (queued_packets_ != 0 || active != 0) {
    RTC_LOG(LS_INFO) << "Read Queues total = " << flows_before << ", active = " << active
                     << ", priority = " << priority << ", idle = " << idle << ", closing = " << closing
                     << ", packets = " << queued_packets_ << ", bytes = " << queued_bytes_
                     << ", reads scheduled = " << normal_ready_.size() << ", quantum = " << quantum_
                     << ", total dropped = " << total_dropped_ << ", non priority dropped = " << non_priority_dropped_
                     << " delay avg = " << average_delay_.GetValue() << "ms, max = " << max_delay_ << "ms";
  }
  max_delay_ = 0;
  average_delay_.Reset();
  // Without an active priority flow there is nobody to shed for, so the block is forgotten and
  // Enqueue stops refusing packets.
  if (priority == 0) {
    blocked_time_ = 0;
    last_priority_dequeue_ = 0;
  }
}

// Empties the queue but keeps the drop totals and the settings such as byte limit and quantum.
void FlowCodelQueue::Clear() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  rtc::CritScope codel(&CodelQueue::Lock());
  flows_.clear();
  priority_ready_.clear();
  blocked_ready_.clear();
  normal_ready_.clear();
  waiting_.clear();
  queued_bytes_ = 0;
  queued_packets_ = 0;
  RTC_LOG(LS_INFO) << "Clearing read queue";
  blocked_time_ = 0;
  last_priority_dequeue_ = 0;
  last_priority_competition_ = 0;
  last_normal_competition_ = 0;
}

bool FlowCodelQueue::IsFull() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return IsFullLocked();
}

bool FlowCodelQueue::IsEmpty() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return queued_packets_ == 0;
}

// Follows the list choice of NextReadyFlow, but a list may hold nothing except outdated ids. True
// therefore means that a dequeue is worth trying, not that it will yield a packet.
bool FlowCodelQueue::HasReadyFlows(bool filterGiven) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return queued_packets_ != 0 &&
         (!priority_ready_.empty() || !normal_ready_.empty() || (!filterGiven && !blocked_ready_.empty()));
}

uint64_t FlowCodelQueue::GetQueuedBytes() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return queued_bytes_;
}

uint32_t FlowCodelQueue::GetQueuedPacketCount() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return queued_packets_;
}

uint64_t FlowCodelQueue::GetDroppedCount() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return total_dropped_;
}

uint64_t FlowCodelQueue::GetNonPriorityDroppedCount() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return non_priority_dropped_;
}

size_t FlowCodelQueue::GetFlowCount() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return flows_.size();
}

int32_t FlowCodelQueue::GetQuantum() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return quantum_;
}

int32_t FlowCodelQueue::GetDeficitCap() {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  return deficit_cap_;
}

void FlowCodelQueue::SetTunManager(TunManager* owner) {
  std::lock_guard<AdaptiveMutex> lock(lock_);
  owner_ = owner;
}

}  // namespace kelvaron
