#ifndef SDK_RECORDS_TRAFFICRULES_H_
#define SDK_RECORDS_TRAFFICRULES_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/kelvaron_sdk.h"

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

// The port condition's values: every item, in order, each {"port"} with
// "proto" only for tcp, udp and icmp and "portRangeEnd" only for a range.
Json::Value trafficRulePorts(const KelvaronSDK_ProtocolPortPair* ports, uint16_t count);

// The rules of a "report_traffic_rules" payload as indented JSON text.
std::string trafficRulesText(const Json::Value& payload);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_TRAFFICRULES_H_
