#include "packetfiltering/trafficrulefilter.h"

#include <cstdlib>
#include <utility>

#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

namespace {

struct ActionName {
  TrafficAction action;
  const char* name;
};
constexpr ActionName kActionNames[] = {
    {kTrafficActionFixedDelay, "fixed_delay"},   {kTrafficActionBypass, "bypass"},
    {kTrafficActionFirewall, "firewall"},        {kTrafficActionPriority, "priority"},
    {kTrafficActionRedundant, "redundant"},      {kTrafficActionVerboseLog, "verbose_log"},
    {kTrafficActionPep, "pep"},                  {kTrafficActionResidentialProxy, "residential_proxy"},
};

bool CarriesOneOf(const Json::Value& rule, const TrafficActions& actions) {
  if (!rule.isObject() || !rule["actions"].isArray()) return false;
  for (const Json::Value& action : rule["actions"]) {
    if (!action.isObject() || !action["type"].isString()) continue;
    const TrafficAction value = TrafficActionFromName(action["type"].asString());
    if (value != kTrafficActionNone && actions.hasAction(value)) return true;
  }
  return false;
}

// A rule's "port" and "portRangeEnd": unsigned numbers kept in 16 bits; a
// bool reads as 0 or 1, anything else that is not a number as 0.
uint16_t PortNumber(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (value.isUInt64()) return static_cast<uint16_t>(value.asUInt64());
  if (value.isDouble() && value.asDouble() >= 0 && value.asDouble() < 18446744073709551616.0) {
    return static_cast<uint16_t>(static_cast<uint64_t>(value.asDouble()));
  }
  return 0;
}

bool ParseSubnet(const std::string& text, IpSubnet* subnet) {
  const size_t slash = text.find('/');
  rtc::IPAddress address;
  if (!rtc::IPFromString(text.substr(0, slash), &address)) return false;
  const int bits = address.family() == AF_INET6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    prefix = std::atoi(digits.c_str());
    if (prefix > bits) return false;
  }
  subnet->address = rtc::TruncateIP(address, prefix);
  subnet->prefix_length = prefix;
  return true;
}

bool IsNonEmptyArray(const Json::Value& object, const char* name) {
  return object.isObject() && object.isMember(name) && object[name].isArray() && !object[name].empty();
}

bool Contains(const Json::Value& array, const Json::Value& item) {
  for (const Json::Value& element : array) {
    if (element == item) return true;
  }
  return false;
}

