// The service API client against the fake HTTPS service on loopback: the
// requests leave by a "network" at 127.0.0.2 and the service answers as
// each test scripts it. The client's own threads run the requests; the test
// thread is its main thread and handles the results.

#include "app/serviceapi/serverrequest.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/apptestutil.h"
#include "app/breakpad.h"
#include "app/controller/kelvaron.h"
#include "app/serviceapi/autoconnect.h"
#include "app/serviceapi/deferredreports.h"
#include "app/serviceapi/ulpreport.h"
#include "app/settings/location.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/stats/kelvarondb.h"
#include "app/stats/statshistory.h"
#include "base/logginghelpers.h"
#include "base/paths.h"
#include "base/timeutils.h"
#include "platform/process.h"
#include "rtc/base64.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/serviceapi.h"
#include "tests/support/logcapture.h"
#include "tests/tunnelserver/tunnelserver.h"
#include "urlfetcher/dohcache.h"
#include "urlfetcher/urlfetcher.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/connectiontestutil.h"

namespace kelvaron {
namespace {

using testing::FakeReply;
using testing::FakeService;
using testing::JsonReply;
using testing::LoggedRequest;
namespace api = testing;

constexpr char kEmail[] = "user@example.com";
constexpr char kPassword[] = "pass-Secret-71";
constexpr char kVersion[] = "16.9.0";
constexpr int64_t kNow = 1800000000;
constexpr char kNetworkAddress[] = "127.0.0.2";

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

class FakeHost : public ServerRequestHost {
 public:
  std::string GetDirectoryGatewayUri() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return gateway;
  }
  std::string GetDirectoryDomain() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return domain;
  }
  std::string GetVersion() override { return kVersion; }
  std::string GetDeviceUuid() override { return "device-1"; }
  std::string GetSecureValue(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return secure[name];
  }
  bool SetSecureValue(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    secure[name] = value;
    return true;
  }
  std::string GetOauthRefreshTokenKey() override { return settings_keys::secure_storage::kOauthRefreshToken; }
  bool StoreOauthTokens(const std::string& token, const std::string& refresh_token) override {
    SetSecureValue(settings_keys::secure_storage::kOauthToken, token);
    SetSecureValue(settings_keys::secure_storage::kOauthRefreshToken, refresh_token);
    client->SetToken(token);
    return true;
  }
  void OnActivationLogin(const std::string& refresh_token, const std::string& token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    activation_logins.emplace_back(refresh_token, token);
  }
  void OnAccountLogin(const std::string& user, const std::string& password, bool is_auto_account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    account_logins.push_back(user + " " + password + (is_auto_account ? " auto" : ""));
  }
  Json::Value GetReferrerData() override {
    Json::Value referrer(Json::objectValue);
    referrer["source"] = "newsletter";
    referrer["email"] = "referrer@example.com";
    return referrer;
  }
  std::vector<std::string> AccountLogins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return account_logins;
  }
  BodyDataProvider* GetBodyDataProvider() override { return envelope ? &envelope_ : nullptr; }
  Json::Value GetNetworkStatsReport() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_stats;
  }
  Json::Value GetTunnelStatsReport() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnel_stats;
  }
  std::string GetReportingKey() override { return reporting_key; }

  // Counts how often a body was put into the envelope.
  struct Envelope : BodyDataProvider {
    Json::Value DecorateBody(const Json::Value& body, bool encrypt) override {
      Json::Value decorated = body;
      decorated["kelvaronData"] = encrypt ? "sealed" : "open";
      decorated["envelopes"] = body.get("envelopes", 0).asInt() + 1;
      return decorated;
    }
  };
  bool envelope = false;
  Envelope envelope_;
  Json::Value network_stats;
  Json::Value tunnel_stats;
  std::string reporting_key = "00112233445566778899aabbccddeeff";

  std::mutex mutex_;
  std::string gateway;
  std::string domain;
  std::map<std::string, std::string> secure;
  std::vector<std::pair<std::string, std::string>> activation_logins;
  std::vector<std::string> account_logins;
  ServerRequest* client = nullptr;
};

// What the client's signals said, in order.
struct Recorder : public sigslot::has_slots<> {
  explicit Recorder(ServerRequest* request) {
    request->SignalDirectoryCache.connect(this, &Recorder::OnDirectoryCache);
    request->SignalDirectoryList.connect(this, &Recorder::OnDirectoryList);
    request->SignalLoginError.connect(this, &Recorder::OnLoginError);
    request->SignalServerAllocated.connect(this, &Recorder::OnAllocated);
    request->SignalAllocationError.connect(this, &Recorder::OnAllocationError);
    request->SignalAllocationUserData.connect(this, &Recorder::OnAllocationUserData);
    request->SignalUserData.connect(this, &Recorder::OnUserData);
    request->SignalServerRequestActive.connect(this, &Recorder::OnActive);
    request->SignalActivationCode.connect(this, &Recorder::OnActivationCode);
    request->SignalAccountNotice.connect(this, &Recorder::OnNotice);
    request->SignalCaptivityResults.connect(this, &Recorder::OnCaptivity);
    request->SignalBypassRemoteList.connect(this, &Recorder::OnBypassList);
    request->SignalUserMessagesHandled.connect(this, &Recorder::OnMessagesHandled);
    request->SignalGeoipComplete.connect(this, &Recorder::OnGeoip);
    request->SignalDynamicConnectionDataComplete.connect(this, &Recorder::OnConnectionData);
    request->SignalFeatureFlagsResult.connect(this, &Recorder::OnFeatureFlags);
    request->SignalLogReportResult.connect(this, &Recorder::OnLogReport);
    request->SignalAccountCheckResult.connect(this, &Recorder::OnAccountCheck);
    request->SignalAccountCreateResult.connect(this, &Recorder::OnAccountCreate);
    request->SignalAccountDeletionResult.connect(this, &Recorder::OnAccountDeletion);
    request->SignalNetStatsReported.connect(this, &Recorder::OnNetStatsReported);
  }
  void OnAccountCheck(int type, const std::string& message, const std::string& action) {
    account_checks.push_back({type, message, action});
  }
  void OnAccountCreate(int type, const std::string& message, const std::string& action) {
    account_creates.push_back({type, message, action});
  }
  void OnAccountDeletion(bool success, const std::string& message) { account_deletions.push_back({success, message}); }
  void OnNetStatsReported() { ++net_stats_reported; }
  void OnLogReport(int code, const std::string& error, const std::string& ticket) {
    log_reports.push_back({code, error, ticket});
  }
  void OnGeoip(const Json::Value& location) { locations.push_back(location); }
  void OnConnectionData(const Json::Value& data) { connection_data.push_back(data); }
  void OnFeatureFlags(const Json::Value& flags) { feature_flags.push_back(flags); }
  void OnMessagesHandled(const Json::Value& ids) { messages_handled.push_back(ids); }
  void OnCaptivity(const Json::Value& result) { captivity.push_back(result); }
  void OnBypassList(const Json::Value& list) { bypass_lists.push_back(list); }
  void OnDirectoryCache(std::shared_ptr<Json::Value> directory) { caches.push_back(directory); }
  void OnDirectoryList() { ++directory_lists; }
  void OnLoginError(int code, const std::string& message, const std::string& email, const ErrorBehaviorHints& hints) {
    login_errors.push_back({code, message, email, hints});
  }
  void OnAllocated(ServerAllocation* allocation) { allocations.push_back(*allocation); }
  void OnAllocationError(const AllocationError& error) { allocation_errors.push_back(error); }
  void OnAllocationUserData(const std::string& text, bool) { allocation_user_data.push_back(text); }
  void OnUserData(const std::string& text, bool) { user_data.push_back(text); }
  void OnActive() { ++active; }
  void OnActivationCode(const ActivationCodeResult* result) { activation_codes.push_back(*result); }
  void OnNotice(const std::string& notice) { notices.push_back(notice); }

  struct LoginError {
    int code;
    std::string message;
    std::string email;
    ErrorBehaviorHints hints;
  };
  std::vector<std::shared_ptr<Json::Value>> caches;
  int directory_lists = 0;
  std::vector<LoginError> login_errors;
  std::vector<ServerAllocation> allocations;
  std::vector<AllocationError> allocation_errors;
  std::vector<std::string> allocation_user_data;
  std::vector<std::string> user_data;
  int active = 0;
  std::vector<ActivationCodeResult> activation_codes;
  std::vector<std::string> notices;
  std::vector<Json::Value> captivity;
  std::vector<Json::Value> bypass_lists;
  std::vector<Json::Value> messages_handled;
  std::vector<Json::Value> locations;
  std::vector<Json::Value> connection_data;
  std::vector<Json::Value> feature_flags;
  std::vector<std::tuple<int, std::string, std::string>> log_reports;
  std::vector<std::tuple<int, std::string, std::string>> account_checks;
  std::vector<std::tuple<int, std::string, std::string>> account_creates;
  std::vector<std::pair<bool, std::string>> account_deletions;
  int net_stats_reported = 0;
};

class ServerRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeService::Options options;
    options.plain_http = true;
    service_ = new FakeService(options);
    ASSERT_TRUE(service_->Start());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  ServerRequestTest() {
    service_->Reset();
    DohCache::Get().Clear();
    SetResourcePath(service_->ca_folder().c_str());
    SetDohResolver({"doh.test", service_->port(), {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "::1"});
    SettingsStore::DestroyInstance();
    SettingsStore* store = SettingsStore::GetInstance();
    {
      rtc::CritScope lock(store->lock());
      (*store)[settings_keys::kServiceApiCredentials]["user"] = "svc-user";
      (*store)[settings_keys::kServiceApiCredentials]["password"] = "svc-pass";
    }
    RequestNetwork network;
    network.id = "net-2";
    network.address = kNetworkAddress;
    network.interface_index = if_nametoindex("lo");
    networks_ = std::make_unique<StaticRequestNetworks>(std::vector<RequestNetwork>{network});
    ServerRequest::SetNetworkManager(networks_.get());
    ServerRequest::SetClockForTesting([this] { return now_; });
    host_.gateway = "https://localhost:" + std::to_string(service_->port());
    request_ = std::make_unique<ServerRequest>(&host_);
    host_.client = request_.get();
    recorder_ = std::make_unique<Recorder>(request_.get());
    request_->Start();
    // Only the network answers: the default route's transfers are cut, so
    // each request reaches the service once and scripted sequences are not
    // consumed twice.
    FakeReply cut;
    cut.reset = true;
    for (const std::string& path : {api::LoginPath(kVersion), std::string(api::kRefreshPath),
                                    std::string(api::kAllocatePath), std::string(api::kActivationCodePath),
                                    std::string(api::kActivationCheckPath)})
      service_->Script("", path, cut, "127.0.0.1");
  }

  ~ServerRequestTest() override {
    request_.reset();
    ServerRequest::SetNetworkManager(nullptr);
    ServerRequest::SetClockForTesting(nullptr);
    SettingsStore::DestroyInstance();
  }

  // Handles the main thread's messages until |condition| holds; false when
  // it never did (the bound only keeps a broken test from hanging).
  bool RunUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) rtc::Thread::Current()->ProcessMessages(10);
    return condition();
  }

  // Runs |body| on the client's request thread and waits for it.
  void OnRequestThread(const std::function<void()>& body) {
    request_->request_thread()->BlockingCall(body);
  }

  static Json::Value Directory() {
    Json::Value directory(Json::arrayValue);
    directory.append(api::ServerEntry("1", "server.test", service_->port(), "127.0.0.1"));
    Json::Value offline = api::ServerEntry("2", "server.test", service_->port(), "127.0.0.1");
    offline["currentState"] = "OFFLINE";
    directory.append(offline);
    return directory;
  }

  void ScriptLogin() {
    Script(api::LoginPath(kVersion), JsonReply(200, api::LoginAnswer(Directory(), kEmail)));
  }

  // Logs in with e-mail and password and waits for the directory.
  void LogIn() {
    ScriptLogin();
    request_->SetEmail(kEmail);
    request_->SetPassword(kPassword);
    const int lists = recorder_->directory_lists;
    request_->RequestDirectoryList(true);
    ASSERT_TRUE(RunUntil([&] { return recorder_->directory_lists > lists; }));
  }

  static void Script(const std::string& path, const FakeReply& reply) {
    service_->Script("POST", path, reply, kNetworkAddress);
  }
  static void Sequence(const std::string& path, std::vector<FakeReply> replies) {
    service_->ScriptSequence("POST", path, std::move(replies), kNetworkAddress);
  }
  // The requests to |path| that came by the network.
  static std::vector<LoggedRequest> Sent(const std::string& path) {
    std::vector<LoggedRequest> sent;
    for (const LoggedRequest& request : service_->RequestsTo(path))
      if (request.source == kNetworkAddress) sent.push_back(request);
    return sent;
  }

  static std::string Basic(const std::string& user, const std::string& password) {
    return "Basic " + rtc::Base64::Encode(user + ":" + password);
  }

  static FakeService* service_;
  TransportTestEnvironment env_;
  int64_t now_ = kNow;
  FakeHost host_;
  std::unique_ptr<StaticRequestNetworks> networks_;
  std::unique_ptr<ServerRequest> request_;
  std::unique_ptr<Recorder> recorder_;
};

FakeService* ServerRequestTest::service_ = nullptr;

class ChannelOwner : public TransportChannelOwner {
 public:
  JsonEventLogger* GetEventLogger() override { return nullptr; }
  ServerInfo GetConnectedServer() override { return {}; }
  std::string GetDeviceUuid() override { return "device-1"; }
  std::optional<std::string> GetLocationCountryCode() override { return std::nullopt; }
};

