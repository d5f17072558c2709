/*
 * Turns the JSON of traffic rules into TrafficRule values and maps action and protocol names to
 * numbers and back. TrafficRule::Parse has TrafficCondition::Parse read each condition and keeps
 * what is usable, so one bad entry does not cost the rest of the rule. JSON values are checked for
 * their kind before conversion, because JsonCpp reports a wrong kind by throwing. SetAddress
 * belongs to the other side, the packet facts that parsed rules are matched against.
 */
#include "packetfiltering/trafficrule.h"

#include <cmath>

#include "packetfiltering/addressbytes.h"

namespace kelvaron::packetfiltering {

namespace {

struct ActionName {
  TrafficAction action;
  const char* name;
};
// Serves both directions of the name mapping. An action missing here is dropped when a rule is
// parsed and cannot be selected by name either.
constexpr ActionName kActionNames[] = {
    {kTrafficActionFixedDelay, "fixed_delay"}, {kTrafficActionBypass, "bypass"},
    {kTrafficActionFirewall, "firewall"},      {kTrafficActionPriority, "priority"},
    {kTrafficActionRedundant, "redundant"},    {kTrafficActionVerboseLog, "verbose_log"},
    {kTrafficActionPep, "pep"},                {kTrafficActionResidentialProxy, "residential_proxy"},
};

// Looked for anywhere in a rule's id, not just at its start, to tell built-in streaming rules from
// the user's own.
constexpr char kStreamingBuiltinPrefix[] = "streaming_builtin_";

// A rule's "port" and "portRangeEnd": unsigned numbers kept in 16 bits; a
// bool reads as 0 or 1, anything else that is not a number as 0.
uint16_t PortNumber(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? 1 : 0;
  // Keeps the low 16 bits, so 65537 becomes port 1. A negative number fails this test and the next
  // one and gives 0.
  if (value.isUInt64()) return static_cast<uint16_t>(value.asUInt64());
  // The upper bound is 2^64; casting a double outside the range of uint64_t would be undefined. A
  // fraction is cut off, so 80.5 gives 80.
  if (value.isDouble() && value.asDouble() >= 0 && value.asDouble() < 18446744073709551616.0) {
    return static_cast<uint16_t>(static_cast<uint64_t>(value.asDouble()));
  }
  return 0;
}

}  // namespace

void TrafficMatchFacts::SetAddress(const rtc::IPAddress& address, std::array<uint8_t, 16>* v6) {
  // An address of neither family leaves the version at 0. The address fields then keep their
  // earlier values, so readers must look at ipVersion first.
  ipVersion = 0;
  if (address.family() == AF_INET) {
    ipVersion = 4;
    v4Address = address.v4AddressAsHostOrderInteger();
  } else if (address.family() == AF_INET6) {
    ipVersion = 6;
    IPAddressToBytes(address, v6->data());
    v6Address = v6->data();
  }
}

TrafficAction TrafficActionFromName(std::string_view name) {
  for (const ActionName& entry : kActionNames) {
    if (name == entry.name) return entry.action;
  }
  return kTrafficActionNone;
}

const char* TrafficActionName(int action) {
  for (const ActionName& entry : kActionNames) {
    if (entry.action == action) return entry.name;
  }
  return nullptr;
}

uint8_t protocolFromName(std::string_view name) {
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
    // The type is set only once an entry was usable. A list of nothing but bad entries thus stays
    // kNone, and TrafficRule::Parse drops the condition.
    if (!parsed.ports_.empty()) parsed.type_ = kPorts;
  } else if (type == "ips") {
    for (const Json::Value& entry : values) {
      if (!entry.isString()) continue;
      if (std::optional<IpSubnet> subnet = IpSubnet::Parse(entry.asString())) parsed.ips_.push_back(*subnet);
    }
    if (!parsed.ips_.empty()) parsed.type_ = kIps;
  } else if (type == "domains") {
    for (const Json::Value& entry : values) {
      if (entry.isString()) parsed.domains_.push_back(entry.asString());
    }
    if (!parsed.domains_.empty()) parsed.type_ = kDomains;
  } else if (type == "dscp") {
    for (const Json::Value& entry : values) {
      if (!entry.isNumeric()) continue;
      const double value = entry.asDouble();
      // A DSCP mark has six bits, so 46 is kept while 64 and 46.5 are skipped.
      if (value >= 0 && value <= 63 && value == std::floor(value)) parsed.dscp_.push_back(static_cast<uint8_t>(value));
    }
    if (!parsed.dscp_.empty()) parsed.type_ = kDscp;
  }
  return parsed;
}

TrafficRule TrafficRule::Parse(const Json::Value& object) {
  TrafficRule rule;
  if (!object.isObject()) return rule;
  // Both arrays are required; if either is missing, neither is read and the rule stays invalid.
  if (object["conditions"].isArray() && object["actions"].isArray()) {
    for (const Json::Value& condition : object["conditions"]) {
      TrafficCondition item = TrafficCondition::Parse(condition);
      if (item.conditionType() != TrafficCondition::kNone) rule.conditions.push_back(std::move(item));
    }
    for (const Json::Value& action : object["actions"]) {
      if (!action.isObject() || !action["type"].isString()) continue;
      const TrafficAction value = TrafficActionFromName(action["type"].asString());
      if (value == kTrafficActionNone) continue;
      // A repeated action is listed twice here but sets only one bit in the set.
      rule.actions.push_back(value);
      rule.actionSet.addAction(value);
    }
  }
  const Json::Value& logic = object["conditions_logic"];
  // The comparison is exact: a missing value or a lower-case "and" gives kOr.
  rule.logic = logic.isString() && logic.asString() == "AND" ? kAnd : kOr;
  // A number such as 7 becomes "7"; an array or object, on which asString would throw, leaves the
  // id empty.
  if (object["id"].isConvertibleTo(Json::stringValue)) rule.id = object["id"].asString();
  // Needs both the id and the action set, so it must follow their parsing.
  rule.userPriority =
      rule.id.find(kStreamingBuiltinPrefix) == std::string::npos && rule.actionSet.hasAction(kTrafficActionPriority);
  return rule;
}

}  // namespace kelvaron::packetfiltering
