#ifndef PACKETFILTERING_TRAFFICRULEFILTER_H_
#define PACKETFILTERING_TRAFFICRULEFILTER_H_

#include <json/json.h>

#include <cstdint>
#include <string>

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
