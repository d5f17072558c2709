#ifndef APP_SERVICEAPI_SERVERREQUEST_H_
#define APP_SERVICEAPI_SERVERREQUEST_H_

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/serviceapi/ulpreport.h"
#include "rtc/critical_section.h"
#include "rtc/ip_address.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "urlfetcher/requestnetwork.h"
#include "webrtc/channel/serverinfo.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

class AutoConnect;
class AutoConnectMessageData;
class BodyDataProvider;
class IpBank;
class KelvaronTransportChannel;
class URLFetcher;
class DeferredReportStore;
class URLRequest;

// What the service's answer tells the controller to do about a failure.
struct ErrorBehaviorHints {
  bool noFallback = false;
  bool noRetry = false;
  bool triggerLogout = false;
  bool extraRetryDelay = false;
  bool clearSavedCredentials = false;

  bool operator==(const ErrorBehaviorHints&) const = default;
};

// A failed request on its way to the main thread (login and allocation
// errors).
class RequestErrorMessageData : public rtc::MessageData {
 public:
  RequestErrorMessageData(int code, std::string message, int http_status, int fetch_result,
                          ErrorBehaviorHints hints)
      : code(code), message(std::move(message)), http_status(http_status), fetch_result(fetch_result), hints(hints) {}
  int code;
  std::string message;
  int http_status;
  int fetch_result;
  ErrorBehaviorHints hints;
  // Set when the failure ends an allocation that was already marked as
  // running (a token check that refused it), so the mark is lifted too.
  bool ends_allocation = false;
};

// The networks a request may leave by.
class RequestNetworksMessageData : public rtc::MessageData {
 public:
  explicit RequestNetworksMessageData(std::vector<RequestNetwork> networks) : networks(std::move(networks)) {}
  std::vector<RequestNetwork> networks;
};

// A directory request: repeated once (retried set) after a token refresh.
class DirectoryRequestMessageData : public RequestNetworksMessageData {
 public:
  DirectoryRequestMessageData(std::vector<RequestNetwork> networks, bool retried)
      : RequestNetworksMessageData(std::move(networks)), retried(retried) {}
  bool retried;
};

// An allocation request: the server entry, the networks and whether it is
// the one repeat after a token refresh.
class NetworksJsonMessageData : public RequestNetworksMessageData {
 public:
  NetworksJsonMessageData(Json::Value entry, std::vector<RequestNetwork> networks, int retried)
      : RequestNetworksMessageData(std::move(networks)), entry(std::move(entry)), retried(retried) {}
  Json::Value entry;
  int retried;
};

// An activation-code request: the networks and the device UUID.
class NetworksStringMessageData : public RequestNetworksMessageData {
 public:
  NetworksStringMessageData(std::vector<RequestNetwork> networks, std::string text)
      : RequestNetworksMessageData(std::move(networks)), text(std::move(text)) {}
  std::string text;
};

// An account link (|flag|: create the account first) or create (|flag|:
// the device's automatic account). The password is a secret: never logged.
class AccountCredentialsMessageData : public RequestNetworksMessageData {
 public:
  AccountCredentialsMessageData(std::vector<RequestNetwork> networks, std::string email, std::string password,
                                int flag)
      : RequestNetworksMessageData(std::move(networks)),
        email(std::move(email)),
        password(std::move(password)),
        flag(flag) {}
  std::string email;
  std::string password;
  int flag;
};

// An account check of |name|; |automatic| for the device's own account.
class AccountCheckMessageData : public RequestNetworksMessageData {
 public:
  AccountCheckMessageData(std::vector<RequestNetwork> networks, std::string name, int automatic)
      : RequestNetworksMessageData(std::move(networks)), name(std::move(name)), automatic(automatic) {}
  std::string name;
  int automatic;
};

// A captive-portal check of these networks; |retry| marks the one repeat.
class CaptiveCheckMessageData : public RequestNetworksMessageData {
 public:
  CaptiveCheckMessageData(std::vector<RequestNetwork> networks, bool retry)
      : RequestNetworksMessageData(std::move(networks)), retry(retry) {}
  bool retry;
};

