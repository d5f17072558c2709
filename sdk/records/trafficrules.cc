/*
 * Builds the JSON for a single traffic-rule change and renders rule payloads as text, keeping no
 * state between calls; the array from trafficRulePorts serves as the values argument of
 * makeTrafficRule.
 */
#include "sdk/records/trafficrules.h"

#include <json/writer.h>

namespace kelvaronsdk {

const char* trafficRuleChangeWord(int32_t change) {
  if (change == 1) return "replace";
  if (change == 2) return "remove";
  return "update";
}

Json::Value makeTrafficRule(const std::string& id, const std::string& action, const std::string& condition,
                            const Json::Value& values, int32_t change) {
  Json::Value rule(Json::objectValue);
  Json::Value type(Json::objectValue);
  type["type"] = action;
  // Indexing creates the missing member as null, and append then turns it into an array.
  rule["actions"].append(type);
  rule["change"] = trafficRuleChangeWord(change);
  Json::Value match(Json::objectValue);
  match["type"] = condition;
  match["value"] = values;
  rule["conditions"].append(match);
  rule["conditions_logic"] = "OR";
  rule["id"] = id;
  Json::Value rules(Json::arrayValue);
  rules.append(rule);
  return rules;
}

Json::Value trafficRulePorts(const KelvaronSDK_ProtocolPortPair* ports, uint16_t count) {
  static const char* const kProtocols[] = {"tcp", "udp", "icmp"};
  Json::Value values(Json::arrayValue);
  for (uint16_t i = 0; i < count; ++i) {
    const KelvaronSDK_ProtocolPortPair& item = ports[i];
    Json::Value port(Json::objectValue);
    // The range check also guards the table index. Protocol 1, port 80 and range end 90 give
    // {"port":80,"portRangeEnd":90,"proto":"udp"}; protocol 7 leaves "proto" out.
    if (item.protocol >= 0 && item.protocol <= 2) port["proto"] = kProtocols[item.protocol];
    port["port"] = item.port;
    if (item.portRangeEnd != 0) port["portRangeEnd"] = item.portRangeEnd;
    values.append(port);
  }
  return values;
}

std::string trafficRulesText(const Json::Value& payload) {
  Json::StyledWriter writer;
  // The styled writer ends its text with a newline.
  return writer.write(payload);
}

}  // namespace kelvaronsdk
