#ifndef NET_BASE_MULTIFLOWCODELQUEUE_H_
#define NET_BASE_MULTIFLOWCODELQUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/packet.h"
#include "net/base/adaptivemutex.h"
#include "net/base/codelqueue.h"
#include "net/base/cumulativeaverage.h"
#include "rtc/message_handler.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"

namespace kelvaron {

class TunManager;

// The read queue of the virtual adapter: every packet read from the adapter
// waits here, in a CoDel queue of its own flow (by the packet's 64-bit flow
// id), until the network thread takes it out for the tunnel. Between flows
// it schedules by deficit round robin with a byte quantum, serves priority
// flows first and lets a flow without competition take the whole budget.
// When packet pools run low it drops from the largest flows; when the
// transport is blocked while priority traffic is active it sheds bulk flows.
// A TCP flow's repair (data it sent before) goes ahead of its queued new
// data: the far end holds everything behind the hole until it comes, so a
// repair that waited its turn behind a queue the flow built up (after a
// link was lost, or while CoDel drops) stalls the flow for that queue's
// drain. Not a repair with TCP timestamps (most systems send them): once it
// fills the receiver's hole, the receiver discards every queued segment it
// overtook, their timestamps being older than its own (RFC 7323's PAWS
// check), and the flow has to send the whole queue again. Either way the
// drop law passes repairs over: a lost repair is found only by the
// sender's retransmission timer.
//
// Times are the caller's wrapping 32-bit millisecond clock (NowMillis32);
// every test on them takes the difference modulo 2^32.
//
// Threads: Enqueue on the adapter reader thread ("tun-rx"), everything else
// on the network thread ("main"). Every operation takes the queue lock and,
// inside it, the process-wide CoDel lock (CodelQueue::Lock()), in that
// order. SignalPacketsAvailable is emitted after both are released, on the
// thread that made a ready list non-empty.
class FlowCodelQueue {
 public:
  using Filter = CodelQueue::Filter;

  // Enqueue status flags.
  enum : size_t { kFlowCreated = 0, kPriorityFlow = 1, kQueueFull = 2, kRefusedOrAbove = 3 };

  static constexpr size_t kMaxFlows = 65535;
  static constexpr int32_t kDefaultQuantum = 1500;
  static constexpr int32_t kDefaultDeficitCap = 15000;
  // Below this rate (bit/s) the quantum is kSlowQuantum bytes.
  static constexpr uint64_t kSlowRate = 4000000;
  static constexpr int32_t kSlowQuantum = 500;
  // A priority or normal flow competed this recently: round robin.
  static constexpr uint32_t kCompetitionWindowMs = 1000;
  // New packets of bulk flows are refused this long after a blocked report.
  static constexpr uint32_t kShedWindowMs = 49;
  // Only flows that have already sent this many packets are shed.
  static constexpr uint64_t kShedMinDequeued = 3;
  static constexpr uint16_t kIdleTicksToClose = 20;
  static constexpr uint16_t kIdleTicksIdle = 10;

  // The per-flow counters the flow manager reads once a second.
  struct FlowCounters {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    bool overload = false;
  };

  FlowCodelQueue();
  ~FlowCodelQueue();
  FlowCodelQueue(const FlowCodelQueue&) = delete;
  FlowCodelQueue& operator=(const FlowCodelQueue&) = delete;

  // Queues |packet| in its flow (taking a reference unless refused) and
  // fills |status| with the kFlowCreated .. kRefusedOrAbove flags.
  void Enqueue(Packet* packet, uint8_t status[4], uint32_t now);
  // Moves packets of one flow into |output| within both budgets. |filter|,
  // when given, holds back flows whose head may not be sent yet.
  void Dequeue(PacketQueue& output, size_t byteBudget, size_t packetBudget, const Filter& filter, uint32_t now);
  // Puts packets of one flow that could not be sent back at its head;
  // |waiting| holds the flow until ResumeFlow. The list keeps its references.
  void RequeuePackets(const PacketQueue& packets, bool waiting);
  void ResumeFlow(uint64_t flowId);
  // Emits SignalFlowDrained for every flow that drained after being full.
  void SignalDrainedFlows();
  void SetFlowPriority(uint64_t flowId, bool priority);
  void RemoveFlow(uint64_t flowId);
  FlowCounters GetFlowCounters(uint64_t flowId);
  void ResetFlowCounters(uint64_t flowId);
  // Defers to a task on the current thread, so the caller takes no lock.
  // Bulk flows are shed only for priority traffic that is more than DNS: a
  // name lookup's query goes out on every link anyway, and counting it
  // would cut every bulk flow's queue in half at each blocked report for a
  // second after any program looked a name up.
  void SetTransportBlocked();
  void SetDropWhenPoolsLow(bool drop);
  void SetByteLimit(uint64_t bytes);
  void SetCodelTarget(int ms);
  // |rate| in bit/s; |maximum| bytes.
  void SetQuantum(uint64_t rate, int maximum);
  // The periodic pass of the flow manager's tick.
  void UpdateAndLog(int ticks);
  void Clear();

