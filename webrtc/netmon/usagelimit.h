#ifndef WEBRTC_NETMON_USAGELIMIT_H_
#define WEBRTC_NETMON_USAGELIMIT_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvaron {

// A network's data-usage record: what it used this month and today, the
// limits the user set (0: none) and which warnings were already given. The
// network monitor's usage cache owns it; the connections on the network
// add their traffic to it. A copy travels with each limit warning.
// Thread: the main network thread.
struct UsageLimit {
  uint64_t monthly_usage = 0;
  uint64_t monthly_limit = 0;
  uint64_t daily_usage = 0;
  uint64_t daily_limit = 0;
  uint64_t daily_boost = 0;
  bool ignored = false;
  bool notified_monthly_75 = false;
  bool notified_monthly_100 = false;
  bool notified_daily_75 = false;
  bool notified_daily_100 = false;
  // The day of month the monthly period starts on (0: a rolling month).
  int32_t reset_day = 0;
  // The local day (year - 1900) * 10000 + month * 100 + day the record was
  // made on.
  int32_t today = 0;

  // {"usage", "max", "usageDaily", "maxDaily", "resetDay", "ignored",
  //  "boostDaily", "notified": {"monthly": {"u75", "u100"}, "daily": ...}}.
  Json::Value ToJson() const;
};

// The local calendar day of |seconds_since_1970| as (year - 1900) * 10000 +
// month * 100 + day of month: the day usage is counted on.
int LocalDayCode(int64_t seconds_since_1970);

// a + b, or the largest count when that would wrap: a byte count that wraps
// would make a network over its limit look empty.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Adds bytes carried now to the month's and today's usage.
inline void AddUsage(UsageLimit* usage, uint64_t bytes) {
  usage->monthly_usage = SaturatingAdd(usage->monthly_usage, bytes);
  usage->daily_usage = SaturatingAdd(usage->daily_usage, bytes);
}

// Whether |usage| is past a limit that applies: not ignored, and today's
// usage above the daily limit plus today's boost, or the month's above the
// monthly limit (0: no limit).
bool IsOverlimit(const UsageLimit* usage);

// Where connections hand the bytes of a network's usage for the statistics
// database: the database installs its writer (queueing the addition on its
// own thread) when it starts. Without one the bytes only reach the record.
using UsageDatabaseWriter = std::function<void(const std::string& network_guid, uint64_t bytes)>;
void SetUsageDatabaseWriter(UsageDatabaseWriter writer);
void UpdateUsageInDatabase(const std::string& network_guid, uint64_t bytes);

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_USAGELIMIT_H_
