/*
 * Builds and edits traffic rules as JSON, then compiles them for matching packets. Rule lists come
 * from the builders or from ApplyRuleChanges; SetRules parses them into rules_ and builds matcher_
 * from the result. ApplyToPacket and GetActions gather the facts of a packet and let the matcher
 * report hits as indexes into rules_, so the two members must change together. There is no locking
 * here: a caller must keep SetRules from running alongside matching, as PriorityFlowClassifier
 * does with its own lock.
 */
#include "packetfiltering/trafficrulefilter.h"

#include <cstdlib>
#include <utility>

#include "base/packet.h"
#include "packetfiltering/packetinformation.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

namespace {

// The order of the tests matters: JsonCpp allows lookup by name only on an object or null.
bool IsNonEmptyArray(const Json::Value& object, const char* name) {
  return object.isObject() && object.isMember(name) && object[name].isArray() && !object[name].empty();
}

// Equality covers the JSON type and all members, so 443 and "443" differ, and a port entry with a
// portRangeEnd does not equal the same port without one.
bool Contains(const Json::Value& array, const Json::Value& item) {
  for (const Json::Value& element : array) {
    if (element == item) return true;
  }
  return false;
}

// Takes the values |change| lists out of the conditions of the same type.
void RemoveConditionValues(Json::Value& target, const Json::Value& change) {
  for (const Json::Value& remove : change["conditions"]) {
    if (!remove.isObject() || !remove.isMember("type") || !IsNonEmptyArray(remove, "value")) continue;
    for (Json::Value& condition : target["conditions"]) {
      if (!condition.isObject() || condition["type"] != remove["type"] || !IsNonEmptyArray(condition, "value")) {
        continue;
      }
      // Collects the survivors in a new array instead of erasing while iterating: a, b, c without
      // b gives a, c. If nothing survives, the condition stays with an empty list, which
      // TrafficCondition::Parse later reads as kNone.
      Json::Value kept(Json::arrayValue);
      for (const Json::Value& value : condition["value"]) {
        if (!Contains(remove["value"], value)) kept.append(value);
      }
      condition["value"] = std::move(kept);
    }
  }
}

std::string Styled(const Json::Value& value) { return value.toStyledString(); }

}  // namespace

// One rule that delays UDP ports 9000 to 9010, both ends included. Its fixed id lets
// ApplyRuleChanges find it.
Json::Value DefaultFixedDelayRules() {
  Json::Value port(Json::objectValue);
  port["proto"] = "udp";
  port["port"] = 9000;
  port["portRangeEnd"] = 9010;
  Json::Value ports(Json::arrayValue);
  ports.append(port);
  Json::Value rule = TrafficRuleFilter::MakeRule("ports", ports, "fixed_delay");
  rule["id"] = "fixed_delay_ports";
  Json::Value rules(Json::arrayValue);
  rules.append(rule);
  return rules;
}

// Gives one rule per service, in the order of the map's names. The id prefix makes
// TrafficRule::Parse treat it as built in, so a match does not count as the user's own priority.
Json::Value StreamingPriorityRules(const std::map<std::string, std::vector<std::string>>& services) {
  Json::Value rules(Json::arrayValue);
  for (const auto& [name, hosts] : services) {
    Json::Value domains(Json::arrayValue);
    for (const std::string& host : hosts) domains.append(host);
    Json::Value rule = TrafficRuleFilter::MakeRule("domains", domains, "priority");
    std::string id = name;
    for (char& c : id) {
      if (c == ' ') c = '_';
    }
    rule["id"] = "streaming_builtin_" + id;
    std::string description = name;
    if (hosts.size() == 1) {
      description = hosts[0];
      const size_t last = description.rfind('.');
      // With a leading dot as the only one, last - 1 would wrap and the search would cover the
      // whole string again.
      if (last != std::string::npos && last > 0) {
        const size_t second = description.rfind('.', last - 1);
        if (second != std::string::npos) description = description.substr(second + 1);
      }
    }
    rule["description"] = description;
    // ApplyRuleChanges has no branch for this word: the rule overwrites one with the same id or is
    // appended.
    rule["change"] = "replace";
    rules.append(rule);
  }
  return rules;
}

std::vector<TrafficRule> TrafficRuleFilter::ParseRules(const Json::Value& rules) {
  std::vector<TrafficRule> parsed;
  if (!rules.isArray()) return parsed;
  for (const Json::Value& object : rules) {
    TrafficRule rule = TrafficRule::Parse(object);
    // Dropping invalid rules shifts positions, so an index into the result is not an index into
    // the JSON.
    if (rule.isValid()) parsed.push_back(std::move(rule));
  }
  return parsed;
}

Json::Value TrafficRuleFilter::MakeRule(const std::string& condition, const Json::Value& value,
                                        const std::string& action) {
  return MakeRuleWithLogic(condition, value, action, "OR");
}

