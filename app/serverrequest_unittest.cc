// The service API client against the fake HTTPS service on loopback: the
// requests leave by a "network" at 127.0.0.2 and the service answers as
// each test scripts it. The client's own threads run the requests; the test
// thread is its main thread and handles the results.

#include "app/serverrequest.h"

#include <net/if.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "app/settingskeys.h"
#include "app/transportchannelowner.h"
#include "base/paths.h"
#include "rtc/base64.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/serviceapi.h"
#include "tests/support/logcapture.h"
#include "tests/tunnelserver/tunnelserver.h"
#include "urlfetcher/dohcache.h"
#include "urlfetcher/urlfetcher.h"
#include "webrtc/connectiontestutil.h"
#include "webrtc/kelvarontransportchannel.h"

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

  std::mutex mutex_;
  std::string gateway;
  std::string domain;
  std::map<std::string, std::string> secure;
  std::vector<std::pair<std::string, std::string>> activation_logins;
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
  }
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
};

class ServerRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new FakeService();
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
    network.address = "127.0.0.2";
    network.interface_index = if_nametoindex("lo");
    networks_ = std::make_unique<StaticRequestNetworks>(std::vector<RequestNetwork>{network});
    ServerRequest::SetNetworkManager(networks_.get());
    ServerRequest::SetClockForTesting([this] { return now_; });
    host_.gateway = "https://localhost:" + std::to_string(service_->port());
    request_ = std::make_unique<ServerRequest>(&host_);
    host_.client = request_.get();
    recorder_ = std::make_unique<Recorder>(request_.get());
    request_->Start();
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
    service_->Script("POST", api::LoginPath(kVersion), JsonReply(200, api::LoginAnswer(Directory(), kEmail)));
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
  tunnelserver::TunnelServer tunnel(options, [](const uint8_t*, size_t) {});
  std::string error;
  ASSERT_TRUE(tunnel.Start(&error)) << error;
  service_->Script("POST", api::kAllocatePath,
                   JsonReply(200, api::AllocationAnswer("127.0.0.1", tunnel.udp_address().port(), 0, kTestKey)));

  testing_support::LogCapture log;
  LogIn();
  ASSERT_TRUE(recorder_->login_errors.empty()) << recorder_->login_errors[0].message;
  const auto logins = service_->RequestsTo(api::LoginPath(kVersion));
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
  const auto creates = service_->RequestsTo(api::kAllocatePath);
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

}  // namespace
}  // namespace kelvaron
