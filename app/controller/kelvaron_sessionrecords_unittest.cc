#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/stats/kelvarondb.h"
#include "app/stats/statshistory.h"
#include "base/stringmessagedata.h"
#include "base/timeutils.h"
#include "proxyproto/proxycontroller.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
namespace tracking = settings_keys::disconnect_tracking;
using testing_harness::ControllerHarness;

Json::Value Server(const std::string& name) { return testing_harness::DirectoryServer(name); }

std::vector<std::string> Reasons(ControllerHarness& harness) {
  std::vector<std::string> reasons;
  for (const auto& event : harness.EventsNamed("report_disconnect_reason")) {
    reasons.push_back(event.payload["disconnectReason"].asString() + " " + event.payload["sessionUUID"].asString());
  }
  return reasons;
}

// A user with one network up who logs in and, with |connect_method|, asks
// to connect meanwhile. |proxy_allowed|: the account may use proxy mode,
// which needs no server and so reaches CONNECTED here.
void StartLoggedIn(ControllerHarness& harness, bool proxy_allowed, const char* connect_method) {
  Json::Value document(Json::objectValue);
  document[keys::kServerSettings][keys::server::kConnectToBestMethod] = "user";
  document[keys::kAllowConnect] = true;
  document[keys::kPellmoreSettings][keys::pellmore::kAllowed] = proxy_allowed;
  harness.WriteSettingsFile(document);
  harness.set_active_networks(1);
  harness.Start();
  harness.RunPending();
  harness.Post(MSG_LOGIN, new LoginMessageData("user@example.com", "secret", false, false, 1));
  harness.RunPending();
  if (connect_method) harness.Post(MSG_AUTO_CONNECT, new StringMessageData(connect_method));
  harness.RunPending();
  Json::Value directory(Json::arrayValue);
  directory.append(Server("A"));
  harness.service()->AnswerDirectory(directory);
  harness.RunPending();
}

class SessionTest : public ::testing::Test {
 protected:
  void StartLoggedIn(bool proxy_allowed, const char* connect_method) {
    kelvaron::StartLoggedIn(harness_, proxy_allowed, connect_method);
  }

  Kelvaron* controller() { return harness_.controller(); }
  KelvaronState state() { return controller()->state(); }

  testing_support::LogCapture log_;
  ControllerHarness harness_;
};

