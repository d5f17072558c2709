#ifndef APP_STATS_SESSIONSTATS_H_
#define APP_STATS_SESSIONSTATS_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/stats/statshistory.h"

namespace kelvaron {

struct TunnelStats;

// The running totals of the current tunnel session and what is done with
// them: saved to the statistics database as one session row and one
// streaming-totals row (a later save overwrites them), and merged with the
// stored history into per-period statistics.
//
// Thread: the main thread; the database work is posted to its own thread.
class SessionStats {
 public:
  // The channel's counters of one connect.
  static SessionStats FromTunnelStats(const TunnelStats& record);

  // Does nothing before a session has started. Both rows commit together.
  void SaveToDatabase(const std::string& uuid);
  // New records; the caller owns them.
  SessionInfo* MakeSessionInfo(const std::string& uuid) const;
  OverallStreamingInfo* MakeOverallStreamingInfo() const;
  // {"<period>": {...}} for each period in hours (-1 all time, 0 this
  // session alone): the stored history plus the running session.
  Json::Value UpdateStatsHistory(const std::vector<int>& periods) const;
  // The stored part, leaving out the rows of the session that started at
  // |sessionStart|.
  static Json::Value BuildStoredHistory(uint32_t sessionStart, const std::vector<int>& periods);

  uint32_t total_redundant_saves = 0;
  uint32_t total_speed_saves = 0;
  uint32_t unique_saves = 0;
  uint32_t total_streams = 0;
  uint32_t total_failover_saves = 0;
  uint32_t cp_detect = 0;
  uint32_t cp_success = 0;
  uint32_t up_connections = 0;
  double up_fastest_mbps = 0;
  double up_combined_mbps = 0;
  uint32_t down_connections = 0;
  double down_fastest_mbps = 0;
  double down_combined_mbps = 0;
  uint64_t bytes_retransmitted = 0;
  bool recorded = false;
  double max_upload_mbps = 0;
  double max_download_mbps = 0;
  uint32_t failovers = 0;
  uint32_t session_start = 0;  // seconds since 1970; 0 before a session
  uint32_t session_end = 0;    // 0 while the session runs
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t encrypted_bytes_received = 0;
  uint64_t encrypted_bytes_sent = 0;
  std::string session_type;
  std::string server;

 private:
  uint32_t EffectiveEnd() const;
  int32_t Length() const;
};

// Lets the transport channel's session records reach the database: saves
// of its tunnel records and the per-period statistics go through a
// SessionStats. Call after the database is created; the uninstall before it
// goes.
void InstallSessionRecorder();
void UninstallSessionRecorder();

}  // namespace kelvaron

#endif  // APP_STATS_SESSIONSTATS_H_
