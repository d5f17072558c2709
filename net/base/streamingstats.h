#ifndef NET_BASE_STREAMINGSTATS_H_
#define NET_BASE_STREAMINGSTATS_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "net/base/streaminfo.h"
#include "net/base/streamingstore.h"

namespace kelvaron {

// The five save counters, in the order the tunnel statistics hold them.
struct StreamingSaveCounters {
  uint32_t redundantSaves = 0;
  uint32_t speedSaves = 0;
  uint32_t streamsSaved = 0;
  uint32_t streamsRecorded = 0;
  uint32_t failoverSaves = 0;
};

// The record of the priority streams: one entry per stream (flow id and
// start time), what redundancy, speed or failover did for it, its health,
// the JSON reports, and the finished streams kept in the streaming store
// (the statistics database) for a day.
//
// Threads: the streaming mode manager's (the main thread); the store runs
// its writes on its own thread.
class StreamingStats {
 public:
  enum SaveKind { kRedundantSave, kSpeedSave, kFailoverSave };
  // (flow id, start time in seconds since 1970).
  using Key = std::pair<uint64_t, uint64_t>;

  static constexpr uint64_t kKeepSeconds = 86400;
  static constexpr size_t kMaxReported = 10;
  // At most one speed save per this many seconds.
  static constexpr int64_t kSpeedSaveSpacingSeconds = 15;
  // A long mean above twice the current rate counts as a drop.
  static constexpr uint16_t kMaxDropCount = 3;

  StreamingStats() = default;
  StreamingStats(const StreamingStats&) = delete;
  StreamingStats& operator=(const StreamingStats&) = delete;

  const StreamingSaveCounters& counters() const { return counters_; }
  void ClearCounters() { counters_ = StreamingSaveCounters(); }
  // A stream is live.
  bool IsActive() const { return active_ != 0; }
  uint32_t active_streams() const { return active_; }
  // A chooser type; 4 counts as 6.
  void SetBondingMode(int mode) { bonding_mode_ = mode == 4 ? 6 : mode; }
  int bonding_mode() const { return bonding_mode_; }

  // The streams of one pass of the flow manager.
  void Update(const StreamingSnapshot& snapshot);
  // Counts a save of |kind| for the live streams.
  void CountSave(SaveKind kind);
  // A stream ended with the given last rates (Mbps).
  void OnStreamEnded(uint64_t flowId, uint64_t startTime, double outgoingMbps, double receivedMbps);
  // The streaming chooser is no longer in use: live streams are forgotten.
  void DropActiveStreams();

  // {"bonding_mode", "active", "streams", "priority_flow_count"}.
  Json::Value ToJson() const;
  // {"streams": [...]}: with |refresh| the live and unreported finished
  // streams, longest first; without, the unreported finished ones.
  Json::Value StreamsJson(bool refresh);

  void LoadFromDb();
  void SaveToDb();
  void Clear();

  const std::map<Key, StreamInfo>& streams() const { return streams_; }

 private:
  Json::Value StreamJson(const StreamInfo& stream, bool withRemoteIp) const;
  void UpdateHealth(StreamInfo& stream);

  StreamingSaveCounters counters_;
  uint32_t active_ = 0;
  int bonding_mode_ = 6;
  // Monotonic seconds of the last speed-save check.
  int64_t last_speed_check_ = 0;
  uint32_t priority_flow_count_ = 0;
  std::map<Key, StreamInfo> streams_;
  std::set<Key> finished_;
  std::set<Key> unreported_;
  std::vector<StreamingInfo> waiting_;
};

}  // namespace kelvaron

#endif  // NET_BASE_STREAMINGSTATS_H_
