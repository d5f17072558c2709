#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ControllerHarness;

Json::Value Server(const std::string& name) { return testing_harness::DirectoryServer(name); }

Json::Value Directory() {
  Json::Value directory(Json::arrayValue);
  directory.append(Server("A"));
  directory.append(Server("B"));
  return directory;
}

int CountCalls(const std::vector<std::string>& calls, const std::string& call) {
  int count = 0;
  for (const std::string& c : calls) count += c == call;
  return count;
}

// A user whose settings let the service connect to the best public server,
// with one network up.
class ConnectRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value document(Json::objectValue);
    document[keys::kServerSettings][keys::server::kConnectToBestMethod] = "user";
    document[keys::kAllowConnect] = true;
    harness_.WriteSettingsFile(document);
    harness_.set_active_networks(1);
    harness_.Start();
    harness_.RunPending();
  }

  Kelvaron* controller() { return harness_.controller(); }
  KelvaronState state() { return controller()->state(); }
  bool Pending(uint32_t id) { return harness_.main_thread()->HasPendingMessage(controller(), id); }

  // A user login up to the directory request. A new login leaves the
  // connect to the user; |then_connect| asks for one while logging in.
  void LogIn(bool then_connect = false) {
    harness_.Post(MSG_LOGIN, new LoginMessageData("user@example.com", "secret", false, false, 1));
    harness_.RunPending();
    ASSERT_EQ(state(), LOGGING_IN);
    if (then_connect) {
      harness_.Post(MSG_AUTO_CONNECT, new StringMessageData("auto"));
      harness_.RunPending();
      ASSERT_TRUE(controller()->should_auto_connect());
    }
  }

  // Logged in; the at-login connect has asked the server choice to rank.
  void LogInAndRank() {
    LogIn(true);
    harness_.service()->AnswerDirectory(Directory());
    harness_.RunPending();
    ASSERT_EQ(state(), AUTO_CONNECTING);
    ASSERT_EQ(CountCalls(harness_.ServiceApiCalls(), "AutoConnect.Run user"), 1);
  }

  // Logged in and disconnected, a connect request right after the one that
  // connected: it waits out the spacing of user requests.
  void RequestConnectWithinTheSpacing() {
    LogInAndRank();
    harness_.Post(MSG_SERVER_DISCONNECT);
    harness_.RunPending();
    harness_.ClearServiceApiCalls();
    harness_.Post(MSG_SERVER_AUTO_CONNECT, new StringMessageData("us|nyc"));
    harness_.RunPending();
    ASSERT_TRUE(log_.Has("User auto connect last called 0ms ago, waiting 3200ms")) << log_.text();
  }

  // The ranking chose |servers|; the first is being allocated.
  void Rank(const std::vector<std::string>& names) {
    std::vector<Json::Value> servers;
    for (const std::string& name : names) servers.push_back(Server(name));
    harness_.Post(MSG_AUTO_CONNECT_SUCCESS, new AutoConnectMessageData(servers));
    harness_.RunPending();
  }

  size_t ConnectErrors(const std::string& message) {
    size_t count = 0;
    for (const auto& event : harness_.EventsNamed("report_connect_error")) count += event.payload["msg"] == message;
    return count;
  }

  std::vector<std::string> ReasonsRecorded() {
    std::vector<std::string> reasons;
    for (const auto& event : harness_.EventsNamed("report_disconnect_reason")) {
      reasons.push_back(event.payload["disconnectReason"].asString());
    }
    return reasons;
  }

  testing_support::LogCapture log_;
  ControllerHarness harness_;
};

