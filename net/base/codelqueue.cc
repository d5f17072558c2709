#include "net/base/codelqueue.h"

#include <algorithm>
#include <cmath>

#include "base/packetpoolmanager.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

// The delay settings of every queue; guarded by CodelQueue::Lock().
uint32_t g_interval_ms = CodelQueue::kMinIntervalMs;
uint32_t g_priority_threshold_ms = 2 * CodelQueue::kMinIntervalMs;
uint32_t g_target_ms = CodelQueue::kMinIntervalMs / 5;

// Whether |time| is at or before |now| on the wrapping clock. A plain
// comparison would take a drop time that wrapped past 2^32 for one long
// gone and drop the queue down to one packet in a single pass.
bool AtOrBefore(uint32_t time, uint32_t now) { return static_cast<int32_t>(time - now) <= 0; }

// How long |packet| has waited. The reader thread may stamp a packet a
// millisecond after the network thread read its clock for a dequeue; such a
// packet has waited 0 ms, not 2^32 - 1.
uint32_t Sojourn(const Packet* packet, uint32_t now) {
  const uint32_t waited = now - packet->GetQueueEntryTime();
  return static_cast<int32_t>(waited) < 0 ? 0 : waited;
}

// The control law: the next drop comes T / sqrt(count) after the last.
uint32_t DropSpacing(uint32_t count) {
  return static_cast<uint32_t>(static_cast<double>(g_interval_ms) / std::sqrt(static_cast<double>(count)));
}

}  // namespace

rtc::RecursiveCriticalSection& CodelQueue::Lock() {
  static rtc::RecursiveCriticalSection* const lock = new rtc::RecursiveCriticalSection();
  return *lock;
}

void CodelQueue::SetTargetDelay(uint16_t ms) {
  rtc::CritScope lock(&Lock());
  g_interval_ms = std::max<uint32_t>(ms, kMinIntervalMs);
  g_priority_threshold_ms = 2 * g_interval_ms;
  g_target_ms = g_interval_ms / 5;
}

uint32_t CodelQueue::GetInterval() {
  rtc::CritScope lock(&Lock());
  return g_interval_ms;
}

uint32_t CodelQueue::GetTarget() {
  rtc::CritScope lock(&Lock());
  return g_target_ms;
}

CodelQueue::~CodelQueue() { Clear(); }

uint32_t CodelQueue::GetThreshold() const {
  rtc::CritScope lock(&Lock());
  return ThresholdLocked();
}

uint32_t CodelQueue::ThresholdLocked() const { return priority_threshold_ ? g_priority_threshold_ms : g_interval_ms; }

bool CodelQueue::ShouldDrop(uint32_t now) {
  // The last packet is never dropped, so one packet is never "above".
  if (packets_.size() == 1) return false;
  if (packets_.empty()) {
    first_above_time_ = 0;
    return false;
  }
  const uint32_t sojourn = Sojourn(packets_.front().get(), now);
  const bool past_threshold = sojourn >= ThresholdLocked();
  const bool above = past_threshold || (sojourn >= g_target_ms && bytes_ > kAboveTargetBytes);
  if (!above) {
    first_above_time_ = 0;
    return false;
  }
  if (first_above_time_ != 0) return past_threshold || AtOrBefore(first_above_time_, now);
  // 0 means "not above": a time that wraps to 0 moves on by 1 ms.
  first_above_time_ = now + g_interval_ms;
  if (first_above_time_ == 0) first_above_time_ = 1;
  return past_threshold;
}

void CodelQueue::UpdateDropState(uint32_t now) {
  if (!enabled_) return;
  const bool ok_to_drop = ShouldDrop(now);
  if (dropping_) {
    if (!ok_to_drop) {
      dropping_ = false;
    } else if (AtOrBefore(drop_next_, now)) {
      do {
        DropHead(false);
        if (ShouldDrop(now)) {
          drop_next_ += DropSpacing(drop_count_);
        } else {
          dropping_ = false;
        }
      } while (dropping_ && AtOrBefore(drop_next_, now));
    }
  } else if (ok_to_drop) {
    DropHead(false);
    dropping_ = true;
    // Coming back soon after the last episode resumes its drop rate rather
    // than starting over at one drop per interval.
    const uint32_t delta = drop_count_ - last_drop_count_;
    drop_count_ = 1;
    if (delta > 1 && now - drop_next_ < kResumeIntervals * g_interval_ms) drop_count_ = delta;
    drop_next_ = now + DropSpacing(drop_count_);
    last_drop_count_ = drop_count_;
  }
}

