#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/controller/kelvaron_reports.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/stringmessagedata.h"
#include "rtc/base64.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ApiEvent;
using testing_harness::ControllerHarness;

Json::Value Parse(const std::string& text) { return testing_util::ParseJsonText(text); }

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() { harness_.Start(); }
  Json::Value Stored() { return harness_.Document()[keys::kAccounting]; }
  void SendUserData(const Json::Value& data) {
    harness_.PostFromApi(MSG_SET_ACCOUNTING_DATA, new JsonMessageData(data));
    harness_.RunPending();
  }

  testing_support::LogCapture log_;
  ControllerHarness harness_;
};

TEST_F(AccountTest, UserDataBecomesTheAccountRecord) {
  const Json::Value login = Parse(R"j({
    "email": "a@example.com", "userid": 77, "hashid": "h1",
    "source": "google (organic)", "campaign": "2024",
    "kelvaron": {"availableBytesThisPeriod": 1000, "usageBytesThisPeriod": 10, "paidTier": 0,
                 "allotments": [{"entryId": 5, "allocationId": "a5", "referenceId": "X"},
                                {"entryId": 9, "allocationId": "a9", "referenceId": "FREE"},
                                {"entryId": 9, "allocationId": "a9b", "referenceId": "Y"}]},
    "licenses": [{"type": "other", "subscription": {"active": 1, "productName": "no"}},
                 {"type": "Kelvaron Pro", "subscription": {"active": 1, "productName": "Pro", "cancelable": 1}}],
    "teamMemberships": [{"teamId": "t1", "subscriptionInfo": {"active": 1}},
                        {"teamId": "t2", "subscriptionInfo": {"active": 0}}]})j");
  SendUserData(login);
  const Json::Value record = Stored();
  EXPECT_EQ(record["accver"], 2);
  EXPECT_EQ(record["email"], "a@example.com");
  EXPECT_EQ(record["userId"], 77);
  EXPECT_EQ(record["bytesAvail"], 1000);
  // Of equal entry ids the later in the list wins.
  EXPECT_EQ(record["allotmentId"], 9);
  EXPECT_EQ(record["allotmentType"], "a9b");
  EXPECT_EQ(record["isTrial"], false);  // a free allotment
  EXPECT_EQ(record["isPaying"], false);
  EXPECT_EQ(record["productName"], "Pro");
  EXPECT_EQ(record["subRenews"], true);
  EXPECT_EQ(record["teams"], Parse(R"(["t1"])"));
  EXPECT_EQ(record["isTeam"], true);
  EXPECT_EQ(record["source"], "google");
  EXPECT_EQ(record["campaign"], "2024");
  EXPECT_EQ(record["premiumFeatures"]["connectMethod"]["value"], "closest");
  EXPECT_FALSE(log_.Has("a@example.com"));

  // The record sent back as user data stays as it is.
  SendUserData(record);
  Json::Value again = Stored();
  EXPECT_EQ(again, record);
}

TEST_F(AccountTest, ReferrerTexts) {
  struct Case {
    const char* text;
    bool campaign;
    const char* expected;
  } cases[] = {
      {"12345", false, ""},         {"12345", true, "12345"},
      {"word (remark)", false, "word"}, {"a", false, ""},
      {"x[1]", true, "x"},           {"ok", false, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kelvaron::SanitizeReferrerValue(c.text, c.campaign), c.expected) << c.text;
  }
  EXPECT_EQ(Kelvaron::SanitizeReferrerValue(std::string(48, 'a'), false), std::string(48, 'a'));
  EXPECT_EQ(Kelvaron::SanitizeReferrerValue(std::string(49, 'a'), false), "");
}

TEST_F(AccountTest, UsageNotices) {
  struct Case {
    int64_t avail;
    int64_t used;
    bool team;
    const char* nag;
  } cases[] = {
      {1000, 600, false, "usage50"}, {1000, 760, false, "usage75"}, {1000, 995, false, "usage100"},
      {1000, 500, false, ""},        {0, 0, false, "expired"},      {-1, 5000, false, ""},
      {1000, 995, true, ""},
  };
  for (const Case& c : cases) {
    Json::Value record(Json::objectValue);
    record["accver"] = 2;
    record["email"] = "a@example.com";
    record["bytesAvail"] = Json::Int64(c.avail);
    record["bytesUsed"] = Json::Int64(c.used);
    record["isTeam"] = c.team;
    harness_.controller()->UpdateAccountingData(record, false, true);
    EXPECT_EQ(harness_.controller()->nag_message_name(), c.nag) << c.avail << "/" << c.used;
    std::vector<ApiEvent> nags = harness_.EventsNamed("report_nag");
    ASSERT_FALSE(nags.empty());
    EXPECT_EQ(nags.back().payload["type"], c.nag);
    harness_.TakeEvents();
    harness_.Advance(2100);  // past the writer's repeat guard
  }

  // Handled by the user: the empty notice goes out and the same level is
  // not raised again; a new level is.
  Json::Value record = Parse(R"({"accver":2,"email":"a@example.com","bytesAvail":1000,"bytesUsed":600})");
  harness_.controller()->UpdateAccountingData(record, false, false);
  harness_.PostFromApi(MSG_HANDLE_NAG, new StringMessageData("usage50"));
  harness_.RunPending();
  EXPECT_EQ(harness_.controller()->nag_message_name(), "#usage50");
  harness_.TakeEvents();
  harness_.controller()->UpdateAccountingData(record, false, false);
  EXPECT_TRUE(harness_.EventsNamed("report_nag").empty());
  record["bytesUsed"] = 800;
  harness_.controller()->UpdateAccountingData(record, false, false);
  EXPECT_EQ(harness_.controller()->nag_message_name(), "usage75");

  // A paid tier dropping to 0 expires the account, unless the e-mail
  // changed with it.
  record = Parse(R"({"accver":2,"email":"a@example.com","payTier":2})");
  harness_.controller()->UpdateAccountingData(record, false, false);
  record["payTier"] = 0;
  harness_.controller()->UpdateAccountingData(record, false, false);
  EXPECT_EQ(harness_.controller()->nag_message_name(), "expired");
  record = Parse(R"({"accver":2,"email":"a@example.com","payTier":2})");
  harness_.controller()->UpdateAccountingData(record, false, false);
  record = Parse(R"({"accver":2,"email":"b@example.com","payTier":0})");
  harness_.controller()->UpdateAccountingData(record, false, false);
  EXPECT_EQ(harness_.controller()->nag_message_name(), "");
}