// How the previous run ended is read from what it left in the settings and
// recorded, in the real statistics database, for the session it left open.
TEST(PreviousRunTest, ClassifiedAtStartAndKeptWithTheSessionRow) {
  testing_support::LogCapture log;
  ControllerHarness harness;
  harness.UseStatisticsDatabase(true);
  harness.Start();
  harness.RunPending();
  for (const char* id : {"A", "B"}) {
    auto* info = new SessionInfo();
    info->uuid = id;
    info->session_start = 1000;
    info->session_end = 1060;
    info->recorded = 0;
    KelvaronDb::GetInstance()->addSessionInfo(info);
  }
  KelvaronDb::GetInstance()->FlushForTesting();
  harness.Exit();

  const int64_t boot = BootTimeUtcMillis();
  struct Case {
    const char* name;
    const char* active;
    const char* version;
    int64_t last_boot;
    bool clean;
    const char* reason;  // null: nothing recorded
  } cases[] = {
      {"another version ran", "A", "16.8.0.13000", 0, true, "UPDATE"},
      {"an empty version is no update", "A", "", boot, true, "SERVICESTOP"},
      {"the system restarted", "A", "16.9.0.13883", boot - 3600000, true, "REBOOT"},
      {"orderly stop", "A", "16.9.0.13883", boot, true, "SERVICESTOP"},
      {"boot time read a little apart", "A", "16.9.0.13883", boot - 2000, true, "SERVICESTOP"},
      {"no orderly stop", "A", "16.9.0.13883", boot, false, "CRASH"},
      {"no session was open", "", "16.9.0.13883", 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value document = ControllerHarness::ReadSettingsFile(harness.primary_path());
    ASSERT_TRUE(document.isObject());
    Json::Value& t = document[keys::kDisconnectTracking];
    t[tracking::kActiveSessionUuid] = c.active;
    t[tracking::kLastVersion] = c.version;
    t[tracking::kLastSystemBootTime] = Json::Int64(c.last_boot);
    t[tracking::kCleanServiceExit] = c.clean;
    document[keys::kConnectionSettings][keys::connection::kStartupConnect] = false;
    // The run's own copies (and their backups) would win over an edited
    // primary file.
    const std::filesystem::path secondary(harness.secondary_path());
    for (const auto& entry : std::filesystem::directory_iterator(secondary.parent_path())) {
      if (entry.path().filename().string().rfind(secondary.filename().string(), 0) == 0) {
        std::filesystem::remove(entry.path());
      }
    }
    harness.WriteSettingsFile(document);
    harness.TakeEvents();

    harness.Start();
    harness.RunPending();
    KelvaronDb::GetInstance()->FlushForTesting();
    harness.RunPending();
    if (c.reason) {
      // Recorded for the old session (not the one the new run made), and
      // told to the clients.
      ASSERT_FALSE(Reasons(harness).empty());
      EXPECT_EQ(Reasons(harness).front(), std::string(c.reason) + " A");
      harness.TakeEvents();
      harness.PostFromApi(MSG_REQUEST_DISCONNECT_REASON, new StringMessageData("A"));
      harness.RunPending();
      EXPECT_EQ(Reasons(harness), std::vector<std::string>{std::string(c.reason) + " A"});
    } else {
      EXPECT_TRUE(Reasons(harness).empty());
    }
    // Only a crash brings a session back when the user does not connect at
    // start.
    EXPECT_EQ(harness.controller()->should_auto_connect(), c.reason && std::string(c.reason) == "CRASH");
    const Json::Value after = harness.Document()[keys::kDisconnectTracking];
    EXPECT_EQ(after[tracking::kActiveSessionUuid], "");
    EXPECT_EQ(after[tracking::kCleanServiceExit], false);
    EXPECT_GE(after[tracking::kLastSystemBootTime].asInt64(), boot - 1000);
    harness.Exit();
  }
  // The newest session row without a reason yields to the one before it.
  harness.Start();
  harness.RunPending();
  harness.TakeEvents();
  harness.PostFromApi(MSG_REQUEST_DISCONNECT_REASON);
  harness.RunPending();
  EXPECT_EQ(Reasons(harness), std::vector<std::string>{"CRASH A"});
  EXPECT_TRUE(log.Has("checkForDisconnectEvent Disconnect reason: UPDATE"));
}

// A session that reaches CONNECTED leaves its id for the next start; how the
// run then ends decides what that start records.
TEST(PreviousRunTest, ConnectedSessionThenExitOrKill) {
  for (const bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "exit" : "killed");
    ControllerHarness harness;
    harness.UseStatisticsDatabase(true);
    StartLoggedIn(harness, true, "proxy");
    ASSERT_EQ(harness.controller()->state(), CONNECTED);
    const std::string session = harness.controller()->channel()->GetSessionUuid();
    const Json::Value t = harness.Document()[keys::kDisconnectTracking];
    EXPECT_EQ(t[tracking::kActiveSessionUuid], session);
    EXPECT_EQ(t[tracking::kLastVersion], GetFullVersion());
    if (orderly) {
      harness.Exit();
    } else {
      // Whatever the settings files held when the process died.
      harness.Advance(10 * 60 * 1000);
      harness.Stop();
      SettingsStore::DestroyInstance();
    }
    harness.TakeEvents();
    harness.Start();
    harness.RunPending();
    KelvaronDb::GetInstance()->FlushForTesting();
    harness.RunPending();
    ASSERT_FALSE(Reasons(harness).empty());
    EXPECT_EQ(Reasons(harness).front(), (orderly ? "SERVICESTOP " : "CRASH ") + session);
  }
}

