#ifndef PACKETFILTERING_TRAFFICRULEMATCHER_H_
#define PACKETFILTERING_TRAFFICRULEMATCHER_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "packetfiltering/domainmatches.h"
#include "packetfiltering/packetmatching.h"
#include "packetfiltering/trafficrule.h"
#include "packetfiltering/trafficruleindex.h"

namespace kelvaron::packetfiltering {

// The parsed rules of a filter laid out for matching every packet: rules,
// conditions and their entries each in one flat array, addresses in the
// form packets carry them, so a packet walks a few kilobytes of adjacent
// memory instead of a tree of small allocations.
//
// An index in front of the rules picks the few a packet can match, so a
// packet is tried only against those, in the rules' order.
//
// Conditions are evaluated in order with short-circuit: with OR a rule
// matches at its first matching condition, with AND it fails at its first
// failing one. A domains condition never matches a packet without a name.
//
// Threads: the owner's (see TrafficRuleFilter).
class TrafficRuleMatcher {
 public:
  void Build(const std::vector<TrafficRule>& rules);
  bool empty() const { return rules_.empty(); }
  // Whether rule |index| (in the order given to Build) matches.
  bool Matches(size_t index, const TrafficMatchFacts& facts) const;
  // Calls |visit|(rule index) for every rule that matches |facts|, from the
  // lowest index up: the same rules, in the same order, as trying each.
  // Stops when |visit| returns false.
  template <typename F>
  void ForEachMatch(const TrafficMatchFacts& facts, F&& visit) const {
    index_.ForEachCandidate(facts, [&](size_t index) { return !Matches(index, facts) || visit(index); });
  }
  size_t size() const { return rules_.size(); }

 private:
  struct Subnet {
    uint16_t ipVersion = 0;
    int prefixLength = 0;
    uint32_t v4Network = 0;
    uint32_t v4Mask = 0;
    std::array<uint8_t, 16> v6Network{};
  };
  struct Condition {
    int type = 0;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  struct Rule {
    uint32_t firstCondition = 0;
    uint32_t conditionCount = 0;
    bool all = false;  // AND
  };

  bool ConditionMatches(const Condition& condition, const TrafficMatchFacts& facts) const;

  std::vector<Rule> rules_;
  std::vector<Condition> conditions_;
  std::vector<PortRange> ports_;
  std::vector<Subnet> subnets_;
  std::vector<std::string> domains_;
  std::vector<uint8_t> dscp_;
  TrafficRuleIndex index_;
};

// Inline: called for every candidate rule of every packet on the adapter
// path.
inline bool TrafficRuleMatcher::ConditionMatches(const Condition& condition, const TrafficMatchFacts& facts) const {
  const uint32_t end = condition.first + condition.count;
  switch (condition.type) {
    case TrafficCondition::kPorts:
      for (uint32_t i = condition.first; i < end; ++i) {
        if (PortRangeMatches(ports_[i], facts.protocol, facts.port)) return true;
      }
      return false;
    case TrafficCondition::kIps:
      for (uint32_t i = condition.first; i < end; ++i) {
        const Subnet& subnet = subnets_[i];
        if (subnet.ipVersion != facts.ipVersion) continue;
        if (facts.ipVersion == 4 && (facts.v4Address & subnet.v4Mask) == subnet.v4Network) return true;
        if (facts.ipVersion == 6 && IsInIPv6Prefix(facts.v6Address, subnet.v6Network.data(), subnet.prefixLength)) {
          return true;
        }
      }
      return false;
    case TrafficCondition::kDomains:
      if (facts.hostName.empty()) return false;
      for (uint32_t i = condition.first; i < end; ++i) {
        if (DomainMatches(domains_[i], facts.hostName)) return true;
      }
      return false;
    case TrafficCondition::kDscp:
      for (uint32_t i = condition.first; i < end; ++i) {
        if (dscp_[i] == facts.dscp) return true;
      }
      return false;
    default:
      return false;
  }
}

inline bool TrafficRuleMatcher::Matches(size_t index, const TrafficMatchFacts& facts) const {
  const Rule& rule = rules_[index];
  const Condition* condition = conditions_.data() + rule.firstCondition;
  for (uint32_t i = 0; i < rule.conditionCount; ++i, ++condition) {
    const bool matched = ConditionMatches(*condition, facts);
    if (!rule.all && matched) return true;
    if (rule.all && !matched) return false;
  }
  return rule.all;
}

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_TRAFFICRULEMATCHER_H_
