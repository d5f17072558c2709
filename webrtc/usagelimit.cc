/*
 * Keeps one process-wide writer, forwards usage bytes to it and renders a usage record as JSON.
 * Setting a writer replaces the previous one for later updates.
 */
#include "webrtc/usagelimit.h"

#include <utility>

namespace kelvaron {
namespace {

UsageDatabaseWriter& Writer() {
  static UsageDatabaseWriter* writer = new UsageDatabaseWriter;
  return *writer;
}

}  // namespace

void SetUsageDatabaseWriter(UsageDatabaseWriter writer) { Writer() = std::move(writer); }

void UpdateUsageInDatabase(const std::string& network_guid, uint64_t bytes) {
  // Calling an empty std::function throws std::bad_function_call, so without a writer the bytes
  // are skipped.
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
  // A reference into json: the new member starts as null and turns into an object as the keys
  // below are assigned.
  Json::Value& notified = json["notified"];
  notified["monthly"]["u75"] = notified_monthly_75;
  notified["monthly"]["u100"] = notified_monthly_100;
  notified["daily"]["u75"] = notified_daily_75;
  notified["daily"]["u100"] = notified_daily_100;
  return json;
}

}  // namespace kelvaron
