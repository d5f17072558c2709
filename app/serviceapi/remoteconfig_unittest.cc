// The remote configuration against the fake service over real HTTPS on
// loopback, with the controller's real secure storage as its cache and the
// fake clock driving retries and refreshes. The fetch leaves by the network
// 127.0.0.2 and resolves the document's host over DNS-over-HTTPS.

#include "app/serviceapi/remoteconfig.h"

#include <net/if.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/settingskeys.h"
#include "base/paths.h"
#include "rtc/sigslot.h"
#include "tests/controller/controllerharness.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/logcapture.h"
#include "urlfetcher/dohcache.h"
#include "urlfetcher/requestnetwork.h"

namespace kelvaron {

namespace keys = settings_keys;
namespace {

using testing::FakeReply;
using testing::FakeService;
using testing_harness::ControllerHarness;

constexpr char kPath[] = "/client/configv2.json";

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

FakeReply Reply(int status, const std::string& body) {
  FakeReply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

// What the signals carried, in order.
struct SignalLog : public sigslot::has_slots<> {
  void OnFetched(const Json::Value& changes) { fetched.push_back(changes); }
  void OnFailed() { ++failed; }
  std::vector<Json::Value> fetched;
  int failed = 0;
};

class RemoteConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new FakeService();
    ASSERT_TRUE(service_->Start());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    service_->Reset();
    service_->SetDohAddress("api.test", 1, "127.0.0.1");
    DohCache::Get().Clear();
    SetResourcePath(service_->ca_folder().c_str());
    SetDohResolver({"doh.test", service_->port(), {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "::1"});
    harness_.Start();
    defaults_ = Parse(R"({"directory_url": "dir.default", "directory_urls": ["dir.default"],
                          "directory_ips": ["192.0.2.1"], "direct_directory": "direct.default",
                          "direct_directory_ip": "192.0.2.2"})");
  }

  // A remote configuration as the controller sets it up.
  std::unique_ptr<RemoteConfig> Make(SignalLog* log) {
    auto config = std::make_unique<RemoteConfig>(service_->Url("api.test", kPath));
    config->Init(harness_.controller());
    config->SetNetworkManager(&networks_);
    config->SetDefaults(defaults_, true);
    config->SignalFetched.connect(log, &SignalLog::OnFetched);
    config->SignalFetchFailed.connect(log, &SignalLog::OnFailed);
    return config;
  }

  // Runs the main thread until the fetch in progress has been handled.
  void Settle(RemoteConfig* config) {
    for (int i = 0; i < 3000 && config->IsFetching(); ++i) harness_.main_thread()->ProcessMessages(10);
    ASSERT_FALSE(config->IsFetching());
  }

  // Fetches started: each may send its request over the default route and
  // the network both.
  size_t Requests() const { return logs_.Count("Attempting to fetch updated config data"); }
  Json::Value Cached() { return harness_.controller()->GetJson(keys::secure_storage::kRemoteConfig); }

  static RequestNetwork Network() {
    RequestNetwork network;
    network.id = "net-a";
    network.address = "127.0.0.2";
    network.interface_index = if_nametoindex("lo");
    return network;
  }