// The whole login road: the directory logs in with the account, the
// allocation of the first server hands out the test tunnel server, and the
// transport channel connects to it with the allocation's token.
TEST_F(ServerRequestTest, LoginDirectoryAndAllocationReachTheTunnelServer) {
  tunnelserver::ServerOptions options;
  options.key = kTestKey;
  options.udp = rtc::SocketAddress(rtc::Ip("127.0.0.1"), 0);
  tunnelserver::TunnelServer tunnel(options, [](Packet*) {});
  std::string error;
  ASSERT_TRUE(tunnel.Start(&error)) << error;
  Script(api::kAllocatePath,
                   JsonReply(200, api::AllocationAnswer("127.0.0.1", tunnel.udp_address().port(), 0, kTestKey)));

  testing_support::LogCapture log;
  LogIn();
  ASSERT_TRUE(recorder_->login_errors.empty()) << recorder_->login_errors[0].message;
  const auto logins = Sent(api::LoginPath(kVersion));
  ASSERT_EQ(logins.size(), 1u);
  const Json::Value body = Parse(logins[0].body);
  EXPECT_EQ(body["email"].asString(), kEmail);
  EXPECT_EQ(body["password"].asString(), kPassword);
  EXPECT_EQ(body["appblockVersion"].asString(), "2");
  EXPECT_EQ(logins[0].Header("Authorization"), Basic("svc-user", "svc-pass"));
  // The offline server is gone and the volatile members with it.
  ASSERT_FALSE(recorder_->caches.empty());
  const Json::Value directory = *recorder_->caches.back();
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0]["city"].asString(), "new_york");
  EXPECT_FALSE(directory[0].isMember("currentUsers"));
  EXPECT_EQ(Parse(recorder_->user_data.at(0))["email"].asString(), kEmail);

  request_->AllocateServer(directory[0]);
  ASSERT_TRUE(RunUntil([&] { return !recorder_->allocations.empty() || !recorder_->allocation_errors.empty(); }));
  ASSERT_EQ(recorder_->allocations.size(), 1u) << recorder_->allocation_errors[0].message;
  const ServerAllocation allocation = recorder_->allocations[0];
  ASSERT_EQ(allocation.udp_v4.size(), 1u);
  EXPECT_EQ(allocation.udp_v4[0], tunnel.udp_address());
  EXPECT_EQ(allocation.tunnel_ipv4.ToString(), "10.202.0.2");
  EXPECT_EQ(allocation.tunnel_ipv4_gateway.ToString(), "10.202.0.1");
  EXPECT_TRUE(allocation.tunnel_ipv6.IsNil());
  EXPECT_EQ(allocation.token, kTestKey);
  EXPECT_FALSE(request_->allocation_in_progress());
  EXPECT_EQ(request_->GetCurrentServerId(), "1");
  const auto creates = Sent(api::kAllocatePath);
  ASSERT_EQ(creates.size(), 1u);
  // The server's name, pinned to its public address.
  EXPECT_EQ(creates[0].sni, "server.test");
  const Json::Value create = Parse(creates[0].body);
  EXPECT_EQ(create["username"].asString(), kEmail);
  EXPECT_EQ(create["ver"].asString(), kVersion);
  EXPECT_TRUE(create["dynip"].asBool());
  EXPECT_TRUE(create["ports"].isArray());
  // Neither the password nor the server token reach the log.
  EXPECT_FALSE(log.Contains(kPassword));
  EXPECT_FALSE(log.Contains(kTestKey));

  ChannelOwner owner;
  std::map<std::string, Json::Value> sections;
  auto channel = MakeLoopbackChannel(&owner, &env_.settings, &sections);
  channel->AddRemoteCandidateWithToken(allocation.udp_v4[0], "udp", allocation.token, 0, false, "");
  channel->Connect();
  EXPECT_TRUE(RunUntil([&] { return channel->connected(); }));
  EXPECT_GT(tunnel.counters().checks_answered, 0u);
  channel.reset();
  SetChannelSettingsAccess(nullptr);
}

// A fresh directory is answered from the cache up to 899 seconds after the
// login that brought it; from 900 seconds on, the service is asked again.
TEST_F(ServerRequestTest, CachedDirectoryServesFor899Seconds) {
  testing_support::LogCapture log;
  LogIn();
  // Each directory request that runs says so once.
  const auto logins = [&log] { return log.Count("Requesting Directory List..."); };
  ASSERT_EQ(logins(), 1u);
  struct Case {
    int64_t age;
    bool asks_service;
  };
  for (const Case& c : {Case{899, false}, Case{900, true}}) {
    SCOPED_TRACE(c.age);
    now_ = kNow + c.age;
    const size_t caches = recorder_->caches.size();
    const int lists = recorder_->directory_lists;
    const size_t before = logins();
    request_->RequestDirectoryList(false);
    if (c.asks_service) {
      ASSERT_TRUE(RunUntil([&] { return recorder_->directory_lists > lists; }));
      EXPECT_EQ(logins(), before + 1);
    } else {
      // Answered at once, without the directory-list signal.
      EXPECT_EQ(recorder_->caches.size(), caches + 1);
      EXPECT_EQ(recorder_->directory_lists, lists);
      EXPECT_EQ(logins(), before);
    }
  }
}

// One directory request and one allocation at a time: calls made while one
// is queued or running are dropped, even before its request has started.
TEST_F(ServerRequestTest, SecondRequestsWhileOneRunsAreIgnored) {
  Script(api::LoginPath(kVersion), JsonReply(200, api::LoginAnswer(Directory(), kEmail), 300));
  request_->SetEmail(kEmail);
  request_->SetPassword(kPassword);
  testing_support::LogCapture log;
  request_->RequestDirectoryList(false);
  request_->RequestDirectoryList(true);
  ASSERT_TRUE(RunUntil([&] { return recorder_->directory_lists == 1; }));
  EXPECT_EQ(log.Count("Requesting Directory List..."), 1u);
  EXPECT_TRUE(log.Contains("Directory request already in progress, ignoring new request"));

  Script(api::kAllocatePath, JsonReply(200, api::AllocationAnswer("127.0.0.1", 9000, 0, "t"), 300));
  const Json::Value server = (*recorder_->caches.back())[0];
  request_->AllocateServer(server);
  request_->AllocateServer(server);
  EXPECT_TRUE(log.Contains("Allocate server request in progress, ignoring new request"));
  ASSERT_TRUE(RunUntil([&] { return recorder_->allocations.size() == 1; }));
  // The request thread is idle again, and only one allocation ran on it.
  OnRequestThread([] {});
  EXPECT_EQ(log.Count("Allocate starting"), 1u);
  EXPECT_EQ(recorder_->active, 2);
  // Once the answer is in, the next allocation goes ahead.
  request_->AllocateServer(server);
  ASSERT_TRUE(RunUntil([&] { return recorder_->allocations.size() == 2; }));
}

// Every way a login can fail reaches the controller as one error with its
// code, text and hints, and leaves the directory it had.
TEST_F(ServerRequestTest, LoginFailuresReportCodeTextAndHints) {
  LogIn();
  const std::shared_ptr<Json::Value> cached = recorder_->caches.back();
  struct Case {
    const char* name;
    FakeReply reply;
    int code;
    std::string message;
    ErrorBehaviorHints hints;
    const char* notice;
  };
  FakeReply reset;
  reset.reset = true;
  Json::Value device_limit;
  device_limit["noRetry"] = true;
  device_limit["triggerLogout"] = "yes";
  device_limit["errorType"] = "DEVICE_LIMIT";
  const std::vector<Case> cases = {
      {"not json", JsonReply(200, "<html>busy"), SERVER_ERROR, "{{SERVERREQ.BADVALUE}}", {}, nullptr},
      {"truncated", JsonReply(200, R"({"userData":{"email":"a)"), SERVER_ERROR, "{{SERVERREQ.BADVALUE}}", {}, nullptr},
      {"array", JsonReply(200, "[1]"), SERVER_ERROR, "{{SERVERREQ.BADVALUE}}", {}, nullptr},
      {"empty", JsonReply(200, "{}"), SERVER_ERROR, "{{SERVERREQ.NODATA}}", {}, nullptr},
      {"5xx", JsonReply(503, api::ErrorAnswer("maintenance")), SERVER_ERROR, "maintenance", {}, nullptr},
      {"429", JsonReply(429, "slow down"), RATELIMITED_ERROR, "{{SERVERREQ.RATELIMIT}}", {.extraRetryDelay = true},
       nullptr},
      {"403 hints", JsonReply(403, api::ErrorAnswer("too many", device_limit)), DEVICE_LIMIT, "too many",
       {.noRetry = true}, nullptr},
      {"no answer", reset, NETWORK_ERROR, "{{SERVERREQ.BADCOMMS}}", {}, nullptr},
      {"disabled", JsonReply(200, api::RefusedLoginAnswer("ACCOUNT_DISABLED", "Disabled")), CREDENTIAL_ERROR,
       "Disabled", {.noRetry = true, .triggerLogout = true}, nullptr},
      {"quota", JsonReply(200, api::RefusedLoginAnswer("MONTHLY_QUOTA_REACHED", "Quota")), ACCOUNT_ERROR, "Quota",
       {.extraRetryDelay = true}, "usage100"},
      {"region", JsonReply(200, api::RefusedLoginAnswer("ERROR_SERVER_REGION", "")), SERVER_REGION, "",
       {.noRetry = true, .triggerLogout = true}, nullptr},
      {"unknown type", JsonReply(200, api::RefusedLoginAnswer("SOMETHING_NEW", "No")), SERVER_ERROR, "No", {},
       nullptr},
      // Without a refresh token the refresh declines and says not to retry.
      {"bad credentials", JsonReply(200, api::RefusedLoginAnswer("BAD_CREDENTIALS", "Wrong")), CREDENTIAL_ERROR,
       "Wrong", {.noRetry = true, .triggerLogout = true, .extraRetryDelay = true}, nullptr},
      {"401", JsonReply(401, api::ErrorAnswer("who are you")), CREDENTIAL_ERROR, "who are you",
       {.noRetry = true, .triggerLogout = true, .extraRetryDelay = true}, nullptr},
  };
  testing_support::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(api::LoginPath(kVersion), c.reply);
    const size_t errors = recorder_->login_errors.size();
    const size_t notices = recorder_->notices.size();
    request_->RequestDirectoryList(true);
    ASSERT_TRUE(RunUntil([&] { return recorder_->login_errors.size() > errors; }));
    const auto& error = recorder_->login_errors.back();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.email, kEmail);
    EXPECT_EQ(error.hints, c.hints);
    EXPECT_EQ(recorder_->notices.size(), notices + (c.notice ? 1 : 0));
    if (c.notice) { EXPECT_EQ(recorder_->notices.back(), c.notice); }
    EXPECT_FALSE(request_->directory_request_in_progress());
    // Nothing of a failed login replaces the directory.
    request_->EmitDirectoryList();
    EXPECT_EQ(recorder_->caches.back(), cached);
  }
  EXPECT_EQ(recorder_->directory_lists, 1);
  // A failed attempt schedules the reset of the backup addresses.
  EXPECT_TRUE(request_->report_thread()->HasPendingMessage(request_.get(), ServerRequest::MSG_CLEAR_BACKUP_IPS));
  EXPECT_TRUE(log.Contains(R"("httpStatus":503,"requestType":"directory","userErrMsg":"maintenance")"));
  EXPECT_FALSE(log.Contains(kPassword));

  // Without credentials nothing is sent at all.
  request_->SetPassword("");
  const size_t sent = service_->Requests().size();
  request_->RequestDirectoryList(true);
  ASSERT_TRUE(RunUntil([&] { return recorder_->login_errors.back().message == "{{SERVERREQ.NOCREDS}}"; }));
  EXPECT_EQ(recorder_->login_errors.back().code, CREDENTIAL_ERROR);
  EXPECT_EQ(service_->Requests().size(), sent);
}

// A request refused for its token refreshes the token pair once and is
// repeated 3.1 seconds later with the new token; a repeat that is refused
// again is reported, without another refresh.
TEST_F(ServerRequestTest, RefusedTokenIsRefreshedAndTheRequestRepeatedOnce) {
  const std::string old_token = api::MakeLoginToken(kNow + 3600);
  const std::string new_token = api::MakeLoginToken(kNow + 7200);
  request_->SetToken(old_token);
  host_.SetSecureValue(settings_keys::secure_storage::kOauthRefreshToken, "refresh-1");
  Script(api::kRefreshPath, JsonReply(200, api::TokenPairAnswer(new_token, "refresh-2")));
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  const auto pending = [this] {
    return request_->request_thread()->HasPendingMessage(request_.get(), ServerRequest::MSG_DIRECTORY_REQUEST);
  };
  struct Case {
    int first_status;
    int second_status;
  };
  for (const Case& c : {Case{401, 200}, Case{410, 410}}) {
    SCOPED_TRACE(c.first_status);
    service_->ClearLog();
    request_->SetToken(old_token);
    host_.SetSecureValue(settings_keys::secure_storage::kOauthRefreshToken, "refresh-1");
    const FakeReply second = c.second_status == 200 ? JsonReply(200, api::LoginAnswer(Directory(), kEmail))
                                                    : JsonReply(c.second_status, "{}");
    Sequence(api::LoginPath(kVersion), {JsonReply(c.first_status, "{}"), second});
    const int lists = recorder_->directory_lists;
    const size_t errors = recorder_->login_errors.size();
    request_->RequestDirectoryList(true);
    ASSERT_TRUE(RunUntil([&] { return Sent(api::kRefreshPath).size() == 1 && pending(); }));
    const auto refreshes = Sent(api::kRefreshPath);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(Parse(refreshes[0].body)["refreshToken"].asString(), "refresh-1");
    EXPECT_EQ(Parse(refreshes[0].body)["deviceUUID"].asString(), "device-1");
    EXPECT_EQ(refreshes[0].Header("Authorization"), "Bearer " + old_token);
    EXPECT_EQ(host_.GetSecureValue(settings_keys::secure_storage::kOauthRefreshToken), "refresh-2");

    // A fetcher may put one request on the wire more than once (a cut
    // connection is retried): the logins are told apart by their token.
    const auto logins_with = [](const std::string& token) {
      size_t count = 0;
      for (const LoggedRequest& login : Sent(api::LoginPath(kVersion))) {
        if (login.Header("Authorization") == "Bearer " + token) ++count;
        EXPECT_FALSE(Parse(login.body).isMember("email"));
      }
      return count;
    };
    EXPECT_GE(logins_with(old_token), 1u);
    clock.AdvanceTime(ServerRequest::kRetryAfterRefreshMs - 1);
    EXPECT_EQ(logins_with(new_token), 0u);
    EXPECT_TRUE(request_->directory_request_in_progress());
    clock.AdvanceTime(1);
    ASSERT_TRUE(RunUntil([&] {
      return recorder_->directory_lists > lists || recorder_->login_errors.size() > errors;
    }));
    EXPECT_GE(logins_with(new_token), 1u);
    EXPECT_EQ(Sent(api::kRefreshPath).size(), 1u);
    if (c.second_status == 200) {
      EXPECT_EQ(recorder_->directory_lists, lists + 1);
    } else {
      ASSERT_EQ(recorder_->login_errors.size(), errors + 1);
      EXPECT_EQ(recorder_->login_errors.back().code, TOKEN_EXPIRED_ERROR);
      EXPECT_EQ(recorder_->login_errors.back().message, "{{SERVERREQ.EXPIREDTOKEN}}");
      EXPECT_FALSE(pending());
    }
  }
  for (const std::string& secret : {old_token, new_token, std::string("refresh-1"), std::string("refresh-2")})
    EXPECT_FALSE(log.Contains(secret));
}

