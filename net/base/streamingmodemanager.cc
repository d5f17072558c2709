/*
 * Runs a once-a-second decision loop that moves the connection chooser between speed and redundant
 * mode. An idle level of 0 from the channel starts the loop through ResetToSpeed(); OnMessage()
 * then takes a snapshot of the flows, passes it to UpdateRates() and posts the next pass while
 * streaming goes on. UpdateRates() weighs link trouble against the measured rate, switches the
 * chooser and hands the save counters to the channel. Flow signals report ended streams to the
 * same statistics between passes.
 */
#include "net/base/streamingmodemanager.h"

#include <algorithm>

#include "net/base/flowmanager.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/connectionchooser.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

Json::Value DefaultStreamingStatsJson() {
  Json::Value json(Json::objectValue);
  json["bonding_mode"] = ConnectionChooserTypeCode(CONNECTION_CHOOSER_SPEED);
  json["streams"] = Json::Value(Json::arrayValue);
  return json;
}

// Neither argument may be null, since the body connects to both. The parameter |channel| is moved
// from, so the body uses |channel_|.
StreamingModeManager::StreamingModeManager(std::shared_ptr<KelvaronTransportChannel> channel, FlowManager* flowManager)
    : thread_(rtc::Thread::Current()), channel_(std::move(channel)), flow_manager_(flowManager) {
  // The channel's detailed connection-state passes: with the streaming
  // chooser they give its poll index, the idle level (0 while user traffic
  // keeps resetting it, rising pass by pass while the tunnel stays idle);
  // with any other chooser, and when the channel resets, the stop.
  channel_->SignalStreamingPoll.connect(this, &StreamingModeManager::OnTrafficStateChanged);
  channel_->SignalStreamingReset.connect(this, &StreamingModeManager::OnStreamingStopped);
  flow_manager_->SignalPriorityFlowStats.connect(this, &StreamingModeManager::OnPriorityFlowStats);
  flow_manager_->SignalFlowsClosed.connect(this, &StreamingModeManager::OnFlowsClosed);
}

StreamingModeManager::~StreamingModeManager() {
  // Disconnected first, so that no signal can post a new message after the queue is cleared.
  disconnect_all();
  if (thread_) thread_->Clear(this);
}

RateWindow& StreamingModeManager::WindowFor(int mode) {
  // Minimum and window are both 5, so HasEnoughSamples() holds only for a full window. Map
  // references stay valid when another mode's window is added.
  return windows_.try_emplace(mode, kModeWindow, kModeWindow).first->second;
}

void StreamingModeManager::ResetWindows() {
  for (auto& [mode, window] : windows_) window.Reset();
}

void StreamingModeManager::CopyCountersToChannel() { channel_->SetStreamingStats(stats_.counters()); }

void StreamingModeManager::LoadStats() {
  if (stats_loaded_) return;
  // Set before loading, so a load that fails is not tried again.
  stats_loaded_ = true;
  stats_.LoadFromDb();
}

void StreamingModeManager::ClearStats() { stats_.ClearCounters(); }

void StreamingModeManager::OnTrafficStateChanged(int idleLevel) {
  // The two checks keep a repeated level 0 from resetting a running loop. Level 1 changes nothing;
  // 2 or more lets the loop end after its pending pass, unless the statistics are still active.
  if (idleLevel == 0 && !active_ && !stats_.IsActive()) {
    ResetToSpeed();
    active_ = true;
    if (thread_) {
      thread_->Clear(this, kMsgUpdate);
      thread_->Post(rtc::Location("UpdateRates", __FILE__, __LINE__), this, kMsgUpdate);
    }
  }
  if (idleLevel > 1) active_ = false;
}

void StreamingModeManager::OnStreamingStopped() {
  if ((active_ || stats_.IsActive()) && thread_) thread_->Clear(this, kMsgUpdate);
  active_ = false;
  stats_.DropActiveStreams();
}

void StreamingModeManager::ResetToSpeed() {
  stats_.SetBondingMode(CONNECTION_CHOOSER_SPEED);
  // Starts as if the links had been clean, so a switch to redundant needs trouble seen after the
  // reset.
  clean_seconds_ = kCleanSeconds;
  ResetWindows();
  flow_manager_->ResetRateWindows();
  // Failovers are counted from here on.
  last_failovers_ = channel_->GetConnectionFailovers();
  ConnectionChooser* chooser = channel_->GetConnectionChooser();
  if (chooser && chooser->GetMode() == CONNECTION_CHOOSER_REDUNDANT) {
    RTC_LOG(LS_INFO) << "No traffic, switching from redundant to speed";
    chooser->SetMode(CONNECTION_CHOOSER_SPEED);
  }
  CopyCountersToChannel();
}

