#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/kelvaron_reports.h"
#include "app/controller/messagedata.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settingskeys.h"
#include "base/stringmessagedata.h"
#include "proxyproto/proxycontroller.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ControllerHarness;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

Json::Value List(std::initializer_list<const char*> guids) {
  Json::Value list(Json::arrayValue);
  for (const char* guid : guids) list.append(guid);
  return list;
}

class EventsTest : public ::testing::Test {
 protected:
  void Start(const Json::Value& document = Json::Value(Json::objectValue)) {
    harness_.WriteSettingsFile(document);
    harness_.Start();
    harness_.RunPending();
    harness_.TakeEvents();
    harness_.ClearServiceApiCalls();
  }
  void TearDown() override {
    if (auto proxy = proxyproto::ProxyController::getInstance(false)) proxy->setCaptiveInterface(std::string());
  }

  Kelvaron* controller() { return harness_.controller(); }
  bool Pending(uint32_t id) { return harness_.main_thread()->HasPendingMessage(controller(), id); }
  size_t Calls(const std::string& call) {
    size_t count = 0;
    for (const std::string& c : harness_.ServiceApiCalls()) count += c == call;
    return count;
  }
  KelvaronNetworkManager* manager() { return controller()->channel()->network_manager(); }
  std::shared_ptr<proxyproto::ProxyController> proxy() { return proxyproto::ProxyController::getInstance(true); }

  testing_support::LogCapture log_;
  ControllerHarness harness_;
};

// The adapter's MTU follows the jumbo setting and the hotspot probe; the
// channel's own MTU counts only where no jumbo size applies.
TEST_F(EventsTest, TunnelMtuFollowsJumboPacketsAndHotspot) {
  struct Case {
    bool jumbo;
    int hotspot;
    uint64_t channel_mtu;  // 0: the hotspot change sets it
    const char* expected;
  } cases[] = {
      {true, 1, 0, "setting mtu to 9000"},   {true, 0, 0, "setting mtu to 14800"},
      {true, 2, 0, "setting mtu to 1280"},   {true, 2, 1400, "setting mtu to 1400"},
      {true, 0, 1400, "setting mtu to 14800"}, {false, 1, 0, "setting mtu to 1280"},
      {false, 0, 1400, "setting mtu to 1400"},
  };
  Json::Value document;
  document[keys::kConnectionSettings][keys::connection::kJumboPackets] = true;
  Start(document);
  int last_hotspot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    harness_.Post(MSG_SET_DEV_JUMBO_PACKETS, new ValueMessageData(c.jumbo));
    harness_.RunPending();
    log_.Clear();
    if (c.hotspot != last_hotspot) {
      manager()->SignalActiveHotspot(static_cast<uint8_t>(c.hotspot), true);
      harness_.RunPending();
      last_hotspot = c.hotspot;
    }
    if (c.channel_mtu) controller()->channel()->SignalMtuChanged(c.channel_mtu);
    EXPECT_TRUE(log_.Has(c.expected)) << log_.text();
    EXPECT_EQ(controller()->active_hotspot(), c.hotspot);
  }
  // The same answer again changes nothing.
  log_.Clear();
  manager()->SignalActiveHotspot(static_cast<uint8_t>(last_hotspot), true);
  harness_.RunPending();
  EXPECT_FALSE(log_.Has("setting mtu to"));
}

TEST_F(EventsTest, UserJumboChangeReappliesTheMtuAfterTheReport) {
  Start();
  harness_.PostFromApi(MSG_SET_DEV_JUMBO_PACKETS, new ValueMessageData(false));
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("setting mtu to 1280"));
  EXPECT_FALSE(harness_.Document()[keys::kConnectionSettings][keys::connection::kJumboPackets].asBool());
  log_.Clear();
  harness_.PostFromApi(MSG_SET_DEV_JUMBO_PACKETS, new ValueMessageData(true));
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("setting mtu to 14800"));
}

