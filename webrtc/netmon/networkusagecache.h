#ifndef WEBRTC_NETMON_NETWORKUSAGECACHE_H_
#define WEBRTC_NETMON_NETWORKUSAGECACHE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/netmon/networkmonitorplatform.h"
#include "webrtc/netmon/usagelimit.h"

namespace kelvaron {

// The network monitor's usage records, one per network, loaded from the
// statistics database on first use and kept for the monitor's life (the
// connections of a network add their traffic to the record they were given,
// so a record never moves or goes).
//
// Threads: records are changed on the main thread; lookups may come from
// any thread and take the lock, like loading does.
class NetworkUsageCache {
 public:
  explicit NetworkUsageCache(NetworkRecordStore** store) : store_(store) {}
  NetworkUsageCache(const NetworkUsageCache&) = delete;
  NetworkUsageCache& operator=(const NetworkUsageCache&) = delete;

  // The network's record, loaded with the stored reset day when absent (a
  // zero record when the database knows nothing of it).
  UsageLimit* GetUsage(const std::string& guid);
  // The record when it is loaded already; nullptr otherwise.
  UsageLimit* FindUsage(const std::string& guid) const;
  // Usage back to 0 (with |all| the limits too), the ignore mark and the
  // warnings cleared; the network's usage rows go from the database.
  void ResetUsage(const std::string& guid, bool all);
  // After a change of the local day: every record of an earlier day takes
  // the new day's usage, boost and ignore mark from the database (limits and
  // warnings stay). |on_no_longer_over| is called for each network the
  // refresh took below its limits. Answers whether any record was refreshed.
  bool CheckDailyUpdate(const std::function<void(const std::string& guid)>& on_no_longer_over);
  std::vector<std::string> Guids() const;

 private:
  NetworkRecordStore** const store_;
  mutable std::recursive_mutex lock_;
  std::map<std::string, std::unique_ptr<UsageLimit>> records_;
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_NETWORKUSAGECACHE_H_
