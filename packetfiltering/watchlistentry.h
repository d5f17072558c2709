#ifndef PACKETFILTERING_WATCHLISTENTRY_H_
#define PACKETFILTERING_WATCHLISTENTRY_H_

#include <json/json.h>

#include <string>
#include <vector>

namespace kelvaron::packetfiltering {

// One service of the local proxy's "domain_watchlist": the domains to send
// through the local proxy (enabled services) or to watch for (disabled
// ones), and the internet providers its addresses prefer.
struct WatchlistEntry {
  // Reads a service object; members of the wrong type are left empty.
  static WatchlistEntry FromJson(const Json::Value& service);

  bool enabled = false;
  std::string title;
  // Lower-cased.
  std::vector<std::string> proxiedDomains;
  std::vector<std::string> watchedDomains;
  std::vector<std::string> excludedDomains;
  // Application path endings and provider names, as written.
  std::vector<std::string> proxiedApplications;
  std::vector<std::string> preferredIsps;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_WATCHLISTENTRY_H_
