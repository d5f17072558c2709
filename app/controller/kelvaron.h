#ifndef APP_CONTROLLER_KELVARON_H_
#define APP_CONTROLLER_KELVARON_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/connectreport.h"
#include "app/controller/controllermessages.h"
#include "app/controller/controllerparts.h"
#include "app/controller/messagedata.h"
#include "app/settings/settingssaver.h"
#include "app/stats/connectionstatshistory.h"
#include "base/jsoneventlogger.h"
#include "rtc/critical_section.h"
#include "rtc/location.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "webrtc/channel/serverinfo.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/netmon/usagelimit.h"

namespace rtc {
class Thread;
}

namespace proxyproto {
class ProxyController;
}  // namespace proxyproto

namespace kelvaron {

class KelvaronTransportChannel;
class KelvaronNetworkManager;
class LocationManager;
class PacketHandler;
class SettingsLock;
class SettingsLockDelegate;
class SettingsStore;
class StringBoolMessageData;
class TunManager;

// Delays in seconds of the login and connect retries (and of the feature
// flags' retry), indexed by their step counters, which stop at the last.
inline constexpr int kLoginConnectTimeouts[] = {0, 10, 30, 30, 30, 30, 30, 30, 30, 30, 60, 120, 300, 600, 1800};
inline constexpr int kLoginConnectTimeoutCount = 15;

// The session states, in the order the rules compare them.
enum KelvaronState : int32_t {
  LOGGED_OUT = 0,
  LOGGING_IN = 1,
  LOGGED_IN = 2,
  AUTO_CONNECTING = 3,
  CONNECTING = 4,
  DISCONNECTING = 5,
  CONNECTED = 6,
  OVERLIMIT = 7,
  MAX = 8,
};

// The error codes of the service's error reports.
enum ErrorType : int32_t {
  OK_NO_ERROR = 0,
  NETWORK_ERROR = 1,
  SERVER_ERROR = 2,
  CREDENTIAL_ERROR = 3,
  DIRECTORY_ERROR = 4,
  ACCOUNT_ERROR = 5,
  RATELIMITED_ERROR = 6,
  TOKEN_EXPIRED_ERROR = 7,
  VPN_ADAPTER_ERROR = 8,
  SERVER_REGION = 9,
  DEVICE_LIMIT = 10,
  LOCK_TEAM = 11,
  LOCK_ACCOUNT = 12,
  INVALID_ARGUMENT = 13,
};

// A network that went over its data limit, kept until the user handles it
// so that a newly opened networks view shows it again.
struct OverlimitNotice {
  std::string guid;
  std::string name;
  int adapter_type = 0;
  uint32_t overlimit_rate = 0;
  UsageLimit usage;
};

const char* ErrorTypeName(int code);
const char* StateName(int state);

constexpr uint32_t kFirstControllerMessage = 300;
constexpr uint32_t kLastControllerMessage = 579;

// Encrypted key-value storage inside the settings document, for secrets
// other components keep. Any thread; each operation takes the settings
// store's lock.
class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The stored text, or empty when there is none or it cannot be opened.
  virtual std::string GetValue(const std::string& name) = 0;
  // False when the value could not be sealed; nothing is stored then.
  virtual bool SetValue(const std::string& name, const std::string& value) = 0;
  // The stored text parsed as a JSON object, else null.
  virtual Json::Value GetJson(const std::string& name) = 0;
  virtual bool SetJson(const std::string& name, const Json::Value& value) = 0;
};

