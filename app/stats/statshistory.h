#ifndef APP_STATS_STATSHISTORY_H_
#define APP_STATS_STATSHISTORY_H_

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The stored records of finished sessions and their streaming statistics,
// and the statistics history summed from them per period (the last N hours,
// or all time).
//
// Times are seconds since 1970 in 64 bits, so records and periods stay
// right after 2038; the database keeps them as its integers.
//
// Plain values and stateless functions: each call runs on its caller's
// thread (the main thread) and keeps nothing.
namespace kelvaron {

// One finished session (a row of the usage database's `sessions` table).
class SessionInfo {
 public:
  SessionInfo();
  SessionInfo(std::string uuid, int32_t recorded, int64_t session_start, int64_t session_end, int32_t session_length,
              int32_t failovers, uint64_t bytes_retransmitted, int32_t up_connections, double up_combined_mbps,
              double up_fastest_mbps, int32_t down_connections, double down_combined_mbps, double down_fastest_mbps,
              int32_t cp_detect, int32_t cp_success, double max_upload_mbps, double max_download_mbps,
              uint64_t bytes_received, uint64_t bytes_sent, uint64_t encrypted_bytes_received,
              uint64_t encrypted_bytes_sent, std::string session_type, std::string server);
  virtual ~SessionInfo() = default;
  SessionInfo(const SessionInfo&) = default;
  SessionInfo& operator=(const SessionInfo&) = default;

  // Every number 0, every text empty.
  void Reset();

  std::string uuid;
  int32_t recorded;  // 1 once written to the database
  int64_t session_start;
  int64_t session_end;
  int32_t session_length;  // seconds
  int32_t failovers;
  uint64_t bytes_retransmitted;
  int32_t up_connections;
  double up_combined_mbps;
  double up_fastest_mbps;
  int32_t down_connections;
  double down_combined_mbps;
  double down_fastest_mbps;
  int32_t cp_detect;
  int32_t cp_success;
  double max_upload_mbps;
  double max_download_mbps;
  uint64_t bytes_received;
  uint64_t bytes_sent;
  uint64_t encrypted_bytes_received;
  uint64_t encrypted_bytes_sent;
  std::string session_type;
  std::string server;
};

// The streaming statistics of one session (a row of
// `overall_streaming_stats`).
class OverallStreamingInfo {
 public:
  virtual ~OverallStreamingInfo() = default;

  int64_t stream_start = 0;
  int64_t stream_end = 0;
  bool recorded = false;
  uint32_t total_redundant_saves = 0;
  uint32_t total_speed_saves = 0;
  uint32_t unique_saves = 0;
  uint32_t total_streams = 0;
  uint32_t total_failover_saves = 0;
};

inline constexpr int32_t kSessionHistoryKind = 0;
inline constexpr int32_t kStreamingHistoryKind = 2;
// The period that covers all time.
inline constexpr int kAllTimePeriod = -1;

// One stored record, wrapped for the summing pass.
class StatsHistoryRecord {
 public:
  StatsHistoryRecord(int32_t kind, int64_t start, int64_t end) : kind(kind), start(start), end(end) {}
  virtual ~StatsHistoryRecord() = default;

  const int32_t kind;
  const int64_t start;
  const int64_t end;
};

class SessionHistoryRecord : public StatsHistoryRecord {
 public:
  explicit SessionHistoryRecord(SessionInfo info)
      : StatsHistoryRecord(kSessionHistoryKind, info.session_start, info.session_end), info(std::move(info)) {}
  const SessionInfo info;
};

class StreamingHistoryRecord : public StatsHistoryRecord {
 public:
  explicit StreamingHistoryRecord(OverallStreamingInfo info)
      : StatsHistoryRecord(kStreamingHistoryKind, info.stream_start, info.stream_end), info(std::move(info)) {}
  const OverallStreamingInfo info;
};

// The sum of the records of one period.
class StatsHistoryAggregate {
 public:
  // Records of another kind are ignored.
  virtual void Add(const StatsHistoryRecord& record) = 0;
  virtual void Reset() = 0;
  virtual Json::Value ToJson() const = 0;
  virtual ~StatsHistoryAggregate() = default;
};

class SessionHistoryAggregate : public virtual StatsHistoryAggregate {
 public:
  SessionHistoryAggregate() { Reset(); }
  void Add(const StatsHistoryRecord& record) override;
  void Reset() override;
  Json::Value ToJson() const override;

 private:
  int32_t count_ = 0;
  SessionInfo sum_;
};

class StreamingHistoryAggregate : public virtual StatsHistoryAggregate {
 public:
  StreamingHistoryAggregate() { Reset(); }
  void Add(const StatsHistoryRecord& record) override;
  void Reset() override;
  Json::Value ToJson() const override;

 private:
  OverallStreamingInfo sum_;
};

// The stored rows, in row order (the usage database provides them).
class StatsHistoryDatabase {
 public:
  virtual ~StatsHistoryDatabase() = default;
  virtual std::vector<SessionInfo> getSessions(bool fresh) = 0;
  virtual std::vector<OverallStreamingInfo> getOverallStreamingInfo(bool fresh) = 0;

  // The most session rows a page of VisitSessionPages holds.
  static constexpr size_t kSessionPageRows = 256;
  // Hands the stored session rows to |visit| in row order, a page of at
  // most kSessionPageRows at a time, so that a history of years is never
  // held whole. False when a page could not be read (the pages before it
  // were handed on). This default pages what getSessions holds.
  virtual bool VisitSessionPages(const std::function<void(const std::vector<SessionInfo>&)>& visit);
};

// A new aggregate for kind 0 or 2; none for any other kind.
std::unique_ptr<StatsHistoryAggregate> CreateStatsHistoryAggregate(int32_t kind);
// One record per stored row of the kind; none for any other kind.
std::vector<std::unique_ptr<StatsHistoryRecord>> LoadStatsHistoryRecords(int32_t kind, StatsHistoryDatabase& db);

// {"<period>": aggregate, ...} for each period of |periods| (hours; -1 all
// time), each at most once. A record counts in period p when p is -1, or
// when it ended less than p hours before |now| (a record that ends after
// |now| counts in no limited period). The record whose start equals
// |excluded_start| (0: none) is left out: the running session is added by
// the caller from its live counters.
Json::Value BuildStatisticsHistory(int64_t now, int64_t excluded_start, int32_t kind, const std::vector<int>& periods,
                                   StatsHistoryDatabase& db);

}  // namespace kelvaron

#endif  // APP_STATS_STATSHISTORY_H_