// The token check before a request: which tokens are refreshed (their
// payload is base64url without padding, or plain base64), and what a failed
// refresh leaves.
TEST_F(ServerRequestTest, TokenCheckRefreshesTokensCloseToExpiry) {
  // Members whose encoding needs the characters base64url replaces.
  Json::Value extra;
  extra["sub"] = ">>>???";
  const std::string padded_payload = rtc::Base64::Encode(R"({"exp":)" + std::to_string(kNow + 100) + "}");
  FakeReply reset;
  reset.reset = true;
  struct Case {
    const char* name;
    std::string token;
    bool refresh_token_stored;
    FakeReply refresh_reply;
    bool refreshes;
    bool result;
    int code;
    std::string message;
    ErrorBehaviorHints hints;
  };
  const FakeReply ok = JsonReply(200, api::TokenPairAnswer("new.token.x", "refresh-2"));
  const std::vector<Case> cases = {
      {"no dots", "opaque-token", true, ok, false, true, 0, "", {}},
      {"payload not json", "a.bm90IGpzb24.c", true, ok, false, true, 0, "", {}},
      {"300 s left", api::MakeLoginToken(kNow + 300, extra), true, ok, false, true, 0, "", {}},
      {"299 s left", api::MakeLoginToken(kNow + 299, extra), true, ok, true, true, 0, "", {}},
      {"padded base64", "h." + padded_payload + ".s", true, ok, true, true, 0, "", {}},
      // The request goes on: nothing of the failed refresh may ride along
      // into its own error report.
      {"refresh unanswered, token still valid", api::MakeLoginToken(kNow + 100), true, reset, true, true, 0, "", {}},
      {"refresh refused", api::MakeLoginToken(kNow - 10), true, JsonReply(401, api::ErrorAnswer("revoked")), true,
       false, CREDENTIAL_ERROR, "revoked",
       {.triggerLogout = true, .extraRetryDelay = true, .clearSavedCredentials = true}},
      {"no refresh token", api::MakeLoginToken(kNow - 10), false, ok, false, false, TOKEN_EXPIRED_ERROR,
       "{{SERVERREQ.EXPIREDTOKEN}}", {.noRetry = true, .triggerLogout = true, .extraRetryDelay = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->ClearLog();
    Script(api::kRefreshPath, c.refresh_reply);
    request_->SetToken(c.token);
    host_.SetSecureValue(settings_keys::secure_storage::kOauthRefreshToken, c.refresh_token_stored ? "refresh-1" : "");
    int code = 0;
    std::string message;
    ErrorBehaviorHints hints;
    bool result = false;
    RequestNetworksMessageData data(networks_->GetRequestNetworks());
    OnRequestThread([&] { result = request_->CheckTokenExpiry(&data, &code, &message, &hints); });
    EXPECT_EQ(result, c.result);
    // libcurl repeats a request once by itself when a reused connection
    // is cut.
    EXPECT_EQ(!Sent(api::kRefreshPath).empty(), c.refreshes);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(hints, c.hints);
  }
}

// The fake service checks the account's password as the real one does: a
// password that was mangled on its way (a broken migration or unseal)
// fails the login instead of passing unnoticed.
TEST_F(ServerRequestTest, GarbledPasswordIsRefused) {
  service_->SetAccount(kEmail, kPassword);
  ScriptLogin();
  request_->SetEmail(kEmail);
  for (const std::string& garbled : {std::string("pass-Secret-7"), std::string(kPassword) + " ",
                                     rtc::Base64::Encode(kPassword), std::string()}) {
    SCOPED_TRACE(garbled);
    request_->SetPassword(garbled);
    const size_t errors = recorder_->login_errors.size();
    const int lists = recorder_->directory_lists;
    request_->RequestDirectoryList(true);
    ASSERT_TRUE(RunUntil([&] { return recorder_->login_errors.size() > errors; }));
    EXPECT_EQ(recorder_->login_errors.back().code, CREDENTIAL_ERROR);
    EXPECT_EQ(recorder_->directory_lists, lists);
  }
  LogIn();
  EXPECT_FALSE(recorder_->caches.empty());
}

// Hostile answers to the login and the allocation end in an error report,
// and the client goes on answering: the next login and allocation work.
TEST_F(ServerRequestTest, HostileAnswersEndInErrorsAndTheClientGoesOn) {
  LogIn();
  const Json::Value server = (*recorder_->caches.back())[0];
  Script(api::kAllocatePath, JsonReply(200, api::AllocationAnswer("127.0.0.1", 9001, 0, "server-token")));
  struct Case {
    const char* name;
    FakeReply reply;
  };
  const std::vector<Case> cases = {
      {"announced oversized", testing::OversizedReply(100u << 20)},
      {"chunked oversized", testing::OversizedReply(20u << 20, true)},
      {"redirect loop", testing::RedirectLoopReply()},
      {"malformed", testing::MalformedReply()},
  };
  testing_support::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(api::LoginPath(kVersion), c.reply);
    const size_t login_errors = recorder_->login_errors.size();
    request_->RequestDirectoryList(true);
    ASSERT_TRUE(RunUntil([&] { return recorder_->login_errors.size() > login_errors; }));
    EXPECT_FALSE(request_->directory_request_in_progress());

    Script(api::kAllocatePath, c.reply);
    const size_t allocation_errors = recorder_->allocation_errors.size();
    request_->AllocateServer(server);
    ASSERT_TRUE(RunUntil([&] { return recorder_->allocation_errors.size() > allocation_errors; }));
    EXPECT_FALSE(request_->allocation_in_progress());
  }
  EXPECT_FALSE(log.Contains("xxxxxxxxxxxxxxxx"));
  EXPECT_TRUE(recorder_->allocations.empty());

  LogIn();
  Script(api::kAllocatePath, JsonReply(200, api::AllocationAnswer("127.0.0.1", 9001, 0, "server-token")));
  request_->AllocateServer(server);
  ASSERT_TRUE(RunUntil([&] { return !recorder_->allocations.empty(); }));
}

// A refresh that failed while the old token still works lets the
// allocation go on; when the allocation then fails for its own reasons, its
// error carries its own hints, not the refresh's (which would log out).
TEST_F(ServerRequestTest, FailedRefreshLeavesNoHintsOnALaterAllocationFailure) {
  LogIn();
  const Json::Value server = (*recorder_->caches.back())[0];
  for (int refresh_status : {500, 503, 429, 403, 401}) {
    SCOPED_TRACE(refresh_status);
    service_->ClearLog();
    request_->SetToken(api::MakeLoginToken(kNow + 100));
    host_.SetSecureValue(settings_keys::secure_storage::kOauthRefreshToken, "refresh-1");
    Script(api::kRefreshPath, JsonReply(refresh_status, api::ErrorAnswer("refresh down")));
    Script(api::kAllocatePath, JsonReply(500, api::ErrorAnswer("full")));
    const size_t errors = recorder_->allocation_errors.size();
    request_->AllocateServer(server);
    ASSERT_TRUE(RunUntil([&] { return recorder_->allocation_errors.size() > errors; }));
    EXPECT_FALSE(Sent(api::kRefreshPath).empty());
    const AllocationError& error = recorder_->allocation_errors.back();
    EXPECT_EQ(error.code, SERVER_ERROR);
    EXPECT_EQ(error.message, "full");
    EXPECT_EQ(error.hints, ErrorBehaviorHints());
    EXPECT_FALSE(request_->allocation_in_progress());
  }
}

// A self-hosted server's certificate is not checked, so the account's
// password or token must not go there; a checked server gets them.
TEST_F(ServerRequestTest, SelfHostedServerGetsNoCredentials) {
  LogIn();
  Json::Value self_hosted = api::ServerEntry("9", "server.test", service_->port(), "127.0.0.1");
  self_hosted["selfHosted"] = "yes";
  Script(api::kAllocatePath, JsonReply(200, api::AllocationAnswer("127.0.0.1", 9001, 0, "server-token")));
  testing_support::LogCapture log;
  for (const std::string& token : {std::string(), std::string("account-token-1")}) {
    SCOPED_TRACE(token);
    service_->ClearLog();
    if (token.empty()) {
      request_->SetEmail(kEmail);
      request_->SetPassword(kPassword);
    } else {
      request_->SetToken(token);
    }
    const size_t done = recorder_->allocations.size() + recorder_->allocation_errors.size();
    request_->AllocateServer(self_hosted);
    ASSERT_TRUE(RunUntil([&] { return recorder_->allocations.size() + recorder_->allocation_errors.size() > done; }));
    ASSERT_EQ(recorder_->allocations.size(), 1u + (token.empty() ? 0 : 1));
    const auto creates = Sent(api::kAllocatePath);
    ASSERT_EQ(creates.size(), 1u);
    const Json::Value body = Parse(creates[0].body);
    EXPECT_FALSE(body.isMember("username"));
    EXPECT_FALSE(body.isMember("password"));
    EXPECT_FALSE(creates[0].HasHeader("Authorization"));
    EXPECT_EQ(creates[0].body.find(kPassword), std::string::npos);
    EXPECT_TRUE(log.Contains("sending no credentials"));
  }
}

// What the allocation answer's candidates, addresses and statuses become.
TEST_F(ServerRequestTest, AllocationAnswersBecomeCandidatesOrErrors) {
  LogIn();
  const Json::Value server = (*recorder_->caches.back())[0];
  Json::Value full = Parse(api::AllocationAnswer("127.0.0.1", 9001, 9002, "server-token-9"));
  full["ipAddress"] = Parse(R"(["", "0.0.0.0", "127.0.0.5"])");
  full["host"] = "ws.test";
  full["GlobalIPv6Address"] = "2001:db8:0:0:aa00::5";
  full["kelvaronData"]["plan"] = "pro";
  Json::Value no_tcp = Parse(api::AllocationAnswer("127.0.0.1", 9001, 0, "t"));
  Json::Value zero_port = Parse(api::AllocationAnswer("127.0.0.1", 0, 9002, "t"));
  Json::Value ipv6_only = Parse(api::AllocationAnswer("127.0.0.1", 9001, 0, "t"));
  ipv6_only["ipAddress"] = Json::Value();
  ipv6_only["GlobalIPv6Address"] = "2001:db8::7";
  Json::Value refused = Parse(api::ErrorAnswer("not for you"));
  refused["kelvaronData"]["plan"] = "free";
  FakeReply reset;
  reset.reset = true;
  struct Case {
    const char* name;
    FakeReply reply;
    // Candidate counts: UDP v4, TCP v4, websocket v4, UDP v6, TCP v6, websocket v6.
    std::vector<size_t> counts;
    int code;
    std::string message;
    ErrorBehaviorHints hints;
    bool user_data;
  };
  const std::vector<Case> cases = {
      {"full", JsonReply(200, api::JsonText(full)), {1, 1, 1, 1, 1, 1}, 0, "", {}, true},
      {"no tcp", JsonReply(200, api::JsonText(no_tcp)), {1, 0, 0, 0, 0, 0}, 0, "", {}, false},
      {"ipv6 only", JsonReply(200, api::JsonText(ipv6_only)), {0, 0, 0, 1, 0, 0}, 0, "", {}, false},
      {"udp port 0", JsonReply(200, api::JsonText(zero_port)), {}, SERVER_ERROR, "{{SERVERREQ.ALLOCATE.NOADDR}}", {},
       false},
      {"not json", JsonReply(200, R"({"token":"abc)"), {}, SERVER_ERROR, "{{SERVERREQ.BADVALUE}}", {}, false},
      {"403", JsonReply(403, api::JsonText(refused)), {}, ACCOUNT_ERROR, "not for you", {.extraRetryDelay = true},
       true},
      {"402", JsonReply(402, "{}"), {}, ACCOUNT_ERROR, "{{SERVERREQ.BADVALUE}}",
       {.noFallback = true, .extraRetryDelay = true}, false},
      {"409", JsonReply(409, "{}"), {}, ACCOUNT_ERROR, "{{SERVERREQ.BADVALUE}}", {}, false},
      {"429", JsonReply(429, "{}"), {}, RATELIMITED_ERROR, "{{SERVERREQ.RATELIMIT}}", {.extraRetryDelay = true},
       false},
      {"500", JsonReply(500, api::ErrorAnswer("full")), {}, SERVER_ERROR, "full", {}, false},
      {"302", JsonReply(302, "{}"), {}, NETWORK_ERROR, "{{SERVERREQ.UNKNOWNCODE}}", {}, false},
      {"no answer", reset, {}, NETWORK_ERROR, "{{SERVERREQ.BADCOMMS}}", {}, false},
  };
  testing_support::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(api::kAllocatePath, c.reply);
    const size_t done = recorder_->allocations.size() + recorder_->allocation_errors.size();
    const size_t user_data = recorder_->allocation_user_data.size();
    request_->AllocateServer(server);
    ASSERT_TRUE(RunUntil([&] { return recorder_->allocations.size() + recorder_->allocation_errors.size() > done; }));
    EXPECT_EQ(recorder_->allocation_user_data.size(), user_data + (c.user_data ? 1 : 0));
    if (c.counts.empty()) {
      ASSERT_FALSE(recorder_->allocation_errors.empty());
      const AllocationError& error = recorder_->allocation_errors.back();
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      EXPECT_EQ(error.hints, c.hints);
      continue;
    }
    ASSERT_FALSE(recorder_->allocations.empty());
    const ServerAllocation& a = recorder_->allocations.back();
    EXPECT_EQ((std::vector<size_t>{a.udp_v4.size(), a.tcp_v4.size(), a.websocket_v4.size(), a.udp_v6.size(),
                                   a.tcp_v6.size(), a.websocket_v6.size()}),
              c.counts);
  }
  const ServerAllocation& first = recorder_->allocations.front();
  EXPECT_EQ(first.udp_v4[0].ToString(), "127.0.0.5:9001");
  EXPECT_EQ(first.tcp_v4[0].ToString(), "127.0.0.5:9002");
  EXPECT_EQ(first.websocket_v4[0].hostname(), "ws.test");
  EXPECT_EQ(first.websocket_v4[0].ipaddr().ToString(), "127.0.0.5");
  EXPECT_EQ(first.udp_v6[0].port(), 9331);
  EXPECT_EQ(first.tunnel_ipv6.ToString(), "2001:db8::aa01:0:0:5");
  EXPECT_EQ(first.token, "server-token-9");
  EXPECT_EQ(Parse(recorder_->allocation_user_data.front())["plan"].asString(), "pro");
  EXPECT_EQ(log.Count("Got bad ipv4 allocation data from server, ignoring"), 3u);
  EXPECT_FALSE(log.Contains("server-token-9"));
}

// A device logs in by code: the code is handed out, polled every 10
// seconds while it is not ready, and its tokens log the device in. The code
// stays out of the log and the settings text.
TEST_F(ServerRequestTest, ActivationCodeIsPolledUntilConfirmed) {
  constexpr char kCode[] = "QX7R-42KD";
  Script(api::kActivationCodePath, JsonReply(200, api::ActivationCodeAnswer(kCode, "https://activate.test/")));
  Sequence(api::kActivationCheckPath,
           {JsonReply(202, "{}"), JsonReply(201, api::TokenPairAnswer("login-token-5", "refresh-5"))});
  testing_support::LogCapture log;
  rtc::ScopedFakeClock clock;
  const auto check_pending = [this] {
    return request_->request_thread()->HasPendingMessage(request_.get(), ServerRequest::MSG_ACTIVATION_CHECK);
  };
  request_->RequestActivationCode("device-1");
  ASSERT_TRUE(RunUntil([&] { return recorder_->activation_codes.size() == 1 && check_pending(); }));
  EXPECT_EQ(recorder_->activation_codes[0].code, kCode);
  EXPECT_EQ(recorder_->activation_codes[0].url, "https://activate.test/");
  EXPECT_EQ(recorder_->activation_codes[0].error_code, 0);
  const Json::Value body = Parse(Sent(api::kActivationCodePath).at(0).body);
  EXPECT_EQ(body["deviceUUID"].asString(), "device-1");
  EXPECT_EQ(body["activationDriver"].asString(), "device");
  EXPECT_FALSE(Sent(api::kActivationCodePath)[0].HasHeader("Authorization"));
  EXPECT_EQ(Parse(host_.GetSecureValue(settings_keys::kActivationCodeRequest))["code"].asString(), kCode);

  // Asked again while polling: the same code, without a request.
  request_->RequestActivationCode("device-1");
  ASSERT_EQ(recorder_->activation_codes.size(), 2u);
  EXPECT_EQ(recorder_->activation_codes[1].code, kCode);
  EXPECT_EQ(log.Count("Requesting Activation Code..."), 1u);
  // A check of another code is refused.
  request_->RequestActivationCodeCheck("device-1", "OTHER");
  EXPECT_TRUE(log.Contains("not currently being monitored"));

  clock.AdvanceTime(ServerRequest::kActivationPollMs - 1);
  EXPECT_TRUE(Sent(api::kActivationCheckPath).empty());
  clock.AdvanceTime(1);
  ASSERT_TRUE(RunUntil([&] { return log.Contains("Activation code not ready") && check_pending(); }));
  EXPECT_EQ(Parse(Sent(api::kActivationCheckPath).at(0).body)["activationCode"].asString(), kCode);
  clock.AdvanceTime(ServerRequest::kActivationPollMs);
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard<std::mutex> lock(host_.mutex_);
    return !host_.activation_logins.empty();
  }));
  EXPECT_EQ(host_.activation_logins[0], std::make_pair(std::string("refresh-5"), std::string("login-token-5")));
  OnRequestThread([] {});
  EXPECT_FALSE(check_pending());
  EXPECT_EQ(host_.GetSecureValue(settings_keys::kActivationCodeRequest), "");
  EXPECT_FALSE(log.Contains(kCode));
  SettingsStore* store = SettingsStore::GetInstance();
  rtc::CritScope lock(store->lock());
  EXPECT_EQ(api::JsonText(store->document()).find(kCode), std::string::npos);
}

