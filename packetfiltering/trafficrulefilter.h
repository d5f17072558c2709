#ifndef PACKETFILTERING_TRAFFICRULEFILTER_H_
#define PACKETFILTERING_TRAFFICRULEFILTER_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "packetfiltering/trafficrule.h"
#include "packetfiltering/trafficrulematcher.h"

namespace kelvaron {
class Packet;
}

namespace kelvaron::packetfiltering {
class PacketInformation;
}

namespace kelvaron::packetfiltering {

// The built-in rule sets.
// One fixed-delay rule ("fixed_delay_ports") for UDP ports 9000 to 9010.
Json::Value DefaultFixedDelayRules();
// One priority rule per streaming service (name -> its host names), in the
// map's order, as "replace" changes with ids "streaming_builtin_<name>".
Json::Value StreamingPriorityRules(const std::map<std::string, std::vector<std::string>>& services);

// The rules of the settings' "traffic_rules" that one consumer acts on:
// each consumer keeps a filter holding only the rules of its actions, and
// matches packets against them.
//
// Threads: the owner's thread, or under the owner's lock; no lock of its
// own. The static functions are pure.
class TrafficRuleFilter {
 public:
  TrafficRuleFilter() = default;
  virtual ~TrafficRuleFilter() = default;
  TrafficRuleFilter(const TrafficRuleFilter&) = delete;
  TrafficRuleFilter& operator=(const TrafficRuleFilter&) = delete;

  // The rules of |rules| listed once for every action object naming one of
  // |actions|, grouped by action from the lowest number up; null when none
  // does. An empty set gives |rules| unchanged.
  static Json::Value FilterRulesForActions(const Json::Value& rules, const TrafficActions& actions);
  // The valid rules (an action and a condition each) of |rules|, in order;
  // none for anything but an array.
  static std::vector<TrafficRule> ParseRules(const Json::Value& rules);
  // {"actions": [{"type": action}], "conditions": [{"type": condition,
  // "value": value}], "conditions_logic": logic}.
  static Json::Value MakeRule(const std::string& condition, const Json::Value& value, const std::string& action);
  static Json::Value MakeRuleWithLogic(const std::string& condition, const Json::Value& value,
                                       const std::string& action, const std::string& logic);
  // Merges a list of rule changes into |current| by "id": "remove" drops
  // the rule (or only the listed condition values), "update" merges
  // conditions and actions by type, anything else replaces; unknown ids are
  // appended. "change" is never kept. A |changes| that is not an array
  // leaves |current| as it is.
  static Json::Value ApplyRuleChanges(const Json::Value& current, const Json::Value& changes);
  // Merges the typed objects of |from| into |into|: values of a type both
  // hold are joined, a type only |from| holds is appended.
  static void MergeTypedArray(Json::Value& into, const Json::Value& from);

  // Replaces the rules when |rules| differs from those last given; true
  // when replaced.
  bool SetRules(const Json::Value& rules);
  bool SetRulesForActions(const Json::Value& rules, const TrafficActions& actions);
  // The actions of every rule that matches the inner packet of |packet|,
  // each applied to the packet (fixed_delay and priority set tunnel flags,
  // verbose_log the verbose mark). Nothing for a compressed or aggregated
  // packet.
  virtual TrafficActions ApplyToPacket(Packet* packet);
  // The actions of every rule that matches |info|; |userPriority|: one of
  // them is a priority rule of the user's own.
  TrafficActions GetActions(const PacketInformation& info, bool* userPriority) const;
  TrafficActions GetActions(const PacketInformation& info) const;
  TrafficActions GetActions(const TrafficMatchFacts& facts, bool* userPriority) const;

  const Json::Value& rules() const { return rules_json_; }
  const std::vector<TrafficRule>& parsedRules() const { return rules_; }

 private:
  static void ApplyActionToPacket(TrafficAction action, Packet* packet);

  Json::Value rules_json_;
  std::vector<TrafficRule> rules_;
  TrafficRuleMatcher matcher_;
  // The union of the rules' actions, and whether one is a user's priority
  // rule.
  TrafficActions allActions_;
  bool anyUserPriority_ = false;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_TRAFFICRULEFILTER_H_
