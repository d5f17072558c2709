#ifndef APP_CONTROLLER_CONTROLLERPARTS_H_
#define APP_CONTROLLER_CONTROLLERPARTS_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/serviceapi/autoconnect.h"
#include "app/serviceapi/serverrequest.h"
#include "app/serviceapi/ulpreport.h"
#include "app/stats/sharerecords.h"
#include "rtc/ip_address.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"

#include "app/api/apireportwriter.h"
#include "rtc/sigslot.h"
#include "tun/tunmanager.h"
#include "webrtc/netmon/networkmonitorplatform.h"

class WebsocketServer;

namespace kelvaron {

class KelvaronTransportChannel;
class LocationManager;
class SecureStorage;

// The components the session controller talks to through a narrow
// interface of its own: each is one small class whose real implementation
// belongs to another part of the service. Until that part is wired in, the
// controller runs with the null implementation below it, which does nothing
// and answers "nothing there"; tests give recording or scripted ones.

// The local API's report writer: sends ["name", payload] to every client.
// Main thread.
class ApiEventWriter : public ApiReportWriter {
 public:
  virtual ~ApiEventWriter() = default;
  // Registers the request handlers of the local API.
  virtual void RegisterHandlers() {}
  // Queues the event for every client at once.
  virtual void QueueEvent(const std::string& name, const Json::Value& payload) = 0;
  // The newest payload of |name| goes out once 100 ms have passed since the
  // last one; earlier ones still waiting are replaced.
  virtual void DebounceEvent(const std::string& name, const Json::Value& payload) = 0;
  // A debounce timer of |name| ran out (the controller's MSG_DEBOUNCED_EVENT).
  virtual void SendDebouncedEvent(const std::string& name) {}
};

// The local API server: its thread, its protection switch.
class LocalApiServer {
 public:
  virtual ~LocalApiServer() = default;
  virtual void SetApiProtection(bool enabled) {}
  virtual bool Start() { return true; }
  virtual void Stop() {}
  // The server the watchdog watches; null when there is none.
  virtual WebsocketServer* server() { return nullptr; }
};

// A failed login (directory request) as the service API client reports it.
struct LoginErrorRecord {
  int32_t type = 0;  // an ErrorType
  std::string message;
  std::string user;
  ErrorBehaviorHints hints;
};

// The service API client: holds the account's credentials and runs the
// requests to the service on threads of its own. Its results come back on
// the main thread through the signals below (the allocation-started signal
// on its request thread).
class ServiceApiClient {
 public:
  virtual ~ServiceApiClient() = default;
  // Asks for the server directory with the credentials held; a fresh one
  // unless |force| is false and the cached one is recent. Answers with
  // SignalDirectoryList or SignalLoginError.
  virtual void RequestDirectoryList(bool force) {}
  // A directory request is on its way.
  virtual bool IsDirectoryRequestPending() { return false; }
  virtual bool IsCachedDirectoryEmpty() { return true; }
  // Raises the directory signals again with the cached directory.
  virtual void EmitDirectoryList() {}
  virtual void SetCachedDirectory(std::shared_ptr<Json::Value> directory) {}
  // Answers with SignalServerAllocated or SignalServerAllocationError
  // (before it returns when it cannot even ask).
  virtual void AllocateServer(const Json::Value& server) {}
  virtual bool HasToken() { return false; }
  virtual void ClearCredentials() {}
  virtual void ClearConnectionHandles(bool now) {}
  // Sends what waits to be reported; |send_logout| also tells the service
  // the user is leaving.
  virtual void RunDeferredReports(bool send_logout) {}
  virtual void RequestFeatureFlags() {}
  virtual std::string GetCurrentServerId() { return GetCurrentServer().get("id", "").asString(); }
  virtual bool IsTorrentAllowed() { return GetCurrentServer().get("torrent", "").asString() == "yes"; }
  virtual bool IsPrivateAllowed() { return GetCurrentServer().get("private", "").asString() == "yes"; }

  // The directory as it arrived, then the notice that the login succeeded.
  sigslot::signal<std::shared_ptr<Json::Value>> SignalDirectoryReceived;
  sigslot::signal<> SignalDirectoryList;
  sigslot::signal<const LoginErrorRecord&> SignalLoginError;
  sigslot::signal<const ServerAllocation&> SignalServerAllocated;
  sigslot::signal<const AllocationError&> SignalServerAllocationError;
  sigslot::signal<> SignalAllocationStarted;

