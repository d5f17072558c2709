/*
 * Judges a usage record against its limits, renders it as JSON, works out local day codes and
 * hands byte counts to one process-wide writer. Judging and rendering only read the record, and
 * UpdateUsageInDatabase leaves it alone, so callers add the bytes to the record separately.
 */
#include "webrtc/netmon/usagelimit.h"

#include <time.h>

#include <utility>

namespace kelvaron {
namespace {

UsageDatabaseWriter& Writer() {
  static UsageDatabaseWriter* writer = new UsageDatabaseWriter;
  return *writer;
}

}  // namespace

int LocalDayCode(int64_t seconds_since_1970) {
  const time_t when = static_cast<time_t>(seconds_since_1970);
  tm local{};
  localtime_r(&when, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 12 December 2026 is 126 * 10000 + 12 * 100 + 12
  // = 1261212.
  return local.tm_year * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

bool IsOverlimit(const UsageLimit* usage) {
  if (!usage || usage->ignored) return false;
  // A huge boost means no daily limit, not a small one.
  const uint64_t daily_allowance = SaturatingAdd(usage->daily_limit, usage->daily_boost);
  // Strictly above: with limit 100 and boost 60, 160 still passes and 161 is over. A boost without
  // a daily limit has no effect.
  if (usage->daily_limit != 0 && usage->daily_usage > daily_allowance) return true;
  return usage->monthly_limit != 0 && usage->monthly_usage > usage->monthly_limit;
}

void SetUsageDatabaseWriter(UsageDatabaseWriter writer) { Writer() = std::move(writer); }

void UpdateUsageInDatabase(const std::string& network_guid, uint64_t bytes) {
  if (Writer()) Writer()(network_guid, bytes);
}

}  // namespace kelvaron

namespace kelvaron {

Json::Value UsageLimit::ToJson() const {
  Json::Value json(Json::objectValue);
  json["usage"] = Json::UInt64(monthly_usage);
  json["max"] = Json::UInt64(monthly_limit);
  json["usageDaily"] = Json::UInt64(daily_usage);
  json["maxDaily"] = Json::UInt64(daily_limit);
  json["resetDay"] = reset_day;
  json["ignored"] = ignored;
  json["boostDaily"] = Json::UInt64(daily_boost);
  Json::Value& notified = json["notified"];
  notified["monthly"]["u75"] = notified_monthly_75;
  notified["monthly"]["u100"] = notified_monthly_100;
  notified["daily"]["u75"] = notified_daily_75;
  notified["daily"]["u100"] = notified_daily_100;
  return json;
}

}  // namespace kelvaron
