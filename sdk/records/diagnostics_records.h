#ifndef SDK_RECORDS_DIAGNOSTICS_RECORDS_H_
#define SDK_RECORDS_DIAGNOSTICS_RECORDS_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "sdk/kelvaron_sdk.h"

// Readers of the speed-test reports, under the rules of records.h.
namespace kelvaronsdk {

inline constexpr int kMaxSpeedTestResults = 5;

// "%Y-%m-%dT%H:%M:%S" as UTC seconds since 1970; 0 when it does not parse.
int64_t parseIso8601Seconds(const std::string& text);

// "report_speedtest_results": every result, up to five, in array order.
bool readSpeedTestResults(const std::string& name, const Json::Value& message, KelvaronSDK_SpeedTestResult* record);
// The same report for a test just started: only the newest result (the
// later one on equal times); none when no result has a time.
bool readNewestSpeedTestResult(const std::string& name, const Json::Value& message,
                               KelvaronSDK_SpeedTestResult* record);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_DIAGNOSTICS_RECORDS_H_