// A report to the directory. Reports taken at logout carry the credentials
// of that moment, so clearing them afterwards does not stop the report.
// The credentials are secrets: never logged.
class ReportMessageData : public RequestNetworksMessageData {
 public:
  ReportMessageData(std::vector<RequestNetwork> networks, bool logout_initiated)
      : RequestNetworksMessageData(std::move(networks)), logout_initiated(logout_initiated) {}
  ReportMessageData(const ReportMessageData& other)
      : RequestNetworksMessageData(other.networks),
        logout_initiated(other.logout_initiated),
        report(other.report),
        email(other.email),
        password(other.password),
        token(other.token),
        stored_key(other.stored_key) {}
  bool logout_initiated;
  // Null until a deferred report stores its prepared body here.
  Json::Value report;
  std::string email;
  std::string password;
  std::string token;
  // Where a deferred report is kept until the service answered it; 0 when
  // it is not kept.
  uint64_t stored_key = 0;
};

// A report waiting on the main thread to go out as message |id| on the
// reports thread.
class DeferredReportMessageData : public rtc::MessageData {
 public:
  DeferredReportMessageData(uint32_t id, std::unique_ptr<ReportMessageData> report)
      : id(id), report(std::move(report)) {}
  uint32_t id;
  std::unique_ptr<ReportMessageData> report;
};

// A user's log archive on its way to support.
class LogReportRequestMessageData : public RequestNetworksMessageData {
 public:
  LogReportRequestMessageData(std::vector<RequestNetwork> networks, std::string url, std::string email,
                              std::string message, std::string path, std::string file_name)
      : RequestNetworksMessageData(std::move(networks)),
        url(std::move(url)),
        email(std::move(email)),
        message(std::move(message)),
        path(std::move(path)),
        file_name(std::move(file_name)) {}
  std::string url;
  std::string email;
  std::string message;
  std::string path;
  std::string file_name;
};

// The outcome of a log report: a session error code, the service's error
// text and the support ticket.
class IntStringPairMessageData : public rtc::MessageData {
 public:
  IntStringPairMessageData(int code, std::string error, std::string ticket)
      : code(code), error(std::move(error)), ticket(std::move(ticket)) {}
  int code;
  std::string error;
  std::string ticket;
};

// What a server set up for this client: where to connect over UDP, TCP and
// websockets, the tunnel interface's addresses and the server token the
// transport presents. The token is a secret: never logged.
struct ServerAllocation {
  std::vector<rtc::SocketAddress> udp_v4;
  std::vector<rtc::SocketAddress> udp_v6;
  std::vector<rtc::SocketAddress> tcp_v4;
  std::vector<rtc::SocketAddress> tcp_v6;
  std::vector<rtc::SocketAddress> websocket_v4;
  std::vector<rtc::SocketAddress> websocket_v6;
  // Nil when the answer gave none.
  rtc::IPAddress tunnel_ipv6;
  rtc::IPAddress tunnel_ipv4;
  rtc::IPAddress tunnel_ipv4_gateway;
  rtc::IPAddress tunnel_ipv4_mask;
  std::string token;
  // The directory "id" of the server this answers for, so that an answer
  // to an abandoned request is not taken for the current one.
  std::string server_id;
};

// Why an allocation failed, for the controller. The fetch result and HTTP
// status are filled by the controller itself where it knows them.
struct AllocationError {
  ServerInfo server;
  int code = 0;
  std::string message;
  bool has_fetch_result = false;
  int fetch_result = 0;
  bool has_http_status = false;
  int http_status = 0;
  ErrorBehaviorHints hints;
};

// The outcome of an activation-code request: the code and the address the
// user confirms it at, or an error (code 1 no answer or no network, 2 an
// answer without a usable code) with its text.
struct ActivationCodeResult {
  std::string code;
  std::string url;
  int error_code = 0;
  std::string error_text;
};