  virtual void Start() {}
  virtual void Stop() {}
  virtual void SetSessionUuid(const std::string& uuid) {}
  virtual void SetEmail(const std::string& email) {}
  // The client keeps one of token and password: setting either clears the
  // other.
  virtual void SetToken(const std::string& token) {}
  virtual void SetPassword(const std::string& password) {}
  virtual void SetDevMode(bool enabled) {}
  // The server the client would allocate first; "id" empty when none.
  virtual Json::Value GetCurrentServer() { return Json::Value(Json::objectValue); }
  virtual void SetCurrentServer(const Json::Value& server) {}
  virtual void ClearActivationCodeRequest() {}

  // Reports to the service; each goes out later on the client's report
  // thread. The disconnect events recorded since the last reported one.
  virtual void SendDisconnectEventReports() {}
  // The controller's collected network and tunnel statistics; accepted
  // ones are announced with SignalNetStatsReported.
  virtual void NotifyNetStats() {}
  // How one connect attempt went.
  virtual void SendUlpClientConnectsRequest(const UlpClientConnectsData& data) {}
  // Uploads the log archive at |path| to |url|; the outcome comes back as
  // SignalLogReportResult (result code, error text, support ticket).
  virtual void SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                             const std::string& path, const std::string& file_name) {}
  sigslot::signal0<> SignalNetStatsReported;
  sigslot::signal3<int, const std::string&, const std::string&> SignalLogReportResult;

  // Checks the networks without a working tunnel connection (only
  // |network_id| when given) for a captive portal; the answer comes with
  // SignalCaptivityResults, an empty array when nothing was to be checked.
  virtual void CheckForCaptivePortal(KelvaronTransportChannel* channel, const std::string& network_id) {}
  // Main thread: {"captive", "not_captive", "errored"} lists of guids.
  sigslot::signal<const Json::Value&> SignalCaptivityResults;
  // Asks the service where the networks' public addresses are, sending the
  // tunnel's per-connection statistics along. Answers with
  // SignalGeoipComplete (the user's location, null when unknown) and
  // SignalDynamicConnectionData (local address text to {"publicIp", "type",
  // "isp", "countryCode"}). Without a service there is no location.
  virtual void RequestGeoipLocation(const Json::Value& connection_stats) { SignalGeoipComplete(Json::Value()); }
  sigslot::signal<const Json::Value&> SignalGeoipComplete;
  sigslot::signal<const Json::Value&> SignalDynamicConnectionData;
  // Account requests, activation codes and the directory choice. Account
  // results come as (type, message key or service text, next action);
  // check, create and link may log in by posting MSG_LOGIN themselves.
  virtual void AccountCheck(const std::string& name, int automatic) {}
  virtual void AccountCreate(const std::string& email, const std::string& password, int automatic) {}
  virtual void AccountLink(const std::string& email, const std::string& password, int create_first) {}
  virtual void RequestActivationCode(const std::string& device_uuid) {}
  virtual void RequestActivationCodeCheck(const std::string& device_uuid, const std::string& code) {}
  virtual void ClearCachedDirectory() {}
  // Asks the service to delete the account; answers with
  // SignalAccountDeletionResult.
  virtual void AccountDelete() {}
  // Tells the service the user shared a like.
  virtual void SendShareFacebookLike() {}
  sigslot::signal<int, const std::string&, const std::string&> SignalAccountCheckResult;
  sigslot::signal<int, const std::string&, const std::string&> SignalAccountCreateResult;
  sigslot::signal<const ActivationCodeResult&> SignalActivationCode;

  // The service's other answers, main thread unless noted. Feature flags:
  // an object, null when the request failed or gave nothing.
  sigslot::signal<const Json::Value&> SignalFeatureFlagsResult;
  sigslot::signal<bool, const std::string&> SignalAccountDeletionResult;
  // The directory address that answered last.
  sigslot::signal<const std::string&> SignalSuccessfulDirectoryUrl;
  sigslot::signal<const Json::Value&> SignalVendorRemoteSettings;
  // The remote bypass list with its "url".
  sigslot::signal<const Json::Value&> SignalBypassListDownloaded;
  // The dismissed notice ids the service accepted.
  sigslot::signal<const Json::Value&> SignalSuppressedMessagesConfirmed;
  // Where the login answer places the user.
  sigslot::signal<const Json::Value&> SignalDirectoryLocation;
  // The login answer's usage notice: "usage100" or "expired".
  sigslot::signal<const std::string&> SignalNagMessage;
  // The login answer's application list, for the application blocker.
  sigslot::signal<const Json::Value&> SignalAppList;
  // On the thread that queued the request, once it is queued.
  sigslot::signal<> SignalServerRequestActive;
  // Downloads |base| + "/api/v3/applications"; answers with
  // SignalBypassListDownloaded.
  virtual void DownloadBypassRemoteList(const std::string& base) {}
};

