#include "app/serviceapi/ulpreport.h"

#include <gtest/gtest.h>

#include <utility>

#include "app/apptestutil.h"
#include "rtc/fake_clock.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {
namespace {

using testing_util::ParseJsonText;

// The time texts come from the wall clock: checked for form, then set
// aside so the rest compares exactly.
void ExpectTimeAndRemove(Json::Value& object, const char* member) {
  ASSERT_TRUE(object[member].isString()) << member;
  const std::string text = object[member].asString();
  EXPECT_EQ(text.size(), 24u) << text;
  EXPECT_EQ(text.back(), 'Z') << text;
  object.removeMember(member);
}

void ExpectStepTimesAndRemove(Json::Value& step) { ExpectTimeAndRemove(step, "start_time"); }

TEST(UlpReportTest, VpnAttemptShape) {
  rtc::ScopedFakeClock clock;
  VpnConnectConfig attempt;
  attempt.selection.step.Reset();
  attempt.allocation.step.Reset();
  attempt.connections.step.Reset();
  attempt.selection.selection_parameter = "us-nyc";
  attempt.selection.failover_counter = 2;
  attempt.selection.metric = 0.5f;
  ApplyServerMetrics(attempt.selection, ParseJsonText("{\"latencyMs\": 35}"));
  clock.AdvanceTime(120);
  attempt.selection.step.Finish(OK_NO_ERROR);
  attempt.allocation.step.state = ConnectAttemptStep::PENDING;
  clock.AdvanceTime(80);
  attempt.allocation.http_status = 503;
  attempt.allocation.step.Finish(2);
  std::string session = "1c9e";

  UlpClientConnectsData data;
  data.report = MakeConnectReportFromAttempt(attempt, session);
  data.server = "nyc-3";
  data.server_flag = 1;
  Json::Value json = BuildClientConnectsReport(data);

  Json::Value& report = json["direct_object"];
  ExpectStepTimesAndRemove(report);
  ExpectTimeAndRemove(report, "timestamp");
  Json::Value& vpn = report["vpn_server_cfg"];
  for (const char* step : {"selection", "allocation", "connections"}) ExpectStepTimesAndRemove(vpn[step]);

  const Json::Value expected = ParseJsonText(R"({
    "verb": "client-connects",
    "direct_object": {
      "state": "COMPLETE", "kvr_err": "SERVER_ERROR", "took_ms": 200,
      "tunnel_type": "VPN", "proxy_cfg": null, "sessionUUID": "1c9e",
      "vpn_server_cfg": {
        "selection": {"state": "COMPLETE", "kvr_err": "OK_NO_ERROR", "took_ms": 120,
                      "selection_parameter": "us-nyc", "chosen_server_failover_ctr": 2,
                      "chosen_server_metric": 0.5, "chosen_server_latency_ms": 35,
                      "chosen_server_distance_km": null},
        "allocation": {"state": "COMPLETE", "kvr_err": "SERVER_ERROR", "took_ms": 200,
                       "curl_err": null, "http_status": 503},
        "connections": {"state": "NEVER_STARTED", "took_ms": null,
                        "first_dns_server_override": null}
      }
    },
    "indirect_object": {"server": "nyc-3"}
  })");
  EXPECT_EQ(json.toStyledString(), expected.toStyledString());
  // Durations are unsigned, signed fields signed.
  EXPECT_EQ(report["took_ms"].type(), Json::uintValue);
  EXPECT_EQ(vpn["allocation"]["http_status"].type(), Json::intValue);
}

TEST(UlpReportTest, RefusedAndProxyReportsShape) {
  UlpClientConnectsData refused;
  refused.report = MakeConnectReport(13);
  Json::Value json = BuildClientConnectsReport(refused);
  Json::Value& report = json["direct_object"];
  ExpectStepTimesAndRemove(report);
  ExpectTimeAndRemove(report, "timestamp");
  EXPECT_EQ(json.toStyledString(), ParseJsonText(R"({
    "verb": "client-connects",
    "direct_object": {"state": "COMPLETE", "kvr_err": "INVALID_ARGUMENT", "took_ms": null,
                      "tunnel_type": "NONE", "proxy_cfg": null, "vpn_server_cfg": null,
                      "sessionUUID": ""},
    "indirect_object": {"server": ""}
  })").toStyledString());

  rtc::ScopedFakeClock clock;
  ProxyConnectConfig attempt;
  attempt.step.Reset();
  attempt.step.state = ConnectAttemptStep::PENDING;
  attempt.default_nw_ifname = "eth0";
  attempt.dns_ip4 = "192.0.2.53";
  attempt.dns_ip6 = "2001:db8::53";
  std::string session;
  UlpClientConnectsData proxy;
  proxy.verb = 7;
  proxy.report = MakeConnectReportFromProxyAttempt(attempt, session);
  json = BuildClientConnectsReport(proxy);
  EXPECT_EQ(json["verb"], "");
  Json::Value& proxy_report = json["direct_object"];
  EXPECT_EQ(proxy_report["tunnel_type"], "PROXY");
  EXPECT_TRUE(proxy_report["vpn_server_cfg"].isNull());
  Json::Value& proxy_cfg = proxy_report["proxy_cfg"];
  ExpectStepTimesAndRemove(proxy_cfg);
  EXPECT_EQ(proxy_cfg.toStyledString(), ParseJsonText(R"({
    "state": "PENDING", "took_ms": null, "default_nw_ifname": "eth0",
    "dns_ip4": "192.0.2.53", "dns_ip6": "2001:db8::53"
  })").toStyledString());
}

}  // namespace
}  // namespace kelvaron
