#ifndef PACKETFILTERING_TRAFFICRULE_H_
#define PACKETFILTERING_TRAFFICRULE_H_

#include <json/json.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packetfiltering/ipsubnet.h"
#include "packetfiltering/packetmatching.h"
#include "rtc/ip_address.h"

namespace kelvaron::packetfiltering {

// The parsed form of one traffic rule of the settings' "traffic_rules" and
// its matching against the facts of one packet. Malformed entries,
// conditions and actions are skipped one by one; a rule without a usable
// condition or action is not valid.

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
  // 8 has no name.
  kTrafficActionResidentialProxy = 9,
};

// The action of a "type" name; kTrafficActionNone for any other name.
TrafficAction TrafficActionFromName(std::string_view name);
// The "type" name of an action; null for 0, 8 and unknown numbers.
const char* TrafficActionName(int action);

// A set of actions, bit n standing for action n (modulo 64).
//
// Threads: a value.
class TrafficActions {
 public:
  TrafficActions() = default;
  explicit TrafficActions(int action) : mask_(uint64_t{1} << (action % 64)) {}

  bool hasAction(int action) const { return (mask_ >> (action % 64)) & 1; }
  void addAction(int action) { mask_ |= uint64_t{1} << (action % 64); }
  void addActions(const TrafficActions& other) { mask_ |= other.mask_; }
  bool empty() const { return mask_ == 0; }
  uint64_t mask() const { return mask_; }
  // Visits the actions in the set from the lowest number up.
  template <typename F>
  void forEachAction(F&& visit) const {
    for (int action = 0; action < 64; ++action) {
      if (hasAction(action)) visit(action);
    }
  }

 private:
  uint64_t mask_ = 0;
};

// IP protocol numbers of the rules' port entries: "tcp" 6, "udp" 17,
// "icmp" 1, "icmpv6" 58, "ipv6" 41; "ip", "ipv4" and unknown names 0.
uint8_t protocolFromName(std::string_view name);
// The reverse; "ip" for 0 and "unknown" for numbers without a name.
std::string protocolName(uint8_t protocol);

// What a rule is matched against: the facts of one packet. The far end's
// address by IP version (0: none): IPv4 as a host-order word, IPv6 as 16
// bytes; |port| in host order.
struct TrafficMatchFacts {
  uint8_t protocol = 0;
  uint16_t port = 0;
  uint16_t ipVersion = 0;
  uint32_t v4Address = 0;
  const uint8_t* v6Address = nullptr;
  std::string_view hostName;
  uint8_t dscp = 0;

  // Fills the address from |address| (nil: none); |v6| keeps the IPv6
  // bytes and must live as long as the facts.
  void SetAddress(const rtc::IPAddress& address, std::array<uint8_t, 16>* v6);
};

// A parsed condition: only the list of its own kind is filled.
//
// Threads: a value.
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

  // Reads one rule object (anything else gives an invalid rule).
  static TrafficRule Parse(const Json::Value& rule);

  bool isValid() const { return !actions.empty() && !conditions.empty(); }

  std::vector<TrafficAction> actions;
  // The same actions as a set.
  TrafficActions actionSet;
  std::vector<TrafficCondition> conditions;
  Logic logic = kOr;
  std::string id;
  // A priority rule of the user's own (not a built-in streaming rule).
  bool userPriority = false;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_TRAFFICRULE_H_
