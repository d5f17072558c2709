// Data limits: the user's monthly and daily limits, boosts and ignore marks,
// written through to the statistics database, and whether a network is over
// its limit now.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "rtc/logging.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace {

bool OverDaily(uint64_t usage, uint64_t limit, uint64_t boost) {
  return limit != 0 && usage > SaturatingAdd(limit, boost);
}

}  // namespace

bool KelvaronNetworkManager::IsNetworkOverlimit(const std::string& guid) const {
  return IsOverlimit(usage_cache_.FindUsage(guid));
}

void KelvaronNetworkManager::ReportOverlimitChange(const std::string& guid, bool over) {
  RTC_LOG(LS_INFO) << "Network " << guid << " overlimit changed: " << (over ? 1 : 0);
  SignalOverlimit(guid, over);
  // The working priority follows the limit: the channel and the requests
  // must see it at once.
  SignalNetworkPriorityChanged(guid, GetNetworkPriority(guid, true));
  RefreshRequestNetworks();
}

void KelvaronNetworkManager::SetNetworkLimit(const std::string& guid, int64_t limit, int reset_day) {
  RTC_LOG(LS_INFO) << "KelvaronNetworkManager::SetNetworkLimit(" << guid << "," << limit << "," << reset_day << ")";
  if (limit < 0) {
    RTC_LOG(LS_ERROR) << "negative value for network limit used. ignoring";
    return;
  }
  const uint64_t max = static_cast<uint64_t>(limit);
  platform_.records->UpdateLimit(guid, max, reset_day);
  UsageLimit* usage = usage_cache_.GetUsage(guid);
  // An ignored limit was not in force: setting a limit ends the ignore, so
  // a network above the new limit is newly over.
  const bool was_over =
      !usage->ignored && usage->monthly_limit != 0 && usage->monthly_usage > usage->monthly_limit;
  const int previous_reset_day = usage->reset_day;
  usage->ignored = false;
  usage->monthly_limit = max;
  usage->reset_day = reset_day;
  if (reset_day != previous_reset_day) {
    // The month now starts on the new day: count it again from there.
    if (std::optional<UsageLimit> fresh = platform_.records->LoadUsage(guid, reset_day)) {
      usage->monthly_usage = fresh->monthly_usage;
    }
  }
  const bool now_over = max != 0 && usage->monthly_usage > max;
  SignalNetworkLimitChanged(guid, usage);
  if (now_over != was_over) ReportOverlimitChange(guid, now_over);
  scheduleNetworkChangeSignal();
}

void KelvaronNetworkManager::SetNetworkDailyLimit(const std::string& guid, int64_t limit) {
  if (limit < 0) {
    RTC_LOG(LS_ERROR) << "negative value for network daily limit used. ignoring";
    return;
  }
  RTC_LOG(LS_INFO) << "KelvaronNetworkManager::SetNetworkDailyLimit(" << guid << "," << limit << ")";
  const uint64_t max = static_cast<uint64_t>(limit);
  platform_.records->UpdateDailyLimit(guid, max);
  UsageLimit* usage = usage_cache_.GetUsage(guid);
  const bool was_over = !usage->ignored && OverDaily(usage->daily_usage, usage->daily_limit, usage->daily_boost);
  usage->ignored = false;
  usage->daily_limit = max;
  const bool now_over = OverDaily(usage->daily_usage, max, usage->daily_boost);
  SignalNetworkLimitChanged(guid, usage);
  if (now_over != was_over) ReportOverlimitChange(guid, now_over);
  scheduleNetworkChangeSignal();
}

void KelvaronNetworkManager::AddNetworkDailyLimitBoost(const std::string& guid, int64_t bytes) {
  RTC_LOG(LS_INFO) << "KelvaronNetworkManager::AddNetworkDailyLimitBoost(" << guid << "," << bytes << ")";
  UsageLimit* usage = usage_cache_.GetUsage(guid);
  const uint64_t old_boost = usage->daily_boost;
  uint64_t new_boost = 0;
  if (bytes >= 0) {
    new_boost = SaturatingAdd(old_boost, static_cast<uint64_t>(bytes));
  } else {
    const uint64_t taken = static_cast<uint64_t>(-(bytes + 1)) + 1;
    new_boost = taken >= old_boost ? 0 : old_boost - taken;
  }
  // The database gets the change the boost really made, so that its sum
  // and this record agree after the next reload (a boost taken back below
  // 0 would otherwise eat into the next boost of the day).
  const int64_t applied = new_boost >= old_boost ? static_cast<int64_t>(std::min<uint64_t>(new_boost - old_boost, INT64_MAX))
                                                 : -static_cast<int64_t>(std::min<uint64_t>(old_boost - new_boost, INT64_MAX));
  if (applied != 0) platform_.records->AddDailyLimitBoost(guid, applied);
  bool was_over = false;
  bool now_over = false;
  if (usage->daily_limit != 0) {
    was_over = OverDaily(usage->daily_usage, usage->daily_limit, old_boost);
    now_over = OverDaily(usage->daily_usage, usage->daily_limit, new_boost);
  }
  usage->daily_boost = new_boost;
  SignalNetworkLimitChanged(guid, usage);
  if (!usage->ignored && now_over != was_over) ReportOverlimitChange(guid, now_over);
  scheduleNetworkChangeSignal();
}

void KelvaronNetworkManager::IgnoreNetworkLimit(const std::string& guid) {
  RTC_LOG(LS_INFO) << "KelvaronNetworkManager::IgnoreNetworkLimit(" << guid << ")";
  platform_.records->IgnoreLimit(guid);
  UsageLimit* usage = usage_cache_.GetUsage(guid);
  const bool was_ignored = usage->ignored;
  const bool was_over = IsOverlimit(usage);
  usage->ignored = true;
  SignalNetworkLimitChanged(guid, usage);
  if (!was_ignored && was_over) {
    RTC_LOG(LS_INFO) << "Network " << guid << " overlimit changed with limit ignore";
    SignalOverlimit(guid, false);
    SignalNetworkPriorityChanged(guid, GetNetworkPriority(guid, true));
    RefreshRequestNetworks();
  }
  scheduleNetworkChangeSignal();
}

void KelvaronNetworkManager::CheckDailyUpdate() {
  bool back = false;
  const bool refreshed = usage_cache_.CheckDailyUpdate([this, &back](const std::string& guid) {
    SignalOverlimit(guid, false);
    back = true;
  });
  if (!refreshed) return;
  SignalNetworksUpdated();
  if (back) {
    // A network the new day or month took below its limits may carry
    // traffic again: the ports and the request list must learn of it.
    RefreshRequestNetworks();
    scheduleNetworkChangeSignal();
  }
}

}  // namespace kelvaron
