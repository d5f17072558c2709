#ifndef PACKETFILTERING_PRIORITYFLOWCLASSIFIER_H_
#define PACKETFILTERING_PRIORITYFLOWCLASSIFIER_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "packetfiltering/flowkey.h"
#include "packetfiltering/trafficrulefilter.h"

namespace kelvaron::packetfiltering {

class PacketInformation;

// Decides whether a flow is a priority flow, from four sources in a fixed
// order: the packet's DSCP mark (a mark mapped to "not priority" ends the
// question), a built-in list of interactive and streaming ports, the flows
// the flow manager rated as priority, and the traffic rules with the
// priority action.
//
// Threads: any; one lock guards the rules, the flow set and the DSCP map.
class PriorityFlowClassifier {
 public:
  PriorityFlowClassifier() = default;
  PriorityFlowClassifier(const PriorityFlowClassifier&) = delete;
  PriorityFlowClassifier& operator=(const PriorityFlowClassifier&) = delete;

  // Keeps the rules of the "traffic_rules" document that carry priority.
  void SetPriorityRules(const Json::Value& rules);
  // DSCP value -> priority or not.
  void SetDscpPriorities(const std::map<uint8_t, bool>& priorities);

  // The flow manager's priority flows (flow ids in the form of
  // PacketInformation::toPriorityKey).
  void AddFlow(uint64_t flowId);
  bool ContainsFlow(uint64_t flowId);
  void RemoveFlow(uint64_t flowId);

  // Whether |info|'s flow is a priority flow; a blocked flow never is (and
  // leaves the flow set). |userPriority|: a priority rule of the user's own
  // decided. A host name that a priority rule matched is remembered in the
  // DNS cache for the remote address.
  bool IsPriority(const PacketInformation& info, bool blocked, bool* userPriority);

 private:
  struct DscpHash {
    size_t operator()(uint8_t dscp) const { return Fnv1a64(&dscp, 1); }
  };

  std::mutex lock_;
  std::unique_ptr<TrafficRuleFilter> filter_;
  std::set<uint64_t> flows_;
  std::unordered_map<uint8_t, bool, DscpHash> dscp_;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_PRIORITYFLOWCLASSIFIER_H_
