#include "packetfiltering/appblocker.h"

#include <atomic>

#include "base/packet.h"

namespace kelvaron::packetfiltering {

namespace {
std::atomic<AppBlocker*> installed{nullptr};
}

AppBlocker& AppBlocker::Get() {
  static AppBlocker* built_in = new AppBlocker();
  AppBlocker* blocker = installed.load(std::memory_order_acquire);
  return blocker ? *blocker : *built_in;
}

void AppBlocker::SetForTesting(AppBlocker* blocker) { installed.store(blocker, std::memory_order_release); }

void AppBlocker::SetTunIPv4(const rtc::IPAddress& address, const rtc::IPAddress& mask) {
  std::lock_guard<std::mutex> lock(lock_);
  tun_v4_ = address;
  tun_v4_prefix_ = rtc::CountIPMaskBits(mask);
}

void AppBlocker::SetTunIPv6(const rtc::IPAddress& address, int prefixLength) {
  std::lock_guard<std::mutex> lock(lock_);
  tun_v6_ = address;
  tun_v6_prefix_ = prefixLength;
}

bool AppBlocker::IsTunSubnetPacket(const Packet* packet, uint8_t direction) {
  const rtc::IPAddress remote = direction == kFromAdapter ? packet->DstIp() : packet->SrcIp();
  std::lock_guard<std::mutex> lock(lock_);
  const rtc::IPAddress& own = remote.family() == AF_INET ? tun_v4_ : tun_v6_;
  const int prefix = remote.family() == AF_INET ? tun_v4_prefix_ : tun_v6_prefix_;
  if (own.IsNil() || remote.family() != own.family()) return false;
  return rtc::TruncateIP(remote, prefix) == rtc::TruncateIP(own, prefix);
}

void AppBlocker::AddPriorityFlow(uint64_t flowId) { priority_.AddFlow(flowId); }

bool AppBlocker::IsPriorityFlow(uint64_t flowId) { return priority_.ContainsFlow(flowId); }

void AppBlocker::RemovePriorityFlow(uint64_t flowId) { priority_.RemoveFlow(flowId); }

void AppBlocker::SetDscpPriorities(const std::map<uint8_t, int>& priorities) {
  std::map<uint8_t, bool> map;
  for (const auto& [dscp, priority] : priorities) map[dscp] = priority != 0;
  priority_.SetDscpPriorities(map);
}

void AppBlocker::SetLocalProxySettings(const Json::Value& group, const Json::Value& rules) {
  local_proxy_.SetSettings(group, rules);
}

void AppBlocker::SetFirewallSettings(const Json::Value& group, const Json::Value& rules) {
  firewall_.SetSettings(group, rules);
}

void AppBlocker::SetStreamingSettings(const Json::Value& group, const Json::Value& rules) {
  priority_.SetPriorityRules(rules);
}

}  // namespace kelvaron::packetfiltering
