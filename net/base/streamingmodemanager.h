#ifndef NET_BASE_STREAMINGMODEMANAGER_H_
#define NET_BASE_STREAMINGMODEMANAGER_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "net/base/flowsummary.h"
#include "net/base/ratewindow.h"
#include "net/base/streaminfo.h"
#include "net/base/streamingstats.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

class FlowManager;
class KelvaronTransportChannel;

// {"bonding_mode": "SP", "streams": []}: the streaming statistics when there
// is no streaming mode manager.
Json::Value DefaultStreamingStatsJson();

// Switches the streaming connection chooser between redundant ("RD", copies
// over several connections) and speed ("SP", packets spread over them)
// while live streams run: once a second it reads the flow manager's streams
// and the channel's loss, latency and bandwidth; trouble on the links while
// the streams fit in the fastest connection means redundant, 15 clean
// seconds mean speed again. It keeps the streaming statistics.
//
// Threads: the main thread (the one it is made on) only; its loop is
// message 469 to itself.
class StreamingModeManager : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  static constexpr uint32_t kMsgUpdate = 469;
  static constexpr int kUpdateIntervalMs = 1000;
  static constexpr int kCleanSeconds = 15;
  // Loss (percent) above this is trouble.
  static constexpr double kMaxCleanLoss = 0.5;
  static constexpr uint32_t kModeWindow = 5;

  StreamingModeManager(std::shared_ptr<KelvaronTransportChannel> channel, FlowManager* flowManager);
  ~StreamingModeManager() override;
  StreamingModeManager(const StreamingModeManager&) = delete;
  StreamingModeManager& operator=(const StreamingModeManager&) = delete;

  void OnMessage(rtc::Message* msg) override;
  // Loads the stored streams; the first call only.
  void LoadStats();
  void ClearStats();
  Json::Value GetStatsJson() const { return stats_.ToJson(); }
  Json::Value GetStreamsJson(bool refresh) { return stats_.StreamsJson(refresh); }
  StreamingStats& stats() { return stats_; }

  // One pass over a snapshot of the flows.
  void UpdateRates(const StreamingSnapshot& snapshot);
  void ResetToSpeed();

  // Slots.
  void OnTrafficStateChanged(int idleLevel);
  void OnStreamingStopped();
  void OnPriorityFlowStats(uint64_t flowId, uint64_t startTime, double outgoingMbps, double receivedMbps);
  void OnFlowsClosed(const std::vector<FlowSummary>& flows);

  bool loop_active() const { return active_; }
  int clean_seconds() const { return clean_seconds_; }

 private:
  RateWindow& WindowFor(int mode);
  void ResetWindows();
  void CopyCountersToChannel();

  rtc::Thread* const thread_;
  const std::shared_ptr<KelvaronTransportChannel> channel_;
  FlowManager* const flow_manager_;
  std::map<int, RateWindow> windows_;
  bool active_ = false;
  int clean_seconds_ = kCleanSeconds;
  uint32_t last_failovers_ = 0;
  bool stats_loaded_ = false;
  StreamingStats stats_;
};

}  // namespace kelvaron

#endif  // NET_BASE_STREAMINGMODEMANAGER_H_
