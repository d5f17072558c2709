#include "webrtc/netmon/networkusagecache.h"

#include "rtc/logging.h"

namespace kelvaron {

UsageLimit* NetworkUsageCache::GetUsage(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::unique_ptr<UsageLimit>& record = records_[guid];
  if (!record) {
    std::optional<UsageLimit> stored = (*store_)->LoadUsage(guid, NetworkRecordStore::kStoredResetDay);
    record = std::make_unique<UsageLimit>(stored ? *stored : UsageLimit());
    if (!stored) record->today = (*store_)->Today();
  }
  return record.get();
}

UsageLimit* NetworkUsageCache::FindUsage(const std::string& guid) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = records_.find(guid);
  return it == records_.end() ? nullptr : it->second.get();
}

void NetworkUsageCache::ResetUsage(const std::string& guid, bool all) {
  if (UsageLimit* record = FindUsage(guid)) {
    record->monthly_usage = 0;
    record->daily_usage = 0;
    if (all) {
      record->monthly_limit = 0;
      record->daily_limit = 0;
      record->daily_boost = 0;
      record->reset_day = 0;
    }
    record->ignored = false;
    record->today = 0;
    record->notified_monthly_75 = record->notified_monthly_100 = false;
    record->notified_daily_75 = record->notified_daily_100 = false;
  }
  (*store_)->ResetUsage(guid);
}

bool NetworkUsageCache::CheckDailyUpdate(const std::function<void(const std::string& guid)>& on_no_longer_over) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int today = (*store_)->Today();
  bool refreshed = false;
  for (auto& [guid, record] : records_) {
    if (record->today == today) continue;
    const bool was_over = IsOverlimit(record.get());
    std::optional<UsageLimit> fresh = (*store_)->LoadUsage(guid, NetworkRecordStore::kStoredResetDay);
    if (!fresh) {
      fresh = UsageLimit();
      fresh->monthly_usage = record->monthly_usage;
    }
    RTC_LOG(LS_INFO) << "CheckDailyUpdate : usage for " << guid << " retreived as " << fresh->monthly_usage
                     << " monthly, " << fresh->daily_usage << " daily " << (fresh->ignored ? "ignored" : "applied");
    record->monthly_usage = fresh->monthly_usage;
    record->daily_usage = fresh->daily_usage;
    record->daily_boost = fresh->daily_boost;
    record->ignored = fresh->ignored;
    record->today = today;
    refreshed = true;
    if (was_over && !IsOverlimit(record.get())) on_no_longer_over(guid);
  }
  return refreshed;
}

std::vector<std::string> NetworkUsageCache::Guids() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::vector<std::string> guids;
  for (const auto& [guid, record] : records_) guids.push_back(guid);
  return guids;
}

}  // namespace kelvaron
