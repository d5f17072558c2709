#ifndef PACKETFILTERING_FIREWALLFILTER_H_
#define PACKETFILTERING_FIREWALLFILTER_H_

#include <json/json.h>

#include <memory>
#include <mutex>
#include <string>

#include "packetfiltering/trafficrulefilter.h"

namespace kelvaron::packetfiltering {

class PacketInformation;

// "firewall_settings" "mode": only these exact words; anything else is off.
enum class FirewallMode : int { kOff = 0, kDenylist = 1, kAllowlist = 2 };

// Blocks the flows the firewall rules match (denylist) or every flow they
// do not match (allowlist). A flow without a host name of its own is tried
// under every name the DNS cache knows for its address, so that rules
// written with domains catch connections to addresses resolved earlier.
//
// Threads: any; every operation runs under the filter's lock, which is
// taken before the DNS cache's (never the other way round).
class FirewallFilter {
 public:
  FirewallFilter() = default;
  FirewallFilter(const FirewallFilter&) = delete;
  FirewallFilter& operator=(const FirewallFilter&) = delete;

  static FirewallMode ModeFromSettings(const Json::Value& settings);

  // |settings|: the "firewall_settings" object; |rules|: "traffic_rules".
  void SetSettings(const Json::Value& settings, const Json::Value& rules);
  // True: block. A rule matched through a cached name writes that name into
  // |info|'s host name.
  bool ShouldBlockFlow(PacketInformation& info);
  // For a name in an outgoing DNS question; true: block.
  bool ShouldBlockHost(const std::string& host);

  FirewallMode mode();

 private:
  bool Matches(const PacketInformation& info) const;

  std::recursive_mutex lock_;
  std::unique_ptr<TrafficRuleFilter> rules_;
  FirewallMode mode_ = FirewallMode::kOff;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_FIREWALLFILTER_H_
