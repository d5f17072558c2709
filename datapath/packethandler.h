#ifndef DATAPATH_PACKETHANDLER_H_
#define DATAPATH_PACKETHANDLER_H_

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "datapath/dnswatchdog.h"
#include "datapath/packetoptimization.h"
#include "net/base/flowmanager.h"
#include "net/base/streamingmodemanager.h"
#include "packetfiltering/flownames.h"
#include "rtc/critical_section.h"
#include "rtc/event_dispatcher.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/thread.h"

namespace kelvaron {

class FlowCodelQueue;
class KelvaronTransportChannel;
class TunManager;

// Moves packets between the virtual adapter and the bonded tunnel. Adapter
// to tunnel: reads budgeted batches of the adapter's read queue when its
// read event fires, gives each packet a flow, lets the optimiser compress and
// aggregate, and hands them to the channel's send path; a refusal puts the
// batch back and stops reading until the channel is unblocked. Tunnel to
// adapter: undoes aggregation and compression of each delivered packet and
// writes its parts to the adapter.
//
// Threads: everything on the main thread, except OnPacketsAvailable, which
// the adapter's reader thread calls too; it only takes the handler's lock and
// signals the read event. The lock guards the counters and the three marks
// and is never held while calling the channel, the manager or the optimiser.
class PacketHandler : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  enum : uint32_t {
    MSG_PH_READ = 700,
    MSG_PH_TICK = 702,
    MSG_PH_FLOW_APP_NAMES = FlowNamesMessageData::kAppNames,
    MSG_PH_FLOW_NAME = FlowNamesMessageData::kHostName,
  };
  // Per wake of the read event: at most this many batches, each of one flow,
  // at most this many packets.
  static constexpr int kMaxReadRounds = 5;
  static constexpr size_t kReadPacketBudget = 100;

  PacketHandler();
  ~PacketHandler() override;
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  void SetMainThread(rtc::Thread* mainThread);
  FlowCodelQueue& SetTunManager(std::shared_ptr<TunManager> tunManager);
  void SetTransportChannel(std::shared_ptr<KelvaronTransportChannel> channel);
  void Start();
  void Stop();
  void ResetFlows();
  void ResetCounters();
  void AgeFlows(int seconds);
  void OnTransportUnblocked(bool force);
  void TriggerRead();
  bool PollTransportBlocked();
  bool TakePeerBlockedMark();
  FlowManager& GetFlowManager() { return flow_manager_; }
  void LogStats();
  void StatsToJson(Json::Value& json);
  void GetStreamingStatsJson(Json::Value& json);
  void GetStreamsJson(Json::Value& json, int which);
  bool IsStreamActive() { return streaming_mode_ && streaming_mode_->stats().IsActive(); }
  void ClearStreamingStats() {
    if (streaming_mode_) streaming_mode_->ClearStats();
  }

  // Slots.
  void OnPacketsAvailable();
  void OnTunReadable();
  void OnOutgoingPacket(Packet* packet, int* error);
  void OnTunFlowPriority(uint64_t flowId, bool userPriority);
  void OnFlowPriorityFound(uint64_t flowId);
  void OnFlowsClosed(const std::vector<FlowSummary>& flows);
  void OnFlowIdle(uint16_t flowNumber, uint64_t flowId);
  void OnFlowsResumed(const std::vector<uint64_t>& flowIds);
  void OnAggregationSettings(bool enabled, uint16_t maxSize);
  void OnCompressionSetting(bool enabled);
  void OnCompressionResetRequest(uint16_t flowNumber);
  void OnFlowClosedByPeer(uint16_t flowNumber);
  void OnQuantumSettings(uint64_t rate, int max);
  void OnCodelTarget(int ms);
  void OnAckDelay(int ms);

  void OnMessage(rtc::Message* msg) override;

  sigslot::signal<> SignalDnsStuck;

 private:
  bool OnIncomingPackets(PacketQueue& batch);
  bool WriteToTun(Packet* packet, int* error);
  void SignalReadEvent();
  void DropReadEvent();
  void OnStreamingTraffic(bool started) { tick_interval_ = 1; }
  void OnDnsStuck() { SignalDnsStuck(); }
  bool IsDnsToAdapterServer(Packet* packet);

  std::shared_ptr<TunManager> tun_manager_;
  rtc::Thread* main_thread_ = nullptr;
  std::shared_ptr<KelvaronTransportChannel> channel_;
  PacketOptimizer optimizer_;
  DnsWatchdog dns_watchdog_;
  rtc::RecursiveCriticalSection lock_;
  uint64_t incoming_packets_ = 0;
  uint64_t outgoing_packets_ = 0;
  uint64_t incoming_bytes_ = 0;
  uint64_t outgoing_bytes_ = 0;
  uint64_t incoming_retries_ = 0;
  uint64_t dropped_outgoing_ = 0;
  uint64_t max_read_rounds_ = 0;
  uint64_t read_notifications_ = 0;
  bool transport_blocked_ = false;
  bool blocked_since_poll_ = false;
  bool peer_blocked_ = false;
  FlowManager flow_manager_;
  // Made with the transport channel; goes before the flow manager.
  std::unique_ptr<StreamingModeManager> streaming_mode_;
  uint32_t tick_interval_ = 1;
  bool read_event_flag_ = false;
  std::unique_ptr<rtc::EventDispatcher> read_event_;
  PacketQueue read_batch_;
  PacketQueue receive_list_;
};

}  // namespace kelvaron

#endif  // DATAPATH_PACKETHANDLER_H_
