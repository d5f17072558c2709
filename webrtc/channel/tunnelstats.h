#ifndef WEBRTC_CHANNEL_TUNNELSTATS_H_
#define WEBRTC_CHANNEL_TUNNELSTATS_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

#include "webrtc/channel/serverinfo.h"
#include "webrtc/connection/ratecounter.h"

namespace kelvaron {

// The traffic record of one connect of the tunnel: made when the tunnel
// first works after a connect and replaced by the next connect. The channel
// and its connections count into it; statistics and the session database
// read it.
//
// Thread: the main network thread.
struct TunnelStats {
  // Per direction: the best moment of bonding.
  struct Benefit {
    uint32_t connections = 0;
    double fastest_mbps = 0;
    double combined_mbps = 0;
  };

  TunnelStats(const std::string& name, const ServerInfo& server) : name(name), server(server) {}
  TunnelStats(const TunnelStats&) = delete;
  TunnelStats& operator=(const TunnelStats&) = delete;

  const std::string name;
  const ServerInfo server;

  GlobalRateCounter receive_meter;
  GlobalRateCounter send_meter;
  uint64_t bytes_received = 0;  // resettable
  uint64_t bytes_sent = 0;      // resettable
  uint64_t delivered_packets = 0;
  uint64_t delivered_bytes = 0;
  uint64_t encrypted_bytes_received = 0;
  uint64_t encrypted_bytes_sent = 0;
  uint64_t packets_sent = 0;
  uint64_t sent_bytes = 0;
  uint64_t retransmitted_packets = 0;
  uint64_t retransmission_requests = 0;
  uint64_t redundant_packets = 0;
  uint64_t redundant_bytes = 0;
  uint64_t sequence_acks_sent = 0;
  uint64_t sequence_acks_received = 0;
  uint64_t successful_retransmissions = 0;
  uint64_t successful_retransmission_bytes = 0;
  uint64_t bytes_retransmitted = 0;
  double peak_receive_mbps = 0;
  double peak_send_mbps = 0;
  uint32_t failovers = 0;
  uint64_t bonding_countdown = 0;
  uint64_t bonding_passes = 0;
  uint64_t bonding_starts = 0;
  Benefit upload_benefit;
  Benefit download_benefit;
  uint32_t captive_portals_detected = 0;
  uint32_t captive_portals_passed = 0;
  uint32_t redundant_saves = 0;
  uint32_t speed_saves = 0;
  uint32_t unique_saves = 0;
  uint32_t total_streams = 0;
  uint32_t failover_saves = 0;
  uint32_t start_time = 0;  // seconds since 1970
};

// Where a record worth keeping goes (a new peak, a failover): the session
// database installs its writer, which stores the record under the session
// UUID. Without one nothing is stored.
using SessionRecordWriter = std::function<void(const TunnelStats& record, const std::string& session_uuid)>;
void SetSessionRecordWriter(SessionRecordWriter writer);
void SaveSessionRecord(const TunnelStats& record, const std::string& session_uuid);

// What the session database adds to per-period statistics for the running
// session: its updater merges the record's counters into |periods|. Without
// one the periods come back as they were.
using StatsHistoryUpdater = std::function<Json::Value(const TunnelStats& record, const Json::Value& periods)>;
void SetStatsHistoryUpdater(StatsHistoryUpdater updater);
Json::Value UpdateStatsHistory(const TunnelStats& record, const Json::Value& periods);

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_TUNNELSTATS_H_
