#ifndef APP_STATS_CONNECTIONSTATSHISTORY_H_
#define APP_STATS_CONNECTIONSTATSHISTORY_H_

#include <json/json.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace kelvaron {

// The key and guid of the tunnel's own entry among the connections.
inline constexpr char kTunnelStatsKey[] = "kelvaron";

// One connection's statistics as a 58-character text of upper-case hex
// digits: connected and sleeping marks, send rate, bytes in flight and its
// limit, latency, receive and send loss in percent, receive rate.
std::string CompactConnectionRecord(const Json::Value& entry);

// Fills "numActive", "numBackup" and "numActiveOLRL" of |report| from its
// "connections": connected entries other than the tunnel's own, by working
// priority (0 and 1 active, over their limit or not; 2 backup; others none).
void CountConnections(Json::Value* report);

// The report as the history keeps it: "connections" becomes {guid:
// {protocol: compact record}} (the later entry of a pair wins) and the
// counts are dropped.
Json::Value CompactConnectionReport(Json::Value report);

// Whether any connected entry with bytes in flight has a latency above
// 300 ms or a receive plus send loss above 3 %.
void FindStreamingIssues(const Json::Value& connections, bool* bad_loss, bool* bad_latency);

// Keeps the newest |n| elements of |array| (none when |n| <= 0).
void TrimJsonArray(Json::Value* array, int n);

// The last full connection report and the compact history of the last 300.
// Written on the main thread, read from any thread.
class ConnectionStatsHistory {
 public:
  static constexpr size_t kMaxEntries = 300;

  void Store(Json::Value report);
  Json::Value Document() const;
  // Oldest first.
  Json::Value History() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  Json::Value document_{Json::objectValue};
  std::deque<Json::Value> history_;
};

}  // namespace kelvaron

#endif  // APP_STATS_CONNECTIONSTATSHISTORY_H_
