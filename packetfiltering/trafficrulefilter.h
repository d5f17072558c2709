#ifndef PACKETFILTERING_TRAFFICRULEFILTER_H_
#define PACKETFILTERING_TRAFFICRULEFILTER_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtc/ip_address.h"

namespace kelvaron {
class Packet;
}

namespace kelvaron::packetfiltering {

// The actions a traffic rule can carry ("actions": [{"type": name}]).
enum TrafficAction : uint8_t {
  kTrafficActionNone = 0,
  kTrafficActionFixedDelay = 1,
  kTrafficActionBypass = 2,
  kTrafficActionFirewall = 3,
  kTrafficActionPriority = 4,
  kTrafficActionRedundant = 5,
  kTrafficActionVerboseLog = 6,
  kTrafficActionPep = 7,
  kTrafficActionResidentialProxy = 9,
};

// The action of a "type" name; kTrafficActionNone for any other name.
TrafficAction TrafficActionFromName(const std::string& name);

// A set of actions, bit n standing for action n.
//
// Threads: a value.
class TrafficActions {
 public:
  TrafficActions() = default;
  explicit TrafficActions(int action) : mask_(uint64_t{1} << (action % 64)) {}

  bool hasAction(int action) const { return (mask_ >> (action % 64)) & 1; }
  void addAction(int action) { mask_ |= uint64_t{1} << (action % 64); }
  bool empty() const { return mask_ == 0; }
  uint64_t mask() const { return mask_; }

 private:
  uint64_t mask_ = 0;
};

// IP protocol numbers of the rules' port entries: "tcp" 6, "udp" 17,
// "icmp" 1, "icmpv6" 58, "ipv6" 41; "ip", "ipv4" and unknown names 0.
uint8_t protocolFromName(const std::string& name);
// The reverse; "ip" for 0 and "unknown" for numbers without a name.
std::string protocolName(uint8_t protocol);

// One entry of a "ports" condition; |end| 0: a single port (port 0 and no
// end: every port of the protocol).
struct PortRange {
  uint8_t protocol = 0;
  uint16_t port = 0;
  uint16_t end = 0;
};

struct IpSubnet {
  rtc::IPAddress address;
  int prefix_length = 0;
};

// A parsed condition: only the list of its own kind is filled.
class TrafficCondition {
 public:
  enum Type : int { kNone = 0, kPorts = 1, kIps = 2, kDomains = 3, kDscp = 4 };

  // Reads {"type", "value"}; kNone when the type is unknown, the value is
  // not an array or none of its entries is usable.
  static TrafficCondition Parse(const Json::Value& condition);

  int conditionType() const { return type_; }
  const std::vector<PortRange>& ports() const { return ports_; }
  const std::vector<IpSubnet>& ips() const { return ips_; }
  const std::vector<std::string>& domains() const { return domains_; }
  const std::vector<uint8_t>& dscp() const { return dscp_; }

 private:
  Type type_ = kNone;
  std::vector<PortRange> ports_;
  std::vector<IpSubnet> ips_;
  std::vector<std::string> domains_;
  std::vector<uint8_t> dscp_;
};

// A parsed rule: its known actions and usable conditions in document order.
struct TrafficRule {
  enum Logic : int { kOr = 0, kAnd = 1 };

  std::vector<TrafficAction> actions;
  std::vector<TrafficCondition> conditions;
  Logic logic = kOr;
  std::string id;
  // A priority rule of the user's own (not a built-in streaming rule).
  bool userPriority = false;

  bool isValid() const { return !actions.empty() && !conditions.empty(); }
};

// The built-in rule sets.
// One fixed-delay rule ("fixed_delay_ports") for UDP ports 9000 to 9010.
Json::Value DefaultFixedDelayRules();
// One priority rule per streaming service (name -> its host names), in the
// map's order, as "replace" changes with ids "streaming_builtin_<name>".
Json::Value StreamingPriorityRules(const std::map<std::string, std::vector<std::string>>& services);

// The rules of the settings' "traffic_rules" that one consumer acts on:
// each consumer keeps a filter holding only the rules of its actions.
//
// This filter selects and keeps the rules; matching them against packets
// belongs to the packet filters' rule parser and is not part of it yet, so
// ApplyToPacket matches nothing.
//
// Threads: the owner's thread; no lock of its own.
class TrafficRuleFilter {
 public:
  TrafficRuleFilter() = default;
  virtual ~TrafficRuleFilter() = default;
  TrafficRuleFilter(const TrafficRuleFilter&) = delete;
  TrafficRuleFilter& operator=(const TrafficRuleFilter&) = delete;

  // The rules of |rules| (an array) that carry at least one of |actions|
  // (all rules for an empty set).
  static Json::Value FilterRulesForActions(const Json::Value& rules, const TrafficActions& actions);
  // The usable rules (an action and a condition each) of |rules|, in order;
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

  // Keeps the rules of |actions|; true when they differ from those kept.
  bool SetRulesForActions(const Json::Value& rules, const TrafficActions& actions);
  // The actions of every rule that matches |packet|, ORed; the packet is
  // marked per action (fixed_delay: FIXED_DELAY, priority: PRIORITY_PACKET).
  virtual TrafficActions ApplyToPacket(Packet* packet) { return TrafficActions(); }

  const Json::Value& rules() const { return rules_; }

 private:
  Json::Value rules_;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_TRAFFICRULEFILTER_H_
