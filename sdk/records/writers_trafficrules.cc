// The traffic-rules and DSCP records as compact JSON, as the command-line
// client prints them.
#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordhelpers.h"

extern "C" {

// Prints the traffic rules and the DSCP settings. The rules arrive as JSON text, which is parsed
// and nested as JSON, not as a quoted string; the DSCP settings arrive as arrays that are walked
// entry by entry.
char* KelvaronSDK_trafficRulesResultToJson(KelvaronSDK_TrafficRulesResult r) {
  Json::Value out(Json::objectValue);
  Json::Value rules;
  std::string errors;
  // The order matters: the null test comes before parsing, and the type test after a successful
  // parse. A failed test leaves an object without trafficRules.
  if (r.trafficRules && kelvaronsdk::ParseJson(r.trafficRules, &rules, &errors) && rules.isArray()) {
    out["trafficRules"] = rules;
  }
  return kelvaronsdk::ToCText(out);
}

char* KelvaronSDK_dscpSettingsResultToJson(KelvaronSDK_DscpSettingsResult r) {
  Json::Value out(Json::objectValue);
  Json::Value queues(Json::arrayValue);
  // Queues and tags are each capped at 64 entries by their own count.
  for (int i = 0; i < r.queueCount && i < 64; ++i) {
    const KelvaronSDK_DscpQueueSetting& q = r.dscpQueues[i];
    Json::Value queue(Json::objectValue);
    queue["dscp"] = q.dscp;
    queue["priority"] = KelvaronSDK_dscpOptionName(q.priority);
    queue["replication"] = KelvaronSDK_dscpOptionName(q.replication);
    queue["retransmissionAttempts"] = q.retransmissionAttempts;
    queues.append(queue);
  }
  out["dscpQueues"] = queues;
  Json::Value tags(Json::arrayValue);
  for (int i = 0; i < r.tagCount && i < 64; ++i) tags.append(r.monitoringTags[i]);
  out["monitoringTags"] = tags;
  return kelvaronsdk::ToCText(out);
}

}  // extern "C"
