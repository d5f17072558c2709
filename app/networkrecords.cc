#include "app/networkrecords.h"

#include "app/kelvarondb.h"

namespace kelvaron {

std::optional<StoredNetworkUsage> DatabaseNetworkRecords::GetUsage(const std::string& guid) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  if (!db) return std::nullopt;
  StoredNetworkUsage usage;
  usage.limit = db->getUsageLimitFor(guid);
  usage.reset_day = usage.limit.reset_day;
  return usage;
}

void DatabaseNetworkRecords::UpdateTypesFor(const std::vector<std::pair<std::string, int>>& guid_types) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  if (!db || guid_types.empty()) return;
  Transaction transaction = db->StartTransaction();
  for (const auto& [guid, type] : guid_types) db->updateTypeFor(guid, type);
}

void DatabaseNetworkRecords::RemoveAdapter(const std::string& guid) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->removeAdapter(guid);
}

}  // namespace kelvaron
