/*
 * Talks to the service's directory and its servers over HTTP on two worker threads and reports
 * outcomes as signals. A public call checks its preconditions on the caller's thread and posts a
 * message to a worker; OnMessage there runs the matching blocking Run method, which posts its
 * result to the main thread, where OnMessage raises the signal and lowers the in-progress mark.
 * Credentials, the cached directory and those marks are shared under request_lock_, activation
 * state under activation_lock_, live fetchers under fetchers_lock_. Start must run before requests
 * can be queued, and after Stop nothing more is taken on.
 */
#include "app/serviceapi/serverrequest.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/serviceapi/autoconnect.h"
#include "app/serviceapi/deferredreports.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/systemdata.h"
#include "base/timeutils.h"
#include "rtc/base64.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "urlfetcher/dohcache.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

constexpr char kNoCreds[] = "{{SERVERREQ.NOCREDS}}";
constexpr char kNoNetworks[] = "{{SERVERREQ.NONETWORKS}}";
constexpr char kBadValue[] = "{{SERVERREQ.BADVALUE}}";
constexpr char kNoData[] = "{{SERVERREQ.NODATA}}";
constexpr char kBadComms[] = "{{SERVERREQ.BADCOMMS}}";
constexpr char kRateLimit[] = "{{SERVERREQ.RATELIMIT}}";
constexpr char kExpiredToken[] = "{{SERVERREQ.EXPIREDTOKEN}}";
constexpr char kTokenError[] = "{{SERVERREQ.TOKEN_ERROR}}";
constexpr char kNoAddress[] = "{{SERVERREQ.ALLOCATE.NOADDR}}";
constexpr char kUnknownCode[] = "{{SERVERREQ.UNKNOWNCODE}}";
constexpr char kActivationCodeError[] = "{{SERVERREQ.ACTIVATION_CODE.ERROR}}";
constexpr char kActivationCheckError[] = "{{SERVERREQ.ACTIVATION_CHECK.ERROR}}";
// Single braces: the text the controller has always received for it.
constexpr char kTokenRefreshFailed[] = "{SERVERREQ.TOKEN_REFRESH_FAILED}";

// The content-delivery network in front of the service's API hosts.
const std::vector<std::string> kCdnRanges = {"104.16.0.0/13", "172.64.0.0/13", "162.158.0.0/15"};

// The same number is spelled out in the "9331/udp" and "9331/tcp" keys that RunAllocateRequest
// looks up in the answer, so a change here has to be made there as well.
constexpr int kPortUdpTcp = 9331;
// The largest answers taken, by request kind; every other request keeps the
// fetcher's default. The login answer carries the whole server directory.
constexpr size_t kMaxDirectoryAnswerBytes = 16 * 1024 * 1024;
constexpr size_t kMaxAllocationAnswerBytes = 256 * 1024;
constexpr size_t kMaxTokenAnswerBytes = 64 * 1024;
// Websocket candidates pair this port with the answer's host name and carry an already resolved
// address, unlike the UDP and TCP candidates, which are built from the address alone.
constexpr int kWebsocketPort = 443;

// One source for the whole process, held by plain pointer and not owned: whoever sets it must keep
// it alive for as long as requests may read it. It is atomic because GetRequestNetworks is called
// from the callers' thread and from the workers, for example in RunActivationCodeCheckRequest.
std::atomic<RequestNetworkSource*> g_network_source{nullptr};

// Function-local statics are built on first use, so the mutex and the override below work even if
// the clock is touched while other globals are still being initialized.
std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<int64_t()>& ClockOverride() {
  static std::function<int64_t()> clock;
  return clock;
}

using JsonBoolMessageData = rtc::TypedMessageData<std::pair<Json::Value, bool>>;
using TextMessageData = rtc::TypedMessageData<std::string>;
using DirectoryMessageData = rtc::TypedMessageData<std::shared_ptr<Json::Value>>;
using AllocationMessageData = rtc::TypedMessageData<ServerAllocation>;
using ActivationMessageData = rtc::TypedMessageData<ActivationCodeResult>;

// Missing, null and non-string values come out as an empty string, so callers have one case to
// test. Calling asString directly would turn a number into text and would throw for an array or an
// object.
std::string TextOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// The isObject test has to come first, because jsoncpp rejects a lookup by key on an array or a
// string. The const reference matters too: the non-const operator[] would add a null member to the
// object for a key that is missing.
std::string MemberText(const Json::Value& object, const char* key) {
  if (!object.isObject()) return std::string();
  return TextOf(object[key]);
}

// A failed parse leaves *out null and not half filled, so GetErrorText and MemberText can be given
// the result unchecked and fall back to their defaults. True means valid JSON and no more: "[1]"
// parses well, which is why callers add their own isObject() test.
bool ParseAnswer(const std::string& body, Json::Value* out, std::string* errors) {
  const bool ok = rtc::ParseJson(body, out, errors);
  if (!ok) *out = Json::Value();
  return ok;
}

// With an empty indentation jsoncpp writes the value on one line, which suits a log entry or a
// stored secure value. StyledJson keeps the multi-line form for the text handed out in signals.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

std::string StyledJson(const Json::Value& value) { return value.toStyledString(); }

// An address of |family| other than the "any" address.
bool SpecificAddress(const std::string& text, int family, rtc::IPAddress* out) {
  rtc::IPAddress address;
  if (!rtc::IPFromString(text, &address) || address.family() != family || rtc::IPIsAny(address)) return false;
  *out = address;
  return true;
}

// Ports come as JSON numbers or as text. strtol stops at the first character that is not a digit,
// so "32768" gives 32768 and "443/tcp" gives 443. Text without leading digits and other JSON types
// give 0, which RunAllocateRequest reads as "no port".
int PortNumber(const Json::Value& value) {
  if (value.isInt()) return value.asInt();
  if (!value.isString()) return 0;
  const std::string text = value.asString();
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  return static_cast<int>(port);
}

std::string LocalTimeText() { return FormatCurrentTime("%Y/%m/%d %H:%M:%S", false); }

// A host text may carry a port ("dir.test:8443"); pins then apply to it.
void SplitHostPort(const std::string& host, std::string* name, int* port) {
  *name = host;
  *port = 443;
  // A leading bracket or more than one colon means an IPv6 literal, which must not be split or its
  // last group would pass for a port. "2001:db8::1" therefore stays whole, with port 443.
  if (host.empty() || host.front() == '[') return;
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.find(':') != colon) return;
  const int value = std::atoi(host.c_str() + colon + 1);
  // The outputs were filled in beforehand, so a port out of range leaves the text untouched:
  // "dir.test:70000" keeps the name "dir.test:70000" and port 443.
  if (value <= 0 || value > 65535) return;
  *name = host.substr(0, colon);
  *port = value;
}

// Answering addresses are saved under the host's name alone, as the
// fetcher reports it.
std::string SavedAddressKey(const std::string& host) {
  std::string name;
  int port;
  SplitHostPort(host, &name, &port);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and threads.

ServerRequest::ServerRequest(ServerRequestHost* host)
    : host_(host),
      main_thread_(rtc::Thread::Current()),
      ip_bank_(std::make_unique<IpBank>(kCdnRanges)),
      deferred_store_(std::make_unique<DeferredReportStore>(DeferredReportStore::DefaultPath())) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

// The order matters: Stop cancels the fetchers and ends the workers, the resets destroy the
// threads, and the main thread's queue is cleared last. Cleared earlier, it could be filled again
// by a worker that was still finishing a request.
ServerRequest::~ServerRequest() {
  if (!stopped_) Stop();
  web_req_0_.reset();
  web_req_1_.reset();
  // Results and deferred reports still queued for the main thread would
  // reach a client that is gone.
  if (main_thread_) main_thread_->Clear(this);
}

void ServerRequest::SetNetworkManager(RequestNetworkSource* source) { g_network_source = source; }

void ServerRequest::SetRemoteConfigReader(RemoteConfigReader reader, std::function<bool()> enabled) {
  rtc::CritScope lock(&request_lock_);
  remote_config_reader_ = std::move(reader);
  remote_config_enabled_ = std::move(enabled);
}

void ServerRequest::SetClockForTesting(std::function<int64_t()> now_seconds) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockOverride() = std::move(now_seconds);
}

int64_t ServerRequest::NowSeconds() const {
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    // The override runs with the clock mutex held, and std::mutex is not recursive, so a test
    // clock must not call NowSeconds or SetClockForTesting itself. Setting an empty function
    // brings the real clock back.
    if (ClockOverride()) return ClockOverride()();
  }
  return static_cast<int64_t>(std::time(nullptr));
}

// The threads have to exist before the restores run: ScheduleActivationCheck returns without
// posting when web_req_0_ is null, and a code kept over a restart would then not be polled. A
// repeated Start keeps the threads it finds, and after Stop it does nothing.
void ServerRequest::Start() {
  if (stopped_) return;
  CreateRequestThread(&web_req_0_, "web-req-0");
  CreateRequestThread(&web_req_1_, "web-req-1");
  RestoreActivationCodeRequest();
  RestoreDeferredReports();
}

// The slot is filled last, so the member does not point at a thread that is still being named and
// started. An already filled slot is left alone. The message posted here has no effect when
// OnMessage handles it.
void ServerRequest::CreateRequestThread(std::unique_ptr<rtc::Thread>* slot, const char* name) {
  if (*slot) return;
  std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
  thread->SetName(name);
  thread->Start();
  thread->Post(RTC_FROM_HERE, this, MSG_THREAD_CREATED);
  *slot = std::move(thread);
}

// ClearConnectionHandles has to run before stopped_ is set, because it returns at once afterwards.
// stopped_ in turn is set before the fetchers are cancelled, so that a fetcher created after the
// loop finds the flag in CreateFetcher and cancels itself.
void ServerRequest::Stop() {
  ClearPendingRequests();
  ClearConnectionHandles(true);
  stopped_ = true;
  {
    rtc::CritScope lock(&fetchers_lock_);
    // Cancelling comes before the threads are stopped: Stop on an rtc::Thread waits for the
    // handler that is running, and a worker in the middle of a fetch would hold it up until the
    // transfer ended or timed out.
    for (URLFetcher* fetcher : running_fetchers_) fetcher->Cancel();
  }
  if (web_req_0_) web_req_0_->Stop();
  if (web_req_1_) web_req_1_->Stop();
  StopCaptivePortalThread();
}

// Removing the queued reset first keeps at most one per worker, so a burst of calls restarts the
// delay and does not pile up resets. The reset is posted and not called, so that it runs on the
// worker between two requests and not in the middle of one.
void ServerRequest::ClearConnectionHandles(bool immediate) {
  if (stopped_) return;
  for (rtc::Thread* thread : {web_req_0_.get(), web_req_1_.get()}) {
    if (!thread) continue;
    thread->Clear(this, MSG_RESET_CONNECTION_HANDLES);
    if (immediate)
      thread->Post(RTC_FROM_HERE, this, MSG_RESET_CONNECTION_HANDLES);
    else
      thread->PostDelayed(RTC_FROM_HERE, kConnectionHandleResetDelayMs, this, MSG_RESET_CONNECTION_HANDLES);
  }
}

// Takes over data in every case. main_thread_ is the thread the object was constructed on and is
// null if that thread has no rtc::Thread; with no queue to take the message, the data is deleted
// here. Results posted from the main thread itself also go through the queue, so the caller has
// returned before listeners hear of them.
void ServerRequest::PostToMain(uint32_t id, rtc::MessageData* data, int delay_ms) {
  if (!main_thread_) {
    delete data;
    return;
  }
  if (delay_ms > 0)
    main_thread_->PostDelayed(RTC_FROM_HERE, delay_ms, this, id, data);
  else
    main_thread_->Post(RTC_FROM_HERE, this, id, data);
}

