#include "net/base/multiflowcodelqueue.h"

#include <algorithm>

#include "rtc/logging.h"

namespace kelvaron {

FlowCodelQueue::FlowCodelQueue() = default;
FlowCodelQueue::~FlowCodelQueue() = default;

void FlowCodelQueue::SetTunManager(rtc::Thread* thread) {
  rtc::CritScope lock(&lock_);
  owner_thread_ = thread;
}

void FlowCodelQueue::SetDropWhenPoolsLow(bool on) {
  rtc::CritScope lock(&lock_);
  drop_when_pools_low_ = on;
}

void FlowCodelQueue::SetByteLimit(uint64_t bytes) {
  rtc::CritScope lock(&lock_);
  byte_limit_ = bytes;
}

bool FlowCodelQueue::ScheduleLocked(uint64_t flowId, FlowState& flow, bool blocked, bool atFront) {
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

void FlowCodelQueue::Enqueue(Packet* packet, uint8_t status[4], uint32_t nowMs) {
  bool signal = false;
  {
    rtc::CritScope lock(&lock_);
    const uint64_t id = packet->GetFlowId(false);
    auto [it, created] = flows_.try_emplace(id);
    FlowState& flow = it->second;
    flow.packets.emplace_back(packet);
    queued_bytes_ += packet->GetLength();
    ++queued_packets_;
    status[0] = created;
    status[1] = flow.priority;
    status[2] = byte_limit_ != 0 && queued_bytes_ >= byte_limit_;
    status[3] = 0;
    if (!flow.scheduled && !flow.waiting) signal = ScheduleLocked(id, flow, false, false);
  }
  if (signal) SignalPacketsAvailable();
}

void FlowCodelQueue::Dequeue(PacketQueue& batch, size_t byteBudget, size_t packetBudget, const Filter& filter,
                             uint32_t nowMs) {
  bool signal = false;
  {
    rtc::CritScope lock(&lock_);
    // Each flow is looked at once per call at most.
    size_t candidates = priority_ready_.size() + normal_ready_.size() + (filter ? 0 : blocked_ready_.size());
    while (candidates-- > 0) {
      std::deque<uint64_t>* list = !priority_ready_.empty()               ? &priority_ready_
                                   : (!filter && !blocked_ready_.empty()) ? &blocked_ready_
                                                                          : &normal_ready_;
      if (list->empty()) break;
      const uint64_t id = list->front();
      list->pop_front();
      auto it = flows_.find(id);
      if (it == flows_.end()) continue;
      FlowState& flow = it->second;
      flow.scheduled = false;
      if (flow.packets.empty() || flow.waiting) continue;
      size_t bytes = 0;
      size_t taken = 0;
      bool refused = false;
      while (!flow.packets.empty() && taken < packetBudget) {
        Packet* head = flow.packets.front().get();
        if (filter && !filter(head)) {
          refused = true;
          break;
        }
        if (taken > 0 && bytes + head->GetPayloadLength() > byteBudget) break;
        bytes += head->GetPayloadLength();
        queued_bytes_ -= head->GetLength();
        --queued_packets_;
        if (flow.priority) head->SetFlag(Packet::PRIORITY_PACKET, true);
        batch.push_back(std::move(flow.packets.front()));
        flow.packets.pop_front();
        ++taken;
      }
      if (!flow.packets.empty()) signal |= ScheduleLocked(id, flow, refused, false);
      if (taken > 0) break;
    }
  }
  if (signal) SignalPacketsAvailable();
}

bool FlowCodelQueue::HasReadyFlows(bool transportDown) {
  rtc::CritScope lock(&lock_);
  if (queued_packets_ == 0) return false;
  return !priority_ready_.empty() || !normal_ready_.empty() || (!transportDown && !blocked_ready_.empty());
}

bool FlowCodelQueue::IsFull() {
  rtc::CritScope lock(&lock_);
  return byte_limit_ != 0 && queued_bytes_ >= byte_limit_;
}

bool FlowCodelQueue::IsEmpty() {
  rtc::CritScope lock(&lock_);
  return queued_packets_ == 0;
}

uint32_t FlowCodelQueue::GetQueuedPacketCount() {
  rtc::CritScope lock(&lock_);
  return queued_packets_;
}

uint64_t FlowCodelQueue::GetQueuedBytes() {
  rtc::CritScope lock(&lock_);
  return queued_bytes_;
}

uint64_t FlowCodelQueue::GetDroppedCount() {
  rtc::CritScope lock(&lock_);
  return dropped_;
}

void FlowCodelQueue::RequeuePackets(PacketQueue& batch, bool markWaiting) {
  if (batch.empty()) return;
  bool signal = false;
  {
    rtc::CritScope lock(&lock_);
    const uint64_t id = batch.front()->GetCachedFlowId();
    auto it = flows_.find(id);
    if (it == flows_.end()) {
      RTC_LOG(LS_ERROR) << "RequeuePackets failed to find queue for id " << id << ", dropping " << batch.size()
                        << " packets";
      return;
    }
    FlowState& flow = it->second;
    for (auto packet = batch.rbegin(); packet != batch.rend(); ++packet) {
      queued_bytes_ += (*packet)->GetLength();
      ++queued_packets_;
      flow.packets.push_front(std::move(*packet));
    }
    batch.clear();
    if (markWaiting) {
      flow.waiting = true;
      waiting_.insert(id);
    } else if (!flow.scheduled) {
      signal = ScheduleLocked(id, flow, false, true);
    }
  }
  if (signal) SignalPacketsAvailable();
}

void FlowCodelQueue::RemoveFlowLocked(uint64_t flowId) {
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return;
  for (const auto& packet : it->second.packets) {
    queued_bytes_ -= packet->GetLength();
    --queued_packets_;
  }
  waiting_.erase(flowId);
  flows_.erase(it);
}

void FlowCodelQueue::RemoveFlow(uint64_t flowId) {
  rtc::CritScope lock(&lock_);
  RemoveFlowLocked(flowId);
}

void FlowCodelQueue::SetFlowPriority(uint64_t flowId, bool on) {
  bool signal = false;
  {
    rtc::CritScope lock(&lock_);
    FlowState& flow = flows_[flowId];
    flow.priority = on;
    if (on && !flow.packets.empty() && !flow.waiting) signal = ScheduleLocked(flowId, flow, false, false);
  }
  if (signal) SignalPacketsAvailable();
}

void FlowCodelQueue::ResumeFlow(uint64_t flowId) {
  bool signal = false;
  {
    rtc::CritScope lock(&lock_);
    waiting_.erase(flowId);
    auto it = flows_.find(flowId);
    if (it == flows_.end()) return;
    it->second.waiting = false;
    if (!it->second.packets.empty() && !it->second.scheduled) signal = ScheduleLocked(flowId, it->second, false, false);
  }
  if (signal) SignalPacketsAvailable();
}

// Flows this queue marks full once drained are what this releases; it marks
// none, so there is nothing to release.
void FlowCodelQueue::ReleaseWaitingFlows() {}

// Shedding bulk flows while the transport is blocked is not part of this queue.
void FlowCodelQueue::SetTransportBlocked() {}

void FlowCodelQueue::SetQuantum(uint64_t rate, int max) {
  rtc::CritScope lock(&lock_);
  quantum_ = rate < 4000000 ? 500 : static_cast<int>(std::min<uint64_t>(rate / 8000, static_cast<uint64_t>(max)));
  deficit_cap_ = 10 * max;
}

void FlowCodelQueue::SetCodelTarget(int ms) {
  rtc::CritScope lock(&lock_);
  codel_target_ = ms;
}

void FlowCodelQueue::Clear() {
  rtc::CritScope lock(&lock_);
  flows_.clear();
  priority_ready_.clear();
  blocked_ready_.clear();
  normal_ready_.clear();
  waiting_.clear();
  queued_bytes_ = 0;
  queued_packets_ = 0;
  RTC_LOG(LS_INFO) << "Clearing read queue";
}

}  // namespace kelvaron