TEST_F(ConnectRoadTest, LoginRanksAllocatesAndHandsTheCandidatesToTheChannel) {
  LogInAndRank();
  const std::vector<std::string> calls = harness_.ServiceApiCalls();
  EXPECT_EQ(CountCalls(calls, "SetEmail user@example.com"), 1);
  EXPECT_EQ(CountCalls(calls, "SetPassword secret"), 1);
  EXPECT_EQ(CountCalls(calls, "RequestDirectoryList 1"), 1);
  EXPECT_EQ(harness_.Document()[keys::kDirectoryCache], Directory());
  EXPECT_TRUE(Pending(MSG_AUTO_CONNECT_TIMEOUT));

  Rank({"A", "B"});
  EXPECT_EQ(state(), CONNECTING);
  EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "AllocateServer A"), 1);
  EXPECT_FALSE(Pending(MSG_AUTO_CONNECT_TIMEOUT));
  EXPECT_TRUE(Pending(MSG_SESSION_START_TIMEOUT));

  ServerAllocation result;
  result.udp_v4.push_back(rtc::SocketAddress("192.0.2.10", 4500));
  result.tcp_v4.push_back(rtc::SocketAddress("192.0.2.10", 4501));
  result.token = "session-token";
  rtc::IPAddress address;
  ASSERT_TRUE(rtc::IPFromString("10.202.3.4", &address));
  result.tunnel_ipv4 = address;
  harness_.service()->AnswerAllocation(result);
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("Got a server connect message: 192.0.2.10:4500")) << log_.text();
  EXPECT_TRUE(log_.Has("Client connecting to server 192.0.2.10:4501, protocol TCP"));
  EXPECT_EQ(controller()->tun_ipv4(), "10.202.3.4");
  EXPECT_EQ(controller()->GetTunManager()->ipv4_gateway(), "10.202.0.1");
  EXPECT_EQ(state(), CONNECTING);
  const auto servers = harness_.EventsNamed("report_connected_server");
  ASSERT_FALSE(servers.empty());
  EXPECT_EQ(servers.back().payload["name"], "A");
  EXPECT_TRUE(servers.back().payload["dnsIP"].isArray());

  // A result that comes after the session moved on changes nothing.
  harness_.Post(MSG_SERVER_DISCONNECT);
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_FALSE(controller()->should_auto_connect());
  harness_.service()->AnswerAllocation(result);
  EXPECT_TRUE(log_.Has("Ignoring allocation result when state is not connecting: LOGGED_IN"));
}

// An allocation answer belongs to its request: after a disconnect during
// allocation and a connect to another server, the first server's late
// answer is dropped and the current server asked again.
TEST_F(ConnectRoadTest, ALateAllocationAnswerIsNotTakenForTheNextRequest) {
  LogInAndRank();
  Rank({"A"});
  ASSERT_EQ(state(), CONNECTING);
  harness_.Post(MSG_SERVER_DISCONNECT);
  harness_.RunPending();
  ASSERT_EQ(state(), LOGGED_IN);
  harness_.Post(MSG_CONNECT_REQUEST, new JsonMessageData(Server("B")));
  harness_.RunPending();
  ASSERT_EQ(state(), CONNECTING);
  ASSERT_EQ(CountCalls(harness_.ServiceApiCalls(), "AllocateServer B"), 1);

  ServerAllocation late;
  late.udp_v4.push_back(rtc::SocketAddress("192.0.2.10", 4500));
  late.server_id = "id-A";
  harness_.service()->AnswerAllocation(late);
  harness_.RunPending();
  EXPECT_FALSE(log_.Has("Got a server connect message: 192.0.2.10:4500"));
  EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "AllocateServer B"), 2);
  AllocationError late_error;
  late_error.server.description = Server("A");
  late_error.code = SERVER_ERROR;
  harness_.service()->SignalServerAllocationError(late_error);
  harness_.RunPending();
  EXPECT_EQ(state(), CONNECTING);

  ServerAllocation answer;
  answer.udp_v4.push_back(rtc::SocketAddress("192.0.2.20", 4500));
  answer.server_id = "id-B";
  harness_.service()->AnswerAllocation(answer);
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("Got a server connect message: 192.0.2.20:4500"));
}

// A user's logout that waits for a connect to settle keeps its reason.
TEST_F(ConnectRoadTest, AUserLogoutWhileConnectingStaysTheUsers) {
  LogInAndRank();
  Rank({"A"});
  ASSERT_EQ(state(), CONNECTING);
  harness_.Post(MSG_LOGOUT, new ValueMessageData(true));
  harness_.RunPending();
  ASSERT_TRUE(log_.Has("In transient state, waiting for completion before logging out"));
  controller()->UpdateCurrentState(CONNECTED);
  harness_.TakeEvents();
  harness_.Advance(500);  // the transient-state retry
  EXPECT_EQ(state(), LOGGED_OUT);
  EXPECT_EQ(ReasonsRecorded(), std::vector<std::string>{"USERINITIATED"});
}

