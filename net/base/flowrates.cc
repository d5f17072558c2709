// Flow rates and priority flows: the flow manager's once-a-second pass that
// measures each flow's rates and finds the priority streams.

#include <cfloat>

#include "base/packetinspection.h"
#include "base/timeutils.h"
#include "net/base/flowmanager.h"
#include "net/base/multiflowcodelqueue.h"
#include "packetfiltering/appblocker.h"
#include "rtc/logging.h"

namespace kelvaron {

// One call stands for one pass, so the short windows cover the last 10 passes and the long ones
// the last 60. The incoming rate has no long window: it only feeds the steadiness test in
// CheckPriorityFlow.
void FlowRateStats::AddSamples(double incomingMbps, double outgoingMbps, double receivedMbps) {
  incoming.AddSample(static_cast<float>(incomingMbps));
  outgoing.AddSample(static_cast<float>(outgoingMbps));
  outgoingLong.AddSample(static_cast<float>(outgoingMbps));
  received.AddSample(static_cast<float>(receivedMbps));
  receivedLong.AddSample(static_cast<float>(receivedMbps));
}

void FlowRateStats::ResetWindows() {
  incoming.Reset();
  outgoing.Reset();
  received.Reset();
  outgoingLong.Reset();
  receivedLong.Reset();
}

// Whole seconds, rounded down: 180,999 ms counts as 180. A negative difference becomes 0, since as
// an unsigned number it would exceed the lifetime limit.
uint64_t FlowManager::LifetimeSeconds(const FlowRecord& flow) const {
  const int64_t lived = NowMonotonicMillis() - flow.createdMs;
  return lived > 0 ? static_cast<uint64_t>(lived / 1000) : 0;
}

StreamingSnapshot FlowManager::GetStreamingStats() {
  StreamingSnapshot snapshot;
  uint32_t streams = 0;
  for (auto& [id, flow] : flows_) {
    // UpdateFlowState reads the lifetime, so it is set first. The state is settled before the
    // rates, so a flow excluded in this pass is not measured any more.
    flow.rates.lifetime = LifetimeSeconds(flow);
    if (id == 0 && flow.state != kFlowExcluded) {
      RTC_LOG(LS_ERROR) << "Error: counting default flow as stream " << id << " " << flow.state;
    }
    UpdateFlowState(flow);
    const bool dns = flow.protocol == kIpProtocolUdp && flow.port == kDnsPort;
    // TCP inside the tunnel subnet without a DSCP mark is left out, as are DNS and excluded flows.
    if (read_queue_ && flow.state != kFlowExcluded && !dns &&
        (flow.protocol == kIpProtocolUdp || !flow.inTunSubnet || flow.dscp != 0)) {
      const TickRates rates = UpdateFlowRates(flow, snapshot);
      CheckPriorityFlow(flow, rates, snapshot);
    }
    if (flow.state == kFlowPriorityStream && !dns) ++streams;
  }
  // The signal marks changes only: three passes in a row with streams raise it once.
  if (streams != 0 && !streaming_active_) {
    streaming_active_ = true;
    SignalStreamingActive(true);
  } else if (streams == 0 && streaming_active_) {
    streaming_active_ = false;
    SignalStreamingActive(false);
  }
  snapshot.streamCount = streams;
  return snapshot;
}

// A candidate is dropped when its entry has left the application blocker. The age limit then
// excludes whatever has not become a priority stream by that time.
void FlowManager::UpdateFlowState(FlowRecord& flow) {
  if (flow.state == kFlowPriorityCandidate && app_blocker_ && !app_blocker_->IsPriorityFlow(flow.flowId)) {
    flow.state = kFlowExcluded;
  }
  if (flow.rates.lifetime > kCandidateLifetimeSeconds && flow.state != kFlowPriorityStream) flow.state = kFlowExcluded;
}

// Bytes become Mbps through a fixed divisor, not through measured time: 250,000 bytes read as 2
// Mbps however long ago the last pass was. The pass must therefore run once a second.
FlowManager::TickRates FlowManager::UpdateFlowRates(FlowRecord& flow, StreamingSnapshot& snapshot) {
  const FlowCodelQueue::FlowCounters counters = read_queue_->GetFlowCounters(flow.flowId);
  read_queue_->ResetFlowCounters(flow.flowId);
  const bool stream = flow.state == kFlowPriorityStream;
  TickRates rates;
  rates.outgoing = static_cast<double>(counters.bytesOut) / kBytesPerMbps;
  if (stream && rates.outgoing > 0) snapshot.outgoingMbps += rates.outgoing;
  // An overloaded queue refused or dropped input: what the applications
  // sent is not known this tick.
  if (counters.overload) {
    // This also discards what earlier streams added, and the flag keeps later ones from adding, so
    // the order of the flows does not matter: 2 Mbps from one stream and an overload on the next
    // flow give 0.
    snapshot.incomingMbps = 0;
    snapshot.overload = true;
  }
  rates.incoming = static_cast<double>(counters.bytesIn) / kBytesPerMbps;
  if (stream && rates.incoming > 0 && !snapshot.overload) snapshot.incomingMbps += rates.incoming;
  FlowRateStats& stats = flow.rates;
  rates.received = static_cast<double>(stats.receivedAdapterInterval) / kBytesPerMbps;
  stats.receivedAdapterInterval = stats.sentAdapterInterval = 0;
  stats.receivedTunnelInterval = stats.sentTunnelInterval = 0;
  if (stream && (rates.received > 0 || rates.outgoing > 0 || rates.incoming > 0)) {
    // The retransmit share is computed in 64 bits so that the product cannot overflow; 3 of 40
    // packets log 7%.
    RTC_LOG(LS_INFO) << "Priority state " << flow.state << " flow id: " << flow.flowId << " incoming rate "
                     << rates.incoming << " Mbps, " << "outgoing rate " << rates.outgoing << " Mbps, "
                     << "received rate " << rates.received << " Mbps, lifetime " << stats.lifetime << " seconds "
                     << "in subnet " << flow.inTunSubnet << ", " << FlowIdToString(flow.flowId) << " protocol "
                     << GetFlowTypeName(flow) << " retransmits "
                     << (flow.packets == 0 ? 0 : uint64_t{flow.retransmits} * 100 / flow.packets) << "%";
  }
  return rates;
}

void FlowManager::CheckPriorityFlow(FlowRecord& flow, const TickRates& rates, StreamingSnapshot& snapshot) {
  const bool udp = flow.protocol == kIpProtocolUdp;
  const bool stream = flow.state == kFlowPriorityStream;
  FlowRateStats& stats = flow.rates;
  // Ordinary TCP and UDP on a port of the set get no samples, so their windows stay short of the
  // count that the classification below requires.
  if ((udp && !InUdpPortSet(flow.port)) || flow.streamingApp || stream) {
    stats.AddSamples(rates.incoming, rates.outgoing, rates.received);
    // Two samples are enough here, against ten for the received rate. A pass that sends nothing
    // leaves the last rate standing.
    if (stats.outgoing.GetCount() >= 2 && rates.outgoing > 0 && (stream || stats.outgoing.GetMean() > kMinRateMbps)) {
      stats.lastOutgoingRate = static_cast<float>(stats.outgoing.GetMean());
    }
    if (stats.received.HasEnoughSamples() && rates.received > 0 &&
        (stream || stats.received.GetMean() > kMinRateMbps)) {
      stats.lastReceivedRate = stats.received.GetMean();
    }
  }

  if (stats.incoming.HasEnoughSamples() && stats.received.HasEnoughSamples() && stats.outgoing.HasEnoughSamples()) {
    // A window without traffic gets DBL_MAX instead of a division by zero and so fails the
    // variation limit. A mean of 2 with a deviation of 0.5 gives 0.25.
    const double mean = stats.incoming.GetMean();
    // Real-time media sends at a steady rate: a small coefficient of
    // variation of what the application hands to the adapter.
    const double variation =
        static_cast<float>(mean) > 0 ? stats.incoming.GetStandardDeviation() / mean : DBL_MAX;
    // A streaming application skips the rate tests, which is how a TCP flow can qualify.
    bool qualifies = flow.streamingApp;
    if (!qualifies && flow.protocol != kIpProtocolTcp) {
      qualifies = stats.received.GetMean() < kMaxReceivedMbps && mean > kMinRateMbps && variation < kMaxVariation &&
                  mean < kMaxIncomingMbps && !InUdpPortSet(flow.port);
    }
    // State and blocker entry must change together: on the next pass UpdateFlowState excludes a
    // candidate that has no entry.
    if (qualifies && flow.state == kFlowUnclassified && app_blocker_) {
      flow.state = kFlowPriorityCandidate;
      app_blocker_->AddPriorityFlow(flow.flowId);
      RTC_LOG(LS_INFO) << FlowIdToString(flow.flowId)
                       << " set as priority from low variance or allowlist. CV: " << variation;
    }
  }

  // A flow with user priority is reported at once, any other stream only after its second outgoing
  // sample at the earliest.
  if (flow.state == kFlowPriorityStream && (flow.userPriority || stats.lastOutgoingRate > 0)) {
    StreamInfo info;
    info.flowId = flow.flowId;
    info.socketAddress = rtc::SocketAddress(flow.address, flow.port);
    info.name = GetFlowName(flow);
    info.type = GetFlowTypeName(flow);
    info.hostName = flow.hostName;
    info.startTime = flow.startTime;
    info.lifetime = stats.lifetime;
    info.outgoingMbps = rates.outgoing;
    info.outgoingLongMean = stats.outgoingLong.GetMean();
    info.receivedMbps = rates.received;
    info.receivedLongMean = stats.receivedLong.GetMean();
    info.speedTest = flow.inTunSubnet && udp && flow.port == kSpeedTestPort;
    info.dscp = flow.dscp;
    info.userPriority = flow.userPriority;
    snapshot.streams.push_back(std::move(info));
  }
}

void FlowManager::ResetRateWindows() {
  if (!read_queue_) return;
  for (auto& [id, flow] : flows_) {
    if (flow.inTunSubnet) continue;
    // The counters go with the windows, so that bytes from before the reset do not count in the
    // first new sample.
    read_queue_->ResetFlowCounters(id);
    flow.rates.ResetWindows();
    flow.rates.lifetime = 0;
  }
}

}  // namespace kelvaron