// However often an immediate check is asked for, one chain of checks runs;
// a check that fails for a passing reason (no answer, a server error) is
// retried, and a refusal ends the polling with a result the user sees.
TEST_F(ServerRequestTest, ActivationPollingIsOneChainThatOutlastsFailures) {
  constexpr char kCode[] = "QX7R-42KD";
  Script(api::kActivationCodePath, JsonReply(200, api::ActivationCodeAnswer(kCode, "https://activate.test/")));
  Script(api::kActivationCheckPath, JsonReply(202, "{}"));
  testing_support::LogCapture log;
  rtc::ScopedFakeClock clock;
  const auto check_pending = [this] {
    return request_->request_thread()->HasPendingMessage(request_.get(), ServerRequest::MSG_ACTIVATION_CHECK);
  };
  request_->RequestActivationCode("device-1");
  ASSERT_TRUE(RunUntil([&] { return recorder_->activation_codes.size() == 1 && check_pending(); }));
  for (int i = 0; i < 4; ++i) request_->RequestActivationCodeCheck("device-1", kCode);
  OnRequestThread([] {});
  const size_t checked = Sent(api::kActivationCheckPath).size();
  EXPECT_GE(checked, 1u);
  EXPECT_TRUE(check_pending());
  for (int round = 1; round <= 2; ++round) {
    clock.AdvanceTime(ServerRequest::kActivationPollMs);
    ASSERT_TRUE(RunUntil([&] { return Sent(api::kActivationCheckPath).size() >= checked + round && check_pending(); }));
    OnRequestThread([] {});
    EXPECT_EQ(Sent(api::kActivationCheckPath).size(), checked + round);
  }

  // A server error: polling goes on and the next check logs the device in.
  Script(api::kActivationCheckPath, JsonReply(503, "{}"));
  clock.AdvanceTime(ServerRequest::kActivationPollMs);
  ASSERT_TRUE(RunUntil([&] { return log.Contains("Activation check failed, will retry") && check_pending(); }));
  Script(api::kActivationCheckPath, JsonReply(201, api::TokenPairAnswer("login-token-5", "refresh-5")));
  clock.AdvanceTime(ServerRequest::kActivationPollMs);
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard<std::mutex> lock(host_.mutex_);
    return !host_.activation_logins.empty();
  }));
  OnRequestThread([] {});
  EXPECT_FALSE(check_pending());

  // A refusal ends the polling, and says so.
  Script(api::kActivationCheckPath, JsonReply(400, api::ErrorAnswer("code revoked")));
  request_->RequestActivationCode("device-1");
  ASSERT_TRUE(RunUntil([&] { return recorder_->activation_codes.size() == 2 && check_pending(); }));
  clock.AdvanceTime(ServerRequest::kActivationPollMs);
  ASSERT_TRUE(RunUntil([&] { return recorder_->activation_codes.size() == 3; }));
  EXPECT_EQ(recorder_->activation_codes[2].error_code, 2);
  EXPECT_EQ(recorder_->activation_codes[2].error_text, "code revoked");
  OnRequestThread([] {});
  EXPECT_FALSE(check_pending());
  EXPECT_EQ(host_.GetSecureValue(settings_keys::kActivationCodeRequest), "");
}

// A code kept from before a restart is polled again half a second after
// the start; an incomplete one (also one an older version left in the
// settings text) is dropped.
TEST_F(ServerRequestTest, KeptActivationCodeResumesAfterRestart) {
  Script(api::kActivationCheckPath, JsonReply(404, "{}"));
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  struct Case {
    const char* name;
    bool in_settings_text;
    std::string url;
    bool resumes;
  };
  for (const Case& c : {Case{"kept", false, "https://activate.test/", true},
                        Case{"old settings entry", true, "https://activate.test/", true},
                        Case{"no url", true, "", false}}) {
    SCOPED_TRACE(c.name);
    service_->ClearLog();
    Json::Value kept;
    kept["uuid"] = "device-1";
    kept["code"] = "KEPT-0001";
    kept["url"] = c.url;
    SettingsStore* store = SettingsStore::GetInstance();
    if (c.in_settings_text) {
      rtc::CritScope lock(store->lock());
      (*store)[settings_keys::kActivationCodeRequest] = kept;
    } else {
      host_.SetSecureValue(settings_keys::kActivationCodeRequest, api::JsonText(kept));
    }
    ServerRequest restarted(&host_);
    restarted.Start();
    {
      rtc::CritScope lock(store->lock());
      EXPECT_FALSE(store->IsMember(settings_keys::kActivationCodeRequest));
    }
    EXPECT_EQ(restarted.request_thread()->HasPendingMessage(&restarted, ServerRequest::MSG_ACTIVATION_CHECK),
              c.resumes);
    if (!c.resumes) continue;
    clock.AdvanceTime(ServerRequest::kActivationResumeMs);
    ASSERT_TRUE(RunUntil([&] { return host_.GetSecureValue(settings_keys::kActivationCodeRequest).empty(); }));
    EXPECT_EQ(Sent(api::kActivationCheckPath).size(), 1u);
  }
  EXPECT_EQ(log.Count("Activation code not found, possibly already activated"), 2u);
}

// Where requests to the directory go and what they carry, before any is
// sent: URLs, pinned addresses and authorization.
TEST_F(ServerRequestTest, RequestSetUpFollowsTheDirectoryHostsAndCredentials) {
  struct Inspectable : URLFetcher {
    int auth_kind() const { return auth_kind_; }
    const std::string& credentials() const { return credentials_; }
  };
  // URL joining: one slash between a base that ends in one and a path
  // that starts with one; nothing added otherwise.
  for (const auto& [gateway, path, url] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"https://gw.test/base/", "/api/x", "https://gw.test/base/api/x"},
           {"https://gw.test/base", "api/x", "https://gw.test/baseapi/x"}}) {
    host_.gateway = gateway;
    Inspectable fetcher;
    request_->SetupRequest(&fetcher, path, "Test", nullptr, nullptr, 0, "", 0, false);
    EXPECT_EQ(fetcher.urls(), std::vector<std::string>{url});
    EXPECT_EQ(fetcher.KnownV4("gw.test", 443), "");
  }

  // Hosts and pins from the remote configuration and the saved addresses.
  host_.gateway = "";
  request_->SetRemoteConfigReader([](const std::string& key) {
    if (key == "directory_urls") return Parse(R"(["a.test", "b.test", "c.test:8443"])");
    if (key == "directory_ips") return Parse(R"(["10.0.0.1", "10.0.0.2"])");
    return Json::Value();
  });
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    (*store)[settings_keys::kSuccessfulDirIp] =
        Parse(R"({"b.test": "10.9.9.9", "c.test": "10.7.7.7", "IPV6": {"a.test": "2001:db8::9"}})");
  }
  for (bool doh_debug : {false, true}) {
    SCOPED_TRACE(doh_debug);
    GetDohDebugFlag() = doh_debug;
    Inspectable fetcher;
    request_->SetupRequest(&fetcher, "/api/x", "Test", nullptr, nullptr, 0, "", 0, false);
    EXPECT_EQ(fetcher.urls(),
              (std::vector<std::string>{"https://a.test/api/x", "https://b.test/api/x", "https://c.test:8443/api/x"}));
    EXPECT_EQ(fetcher.KnownV4("a.test", 443), doh_debug ? "" : "10.0.0.1");
    EXPECT_EQ(fetcher.KnownV6("a.test", 443), doh_debug ? "" : "2001:db8::9");
    EXPECT_EQ(fetcher.KnownV4("b.test", 443), doh_debug ? "" : "10.9.9.9");
    // A host with a port of its own is pinned for that port.
    EXPECT_EQ(fetcher.KnownV4("c.test", 8443), doh_debug ? "" : "10.7.7.7");
  }
  GetDohDebugFlag() = false;
  host_.domain = "dir.test";
  EXPECT_EQ(request_->GetDirectoryHostCount(), 1);
  EXPECT_EQ(request_->GetDirectoryUrl(0), "https://dir.test");
  EXPECT_EQ(request_->GetImageTag(false), kVersion);
  host_.domain = "";

  // Authorization by mode: a token always wins; the account's password only
  // where the mode allows it; the service's own login from the settings.
  struct Auth {
    std::string token, password;
    int mode;
    int kind;
    std::string credentials;
  };
  for (const Auth& a : {Auth{"tok", kPassword, 1, URLRequest::AUTH_BEARER, "tok"},
                        Auth{"", kPassword, 1, URLRequest::AUTH_BASIC, "svc-user:svc-pass"},
                        Auth{"tok", kPassword, 2, URLRequest::AUTH_BEARER, "tok"},
                        Auth{"", kPassword, 2, URLRequest::AUTH_BASIC, std::string(kEmail) + ":" + kPassword},
                        Auth{"", "", 2, URLRequest::AUTH_NONE, ""},
                        Auth{"tok", kPassword, 0, URLRequest::AUTH_NONE, ""}}) {
    SCOPED_TRACE(a.mode);
    request_->SetEmail(kEmail);
    if (a.token.empty())
      request_->SetPassword(a.password);
    else
      request_->SetToken(a.token);
    Inspectable fetcher;
    request_->SetAuthorization(&fetcher, a.mode);
    EXPECT_EQ(fetcher.auth_kind(), a.kind);
    EXPECT_EQ(fetcher.credentials(), a.credentials);
  }

  // A server's own API: self-hosted servers by address.
  Json::Value self_hosted = Parse(R"({"selfHosted": "yes", "hostName": "s.test", "publicIP": ["2001:db8::5"],
                                      "apiPort": 8443})");
  EXPECT_EQ(ServerRequest::GetServerApiBaseUrl(self_hosted), "https://[2001:db8::5]:8443");
  EXPECT_EQ(ServerRequest::GetServerApiBaseUrl(Parse(R"({"hostName": "s.test"})")), "https://s.test:443");
  EXPECT_EQ(ServerRequest::GetServerApiBaseUrl(Parse(R"({"apiGatewayURI": "https://gw.test/s1"})")),
            "https://gw.test/s1");
}

// After Stop nothing more is sent or announced.
TEST_F(ServerRequestTest, StoppedClientPostsNothing) {
  EXPECT_EQ(request_->request_thread()->name(), "web-req-0");
  EXPECT_EQ(request_->report_thread()->name(), "web-req-1");
  request_->SetEmail(kEmail);
  request_->SetPassword(kPassword);
  request_->Stop();
  request_->RequestDirectoryList(true);
  request_->ClearConnectionHandles(false);
  EXPECT_EQ(recorder_->active, 0);
  EXPECT_FALSE(request_->directory_request_in_progress());
  rtc::Thread::Current()->ProcessMessages(20);
  EXPECT_TRUE(recorder_->login_errors.empty());
  EXPECT_TRUE(service_->Requests().empty());
}

// Logging out drops the requests still queued; their in-progress marks go
// with them, so the next login and allocation are not refused.
TEST_F(ServerRequestTest, ClearedCredentialsDropQueuedRequestsAndTheirMarks) {
  LogIn();
  const Json::Value server = (*recorder_->caches.back())[0];
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  request_->request_thread()->PostTask([released] { released.wait(); });
  request_->AllocateServer(server);
  request_->RequestDirectoryList(true);
  EXPECT_TRUE(request_->allocation_in_progress());
  EXPECT_TRUE(request_->directory_request_in_progress());
  request_->ClearCredentials();
  release.set_value();
  EXPECT_FALSE(request_->allocation_in_progress());
  EXPECT_FALSE(request_->directory_request_in_progress());
  EXPECT_EQ(recorder_->caches.back(), nullptr);
  EXPECT_TRUE(request_->GetEmail().empty());
  OnRequestThread([] {});
  EXPECT_TRUE(Sent(api::kAllocatePath).empty());

  LogIn();
  EXPECT_EQ(recorder_->directory_lists, 2);
  Script(api::kAllocatePath, JsonReply(200, api::AllocationAnswer("127.0.0.1", 9000, 0, "t")));
  request_->AllocateServer(server);
  EXPECT_TRUE(RunUntil([&] { return recorder_->allocations.size() == 1; }));
}

// The automatic account's name: the device id, then what is left of a
// branded app name after everything but letters and digits is dropped.
TEST_F(ServerRequestTest, AutoAccountNameCarriesTheAppName) {
  const std::string suffix = ServerRequest::kAutoAccountDomainSuffix;
  for (const auto& [app_name, expected] : std::vector<std::pair<Json::Value, std::string>>{
           {Json::Value(), "windows.ab12" + suffix},
           {"kelvaron", "windows.ab12" + suffix},
           {"My App!", "windows.ab12.MyApp" + suffix},
           {"!?", "windows.ab12." + suffix}}) {
    SettingsStore* store = SettingsStore::GetInstance();
    {
      rtc::CritScope lock(store->lock());
      (*store)[settings_keys::kAppDetails][settings_keys::app_details::kAppName] = app_name;
    }
    EXPECT_EQ(ServerRequest::BuildAutoAccountName("ab12"), expected);
  }
}

// A code request that brings no code reports why and returns to idle, so
// that the next request asks the service again.
TEST_F(ServerRequestTest, FailedActivationCodeRequestReportsAndReturnsToIdle) {
  FakeReply reset;
  reset.reset = true;
  struct Case {
    const char* name;
    FakeReply reply;
    int error_code;
    std::string error_text;
  };
  for (const Case& c : {Case{"no code", JsonReply(200, R"({"url": "https://activate.test/"})"), 2,
                             "{{SERVERREQ.ACTIVATION_CODE.ERROR}}"},
                        Case{"not json", JsonReply(200, "<html>"), 2, "{{SERVERREQ.ACTIVATION_CODE.ERROR}}"},
                        Case{"5xx", JsonReply(500, api::ErrorAnswer("busy")), 2, "busy"},
                        Case{"no answer", reset, 1, "{{SERVERREQ.ACTIVATION_CODE.ERROR}}"}}) {
    SCOPED_TRACE(c.name);
    Script(api::kActivationCodePath, c.reply);
    const size_t results = recorder_->activation_codes.size();
    request_->RequestActivationCode("device-1");
    ASSERT_TRUE(RunUntil([&] { return recorder_->activation_codes.size() > results; }));
    const ActivationCodeResult& result = recorder_->activation_codes.back();
    EXPECT_TRUE(result.code.empty());
    EXPECT_EQ(result.error_code, c.error_code);
    EXPECT_EQ(result.error_text, c.error_text);
    OnRequestThread([] {});
    EXPECT_FALSE(request_->request_thread()->HasPendingMessage(request_.get(), ServerRequest::MSG_ACTIVATION_CHECK));
  }
  // Without a network nothing is asked at all.
  ServerRequest::SetNetworkManager(nullptr);
  request_->RequestActivationCode("device-1");
  ASSERT_FALSE(recorder_->activation_codes.empty());
  EXPECT_EQ(recorder_->activation_codes.back().error_code, 1);
  EXPECT_EQ(recorder_->activation_codes.back().error_text, "{{SERVERREQ.NONETWORKS}}");
}

// A run's candidates are tested on the request thread over the client's
// networks; a queued connection-handle reset is dropped so it cannot cut
// the tests' connections. A stopped client, or no run object, frees the
// candidates and sends nothing.
TEST_F(ServerRequestTest, AutoConnectCandidatesAreTestedOverTheRequestNetworks) {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::unique_ptr<rtc::MessageData>>> posts;
  auto poster = [&](const rtc::Location&, uint32_t id, rtc::MessageData* data) {
    std::lock_guard<std::mutex> lock(mutex);
    posts.emplace_back(id, std::unique_ptr<rtc::MessageData>(data));
  };
  auto take = [&](uint32_t id) -> std::unique_ptr<rtc::MessageData> {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = posts.begin(); it != posts.end(); ++it) {
      if (it->first != id) continue;
      std::unique_ptr<rtc::MessageData> data = std::move(it->second);
      posts.erase(it);
      return data;
    }
    return nullptr;
  };
  LocationManager location(SettingsStore::GetInstance());
  Json::Value place(Json::objectValue);
  place["latitude"] = 40.7;
  place["longitude"] = -74.0;
  place["countryCode"] = "US";
  location.SetOverrideLocation(place, LocationManager::kSourceFake);
  auto auto_connect = std::make_shared<AutoConnect>(&location, SettingsStore::GetInstance(), poster);
  Json::Value server = api::ServerEntry("1", "server.test", service_->port(), "127.0.0.1");
  server["dc"] = "dc1";
  server["latitude"] = 40.7;
  server["longitude"] = -74.0;
  auto directory = std::make_shared<Json::Value>(Json::arrayValue);
  directory->append(server);
  auto_connect->SetDirectory(directory);
  service_->SetMetric("127.0.0.1", 0.3);

  auto run = [&] {
    auto_connect->Run(AutoConnect::kUser, false, false, "");
    std::unique_ptr<rtc::MessageData> candidates = take(MSG_RUN_AUTO_CONNECT);
    EXPECT_TRUE(candidates);
    return static_cast<AutoConnectMessageData*>(candidates.release());
  };

  request_->ClearConnectionHandles(false);
  request_->RunAutoConnect(auto_connect, run());
  EXPECT_FALSE(request_->request_thread()->HasPendingMessage(request_.get(), ServerRequest::MSG_RESET_CONNECTION_HANDLES));
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !posts.empty();
  }));
  std::unique_ptr<rtc::MessageData> result = take(MSG_AUTO_CONNECT_SUCCESS);
  ASSERT_TRUE(result);
  const auto* ranked = static_cast<AutoConnectMessageData*>(result.get());
  ASSERT_EQ(ranked->servers->size(), 1u);
  EXPECT_EQ((*ranked->servers)[0]["id"].asString(), "1");
  ASSERT_FALSE(service_->RequestsTo("/api/metric").empty());
  for (const LoggedRequest& request : service_->RequestsTo("/api/metric")) EXPECT_EQ(request.source, kNetworkAddress);

  // Nothing to hand the candidates to: they are freed, no test runs.
  const size_t asked = service_->RequestsTo("/api/metric").size();
  request_->RunAutoConnect(nullptr, run());
  auto_connect->Cancel(true);
  request_->Stop();
  request_->RunAutoConnect(auto_connect, run());
  auto_connect->Cancel(true);
  rtc::Thread::Current()->ProcessMessages(20);
  EXPECT_EQ(service_->RequestsTo("/api/metric").size(), asked);
}

