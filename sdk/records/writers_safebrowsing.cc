// The safe-browsing records as compact JSON, as the command-line client
// prints them.
#include "sdk/kelvaron_sdk.h"
#include "sdk/records/recordhelpers.h"

using kelvaronsdk::Text;
using kelvaronsdk::ToCText;

extern "C" {

// Each writer takes one record by value, fills a JSON object member by member and returns what
// ToCText makes of it. Strings go through Text, while the log level and the network override go
// through name functions, so the output carries the result of those lookups and not the raw field.
// The writers share no state and can be called in any order.
char* KelvaronSDK_safeBrowsingResultToJson(KelvaronSDK_SafeBrowsingResult r) {
  Json::Value out(Json::objectValue);
  out["autoreport"] = r.autoreport;
  out["autoreport_interval_seconds"] = r.autoreport_interval_seconds;
  out["enabled"] = r.enabled;
  out["initialized"] = r.initialized;
  out["last_report"] = Text(r.last_report);
  out["log_level"] = KelvaronSDK_safeBrowsingLogLevelName(r.log_level);
  out["network_override"] = KelvaronSDK_safeNetworkOverrideName(r.network_override);
  return ToCText(out);
}

char* KelvaronSDK_safeBrowsingConnectErrorToJson(KelvaronSDK_SafeBrowsingConnectErrorResult r) {
  Json::Value out(Json::objectValue);
  // The record's code field is printed under the key error, so the key and the field must be kept
  // apart when either is renamed.
  out["error"] = r.code;
  out["msg"] = Text(r.msg);
  return ToCText(out);
}

char* KelvaronSDK_safeBrowsingStatsResultToJson(KelvaronSDK_SafeBrowsingStatsResult r) {
  Json::Value out(Json::objectValue);
  out["average"] = r.average;
  out["failure_rate"] = r.failure_rate;
  out["max"] = r.max;
  out["min"] = r.min;
  out["num_block_responses"] = r.num_block_responses;
  out["num_blocks"] = r.num_blocks;
  out["num_errors"] = r.num_errors;
  out["num_lookups"] = static_cast<Json::UInt64>(r.num_lookups);
  out["num_packets_filtered"] = static_cast<Json::UInt64>(r.num_packets_filtered);
  return ToCText(out);
}

char* KelvaronSDK_safeBrowsingErrorResultToJson(KelvaronSDK_SafeBrowsingErrorResult r) {
  Json::Value out(Json::objectValue);
  out["error"] = r.code;
  out["host"] = Text(r.host);
  // The msg field is printed as message here, but as msg by the connect-error writer; readers of
  // the output depend on the difference.
  out["message"] = Text(r.msg);
  return ToCText(out);
}

char* KelvaronSDK_safeBrowsingBlockResultToJson(KelvaronSDK_SafeBrowsingBlockResult r) {
  Json::Value out(Json::objectValue);
  out["host"] = Text(r.host);
  out["redirected"] = r.redirected;
  return ToCText(out);
}

}  // extern "C"
