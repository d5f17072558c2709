#ifndef APP_STATS_NETWORKRECORDS_H_
#define APP_STATS_NETWORKRECORDS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/netmon/networkmonitorplatform.h"

namespace kelvaron {

// The network monitor's records kept in the statistics database: usage and
// limits read from it, adapter types and removals written to it. Answers
// nothing and keeps nothing while no database is open.
//
// Threads: the main thread calls; the database queues its writes.
class DatabaseNetworkRecords : public NetworkRecordStore {
 public:
  std::optional<StoredNetworkUsage> GetUsage(const std::string& guid) override;
  std::optional<UsageLimit> LoadUsage(const std::string& guid, int reset_day) override;
  void UpdateLimit(const std::string& guid, uint64_t limit, int reset_day) override;
  void UpdateDailyLimit(const std::string& guid, uint64_t limit) override;
  void AddDailyLimitBoost(const std::string& guid, int64_t bytes) override;
  void IgnoreLimit(const std::string& guid) override;
  void ResetUsage(const std::string& guid) override;
  int Today() override;
  void UpdateTypesFor(const std::vector<std::pair<std::string, int>>& guid_types) override;
  void RemoveAdapter(const std::string& guid) override;
};

}  // namespace kelvaron

#endif  // APP_STATS_NETWORKRECORDS_H_