// Adapter type bits of a cellular link and of a link shared by a nearby device.
constexpr int kCellular = 4;
constexpr int kShareClient = 2048;

RequestNetwork LoopbackNetwork(const std::string& id, const std::string& address, int type = 0) {
  RequestNetwork network;
  network.id = id;
  network.address = address;
  network.type = static_cast<uint32_t>(type);
  network.interface_index = if_nametoindex("lo");
  return network;
}

// Each network without a live tunnel connection is probed once over plain
// HTTP: a 204 is open, the portal's page is captive, no answer at all is
// an error and never captive. Networks the check must not probe give an
// empty array instead of three empty lists.
TEST_F(ServerRequestTest, CaptivePortalCheckSortsTheNetworks) {
  ServerRequest::SetCaptiveProbeUrlForTesting(service_->PlainUrl("127.0.0.1", "/generate_204"));
  service_->SetPortal("127.0.0.3", true);
  StaticRequestNetworks networks({LoopbackNetwork("net-2", "127.0.0.2"), LoopbackNetwork("net-3", "127.0.0.3"),
                                  LoopbackNetwork("net-cell", "127.0.0.5", kCellular),
                                  LoopbackNetwork("net-share", "127.0.0.7", kShareClient),
                                  LoopbackNetwork("net-live", "127.0.0.6"),
                                  // Not an address of this host: the probe cannot leave.
                                  LoopbackNetwork("net-gone", "192.0.2.1")});
  ServerRequest::SetNetworkManager(&networks);
  const Json::Value stats = Parse(R"([{"guid": "net-live", "cnnct": true}, {"guid": "net-2", "cnnct": false}])");

  request_->CheckForCaptivePortal(stats, "");
  ASSERT_TRUE(RunUntil([&] { return recorder_->captivity.size() == 1; }));
  EXPECT_EQ(recorder_->captivity[0],
            Parse(R"({"captive": ["net-3"], "not_captive": ["net-2"], "errored": ["net-gone"]})"));
  std::multiset<std::string> probed;
  for (const LoggedRequest& probe : service_->RequestsTo("/generate_204")) probed.insert(probe.source);
  EXPECT_EQ(probed, (std::multiset<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_FALSE(request_->IsCaptiveCheckRunning());
  EXPECT_EQ(request_->captive_thread(), nullptr);

  struct Case {
    const char* id;
    const char* expected;
  };
  for (const Case& c : {Case{"net-live", "[]"}, Case{"net-cell", "[]"}, Case{"net-share", "[]"},
                        Case{"net-3", R"({"captive": ["net-3"], "not_captive": [], "errored": []})"}}) {
    SCOPED_TRACE(c.id);
    service_->ClearLog();
    const size_t results = recorder_->captivity.size();
    request_->CheckForCaptivePortal(stats, c.id);
    ASSERT_TRUE(RunUntil([&] { return recorder_->captivity.size() > results; }));
    EXPECT_EQ(recorder_->captivity.back(), Parse(c.expected));
    if (std::string(c.expected) == "[]") { EXPECT_TRUE(service_->RequestsTo("/generate_204").empty()); }
  }
  ServerRequest::SetNetworkManager(networks_.get());
  ServerRequest::SetCaptiveProbeUrlForTesting("");
}

// A check asked for while the last one's result is on its way keeps the
// captive thread (stopping it would run the check on the main thread's
// time), and once the thread is stopped no check stays marked running:
// the next one is not refused.
TEST_F(ServerRequestTest, CaptiveThreadStopsOnlyWhenIdleAndLeavesNoRunningMark) {
  ServerRequest::SetCaptiveProbeUrlForTesting(service_->PlainUrl("127.0.0.1", "/generate_204"));
  StaticRequestNetworks answering({LoopbackNetwork("net-2", "127.0.0.2")});
  StaticRequestNetworks silent({LoopbackNetwork("net-gone", "192.0.2.1")});
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  ServerRequest::SetNetworkManager(&answering);
  const Json::Value no_stats(Json::arrayValue);
  request_->CheckForCaptivePortal(no_stats, "");
  // The first check ends on its thread; its result waits on this one.
  for (int i = 0; i < 3000 && !log.Contains("is not captive"); ++i) usleep(2000);
  for (int i = 0; i < 3000 && request_->IsCaptiveCheckRunning(); ++i) usleep(2000);
  ASSERT_TRUE(log.Contains("is not captive"));
  ServerRequest::SetNetworkManager(&silent);
  request_->CheckForCaptivePortal(no_stats, "");
  ASSERT_TRUE(RunUntil([&] { return recorder_->captivity.size() == 1; }));
  EXPECT_EQ(recorder_->captivity[0], Parse(R"({"captive": [], "not_captive": ["net-2"], "errored": []})"));
  EXPECT_NE(request_->captive_thread(), nullptr);

  // The second check heard nothing and waits to repeat.
  ASSERT_TRUE(RunUntil([&] { return log.Contains("No captive portal results, retrying..."); }));
  EXPECT_TRUE(request_->IsCaptiveCheckRunning());
  clock.AdvanceTime(ServerRequest::kCaptiveRetryMs);
  ASSERT_TRUE(RunUntil([&] { return recorder_->captivity.size() == 2; }));
  EXPECT_EQ(recorder_->captivity[1], Parse(R"({"captive": [], "not_captive": [], "errored": ["net-gone"]})"));
  EXPECT_EQ(request_->captive_thread(), nullptr);
  EXPECT_FALSE(request_->IsCaptiveCheckRunning());

  ServerRequest::SetNetworkManager(&answering);
  request_->CheckForCaptivePortal(no_stats, "");
  ASSERT_TRUE(RunUntil([&] { return recorder_->captivity.size() == 3; }));
  EXPECT_EQ(recorder_->captivity[2], Parse(R"({"captive": [], "not_captive": ["net-2"], "errored": []})"));
  ServerRequest::SetNetworkManager(networks_.get());
  ServerRequest::SetCaptiveProbeUrlForTesting("");
}

// A first attempt with no answer at all is repeated once, five seconds on;
// a second silence reports every network as errored. A check asked for
// while one runs is dropped.
TEST_F(ServerRequestTest, SilentCaptivePortalCheckIsRepeatedOnce) {
  ServerRequest::SetCaptiveProbeUrlForTesting(service_->PlainUrl("127.0.0.1", "/generate_204"));
  StaticRequestNetworks networks({LoopbackNetwork("net-gone", "192.0.2.1")});
  ServerRequest::SetNetworkManager(&networks);
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  request_->CheckForCaptivePortal(Json::Value(Json::arrayValue), "");
  ASSERT_TRUE(RunUntil([&] { return log.Contains("No captive portal results, retrying..."); }));
  EXPECT_TRUE(request_->IsCaptiveCheckRunning());
  request_->CheckForCaptivePortal(Json::Value(Json::arrayValue), "");
  clock.AdvanceTime(ServerRequest::kCaptiveRetryMs - 1);
  rtc::Thread::Current()->ProcessMessages(20);
  EXPECT_TRUE(recorder_->captivity.empty());
  clock.AdvanceTime(1);
  ASSERT_TRUE(RunUntil([&] { return !recorder_->captivity.empty(); }));
  EXPECT_EQ(recorder_->captivity[0], Parse(R"({"captive": [], "not_captive": [], "errored": ["net-gone"]})"));
  rtc::Thread::Current()->ProcessMessages(20);
  EXPECT_EQ(recorder_->captivity.size(), 1u);
  ServerRequest::SetNetworkManager(networks_.get());
  ServerRequest::SetCaptiveProbeUrlForTesting("");
}

// The bypass list is handed on only as a JSON object, stamped with the
// address it came from; anything else is only logged.
TEST_F(ServerRequestTest, BypassListIsReportedOnlyAsAnObject) {
  const std::string base = service_->Url("127.0.0.1", "");
  EXPECT_EQ(ServerRequest::MakeBypassListUrl(base), base + "/api/v3/applications");
  struct Case {
    const char* name;
    FakeReply reply;
    const char* expected;  // nullptr: nothing reported
  };
  for (const Case& c : {Case{"object", JsonReply(200, R"({"apps": ["a"], "url": "https://elsewhere.test"})"),
                             R"({"apps": ["a"]})"},
                        Case{"array", JsonReply(200, R"([{"apps": []}])"), nullptr},
                        Case{"not json", JsonReply(200, "<html>"), nullptr},
                        Case{"refused", JsonReply(500, "{}"), nullptr}}) {
    SCOPED_TRACE(c.name);
    service_->Script("GET", "/api/v3/applications", c.reply);
    const size_t lists = recorder_->bypass_lists.size();
    const int active = recorder_->active;
    request_->DownloadBypassRemoteList(base);
    EXPECT_EQ(recorder_->active, active + 1);
    request_->report_thread()->BlockingCall([] {});
    rtc::Thread::Current()->ProcessMessages(0);
    if (!c.expected) {
      EXPECT_EQ(recorder_->bypass_lists.size(), lists);
      continue;
    }
    ASSERT_EQ(recorder_->bypass_lists.size(), lists + 1);
    Json::Value expected = Parse(c.expected);
    expected["url"] = base + "/api/v3/applications";
    EXPECT_EQ(recorder_->bypass_lists.back(), expected);
  }
}

// Notifications reach the directory with the account's token, the e-mail
// escaped into the path; an empty list of handled messages sends nothing.
TEST_F(ServerRequestTest, NotificationsReachTheDirectory) {
  request_->SetEmail("a b@example.com");
  request_->SetToken("token-1");
  EXPECT_EQ(ServerRequest::EscapeForPath("a b@example.com/-_.!~*'()\xc3\xa9"),
            "a+b%40example.com%2F-_.!~*'()%C3%A9");
  // The service sees the path decoded.
  const std::string like_path = "/api/v1/users/email/a+b@example.com/gamify/facebookLike";
  const std::string policy_path = "/api/v1/users/email/a+b@example.com/policyaccept";
  const std::string suppress_path = "/api/v1/notification/suppress/";
  service_->Script("POST", like_path, JsonReply(200, R"({"userData": {"plan": "gold"}})"));
  service_->Script("POST", policy_path, JsonReply(200, "{}"));
  service_->Script("POST", suppress_path, JsonReply(200, "{}"));
  const auto settle = [this] {
    request_->report_thread()->BlockingCall([] {});
    rtc::Thread::Current()->ProcessMessages(0);
  };

  request_->SendUserMessageHandled(Json::Value(Json::arrayValue));
  EXPECT_EQ(recorder_->active, 1);
  settle();
  EXPECT_TRUE(service_->RequestsTo(suppress_path).empty());

  request_->SendUserMessageHandled(Parse("[7, 9]"));
  request_->SendShareFacebookLike();
  request_->ReportAcceptedPolicy("2024-05-01");
  settle();
  const auto suppressed = service_->RequestsTo(suppress_path);
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(Parse(suppressed[0].body)["suppressedMessageIds"], Parse("[7, 9]"));
  ASSERT_EQ(recorder_->messages_handled.size(), 1u);
  EXPECT_EQ(recorder_->messages_handled[0], Parse("[7, 9]"));

  const auto likes = service_->RequestsTo(like_path);
  ASSERT_EQ(likes.size(), 1u);
  EXPECT_EQ(likes[0].Header("Authorization"), "Bearer token-1");
  ASSERT_FALSE(recorder_->user_data.empty());
  EXPECT_EQ(Parse(recorder_->user_data.back())["plan"].asString(), "gold");

  const auto policies = service_->RequestsTo(policy_path);
  ASSERT_EQ(policies.size(), 1u);
  const Json::Value policy = Parse(policies[0].body);
  EXPECT_EQ(policy["policyDate"].asString(), "2024-05-01");
  EXPECT_EQ(policy["email"].asString(), "a b@example.com");
  EXPECT_EQ(policy["uuid"].asString(), "device-1");
}

// The logout report leaves five seconds after the logout, once, with the
// token of that moment even though the credentials are cleared meanwhile.
// Without a token, or once stopped, nothing is reported.
TEST_F(ServerRequestTest, LogoutIsReportedLaterWithTheEndingLoginsToken) {
  const std::string path = "/api/v1/users/logout";
  Script(path, JsonReply(200, "{}"));
  rtc::ScopedFakeClock clock;
  const auto settle = [this] {
    rtc::Thread::Current()->ProcessMessages(10);
    request_->report_thread()->BlockingCall([] {});
  };
  request_->SetToken("token-old");
  request_->RunDeferredReports(true);
  request_->ClearCredentials();
  clock.AdvanceTime(ServerRequest::kDeferredReportMs - 1);
  settle();
  EXPECT_TRUE(Sent(path).empty());
  clock.AdvanceTime(1);
  ASSERT_TRUE(RunUntil([&] { return !Sent(path).empty(); }));
  settle();
  ASSERT_EQ(Sent(path).size(), 1u);
  EXPECT_EQ(Sent(path)[0].Header("Authorization"), "Bearer token-old");

  service_->ClearLog();
  request_->RunDeferredReports(true);
  request_->SetToken("token-2");
  request_->Stop();
  request_->RunDeferredReports(true);
  clock.AdvanceTime(ServerRequest::kDeferredReportMs);
  rtc::Thread::Current()->ProcessMessages(10);
  EXPECT_TRUE(service_->RequestsTo(path).empty());
}

// Every network is asked where it is: the most accurate location wins
// whichever network gave it, and each own network's public address (masked),
// provider and type are kept. Relayed connections name their real source.
TEST_F(ServerRequestTest, GeoipPicksTheMostAccurateLocation) {
  const std::string path = "/api/v1/location";
  service_->Script("GET", path, JsonReply(200, R"({"ip": "203.0.113.9", "results": {"a": {"latitude": 1,
      "longitude": 2, "accuracyRadius": 50, "countryCode": "US", "isp": {"isp": "Acme"},
      "connectionType": {"connectionType": "Cable"}}}})"), "127.0.0.2");
  service_->Script("GET", path, JsonReply(200, R"({"ip": "not-an-ip", "results": {"b": {"latitude": 3,
      "longitude": 4, "accuracyRadius": 20}, "c": {"latitude": 9, "longitude": 9, "accuracyRadius": 20}}})"),
                   "127.0.0.3");
  // A shared link's answer may still give the location; here it is vaguer.
  service_->Script("GET", path, JsonReply(200, R"({"ip": "198.51.100.1", "results": {"d": {"latitude": 5,
      "longitude": 6, "accuracyRadius": 30}}})"), "127.0.0.7");
  StaticRequestNetworks networks({LoopbackNetwork("net-2", "127.0.0.2"), LoopbackNetwork("net-3", "127.0.0.3"),
                                  LoopbackNetwork("net-share", "127.0.0.7", kShareClient)});
  ServerRequest::SetNetworkManager(&networks);
  const Json::Value stats = Parse(R"([{"localIp": "10.0.0.5", "privateIp": "127.0.0.2", "protocol": "udp"},
      {"localIp": "10.0.0.6", "privateIp": "127.0.0.3", "protocol": "https"},
      {"localIp": "127.0.0.7", "privateIp": "127.0.0.7", "protocol": "udp"}])");
  request_->RequestGeoipLocation(stats);
  ASSERT_TRUE(RunUntil([&] { return !recorder_->connection_data.empty(); }));
  ASSERT_EQ(recorder_->locations.size(), 1u);
  EXPECT_EQ(recorder_->locations[0]["latitude"].asInt(), 3);
  EXPECT_EQ(recorder_->connection_data[0], Parse(R"({
      "127.0.0.2": {"publicIp": "203.0.113.x", "type": "Cable", "isp": "Acme", "countryCode": "US"},
      "127.0.0.3": {"publicIp": ""}})"));
  for (const LoggedRequest& asked : service_->RequestsTo(path))
    EXPECT_EQ(asked.Header("X-Forwarded-For"), asked.source == "127.0.0.2" ? "10.0.0.5" : "") << asked.source;

  // No answer worth reading: a null location and no per-network data.
  service_->Reset();
  service_->Script("GET", path, JsonReply(503, "{}"));
  recorder_->connection_data.clear();
  request_->RequestGeoipLocation(stats);
  ASSERT_TRUE(RunUntil([&] { return recorder_->locations.size() == 2; }));
  EXPECT_TRUE(recorder_->locations[1].isNull());
  request_->report_thread()->BlockingCall([] {});
  rtc::Thread::Current()->ProcessMessages(0);
  EXPECT_TRUE(recorder_->connection_data.empty());

  // Without networks the answer is immediate.
  ServerRequest::SetNetworkManager(nullptr);
  request_->RequestGeoipLocation(stats);
  ASSERT_EQ(recorder_->locations.size(), 3u);
  EXPECT_TRUE(recorder_->locations[2].isNull());
  ServerRequest::SetNetworkManager(networks_.get());
}

