#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/serviceapi/serverrequest.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settingskeys.h"
#include "base/stringmessagedata.h"
#include "base/systemdata.h"
#include "platform/fake_systeminfo.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ControllerHarness;

int CountCalls(const std::vector<std::string>& calls, const std::string& call) {
  int count = 0;
  for (const std::string& c : calls) count += c == call;
  return count;
}

// A user with one network up whose service has sent its feature flags; the
// machine is no virtual machine unless a test says so.
class LoginsTest : public ::testing::Test {
 protected:
  LoginsTest() { ResetSystemDataForTesting(); }
  ~LoginsTest() override { ResetSystemDataForTesting(); }

  void Start(Json::Value document = Json::Value(Json::objectValue)) {
    document[keys::kServerSettings][keys::server::kConnectToBestMethod] = "user";
    document[keys::kAllowConnect] = true;
    if (!document.isMember(keys::kFeatureFlags)) document[keys::kFeatureFlags]["speedtest"] = true;
    harness_.WriteSettingsFile(document);
    harness_.set_active_networks(1);
    harness_.Start();
    harness_.RunPending();
    uuid_ = controller()->GetDeviceUuid();
    ASSERT_FALSE(uuid_.empty());
  }

  Kelvaron* controller() { return harness_.controller(); }
  KelvaronState state() { return controller()->state(); }
  std::vector<std::string> Calls() { return harness_.ServiceApiCalls(); }
  bool Has(const std::string& call) { return CountCalls(Calls(), call) > 0; }

  // A user-name-and-password session, logged in.
  void LogIn(const std::string& user = "user@example.com") {
    harness_.Post(MSG_LOGIN, new LoginMessageData(user, "secret", false, false, 1));
    harness_.RunPending();
    harness_.service()->AnswerDirectory(Json::Value(Json::arrayValue));
    harness_.RunPending();
    ASSERT_EQ(state(), LOGGED_IN);
  }

  Json::Value LastEvent(const std::string& name) {
    const auto events = harness_.EventsNamed(name);
    return events.empty() ? Json::Value() : events.back().payload;
  }

  platform::FakeSystemInfo system_;
  platform::ScopedDefaultSystemInfo scoped_system_{&system_};
  testing_support::LogCapture log_;
  ControllerHarness harness_;
  std::string uuid_;
};

// Check, create and link go to the service client; without a network each
// is answered at once with the create report, which is what clients wait
// for whichever request they sent.
TEST_F(LoginsTest, AccountRequestsReachTheServiceOrFailWithoutNetworks) {
  Start();
  struct Case {
    uint32_t id;
    bool create;
    std::string call;
  };
  const std::vector<Case> cases = {
      {MSG_ACCOUNT_CHECK, false, "AccountCheck a@example.com 0"},
      {MSG_ACCOUNT_CREATE, false, "AccountCreate a@example.com pw 0"},
      {MSG_ACCOUNT_LINK, true, "AccountLink a@example.com pw 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    harness_.ClearServiceApiCalls();
    harness_.TakeEvents();
    harness_.set_active_networks(1);
    harness_.PostFromApi(c.id, new AccountRequestMessageData("a@example.com", "pw", "", c.create));
    harness_.RunPending();
    EXPECT_TRUE(Has(c.call));

    harness_.set_active_networks(0);
    harness_.PostFromApi(c.id, new AccountRequestMessageData("a@example.com", "pw", "", c.create));
    harness_.RunPending();
    EXPECT_EQ(CountCalls(Calls(), c.call), 1);
    const Json::Value report = LastEvent("report_account_create_result");
    EXPECT_EQ(report["type"], NETWORK_ERROR);
    EXPECT_EQ(report["msg"], localizeString("{{SERVERREQ.CONNECT.NONETWORKS}}"));
    EXPECT_TRUE(harness_.EventsNamed("report_account_check_result").empty());
  }
}

// The results become reports; a failed one ends a login in progress.
TEST_F(LoginsTest, AccountResultsAreReportedAndEndALoginInProgress) {
  Start();
  harness_.service()->SignalAccountCheckResult(3, "{{SERVERREQ.ACCTCHECK.READY}}", "login");
  harness_.RunPending();
  const Json::Value check = LastEvent("report_account_check_result");
  EXPECT_EQ(check["type"], 3);
  EXPECT_EQ(check["createType"], "login");

  harness_.Post(MSG_LOGIN, new LoginMessageData("user@example.com", "secret", false, false, 1));
  harness_.RunPending();
  ASSERT_EQ(state(), LOGGING_IN);
  harness_.service()->SignalAccountCreateResult(0, "", "");
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGING_IN);
  harness_.service()->SignalAccountCreateResult(2, "taken", "");
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_OUT);
  EXPECT_EQ(LastEvent("report_account_create_result")["msg"], "taken");
}

