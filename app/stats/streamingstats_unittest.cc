#include "net/base/streamingstats.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/apptestutil.h"
#include "app/stats/kelvarondb.h"
#include "base/timeutils.h"

namespace kelvaron {
namespace {

StreamInfo Stream(uint64_t flowId, double outgoing, double outgoingLong = 2.0, uint64_t lifetime = 10) {
  StreamInfo stream;
  stream.flowId = flowId;
  // One base for the whole test: a stream made twice must keep its key even
  // when a second boundary passes in between.
  static const uint64_t base = static_cast<uint64_t>(NowSeconds()) - 100;
  stream.startTime = base + flowId;
  stream.outgoingMbps = outgoing;
  stream.outgoingLongMean = outgoingLong;
  stream.lifetime = lifetime;
  stream.name = "stream " + std::to_string(flowId);
  rtc::IPAddress address;
  rtc::IPFromString(flowId % 2 ? "198.51.100.1" : "198.51.100.2", &address);
  stream.socketAddress = rtc::SocketAddress(address, 1935);
  return stream;
}

StreamingSnapshot Snapshot(std::vector<StreamInfo> streams) {
  StreamingSnapshot snapshot;
  snapshot.streamCount = static_cast<uint32_t>(streams.size());
  snapshot.streams = std::move(streams);
  return snapshot;
}

// The streaming statistics keep their finished streams in a real database
// file.
class StreamingStatsTest : public ::testing::Test {
 protected:
  StreamingStatsTest() : db_(PathName(folder_.path() + "/", "sql.db"), PathName()) { KelvaronDb::SetInstance(&db_); }
  ~StreamingStatsTest() override { KelvaronDb::SetInstance(nullptr); }

  // What another reader sees once the database thread has caught up: only
  // committed rows.
  std::vector<StreamingInfo> StoredRows() {
    db_.FlushForTesting();
    return db_.getStreamingInfo(true);
  }

  testing_util::ScopedTempFolder folder_;
  KelvaronDb db_;
  StreamingStats stats_;
};

// Health: 2 good, 1 degraded (three drops below half the long mean in a
// row, or a first pass at 0), 0 stalled (a second pass at 0).
TEST_F(StreamingStatsTest, Health) {
  struct Pass {
    double current;
    uint16_t health;
  };
  const Pass passes[] = {{2.0, 2}, {0.9, 2}, {0.9, 2}, {0.9, 1}, {2.0, 2}, {0.0, 1}, {0.0, 0}, {1.5, 2}};
  for (size_t i = 0; i < std::size(passes); ++i) {
    stats_.Update(Snapshot({Stream(1, passes[i].current)}));
    EXPECT_EQ(stats_.streams().begin()->second.health, passes[i].health) << "pass " << i;
  }
  EXPECT_EQ(stats_.counters().streamsRecorded, 1u);
  EXPECT_EQ(stats_.active_streams(), 1u);
}

TEST_F(StreamingStatsTest, FinishedStreamsAreStoredForADay) {
  StreamInfo user = Stream(2, 1.0);
  user.userPriority = true;
  stats_.Update(Snapshot({Stream(1, 2.0), user}));
  EXPECT_EQ(stats_.counters().streamsRecorded, 1u);  // user-priority streams are not counted
  EXPECT_EQ(stats_.active_streams(), 2u);

  stats_.OnStreamEnded(1, Stream(1, 0).startTime, 1.25, 0.5);
  stats_.OnStreamEnded(2, user.startTime, 1.0, 0);
  EXPECT_EQ(stats_.active_streams(), 0u);
  ASSERT_EQ(stats_.streams().size(), 1u);  // the user-priority stream is forgotten
  EXPECT_FALSE(stats_.IsActive());

  // A stream stored more than a day ago goes with the next save.
  const uint64_t stale_start = static_cast<uint64_t>(NowSeconds()) - StreamingStats::kKeepSeconds - 60;
  db_.addStreamingInfo(new StreamingInfoList({{99, stale_start, "{}"}}));
  stats_.SaveToDb();
  std::vector<StreamingInfo> rows = StoredRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].flowId, 1u);
  EXPECT_NE(rows[0].json.find("\"remoteIp\""), std::string::npos);
  stats_.SaveToDb();
  EXPECT_EQ(StoredRows().size(), 1u);  // nothing new waited