bool CodelQueue::DropHead(bool forced) {
  if (packets_.size() < (forced ? 1u : 2u)) return false;
  // The control law takes the oldest packet queued the usual way that is
  // not a repair: a repair's loss is found only by the sender's
  // retransmission timer, so a dropped one stalls its flow for a time-out
  // where a dropped new segment costs a fast retransmission; a packet queued
  // ahead is such a repair, and one put back at the head was on its way out
  // already. A flow that sends nothing but repairs still cannot make every
  // drop walk its whole queue: past a bounded run of them the oldest goes.
  size_t index = forced ? 0 : ahead_;
  if (!forced) {
    const size_t first = index;
    while (index < packets_.size() && index - first < kMaxRepairsPassed && packets_[index]->IsQueuedRepair()) {
      ++index;
    }
    if (index - first == kMaxRepairsPassed) index = first;
  }
  if (index >= packets_.size()) return false;
  if (!enabled_) RTC_LOG(LS_WARNING) << "Dropping packet from disabled queue";
  ++dropped_;
  ++drop_count_;
  bytes_ -= static_cast<uint32_t>(packets_[index]->GetLength());
  if (index == 0) {
    PopHead();
  } else {
    packets_.erase(packets_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return true;
}

void CodelQueue::PopHead() {
  packets_.pop_front();
  if (ahead_ > 0) --ahead_;
}

void CodelQueue::EnqueueAhead(Packet* packet, uint32_t now) {
  rtc::CritScope lock(&Lock());
  EnqueueAheadLocked(packet, now);
}

void CodelQueue::EnqueueAheadLocked(Packet* packet, uint32_t now) {
  if (!packet) return;
  bytes_ += static_cast<uint32_t>(packet->GetLength());
  // It takes the entry time of the packet it goes in front of, so that the
  // head's sojourn, which the control law reads, stays the standing
  // queue's: stamped fresh, every repair would reset the law.
  const auto at = packets_.begin() + static_cast<std::ptrdiff_t>(ahead_);
  packet->SetQueueEntryTime(at != packets_.end() ? (*at)->GetQueueEntryTime() : now);
  packets_.emplace(at, packet);
  ++ahead_;
}

void CodelQueue::Enqueue(Packet* packet, uint32_t now) {
  rtc::CritScope lock(&Lock());
  EnqueueLocked(packet, now);
}

void CodelQueue::EnqueueLocked(Packet* packet, uint32_t now) {
  if (packet) {
    bytes_ += static_cast<uint32_t>(packet->GetLength());
    packet->SetQueueEntryTime(now);
    packets_.emplace_back(packet);
  }
  if (!enabled_ || packets_.size() < kEnqueueDropMinPackets) return;
  const Packet* head = packets_.front().get();
  if (Sojourn(head, now) >= ThresholdLocked() || PacketPoolManager::Instance().IsPoolLowForSize(head->GetLength())) {
    DropHead(false);
  } else {
    UpdateDropState(now);
  }
}

bool CodelQueue::Dequeue(PacketQueue& output, size_t byteBudget, size_t packetBudget, uint32_t now,
                         const Filter& filter) {
  rtc::CritScope lock(&Lock());
  return DequeueLocked(output, byteBudget, packetBudget, now, filter);
}

bool CodelQueue::DequeueLocked(PacketQueue& output, size_t byteBudget, size_t packetBudget, uint32_t now,
                               const Filter& filter) {
  UpdateDropState(now);
  if (filter && !packets_.empty() && !filter(packets_.front().get())) {
    blocked_ = true;
    return false;
  }
  blocked_ = false;
  if (packets_.empty() || byteBudget == 0 || output.size() >= packetBudget) return true;
  // The budget counts payload (what the tunnel carries); the first packet
  // goes whatever its size so that a large packet cannot stall the flow.
  size_t sum = 0;
  do {
    Packet* head = packets_.front().get();
    if (sum != 0 && sum + head->GetPayloadLength() > byteBudget) break;
    sum += head->GetPayloadLength();
    bytes_ -= static_cast<uint32_t>(head->GetLength());
    output.push_back(std::move(packets_.front()));
    PopHead();
  } while (!packets_.empty() && sum < byteBudget && output.size() < packetBudget);
  return true;
}

void CodelQueue::RequeueFront(const PacketQueue& packets) {
  rtc::CritScope lock(&Lock());
  RequeueFrontLocked(packets);
}

void CodelQueue::RequeueFrontLocked(const PacketQueue& packets) {
  for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
    if (!*it) continue;
    bytes_ += static_cast<uint32_t>((*it)->GetLength());
    packets_.push_front(*it);
    ++ahead_;
  }
}

void CodelQueue::ForceDropHead() {
  rtc::CritScope lock(&Lock());
  DropHead(true);
}

void CodelQueue::Clear() {
  rtc::CritScope lock(&Lock());
  packets_.clear();
  ahead_ = 0;
  bytes_ = 0;
}

void CodelQueue::SetEnabled(bool enabled) {
  rtc::CritScope lock(&Lock());
  enabled_ = enabled;
}

bool CodelQueue::IsEnabled() const {
  rtc::CritScope lock(&Lock());
  return enabled_;
}

void CodelQueue::SetPriorityThreshold(bool on) {
  rtc::CritScope lock(&Lock());
  priority_threshold_ = on;
}

bool CodelQueue::IsBlocked() const {
  rtc::CritScope lock(&Lock());
  return blocked_;
}

uint32_t CodelQueue::GetBytes() const {
  rtc::CritScope lock(&Lock());
  return bytes_;
}

size_t CodelQueue::GetCount() const {
  rtc::CritScope lock(&Lock());
  return packets_.size();
}

bool CodelQueue::IsEmpty() const {
  rtc::CritScope lock(&Lock());
  return packets_.empty();
}

Packet* CodelQueue::Front() const {
  rtc::CritScope lock(&Lock());
  return packets_.empty() ? nullptr : packets_.front().get();
}

uint64_t CodelQueue::GetDropCount() const {
  rtc::CritScope lock(&Lock());
  return dropped_;
}

bool CodelQueue::IsHeadAboveThreshold(uint32_t now) const {
  rtc::CritScope lock(&Lock());
  return HeadAboveThresholdLocked(now);
}

bool CodelQueue::HeadAboveThresholdLocked(uint32_t now) const {
  return !packets_.empty() && Sojourn(packets_.front().get(), now) >= ThresholdLocked();
}

}  // namespace kelvaron
