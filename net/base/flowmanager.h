#ifndef NET_BASE_FLOWMANAGER_H_
#define NET_BASE_FLOWMANAGER_H_

#include <json/json.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "base/packetkind.h"
#include "net/base/flowrecord.h"
#include "net/base/flowsummary.h"
#include "net/base/hostnamelookup.h"
#include "net/base/streaminfo.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"

namespace kelvaron {

class FlowCodelQueue;

namespace packetfiltering {
class AppBlocker;
class TrafficRuleFilter;
}  // namespace packetfiltering

// 64-bit FNV-1a over the bytes of a key, for the flow manager's maps.
struct Fnv1aHash {
  size_t operator()(uint64_t key) const noexcept { return Hash(&key, sizeof(key)); }
  size_t operator()(uint16_t key) const noexcept { return Hash(&key, sizeof(key)); }
  size_t operator()(uint8_t key) const noexcept { return Hash(&key, sizeof(key)); }
  static size_t Hash(const void* data, size_t length) noexcept;
};

// The table of traffic flows through the tunnel. Every packet read from the
// adapter gets its flow here: a 16-bit flow number for the tunnel header's
// Flow field (0 is the default flow), its Seq Num within the flow, and the
// marks of first packets, application retransmissions and fixed-delay
// flows. Packets from the tunnel are matched to their flow and flows the
// peer started are registered. Once per tick the flows age, idle ones close
// and their end is reported. The same records carry application and stream
// detection (names, streaming applications, SRT) and the rate statistics
// and priority-flow rules.
//
// Time: flow start times are wall-clock seconds (they are reported and
// stored); lifetimes and ageing come from the monotonic clock and the tick.
//
// Threads: the main thread only; no locks. The deferred closed-flow report
// of ReceivedOnFlow is posted to the same thread.
class FlowManager {
 public:
  static constexpr uint16_t kIdleTicks = 10;
  static constexpr uint16_t kClosingTicks = 30;
  // Priority streams idle this long report their rates.
  static constexpr uint16_t kPriorityStatsIdleTicks = 4;
  // A TCP segment this far from the highest sequence sent counts as an
  // application retransmission.
  static constexpr uint32_t kRetransmitDistance = 0xffff;
  // Flows to this port are never streams.
  static constexpr uint16_t kExcludedPort = 8080;
  static constexpr size_t kFlowNumbers = 65536;
  // SRT handshakes are looked for in this many packets of a UDP flow.
  static constexpr uint8_t kMaxSrtProbes = 12;
  // Bytes per one-second tick in one Mbps.
  static constexpr double kBytesPerMbps = 125000.0;
  // Flows not yet priority streams after this many seconds never become
  // candidates.
  static constexpr uint64_t kCandidateLifetimeSeconds = 180;
  // The priority rule: a steady (coefficient of variation below 0.2) flow
  // sending more than 0.004 and less than 30 Mbps and receiving less than 25.
  static constexpr double kMaxVariation = 0.2;
  static constexpr double kMinRateMbps = 0.004;
  static constexpr double kMaxIncomingMbps = 30.0;
  static constexpr double kMaxReceivedMbps = 25.0;
  static constexpr uint16_t kSpeedTestPort = 5201;
  static constexpr uint16_t kDnsPort = 53;

  FlowManager();
  ~FlowManager();
  FlowManager(const FlowManager&) = delete;
  FlowManager& operator=(const FlowManager&) = delete;

  // The adapter's read queue (may stay unset).
  void SetReadQueue(FlowCodelQueue* queue) { read_queue_ = queue; }
  // The application blocker, the process-wide one unless set; nullptr when
  // there is none.
  void SetAppBlocker(packetfiltering::AppBlocker* blocker) { app_blocker_ = blocker; }
  // Where new flows get their host names (may stay unset: flows then carry
  // only the names their own packets showed).
  void SetHostNameLookup(HostNameLookup* lookup) { host_names_ = lookup; }

  // Gives a packet read from the adapter its flow, Flow and Seq Num. |kind|,
  // when given, receives the optimisation decision for the batch the packet
  // leads. A compressed or aggregated packet that would start a flow is
  // emptied (payload length 0) for the caller to drop.
  void AssignFlow(Packet* packet, uint64_t flowId, PacketKind* kind);
  // The packet was not sent after all: the flow's next packet reuses its
  // Seq Num. The caller has cleared the packet's Flow and Seq Num.
  void OnFlowPacketDropped(uint64_t flowId);
  // Adds the packet's length to its flow's counters (found by its Flow
  // number) and to those of the flow's DSCP value.
  void CountPacket(Packet* packet, bool received, bool tunnelLevel);
  // A packet from the tunnel, before it is written to the adapter;
  // |compressed|: its header came compressed.
  void ReceivedOnFlow(Packet* packet, bool compressed);
  // A flow the peer numbered.
  void RegisterPeerFlow(Packet* packet, uint64_t flowId);
  // The periodic pass, every tick while the channel is connected.
  void UpdateFlows(int tickSeconds);
  // After a sleep of the computer: |seconds| more idle time for every flow.
  void AgeFlows(int seconds);
  // Forgets every flow (reported as closed).
  void Reset();

