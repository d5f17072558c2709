#ifndef WEBRTC_NETMON_KELVARONNETWORKMANAGER_H_
#define WEBRTC_NETMON_KELVARONNETWORKMANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/networkdata.h"
#include "rtc/critical_section.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "urlfetcher/requestnetwork.h"
#include "webrtc/netmon/connectionsessionstats.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/networkmonitorplatform.h"
#include "webrtc/netmon/networkusagecache.h"
#include "webrtc/netmon/usagelimit.h"

namespace rtc {
class Thread;
}

// The service's JSON event log (base/jsoneventlogger.h).
class JsonEventLogger;

namespace kelvaron {

using NetworkList = std::vector<std::shared_ptr<KelvaronNetwork>>;
class StarlinkStats;

// The network monitor: follows the computer's adapters (a scan on every
// change the system reports, debounced), keeps one network object per usable
// address prefix, tells its listeners what changed, writes network events,
// and answers what the tunnel, the controller and the reports ask of a
// network (priority, limits, failures, details, the networks report).
//
// Construction reads the per-network settings; nothing is scanned until
// StartUpdating. The owner calls StopUpdating before destroying it.
//
// Thread: the owner thread (the main thread), which StartUpdating records.
// The interface-change listener runs on its own thread and only posts here.
class KelvaronNetworkManager : public rtc::MessageHandler,
                               public sigslot::has_slots<>,
                               public RequestNetworkSource {
 public:
  // Ids of the manager's own messages.
  enum : uint32_t {
    MSG_UPDATE_NETWORKS = 1,
    MSG_SIGNAL_NETWORKS_CHANGED = 2,
    MSG_NETWORK_PAUSE_EXPIRED = 5,
    MSG_ISP_STATS_POLL = 6,
    MSG_OBSTRUCTION_MAP_POLL = 8,
    MSG_ISP_STATS_ARRIVED = 9,
    MSG_OBSTRUCTION_MAP_ARRIVED = 10,
  };

  // A burst of system notifications becomes one scan this long after the
  // last of them; change signals are coalesced the same way.
  static constexpr int kUpdateDebounceMs = 50;
  static constexpr int kRepeatScanDelayMs = 1000;
  static constexpr int kFirstIspStatsPollMs = 1000;
  static constexpr int kFirstObstructionMapPollMs = 11000;
  static constexpr int kIspStatsPollMs = 600000;
  static constexpr int kObstructionMapPollMs = 1800000;
  // Dish polls while a client shows statistics, and during the short
  // fast-poll window a client asks for.
  static constexpr int kActiveIspStatsPollMs = 15000;
  static constexpr int kActiveObstructionMapPollMs = 60000;
  static constexpr int kFastIspStatsPollMs = 2000;
  static constexpr int kIspStatsFastPollWindowMs = 5000;
  static constexpr int kMinObstructionMapTriggerMs = 10000;
  // Obstruction maps are fetched only this long after a client asked.
  static constexpr int kObstructionMapInterestMs = 120000;
  // A Wi-Fi adapter's access point is asked for at most this often while
  // its addresses stay the same.
  static constexpr int64_t kWifiDetailsMaxAgeMs = 60000;
  // The networks report lists offline networks while it holds fewer.
  static constexpr size_t kMaxReportedNetworks = 25;
  // Removed networks remembered (for the transition when one comes back).
  static constexpr size_t kMaxRemovedNetworks = 64;
  // How many networks the working tables hold anything of.
  size_t RememberedNetworkCountForTesting() const;
  static constexpr uint32_t kDefaultIgnoredTypes = 16;  // Loopback
  // bit/s an over-limit network may still carry unless the user sets
  // another rate.
  static constexpr uint64_t kDefaultOverlimitRate = 5000000;
  // A network is paused after this many failed attempts in a row.
  static constexpr int kFailuresBeforePause = 3;
  static constexpr int kPauseStepMs = 60000;
  static constexpr int kMaxPauseMs = 300000;
  // Data about a network's public address is asked for again after these.
  static constexpr int64_t kKnownDynamicDataMaxAgeMs = 86400000;
  static constexpr int64_t kUnknownDynamicDataMaxAgeMs = 300000;
  static constexpr int kDynamicDataRequestDelayMs = 1000;

  // Without a platform the manager scans nothing (see NetworkMonitorPlatform).
  explicit KelvaronNetworkManager(NetworkMonitorPlatform platform = {});
  ~KelvaronNetworkManager() override;
  KelvaronNetworkManager(const KelvaronNetworkManager&) = delete;
  KelvaronNetworkManager& operator=(const KelvaronNetworkManager&) = delete;

  void SetEventLogger(JsonEventLogger* logger) { event_logger_ = logger; }

  // ---- updates ----
  // Starts following the adapters: a scan at once and another a second
  // later, then one after every burst of system changes. Called again while
  // started it only repeats the networks-changed signal.
  virtual void StartUpdating();
  void StopUpdating();
  // A scan now (unless one is queued) and |repeat| more one second apart;
  // -1 repeats for ever.
  virtual void CheckForNetworkChanges(int repeat);
  void scheduleNetworkChangeSignal();
  void OnMessage(rtc::Message* msg) override;

  // ---- the scan ----
  // One network per usable unicast address of every adapter that is up;
  // false when the adapter list could not be read.
  bool CreateNetworks(bool include_ignored, NetworkList* out);
  // Networks the service never uses (VPN and masked types, the tunnel's own
  // adapter, virtual adapters by description, 0.0.0.0/8).
  virtual bool IsIgnoredAdapter(const rtc::Network& network) const;
  // Keeps one IPv6 network per adapter and marks adapters with both
  // families; their guids go to |dual_stack|.
  void MarkDualStackNetworks(NetworkList* networks, std::set<std::string>* dual_stack) const;
  // fe80::/10, EUI-64 interface identifiers and fc00::/7.
  static bool IsIgnoredIPv6(const rtc::IPAddress& address);

  // ---- networks and lookups ----
  // The live networks, then the networks of sharing peers.
  virtual void GetNetworks(NetworkList* networks) const;
  // Puts |network| among the live networks (replacing one of the same
  // guid) and tells listeners; for networks that no scan finds.
  void AddNetwork(std::shared_ptr<KelvaronNetwork> network);
  void RemoveLiveNetwork(const std::string& guid);
  std::shared_ptr<KelvaronNetwork> FindNetwork(const std::string& guid) const;
  // Tells listeners that |guid| is never to be used again.
  void IgnoreNetwork(const std::string& guid);

  // Type-override table, else the first live network, else the cached
  // networks document; 0 when unknown.
  virtual int GetNetworkType(const std::string& guid) const;
  // "{{ADAPTERTYPES.Cellular}}" for "cellular", else the name first seen.
  virtual std::string GetNetworkDisplayName(const std::string& guid) const;
  // Best address of the last live, then shared, network of that guid or
  // adapter name whose best address is IPv4; no address when none.
  // Any thread, as GetNetworkDetails: both read the copies the main thread
  // takes at every change of the networks.
  virtual rtc::IPAddress GetNetworkIp(const std::string& guid_or_name) const;
  bool GetNetworkDetails(const std::string& guid_or_name, NetworkDetails* details) const;
  std::vector<std::string> GetNetworkGuidsOfType(int type) const;
  void SetTunAdapterGuid(const std::string& guid) { tun_adapter_guid_ = guid; }
  // Whether the tunnel's own adapter exists (its index is not kept).
  bool GetTunAdapterIndex();
  void SetAllowedIPVersions(bool ipv4, bool ipv6);
  // Forgets everything the service keeps about a network.
  void RemoveNetwork(const std::string& guid);

  void FillNetworkData(NetworkData* out, const KelvaronNetwork& network) const;
  // The first live, then shared, network of |guid| whose best address has
  // |family| (0: any) and text |address| (empty: any).
  bool GetNetworkData(NetworkData* out, const std::string& guid, int family, const std::string& address) const;

  // ---- networks report ----
  void GetNetworksJson(Json::Value* out, bool include_ignored, bool include_obstruction_maps);

  // ---- priorities and the default network (main thread) ----
  // The user's priority, or with |working| the priority every consumer
  // uses (never AUTOMATIC).
  virtual int GetNetworkPriority(const std::string& guid, bool working) const;
  void SetNetworkPriority(const std::string& guid, int priority);
  // Gives a network its default priority unless (without |force|) it has a
  // stored one.
  void SetDefaultPriorityFor(const std::string& guid, bool force);
  int GetDefaultPriority(const std::string& guid) const;
  void SetAutomaticPriorityEnabled(bool enabled);
  bool IsAutomaticPriorityEnabled() const { return automatic_priority_; }
  // The live network that should carry the system's default route.
  std::shared_ptr<KelvaronNetwork> CheckForDefaultNetwork();
  // A guid or adapter name that wins the default-network choice.
  void SetPreferredDefaultNetwork(const std::string& guid_or_name);
  int CountActiveNetworks() const;
  int CountUsableNetworks() const;
  int CountOverlimitNetworks() const;
  int CountNeverNetworks() const;

  // ---- failed attempts and pauses (main thread) ----
  // 0: fine, 1: failing, 2: paused.
  virtual int GetNetworkFailureLevel(const std::string& guid) const;
  void OnNetworkAttemptSuccess(const std::string& guid, bool schedule);
  void OnNetworkAttemptFail(const std::string& guid);
  void ClearNetworkFailures() { failures_.clear(); }

  // ---- dynamic network data (main thread) ----
  // What the service told about the network's public address: {"type",
  // "isp", "countryCode", "publicIp"}, or what a sharing peer told of its
  // network; null when nothing is known.
  Json::Value GetDynamicNetworkData(const std::string& guid) const;
  virtual std::string GetPublicIp(const std::string& guid) const;
  virtual std::string GetIsp(const std::string& guid) const;
  virtual std::string GetDynamicType(const std::string& guid) const;
  virtual std::string GetCountryCode(const std::string& guid) const;
  // The key a network's dynamic data is kept under: the access point of a
  // Wi-Fi network, the cellular network's name, a shared network's guid,
  // else guid and address.
  std::string DynamicDataKey(const KelvaronNetwork& network) const;
  bool IsStarlinkNetwork(const std::string& guid) const;

  // ---- satellite dishes (main thread) ----
  // The dish poller's statistics document and obstruction map of a
  // network; null when there are none.
  Json::Value GetCachedIspStats(const std::string& guid) const;
  Json::Value GetObstructionMap(const std::string& guid) const;
  // The dish actions offered for a dish network; an empty object for any
  // other network.
  Json::Value GetIspStats(const std::string& guid);
  bool PerformIspAction(const std::string& guid, const std::string& action_id, const Json::Value& parameters);
  // Makes the dish poller when needed, switches its generated test data
  // on or off, and polls at once.
  void EnableStarlinkStats(bool enable, bool show_error);
  // A client shows statistics: dishes are polled more often.
  void SetStatsUiActive(bool active);
  bool stats_ui_active() const { return stats_ui_active_; }
  // Statistics every 2 s for the next 5 s.
  void SetIspStatsFastPoll(bool on);
  // A client draws obstruction maps: they are fetched for the next 2 min.
  void SetObstructionMapInterest();
  void UpdateStarlinkStats();
  void UpdateObstructionMaps();
  // Hands the dishes' alert states to the session statistics.
  void CheckIspAlerts();
  // The dish data of a networks-report entry: its statistics and, when
  // asked and not reported yet, its newest obstruction map.
  void AddDishData(Json::Value* entry, const std::string& guid, bool include_maps);

  ConnectionSessionStats* GetConnectionSessionStats() { return &session_stats_; }

  // (upload, download) directional modes; ON/ON when none are stored.
  virtual std::pair<int, int> GetNetworkDirectionalModes(const std::string& guid) const;
  void SetNetworkDirectionalModes(const std::string& guid, int up, int down);
  // bit/s, 0 = unlimited / none.
  virtual uint64_t GetNetworkRateLimitDown(const std::string& guid) const;
  virtual uint64_t GetNetworkRateLimitUp(const std::string& guid) const;
  void SetNetworkRateLimit(const std::string& guid, uint64_t down, uint64_t up);
  // The same limits on every network that has rate limits already.
  void SetAllNetworkRateLimits(uint64_t down, uint64_t up);
  virtual uint64_t GetNetworkOverlimitRate(const std::string& guid) const;
  void SetNetworkOverlimitRate(const std::string& guid, uint64_t rate);
  // The default overlimit rate unless (without |force|) one is stored.
  void SetDefaultNetworkLimitsFor(const std::string& guid, bool force);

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

  // Public addresses the server saw, from the connections' statistics.
  virtual void UpdatePublicIpsFromServer(const Json::Value& connection_stats);
  // Asks (SignalDynamicDataDue) for the data of networks whose data is old.
  virtual void checkForDynamicNetworkData();
  // The service's answer: local address texts to {"publicIp", "type",
  // "isp", "countryCode"}.
  void UpdateDynamicNetworkData(const Json::Value& result);
  // A connection event of kind "settings" for |network|.
  virtual void LogNetworkUpdate(const std::shared_ptr<KelvaronNetwork>& network);

  // ---- data limits and usage (main thread) ----
  // The data-usage record of a network (loaded on first use; the manager
  // keeps it for the connections that point at it).
  UsageLimit* GetUsageLimit(const std::string& guid) { return usage_cache_.GetUsage(guid); }
  NetworkUsageCache* usage_cache() { return &usage_cache_; }
  // Reloads the usage records when the local date changed.
  virtual void CheckDailyUpdate();
  // Monthly limit in bytes (0: none) and the day of month the month starts.
  void SetNetworkLimit(const std::string& guid, int64_t limit, int reset_day);
  void SetNetworkDailyLimit(const std::string& guid, int64_t limit);
  // Extra bytes for today; negative takes a boost back (never below 0).
  void AddNetworkDailyLimitBoost(const std::string& guid, int64_t bytes);
  // The limits do not apply for the rest of today.
  void IgnoreNetworkLimit(const std::string& guid);
  void ResetNetworkUsage(const std::string& guid, bool all) { usage_cache_.ResetUsage(guid, all); }
  // By the record already loaded; a network without one is not over.
  bool IsNetworkOverlimit(const std::string& guid) const;

  // ---- request networks, Wi-Fi details, shared networks ----
  // Appends the networks the service's HTTPS requests may use. Any thread:
  // it reads the list the main thread keeps up to date.
  void GetRequestNetworks(std::vector<RequestNetwork>* list, bool include_ipv6) const;
  std::vector<RequestNetwork> GetRequestNetworks() override;
  RequestNetwork MakeRequestNetwork(const KelvaronNetwork& network) const;
  // Main thread from here on. |adapter| is a guid or "*" (every Wi-Fi
  // network).
  void SetWifiDetails(const std::string& ssid, const std::string& bssid, const std::string& adapter);
  // A network offered by a sharing peer (client) or by this computer to
  // peers (host), made after the live network it runs over.
  void AddShareNetwork(const std::string& guid, int type, const NetworkData& data, const std::string& peer_net);
  // Removes every shared network whose name begins with |prefix|.
  void RemoveShareNetwork(const std::string& prefix);

  // Signals, emitted on the owner thread.
  sigslot::signal<> SignalNetworksChanged;
  sigslot::signal<> SignalError;
  // (address at removal, new address, ms since removal)
  sigslot::signal<const rtc::IPAddress&, const rtc::IPAddress&, int> SignalNetworkTransition;
  // (guid, sleeping)
  sigslot::signal<const std::string&, bool> SignalShareSleep;
  // (hotspot state, hotspot absent)
  sigslot::signal<uint8_t, bool> SignalActiveHotspot;
  sigslot::signal<const std::string&> SignalNetworkIgnored;
  // (guid, priority)
  sigslot::signal<const std::string&, int> SignalNetworkPriorityChanged;
  // (guid, down bit/s, up bit/s)
  sigslot::signal<const std::string&, uint64_t, uint64_t> SignalNetworkRateLimitChanged;
  // (guid, bit/s)
  sigslot::signal<const std::string&, uint64_t> SignalNetworkOverlimitRateLimitChanged;
  // (guid, usage record)
  sigslot::signal<const std::string&, UsageLimit*> SignalNetworkLimitChanged;
  // (guid, upload mode, download mode)
  sigslot::signal<const std::string&, int, int> SignalNetworkDirectionalModeChanged;
  // (guid, now over its limit)
  sigslot::signal<const std::string&, bool> SignalOverlimit;
  // The network details changed (after every networks-changed signal).
  sigslot::signal<> SignalNetworksUpdated;
  // Some network's dynamic data is due: the controller asks the service
  // (its geo-IP location request) and hands the answer to
  // UpdateDynamicNetworkData.
  sigslot::signal<> SignalDynamicDataDue;
  // An adapter was seen with a type other than the one recorded for it:
  // (guid, it had another known type before). The controller turns it into
  // its new-adapter message.
  sigslot::signal<const std::string&, bool> SignalNewAdapter;

 protected:
  JsonEventLogger* event_logger() const { return event_logger_; }

 private:
  struct RateLimits {
    uint64_t down = 0;
    uint64_t up = 0;
    uint64_t overlimit = 0;
  };
  struct RemovedNetwork {
    rtc::IPAddress last_ipv4;
    rtc::IPAddress last_ipv6;
    uint32_t removed_at = 0;  // monotonic ms, low 32 bits
  };
  struct WifiDetails {
    std::string ssid;
    std::string bssid;
    int hint = KelvaronNetwork::kNoPriorityHint;
    int64_t queried_at = 0;
  };
  using AddressList = std::vector<std::pair<rtc::IPAddress, int>>;

  struct AttemptFailures {
    int step = 0;
    int repeated_pauses = 0;
    // New after every success (and for every new entry), so that a pause
    // posted before it ends nothing when it runs out.
    uint32_t generation = 0;
  };
  struct PauseData : rtc::MessageData {
    PauseData(std::string guid, uint32_t generation) : guid(std::move(guid)), generation(generation) {}
    std::string guid;
    uint32_t generation;
  };
  struct ShareBuild;

  void LoadSettings();
  void OnNetworkPauseExpired(const std::string& guid, uint32_t generation);
  int PauseLengthMs(int repeated_pauses) const;
  void ReportOverlimitChange(const std::string& guid, bool over);
  // Rebuilds what other threads read of the networks: the request-network
  // list and the details copies.
  void RefreshRequestNetworks();
  void PersistDynamicData();
  void AddPublicIp(const std::string& key, const std::string& address);
  void FinishDynamicUpdate(bool changed);
  std::shared_ptr<KelvaronNetwork> MakeShareNetwork(const KelvaronNetwork* templ, const ShareBuild& build);
  void DoUpdateNetworks();
  bool MergeNetworkList(const NetworkList& scanned);
  void UpdateKnownAddresses();
  void UpdateSleepingNetworks();
  void HandleNetworksChanged();
  void ForgetGoneNetworks();
  void LogNetworkSummary();
  void LogNetworkEvent(const KelvaronNetwork& network, bool removed, bool is_new, bool settings);
  void ProbeHotspotDriver();
  void QueryWifi(const platform::NetworkAdapters::Adapter& adapter, const AddressList& addresses,
                 std::string* ssid, std::string* bssid, int* hint);
  bool IsReportedIgnored(const KelvaronNetwork& network) const;
  Json::Value NetworkEntry(const KelvaronNetwork& network, bool ignored, uint32_t today) const;
  Json::Value LimitsJson(const std::string& guid) const;
  Json::Value RateLimitJson(const std::string& guid) const;
  bool IsEncrypted(const std::string& guid) const;
  void RearmPoll(uint32_t id, int delay_ms);
  bool AdvancedIspStatsEnabled() const;
  // The dish networks the poller should look at: IPv4 dish networks not
  // set to NEVER; with |fall_back_to_all| and test data, every IPv4 network
  // when there is no such network.
  std::vector<NetworkData> DishNetworkRecords(bool fall_back_to_all) const;
  // Whether the network's priority reads dish statistics.
  bool UsesDishStats(const std::string& guid) const;
  void EnsureStarlinkStats();
  void OnIspStatsPoll();
  void OnObstructionMapPoll();
  void MaybeTriggerStarlinkStats();
  void MaybeTriggerStarlinkObstructionMaps();
  void ResetDishFailures(const std::string& guid);

  NetworkMonitorPlatform platform_;

  // Update machinery.
  rtc::Thread* owner_thread_ = nullptr;
  rtc::Thread* pause_thread_ = nullptr;
  bool first_update_sent_ = false;
  bool started_ = false;
  bool update_queued_ = false;
  int repeat_scans_ = 0;
  bool notifier_registered_ = false;
  bool handle_connected_ = false;

  // Scan settings.
  uint32_t ignored_types_ = kDefaultIgnoredTypes;
  bool ipv4_enabled_ = true;
  bool ipv6_enabled_ = true;
  std::string tun_adapter_guid_;
  uint8_t hotspot_state_ = 0;
  bool hotspot_absent_ = true;
  // Scan caches of Wi-Fi adapters, by guid; never trimmed.
  std::map<std::string, AddressList> wifi_addresses_;
  std::map<std::string, WifiDetails> wifi_details_;

  JsonEventLogger* event_logger_ = nullptr;
  uint16_t next_network_id_ = 1;

  // Network lists.
  NetworkList networks_;
  NetworkList share_networks_;
  std::map<std::string, std::shared_ptr<KelvaronNetwork>> network_map_;

  // Tables by guid.
  std::map<std::string, int> priorities_;
  std::map<std::string, RateLimits> rate_limits_;
  std::map<std::string, int> type_overrides_;
  std::map<std::string, std::string> display_names_;
  std::map<std::string, AttemptFailures> failures_;
  uint32_t next_failure_generation_ = 1;
  std::map<std::string, std::set<rtc::IPAddress>> known_addresses_;
  std::map<std::string, RemovedNetwork> removed_networks_;
  std::map<std::string, std::pair<int, int>> directional_modes_;
  NetworkUsageCache usage_cache_{&platform_.records};
  // Wi-Fi details given by the user's apps, by adapter guid or "*".
  std::map<std::string, std::string> ssids_;
  std::map<std::string, std::string> bssids_;

  // Defaults and preferences.
  bool preferred_changed_ = false;
  bool automatic_priority_ = false;
  bool pending_dynamic_priority_ = false;
  std::string preferred_default_network_;
  std::string speed_testing_interface_;
  int sleep_level_ = 0;
  bool stats_ui_active_ = false;
  int64_t sleep_level_time_ = 0;

  // Cached documents.
  Json::Value cached_networks_{Json::objectValue};
  Json::Value cached_dynamic_data_;
  // One network as other threads see it: copied on the main thread, so a
  // reader never touches a network object the scan is changing.
  struct NetworkCopy {
    std::string guid;
    std::string name;
    rtc::IPAddress best;
    NetworkDetails details;
  };
  // What GetRequestNetworks, GetNetworkDetails and GetNetworkIp hand out,
  // rebuilt on the main thread.
  mutable std::mutex request_lock_;
  std::vector<RequestNetwork> request_networks_;
  std::vector<NetworkCopy> live_copies_;
  std::vector<NetworkCopy> share_copies_;
  // Satellite dishes: the poller (made on first need), the poll rhythm's
  // inputs (monotonic ms) and the captures already reported, by guid.
  std::unique_ptr<StarlinkStats> starlink_stats_;
  int64_t isp_stats_fast_poll_deadline_ = 0;
  int64_t last_starlink_update_ = 0;
  int64_t last_obstruction_update_ = 0;
  int64_t obstruction_interest_deadline_ = 0;
  std::map<std::string, int64_t> obstruction_map_reports_;

  ConnectionSessionStats session_stats_;
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_KELVARONNETWORKMANAGER_H_