// Server choice: ranks the directory's servers for a connect method and
// answers with the controller's messages 373 (ranked servers) or 374
// (failure).
class AutoConnectClient {
 public:
  virtual ~AutoConnectClient() = default;
  // |exact|: |method| names one server. |excluded_id|: a server to leave
  // out. While a run is in progress a second one starts only on |restart|.
  virtual void Run(const std::string& method, bool exact, bool restart, const std::string& excluded_id) = 0;
  // Ends the running tests early and ranks what they measured.
  virtual void ShortCircuit() {}
  // Ends the running run; it reports a failure without an error type.
  virtual void Cancel(bool quiet) {}
  virtual void SetDirectory(std::shared_ptr<Json::Value> directory) {}
  // A geo-IP look-up ended: a run waiting for the user's location goes on.
  virtual void OnGeoipCompleted() {}
  // Runs the server tests of a run's candidates (message 440) away from
  // the main thread; the result comes back as message 373 or 374.
  virtual void RunServerTests(std::unique_ptr<AutoConnectMessageData> job) {}
};

// The remote configuration: a JSON document fetched periodically over
// HTTPS and cached in secure storage.
class RemoteConfigClient {
 public:
  virtual ~RemoteConfigClient() = default;
  virtual void Init(SecureStorage* storage) {}
  virtual void SetDefaults(const Json::Value& directory_defaults, bool prefer_cached) {}
  virtual void SetEnabled(bool enabled) {}
  virtual void Stop() {}
  // Fetches unless the last fetch is recent (|force| fetches anyway).
  virtual void Fetch(bool force) {}
  // Makes the last fetched document the one readers see.
  virtual void Activate() {}
  // Any thread: the active document's member |key|, else the default's,
  // else null.
  virtual Json::Value GetValue(const std::string& key) { return Json::Value(); }

  // Main thread. The members a completed fetch changed (a removed member
  // as null); null when nothing changed or the fetch was skipped as recent.
  sigslot::signal1<const Json::Value&> SignalFetched;
  // Main thread. Every retry failed.
  sigslot::signal0<> SignalFetchFailed;
};

// The statistics database: what the controller's start-up asks of it.
class StatisticsDatabase {
 public:
  virtual ~StatisticsDatabase() = default;
  // The highest session id recorded; 0 when none.
  virtual uint64_t GetMostRecentSessionId() { return 0; }
  // Why a session ended; an empty id names the current session, which
  // keeps a reason it already has.
  virtual void SetDisconnectReason(const std::string& session_id, const std::string& reason,
                                   const std::string& extended_reason) {}
  // {"sessionUUID", "disconnectReason", "extendedDisconnectReason",
  // "sessionLength", "sessionEnd"} of the session |session_id|, or of the
  // newest ended one when empty; null when there is no database.
  virtual Json::Value GetDisconnectInfo(const std::string& session_id) { return Json::Value(); }
  // The newest |count| stored speed-test results, oldest first.
  virtual Json::Value GetSpeedtestResults(uint16_t count) { return Json::Value(Json::arrayValue); }
  virtual void AddSpeedtestResult(const Json::Value& result) {}
};

// Throughput tests through the tunnel, one at a time on a thread of their
// own; results and errors come back on the main thread.
class SpeedTester {
 public:
  virtual ~SpeedTester() = default;
  virtual void SetNumStreams(uint32_t streams) {}
  // |streaming|: the streaming test instead of the speed test.
  virtual void StartTest(bool streaming) {}
  virtual void CancelTest() {}
  virtual bool IsRunning() { return false; }
  // 0 none, 1 speed test, 2 streaming test.
  virtual int32_t GetRunningTestType() { return 0; }

  sigslot::signal1<const Json::Value&> SignalResult;
  // (message key or text, test type).
  sigslot::signal2<const std::string&, int32_t> SignalError;
};

// The network monitor's counts as the controller needs them.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // Networks that are up and may carry the tunnel.
  virtual int CountActiveNetworks() { return 0; }
  virtual void StopUpdating() {}
};