// "login_auto" arms nothing by itself; once allowed it runs the user login
// down to the account check of the device's identifier.
TEST_F(LoginsTest, AutomaticAccountLogin) {
  Start();
  const auto login_auto = [&] {
    harness_.PostFromApi(MSG_USER_LOGIN_AUTO, new LoginMessageData("", "", true, false, 1));
    harness_.RunPending();
  };
  login_auto();
  EXPECT_FALSE(Has("AccountCheck " + uuid_ + " 1"));
  EXPECT_EQ(state(), LOGGED_OUT);

  harness_.PostFromApi(MSG_ALLOW_AUTO_ACCOUNT, new ValueMessageData(false));
  harness_.RunPending();
  ASSERT_TRUE(controller()->auto_account_armed());
  login_auto();
  harness_.Advance(600);
  EXPECT_EQ(CountCalls(Calls(), "AccountCheck " + uuid_ + " 1"), 1);
  EXPECT_EQ(state(), LOGGING_IN);

  // The service found no way in: back to logged out.
  harness_.service()->SignalAccountCreateResult(2, "{{SERVERREQ.ACCTCREATE.ERROR}}", "");
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_OUT);

  // A name of the automatic domain is never typed in.
  harness_.Advance(1300);
  harness_.PostFromApi(MSG_USER_LOGIN,
                       new LoginMessageData("x" + std::string(ServerRequest::kAutoAccountDomainSuffix), "pw", false,
                                            false, 1));
  harness_.RunPending();
  EXPECT_EQ(LastEvent("report_login_error")["msg"], localizeString("{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}"));

  // The identifier made known again: an armed account without stored
  // details is checked.
  ASSERT_EQ(state(), LOGGED_OUT);
  const int checks = CountCalls(Calls(), "AccountCheck " + uuid_ + " 1");
  harness_.Post(MSG_SET_UUID);
  harness_.RunPending();
  EXPECT_EQ(CountCalls(Calls(), "AccountCheck " + uuid_ + " 1"), checks + 1);
}

struct GateCase {
  const char* name;
  Json::Value flags;
  bool virtual_machine;
  bool region_restricted;
  bool armed;
  bool checked;
  bool reported;
};

Json::Value Flags(const char* member, bool value) {
  Json::Value flags(Json::objectValue);
  flags[member] = value;
  return flags;
}

class AutoAccountGateTest : public LoginsTest, public ::testing::WithParamInterface<GateCase> {};

