// The safe-browsing readers and writers: report text in, printed JSON out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordstest.h"
#include "sdk/records/safebrowsing_records.h"

namespace kelvaronsdk {
namespace {

using testing::Parse;
using testing::Text;

TEST(SafeBrowsingRecordsTest, ReadersAndWriters) {
  KelvaronSDK_SafeBrowsingResult settings{};
  settings.log_level = 3;
  ASSERT_TRUE(readSafeBrowsing(false, "report_safe_browsing_settings",
                               Parse(R"(["r",{"initialized":true,"enabled":true,"autoreport":true,)"
                                     R"("autoreport_interval":3600,"last_report":"yesterday","log_level":"Debug",)"
                                     R"("network_override":"safe"}])"),
                               &settings));
  EXPECT_EQ(Text(KelvaronSDK_safeBrowsingResultToJson(settings)),
            R"({"autoreport":true,"autoreport_interval_seconds":3600,"enabled":true,"initialized":true,)"
            R"("last_report":"yesterday","log_level":"trace","network_override":"safe"})");
  // A connect error goes into the record; the call itself succeeded.
  KelvaronSDK_SafeBrowsingResult connect{};
  EXPECT_FALSE(readSafeBrowsing(false, "report_safe_browsing_connect_error", Parse(R"(["r",{"error":5}])"), &connect));
  ASSERT_TRUE(readSafeBrowsing(true, "report_safe_browsing_connect_error",
                               Parse(R"(["r",{"error":5,"safebro_msg":"unreachable"}])"), &connect));
  EXPECT_FALSE(connect.result.error);
  KelvaronSDK_SafeBrowsingConnectErrorResult head{};
  static_assert(sizeof(head) <= sizeof(connect));
  std::memcpy(&head, &connect, sizeof(head));
  EXPECT_TRUE(head.connectError);
  EXPECT_EQ(Text(KelvaronSDK_safeBrowsingConnectErrorToJson(head)), R"({"error":5,"msg":"unreachable"})");

  KelvaronSDK_SafeBrowsingStatsResult stats{};
  ASSERT_TRUE(readSafeBrowsingStats("report_safe_browsing_stats",
                                    Parse(R"(["r",{"min":1,"max":9,"average":4,"num_errors":2,"num_blocks":3,)"
                                          R"("failure_rate":0.5,"num_block_responses":1,)"
                                          R"("num_safe_browsing_lookups":5000000000,)"
                                          R"("num_safe_browsing_packets_filtered":7}])"),
                                    &stats));
  EXPECT_EQ(Text(KelvaronSDK_safeBrowsingStatsResultToJson(stats)),
            R"({"average":4,"failure_rate":0.5,"max":9,"min":1,"num_block_responses":1,"num_blocks":3,)"
            R"("num_errors":2,"num_lookups":5000000000,"num_packets_filtered":7})");

  KelvaronSDK_SafeBrowsingErrorResult lookup{};
  ASSERT_TRUE(readSafeBrowsingError("report_safe_browsing_lookup_error",
                                    Parse(R"(["r",{"host":")" + std::string(300, 'h') +
                                          R"(","error":3,"safebro_msg":"timeout"}])"),
                                    &lookup));
  EXPECT_EQ(std::string(lookup.host).size(), 252u);
  KelvaronSDK_SafeBrowsingBlockResult block{};
  ASSERT_TRUE(readSafeBrowsingBlock("report_safe_browsing_block",
                                    Parse(R"(["r",{"host":"bad.example","redirected":true}])"), &block));
  EXPECT_EQ(Text(KelvaronSDK_safeBrowsingBlockResultToJson(block)), R"({"host":"bad.example","redirected":true})");
}

}  // namespace
}  // namespace kelvaronsdk
