// The speed-test reader and writer: report text in, printed JSON out.
#include <gtest/gtest.h>

#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/diagnostics_records.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordstest.h"
#include "sdk/records/trafficrules.h"

namespace kelvaronsdk {
namespace {

using testing::Parse;

std::string Written(const KelvaronSDK_SpeedTestResult& record) {
  char* json = KelvaronSDK_speedTestResultToJson(record);
  std::string out = json ? json : "(null)";
  KelvaronSDK_freeString(json);
  return out;
}

std::string Result(const std::string& time, const std::string& extra = "") {
  return R"({"time":")" + time + R"(","country":"us","city":"nyc","num_connections":2,"download":50.5,)"
         R"("upload":10.25,"latency":30)" + extra + "}";
}

TEST(SpeedTestRecordTest, AllResultsAndNewestOnly) {
  const struct {
    std::string results;  // the payload's elements
    bool newest_only;
    std::string json;
  } rows[] = {
      // A speed test; its time as seconds since 1970.
      {Result("2024-01-02T10:00:00"), false,
       R"([{"city":"nyc","country":"us","downloadSpeed":50.5,"isError":false,"latency":30,"numConnections":2,)"
       R"("time":1704189600,"type":"speed","uploadSpeed":10.25}])"},
      // A stream test fills its four fields; a failed one shows its text.
      {Result("2024-01-02T10:00:00", R"(,"type":2,"resolution":"1080p60","fps":60,"jitter":4,"loss":0.5)") + "," +
           Result("x", R"(,"type":1,"error":true,"msg":"no server","fps":9)"),
       false,
       R"([{"city":"nyc","country":"us","downloadSpeed":50.5,"fps":60,"isError":false,"jitter":4,"latency":30,)"
       R"("loss":0.5,"numConnections":2,"resolution":"1080p","time":1704189600,"type":"streaming",)"
       R"("uploadSpeed":10.25},{"city":"nyc","country":"us","errorMessage":"no server","isError":true,)"
       R"("latency":30,"numConnections":2,"time":0,"type":"speed"}])"},
      // Newest only: 10:05 of three.
      {Result("2024-01-02T10:00:00") + "," + Result("2024-01-02T10:05:00", R"(,"latency":5)") + "," +
           Result("2024-01-02T10:01:00"),
       true,
       R"([{"city":"nyc","country":"us","downloadSpeed":50.5,"isError":false,"latency":5,"numConnections":2,)"
       R"("time":1704189900,"type":"speed","uploadSpeed":10.25}])"},
      // No time parses: nothing.
      {Result("yesterday") + "," + Result(""), true, "[]"},
      {"7,\"x\",[]", false, R"([{"city":"","country":"","downloadSpeed":0.0,"isError":false,"latency":0,)"
                            R"("numConnections":0,"time":0,"type":"speed","uploadSpeed":0.0},{"city":"","country":"",)"
                            R"("downloadSpeed":0.0,"isError":false,"latency":0,"numConnections":0,"time":0,)"
                            R"("type":"speed","uploadSpeed":0.0},{"city":"","country":"","downloadSpeed":0.0,)"
                            R"("isError":false,"latency":0,"numConnections":0,"time":0,"type":"speed",)"
                            R"("uploadSpeed":0.0}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.results);
    KelvaronSDK_SpeedTestResult record{};
    record.result.error = true;
    const Json::Value message = Parse("[\"report_speedtest_results\",[" + row.results + "]]");
    ASSERT_TRUE(row.newest_only ? readNewestSpeedTestResult("report_speedtest_results", message, &record)
                                : readSpeedTestResults("report_speedtest_results", message, &record));
    EXPECT_FALSE(record.result.error);
    EXPECT_EQ(Written(record), row.json);
  }
  // Seven stored results: the first five.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += (i ? "," : "") + Result("2024-01-02T10:0" + std::to_string(i) + ":00");
  KelvaronSDK_SpeedTestResult record{};
  ASSERT_TRUE(readSpeedTestResults("report_speedtest_results", Parse("[\"r\",[" + seven + "]]"), &record));
  EXPECT_EQ(record.resultCount, 5);
  EXPECT_EQ(record.results[4].time, 1704189600 + 4 * 60);
  EXPECT_FALSE(readSpeedTestResults("report_log_result", Parse("[\"r\",[]]"), &record));
}

TEST(TrafficRulesRecordTest, RuleChangesAndTheirJson) {
  Json::Value ips(Json::arrayValue);
  EXPECT_EQ(WriteJsonText(makeTrafficRule("fixed_delay_ips", "fixed_delay", "ips", ips, 1)),
            R"([{"actions":[{"type":"fixed_delay"}],"change":"replace","conditions":[{"type":"ips","value":[]}],)"
            R"("conditions_logic":"OR","id":"fixed_delay_ips"}])");
  EXPECT_STREQ(trafficRuleChangeWord(0), "update");
  EXPECT_STREQ(trafficRuleChangeWord(2), "remove");
  EXPECT_STREQ(trafficRuleChangeWord(7), "update");
  EXPECT_STREQ(trafficRuleChangeWord(-1), "update");

  // The writer shows an array of rules, and nothing for anything else.
  const struct {
    const char* text;
    const char* json;
  } rows[] = {
      {"[\n  {\"id\": \"a\"}\n]\n", R"({"trafficRules":[{"id":"a"}]})"},
      {"{\"id\":1}", "{}"},
      {"[1,", "{}"},
      {nullptr, "{}"},
  };
  for (const auto& row : rows) {
    KelvaronSDK_TrafficRulesResult record{};
    record.trafficRules = const_cast<char*>(row.text);
    char* json = KelvaronSDK_trafficRulesResultToJson(record);
    EXPECT_STREQ(json, row.json);
    KelvaronSDK_freeString(json);
  }
  KelvaronSDK_DscpSettingsResult dscp{};
  dscp.queueCount = 1;
  dscp.dscpQueues[0] = {46, 1, 9, 3};
  dscp.tagCount = 2;
  dscp.monitoringTags[0] = 10;
  dscp.monitoringTags[1] = 46;
  char* json = KelvaronSDK_dscpSettingsResultToJson(dscp);
  EXPECT_STREQ(json, R"({"dscpQueues":[{"dscp":46,"priority":"on","replication":"auto","retransmissionAttempts":3}],)"
                     R"("monitoringTags":[10,46]})");
  KelvaronSDK_freeString(json);
}

}  // namespace
}  // namespace kelvaronsdk
