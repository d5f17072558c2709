/*
 * Checks the JSON conversion helpers and the record readers and writers built on them, by parsing
 * small report texts, reading them into plain structs and comparing fields or the printed JSON.
 * The conversion tests come first because the readers depend on their rules: mistyped values turn
 * into defaults, and nothing throws. The reader tests then look at what a report does to a record
 * that may already hold data: which fields it replaces, which it leaves, and where lists and texts
 * are cut. Several tests feed one record through a series of reports, so the order of calls inside
 * them matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordstest.h"
#include "sdk/records/records.h"

namespace kelvaronsdk {
namespace {

using testing::Parse;
using testing::Text;

// Builds texts longer than the fields they are meant for; the tests then check the length that is
// left after the cut.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Every conversion of the layer on every kind of value, as the records'
// readers rely on it: none throws, mistyped values give the default.
TEST(JsonConvertTest, ConversionMatrix) {
  // One row gives the expected result of every conversion for a single JSON value. Integers that
  // do not fit keep their low bits: 4294967301 is 2^32 + 5 and reads as 5 in 32 bits. Reals are
  // cut toward zero, and those out of range saturate at 64 bits first, so 1e300 becomes INT64_MAX,
  // whose low 32 bits are all ones, or -1. Texts are not parsed as numbers or flags: "12" gives 0
  // and "true" gives false.
  struct Row {
    const char* value;  // JSON text of the member "v"
    int32_t as_int;
    uint32_t as_uint;
    int64_t as_int64;
    double as_double;
    bool as_bool;
    const char* as_text;
  };
  const Row rows[] = {
      {"null", 0, 0, 0, 0.0, false, ""},
      {"7", 7, 7, 7, 7.0, true, "7"},
      {"-1", -1, 4294967295u, -1, -1.0, true, "-1"},
      {"0", 0, 0, 0, 0.0, false, "0"},
      {"4294967296", 0, 0, 4294967296LL, 4294967296.0, true, "4294967296"},
      {"4294967301", 5, 5, 4294967301LL, 4294967301.0, true, "4294967301"},
      {"18446744073709551615", -1, 4294967295u, -1, 18446744073709551615.0, true, "18446744073709551615"},
      {"2.9", 2, 2, 2, 2.9, true, "2.8999999999999999"},
      {"-2.9", -2, 4294967294u, -2, -2.9, true, "-2.8999999999999999"},
      {"1e300", -1, 4294967295u, INT64_MAX, 1e300, true, "1.0000000000000001e+300"},
      {"3.0", 3, 3, 3, 3.0, true, "3.0"},
      {"true", 1, 1, 1, 1.0, true, "true"},
      {"false", 0, 0, 0, 0.0, false, "false"},
      {"\"12\"", 0, 0, 0, 0.0, false, "12"},
      {"\"true\"", 0, 0, 0, 0.0, false, "true"},
      {"\"\"", 0, 0, 0, 0.0, false, ""},
      {"[1,2]", 0, 0, 0, 0.0, false, ""},
      {"{\"a\":1}", 0, 0, 0, 0.0, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // The value is wrapped in an object and fetched through Member, the same path a field of a
    // report takes. The reference points into doc, so doc has to outlive the checks.
    const Json::Value doc = Parse(std::string("{\"v\":") + row.value + "}");
    const Json::Value& v = Member(doc, "v");
    EXPECT_EQ(ToInt(v), row.as_int);
    EXPECT_EQ(ToUInt(v), row.as_uint);
    EXPECT_EQ(ToInt64(v), row.as_int64);
    EXPECT_DOUBLE_EQ(ToDouble(v), row.as_double);
    // Truth follows the whole value and not its 32-bit form: 4294967296 reads as 0 through ToInt
    // but is still true.
    EXPECT_EQ(ToBool(v), row.as_bool);
    EXPECT_EQ(ToText(v), row.as_text);
  }
}

// Reaching into values of the wrong shape reads null, and iterating a
// scalar yields nothing.
TEST(JsonConvertTest, MembersOfNonObjectsAndElementsOfNonArraysAreNull) {
  for (const char* text : {"5", "\"s\"", "[1]", "null", "true"}) {
    SCOPED_TRACE(text);
    const Json::Value v = Parse(text);
    EXPECT_TRUE(Member(v, "a").isNull());
    EXPECT_FALSE(HasMember(v, "a"));
    // The null that comes from a failed lookup can itself be looked into, so callers may chain
    // lookups without checking each step.
    EXPECT_TRUE(Member(Member(v, "a"), "b").isNull());
  }
  EXPECT_TRUE(Element(Parse("{\"a\":1}"), 0).isNull());
  // An index past the end behaves like a wrong type and reads null.
  EXPECT_TRUE(Element(Parse("[1]"), 1).isNull());
  EXPECT_EQ(ToInt(Element(Parse("[1]"), 0)), 1);
  EXPECT_TRUE(Items(Parse("7")).empty());
  // Items accepts objects as well as arrays and yields an object's values without their keys.
  EXPECT_EQ(Items(Parse("{\"b\":2,\"a\":1}")).size(), 2u);
  // The list holds pointers, which are followed while the temporary parsed value still exists.
  // Code that keeps the list longer must keep the parsed value too. Sorted by key, "a" comes
  // first, so the first value is 1.
  EXPECT_EQ(ToInt(*Items(Parse("{\"b\":2,\"a\":1}"))[0]), 1);  // key order
}

TEST(JsonConvertTest, ParseNeverThrowsOnDeepOrBrokenInput) {
  Json::Value out;
  std::string errors;
  // JsonCpp reports excessive nesting by throwing, so ParseJson has to turn that into a plain
  // false. The depth of 100000 is far beyond what its reader accepts.
  EXPECT_FALSE(ParseJson(std::string(100000, '['), &out, &errors));
  EXPECT_FALSE(ParseJson("[\"report_x\",{", &out, &errors));
  // Comments inside the text are tolerated, so the parser is more lenient here than strict JSON.
  EXPECT_TRUE(ParseJson("[\"a\", // note\n 1]", &out, &errors));
}

TEST(JsonConvertTest, LeadingIntAndTextCut) {
  // Unlike ToInt, this reads a number from the start of a text: leading spaces and a sign are
  // accepted, reading stops at the first character that does not fit, and no digits at all give 0.
  EXPECT_EQ(LeadingInt("12abc"), 12);
  EXPECT_EQ(LeadingInt("abc"), 0);
  EXPECT_EQ(LeadingInt(" -3"), -3);
  EXPECT_EQ(LeadingInt("99999999999999999999"), -1);  // saturates, then low 32 bits
  // Five bytes hold four characters and the terminating zero, so "abcdefgh" is cut to "abcd". The
  // later copy of an empty text must clear the field and not leave the old text standing.
  char field[5];
  CopyText(field, "abcdefgh");
  EXPECT_STREQ(field, "abcd");
  CopyText(field, "");
  EXPECT_STREQ(field, "");
}

// The writer's rules: compact, members in byte order, reals with 17
// significant digits and ".0", UTF-8 raw, control characters escaped.
TEST(JsonConvertTest, WriterFormatting) {
  // The keys are chosen to show the order: "B" is byte 0x42 and sorts before "a" at 0x61, and "a"
  // sorts before the longer "ab".
  Json::Value v(Json::objectValue);
  v["b"] = 1;
  v["B"] = 0.1;
  v["a"] = 1.0;
  v["ab"] = "\xC3\xA9\x01\"\n";
  // The value goes through float on its way, as the mos field does in the statistics records, so
  // the nearest float to 4.4 is what gets printed, with digits that a plain double 4.4 would not
  // show.
  v["mos"] = static_cast<double>(4.4f);
  EXPECT_EQ(WriteJsonText(v),
            "{\"B\":0.10000000000000001,\"a\":1.0,\"ab\":\"\xC3\xA9\\u0001\\\"\\n\",\"b\":1,"
            "\"mos\":4.4000000953674316}");
}

TEST(RecordHeadTest, ErrorTextsAndSetters) {
  // Unassigned codes must get the fallback text, including those right beside assigned ones, such
  // as 14 after 13 and 3583 before 3584. Two codes, 13 and 3842, share one text, so the text
  // cannot be mapped back to a code.
  const struct {
    int32_t code;
    const char* text;
  } rows[] = {{0, "No error"}, {9, "Unknown error"}, {13, "An invalid argument was supplied"},
              {14, "Unknown error"}, {3584, "Result is an async call SDK"},
              {3842, "An invalid argument was supplied"}, {3846, "Synchronous call used from within asynchronous callback. Not supported"},
              {3847, "Unknown error"}, {-1, "Unknown error"}, {3583, "Unknown error"}};
  for (const auto& row : rows) EXPECT_STREQ(KelvaronSDK_errorTypeName(row.code), row.text) << row.code;

  KelvaronSDK_Result head{};
  // The message is cut to 199 characters, whatever length the caller passes.
  setResultError(head, 3841, Repeat('m', 250));
  EXPECT_TRUE(head.error);
  EXPECT_EQ(std::strlen(head.errorMessage), 199u);
  // The head still carries the error from the step before, so this also shows that marking a
  // result as asynchronous clears the flag while putting 3584 into the code.
  setAsyncResult(head);
  EXPECT_FALSE(head.error);
  EXPECT_EQ(head.errorCode, 3584);
  // Code 0 means success even when a message comes with it; the flag follows the code and not the
  // text.
  setResultError(head, 0, "fine");
  EXPECT_FALSE(head.error);
  head = {};
  setResultError(head, 3841, "Timeout");
  // The errorType member is not stored in the head. It is looked up from the code when printing,
  // so 3841 gives the timeout text next to the message the caller supplied.
  EXPECT_EQ(Text(KelvaronSDK_resultErrorToJson(head)),
            R"({"errorCode":3841,"errorMessage":"Timeout","errorType":"Timeout waiting for result"})");
}

TEST(RecordReadersTest, StateAndLogin) {
  // A number outside the known states, such as 9 or -1, becomes 8, which prints as UNKNOWN. A
  // value of the wrong type takes another path: it converts to 0 first and so reads as LOGGED_OUT,
  // as does a payload that is no object.
  const struct {
    const char* payload;
    int32_t state;
    const char* json;
  } rows[] = {{R"({"state":6})", 6, R"({"state":"CONNECTED"})"},
              {R"({"state":9})", 8, R"({"state":"UNKNOWN"})"},
              {R"({"state":-1})", 8, R"({"state":"UNKNOWN"})"},
              {R"({"state":"6"})", 0, R"({"state":"LOGGED_OUT"})"},
              {R"([1,2])", 0, R"({"state":"LOGGED_OUT"})"},
              {R"("x")", 0, R"({"state":"LOGGED_OUT"})"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    KelvaronSDK_StateResult r{};
    // The head is filled with an error beforehand to show which parts of it the reader touches.
    r.result.error = true;
    r.result.errorCode = 3584;
    EXPECT_TRUE(readStateReport("report_current_state", Parse(std::string("[\"report_current_state\",") + row.payload + "]"), &r));
    EXPECT_FALSE(r.result.error);
    EXPECT_EQ(r.result.errorCode, 3584);  // only the flag is cleared
    EXPECT_EQ(r.state, row.state);
    EXPECT_EQ(Text(KelvaronSDK_stateResultToJson(r)), row.json);
  }
  KelvaronSDK_StateResult r{};
  EXPECT_FALSE(readStateReport("report_other", Parse(R"(["report_other",{"state":6}])"), &r));
  EXPECT_TRUE(readLoginReport("report_login_error", Parse(R"(["report_login_error",{"type":3,"msg":"bad"}])"), &r));
  EXPECT_TRUE(r.result.error);
  EXPECT_EQ(r.result.errorCode, 3);
  EXPECT_STREQ(r.result.errorMessage, "bad");
  // The record still holds the error from the report before. A type of 0 must clear it, so a login
  // that succeeds after a failure does not look failed.
  EXPECT_TRUE(readLoginReport("report_login_error", Parse(R"(["report_login_error",{"type":0,"msg":"m"}])"), &r));
  EXPECT_FALSE(r.result.error);
  // A message that did not parse reaches the reader as null.
  EXPECT_TRUE(readLoginReport("report_login_error", Json::Value(), &r));
  // The null message gives type 0, so it reads as a success and not as an error; the reader was
  // chosen by the name passed beside it.
  EXPECT_EQ(r.result.errorCode, 0);
}

TEST(RecordReadersTest, Version) {
  KelvaronSDK_VersionResult r{};
  EXPECT_TRUE(readVersionReport("report_version_data",
                                Parse(R"(["report_version_data",{"maj":70000,"min":"2","bug":3.7,"build":[4]}])"), &r));
  // The parts are 16 bits wide, so 70000 wraps to 70000 - 65536 = 4464. The text "2" and the list
  // [4] are mistyped and read as 0, and 3.7 loses its fraction.
  EXPECT_EQ(r.maj, 4464);
  EXPECT_EQ(r.min, 0);
  EXPECT_EQ(r.bug, 3);
  EXPECT_EQ(r.build, 0);
  // Four different values make a swapped member visible in the printed text.
  r.maj = 1, r.min = 2, r.bug = 3, r.build = 4;
  EXPECT_EQ(Text(KelvaronSDK_versionResultToJson(r)), R"({"bug":3,"build":4,"maj":1,"min":2})");
}

TEST(RecordReadersTest, Server) {
  // The "private" prefix is removed from the country only when the private member is exactly
  // "yes": "privatejp" becomes "jp" in the first row and stays whole in the second. Flags are
  // words here, so "Yes" and the boolean true both count as no. The number may be a JSON number or
  // a text, from which the leading digits are taken: "12abc" gives 12.
  const struct {
    const char* payload;
    const char* country;
    int32_t num;
    bool is_private;
    bool is_premium;
  } rows[] = {
      {R"({"private":"yes","country":"privatejp"})", "jp", 0, true, false},
      {R"({"private":"no","country":"privatejp"})", "privatejp", 0, false, false},
      {R"({"country":"privatejpx"})", "privatejp", 0, false, false},
      {R"({"private":"Yes","country":"us"})", "us", 0, false, false},
      {R"({"num":"12abc","premium":"no"})", "", 12, false, false},
      {R"({"num":"abc","premium":true})", "", 0, false, false},
      {R"({"num":5,"premium":"yes"})", "", 5, false, true},
      {R"({"num":{"x":1},"country":{"a":"b"}})", "", 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    KelvaronSDK_Server s{};
    readServer(Parse(row.payload), &s);
    EXPECT_STREQ(s.country, row.country);
    EXPECT_EQ(s.num, row.num);
    EXPECT_EQ(s.isPrivate, row.is_private);
    EXPECT_EQ(s.isPremium, row.is_premium);
  }
}

// Each fixed array of the records against more items than it holds, and
// each text against more bytes than its field: nothing is written past the
// array, the count stops at the capacity.
TEST(RecordReadersTest, CapacitiesAndTextWidths) {
  // Each item starts with its own index, so the beginning of a stored text tells which item landed
  // in a slot even after the rest was cut.
  auto list = [](int n, size_t width) {
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < n; ++i) a.append(std::to_string(i) + Repeat('x', width));
    return a;
  };
  {
    Json::Value p(Json::objectValue);
    p["publicIP"] = list(15, 60);
    p["dnsIP"] = list(5, 60);
    p["city"] = Repeat('c', 40);
    p["dc"] = Repeat('d', 40);
    p["displayName"] = Repeat('n', 100);
    p["country"] = Repeat('k', 40);
    KelvaronSDK_Server s{};
    readServer(p, &s);
    // 15 addresses are offered for 12 slots and 5 for 3, and the counts must stop at the slots.
    // Code that walks these arrays relies on the counts alone.
    EXPECT_EQ(s.publicIPCount, 12);
    EXPECT_EQ(s.dnsIPCount, 3);
    EXPECT_EQ(std::strlen(s.publicIP[11]), 45u);
    // Slot 11 must begin with "11", which shows that the first twelve items were kept in order and
    // the surplus came off the end.
    EXPECT_EQ(std::strncmp(s.publicIP[11], "11xxx", 5), 0);
    EXPECT_EQ(std::strlen(s.country), 9u);
    EXPECT_EQ(std::strlen(s.city), 19u);
    EXPECT_EQ(std::strlen(s.dataCenter), 19u);
    EXPECT_EQ(std::strlen(s.displayName), 64u);
  }
  {
    Json::Value m(Json::arrayValue);
    m.append("report_privacy_settings");
    // An empty object goes in as the payload, and its members are then added through index 1.
    // Index 0 must hold the name, as in a real report.
    m.append(Json::objectValue);
    m[1]["dns_addresses"] = list(4, 150);
    KelvaronSDK_PrivacySettingsResult r{};
    readPrivacySettingsReport("report_privacy_settings", m, &r);
    EXPECT_EQ(r.dnsAddressCount, 3);
    EXPECT_EQ(std::strlen(r.dnsAddresses[2]), 99u);
  }
  {
    Json::Value m(Json::arrayValue);
    m.append("report_captive_networks");
    m.append(Json::objectValue);
    m[1]["networks"] = list(300, 120);
    // The record holds 275 names by value, so it lives on the heap and not on the stack.
    auto r = std::make_unique<KelvaronSDK_CaptivePortalCheckResult>();
    readCaptivePortalCheckReport("report_captive_networks", m, r.get());
    EXPECT_EQ(r->networkCount, 275u);
    EXPECT_EQ(std::strlen(r->networks[274]), 99u);
    // This record prints as a bare array and not as an object, so the size of the parsed text is
    // the number of networks.
    EXPECT_EQ(Parse(Text(KelvaronSDK_captivePortalCheckResultToJson(*r))).size(), 275u);
  }
  {
    KelvaronSDK_ActivationCodeResult r{};
    readActivationCodeReport(
        "report_activation_code",
        Parse("[\"report_activation_code\",{\"type\":0,\"activation_code\":\"ABCDEFGH\",\"activation_url\":\"" +
              Repeat('u', 300) + "\"}]"),
        &r);
    // The code field keeps six characters, so "ABCDEFGH" becomes "ABCDEF" without the reader
    // reporting an error.
    EXPECT_STREQ(r.activationCode, "ABCDEF");
    EXPECT_EQ(std::strlen(r.activationUrl), 255u);
  }
  {
    KelvaronSDK_AccountingResult r{};
    readAccountingReport("report_accounting_data",
                         Parse("[\"report_accounting_data\",{\"email\":\"" + Repeat('e', 300) + "\"}]"), &r);
    EXPECT_EQ(std::strlen(r.email), 249u);
  }
  {
    KelvaronSDK_DirectorySettingsResult r{};
    readDirectorySettingsReport("report_directory_settings",
                                Parse("[\"report_directory_settings\",{\"domain\":\"" + Repeat('d', 150) +
                                      "\",\"gatewayUri\":\"" + Repeat('g', 150) + "\"}]"),
                                &r);
    EXPECT_EQ(std::strlen(r.domain), 99u);
    EXPECT_EQ(std::strlen(r.gatewayUri), 99u);
    // An empty record still prints all of its members, with empty texts and false, so readers of
    // the JSON can count on the keys being there.
    EXPECT_EQ(Text(KelvaronSDK_directorySettingsResultToJson({})), R"({"domain":"","enableEsni":false,"gatewayUri":""})");
  }
  {
    KelvaronSDK_CaptivePortalLoginResult r{};
    readCaptivePortalLoginReport("report_cplogin_network",
                                 Parse("[\"report_cplogin_network\",{\"network\":\"" + Repeat('n', 150) + "\"}]"), &r);
    EXPECT_EQ(std::strlen(r.adapterID), 99u);
  }
  {
    KelvaronSDK_DisconnectEventResult r{};
    readDisconnectEventReport(
        "report_disconnect_reason",
        Parse("[\"report_disconnect_reason\",{\"extendedDisconnectReason\":\"" + Repeat('r', 300) + "\"}]"), &r);
    EXPECT_EQ(std::strlen(r.extendedDisconnectReason), 255u);
  }
  {
    KelvaronSDK_LogReportResult r{};
    // The type of 0 matters: with an error type the ticket is not read at all, as the log test
    // further down shows, and the width check would see an empty field.
    readLogReportReport("report_log_result",
                        Parse("[\"report_log_result\",{\"type\":0,\"ticket_id\":\"" + Repeat('t', 40) + "\"}]"), &r);
    EXPECT_EQ(std::strlen(r.ticketId), 31u);
  }
  {
    KelvaronSDK_SystemDataResult r{};
    readSystemDataReport("report_system_data",
                         Parse("[\"report_system_data\",{\"uuid\":\"" + Repeat('u', 50) + "\",\"vendor\":\"" +
                               Repeat('v', 150) + "\",\"model\":\"" + Repeat('m', 150) + "\"}]"),
                         &r);
    // 36 characters are exactly the usual written form of a UUID with its hyphens, so a normal one
    // fits without being cut.
    EXPECT_EQ(std::strlen(r.uuid), 36u);
    EXPECT_EQ(std::strlen(r.vendor), 99u);
    EXPECT_EQ(std::strlen(r.model), 99u);
  }
}

TEST(RecordReadersTest, ConnectGathersTheServerThenCompletes) {
  KelvaronSDK_ConnectResult r{};
  // False here does not mean failure. The server's data has been stored, but the connect is not
  // finished, so the caller must go on with the same record. The addresses may come as an object
  // as well as an array, and "num" as a text.
  EXPECT_FALSE(readConnectReport("report_connected_server",
                                 Parse(R"(["report_connected_server",{"country":"us","city":"nyc","num":"3",
                                   "publicIP":["198.51.100.7"],"dnsIP":{"a":"203.0.113.1"},"displayName":"N"}])"),
                                 &r));
  // State 6 completes the connect. This report carries nothing about the server, so the JSON below
  // shows that the data from the earlier report is still in the record.
  EXPECT_TRUE(readConnectReport("report_current_state", Parse(R"(["report_current_state",{"state":6}])"), &r));
  EXPECT_FALSE(r.result.error);
  EXPECT_EQ(Text(KelvaronSDK_connectResultToJson(r)),
            R"({"city":"nyc","country":"us","dataCenter":"","dnsIP":["203.0.113.1"],"isPremium":false,)"
            R"("isPrivate":false,"isSelfHosted":false,"num":3,"publicIP":["198.51.100.7"],)"
            R"("residentialProxy":false,"torrentAllowed":false})");
  // An error report also completes the connect, so both outcomes return true and the caller has to
  // look at the error flag to tell them apart.
  EXPECT_TRUE(readConnectReport("report_connect_error", Parse(R"(["report_connect_error",{"type":2,"msg":"no"}])"), &r));
  EXPECT_TRUE(r.result.error);
  EXPECT_EQ(r.result.errorCode, 2);
  EXPECT_STREQ(r.result.errorMessage, "no");
  // Without any server report the same keys are printed with empty values. In neither text does
  // displayName appear, although the report above set it.
  EXPECT_EQ(Text(KelvaronSDK_connectResultToJson(KelvaronSDK_ConnectResult{})),
            R"({"city":"","country":"","dataCenter":"","dnsIP":[],"isPremium":false,"isPrivate":false,)"
            R"("isSelfHosted":false,"num":0,"publicIP":[],"residentialProxy":false,"torrentAllowed":false})");
}

TEST(RecordReadersTest, ActivationCodeErrorKeepsFields) {
  KelvaronSDK_ActivationCodeResult r{};
  readActivationCodeReport("report_activation_code",
                           Parse(R"(["report_activation_code",{"type":0,"activation_code":"ABC","activation_url":"u"}])"), &r);
  // The second report goes into the same record and carries only an error. It must set the head
  // and leave the code and address from the first report alone.
  readActivationCodeReport("report_activation_code", Parse(R"(["report_activation_code",{"type":4,"msg":"dir"}])"), &r);
  EXPECT_TRUE(r.result.error);
  EXPECT_EQ(r.result.errorCode, 4);
  EXPECT_STREQ(r.result.errorMessage, "dir");
  EXPECT_STREQ(r.activationCode, "ABC");
  // The printed JSON holds the fields only. Nothing in it tells of the error, so callers must
  // check the head before using it.
  EXPECT_EQ(Text(KelvaronSDK_activationCodeResultToJson(r)), R"({"activationCode":"ABC","activationUrl":"u"})");
}

TEST(RecordReadersTest, Accounting) {
  // 5000000000 needs more than 32 bits and must come through whole. The byte count "7" is a text
  // and reads as 0, while the number 1 is taken as true for isTeam. Words are matched by exact
  // case, so "Activate" gives "none", and "soon" is no date and leaves the field empty.
  const struct {
    const char* payload;
    const char* json;
  } rows[] = {
      {R"({"email":"a@b","isAutoAccount":true,"isTeam":1,"bytesAvail":5000000000,"bytesUsed":"7",
          "minutesAvail":60,"minutesUsed":5,"payTier":3,"account_action":"activate",
          "periodEndDate":"2026-12-31","nextPeriodDate":"2027-01-05"})",
       R"({"action":"activate","bytesAvailable":5000000000,"bytesUsed":0,"dataPeriodEnd":"2026-12-31",)"
       R"("email":"a@b","isAutoAccount":true,"isTeam":true,"minutesAvailable":60,"minutesUsed":5,)"
       R"("paymentType":"yearly","subscriptionEndDate":"2027-01-05"})"},
      {R"({"payTier":2,"account_action":"Activate","periodEndDate":"","nextPeriodDate":"soon"})",
       R"({"action":"none","bytesAvailable":0,"bytesUsed":0,"dataPeriodEnd":"","email":"",)"
       R"("isAutoAccount":false,"isTeam":false,"minutesAvailable":0,"minutesUsed":0,)"
       R"("paymentType":"free","subscriptionEndDate":""})"},
      {R"({"payTier":1,"account_action":"activate_or_purchase"})", nullptr},
      {R"({"account_action":"connect_internet"})", nullptr},
      {R"({"account_action":"retry"})", nullptr},
  };
  // These are the expected action codes, matched to the rows by position; a new row needs a new
  // entry at the same index.
  const int actions[] = {3, 0, 4, 2, 1};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].payload);
    KelvaronSDK_AccountingResult r{};
    EXPECT_TRUE(readAccountingReport("report_accounting_data",
                                     Parse(std::string("[\"report_accounting_data\",") + rows[i].payload + "]"), &r));
    EXPECT_EQ(r.action, actions[i]);
    if (rows[i].json) {
      EXPECT_EQ(Text(KelvaronSDK_accountingResultToJson(r)), rows[i].json);
    }
  }
}

TEST(RecordReadersTest, PrivacyDirectoryCaptiveDisconnect) {
  KelvaronSDK_PrivacySettingsResult p{};
  readPrivacySettingsReport(
      "report_privacy_settings",
      Parse(R"(["report_privacy_settings",{"killswitch":true,"dnsleak":true,"ipleak":true,"dns_addresses":[1,"198.51.100.1"],
        "do_not_store_credentials":true,"request_to_disable_doh":true,"api_protection":true,
        "advanced_isp_stats":true,"app_analytics":true,"residential_proxy_enabled":true}])"),
      &p);
  // These two flags are read from the report but do not appear in the printed JSON, so they can
  // only be checked in the record.
  EXPECT_TRUE(p.doNotStoreCredentials && p.apiProtection);
  // The first address was the number 1 in the report and is stored as the text "1", because list
  // items go through the same text conversion as other fields.
  EXPECT_EQ(Text(KelvaronSDK_privacySettingsResultToJson(p)),
            R"({"advancedIspStats":true,"appAnalytics":true,"dnsAddresses":["1","198.51.100.1"],"dnsleak":true,)"
            R"("ipleak":true,"killswitch":true,"requestToDisableDoH":true,"residentialProxyEnabled":true})");
  // A later report without addresses empties the list.
  readPrivacySettingsReport("report_privacy_settings", Parse(R"(["report_privacy_settings",{}])"), &p);
  // The count alone marks the list as empty, so a reader of the record must go by the count and
  // not by what the slots contain.
  EXPECT_EQ(p.dnsAddressCount, 0);
  // The service's own report names the DNS-over-HTTPS flag as it stores it.
  readPrivacySettingsReport("report_privacy_settings",
                            Parse(R"(["report_privacy_settings",{"request_disable_doh":true}])"), &p);
  // Two spellings of the key set the same field: "request_to_disable_doh" in the first report and
  // "request_disable_doh" here.
  EXPECT_TRUE(p.requestToDisableDoH);

  KelvaronSDK_CaptivePortalCheckResult c{};
  readCaptivePortalCheckReport("report_captive_networks", Parse(R"(["report_captive_networks",{}])"), &c);
  // A missing list prints as an empty array and not as null.
  EXPECT_EQ(Text(KelvaronSDK_captivePortalCheckResultToJson(c)), "[]");

  KelvaronSDK_CaptivePortalLoginResult l{};
  readCaptivePortalLoginReport("report_cplogin_network",
                               Parse(R"(["report_cplogin_network",{"enabled":true,"network":"id1"}])"), &l);
  // The report calls the value "network", while the record and its JSON call it adapterID.
  EXPECT_EQ(Text(KelvaronSDK_captivePortalLoginResultToJson(l)), R"({"adapterID":"id1","enabled":true})");

  // Words are matched by exact case: "SLEEP" is 6, but "sleep" falls back to 0. "NONE" is a reason
  // of its own with number 17 and is not the same as the fallback, UNKNOWN.
  const struct {
    const char* word;
    int32_t value;
    const char* json;
  } reasons[] = {
      {"SLEEP", 6, R"({"disconnectReason":"SLEEP","extendedDisconnectReason":null})"},
      {"sleep", 0, R"({"disconnectReason":"UNKNOWN","extendedDisconnectReason":null})"},
      {"NONE", 17, R"({"disconnectReason":"NONE","extendedDisconnectReason":null})"},
      {"UNKNOWN", 0, R"({"disconnectReason":"UNKNOWN","extendedDisconnectReason":null})"},
  };
  for (const auto& row : reasons) {
    KelvaronSDK_DisconnectEventResult d{};
    readDisconnectEventReport("report_disconnect_reason",
                              Parse(std::string(R"(["report_disconnect_reason",{"disconnectReason":")") + row.word +
                                    R"(","sessionEnd":5000000000}])"),
                              &d);
    EXPECT_EQ(d.disconnectReason, row.value) << row.word;
    // The session end is 64 bits wide; in 32 bits 5000000000 would wrap. It is not part of the
    // printed JSON, so it is checked here.
    EXPECT_EQ(d.sessionEnd, 5000000000LL);
    EXPECT_EQ(Text(KelvaronSDK_disconnectEventResultToJson(d)), row.json);
  }
  // The record is filled by hand here. In the rows above an empty extended text printed as null; a
  // text that is set is printed as it stands.
  KelvaronSDK_DisconnectEventResult d{};
  CopyText(d.extendedDisconnectReason, "UPDATE");
  d.disconnectReason = 4;
  EXPECT_EQ(Text(KelvaronSDK_disconnectEventResultToJson(d)),
            R"({"disconnectReason":"UPDATE","extendedDisconnectReason":"UPDATE"})");
}

TEST(RecordReadersTest, LogAndSystemData) {
  KelvaronSDK_LogSettingsResult s{};
  readLogSettingsReport("report_log_settings",
                        Parse(R"(["report_log_settings",{"daemon":{"file_size":10,"files_per_daemon":2,"total_files":9,"log_level":"warn"}}])"),
                        &s);
  EXPECT_EQ(s.daemon.logLevel, 2);
  // The second report goes into the same record with keys left out. The counts that are missing
  // fall back to 0 and do not keep 2 and 9, so the level is the exception in surviving from the
  // first report.
  readLogSettingsReport("report_log_settings",
                        Parse(R"(["report_log_settings",{"daemon":{"file_size":11,"log_level":"warning"}}])"), &s);
  EXPECT_EQ(s.daemon.logLevel, 2);  // an unknown word leaves the level
  EXPECT_EQ(Text(KelvaronSDK_logSettingsResultToJson(s)),
            R"({"daemon":{"fileSize":11,"filesPerDaemon":0,"logLevel":2,"totalFiles":0}})");

  KelvaronSDK_LogReportResult lr{};
  readLogReportReport("report_log_result", Parse(R"(["report_log_result",{"type":5,"msg":"upload failed","ticket_id":"T"}])"), &lr);
  EXPECT_TRUE(lr.result.error);
  EXPECT_EQ(lr.result.errorCode, 5);
  EXPECT_STREQ(lr.result.errorMessage, "upload failed");
  // The report did contain a ticket, but with a type other than 0 only the error is taken, so the
  // field stays as it was.
  EXPECT_STREQ(lr.ticketId, "");
  // Reading a success into the same record clears the error and now takes the ticket.
  readLogReportReport("report_log_result", Parse(R"(["report_log_result",{"type":0,"ticket_id":"T-1"}])"), &lr);
  EXPECT_FALSE(lr.result.error);
  EXPECT_EQ(Text(KelvaronSDK_logReportResultToJson(lr)), R"({"ticketId":"T-1"})");

  // The role column holds raw JSON, quotes included, so that a row can also supply a number.
  // Anything but an exact known word gives "client", both "Router" with its capital and the number
  // 7.
  const struct {
    const char* role;
    const char* word;
  } roles[] = {{"\"router\"", "router"}, {"\"tallwick\"", "tallwick"}, {"\"Router\"", "client"}, {"7", "client"}};
  for (const auto& row : roles) {
    KelvaronSDK_SystemDataResult r{};
    readSystemDataReport("report_system_data",
                         Parse(std::string(R"(["report_system_data",{"uuid":"u","vendor":"V\u00e9","model":"M","role":)") +
                               row.role + "}]"),
                         &r);
    // The vendor arrives as a JSON escape inside a raw string and must leave as the two UTF-8
    // bytes C3 A9, not as an escape again.
    EXPECT_EQ(Text(KelvaronSDK_systemDataResultToJson(r)),
              std::string(R"({"model":"M","role":")") + row.word + "\",\"uuid\":\"u\",\"vendor\":\"V\xC3\xA9\"}");
  }
}

// The name functions are called with plain integers, so they must return a text for any value and
// not index a table unchecked. The checks sit on both sides of a table's end where they can: 17 is
// "NONE" and 18 falls back, 9 is "ignorelast" and 10 is "unknown". The fallback differs from
// function to function, and for some it is an ordinary value: priority 5 gives "always", the same
// as 0.
TEST(NamesTest, FallbacksForNegativeAndOutOfRange) {
  EXPECT_STREQ(KelvaronSDK_stateName(8), "UNKNOWN");
  EXPECT_STREQ(KelvaronSDK_stateName(-1), "UNKNOWN");
  EXPECT_STREQ(KelvaronSDK_connectionPriorityName(0), "always");
  EXPECT_STREQ(KelvaronSDK_connectionPriorityName(5), "always");
  EXPECT_STREQ(KelvaronSDK_disconnectReasonName(0), "UNKNOWN");
  EXPECT_STREQ(KelvaronSDK_disconnectReasonName(18), "UNKNOWN");
  EXPECT_STREQ(KelvaronSDK_disconnectReasonName(17), "NONE");
  EXPECT_STREQ(KelvaronSDK_transportModeName(-3), "auto");
  EXPECT_STREQ(KelvaronSDK_tunnelStatusName(5), "tunnel error");
  EXPECT_STREQ(KelvaronSDK_tunnelStatusName(10), "tunnel error");
  EXPECT_STREQ(KelvaronSDK_connectMethodName(9), "ignorelast");
  EXPECT_STREQ(KelvaronSDK_connectMethodName(10), "unknown");
  EXPECT_STREQ(KelvaronSDK_firewallModeName(3), "Unknown mode");
}

}  // namespace
}  // namespace kelvaronsdk
