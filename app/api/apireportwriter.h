#ifndef APP_API_APIREPORTWRITER_H_
#define APP_API_APIREPORTWRITER_H_

#include <json/json.h>

#include <cstdint>
#include <string>

#include "rtc/critical_section.h"

namespace kelvaron {

struct UsageLimit;

// ["name",payload] as the local API writes every message: compact, object
// members in name order, one line feed at the end.
std::string FormatApiEvent(const std::string& name, const Json::Value& payload);

// A server of the directory as the clients see it. Flags travel only when
// the directory says "yes"; |details| adds the addresses and long name.
Json::Value ServerToJson(const Json::Value& server, bool details);

// The local API's reports, by name and payload. Each writer builds the
// payload and hands it to QueueEvent (at once) or DebounceEvent (settings
// and network reports: once, 100 ms after the last of a burst). Every
// report goes to every client; a client knows the answer to its request
// by the report's name.
//
// The writers run on the controller's main thread; the nag and system-error
// memories are guarded by their own lock, so another thread may write too.
class ApiReportWriter {
 public:
  virtual ~ApiReportWriter() = default;
  virtual void QueueEvent(const std::string& name, const Json::Value& payload) = 0;
  virtual void DebounceEvent(const std::string& name, const Json::Value& payload) = 0;

  // ---- session, servers and account ----
  // |testing_speed| counts only while connected.
  void ReportCurrentState(int state, const std::string& session_id, bool pending_attempt, bool should_auto_connect,
                          int testing_speed);
  void ReportLoginError(int type, const std::string& msg);
  void ReportConnectError(int type, const std::string& msg);
  void ReportSystemError(const std::string& msg);
  // |servers| null or not an array: an empty list.
  void ReportDirectory(const Json::Value* servers);
  void ReportConnectedServer(const Json::Value& server);
  void ReportUserLocation(const Json::Value& location);
  void ReportSuccessfulDirectoryUrl(const std::string& url);
  void ReportDirectorySettings(const std::string& domain, const std::string& gateway_uri);
  void ReportLoginParams(const Json::Value& params);
  void ReportAccountCheckResult(int type, const std::string& msg, const std::string& create_type);
  void ReportAccountCreateResult(int type, const std::string& msg, const std::string& create_type);
  void ReportAccountDeletionResult(bool success, const std::string& msg);
  void ReportActivationCode(int type, const std::string& msg, const std::string& code, const std::string& url);
  void ReportLogResult(int type, const std::string& msg, const std::string& ticket_id);
  void ReportSettingsError(const std::string& setting, int type, const std::string& msg);
  void ReportNewAdapterDetected(const std::string& guid, int adapter_type);
  void NotifyOverlimit(const std::string& guid, const std::string& name, int adapter_type, uint32_t overlimit_rate,
                       const UsageLimit& usage);
  // The same nag type goes out at most once every two seconds.
  void ReportNag(const std::string& type, const Json::Value& accounting);
  void ReportTorrentUse(const Json::Value& details, bool was_dynamic, bool force_disconnect);
  void ReportNonVpnApps(const Json::Value& apps);
  void ReportCaptiveNetworks(const Json::Value& networks);
  void ReportCploginNetwork(bool enabled, const std::string& network);
  void ReportLocalproxyDomainwatchlistHit(const std::string& title);
  void ReportVendorUserData(const std::string& text);
  void NotifyKillswitch();
  void ReportDefaultKelvaronSettingsDone();

  // ---- statistics and data, at once ----
  void ReportConnectionStats(const Json::Value& stats);
  // Samples oldest first, each with "time": those after |since|, and the
  // newest in any case.
  void ReportHistoricConnectionStats(const Json::Value& samples, uint64_t since);
  void ReportDebugStats(const Json::Value& stats);
  void ReportSessionStats(const Json::Value& stats);
  void ReportStreamingStats(const Json::Value& stats);
  void ReportSpeedtestResults(const Json::Value& results);
  void ReportIspActions(const std::string& guid, const Json::Value& actions);
  void ReportAccountingData(const Json::Value& data);
  void ReportVersionData(const Json::Value& data);
  void ReportSystemData(const Json::Value& data);
  void ReportReferrerData(const Json::Value& data);
  void ReportRequestPostData(const Json::Value& data);
  void ReportFeatureFlags(const Json::Value& flags);
  void ReportDisconnectReason(const Json::Value& reason);

  // ---- settings: debounced ----
  void ReportNetworks(const Json::Value& networks);
  void ReportServerSettings(const Json::Value& settings);
  void ReportDevSettings(const Json::Value& settings);
  void ReportLogSettings(const Json::Value& settings);
  void ReportConnectionSettings(const Json::Value& settings);
  // At once when it answers a change of the API protection: the client that
  // switched it must learn before the server's checks change.
  void ReportPrivacySettings(const Json::Value& settings, bool immediately);
  void ReportDscpSettings(const Json::Value& settings);
  void ReportTrafficRules(const Json::Value& rules);
  void ReportLocalproxySettings(const Json::Value& settings);
  void ReportFirewallSettings(const Json::Value& settings);
  void ReportStreamingSettings(const Json::Value& settings);

  // ---- settings: at once ----
  void ReportDefaultKelvaronSettings(const Json::Value& settings);
  void ReportVendorRemoteSettings(const Json::Value& settings);
  void ReportVendorLocalSettings(const Json::Value& settings);
  void ReportNetworksharingSettings(const Json::Value& settings);
  void ReportPellmoreSettings(const Json::Value& settings);

  static constexpr int64_t kNagRepeatNs = 2000000000;

 private:
  void QueueOneMember(const char* report, const char* member, const Json::Value& value);

  rtc::RecursiveCriticalSection memory_lock_;
  std::string last_nag_type_;        // guarded by memory_lock_
  int64_t last_nag_time_ns_ = 0;     // guarded by memory_lock_
  std::string last_system_error_ = "none";  // guarded by memory_lock_
};

}  // namespace kelvaron

#endif  // APP_API_APIREPORTWRITER_H_
