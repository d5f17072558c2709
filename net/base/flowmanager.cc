#include "net/base/flowmanager.h"

#include <algorithm>

#include "base/packetinspection.h"
#include "base/timeutils.h"
#include "net/base/flowappdetectiontables.h"
#include "net/base/multiflowcodelqueue.h"
#include "packetfiltering/appblocker.h"
#include "packetfiltering/trafficrulefilter.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {

using packetfiltering::AppBlocker;

size_t Fnv1aHash::Hash(const void* data, size_t length) noexcept {
  constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t hash = kOffsetBasis;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= kPrime;
  }
  return static_cast<size_t>(hash);
}

namespace {

FlowSummary SummaryOf(const FlowRecord& flow) {
  return FlowSummary(flow.flowKey, flow.flowId, flow.rates.lastOutgoingRate, flow.rates.lastReceivedRate,
                     flow.startTime, flow.flowNumber);
}

void ResetDefaultFlow(FlowRecord& flow) {
  flow.idleTicks = 0;
  flow.flowNumber = 0;
  flow.sequence = 0;
  flow.port = 0;
  flow.rates.receivedAdapterBytes = 0;
  flow.rates.sentAdapterBytes = 0;
  flow.state = kFlowExcluded;
}

}  // namespace

FlowManager::FlowManager()
    : app_blocker_(&AppBlocker::Get()), in_use_(std::make_unique<std::array<uint8_t, kFlowNumbers>>()) {
  in_use_->fill(0);
  (*in_use_)[0] = 1;
  ResetDefaultFlow(default_flow_);
  InitAppDetection();
}

FlowManager::~FlowManager() = default;

uint16_t FlowManager::TakeFlowNumber() {
  if (numbers_in_use_ >= kFlowNumbers - 1) return 0;
  uint16_t number = last_number_;
  for (size_t tries = 0; tries < kFlowNumbers - 1; ++tries) {
    number = number == UINT16_MAX ? 1 : static_cast<uint16_t>(number + 1);
    if (!(*in_use_)[number]) {
      last_number_ = number;
      return number;
    }
  }
  return 0;
}

void FlowManager::MarkNumberInUse(uint16_t number) {
  if ((*in_use_)[number]) return;
  (*in_use_)[number] = 1;
  ++numbers_in_use_;
}

void FlowManager::ReleaseNumber(uint16_t number, uint64_t flowId) {
  if (number == 0) return;
  if ((*in_use_)[number]) {
    (*in_use_)[number] = 0;
    --numbers_in_use_;
  }
  auto it = numbers_.find(number);
  if (it != numbers_.end() && it->second == flowId) numbers_.erase(it);
}

FlowRecord* FlowManager::FindByNumber(uint16_t number) {
  auto number_it = numbers_.find(number);
  if (number_it == numbers_.end()) return nullptr;
  auto it = flows_.find(number_it->second);
  return it == flows_.end() ? nullptr : &it->second;
}

const FlowRecord* FlowManager::FindFlow(uint64_t flowId) const {
  auto it = flows_.find(flowId);
  return it == flows_.end() ? nullptr : &it->second;
}

void FlowManager::ClearPrioritySetEntry(const FlowRecord& flow) {
  if (flow.state == kFlowPriorityStream && app_blocker_) app_blocker_->RemovePriorityFlow(flow.flowId);
}

FlowRecord* FlowManager::CreateFlow(Packet* packet, uint64_t flowId) {
  const uint16_t number = TakeFlowNumber();
  FlowRecord& flow = flows_[flowId];
  flow.flowKey = packet->GetFlowFacts();
  flow.flowNumber = number;
  flow.flowId = flowId;
  flow.port = packet->DestinationPort();
  flow.address = packet->DstIp();
  flow.protocol = packet->GetIPProtocol();
  flow.dscp = packet->GetDscp();
  flow.idleCounting = true;
  flow.inTunSubnet = app_blocker_ && app_blocker_->IsTunSubnetPacket(packet, AppBlocker::kFromAdapter);
  flow.startTime = static_cast<uint64_t>(NowSeconds());
  flow.createdMs = NowMonotonicMillis();
  flow.state = packet->HasFlag(Packet::PRIORITY_PACKET) ? kFlowPriorityStream
               : flow.port == kExcludedPort             ? kFlowExcluded
                                                        : kFlowUnclassified;
  flow.hostName = flow.flowKey.hostName;
  if (flow.hostName.empty() && host_names_) flow.hostName = host_names_->HostNameOf(flow.address);
  ClassifyApp(flow);
  if (number != 0) {
    MarkNumberInUse(number);
    numbers_[number] = flowId;
  }
  return &flow;
}