// Repeated login errors space the attempts by the retry table, each error
// one step further (two with the extra-delay hint), never past the last.
TEST_F(ConnectRoadTest, LoginRetriesFollowTheDelayTable) {
  struct Case {
    const char* name;
    bool extra_delay;
    int maximum_retry;
    std::vector<int> delays;
  } cases[] = {
      {"plain", false, 0, {10, 30, 30, 30, 30, 30, 30, 30, 30, 60, 120, 300, 600, 1800, 1800, 1800}},
      {"extra delay", true, 0, {30, 30, 30, 30, 60, 300, 1800, 1800}},
      {"capped by the setting", false, 20, {10, 20, 20}},
      {"a negative cap is no cap", false, -5, {10, 30, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SettingsStore* store = SettingsStore::GetInstance();
      rtc::CritScope lock(&store->GetLock());
      (*store)[keys::kConnectionSettings][keys::connection::kMaximumConnectRetry] = c.maximum_retry;
    }
    LogIn();
    LoginErrorRecord error;
    error.type = SERVER_ERROR;
    error.message = "{{SERVERREQ.LOGIN.ERROR}}";
    error.hints.extraRetryDelay = c.extra_delay;
    for (int delay : c.delays) {
      SCOPED_TRACE(delay);
      harness_.service()->FailLogin(error);
      harness_.RunPending();
      ASSERT_EQ(state(), LOGGED_OUT);
      EXPECT_LE(controller()->login_connect_timeout_step(), 14);
      harness_.Advance(delay * 1000 - 1);
      EXPECT_EQ(state(), LOGGED_OUT);
      harness_.Advance(1);
      ASSERT_EQ(state(), LOGGING_IN);
    }
    EXPECT_EQ(harness_.EventsNamed("report_login_error").back().payload["type"], SERVER_ERROR);
    // A successful answer resets the schedule.
    harness_.service()->AnswerDirectory(Directory());
    harness_.RunPending();
    EXPECT_EQ(controller()->login_connect_timeout_step(), 0);
    harness_.Post(MSG_LOGOUT, new ValueMessageData(false));
    harness_.RunPending();
    harness_.RunPending();
    ASSERT_EQ(state(), LOGGED_OUT);
  }
}

// What a login error's hints do to the session, the stored account and the
// next attempt.
TEST_F(ConnectRoadTest, LoginErrorHints) {
  struct Case {
    const char* name;
    bool logged_in;  // else still logging in
    ErrorBehaviorHints hints;
    KelvaronState after;
    bool details_kept;
    bool should_auto_connect;
    int32_t step;
    uint32_t scheduled;  // 0: nothing
    int delay_s;
  } cases[] = {
      {"logging in, no hint", false, {}, LOGGED_OUT, true, true, 1, MSG_LOGIN, 10},
      {"logging in, clear credentials", false, {.clearSavedCredentials = true}, LOGGED_OUT, false, false, 1, 0, 0},
      {"logged in, no hint", true, {}, LOGGED_IN, true, true, 1, MSG_AUTO_CONNECT, 10},
      {"logged in, extra delay", true, {.extraRetryDelay = true}, LOGGED_IN, true, true, 2, MSG_AUTO_CONNECT, 30},
      {"logged in, no retry", true, {.noRetry = true}, LOGGED_IN, true, false, 1, 0, 0},
      {"logged in, logout", true, {.triggerLogout = true}, LOGGED_OUT, true, true, 1, MSG_LOGIN, 10},
      {"logged in, logout and forget", true, {.triggerLogout = true, .clearSavedCredentials = true}, LOGGED_OUT,
       false, false, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.set_active_networks(1);
    LogIn(true);
    if (c.logged_in) {
      // No network once logged in: the session waits instead of connecting.
      harness_.set_active_networks(0);
      harness_.service()->AnswerDirectory(Directory());
      harness_.RunPending();
      ASSERT_EQ(state(), LOGGED_IN);
    }
    harness_.ClearServiceApiCalls();
    LoginErrorRecord error;
    error.type = CREDENTIAL_ERROR;
    error.message = "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}";
    error.hints = c.hints;
    harness_.service()->FailLogin(error);
    EXPECT_EQ(state(), c.after);
    EXPECT_EQ(controller()->HasLoginDetails(), c.details_kept);
    EXPECT_EQ(controller()->should_auto_connect(), c.should_auto_connect);
    EXPECT_EQ(controller()->login_connect_timeout_step(), c.step);
    EXPECT_EQ(Pending(MSG_LOGIN), c.scheduled == MSG_LOGIN);
    EXPECT_EQ(Pending(MSG_AUTO_CONNECT), c.scheduled == MSG_AUTO_CONNECT);
    const auto errors = harness_.EventsNamed("report_login_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().payload["msg"], "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}");
    if (c.scheduled) {
      harness_.set_active_networks(1);
      harness_.Advance(c.delay_s * 1000 - 1);
      EXPECT_TRUE(Pending(c.scheduled));
      harness_.Advance(1);
      EXPECT_FALSE(Pending(c.scheduled));
      EXPECT_EQ(state(), c.scheduled == MSG_LOGIN ? LOGGING_IN : AUTO_CONNECTING);
    }
    // Back to a clean start for the next case.
    if (state() == LOGGING_IN) harness_.service()->FailLogin(error);
    harness_.Post(MSG_LOGOUT, new ValueMessageData(false));
    for (int i = 0; i < 3 && state() != LOGGED_OUT; ++i) harness_.Advance(500);
    harness_.RunPending();
    ASSERT_EQ(state(), LOGGED_OUT);
    harness_.Advance(2000);
  }
}

// A failed server hands over to the next ranked one without raising the
// retry step; with none left (or no fallback allowed) the next attempt
// waits for the step's delay.
TEST_F(ConnectRoadTest, CandidateFallback) {
  struct Case {
    const char* name;
    std::vector<std::string> ranked;
    bool by_timeout;  // else by an allocation error
    ErrorBehaviorHints hints;
    const char* next_allocated;  // null: none
    KelvaronState after;
    int32_t step;
    int retry_s;  // 0: no attempt scheduled
  } cases[] = {
      {"error, next server", {"A", "B"}, false, {}, "B", CONNECTING, 0, 0},
      {"error, last server", {"A"}, false, {}, nullptr, LOGGED_IN, 1, 10},
      {"error, extra delay, next server", {"A", "B"}, false, {.extraRetryDelay = true}, "B", CONNECTING, 0, 0},
      {"error, extra delay, last server", {"A"}, false, {.extraRetryDelay = true}, nullptr, LOGGED_IN, 2, 30},
      {"error, no fallback", {"A", "B"}, false, {.noFallback = true}, nullptr, LOGGED_IN, 1, 10},
      {"error, no retry", {"A", "B"}, false, {.noRetry = true}, nullptr, LOGGED_IN, 0, 0},
      {"timeout, next server", {"A", "B"}, true, {}, "B", CONNECTING, 0, 0},
      {"timeout, last server", {"A"}, true, {}, nullptr, LOGGED_IN, 1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.Stop();
    harness_.Start();
    harness_.RunPending();
    harness_.ClearServiceApiCalls();
    LogInAndRank();
    Rank(c.ranked);
    ASSERT_EQ(state(), CONNECTING);
    harness_.ClearServiceApiCalls();
    harness_.TakeEvents();
    if (c.by_timeout) {
      harness_.Advance(20000);
      EXPECT_EQ(ReasonsRecorded(), std::vector<std::string>{"STARTTIMEOUT"});
    } else {
      AllocationError error;
      ParseServerInfo(Server(c.ranked.front()), &error.server);
      error.code = SERVER_ERROR;
      error.message = "{{SERVERREQ.ALLOCATE.ERROR}}";
      error.hints = c.hints;
      harness_.service()->FailAllocation(error);
      harness_.RunPending();
    }
    EXPECT_EQ(state(), c.after);
    EXPECT_EQ(controller()->login_connect_timeout_step(), c.step);
    const std::vector<std::string> calls = harness_.ServiceApiCalls();
    if (c.next_allocated) {
      EXPECT_EQ(CountCalls(calls, std::string("AllocateServer ") + c.next_allocated), 1);
      // Moving on is not an error the user hears of.
      EXPECT_EQ(ConnectErrors("{{SERVERREQ.ALLOCATE.ERROR}}"), 0u);
    } else {
      for (const std::string& call : calls) EXPECT_EQ(call.rfind("AllocateServer", 0), std::string::npos) << call;
    }
    EXPECT_EQ(Pending(MSG_AUTO_CONNECT), c.retry_s != 0);
    if (c.retry_s) {
      harness_.Advance(c.retry_s * 1000 - 1);
      EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "AutoConnect.Run user"), 0);
      harness_.Advance(1);
      EXPECT_EQ(state(), AUTO_CONNECTING);
      EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "AutoConnect.Run user"), 1);
      // The failed request's guard does not fire into the new ranking.
      harness_.Advance(19000);
      EXPECT_EQ(state(), AUTO_CONNECTING);
      EXPECT_EQ(ConnectErrors("{{SERVERREQ.CONNECT.TIMEOUT}}"), c.by_timeout ? 1u : 0u);
    }
  }
}