void StreamingModeManager::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kMsgUpdate) {
    RTC_LOG(LS_ERROR) << "StreamingModeManager unrecognized message id " << msg->message_id;
    return;
  }
  if (channel_->GetConnectionChooser()) {
    UpdateRates(flow_manager_->GetStreamingStats());
  } else {
    RTC_LOG(LS_ERROR) << "Null connection chooser";
  }
  // Checked after the pass; active statistics keep the loop going even when |active_| has turned
  // false.
  if ((active_ || stats_.IsActive()) && thread_) {
    thread_->PostDelayed(RTC_FROM_HERE, kUpdateIntervalMs, this, kMsgUpdate);
  }
}

void StreamingModeManager::UpdateRates(const StreamingSnapshot& snapshot) {
  ConnectionChooser* chooser = channel_->GetConnectionChooser();
  if (!chooser) return;
  const int mode = chooser->GetMode();
  const double loss = channel_->GetMaxLoss();
  const bool high_latency = channel_->HasHighLatency();
  // Counts clean passes up to 15; one pass above 0.5 percent loss or with high latency returns it
  // to 0.
  clean_seconds_ = loss <= kMaxCleanLoss && !high_latency ? std::min(clean_seconds_ + 1, kCleanSeconds) : 0;

  const bool rate_known = snapshot.incomingMbps > 0 && !snapshot.overload;
  RateWindow& window = WindowFor(mode);
  if (rate_known) {
    window.AddSample(static_cast<float>(snapshot.incomingMbps));
  } else {
    // A gap empties every mode's window, so a mean never spans it and five new samples are needed.
    ResetWindows();
  }

  // Needs no known rate, so redundancy can end during an overload.
  if (clean_seconds_ >= kCleanSeconds && mode == CONNECTION_CHOOSER_REDUNDANT) {
    RTC_LOG(LS_INFO) << kCleanSeconds << " seconds without loss or high latency, switching to speed";
    WindowFor(CONNECTION_CHOOSER_REDUNDANT).Reset();
    chooser->SetMode(CONNECTION_CHOOSER_SPEED);
  } else if (rate_known && mode == CONNECTION_CHOOSER_SPEED && WindowFor(CONNECTION_CHOOSER_SPEED).HasEnoughSamples()) {
    // Redundancy sends every packet on the fastest link too: it pays only
    // while that link alone can carry the streams.
    const double fastest = channel_->GetMaxSendBandwidthEstimate();
    const double current = WindowFor(CONNECTION_CHOOSER_SPEED).GetMean();
    // The clean count is below 15 when one of the latest 15 passes had trouble. With a mean of 2
    // Mbps, 10 on the fastest link switches and exactly 2 does not.
    if (fastest > current && clean_seconds_ < kCleanSeconds) {
      RTC_LOG(LS_INFO) << "Switching to redundant" << " loss estimate: " << loss
                       << " primary connection has high latency? " << high_latency << ", fastest est: " << fastest
                       << ", current value: " << current << ", without loss = " << clean_seconds_;
      WindowFor(CONNECTION_CHOOSER_SPEED).Reset();
      chooser->SetMode(CONNECTION_CHOOSER_REDUNDANT);
      if (channel_->GetNumConnections() > 1) stats_.CountSave(StreamingStats::kRedundantSave);
    } else if (channel_->HasCombinedSendBandwidth(current)) {
      stats_.CountSave(StreamingStats::kSpeedSave);
    }
  }

  const uint32_t failovers = channel_->GetConnectionFailovers();
  // Several failovers within one pass count as one save.
  if (failovers > last_failovers_) stats_.CountSave(StreamingStats::kFailoverSave);
  last_failovers_ = failovers;

  stats_.Update(snapshot);
  // Read again, because the switch above may have made |mode| stale.
  stats_.SetBondingMode(chooser->GetMode());
  CopyCountersToChannel();
}

void StreamingModeManager::OnPriorityFlowStats(uint64_t flowId, uint64_t startTime, double outgoingMbps,
                                               double receivedMbps) {
  stats_.OnStreamEnded(flowId, startTime, outgoingMbps, receivedMbps);
}

void StreamingModeManager::OnFlowsClosed(const std::vector<FlowSummary>& flows) {
  for (const FlowSummary& flow : flows) {
    stats_.OnStreamEnded(flow.flowId, flow.startTime, flow.lastOutgoingRate, flow.lastReceivedRate);
  }
  CopyCountersToChannel();
}

}  // namespace kelvaron
