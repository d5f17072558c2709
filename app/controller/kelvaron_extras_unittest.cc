#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/messagecatalogue.h"
#include "base/stringmessagedata.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/json.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ApiEvent;
using testing_harness::ControllerHarness;

Json::Value Parse(const std::string& text) { return testing_util::ParseJsonText(text); }

using rtc::JsonToCompactString;

// A speed tester the test drives: it records what it was asked and answers
// when the test says so.
class FakeSpeedTester : public SpeedTester {
 public:
  struct Log {
    uint32_t streams = 0;
    std::vector<std::string> calls;
    int32_t running = 0;
  };
  explicit FakeSpeedTester(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void SetNumStreams(uint32_t streams) override { log_->streams = streams; }
  void StartTest(bool streaming) override {
    log_->calls.push_back(streaming ? "StartTest streaming" : "StartTest speed");
    log_->running = streaming ? 2 : 1;
  }
  void CancelTest() override {
    log_->calls.push_back("CancelTest");
    log_->running = 0;
  }
  bool IsRunning() override { return log_->running != 0; }
  int32_t GetRunningTestType() override { return log_->running; }

 private:
  std::shared_ptr<Log> log_;
};

// Stored speed-test results, as the statistics database keeps them.
class FakeResultsDatabase : public StatisticsDatabase {
 public:
  explicit FakeResultsDatabase(std::shared_ptr<std::vector<Json::Value>> stored) : stored_(std::move(stored)) {}
  Json::Value GetSpeedtestResults(uint16_t count) override {
    Json::Value newest(Json::arrayValue);
    const size_t first = stored_->size() > count ? stored_->size() - count : 0;
    for (size_t i = first; i < stored_->size(); ++i) newest.append((*stored_)[i]);
    return newest;
  }
  void AddSpeedtestResult(const Json::Value& result) override { stored_->push_back(result); }