// Ways out of a session and what follows each.
TEST_F(ConnectRoadTest, DisconnectPaths) {
  LogInAndRank();
  // The user stops the ranking: nothing is recorded, nothing follows.
  harness_.Post(MSG_SERVER_DISCONNECT, new StringMessageData("tired"));
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_FALSE(controller()->should_auto_connect());
  EXPECT_EQ(controller()->auto_connect_mode(), "auto");
  EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "AutoConnect.Cancel 0"), 1);
  EXPECT_TRUE(ReasonsRecorded().empty());
  harness_.Advance(60000);
  EXPECT_EQ(state(), LOGGED_IN);

  // Nothing to disconnect from: one state report.
  harness_.TakeEvents();
  harness_.Post(MSG_DISCONNECT);
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("nothing to disconnect from"));
  EXPECT_EQ(harness_.EventsNamed("report_current_state").size(), 1u);

  // A connect request sets the wish to stay connected again; the user's
  // disconnect while connecting records its reason with the user's text.
  harness_.Post(MSG_SERVER_AUTO_CONNECT, new StringMessageData("user"));
  harness_.Advance(3200);
  harness_.RunPending();
  ASSERT_EQ(state(), AUTO_CONNECTING);
  Rank({"A"});
  ASSERT_EQ(state(), CONNECTING);
  EXPECT_TRUE(controller()->should_auto_connect());
  harness_.Post(MSG_SERVER_DISCONNECT, new StringMessageData("done"));
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_EQ(ReasonsRecorded(), std::vector<std::string>{"USERINITIATED"});
  EXPECT_EQ(harness_.EventsNamed("report_disconnect_reason").back().payload["extendedDisconnectReason"], "done");
  // The guard of the abandoned attempt is gone with it.
  harness_.Advance(20000);
  EXPECT_FALSE(log_.Has("Reached MSG_SESSION_START_TIMEOUT"));

  // A logout ends the session and forgets the account.
  harness_.Post(MSG_LOGOUT, new ValueMessageData(true));
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_OUT);
  EXPECT_FALSE(controller()->HasLoginDetails());
  EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "RunDeferredReports 1"), 1);
}