// Events a client sends are stored each; only the last is told back.
TEST_F(SessionTest, ExternalEventsAreStoredInOrder) {
  StartLoggedIn(false, nullptr);
  harness_.TakeEvents();
  Json::Value events;
  ASSERT_TRUE(Json::Reader().parse(
      R"([{"sessionUUID": "x", "disconnectReason": "USERINITIATED", "extendedDisconnectReason": "bye"},
          {"sessionUUID": "y", "disconnectReason": "CONNECTIVITY"}])",
      events));
  harness_.PostFromApi(MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS, new JsonMessageData(events));
  harness_.RunPending();
  EXPECT_EQ(Reasons(harness_), std::vector<std::string>{"CONNECTIVITY y"});

  // Not an array: nothing stored, nothing reported, no crash.
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS, new JsonMessageData(Json::Value("CRASH")));
  harness_.RunPending();
  EXPECT_TRUE(Reasons(harness_).empty());
}

// The connect report of each attempt, when connection tracking is on.
TEST_F(SessionTest, ConnectReportsFollowTheAttempt) {
  StartLoggedIn(false, nullptr);
  ASSERT_EQ(state(), LOGGED_IN);
  ASSERT_TRUE(controller()->connection_tracking_enabled());
  harness_.TakeConnectReports();

  auto last_report = [this]() {
    std::vector<UlpClientConnectsData> reports = harness_.TakeConnectReports();
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? UlpClientConnectsData() : std::move(reports.back());
  };
  auto vpn = [](const UlpClientConnectsData& data) {
    const auto* config = std::get_if<VpnConnectConfig>(&data.report.config);
    return config ? *config : VpnConnectConfig();
  };

  // A server that fails its allocation: the allocation step speaks, with
  // the transfer's figures, under the failed server's name.
  harness_.Post(MSG_CONNECT_REQUEST, new JsonMessageData(Server("A")));
  harness_.RunPending();
  ASSERT_EQ(state(), CONNECTING);
  EXPECT_TRUE(harness_.TakeConnectReports().empty());
  AllocationError error;
  ParseServerInfo(Server("A"), &error.server);
  error.code = SERVER_ERROR;
  error.has_http_status = true;
  error.http_status = 503;
  error.hints.noRetry = true;
  harness_.service()->FailAllocation(error);
  harness_.RunPending();
  UlpClientConnectsData report = last_report();
  EXPECT_EQ(report.report.tunnel_type, ConnectReport::VPN);
  EXPECT_EQ(report.report.step.result, std::optional<uint32_t>(SERVER_ERROR));
  EXPECT_EQ(report.server, "us-nyc-A");
  EXPECT_EQ(vpn(report).allocation.http_status, std::optional<int32_t>(503));
  EXPECT_FALSE(vpn(report).allocation.transfer_error.has_value());

  // A request while a connect runs is refused by its allocation step.
  harness_.Post(MSG_CONNECT_REQUEST, new JsonMessageData(Server("A")));
  harness_.RunPending();
  harness_.Post(MSG_CONNECT_REQUEST, new JsonMessageData(Server("A")));
  harness_.RunPending();
  report = last_report();
  EXPECT_EQ(report.report.step.result, std::optional<uint32_t>(INVALID_ARGUMENT));

  // The start guard fires after the server was allocated but before the
  // tunnel came up: the connections step speaks.
  ServerAllocation allocation;
  allocation.udp_v4.push_back(rtc::SocketAddress("192.0.2.10", 4500));
  harness_.service()->AnswerAllocation(allocation);
  harness_.RunPending();
  EXPECT_TRUE(harness_.TakeConnectReports().empty());
  harness_.Advance(20000);
  report = last_report();
  EXPECT_EQ(vpn(report).allocation.step.result, std::optional<uint32_t>(OK_NO_ERROR));
  EXPECT_EQ(vpn(report).allocation.http_status, std::optional<int32_t>(200));
  EXPECT_EQ(vpn(report).connections.step.result, std::optional<uint32_t>(NETWORK_ERROR));
  EXPECT_EQ(report.report.step.result, std::optional<uint32_t>(NETWORK_ERROR));

  // The switch off: no more reports, and it is kept.
  harness_.Post(MSG_SET_CT_REPORTING_ENABLED, new ValueMessageData(false));
  harness_.Post(MSG_SET_DT_REPORTING_ENABLED, new ValueMessageData(false));
  harness_.RunPending();
  EXPECT_FALSE(controller()->connection_tracking_enabled());
  EXPECT_EQ(harness_.Document()[keys::kDisconnectTracking][tracking::kCtReportingEnabled], false);
  EXPECT_EQ(harness_.Document()[keys::kDisconnectTracking][tracking::kDtReportingEnabled], false);
  harness_.Post(MSG_CONNECT_REQUEST, new JsonMessageData(Server("A")));
  harness_.RunPending();
  harness_.Post(MSG_CONNECT_REQUEST, new JsonMessageData(Server("A")));
  harness_.RunPending();
  EXPECT_TRUE(harness_.TakeConnectReports().empty());
}

