/*
 * Turns the tunnel's record of one connect into database rows and into a statistics history per
 * period. InstallSessionRecorder registers two callbacks: one copies the record into a
 * SessionStats and saves it, the other adds the same figures to the stored history without writing
 * anything. A session start of 0 means there is no session, and then no session figures are saved
 * or added. The last start and uuid are kept behind a lock, so that repeated saves of one connect
 * can be marked as such.
 */
#include "app/stats/sessionstats.h"

#include <map>
#include <mutex>
#include <string>

#include "app/stats/kelvarondb.h"
#include "base/statskeynames.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "webrtc/channel/tunnelstats.h"

namespace kelvaron {

SessionStats SessionStats::FromTunnelStats(const TunnelStats& record) {
  SessionStats stats;
  stats.total_redundant_saves = record.redundant_saves;
  stats.total_speed_saves = record.speed_saves;
  stats.unique_saves = record.unique_saves;
  stats.total_streams = record.total_streams;
  stats.total_failover_saves = record.failover_saves;
  stats.cp_detect = record.captive_portals_detected;
  stats.cp_success = record.captive_portals_passed;
  stats.up_connections = record.upload_benefit.connections;
  stats.up_fastest_mbps = record.upload_benefit.fastest_mbps;
  stats.up_combined_mbps = record.upload_benefit.combined_mbps;
  stats.down_connections = record.download_benefit.connections;
  stats.down_fastest_mbps = record.download_benefit.fastest_mbps;
  stats.down_combined_mbps = record.download_benefit.combined_mbps;
  stats.bytes_retransmitted = record.bytes_retransmitted;
  stats.max_upload_mbps = record.peak_send_mbps;
  stats.max_download_mbps = record.peak_receive_mbps;
  stats.failovers = record.failovers;
  stats.session_start = record.start_time;
  stats.bytes_received = record.bytes_received;
  stats.bytes_sent = record.bytes_sent;
  stats.encrypted_bytes_received = record.encrypted_bytes_received;
  stats.encrypted_bytes_sent = record.encrypted_bytes_sent;
  stats.server = record.name;
  return stats;
}

// An end of 0 means the session is still running, so the result moves with the clock from call to
// call.
uint32_t SessionStats::EffectiveEnd() const { return session_end != 0 ? session_end : NowSeconds32(); }

// Signed, so a clock set back shows as a negative length: start 1010 and end 1000 give -10.
int32_t SessionStats::Length() const { return static_cast<int32_t>(EffectiveEnd() - session_start); }

void SessionStats::SaveToDatabase(const std::string& uuid) {
  if (session_start == 0) return;
  KelvaronDb* db = KelvaronDb::GetInstance();
  if (!db) return;
  {
    Transaction transaction = db->StartTransaction();
    db->addSessionInfo(MakeSessionInfo(uuid));
    db->addOverallStreamingInfo(MakeOverallStreamingInfo());
    // Set only after both rows are built, because each carries the flag: a save that begins with
    // false passes 0, and the next one on this object passes 1.
    recorded = true;
  }
}

SessionInfo* SessionStats::MakeSessionInfo(const std::string& uuid) const {
  const int32_t length = Length();
  RTC_LOG(LS_INFO) << "Session UUID " << uuid << " length: " << length << " seconds, recorded = " << (recorded ? 1 : 0);
  // The arguments go by position and many neighbours share a type, so a swapped pair would still
  // compile. In both directions the combined speed comes before the fastest, the reverse of
  // SetBenefit.
  return new SessionInfo(uuid, recorded ? 1 : 0, session_start, EffectiveEnd(), length, static_cast<int32_t>(failovers),
                         bytes_retransmitted, static_cast<int32_t>(up_connections), up_combined_mbps, up_fastest_mbps,
                         static_cast<int32_t>(down_connections), down_combined_mbps, down_fastest_mbps,
                         static_cast<int32_t>(cp_detect), static_cast<int32_t>(cp_success), max_upload_mbps,
                         max_download_mbps, bytes_received, bytes_sent, encrypted_bytes_received, encrypted_bytes_sent,
                         session_type, server);
}

OverallStreamingInfo* SessionStats::MakeOverallStreamingInfo() const {
  RTC_LOG(LS_INFO) << "Session length: " << Length() << " seconds, recorded = " << (recorded ? 1 : 0);
  auto* info = new OverallStreamingInfo;
  info->stream_start = session_start;
  info->stream_end = EffectiveEnd();
  info->recorded = recorded;
  info->total_redundant_saves = total_redundant_saves;
  info->total_speed_saves = total_speed_saves;
  info->unique_saves = unique_saves;
  info->total_streams = total_streams;
  info->total_failover_saves = total_failover_saves;
  return info;
}

// Each period becomes a key, such as "24", with the streaming figures nested inside the session
// figures. Without a database every requested period is still present, holding only a null
// streaming entry.
Json::Value SessionStats::BuildStoredHistory(uint32_t sessionStart, const std::vector<int>& periods) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  Json::Value sessions(Json::objectValue);
  Json::Value streaming(Json::objectValue);
  if (db) {
    const int64_t now = NowSeconds32();
    sessions = BuildStatisticsHistory(now, sessionStart, kSessionHistoryKind, periods, *db);
    streaming = BuildStatisticsHistory(now, sessionStart, kStreamingHistoryKind, periods, *db);
  }
  for (int period : periods) {
    const std::string key = std::to_string(period);
    Json::Value& target = sessions[key]["streaming"];
    // Cleared first, so that a period without stored streaming figures ends up null rather than
    // with whatever the session history had there.
    target = Json::Value();
    const Json::Value& stored = streaming[key];
    if (!stored.isObject()) continue;
    for (const std::string& name : stored.getMemberNames()) target[name] = stored[name];
  }
  return sessions;
}

