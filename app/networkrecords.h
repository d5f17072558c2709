#ifndef APP_NETWORKRECORDS_H_
#define APP_NETWORKRECORDS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/networkmonitorplatform.h"

namespace kelvaron {

// The network monitor's records kept in the statistics database: usage and
// limits read from it, adapter types and removals written to it. Answers
// nothing and keeps nothing while no database is open.
//
// Threads: the main thread calls; the database queues its writes.
class DatabaseNetworkRecords : public NetworkRecordStore {
 public:
  std::optional<StoredNetworkUsage> GetUsage(const std::string& guid) override;
  void UpdateTypesFor(const std::vector<std::pair<std::string, int>>& guid_types) override;
  void RemoveAdapter(const std::string& guid) override;
};

}  // namespace kelvaron

#endif  // APP_NETWORKRECORDS_H_