TEST_F(ServerRequestTest, FeatureFlagsAreAnObjectOrNull) {
  const std::string path = "/api/v1/globalSettings";
  struct Case {
    const char* name;
    FakeReply reply;
    const char* expected;
    const char* logged;
  };
  for (const Case& c : {Case{"object", JsonReply(200, R"({"disableAutoaccount": true})"),
                             R"({"disableAutoaccount": true})", nullptr},
                        Case{"array", JsonReply(200, "[1]"), "null", "Feature flags failed with http status 200"},
                        Case{"refused", JsonReply(500, "{}"), "null", "Feature flags failed with http status 500"}}) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    service_->Script("POST", path, c.reply);
    const size_t results = recorder_->feature_flags.size();
    request_->RequestFeatureFlags();
    ASSERT_TRUE(RunUntil([&] { return recorder_->feature_flags.size() > results; }));
    EXPECT_EQ(recorder_->feature_flags.back(), Parse(c.expected));
    if (c.logged) { EXPECT_TRUE(log.Contains(c.logged)); }
  }
}

// A log report sends the file, the e-mail, the message and the app name as
// multipart parts and maps the answer onto a result code.
TEST_F(ServerRequestTest, LogReportUploadsTheFileAndMapsTheAnswer) {
  testing_util::ScopedTempFolder logs;
  ASSERT_FALSE(logs.path().empty());
  const std::string saved_temp = GetTempPath();
  SetTempPath(logs.path().c_str());
  {
    std::ofstream(logs.File("service.log")) << "log line 1\n";
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    (*store)[settings_keys::kAppDetails]["app_name"] = "Kelvaron Test";
  }
  const std::string path = "/api/v1/logreport";
  const std::string url = service_->Url("127.0.0.1", path);
  FakeReply cut;
  cut.reset = true;
  struct Case {
    const char* name;
    FakeReply reply;
    int code;
    std::string error;
    std::string ticket;
  };
  for (const Case& c : {Case{"ticket", JsonReply(200, R"({"ticket": "T-7"})"), 0, "", "T-7"},
                        Case{"number ticket", JsonReply(200, R"({"ticket": 42})"), 0, "", ""},
                        Case{"rate limited", JsonReply(429, R"({"error": "slow down"})"), 6, "slow down", ""},
                        Case{"forbidden", JsonReply(403, R"({"message": "no"})"), 13, "no", ""},
                        Case{"server", JsonReply(503, "down"), 2, "Log report failed", ""},
                        Case{"no content", JsonReply(204, ""), 4, "Log report failed", ""},
                        Case{"no answer", cut, 1, "Log report failed", ""}}) {
    SCOPED_TRACE(c.name);
    service_->ClearLog();
    service_->Script("POST", path, c.reply);
    const size_t results = recorder_->log_reports.size();
    request_->SendLogReport(url, "user@example.com", "it broke", logs.File("service.log"), "logs.txt");
    ASSERT_TRUE(RunUntil([&] { return recorder_->log_reports.size() > results; }));
    EXPECT_EQ(recorder_->log_reports.back(), std::make_tuple(c.code, c.error, c.ticket));
    if (c.code != 0) continue;
    const auto sent = service_->RequestsTo(path);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].parts.at("email"), "user@example.com");
    EXPECT_EQ(sent[0].parts.at("message"), "it broke");
    EXPECT_EQ(sent[0].parts.at("appName"), "Kelvaron Test");
    EXPECT_EQ(sent[0].parts.at("file"), "log line 1\n");
    EXPECT_EQ(sent[0].part_file_names.at("file"), "logs.txt");
  }
  SetTempPath(saved_temp.c_str());
}