TEST_F(EventsTest, AdapterProblemKillSwitchNoticeAndBatchingCount) {
  Json::Value document;
  document[keys::kPrivacySettings][keys::privacy::kKillswitch] = true;
  Start(document);
  // The harness has no virtual adapter: it counts as not installed.
  harness_.PostFromApi(MSG_REQUEST_SYSTEM_ERROR);
  harness_.RunPending();
  const auto errors = harness_.EventsNamed("report_system_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["msg"], localizeString("{{SYSTEMERROR.WINDOWS.TUNINSTALL}}"));

  harness_.Post(MSG_NOTIFY_KILLSWITCH);
  harness_.Post(MSG_NOTIFY_KILLSWITCH);
  harness_.RunPending();
  EXPECT_EQ(harness_.EventsNamed("notify_killswitch").size(), 1u);
  // Reaching the tunnel arms the notice again.
  controller()->UpdateCurrentState(CONNECTED);
  controller()->UpdateCurrentState(LOGGED_IN);
  harness_.TakeEvents();
  harness_.ClearServiceApiCalls();
  harness_.Post(MSG_NOTIFY_KILLSWITCH);
  harness_.RunPending();
  EXPECT_EQ(harness_.EventsNamed("notify_killswitch").size(), 1u);

  harness_.Post(MSG_SET_ULP_REPORT_BATCHING_COUNT, new ValueMessageData(static_cast<int32_t>(4)));
  harness_.RunPending();
  EXPECT_EQ(harness_.Document()[keys::kConnectionSettings][keys::connection::kUlpReportBatchingCount], 4);
  EXPECT_EQ(GetReportBatchingCount(), 4);
  EXPECT_FALSE(harness_.EventsNamed("report_connection_settings").empty());
}

TEST_F(EventsTest, KillSwitchOffSendsNoNotice) {
  Start();
  harness_.Post(MSG_NOTIFY_KILLSWITCH);
  harness_.RunPending();
  EXPECT_TRUE(harness_.EventsNamed("notify_killswitch").empty());
}

TEST_F(EventsTest, PowerStateLogsOnlyChanges) {
  Start();
  for (bool plugged : {true, true, false}) {
    harness_.PostFromApi(MSG_SIGNAL_POWER_STATE, new ValueMessageData(plugged));
    harness_.RunPending();
  }
  EXPECT_EQ(log_.Count("Got power state change to plugged-in"), 1u);
  EXPECT_EQ(log_.Count("Got power state change to on battery"), 1u);
  EXPECT_FALSE(controller()->plugged_in());
}

TEST_F(EventsTest, DnsStuckEndsTheSessionWithItsReason) {
  Start();
  controller()->UpdateCurrentState(CONNECTED);
  controller()->OnDnsStuck();
  harness_.RunPending();
  EXPECT_EQ(controller()->state(), LOGGED_IN);
  const auto reasons = harness_.EventsNamed("report_disconnect_reason");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].payload["disconnectReason"], "DNSTIMEOUT");
}

TEST_F(EventsTest, TunnelStateChangeChecksCaptiveNetworksOnlyDuringSignIn) {
  Start();
  controller()->channel()->SignalTunnelStateChanged();
  EXPECT_TRUE(Pending(MSG_REPORT_NETWORKS));
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_NETWORKS));
  harness_.RunPending();
  proxy()->setCaptiveInterface("net-a");
  controller()->channel()->SignalTunnelStateChanged();
  EXPECT_TRUE(Pending(MSG_CHECK_CAPTIVE_NETWORKS));
  harness_.RunPending();
  EXPECT_EQ(Calls("CheckForCaptivePortal "), 1u);
}

// Each tick stores the report; the clients get it only while they watch,
// with the counts and the tunnel's own entry.
TEST_F(EventsTest, StatisticsTickStoresAndReportsWhileWatched) {
  Start();
  controller()->channel()->SignalStatesUpdated();
  EXPECT_TRUE(harness_.EventsNamed("report_connection_stats").empty());
  harness_.PostFromApi(MSG_STAT_SUBSCRIBE, new StatSubscribeMessageData(true, Json::Value(Json::arrayValue)));
  harness_.RunPending();
  controller()->channel()->SignalStatesUpdated();
  const auto reports = harness_.EventsNamed("report_connection_stats");
  ASSERT_EQ(reports.size(), 1u);
  const Json::Value& report = reports[0].payload;
  EXPECT_EQ(report["numActive"], 0);
  ASSERT_EQ(report["connections"].size(), 1u);
  EXPECT_EQ(report["connections"][0]["key"], "kelvaron");
  EXPECT_EQ(report["connections"][0]["congested"], false);
  EXPECT_EQ(controller()->GetConnectionStatsDocument(), report);
  const Json::Value history = controller()->GetConnectionStatsHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["connections"]["kelvaron"][""].asString().substr(0, 2), "10");
}

TEST_F(EventsTest, StreamingStatsReportOnceAfterAStreamUnlessForced) {
  Start();
  controller()->CheckStreamingIssues(false);
  controller()->CheckStreamingIssues(false);
  EXPECT_EQ(harness_.EventsNamed("report_streaming_stats").size(), 1u);
  controller()->CheckStreamingIssues(true);
  const auto reports = harness_.EventsNamed("report_streaming_stats");
  ASSERT_EQ(reports.size(), 2u);
  // No stream: no issue flags.
  EXPECT_FALSE(reports[1].payload.isMember("badLoss"));
}