// What the client needs of the session controller. Every operation may be
// called on any of the client's threads. A client without one runs as if
// no controller existed: no overrides, no body decoration, no refresh.
class ServerRequestHost {
 public:
  virtual ~ServerRequestHost() = default;
  // Adds the client-data object to every JSON body; null for none.
  virtual BodyDataProvider* GetBodyDataProvider() { return nullptr; }
  // The directory overrides set through the local API; "" when none.
  virtual std::string GetDirectoryGatewayUri() { return std::string(); }
  virtual std::string GetDirectoryDomain() { return std::string(); }
  // The service's version text ("16.9.0").
  virtual std::string GetVersion() = 0;
  virtual std::string GetDeviceUuid() = 0;
  // Secure storage, encrypted at rest.
  virtual std::string GetSecureValue(const std::string& name) = 0;
  virtual bool SetSecureValue(const std::string& name, const std::string& value) = 0;
  // The storage name of the refresh token for the current directory.
  virtual std::string GetOauthRefreshTokenKey() = 0;
  // Stores a new token pair and, once saved, hands the login token back to
  // the client (ServerRequest::SetToken). False when it could not store.
  virtual bool StoreOauthTokens(const std::string& token, const std::string& refresh_token) = 0;
  // An activation code was confirmed: log in with these tokens.
  virtual void OnActivationLogin(const std::string& refresh_token, const std::string& token) = 0;
  // An account check, create or link made these credentials usable: log
  // in with them (the controller's MSG_LOGIN).
  virtual void OnAccountLogin(const std::string& user, const std::string& password, bool is_auto_account) {}
  // Members an account create adds to its body where it has none of its own.
  virtual Json::Value GetReferrerData() { return Json::Value(); }
  // What a private server is asked to forward and route.
  virtual Json::Value GetRequestedForwardPorts() { return Json::Value(Json::arrayValue); }
  virtual Json::Value GetRequestedSubnets() { return Json::Value(Json::arrayValue); }
  virtual bool ShouldUseSocks5() { return false; }
  virtual std::string GetSocks5Rules() { return std::string(); }
  // The statistics collected for the service (JSON arrays) and the key
  // that seals them in the report; null and "" when there are none.
  virtual Json::Value GetNetworkStatsReport() { return Json::Value(); }
  virtual Json::Value GetTunnelStatsReport() { return Json::Value(); }
  virtual std::string GetReportingKey() { return std::string(); }
};

