#include "app/stats/statshistory.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/statskeynames.h"

namespace kelvaron {

namespace {

constexpr int64_t kSecondsPerHour = 3600;

// Sums of signed counters are reported as unsigned numbers; a negative sum
// can only come from a broken row and reads as 0.
Json::Value NonNegative(int64_t value) { return Json::Value(Json::UInt64(std::max<int64_t>(value, 0))); }

Json::Value Benefit(int32_t connections, double fastest, double combined) {
  Json::Value json(Json::objectValue);
  json[kStatsKeys.num_connections] = connections;
  json[kStatsKeys.fastest_conn_mbps] = fastest;
  json[kStatsKeys.combined_mbps] = combined;
  return json;
}

bool InPeriod(int period, int64_t now, int64_t end) {
  if (period == kAllTimePeriod) return true;
  const int64_t age = now - end;
  return age >= 0 && age < static_cast<int64_t>(period) * kSecondsPerHour;
}

}  // namespace

SessionInfo::SessionInfo() { Reset(); }

SessionInfo::SessionInfo(std::string uuid, int32_t recorded, int64_t session_start, int64_t session_end,
                         int32_t session_length, int32_t failovers, uint64_t bytes_retransmitted,
                         int32_t up_connections, double up_combined_mbps, double up_fastest_mbps,
                         int32_t down_connections, double down_combined_mbps, double down_fastest_mbps,
                         int32_t cp_detect, int32_t cp_success, double max_upload_mbps, double max_download_mbps,
                         uint64_t bytes_received, uint64_t bytes_sent, uint64_t encrypted_bytes_received,
                         uint64_t encrypted_bytes_sent, std::string session_type, std::string server)
    : uuid(std::move(uuid)),
      recorded(recorded),
      session_start(session_start),
      session_end(session_end),
      session_length(session_length),
      failovers(failovers),
      bytes_retransmitted(bytes_retransmitted),
      up_connections(up_connections),
      up_combined_mbps(up_combined_mbps),
      up_fastest_mbps(up_fastest_mbps),
      down_connections(down_connections),
      down_combined_mbps(down_combined_mbps),
      down_fastest_mbps(down_fastest_mbps),
      cp_detect(cp_detect),
      cp_success(cp_success),
      max_upload_mbps(max_upload_mbps),
      max_download_mbps(max_download_mbps),
      bytes_received(bytes_received),
      bytes_sent(bytes_sent),
      encrypted_bytes_received(encrypted_bytes_received),
      encrypted_bytes_sent(encrypted_bytes_sent),
      session_type(std::move(session_type)),
      server(std::move(server)) {}

void SessionInfo::Reset() {
  uuid.clear();
  recorded = 0;
  session_start = 0;
  session_end = 0;
  session_length = 0;
  failovers = 0;
  bytes_retransmitted = 0;
  up_connections = 0;
  up_combined_mbps = 0;
  up_fastest_mbps = 0;
  down_connections = 0;
  down_combined_mbps = 0;
  down_fastest_mbps = 0;
  cp_detect = 0;
  cp_success = 0;
  max_upload_mbps = 0;
  max_download_mbps = 0;
  bytes_received = 0;
  bytes_sent = 0;
  encrypted_bytes_received = 0;
  encrypted_bytes_sent = 0;
  session_type.clear();
  server.clear();
}

void SessionHistoryAggregate::Add(const StatsHistoryRecord& record) {
  if (record.kind != kSessionHistoryKind) return;
  const SessionInfo& s = static_cast<const SessionHistoryRecord&>(record).info;
  ++count_;
  // 0 means not yet set.
  if (sum_.session_start == 0 || record.start < sum_.session_start) sum_.session_start = record.start;
  sum_.session_length += s.session_length;
  sum_.failovers += s.failovers;
  sum_.bytes_retransmitted += s.bytes_retransmitted;
  sum_.cp_detect += s.cp_detect;
  sum_.cp_success += s.cp_success;
  sum_.bytes_received += s.bytes_received;
  sum_.bytes_sent += s.bytes_sent;
  sum_.encrypted_bytes_received += s.encrypted_bytes_received;
  sum_.encrypted_bytes_sent += s.encrypted_bytes_sent;
  // The best session's figures, taken together; a tie keeps the earlier.
  if (s.up_combined_mbps > sum_.up_combined_mbps) {
    sum_.up_combined_mbps = s.up_combined_mbps;
    sum_.up_fastest_mbps = s.up_fastest_mbps;
    sum_.up_connections = s.up_connections;
  }
  if (s.down_combined_mbps > sum_.down_combined_mbps) {
    sum_.down_combined_mbps = s.down_combined_mbps;
    sum_.down_fastest_mbps = s.down_fastest_mbps;
    sum_.down_connections = s.down_connections;
  }
  sum_.max_upload_mbps = std::max(sum_.max_upload_mbps, s.max_upload_mbps);
  sum_.max_download_mbps = std::max(sum_.max_download_mbps, s.max_download_mbps);
}

void SessionHistoryAggregate::Reset() {
  count_ = 0;
  sum_.Reset();
}

Json::Value SessionHistoryAggregate::ToJson() const {
  Json::Value json(Json::objectValue);
  json[kStatsKeys.num_sessions] = count_;
  json[kStatsKeys.session_start_time] = NonNegative(sum_.session_start);
  // The seconds are summed before dividing.
  json[kStatsKeys.total_connected_minutes] = NonNegative(sum_.session_length / 60);
  json[kStatsKeys.num_failovers] = NonNegative(sum_.failovers);
  json[kStatsKeys.retrans_bytes] = Json::UInt64(sum_.bytes_retransmitted);
  json[kStatsKeys.up_benefit] = Benefit(sum_.up_connections, sum_.up_fastest_mbps, sum_.up_combined_mbps);
  json[kStatsKeys.down_benefit] = Benefit(sum_.down_connections, sum_.down_fastest_mbps, sum_.down_combined_mbps);
  Json::Value cp(Json::objectValue);
  cp[kStatsKeys.cp_detect] = sum_.cp_detect;
  cp[kStatsKeys.cp_success] = sum_.cp_success;
  json[kStatsKeys.cp_benefit] = cp;
  json[kStatsKeys.max_upload_mbps] = sum_.max_upload_mbps;
  json[kStatsKeys.max_download_mbps] = sum_.max_download_mbps;
  json[kStatsKeys.bytes_recv] = Json::UInt64(sum_.bytes_received);
  json[kStatsKeys.bytes_sent] = Json::UInt64(sum_.bytes_sent);
  json[kStatsKeys.encrypted_bytes_recv] = Json::UInt64(sum_.encrypted_bytes_received);
  json[kStatsKeys.encrypted_bytes_sent] = Json::UInt64(sum_.encrypted_bytes_sent);
  return json;
}

void StreamingHistoryAggregate::Add(const StatsHistoryRecord& record) {
  if (record.kind != kStreamingHistoryKind) return;
  const OverallStreamingInfo& s = static_cast<const StreamingHistoryRecord&>(record).info;
  if (sum_.stream_start == 0 || record.start < sum_.stream_start) sum_.stream_start = record.start;
  sum_.total_redundant_saves += s.total_redundant_saves;
  sum_.total_speed_saves += s.total_speed_saves;
  sum_.unique_saves += s.unique_saves;
  sum_.total_streams += s.total_streams;
  sum_.total_failover_saves += s.total_failover_saves;
}

void StreamingHistoryAggregate::Reset() { sum_ = OverallStreamingInfo(); }

Json::Value StreamingHistoryAggregate::ToJson() const {
  Json::Value json(Json::objectValue);
  json[kStatsKeys.total_streams] = Json::UInt(sum_.total_streams);
  json[kStatsKeys.unique_saves] = Json::UInt(sum_.unique_saves);
  json[kStatsKeys.total_speed_saves] = Json::UInt(sum_.total_speed_saves);
  json[kStatsKeys.total_redundant_saves] = Json::UInt(sum_.total_redundant_saves);
  json[kStatsKeys.total_failover_saves] = Json::UInt(sum_.total_failover_saves);
  return json;
}

std::unique_ptr<StatsHistoryAggregate> CreateStatsHistoryAggregate(int32_t kind) {
  if (kind == kSessionHistoryKind) return std::make_unique<SessionHistoryAggregate>();
  if (kind == kStreamingHistoryKind) return std::make_unique<StreamingHistoryAggregate>();
  return nullptr;
}

std::vector<std::unique_ptr<StatsHistoryRecord>> LoadStatsHistoryRecords(int32_t kind, StatsHistoryDatabase& db) {
  std::vector<std::unique_ptr<StatsHistoryRecord>> records;
  if (kind == kSessionHistoryKind) {
    for (SessionInfo& row : db.getSessions(false)) {
      records.push_back(std::make_unique<SessionHistoryRecord>(std::move(row)));
    }
  } else if (kind == kStreamingHistoryKind) {
    for (OverallStreamingInfo& row : db.getOverallStreamingInfo(false)) {
      records.push_back(std::make_unique<StreamingHistoryRecord>(std::move(row)));
    }
  }
  return records;
}

bool StatsHistoryDatabase::VisitSessionPages(const std::function<void(const std::vector<SessionInfo>&)>& visit) {
  const std::vector<SessionInfo> rows = getSessions(false);
  std::vector<SessionInfo> page;
  for (size_t i = 0; i < rows.size(); i += kSessionPageRows) {
    page.assign(rows.begin() + i, rows.begin() + std::min(rows.size(), i + kSessionPageRows));
    visit(page);
  }
  return true;
}

Json::Value BuildStatisticsHistory(int64_t now, int64_t excluded_start, int32_t kind, const std::vector<int>& periods,
                                   StatsHistoryDatabase& db) {
  Json::Value history(Json::objectValue);
  std::map<int, std::unique_ptr<StatsHistoryAggregate>> aggregates;
  for (int period : periods) {
    std::unique_ptr<StatsHistoryAggregate> aggregate = CreateStatsHistoryAggregate(kind);
    if (!aggregate) return history;
    aggregates[period] = std::move(aggregate);
  }
  auto add = [&](const StatsHistoryRecord& record) {
    if (excluded_start != 0 && record.start == excluded_start) return;
    for (const auto& [period, aggregate] : aggregates) {
      if (InPeriod(period, now, record.end)) aggregate->Add(record);
    }
  };
  if (kind == kSessionHistoryKind) {
    // One page at a time: the session history grows by a row per session
    // for as long as the service is installed.
    db.VisitSessionPages([&](const std::vector<SessionInfo>& page) {
      for (const SessionInfo& row : page) add(SessionHistoryRecord(row));
    });
  } else {
    for (const std::unique_ptr<StatsHistoryRecord>& record : LoadStatsHistoryRecords(kind, db)) add(*record);
  }
  for (const auto& [period, aggregate] : aggregates) history[std::to_string(period)] = aggregate->ToJson();
  return history;
}

}  // namespace kelvaron