// Merges the objects of |from| into |into| by their "type": values of a
// type both hold are joined, a type only |from| holds is appended.
void MergeTypedArray(Json::Value& into, const Json::Value& from) {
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

// Takes the values |change| lists out of the conditions of the same type.
void RemoveConditionValues(Json::Value& target, const Json::Value& change) {
  for (const Json::Value& remove : change["conditions"]) {
    if (!remove.isObject() || !remove.isMember("type") || !IsNonEmptyArray(remove, "value")) continue;
    for (Json::Value& condition : target["conditions"]) {
      if (!condition.isObject() || condition["type"] != remove["type"] || !IsNonEmptyArray(condition, "value")) {
        continue;
      }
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

uint8_t protocolFromName(const std::string& name) {
  if (name == "tcp") return 6;
  if (name == "udp") return 17;
  if (name == "icmp") return 1;
  if (name == "icmpv6") return 58;
  if (name == "ipv6") return 41;
  return 0;
}

std::string protocolName(uint8_t protocol) {
  switch (protocol) {
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 1:
      return "icmp";
    case 58:
      return "icmpv6";
    case 0:
      return "ip";
    case 41:
      return "ipv6";
    default:
      return "unknown";
  }
}

TrafficCondition TrafficCondition::Parse(const Json::Value& condition) {
  TrafficCondition parsed;
  if (!condition.isObject() || !condition["type"].isString() || !condition["value"].isArray()) return parsed;
  const std::string type = condition["type"].asString();
  const Json::Value& values = condition["value"];
  if (type == "ports") {
    for (const Json::Value& entry : values) {
      if (!entry.isObject() || !entry.isMember("proto") || !entry.isMember("port")) continue;
      PortRange range;
      range.protocol = protocolFromName(entry["proto"].isString() ? entry["proto"].asString() : std::string());
      range.port = PortNumber(entry["port"]);
      range.end = entry.isMember("portRangeEnd") ? PortNumber(entry["portRangeEnd"]) : 0;
      parsed.ports_.push_back(range);
    }
    if (!parsed.ports_.empty()) parsed.type_ = kPorts;
  } else if (type == "ips") {
    for (const Json::Value& entry : values) {
      IpSubnet subnet;
      if (entry.isString() && ParseSubnet(entry.asString(), &subnet)) parsed.ips_.push_back(subnet);
    }
    if (!parsed.ips_.empty()) parsed.type_ = kIps;
  } else if (type == "domains") {
    for (const Json::Value& entry : values) {
      if (entry.isString()) parsed.domains_.push_back(entry.asString());
    }
    if (!parsed.domains_.empty()) parsed.type_ = kDomains;
  } else if (type == "dscp") {
    for (const Json::Value& entry : values) {
      if (!entry.isIntegral() && !(entry.isDouble() && entry.isConvertibleTo(Json::intValue))) continue;
      const double value = entry.asDouble();
      if (value >= 0 && value <= 63 && value == static_cast<int>(value)) {
        parsed.dscp_.push_back(static_cast<uint8_t>(value));
      }
    }
    if (!parsed.dscp_.empty()) parsed.type_ = kDscp;
  }
  return parsed;
}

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
      if (last != std::string::npos && last > 0) {
        const size_t second = description.rfind('.', last - 1);
        if (second != std::string::npos) description = description.substr(second + 1);
      }
    }
    rule["description"] = description;
    rule["change"] = "replace";
    rules.append(rule);
  }
  return rules;
}

std::vector<TrafficRule> TrafficRuleFilter::ParseRules(const Json::Value& rules) {
  std::vector<TrafficRule> parsed;
  if (!rules.isArray()) return parsed;
  for (const Json::Value& object : rules) {
    if (!object.isObject()) continue;
    TrafficRule rule;
    if (object["conditions"].isArray() && object["actions"].isArray()) {
      for (const Json::Value& condition : object["conditions"]) {
        TrafficCondition item = TrafficCondition::Parse(condition);
        if (item.conditionType() != TrafficCondition::kNone) rule.conditions.push_back(std::move(item));
      }
      for (const Json::Value& action : object["actions"]) {
        if (!action.isObject() || !action["type"].isString()) continue;
        const TrafficAction value = TrafficActionFromName(action["type"].asString());
        if (value != kTrafficActionNone) rule.actions.push_back(value);
      }
    }
    const Json::Value& logic = object["conditions_logic"];
    rule.logic = logic.isString() && logic.asString() == "AND" ? TrafficRule::kAnd : TrafficRule::kOr;
    if (object["id"].isConvertibleTo(Json::stringValue)) rule.id = object["id"].asString();
    if (rule.id.find("streaming_builtin_") == std::string::npos) {
      for (TrafficAction action : rule.actions) {
        if (action == kTrafficActionPriority) rule.userPriority = true;
      }
    }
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
  rule["actions"].append(action_object);
  Json::Value condition_object(Json::objectValue);
  condition_object["type"] = condition;
  condition_object["value"] = value;
  rule["conditions"].append(condition_object);
  rule["conditions_logic"] = logic;
  return rule;
}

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
    Json::ArrayIndex target = result.size();
    for (Json::ArrayIndex i = 0; i < result.size(); ++i) {
      if (result[i].isObject() && result[i].isMember("id") && result[i]["id"] == change["id"]) {
        target = i;
        break;
      }
    }
    const bool found = target < result.size();
    Json::Value stored = change;
    stored.removeMember("change");
    if (kind == "remove") {
      if (!found) continue;
      if (IsNonEmptyArray(change, "conditions") && IsNonEmptyArray(result[target], "conditions")) {
        RemoveConditionValues(result[target], change);
      } else {
        Json::Value removed;
        result.removeIndex(target, &removed);
      }
    } else if (kind == "update" && found) {
      Json::Value& rule = result[target];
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

TrafficAction TrafficActionFromName(const std::string& name) {
  for (const ActionName& entry : kActionNames) {
    if (name == entry.name) return entry.action;
  }
  return kTrafficActionNone;
}

Json::Value TrafficRuleFilter::FilterRulesForActions(const Json::Value& rules, const TrafficActions& actions) {
  Json::Value selected(Json::arrayValue);
  if (!rules.isArray()) return selected;
  for (const Json::Value& rule : rules) {
    if (actions.empty() || CarriesOneOf(rule, actions)) selected.append(rule);
  }
  return selected;
}

bool TrafficRuleFilter::SetRulesForActions(const Json::Value& rules, const TrafficActions& actions) {
  Json::Value selected = FilterRulesForActions(rules, actions);
  if (selected == rules_) return false;
  rules_ = std::move(selected);
  return true;
}

}  // namespace kelvaron::packetfiltering