// A proxy-mode connect needs no server: CONNECTED at once, with its own
// kind of connect report.
TEST_F(SessionTest, ProxyModeConnect) {
  StartLoggedIn(true, "proxy");
  ASSERT_EQ(state(), CONNECTED);
  EXPECT_EQ(controller()->tun_ipv4(), "10.202.0.2");
  EXPECT_EQ(controller()->GetTunManager()->ipv4_gateway(), "10.202.0.1");
  std::vector<UlpClientConnectsData> reports = harness_.TakeConnectReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().report.tunnel_type, ConnectReport::PROXY);
  EXPECT_EQ(reports.back().report.step.result, std::optional<uint32_t>(OK_NO_ERROR));
  EXPECT_EQ(reports.back().report.session_uuid, controller()->channel()->GetSessionUuid());
  EXPECT_TRUE(log_.Has("doing proxy connect"));
}

// Without proxy mode on the account, a proxy request is refused.
TEST_F(SessionTest, ProxyModeRefusedWhenNotAllowed) {
  StartLoggedIn(false, "proxy");
  EXPECT_EQ(state(), LOGGED_IN);
  const auto errors = harness_.EventsNamed("report_connect_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().payload["msg"], "{{SERVERREQ.PELLMORENOTALLOWED}}");
  std::vector<UlpClientConnectsData> reports = harness_.TakeConnectReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().report.tunnel_type, ConnectReport::NONE);
  EXPECT_EQ(reports.back().report.step.result, std::optional<uint32_t>(ACCOUNT_ERROR));
}

class AllProxy : public proxyproto::ProxyController {
 public:
  int GetProxyMode() const override { return kProxyAll; }
};