void FlowManager::AssignDefaultFlow(Packet* packet, PacketKind* kind) {
  packet->SetFlow(default_flow_.flowNumber);
  ++default_flow_.sequence;
  packet->SetSeqNum(default_flow_.sequence);
  default_flow_.idleTicks = 0;
  if (kind) *kind = PacketKind();
}

void FlowManager::AssignFlow(Packet* packet, uint64_t flowId, PacketKind* kind) {
  if (kind) {
    kind->aggregate = packet->IsTcp();
    kind->compress = packet->IsDns() ? PacketKind::kDoNotCompress : PacketKind::kCompress;
  }
  if (packet->GetFlow() != 0 && packet->GetSeqNum() != 0) {
    RTC_LOG(LS_INFO) << "Flow already assigned, id = " << packet->GetFlow() << ", seq = " << packet->GetSeqNum();
    return;
  }
  if (flowId == 0) {
    AssignDefaultFlow(packet, kind);
    return;
  }
  const bool fin_or_rst = packet->IsTcpFinOrRst();
  FlowRecord* flow = nullptr;
  auto it = flows_.find(flowId);
  if (it != flows_.end()) {
    flow = &it->second;
  } else if (!fin_or_rst) {
    if (packet->IsCompressedOrAggregated()) {
      RTC_LOG(LS_INFO) << "Unable to create new flow from modified packet data, discarding packet of length "
                       << packet->GetLength() << " with id " << flowId
                       << ", comp: " << packet->HasFlag(Packet::COMPRESSED_PACKET)
                       << ", aggr: " << packet->HasFlag(Packet::AGGREGATED_PACKET);
      packet->SetPayloadLength(0);
      return;
    }
    flow = CreateFlow(packet, flowId);
  }
  if (flow == nullptr || flow->flowNumber == 0) {
    // A closing flow stays closing.
    if (flow && flow->idleTicks < kClosingTicks) flow->idleTicks = 0;
    AssignDefaultFlow(packet, kind);
    return;
  }

  packet->SetFlow(flow->flowNumber);
  ++flow->sequence;
  packet->SetSeqNum(flow->sequence);
  const bool first = flow->rates.sentAdapterBytes == 0;
  if (first) packet->SetFlag(Packet::FLOW_START, true);
  if (!flow->hostName.empty()) packet->SetFlowName(flow->hostName);
  const uint8_t dscp = packet->GetDscp();
  if (dscp != 0 && dscp != flow->dscp) flow->dscp = dscp;
  if (!flow->rulesEvaluated && traffic_filter_ && !packet->IsCompressedOrAggregated()) {
    flow->rulesEvaluated = true;
    if (traffic_filter_->ApplyToPacket(packet).hasAction(packetfiltering::kTrafficActionFixedDelay)) {
      RTC_LOG(LS_INFO) << "Setting fixed delay for flow " << packet->GetFlow() << ", packetid " << flowId << ", "
                       << packet->GetSrcStr() << " -> " << packet->GetDestStr();
      flow->fixedDelay = true;
    }
  }
  DetectSrt(*flow, packet);

  // An application retransmission: for SRT its own bit; for TCP a segment
  // 64 KiB or more away from the highest sequence sent so far. Only segments
  // that move the flow forward raise that mark, so new data after a far
  // retransmission is not taken for one as well.
  bool retransmission = false;
  bool far_segment = false;
  if (flow->protocol == kIpProtocolUdp && flow->srt) {
    retransmission = packet->GetSrtRetransmitBit() != 0;
  } else if (flow->protocol == kIpProtocolTcp) {
    const uint32_t seq = packet->GetTcpSeqNum();
    far_segment = seq - flow->lastTcpSeq >= kRetransmitDistance;
    retransmission = !first && far_segment;
    if (first || static_cast<int32_t>(seq - flow->lastTcpSeq) > 0) flow->lastTcpSeq = seq;
  }
  ++flow->packets;
  if (retransmission) {
    // Not a TCP segment with timestamps: passing the far end's queue it
    // would reach the receiver before segments sent ahead of it that still
    // wait there, and once it fills the receiver's gap their older
    // timestamps get every one of them discarded (RFC 7323's PAWS check), a
    // window lost for one resent segment.
    if (flow->protocol != kIpProtocolTcp || !packet->HasTcpTimestampOption()) {
      packet->SetFlag(Packet::SKIP_PACKET, true);
    }
    ++flow->retransmits;
  } else if (flow->fixedDelay && !(flow->protocol == kIpProtocolTcp && far_segment)) {
    packet->SetFlag(Packet::FIXED_DELAY, true);
  }
  // A flow that resumes after idling starts its compression over.
  if (kind && kind->compress != PacketKind::kDoNotCompress && flow->idleTicks >= kIdleTicks) {
    kind->compress = PacketKind::kCompressAfterRestart;
  }
  MarkCarried(*flow, fin_or_rst);
}