// Nothing but the service's own log and crash folders can be sent, however
// the path is spelled; a refused report sends nothing and says code 13.
TEST_F(ServerRequestTest, LogReportRefusesFilesOutsideTheLogFolders) {
  testing_util::ScopedTempFolder logs;
  testing_util::ScopedTempFolder elsewhere;
  const std::string saved_temp = GetTempPath();
  SetTempPath(logs.path().c_str());
  std::ofstream(elsewhere.File("secret.txt")) << "secret\n";
  std::ofstream(logs.File("service.log")) << "log\n";
  std::filesystem::create_symlink(elsewhere.File("secret.txt"), logs.File("link.log"));
  const std::string url = service_->Url("127.0.0.1", "/api/v1/logreport");
  struct Case {
    const char* name;
    std::string email;
    std::string path;
  };
  for (const Case& c : {Case{"no e-mail", "", logs.File("service.log")},
                        Case{"missing", "user@example.com", logs.File("gone.log")},
                        Case{"folder", "user@example.com", logs.path()},
                        Case{"outside", "user@example.com", elsewhere.File("secret.txt")},
                        Case{"dot-dot", "user@example.com", logs.path() + "/../" +
                             std::filesystem::path(elsewhere.path()).filename().string() + "/secret.txt"},
                        Case{"link", "user@example.com", logs.File("link.log")}}) {
    SCOPED_TRACE(c.name);
    const size_t results = recorder_->log_reports.size();
    request_->SendLogReport(url, c.email, "msg", c.path, "");
    ASSERT_TRUE(RunUntil([&] { return recorder_->log_reports.size() > results; }));
    EXPECT_EQ(recorder_->log_reports.back(), std::make_tuple(13, std::string(), std::string()));
  }
  request_->report_thread()->BlockingCall([] {});
  EXPECT_TRUE(service_->RequestsTo("/api/v1/logreport").empty());
  SetTempPath(saved_temp.c_str());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr char kCrashFolderVariable[] = "KELVARON_TEST_CRASH_FOLDER";

// Not a test of its own: the process that crashes for the test below, run
// as a fresh process of this program. A fork of the test itself would copy
// a process whose other threads (the fake service, the request threads) may
// hold locks at that instant, and the copy could wait on them forever.
TEST(CrashingProcess, DISABLED_CrashesAfterALogLine) {
  const char* folder = getenv(kCrashFolderVariable);
  if (!folder) GTEST_SKIP() << "run by CrashDumpOfACrashedProcessIsUploadedAndDeleted";
  InstallCrashHandler(folder, "16.9.0.13883_daemon_");
  AppendRecentLogLine("the line before the crash");
  raise(SIGSEGV);
}

// A dump left by a process that really crashed is found, sent with its
// breadcrumbs and deleted; a failed upload keeps it for the next run, and
// only ".dmp" files count. Without a crash-reporting address dumps are
// dropped unsent and their breadcrumbs stay.
TEST_F(ServerRequestTest, CrashDumpOfACrashedProcessIsUploadedAndDeleted) {
  testing_util::ScopedTempFolder crashes;
  ASSERT_FALSE(crashes.path().empty());
  const std::string saved_crash = GetCrashPath();
  SetCrashPath(crashes.path().c_str());
  const platform::ProcessResult crash = platform::RunProcess(
      {"/usr/bin/env", std::string(kCrashFolderVariable) + "=" + crashes.path(),
       std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=CrashingProcess.DISABLED_CrashesAfterALogLine", "--gtest_also_run_disabled_tests"},
      {}, 60000);
  // Killed by its crash: neither an exit nor the time limit.
  ASSERT_TRUE(crash.started && !crash.timed_out && crash.exit_code == -1) << crash.output;
  std::string dump;
  for (const auto& entry : std::filesystem::directory_iterator(crashes.path()))
    if (entry.path().extension() == ".dmp") dump = entry.path().string();
  ASSERT_FALSE(dump.empty());
  ASSERT_TRUE(std::filesystem::exists(dump + ".logctx"));
  const std::string dump_bytes = ReadAll(dump);
  std::ofstream(crashes.File("other.DMP")) << "not a dump of ours";

  const std::string path = "/api/minidump";
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    (*store)[settings_keys::kFeatureFlags]["sentrySettings"]["minidump"] = service_->Url("127.0.0.1", path);
  }
  Sequence(path, {JsonReply(500, "{}"), JsonReply(200, R"({"id": "event-1"})")});
  const auto run = [this] {
    request_->SendBreakpad();
    request_->report_thread()->BlockingCall([] {});
  };
  run();
  ASSERT_EQ(Sent(path).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dump));
  run();
  const auto sent = Sent(path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_FALSE(std::filesystem::exists(dump + ".logctx"));
  EXPECT_TRUE(std::filesystem::exists(crashes.File("other.DMP")));
  EXPECT_EQ(sent[1].parts.at("upload_file_minidump"), dump_bytes);
  EXPECT_EQ(sent[1].parts.at("sentry[release]"), "v16.9.0.13883");
  EXPECT_EQ(sent[1].parts.at("sentry[tags][component]"), "daemon");
  EXPECT_EQ(sent[1].parts.at("sentry[user][id]"), "device-1");
  ASSERT_EQ(sent[1].parts.count("sentry"), 1u);
  EXPECT_NE(sent[1].parts.at("sentry").find("the line before the crash"), std::string::npos);

  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    (*store)[settings_keys::kFeatureFlags] = Json::Value(Json::objectValue);
  }
  std::ofstream(crashes.File("16.9.1_tray_x.dmp")) << "dump";
  std::ofstream(crashes.File("16.9.1_tray_x.dmp.logctx")) << "line\n";
  run();
  EXPECT_EQ(Sent(path).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(crashes.File("16.9.1_tray_x.dmp")));
  EXPECT_TRUE(std::filesystem::exists(crashes.File("16.9.1_tray_x.dmp.logctx")));
  SetCrashPath(saved_crash.c_str());
}


// Account operations: each answer of the service becomes the result the
// user sees, a create that follows, or a login with the new credentials.
class AccountRequestTest : public ServerRequestTest {
 protected:
  using Result = std::tuple<int, std::string, std::string>;
  static constexpr int kNone = -1;

  // Scripts |path| for requests by the network; as for the login road the
  // default route's transfers are cut, so each request arrives once.
  static void ScriptAccount(const std::string& method, const std::string& path, const FakeReply& reply) {
    service_->Script(method, path, reply, kNetworkAddress);
    FakeReply cut;
    cut.reset = true;
    service_->Script("", path, cut, "127.0.0.1");
  }

  // Waits until the request thread ran everything queued so far and the
  // main thread handled what it posted.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      request_->request_thread()->BlockingCall([] {});
      rtc::Thread::Current()->ProcessMessages(0);
    }
  }

  static std::string CheckTarget(const std::string& name) {
    return std::string(api::kAccountPath) + "/" + ServerRequest::EscapeForPath(name);
  }
  // The path as the service decodes it: a space travels as "+".
  static std::string CheckPath(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '+');
    return api::AccountCheckPath(name);
  }
};

TEST_F(AccountRequestTest, CheckAnswersBecomeResultsCreatesOrLogins) {
  const std::string auto_name = ServerRequest::BuildAutoAccountName("dev-1");
  struct Case {
    const char* name;
    int automatic;
    Json::Value app_name;
    int status;
    std::string body;
    Result check;  // type kNone: no check result
    std::string create_password;  // "": no create
    std::string login;  // "": no login
  };
  const std::vector<Case> cases = {
      {"a b@example.com", 0, {}, 404, "", {3, "{{SERVERREQ.ACCTCHECK.ALMOST}}", "register"}, "", ""},
      {"a@example.com", 0, {}, 200, "KELVARON_USER", {3, "{{SERVERREQ.ACCTCHECK.KELVARONUSER}}", "login"}, "", ""},
      {"a@example.com", 0, {}, 200, "{}", {3, "{{SERVERREQ.ACCTCHECK.READY}}", "login"}, "", ""},
      {"a@example.com", 0, {}, 200, "TESSARWIND_USER", {kNone, "", ""}, "PRB_ZAPVMHUR", "a@example.com PRB_ZAPVMHUR"},
      {"a@example.com", 0, {}, 500, R"({"message": "busy"})", {2, "busy", ""}, "", ""},
      {"a@example.com", 0, {}, 503, "", {2, "{{SERVERREQ.ACCTCHECK.ERROR}}", ""}, "", ""},
      {"dev-1", 1, {}, 404, "", {kNone, "", ""}, "dev-1", auto_name + " dev-1 auto"},
      {"dev-1", 1, "kelvaron", 404, "", {kNone, "", ""}, "dev-1.kelvaron", auto_name + " dev-1.kelvaron auto"},
      {"dev-1", 1, {}, 200, "{}", {0, "", ""}, "", auto_name + " dev-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.status) + " " + c.body);
    service_->ClearLog();
    recorder_->account_checks.clear();
    recorder_->account_creates.clear();
    host_.account_logins.clear();
    {
      SettingsStore* store = SettingsStore::GetInstance();
      rtc::CritScope lock(store->lock());
      (*store)[settings_keys::kAppDetails][settings_keys::app_details::kAppName] = c.app_name;
    }
    const std::string name = c.automatic ? auto_name : std::string(c.name);
    ScriptAccount("GET", CheckPath(name), JsonReply(c.status, c.body));
    ScriptAccount("POST", api::kAccountPath, JsonReply(200, "{}"));

    request_->AccountCheck(c.name, c.automatic);
    Settle();

    // A failing service is asked again by the fetcher; the answer is the same.
    const auto checks = Sent(CheckPath(name));
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0].target, CheckTarget(name));
    if (c.check == Result{kNone, "", ""}) {
      EXPECT_TRUE(recorder_->account_checks.empty());
    } else {
      ASSERT_EQ(recorder_->account_checks.size(), 1u);
      EXPECT_EQ(recorder_->account_checks[0], c.check);
    }
    const auto creates = Sent(api::kAccountPath);
    if (c.create_password.empty()) {
      EXPECT_TRUE(creates.empty());
    } else {
      ASSERT_EQ(creates.size(), 1u);
      const Json::Value body = Parse(creates[0].body);
      EXPECT_EQ(body["email"].asString(), name);
      EXPECT_EQ(body["password"].asString(), c.create_password);
      EXPECT_EQ(body["autoAccount"].asBool(), c.automatic != 0);
      // Referrer members travel along, without replacing the account's own.
      EXPECT_EQ(body["source"].asString(), "newsletter");
      ASSERT_EQ(recorder_->account_creates.size(), 1u);
      EXPECT_EQ(recorder_->account_creates[0], Result(0, "", ""));
    }
    EXPECT_EQ(host_.AccountLogins(), c.login.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.login});
  }
}

// Create and link share one result signal; only a usable account logs in.
TEST_F(AccountRequestTest, CreateAndLinkAnswers) {
  const std::string link_path = api::AccountLinkPath("old+user@example.com");
  request_->SetEmail("old user@example.com");
  request_->SetToken("token-1");
  struct Case {
    bool link;
    int create_first;
    int create_status;
    std::string create_body;
    int link_status;
    std::string link_body;
    Result result;
    bool logs_in;
    bool link_sent;
  };
  const std::string none;
  const std::vector<Case> cases = {
      {false, 0, 200, "{}", 0, none, {0, "", ""}, true, false},
      {false, 0, 200, "EXISTING_USER", 0, none, {3, "{{SERVERREQ.ACCTCREATE.EXISTING}}", "login"}, false, false},
      {false, 0, 202, R"({"error": "confirm by mail"})", 0, none, {2, "confirm by mail", ""}, false, false},
      {false, 0, 500, R"({"message": "down"})", 0, none, {2, "down", ""}, false, false},
      {false, 0, 500, "", 0, none, {2, "{{SERVERREQ.ACCTCREATE.ERROR}}", ""}, false, false},
      {true, 0, 0, none, 200, "{}", {0, "", ""}, true, true},
      {true, 0, 0, none, 435, "{}", {0, "", ""}, true, true},
      {true, 0, 0, none, 403, "{}", {3, "{{SERVERREQ.LINKACCT.BADCREDS}}", "login"}, false, true},
      {true, 0, 0, none, 403, R"({"message": "wrong password"})", {3, "wrong password", "login"}, false, true},
      {true, 0, 0, none, 401, "{}", {3, "{{SERVERREQ.LINKACCT.ERROR}}", "login"}, false, true},
      {true, 0, 0, none, 404, "{}", {3, "{{SERVERREQ.LINKACCT.ERROR}}", "register"}, false, true},
      {true, 0, 0, none, 500, "{}", {2, "{{SERVERREQ.LINKACCT.ERROR}}", ""}, false, true},
      // A failed create ends the link with its own result.
      {true, 1, 500, R"({"error": "taken"})", 200, "{}", {2, "taken", ""}, false, false},
      // An account that already exists is linked all the same.
      {true, 1, 200, "EXISTING_USER", 200, "{}", {0, "", ""}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.link) + " " + std::to_string(c.create_status) + " " +
                 std::to_string(c.link_status) + " " + c.create_body + c.link_body);
    service_->ClearLog();
    recorder_->account_creates.clear();
    host_.account_logins.clear();
    if (c.create_status) ScriptAccount("POST", api::kAccountPath, JsonReply(c.create_status, c.create_body));
    if (c.link_status) ScriptAccount("POST", link_path, JsonReply(c.link_status, c.link_body));

    if (c.link)
      request_->AccountLink("new@example.com", "new-Secret-1", c.create_first);
    else
      request_->AccountCreate("new@example.com", "new-Secret-1", 0);
    Settle();

    ASSERT_EQ(recorder_->account_creates.size(), 1u);
    EXPECT_EQ(recorder_->account_creates[0], c.result);
    EXPECT_EQ(host_.AccountLogins(), c.logs_in ? std::vector<std::string>{"new@example.com new-Secret-1"}
                                               : std::vector<std::string>{});
    const auto links = Sent(link_path);
    ASSERT_EQ(links.empty(), !c.link_sent);
    if (c.link_sent) {
      EXPECT_EQ(links[0].target, "/api/v1/users/email/old+user%40example.com/merge");
      EXPECT_EQ(links[0].Header("Authorization"), "Bearer token-1");
      const Json::Value body = Parse(links[0].body);
      EXPECT_EQ(body["email"].asString(), "new@example.com");
      EXPECT_EQ(body["password"].asString(), "new-Secret-1");
      EXPECT_TRUE(body["autoAccount"].asBool());
    }
  }
}

TEST_F(AccountRequestTest, DeletionCountsAConflictAsDone) {
  request_->SetEmail(kEmail);
  request_->SetPassword(kPassword);
  const std::vector<std::tuple<int, std::string, std::pair<bool, std::string>>> cases = {
      {200, "{}", {true, ""}},
      {409, "{}", {true, ""}},
      {400, R"({"error": "not yours"})", {false, "not yours"}},
      {401, "{}", {false, "{{SERVERREQ.ACCOUNT_DELETE.ERROR}}"}},
      {500, R"({"error": "down"})", {false, ""}},
  };
  for (const auto& [status, body, expected] : cases) {
    SCOPED_TRACE(status);
    service_->ClearLog();
    recorder_->account_deletions.clear();
    // Deletion is not bound to a network: it leaves by the default route.
    service_->Script("POST", api::kAccountDeletionPath, JsonReply(status, body));
    request_->AccountDelete();
    Settle();
    ASSERT_EQ(recorder_->account_deletions.size(), 1u);
    EXPECT_EQ(recorder_->account_deletions[0], expected);
    const auto sent = service_->RequestsTo(api::kAccountDeletionPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Parse(sent[0].body)["email"].asString(), kEmail);
    EXPECT_EQ(Parse(sent[0].body)["password"].asString(), kPassword);
  }
}

// Without a network every operation answers at once, asking nothing.
TEST_F(AccountRequestTest, NoNetworkAnswersAtOnce) {
  StaticRequestNetworks none(std::vector<RequestNetwork>{});
  ServerRequest::SetNetworkManager(&none);
  request_->AccountCheck("a@example.com", 0);
  request_->AccountCreate("a@example.com", "pw", 0);
  request_->AccountLink("a@example.com", "pw", 1);
  request_->AccountDelete();
  const Result no_answer{1, "{{SERVERREQ.BADCOMMS}}", ""};
  EXPECT_EQ(recorder_->account_checks, std::vector<Result>{no_answer});
  EXPECT_EQ(recorder_->account_creates, (std::vector<Result>{no_answer, no_answer}));
  EXPECT_EQ(recorder_->account_deletions, (std::vector<std::pair<bool, std::string>>{{false, ""}}));
  EXPECT_EQ(recorder_->active, 0);
  Settle();
  EXPECT_TRUE(service_->Requests().empty());
  ServerRequest::SetNetworkManager(networks_.get());
}

// The reports to the directory that carry the client's records: net-stats,
// disconnect events and client-connects, and what is kept of the reports
// taken at logout. The data folder is the test's own, with a real statistics
// database and the file deferred reports are kept in.
class ServerReportsTest : public ServerRequestTest {
 protected:
  ServerReportsTest() {
    saved_data_path_ = GetDataPath();
    SetDataPath(data_.path().c_str());
    KelvaronDb::CreateInstance(PathName(data_.path() + "/", "sql.db"), PathName());
    host_.envelope = true;
    host_.network_stats = Parse(R"([{"ifname": "eth0", "rx": 10}])");
    host_.tunnel_stats = Parse(R"([{"server": "us-nyc", "rtt": 31}])");
    Restart();
    // The reports bound to the network reach the service by it alone.
    FakeReply cut;
    cut.reset = true;
    for (const char* path : {api::kClientDisconnectsPath, api::kClientConnectsPath, api::kLogoutPath})
      service_->Script("", path, cut, "127.0.0.1");
  }
  ~ServerReportsTest() override {
    recorder_.reset();
    request_.reset();
    KelvaronDb::DestroyInstance();
    SetDataPath(saved_data_path_.c_str());
  }