// The stored answers per network and what the clients hear.
TEST_F(EventsTest, CaptiveAnswersUpdateStoredResultsAndReport) {
  struct Case {
    const char* answer;
    std::map<std::string, bool> stored;
    Json::Value reported;
  } cases[] = {
      {R"({"captive":["C"]})", {{"C", true}}, List({"C"})},
      {R"({"captive":["A"],"not_captive":["B"]})", {{"A", true}, {"B", false}}, List({"A"})},
      {R"({"errored":["A"],"not_captive":["B"]})", {{"A", true}, {"B", false}}, List({"A"})},
      {R"({"errored":["Z"]})", {}, List({})},
      {R"(["X"])", {}, List({"X"})},
      {R"([])", {}, List({})},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    harness_.service()->SignalCaptivityResults(Parse(c.answer));
    EXPECT_EQ(controller()->captive_results(), c.stored);
    const auto reports = harness_.TakeEvents();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().name, "report_captive_networks");
    EXPECT_EQ(reports.back().payload["networks"], c.reported);
    harness_.RunPending();
  }
}

TEST_F(EventsTest, ConnectedSignInRechecksItsNetworkUntilItIsFree) {
  Start();
  controller()->UpdateCurrentState(CONNECTED);
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_CAPTIVE_PORTAL_SINGLE_INTERFACE, new StringMessageData("net-a"));
  harness_.RunPending();
  EXPECT_EQ(proxy()->getCaptiveInterface(), "net-a");
  auto logins = harness_.EventsNamed("report_cplogin_network");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].payload["enabled"], true);
  EXPECT_EQ(logins[0].payload["network"], "net-a");

  for (int round = 1; round <= 2; ++round) {
    harness_.Advance(5000);
    EXPECT_EQ(Calls("CheckForCaptivePortal net-a"), static_cast<size_t>(round));
    EXPECT_TRUE(Pending(MSG_CHECK_CAPTIVE_PORTAL_DELAYED));
  }
  // Still captive: the sign-in goes on.
  harness_.service()->SignalCaptivityResults(Parse(R"({"captive":["net-a","net-b"]})"));
  harness_.RunPending();
  EXPECT_EQ(proxy()->getCaptiveInterface(), "net-a");

  // Another network is captive, this one no longer: the sign-in ends and
  // every network is checked again.
  harness_.service()->SignalCaptivityResults(Parse(R"({"captive":["net-b"],"not_captive":["net-a"]})"));
  harness_.RunPending();
  EXPECT_EQ(proxy()->getCaptiveInterface(), "");
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_PORTAL_DELAYED));
  EXPECT_EQ(Calls("CheckForCaptivePortal "), 1u);

  harness_.PostFromApi(MSG_REQUEST_PROXIED_NETWORK);
  harness_.RunPending();
  logins = harness_.EventsNamed("report_cplogin_network");
  EXPECT_EQ(logins.back().payload["enabled"], false);
  EXPECT_EQ(logins.back().payload["network"], "");
}

TEST_F(EventsTest, SignInRequestsThatCannotWork) {
  Start();
  // Disconnected without a single usable network: refused, nothing armed.
  harness_.PostFromApi(MSG_CAPTIVE_PORTAL_SINGLE_INTERFACE, new StringMessageData("net-a"));
  harness_.RunPending();
  const auto errors = harness_.EventsNamed("report_system_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["msg"], localizeString("{{SERVERREQ.CPLOGINDISCONNECTEDMULTIPLE}}"));
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_PORTAL_DELAYED));
  EXPECT_TRUE(harness_.EventsNamed("report_cplogin_network").empty());

  // Connected with no network named: any sign-in is cleared, nothing is
  // rechecked.
  controller()->UpdateCurrentState(CONNECTED);
  proxy()->setCaptiveInterface("net-old");
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_CAPTIVE_PORTAL_SINGLE_INTERFACE, new StringMessageData(""));
  harness_.RunPending();
  EXPECT_EQ(proxy()->getCaptiveInterface(), "");
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_PORTAL_DELAYED));
  const auto logins = harness_.EventsNamed("report_cplogin_network");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].payload["enabled"], false);
}