void FlowManager::OnFlowPacketDropped(uint64_t flowId) {
  FlowRecord* flow = nullptr;
  if (flowId != 0) {
    auto it = flows_.find(flowId);
    if (it != flows_.end()) flow = &it->second;
  }
  // Flows without a number of their own draw on the default flow's Seq Nums.
  if (flow == nullptr || flow->flowNumber == 0) flow = &default_flow_;
  --flow->sequence;
}

void FlowManager::CountPacket(Packet* packet, bool received, bool tunnelLevel) {
  FlowRecord* flow = FindByNumber(packet->GetFlow());
  if (flow == nullptr) return;
  const uint64_t length = packet->GetLength();
  auto add = [&](FlowRateStats& stats) {
    if (tunnelLevel) {
      (received ? stats.receivedTunnelBytes : stats.sentTunnelBytes) += length;
      (received ? stats.receivedTunnelInterval : stats.sentTunnelInterval) += length;
    } else {
      (received ? stats.receivedAdapterBytes : stats.sentAdapterBytes) += length;
      (received ? stats.receivedAdapterInterval : stats.sentAdapterInterval) += length;
    }
  };
  add(flow->rates);
  if (flow->dscp != 0) add(dscp_stats_[flow->dscp]);
  if (tunnelLevel) return;
  if (flow->protocol == kIpProtocolTcp) {
    const uint8_t flags = packet->GetTcpFlags();
    if (received && packet->IsTcpSynAck()) {
      ++syn_ack_received_;
    } else if (!received && (flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
      ++syn_sent_;
    }
  } else if (flow->protocol == kIpProtocolUdp && flow->port == kDnsPort) {
    ++(received ? dns_received_ : dns_sent_);
  }
}

void FlowManager::ReceivedOnFlow(Packet* packet, bool compressed) {
  // What the reordering buffer flushed out of a closing flow.
  if (packet->IsFlushedFromFlow()) return;
  const uint64_t flow_id = packet->GetFlowId(true);
  const bool fin_or_rst = packet->IsTcpFinOrRst();
  const uint16_t number = packet->GetFlow();
  bool matched = false;
  auto it = flows_.find(flow_id);
  if (it != flows_.end()) {
    FlowRecord& flow = it->second;
    if (!compressed) DetectSrt(flow, packet);
    matched = number == flow.flowNumber;
    MarkCarried(flow, fin_or_rst);
  }
  if (matched || number == 0) return;
  if (!fin_or_rst) {
    RegisterPeerFlow(packet, flow_id);
    return;
  }
  // The peer ended a flow of its own numbering: it is forgotten everywhere
  // once the current packet has been written.
  const FlowSummary summary(packet->GetFlowFacts(), flow_id, 0, 0, 0, number);
  auto report = [this, summary] { SignalFlowsClosed(std::vector<FlowSummary>{summary}); };
  if (rtc::Thread* thread = rtc::Thread::Current()) {
    thread->PostTask(webrtc::SafeTask(task_safety_.flag(), std::move(report)),
                     rtc::Location("ReceivedOnFlow", __FILE__, __LINE__));
  } else {
    report();
  }
}

void FlowManager::RegisterPeerFlow(Packet* packet, uint64_t flowId) {
  const bool priority = packet->HasFlag(Packet::PRIORITY_PACKET);
  auto it = flows_.find(flowId);
  if (it == flows_.end()) {
    uint16_t number = packet->GetFlow();
    if (number != 0 && (*in_use_)[number]) {
      // Both ends number their own flows: the far end may have given this
      // flow a number that a flow of ours holds. Sharing it would let one
      // flow's end free the number under the other and mix the two on the
      // wire, so ours goes out under a number of its own.
      const uint16_t own = TakeFlowNumber();
      RTC_LOG(LS_INFO) << "Peer flow number " << number << " is taken, flow " << flowId << " sends as " << own;
      number = own;
    }
    FlowRecord& flow = flows_[flowId];
    flow.flowKey = packet->GetFlowFacts();
    flow.flowNumber = number;
    flow.flowId = flowId;
    flow.port = packet->SourcePort();
    flow.address = packet->SrcIp();
    flow.protocol = packet->GetIPProtocol();
    flow.dscp = packet->ExtractDscp();
    flow.idleCounting = true;
    flow.inTunSubnet = app_blocker_ && app_blocker_->IsTunSubnetPacket(packet, AppBlocker::kToAdapter);
    flow.startTime = static_cast<uint64_t>(NowSeconds());
    flow.createdMs = NowMonotonicMillis();
    flow.hostName = flow.flowKey.hostName;
    flow.state = flowId == 0 ? kFlowExcluded : priority ? kFlowPriorityStream : kFlowUnclassified;
    if (number != 0) {
      MarkNumberInUse(number);
      numbers_.emplace(number, flowId);
    }
  } else if (it->second.state != kFlowExcluded && priority) {
    it->second.state = kFlowPriorityStream;
  }
  if (priority && flowId != 0) SignalPeerPriorityFlow(flowId);
}

void FlowManager::MarkCarried(FlowRecord& flow, bool fin_or_rst) {
  flow.carriedThisTick = true;
  // A closing flow stays closing.
  if (flow.idleTicks >= kClosingTicks) return;
  flow.idleTicks = fin_or_rst ? kClosingTicks : 0;
  flow.closedByFin = fin_or_rst;
}

bool FlowManager::AdvanceIdle(FlowRecord& flow, int seconds) {
  if (!flow.idleCounting) return false;
  // A flow that carried packets in this tick may have done so at its end.
  const int step = flow.idleTicks == 0 ? 1 : std::max(seconds, 0);
  flow.idleTicks = static_cast<uint16_t>(std::min<int>(flow.idleTicks + step, UINT16_MAX));
  return flow.idleTicks >= kIdleTicks;
}

void FlowManager::ClearPacketCounters() {
  dns_sent_ = dns_received_ = syn_sent_ = syn_ack_received_ = 0;
}

void FlowManager::UpdateFlows(int tickSeconds) {
  std::vector<FlowSummary> closed;
  std::vector<std::pair<uint16_t, uint64_t>> idle_flows;
  std::vector<FlowSummary> priority_stats;
  const size_t total = flows_.size();
  size_t active = 0, idle = 0, closing = 0;
  for (auto it = flows_.begin(); it != flows_.end();) {
    FlowRecord& flow = it->second;
    if (AdvanceIdle(flow, tickSeconds)) idle_flows.emplace_back(flow.flowNumber, flow.flowId);
    flow.retransmits = 0;
    flow.packets = 0;
    if (flow.state == kFlowPriorityStream && flow.flowNumber != 0 && flow.idleTicks >= kPriorityStatsIdleTicks &&
        (flow.rates.lastOutgoingRate > 0 || flow.userPriority || flow.rates.lastReceivedRate > 0)) {
      priority_stats.push_back(SummaryOf(flow));
    }
    // A FIN or RST ends only one direction, or comes just ahead of the last
    // segments and acknowledgements that still wait in the read queue, on
    // a slow link or for a repair. Removed on the pass right after it, the
    // flow's queued packets were dropped, its held copies went with it so
    // that the far end's requests were answered "unavailable", and the far
    // end, told the flow closed, forgot its headers and dropped the rest
    // as undecodable (30-80 packets at the end of an upload). It goes once
    // a tick passes without a packet of it.
    const bool lingers = flow.closedByFin && flow.carriedThisTick;
    flow.carriedThisTick = false;
    if (flow.idleTicks >= kClosingTicks && !lingers) {
      ++closing;
      ReleaseNumber(flow.flowNumber, flow.flowId);
      if (flow.flowNumber != 0) closed.push_back(SummaryOf(flow));
      ClearPrioritySetEntry(flow);
      it = flows_.erase(it);
      continue;
    }
    ++(flow.idleTicks < kIdleTicks ? active : idle);
    ++it;
  }
  for (const auto& [number, id] : idle_flows) SignalFlowIdle(number, id);
  for (const FlowSummary& stats : priority_stats) {
    SignalPriorityFlowStats(stats.flowId, stats.startTime, stats.lastOutgoingRate, stats.lastReceivedRate);
  }
  if (active != 0) {
    RTC_LOG(LS_INFO) << "FlowManager total = " << total << ", active = " << active << ", idle = " << idle
                     << ", closing = " << closing << ", DNS: " << dns_received_ << "/" << dns_sent_
                     << ", TCP: " << syn_ack_received_ << "/" << syn_sent_;
  }
  if (read_queue_) read_queue_->UpdateAndLog(tickSeconds);
  SignalFlowsClosed(closed);
  ClearPacketCounters();
}

void FlowManager::AgeFlows(int seconds) {
  std::vector<std::pair<uint16_t, uint64_t>> idle_flows;
  for (auto& [id, flow] : flows_) {
    if (AdvanceIdle(flow, seconds)) idle_flows.emplace_back(flow.flowNumber, id);
  }
  for (const auto& [number, id] : idle_flows) SignalFlowIdle(number, id);
}

void FlowManager::Reset() {
  std::vector<FlowSummary> all;
  all.reserve(flows_.size());
  for (auto& [id, flow] : flows_) {
    if (flow.state == kFlowPriorityStream && flow.rates.lastOutgoingRate > 0) {
      SignalPriorityFlowStats(id, flow.startTime, flow.rates.lastOutgoingRate, flow.rates.lastReceivedRate);
    }
    all.push_back(SummaryOf(flow));
    ClearPrioritySetEntry(flow);
  }
  flows_.clear();
  numbers_.clear();
  in_use_->fill(0);
  (*in_use_)[0] = 1;
  numbers_in_use_ = 1;
  last_number_ = 0;
  ResetDefaultFlow(default_flow_);
  SignalFlowsClosed(all);
}

void FlowManager::SetFlowAppNames(uint64_t flowId, const std::string& appName, const std::string& friendlyName) {
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return;
  it->second.appName = appName;
  it->second.appFriendlyName = friendlyName;
  ClassifyApp(it->second);
}

void FlowManager::SetFlowName(uint64_t flowId, const std::string& hostName) {
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return;
  it->second.hostName = hostName;
  // The traffic rules look at the new name.
  it->second.rulesEvaluated = false;
  ClassifyApp(it->second);
}

const FlowRecord* FlowManager::SetFlowPriority(uint64_t flowId, bool userPriority) {
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return nullptr;
  FlowRecord& flow = it->second;
  if (userPriority || flow.state != kFlowExcluded) flow.state = kFlowPriorityStream;
  flow.userPriority = userPriority;
  return &flow;
}

void FlowManager::CloseOnNextPass(FlowRecord& flow) {
  // Closed on request, or by the peer, which forgot it already: nothing of
  // the flow is waited for.
  flow.idleTicks = std::max(flow.idleTicks, kClosingTicks);
  flow.closedByFin = false;
}

void FlowManager::MarkFlowClosing(uint64_t flowId) {
  auto it = flows_.find(flowId);
  if (it != flows_.end()) CloseOnNextPass(it->second);
}

std::optional<uint64_t> FlowManager::CloseFlowByNumber(uint16_t flowNumber) {
  FlowRecord* flow = FindByNumber(flowNumber);
  if (flow == nullptr) return std::nullopt;
  CloseOnNextPass(*flow);
  return flow->flowId;
}

void FlowManager::DscpStatsToJson(Json::Value* array) {
  for (auto& [dscp, stats] : dscp_stats_) {
    Json::Value entry(Json::objectValue);
    entry["dscp"] = static_cast<int>(dscp);
    entry["sndBytes"] = Json::UInt64(stats.sentAdapterBytes);
    entry["rcvBytes"] = Json::UInt64(stats.receivedAdapterBytes);
    entry["transportSndBytes"] = Json::UInt64(stats.sentTunnelBytes);
    entry["transportRcvBytes"] = Json::UInt64(stats.receivedTunnelBytes);
    entry["sndBps"] = static_cast<double>(stats.sentAdapterInterval) * 8;
    entry["rcvBps"] = static_cast<double>(stats.receivedAdapterInterval) * 8;
    entry["transportSndBps"] = static_cast<double>(stats.sentTunnelInterval) * 8;
    entry["transportRcvBps"] = static_cast<double>(stats.receivedTunnelInterval) * 8;
    array->append(entry);
    stats.sentAdapterInterval = stats.receivedAdapterInterval = 0;
    stats.sentTunnelInterval = stats.receivedTunnelInterval = 0;
  }
}

bool FlowManager::SetTrafficRules(const Json::Value& rules) {
  if (!traffic_filter_) traffic_filter_ = std::make_unique<packetfiltering::TrafficRuleFilter>();
  return traffic_filter_->SetRulesForActions(rules,
                                             packetfiltering::TrafficActions(packetfiltering::kTrafficActionFixedDelay));
}

void FlowManager::SetTrafficRuleFilterForTesting(std::unique_ptr<packetfiltering::TrafficRuleFilter> filter) {
  traffic_filter_ = std::move(filter);
}

}  // namespace kelvaron
