/*
 * Checks the statistics helpers and the history against literal JSON, mostly as tables that put
 * the expected result beside the input. Parse turns the literals into values for the tests. The
 * cases sit on the edges of the rules: numbers wider than their field, a latency of exactly 300, a
 * trim count larger than the array, and one report more than the history holds.
 */
#include "app/stats/connectionstatshistory.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kelvaron {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

TEST(ConnectionStatsHistoryTest, CompactRecordLayout) {
  struct Case {
    const char* entry;
    const char* record;
  } cases[] = {
      {R"({"cnnct":true,"sndBps":255,"bInF":16,"bInFL":32,"ltMs":10,"lsR":0.05,"lsS":0,"rcvBps":4096})",
       "10" "00000000000000FF" "00000010" "00000020" "000A" "05" "00" "0000000000001000"},
      // Asleep and gone; counters wider than their field keep their low
      // digits; loss percentages are truncated.
      {R"({"cnnct":false,"zzz":true,"bInF":4294967297,"ltMs":65537,"lsR":0.299,"lsS":1.5})",
       "01" "0000000000000000" "00000001" "00000000" "0001" "1D" "96" "0000000000000000"},
      // A "zzz" that is not a boolean is no sleep mark; missing numbers are 0.
      {R"({"cnnct":true,"zzz":1})", "10" "0000000000000000" "00000000" "00000000" "0000" "00" "00"
                                    "0000000000000000"},
  };
  for (const Case& c : cases) {
    // Prints the input of a failing case, since all rows of the table share the same assertions.
    SCOPED_TRACE(c.entry);
    const std::string record = CompactConnectionRecord(Parse(c.entry));
    EXPECT_EQ(record, c.record);
    EXPECT_EQ(record.size(), 58u);
  }
}

// Entries a and c count as active, b as active over its limit and d as backup. The priorities 200
// and 100 belong to no group, g is not connected, and the last entry carries the tunnel's key.
TEST(ConnectionStatsHistoryTest, CountsByWorkingPriorityLeaveOutTunnelAndIdle) {
  Json::Value report;
  report["connections"] = Parse(R"([
    {"key":"a","cnnct":true,"workingPriority":0},
    {"key":"b","cnnct":true,"workingPriority":1,"isOL":true},
    {"key":"c","cnnct":true,"workingPriority":1},
    {"key":"d","cnnct":true,"workingPriority":2},
    {"key":"e","cnnct":true,"workingPriority":200},
    {"key":"f","cnnct":true,"workingPriority":100},
    {"key":"g","cnnct":false,"workingPriority":0},
    {"key":"kelvaron","cnnct":true,"workingPriority":0}])");
  CountConnections(&report);
  EXPECT_EQ(report["numActive"], 2);
  EXPECT_EQ(report["numBackup"], 1);
  EXPECT_EQ(report["numActiveOLRL"], 1);
  // Counting must leave the entries in place, the skipped ones included.
  EXPECT_EQ(report["connections"].size(), 8u);
}

// The first row has a loss of 0.02 + 0.015 = 0.035, above 0.03, while a latency of exactly 300 is
// not above its bound. The second row has nothing in flight, so neither flag may rise.
TEST(ConnectionStatsHistoryTest, StreamingIssuesNeedBytesInFlight) {
  struct Case {
    const char* connections;
    bool loss;
    bool latency;
  } cases[] = {
      {R"([{"cnnct":true,"bInF":10,"lsR":0.02,"lsS":0.015,"ltMs":300}])", true, false},
      {R"([{"cnnct":true,"bInF":0,"lsR":0.02,"lsS":0.015,"ltMs":301}])", false, false},
      {R"([{"cnnct":true,"bInF":1,"lsR":0.01,"lsS":0.01,"ltMs":301}])", false, true},
      {R"([{"cnnct":false,"bInF":1,"lsR":0.5,"ltMs":900}])", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connections);
    // Both start as false because the function under test does not reset them.
    bool loss = false, latency = false;
    FindStreamingIssues(Parse(c.connections), &loss, &latency);
    EXPECT_EQ(loss, c.loss);
    EXPECT_EQ(latency, c.latency);
  }
}

TEST(ConnectionStatsHistoryTest, KeepsLastReportAndTheNewest300Compacted) {
  ConnectionStatsHistory history;
  // One report more than the cap of 300, so the report of tick 1 has to drop out and the oldest
  // entry is tick 2.
  for (int tick = 1; tick <= 301; ++tick) {
    Json::Value report;
    report["time"] = tick;
    report["connections"] = Parse(R"([
      {"guid":"net-1","protocol":"udp","cnnct":true,"sndBps":1},
      {"guid":"net-1","protocol":"udp","cnnct":false,"sndBps":2},
      {"guid":"net-1","protocol":"tcp","cnnct":true}])");
    CountConnections(&report);
    history.Store(report);
  }
  const Json::Value document = history.Document();
  EXPECT_EQ(document["time"], 301);
  // The full document keeps both udp entries, which the compact form folds into one.
  EXPECT_EQ(document["connections"].size(), 3u);
  EXPECT_TRUE(document.isMember("numActive"));

  const Json::Value entries = history.History();
  ASSERT_EQ(entries.size(), 300u);
  EXPECT_EQ(entries[0]["time"], 2);
  const Json::Value& newest = entries[299];
  EXPECT_EQ(newest["time"], 301);
  EXPECT_FALSE(newest.isMember("numActive") || newest.isMember("numBackup") || newest.isMember("numActiveOLRL"));
  // The later entry of a guid and protocol wins.
  EXPECT_EQ(newest["connections"]["net-1"]["udp"].asString().substr(0, 18), "000000000000000002");
  EXPECT_EQ(newest["connections"]["net-1"]["tcp"].asString()[0], '1');
}

TEST(ConnectionStatsHistoryTest, TrimKeepsTheNewest) {
  struct Case {
    int n;
    const char* expected;
  } cases[] = {{0, "[]"}, {-1, "[]"}, {2, "[4,5]"}, {5, "[1,2,3,4,5]"}, {9, "[1,2,3,4,5]"}};
  for (const Case& c : cases) {
    // Parsed anew for each case, since the trim changes the array in place.
    Json::Value array = Parse("[1,2,3,4,5]");
    TrimJsonArray(&array, c.n);
    EXPECT_EQ(array, Parse(c.expected)) << c.n;
  }
}

}  // namespace
}  // namespace kelvaron
