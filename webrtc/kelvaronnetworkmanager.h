#ifndef WEBRTC_KELVARONNETWORKMANAGER_H_
#define WEBRTC_KELVARONNETWORKMANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/sigslot.h"
#include "webrtc/connectionsessionstats.h"
#include "webrtc/kelvaronnetwork.h"
#include "webrtc/usagelimit.h"

// The service's JSON event log (base/jsoneventlogger.h).
class JsonEventLogger;

namespace kelvaron {

// The network monitor as the tunnel's ports and connections see it: the
// list of usable networks, each network's priority and failure record, and
// the session statistics collector it holds. The adapter scan, data-usage
// accounting and the other reports of the monitor build on this class; the
// part here keeps what it is told (AddNetwork, SetNetworkPriority, the
// attempt reports) and answers from it.
//
// Thread: the main network thread.
class KelvaronNetworkManager : public sigslot::has_slots<> {
 public:
  KelvaronNetworkManager();
  virtual ~KelvaronNetworkManager();
  KelvaronNetworkManager(const KelvaronNetworkManager&) = delete;
  KelvaronNetworkManager& operator=(const KelvaronNetworkManager&) = delete;

  // The live networks in the order they were added (networks offered by
  // sharing peers among them).
  virtual void GetNetworks(std::vector<std::shared_ptr<KelvaronNetwork>>* networks) const;
  // Adds or replaces (same guid) a network; reports the change.
  void AddNetwork(std::shared_ptr<KelvaronNetwork> network);
  void RemoveNetwork(const std::string& guid);
  // Tells listeners that |guid| is never to be used again.
  void IgnoreNetwork(const std::string& guid);

  // The user's priority of a network, ALWAYS until one is set; |working|
  // asks for the effective one the tunnel acts on.
  virtual int GetNetworkPriority(const std::string& guid, bool working) const;
  void SetNetworkPriority(const std::string& guid, int priority);

  // Networks the service never uses (VPN adapters).
  virtual bool IsIgnoredAdapter(const rtc::Network& network) const;

  // Failure back-off: 0 without recorded failures, 1 for fewer than 3,
  // else 2.
  virtual int GetNetworkFailureLevel(const std::string& guid) const;
  void OnNetworkAttemptSuccess(const std::string& guid, bool flag);
  void OnNetworkAttemptFail(const std::string& guid);
  void ClearNetworkFailures() { failures_.clear(); }

  // Stored dynamic data of a network (empty when unknown).
  virtual std::string GetIsp(const std::string& guid) const { return ""; }
  virtual std::string GetDynamicType(const std::string& guid) const { return ""; }
  virtual std::string GetCountryCode(const std::string& guid) const { return ""; }

  ConnectionSessionStats* GetConnectionSessionStats() { return &session_stats_; }

  // ---- what the tunnel channel reads and is told per network ----
  void SetEventLogger(JsonEventLogger* logger) { event_logger_ = logger; }
  // Starts following the computer's adapters.
  virtual void StartUpdating() {}

  // (upload, download) directional modes; ON/ON when none are stored.
  virtual std::pair<int, int> GetNetworkDirectionalModes(const std::string& guid) const;
  void SetNetworkDirectionalModes(const std::string& guid, int up, int down);
  // bit/s, 0 = unlimited / none.
  virtual uint64_t GetNetworkRateLimitDown(const std::string& guid) const;
  virtual uint64_t GetNetworkRateLimitUp(const std::string& guid) const;
  void SetNetworkRateLimits(const std::string& guid, uint64_t down, uint64_t up);
  virtual uint64_t GetNetworkOverlimitRate(const std::string& guid) const;
  void SetNetworkOverlimitRate(const std::string& guid, uint64_t rate);
  // The name shown for a network: the cellular network has a fixed text.
  virtual std::string GetNetworkDisplayName(const std::string& guid) const;
  // Best address of the network as text; empty when none.
  virtual std::string GetNetworkIp(const std::string& guid) const;
  // Adapter type bits; 0 for an unknown network.
  virtual int GetNetworkType(const std::string& guid) const;
  std::shared_ptr<KelvaronNetwork> FindNetwork(const std::string& guid) const;

  // The network under a speed test; setting one raises the priority sleep
  // level to BACKUP so that its network wakes.
  const std::string& GetSpeedTestingInterface() const { return speed_testing_interface_; }
  void SetSpeedTestingInterface(const std::string& guid);

  // Network-share client networks whose priority is above the level sleep.
  int GetPrioritySleepLevel() const { return sleep_level_; }
  // Monotonic ms when the level was last raised; 0 when never.
  int64_t GetPrioritySleepLevelTime() const { return sleep_level_time_; }
  void SetPrioritySleepLevel(int level);
  // -1 and 0 go up by one; any other level becomes BACKUP.
  void RaisePrioritySleepLevel();
  // Level 0, sleeping flags left as they are.
  void ResetPrioritySleepLevel() { sleep_level_ = 0; }

  // Asks for an adapter check (|reason| kept for it) unless one is pending.
  virtual void CheckForNetworkChanges(int reason);
  // Public addresses the server saw, from the connections' statistics.
  virtual void UpdatePublicIpsFromServer(const Json::Value& connection_stats) {}
  virtual void checkForDynamicNetworkData() {}
  virtual void LogNetworkUpdate(const std::shared_ptr<KelvaronNetwork>& network) {}
  int network_check_reason() const { return network_check_reason_; }
  int network_checks_requested() const { return network_checks_requested_; }

  // The data-usage record of a network (made on first use; the manager
  // keeps it for the connections that point at it).
  UsageLimit* GetUsageLimit(const std::string& guid) { return &usage_[guid]; }
  // Reloads the usage records when the local date changed.
  virtual void CheckDailyUpdate() {}
  // Replaces a network's data-usage limits and tells the channel.
  void SetNetworkUsageLimit(const std::string& guid, const UsageLimit& limit);

  sigslot::signal<> SignalNetworksChanged;
  sigslot::signal<const std::string&> SignalNetworkIgnored;
  // (guid, priority)
  sigslot::signal<const std::string&, int> SignalNetworkPriorityChanged;
  // (guid, down bit/s, up bit/s)
  sigslot::signal<const std::string&, uint64_t, uint64_t> SignalNetworkRateLimitChanged;
  // (guid, bit/s)
  sigslot::signal<const std::string&, uint64_t> SignalNetworkOverlimitRateLimitChanged;
  // (guid, usage record)
  sigslot::signal<const std::string&, UsageLimit*> SignalNetworkLimitChanged;
  sigslot::signal<> SignalNetworksUpdated;
  // (guid, upload mode, download mode)
  sigslot::signal<const std::string&, int, int> SignalNetworkDirectionalModeChanged;

 protected:
  JsonEventLogger* event_logger() const { return event_logger_; }

 private:
  struct RateLimits {
    uint64_t down = 0;
    uint64_t up = 0;
    uint64_t overlimit = 0;
  };

  void UpdateSleepingNetworks();

  std::vector<std::shared_ptr<KelvaronNetwork>> networks_;
  std::map<std::string, int> priorities_;
  std::map<std::string, int> failures_;
  ConnectionSessionStats session_stats_;
  JsonEventLogger* event_logger_ = nullptr;
  std::map<std::string, std::pair<int, int>> directional_modes_;
  std::map<std::string, RateLimits> rate_limits_;
  std::map<std::string, UsageLimit> usage_;
  std::string speed_testing_interface_;
  int sleep_level_ = 0;
  int64_t sleep_level_time_ = 0;
  int network_check_reason_ = 0;
  int network_checks_requested_ = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_KELVARONNETWORKMANAGER_H_