// The service's client of the service's HTTPS API: login and directory,
// activation codes, token refresh and server allocation. The controller
// creates one on its main thread, calls the public operations there and
// listens to the signals, which are emitted there too (except where noted).
// Each request runs to its end on the client's own threads "web-req-0"
// (login road) and "web-req-1" (reports), and its result comes back to the
// main thread as a message to this object.
//
// Wiring: give the constructor the controller's ServerRequestHost, point
// SetNetworkManager at the network monitor's request networks and
// SetRemoteConfigReader at the remote configuration, then Start once the
// user agent is set. ServerRequestClient (serverrequestclient.h) wraps it
// as the controller's ServiceApiClient.
class ServerRequest : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  // Messages handled on the worker threads.
  enum WorkerMessage : uint32_t {
    MSG_CLEAR_BACKUP_IPS = 119,
    MSG_ACTIVATION_CHECK = 126,
    MSG_DIRECTORY_REQUEST = 201,
    MSG_ALLOCATE_REQUEST = 202,
    MSG_THREAD_CREATED = 300,
    MSG_RESET_CONNECTION_HANDLES = 301,
    MSG_ACTIVATION_CODE_REQUEST = 305,
    MSG_FACEBOOK_LIKE = 208,
    MSG_USER_MESSAGE_HANDLED = 209,
    MSG_NET_STATS_REPORT = 207,
    MSG_ACCEPTED_POLICY = 210,
    MSG_DISCONNECT_EVENTS_REPORT = 213,
    MSG_LOGOUT_REPORT = 214,
    MSG_GEOIP_REQUEST = 211,
    MSG_CRASH_DUMP_UPLOAD = 215,
    MSG_LOG_REPORT_REQUEST = 308,
    MSG_FEATURE_FLAGS_REQUEST = 307,
    MSG_CAPTIVE_CHECK = 212,
    MSG_BYPASS_LIST_REQUEST = 216,
    MSG_ACCOUNT_LINK_REQUEST = 204,
    MSG_ACCOUNT_CHECK_REQUEST = 205,
    MSG_ACCOUNT_CREATE_REQUEST = 206,
    MSG_ACCOUNT_DELETION_REQUEST = 303,
    MSG_CLIENT_CONNECTS_QUEUE = 309,
  };
  // Messages handled on the main thread.
  enum MainMessage : uint32_t {
    MSG_DIRECTORY = 100,
    MSG_LOGIN_ERROR = 101,
    MSG_ALLOCATION = 102,
    MSG_ALLOCATION_ERROR = 103,
    MSG_USER_DATA = 105,
    MSG_ALLOCATION_USER_DATA = 106,
    MSG_USER_LOCATION = 111,
    MSG_NET_STATS_REPORTED = 113,
    MSG_APP_LIST = 112,
    MSG_SUCCESSFUL_DIRECTORY_URL = 114,
    MSG_TEAM_SETTINGS = 117,
    MSG_VENDOR_SETTINGS = 118,
    MSG_ACCOUNT_NOTICE = 120,
    MSG_ACTIVATION_CODE = 123,
    MSG_CAPTIVITY_RESULTS = 116,
    MSG_GEOIP_RESULT = 115,
    MSG_LOG_REPORT_RESULT = 125,
    MSG_DYNAMIC_CONNECTION_DATA = 121,
    MSG_FEATURE_FLAGS = 124,
    MSG_DEFERRED_REPORT = 302,
    MSG_USER_MESSAGES_HANDLED = 389,
    MSG_BYPASS_REMOTE_LIST = 122,
    MSG_ACCOUNT_CREATE_RESULT = 109,
    MSG_ACCOUNT_CHECK_RESULT = 110,
    MSG_ACCOUNT_DELETION_RESULT = 304,
  };

  // Directory entries older than this are fetched again.
  static constexpr int64_t kDirectoryCacheMaxAgeSeconds = 899;
  // A login token that expires within this is refreshed before use.
  static constexpr int64_t kTokenRefreshMarginSeconds = 300;
  // A request refused for its token waits this long after a refresh before
  // it is repeated.
  static constexpr int kRetryAfterRefreshMs = 3100;
  static constexpr int kBackupIpResetMs = 40000;
  static constexpr int kConnectionHandleResetDelayMs = 10000;
  static constexpr int kActivationPollMs = 10000;
  static constexpr int kActivationResumeMs = 500;
  static constexpr char kConnectionAttemptHeader[] = "X-Tessarwind-Connection-Attempt-GUID";
  static constexpr char kAutoAccountDomainSuffix[] = "@auto.kelvaron.net";

  // Reads one value of the remote configuration ("directory_urls",
  // "directory_url", "directory_ips"); null when it has none.
  using RemoteConfigReader = std::function<Json::Value(const std::string& key)>;

  // The thread that constructs the client is its main thread. |host| may be
  // null and must outlive the client.
  explicit ServerRequest(ServerRequestHost* host = nullptr);
  ~ServerRequest() override;
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  // Signals, main thread unless noted.
  sigslot::signal1<std::shared_ptr<Json::Value>> SignalDirectoryCache;
  sigslot::signal2<const std::string&, bool> SignalUserData;
  sigslot::signal2<const std::string&, bool> SignalAllocationUserData;
  // On "web-req-0", when an allocation request starts.
  sigslot::signal0<> SignalAllocationStarted;
  sigslot::signal1<const Json::Value&> SignalUserMessagesHandled;
  // The allocation lives only for the call: receivers copy what they keep.
  sigslot::signal1<ServerAllocation*> SignalServerAllocated;
  sigslot::signal1<const AllocationError&> SignalAllocationError;
  sigslot::signal4<int, const std::string&, const std::string&, const ErrorBehaviorHints&> SignalLoginError;
  sigslot::signal0<> SignalDirectoryList;
  sigslot::signal2<bool, const std::string&> SignalAccountDeletionResult;
  sigslot::signal3<int, const std::string&, const std::string&> SignalAccountCheckResult;
  sigslot::signal3<int, const std::string&, const std::string&> SignalAccountCreateResult;
  sigslot::signal1<const Json::Value&> SignalUserLocation;
  sigslot::signal0<> SignalNetStatsReported;
  // On the caller's thread, after a request was queued.
  sigslot::signal0<> SignalServerRequestActive;
  sigslot::signal1<const std::string&> SignalSuccessfulDirectoryUrl;
  sigslot::signal1<const Json::Value&> SignalGeoipComplete;
  sigslot::signal1<const Json::Value&> SignalDynamicConnectionDataComplete;
  sigslot::signal1<const Json::Value&> SignalCaptivityResults;
  sigslot::signal1<const std::string&> SignalAccountNotice;
  sigslot::signal1<const ActivationCodeResult*> SignalActivationCode;
  sigslot::signal1<const Json::Value&> SignalFeatureFlagsResult;
  sigslot::signal1<const Json::Value&> SignalTeamSettings;
  sigslot::signal1<const Json::Value&> SignalVendorSettings;
  sigslot::signal1<const Json::Value&> SignalBypassRemoteList;
  sigslot::signal3<int, const std::string&, const std::string&> SignalLogReportResult;
  // The application list of the login answer, for the application blocker.
  sigslot::signal1<const Json::Value&> SignalAppList;

  // ---- start and stop (main thread) ----
  void Start();
  void Stop();
  void ClearConnectionHandles(bool immediate);
  void OnMessage(rtc::Message* msg) override;

  // ---- wiring ----
  // Where the requests learn their networks; process-wide, not owned.
  static void SetNetworkManager(RequestNetworkSource* source);
  void SetRemoteConfigReader(RemoteConfigReader reader, std::function<bool()> enabled = nullptr);

  // ---- credentials and cached data (any thread) ----
  void SetEmail(const std::string& email);
  std::string GetEmail();
  // Setting the password clears the token and the reverse.
  void SetPassword(const std::string& password);
  void SetToken(const std::string& token);
  bool HasToken();
  void SetCachedDirectory(std::shared_ptr<Json::Value> directory);
  void ClearCachedDirectory();
  bool IsCachedDirectoryEmpty();
  void EmitDirectoryList();
  void SetCurrentServer(const Json::Value& entry);
  Json::Value GetCurrentServer();
  std::string GetCurrentServerId();
  bool IsTorrentAllowed();
  bool IsPrivateAllowed();
  void SetSessionUuid(const std::string& uuid);
  void SetDevMode(bool enabled);
  void ClearPendingRequests();
  void ClearActivationCodeRequest();
  void ClearCredentials();
  static std::string BuildAutoAccountName(const std::string& device_id);

  // ---- the login road (main thread) ----
  void RequestDirectoryList(bool force);
  void AllocateServer(const Json::Value& entry);
  void RequestActivationCode(const std::string& device_uuid);
  void RequestActivationCodeCheck(const std::string& device_uuid, const std::string& code);
  // Hands a run's candidates to the server tests on "web-req-0", with the
  // networks they may leave by. Takes |data|: it is freed when the client
  // is stopped or there is nothing to run the tests.
  void RunAutoConnect(std::shared_ptr<AutoConnect> auto_connect, AutoConnectMessageData* data);

  // ---- account operations (main thread) ----
  // Result types of check, create and link.
  static constexpr int kAccountResultDone = 0;
  static constexpr int kAccountResultNoAnswer = 1;
  static constexpr int kAccountResultServiceError = 2;
  static constexpr int kAccountResultUserMustAct = 3;
  // The password a create sends to take over an account the name already
  // has with the maker's other products.
  static constexpr char kReuseAccountPassword[] = "PRB_ZAPVMHUR";
  // The app name whose automatic account carries it in its password.
  static constexpr char kAutoAccountPasswordAppName[] = "kelvaron";
  // Moves the current account to |email| and |password|, creating that
  // account first when |create_first|. Answers with
  // SignalAccountCreateResult.
  void AccountLink(const std::string& email, const std::string& password, int create_first);
  // Asks what |name| must do next; |automatic|: the device's own account,
  // created when missing and logged into. Answers with
  // SignalAccountCheckResult (or, for an automatic account that was
  // created, SignalAccountCreateResult).
  void AccountCheck(const std::string& name, int automatic);
  // Also called on "web-req-0" by the check.
  void AccountCreate(const std::string& email, const std::string& password, int automatic);
  void AccountDelete();

  // ---- notifications and reports (main thread) ----
  // Controller messages posted when the directory took a notification.
  static constexpr uint32_t kControllerFacebookLiked = 391;
  static constexpr uint32_t kControllerPolicyAccepted = 426;
  // A report taken at logout goes out this long after it.
  static constexpr int kDeferredReportMs = 5000;
  void SendShareFacebookLike();
  void SendUserMessageHandled(const Json::Value& ids);
  void ReportAcceptedPolicy(const std::string& policy_date);
  // Takes the reports that belong to the ending login, with its
  // credentials, and sends them a little later.
  void RunDeferredReports(bool include_logout_report);
  // The stored disconnect events not yet reported, a little later.
  void SendDisconnectEventReports();
  // The controller's collected statistics, a little later; an accepted
  // report raises SignalNetStatsReported.
  void NotifyNetStats();
  // Queues one connect attempt's report; queued reports go out in order.
  void SendUlpClientConnectsRequest(const UlpClientConnectsData& data);
  // Queued client-connects reports go out this long after the last one
  // was queued.
  static constexpr int kClientConnectsDelayMs = 1000;
  // While the service cannot be reached, the newest ones are kept.
  static constexpr size_t kMaxPendingClientConnects = 100;
  // Appends |value| as one line of compact JSON to the day's debug log of
  // reports in the temporary-data folder (development mode).
  void AppendUlpDebugLog(const Json::Value& value);
  // The captured credentials go on |fetcher|; a stored body is sent as it
  // stands. True when the data holds no stored body.
  bool ApplyReportCredentials(URLFetcher* fetcher, const ReportMessageData* data);
  // Letters, digits and -_.!~*'() stay, a space becomes "+", every other
  // byte "%XX".
  static std::string EscapeForPath(const std::string& text);

  // ---- geo-IP location and feature flags (main thread) ----
  // |connection_stats|: the transport channel's connection statistics.
  void RequestGeoipLocation(const Json::Value& connection_stats);
  void RequestFeatureFlags();

  // ---- crash dumps and log reports (main thread) ----
  // Sends the dumps in the crash folder to the crash-reporting address of
  // the feature flags and deletes what was sent.
  void SendBreakpad();
  // Result codes of a log report.
  static constexpr int kLogReportOk = 0;
  static constexpr int kLogReportNetworkError = 1;
  static constexpr int kLogReportServerError = 2;
  static constexpr int kLogReportDirectoryError = 4;
  static constexpr int kLogReportRateLimited = 6;
  static constexpr int kLogReportInvalidArgument = 13;
  // Sends the log file at |path| (sent as |file_name| when given) with the
  // user's e-mail and message to |url|; the outcome comes back as
  // SignalLogReportResult. Only files in the log or crash folder can be
  // sent: anything else is refused as an invalid argument.
  void SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                     const std::string& path, const std::string& file_name);

  // ---- captive portals and the bypass list ----
  // Probes, over every usable network without a live tunnel connection
  // (or only |network_id| when given), whether it sits behind a captive
  // portal. |channel| may be null (no connections known).
  void CheckForCaptivePortal(KelvaronTransportChannel* channel, const std::string& network_id);
  // The same with the channel's connection statistics (a JSON array of
  // {"guid", "cnnct"} objects) already read.
  void CheckForCaptivePortal(const Json::Value& connection_stats, const std::string& network_id);
  void ReportNoCaptiveNetworksResult();
  bool IsCaptiveCheckRunning();
  static std::string MakeBypassListUrl(const std::string& base);
  void DownloadBypassRemoteList(const std::string& base);
  // The plain-HTTP address that answers 204 on an open network.
  static constexpr char kDefaultCaptiveProbeUrl[] = "http://connectivitycheck.gstatic.com/generate_204";
  static constexpr int kCaptiveRetryMs = 5000;
  // Tests point the probe at their own listener; "" restores the default.
  static void SetCaptiveProbeUrlForTesting(const std::string& url);
  rtc::Thread* captive_thread() const { return captive_thread_.get(); }

  // ---- directory hosts and server entries ----
  std::string GetGatewayUri();
  int GetDirectoryHostCount();
  std::string GetDirectoryHost(int index);
  std::string GetDirectoryUrl(int index);
  std::string GetDirectoryIpv4(int index);
  std::string GetDirectoryIpv6(int index);
  bool UsesDefaultDirectory();
  std::string GetImageTag(bool private_server);
  static bool IsSelfHostedServer(const Json::Value& entry);
  static bool IsPrivateServer(const Json::Value& entry);
  static std::string GetServerPublicIp(const Json::Value& entry, int family, size_t start);
  static std::string GetDirectoryHostName(const Json::Value& entry);
  static int GetServerApiPort(const Json::Value& entry);
  static std::string GetServerApiBaseUrl(const Json::Value& entry);
  // Keeps the servers that take clients, without the members that change
  // from one directory to the next; spaces in city names become "_".
  static void FilterServerList(Json::Value* servers);

  // ---- the error model ----
  static void ParseErrorBehavior(const Json::Value& answer, ErrorBehaviorHints* hints, int* code);
  static std::string GetErrorText(const Json::Value& answer, const std::string& default_text);
  static void MakeRequestErrorJson(const std::string& request_type, URLRequest* fetcher,
                                   const std::string& user_message);

  // ---- request set-up, for the request bodies and tests ----
  enum Method { METHOD_DEFAULT = 0, METHOD_POST = 1, METHOD_PUT = 2 };
  enum AuthMode { AUTH_MODE_NONE = 0, AUTH_MODE_SERVICE = 1, AUTH_MODE_ACCOUNT = 2 };
  URLFetcher* CreateFetcher();
  // Ends a fetcher made by CreateFetcher.
  void RemoveFetcher(URLFetcher* fetcher);
  void SetupRequest(URLRequest* fetcher, const std::string& path, const std::string& name, const Json::Value* body,
                    const RequestNetworksMessageData* data, int method, const std::string& user, int auth_mode,
                    bool short_mode);
  void SetupServerRequest(URLRequest* fetcher, const Json::Value& entry, const std::string& path,
                          const std::string& name, const Json::Value* body, const RequestNetworksMessageData* data,
                          int method, const std::string& user, int auth_mode, bool short_mode);
  void SetAuthorization(URLRequest* fetcher, int auth_mode);

  // ---- token refresh (on the request thread) ----
  bool CheckTokenExpiry(const RequestNetworksMessageData* data, int* code, std::string* message,
                        ErrorBehaviorHints* hints);
  bool RunRefreshOAuthTokenRequest(const RequestNetworksMessageData* data, int* code, std::string* message,
                                   ErrorBehaviorHints* hints);
  // The "exp" of a login token's payload; false when it has none.
  static bool ReadTokenExpiry(const std::string& token, int64_t* exp);

  // ---- observers for tests ----
  rtc::Thread* request_thread() const { return web_req_0_.get(); }
  rtc::Thread* report_thread() const { return web_req_1_.get(); }
  bool directory_request_in_progress();
  bool allocation_in_progress();
  int directory_index();
  bool stopped() const { return stopped_; }
  // Seconds since 1970 of the system clock; tests replace it.
  static void SetClockForTesting(std::function<int64_t()> now_seconds);

 private:
  void CreateRequestThread(std::unique_ptr<rtc::Thread>* slot, const char* name);
  void PostToMain(uint32_t id, rtc::MessageData* data, int delay_ms = 0);
  // Posts |data| to |thread| unless stopped; the data is freed otherwise.
  bool PostToWorker(rtc::Thread* thread, uint32_t id, rtc::MessageData* data, int delay_ms = 0);
  std::vector<RequestNetwork> GetRequestNetworks();
  void AddDirectoryPins(URLRequest* fetcher, int index);
  void IpShuffleCallback(URLRequest* fetcher);
  void ClearPendingRequestsLocked();
  int64_t NowSeconds() const;

  void RunDirectoryRequest(DirectoryRequestMessageData* data);
  void RunAllocateRequest(NetworksJsonMessageData* data);
  void RunActivationCodeRequest(NetworksStringMessageData* data);
  void RunActivationCodeCheckRequest(const std::string& device_uuid, const std::string& code);
  void RestoreActivationCodeRequest();
  void RunCaptivePortalCheckRequest(CaptiveCheckMessageData* data);
  void RunGeoipLocationRequest(NetworksJsonMessageData* data);
  void RunFeatureFlagsRequest(RequestNetworksMessageData* data);
  void RunLogReportRequest(LogReportRequestMessageData* data);
  void RunCrashDumpUploadRequest(RequestNetworksMessageData* data);
  void RunNotifyShareFacebookLike();
  void RunNotifyUserMessageHandled(const Json::Value& ids);
  void RunNotifyAcceptedPolicy(const std::string& policy_date);
  void RunLogoutRequest(ReportMessageData* data);
  void RunDisconnectEventRequest(ReportMessageData* data);
  void RunNetStatReportRequest(ReportMessageData* data);
  // Sends the queued client-connects reports one after the other while
  // the service answers them.
  void RunClientConnectsQueue(RequestNetworksMessageData* data);
  // True when the service answered the report for good.
  bool RunUlpClientConnectsRequest(const UlpClientConnectsData& record, const RequestNetworksMessageData* data);
  // |body| in the report envelope of the body decorator; as it stands
  // without one.
  Json::Value Decorate(const Json::Value& body, bool encrypt);
  // Copies the held credentials into a report taken at logout.
  void CaptureCredentials(ReportMessageData* data);
  // A kept deferred report was answered for good: it is not sent again
  // after a restart. Kept while there was no answer, a rate limit or a
  // server error.
  void FinishStoredReport(const ReportMessageData* data, URLFetcher* fetcher);
  // Sends, after the usual deferral, the reports an earlier run kept.
  void RestoreDeferredReports();
  // Queues |data| for message |id| on "web-req-1" after the deferral time.
  void DeferReport(uint32_t id, const ReportMessageData& data);
  void RunBypassRemoteListRequest(NetworksStringMessageData* data);
  void RunAccountLinkRequest(AccountCredentialsMessageData* data);
  void RunAccountCheckRequest(AccountCheckMessageData* data);
  // True exactly when the service answered 200; the result goes to the
  // main thread only when |report| (failures always).
  bool RunAccountCreateRequest(AccountCredentialsMessageData* data, bool report);
  void RunAccountDeletionRequest();
  void PostAccountResult(uint32_t id, int type, const std::string& message, const std::string& action);
  void StopCaptivePortalThread();
  // Schedules the one chain of activation checks: any check already queued
  // is replaced.
  void ScheduleActivationCheck(const std::string& device_uuid, const std::string& code, int delay_ms);
  bool IsActivationCodeMonitored(const std::string& code);
  void AddDeviceFields(Json::Value* body, const std::string& device_uuid);
  // Refreshes the token and re-posts |id| with |retried_copy| after the
  // delay; false (and |retried_copy| freed) when it declines.
  bool RetryAfterRefresh(bool already_retried, uint32_t id, rtc::MessageData* retried_copy,
                         const RequestNetworksMessageData* data, URLFetcher* fetcher, int* code,
                         std::string* message, ErrorBehaviorHints* hints);
  Json::Value RemoteConfigValue(const std::string& key);
  bool RemoteConfigEnabled();

  ServerRequestHost* const host_;
  rtc::Thread* const main_thread_;
  // Backup addresses picked for the content-delivery network.
  std::unique_ptr<IpBank> ip_bank_;

  std::string email_;
  std::string password_;
  std::string token_;
  int64_t directory_cache_time_ = 0;
  std::shared_ptr<Json::Value> cached_directory_;
  Json::Value current_server_;

  std::unique_ptr<rtc::Thread> web_req_0_;
  std::unique_ptr<rtc::Thread> web_req_1_;
  // Exists only while a captive-portal check is pending.
  std::unique_ptr<rtc::Thread> captive_thread_;
  rtc::RecursiveCriticalSection captive_lock_;
  bool captive_check_running_ = false;
  // Set while the captive thread is being stopped: a check it takes off its
  // queue meanwhile does not start.
  bool captive_stopping_ = false;

  std::set<URLFetcher*> running_fetchers_;
  // Touched on "web-req-1" only.
  std::deque<UlpClientConnectsData> pending_client_connects_;
  std::unique_ptr<DeferredReportStore> deferred_store_;
  bool directory_request_in_progress_ = false;
  bool allocation_in_progress_ = false;
  int directory_index_ = 0;

  rtc::RecursiveCriticalSection request_lock_;
  rtc::RecursiveCriticalSection fetchers_lock_;
  rtc::RecursiveCriticalSection activation_lock_;

  std::string session_uuid_;
  std::atomic<bool> dev_mode_{false};
  std::atomic<bool> stopped_{false};

  bool activation_monitoring_ = false;
  std::string activation_uuid_;
  std::string activation_code_;
  std::string activation_url_;

  RemoteConfigReader remote_config_reader_;
  std::function<bool()> remote_config_enabled_;
};

}  // namespace kelvaron

#endif  // APP_SERVICEAPI_SERVERREQUEST_H_