  // A new client, as after a restart of the service.
  void Restart() {
    recorder_.reset();
    request_.reset();
    request_ = std::make_unique<ServerRequest>(&host_);
    host_.client = request_.get();
    recorder_ = std::make_unique<Recorder>(request_.get());
    request_->Start();
  }

  // Finished sessions "s1" and "s2" and the running "s3".
  static void RecordSessions() {
    KelvaronDb* db = KelvaronDb::GetInstance();
    for (const char* uuid : {"s1", "s2", "s3"}) {
      auto* info = new SessionInfo();
      info->uuid = uuid;
      info->session_start = 1000;
      info->session_end = 1060;
      info->session_type = "udp";
      info->server = "us-nyc";
      db->addSessionInfo(info);
      if (std::string(uuid) != "s3") db->setDisconnectReason(uuid, "NETWORK", "");
    }
    db->FlushForTesting();
  }

  static void SetTracking(bool enabled, uint64_t last) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    (*store)[settings_keys::kDisconnectTracking][settings_keys::disconnect_tracking::kDtReportingEnabled] = enabled;
    (*store)[settings_keys::kDisconnectTracking][settings_keys::disconnect_tracking::kLastReportedSessionId] =
        Json::UInt64(last);
  }
  static uint64_t LastReported() {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(store->lock());
    return (*store)[settings_keys::kDisconnectTracking][settings_keys::disconnect_tracking::kLastReportedSessionId]
        .asUInt64();
  }

  // Lets the main thread and the report thread run what is due now.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      rtc::Thread::Current()->ProcessMessages(0);
      request_->report_thread()->BlockingCall([] {});
    }
    rtc::Thread::Current()->ProcessMessages(0);
  }

  // The report as the service reads it; fails the test when it would
  // refuse it.
  Json::Value Read(const std::string& path, const LoggedRequest& request) {
    std::string problem;
    Json::Value report = api::ReadReport(path, request.body, host_.reporting_key, &problem);
    EXPECT_FALSE(report.isNull()) << problem << ": " << request.body;
    return report;
  }

  std::string saved_data_path_;
  testing_util::ScopedTempFolder data_;
};

// Collected statistics leave sealed with the reporting key, inside one
// envelope, five seconds after they were due; the controller hears of it
// only when the service took them. Nothing goes without statistics or
// without a network, and a rate limit ends the request at the first host:
// the statistics wait for the next report.
TEST_F(ServerReportsTest, NetStatsAreSealedSentLaterAndAnnouncedWhenTaken) {
  rtc::ScopedFakeClock clock;
  const std::string path = api::kNetStatsPath;
  // Two directory hosts, both this service.
  host_.gateway = "";
  const std::string port = std::to_string(service_->port());
  request_->SetRemoteConfigReader([port](const std::string& key) {
    if (key == "directory_urls") return Parse(R"(["localhost:)" + port + R"(", "dir.test:)" + port + R"("])");
    return Json::Value();
  });
  service_->SetDohAddress("dir.test", 1, "127.0.0.1");
  service_->ScriptSequence("POST", path, {JsonReply(429, "{}"), JsonReply(200, "{}")});

  request_->NotifyNetStats();
  clock.AdvanceTime(ServerRequest::kDeferredReportMs - 1);
  Settle();
  EXPECT_TRUE(service_->RequestsTo(path).empty());
  clock.AdvanceTime(1);
  ASSERT_TRUE(RunUntil([&] { return !service_->RequestsTo(path).empty(); }));
  Settle();
  ASSERT_EQ(service_->RequestsTo(path).size(), 1u);
  EXPECT_EQ(recorder_->net_stats_reported, 0);

  request_->NotifyNetStats();
  clock.AdvanceTime(ServerRequest::kDeferredReportMs);
  ASSERT_TRUE(RunUntil([&] { return recorder_->net_stats_reported == 1; }));
  const auto sent = service_->RequestsTo(path);
  ASSERT_EQ(sent.size(), 2u);
  const Json::Value report = Read(path, sent[1]);
  EXPECT_EQ(report["networkStats"], host_.network_stats);
  EXPECT_EQ(report["tunnelStats"], host_.tunnel_stats);
  EXPECT_EQ(report["envelopes"].asInt(), 1);
  EXPECT_EQ(report["kelvaronData"].asString(), "sealed");
  EXPECT_FALSE(sent[1].HasHeader("Authorization"));

  service_->ClearLog();
  {
    std::lock_guard<std::mutex> lock(host_.mutex_);
    host_.network_stats = Json::Value(Json::arrayValue);
    host_.tunnel_stats = Json::Value();
  }
  request_->NotifyNetStats();
  clock.AdvanceTime(ServerRequest::kDeferredReportMs);
  Settle();
  EXPECT_TRUE(service_->RequestsTo(path).empty());
  EXPECT_EQ(recorder_->net_stats_reported, 1);

  testing_support::LogCapture log;
  StaticRequestNetworks none({});
  ServerRequest::SetNetworkManager(&none);
  const int active = recorder_->active;
  request_->NotifyNetStats();
  EXPECT_TRUE(log.Has("No interfaces available for request"));
  EXPECT_EQ(recorder_->active, active);
  ServerRequest::SetNetworkManager(networks_.get());
}

// The finished sessions since the last reported one go out without their
// row ids; the mark advances when the service took them, or at once when
// reporting is off (then nothing is sent). A failed report, a rate limit
// included, leaves the mark, so the next report carries the same events.
TEST_F(ServerReportsTest, DisconnectEventsAreReportedOnceTakenOrSkipped) {
  rtc::ScopedFakeClock clock;
  const std::string path = api::kClientDisconnectsPath;
  RecordSessions();
  FakeReply silent;
  silent.reset = true;
  struct Case {
    const char* name;
    bool enabled;
    FakeReply reply;
    bool sent;
    uint64_t last;
  };
  for (const Case& c : {Case{"disabled", false, JsonReply(200, "{}"), false, 2},
                        Case{"server error", true, JsonReply(500, "{}"), true, 0},
                        Case{"rate limited", true, JsonReply(429, "{}"), true, 0},
                        Case{"no answer", true, silent, true, 0},
                        Case{"taken", true, JsonReply(200, "{}"), true, 2}}) {
    SCOPED_TRACE(c.name);
    service_->ClearLog();
    SetTracking(c.enabled, 0);
    Script(path, c.reply);
    request_->SendDisconnectEventReports();
    clock.AdvanceTime(ServerRequest::kDeferredReportMs);
    Settle();
    const auto sent = Sent(path);
    ASSERT_EQ(!sent.empty(), c.sent);
    EXPECT_EQ(LastReported(), c.last);
    if (sent.empty()) continue;
    const Json::Value report = Read(path, sent[0]);
    ASSERT_EQ(report["client-disconnects"].size(), 2u);
    EXPECT_EQ(report["client-disconnects"][0]["sessionUUID"].asString(), "s1");
    EXPECT_EQ(report["client-disconnects"][1]["tunnel_type"].asString(), "UDP");
    EXPECT_EQ(report["envelopes"].asInt(), 1);
  }
  // Everything is reported: nothing more goes out.
  service_->ClearLog();
  request_->SendDisconnectEventReports();
  clock.AdvanceTime(ServerRequest::kDeferredReportMs);
  Settle();
  EXPECT_TRUE(Sent(path).empty());
}

// At logout the statistics and events are taken at once, with the ending
// login's credentials, and leave five seconds later in the envelope of that
// moment, not wrapped again. The controller may drop its statistics at
// once, and hears again when the service took them.
TEST_F(ServerReportsTest, ReportsTakenAtLogoutLeaveLaterWithTheEndingLogin) {
  rtc::ScopedFakeClock clock;
  RecordSessions();
  SetTracking(true, 0);
  Script(api::kClientDisconnectsPath, JsonReply(200, "{}"));
  service_->Script("POST", api::kNetStatsPath, JsonReply(200, "{}"));
  request_->SetEmail(kEmail);
  request_->SetPassword(kPassword);
  testing_support::LogCapture log;

  request_->RunDeferredReports(true);
  request_->ClearCredentials();
  Settle();
  EXPECT_EQ(recorder_->net_stats_reported, 1);
  EXPECT_EQ(LastReported(), 2u);
  EXPECT_TRUE(service_->Requests().empty());

  clock.AdvanceTime(ServerRequest::kDeferredReportMs);
  ASSERT_TRUE(RunUntil([&] { return recorder_->net_stats_reported == 2; }));
  Settle();
  const auto disconnects = Sent(api::kClientDisconnectsPath);
  const auto stats = service_->RequestsTo(api::kNetStatsPath);
  ASSERT_EQ(disconnects.size(), 1u);
  ASSERT_EQ(stats.size(), 1u);
  for (const auto& [path, request] : {std::pair{std::string(api::kClientDisconnectsPath), disconnects[0]},
                                      std::pair{std::string(api::kNetStatsPath), stats[0]}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request.Header("Authorization"), Basic(kEmail, kPassword));
    EXPECT_EQ(Read(path, request)["envelopes"].asInt(), 1);
  }
  // A password login has no token to log out.
  EXPECT_TRUE(service_->RequestsTo(api::kLogoutPath).empty());
  EXPECT_FALSE(log.Has(kPassword));
}

// Reports taken at logout are kept on disk until the service answered
// them: a stop before they left sends them with the next start, a server
// error keeps one for the start after, and none is sent twice. The kept
// credentials are not readable in the file.
TEST_F(ServerReportsTest, DeferredReportsSurviveARestartAndAreSentOnce) {
  rtc::ScopedFakeClock clock;
  RecordSessions();
  SetTracking(true, 0);
  Script(api::kClientDisconnectsPath, JsonReply(200, "{}"));
  Script(api::kLogoutPath, JsonReply(200, "{}"));
  service_->ScriptSequence("POST", api::kNetStatsPath, {JsonReply(503, "{}"), JsonReply(200, "{}")});
  request_->SetEmail(kEmail);
  request_->SetToken("token-ending");
  request_->RunDeferredReports(true);
  Restart();
  const std::string kept = ReadAll(data_.File(DeferredReportStore::kFileName));
  EXPECT_EQ(kept.find("token-ending"), std::string::npos);
  EXPECT_EQ(kept.find(kEmail), std::string::npos);
  EXPECT_TRUE(service_->Requests().empty());

  const auto start = [&] {
    clock.AdvanceTime(ServerRequest::kDeferredReportMs);
    Settle();
    Settle();
  };
  start();
  ASSERT_EQ(Sent(api::kLogoutPath).size(), 1u);
  EXPECT_EQ(Sent(api::kLogoutPath)[0].Header("Authorization"), "Bearer token-ending");
  ASSERT_EQ(Sent(api::kClientDisconnectsPath).size(), 1u);
  EXPECT_EQ(Read(api::kClientDisconnectsPath, Sent(api::kClientDisconnectsPath)[0])["client-disconnects"].size(),
            2u);
  ASSERT_EQ(service_->RequestsTo(api::kNetStatsPath).size(), 1u);

  // Only the statistics the service failed to take go again.
  Restart();
  start();
  EXPECT_EQ(Sent(api::kLogoutPath).size(), 1u);
  EXPECT_EQ(Sent(api::kClientDisconnectsPath).size(), 1u);
  ASSERT_EQ(service_->RequestsTo(api::kNetStatsPath).size(), 2u);
  EXPECT_EQ(service_->RequestsTo(api::kNetStatsPath)[1].Header("Authorization"), "Bearer token-ending");

  Restart();
  start();
  EXPECT_EQ(Sent(api::kLogoutPath).size(), 1u);
  EXPECT_EQ(Sent(api::kClientDisconnectsPath).size(), 1u);
  EXPECT_EQ(service_->RequestsTo(api::kNetStatsPath).size(), 2u);
}

// Connect reports queued within a second leave by one run of the queue, in
// order. A report without an answer, or rate limited, stays first and waits
// for the next report's run; any other answer, an error too, settles it.
TEST_F(ServerReportsTest, ClientConnectsReportsLeaveInOrderAndWaitWhileUnanswered) {
  rtc::ScopedFakeClock clock;
  const std::string path = api::kClientConnectsPath;
  FakeReply silent;
  silent.reset = true;
  // Queues the reports, runs the queue, and names the reports the service
  // saw, in order (a transfer the fetcher repeated counts once).
  const auto queue = [&](std::vector<std::string> servers) {
    service_->ClearLog();
    for (const std::string& server : servers) {
      UlpClientConnectsData record;
      record.server = server;
      request_->SendUlpClientConnectsRequest(record);
    }
    Settle();
    clock.AdvanceTime(ServerRequest::kClientConnectsDelayMs);
    Settle();
    std::vector<std::string> seen;
    for (const LoggedRequest& request : Sent(path)) {
      const std::string server = Read(path, request)["indirect_object"]["server"].asString();
      if (seen.empty() || seen.back() != server) seen.push_back(server);
    }
    return seen;
  };
  SetTempPath(data_.path().c_str());
  request_->SetDevMode(true);

  Sequence(path, {JsonReply(200, "{}"), silent});
  EXPECT_EQ(queue({"s1", "s2", "s3"}), (std::vector<std::string>{"s1", "s2"}));
  Script(path, JsonReply(200, "{}"));
  EXPECT_EQ(queue({"s4"}), (std::vector<std::string>{"s2", "s3", "s4"}));
  Sequence(path, {JsonReply(500, "{}"), JsonReply(429, "{}")});
  EXPECT_EQ(queue({"s5", "s6"}), (std::vector<std::string>{"s5", "s6"}));
  Script(path, JsonReply(200, "{}"));
  EXPECT_EQ(queue({"s7"}), (std::vector<std::string>{"s6", "s7"}));

  // In development mode each report is also written, unsealed, to a log
  // only this user can read.
  std::string debug_log;
  for (const auto& entry : std::filesystem::directory_iterator(data_.path()))
    if (entry.path().filename().string().rfind("ulpdebug_", 0) == 0) debug_log = entry.path().string();
  ASSERT_FALSE(debug_log.empty());
  EXPECT_EQ(std::filesystem::status(debug_log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream lines(debug_log);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_EQ(Parse(line)["kelvaronData"].asString(), "open");
  EXPECT_EQ(count, 9);
  SetTempPath("");
}

}  // namespace
}  // namespace kelvaron