// Network sharing between devices, as far as start-up configures it.
class NetworkSharing {
 public:
  virtual ~NetworkSharing() = default;
  virtual void SetSecureStorage(SecureStorage* storage) {}
  // Where the share controller's own reports go.
  virtual void SetReportWriter(ApiEventWriter* writer) {}
  virtual void SetClientEnabled(bool enabled) {}
  virtual void SetPairRequestBehavior(int behavior) {}
  virtual void SetAutoPairBehavior(int behavior) {}
  virtual void SetAlwaysOnDiscovery(bool enabled) {}
  virtual void SetTunnelAddress(const std::string& address) {}
  // The configured display name, else the computer's host name.
  virtual std::string GetDisplayName(const std::string& configured);

  // The requests of the local API; the share controller sends the reports
  // that answer them itself. |delayed| discovery replaces a pending run by
  // one a second later; otherwise a run starts at once.
  virtual void Discover(bool delayed) {}
  virtual void ReportSharesAvailable() {}
  virtual void ReportDiscovery() {}
  virtual void ConnectWithConnectCode(const std::string& code) {}
  virtual void ReconnectToPeer(const std::string& uuid) {}
  virtual void SetPeerReconnect(const std::string& uuid, bool allow) {}
  virtual void SetPeerAllowAsHost(const std::string& uuid, bool allow) {}
  virtual void UnpairPeer(const std::string& uuid) {}
  virtual void RequestPair(const std::string& uuid) {}
  virtual void AllowPair(const std::string& uuid, bool allow) {}
  // A share a peer offers; |source| 1 is one found by discovery.
  virtual void OnNetworkShareAvailable(const networksharing::NetworkShareData& share, int source,
                                       const NetworkData& network) {}
  // Who this device is; a new directory drops the paired peers.
  virtual void OnUserDataChanged(const networksharing::NetworkShareInfo& info) {}
  // The usable physical networks, at every change.
  virtual void OnNetworksChanged(const std::vector<NetworkData>& networks) {}
  // The tunnels hosts lend now, for a connect that starts after they came.
  virtual std::vector<networksharing::ShareTunnelInfo> GetActiveShareTunnels() { return {}; }
  // The display name a paired peer is stored under; empty when none.
  virtual std::string PeerDisplayName(const std::string& peer_id) { return std::string(); }
  // The availability summary ("rukAdvertisingHost", ...) into |json|.
  virtual void AddAvailabilityToJson(Json::Value* json) {}
  virtual void UpdateAvailability() {}
  // Asks the host lending the network |network_id| ("peer uuid/tunnel id")
  // to pause its tunnel (or to resume it).
  virtual void PauseShareTunnel(const std::string& network_id, bool pause) {}

  // A client share tunnel opened or closed; raised on the share
  // controller's own thread.
  sigslot::signal1<const networksharing::ShareTunnelInfo&> SignalClientTunnelOpened;
  sigslot::signal1<const networksharing::ShareTunnelInfo&> SignalClientTunnelClosed;
};

// Everything the controller's constructor builds that a test may replace.
// A null member gets the null implementation; a null |network_monitor|
// factory gets one that counts no networks.
struct ControllerParts {
  std::unique_ptr<ApiEventWriter> api;
  std::unique_ptr<LocalApiServer> api_server;
  std::unique_ptr<ServiceApiClient> server_request;
  // Made by Initialize once the user's location is kept; none: the
  // controller has no server choice and refuses connects.
  std::function<std::unique_ptr<AutoConnectClient>(LocationManager*)> auto_connect;
  std::unique_ptr<RemoteConfigClient> remote_config;
  std::unique_ptr<StatisticsDatabase> database;
  std::unique_ptr<NetworkSharing> sharing;
  std::unique_ptr<SpeedTester> speedtest;
  std::function<std::unique_ptr<NetworkMonitor>(KelvaronTransportChannel*)> network_monitor;
  // What the channel's network manager scans and keeps its records in; a
  // default-made one scans nothing.
  NetworkMonitorPlatform network_platform;
  // The host's tables and devices for the virtual adapter; the system's
  // when left empty.
  TunManager::Platform tun_platform;
  // Whether Initialize starts the watchdog once the main loop runs. Tests
  // that drive a fake clock from the main thread keep it off: it would take
  // every jump of the clock for a stalled main thread.
  bool start_watchdog = true;
};

}  // namespace kelvaron

#endif  // APP_CONTROLLER_CONTROLLERPARTS_H_
