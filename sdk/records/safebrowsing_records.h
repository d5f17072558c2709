#ifndef SDK_RECORDS_SAFEBROWSING_RECORDS_H_
#define SDK_RECORDS_SAFEBROWSING_RECORDS_H_

#include <json/value.h>

#include <string>

#include "sdk/kelvaron_sdk.h"

// Readers of the safe-browsing reports, under the rules of records.h.
namespace kelvaronsdk {

// "report_safe_browsing_settings", and "report_safe_browsing_connect_error"
// when |connect_errors| (the connect error goes into the record, not the
// head: the call itself succeeded).
bool readSafeBrowsing(bool connect_errors, const std::string& name, const Json::Value& message,
                      KelvaronSDK_SafeBrowsingResult* record);
bool readSafeBrowsingStats(const std::string& name, const Json::Value& message,
                           KelvaronSDK_SafeBrowsingStatsResult* record);
bool readSafeBrowsingError(const std::string& name, const Json::Value& message,
                           KelvaronSDK_SafeBrowsingErrorResult* record);
bool readSafeBrowsingBlock(const std::string& name, const Json::Value& message,
                           KelvaronSDK_SafeBrowsingBlockResult* record);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_SAFEBROWSING_RECORDS_H_