// With one network and no tunnel the browser reaches the portal directly:
// that network is signed in and rechecked until no network is captive.
TEST_F(EventsTest, DisconnectedSignInUsesTheOnlyNetwork) {
  Start();
  manager()->AddNetwork(LoopbackKelvaronNetwork("net-1"));
  // A change of the networks checks them all, 5 s later.
  harness_.Advance(5000);
  EXPECT_EQ(Calls("CheckForCaptivePortal "), 1u);

  // A login that failed for the network checks at once.
  harness_.Post(MSG_LOGIN, new LoginMessageData("user@example.com", "secret", false, false, 1));
  harness_.RunPending();
  LoginErrorRecord error;
  error.type = NETWORK_ERROR;
  harness_.service()->FailLogin(error);
  harness_.RunPending();
  EXPECT_EQ(Calls("CheckForCaptivePortal "), 2u);

  harness_.PostFromApi(MSG_CAPTIVE_PORTAL_SINGLE_INTERFACE, new StringMessageData("another"));
  harness_.RunPending();
  const auto logins = harness_.EventsNamed("report_cplogin_network");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].payload["network"], "net-1");
  EXPECT_EQ(proxy()->getCaptiveInterface(), "");
  harness_.Advance(5000);
  EXPECT_EQ(Calls("CheckForCaptivePortal net-1"), 1u);
  // Another network still captive keeps the sign-in; none ends it.
  harness_.service()->SignalCaptivityResults(Parse(R"({"captive":["net-2"]})"));
  harness_.RunPending();
  EXPECT_TRUE(Pending(MSG_CHECK_CAPTIVE_PORTAL_DELAYED));
  harness_.service()->SignalCaptivityResults(Parse("[]"));
  harness_.RunPending();
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_PORTAL_DELAYED));
}

// A client that switches the sign-in off is told it is off; the
// controller's own ends leave the news to the next check.
TEST_F(EventsTest, SwitchingTheSignInOffIsAnswered) {
  Start();
  controller()->UpdateCurrentState(CONNECTED);
  harness_.PostFromApi(MSG_CAPTIVE_PORTAL_SINGLE_INTERFACE, new StringMessageData("net-a"));
  harness_.RunPending();
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_SET_CPLOGIN_ENABLE);
  harness_.RunPending();
  EXPECT_EQ(proxy()->getCaptiveInterface(), "");
  const auto logins = harness_.EventsNamed("report_cplogin_network");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].payload["enabled"], false);
  EXPECT_EQ(logins[0].payload["network"], "");

  harness_.TakeEvents();
  harness_.Post(MSG_SET_CPLOGIN_ENABLE);
  harness_.RunPending();
  EXPECT_TRUE(harness_.EventsNamed("report_cplogin_network").empty());
}

TEST_F(EventsTest, LeavingTheTunnelEndsTheSignIn) {
  Start();
  controller()->UpdateCurrentState(CONNECTED);
  harness_.PostFromApi(MSG_CAPTIVE_PORTAL_SINGLE_INTERFACE, new StringMessageData("net-a"));
  harness_.RunPending();
  ASSERT_EQ(proxy()->getCaptiveInterface(), "net-a");
  harness_.Post(MSG_DISCONNECT);
  harness_.RunPending();
  EXPECT_EQ(proxy()->getCaptiveInterface(), "");
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_PORTAL_DELAYED));
}

// Every over-limit message of a network is reported and kept for the user's
// answer; a network shared between devices is neither; leaving the tunnel
// drops what waits.
TEST_F(EventsTest, OverlimitMessagesAreReportedAndKeptUntilTheTunnelEnds) {
  Start();
  manager()->AddNetwork(LoopbackKelvaronNetwork("net-1"));
  manager()->AddNetwork(LoopbackKelvaronNetwork("share-1", "127.0.0.5", rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT));
  harness_.RunPending();
  controller()->UpdateCurrentState(CONNECTED);
  harness_.TakeEvents();
  UsageLimit usage;
  usage.monthly_limit = 1000;
  usage.monthly_usage = 1001;
  for (const char* guid : {"net-1", "share-1", "net-1"}) {
    controller()->channel()->SignalOverlimit(guid, std::string("Name ") + guid, 64000, usage);
  }
  const auto reports = harness_.EventsNamed("report_network_overlimit");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].payload["guid"], "net-1");
  EXPECT_EQ(reports[0].payload["overlimitRate"].asInt64(), 64000);
  EXPECT_EQ(reports[0].payload["usage"]["usage"].asInt64(), 1001);
  const auto& notices = controller()->overlimit_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].guid, "net-1");
  EXPECT_EQ(notices[1].overlimit_rate, 64000u);
  controller()->UpdateCurrentState(DISCONNECTING);
  EXPECT_TRUE(controller()->overlimit_notices().empty());
}

}  // namespace
}  // namespace kelvaron