namespace {

void SetBenefit(Json::Value& benefit, uint32_t connections, double fastest, double combined) {
  benefit[kStatsKeys.num_connections] = connections;
  benefit[kStatsKeys.fastest_conn_mbps] = fastest;
  benefit[kStatsKeys.combined_mbps] = combined;
}

// A missing member reads as 0, so the first amount added becomes the value.
void AddUInt64(Json::Value& value, uint64_t amount) { value = Json::UInt64(value.asUInt64() + amount); }

}  // namespace

// Period 0 is this session alone and its figures are overwritten; every other period gets this
// session added to what is stored. Totals are summed, while peak speeds take the larger value.
// Nothing is written back, so repeated calls do not pile up.
Json::Value SessionStats::UpdateStatsHistory(const std::vector<int>& periods) const {
  Json::Value out = BuildStoredHistory(session_start, periods);
  const uint32_t now = NowSeconds32();
  for (int period : periods) {
    if (period != -1) continue;
    Json::Value& all = out["-1"];
    const Json::Value& start = all[kStatsKeys.session_start_time];
    const uint64_t first = start.isConvertibleTo(Json::uintValue) ? start.asUInt64() : 0;
    // Whole days: a first session 200000 seconds ago gives 2. An unknown start, or one later than
    // now, gives 0 instead of wrapping round.
    all[kStatsKeys.days_since_first] = Json::UInt64(first != 0 && now >= first ? (now - first) / 86400 : 0);
    break;
  }
  // Comes after the day count, so that the count is filled in even with no session.
  if (session_start == 0) return out;
  const uint32_t end = EffectiveEnd();
  const uint64_t minutes = (end - session_start) / 60;
  for (int period : periods) {
    Json::Value& p = out[std::to_string(period)];
    if (period == 0) {
      p[kStatsKeys.session_start_time] = session_start;
      p[kStatsKeys.total_connected_minutes] = Json::UInt64(minutes);
      p[kStatsKeys.num_failovers] = failovers;
      p[kStatsKeys.cp_benefit][kStatsKeys.cp_detect] = cp_detect;
      p[kStatsKeys.cp_benefit][kStatsKeys.cp_success] = cp_success;
      SetBenefit(p[kStatsKeys.up_benefit], up_connections, up_fastest_mbps, up_combined_mbps);
      SetBenefit(p[kStatsKeys.down_benefit], down_connections, down_fastest_mbps, down_combined_mbps);
      p[kStatsKeys.bytes_recv] = Json::UInt64(bytes_received);
      p[kStatsKeys.bytes_sent] = Json::UInt64(bytes_sent);
      p[kStatsKeys.max_upload_mbps] = max_upload_mbps;
      p[kStatsKeys.max_download_mbps] = max_download_mbps;
      p[kStatsKeys.encrypted_bytes_recv] = Json::UInt64(encrypted_bytes_received);
      p[kStatsKeys.encrypted_bytes_sent] = Json::UInt64(encrypted_bytes_sent);
      Json::Value& streaming = p[kStatsKeys.streaming];
      streaming[kStatsKeys.total_redundant_saves] = total_redundant_saves;
      streaming[kStatsKeys.total_speed_saves] = total_speed_saves;
      streaming[kStatsKeys.unique_saves] = unique_saves;
      streaming[kStatsKeys.total_streams] = total_streams;
      continue;
    }
    if (p[kStatsKeys.session_start_time].asUInt64() == 0) p[kStatsKeys.session_start_time] = session_start;
    AddUInt64(p[kStatsKeys.total_connected_minutes], minutes);
    AddUInt64(p[kStatsKeys.num_sessions], 1);
    AddUInt64(p[kStatsKeys.num_failovers], failovers);
    AddUInt64(p[kStatsKeys.cp_benefit][kStatsKeys.cp_detect], cp_detect);
    AddUInt64(p[kStatsKeys.cp_benefit][kStatsKeys.cp_success], cp_success);
    // The benefit is replaced as a whole, so connections and speeds come from one session: 55
    // combined replaces a stored 40, while an equal 40 leaves it. Download is judged on its own.
    if (up_combined_mbps > p[kStatsKeys.up_benefit][kStatsKeys.combined_mbps].asDouble()) {
      SetBenefit(p[kStatsKeys.up_benefit], up_connections, up_fastest_mbps, up_combined_mbps);
    }
    if (down_combined_mbps > p[kStatsKeys.down_benefit][kStatsKeys.combined_mbps].asDouble()) {
      SetBenefit(p[kStatsKeys.down_benefit], down_connections, down_fastest_mbps, down_combined_mbps);
    }
    AddUInt64(p[kStatsKeys.bytes_recv], bytes_received);
    AddUInt64(p[kStatsKeys.bytes_sent], bytes_sent);
    AddUInt64(p[kStatsKeys.encrypted_bytes_recv], encrypted_bytes_received);
    AddUInt64(p[kStatsKeys.encrypted_bytes_sent], encrypted_bytes_sent);
    p[kStatsKeys.max_upload_mbps] = std::max(p[kStatsKeys.max_upload_mbps].asDouble(), max_upload_mbps);
    p[kStatsKeys.max_download_mbps] = std::max(p[kStatsKeys.max_download_mbps].asDouble(), max_download_mbps);
    Json::Value& streaming = p[kStatsKeys.streaming];
    AddUInt64(streaming[kStatsKeys.total_redundant_saves], total_redundant_saves);
    AddUInt64(streaming[kStatsKeys.total_speed_saves], total_speed_saves);
    AddUInt64(streaming[kStatsKeys.unique_saves], unique_saves);
    AddUInt64(streaming[kStatsKeys.total_streams], total_streams);
  }
  return out;
}