// Owns data from the call on, whether it posts or not, so a caller must not touch or delete it
// after a false. A refusal is silent apart from the return value: callers that raise an
// in-progress mark check stopped_ and the thread beforehand.
bool ServerRequest::PostToWorker(rtc::Thread* thread, uint32_t id, rtc::MessageData* data, int delay_ms) {
  if (stopped_ || !thread) {
    delete data;
    return false;
  }
  if (delay_ms > 0)
    thread->PostDelayed(RTC_FROM_HERE, delay_ms, this, id, data);
  else
    thread->Post(RTC_FROM_HERE, this, id, data);
  return true;
}

std::vector<RequestNetwork> ServerRequest::GetRequestNetworks() {
  // The pointer is loaded once and then tested, so it cannot turn null between the test and the
  // call. Without a source the list is empty, which callers treat as having no network.
  RequestNetworkSource* source = g_network_source.load();
  return source ? source->GetRequestNetworks() : std::vector<RequestNetwork>();
}

// One handler serves the workers and the main thread, and the id alone decides what runs, so an id
// must be posted to the side its case belongs to. The static_casts are unchecked: sender and case
// have to agree on the data type, and both must be changed together.
void ServerRequest::OnMessage(rtc::Message* msg) {
  rtc::MessageData* data = msg->pdata;
  switch (msg->message_id) {
    // Worker threads.
    case MSG_CLEAR_BACKUP_IPS:
      RTC_LOG(LS_INFO) << "Clearing backup ips";
      ip_bank_->Clear();
      // IpShuffleCallback queues one delayed clear for each failed attempt. The first one to run
      // empties the bank and drops the others still waiting, so ten failures in quick succession
      // lead to a single clear.
      if (web_req_1_) web_req_1_->Clear(this, MSG_CLEAR_BACKUP_IPS);
      break;
    case MSG_ACTIVATION_CHECK: {
      auto* pair = static_cast<StringPairMessageData*>(data);
      RunActivationCodeCheckRequest(pair->first, pair->second);
      break;
    }
    case MSG_DIRECTORY_REQUEST:
      RunDirectoryRequest(static_cast<DirectoryRequestMessageData*>(data));
      break;
    case MSG_ALLOCATE_REQUEST:
      RunAllocateRequest(static_cast<NetworksJsonMessageData*>(data));
      break;
    case MSG_THREAD_CREATED:
      break;
    case MSG_RESET_CONNECTION_HANDLES:
      RTC_LOG(LS_INFO) << "Resetting connection handles";
      URLFetcher::ResetThreadState();
      break;
    case MSG_ACTIVATION_CODE_REQUEST:
      RunActivationCodeRequest(static_cast<NetworksStringMessageData*>(data));
      break;
    case MSG_CRASH_DUMP_UPLOAD:
      RunCrashDumpUploadRequest(static_cast<RequestNetworksMessageData*>(data));
      break;
    case MSG_LOG_REPORT_REQUEST:
      RunLogReportRequest(static_cast<LogReportRequestMessageData*>(data));
      break;
    case MSG_GEOIP_REQUEST:
      RunGeoipLocationRequest(static_cast<NetworksJsonMessageData*>(data));
      break;
    case MSG_FEATURE_FLAGS_REQUEST:
      RunFeatureFlagsRequest(static_cast<RequestNetworksMessageData*>(data));
      break;
    case MSG_FACEBOOK_LIKE:
      RunNotifyShareFacebookLike();
      break;
    case MSG_USER_MESSAGE_HANDLED:
      RunNotifyUserMessageHandled(static_cast<NetworksJsonMessageData*>(data)->entry);
      break;
    case MSG_ACCEPTED_POLICY:
      RunNotifyAcceptedPolicy(static_cast<NetworksStringMessageData*>(data)->text);
      break;
    case MSG_LOGOUT_REPORT:
      RunLogoutRequest(static_cast<ReportMessageData*>(data));
      break;
    case MSG_DISCONNECT_EVENTS_REPORT:
      RunDisconnectEventRequest(static_cast<ReportMessageData*>(data));
      break;
    case MSG_NET_STATS_REPORT:
      RunNetStatReportRequest(static_cast<ReportMessageData*>(data));
      break;
    case MSG_CLIENT_CONNECTS_QUEUE:
      RunClientConnectsQueue(static_cast<RequestNetworksMessageData*>(data));
      break;
    case MSG_CAPTIVE_CHECK:
      RunCaptivePortalCheckRequest(static_cast<CaptiveCheckMessageData*>(data));
      break;
    case MSG_BYPASS_LIST_REQUEST:
      RunBypassRemoteListRequest(static_cast<NetworksStringMessageData*>(data));
      break;
    case MSG_ACCOUNT_LINK_REQUEST:
      RunAccountLinkRequest(static_cast<AccountCredentialsMessageData*>(data));
      break;
    case MSG_ACCOUNT_CHECK_REQUEST:
      RunAccountCheckRequest(static_cast<AccountCheckMessageData*>(data));
      break;
    case MSG_ACCOUNT_CREATE_REQUEST:
      RunAccountCreateRequest(static_cast<AccountCredentialsMessageData*>(data), true);
      break;
    case MSG_ACCOUNT_DELETION_REQUEST:
      RunAccountDeletionRequest();
      break;

    // Main thread.
    case MSG_DIRECTORY: {
      std::shared_ptr<Json::Value> directory = static_cast<DirectoryMessageData*>(data)->data();
      {
        rtc::CritScope lock(&request_lock_);
        cached_directory_ = directory;
        RTC_LOG(LS_INFO) << "Applied directory list (" << (directory ? directory->size() : 0) << " entries)";
        // The age of the cache counts from the moment the list is applied here, not from when it
        // was requested. The in-progress mark is lowered before the signals below, so a listener
        // that asks for the list again is not refused.
        directory_cache_time_ = NowSeconds();
        directory_request_in_progress_ = false;
      }
      EmitDirectoryList();
      SignalDirectoryList();
      break;
    }
    case MSG_LOGIN_ERROR: {
      auto* error = static_cast<RequestErrorMessageData*>(data);
      std::string email;
      {
        rtc::CritScope lock(&request_lock_);
        email = email_;
        directory_request_in_progress_ = false;
        // Set when RunAllocateRequest fails its token check. That failure is told as a login error
        // and no allocation message follows it, so the allocation mark has to be lowered here or
        // later AllocateServer calls would be refused.
        if (error->ends_allocation) allocation_in_progress_ = false;
      }
      SignalLoginError(error->code, error->message, email, error->hints);
      break;
    }
    case MSG_ALLOCATION: {
      // The allocation mark stays up while listeners of this signal run, so an AllocateServer call
      // made from inside one is still ignored as a second request.
      SignalServerAllocated(&static_cast<AllocationMessageData*>(data)->data());
      rtc::CritScope lock(&request_lock_);
      allocation_in_progress_ = false;
      break;
    }
    case MSG_ALLOCATION_ERROR: {
      auto* error = static_cast<RequestErrorMessageData*>(data);
      AllocationError record;
      record.code = error->code;
      record.message = error->message;
      record.hints = error->hints;
      SignalAllocationError(record);
      rtc::CritScope lock(&request_lock_);
      allocation_in_progress_ = false;
      break;
    }
    case MSG_USER_DATA: {
      const auto& pair = static_cast<JsonBoolMessageData*>(data)->data();
      SignalUserData(StyledJson(pair.first), pair.second);
      break;
    }
    case MSG_ALLOCATION_USER_DATA: {
      const auto& pair = static_cast<JsonBoolMessageData*>(data)->data();
      SignalAllocationUserData(StyledJson(pair.first), pair.second);
      break;
    }
    case MSG_NET_STATS_REPORTED:
      SignalNetStatsReported();
      break;
    case MSG_USER_LOCATION:
      SignalUserLocation(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_APP_LIST:
      SignalAppList(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_SUCCESSFUL_DIRECTORY_URL:
      SignalSuccessfulDirectoryUrl(static_cast<TextMessageData*>(data)->data());
      break;
    case MSG_TEAM_SETTINGS:
      SignalTeamSettings(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_VENDOR_SETTINGS:
      SignalVendorSettings(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_ACCOUNT_NOTICE:
      SignalAccountNotice(static_cast<TextMessageData*>(data)->data());
      break;
    case MSG_ACTIVATION_CODE:
      SignalActivationCode(&static_cast<ActivationMessageData*>(data)->data());
      break;
    case MSG_DEFERRED_REPORT: {
      auto* deferred = static_cast<DeferredReportMessageData*>(data);
      // A report kept over a restart leaves by the networks of now.
      if (deferred->report->networks.empty()) deferred->report->networks = GetRequestNetworks();
      // release() hands the report on to PostToWorker, which queues it or frees it. Passing a
      // plain get() would leave two owners for the same report.
      PostToWorker(web_req_1_.get(), deferred->id, deferred->report.release());
      break;
    }
    case MSG_USER_MESSAGES_HANDLED:
      SignalUserMessagesHandled(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_LOG_REPORT_RESULT: {
      auto* result = static_cast<IntStringPairMessageData*>(data);
      SignalLogReportResult(result->code, result->error, result->ticket);
      break;
    }
    case MSG_GEOIP_RESULT:
      SignalGeoipComplete(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_DYNAMIC_CONNECTION_DATA:
      SignalDynamicConnectionDataComplete(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_FEATURE_FLAGS:
      SignalFeatureFlagsResult(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_CAPTIVITY_RESULTS:
      SignalCaptivityResults(static_cast<JsonMessageData*>(data)->json);
      // Tested after the signal, so that the thread survives if a listener has just started
      // another check.
      if (!IsCaptiveCheckRunning()) StopCaptivePortalThread();
      break;
    case MSG_BYPASS_REMOTE_LIST:
      SignalBypassRemoteList(static_cast<JsonMessageData*>(data)->json);
      break;
    case MSG_ACCOUNT_CREATE_RESULT:
    case MSG_ACCOUNT_CHECK_RESULT: {
      auto* result = static_cast<IntStringPairMessageData*>(data);
      auto& signal = msg->message_id == MSG_ACCOUNT_CREATE_RESULT ? SignalAccountCreateResult : SignalAccountCheckResult;
      signal(result->code, result->error, result->ticket);
      break;
    }
    case MSG_ACCOUNT_DELETION_RESULT: {
      auto* result = static_cast<IntStringMessageData*>(data);
      SignalAccountDeletionResult(result->flag, result->text);
      break;
    }
    default:
      RTC_LOG(LS_ERROR) << "Server request unknown message type: " << msg->message_id;
      break;
  }
}

// ---------------------------------------------------------------------------
// Credentials and cached data.

void ServerRequest::SetEmail(const std::string& email) {
  rtc::CritScope lock(&request_lock_);
  email_ = email;
}

std::string ServerRequest::GetEmail() {
  rtc::CritScope lock(&request_lock_);
  return email_;
}

// Password and token exclude each other: setting one clears the other, here and in SetToken.
// SetAuthorization prefers a token whenever there is one, so an old token left beside a new
// password would still be the login that is sent.
void ServerRequest::SetPassword(const std::string& password) {
  rtc::CritScope lock(&request_lock_);
  password_ = password;
  token_.clear();
}

void ServerRequest::SetToken(const std::string& token) {
  rtc::CritScope lock(&request_lock_);
  password_.clear();
  token_ = token;
}

bool ServerRequest::HasToken() {
  rtc::CritScope lock(&request_lock_);
  return !token_.empty();
}

void ServerRequest::SetCachedDirectory(std::shared_ptr<Json::Value> directory) {
  rtc::CritScope lock(&request_lock_);
  cached_directory_ = std::move(directory);
}

// The host index starts over along with the list, so the count of failed hosts from an earlier
// login does not carry into the next.
void ServerRequest::ClearCachedDirectory() {
  RTC_LOG(LS_INFO) << "Clearing cached directory from serverrequest";
  rtc::CritScope lock(&request_lock_);
  cached_directory_.reset();
  directory_index_ = 0;
}

bool ServerRequest::IsCachedDirectoryEmpty() {
  rtc::CritScope lock(&request_lock_);
  return !cached_directory_ || cached_directory_->empty();
}

// Copies the shared_ptr, not the JSON: listeners receive the very object the cache holds and must
// treat it as read-only. The signal is raised after the lock is released, so a listener that waits
// for another thread cannot block that thread on request_lock_. After ClearCachedDirectory the
// pointer sent is null.
void ServerRequest::EmitDirectoryList() {
  std::shared_ptr<Json::Value> copy;
  {
    rtc::CritScope lock(&request_lock_);
    copy = cached_directory_;
  }
  SignalDirectoryCache(copy);
}

void ServerRequest::SetCurrentServer(const Json::Value& entry) {
  rtc::CritScope lock(&request_lock_);
  current_server_ = entry;
}

Json::Value ServerRequest::GetCurrentServer() {
  rtc::CritScope lock(&request_lock_);
  return current_server_;
}

// A numeric id is accepted and turned into text, so 42 gives "42". An array or object as id gives
// an empty string, because asString would throw on it.
std::string ServerRequest::GetCurrentServerId() {
  rtc::CritScope lock(&request_lock_);
  if (!current_server_.isObject() || !current_server_.isMember("id")) return std::string();
  const Json::Value& id = current_server_["id"];
  return id.isConvertibleTo(Json::stringValue) ? id.asString() : std::string();
}

bool ServerRequest::IsTorrentAllowed() {
  rtc::CritScope lock(&request_lock_);
  return MemberText(current_server_, "torrent") == "yes";
}

bool ServerRequest::IsPrivateAllowed() {
  rtc::CritScope lock(&request_lock_);
  return MemberText(current_server_, "private") == "yes";
}

// Guarded by fetchers_lock_ and not by request_lock_, because CreateFetcher reads it while holding
// that lock. Fetchers created earlier keep the header they were given.
void ServerRequest::SetSessionUuid(const std::string& uuid) {
  rtc::CritScope lock(&fetchers_lock_);
  session_uuid_ = uuid;
}

void ServerRequest::SetDevMode(bool enabled) { dev_mode_.exchange(enabled); }

bool ServerRequest::directory_request_in_progress() {
  rtc::CritScope lock(&request_lock_);
  return directory_request_in_progress_;
}

bool ServerRequest::allocation_in_progress() {
  rtc::CritScope lock(&request_lock_);
  return allocation_in_progress_;
}

int ServerRequest::directory_index() {
  rtc::CritScope lock(&request_lock_);
  return directory_index_;
}

// Drops what is still queued and nothing else: a request that is already running has left the
// queue, keeps its mark, and lowers it through its own result. ClearCredentials calls this with
// request_lock_ already held, which works because rtc's critical section can be entered again by
// the same thread.
void ServerRequest::ClearPendingRequests() {
  rtc::CritScope lock(&request_lock_);
  // A dropped directory or allocation request would leave its in-progress
  // mark up for good, and every later request would be refused.
  if (web_req_0_) {
    if (web_req_0_->HasPendingMessage(this, MSG_DIRECTORY_REQUEST)) directory_request_in_progress_ = false;
    if (web_req_0_->HasPendingMessage(this, MSG_ALLOCATE_REQUEST)) allocation_in_progress_ = false;
    web_req_0_->Clear(this);
  }
  if (web_req_1_) web_req_1_->Clear(this);
}

// Lowering the monitoring flag matters as much as emptying the queue: a check that is running at
// this moment is no longer in the queue, and it asks IsActivationCodeMonitored before it schedules
// the next one. activation_lock_ is released before secure storage and settings are touched, so it
// is not held together with the settings lock.
void ServerRequest::ClearActivationCodeRequest() {
  {
    rtc::CritScope lock(&activation_lock_);
    activation_monitoring_ = false;
    activation_uuid_.clear();
    activation_code_.clear();
    activation_url_.clear();
    if (web_req_0_) {
      web_req_0_->Clear(this, MSG_ACTIVATION_CODE_REQUEST);
      web_req_0_->Clear(this, MSG_ACTIVATION_CHECK);
    }
  }
  // The pending code is a login credential until used: it is kept in
  // secure storage. An entry an older version left in the settings text
  // goes too.
  if (host_) host_->SetSecureValue(keys::kActivationCodeRequest, "");
  SettingsStore* store = SettingsStore::GetInstance();
  rtc::CritScope settings_lock(store->lock());
  if (store->IsMember(keys::kActivationCodeRequest)) {
    store->RemoveMember(keys::kActivationCodeRequest);
    store->Save(true);
  }
}

// The whole state changes in one step under request_lock_, so a worker cannot read the old token
// beside an already emptied directory. The calls inside take the same lock again, which relies on
// it being recursive. The signal and the activation clean-up come after the lock is released.
void ServerRequest::ClearCredentials() {
  {
    rtc::CritScope lock(&request_lock_);
    RTC_LOG(LS_INFO) << "Clearing Credentials from serverrequest";
    ClearPendingRequests();
    email_.clear();
    password_.clear();
    token_.clear();
    ClearCachedDirectory();
    current_server_ = Json::Value(Json::objectValue);
  }
  EmitDirectoryList();
  ClearActivationCodeRequest();
}

// Builds "windows.<device id>" and, for an app name other than the standard one, adds its ASCII
// letters and digits. Device "d1" with the app name "My-App 2" gives "windows.d1.MyApp2", followed
// by the domain suffix.
std::string ServerRequest::BuildAutoAccountName(const std::string& device_id) {
  std::string name = "windows." + device_id;
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    const Json::Value& details = store->document()[keys::kAppDetails];
    const std::string app_name = details.isObject() ? TextOf(details[keys::app_details::kAppName]) : std::string();
    if (!app_name.empty() && app_name != "kelvaron") {
      std::string kept;
      // The character has to be unsigned: isalnum is undefined for negative values, which bytes of
      // UTF-8 text would be as a signed char. The test against 0x80 keeps such bytes out whatever
      // the locale says about them.
      for (unsigned char c : app_name)
        if (c < 0x80 && std::isalnum(c)) kept.push_back(static_cast<char>(c));
      name += "." + kept;
    }
  }
  return name + kAutoAccountDomainSuffix;
}

// ---------------------------------------------------------------------------
// Directory hosts and server entries.

Json::Value ServerRequest::RemoteConfigValue(const std::string& key) {
  // The reader is copied under the lock and then called through the copy, so SetRemoteConfigReader
  // on another thread can replace the member without pulling the function away during a call. With
  // no reader set, the value is null.
  RemoteConfigReader reader;
  {
    rtc::CritScope lock(&request_lock_);
    reader = remote_config_reader_;
  }
  return reader ? reader(key) : Json::Value();
}

bool ServerRequest::RemoteConfigEnabled() {
  std::function<bool()> enabled;
  {
    rtc::CritScope lock(&request_lock_);
    // No reader means disabled. A reader that came without an "enabled" function counts as
    // enabled.
    if (!remote_config_reader_) return false;
    enabled = remote_config_enabled_;
  }
  return enabled ? enabled() : true;
}

std::string ServerRequest::GetGatewayUri() { return host_ ? host_->GetDirectoryGatewayUri() : std::string(); }

// The gateway wins over the configured domain, and that over the list in the remote configuration.
// The first two stand for a single host, so SetupRequest then asks for index 0 alone.
int ServerRequest::GetDirectoryHostCount() {
  if (!GetGatewayUri().empty()) return 1;
  if (!host_) return 0;
  if (!host_->GetDirectoryDomain().empty()) return 1;
  const Json::Value urls = RemoteConfigValue("directory_urls");
  return urls.isArray() ? static_cast<int>(urls.size()) : 0;
}

std::string ServerRequest::GetDirectoryHost(int index) {
  if (!host_) return std::string();
  const std::string domain = host_->GetDirectoryDomain();
  if (!domain.empty()) return domain;
  const Json::Value urls = RemoteConfigValue("directory_urls");
  if (urls.isNull()) return TextOf(RemoteConfigValue("directory_url"));
  if (!urls.isArray() || urls.empty()) return std::string();
  // The list is read anew on each call and may have become shorter since the index was chosen, so
  // an index that does not fit falls back to the first host. With three hosts, index 2 gives the
  // third and index 3 the first.
  const Json::ArrayIndex i = index >= 0 && static_cast<Json::ArrayIndex>(index) < urls.size() ? index : 0;
  return TextOf(urls[i]);
}

std::string ServerRequest::GetDirectoryUrl(int index) {
  const std::string gateway = GetGatewayUri();
  if (!gateway.empty()) return gateway;
  const std::string host = GetDirectoryHost(index);
  return host.empty() ? std::string() : "https://" + host;
}

// An address that has answered before is preferred to one from the remote configuration.
// GetDirectoryHost is called before the settings lock is taken, because it can take request_lock_;
// SetAuthorization holds request_lock_ while it takes the settings lock, and the opposite order
// here could deadlock the two.
std::string ServerRequest::GetDirectoryIpv4(int index) {
  if (!GetGatewayUri().empty()) return std::string();
  const std::string host = GetDirectoryHost(index);
  if (host.empty()) return std::string();
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    const Json::Value& saved = store->document()[keys::kSuccessfulDirIp];
    if (saved.isObject()) {
      const std::string address = TextOf(saved[SavedAddressKey(host)]);
      if (!address.empty()) return address;
    }
  }
  if (RemoteConfigEnabled()) {
    const Json::Value ips = RemoteConfigValue("directory_ips");
    if (ips.isArray() && index >= 0 && static_cast<Json::ArrayIndex>(index) < ips.size()) return TextOf(ips[index]);
  }
  return std::string();
}

std::string ServerRequest::GetDirectoryIpv6(int index) {
  if (!GetGatewayUri().empty()) return std::string();
  const std::string host = GetDirectoryHost(index);
  if (host.empty()) return std::string();
  SettingsStore* store = SettingsStore::GetInstance();
  rtc::CritScope lock(store->lock());
  const Json::Value& saved = store->document()[keys::kSuccessfulDirIp];
  if (!saved.isObject() || !saved["IPV6"].isObject()) return std::string();
  return TextOf(saved["IPV6"][SavedAddressKey(host)]);
}

// The name and port have to be split first, since a host such as "dir.test:8443" is pinned under
// its bare name and its own port. With the DoH debug flag set nothing is pinned, and a family
// without a known address is left out.
void ServerRequest::AddDirectoryPins(URLRequest* fetcher, int index) {
  if (GetDohDebugFlag()) return;
  std::string name;
  int port;
  SplitHostPort(GetDirectoryHost(index), &name, &port);
  const std::string v4 = GetDirectoryIpv4(index);
  if (!v4.empty()) fetcher->SetKnownAddresses(name, port, v4, true);
  const std::string v6 = GetDirectoryIpv6(index);
  if (!v6.empty()) fetcher->SetKnownAddresses(name, port, v6, true);
}

bool ServerRequest::UsesDefaultDirectory() {
  if (!host_) return true;
  return host_->GetDirectoryGatewayUri().empty() && host_->GetDirectoryDomain().empty();
}

// With the default directory, or without a chosen image, the tag is the app's own version; the
// word "version" as image asks for the same. Otherwise an image "nightly" is sent to a private
// server as "nightly", while other servers get "latest".
std::string ServerRequest::GetImageTag(bool private_server) {
  if (!UsesDefaultDirectory()) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    const Json::Value& dev = store->document()[keys::kDevSettings];
    const std::string image = dev.isObject() ? TextOf(dev[keys::dev::kRequestImage]) : std::string();
    if (!image.empty() && image != "version") return private_server ? image : "latest";
  }
  return host_ ? host_->GetVersion() : std::string();
}

bool ServerRequest::IsSelfHostedServer(const Json::Value& entry) { return MemberText(entry, "selfHosted") == "yes"; }

bool ServerRequest::IsPrivateServer(const Json::Value& entry) { return MemberText(entry, "private") == "yes"; }

// Scans from start to the end of the list and does not wrap round, so with five entries and start
// 3 it looks at entries 3 and 4. A start past the end begins at 0 instead. Entries that are not
// text, do not parse or belong to the other family are skipped, and an empty result means none was
// found.
std::string ServerRequest::GetServerPublicIp(const Json::Value& entry, int family, size_t start) {
  if (!entry.isObject()) return std::string();
  const Json::Value& ips = entry["publicIP"];
  if (!ips.isArray() || ips.empty()) return std::string();
  if (start >= ips.size()) start = 0;
  for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(start); i < ips.size(); ++i) {
    rtc::IPAddress address;
    const std::string text = TextOf(ips[i]);
    if (rtc::IPFromString(text, &address) && address.family() == family) return text;
  }
  return std::string();
}

std::string ServerRequest::GetDirectoryHostName(const Json::Value& entry) {
  if (IsSelfHostedServer(entry)) {
    const std::string v4 = GetServerPublicIp(entry, AF_INET, 0);
    if (!v4.empty()) return v4;
    const std::string v6 = GetServerPublicIp(entry, AF_INET6, 0);
    if (!v6.empty()) return "[" + v6 + "]";
  }
  return MemberText(entry, "hostName");
}

// Text goes through PortNumber because jsoncpp's asInt throws on a string. An entry without
// "apiPort" means 443.
int ServerRequest::GetServerApiPort(const Json::Value& entry) {
  if (!entry.isObject() || !entry.isMember("apiPort")) return 443;
  const Json::Value& port = entry["apiPort"];
  return port.isConvertibleTo(Json::intValue) && !port.isString() ? port.asInt() : PortNumber(port);
}

// An "apiGatewayURI" replaces the whole base: scheme, host and port are taken from it, and
// "apiPort" is not consulted. Callers append a path that starts with a slash.
std::string ServerRequest::GetServerApiBaseUrl(const Json::Value& entry) {
  if (entry.isObject() && entry.isMember("apiGatewayURI")) return MemberText(entry, "apiGatewayURI");
  return "https://" + GetDirectoryHostName(entry) + ":" + std::to_string(GetServerApiPort(entry));
}

// Works in place and leaves a value that is not an array alone. It is meant for a freshly received
// list: it strips "currentState", the key it selects by, so a second pass over the same list would
// find no entry marked ONLINE and remove them all.
void ServerRequest::FilterServerList(Json::Value* servers) {
  if (!servers || !servers->isArray()) return;
  static const char* const kVolatile[] = {"pVersion", "mType",         "currentState",   "date",
                                          "privateApiPort", "currentUsers", "version",  "revision",
                                          "expectedUpBw",   "expectedDownBw", "machineStats", "unifiedMetric"};
  Json::ArrayIndex i = 0;
  while (i < servers->size()) {
    Json::Value& entry = (*servers)[i];
    if (!entry.isObject() || MemberText(entry, "currentState") != "ONLINE") {
      Json::Value removed;
      // removeIndex moves the later entries down by one, so i must stay where it is; stepping on
      // would skip the entry that followed the removed one.
      servers->removeIndex(i, &removed);
      continue;
    }
    // Has to come after the ONLINE test above, because "currentState" is among the keys removed
    // here.
    for (const char* key : kVolatile) entry.removeMember(key);
    if (entry.isMember("city")) {
      std::string city = TextOf(entry["city"]);
      // "New York" becomes "New_York". A city that is not text has already been turned into an
      // empty string.
      for (char& c : city)
        if (c == ' ') c = '_';
      entry["city"] = city;
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Error model.

void ServerRequest::ParseErrorBehavior(const Json::Value& answer, ErrorBehaviorHints* hints, int* code) {
  // Meant to be called after the caller has set its own defaults, since it overwrites just what
  // the answer names. A flag that is missing or not a boolean keeps its value, and an errorType
  // outside the list leaves *code alone. With triggerLogout and extraRetryDelay set, an answer
  // naming only "triggerLogout": false turns the logout off and keeps the delay.
  if (!answer.isObject() || !answer.isMember("errorBehaviorHints")) return;
  const Json::Value& given = answer["errorBehaviorHints"];
  if (!given.isObject()) return;
  const std::pair<const char*, bool*> flags[] = {{"noFallback", &hints->noFallback},
                                                 {"noRetry", &hints->noRetry},
                                                 {"triggerLogout", &hints->triggerLogout},
                                                 {"extraRetryDelay", &hints->extraRetryDelay},
                                                 {"clearSavedCredentials", &hints->clearSavedCredentials}};
  for (const auto& [name, flag] : flags) {
    if (given.isMember(name) && given[name].isBool()) *flag = given[name].asBool();
  }
  if (given.isMember("errorType") && given["errorType"].isString()) {
    // The error types an answer may name; the other session error codes
    // are the client's own.
    static const int kTypes[] = {NETWORK_ERROR,       ACCOUNT_ERROR, SERVER_ERROR,  CREDENTIAL_ERROR, DIRECTORY_ERROR,
                                 RATELIMITED_ERROR, TOKEN_EXPIRED_ERROR, SERVER_REGION, DEVICE_LIMIT};
    const std::string type = given["errorType"].asString();
    for (int value : kTypes) {
      if (type == ErrorTypeName(value)) *code = value;
    }
  }
}

// "error" is preferred to "message", and a member that is not text is passed over: {"error":
// {"id": 1}, "message": "Busy"} gives "Busy". A null answer, as ParseAnswer leaves it after a
// failure, gives the default.
std::string ServerRequest::GetErrorText(const Json::Value& answer, const std::string& default_text) {
  if (!answer.isObject()) return default_text;
  if (answer.isMember("error") && answer["error"].isString()) return answer["error"].asString();
  if (answer.isMember("message") && answer["message"].isString()) return answer["message"].asString();
  return default_text;
}

// The record goes to the log and nowhere else; what the user is told is posted separately by the
// caller. Without a fetcher the statuses are logged as 0.
void ServerRequest::MakeRequestErrorJson(const std::string& request_type, URLRequest* fetcher,
                                         const std::string& user_message) {
  Json::Value record(Json::objectValue);
  record["requestType"] = request_type;
  record["errCode"] = fetcher ? static_cast<int>(fetcher->GetError()) : 0;
  record["errText"] = fetcher ? fetcher->GetCurlResultText() : std::string();
  record["httpStatus"] = fetcher ? fetcher->GetHttpStatus() : 0;
  record["userErrMsg"] = user_message;
  RTC_LOG(LS_ERROR) << "Request Error | " << CompactJson(record) << "\n";
}

namespace {

// The HTTP and transfer results are copied into the message here, because callers delete the
// fetcher soon after posting, possibly before the main thread has handled the message.
RequestErrorMessageData* MakeRequestErrorData(int code, const std::string& message, URLRequest* fetcher,
                                              const ErrorBehaviorHints& hints) {
  return new RequestErrorMessageData(code, message, fetcher ? fetcher->GetHttpStatus() : 0,
                                     fetcher ? fetcher->GetCurlResult() : 0, hints);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fetchers.

URLFetcher* ServerRequest::CreateFetcher() {
  // The fetcher is registered before it starts, so that Stop can cancel it from another thread.
  // Registration and the stopped_ test share one lock scope: either Stop's loop finds the fetcher
  // in the set, or the test below sees the flag. Each fetcher made here has to be given to
  // RemoveFetcher, or the set would keep its pointer.
  auto* fetcher = new URLFetcher();
  rtc::CritScope lock(&fetchers_lock_);
  running_fetchers_.insert(fetcher);
  fetcher->SetBodyDataProvider(host_ ? host_->GetBodyDataProvider() : nullptr);
  if (!session_uuid_.empty()) fetcher->AddHeader(kConnectionAttemptHeader, session_uuid_);
  // A Stop that came first would have no fetcher left to cancel.
  if (stopped_) fetcher->Cancel();
  return fetcher;
}

// Taken out of the set under the lock before it is deleted, so the cancelling loop in Stop cannot
// reach a fetcher that no longer exists. Erasing one that RetryAfterRefresh has already removed
// does no harm.
void ServerRequest::RemoveFetcher(URLFetcher* fetcher) {
  {
    rtc::CritScope lock(&fetchers_lock_);
    running_fetchers_.erase(fetcher);
  }
  delete fetcher;
}

// Prepares a request to the directory without sending it: each host goes in as one URL of the same
// fetcher, in index order, with its known addresses pinned. Nothing happens until the caller's
// Start, so a caller can still change what is set here, as RunDirectoryRequest does with its
// timeouts.
void ServerRequest::SetupRequest(URLRequest* fetcher, const std::string& path, const std::string& name,
                                 const Json::Value* body, const RequestNetworksMessageData* data, int method,
                                 const std::string& user, int auth_mode, bool short_mode) {
  const std::string gateway = GetGatewayUri();
  const int count = GetDirectoryHostCount();
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i) {
    std::string base = GetDirectoryUrl(i);
    if (!base.empty()) {
      if (!path.empty() && path.front() == '/' && base.back() == '/') base.pop_back();
      urls.push_back(base + path);
    }
    // A gateway is used by its own address, so the pins of the directory hosts have no place in a
    // request to it.
    if (gateway.empty()) AddDirectoryPins(fetcher, i);
  }
  fetcher->AddUrls(std::move(urls));
  fetcher->SetUseDoh(true);
  fetcher->SetName(name);
  if (short_mode) {
    fetcher->SetSendMode(URLRequest::SEND_SEQUENTIAL);
    fetcher->SetTimeout(30);
    fetcher->SetTransferTimeout(10);
  }
  std::string body_user = user.empty() ? GetEmail() : user;
  if (body) fetcher->SetJsonBody(*body, body_user);
  if (method == METHOD_POST) fetcher->UsePost();
  if (method == METHOD_PUT) fetcher->UsePut();
  if (data && !data->networks.empty()) fetcher->SetRequestNetworks(data->networks, true);
  fetcher->SignalAttemptDone.connect(this, &ServerRequest::IpShuffleCallback);
  SetAuthorization(fetcher, auth_mode);
}

void ServerRequest::SetupServerRequest(URLRequest* fetcher, const Json::Value& entry, const std::string& path,
                                       const std::string& name, const Json::Value* body,
                                       const RequestNetworksMessageData* data, int method, const std::string& user,
                                       int auth_mode, bool short_mode) {
  const bool self_hosted = IsSelfHostedServer(entry);
  const bool gateway = entry.isObject() && entry.isMember("apiGatewayURI");
  // DoH is used for a server behind an "apiGatewayURI". A plain server gets its name tied to the
  // addresses in "publicIP" further down, where it lists some, and a self-hosted one is addressed
  // by IP and needs no lookup.
  fetcher->SetUseDoh(!self_hosted && gateway);
  fetcher->SetName(name);
  fetcher->SetInsecure(self_hosted);
  if (short_mode) {
    fetcher->SetSendMode(URLRequest::SEND_SEQUENTIAL);
    fetcher->SetTimeout(30);
    fetcher->SetTransferTimeout(10);
  }
  // Takes the first listed address of each family and ties it to the server's name and port, while
  // the URL itself keeps the host name. A family the server does not list is left out. Self-hosted
  // and gateway servers are excluded because their URLs are not built from this host name and port
  // in the usual way.
  if (!self_hosted && !gateway && entry.isObject() && entry["publicIP"].isArray()) {
    const std::string host = MemberText(entry, "hostName");
    const int port = GetServerApiPort(entry);
    for (int family : {AF_INET, AF_INET6}) {
      const std::string address = GetServerPublicIp(entry, family, 0);
      if (address.empty()) continue;
      RTC_LOG(LS_INFO) << host << ":" << port << " " << address;
      fetcher->SetKnownAddresses(host, port, address, false);
    }
  }
  std::string body_user = user.empty() ? GetEmail() : user;
  if (body) fetcher->SetJsonBody(*body, body_user);
  if (method == METHOD_POST) fetcher->UsePost();
  if (method == METHOD_PUT) fetcher->UsePut();
  if (data && !data->networks.empty()) fetcher->SetRequestNetworks(data->networks, true);
  // A self-hosted server's certificate cannot be checked (the directory
  // names no certificate or key to pin it to), so whoever answers there may
  // not be the server: the account's token and the service's login stay
  // home.
  if (self_hosted)
    RTC_LOG(LS_INFO) << "Self-hosted server is not verified, sending no credentials";
  else
    SetAuthorization(fetcher, auth_mode);
  fetcher->AddUrl(GetServerApiBaseUrl(entry) + path);
}

// Adds one login at most, and a token wins in both modes. Without a token the service mode falls
// back on the shared login from the settings and the account mode on e-mail and password, each
// time only if both halves are there; with AUTH_MODE_NONE nothing is added. The settings lock is
// taken while request_lock_ is held, and code that needs both has to keep that order.
void ServerRequest::SetAuthorization(URLRequest* fetcher, int auth_mode) {
  rtc::CritScope lock(&request_lock_);
  if (auth_mode == AUTH_MODE_SERVICE) {
    if (!token_.empty()) {
      fetcher->SetBearerToken(token_);
      return;
    }
    // The service's shared API login is configuration, not part of the
    // program.
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope settings_lock(store->lock());
    const Json::Value& login = store->document()[keys::kServiceApiCredentials];
    const std::string user = MemberText(login, "user");
    const std::string password = MemberText(login, "password");
    if (!user.empty() && !password.empty()) fetcher->SetBasicAuth(user, password);
  } else if (auth_mode == AUTH_MODE_ACCOUNT) {
    if (!token_.empty())
      fetcher->SetBearerToken(token_);
    else if (!email_.empty() && !password_.empty())
      fetcher->SetBasicAuth(email_, password_);
  }
}

// Called after an attempt of a directory request, since SetupRequest connects it. A failure starts
// a delayed clear of the backup addresses on web_req_1_, and repeated failures are folded together
// when the first clear runs.
void ServerRequest::IpShuffleCallback(URLRequest* fetcher) {
  if (fetcher->Succeeded()) return;
  RTC_LOG(LS_INFO) << "Resetting backup ip in " << kBackupIpResetMs / 1000 << " seconds";
  PostToWorker(web_req_1_.get(), MSG_CLEAR_BACKUP_IPS, nullptr, kBackupIpResetMs);
}

// ---------------------------------------------------------------------------
// Token refresh.

bool ServerRequest::ReadTokenExpiry(const std::string& token, int64_t* exp) {
  // Takes the text between the first and the last dot, so "aaa.bbb.ccc" gives "bbb". Text with
  // fewer than two dots is not a token of this form and returns false. The signature is not looked
  // at, because the result serves to time a refresh and the server still judges the token itself.
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  if (first == std::string::npos || last == first) return false;
  // Token payloads are base64url without padding; the standard alphabet
  // with padding is read too.
  std::string payload = token.substr(first + 1, last - first - 1);
  // Turns the URL-safe alphabet back into the standard one before the strict decoder sees it. The
  // length is then filled up to a multiple of four: a payload of 22 characters gets two "=" and
  // one of 24 gets none.
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload.push_back('=');
  std::string decoded;
  rtc::Base64::Decode(payload, rtc::Base64::DO_STRICT, &decoded, nullptr);
  Json::Value claims;
  if (!ParseAnswer(decoded, &claims, nullptr) || !claims.isObject()) return false;
  const Json::Value& value = claims["exp"];
  // False means "expiry unknown", not "expired": CheckTokenExpiry then lets the request go on and
  // leaves the verdict to the server.
  if (!value.isNumeric()) return false;
  *exp = value.asInt64();
  return true;
}

bool ServerRequest::CheckTokenExpiry(const RequestNetworksMessageData* data, int* code, std::string* message,
                                     ErrorBehaviorHints* hints) {
  std::string token;
  {
    rtc::CritScope lock(&request_lock_);
    token = token_;
  }
  if (token.empty()) return true;
  int64_t exp = 0;
  if (!ReadTokenExpiry(token, &exp)) return true;
  const int64_t now = NowSeconds();
  // A token that expires exactly kTokenRefreshMarginSeconds from now still passes; one second less
  // and a refresh is tried first. That refresh runs here, on the worker, and the actual request
  // waits for it.
  if (exp >= now + kTokenRefreshMarginSeconds) return true;
  // Defaults for the refresh outcomes that leave the out-values alone, such as a status of 500:
  // the user is then told that the token has expired and is logged out. No answer at all changes
  // this to NETWORK_ERROR and takes the logout back.
  int failure_code = TOKEN_EXPIRED_ERROR;
  std::string failure_message = kExpiredToken;
  ErrorBehaviorHints failure_hints;
  failure_hints.triggerLogout = true;
  failure_hints.extraRetryDelay = true;
  const bool refreshed = RunRefreshOAuthTokenRequest(data, &failure_code, &failure_message, &failure_hints);
  // A token about to expire still works when the refresh failed. The
  // out-values describe a refusal only: a request that goes on must not
  // carry the refresh's failure (a logout) into its own error report.
  if (refreshed || now < exp) return true;
  *code = failure_code;
  *message = failure_message;
  *hints = failure_hints;
  return false;
}

bool ServerRequest::RunRefreshOAuthTokenRequest(const RequestNetworksMessageData* data, int* code,
                                                std::string* message, ErrorBehaviorHints* hints) {
  // Runs inside another request's worker and blocks until the answer is in. The out-values are
  // written for particular outcomes; with no host, with no device id, or after a status like 500
  // the caller's values stand, so callers have to fill them in first.
  if (!host_) return false;
  const std::string refresh_token = host_->GetSecureValue(host_->GetOauthRefreshTokenKey());
  if (refresh_token.empty()) {
    // Without a refresh token another try would end the same way, so the caller is told not to
    // repeat the request by itself.
    hints->noRetry = true;
    return false;
  }
  const std::string device_uuid = host_->GetDeviceUuid();
  if (device_uuid.empty()) return false;
  RTC_LOG(LS_INFO) << "refreshing oauth token...";

  Json::Value body(Json::objectValue);
  body["refreshToken"] = refresh_token;
  AddDeviceFields(&body, device_uuid);
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/devices/refresh", "Refresh Token Request", &body, data, METHOD_POST, "",
               AUTH_MODE_ACCOUNT, true);
  fetcher->SetMaxResponseBytes(kMaxTokenAnswerBytes);
  fetcher->Start();
  if (fetcher->Succeeded()) PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));

  Json::Value answer;
  const bool parsed = ParseAnswer(fetcher->GetResponseBody(), &answer, nullptr) && answer.isObject();
  const int status = fetcher->GetHttpStatus();
  bool result = false;
  if (status == 200 && parsed) {
    const std::string token = MemberText(answer, "token");
    const std::string refresh = MemberText(answer, "refreshToken");
    // Both tokens are required, because the host stores them as a pair. An answer with only one of
    // them counts as a failure, and so does a pair the host could not store.
    if (token.empty() || refresh.empty()) {
      RTC_LOG(LS_ERROR) << "Received empty token or refresh token from server";
    } else if (host_->StoreOauthTokens(token, refresh)) {
      result = true;
    }
    if (!result) {
      *code = CREDENTIAL_ERROR;
      // An answer that brought no usable tokens is a credential error, but it does not log the
      // user out on its own. Hints in the answer are applied afterwards and can still ask for it.
      hints->triggerLogout = false;
      *message = kTokenRefreshFailed;
      ParseErrorBehavior(answer, hints, code);
    }
  } else if (status == 0) {
    // No answer says nothing about the login, so a lost connection must not log the user out, even
    // if the caller's default was to do so.
    hints->triggerLogout = false;
    *code = NETWORK_ERROR;
    *message = kTokenRefreshFailed;
  } else if (status == 401) {
    *code = CREDENTIAL_ERROR;
    // A 401 is a refusal of the refresh itself, so the saved login is of no further use and is to
    // be cleared along with the logout. The answer's own hints and text are applied last and win
    // over these values.
    hints->triggerLogout = true;
    hints->clearSavedCredentials = true;
    *message = kTokenRefreshFailed;
    if (parsed) {
      ParseErrorBehavior(answer, hints, code);
      *message = GetErrorText(answer, *message);
    }
  }
  RemoveFetcher(fetcher);
  return result;
}

bool ServerRequest::RetryAfterRefresh(bool already_retried, uint32_t id, rtc::MessageData* retried_copy,
                                      const RequestNetworksMessageData* data, URLFetcher* fetcher, int* code,
                                      std::string* message, ErrorBehaviorHints* hints) {
  // The callers build the copy before it is known whether it will be needed, so it is owned here
  // from the start and freed on the paths that return false.
  std::unique_ptr<rtc::MessageData> copy(retried_copy);
  // Limits a request to one repeat: the copy carries the retried mark, so if it is refused again
  // this returns false and the error is reported. Without it a server that keeps refusing fresh
  // tokens would cause an endless loop.
  if (already_retried) return false;
  if (!RunRefreshOAuthTokenRequest(data, code, message, hints)) return false;
  {
    rtc::CritScope lock(&fetchers_lock_);
    // Only takes the fetcher out of the set; the caller still holds it and has to pass it to
    // RemoveFetcher.
    running_fetchers_.erase(fetcher);
  }
  // Thread::Current is the worker this request runs on, so the repeat goes to the same queue. The
  // true returned below tells the caller to report nothing: the in-progress mark stays up until
  // the repeat brings its own result.
  PostToWorker(rtc::Thread::Current(), id, copy.release(), kRetryAfterRefreshMs);
  return true;
}

// ---------------------------------------------------------------------------
// Directory list and login.

void ServerRequest::RequestDirectoryList(bool force) {
  {
    rtc::CritScope lock(&request_lock_);
    if (directory_request_in_progress_) {
      RTC_LOG(LS_ERROR) << "Directory request already in progress, ignoring new request";
      return;
    }
    // A token is enough by itself, otherwise both e-mail and password are needed. The errors in
    // this method are posted and not signalled directly, so listeners hear of them after the call
    // has returned; -1 in both status fields shows that no request was sent.
    if (token_.empty() && (email_.empty() || password_.empty())) {
      RTC_LOG(LS_ERROR) << "Tried to request directory with no credentials";
      ErrorBehaviorHints hints;
      hints.triggerLogout = true;
      hints.extraRetryDelay = true;
      PostToMain(MSG_LOGIN_ERROR, new RequestErrorMessageData(CREDENTIAL_ERROR, kNoCreds, -1, -1, hints));
      return;
    }
  }
  const int64_t now = NowSeconds();
  int64_t cache_time;
  {
    rtc::CritScope lock(&request_lock_);
    cache_time = directory_cache_time_;
  }
  RTC_LOG(LS_INFO) << "directory_cache_time_(" << cache_time << ") now(" << now << ") diff(" << now - cache_time
                   << ")";
  // A list aged exactly kDirectoryCacheMaxAgeSeconds still counts as fresh. An empty list is
  // fetched again whatever its age, and force skips the cache altogether.
  if (!force && !IsCachedDirectoryEmpty() && now - cache_time <= kDirectoryCacheMaxAgeSeconds) {
    EmitDirectoryList();
    return;
  }
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    PostToMain(MSG_LOGIN_ERROR, new RequestErrorMessageData(NETWORK_ERROR, kNoNetworks, -1, -1, {}));
    return;
  }
  // Checked before the mark is raised: PostToWorker would drop the message without a thread, no
  // result would come to lower the mark, and later calls would be refused.
  if (stopped_ || !web_req_0_) return;
  {
    rtc::CritScope lock(&request_lock_);
    directory_request_in_progress_ = true;
  }
  PostToWorker(web_req_0_.get(), MSG_DIRECTORY_REQUEST, new DirectoryRequestMessageData(std::move(networks), false));
  SignalServerRequestActive();
}

void ServerRequest::RunDirectoryRequest(DirectoryRequestMessageData* data) {
  RTC_LOG(LS_INFO) << "Requesting Directory List...";
  int code = OK_NO_ERROR;
  std::string message;
  ErrorBehaviorHints hints;
  if (!CheckTokenExpiry(data, &code, &message, &hints)) {
    PostToMain(MSG_LOGIN_ERROR, new RequestErrorMessageData(code, message, 0, 0, hints));
    return;
  }

  URLFetcher* fetcher = CreateFetcher();
  Json::Value body(Json::objectValue);
  {
    rtc::CritScope lock(&request_lock_);
    // With a token the body carries no login, because SetAuthorization sends the token in the
    // header. Without one, e-mail and password travel in the body and the header has the service's
    // shared login, if one is configured.
    if (token_.empty()) {
      body["email"] = email_;
      if (!password_.empty()) body["password"] = password_;
    }
  }
  body["appblockVersion"] = "2";
  const std::string version = host_ ? host_->GetVersion() : std::string();
  SetupRequest(fetcher, "/api/v1/users/login/" + version, "Directory Request", &body, data, METHOD_POST, "",
               AUTH_MODE_SERVICE, false);
  fetcher->SetAcceptedStatuses({401, 410});
  fetcher->SetConnectTimeout(10);
  fetcher->SetTimeout(60);
  fetcher->SetMaxResponseBytes(kMaxDirectoryAnswerBytes);
  fetcher->Start();
  if (fetcher->Succeeded()) PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));

  Json::Value answer;
  const bool parsed = ParseAnswer(fetcher->GetResponseBody(), &answer, nullptr) && answer.isObject();
  const int status = fetcher->GetHttpStatus();
  hints = ErrorBehaviorHints();

  if (status == 200) {
    if (!parsed) {
      // The body may hold account data: only its size goes to the log.
      RTC_LOG(LS_ERROR) << "Not able to parse directory string : " << fetcher->GetResponseBody().size()
                        << " bytes";
      PostToMain(MSG_LOGIN_ERROR, MakeRequestErrorData(SERVER_ERROR, kBadValue, fetcher, {}));
    } else if (answer.empty()) {
      RTC_LOG(LS_ERROR) << "Directory returned no data";
      PostToMain(MSG_LOGIN_ERROR, MakeRequestErrorData(SERVER_ERROR, kNoData, fetcher, {}));
    } else {
      const std::string address_text = fetcher->GetPrimaryIp();
      const std::string dir_host = fetcher->GetHost();
      RTC_LOG(LS_INFO) << "Got response from " << address_text << ", for dirHost " << dir_host;
      rtc::IPAddress address;
      // Text that parses as an IP address is remembered under the answering host, and
      // AddDirectoryPins uses it for the next request. A wrongly typed settings value is replaced
      // by an empty object first, since jsoncpp cannot look up a key in it.
      if (!address_text.empty() && !dir_host.empty() && rtc::IPFromString(address_text, &address)) {
        RTC_LOG(LS_INFO) << "Saving successful ip: " << dir_host << " -> " << address_text;
        SettingsStore* store = SettingsStore::GetInstance();
        rtc::CritScope lock(store->lock());
        Json::Value& saved = (*store)[keys::kSuccessfulDirIp];
        if (!saved.isObject()) saved = Json::Value(Json::objectValue);
        if (address.family() == AF_INET) {
          saved[dir_host] = address_text;
          store->Save(false);
        } else if (address.family() == AF_INET6) {
          if (!saved["IPV6"].isObject()) saved["IPV6"] = Json::Value(Json::objectValue);
          saved["IPV6"][dir_host] = address_text;
          store->Save(false);
        }
      }
      // The non-const operator[] adds a null member for a key that is missing. That does no harm
      // here, but it is why the test for an empty answer has to stand before these lines.
      if (!answer["userLocation"].isNull()) PostToMain(MSG_USER_LOCATION, new JsonMessageData(answer["userLocation"]));
      if (!answer["apps"].isNull()) PostToMain(MSG_APP_LIST, new JsonMessageData(answer["apps"]));
      if (answer.isMember("defaultSettings") && answer["defaultSettings"].isObject())
        PostToMain(MSG_TEAM_SETTINGS, new JsonMessageData(answer["defaultSettings"]));
      // Unlike the team settings, this is posted for each non-empty answer: an empty object tells
      // listeners that there are no vendor settings now.
      PostToMain(MSG_VENDOR_SETTINGS,
                 new JsonMessageData(answer.isMember("vendorSettings") && answer["vendorSettings"].isObject()
                                         ? answer["vendorSettings"]
                                         : Json::Value(Json::objectValue)));

      // One branch yields a temporary, so the expression is a copy whose life the reference
      // extends. Changing answer later does not change login.
      const Json::Value& login = answer["loginDetails"].isObject() ? answer["loginDetails"]["kelvaron"] : Json::Value();
      const bool can_login = login.isObject() && login["canLogin"].isBool() && login["canLogin"].asBool();
      // An HTTP 200 alone is not a login: the answer must carry user data and say canLogin with a
      // real boolean true. The user's data is posted before the directory, and the main thread
      // takes the messages in that order, so listeners know the account when the list arrives.
      if (!answer["userData"].isNull() && can_login) {
        PostToMain(MSG_USER_DATA, new JsonBoolMessageData({answer["userData"], false}));
        {
          rtc::CritScope lock(&request_lock_);
          // A login by token can start without a known e-mail. The address is then taken from the
          // answer, as later requests use it through GetEmail as the user of their bodies.
          if (email_.empty()) {
            email_ = MemberText(answer["userData"], "email");
            if (host_) host_->SetSecureValue(keys::secure_storage::kUsername, email_);
          }
        }
        // A separate copy, filtered before it is posted and not touched by this thread afterwards,
        // because from then on the main thread and its listeners share it.
        auto servers = std::make_shared<Json::Value>(answer["speedservers"]);
        if (servers->isArray()) FilterServerList(servers.get());
        PostToMain(MSG_DIRECTORY, new DirectoryMessageData(servers));
      } else {
        message = MemberText(login, "message");
        RTC_LOG(LS_INFO) << "Not able to login: " << message;
        code = SERVER_ERROR;
        bool retried_away = false;
        if (login.isObject() && login.isMember("type")) {
          const std::string type = TextOf(login["type"]);
          // Marks the refusals that a new token may cure. The others, such as a disabled account,
          // a used-up quota or too many devices, concern the account and would come back with a
          // fresh token too.
          bool refresh_first = false;
          if (type == "BAD_CREDENTIALS") {
            code = CREDENTIAL_ERROR;
            hints.triggerLogout = hints.extraRetryDelay = true;
            refresh_first = true;
          } else if (type == "NOT_KELVARON_USER" || type == "USE_VALID_EMAIL" || type == "ACCOUNT_DISABLED") {
            code = CREDENTIAL_ERROR;
            hints.noRetry = hints.triggerLogout = true;
          } else if (type == "MONTHLY_QUOTA_REACHED") {
            code = ACCOUNT_ERROR;
            hints.extraRetryDelay = true;
            PostToMain(MSG_ACCOUNT_NOTICE, new TextMessageData("usage100"));
          } else if (type == "ACCOUNT_EXPIRED") {
            code = ACCOUNT_ERROR;
            hints.extraRetryDelay = true;
            PostToMain(MSG_ACCOUNT_NOTICE, new TextMessageData("expired"));
          } else if (type == "PLATFORM_NOT_AUTHORIZED") {
            code = ACCOUNT_ERROR;
            hints.noRetry = hints.triggerLogout = true;
          } else if (type == "TOKEN_EXPIRED") {
            code = TOKEN_EXPIRED_ERROR;
            hints.triggerLogout = hints.extraRetryDelay = true;
            message = kExpiredToken;
            refresh_first = true;
          } else if (type == "TOKEN_ERROR" || type == "INVALID_TOKEN") {
            code = CREDENTIAL_ERROR;
            hints.triggerLogout = hints.extraRetryDelay = true;
            message = kTokenError;
            refresh_first = true;
          } else if (type == "ERROR_SERVER_REGION") {
            code = SERVER_REGION;
            hints.noRetry = hints.triggerLogout = true;
          } else if (type == "DEVICE_LIMIT_EXCEEDED") {
            code = DEVICE_LIMIT;
            hints.extraRetryDelay = true;
          }
          if (refresh_first) {
            // The refresh's own text is not what the user is told here.
            std::string refresh_message = message;
            retried_away = RetryAfterRefresh(data->retried, MSG_DIRECTORY_REQUEST,
                                             new DirectoryRequestMessageData(data->networks, true), data, fetcher,
                                             &code, &refresh_message, &hints);
          }
        }
        // After a queued repeat no error is posted, so the directory mark stays up and the user
        // sees the outcome of the repeat alone.
        if (!retried_away) {
          // The answer's hints go last and win over the table above and over the refresh. Without
          // a stored refresh token, BAD_CREDENTIALS ends as CREDENTIAL_ERROR with triggerLogout
          // and extraRetryDelay from the table and noRetry from the refresh, unless the answer
          // says otherwise.
          ParseErrorBehavior(answer, &hints, &code);
          PostToMain(MSG_LOGIN_ERROR, MakeRequestErrorData(code, message, fetcher, hints));
        }
      }
    }
  } else {
    int index;
    {
      rtc::CritScope lock(&request_lock_);
      const int count = GetDirectoryHostCount();
      // Steps to the next host and wraps round: with three hosts, index 2 is followed by 0. The
      // test of count also avoids a division by zero when no host is configured.
      directory_index_ = count > 0 ? (directory_index_ + 1) % count : 0;
      index = directory_index_;
    }
    RTC_LOG(LS_INFO) << "Did not get a successful response, increasing directory index to " << index
                     << " for next request";
    if (status >= 500 && status <= 599) {
      message = GetErrorText(answer, kBadComms);
      MakeRequestErrorJson("directory", fetcher, message);
      code = SERVER_ERROR;
      if (parsed) ParseErrorBehavior(answer, &hints, &code);
      PostToMain(MSG_LOGIN_ERROR, MakeRequestErrorData(code, message, fetcher, hints));
    } else if (status >= 400 && status <= 499) {
      message = GetErrorText(answer, kBadComms);
      code = ACCOUNT_ERROR;
      bool retried_away = false;
      if (status == 429) {
        code = RATELIMITED_ERROR;
        hints.extraRetryDelay = true;
        message = kRateLimit;
      } else if (status == 410 || status == 401) {
        if (status == 410) {
          code = TOKEN_EXPIRED_ERROR;
          message = kExpiredToken;
        } else {
          code = CREDENTIAL_ERROR;
        }
        hints.triggerLogout = hints.extraRetryDelay = true;
        // The refresh may overwrite code, message and hints. A 410 whose refresh gets no answer
        // ends as NETWORK_ERROR with triggerLogout off and extraRetryDelay still on, so a
        // connection lost in between does not log the user out.
        retried_away = RetryAfterRefresh(data->retried, MSG_DIRECTORY_REQUEST,
                                         new DirectoryRequestMessageData(data->networks, true), data, fetcher, &code,
                                         &message, &hints);
      }
      if (!retried_away) {
        MakeRequestErrorJson("directory", fetcher, message);
        if (parsed) ParseErrorBehavior(answer, &hints, &code);
        PostToMain(MSG_LOGIN_ERROR, MakeRequestErrorData(code, message, fetcher, hints));
      }
    } else {
      // Reached with status 0, when no answer came, and with codes outside 200, 4xx and 5xx.
      // Neither says anything about the account, so no hints are given.
      message = kBadComms;
      MakeRequestErrorJson("directory", fetcher, message);
      PostToMain(MSG_LOGIN_ERROR, MakeRequestErrorData(NETWORK_ERROR, message, fetcher, {}));
    }
  }
  RemoveFetcher(fetcher);
}

// ---------------------------------------------------------------------------
// Server allocation.

void ServerRequest::AllocateServer(const Json::Value& entry) {
  ServerInfo server;
  // A failed parse is logged and does not stop the request: the ServerInfo goes into the error
  // records below, while the request itself uses the JSON entry.
  if (!ParseServerInfo(entry, &server)) RTC_LOG(LS_ERROR) << "Failed to parse server descriptor";
  {
    rtc::CritScope lock(&request_lock_);
    if (allocation_in_progress_) {
      RTC_LOG(LS_ERROR) << "Allocate server request in progress, ignoring new request";
      return;
    }
  }
  RTC_LOG(LS_INFO) << "Request to allocate server on " << MemberText(entry, "longName");
  if (IsCachedDirectoryEmpty()) {
    RTC_LOG(LS_ERROR) << "Directory list is empty, not able to allocate server";
    AllocationError error;
    error.server = server;
    error.code = DIRECTORY_ERROR;
    // Raised directly, before this call returns, unlike the errors of RequestDirectoryList. A
    // caller must be ready for the signal to arrive inside AllocateServer.
    SignalAllocationError(error);
    return;
  }
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    AllocationError error;
    error.server = server;
    error.code = NETWORK_ERROR;
    error.message = kBadComms;
    SignalAllocationError(error);
    return;
  }
  if (stopped_ || !web_req_0_) return;
  // Marked here, on the thread that checks the mark, so that a second call
  // before the first request starts is refused too.
  {
    rtc::CritScope lock(&request_lock_);
    allocation_in_progress_ = true;
  }
  PostToWorker(web_req_0_.get(), MSG_ALLOCATE_REQUEST, new NetworksJsonMessageData(entry, std::move(networks), 0));
  SignalServerRequestActive();
}

void ServerRequest::RunAllocateRequest(NetworksJsonMessageData* data) {
  // The server becomes the current one before it has answered, so GetCurrentServer and the checks
  // built on it describe the attempted server even if the allocation fails. The snapshot taken
  // next does not contain the ports and subnets that are added to data->entry further down.
  SetCurrentServer(data->entry);
  const Json::Value entry = GetCurrentServer();
  const bool private_server = IsPrivateServer(entry);
  const std::string tag = GetImageTag(private_server);
  RTC_LOG(LS_INFO) << "Allocating server with tag " << tag;

  int code = OK_NO_ERROR;
  std::string message;
  ErrorBehaviorHints hints;
  if (!CheckTokenExpiry(data, &code, &message, &hints)) {
    auto* error = new RequestErrorMessageData(code, message, 0, 0, hints);
    error->ends_allocation = true;
    PostToMain(MSG_LOGIN_ERROR, error);
    return;
  }

  Json::Value ports(Json::arrayValue);
  Json::Value subnets(Json::arrayValue);
  // Forwarded ports and subnets are asked for on private servers alone. Other servers are sent
  // empty arrays, so the body has the same shape either way.
  if (private_server && host_) {
    ports = host_->GetRequestedForwardPorts();
    subnets = host_->GetRequestedSubnets();
  }
  if (data->entry.isObject()) {
    data->entry["requestedPorts"] = ports;
    data->entry["requestedSubnets"] = subnets;
  }
  {
    rtc::CritScope lock(&request_lock_);
    allocation_in_progress_ = true;
  }
  // Raised on the worker thread, while the result goes through the main thread's queue. It is
  // raised again when the request is repeated after a token refresh.
  SignalAllocationStarted();

  URLFetcher* fetcher = CreateFetcher();
  Json::Value body(Json::objectValue);
  // The account's e-mail and password never go over a connection whose
  // certificate is not checked (a self-hosted server's).
  if (!IsSelfHostedServer(entry)) {
    rtc::CritScope lock(&request_lock_);
    if (token_.empty()) {
      body["username"] = email_;
      if (!password_.empty()) body["password"] = password_;
    }
  }
  body["ver"] = tag;
  body["ports"] = ports;
  body["subnets"] = subnets;
  body["dynip"] = true;
  if (host_) {
    const bool socks5 = host_->ShouldUseSocks5();
    body["useSocks5"] = socks5;
    if (socks5) body["socks5Rules"] = host_->GetSocks5Rules();
  }
  SetupServerRequest(fetcher, entry, "/api/create", "Allocate Request", &body, data, METHOD_POST, "",
                     AUTH_MODE_SERVICE, false);
  fetcher->SetTimeout(20);
  fetcher->SetMaxResponseBytes(kMaxAllocationAnswerBytes);
  fetcher->SetRequestNetworks(data->networks, true);

  std::string started = LocalTimeText();
  RTC_LOG(LS_INFO) << (started.empty() ? "Allocate starting" : "Allocate starting at " + started);
  fetcher->SetAcceptedStatuses({401, 402, 403, 409, 410, 500});
  fetcher->Start();
  std::string ended = LocalTimeText();
  RTC_LOG(LS_INFO) << (ended.empty() ? "Allocate ended" : "Allocate ended at " + ended);

  // Whatever the token check left behind (a refresh that failed while the
  // old token still worked) says nothing about this answer.
  code = OK_NO_ERROR;
  message.clear();
  hints = ErrorBehaviorHints();

  Json::Value answer;
  std::string parse_errors;
  const bool parsed = ParseAnswer(fetcher->GetResponseBody(), &answer, &parse_errors) && answer.isObject();
  // Handled before the status is looked at, so a refusal that carries account data still updates
  // the user's data. The member is blanked afterwards and plays no part in what follows.
  if (parsed && answer.isMember("kelvaronData")) {
    PostToMain(MSG_ALLOCATION_USER_DATA, new JsonBoolMessageData({answer["kelvaronData"], false}));
    answer["kelvaronData"] = Json::Value();
  }
  const int status = fetcher->GetHttpStatus();

  if (status == 200 && parsed) {
    ServerAllocation allocation;
    const Json::Value& answer_ports = answer["ports"];
    // Reads the first binding listed for a container port and returns 0 if a level is missing or
    // has the wrong type. {"9331/udp": [{"HostPort": "32768"}]} gives 32768 for "9331/udp".
    auto host_port = [&answer_ports](const char* key) {
      if (!answer_ports.isObject() || !answer_ports[key].isArray() || answer_ports[key].empty()) return 0;
      const Json::Value& first = answer_ports[key][0];
      return first.isObject() ? PortNumber(first["HostPort"]) : 0;
    };
    const int udp_port = host_port("9331/udp");
    const int tcp_port = answer_ports.isObject() && answer_ports.isMember("9331/tcp") ? host_port("9331/tcp") : 0;
    const Json::Value& host = answer["host"];
    const std::string host_name = TextOf(host);

    if (answer["ipAddress"].isNull()) {
      RTC_LOG(LS_ERROR) << "No IPv4 addresses returned";
    } else {
      const Json::Value& list = answer["ipAddress"];
      for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i) {
        rtc::IPAddress address;
        const bool specific = SpecificAddress(TextOf(list[i]), AF_INET, &address);
        if (!specific || udp_port < 1) {
          RTC_LOG(LS_ERROR) << "Got bad ipv4 allocation data from server, ignoring";
        } else {
          rtc::SocketAddress candidate(address, udp_port);
          RTC_LOG(LS_INFO) << "Got udp candidate from server: " << candidate.ToString();
          allocation.udp_v4.push_back(candidate);
        }
        if (tcp_port > 0 && specific) {
          rtc::SocketAddress candidate(address, tcp_port);
          RTC_LOG(LS_INFO) << "Got tcp candidate from server: " << candidate.ToString();
          allocation.tcp_v4.push_back(candidate);
        }
        if (!host.isNull() && specific) {
          rtc::SocketAddress candidate(host_name, kWebsocketPort);
          candidate.SetResolvedIP(address);
          RTC_LOG(LS_INFO) << "Got ws candidate from server: " << candidate.ToString();
          allocation.websocket_v4.push_back(candidate);
        }
      }
    }
    if (answer.isMember("tun_ipv4")) {
      rtc::IPFromString(TextOf(answer["tun_ipv4"]), &allocation.tunnel_ipv4);
      if (answer.isMember("tun_ipv4_gw")) rtc::IPFromString(TextOf(answer["tun_ipv4_gw"]), &allocation.tunnel_ipv4_gateway);
      if (answer.isMember("tun_ipv4_mask"))
        rtc::IPFromString(TextOf(answer["tun_ipv4_mask"]), &allocation.tunnel_ipv4_mask);
    }
    if (answer["GlobalIPv6Address"].isNull()) {
      RTC_LOG(LS_ERROR) << "No IPv6 addresses returned";
    } else {
      const std::string text = TextOf(answer["GlobalIPv6Address"]);
      rtc::IPAddress address;
      const bool specific = SpecificAddress(text, AF_INET6, &address);
      if (!host.isNull() && specific) {
        rtc::SocketAddress candidate(host_name, kWebsocketPort);
        candidate.SetResolvedIP(address);
        RTC_LOG(LS_INFO) << "Got candidate from server: " << candidate.ToString();
        allocation.websocket_v6.push_back(candidate);
      }
      if (!specific) {
        RTC_LOG(LS_ERROR) << "Got bad ipv6 allocation data from server, ignoring " << text;
      } else {
        // IPv6 candidates use the fixed port and not the mapped ones from the answer: with
        // "9331/udp" mapped to 32768, IPv4 is tried on 32768 and IPv6 on 9331. Here tcp_port
        // merely decides whether TCP is offered at all.
        rtc::SocketAddress candidate(address, kPortUdpTcp);
        RTC_LOG(LS_INFO) << "Got candidate from server: " << candidate.ToString();
        allocation.udp_v6.push_back(candidate);
        if (tcp_port > 0) allocation.tcp_v6.push_back(candidate);
        // The tunnel's own address is the server's global one with byte 9, the low half of the
        // fifth group, set to 1. From 2001:db8::5 this makes 2001:db8::1:0:0:5. The change is made
        // on a copy, so the candidates keep the global address.
        in6_addr bytes = address.ipv6_address();
        bytes.s6_addr[9] = 1;
        allocation.tunnel_ipv6 = rtc::IPAddress(bytes);
        RTC_LOG(LS_INFO) << "Get tun ipv6 " << allocation.tunnel_ipv6.ToString() << " from global "
                         << candidate.ToString();
      }
    }
    // At least one UDP candidate is required. TCP or websocket candidates alone are not enough,
    // and the allocation is then reported as a server error although the status was 200.
    if (allocation.udp_v4.empty() && allocation.udp_v6.empty()) {
      RTC_LOG(LS_ERROR) << "no valid addresses from server, ignoring";
      PostToMain(MSG_ALLOCATION_ERROR, MakeRequestErrorData(SERVER_ERROR, kNoAddress, fetcher, {}));
    } else {
      allocation.token = TextOf(answer["token"]);
      allocation.server_id = TextOf(entry["id"]);
      PostToMain(MSG_ALLOCATION, new AllocationMessageData(std::move(allocation)));
    }
  } else if (status == 200) {
    // The answer carries the server token: only the parser's verdict and
    // the size go to the log.
    RTC_LOG(LS_ERROR) << "Failed to parse JSON " << parse_errors << ". JSON was : "
                      << fetcher->GetResponseBody().size() << " bytes";
    PostToMain(MSG_ALLOCATION_ERROR, MakeRequestErrorData(SERVER_ERROR, kBadValue, fetcher, {}));
  } else {
    bool retried_away = false;
    if (status >= 500 && status <= 599) {
      code = SERVER_ERROR;
      message = GetErrorText(answer, kBadValue);
    } else if (status >= 400 && status <= 499) {
      code = ACCOUNT_ERROR;
      message = GetErrorText(answer, kBadValue);
      // Refusals start out with no fallback, and the cases below lift that for 403, 409 and 429. A
      // 403 therefore ends as ACCOUNT_ERROR with fallback allowed and extraRetryDelay set, while a
      // 404 keeps noFallback and sets nothing else.
      hints.noFallback = true;
      switch (status) {
        case 401:
          code = CREDENTIAL_ERROR;
          hints.triggerLogout = hints.extraRetryDelay = true;
          break;
        case 402:
          hints.extraRetryDelay = true;
          break;
        case 403:
          hints.noFallback = false;
          hints.extraRetryDelay = true;
          break;
        case 409:
          hints.noFallback = false;
          break;
        case 410:
          code = TOKEN_EXPIRED_ERROR;
          hints.triggerLogout = hints.extraRetryDelay = true;
          message = kExpiredToken;
          break;
        case 429:
          code = RATELIMITED_ERROR;
          hints.noFallback = false;
          hints.extraRetryDelay = true;
          message = kRateLimit;
          break;
      }
      // Both statuses concern the login, so a refreshed token is worth one more try. The copy is
      // built with 1 as its retried mark, which stops a second round.
      if (status == 401 || status == 410) {
        retried_away = RetryAfterRefresh(data->retried != 0, MSG_ALLOCATE_REQUEST,
                                         new NetworksJsonMessageData(data->entry, data->networks, 1), data, fetcher,
                                         &code, &message, &hints);
      }
    } else if (status > 0) {
      code = NETWORK_ERROR;
      message = GetErrorText(answer, kUnknownCode);
    } else {
      code = NETWORK_ERROR;
      message = kBadComms;
    }
    if (!retried_away) {
      MakeRequestErrorJson("allocate", fetcher, message);
      // Comes last so that hints from the server win over the table above. With no HTTP status
      // there is no answer to take hints from.
      if (parsed && status > 0) ParseErrorBehavior(answer, &hints, &code);
      PostToMain(MSG_ALLOCATION_ERROR, MakeRequestErrorData(code, message, fetcher, hints));
    }
  }
  RemoveFetcher(fetcher);
}