  bool IsFull();
  bool IsEmpty();
  bool HasReadyFlows(bool filterGiven);
  uint64_t GetQueuedBytes();
  uint32_t GetQueuedPacketCount();
  uint64_t GetDroppedCount();
  uint64_t GetNonPriorityDroppedCount();
  size_t GetFlowCount();
  int32_t GetQuantum();
  int32_t GetDeficitCap();
  void SetTunManager(TunManager* owner);

  // Thread-safe (own lock): a ready list went from empty to not empty.
  sigslot::signal<> SignalPacketsAvailable;
  sigslot::signal<uint64_t> SignalFlowDrained;

 private:
  // One flow's queue and scheduling state. A message handler so that
  // nothing posted for it outlives it.
  struct FlowState : public rtc::MessageHandler {
    explicit FlowState(bool codelEnabled);
    ~FlowState() override;
    void OnMessage(rtc::Message* msg) override;

    CodelQueue queue;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    bool overload = false;
    uint16_t idleTicks = 0;
    bool closing = false;
    bool priority = false;
    bool scheduled = false;
    bool waiting = false;
    bool full = false;
    bool above = false;
    uint64_t packetsDequeued = 0;
    int32_t deficit = 0;
    // The end of the newest TCP data seen (sequence space), once any.
    bool tcpSeen = false;
    uint32_t tcpEnd = 0;
  };
  using FlowMap = std::unordered_map<uint64_t, std::unique_ptr<FlowState>>;

  // A CodelQueue's bytes, packets and drops before a call, to carry its
  // changes into the totals afterwards.
  struct Snapshot {
    explicit Snapshot(const CodelQueue& queue);
    uint32_t bytes;
    size_t packets;
    uint64_t drops;
  };

  // All with both locks held. Schedule* answer whether a ready list went
  // from empty to not empty (the caller signals after unlocking).
  bool ScheduleFlow(uint64_t flowId, FlowState& flow, bool blocked, bool atFront);
  FlowState* NextReadyFlow(bool filterGiven, uint64_t* flowId);
  void ApplyChanges(const Snapshot& before, const CodelQueue& queue);
  void EraseFlow(FlowMap::iterator it);
  void RemoveFlowLocked(uint64_t flowId);
  void DropWhilePoolsLow();
  // Whether |packet| carries TCP data of |flow| it sent before; notes the
  // newest data's end.
  static bool IsTcpRepair(FlowState& flow, const Packet& packet);
  FlowMap::iterator FindLargestLowPoolFlow(const std::deque<uint64_t>& list, size_t keep);
  void ShedNonPriorityFlows();
  bool IsFullLocked() const;
  bool Recent(uint32_t time, uint32_t now) const;
  bool PriorityStreamWaiting() const;

  // Not recursive: no member calls another while holding it.
  AdaptiveMutex lock_;
  FlowMap flows_;
  std::deque<uint64_t> priority_ready_;
  std::deque<uint64_t> blocked_ready_;
  std::deque<uint64_t> normal_ready_;
  std::set<uint64_t> waiting_;
  std::set<uint64_t> to_signal_;
  uint64_t queued_bytes_ = 0;
  uint32_t queued_packets_ = 0;
  uint64_t total_dropped_ = 0;
  uint64_t non_priority_dropped_ = 0;
  uint64_t byte_limit_ = 0;
  uint32_t max_delay_ = 0;
  CumulativeAverage average_delay_{1};
  // 0 = none for all four.
  uint32_t blocked_time_ = 0;
  uint32_t last_priority_dequeue_ = 0;
  uint32_t last_priority_competition_ = 0;
  uint32_t last_normal_competition_ = 0;
  bool drop_when_pools_low_ = true;
  int32_t quantum_ = kDefaultQuantum;
  int32_t deficit_cap_ = kDefaultDeficitCap;
  TunManager* owner_ = nullptr;
  webrtc::ScopedTaskSafety task_safety_;
};

}  // namespace kelvaron

#endif  // NET_BASE_MULTIFLOWCODELQUEUE_H_