// What a resume from sleep does to the session, by state and gap.
TEST_F(SessionTest, ResumeFromSleep) {
  StartLoggedIn(true, "proxy");
  ASSERT_EQ(state(), CONNECTED);
  struct Case {
    const char* name;
    KelvaronState before;
    uint64_t gap_ms;
    bool local_proxy_only;
    bool ended;  // "SLEEP" recorded and the session torn down
  } cases[] = {
      {"connected, short", CONNECTED, 899999, false, false},
      {"connected, long", CONNECTED, 900000, false, true},
      {"local proxy only, long", CONNECTED, 3600000, true, false},
      {"connecting, short", CONNECTING, 19999, false, false},
      {"connecting, long", CONNECTING, 20000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before == CONNECTING) {
      // Back to LOGGED_IN without a reconnect, then a connect to a server,
      // which stays in CONNECTING here.
      harness_.Post(MSG_SERVER_DISCONNECT);
      harness_.RunPending();
      harness_.Post(MSG_CONNECT_REQUEST, new JsonMessageData(Server("A")));
      harness_.RunPending();
    }
    ASSERT_EQ(state(), c.before);
    if (c.local_proxy_only) proxyproto::ProxyController::SetInstanceForTesting(std::make_shared<AllProxy>());
    harness_.TakeEvents();
    harness_.Post(MSG_RESUME_FROM_SLEEP, new ValueMessageData(c.gap_ms));
    harness_.RunPending();
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    if (c.ended) {
      EXPECT_EQ(Reasons(harness_).front().rfind("SLEEP ", 0), 0u);
      // Forced: the session had gone to LOGGED_IN before the event was
      // stored, and it still counts. The wish to stay connected is kept.
      EXPECT_TRUE(controller()->should_auto_connect());
      // The teardown clears the shown error (a reconnect may report its own
      // afterwards).
      bool cleared = false;
      for (const auto& event : harness_.EventsNamed("report_system_error")) cleared |= event.payload["msg"] == "";
      EXPECT_TRUE(cleared);
    } else {
      EXPECT_TRUE(Reasons(harness_).empty());
      EXPECT_EQ(state(), c.before);
    }
  }
  // The long sleep while connected reconnected in proxy mode at once; the
  // long one while connecting went back to the remembered mode as well.
  EXPECT_EQ(state(), CONNECTED);

  // A ranking that spans a sleep is cancelled.
  harness_.Post(MSG_SERVER_DISCONNECT);
  harness_.RunPending();
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    (*store)[keys::kPellmoreSettings][keys::pellmore::kAllowed] = false;
  }
  harness_.Post(MSG_AUTO_CONNECT, new StringMessageData("user"));
  harness_.RunPending();
  ASSERT_EQ(state(), AUTO_CONNECTING);
  harness_.ClearServiceApiCalls();
  harness_.TakeEvents();
  harness_.Post(MSG_RESUME_FROM_SLEEP, new ValueMessageData(uint64_t{15000}));
  harness_.RunPending();
  const std::vector<std::string> calls = harness_.ServiceApiCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "AutoConnect.Cancel 0");
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_TRUE(Reasons(harness_).empty());
}

// A directory refresh that fails while the tunnel is up does not slow the
// reconnect after the server drops the tunnel: the session is back at
// once, not after the retry schedule's later steps (or never).
TEST_F(SessionTest, AFailedRefreshWhileConnectedLeavesTheReconnectAlone) {
  StartLoggedIn(true, "proxy");
  ASSERT_EQ(state(), CONNECTED);
  LoginErrorRecord error;
  error.type = NETWORK_ERROR;
  error.message = "{{SERVERREQ.LOGIN.ERROR}}";
  harness_.service()->FailLogin(error);
  harness_.RunPending();
  EXPECT_EQ(state(), CONNECTED);
  EXPECT_EQ(controller()->login_connect_timeout_step(), 0);
  // The server ends the tunnel.
  harness_.Post(MSG_DISCONNECT);
  harness_.RunPending();
  harness_.Advance(1000);
  EXPECT_EQ(state(), CONNECTED) << "no reconnect after the tunnel was dropped";
}

// A blocked application's delayed disconnect reconnects twice; from the
// third on the service stays disconnected.
TEST_F(SessionTest, TorrentDisconnects) {
  StartLoggedIn(true, "proxy");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(state(), CONNECTED);
    harness_.TakeEvents();
    harness_.Post(MSG_TORRENT_DISCONNECT);
    harness_.RunPending();
    harness_.RunPending();
    ASSERT_FALSE(Reasons(harness_).empty());
    EXPECT_EQ(Reasons(harness_).front().rfind("TORRENT ", 0), 0u);
    EXPECT_EQ(controller()->should_auto_connect(), i < 3);
    EXPECT_EQ(state(), i < 3 ? CONNECTED : LOGGED_IN);
  }
  // A new connect sets the wish again; the next blocked application ends
  // it once more.
  harness_.Post(MSG_AUTO_CONNECT, new StringMessageData("proxy"));
  harness_.RunPending();
  ASSERT_EQ(state(), CONNECTED);
  harness_.Post(MSG_TORRENT_DISCONNECT);
  harness_.RunPending();
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_FALSE(controller()->should_auto_connect());
}

}  // namespace
}  // namespace kelvaron
