/*
 * Flattens parsed rules into the arrays that matching reads for each packet. A rule becomes a run
 * of conditions, and a condition a run of entries in the array of its type, both stored as a start
 * and a count. The index is built last from the same rules, so both sides number a rule by its
 * position in |rules|.
 */
#include "packetfiltering/trafficrulematcher.h"

#include "packetfiltering/addressbytes.h"

namespace kelvaron::packetfiltering {

void TrafficRuleMatcher::Build(const std::vector<TrafficRule>& rules) {
  rules_.clear();
  conditions_.clear();
  ports_.clear();
  subnets_.clear();
  domains_.clear();
  dscp_.clear();
  for (const TrafficRule& rule : rules) {
    Rule flat;
    flat.firstCondition = static_cast<uint32_t>(conditions_.size());
    flat.conditionCount = static_cast<uint32_t>(rule.conditions.size());
    // This also decides a rule without conditions: Matches finds nothing to test and returns
    // |all|, so such an AND rule matches every packet and such an OR rule none.
    flat.all = rule.logic == TrafficRule::kAnd;
    rules_.push_back(flat);
    for (const TrafficCondition& condition : rule.conditions) {
      Condition entry;
      entry.type = condition.conditionType();
      switch (entry.type) {
        case TrafficCondition::kPorts:
          entry.first = static_cast<uint32_t>(ports_.size());
          ports_.insert(ports_.end(), condition.ports().begin(), condition.ports().end());
          break;
        case TrafficCondition::kIps:
          entry.first = static_cast<uint32_t>(subnets_.size());
          for (const IpSubnet& subnet : condition.ips()) {
            Subnet compiled;
            compiled.prefixLength = subnet.prefixLength();
            if (subnet.address().family() == AF_INET) {
              compiled.ipVersion = 4;
              compiled.v4Mask = compiled.prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - compiled.prefixLength);
              compiled.v4Network = subnet.address().v4AddressAsHostOrderInteger() & compiled.v4Mask;
            } else {
              compiled.ipVersion = 6;
              IPAddressToBytes(subnet.address(), compiled.v6Network.data());
            }
            subnets_.push_back(compiled);
          }
          break;
        case TrafficCondition::kDomains:
          entry.first = static_cast<uint32_t>(domains_.size());
          domains_.insert(domains_.end(), condition.domains().begin(), condition.domains().end());
          break;
        case TrafficCondition::kDscp:
          entry.first = static_cast<uint32_t>(dscp_.size());
          dscp_.insert(dscp_.end(), condition.dscp().begin(), condition.dscp().end());
          break;
        default:
          break;
      }
      // The count is what the array grew by; an unknown type gets 0.
      const size_t end = entry.type == TrafficCondition::kPorts     ? ports_.size()
                         : entry.type == TrafficCondition::kIps     ? subnets_.size()
                         : entry.type == TrafficCondition::kDomains ? domains_.size()
                         : entry.type == TrafficCondition::kDscp    ? dscp_.size()
                                                                    : entry.first;
      entry.count = static_cast<uint32_t>(end - entry.first);
      conditions_.push_back(entry);
    }
  }
  index_.Build(rules);
}

}  // namespace kelvaron::packetfiltering