  // What the application blocker found out about a flow.
  void SetFlowAppNames(uint64_t flowId, const std::string& appName, const std::string& friendlyName);
  void SetFlowName(uint64_t flowId, const std::string& hostName);
  // The flow is to be treated as a stream (a user rule matched it when
  // |userPriority|); answers the flow's record, nullptr when unknown.
  const FlowRecord* SetFlowPriority(uint64_t flowId, bool userPriority);
  void MarkFlowClosing(uint64_t flowId);
  // The peer closed flow |flowNumber|: answers its id, none when unknown.
  std::optional<uint64_t> CloseFlowByNumber(uint16_t flowNumber);
  // Appends one object per DSCP value and restarts the rate intervals.
  void DscpStatsToJson(Json::Value* array);
  // Keeps the fixed_delay rules of the settings' "traffic_rules"; true when
  // they changed.
  bool SetTrafficRules(const Json::Value& rules);
  // Tests give a filter that matches packets.
  void SetTrafficRuleFilterForTesting(std::unique_ptr<packetfiltering::TrafficRuleFilter> filter);

  // Rates and priority flows, once a second (the streaming mode's pass).
  StreamingSnapshot GetStreamingStats();
  // Starts the rate measurement over (traffic stopped).
  void ResetRateWindows();

  // Application and stream detection.
  // Adds the built-in ingest hosts to |applications| (service name ->
  // hosts): under their display name, or under the host itself.
  void SetWatchedApplications(std::map<std::string, std::vector<std::string>>& applications) const;
  std::string GetFlowName(const FlowRecord& flow) const;
  std::string GetFlowTypeName(const FlowRecord& flow) const;
  std::string GetAppDisplayName(const FlowRecord& flow) const;
  std::string AppNameFromPath(const std::string& name) const;
  std::string NameFromHost(const std::string& host) const;

  const FlowRecord* FindFlow(uint64_t flowId) const;
  const FlowRecord& default_flow() const { return default_flow_; }
  size_t flow_count() const { return flows_.size(); }
  size_t numbers_in_use() const { return numbers_in_use_; }

  sigslot::signal<const std::vector<FlowSummary>&> SignalFlowsClosed;
  // Flow number, flow id: the flow idles (from 10 ticks on, every pass).
  sigslot::signal<uint16_t, uint64_t> SignalFlowIdle;
  // Flow id, start time, outgoing Mbps, received Mbps.
  sigslot::signal<uint64_t, uint64_t, double, double> SignalPriorityFlowStats;
  sigslot::signal<uint64_t> SignalPeerPriorityFlow;
  sigslot::signal<bool> SignalStreamingActive;

 private:
  using FlowMap = std::unordered_map<uint64_t, FlowRecord, Fnv1aHash>;
  struct TickRates {
    double received = 0;
    double outgoing = 0;
    double incoming = 0;
  };

  FlowRecord* CreateFlow(Packet* packet, uint64_t flowId);
  // 0 when every number is in use.
  uint16_t TakeFlowNumber();
  void MarkNumberInUse(uint16_t number);
  void ReleaseNumber(uint16_t number, uint64_t flowId);
  FlowRecord* FindByNumber(uint16_t number);
  void AssignDefaultFlow(Packet* packet, PacketKind* kind);
  // Step 1 of the periodic pass; answers whether the flow idles.
  bool AdvanceIdle(FlowRecord& flow, int seconds);
  // |flow| carried a packet (a TCP FIN or RST when |fin_or_rst|).
  static void MarkCarried(FlowRecord& flow, bool fin_or_rst);
  // |flow| goes on the next pass, whatever it still carries.
  static void CloseOnNextPass(FlowRecord& flow);
  void ClearPrioritySetEntry(const FlowRecord& flow);
  void ClearPacketCounters();

  void InitAppDetection();
  bool IsExcludedApp(const FlowRecord& flow) const;
  bool IsStreamingApp(FlowRecord& flow) const;
  void ClassifyApp(FlowRecord& flow);
  void DetectSrt(FlowRecord& flow, const Packet* packet);

  void UpdateFlowState(FlowRecord& flow);
  TickRates UpdateFlowRates(FlowRecord& flow, StreamingSnapshot& snapshot);
  void CheckPriorityFlow(FlowRecord& flow, const TickRates& rates, StreamingSnapshot& snapshot);
  bool InUdpPortSet(uint16_t port) const;
  uint64_t LifetimeSeconds(const FlowRecord& flow) const;

  FlowCodelQueue* read_queue_ = nullptr;
  packetfiltering::AppBlocker* app_blocker_;
  HostNameLookup* host_names_ = nullptr;
  FlowRecord default_flow_;
  uint16_t last_number_ = 0;
  size_t numbers_in_use_ = 1;
  std::unique_ptr<std::array<uint8_t, kFlowNumbers>> in_use_;
  FlowMap flows_;
  std::unordered_map<uint16_t, uint64_t, Fnv1aHash> numbers_;
  std::unordered_map<uint8_t, FlowRateStats, Fnv1aHash> dscp_stats_;
  uint64_t dns_sent_ = 0;
  uint64_t dns_received_ = 0;
  uint64_t syn_sent_ = 0;
  uint64_t syn_ack_received_ = 0;
  bool streaming_active_ = false;
  std::unique_ptr<packetfiltering::TrafficRuleFilter> traffic_filter_;

  // Application detection tables, filled once by InitAppDetection.
  struct AppDetectionTables;
  std::unique_ptr<const AppDetectionTables> tables_;

  webrtc::ScopedTaskSafety task_safety_;
};

}  // namespace kelvaron

#endif  // NET_BASE_FLOWMANAGER_H_
