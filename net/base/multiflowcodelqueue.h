#ifndef NET_BASE_MULTIFLOWCODELQUEUE_H_
#define NET_BASE_MULTIFLOWCODELQUEUE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/packet.h"
#include "rtc/critical_section.h"
#include "rtc/sigslot.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

// The read queue of the virtual adapter: packets read from the adapter wait
// here, in a queue of their own flow (by the packet's 64-bit flow id), until
// the main thread takes them out for the tunnel. Priority flows are served
// first, the others in turn; a flow whose head the dequeue filter refuses
// waits in a list of its own that is served only without a filter.
//
// This queue keeps the order within each flow, the byte limit, the waiting
// flows and the counters the adapter manager and the packet handler use; it
// serves each ready flow with the caller's whole budget and drops nothing on
// its own (delay-based dropping and the deficit round robin between flows
// are not part of it).
//
// Threads: Enqueue on the adapter reader thread, everything else on the main
// thread; every operation takes the queue lock. SignalPacketsAvailable is
// emitted after the lock is released, on the thread that made a ready list
// non-empty.
class FlowCodelQueue {
 public:
  using Filter = std::function<bool(Packet*)>;

  FlowCodelQueue();
  ~FlowCodelQueue();
  FlowCodelQueue(const FlowCodelQueue&) = delete;
  FlowCodelQueue& operator=(const FlowCodelQueue&) = delete;

  void SetTunManager(rtc::Thread* thread);
  void SetDropWhenPoolsLow(bool on);
  void SetByteLimit(uint64_t bytes);

  // Takes a reference on |packet|. status: [0] a flow state was created,
  // [1] the flow is a priority flow, [2] the byte limit is reached, [3] a
  // packet was dropped.
  void Enqueue(Packet* packet, uint8_t status[4], uint32_t nowMs);
  // Moves packets of one flow into |batch| within both budgets (at least one
  // packet when any is ready); a flow whose head |filter| refuses is skipped.
  void Dequeue(PacketQueue& batch, size_t byteBudget, size_t packetBudget, const Filter& filter, uint32_t nowMs);
  bool HasReadyFlows(bool transportDown);
  bool IsFull();
  bool IsEmpty();
  uint32_t GetQueuedPacketCount();
  uint64_t GetQueuedBytes();
  uint64_t GetDroppedCount();

  // Puts packets of one flow back at its head; |markWaiting| holds the flow
  // until ResumeFlow or ReleaseWaitingFlows.
  void RequeuePackets(PacketQueue& batch, bool markWaiting);
  void RemoveFlow(uint64_t flowId);
  void SetFlowPriority(uint64_t flowId, bool on);
  void ResumeFlow(uint64_t flowId);
  void ReleaseWaitingFlows();
  void SetTransportBlocked();
  void SetQuantum(uint64_t rate, int max);
  void SetCodelTarget(int ms);
  void Clear();

  int quantum() const { return quantum_; }
  int codel_target() const { return codel_target_; }

  // Thread-safe: emitted on the reader thread as well as on the main thread.
  sigslot::signal<> SignalPacketsAvailable;

 private:
  struct FlowState {
    std::deque<PacketRef> packets;
    bool priority = false;
    bool scheduled = false;
    bool waiting = false;
  };

  // Both return whether a ready list went from empty to not empty; lock held.
  bool ScheduleLocked(uint64_t flowId, FlowState& flow, bool blocked, bool atFront);
  void RemoveFlowLocked(uint64_t flowId);

  rtc::RecursiveCriticalSection lock_;
  std::unordered_map<uint64_t, FlowState> flows_;
  std::deque<uint64_t> priority_ready_;
  std::deque<uint64_t> blocked_ready_;
  std::deque<uint64_t> normal_ready_;
  std::set<uint64_t> waiting_;
  uint64_t queued_bytes_ = 0;
  uint32_t queued_packets_ = 0;
  uint64_t dropped_ = 0;
  uint64_t byte_limit_ = 0;
  bool drop_when_pools_low_ = true;
  int quantum_ = 1500;
  int deficit_cap_ = 15000;
  int codel_target_ = 0;
  rtc::Thread* owner_thread_ = nullptr;
};

}  // namespace kelvaron

#endif  // NET_BASE_MULTIFLOWCODELQUEUE_H_