TEST_F(AccountTest, AccountingReportCarriesTokenTimesNotTokens) {
  SendUserData(Parse(R"({"email":"a@example.com","kelvaron":{"availableBytesThisPeriod":0}})"));
  // Claims in the URL-safe alphabet without padding, as issuers write them.
  std::string claims = rtc::Base64::Encode(R"({"iat":100,"exp":200,"sub":"??>"})");
  for (char& c : claims) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!claims.empty() && claims.back() == '=') claims.pop_back();
  const std::string token = "eyJhbGciOiJIUzI1NiJ9." + claims + ".c2lnbmF0dXJl";
  ASSERT_TRUE(harness_.controller()->StoreOauthTokens(token, std::string()));
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_REQUEST_ACCOUNTING_DATA, new ValueMessageData(false));
  harness_.RunPending();
  std::vector<ApiEvent> reports = harness_.EventsNamed("report_accounting_data");
  ASSERT_FALSE(reports.empty());
  const Json::Value& r = reports.back().payload;
  EXPECT_EQ(r["authMethod"], "oauth");
  EXPECT_EQ(r["iatSession"], 100);
  EXPECT_EQ(r["expSession"], 200);
  EXPECT_EQ(r["account_action"], "retry");
  Json::StreamWriterBuilder writer;
  EXPECT_EQ(Json::writeString(writer, r).find(claims), std::string::npos);
  // The account data report also sends the referrer and usage data.
  EXPECT_FALSE(harness_.EventsNamed("report_referrer_data").empty());
  EXPECT_FALSE(harness_.EventsNamed("report_request_post_data").empty());
}

TEST_F(AccountTest, DismissedNoticesAndLikes) {
  harness_.PostFromApi(MSG_SET_USER_MESSAGEHANDLED, new StringMessageData("m1"));
  harness_.RunPending();
  EXPECT_TRUE(Stored().isNull());  // nothing to note it in
  SendUserData(Parse(R"({"email":"a@example.com"})"));
  for (const char* id : {"m1", "m2", "m1"}) {
    harness_.PostFromApi(MSG_SET_USER_MESSAGEHANDLED, new StringMessageData(id));
  }
  harness_.PostFromApi(MSG_FACEBOOK_LIKED);
  harness_.RunPending();
  EXPECT_EQ(Stored()["suppressedUserMessageIds"], Parse(R"(["m1","m2"])"));
  EXPECT_EQ(Stored()["facebookLiked"], true);
  // A later update keeps the dismissals.
  SendUserData(Parse(R"({"email":"a@example.com"})"));
  EXPECT_EQ(Stored()["suppressedUserMessageIds"], Parse(R"(["m1","m2"])"));
}

// An account deletion asked for over the local API goes to the service
// once logged in, and only then; a shared like is always reported.
TEST_F(AccountTest, AccountDeletionReachesTheServiceOnlyWhenLoggedIn) {
  auto count = [this](const std::string& call) {
    int n = 0;
    for (const std::string& c : harness_.ServiceApiCalls()) n += c == call;
    return n;
  };
  harness_.PostFromApi(MSG_REQUEST_ACCOUNT_DELETION);
  harness_.PostFromApi(MSG_SET_SHARE_FACEBOOKLIKE);
  harness_.RunPending();
  EXPECT_EQ(count("AccountDelete"), 0);
  EXPECT_EQ(count("SendShareFacebookLike"), 1);

  harness_.Post(MSG_LOGIN, new LoginMessageData("user@example.com", "secret", false, false, 1));
  harness_.RunPending();
  Json::Value directory(Json::arrayValue);
  directory.append(testing_harness::DirectoryServer("A"));
  harness_.service()->AnswerDirectory(directory);
  harness_.RunPending();
  ASSERT_GE(harness_.controller()->state(), LOGGED_IN);
  harness_.PostFromApi(MSG_REQUEST_ACCOUNT_DELETION);
  harness_.RunPending();
  EXPECT_EQ(count("AccountDelete"), 1);
  EXPECT_FALSE(log_.Has("Got an unknown message type!"));
}

}  // namespace
}  // namespace kelvaron
