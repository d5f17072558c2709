#ifndef SDK_RECORDS_TRAFFICRULES_H_
#define SDK_RECORDS_TRAFFICRULES_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

// The ready-made traffic-rule changes the SDK offers: one rule object in
// an array, as the service takes it with "set_traffic_rules".
namespace kelvaronsdk {

// 0 add ("update"), 1 set ("replace"), 2 remove ("remove"); other values
// add.
const char* trafficRuleChangeWord(int32_t change);

// [{"actions":[{"type":action}],"change":...,"conditions":[{"type":
// condition,"value":values}],"conditions_logic":"OR","id":id}]
Json::Value makeTrafficRule(const std::string& id, const std::string& action, const std::string& condition,
                            const Json::Value& values, int32_t change);

// The rules of a "report_traffic_rules" payload as indented JSON text.
std::string trafficRulesText(const Json::Value& payload);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_TRAFFICRULES_H_
