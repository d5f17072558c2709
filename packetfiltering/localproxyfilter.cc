#include "packetfiltering/localproxyfilter.h"

#include "base/packetinspection.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/localnetworks.h"
#include "packetfiltering/packetinformation.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron::packetfiltering {

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kIcmpV6 = 58;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void RememberMatch(const PacketInformation& info, const std::string& name) {
  if (info.ipVersion == 4) DnsCache::Instance().RememberMatchV4(info.remoteIp(), name);
  if (info.ipVersion == 6) DnsCache::Instance().RememberMatchV6(info.remoteIp(), name);
}

}  // namespace

void LocalProxyFilter::SetLocalNetworks(LocalNetworks* networks) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  networks_ = networks;
}

void LocalProxyFilter::SetSettings(const Json::Value& settings, const Json::Value& rules) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!rules_) rules_ = std::make_unique<TrafficRuleFilter>();
  rules_->SetRulesForActions(rules, TrafficActions(kTrafficActionBypass));
  const Json::Value& enabled = rtc::JsonMember(settings, "watchlist_enabled");
  watchlist_enabled_ = enabled.isBool() && enabled.asBool();

  entries_.clear();
  const Json::Value& services = rtc::JsonMember(settings, "domain_watchlist");
  if (services.isArray()) {
    for (const Json::Value& service : services) {
      if (service.isObject()) entries_.push_back(WatchlistEntry::FromJson(service));
    }
  }
  proxied_.Build(entries_, false);
  watched_.Build(entries_, true);

  if (watchlist_enabled_ && services.isArray()) {
    for (const Json::Value& service : services) {
      if (!service.isObject()) continue;
      const Json::Value& on = rtc::JsonMember(service, "enabled");
      const Json::Value& cache = rtc::JsonMember(service, "ipCache");
      if (!on.isBool() || !on.asBool() || !cache.isObject()) continue;
      const WatchlistEntry entry = WatchlistEntry::FromJson(service);
      for (const std::string& host : cache.getMemberNames()) {
        const Json::Value& text = cache[host];
        rtc::IPAddress address;
        if (!text.isString() || !rtc::IPFromString(text.asString(), &address)) continue;
        if (address.family() == AF_INET6) {
          DnsCache::Instance().AddV6(address, host);
        } else {
          DnsCache::Instance().AddV4(address, host);
        }
        if (networks_) {
          for (const std::string& isp : entry.preferredIsps) networks_->AddCustomMappingRule(address, isp);
        }
      }
    }
  }

  const Json::Value& mode = rtc::JsonMember(settings, "matchMode");
  if (mode.isString() && mode.asString() == "allowlist") match_mode_ = MatchMode::kAllowlist;
  if (mode.isString() && mode.asString() == "denylist") match_mode_ = MatchMode::kDenylist;
  const Json::Value& private_ip = rtc::JsonMember(settings, "proxy_private_ip");
  proxy_private_ip_ = private_ip.isBool() && private_ip.asBool();
}

bool LocalProxyFilter::MatchesBypass(const PacketInformation& info) const {
  return rules_ && rules_->GetActions(info).hasAction(kTrafficActionBypass);
}

bool LocalProxyFilter::ShouldProxy(PacketInformation& info, int proxyMode) {
  if (proxyMode == kProxyModeAll) return true;
  if (proxyMode == kProxyModeOff) return false;
  if (info.protocol != kIcmp && info.protocol != kIpProtocolTcp && info.protocol != kIpProtocolUdp &&
      info.protocol != kIcmpV6) {
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const rtc::IPAddress remote = info.remoteIp();
  if (proxy_private_ip_ && (info.ipVersion == 4 || info.ipVersion == 6) && rtc::IPIsPrivate(remote) && networks_ &&
      networks_->IsLocalDestination(remote)) {
    RTC_LOG(LS_INFO) << "identified new local flow for proxy";
    return true;
  }

  bool matched = MatchesBypass(info);
  if (!matched) {
    std::vector<std::string> candidates;
    if (!info.hostName.empty()) {
      candidates.push_back(info.hostName);
    } else {
      if (info.ipVersion == 4) candidates = DnsCache::Instance().LookupAllV4(remote);
      if (info.ipVersion == 6) candidates = DnsCache::Instance().LookupAllV6(remote);
      if (rules_) {
        for (const std::string& name : candidates) {
          PacketInformation candidate = info;
          candidate.hostName = name;
          if (!MatchesBypass(candidate)) continue;
          info.hostName = name;
          RememberMatch(info, name);
          matched = true;
          break;
        }
      }
    }
    for (size_t i = 0; !matched && i < candidates.size(); ++i) {
      if (match_mode_ != MatchMode::kAllowlist || !watchlist_enabled_) break;
      const std::string name = candidates[i];
      auto [entry, domain] = proxied_.Find(Lower(name));
      if (entry < 0) continue;
      matched = true;
      if (networks_ && (info.ipVersion == 4 || info.ipVersion == 6)) {
        for (const std::string& isp : entries_[entry].preferredIsps) networks_->AddCustomMappingRule(remote, isp);
      }
      info.hostName = name;
      RememberMatch(info, domain);
    }
  }
  const bool allowlist = match_mode_ == MatchMode::kAllowlist;
  return matched == allowlist;
}

bool LocalProxyFilter::IsProxiedHost(const std::string& host) {
  if (host.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const bool allowlist = match_mode_ == MatchMode::kAllowlist;
  PacketInformation facts;
  facts.hostName = host;
  if (MatchesBypass(facts)) return allowlist;
  if (allowlist && watchlist_enabled_) return proxied_.Find(Lower(host)).first >= 0;
  return !allowlist;
}

bool LocalProxyFilter::IsWebPort(const PacketInformation& info, int proxyMode) {
  if (proxyMode != kProxyModeCaptive) return false;
  const uint16_t port = info.remotePortHost();
  return port == 53 || port == 80 || port == 443;
}

void LocalProxyFilter::CheckWatchedDomain(const PacketInformation& info, const ServiceCallback& callback) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!watchlist_enabled_ || info.ipVersion != 4 || info.hostName.empty()) return;
  const int entry = watched_.Find(Lower(info.hostName)).first;
  if (entry >= 0) callback(entries_[entry].title);
}

void LocalProxyFilter::CheckWatchedApplication(const std::string& path, const ServiceCallback& callback) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!watchlist_enabled_) return;
  for (const WatchlistEntry& entry : entries_) {
    if (entry.enabled) continue;
    for (const std::string& ending : entry.proxiedApplications) {
      if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
        callback(entry.title);
        break;
      }
    }
  }
}

}  // namespace kelvaron::packetfiltering
