#ifndef NET_STARLINK_STARLINKSTATS_H_
#define NET_STARLINK_STARLINKSTATS_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/networkdata.h"
#include "rtc/critical_section.h"

namespace rtc {
class MessageHandler;
class Thread;
}  // namespace rtc

namespace kelvaron {

// The poller of satellite dishes: for every network that reaches the
// internet through a dish it keeps the dish's latest statistics document, its
// obstruction map and its sleep-schedule configuration, and it carries out
// the dish actions the user interface offers. Every exchange with a dish
// runs on the poller's own thread "starlinkStats", made by the first update
// that needs it; the owner (the network manager) is told by a posted message
// when a cycle has ended and then reads the caches.
//
// This build has no client for the dish's own API yet: a cycle finds no dish
// on any network (each status fetch fails and counts towards the network's
// back-off), and an action's exchange fails. The test mode, which generates
// documents and maps, works in full.
//
// Threads: every public operation on the owner's thread; the caches are read
// and written under |lock_|, which is never held during an exchange.
class StarlinkStats {
 public:
  // A network is paused after this many failed fetches in a row and then
  // tried once per kPausedRetryMs.
  static constexpr int kFailuresBeforePause = 2;
  static constexpr int64_t kPausedRetryMs = 60000;
  static constexpr int64_t kConfigFetchIntervalMs = 300000;
  // The largest obstruction-map side the poller accepts.
  static constexpr uint32_t kMaxMapSide = 1024;

  struct FailureInfo {
    int32_t stats_failures = 0;
    int32_t map_failures = 0;
    uint64_t last_stats_attempt_ms = 0;
    uint64_t last_map_attempt_ms = 0;
  };
  struct ObstructionMapCache {
    std::vector<float> snr;
    uint32_t num_rows = 0;
    uint32_t num_cols = 0;
    float captured_az_deg = 0;
    float captured_el_deg = 0;
    int64_t captured_at_ms = 0;
    std::string reference_frame;
    float max_theta_deg = 0;
  };
  struct DishConfigCache {
    bool enabled = false;
    int32_t start_minutes = 0;
    int32_t duration_minutes = 0;
    bool valid = false;
    int64_t last_fetch_ms = 0;
  };

  StarlinkStats();
  // Stops the worker thread: a running task finishes its current network,
  // tasks not yet begun end at once.
  ~StarlinkStats();
  StarlinkStats(const StarlinkStats&) = delete;
  StarlinkStats& operator=(const StarlinkStats&) = delete;

  // Where to post |id| (without data) after a statistics or an
  // obstruction-map cycle; a notice still waiting there is replaced.
  void setStatsNotification(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id);
  void setObstructionMapNotification(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id);

  // Test mode: generated documents and maps instead of a dish's answers;
  // |show_error| makes the documents look like a dish in trouble.
  // Switching it off forgets the documents and failure counters.
  void SetUseDummyStats(bool enable, bool show_error);
  bool UseDummyStats() const { return use_dummy_stats_; }

  // Start a poll of these networks' dishes and return at once (in test mode
  // the caches are filled before returning, and nobody is notified).
  void updateStats(std::vector<NetworkData> networks);
  void updateObstructionMaps(std::vector<NetworkData> networks);

  // A copy of the network's statistics document; null when there is none.
  Json::Value GetCachedStats(const std::string& guid) const;
  // The network's cached obstruction map as JSON; null when there is none.
  Json::Value ObstructionMapToJson(const std::string& guid) const;
  // Forgets everything about the network.
  void clearIspStats(const std::string& guid);
  // Forgets the network's failure counters (a network starting a new life).
  void resetFailureInfo(const std::string& guid);

  // Whether a document says the dish is not serving (asleep, stowed,
  // booting, testing its cable, moving where it may not).
  static bool IsDishInactive(const Json::Value& stats);

  // The actions offered for the network's dish: reboot always, stow and
  // unstow for a dish that can move itself.
  Json::Value GetAvailableActions(const NetworkData& network) const;
  // Checks the action and queues it on the worker thread; false when it was
  // refused. The outcome is logged, not reported.
  bool performAction(const NetworkData& network, const std::string& action_id, const Json::Value& value);

 private:
  struct Action {
    NetworkData network;
    std::string id;
    bool enabled = false;
    int32_t start_minutes = 0;
    int32_t duration_minutes = 0;
  };

  friend class StarlinkStatsTest;

  // Whether the dish can point itself (and so be stowed).
  static bool hasActuators(const Json::Value& document);
  bool EnsureThread();
  void RunStatsCycle(const std::vector<NetworkData>& networks);
  void RunObstructionMapCycle(const std::vector<NetworkData>& networks);
  void RunAction(const Action& action);
  bool shouldPollNetwork(const NetworkData& network, uint64_t now);
  // The exchanges with a dish; each false while no dish client exists.
  bool fetchStatsFromNetwork(const NetworkData& network, Json::Value* document);
  bool fetchObstructionMapFromNetwork(const NetworkData& network, ObstructionMapCache* map);
  bool sendActionRequest(const Action& action);
  void generateDummyStats(const NetworkData& network, bool show_error);
  void generateDummyObstructionMap(const NetworkData& network);
  void Notify(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id);

  std::unique_ptr<rtc::Thread> stats_thread_;
  mutable rtc::RecursiveCriticalSection lock_;
  std::unordered_map<std::string, Json::Value> stats_cache_;
  std::unordered_map<std::string, FailureInfo> failure_info_;
  std::unordered_map<std::string, ObstructionMapCache> obstruction_maps_;
  std::unordered_map<std::string, DishConfigCache> dish_configs_;
  bool stats_in_progress_ = false;
  bool obstruction_in_progress_ = false;
  rtc::Thread* stats_notify_thread_ = nullptr;
  rtc::MessageHandler* stats_notify_handler_ = nullptr;
  uint32_t stats_notify_id_ = 0;
  rtc::Thread* map_notify_thread_ = nullptr;
  rtc::MessageHandler* map_notify_handler_ = nullptr;
  uint32_t map_notify_id_ = 0;
  bool use_dummy_stats_ = false;
  bool dummy_show_error_ = false;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace kelvaron

#endif  // NET_STARLINK_STARLINKSTATS_H_
