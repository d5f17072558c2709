#ifndef PACKETFILTERING_TRAFFICRULEVALIDATION_H_
#define PACKETFILTERING_TRAFFICRULEVALIDATION_H_

#include <json/json.h>

#include <optional>
#include <string>

namespace kelvaron::packetfiltering {

// Checks a traffic-rule change document (the "rules" of "set_traffic_rules")
// before it is merged into the settings: an array of rule objects, each with
// a string "id", a known "change", and conditions and actions the rule
// parser understands entry by entry. Rule text comes from user interfaces
// and scripts; a document with a mistake is refused as a whole, with the
// reason, instead of being stored with the bad entries silently dropped.
//
// Returns nothing when the document is sound, else the reason, naming the
// rule and entry, e.g. `rule 2 ("games"): condition 1: port 70000 is not
// 0 to 65535`.
std::optional<std::string> CheckTrafficRuleChanges(const Json::Value& changes);

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_TRAFFICRULEVALIDATION_H_
