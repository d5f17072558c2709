// Connect codes and the network-sharing readers and writers.
#include <gtest/gtest.h>

#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordstest.h"
#include "sdk/records/sharing_records.h"

namespace kelvaronsdk {
namespace {

using testing::Parse;
using testing::Text;

TEST(ConnectCodeTest, DecodesPaddedUnpaddedAndNewlineEndedCodes) {
  // base64 of {"u":"p1","k":"secret"} (24 bytes) and of {"u":"p1","k":"x"} (19).
  const std::string whole = "eyJ1IjoicDEiLCJrIjoic2VjcmV0In0=";
  const std::string padded = "eyJ1IjoicDEiLCJrIjoieCJ9";
  const std::string two_pad = "eyJ1IjoicDEiLCJrIjoieHgifQ==";
  const struct {
    std::string code;
    bool accepted;
    const char* uuid;
  } rows[] = {
      {whole, true, "p1"},
      {whole.substr(0, whole.size() - 1), true, "p1"},  // without its "="
      {whole + "\n", true, "p1"},
      {whole + "\r\n", true, "p1"},
      {padded, true, "p1"},
      {two_pad, true, "p1"},
      {two_pad.substr(0, two_pad.size() - 2), true, "p1"},
      {"eyJ1Ijo3fQ==", true, "7"},              // {"u":7}: a number as its text
      {"eyJ1IjpudWxsfQ", true, ""},             // {"u":null}
      {"", false, ""},
      {"WyJ1Il0=", false, ""},                  // ["u"]
      {"aGVsbG8gd29ybGQ=", false, ""},          // hello world
      {"eyJ2IjoicDEifQ==", false, ""},          // {"v":"p1"}
      {"!!!!", false, ""},
      {"eyJ1Ijoi", false, ""},                  // {"u":" cut short
      {std::string(4000, '['), false, ""},      // not Base64 at all
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    std::string uuid;
    EXPECT_EQ(connectCodePeer(row.code, &uuid), row.accepted);
    if (row.accepted) { EXPECT_EQ(uuid, row.uuid); }
  }
  EXPECT_EQ(decodeBase64Prefix("TWFu"), "Man");
  EXPECT_EQ(decodeBase64Prefix("TWE"), "Ma");
  EXPECT_EQ(decodeBase64Prefix("TQ"), "M");
  EXPECT_EQ(decodeBase64Prefix("TWFu.TWFu"), "Man");
}

TEST(SharingRecordsTest, StatusChangesAndTheirJson) {
  const struct {
    const char* payload;
    bool connect_outcome;  // ends a connect call
    const char* json;      // after the reader of the connect calls
    const char* listener_json;
  } rows[] = {
      {R"({"peer_role":"host","uuid":"p1","peerStatus":2,"tunnelStatus":1,"type":0})", true,
       R"({"peerStatus":"authenticated","role":"host","uuid":"p1"})",
       R"({"peerStatus":"authenticated","role":"host","uuid":"p1"})"},
      {R"({"uuid":"p1","peerStatus":1,"type":0})", false, nullptr,
       R"({"peerStatus":"unauthenticated","role":"client","uuid":"p1"})"},
      {R"({"peer_role":"HOST","uuid":"","peerStatus":5,"tunnelStatus":12,"type":4,"msg":"refused"})", true,
       R"({"errorCode":4,"errorMessage":"refused","errorType":"Directory related error","peerStatus":"disconnected",)"
       R"("role":"client","uuid":""})",
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Json::Value message = Parse(std::string("[\"report_networksharing_peer_status_change\",") + row.payload + "]");
    KelvaronSDK_NetworkSharingConnectionResult connect{};
    EXPECT_EQ(readNetworkShareConnectOutcome("report_networksharing_peer_status_change", message, &connect),
              row.connect_outcome);
    if (row.json) { EXPECT_EQ(Text(KelvaronSDK_networkSharingConnectionResultToJson(connect)), row.json); }
    KelvaronSDK_NetworkSharingConnectionResult listened{};
    ASSERT_TRUE(readNetworkSharePeerStatus("report_networksharing_peer_status_change", message, &listened));
    EXPECT_FALSE(listened.result.error);
    if (row.listener_json) {
      EXPECT_EQ(Text(KelvaronSDK_networkSharingConnectionResultToJson(listened)), row.listener_json);
    }
  }
  KelvaronSDK_NetworkSharingConnectionResult failed{};
  ASSERT_TRUE(readNetworkShareConnectOutcome(
      "report_networksharing_peer_status_change",
      Parse(R"(["x",{"type":7,"msg":")" + std::string(300, 'm') + R"("}])"), &failed));
  EXPECT_TRUE(failed.result.error);
  EXPECT_EQ(failed.result.errorCode, 7);
  EXPECT_EQ(std::string(failed.result.errorMessage), std::string(199, 'm'));

  KelvaronSDK_NetworkSharingDiscoveryResult discovery{};
  discovery.result.error = true;
  ASSERT_TRUE(readNetworkSharingDiscovery("report_networksharing_discovery",
                                          Parse(R"(["x",{"discovering":true}])"), &discovery));
  EXPECT_FALSE(discovery.result.error);
  EXPECT_EQ(Text(KelvaronSDK_networkSharingDiscoveryResultToJson(discovery)), R"({"discoveryActive":true})");
}

TEST(SharingRecordsTest, SettingsAndPeers) {
  const struct {
    const char* payload;
    const char* json;
  } settings[] = {
      {R"({"client_enabled":true,"host_tunnel_rate_limit":5000000000,"pair_request_behavior":"Accept",)"
       R"("auto_pair_behavior":"auto_user_team","display_name":"0123456789012345678901234567890123456789"})",
       R"({"alwaysOnDiscovery":false,"autoPairBehavior":"auto_user_team","clientEnabled":true,)"
       R"("displayName":"01234567890123456789012345678901","hostConnectCode":"","hostEnabled":false,)"
       R"("hostTunnelRateLimit":5000000000,"pairRequestBehavior":"ask","sameUserAutoPair":true})"},
      {R"({"pair_request_behavior":"reject","always_on_discovery":1})",
       R"({"alwaysOnDiscovery":true,"autoPairBehavior":"manual","clientEnabled":false,"displayName":"",)"
       R"("hostConnectCode":"","hostEnabled":false,"hostTunnelRateLimit":0,"pairRequestBehavior":"reject",)"
       R"("sameUserAutoPair":false})"},
  };
  for (const auto& row : settings) {
    SCOPED_TRACE(row.payload);
    KelvaronSDK_NetworkSharingSettingsResult record{};
    ASSERT_TRUE(readNetworkSharingSettings("report_networksharing_settings",
                                           Parse(std::string("[\"r\",") + row.payload + "]"), &record));
    EXPECT_EQ(Text(KelvaronSDK_networkSharingSettingsResultToJson(record)), row.json);
  }

  KelvaronSDK_NetworkSharingAvailableSharesResult peers{};
  ASSERT_TRUE(readNetworkSharesAvailable(
      "report_networksharing_sharesavailable",
      Parse(R"(["r",[{"uuid":"p1","auto_reconnect":true,"display_name":"Phone","app_name":"App",)"
            R"("peer_as_client":{"allow":true,"peerStatus":2,"tunnelStatus":12,"usage":{"total":5000000000}},)"
            R"("peer_as_host":{"peerStatus":7,"tunnelStatus":8}}]])"),
      &peers));
  EXPECT_EQ(Text(KelvaronSDK_networkSharingAvailableSharesResultToJson(peers)),
            R"([{"appName":"App","autoReconnect":true,"displayName":"Phone","haveAuthToken":false,)"
            R"("peerAsClient":{"allowed":true,"peerStatus":"authenticated","tunnelStatus":"inactive",)"
            R"("usage":{"month":0,"today":0,"total":5000000000,"week":0}},"peerAsHost":{"allowed":false,)"
            R"("peerStatus":"disconnected","tunnelStatus":"host's VPN not connected","usage":{"month":0,"today":0,)"
            R"("total":0,"week":0}},"supportsHost":false,"uuid":"p1"}])");
  // The record holds 32 peers; more are dropped.
  Json::Value many(Json::arrayValue);
  for (int i = 0; i < 40; ++i) many.append(Json::Value(Json::objectValue));
  Json::Value message(Json::arrayValue);
  message.append("report_networksharing_sharesavailable");
  message.append(many);
  ASSERT_TRUE(readNetworkSharesAvailable("report_networksharing_sharesavailable", message, &peers));
  EXPECT_EQ(peers.peerCount, 32);
}

TEST(SharingRecordsTest, PairOutcomes) {
  const struct {
    const char* report;
    bool ends;
    bool error;
    const char* json;
  } rows[] = {
      {R"(["report_networksharing_peer_pair_change",{"uuid":"p1","display_name":"Laptop","have_auth_token":true}])",
       true, false, R"({"displayName":"Laptop","haveAuthToken":true,"uuid":"p1"})"},
      {R"(["report_networksharing_peer_status_change",{"uuid":"p1","peerStatus":1,"type":0}])", false, false,
       nullptr},
      {R"(["report_networksharing_peer_status_change",{"uuid":"p1","display_name":"Laptop","type":6,"msg":"no"}])",
       true, true, R"({"displayName":"Laptop","haveAuthToken":false,"uuid":"p1"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.report);
    KelvaronSDK_NetworkSharingPairResult record{};
    record.haveAuthToken = true;
    const Json::Value message = Parse(row.report);
    EXPECT_EQ(readNetworkSharePairOutcome(ToText(Element(message, 0)), message, &record), row.ends);
    EXPECT_EQ(record.result.error, row.error);
    if (row.json) { EXPECT_EQ(Text(KelvaronSDK_networkSharingPairResultToJson(record)), row.json); }
  }
  KelvaronSDK_NetworkSharingPairResult request{};
  EXPECT_FALSE(readNetworkSharePairPeer("report_networkshare_auth_request", "report_networksharing_new_peer_available",
                                        Parse(R"(["x",{"uuid":"p2"}])"), &request));
  EXPECT_TRUE(readNetworkSharePairPeer("report_networkshare_auth_request", "report_networkshare_auth_request",
                                       Parse(R"(["x",{"uuid":"p2"}])"), &request));
  EXPECT_STREQ(request.uuid, "p2");
}

}  // namespace
}  // namespace kelvaronsdk