 private:
  std::shared_ptr<std::vector<Json::Value>> stored_;
};

// The remote configuration's calls, in order.
class RecordingRemoteConfig : public RemoteConfigClient {
 public:
  explicit RecordingRemoteConfig(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  void Fetch(bool force) override { calls_->push_back(force ? "Fetch 1" : "Fetch 0"); }
  void Activate() override { calls_->push_back("Activate"); }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

class ExtrasTest : public ::testing::Test {
 protected:
  void Start() {
    // The texts the error entries carry.
    RegisterBuiltinMessages();
    harness_.UseSpeedTester(std::make_unique<FakeSpeedTester>(speedtest_));
    harness_.UseDatabase(std::make_unique<FakeResultsDatabase>(results_));
    harness_.Start();
    harness_.RunPending();
    harness_.TakeEvents();
  }

  // Writes a member of the settings document as another component would.
  void Write(const char* group, const char* key, const Json::Value& value) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    if (key) {
      (*store)[group][key] = value;
    } else {
      (*store)[group] = value;
    }
  }

  Json::Value Stored(const char* group, const char* key) { return harness_.Document()[group][key]; }

  std::vector<ApiEvent> Named(const std::string& name) { return harness_.EventsNamed(name); }

  Kelvaron* controller() { return harness_.controller(); }

  testing_support::LogCapture log_;
  ControllerHarness harness_;
  std::shared_ptr<FakeSpeedTester::Log> speedtest_ = std::make_shared<FakeSpeedTester::Log>();
  std::shared_ptr<std::vector<Json::Value>> results_ = std::make_shared<std::vector<Json::Value>>();
};

TEST_F(ExtrasTest, ForwardPortsAndSubnetsBecomeTheAllocationsLists) {
  Start();
  harness_.PostFromApi(MSG_SET_CONNECTION_FORWARD_PORTS, new JsonMessageData(Parse(R"([
      {"port": 8080, "proto": "tcp"},
      {"port": 0, "proto": "tcp"}, {"port": 65536, "proto": "tcp"}, {"port": "22", "proto": "tcp"},
      {"port": 22, "proto": ""}, {"port": 22}, 7,
      {"port": 53.0, "proto": "udp", "ip": "192.0.2.10"},
      {"port": 443, "proto": "tcp", "ip": ""}])")));
  harness_.PostFromApi(MSG_SET_DOWNSTREAM_SUBNETS, new JsonMessageData(Parse(R"([
      {"address": "10.1.0.0", "prefix_length": 16}, {"address": "10.2.0.0", "prefix_length": 33},
      {"address": "10.3.0.0", "prefix_length": 0}, {"address": "", "prefix_length": 8},
      {"address": "10.4.0.0"}, {"address": "10.5.0.0", "prefix_length": 32}])")));
  harness_.RunPending();
  // Stored as the user gave them, and reported.
  EXPECT_EQ(Stored(keys::kConnectionSettings, keys::connection::kForwardPorts).size(), 9u);
  EXPECT_FALSE(Named("report_connection_settings").empty());

  // Without account data nothing is asked for.
  Write(keys::kAccounting, nullptr, Json::Value());
  EXPECT_EQ(JsonToCompactString(controller()->GetRequestedForwardPorts()), "[]");
  EXPECT_EQ(JsonToCompactString(controller()->GetRequestedSubnets()), "[]");

  Write(keys::kAccounting, nullptr, Parse(R"({"accver": 2})"));
  EXPECT_EQ(JsonToCompactString(controller()->GetRequestedForwardPorts()), R"(["443/tcp","192.0.2.10:53/udp","8080/tcp"])");
  EXPECT_EQ(JsonToCompactString(controller()->GetRequestedSubnets()), R"(["10.5.0.0/32","10.1.0.0/16"])");
  // Malformed entries are logged, out-of-range ones only left out.
  EXPECT_EQ(log_.Count("invalid forward port setting "), 2u);
  EXPECT_EQ(log_.Count("invalid downstream subnet setting "), 1u);
}

TEST_F(ExtrasTest, ResidentialProxyFollowsFlagEnvironmentAndSwitch) {
  Start();
  struct Case {
    const char* flags;  // the feature flags document
    bool staging;
    const char* user;  // the user's switch as JSON
    bool expected;
  } cases[] = {
      {"{}", false, "true", false},
      {"{}", true, "true", true},
      {"{}", true, "false", false},
      {"{}", true, "null", false},
      {R"({"residentialProxyEnabled": true})", false, "true", true},
      {R"({"residentialProxyEnabled": true})", false, "false", false},
      {R"({"residentialProxyEnabled": false})", true, "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + (c.staging ? " staging " : " production ") + c.user);
    Write(keys::kFeatureFlags, nullptr, Parse(c.flags));
    Write(keys::kDevSettings, keys::dev::kUseDevServer, c.staging);
    Write(keys::kPrivacySettings, keys::privacy::kResidentialProxyEnabled, Parse(c.user));
    EXPECT_EQ(controller()->ShouldUseSocks5(), c.expected);
    EXPECT_EQ(GetEnvironmentName(), c.staging ? "staging" : "production");
  }
}

TEST_F(ExtrasTest, Socks5RulesListOnlyAllowedTcpAndUdpPorts) {
  Start();
  harness_.Post(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(R"([
      {"id": "r", "actions": [{"type": "residential_proxy"}], "conditions": [{"type": "ports", "value": [
          {"proto": "tcp", "port": 80}, {"proto": "udp", "port": 5000, "portRangeEnd": 5010},
          {"proto": "icmp", "port": 0}]}]},
      {"id": "other", "actions": [{"type": "bypass"}], "conditions": [{"type": "ports", "value": [
          {"proto": "tcp", "port": 22}]}]},
      {"id": "unusable", "actions": [{"type": "residential_proxy"}], "conditions": []}])")));
  harness_.RunPending();
  struct Case {
    const char* allowed;  // "feature_flags"/"residentialProxyAllowedPorts"; null: absent
    const char* expected;
  } cases[] = {
      {nullptr, "80/tcp,5000-5010/udp"},
      {"[]", ""},
      {R"([{"port": 80, "proto": "tcp"}, {"port": 5000, "proto": "udp", "portRangeEnd": 5010}])",
       "80/tcp,5000-5010/udp"},
      {R"([{"port": 4000, "proto": "udp", "portRangeEnd": 6000}])", "5000-5010/udp"},
      // A range end of 0 allows the one port.
      {R"([{"port": 80, "proto": "tcp", "portRangeEnd": 0}, {"port": 80, "proto": "udp"}])", "80/tcp"},
      // Part of a range is not enough: the range carries ports the
      // service does not allow.
      {R"([{"port": 5000, "proto": "udp"}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed ? c.allowed : "absent");
    Json::Value flags(Json::objectValue);
    if (c.allowed) flags[keys::feature_flags::kResidentialProxyAllowedPorts] = Parse(c.allowed);
    Write(keys::kFeatureFlags, nullptr, flags);
    EXPECT_EQ(controller()->GetSocks5Rules(), c.expected);
  }
}

TEST_F(ExtrasTest, ResidentialProxySwitchReconnectsOnlyAConnectedSessionThatChanged) {
  Start();
  struct Case {
    KelvaronState state;
    bool value;
    size_t reconnects;
  } cases[] = {
      {LOGGED_IN, true, 0},   // stored and reported only
      {CONNECTED, false, 1},  // changed while connected
      {CONNECTED, false, 0},  // the value it already has
      {OVERLIMIT, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StateName(c.state));
    controller()->UpdateCurrentState(c.state);
    harness_.RunPending();
    harness_.TakeEvents();
    const size_t before = log_.Count("Got reconnect message");
    harness_.PostFromApi(MSG_SET_RESIDENTIAL_PROXY_ENABLED, new ValueMessageData(c.value));
    harness_.RunPending();
    EXPECT_EQ(log_.Count("Got reconnect message") - before, c.reconnects);
    EXPECT_EQ(Stored(keys::kPrivacySettings, keys::privacy::kResidentialProxyEnabled).asBool(), c.value);
    EXPECT_FALSE(Named("report_privacy_settings").empty());
  }
}

TEST_F(ExtrasTest, LockedRequestsAreRefusedAndChangeNothing) {
  Start();
  Write(keys::kDefaultKelvaronSettings, nullptr, Parse(R"({
      "forwardedPorts": {"locked": true, "value": []}, "downstreamSubnets": {"locked": true, "value": []},
      "residentialProxyEnabled": {"locked": true, "value": false},
      "pellmoreRoutingMode": {"locked": true, "value": "single"}})"));
  const Json::Value before = harness_.Document();
  struct Case {
    uint32_t id;
    rtc::MessageData* data;
    const char* request;
  } cases[] = {
      {MSG_SET_CONNECTION_FORWARD_PORTS, new JsonMessageData(Parse(R"([{"port": 1, "proto": "tcp"}])")), "set_connection_forward_ports"},
      {MSG_SET_DOWNSTREAM_SUBNETS, new JsonMessageData(Parse(R"([{"address": "a", "prefix_length": 8}])")),
       "set_downstream_subnets"},
      {MSG_SET_RESIDENTIAL_PROXY_ENABLED, new ValueMessageData(true), "set_residential_proxy_enabled"},
      {MSG_PELLMORE_SET_ROUTING_MODE, new StringMessageData("failover"), "pellmore_set_routing_mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    harness_.PostFromApi(c.id, c.data);
    harness_.RunPending();
    const auto errors = Named("report_settings_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["setting"].asString(), c.request);
    EXPECT_EQ(errors[0].payload["type"].asInt(), LOCK_TEAM);
    harness_.TakeEvents();
  }
  EXPECT_EQ(JsonToCompactString(harness_.Document()), JsonToCompactString(before));
}

TEST_F(ExtrasTest, SpeedTestStartsOnlyOnAConnectedTunnel) {
  Start();
  for (int i = 0; i < 6; ++i) results_->push_back(Parse(R"({"download": )" + std::to_string(i) + "}"));
  struct Case {
    KelvaronState state;
    const char* country;
    bool streaming;
    const char* error;  // null: started
  } cases[] = {
      {LOGGED_IN, "de", false, "Cannot test speed while disconnected"},
      {OVERLIMIT, "de", false, "Cannot test speed while disconnected"},
      {CONNECTED, "proxy", true, "Cannot test speed when connected to proxy"},
      {CONNECTED, "de", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(StateName(c.state)) + " " + c.country);
    controller()->UpdateCurrentState(c.state);
    Json::Value server(Json::objectValue);
    server["country"] = c.country;
    harness_.service()->SetCurrentServer(server);
    harness_.RunPending();
    harness_.TakeEvents();
    harness_.PostFromApi(MSG_START_SPEEDTEST, new IntStringMessageData(c.streaming, ""));
    harness_.RunPending();
    const auto reports = Named("report_speedtest_results");
    const auto states = Named("report_current_state");
    ASSERT_FALSE(states.empty());
    if (c.error) {
      EXPECT_TRUE(speedtest_->calls.empty());
      ASSERT_EQ(reports.size(), 1u);
      // The five newest stored results, then the error entry.
      const Json::Value& list = reports[0].payload;
      ASSERT_EQ(list.size(), 6u);
      EXPECT_EQ(list[0]["download"].asInt(), 1);
      EXPECT_EQ(list[5]["error"].asBool(), true);
      EXPECT_EQ(list[5]["msg"].asString(), c.error);
      EXPECT_EQ(list[5]["type"].asInt(), c.streaming ? 2 : 1);
      EXPECT_EQ(results_->size(), 6u);  // errors are not stored
    } else {
      EXPECT_TRUE(reports.empty());
      ASSERT_EQ(speedtest_->calls.size(), 1u);
      EXPECT_EQ(speedtest_->calls[0], "StartTest streaming");
      // No connections yet: the fewest streams.
      EXPECT_EQ(speedtest_->streams, 4u);
      EXPECT_EQ(states.back().payload["testingSpeed"].asInt(), 2);
    }
  }
}

TEST_F(ExtrasTest, SpeedTestResultIsStoredAndReportedWithTheNewestFour) {
  Start();
  for (int i = 0; i < 6; ++i) results_->push_back(Parse(R"({"download": )" + std::to_string(i) + "}"));
  speedtest_->running = 1;
  harness_.controller()->OnSpeedtestReport(Parse(R"({"download": 99})"));
  ASSERT_EQ(results_->size(), 7u);
  EXPECT_EQ((*results_)[6]["download"].asInt(), 99);
  // The network summary rides along.
  EXPECT_TRUE((*results_)[6].isMember("time"));
  EXPECT_TRUE((*results_)[6].isMember("country"));
  const auto reports = Named("report_speedtest_results");
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].payload.size(), 5u);
  EXPECT_EQ(reports[0].payload[0]["download"].asInt(), 2);
  EXPECT_EQ(reports[0].payload[4]["download"].asInt(), 99);
  EXPECT_FALSE(Named("report_current_state").empty());

  // Stored results on request, and a cancel: each reports the state.
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_REQUEST_SPEEDTEST_RESULTS);
  harness_.PostFromApi(MSG_CANCEL_SPEEDTEST);
  harness_.PostFromApi(MSG_CANCEL_SPEEDTEST);
  harness_.RunPending();
  ASSERT_EQ(Named("report_speedtest_results").size(), 1u);
  EXPECT_EQ(Named("report_speedtest_results")[0].payload.size(), 5u);
  EXPECT_EQ(Named("report_current_state").size(), 3u);
  // Only a running test is cancelled.
  EXPECT_EQ(speedtest_->calls, std::vector<std::string>({"CancelTest"}));
}

TEST_F(ExtrasTest, LoadBalancerModeNeedsItToBeAllowed) {
  Start();
  harness_.Post(MSG_PELLMORE_SET_ALLOWED, new ValueMessageData(false));
  harness_.RunPending();
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_PELLMORE_SET_ROUTING_MODE, new StringMessageData("round_robin"));
  harness_.RunPending();
  auto errors = Named("report_settings_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["type"].asInt(), 0);
  EXPECT_EQ(errors[0].payload["setting"].asString(), "pellmore_set_routing_mode");
  EXPECT_EQ(Stored(keys::kPellmoreSettings, keys::pellmore::kRoutingMode).asString(), "single");
  EXPECT_EQ(proxyproto::getRoutingMode(), 0);

  harness_.Post(MSG_PELLMORE_SET_ALLOWED, new ValueMessageData(true));
  harness_.PostFromApi(MSG_PELLMORE_SET_ROUTING_MODE, new StringMessageData("round_robin"));
  harness_.PostFromApi(MSG_PELLMORE_SET_MONITORING_PING_DESTINATION, new StringMessageData("192.0.2.1"));
  harness_.RunPending();
  EXPECT_EQ(Stored(keys::kPellmoreSettings, keys::pellmore::kRoutingMode).asString(), "round_robin");
  EXPECT_EQ(Stored(keys::kPellmoreSettings, keys::pellmore::kMonitoringPingDestination).asString(), "192.0.2.1");
  EXPECT_EQ(proxyproto::getRoutingMode(), 2);
  const auto reports = Named("pellmore_report_settings");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().payload["routing_mode"].asString(), "round_robin");

  // Taking the permission back returns the proxy layer to one network.
  harness_.Post(MSG_PELLMORE_SET_ALLOWED, new ValueMessageData(false));
  harness_.RunPending();
  EXPECT_EQ(proxyproto::getRoutingMode(), 0);
}

TEST_F(ExtrasTest, DeveloperModeSwitchesDirectoryImageAndEnvironment) {
  Start();
  harness_.PostFromApi(MSG_DEV_MODE, new ValueMessageData(true));
  harness_.RunPending();
  EXPECT_EQ(GetEnvironmentName(), "staging");
  EXPECT_EQ(controller()->GetDirectoryDomain(), Kelvaron::kDevDirectoryHost);
  EXPECT_EQ(Stored(keys::kDevSettings, keys::dev::kRequestImage).asString(), "latest");
  EXPECT_FALSE(Named("report_dev_settings").empty());
  EXPECT_FALSE(Named("report_privacy_settings").empty());

  harness_.PostFromApi(MSG_DEV_REQUEST_IMAGE, new StringMessageData("build-7"));
  harness_.RunPending();
  EXPECT_EQ(Stored(keys::kDevSettings, keys::dev::kRequestImage).asString(), "build-7");

  harness_.PostFromApi(MSG_DEV_MODE, new ValueMessageData(false));
  harness_.RunPending();
  EXPECT_EQ(GetEnvironmentName(), "production");
  EXPECT_EQ(controller()->GetDirectoryDomain(), "");
  EXPECT_EQ(Stored(keys::kDevSettings, keys::dev::kRequestImage).asString(), "version");
  const auto calls = harness_.ServiceApiCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetDevMode 1"), calls.end());
  EXPECT_EQ(calls.back(), "SetDevMode 0");

  // Outside developer mode a client cannot end the service.
  harness_.PostFromApi(MSG_DEV_CRASH, new StringMessageData("double-free"));
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("Ignoring request to crash outside developer mode"));
}

TEST_F(ExtrasTest, DeveloperTransportSwitchesAreStoredAndReported) {
  Start();
  struct Case {
    uint32_t id;
    const char* group;
    const char* key;
    const char* report;
  } cases[] = {
      {401, keys::kConnectionSettings, keys::connection::kJumboPackets, "report_connection_settings"},
      {MSG_SET_DEV_LIMIT_SINGLE_CONN, keys::kDevSettings, keys::dev::kLimitSingleConnections, "report_dev_settings"},
      {MSG_SET_BONDING_FILTER_ENABLED, keys::kDevSettings, keys::dev::kBondingFilter, "report_dev_settings"},
      {MSG_SET_ADVANCED_ISP_STATS, keys::kPrivacySettings, keys::privacy::kAdvancedIspStats,
       "report_privacy_settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (bool value : {false, true}) {
      harness_.TakeEvents();
      harness_.PostFromApi(c.id, new ValueMessageData(value));
      harness_.RunPending();
      EXPECT_EQ(Stored(c.group, c.key).asBool(), value);
      const auto reports = Named(c.report);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().payload[c.key].asBool(), value);
    }
  }
}

TEST_F(ExtrasTest, RemoteConfigIsFetchedOnceNetworksComeAndActivated) {
  auto calls = std::make_shared<std::vector<std::string>>();
  auto* config = new RecordingRemoteConfig(calls);
  harness_.UseRemoteConfig(std::unique_ptr<RemoteConfigClient>(config));
  Start();
  KelvaronNetworkManager* manager = controller()->channel()->network_manager();
  ASSERT_NE(manager, nullptr);
  // Until a fetch has arrived every change asks for one (the client
  // refuses without a network, or while one runs).
  manager->SignalNetworksChanged();
  EXPECT_EQ(*calls, std::vector<std::string>({"Fetch 0"}));
  harness_.set_active_networks(1);
  manager->SignalNetworksChanged();
  EXPECT_GE(calls->size(), 2u);
  EXPECT_EQ(std::count(calls->begin(), calls->end(), "Fetch 0"), static_cast<long>(calls->size()));

  // A recent copy (null) or new hosts: either way the fetched copy is taken.
  config->SignalFetched(Json::Value());
  EXPECT_TRUE(controller()->remote_config_fetched());
  EXPECT_EQ(calls->back(), "Activate");
  manager->SignalNetworksChanged();
  EXPECT_EQ(calls->back(), "Activate");

  // New directory hosts let a logged-out service with stored credentials
  // log in.
  ASSERT_TRUE(controller()->SetValue(keys::secure_storage::kUsername, "a@example.com"));
  ASSERT_TRUE(controller()->SetValue(keys::secure_storage::kPassword, "secret"));
  config->SignalFetched(Parse(R"({"directory_url": "dir.example.net"})"));
  EXPECT_TRUE(log_.Has("doing RequestDirectoryList from OnRemoteConfigFetched"));
}

// The service API client's request thread asks for the extras while the
// main thread changes the settings they come from.
TEST_F(ExtrasTest, ExtrasAreReadSafelyBesideSettingsChanges) {
  Start();
  Write(keys::kAccounting, nullptr, Parse(R"({"accver": 2})"));
  Write(keys::kDevSettings, keys::dev::kUseDevServer, true);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  Kelvaron* k = controller();
  std::thread request([&] {
    while (!done) {
      k->GetRequestedForwardPorts();
      k->GetRequestedSubnets();
      k->ShouldUseSocks5();
      k->GetSocks5Rules();
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    const std::string port = std::to_string(1000 + i);
    harness_.PostFromApi(MSG_SET_CONNECTION_FORWARD_PORTS,
                         new JsonMessageData(Parse(R"([{"port": )" + port + R"(, "proto": "tcp"}])")));
    harness_.PostFromApi(MSG_SET_DOWNSTREAM_SUBNETS,
                         new JsonMessageData(Parse(R"([{"address": "10.0.0.0", "prefix_length": 8}])")));
    harness_.PostFromApi(MSG_SET_RESIDENTIAL_PROXY_ENABLED, new ValueMessageData(i % 2 == 0));
    harness_.Post(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(
                                        R"([{"id": "r", "actions": [{"type": "residential_proxy"}], )"
                                        R"("conditions": [{"type": "ports", "value": [{"proto": "tcp", "port": )" +
                                        port + "}]}]}]")));
    harness_.RunPending();
  }
  while (reads < 5) std::this_thread::yield();
  done = true;
  request.join();
  EXPECT_EQ(JsonToCompactString(k->GetRequestedForwardPorts()), R"(["1039/tcp"])");
  EXPECT_EQ(k->GetSocks5Rules(), "1039/tcp");
}

}  // namespace
}  // namespace kelvaron
