#ifndef PACKETFILTERING_TRAFFICRULEVALIDATION_H_
#define PACKETFILTERING_TRAFFICRULEVALIDATION_H_

#include <json/json.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// How a stored rule's condition values are checked: each one as rule text
// from a client is, or only the rule's shape (the lists the controller
// stores as the user gave them, unusable entries included).
enum class RuleEntries { kChecked, kAsGiven };

// The rules of a stored rule list (the settings file's "traffic_rules")
// that pass the same checks as rule text from a client, in their order.
// The file can be edited by hand or written by another version: each rule
// that fails is left out alone, its reason added to |refusals|, so one bad
// rule costs no other. A value that is not an array keeps nothing.
// |entries_of| says, by rule id, how the rule's values are checked.
Json::Value KeepSoundStoredRules(const Json::Value& rules,
                                 const std::function<RuleEntries(const std::string& id)>& entries_of,
                                 std::vector<std::string>* refusals);

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_TRAFFICRULEVALIDATION_H_
