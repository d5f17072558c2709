#ifndef NET_STARLINK_STARLINKSTATS_H_
#define NET_STARLINK_STARLINKSTATS_H_

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/networkdata.h"
#include "rtc/critical_section.h"
#include "rtc/ip_address.h"

namespace rtc {
class MessageHandler;
class Thread;
}  // namespace rtc

namespace grpc {
class ClientContext;
class CompletionQueue;
}  // namespace grpc

namespace SpaceX::API::Device {
class DishGetObstructionMapResponse;
class DishGetStatusResponse;
class Request;
class Response;
}  // namespace SpaceX::API::Device

namespace kelvaron {

// The poller of satellite dishes: for every network that reaches the
// internet through a dish it keeps the dish's latest statistics document, its
// obstruction map and its sleep-schedule configuration, and it carries out
// the dish actions the user interface offers. Every exchange with a dish
// runs on the poller's own thread "starlinkStats", made by the first update
// that needs it; the owner (the network manager) is told by a posted message
// when a cycle has ended and then reads the caches.
//
// Each exchange is one unary gRPC call to the dish's local API over a new
// channel, pinned to the chosen network by a host route for its length. Every
// call carries a deadline, and destroying the poller cancels the call in
// flight, so a dish that accepts the connection and never answers holds up
// neither the worker nor the owner.
//
// Threads: every public operation on the owner's thread; the caches are read
// and written under |lock_|, which is never held during an exchange.
class StarlinkStats {
 public:
  // Every dish answers at this fixed address on its local network.
  static constexpr char kDishAddress[] = "192.168.100.1";
  static constexpr int kDishPort = 9200;
  // Answers of older dishes are not read.
  static constexpr uint64_t kMinimumApiVersion = 35;

  struct Options {
    // The gRPC target text of the dish.
    std::string dish_target = std::string(kDishAddress) + ":" + std::to_string(kDishPort);
    // Pin a call to a network: a host route to the dish's address through
    // the interface, answering a route id (negative: none), and its release.
    // Without them the call follows the system's routes.
    std::function<int(const rtc::IPAddress& destination, int interface_index)> add_host_route;
    std::function<void(int route_id)> release_route;
    // How long a fetch and an action may take before they fail.
    std::chrono::milliseconds fetch_deadline{10000};
    std::chrono::milliseconds action_deadline{30000};
  };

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
  explicit StarlinkStats(Options options);
  // Cancels the exchange in flight and stops the worker thread: a running
  // task finishes its current network at once, tasks not yet begun are
  // dropped.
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
  friend class StarlinkStatsDocumentTest;
  friend class StarlinkStatsDishTest;

  // Whether the dish can point itself (and so be stowed).
  static bool hasActuators(const Json::Value& document);
  bool EnsureThread();
  void RunStatsCycle(const std::vector<NetworkData>& networks);
  void RunObstructionMapCycle(const std::vector<NetworkData>& networks);
  void RunAction(const Action& action);
  bool shouldPollNetwork(const NetworkData& network, uint64_t now);

  // The fetches: true when the dish's answer was read into the output.
  bool fetchStatsFromNetwork(const NetworkData& network, Json::Value* document);
  bool fetchObstructionMapFromNetwork(const NetworkData& network, ObstructionMapCache* map);
  bool fetchDishConfigFromNetwork(const NetworkData& network, DishConfigCache* config);
  // The dish's status answer as the document's members (after "type").
  static void WriteStatusDocument(const SpaceX::API::Device::DishGetStatusResponse& status,
                                  Json::Value* document);
  // Checks a map answer and copies it, values bounded to -1..1; false (and
  // logged) when its dimensions or value count are unusable.
  static bool ReadObstructionMap(const SpaceX::API::Device::DishGetObstructionMapResponse& answer,
                                 const std::string& guid, ObstructionMapCache* map);

  // The exchanges (one gRPC call each). fetchFromNetwork answers 0 when the
  // fetch failed, 1 when the dish is too old to be read, 2 when |response|
  // may be read.
  enum FetchResult { kFetchFailed = 0, kFetchUnsupported = 1, kFetchOk = 2 };
  int fetchFromNetwork(const NetworkData& network, const char* what,
                       const std::function<void(SpaceX::API::Device::Request*)>& select,
                       SpaceX::API::Device::Response* response);
  bool sendActionRequest(const NetworkData& network, SpaceX::API::Device::Request* request,
                         SpaceX::API::Device::Response* response, grpc::CompletionQueue* queue);
  // One call on |queue| with |deadline|; false when it was not started (no
  // stub, or the poller is shutting down). |got|, |ok| and |tag| describe the
  // event the wait delivered.
  struct CallOutcome;
  bool Exchange(const NetworkData& network, SpaceX::API::Device::Request* request,
                SpaceX::API::Device::Response* response, grpc::CompletionQueue* queue,
                std::chrono::milliseconds deadline, CallOutcome* outcome);
  // Shuts |queue| down, takes what is left in it and deletes it.
  static void DrainAndDelete(grpc::CompletionQueue* queue);
  void generateDummyStats(const NetworkData& network, bool show_error);
  void generateDummyObstructionMap(const NetworkData& network);
  void Notify(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id);

  const Options options_;
  std::unique_ptr<rtc::Thread> stats_thread_;
  grpc::CompletionQueue* completion_queue_ = nullptr;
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
  // The call the worker waits for, cancelled by the destructor; under
  // |lock_|.
  grpc::ClientContext* call_in_flight_ = nullptr;
};

}  // namespace kelvaron

#endif  // NET_STARLINK_STARLINKSTATS_H_
