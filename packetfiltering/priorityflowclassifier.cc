/*
 * Rates a packet by walking the sources in order and returning at the first one that decides, with
 * the traffic rules last. Each source is read under its own short hold of the lock, so an update
 * from another thread can fall between two steps of one call. Until SetPriorityRules has run there
 * is no filter, and the rule step answers false.
 */
#include "packetfiltering/priorityflowclassifier.h"

#include "base/packetinspection.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/packetinformation.h"

namespace kelvaron::packetfiltering {

namespace {

// Interactive and live-streaming services that always get priority: RTMP
// ingest, the SRT ports most encoders use, remote desktop, RTP video, VNC
// and the bonding speed test's own port.
bool IsBuiltInPriorityPort(uint8_t protocol, uint16_t port) {
  if (port == 3389) return true;
  if (protocol == kIpProtocolTcp) return port == 1935 || port == 5900 || port == 5901;
  if (protocol == kIpProtocolUdp) return (port >= 9000 && port <= 9010) || port == 5004 || port == 5201;
  return false;
}

}  // namespace

void PriorityFlowClassifier::SetPriorityRules(const Json::Value& rules) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!filter_) filter_ = std::make_unique<TrafficRuleFilter>();
  filter_->SetRulesForActions(rules, TrafficActions(kTrafficActionPriority));
}

void PriorityFlowClassifier::SetDscpPriorities(const std::map<uint8_t, bool>& priorities) {
  std::lock_guard<std::mutex> lock(lock_);
  dscp_.clear();
  for (const auto& [dscp, priority] : priorities) dscp_[dscp] = priority;
}

void PriorityFlowClassifier::AddFlow(uint64_t flowId) {
  std::lock_guard<std::mutex> lock(lock_);
  flows_.insert(flowId);
}

bool PriorityFlowClassifier::ContainsFlow(uint64_t flowId) {
  std::lock_guard<std::mutex> lock(lock_);
  return flows_.count(flowId) != 0;
}

void PriorityFlowClassifier::RemoveFlow(uint64_t flowId) {
  std::lock_guard<std::mutex> lock(lock_);
  flows_.erase(flowId);
}

bool PriorityFlowClassifier::IsPriority(const PacketInformation& info, bool blocked, bool* userPriority) {
  if (userPriority) *userPriority = false;
  // RemoveFlow takes the lock itself, so it must run while no lock is held here; std::mutex is not
  // recursive.
  if (blocked) {
    RemoveFlow(info.flowId);
    return false;
  }
  // A mark of 0 skips the map, even one with an entry for 0; a mark without an entry falls through
  // to the ports.
  if (info.dscp != 0) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = dscp_.find(info.dscp);
    if (it != dscp_.end()) return it->second;
  }
  if (IsBuiltInPriorityPort(info.protocol, info.remotePortHost())) return true;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A FIN, RST or incoming packet gains nothing from the flow set but can still match a rule
    // below.
    if (!flows_.empty() && info.direction == PacketInformation::kOutgoing && !info.tcpFin && !info.tcpRst &&
        flows_.count(info.toPriorityKey()) != 0) {
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (!filter_) return false;
  bool user = false;
  if (!filter_->GetActions(info, &user).hasAction(kTrafficActionPriority)) return false;
  // Stays false when an earlier source decided, even if a user's rule would match too.
  if (userPriority) *userPriority = user;
  if (!info.hostName.empty()) {
    if (info.ipVersion == 4) DnsCache::Instance().AddV4(info.remoteIp(), info.hostName);
    if (info.ipVersion == 6) DnsCache::Instance().AddV6(info.remoteIp(), info.hostName);
  }
  return true;
}

}  // namespace kelvaron::packetfiltering