// What keeps the automatic account from being checked: flags not yet
// fetched wait silently; a refusal by the service or a virtual machine is
// reported; a restricted region never arms it.
TEST_P(AutoAccountGateTest, LoginAuto) {
  const GateCase& c = GetParam();
  system_.hypervisor = c.virtual_machine ? platform::ProbeAnswer::kYes : platform::ProbeAnswer::kNo;
  Json::Value document(Json::objectValue);
  document[keys::kFeatureFlags] = c.flags;
  document[keys::kRegionRestricted] = c.region_restricted;
  Start(document);
  harness_.PostFromApi(MSG_ALLOW_AUTO_ACCOUNT, new ValueMessageData(false));
  harness_.PostFromApi(MSG_USER_LOGIN_AUTO, new LoginMessageData("", "", true, false, 1));
  harness_.RunPending();
  harness_.Advance(600);
  EXPECT_EQ(controller()->auto_account_armed(), c.armed);
  EXPECT_EQ(Has("AccountCheck " + uuid_ + " 1"), c.checked);
  const Json::Value error = LastEvent("report_login_error");
  EXPECT_EQ(!error.isNull(), c.reported);
  if (c.reported) {
    EXPECT_EQ(error["type"], ACCOUNT_ERROR);
    EXPECT_EQ(error["msg"], localizeString("{{SERVERREQ.AUTOACCOUNTNOTAVAILABLE}}"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gates, AutoAccountGateTest,
    ::testing::Values(GateCase{"FlagsNotYetFetched", Json::Value(Json::objectValue), false, false, true, false, false},
                      GateCase{"SwitchedOff", Flags("disableAutoaccount", true), false, false, true, false, true},
                      GateCase{"SwitchedOn", Flags("disableAutoaccount", false), false, false, true, true, false},
                      GateCase{"VirtualMachine", Flags("other", true), true, false, true, false, true},
                      GateCase{"RegionRestricted", Flags("other", true), false, true, false, false, false}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// A credential error on the device's own account checks it again.
TEST_F(LoginsTest, CredentialErrorOnTheAutomaticAccountChecksAgain) {
  Json::Value document(Json::objectValue);
  document[keys::kAccounting]["isAutoAccount"] = true;
  document[keys::kAccounting]["email"] = "windows.d@auto.kelvaron.net";
  Start(document);
  harness_.PostFromApi(MSG_ALLOW_AUTO_ACCOUNT, new ValueMessageData(false));
  harness_.RunPending();
  LoginErrorRecord error;
  error.type = CREDENTIAL_ERROR;
  error.user = "someone-else@example.com";
  harness_.service()->FailLogin(error);
  harness_.RunPending();
  EXPECT_FALSE(harness_.main_thread()->HasPendingMessage(controller(), MSG_AUTO_ACCOUNT_RETRY));
  error.user = "windows.d@auto.kelvaron.net";
  harness_.service()->FailLogin(error);
  harness_.RunPending();
  EXPECT_TRUE(harness_.main_thread()->HasPendingMessage(controller(), MSG_AUTO_ACCOUNT_RETRY));
  harness_.ClearServiceApiCalls();
  harness_.Advance(1000);
  EXPECT_TRUE(Has("AccountCheck " + uuid_ + " 1"));
}

// Local only: no service contact, the name stored for the next start; a
// second request only reports; over a session it logs out first.
TEST_F(LoginsTest, LocalOnlyLogin) {
  Start();
  LogIn();
  harness_.ClearServiceApiCalls();
  harness_.PostFromApi(MSG_USER_LOGIN_LOCAL_ONLY);
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_OUT);
  EXPECT_TRUE(Has("ClearCredentials"));
  EXPECT_EQ(controller()->GetValue(keys::secure_storage::kPassword), "");
  harness_.Advance(500);
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_TRUE(controller()->local_only());
  EXPECT_EQ(controller()->GetValue(keys::secure_storage::kUsername), Kelvaron::kLocalOnlyAccountName);
  EXPECT_TRUE(Has(std::string("SetEmail ") + Kelvaron::kLocalOnlyAccountName));
  EXPECT_EQ(CountCalls(Calls(), "RequestDirectoryList 1"), 0);

  const size_t states = harness_.EventsNamed("report_current_state").size();
  harness_.PostFromApi(MSG_USER_LOGIN_LOCAL_ONLY);
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_EQ(harness_.EventsNamed("report_current_state").size(), states + 1);
  EXPECT_FALSE(harness_.main_thread()->HasPendingMessage(controller(), MSG_LOGIN_LOCAL_ONLY));
}

// A code is asked for at once unless a token session must end first.
TEST_F(LoginsTest, ActivationCodeRequests) {
  Start();
  harness_.PostFromApi(MSG_REQUEST_ACTIVATION_CODE, new StringMessageData(""));
  harness_.RunPending();
  EXPECT_EQ(CountCalls(Calls(), "RequestActivationCode " + uuid_), 1);

  // A password session stays.
  LogIn();
  harness_.PostFromApi(MSG_REQUEST_ACTIVATION_CODE, new StringMessageData(""));
  harness_.RunPending();
  EXPECT_EQ(CountCalls(Calls(), "RequestActivationCode " + uuid_), 2);
  EXPECT_EQ(state(), LOGGED_IN);

  // A token session is logged out, then the code requested.
  harness_.Advance(1300);
  harness_.PostFromApi(MSG_USER_LOGIN, new LoginMessageData("refresh-1", "token-1", false, true, 1));
  harness_.RunPending();
  harness_.Advance(600);
  ASSERT_EQ(state(), LOGGING_IN);
  harness_.service()->AnswerDirectory(Json::Value(Json::arrayValue));
  harness_.RunPending();
  ASSERT_EQ(state(), LOGGED_IN);
  ASSERT_EQ(controller()->GetValue(controller()->GetOauthTokenKey()), "token-1");
  harness_.PostFromApi(MSG_REQUEST_ACTIVATION_CODE, new StringMessageData(""));
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_OUT);
  EXPECT_EQ(controller()->GetValue(controller()->GetOauthTokenKey()), "");
  harness_.Advance(500);
  EXPECT_EQ(CountCalls(Calls(), "RequestActivationCode " + uuid_), 3);

  ActivationCodeResult result;
  result.code = "ABC123";
  result.url = "https://example.com/activate";
  harness_.service()->SignalActivationCode(result);
  const Json::Value report = LastEvent("report_activation_code");
  EXPECT_EQ(report["type"], 0);
  EXPECT_EQ(report["activation_code"], "ABC123");
  EXPECT_EQ(report["activation_url"], "https://example.com/activate");
}

// A new login token replaces the stored one and keeps the refresh token;
// without a token session the request is a token login.
TEST_F(LoginsTest, UpdateOauth) {
  Start();
  harness_.PostFromApi(MSG_UPDATE_OAUTH, new LoginMessageData("", "token-0", false, true, 0));
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGING_IN);
  EXPECT_TRUE(Has("SetToken token-0"));
  harness_.service()->AnswerDirectory(Json::Value(Json::arrayValue));
  harness_.RunPending();
  ASSERT_EQ(state(), LOGGED_IN);
  ASSERT_TRUE(controller()->SetValue(controller()->GetOauthRefreshTokenKey(), "refresh-0"));

  harness_.service()->set_has_token(true);
  harness_.PostFromApi(MSG_UPDATE_OAUTH, new LoginMessageData("", "token-1", false, true, 0));
  harness_.RunPending();
  EXPECT_EQ(state(), LOGGED_IN);
  EXPECT_EQ(controller()->GetValue(controller()->GetOauthTokenKey()), "token-1");
  EXPECT_EQ(controller()->GetValue(controller()->GetOauthRefreshTokenKey()), "refresh-0");
}

TEST_F(LoginsTest, RequestDirectoryAndLoginParams) {
  Start();
  harness_.PostFromApi(MSG_REQUEST_DIRECTORY, new ValueMessageData(true));
  harness_.RunPending();
  EXPECT_EQ(LastEvent("report_directory"), Json::Value(Json::arrayValue));
  EXPECT_EQ(CountCalls(Calls(), "RequestDirectoryList 1"), 0);

  LogIn();
  harness_.PostFromApi(MSG_REQUEST_DIRECTORY, new ValueMessageData(false));
  harness_.RunPending();
  EXPECT_EQ(CountCalls(Calls(), "RequestDirectoryList 0"), 1);

  harness_.TakeEvents();
  harness_.PostFromApi(MSG_REQUEST_LOGIN_PARAMS);
  harness_.RunPending();
  EXPECT_EQ(LastEvent("report_login_params")["username"], "user@example.com");
}

// Choosing a directory forgets what the old one said; the same choice or a
// full address instead of a host changes nothing but still reports.
TEST_F(LoginsTest, DirectoryChoice) {
  Json::Value document(Json::objectValue);
  document[keys::kRegionRestricted] = true;
  Start(document);
  LogIn();
  harness_.ClearServiceApiCalls();
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_SET_DIRECTORY_DOMAIN, new StringBoolMessageData("dir.example.com", true));
  harness_.RunPending();
  EXPECT_EQ(controller()->GetDirectoryDomain(), "dir.example.com");
  const Json::Value settings = harness_.Document();
  EXPECT_TRUE(settings[keys::kDirectoryCache].isNull());
  EXPECT_TRUE(settings[keys::kFeatureFlags].isNull());
  EXPECT_EQ(settings[keys::kRegionRestricted], false);
  EXPECT_EQ(settings[keys::kDirectoryDomain], "dir.example.com");
  EXPECT_TRUE(Has("ClearCachedDirectory"));
  // The session logs in again, against the new directory.
  EXPECT_EQ(state(), LOGGED_OUT);
  EXPECT_EQ(LastEvent("report_directory_settings")["domain"], "dir.example.com");

  struct Case {
    uint32_t id;
    std::string text;
    std::string domain;
    std::string gateway;
    bool changed;
  };
  const std::vector<Case> cases = {
      {MSG_SET_DIRECTORY_DOMAIN, "dir.example.com", "dir.example.com", "", false},
      {MSG_SET_DIRECTORY_DOMAIN, "https://other.example.com", "dir.example.com", "", false},
      {MSG_SET_DIRECTORY_GATEWAY_URI, "https://gw.example.com/dir", "", "https://gw.example.com/dir", true},
      {MSG_SET_DIRECTORY_DOMAIN, "", "", "https://gw.example.com/dir", false},
      {MSG_SET_DIRECTORY_DOMAIN, "dir.example.com", "dir.example.com", "", true},
      {MSG_SET_DIRECTORY_DOMAIN, "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    harness_.TakeEvents();
    harness_.ClearServiceApiCalls();
    harness_.PostFromApi(c.id, new StringBoolMessageData(c.text, false));
    harness_.RunPending();
    EXPECT_EQ(controller()->GetDirectoryDomain(), c.domain);
    EXPECT_EQ(controller()->GetDirectoryGatewayUri(), c.gateway);
    EXPECT_EQ(Has("ClearCachedDirectory"), c.changed);
    EXPECT_EQ(harness_.EventsNamed("report_current_state").empty(), c.changed);
    const Json::Value report = LastEvent("report_directory_settings");
    EXPECT_EQ(report["domain"], c.domain);
    EXPECT_EQ(report["gatewayUri"], c.gateway);
  }
}

// Links are handled only in stable states; each recognised one ends in the
// messages it stands for.
TEST_F(LoginsTest, UrlSchemeLinks) {
  Start();
  struct Case {
    std::string url;
    std::string email;     // "SetEmail" that follows, "" none
    std::string password;  // "SetPassword"
    std::string token;     // "SetToken"
    std::string domain;    // the directory domain afterwards
  };
  const std::vector<Case> cases = {
      {"kelvaron://open/V2.0/login?username=a%40b.com&password=p+w%2", "a@b.com", "p w?2", "", ""},
      // The name is found anywhere in the query, even inside a longer one.
      {"kelvaron://open/V2.0/login?xusername=first&password=x", "first", "x", "", ""},
      {"kelvaron://user@open:99/V2.0/login?oauth=tok%65n", "", "", "token", ""},
      {"kelvaron://open/V2.0/login?directoryDomain=dir.example.com", "", "", "", "dir.example.com"},
      {"kelvaron://open/V2.0/login/?username=a&password=b", "", "", "", ""},
      {"kelvaron://open/v2.0/login?username=a&password=b", "", "", "", ""},
      {"kelvaron://open/V2.0/login?username=a", "", "", "", ""},
      {"kelvaron:/open/V2.0/login?username=a&password=b", "", "", "", ""},
      {"kelv4ron://open/V2.0/login?username=a&password=b", "", "", "", ""},
      {"kelvaron:///V2.0/login?username=a&password=b", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Back to logged out, without a directory override.
    harness_.Advance(1300);
    harness_.service()->AnswerDirectory(Json::Value(Json::arrayValue));
    harness_.RunPending();
    harness_.Post(MSG_LOGOUT);
    harness_.RunPending();
    harness_.Post(MSG_SET_DIRECTORY_DOMAIN, new StringBoolMessageData("", false));
    harness_.RunPending();
    harness_.ClearServiceApiCalls();
    harness_.PostFromApi(MSG_HANDLE_URL_SCHEME, new StringMessageData(c.url));
    harness_.RunPending();
    harness_.RunPending();
    const auto calls = Calls();
    EXPECT_EQ(CountCalls(calls, "SetEmail " + c.email) > 0, !c.email.empty());
    EXPECT_EQ(CountCalls(calls, "SetPassword " + c.password) > 0, !c.password.empty());
    EXPECT_EQ(CountCalls(calls, "SetToken " + c.token) > 0, !c.token.empty());
    EXPECT_EQ(controller()->GetDirectoryDomain(), c.domain);
  }

  // An activation link checks its code at once.
  harness_.PostFromApi(MSG_HANDLE_URL_SCHEME, new StringMessageData("kelvaron://x/V2.0/activationCheck?activationCode=Q7"));
  harness_.RunPending();
  EXPECT_TRUE(Has("RequestActivationCodeCheck " + uuid_ + " Q7"));

  // A gateway from a link must be reached over HTTPS.
  harness_.PostFromApi(MSG_HANDLE_URL_SCHEME,
                       new StringMessageData("kelvaron://x/V2.0/login?directoryGatewayURI=http://gw.example.com"));
  harness_.RunPending();
  harness_.RunPending();
  EXPECT_EQ(controller()->GetDirectoryGatewayUri(), "");

  // While logging in the link waits for a stable state.
  harness_.Post(MSG_LOGIN, new LoginMessageData("user@example.com", "secret", false, false, 1));
  harness_.RunPending();
  ASSERT_EQ(state(), LOGGING_IN);
  harness_.PostFromApi(MSG_HANDLE_URL_SCHEME, new StringMessageData("kelvaron://x/V2.0/activationCheck?activationCode=Q8"));
  harness_.RunPending();
  EXPECT_FALSE(Has("RequestActivationCodeCheck " + uuid_ + " Q8"));
  harness_.service()->AnswerDirectory(Json::Value(Json::arrayValue));
  harness_.Advance(500);
  EXPECT_TRUE(Has("RequestActivationCodeCheck " + uuid_ + " Q8"));
}

}  // namespace
}  // namespace kelvaron