namespace {

// The channel saves its record of one connect again and again; every save
// after the first of that connect overwrites the rows of the first.
struct RecorderState {
  std::mutex lock;
  uint32_t recorded_start = 0;
  std::string recorded_uuid;
};

// Never deleted, so a save that comes while the process is exiting still finds the lock.
RecorderState& Recorder() {
  static RecorderState* state = new RecorderState;
  return *state;
}

}  // namespace

void InstallSessionRecorder() {
  SetSessionRecordWriter([](const TunnelStats& record, const std::string& uuid) {
    SessionStats stats = SessionStats::FromTunnelStats(record);
    RecorderState& state = Recorder();
    // Held over the save as well; otherwise two saves of one connect could both find themselves
    // first.
    std::lock_guard<std::mutex> lock(state.lock);
    // With start 5000 and the same uuid, the first save finds no match and the second does; start
    // 5600 then counts as new. Only the last pair is remembered.
    stats.recorded =
        stats.session_start != 0 && stats.session_start == state.recorded_start && uuid == state.recorded_uuid;
    stats.SaveToDatabase(uuid);
    // A record without a start saves nothing, so it must not displace the remembered pair.
    if (stats.session_start != 0) {
      state.recorded_start = stats.session_start;
      state.recorded_uuid = uuid;
    }
  });
  SetStatsHistoryUpdater([](const TunnelStats& record, const Json::Value& periods) {
    std::vector<int> hours;
    for (const Json::Value& period : periods) {
      // One entry that is not an integer turns down the whole request, and the caller gets its own
      // periods back.
      if (!period.isInt()) return periods;
      hours.push_back(period.asInt());
    }
    return SessionStats::FromTunnelStats(record).UpdateStatsHistory(hours);
  });
}

void UninstallSessionRecorder() {
  SetSessionRecordWriter(nullptr);
  SetStatsHistoryUpdater(nullptr);
  // Forgetting the pair makes the first save after another install count as new.
  std::lock_guard<std::mutex> lock(Recorder().lock);
  Recorder().recorded_start = 0;
  Recorder().recorded_uuid.clear();
}

}  // namespace kelvaron