Json::Value TrafficRuleFilter::MakeRuleWithLogic(const std::string& condition, const Json::Value& value,
                                                 const std::string& action, const std::string& logic) {
  Json::Value rule(Json::objectValue);
  Json::Value action_object(Json::objectValue);
  action_object["type"] = action;
  // Appending to the still absent member turns it from null into an array.
  rule["actions"].append(action_object);
  Json::Value condition_object(Json::objectValue);
  condition_object["type"] = condition;
  condition_object["value"] = value;
  rule["conditions"].append(condition_object);
  rule["conditions_logic"] = logic;
  return rule;
}

// Works on a copy and applies the changes in order, so a later change sees the effect of earlier
// ones: two new rules with the same id leave only the second. If the changes are not an array, the
// current value is returned as it is, even if it is no array itself.
Json::Value TrafficRuleFilter::ApplyRuleChanges(const Json::Value& current, const Json::Value& changes) {
  if (!changes.isArray()) {
    RTC_LOG(LS_ERROR) << "New rules are not an array, returning original: " << Styled(current)
                      << ", new: " << Styled(changes);
    return current;
  }
  Json::Value result = current.isArray() ? current : Json::Value(Json::arrayValue);
  for (const Json::Value& change : changes) {
    if (!change.isObject()) {
      RTC_LOG(LS_ERROR) << "Ignoring non-object traffic rule: " << Styled(change);
      continue;
    }
    if (!change.isMember("id")) {
      RTC_LOG(LS_ERROR) << "Ignoring traffic rule without an ID: " << Styled(change);
      continue;
    }
    const std::string kind = change["change"].isString() ? change["change"].asString() : std::string();
    // The size stands for "not found". The search stops at the first rule with the id, so a later
    // duplicate is left alone.
    Json::ArrayIndex target = result.size();
    for (Json::ArrayIndex i = 0; i < result.size(); ++i) {
      if (result[i].isObject() && result[i].isMember("id") && result[i]["id"] == change["id"]) {
        target = i;
        break;
      }
    }
    const bool found = target < result.size();
    Json::Value stored = change;
    // The instruction belongs to the change, not to the rule that is stored.
    stored.removeMember("change");
    if (kind == "remove") {
      if (!found) continue;
      // With conditions listed, only their values are taken out and the rule stays. Without them,
      // or when the rule has none, the whole rule goes.
      if (IsNonEmptyArray(change, "conditions") && IsNonEmptyArray(result[target], "conditions")) {
        RemoveConditionValues(result[target], change);
      } else {
        Json::Value removed;
        result.removeIndex(target, &removed);
      }
    } else if (kind == "update" && found) {
      Json::Value& rule = result[target];
      // An update merges conditions and actions and takes over a non-empty description; the rule's
      // own conditions_logic stays. An update for an unknown id does not get here and is appended
      // as a new rule.
      MergeTypedArray(rule["conditions"], change["conditions"]);
      MergeTypedArray(rule["actions"], change["actions"]);
      rule.removeMember("change");
      if (change["description"].isString() && !change["description"].asString().empty()) {
        rule["description"] = change["description"];
      }
    } else if (found) {
      result[target] = std::move(stored);
    } else {
      result.append(std::move(stored));
    }
  }
  return result;
}

// Merges by "type", adding only values not yet there: domains a, b merged with b, c give a, b, c.
// An item of a new type is appended whole, and one whose match has no values supplies them. An
// action without values that is already present changes nothing. Nothing is removed.
void TrafficRuleFilter::MergeTypedArray(Json::Value& into, const Json::Value& from) {
  if (!into.isArray()) into = Json::Value(Json::arrayValue);
  if (!from.isArray()) return;
  for (const Json::Value& item : from) {
    if (!item.isObject() || !item.isMember("type")) continue;
    Json::Value* match = nullptr;
    for (Json::Value& existing : into) {
      if (existing.isObject() && existing.isMember("type") && existing["type"] == item["type"]) {
        match = &existing;
        break;
      }
    }
    if (!match) {
      into.append(item);
    } else if (IsNonEmptyArray(*match, "value") && IsNonEmptyArray(item, "value")) {
      Json::Value& values = (*match)["value"];
      for (const Json::Value& value : item["value"]) {
        if (!Contains(values, value)) values.append(value);
      }
    } else if (IsNonEmptyArray(item, "value")) {
      (*match)["value"] = item["value"];
    }
  }
}

Json::Value TrafficRuleFilter::FilterRulesForActions(const Json::Value& rules, const TrafficActions& actions) {
  // An empty set means no filtering, not an empty result.
  if (actions.empty()) return rules;
  // Stays null, not an empty array, if no rule fits; ParseRules reads both as no rules.
  Json::Value selected;
  if (!rules.isArray()) return selected;
  actions.forEachAction([&](int action) {
    const char* name = TrafficActionName(action);
    if (name == nullptr) return;
    // The result is grouped by action number and then by document order, so a rule with two of the
    // wanted actions appears once under each. Rules are copied whole, including actions that were
    // not asked for.
    for (const Json::Value& rule : rules) {
      if (!rule.isObject() || !rule.isMember("actions") || !rule["actions"].isArray()) continue;
      for (const Json::Value& object : rule["actions"]) {
        if (object.isObject() && object["type"].isString() && object["type"].asString() == name) {
          selected.append(rule);
        }
      }
    }
  });
  return selected;
}

