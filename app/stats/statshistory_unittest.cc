#include "app/stats/statshistory.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/apptestutil.h"

namespace kelvaron {
namespace {

using testing_util::ParseJsonText;

class FakeStatsDatabase : public StatsHistoryDatabase {
 public:
  std::vector<SessionInfo> getSessions(bool fresh) override { return sessions; }
  std::vector<OverallStreamingInfo> getOverallStreamingInfo(bool fresh) override { return streams; }

  std::vector<SessionInfo> sessions;
  std::vector<OverallStreamingInfo> streams;
};

// 2040-01-01: past the signed 32-bit range of seconds.
constexpr int64_t kNow = 2208988800;
constexpr int64_t kHour = 3600;

SessionInfo Session(int64_t start, int64_t end, double up_combined, int32_t up_connections) {
  SessionInfo s;
  s.session_start = start;
  s.session_end = end;
  s.session_length = 90;
  s.failovers = 1;
  s.bytes_retransmitted = 10;
  s.up_combined_mbps = up_combined;
  s.up_fastest_mbps = up_combined / 2;
  s.up_connections = up_connections;
  s.down_combined_mbps = 5;
  s.down_fastest_mbps = 4;
  s.down_connections = 2;
  s.cp_detect = 1;
  s.max_upload_mbps = up_combined;
  s.max_download_mbps = 7;
  s.bytes_received = 1000;
  s.bytes_sent = 100;
  s.encrypted_bytes_received = 2000;
  s.encrypted_bytes_sent = 200;
  return s;
}

// The session history is summed page by page: the whole list is never
// asked for.
TEST(StatsHistoryTest, SessionHistoryIsSummedPageByPage) {
  class PagedDatabase : public FakeStatsDatabase {
   public:
    std::vector<SessionInfo> getSessions(bool fresh) override {
      ADD_FAILURE() << "the whole session list was read";
      return {};
    }
    bool VisitSessionPages(const std::function<void(const std::vector<SessionInfo>&)>& visit) override {
      for (int page = 0; page < 3; ++page) {
        visit(std::vector<SessionInfo>(2, Session(kNow - 2 * kHour, kNow - kHour, 8, 2)));
      }
      return true;
    }
  } db;
  const Json::Value history = BuildStatisticsHistory(kNow, 0, kSessionHistoryKind, {24}, db);
  EXPECT_EQ(history["24"]["num_sessions"].asInt(), 6);
  EXPECT_EQ(history["24"]["bytes_recv"].asInt(), 6000);
}

TEST(StatsHistoryTest, EmptyHistoryHasEveryMember) {
  FakeStatsDatabase db;
  const Json::Value history = BuildStatisticsHistory(kNow, 0, kSessionHistoryKind, {24}, db);
  EXPECT_EQ(history.toStyledString(), ParseJsonText(R"({"24": {
      "num_sessions": 0, "session_start_time": 0, "total_connected_minutes": 0, "num_failovers": 0,
      "retrans_bytes": 0, "max_upload_mbps": 0.0, "max_download_mbps": 0.0, "bytes_recv": 0, "bytes_sent": 0,
      "encrypted_bytes_recv": 0, "encrypted_bytes_sent": 0,
      "up_benefit": {"num_connections": 0, "fastest_conn_mbps": 0.0, "combined_mbps": 0.0},
      "down_benefit": {"num_connections": 0, "fastest_conn_mbps": 0.0, "combined_mbps": 0.0},
      "cp_benefit": {"cp_detect": 0, "cp_success": 0}}})").toStyledString());
  EXPECT_EQ(BuildStatisticsHistory(kNow, 0, kSessionHistoryKind, {}, db), Json::Value(Json::objectValue));
}

TEST(StatsHistoryTest, PeriodsSumTheSessionsThatEndedWithinThem) {
  FakeStatsDatabase db;
  db.sessions = {
      Session(kNow - 30 * kHour, kNow - 24 * kHour, 10, 3),      // exactly 24 h ago: not in "24"
      Session(kNow - 25 * kHour, kNow - 24 * kHour + 1, 10, 4),  // a second later: in "24"; ties keep the first
      Session(kNow - 2 * kHour, kNow - kHour, 8, 2),
      Session(kNow - 100, kNow + 50, 99, 9),                     // ends after now: only all time
      Session(kNow - 60, kNow, 50, 5),                           // the running session's row
  };
  const Json::Value history = BuildStatisticsHistory(kNow, kNow - 60, kSessionHistoryKind, {24, kAllTimePeriod}, db);
  ASSERT_EQ(history.getMemberNames(), (std::vector<std::string>{"-1", "24"}));

  const Json::Value& day = history["24"];
  EXPECT_EQ(day["num_sessions"], 2);
  EXPECT_EQ(day["session_start_time"].asUInt64(), static_cast<uint64_t>(kNow - 25 * kHour));
  EXPECT_EQ(day["total_connected_minutes"], Json::UInt64(3));  // 2 x 90 s
  EXPECT_EQ(day["num_failovers"], Json::UInt64(2));
  EXPECT_EQ(day["up_benefit"], ParseJsonText(R"({"num_connections": 4, "fastest_conn_mbps": 5.0, "combined_mbps": 10.0})"));
  EXPECT_EQ(day["max_upload_mbps"], 10.0);
  EXPECT_EQ(day["bytes_recv"], Json::UInt64(2000));
  EXPECT_EQ(day["cp_benefit"]["cp_detect"], 2);

  const Json::Value& all = history["-1"];
  EXPECT_EQ(all["num_sessions"], 4);
  EXPECT_EQ(all["session_start_time"].asUInt64(), static_cast<uint64_t>(kNow - 30 * kHour));
  EXPECT_EQ(all["up_benefit"]["num_connections"], 9);
  EXPECT_EQ(all["total_connected_minutes"], Json::UInt64(6));
}

TEST(StatsHistoryTest, StreamingHistoryAndKinds) {
  FakeStatsDatabase db;
  OverallStreamingInfo stream;
  stream.stream_start = kNow - 3 * kHour;
  stream.stream_end = kNow - 2 * kHour;
  stream.total_redundant_saves = 1;
  stream.total_speed_saves = 2;
  stream.unique_saves = 3;
  stream.total_streams = 4;
  stream.total_failover_saves = 5;
  db.streams = {stream, stream};
  const Json::Value history = BuildStatisticsHistory(kNow, 0, kStreamingHistoryKind, {1, 168}, db);
  EXPECT_EQ(history["1"].toStyledString(), ParseJsonText(R"({"total_streams": 0, "unique_saves": 0,
      "total_speed_saves": 0, "total_redundant_saves": 0, "total_failover_saves": 0})").toStyledString());
  EXPECT_EQ(history["168"].toStyledString(), ParseJsonText(R"({"total_streams": 8, "unique_saves": 6,
      "total_speed_saves": 4, "total_redundant_saves": 2, "total_failover_saves": 10})").toStyledString());

  EXPECT_EQ(CreateStatsHistoryAggregate(1), nullptr);
  EXPECT_TRUE(LoadStatsHistoryRecords(1, db).empty());
  // An aggregate ignores records of the other kind.
  auto sessions = CreateStatsHistoryAggregate(kSessionHistoryKind);
  sessions->Add(StreamingHistoryRecord(stream));
  EXPECT_EQ(sessions->ToJson()["num_sessions"], 0);
}

}  // namespace
}  // namespace kelvaron
