#ifndef NET_BASE_CODELQUEUE_H_
#define NET_BASE_CODELQUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "base/packet.h"
#include "rtc/critical_section.h"

namespace kelvaron {

// One first-in first-out queue of tunnel packets with CoDel active queue
// management: when the packet at the head keeps waiting longer than the
// target, packets are dropped from the head at a rate that grows with the
// square root of the number of drops (the control law of Nichols and
// Jacobson). The interval T is the user's delay setting; the target is T/5.
// A head that has waited the hard threshold (T, or 2T for priority queues)
// counts as above at once, and a queue of three or more packets drops its
// head already at enqueue time when that head is past the threshold or its
// pool runs low.
//
// Times are the caller's wrapping 32-bit millisecond clock (NowMillis32, a
// monotonic source). Every comparison of two times is made on their
// difference modulo 2^32, so the queue keeps working across the wrap.
//
// Threads: any. One process-wide lock (Lock()) guards every queue and the
// delay settings; each member takes it for its whole duration. Callers that
// hold a lock of their own take it before this one.
class CodelQueue {
 public:
  // Answers whether the head packet may leave now.
  using Filter = std::function<bool(Packet*)>;

  // The smallest interval the setting accepts, and its default.
  static constexpr uint32_t kMinIntervalMs = 100;
  // The head counts as above the target only with more than this queued.
  static constexpr uint32_t kAboveTargetBytes = 3200;
  // Enqueue-time drops need at least this many packets queued.
  static constexpr size_t kEnqueueDropMinPackets = 3;
  // The drop law passes over at most this many repairs in a row.
  static constexpr size_t kMaxRepairsPassed = 256;
  // Re-entering the dropping state within this many intervals of the last
  // drop-next time resumes the earlier drop rate.
  static constexpr uint32_t kResumeIntervals = 16;

  CodelQueue() = default;
  ~CodelQueue();
  CodelQueue(const CodelQueue&) = delete;
  CodelQueue& operator=(const CodelQueue&) = delete;

  // The lock of all queues. Holders of an outer lock take it once around a
  // series of calls; the members take it again (it is recursive).
  static rtc::RecursiveCriticalSection& Lock();

  // Process-wide delay settings: T = max(|ms|, 100), target T/5.
  static void SetTargetDelay(uint16_t ms);
  static uint32_t GetInterval();
  static uint32_t GetTarget();

  // Takes a reference on |packet| (none: nothing is added) and stamps its
  // queue-entry time, then applies the enqueue-time drop rule. The drop
  // law passes over packets marked Packet::IsQueuedRepair() and takes the
  // oldest other one.
  void Enqueue(Packet* packet, uint32_t now);
  // Queues |packet| ahead of every packet queued the usual way, behind
  // those queued ahead before it (in their order) and those put back at
  // the head. The drop law never takes such packets; it goes on taking the
  // oldest of the others.
  void EnqueueAhead(Packet* packet, uint32_t now);
  // Runs the drop law, then moves packets from the head into |output|: the
  // first always, more while their payload fits |byteBudget| and |output|
  // holds fewer than |packetBudget|. A |filter| that refuses the head leaves
  // the queue as it is, marks it blocked and answers false.
  bool Dequeue(PacketQueue& output, size_t byteBudget, size_t packetBudget, uint32_t now,
               const Filter& filter = nullptr);
  // Puts |packets| back at the head in their order; they keep their first
  // entry time. The list keeps its own references.
  void RequeueFront(const PacketQueue& packets);
  // Drops the head whenever one is queued (load shedding).
  void ForceDropHead();
  void Clear();

  // T, or 2T for a queue with the priority threshold.
  uint32_t GetThreshold() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  void SetPriorityThreshold(bool on);
  bool IsBlocked() const;
  // Total lengths (tunnel header included) of the queued packets.
  uint32_t GetBytes() const;
  size_t GetCount() const;
  bool IsEmpty() const;
  // The head packet, without a new reference; nullptr when empty.
  Packet* Front() const;
  // Packets dropped since creation.
  uint64_t GetDropCount() const;
  bool IsHeadAboveThreshold(uint32_t now) const;

 private:
  // FlowCodelQueue holds Lock() around each of its operations and works
  // through the unlocked forms below, so a packet costs one lock, not one
  // per call.
  friend class FlowCodelQueue;

  void EnqueueLocked(Packet* packet, uint32_t now);
  void EnqueueAheadLocked(Packet* packet, uint32_t now);
  // Removes the head, keeping the count of packets ahead right.
  void PopHead();
  bool DequeueLocked(PacketQueue& output, size_t byteBudget, size_t packetBudget, uint32_t now,
                     const Filter& filter);
  void RequeueFrontLocked(const PacketQueue& packets);
  uint32_t ThresholdLocked() const;
  bool HeadAboveThresholdLocked(uint32_t now) const;
  bool ShouldDrop(uint32_t now);
  void UpdateDropState(uint32_t now);
  // Answers whether a packet was dropped.
  bool DropHead(bool forced);

  std::deque<PacketRef> packets_;
  // The packets at the head that a packet queued ahead stays behind.
  size_t ahead_ = 0;
  uint32_t bytes_ = 0;
  // 0: the head is not above.
  uint32_t first_above_time_ = 0;
  uint32_t drop_next_ = 0;
  uint32_t drop_count_ = 0;
  uint32_t last_drop_count_ = 0;
  bool dropping_ = false;
  uint64_t dropped_ = 0;
  bool enabled_ = true;
  bool priority_threshold_ = false;
  bool blocked_ = false;
};

}  // namespace kelvaron

#endif  // NET_BASE_CODELQUEUE_H_
