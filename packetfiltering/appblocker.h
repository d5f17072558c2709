#ifndef PACKETFILTERING_APPBLOCKER_H_
#define PACKETFILTERING_APPBLOCKER_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "packetfiltering/firewallfilter.h"
#include "packetfiltering/flowkey.h"
#include "packetfiltering/localproxyfilter.h"
#include "packetfiltering/priorityflowclassifier.h"
#include "rtc/ip_address.h"

namespace kelvaron {
class FlowSummary;
class Packet;
}

namespace kelvaron::packetfiltering {

// The per-packet decision of the application blocker on the adapter path.
//
// The blocker's rules (applications, traffic rules, local proxy choice)
// decide here; without rules every packet passes. It owns the firewall
// filter, the local-proxy filter and the priority-flow classifier, hands
// them the settings and the traffic rules, keeps (through the classifier)
// the set of priority flows the flow manager maintains, and knows the
// adapter's own subnets.
//
// Threads: CheckTunPacket, IsUserPriorityFlow and the priority-flow set on
// the main thread; the setters on the thread that configures the adapter.
// The priority-flow set and the subnets are guarded by a lock of their own.
class AppBlocker {
 public:
  // Answers of CheckTunPacket.
  enum Answer : int {
    kPass = 0,
    kBlock = 1,
    kToLocalProxy = 2,
    kBlockQuietly = 3,
    kAnswerNxdomain = 4,
    kAnswerEmpty = 5,
    kPriorityFlow = 6,
    kPassClamped = 7,
  };

  // Directions of CheckTunPacket.
  static constexpr uint8_t kFromAdapter = 0;
  static constexpr uint8_t kToAdapter = 1;

  virtual ~AppBlocker() = default;

  // The process-wide blocker.
  static AppBlocker& Get();
  // Replaces it (tests); null restores the built-in one. Not thread-safe
  // against concurrent checks: install before the packets flow.
  static void SetForTesting(AppBlocker* blocker);

  virtual int CheckTunPacket(Packet* packet, uint8_t direction, int proxyMode) { return kPass; }
  virtual bool IsUserPriorityFlow(uint64_t flowId) { return false; }
  virtual void SetTunIPv4(const rtc::IPAddress& address, const rtc::IPAddress& mask);
  virtual void SetTunIPv6(const rtc::IPAddress& address, int prefixLength);
  // Forgets the records of flows that ended.
  virtual void RemoveFlows(const std::vector<FlowSummary>& flows) {}
  // DSCP value -> 1 for priority, 0 for not.
  virtual void SetDscpPriorities(const std::map<uint8_t, int>& priorities);
  // The settings groups of the local proxy, the firewall and the streaming
  // priorities, each with the whole traffic rule list (every filter picks
  // the rules of its own action). Known flows are judged again.
  virtual void SetLocalProxySettings(const Json::Value& group, const Json::Value& rules);
  virtual void SetFirewallSettings(const Json::Value& group, const Json::Value& rules);
  virtual void SetStreamingSettings(const Json::Value& group, const Json::Value& rules);
  // Forgets the known flows (|clear_pending|: the pending ones too), so
  // that they are classified afresh.
  virtual void clearFlows(bool clear_pending) {}

  // Whether the packet's remote end (the destination of a packet read from
  // the adapter, the source of one written to it) lies in the adapter's own
  // subnet.
  virtual bool IsTunSubnetPacket(const Packet* packet, uint8_t direction);

  // The flows the flow manager rates as priority streams.
  void AddPriorityFlow(uint64_t flowId);
  bool IsPriorityFlow(uint64_t flowId);
  void RemovePriorityFlow(uint64_t flowId);

  FirewallFilter& firewallFilter() { return firewall_; }
  LocalProxyFilter& localProxyFilter() { return local_proxy_; }
  PriorityFlowClassifier& priorityClassifier() { return priority_; }

 private:
  FirewallFilter firewall_;
  LocalProxyFilter local_proxy_;
  PriorityFlowClassifier priority_;
  std::mutex lock_;
  rtc::IPAddress tun_v4_;
  int tun_v4_prefix_ = 0;
  rtc::IPAddress tun_v6_;
  int tun_v6_prefix_ = 0;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_APPBLOCKER_H_
