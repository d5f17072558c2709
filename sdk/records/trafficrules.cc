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

std::string trafficRulesText(const Json::Value& payload) {
  Json::StyledWriter writer;
  return writer.write(payload);
}

}  // namespace kelvaronsdk
