/*
 * Passes the network monitor's record calls on to the open KelvaronDb and turns the stored figures
 * into the monitor's types. The instance is looked up on each database call rather than kept, so
 * the store can be made before a database opens. With no instance, reads return nullopt and writes
 * are dropped.
 */
#include "app/stats/networkrecords.h"

#include "app/stats/kelvarondb.h"

namespace kelvaron {

std::optional<StoredNetworkUsage> DatabaseNetworkRecords::GetUsage(const std::string& guid) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  if (!db) return std::nullopt;
  StoredNetworkUsage usage;
  // This lookup is given no reset day, so the stored one comes back inside the limit and is copied
  // beside it.
  usage.limit = db->getUsageLimitFor(guid);
  usage.reset_day = usage.limit.reset_day;
  return usage;
}

std::optional<UsageLimit> DatabaseNetworkRecords::LoadUsage(const std::string& guid, int reset_day) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  if (!db) return std::nullopt;
  return db->getUsageLimitFor(guid, reset_day);
}

void DatabaseNetworkRecords::UpdateLimit(const std::string& guid, uint64_t limit, int reset_day) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->updateLimitFor(guid, limit, reset_day);
}

void DatabaseNetworkRecords::UpdateDailyLimit(const std::string& guid, uint64_t limit) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->updateDailyLimitFor(guid, limit);
}

// A boost of -60 is passed as 2^64 - 60, which is -60 again once read as signed.
void DatabaseNetworkRecords::AddDailyLimitBoost(const std::string& guid, int64_t bytes) {
  // The database keeps the boost rows signed; a negative one takes back.
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->addDailyLimitBoostFor(guid, static_cast<uint64_t>(bytes));
}

void DatabaseNetworkRecords::IgnoreLimit(const std::string& guid) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->ignoreLimitFor(guid);
}

void DatabaseNetworkRecords::ResetUsage(const std::string& guid) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->resetAdapterUsage(guid);
}

int DatabaseNetworkRecords::Today() { return KelvaronDb::Today(); }

void DatabaseNetworkRecords::UpdateTypesFor(const std::vector<std::pair<std::string, int>>& guid_types) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  if (!db || guid_types.empty()) return;
  // Stays open until the function returns, so the types of one call are written as one group.
  Transaction transaction = db->StartTransaction();
  for (const auto& [guid, type] : guid_types) db->updateTypeFor(guid, type);
}

void DatabaseNetworkRecords::RemoveAdapter(const std::string& guid) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->removeAdapter(guid);
}

}  // namespace kelvaron