// ---------------------------------------------------------------------------
// Activation codes.

void ServerRequest::AddDeviceFields(Json::Value* body, const std::string& device_uuid) {
  (*body)["deviceUUID"] = device_uuid;
  (*body)["activationDriver"] = "device";
  (*body)["platform"] = GetPlatformName();
  (*body)["role"] = GetDeviceRole(false);
  (*body)["vendor"] = GetDeviceVendor();
  (*body)["deviceName"] = GetHostname();
}

void ServerRequest::RequestActivationCode(const std::string& device_uuid) {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    ActivationCodeResult result;
    result.error_code = 1;
    result.error_text = kNoNetworks;
    rtc::CritScope lock(&request_lock_);
    SignalActivationCode(&result);
    return;
  }
  rtc::CritScope lock(&activation_lock_);
  // The flag goes up before the request is posted, so a second call while the first is under way
  // does not ask for another code.
  if (!activation_monitoring_) {
    activation_monitoring_ = true;
    if (web_req_0_) {
      PostToWorker(web_req_0_.get(), MSG_ACTIVATION_CODE_REQUEST,
                   new NetworksStringMessageData(std::move(networks), device_uuid));
    }
    return;
  }
  // A repeated call gets the code that is already being polled. While the first request is still
  // waiting for its answer there is none to give; the caller hears of it through
  // MSG_ACTIVATION_CODE.
  if (!activation_code_.empty() && !activation_url_.empty()) {
    ActivationCodeResult result;
    result.code = activation_code_;
    result.url = activation_url_;
    SignalActivationCode(&result);
  }
}