  StreamingStats loaded;
  loaded.LoadFromDb();
  ASSERT_EQ(loaded.streams().size(), 1u);
  const StreamInfo& stream = loaded.streams().begin()->second;
  EXPECT_EQ(stream.name, "stream 1");
  EXPECT_EQ(stream.outgoingMbps, 1.25);
  EXPECT_EQ(stream.active, 0u);

  // A day later the record goes.
  StreamInfo old = Stream(3, 2.0);
  old.startTime -= StreamingStats::kKeepSeconds + 200;
  stats_.Update(Snapshot({old}));
  stats_.OnStreamEnded(3, old.startTime, 0, 0);
  stats_.Update(Snapshot({}));
  EXPECT_EQ(stats_.streams().size(), 1u);

  stats_.Clear();
  EXPECT_TRUE(stats_.streams().empty());
  EXPECT_TRUE(StoredRows().empty());
}

TEST_F(StreamingStatsTest, StatisticsJsonListsLiveStreamsThenFinishedOnesUpToTen) {
  std::vector<StreamInfo> streams;
  for (uint64_t id = 1; id <= 14; ++id) streams.push_back(Stream(id, 2.0));
  stats_.Update(Snapshot(streams));
  for (uint64_t id = 3; id <= 14; ++id) stats_.OnStreamEnded(id, Stream(id, 0).startTime, 0, 0);
  stats_.SetBondingMode(5);
  Json::Value json = stats_.ToJson();
  EXPECT_EQ(json["bonding_mode"].asString(), "RD");
  EXPECT_EQ(json["active"].asUInt(), 2u);
  ASSERT_EQ(json["streams"].size(), 10u);
  // Newest key first: the finished 14 .. 7, then the live 2 and 1.
  EXPECT_EQ(json["streams"][0]["id"].asUInt64(), 14u);
  EXPECT_EQ(json["streams"][8]["id"].asUInt64(), 2u);
  EXPECT_EQ(json["streams"][9]["id"].asUInt64(), 1u);
  EXPECT_FALSE(json["streams"][0].isMember("remoteIp"));
  // Streams to the same address share a group.
  EXPECT_EQ(json["streams"][8]["group_id"], json["streams"][0]["group_id"]);
  EXPECT_NE(json["streams"][9]["group_id"], json["streams"][8]["group_id"]);
  stats_.SetBondingMode(4);
  EXPECT_EQ(stats_.ToJson()["bonding_mode"].asString(), "SP");
}

TEST_F(StreamingStatsTest, StreamsReport) {
  std::vector<StreamInfo> streams;
  for (uint64_t id = 1; id <= 13; ++id) streams.push_back(Stream(id, 2.0, 2.0, 100 + id * 7 % 13));
  stats_.Update(Snapshot(streams));
  for (uint64_t id = 2; id <= 13; ++id) stats_.OnStreamEnded(id, Stream(id, 0).startTime, 0, 0);

  // Without refresh: the finished streams not yet reported, ten at a time.
  EXPECT_EQ(stats_.StreamsJson(false)["streams"].size(), 10u);
  EXPECT_EQ(stats_.StreamsJson(false)["streams"].size(), 2u);
  EXPECT_EQ(stats_.StreamsJson(false)["streams"].size(), 0u);

  stats_.OnStreamEnded(1, Stream(1, 0).startTime, 0, 0);
  stats_.Update(Snapshot({Stream(20, 2.0, 2.0, 500)}));
  Json::Value report = stats_.StreamsJson(true)["streams"];
  ASSERT_EQ(report.size(), 2u);  // live 20 and the unreported 1, longest first
  EXPECT_EQ(report[0]["id"].asUInt64(), 20u);
  EXPECT_EQ(report[1]["id"].asUInt64(), 1u);
  EXPECT_EQ(stats_.StreamsJson(true)["streams"].size(), 1u);
}

TEST_F(StreamingStatsTest, StopDropsLiveStreams) {
  stats_.Update(Snapshot({Stream(1, 2.0), Stream(2, 2.0)}));
  stats_.OnStreamEnded(2, Stream(2, 0).startTime, 0, 0);
  stats_.DropActiveStreams();
  EXPECT_EQ(stats_.counters().streamsRecorded, 1u);
  EXPECT_EQ(stats_.streams().size(), 1u);
  EXPECT_FALSE(stats_.IsActive());
}

}  // namespace
}  // namespace kelvaron