// User requests are spaced: connects 3200 ms, logins 1200 ms apart.
TEST_F(ConnectRoadTest, UserRequestsAreSpaced) {
  ASSERT_NO_FATAL_FAILURE(RequestConnectWithinTheSpacing());
  harness_.Advance(3199);
  EXPECT_EQ(state(), LOGGED_IN);
  harness_.Advance(1);
  harness_.RunPending();
  EXPECT_EQ(state(), AUTO_CONNECTING);
  EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "AutoConnect.Run us|nyc"), 1);
  EXPECT_EQ(harness_.Document()[keys::kServerSettings][keys::server::kConnectCountry], "us|nyc");

  harness_.Post(MSG_USER_LOGIN, new LoginMessageData("other@example.com", "pw2", false, false, 1));
  harness_.RunPending();
  harness_.Advance(1000);
  harness_.Post(MSG_USER_LOGIN, new LoginMessageData("third@example.com", "pw3", false, false, 1));
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("User login last called 1000ms ago, waiting 200ms"));
}

// A connect request still waiting out that spacing is older than a
// disconnect that follows it: the disconnect drops it.
TEST_F(ConnectRoadTest, ADisconnectDropsAConnectRequestWaitingOutItsSpacing) {
  ASSERT_NO_FATAL_FAILURE(RequestConnectWithinTheSpacing());
  harness_.Post(MSG_SERVER_DISCONNECT);
  harness_.RunPending();
  harness_.Advance(5000);
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_EQ(CountCalls(harness_.ServiceApiCalls(), "AutoConnect.Run us|nyc"), 0);
}

}  // namespace
}  // namespace kelvaron
