#include "packetfiltering/firewallfilter.h"

#include <vector>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/packetinformation.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

FirewallMode FirewallFilter::ModeFromSettings(const Json::Value& settings) {
  const Json::Value mode = rtc::JsonMember(settings, "mode");
  if (!mode.isString()) return FirewallMode::kOff;
  if (mode.asString() == "denylist") return FirewallMode::kDenylist;
  if (mode.asString() == "allowlist") return FirewallMode::kAllowlist;
  return FirewallMode::kOff;
}

void FirewallFilter::SetSettings(const Json::Value& settings, const Json::Value& rules) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!rules_) rules_ = std::make_unique<TrafficRuleFilter>();
  rules_->SetRulesForActions(rules, TrafficActions(kTrafficActionFirewall));
  mode_ = ModeFromSettings(settings);
}

FirewallMode FirewallFilter::mode() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return mode_;
}

bool FirewallFilter::Matches(const PacketInformation& info) const {
  return rules_ && rules_->GetActions(info).hasAction(kTrafficActionFirewall);
}

bool FirewallFilter::ShouldBlockFlow(PacketInformation& info) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (mode_ == FirewallMode::kOff) return false;
  bool matched = Matches(info);
  if (!matched && info.hostName.empty() && (info.ipVersion == 4 || info.ipVersion == 6)) {
    const rtc::IPAddress remote = info.remoteIp();
    const std::vector<std::string> names = info.ipVersion == 4 ? DnsCache::Instance().LookupAllV4(remote)
                                                               : DnsCache::Instance().LookupAllV6(remote);
    for (const std::string& name : names) {
      PacketInformation candidate = info;
      candidate.hostName = name;
      if (!Matches(candidate)) continue;
      info.hostName = name;
      if (info.ipVersion == 4) {
        DnsCache::Instance().RememberMatchV4(remote, name);
      } else {
        DnsCache::Instance().RememberMatchV6(remote, name);
      }
      matched = true;
      break;
    }
  }
  if (matched) {
    const bool deny = mode_ == FirewallMode::kDenylist;
    RTC_LOG(LS_INFO) << "matched new " << static_cast<int>(info.protocol) << "/" << info.remotePortHost()
                     << (deny ? " flow to firewall" : " flow to allow");
    return deny;
  }
  return mode_ == FirewallMode::kAllowlist;
}

bool FirewallFilter::ShouldBlockHost(const std::string& host) {
  if (host.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (mode_ == FirewallMode::kOff) return false;
  if (!rules_) return mode_ == FirewallMode::kAllowlist;
  PacketInformation facts;
  facts.hostName = host;
  const bool matched = Matches(facts);
  return mode_ == FirewallMode::kDenylist ? matched : !matched;
}

}  // namespace kelvaron::packetfiltering