bool TrafficRuleFilter::SetRules(const Json::Value& rules) {
  // Saves parsing and rebuilding when the same JSON is set again; the false result tells the
  // caller that nothing changed.
  if (rules == rules_json_) {
    RTC_LOG(LS_INFO) << "Rules are unchanged, not updating " << Styled(rules);
    return false;
  }
  rules_json_ = rules;
  rules_.clear();
  // Empties the matcher along with the list, so it does not keep the old indexes while the new
  // rules are parsed. The second build has to follow the assignment to rules_.
  matcher_.Build(rules_);
  RTC_LOG(LS_INFO) << "Setting rules: " << Styled(rules);
  rules_ = ParseRules(rules);
  matcher_.Build(rules_);
  // Must start from nothing: a bit left over from earlier rules could not be reached by the new
  // ones, and GetActions would lose its early stop.
  allActions_ = TrafficActions();
  anyUserPriority_ = false;
  for (const TrafficRule& rule : rules_) {
    allActions_.addActions(rule.actionSet);
    anyUserPriority_ = anyUserPriority_ || rule.userPriority;
  }
  return true;
}

bool TrafficRuleFilter::SetRulesForActions(const Json::Value& rules, const TrafficActions& actions) {
  // The comparison in SetRules sees only the selected rules, so a change to a firewall-only rule
  // does not rebuild a filter set up for priority.
  return SetRules(FilterRulesForActions(rules, actions));
}

// Only these three actions mark the packet itself; the others are just reported in the set that
// ApplyToPacket returns.
void TrafficRuleFilter::ApplyActionToPacket(TrafficAction action, Packet* packet) {
  switch (action) {
    case kTrafficActionFixedDelay:
      packet->SetFlag(Packet::FIXED_DELAY, true);
      break;
    case kTrafficActionPriority:
      packet->SetFlag(Packet::PRIORITY_PACKET, true);
      break;
    case kTrafficActionVerboseLog:
      packet->SetVerbose(true);
      break;
    default:
      break;
  }
}

TrafficActions TrafficRuleFilter::ApplyToPacket(Packet* packet) {
  TrafficActions result;
  if (packet == nullptr || packet->IsCompressedOrAggregated() || rules_.empty()) return result;
  // The facts hold a view of this string and, for IPv6, a pointer into the array below, so both
  // must outlive the matching.
  const std::string name = packet->GetFlowName();
  TrafficMatchFacts facts;
  std::array<uint8_t, 16> v6;
  facts.protocol = packet->GetIPProtocol();
  facts.port = packet->DestinationPort();
  facts.SetAddress(packet->DstIp(), &v6);
  facts.hostName = name;
  facts.dscp = packet->GetDscp();
  matcher_.ForEachMatch(facts, [&](size_t i) {
    const TrafficRule& rule = rules_[i];
    for (TrafficAction action : rule.actions) ApplyActionToPacket(action, packet);
    result.addActions(rule.actionSet);
    // Goes on to the next match: each matching rule must get to mark the packet, so there is no
    // early stop as in GetActions.
    return true;
  });
  return result;
}

TrafficActions TrafficRuleFilter::GetActions(const TrafficMatchFacts& facts, bool* userPriority) const {
  TrafficActions result;
  bool user = false;
  matcher_.ForEachMatch(facts, [&](size_t i) {
    const TrafficRule& rule = rules_[i];
    result.addActions(rule.actionSet);
    user = user || rule.userPriority;
    // Further matches cannot change the answer once it holds every action
    // of the rules and, where a rule has it, the user's priority.
    return result.mask() != allActions_.mask() || (anyUserPriority_ && !user);
  });
  if (userPriority) *userPriority = user;
  return result;
}

TrafficActions TrafficRuleFilter::GetActions(const PacketInformation& info, bool* userPriority) const {
  TrafficMatchFacts facts;
  facts.protocol = info.protocol;
  facts.port = info.remotePortHost();
  if (info.ipVersion == 4) {
    facts.ipVersion = 4;
    facts.v4Address = rtc::GetBE32(info.remoteAddress.data());
  } else if (info.ipVersion == 6) {
    facts.ipVersion = 6;
    // Points into info without a copy, which is enough because the facts do not outlive this call.
    facts.v6Address = info.remoteAddress.data();
  }
  facts.hostName = info.hostName;
  facts.dscp = info.dscp;
  return GetActions(facts, userPriority);
}

TrafficActions TrafficRuleFilter::GetActions(const PacketInformation& info) const {
  return GetActions(info, nullptr);
}

}  // namespace kelvaron::packetfiltering