  static FakeService* service_;
  testing_support::LogCapture logs_;
  ControllerHarness harness_;
  StaticRequestNetworks networks_{{Network()}};
  Json::Value defaults_;
};

FakeService* RemoteConfigTest::service_ = nullptr;

TEST_F(RemoteConfigTest, FetchReportsChangesCachesAndActivatesOnRequest) {
  SignalLog log;
  auto config = Make(&log);


  // Before any fetch: the defaults, and nothing to activate.
  EXPECT_EQ(config->GetValue("directory_urls"), defaults_["directory_urls"]);
  config->Activate();
  EXPECT_TRUE(logs_.Has("No fetched data yet, not activating data"));

  const Json::Value first = Parse(R"({"directory_urls": ["dir.one"], "x": 1})");
  service_->Script("GET", kPath, Reply(200, first.toStyledString()));
  config->Fetch(false);
  Settle(config.get());
  ASSERT_EQ(log.fetched.size(), 1u);
  EXPECT_EQ(log.fetched[0], first);
  EXPECT_EQ(Cached(), first);
  const auto request = service_->RequestsTo(kPath).at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_FALSE(request.HasHeader("authorization"));
  // A fetch alone changes nothing readers see.
  EXPECT_EQ(config->GetValue("directory_urls"), defaults_["directory_urls"]);
  config->Activate();
  EXPECT_EQ(config->GetValue("directory_urls"), first["directory_urls"]);
  EXPECT_EQ(config->GetValue("x"), 1);
  EXPECT_EQ(config->GetValue("direct_directory"), "direct.default");
  EXPECT_TRUE(config->GetValue("unknown").isNull());

  // Ten minutes on the last fetch is recent: a null signal and no request,
  // unless forced.
  harness_.Advance(10 * 60 * 1000);
  config->Fetch(false);
  EXPECT_EQ(Requests(), 1u);
  ASSERT_EQ(log.fetched.size(), 2u);
  EXPECT_TRUE(log.fetched[1].isNull());

  const Json::Value second = Parse(R"({"directory_urls": ["dir.one"], "y": 2})");
  service_->Script("GET", kPath, Reply(200, second.toStyledString()));
  config->Fetch(true);
  Settle(config.get());
  ASSERT_EQ(log.fetched.size(), 3u);
  EXPECT_EQ(log.fetched[2], Parse(R"({"x": null, "y": 2})"));

  // The same document again: nothing changed. It comes by the hourly
  // refresh, which is forced.
  harness_.Advance(RemoteConfig::kRefreshPeriodMs - 1);
  EXPECT_EQ(Requests(), 2u);
  harness_.Advance(1);
  Settle(config.get());
  EXPECT_EQ(Requests(), 3u);
  ASSERT_EQ(log.fetched.size(), 4u);
  EXPECT_TRUE(log.fetched[3].isNull());
  config->Stop();

  // The next start begins with the cached document.
  SignalLog next_log;
  auto next = Make(&next_log);
  EXPECT_EQ(next->GetValue("y"), 2);
  EXPECT_EQ(next->GetValue("directory_ips"), defaults_["directory_ips"]);
  next->Activate();
  EXPECT_EQ(next->GetValue("y"), 2);
}

TEST_F(RemoteConfigTest, DocumentThatIsNotAnObjectFailsAndKeepsTheCache) {
  const Json::Value good = Parse(R"({"directory_urls": ["dir.good"]})");
  ASSERT_TRUE(harness_.controller()->SetJson(keys::secure_storage::kRemoteConfig, good));
  const struct {
    const char* name;
    int status;
    std::string body;
  } kCases[] = {
      {"array", 200, R"(["dir.bad"])"},
      {"cut off", 200, R"({"directory_urls": ["dir.b)"},
      {"trailing bytes", 200, R"({"directory_urls": ["dir.bad"]} <html>)"},
      {"not json", 200, "<html>maintenance</html>"},
      {"empty", 200, ""},
      {"server error", 500, R"({"directory_urls": ["dir.bad"]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SignalLog log;
    auto config = Make(&log);
    service_->Script("GET", kPath, Reply(c.status, c.body));
    config->Fetch(true);
    Settle(config.get());
    EXPECT_EQ(config->attempts(), 1u);
    EXPECT_TRUE(log.fetched.empty());
    EXPECT_EQ(Cached(), good);
    EXPECT_EQ(config->GetValue("directory_urls"), good["directory_urls"]);
    config->Stop();
  }
}

TEST_F(RemoteConfigTest, FailuresAreRetriedFiveTimesThenReportedAndTheHourlyRefreshStays) {
  SignalLog log;
  auto config = Make(&log);
  service_->Script("GET", kPath, Reply(503, ""));
  config->Fetch(false);
  Settle(config.get());
  EXPECT_EQ(Requests(), 1u);
  for (uint32_t wait_s : {10, 20, 30, 40, 50}) {
    SCOPED_TRACE(wait_s);
    const size_t before = Requests();
    harness_.Advance(wait_s * 1000 - 1);
    EXPECT_EQ(Requests(), before);
    harness_.Advance(1);
    Settle(config.get());
    EXPECT_EQ(Requests(), before + 1);
  }
  EXPECT_EQ(log.failed, 1);
  harness_.Advance(10 * 60 * 1000);
  EXPECT_EQ(Requests(), 6u);

  // Given up on the round, not on the configuration: the hourly refresh
  // still comes, with a round of retries of its own, and a later success
  // is taken.
  harness_.Advance(RemoteConfig::kRefreshPeriodMs - 10 * 60 * 1000 - 1);
  EXPECT_EQ(Requests(), 6u);
  harness_.Advance(1);
  Settle(config.get());
  EXPECT_EQ(Requests(), 7u);
  EXPECT_EQ(log.failed, 1);
  service_->Script("GET", kPath, Reply(200, R"({"directory_url": "dir.fetched"})"));
  harness_.Advance(10 * 1000);
  Settle(config.get());
  EXPECT_EQ(Requests(), 8u);
  ASSERT_EQ(log.fetched.size(), 1u);
  EXPECT_EQ(log.fetched[0]["directory_url"], "dir.fetched");
}

TEST_F(RemoteConfigTest, RefusedFetchesSendNothing) {
  SignalLog log;

  service_->Script("GET", kPath, Reply(200, "{}"));

  auto disabled = Make(&log);
  disabled->SetEnabled(false);
  disabled->Fetch(true);
  EXPECT_TRUE(logs_.Has("Remote config is disabled, ignoring fetch request"));

  StaticRequestNetworks none({});
  auto offline = Make(&log);
  offline->SetNetworkManager(&none);
  offline->Fetch(true);
  EXPECT_TRUE(logs_.Has("No request interfaces, aborting request"));

  EXPECT_FALSE(disabled->IsFetching());
  EXPECT_FALSE(offline->IsFetching());
  EXPECT_EQ(Requests(), 0u);
  EXPECT_TRUE(log.fetched.empty());
}

TEST_F(RemoteConfigTest, StopEndsAFetchWithoutResultOrRetry) {
  FakeReply hang;
  hang.no_answer = true;
  service_->Script("GET", kPath, hang);
  for (bool wait_for_request : {false, true}) {
    SCOPED_TRACE(wait_for_request ? "during the transfer" : "before the fetch task ran");
    service_->ClearLog();
    SignalLog log;
    auto config = Make(&log);
    config->Fetch(true);
    if (wait_for_request) {
      for (int i = 0; i < 3000 && service_->RequestsTo(kPath).empty(); ++i) harness_.main_thread()->ProcessMessages(10);
      ASSERT_FALSE(service_->RequestsTo(kPath).empty());
    }
    config->Stop();
    EXPECT_FALSE(config->IsFetching());
    const size_t fetches = Requests();
    harness_.Advance(120 * 1000);
    EXPECT_EQ(Requests(), fetches);
    EXPECT_TRUE(log.fetched.empty());
    EXPECT_EQ(log.failed, 0);
    EXPECT_EQ(config->attempts(), 0u);
  }
}

}  // namespace
}  // namespace kelvaron