void ServerRequest::RequestActivationCodeCheck(const std::string& device_uuid, const std::string& code) {
  rtc::CritScope lock(&activation_lock_);
  if (!activation_monitoring_ || code != activation_code_) {
    // The code itself stays out of the log: it logs the device in.
    RTC_LOG(LS_ERROR) << "Received activation code check request for a code that is not currently being monitored";
    return;
  }
  // A delay of 0 takes the place of the scheduled check, and if the code is still not ready the
  // normal rhythm goes on from this one.
  ScheduleActivationCheck(device_uuid, code, 0);
}

bool ServerRequest::IsActivationCodeMonitored(const std::string& code) {
  rtc::CritScope lock(&activation_lock_);
  return activation_monitoring_ && activation_code_ == code;
}

void ServerRequest::ScheduleActivationCheck(const std::string& device_uuid, const std::string& code, int delay_ms) {
  // One chain of checks: a check asked for at once replaces the scheduled
  // one, and every check schedules the next only in place of any other.
  if (!web_req_0_) return;
  web_req_0_->Clear(this, MSG_ACTIVATION_CHECK);
  PostToWorker(web_req_0_.get(), MSG_ACTIVATION_CHECK, new StringPairMessageData(device_uuid, code), delay_ms);
}

void ServerRequest::RunActivationCodeRequest(NetworksStringMessageData* data) {
  RTC_LOG(LS_INFO) << "Requesting Activation Code...";
  Json::Value body(Json::objectValue);
  AddDeviceFields(&body, data->text);
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/devices/code", "Activation Code Request", &body, data, METHOD_POST, "",
               AUTH_MODE_NONE, true);
  fetcher->Start();
  Json::Value answer;
  const bool parsed = ParseAnswer(fetcher->GetResponseBody(), &answer, nullptr) && answer.isObject();
  const int status = fetcher->GetHttpStatus();

  ActivationCodeResult result;
  const std::string code = MemberText(answer, "code");
  const std::string url = MemberText(answer, "url");
  if (status == 200 && parsed && !code.empty() && !url.empty()) {
    RTC_LOG(LS_INFO) << "Activation code was returned, will poll for activation";
    result.code = code;
    result.url = url;
    // The check is posted before the activation fields are stored, which works because both run on
    // web_req_0_: the check cannot begin until this method has returned.
    ScheduleActivationCheck(data->text, code, kActivationPollMs);
    {
      rtc::CritScope lock(&activation_lock_);
      activation_uuid_ = data->text;
      activation_code_ = code;
      activation_url_ = url;
    }
    if (host_) {
      Json::Value kept(Json::objectValue);
      kept["uuid"] = data->text;
      kept["code"] = code;
      kept["url"] = url;
      host_->SetSecureValue(keys::kActivationCodeRequest, CompactJson(kept));
    }
  } else {
    if (status == 200 && parsed) RTC_LOG(LS_ERROR) << "Activation code was not returned";
    result.error_text = GetErrorText(answer, kActivationCodeError);
    // 1 means that no answer came, as it also does for missing networks in RequestActivationCode;
    // 2 means that the service answered without a usable code.
    result.error_code = status == 0 ? 1 : 2;
    MakeRequestErrorJson("activation code", fetcher, result.error_text);
    // Lowers the monitoring flag as well. Left up with no code stored, it would make the next
    // RequestActivationCode return without asking or answering.
    ClearActivationCodeRequest();
  }
  PostToMain(MSG_ACTIVATION_CODE, new ActivationMessageData(std::move(result)));
  RemoveFetcher(fetcher);
}

