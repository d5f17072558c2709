#include "sdk/records/jsonconvert.h"
#include "sdk/records/safebrowsing_records.h"

namespace kelvaronsdk {

bool readSafeBrowsing(bool connect_errors, const std::string& name, const Json::Value& message,
                      KelvaronSDK_SafeBrowsingResult* record) {
  const Json::Value& p = Element(message, 1);
  if (connect_errors && name == "report_safe_browsing_connect_error") {
    record->connectError = true;
    record->code = HasMember(p, "error") ? ToInt(Member(p, "error")) : 0;
    CopyText(record->msg, HasMember(p, "safebro_msg") ? ToText(Member(p, "safebro_msg")) : "");
    return true;
  }
  if (name != "report_safe_browsing_settings") return false;
  record->result.error = false;
  record->initialized = ToBool(Member(p, "initialized"));
  record->enabled = ToBool(Member(p, "enabled"));
  record->config_set = ToBool(Member(p, "config_set"));
  record->autoreport = ToBool(Member(p, "autoreport"));
  record->autoreport_interval_seconds = ToUInt(Member(p, "autoreport_interval"));
  CopyText(record->last_report, ToText(Member(p, "last_report")));
  const std::string level = ToText(Member(p, "log_level"));
  for (int32_t value = 0; value <= 4; ++value) {
    if (level == KelvaronSDK_safeBrowsingLogLevelName(value)) record->log_level = value;
  }
  const std::string network = ToText(Member(p, "network_override"));
  for (int32_t value = 0; value <= 2; ++value) {
    if (network == KelvaronSDK_safeNetworkOverrideName(value)) record->network_override = value;
  }
  return true;
}

bool readSafeBrowsingStats(const std::string& name, const Json::Value& message,
                           KelvaronSDK_SafeBrowsingStatsResult* record) {
  if (name != "report_safe_browsing_stats") return false;
  const Json::Value& p = Element(message, 1);
  record->result.error = false;
  record->min = ToUInt(Member(p, "min"));
  record->max = ToUInt(Member(p, "max"));
  record->average = ToUInt(Member(p, "average"));
  record->num_errors = ToUInt(Member(p, "num_errors"));
  record->num_blocks = ToUInt(Member(p, "num_blocks"));
  record->failure_rate = ToDouble(Member(p, "failure_rate"));
  record->num_block_responses = ToUInt(Member(p, "num_block_responses"));
  record->num_lookups = ToUInt64(Member(p, "num_safe_browsing_lookups"));
  record->num_packets_filtered = ToUInt64(Member(p, "num_safe_browsing_packets_filtered"));
  return true;
}

bool readSafeBrowsingError(const std::string& name, const Json::Value& message,
                           KelvaronSDK_SafeBrowsingErrorResult* record) {
  if (name != "report_safe_browsing_lookup_error") return false;
  const Json::Value& p = Element(message, 1);
  record->result.error = false;
  CopyText(record->host, ToText(Member(p, "host")));
  record->code = ToInt(Member(p, "error"));
  CopyText(record->msg, ToText(Member(p, "safebro_msg")));
  return true;
}

bool readSafeBrowsingBlock(const std::string& name, const Json::Value& message,
                           KelvaronSDK_SafeBrowsingBlockResult* record) {
  if (name != "report_safe_browsing_block") return false;
  const Json::Value& p = Element(message, 1);
  record->result.error = false;
  CopyText(record->host, ToText(Member(p, "host")));
  record->redirected = ToBool(Member(p, "redirected"));
  return true;
}

}  // namespace kelvaronsdk
