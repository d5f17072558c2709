#ifndef PACKETFILTERING_LOCALPROXYFILTER_H_
#define PACKETFILTERING_LOCALPROXYFILTER_H_

#include <json/json.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packetfiltering/domainindex.h"
#include "packetfiltering/trafficrulefilter.h"
#include "packetfiltering/watchlistentry.h"

namespace kelvaron::packetfiltering {

class LocalNetworks;
class PacketInformation;

// Decides which new flows leave the tunnel through the local proxy: the
// traffic rules with the bypass action, the user's match mode (allowlist:
// only matched flows; denylist: all but matched flows), the watch list of
// services and, optionally, private destinations on a physical network.
// It also seeds the DNS cache with the known addresses of enabled services
// and reports when a disabled service is used.
//
// Threads: any; every operation runs under the filter's lock, which is
// taken before the DNS cache's and the network choice's.
class LocalProxyFilter {
 public:
  // The local proxy layer's modes.
  enum ProxyMode : int { kProxyModeOff = 0, kProxyModeFiltered = 1, kProxyModeCaptive = 2, kProxyModeAll = 3 };
  enum class MatchMode : int { kAllowlist = 0, kDenylist = 1 };

  using ServiceCallback = std::function<void(const std::string& title)>;

  // |networks| may be null (no physical network is then local, and mapping
  // rules are not recorded); it must outlive the filter.
  explicit LocalProxyFilter(LocalNetworks* networks = nullptr) : networks_(networks) {}
  LocalProxyFilter(const LocalProxyFilter&) = delete;
  LocalProxyFilter& operator=(const LocalProxyFilter&) = delete;

  // The owner hands in the proxy's network choice once it exists; null
  // takes it away. |networks| must outlive its use.
  void SetLocalNetworks(LocalNetworks* networks);

  // |settings|: "local_proxy_settings_v3"; |rules|: "traffic_rules".
  void SetSettings(const Json::Value& settings, const Json::Value& rules);
  // True: the flow goes to the local proxy. A name that decided is written
  // into |info|'s host name.
  bool ShouldProxy(PacketInformation& info, int proxyMode);
  // The same decision for a name in a DNS question (rules and the proxied
  // domains only).
  bool IsProxiedHost(const std::string& host);
  // DNS, HTTP and HTTPS while a captive portal is being passed.
  static bool IsWebPort(const PacketInformation& info, int proxyMode);
  // Calls |callback| with the title of a disabled service whose watched
  // domain the (IPv4) flow's host name lies under.
  void CheckWatchedDomain(const PacketInformation& info, const ServiceCallback& callback);
  // Calls |callback| with the title of every disabled service one of whose
  // application path endings |path| ends with.
  void CheckWatchedApplication(const std::string& path, const ServiceCallback& callback);

 private:
  bool MatchesBypass(const PacketInformation& info) const;

  LocalNetworks* networks_;
  std::recursive_mutex lock_;
  std::unique_ptr<TrafficRuleFilter> rules_;
  bool watchlist_enabled_ = false;
  std::vector<WatchlistEntry> entries_;
  DomainIndex proxied_;
  DomainIndex watched_;
  MatchMode match_mode_ = MatchMode::kAllowlist;
  bool proxy_private_ip_ = true;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_LOCALPROXYFILTER_H_