void ServerRequest::RunActivationCodeCheckRequest(const std::string& device_uuid, const std::string& code) {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_ERROR) << "No networks available for activation code check, retrying in "
                      << kActivationPollMs / 1000 << " seconds";
    // The chain of checks lives on the message that schedules the next one, so even without a
    // network a new one has to be queued or the polling would end unnoticed.
    ScheduleActivationCheck(device_uuid, code, kActivationPollMs);
    return;
  }
  RTC_LOG(LS_INFO) << "Checking on activation...";
  Json::Value body(Json::objectValue);
  body["activationCode"] = code;
  AddDeviceFields(&body, device_uuid);
  // Can live on the stack because Start returns after the request is finished, and the data is not
  // posted to another thread.
  RequestNetworksMessageData data(std::move(networks));
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/devices/activate", "Activation Check Request", &body, &data, METHOD_POST, "",
               AUTH_MODE_NONE, true);
  fetcher->SetAcceptedStatuses({201, 202, 404});
  fetcher->Start();
  Json::Value answer;
  const bool parsed = ParseAnswer(fetcher->GetResponseBody(), &answer, nullptr) && answer.isObject();
  const int status = fetcher->GetHttpStatus();
  if (status == 201 && parsed) {
    const std::string token = MemberText(answer, "token");
    const std::string refresh_token = MemberText(answer, "refreshToken");
    if (!token.empty()) {
      RTC_LOG(LS_INFO) << "Activation code is ready, logging in";
      if (host_) host_->OnActivationLogin(refresh_token, token);
    } else {
      RTC_LOG(LS_ERROR) << "Activation code is ready, but no token was returned";
    }
    ClearActivationCodeRequest();
  } else if (status == 202) {
    RTC_LOG(LS_INFO) << "Activation code not ready, will retry in " << kActivationPollMs / 1000 << " seconds";
    // Polling that was ended meanwhile (a logout) stays ended.
    if (IsActivationCodeMonitored(code)) ScheduleActivationCheck(device_uuid, code, kActivationPollMs);
  } else if (status == 404) {
    RTC_LOG(LS_ERROR) << "Activation code not found, possibly already activated";
    ClearActivationCodeRequest();
  } else {
    const std::string text = GetErrorText(answer, kActivationCheckError);
    MakeRequestErrorJson("activation check", fetcher, text);
    // No answer, a server error, a rate limit or an answer that did not
    // parse says nothing about the code: keep polling. Any other refusal
    // ends the polling, and the user hears of it.
    const bool transient = status == 0 || status >= 500 || status == 429 || status == 201 || status == 202;
    if (transient && IsActivationCodeMonitored(code)) {
      RTC_LOG(LS_WARNING) << "Activation check failed, will retry in " << kActivationPollMs / 1000 << " seconds";
      ScheduleActivationCheck(device_uuid, code, kActivationPollMs);
    } else if (!transient) {
      ClearActivationCodeRequest();
      ActivationCodeResult result;
      result.error_code = 2;
      result.error_text = text;
      PostToMain(MSG_ACTIVATION_CODE, new ActivationMessageData(std::move(result)));
    }
  }
  RemoveFetcher(fetcher);
}

