/*
 * Checks traffic rules given as JSON and describes what is wrong in words. A list of changes is
 * refused as a whole at its first bad rule, while stored rules are judged one by one, keeping
 * those that pass and noting refusals. Both ways go through CheckRule, which looks at a rule's
 * structure and, if asked, passes each condition value to CheckEntry. An empty optional means no
 * problem was found; otherwise the text lacks the rule's place, which the callers put in front.
 */
#include "packetfiltering/trafficrulevalidation.h"

#include <cmath>

#include "packetfiltering/ipsubnet.h"
#include "packetfiltering/trafficrule.h"

namespace kelvaron::packetfiltering {

namespace {

constexpr Json::ArrayIndex kMaxRules = 10000;
constexpr Json::ArrayIndex kMaxEntries = 10000;

// Goes by value, not spelling: 443.0 passes, while 443.5 differs from its floor and fails. Bools
// are refused explicitly so that true cannot pass as 1, and NaN fails the comparisons.
bool IsWholeNumberIn(const Json::Value& value, double low, double high) {
  if (!value.isNumeric() || value.isBool()) return false;
  const double number = value.asDouble();
  return number >= low && number <= high && number == std::floor(number);
}

// The comparison is exact, so "TCP" is refused.
bool IsProtocolName(const std::string& name) {
  for (const char* known : {"tcp", "udp", "icmp", "icmpv6", "ip", "ipv4", "ipv6"}) {
    if (name == known) return true;
  }
  return false;
}

// |type| must already be known to be one of the four: whatever is not ports, ips or domains is
// checked as a DSCP value.
std::optional<std::string> CheckEntry(const std::string& type, const Json::Value& entry) {
  if (type == "ports") {
    if (!entry.isObject()) return "a ports entry must be an object";
    const Json::Value& proto = entry["proto"];
    if (!proto.isString() || !IsProtocolName(proto.asString())) {
      return std::string("\"proto\" must be one of tcp, udp, icmp, icmpv6, ip, ipv4, ipv6");
    }
    for (const char* key : {"port", "portRangeEnd"}) {
      // Only the range end may be left out. A missing "port" reads as null, which is not numeric,
      // and is refused.
      if (!entry.isMember(key) && std::string(key) == "portRangeEnd") continue;
      if (!IsWholeNumberIn(entry[key], 0, 65535)) return "\"" + std::string(key) + "\" must be a number 0 to 65535";
    }
    return std::nullopt;
  }
  if (type == "ips") {
    // The type is tested first because asString throws on an object or array; the message shows
    // "?" for a value that is not a string.
    if (!entry.isString() || !IpSubnet::Parse(entry.asString())) {
      return "\"" + (entry.isString() ? entry.asString() : std::string("?")) +
             "\" is not an address or address/prefix length";
    }
    return std::nullopt;
  }
  if (type == "domains") {
    if (!entry.isString() || entry.asString().empty()) return std::string("a domain must be a non-empty string");
    return std::nullopt;
  }
  if (!IsWholeNumberIn(entry, 0, 63)) return std::string("a DSCP value must be a number 0 to 63");
  return std::nullopt;
}

std::optional<std::string> CheckRule(const Json::Value& rule, RuleEntries entries) {
  // Has to come first: the lookups by key below need an object. A missing key then reads as null,
  // so a rule without "id" fails the string test.
  if (!rule.isObject()) return std::string("is not an object");
  if (!rule["id"].isString() || rule["id"].asString().empty()) return std::string("needs a non-empty string \"id\"");
  std::string change;
  if (rule.isMember("change")) {
    if (!rule["change"].isString()) return std::string("\"change\" must be a string");
    change = rule["change"].asString();
    if (change != "remove" && change != "update" && change != "replace") {
      return "\"change\" must be remove, update or replace, not \"" + change + "\"";
    }
  }
  if (rule.isMember("description") && !rule["description"].isString()) {
    return std::string("\"description\" must be a string");
  }
  if (rule.isMember("conditions_logic") && !rule["conditions_logic"].isString()) {
    return std::string("\"conditions_logic\" must be \"AND\" or \"OR\"");
  }
  if (rule.isMember("conditions")) {
    const Json::Value& conditions = rule["conditions"];
    if (!conditions.isArray()) return std::string("\"conditions\" must be an array");
    for (Json::ArrayIndex i = 0; i < conditions.size(); ++i) {
      const std::string where = "condition " + std::to_string(i + 1) + ": ";
      const Json::Value& condition = conditions[i];
      if (!condition.isObject() || !condition["type"].isString()) return where + "needs a string \"type\"";
      const std::string type = condition["type"].asString();
      if (type != "ports" && type != "ips" && type != "domains" && type != "dscp") {
        return where + "unknown type \"" + type + "\" (ports, ips, domains or dscp)";
      }
      const Json::Value& values = condition["value"];
      if (!values.isArray()) return where + "\"value\" must be an array";
      if (values.size() > kMaxEntries) return where + "too many values";
      // Stored values may be exempt from the entry checks, but the condition's type, its array and
      // the limit on its size have been enforced by this point.
      if (entries == RuleEntries::kAsGiven) continue;
      for (const Json::Value& value : values) {
        if (std::optional<std::string> error = CheckEntry(type, value)) return where + *error;
      }
    }
  }
  if (rule.isMember("actions")) {
    const Json::Value& actions = rule["actions"];
    if (!actions.isArray()) return std::string("\"actions\" must be an array");
    for (Json::ArrayIndex i = 0; i < actions.size(); ++i) {
      const Json::Value& action = actions[i];
      // The order matters: the name is looked up only once the action is known to be an object
      // with a string "type".
      if (!action.isObject() || !action["type"].isString() ||
          TrafficActionFromName(action["type"].asString()) == kTrafficActionNone) {
        return "action " + std::to_string(i + 1) + ": unknown type";
      }
    }
  }
  return std::nullopt;
}

// "rule 2 (\"games\")": the rule's place and, when it has one, its id.
std::string RuleName(const Json::Value& rules, Json::ArrayIndex i) {
  std::string name = "rule " + std::to_string(i + 1);
  // Refused rules are named too, so this one may be anything; a rule that is not an object has no
  // id to look up and gets null.
  const Json::Value& id = rules[i].isObject() ? rules[i]["id"] : Json::Value::nullSingleton();
  if (id.isString() && !id.asString().empty()) name += " (\"" + id.asString() + "\")";
  return name;
}

}  // namespace

std::optional<std::string> CheckTrafficRuleChanges(const Json::Value& changes) {
  if (!changes.isArray()) return std::string("traffic rules must be a JSON array of rule objects");
  if (changes.size() > kMaxRules) return std::string("too many traffic rules");
  for (Json::ArrayIndex i = 0; i < changes.size(); ++i) {
    // Stops at the first bad rule, so one message is returned even if several are wrong. An empty
    // array passes.
    if (std::optional<std::string> error = CheckRule(changes[i], RuleEntries::kChecked)) {
      return RuleName(changes, i) + ": " + *error;
    }
  }
  return std::nullopt;
}

// |refusals| must not be null; messages are appended and earlier ones stay. |entries_of| chooses
// by id whether a rule's condition values are checked.
Json::Value KeepSoundStoredRules(const Json::Value& rules,
                                 const std::function<RuleEntries(const std::string& id)>& entries_of,
                                 std::vector<std::string>* refusals) {
  Json::Value kept(Json::arrayValue);
  if (!rules.isArray()) {
    refusals->push_back("traffic rules must be a JSON array of rule objects");
    return kept;
  }
  for (Json::ArrayIndex i = 0; i < rules.size(); ++i) {
    const Json::Value& rule = rules[i];
    // Counts kept rules, so refused ones do not use up the limit. If 10005 rules all pass, the
    // loop stops at i = 10000 and reports rule 10001 and the 4 after it in one message.
    if (kept.size() >= kMaxRules) {
      refusals->push_back(RuleName(rules, i) + " and the " + std::to_string(rules.size() - i - 1) +
                          " after it: too many traffic rules");
      break;
    }
    // A rule without a usable id asks |entries_of| about an empty string, but the answer has no
    // effect, as CheckRule refuses the rule either way.
    const std::string id = rule.isObject() && rule["id"].isString() ? rule["id"].asString() : std::string();
    if (std::optional<std::string> error = CheckRule(rule, entries_of(id))) {
      refusals->push_back(RuleName(rules, i) + ": " + *error);
      continue;
    }
    kept.append(rule);
  }
  return kept;
}

}  // namespace kelvaron::packetfiltering
