#include "app/stats/sessionstats.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/apptestutil.h"
#include "app/stats/kelvarondb.h"
#include "base/timeutils.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/tunnelstats.h"

namespace kelvaron {
namespace {

class SessionStatsTest : public ::testing::Test {
 protected:
  SessionStatsTest() : db_(PathName(folder_.path() + "/", "sql.db"), PathName()) { KelvaronDb::SetInstance(&db_); }
  ~SessionStatsTest() override { KelvaronDb::SetInstance(nullptr); }

  testing_util::ScopedTempFolder folder_;
  KelvaronDb db_;
  ::testing_support::LogCapture log_;
};

TEST_F(SessionStatsTest, SavesOverwriteTheSessionsOwnRows) {
  SessionStats stats;
  stats.SaveToDatabase("none");  // no session yet: nothing, not even a transaction
  db_.FlushForTesting();
  EXPECT_FALSE(log_.Has("Session UUID"));

  stats.session_start = NowSeconds32() - 120;
  stats.bytes_received = 10;
  stats.total_streams = 1;
  stats.SaveToDatabase("u1");
  stats.bytes_received = 20;
  stats.total_streams = 2;
  stats.SaveToDatabase("u1");
  db_.FlushForTesting();
  EXPECT_TRUE(log_.Has("Session UUID u1 length: 120 seconds, recorded = 0"));
  EXPECT_TRUE(log_.Has("recorded = 1"));

  const std::vector<SessionInfo> sessions = db_.getSessions(true);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].bytes_received, 20u);
  const std::vector<OverallStreamingInfo> totals = db_.getOverallStreamingInfo(true);
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].total_streams, 2u);
}

TEST_F(SessionStatsTest, HistoryAddsTheRunningSessionToTheStoredOnes) {
  const uint32_t now = NowSeconds32();
  // A stored session of two days ago, 10 minutes long.
  auto* stored = new SessionInfo();
  stored->uuid = "old";
  stored->session_start = now - 2 * 86400;
  stored->session_end = stored->session_start + 600;
  stored->session_length = 600;
  stored->up_combined_mbps = 40;
  stored->up_connections = 3;
  stored->bytes_received = 1000;
  db_.addSessionInfo(stored);
  db_.FlushForTesting();

  SessionStats running;
  running.session_start = now - 90;
  running.up_combined_mbps = 40;  // equal: the stored benefit stays
  running.up_connections = 2;
  running.down_combined_mbps = 5;
  running.bytes_received = 500;
  running.total_streams = 4;
  const Json::Value history = running.UpdateStatsHistory({-1, 0, 24});

  const Json::Value& all = history["-1"];
  EXPECT_EQ(all["num_sessions"].asUInt64(), 2u);
  EXPECT_EQ(all["total_connected_minutes"].asUInt64(), 11u);
  EXPECT_EQ(all["days_since_first"].asUInt64(), 2u);
  EXPECT_EQ(all["bytes_recv"].asUInt64(), 1500u);
  EXPECT_EQ(all["up_benefit"]["num_connections"].asUInt(), 3u);
  EXPECT_EQ(all["down_benefit"]["combined_mbps"].asDouble(), 5.0);
  EXPECT_EQ(all["streaming"]["total_streams"].asUInt64(), 4u);

  const Json::Value& day = history["24"];
  EXPECT_EQ(day["num_sessions"].asUInt64(), 1u);
  EXPECT_EQ(day["total_connected_minutes"].asUInt64(), 1u);
  EXPECT_EQ(day["session_start_time"].asUInt64(), running.session_start);

  const Json::Value& current = history["0"];
  EXPECT_EQ(current["num_sessions"].asUInt64(),
            0u);  // the running session is not counted there
  EXPECT_EQ(current["bytes_recv"].asUInt64(), 500u);
  EXPECT_EQ(current["up_benefit"]["num_connections"].asUInt(), 2u);
}

TEST_F(SessionStatsTest, TheChannelsRecordsReachTheDatabase) {
  InstallSessionRecorder();
  TunnelStats record("us-nyc", ServerInfo());
  record.start_time = NowSeconds32() - 30;
  record.failovers = 1;
  SaveSessionRecord(record, "uuid-1");
  record.failovers = 3;
  SaveSessionRecord(record, "uuid-1");
  db_.FlushForTesting();
  const std::vector<SessionInfo> sessions = db_.getSessions(true);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].failovers, 3);
  EXPECT_EQ(sessions[0].server, "us-nyc");

  Json::Value periods(Json::arrayValue);
  periods.append(0);
  EXPECT_EQ(UpdateStatsHistory(record, periods)["0"]["num_failovers"].asUInt(), 3u);
  UninstallSessionRecorder();
}

}  // namespace
}  // namespace kelvaron