void ServerRequest::RestoreActivationCodeRequest() {
  Json::Value kept;
  // An empty or damaged secure value leaves kept null, and the settings text is tried next.
  if (host_) ParseAnswer(host_->GetSecureValue(keys::kActivationCodeRequest), &kept, nullptr);
  bool legacy = false;
  if (!kept.isObject()) {
    // An older version kept the pending code in the settings text.
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    if (store->IsMember(keys::kActivationCodeRequest)) {
      kept = (*store)[keys::kActivationCodeRequest];
      legacy = true;
    }
  }
  if (!kept.isObject()) return;
  const std::string uuid = MemberText(kept, "uuid");
  const std::string code = MemberText(kept, "code");
  const std::string url = MemberText(kept, "url");
  // A record with a part missing cannot be polled, so it is removed from secure storage and from
  // the settings, or each start would find it again.
  if (uuid.empty() || code.empty() || url.empty()) {
    if (host_) host_->SetSecureValue(keys::kActivationCodeRequest, "");
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    if (store->IsMember(keys::kActivationCodeRequest)) {
      store->RemoveMember(keys::kActivationCodeRequest);
      store->Save(false);
    }
    return;
  }
  // The entry leaves the settings only after secure storage has accepted the copy. If storing
  // fails it stays where it is, and the next start tries the move again while polling resumes now
  // all the same.
  if (legacy && host_ && host_->SetSecureValue(keys::kActivationCodeRequest, CompactJson(kept))) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    store->RemoveMember(keys::kActivationCodeRequest);
    store->Save(false);
  }
  RTC_LOG(LS_INFO) << "Resuming activation code polling";
  {
    rtc::CritScope lock(&activation_lock_);
    // The monitoring state has to be back before the check runs: on a 202 the check asks
    // IsActivationCodeMonitored, which compares the flag and the code, and without them the
    // polling would end after one try.
    activation_monitoring_ = true;
    activation_uuid_ = uuid;
    activation_code_ = code;
    activation_url_ = url;
  }
  ScheduleActivationCheck(uuid, code, kActivationResumeMs);
}

// Takes over data at once, so the early return frees it, and release() passes it on when the
// message is posted. The message goes to auto_connect as its own handler and does not pass through
// OnMessage here. The networks are read now, on the calling thread, not when the tests start.
void ServerRequest::RunAutoConnect(std::shared_ptr<AutoConnect> auto_connect, AutoConnectMessageData* data) {
  std::unique_ptr<AutoConnectMessageData> owned(data);
  owned->networks = GetRequestNetworks();
  rtc::Thread* thread = web_req_0_.get();
  if (stopped_ || !auto_connect || !thread) return;
  // The tests need the connection handles they are about to make; a queued
  // reset would cut them.
  thread->Clear(this, MSG_RESET_CONNECTION_HANDLES);
  thread->Post(RTC_FROM_HERE, auto_connect.get(), MSG_RUN_AUTO_CONNECT, owned.release());
}

}  // namespace kelvaron