// The session controller: the one object that owns the service's
// components, wires their signals, keeps the session state and handles the
// numbered messages every other thread posts to the main thread.
//
// Threads: constructed, initialised, run and deleted on the main thread;
// its messages and most signal handlers run there. Other threads reach it
// through PostToMainThread and the accessors marked "any thread", which
// take the controller lock (state_lock_) or the settings store's lock. Lock
// order: the controller lock before the settings lock, never the reverse.
class Kelvaron : public rtc::MessageHandler,
                 public sigslot::has_slots<>,
                 public SecureStorage,
                 public TransportChannelOwner {
 public:
  static constexpr char kVersion[] = "16.9.0";
  static constexpr char kBuildNumber[] = "13883";
  // The main thread's slow-task threshold, which switches its task
  // statistics on for the watchdog.
  static constexpr int kMainThreadSlowTaskMs = 50;
  // The fixed directory host that names the OAuth token entries when no
  // directory override is chosen.
  static constexpr char kDefaultDirectoryHost[] = "directory.kelvaron.net";
  static constexpr char kDevDirectoryHost[] = "directory-staging.kelvaron.net";
  static constexpr char kLocalOnlyAccountName[] = "local-only@kelvaron.local";
  static constexpr char kDefaultPingDestination[] = "9.9.9.9";
  static constexpr int kSettingsVersion = 5;
  static constexpr int kTrimPacketPoolsDelayMs = 1000;
  static constexpr int kKillswitchNoticeDelayMs = 6000;
  static constexpr int kKillswitchNoticeAfterUserDisconnectMs = 1000;
  static constexpr char kAcceptedPolicyAtInstall[] = "20200320";
  // The adapter's addresses where no server gives any.
  static constexpr char kDefaultTunIpv4[] = "10.202.0.2";
  static constexpr char kDefaultTunGateway[] = "10.202.0.1";
  static constexpr char kDefaultTunMask[] = "255.255.255.0";
  static constexpr char kDefaultTunIpv6[] = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002";

  // The process's controller: set once constructed, cleared by the
  // destructor, under pInstanceLock.
  static Kelvaron* pInstance;
  static std::mutex pInstanceLock;
  // pInstance, read under its lock: for work that runs later or on another
  // thread and must reach whichever controller exists then.
  static Kelvaron* Current();

  // Creates the controller in pInstance unless one exists (then logs and
  // keeps the existing one); returns pInstance.
  static Kelvaron* CreateInstance(const std::string& bind_address, uint16_t api_port, uint16_t share_port,
                                  ControllerParts parts = ControllerParts());

  // Must be constructed on the thread that becomes its main thread; starts
  // nothing.
  Kelvaron(const std::string& bind_address, uint16_t api_port, uint16_t share_port,
           ControllerParts parts = ControllerParts());
  ~Kelvaron() override;
  Kelvaron(const Kelvaron&) = delete;
  Kelvaron& operator=(const Kelvaron&) = delete;

  void Initialize();
  void OnMessage(rtc::Message* msg) override;

  // Any thread. Posts to the main thread for |handler| (the controller when
  // null), after |delay_ms| when it is 1 or more. The data is given up in
  // every case: without a controller it is deleted at once.
  static void PostToMainThread(const rtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                               rtc::MessageData* data, int delay_ms);
  // Any thread. Removes the queued messages of (|handler| or the
  // controller, |id|), delayed ones too, deleting their data.
  static void ClearMessages(rtc::MessageHandler* handler, uint32_t id);

  // ---- states (main thread) ----
  void UpdateCurrentState(KelvaronState state);
  void ReportCurrentState();
  KelvaronState state() const;

  // ---- identity and secure storage ----
  std::string GetValue(const std::string& name) override;
  bool SetValue(const std::string& name, const std::string& value) override;
  Json::Value GetJson(const std::string& name) override;
  bool SetJson(const std::string& name, const Json::Value& value) override;
  // Any thread.
  std::string GetDeviceUuid() override;
  std::string GetCredentialsDirectory();
  std::string GetOauthTokenKey();
  std::string GetOauthRefreshTokenKey();
  std::string GetReportingKey();
  bool HasLoginDetails();
  void SetAnalyticsData(const Json::Value& data, bool persist);
  Json::Value GetAnalyticsData();
  bool StoreOauthTokens(const std::string& token, const std::string& refresh_token);
  std::string GetDirectoryDomain();
  std::string GetDirectoryGatewayUri();
  void UpdateRemoteConfigEnabled();
  // Connects the remote configuration's results and starts its first
  // fetch; once the first network is up.
  void SetupRemoteConfig();
  // The members a fetch changed (null: none, or the last fetch is recent).
  void OnRemoteConfigFetched(const Json::Value& changes);
  bool remote_config_fetched() const { return remote_config_fetched_; }

  // ---- settings reports (main thread) ----
  void ReportPrivacySettings(bool immediate);
  void ReportDevSettings();
  void ReportNonVpnApps();
  void ReportLogSettings();
  void ReportFeatureFlags();
  void ReportVendorLocalSettings();
  void ReportVendorRemoteSettings();
  void ReportVendorUserData();
  void ReportDefaultKelvaronSettings();
  void ReportPellmoreSettings();
  void ReportNetworksharingSettings();
  void ReportConnectionSettings();
  void ReportServerSettings();
  void ReportSystemData();
  void ReportFirewallSettings();
  void ReportStreamingSettings();
  void ReportDirectorySettings();
  void ReportLoginParams();
  void ReportDscpSettings();
  // "report_settings_error"; nothing without a report writer.
  void ReportSettingsError(const std::string& setting, int type, const std::string& msg);

  // ---- statistics, status and usage data reports ----
  void ReportVersionData();
  Json::Value GetDeviceInfo();
  // Any thread.
  Json::Value GetReferrerData();
  void ReportReferrerData();
  // The stored sessions plus the running one, per subscribed period.
  void ReportSessionStats();
  // Any thread. The usage data document; |extra| members go to its top
  // level; |encrypt| seals "kelvaronData" with the reporting key.
  Json::Value BuildReportData(const Json::Value& extra, bool encrypt);
  void ReportRequestPostData();
  // "report_networks": the manager's networks merged by guid, with the
  // tunnel's connections on each.
  void ReportNetworks();
  void ReportOverlimitNetworks();
  void ReportHistoricConnectionStats(uint64_t since);
  void ReportDebugStats();
  void ClearStreamingStats();
  // The networks' usage changed: a networks report while the statistics
  // view is open (one queued at a time).
  void UpdateNetworkUsage();
  ConnectionStatsHistory& connection_stats() { return connection_stats_; }
  std::vector<OverlimitNotice>& overlimit_notices() { return overlimit_notices_; }
  // ---- network sharing ----
  // Any thread: copy the tunnel and post it to the main thread.
  void OnNetworkSharingClientTunnelOpened(const networksharing::ShareTunnelInfo& info);
  void OnNetworkSharingClientTunnelClosed(const networksharing::ShareTunnelInfo& info);
  // Tells network sharing who this device is (nothing while connecting is
  // not allowed).
  void UpdateShareUserData();
  // Collects a finished statistics period for the service.
  void OnSessionStatsPeriod(bool send_now);
  // Any thread: copies of what was collected for the service.
  Json::Value GetNetworkStatsReport();
  Json::Value GetTunnelStatsReport();
  // The service accepted the collected statistics.
  void OnNetStatsReported();
  // ---- account data ----
  // The service's user data as JSON text; |external| when a local client
  // or a later answer gave it rather than the login.
  void OnUserData(const std::string& text, bool external);
  void OnUserDataMerge(const std::string& text, bool external);
  // Converts user data into the account record and overlays it on
  // |target|; true when raw user data was converted.
  static bool BuildAccountingRecord(Json::Value& target, const Json::Value& source);
  static bool NormalizeAccountingRecord(Json::Value& record);
  // A "source" or "campaign" text as the reports carry it.
  static std::string SanitizeReferrerValue(const std::string& text, bool is_campaign);
  void UpdateAccountingData(Json::Value record, bool report, bool force);
  void RefreshAccountReports(bool report, bool force);
  // Adds the running tunnel's bytes and minutes; returns the byte total.
  uint64_t AddLiveUsage(Json::Value& record);
  void ReportAccountingData();
  const std::string& nag_message_name() const { return nag_message_name_; }
  // ---- the service's other answers (kelvaron_serviceresults.cc) ----
  // Main thread unless noted.
  void OnAccountDeletionResult(bool success, const std::string& message);
  void OnSuccessfulDirectoryUrl(const std::string& url);
  void OnVendorRemoteSettings(const Json::Value& settings);
  void OnBypassListDownloaded(const Json::Value& list);
  void OnSuppressedMessagesConfirmed(const Json::Value& ids);
  void OnDirectoryLocation(const Json::Value& location);
  void OnNagMessage(const std::string& name);
  void OnFeatureFlagsResult(const Json::Value& flags);
  // Any thread.
  void OnServerRequestActive();
  void OnLocationChanged(const Json::Value& location);
  int32_t feature_flags_retry_step() const { return feature_flags_retry_step_; }
  // ---- log reports ----
  // A saved log report that did not reach the service goes out again.
  void retryLogSubmission();
  void OnLogReportResult(int type, const std::string& message, const std::string& ticket_id);
  // (upload address, e-mail, message, archive path, report name): the
  // service API client uploads the archive and answers OnLogReportResult.
  sigslot::signal5<const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&>
      SignalSendLogReport;
  bool stats_ui_active() const { return stats_ui_active_; }
  const std::vector<int>& stats_periods() const { return stats_periods_; }
  // Collected statistics are due at the service (the service API client
  // sends them with its own requests).
  sigslot::signal0<> SignalSendNetStats;

  // ---- server allocation extras (any thread: the service API client's
  // request thread asks while the main thread may change the settings) ----
  // "[ip:]port/proto" of each valid forwarded port, last stored first.
  Json::Value GetRequestedForwardPorts();
  // "address/prefix" of each valid downstream subnet, last stored first.
  Json::Value GetRequestedSubnets();
  bool ShouldUseSocks5();
  // "80/tcp,5000-5010/udp": the residential proxy's ports the service allows.
  std::string GetSocks5Rules();
  bool IsResidentialProxyPortAllowed(const std::string& protocol, uint16_t port);

  // ---- speed tests (main thread) ----
  void OnSpeedtestReport(const Json::Value& result);
  void OnSpeedtestError(const std::string& text, int32_t type);
  void ReportSpeedtestResults();

  // ---- traffic rules (main thread) ----
  void ReportLocalproxySettings();
  void ReportTrafficRules();
  // Seeds the built-in streaming rules unless one of them is stored.
  void CreateDefaultStreamingRules();
  // Leaves out of the loaded settings' rule list each rule that fails the
  // checks rule text from a client gets, one log line each; returns how
  // many were left out. Under the settings store's lock.
  int RefuseUnsoundStoredRules();

  // ---- TransportChannelOwner ----
  JsonEventLogger* GetEventLogger() override { return &event_logger_; }
  // Any thread: the channel names its statistics after it.
  ServerInfo GetConnectedServer() override;
  std::optional<std::string> GetLocationCountryCode() override;
  // Ends the location object under location_lock_ (main thread).
  void ReleaseLocation();

  // ---- observers for tests and the components ----
  const std::string& bind_address() const { return bind_address_; }
  uint16_t api_port() const { return api_port_; }
  uint16_t share_port() const { return share_port_; }
  bool initialized() const { return initialized_; }
  bool should_auto_connect() const { return should_auto_connect_; }
  bool saved_login_present() const { return saved_login_present_; }
  ErrorType last_login_error() const { return last_login_error_; }
  int64_t session_start_time() const { return session_start_time_; }
  bool connection_tracking_enabled() const { return connection_tracking_enabled_; }
  bool exiting();
  rtc::Thread* main_thread() const { return main_thread_; }
  std::shared_ptr<KelvaronTransportChannel> channel() const { return channel_; }
  // The channel's network manager; null before Initialize.
  KelvaronNetworkManager* network_manager() const;
  std::shared_ptr<TunManager> GetTunManager() const { return tun_manager_; }
  const std::string& tun_ipv4() const { return tun_ipv4_; }

  // ---- tunnel, transport and network events (main thread) ----
  // The adapter's MTU: |requested|, 1280 for 0, or the jumbo size while
  // jumbo packets are on.
  void SetTunMtu(uint64_t requested);
  // "report_system_error" with the adapter's problem; empty when none.
  void ReportTunError();
  void OnDnsStuck();
  // "report_streaming_stats"; without |force| only while a stream runs or
  // just after it stopped.
  void CheckStreamingIssues(bool force);
  // A captive-portal check at once when exactly one network is usable.
  void PostCaptiveCheckIfSingleNetwork();
  // "report_cplogin_network": |override_guid|, else the network in
  // captive-portal sign-in, else none.
  void ReportCPLoginNetwork(const std::string& override_guid);
  // Any thread: the last connection report and the compact history of the
  // recent ones, oldest first.
  Json::Value GetConnectionStatsDocument() const;
  Json::Value GetConnectionStatsHistory() const;
  const std::map<std::string, bool>& captive_results() const { return captive_results_; }
  int32_t active_hotspot() const { return active_hotspot_; }
  bool plugged_in() const { return plugged_in_; }

 private:
  // Exit clean-up (message 326).
  void CleanupForExit();
  // Builds the messages of ids this issue handles; false: unknown.
  bool HandleMessage(rtc::Message* msg);
  // The messages of the connect road; false: not one of them. A handler
  // that keeps the message's data (to post it again) sets msg->pdata null.
  bool HandleConnectMessage(rtc::Message* msg);
  void HandleSetUuid();
  // Statistics and report messages; false: not one of them.
  bool HandleReportMessage(rtc::Message* msg);
  void HandleStatSubscribe(bool enable, const Json::Value& periods);
  // Status reports and network sharing requests; false: not one of them.
  bool HandleStatusReportMessage(rtc::Message* msg);
  void SendStreamingStats();
  bool HandleSharingMessage(rtc::Message* msg);
  void SetShareDisplayName(const std::string& name);
  void StoreShareSetting(const char* member, const Json::Value& value);
  void OnReportNetworkShare(const Json::Value& payload);
  void OnShareTunnelOpened(const networksharing::ShareTunnelInfo& info);
  // Hands the usable physical networks to network sharing.
  void UpdateNetworkSharingNetworks();
  void OnShareTunnelClosed(const networksharing::ShareTunnelInfo& info);
  // The network manager put a network lent by a host to sleep (or woke
  // it): the host pauses (or resumes) that tunnel.
  void OnShareTunnelPause(const std::string& network_id, bool pause);
  void SetReportingKey(const std::string& key);
  void SetReportInterval(uint32_t seconds);
  void ConnectReportSignals();
  bool HandleAccountMessage(rtc::Message* msg);
  bool HandleLogReportMessage(rtc::Message* msg);
  void SendLogReport(const std::string& email, const std::string& message, const std::string& archive,
                     const std::string& report_name);
  void EraseAllLogFiles();
  void UpdateUserKelvaronObject(const std::string& text, bool external, bool merge);
  void ArmUserDataRefresh();
  void resendNagMessages();
  void handleNagMessageFor(const std::string& type);
  void ConnectServiceResultSignals();
  // Message 541; false: not it.
  bool HandleServiceResultMessage(rtc::Message* msg);
  void SetAllowConnect();
  void AddUserMessageHandled(const std::string& id);
  void SetFacebookLiked();
  void HandleDoNotStoreCredentials(rtc::Message* msg);
  void Logout(bool clear_credentials);
  void ClearStoredCredentials();

  // ---- the connect road (main thread) ----
  // Login family.
  void HandleLogin(rtc::Message* msg);
  void HandleUserLogin(rtc::Message* msg);
  void HandleLogout(rtc::Message* msg);
  void doLogin(bool force);
  void OnDirectoryReceived(std::shared_ptr<Json::Value> directory);
  void OnDirectoryList();
  void OnLoginError(const LoginErrorRecord& error);
  int setupNextLoginConnect();
  void ResetPrivateServerSelection();
  bool IsLoginDuplicate(const LoginMessageData& login, bool compare_stored_marker);
  // Account requests, the automatic, local-only and activation-code
  // logins, the directory choice and URL-scheme links
  // (kelvaron_logins.cc); false: not one of their messages.
  bool HandleLoginMessage(rtc::Message* msg);
  void ConnectLoginSignals();
  void HandleAccountRequest(rtc::Message* msg);
  void HandleUpdateOauth(rtc::Message* msg);
  void HandleLoginAuto(rtc::Message* msg);
  void HandleLoginLocalOnly(rtc::Message* msg);
  void HandleRequestActivationCode(rtc::Message* msg);
  void HandleUrlScheme(rtc::Message* msg);
  void HandleAllowAutoAccount(rtc::Message* msg);
  // Logs out of a stable session before a new login (|what| names it in
  // the log); in CONNECTING and DISCONNECTING nothing.
  void LogoutBeforeLogin(const std::string& what, bool event_flag, bool clear_credentials);
  // The domain (|domain|) or gateway override becomes |value| unless it is
  // not |acceptable|; true when it changed.
  bool ChooseDirectory(bool domain, const std::string& value, bool acceptable, bool relogin);
  void updateDirectorySetting(bool relogin);
  void parseUrlScheme(const std::string& url);
  // Server choice.
  void HandleServerAutoConnect(rtc::Message* msg);
  void HandleAutoConnect(rtc::Message* msg);
  void doAutoConnect(std::string method, bool allow_while_auto_connecting, bool ignore_last);
  void OnAutoConnectSuccess(std::vector<Json::Value> servers);
  void OnAutoConnectFailure(int32_t type, const std::string& message);
  bool checkAutoConnectFallback();
  void HandleSetServerConnectBest(rtc::Message* msg);
  // Connecting.
  void HandleConnectRequest(rtc::Message* msg);
  void OnServerAllocated(const ServerAllocation& result);
  bool IsStaleAllocationAnswer(const std::string& server_id);
  void OnServerAllocationError(const AllocationError& error);
  void OnAllocationStarted();
  void ConnectToServer(const ServerAllocationData& data);
  void OnTransportChannelStateChange();
  void OnDisconnectMessage(int type);
  int AttachTunIfNeeded();
  void updateStateToConnected();
  void HandleSessionStartTimeout();
  // Disconnecting.
  void Disconnect(bool keep_state);
  bool doConnectRetry(int increment);
  void disconnectWithoutReconnect(const std::string& reason, const std::string& extended_reason);
  void addDisconnectEvent(const std::string& reason, bool force, const std::string& session_id,
                          const std::string& extended_reason);
  void HandleDisconnectEvents(rtc::Message* msg);
  // Session records and the session's other ends
  // (kelvaron_sessionrecords.cc); false: not one of their messages.
  bool HandleSessionRecordMessage(rtc::Message* msg);
  void checkForDisconnectEvent();
  void HandleResumeFromSleep(uint64_t gap_ms);
  void HandleTorrentDisconnect();
  void ConnectInProxyMode();
  void SetProxyModeServer();
  // The connect report of the current attempt (or of its proxy set-up),
  // with |server| or else the channel's server; nothing unless connection
  // tracking is on.
  void SendAttemptReport(const ServerInfo* server = nullptr);
  void SendProxyAttemptReport();
  // A connect refused before any step ran: the error-only report.
  void SendRefusalReport(int code);
  void SendConnectReport(ConnectReport report, const ServerInfo* server);
  void OnNetworksChanged();
  void OnGeoipLocationRequest();
  void OnGeoipComplete(const Json::Value& location);

  // ---- per-network requests and network events (kelvaron_networkrequests.cc) ----
  // false: not one of them.
  bool HandleNetworkMessage(rtc::Message* msg);
  void ConnectNetworkSignals();
  // Refuses a request for a network-share device the request does not
  // apply to; true when refused.
  bool RefusedForShareDevice(uint32_t id, int type_bits, int priority);
  void HandleNetworkRequest(uint32_t id, rtc::MessageData* data);
  void OnOverlimitMessage(const std::string& guid, const std::string& name, uint64_t rate, const UsageLimit& usage);
  void OnOverlimitChanged(const std::string& guid, bool over);
  void OnNewAdapterSignal(const std::string& guid, bool type_changed);
  void OnDynamicDataDue();
  void OnDynamicConnectionDataComplete(const Json::Value& data);
  void handleOverlimitMessageFor(const std::string& guid);
  void HandleNewAdapter(const std::string& guid, bool type_changed);
  void resendNewAdapterMessages();
  void handleNewAdapterMessageFor(const std::string& guid);

 public:
  // ---- logins of other kinds and the directory choice (main thread) ----
  // One attempt at the device's automatic account.
  void TryAutoAccount(bool force, bool report_unavailable);
  // Reads only the settings: not on a virtual machine, and not switched off
  // by the service's feature flags.
  static bool IsAutoAccountAllowed();
  void OnAccountCheckResult(int type, const std::string& message, const std::string& action);
  void OnAccountCreateResult(int type, const std::string& message, const std::string& action);
  void OnActivationCodeResult(const ActivationCodeResult& result);
  // True when the choice changed; |relogin| logs in again at once.
  bool SetDirectoryDomain(const std::string& domain, bool relogin);
  bool SetDirectoryGatewayUri(const std::string& uri, bool relogin);
  bool auto_account_armed() const { return auto_account_armed_; }
  bool local_only() const { return local_only_; }

 private:

 public:
  // Reports to the local API's clients.
  void ReportConnectedServer();
  void ReportLoginError(int type, const std::string& message);
  void ReportConnectError(int type, const std::string& message);
  // True when no network may carry a request; |reason| then names why.
  bool CheckNetworksForRequest(std::string* reason);
  Json::Value GetTunnelDnsServers();
  int32_t login_connect_timeout_step() const { return login_connect_timeout_step_; }
  const ConnectAttempt& connect_attempt() const { return connect_attempt_; }
  bool last_run_crashed() const { return last_run_crashed_; }
  const std::string& auto_connect_mode() const { return auto_connect_last_; }
  const std::vector<Json::Value>& candidate_servers() const { return candidate_servers_; }

 private:
  void SendReport(const char* name, const Json::Value& payload, bool debounced);

  // Allocation extras, speed tests, load balancer and developer requests
  // (kelvaron_extras.cc); false: not one.
  bool HandleExtrasMessage(rtc::Message* msg);
  void HandleStartSpeedtest(bool streaming, const std::string& guid);
  void HandlePellmoreSetting(uint32_t id, rtc::MessageData* data);
  void HandleDevMode(bool enabled);
  void ApplyPellmoreRoutingMode();
  // Satellite-dish requests (kelvaron_dish.cc); false: not one.
  bool HandleDishMessage(rtc::Message* msg);
  // The networks the local proxy and network sharing may use, and the
  // proxy's default network (kelvaron_proxynetworks.cc).
  void UpdateProxyNetworks();
  // The local proxy's configuration from the adapter's addresses and the
  // local proxy settings; the statistics run while it carries a session.
  void ApplyProxyConfig(proxyproto::ProxyController* proxy);
  void UpdateProxyNetworkList(proxyproto::ProxyController* proxy);
  void updateNetworkSharingNetworks();
  // Traffic rule sets (kelvaron_trafficrules.cc); false: not one.
  bool HandleTrafficRuleMessage(rtc::Message* msg);
  void ApplyTrafficRules(const Json::Value& changes);
  // The watch-list and bypass requests; settings lock held.
  void ChangeWatchlist(rtc::Message* msg);
  void ReportRuleGroup(const char* group, const char* prefix, const char* report);

  // Settings requests (kelvaron_settingsrequests.cc); false: not one.
  bool HandleSettingsRequest(rtc::Message* msg);
  SettingsLock* settings_lock();
  bool RefusedByLock(const rtc::Message& msg, const std::string& request, int type_bits);
  void HandlePlainSetting(uint32_t id, rtc::MessageData* data);
  void HandleEncryption(StringBoolMessageData* data);
  void HandleTcpCca(const std::string& text);
  void HandleKillswitch(bool on);
  void HandleDaemonLogSettings(const Json::Value& daemon);
  void HandleDnsServers(const Json::Value& list);
  void HandleVendorLocalSettings(const Json::Value& settings, bool merge);
  void HandleMaxRedundantSends(uint32_t requested);
  void HandlePacketPoolSize(const std::string& requested);
  void HandleFixedDelay(uint32_t delay);
  void HandleDriver(uint32_t requested);
  void HandleAcceptedPolicy(const std::string& policy);
  void HandlePolicyConfirmed();
  void HandleAllowConnect();
  void HandleLanguage(const std::string& language, const std::string& system_language);
  void HandleAppName(const std::string& name);

  // Settings at start.
  void loadSettings(bool* startup_login);
  void initializeSettings();
  bool applyDeviceRole(const std::string& role);
  void ApplyHeaderCompressionSetting();
  void ApplyDscpSettings();
  // The application blocker (kelvaron_appblocker.cc): wired at start, fed
  // the settings it reads, started per server and stopped at disconnect.
  void ConnectAppBlocker();
  void ApplyAppBlockerSettings();
  void StartAppBlockerForServer();
  void OnAppList(const Json::Value& list);
  void OnAppBlocked(const Json::Value& report, bool wasDynamic, bool forceDisconnect);
  void OnDomainWatchlistHit(const std::string& title);
  void ApplyStoredDirectoryCache();
  void MigrateListMembers(const char* group, const uint32_t ids[4]);

  // Secure storage without the checks of the public operations; the
  // caller holds the settings lock.
  std::string ReadSecret(const std::string& name);
  bool WriteSecret(const std::string& name, const std::string& value);

  void OnTunnelMtu(uint64_t mtu);
  // Tunnel, transport and network events (kelvaron_events.cc).
  void ConnectEventSignals();
  bool HandleEventMessage(rtc::Message* msg);
  void OnTunnelStateChanged();
  void OnActiveHotspot(uint8_t value, bool allowed);
  void HandleActiveHotspot(int32_t value, bool allowed);
  void HandleKillswitchNotice();
  void HandlePowerState(bool plugged_in);
  void HandleReportBatchingCount(int32_t count);
  void OnChannelStatsUpdate();
  void UpdateConnectionStats();
  void AppendTunnelStatsEntry(Json::Value* connections);
  void ScheduleCaptiveCheck();
  void OnNetworksChangedForTunnel();
  void OnCaptivityResults(const Json::Value& answer);
  void StartCaptivePortalLogin(const std::string& requested);
  void EndCaptivePortalLogin();
  void OnTunAdapterGuid(const std::string& guid);
  void OnLogStatistics();

  rtc::Thread* main_thread_ = nullptr;
  const std::string bind_address_;
  const uint16_t api_port_;
  const uint16_t share_port_;

  SettingsStore* const store_;
  std::unique_ptr<ApiEventWriter> api_;
  std::unique_ptr<LocalApiServer> api_server_;
  std::unique_ptr<ServiceApiClient> server_request_;
  std::unique_ptr<RemoteConfigClient> remote_config_;
  std::unique_ptr<StatisticsDatabase> database_;
  std::unique_ptr<NetworkSharing> sharing_;
  std::unique_ptr<SpeedTester> speedtest_;
  std::function<std::unique_ptr<NetworkMonitor>(KelvaronTransportChannel*)> network_monitor_factory_;
  std::unique_ptr<NetworkMonitor> network_monitor_;
  const bool start_watchdog_;
  std::unique_ptr<SettingsSaver> saver_;
  JsonEventLogger event_logger_;

  std::shared_ptr<KelvaronTransportChannel> channel_;
  std::shared_ptr<TunManager> tun_manager_;
  std::shared_ptr<PacketHandler> packet_handler_;
  std::unique_ptr<LocationManager> location_;
  // Made on first use by the settings requests.
  std::unique_ptr<SettingsLockDelegate> settings_lock_delegate_;
  std::unique_ptr<SettingsLock> settings_lock_;

  // Controller lock: the state, the exiting flag, the directory overrides,
  // the analytics data.
  //
  // Lock order: the settings store's lock (SettingsStore::GetLock) first,
  // this one after it, never the other way round. Both are taken from the
  // main thread and from others (the local API, the service API's workers,
  // the settings saver), so one order is what keeps them from waiting on
  // each other for good. Code holding this lock copies or sets the members
  // above and calls nothing that may take the settings lock (reports,
  // signals, the settings store); code that needs both takes the settings
  // lock first.
  mutable rtc::RecursiveCriticalSection state_lock_;
  // Guards location_ against its end for readers on other threads.
  std::mutex location_lock_;
  KelvaronState state_ = LOGGED_OUT;
  bool exiting_ = false;
  std::string directory_domain_;
  std::string directory_gateway_uri_;
  Json::Value analytics_data_{Json::objectValue};
  Json::Value referrer_data_;
  // What the service has not yet taken of the finished periods, and the
  // client's context and feedback that travel with the next one.
  Json::Value network_stats_{Json::arrayValue};
  Json::Value tunnel_stats_{Json::arrayValue};
  Json::Value ulp_context_;
  std::string feedback_text_;

  bool initialized_ = false;
  bool saved_login_present_ = false;
  bool should_auto_connect_ = true;
  bool login_retry_suppressed_ = false;
  bool user_requested_disconnect_ = false;
  bool killswitch_notice_sent_ = false;
  bool local_only_ = false;
  bool auto_account_armed_ = false;
  bool header_compression_allowed_ = true;
  bool connection_tracking_enabled_ = false;
  ErrorType last_login_error_ = OK_NO_ERROR;
  int32_t login_connect_timeout_step_ = 0;
  std::function<std::unique_ptr<AutoConnectClient>(LocationManager*)> auto_connect_factory_;
  std::unique_ptr<AutoConnectClient> auto_connect_;
  std::string auto_connect_last_ = "startup";
  std::vector<Json::Value> candidate_servers_;
  ConnectAttempt connect_attempt_;
  // The server the current connect asked to allocate; an answer for any
  // other is a late one of an abandoned request.
  Json::Value allocating_server_;
  // The previous run ended in the middle of a session without an orderly
  // stop.
  bool last_run_crashed_ = false;
  // Forced disconnects after a blocked application since the service
  // started; never reset.
  int32_t torrent_disconnect_count_ = 0;
  int64_t last_user_auto_connect_ = 0;
  int64_t last_user_login_ = 0;
  bool initial_login_pending_ = false;
  bool login_delayed_for_networks_ = false;
  int32_t feature_flags_retry_step_ = 0;
  std::string nag_message_;
  // The channel had usable connections since it was last started or reset.
  bool channel_has_been_connected_ = false;
  bool startup_networks_handled_ = false;
  bool remote_config_fetched_ = false;
  int64_t session_start_time_ = 0;
  int tun_adapter_problem_ = 0;
  bool stats_ui_active_ = false;
  // The current usage notice; "#" in front once the user handled it.
  std::string nag_message_name_;
  std::vector<int> stats_periods_{-1};
  // Networks over their data limit the user has not answered yet, oldest
  // first; one entry per notice, so one network may have several.
  std::vector<OverlimitNotice> overlimit_notices_;
  // New adapters the user has not answered yet, oldest first, one per guid.
  struct NewAdapterNotice {
    std::string guid;
    int type = 0;
  };
  std::vector<NewAdapterNotice> new_adapter_notices_;
  ConnectionStatsHistory connection_stats_;
  std::string tun_ipv4_, tun_gateway_ipv4_, tun_netmask_ipv4_, tun_ipv6_;
  // The hotspot probe's last answer (0 none, 1 hotspot, 2 old driver).
  int32_t active_hotspot_ = 0;
  bool plugged_in_ = false;
  // Whether streaming was active at the last check.
  bool streaming_active_ = true;
  int64_t last_connection_stats_time_ = 0;
  // The last captive-portal check's answer per network guid.
  std::map<std::string, bool> captive_results_;
};

// "16.9.0.13883".
std::string GetFullVersion();
// "Kelvaron/<full version> (Linux)".
std::string BuildUserAgent();
// DNS servers as the user may give them: non-empty texts that are
// DNS-over-HTTPS addresses or IPv4/IPv6 addresses, in order.
Json::Value SanitizeDnsAddresses(const Json::Value& list);
// "staging" while the development directory is in use, else "production".
// Any thread.
std::string GetEnvironmentName();
int PairRequestBehaviorFromString(const std::string& word);
int AutoPairBehaviorFromString(const std::string& word);
// Any thread: how many usage reports go out together.
int32_t GetReportBatchingCount();

}  // namespace kelvaron

#endif  // APP_CONTROLLER_KELVARON_H_
