// The statistics readers and writers: report text in, the record's JSON
// out, as the command-line client prints it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/recordstest.h"
#include "sdk/records/stats_records.h"

namespace kelvaronsdk {
namespace {

using testing::Parse;
using testing::Text;

// A packed history text from its fields.
std::string Packed(const std::string& flags, const std::string& send, const std::string& in_flight,
                   const std::string& window, const std::string& latency, const std::string& loss_receive,
                   const std::string& loss_send, const std::string& receive) {
  // The fields are joined with no separators, so their widths alone tell where each one starts.
  // The widths used in this test are 2, 16, 8, 8, 4, 2, 2 and 16 characters, 58 in all; a field
  // one character short would shift everything after it.
  return flags + send + in_flight + window + latency + loss_receive + loss_send + receive;
}

// Worked out from hex: 3e8 is 1000 sent, 10 is 16 in flight, 20 is a window of 32, 32 is 50 ms, 0a
// and 05 are 10 and 5 hundredths of loss, 7d0 is 2000 received. The history tests below reuse this
// text, so a changed digit here also changes their expected JSON, such as totalBps 3000 = 1000 +
// 2000.
const std::string kPacked =
    Packed("10", "00000000000003e8", "00000010", "00000020", "0032", "0a", "05", "00000000000007d0");

TEST(PackedConnectionTest, ValidShortAndNonHexText) {
  KelvaronSDK_ConnectionStatsEntry e{};
  // The first flag character is connected and the second is sleeping, so "10" gives true and
  // false. This is an ASSERT because the filled entry is also the starting value for the refused
  // texts further down.
  ASSERT_TRUE(readPackedConnection(kPacked, &e));
  EXPECT_TRUE(e.connected);
  EXPECT_FALSE(e.sleeping);
  EXPECT_EQ(e.sendBps, 1000);
  EXPECT_EQ(e.inFlight, 16);
  EXPECT_EQ(e.inFlightWindow, 32);
  EXPECT_EQ(e.latencyMs, 50);
  // Each loss byte counts hundredths: 0x0a is 10, read as 0.1, and 0x05 is read as 0.05.
  EXPECT_DOUBLE_EQ(e.lossReceive, 0.1);
  EXPECT_DOUBLE_EQ(e.lossSend, 0.05);
  EXPECT_EQ(e.receiveBps, 2000);
  // Upper-case digits and all-ones (the service's two's complement).
  KelvaronSDK_ConnectionStatsEntry upper{};
  // The flags are swapped to "01" here, so a reader that mixed up the two characters would fail in
  // one of the two halves of this test.
  ASSERT_TRUE(readPackedConnection(
      Packed("01", "FFFFFFFFFFFFFFFF", "0000000A", "00000000", "FFFF", "FF", "00", "7FFFFFFFFFFFFFFF"), &upper));
  EXPECT_FALSE(upper.connected);
  EXPECT_TRUE(upper.sleeping);
  // Sixteen F digits set all 64 bits, which is -1 in a signed 64-bit field. The digits must
  // therefore be gathered as unsigned and then reinterpreted, not clamped at the largest positive
  // value.
  EXPECT_EQ(upper.sendBps, -1);
  EXPECT_EQ(upper.inFlight, 10);
  // The four-digit latency is not sign-extended: FFFF stays 65535 and does not become -1, unlike
  // the full-width send rate above.
  EXPECT_EQ(upper.latencyMs, 65535);
  // The loss is not capped at 1. The byte FF is 255 hundredths and reads as 2.55.
  EXPECT_DOUBLE_EQ(upper.lossReceive, 2.55);
  EXPECT_EQ(upper.receiveBps, INT64_MAX);

  // Refused, and the entry keeps what it held.
  const std::vector<std::string> refused = {
      "",
      "1",
      kPacked.substr(0, 57),
      Packed("10", "0x000000000003e8", "00000010", "00000020", "0032", "0a", "05", "00000000000007d0"),
      Packed("10", "00000000000003e8", " 0000010", "00000020", "0032", "0a", "05", "00000000000007d0"),
      Packed("10", "00000000000003e8", "00000010", "00000020", "-032", "0a", "05", "00000000000007d0"),
      Packed("10", "00000000000003e8", "00000010", "00000020", "0032", "0g", "05", "00000000000007d0"),
      Packed("10", "00000000000003e8", "00000010", "00000020", "0032", "0a", "05", "00000000000007d\xff"),
      std::string(58, '\0'),
  };
  // After the three short texts, every row has the full 58 characters, so it must fail on its
  // content and not on its length. The "0x" prefix, the leading space and the minus sign are forms
  // that strtol-like functions accept, which is why a plain library conversion of each field would
  // not be strict enough.
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    // Each text gets its own copy of the good entry, so one row cannot affect the next. The copy
    // holds 1000 and 2000 before the call and must still hold them after the refusal.
    KelvaronSDK_ConnectionStatsEntry kept = e;
    EXPECT_FALSE(readPackedConnection(text, &kept));
    EXPECT_EQ(kept.sendBps, 1000);
    EXPECT_EQ(kept.receiveBps, 2000);
  }
  // Characters past the 58th are not read.
  KelvaronSDK_ConnectionStatsEntry longer{};
  // The text is 60 characters long and "z" is no hex digit, yet it is accepted, so the length rule
  // is "at least 58" and the digit check ends with the last field.
  EXPECT_TRUE(readPackedConnection(kPacked + "zz", &longer));
  EXPECT_EQ(longer.receiveBps, 2000);
}

// Report text to printed JSON: one row per case.
TEST(StatsGoldenTest, ConnectionStats) {
  // The JSON is compared character for character, so member order and number format are part of
  // the expectation. A null json means that the row checks only that the reader accepts the report
  // and clears the error flag. In the history row the "quic" text is too short to unpack and
  // yields no connection, while the other two pairs come out sorted by adapter: eth0 before wlan0.
  const struct {
    std::string report;
    const char* json;
  } rows[] = {
      // Missing keys take their defaults; jitter -1, protocol auto.
      {R"(["report_connection_stats",{"time":7,"connections":[{"guid":"eth0"}]}])",
       R"({"connections":[{"adapterID":"eth0","bondingFiltered":false,"congested":false,"connected":false,)"
       R"("connectionID":"","downloadCongested":false,"inFlight":0,"inFlightWindow":0,"jitterMs":-1,"latencyMs":0,)"
       R"("localIp":"","lossReceive":0.0,"lossSend":0.0,"mos":0.0,"numberOfSockets":0,"poorConnection":false,)"
       R"("privateIp":"","protocol":"auto","receiveBps":0,"receiveBytes":0,"receiveEstimateMbps":0.0,"remoteIp":"",)"
       R"("sendBps":0,"sendBytes":0,"sendEstimateMbps":0.0,"sleeping":false,"slowConnection":false,"totalBps":0,)"
       R"("uploadCongested":false}],"time":7})"},
      // Every key.
      {R"(["report_connection_stats",{"time":1700000000123,"connections":[{"bInF":5,"bInFL":6,"cnnct":true,)"
       R"("zzz":2,"guid":"wlan0","key":"k1","localIp":"198.51.100.2","lsR":0.5,"lsS":0.25,"ltMs":40,)"
       R"("privateIp":"10.0.0.2","protocol":"tcp-multi","numConns":4,"remoteIp":"203.0.113.9","totBps":300,)"
       R"("sndBps":100,"rcvBps":200,"sndEstMbps":1.5,"rcvEstMbps":2.5,"jtMs":3,"mos":4.4,"sndBytes":11,)"
       R"("rcvBytes":12,"congested":true,"uploadCongested":true,"downloadCongested":false,"bondFilter":true,)"
       R"("slowConn":true,"poorConn":true}]}])",
       R"({"connections":[{"adapterID":"wlan0","bondingFiltered":true,"congested":true,"connected":true,)"
       R"("connectionID":"k1","downloadCongested":false,"inFlight":5,"inFlightWindow":6,"jitterMs":3,"latencyMs":40,)"
       R"("localIp":"198.51.100.2","lossReceive":0.5,"lossSend":0.25,"mos":4.4000000953674316,"numberOfSockets":4,)"
       R"("poorConnection":true,"privateIp":"10.0.0.2","protocol":"tcp-multi","receiveBps":200,"receiveBytes":12,)"
       R"("receiveEstimateMbps":2.5,"remoteIp":"203.0.113.9","sendBps":100,"sendBytes":11,"sendEstimateMbps":1.5,)"
       R"("sleeping":true,"slowConnection":true,"totalBps":300,"uploadCongested":true}],"time":1700000000123})"},
      // No "time": empty; wrong shapes read as defaults.
      {R"(["report_connection_stats",{"connections":[{"guid":"x"}]}])", R"({"connections":[],"time":0})"},
      {R"(["report_connection_stats",[1,2]])", R"({"connections":[],"time":0})"},
      {R"(["report_connection_stats",{"time":"9","connections":[7,{"protocol":"TCP","guid":{"a":1}}]}])",
       nullptr},
      // A history of one moment: pairs in key order, the short form.
      {(std::string(R"(["report_historic_connection_stats",[{"time":5,"connections":{"wlan0":{"udp":")") + kPacked +
        R"("},"eth0":{"tcp":")" + kPacked + R"(","quic":"short"}}}]])"),
       R"({"connections":[{"adapterID":"eth0","connected":true,"inFlight":16,"inFlightWindow":32,"latencyMs":50,)"
       R"("lossReceive":0.10000000000000001,"lossSend":0.050000000000000003,"protocol":"tcp","receiveBps":2000,)"
       R"("sendBps":1000,"sleeping":false,"totalBps":3000},{"adapterID":"wlan0","connected":true,"inFlight":16,)"
       R"("inFlightWindow":32,"latencyMs":50,"lossReceive":0.10000000000000001,"lossSend":0.050000000000000003,)"
       R"("protocol":"udp","receiveBps":2000,"sendBps":1000,"sleeping":false,"totalBps":3000}],"time":5})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.report);
    KelvaronSDK_ConnectionStatsResult record{};
    // The flag starts out set so that the check below proves the reader cleared it; with a zeroed
    // record the check would pass even if the reader never touched it.
    record.result.error = true;
    const Json::Value message = Parse(row.report);
    const std::string name = ToText(Element(message, 0));
    // The report's own first element picks the reader, so live and history rows can share one
    // table. No callback is passed for the history row: it has a single moment, and the last
    // moment stays in the record.
    const bool done = name == "report_connection_stats"
                          ? readConnectionStatsReport(name, message, &record)
                          : readHistoricConnectionStatsReport(name, message, &record, nullptr);
    EXPECT_TRUE(done);
    EXPECT_FALSE(record.result.error);
    if (row.json) { EXPECT_EQ(Text(KelvaronSDK_connectionStatsResultToJson(record)), row.json); }
  }
  KelvaronSDK_ConnectionStatsResult other{};
  // A reader answers false to a name that is not its own, which lets a caller offer it reports of
  // other kinds.
  EXPECT_FALSE(readConnectionStatsReport("report_session_stats", Parse("[\"x\",{}]"), &other));
}

// Capacity: 300 live connections fill 275; a later report without a key
// leaves no trace of the earlier value.
TEST(StatsGoldenTest, ConnectionCapacityAndRefill) {
  Json::Value payload(Json::objectValue);
  payload["time"] = 1;
  for (int i = 0; i < 300; ++i) {
    // Each source connection carries a text longer than its field and a jitter other than the
    // default of -1. Both values are there to be noticed if they survive the refill further down.
    Json::Value c(Json::objectValue);
    c["guid"] = std::string(150, 'a');
    c["jtMs"] = 9;
    payload["connections"].append(c);
  }
  Json::Value message(Json::arrayValue);
  message.append("report_connection_stats");
  message.append(payload);
  // The record holds 275 connections by value, so it is kept on the heap and not on the test's
  // stack. make_unique also value-initialises it.
  auto record = std::make_unique<KelvaronSDK_ConnectionStatsResult>();
  ASSERT_TRUE(readConnectionStatsReport("report_connection_stats", message, record.get()));
  EXPECT_EQ(record->connectionCount, 275);
  // Index 274 is the last slot, so this checks that the array was filled to its end. Of the 150
  // characters, 99 are kept.
  EXPECT_EQ(std::string(record->connections[274].adapterID), std::string(99, 'a'));
  // The same record is read into again on purpose. The single connection is an empty object, so
  // slot 0 must go from 99 letters to an empty adapterID and from jitter 9 to -1, and the count
  // must fall from 275 to 1.
  ASSERT_TRUE(readConnectionStatsReport(
      "report_connection_stats", Parse(R"(["report_connection_stats",{"time":2,"connections":[{}]}])"),
      record.get()));
  EXPECT_EQ(record->connectionCount, 1);
  EXPECT_STREQ(record->connections[0].adapterID, "");
  EXPECT_EQ(record->connections[0].jitterMs, -1);

  // A history moment with more pairs than slots stops at 275.
  Json::Value history(Json::arrayValue);
  Json::Value moment(Json::objectValue);
  moment["time"] = 3;
  for (int a = 0; a < 100; ++a) {
    // Indexing a missing member of a Json::Value creates it, so this one line builds the nested
    // objects as it goes. 100 adapters with 3 protocols each make 300 pairs, 25 more than there
    // are slots.
    for (const char* word : {"tcp", "udp", "https"}) moment["connections"]["a" + std::to_string(a)][word] = kPacked;
  }
  history.append(moment);
  Json::Value historic(Json::arrayValue);
  historic.append("report_historic_connection_stats");
  historic.append(history);
  ASSERT_TRUE(readHistoricConnectionStatsReport("report_historic_connection_stats", historic, record.get(), nullptr));
  EXPECT_EQ(record->connectionCount, 275);
  // The record was last filled by a live report, so the history reader itself must have set this
  // mark.
  EXPECT_TRUE(record->isHistoric);
}

// Each moment but the last goes out at once; the last stays in the record.
TEST(StatsGoldenTest, HistoryDeliversEveryMomentInOrder) {
  // The three moments differ in shape: the first has one pair, the second has a time but no
  // connections, and the third has two pairs.
  const std::string report = R"(["report_historic_connection_stats",[{"time":1,"connections":{"a":{"tcp":")" +
                             kPacked + R"("}}},{"time":2},{"time":3,"connections":{"b":{"udp":")" + kPacked +
                             R"(","tcp":")" + kPacked + R"("}}}]])";
  KelvaronSDK_ConnectionStatsResult record{};
  std::vector<std::pair<uint64_t, int>> seen;
  // The callback stores plain numbers and not the reference it is given, so what it saw does not
  // depend on what the reader does with that record afterwards. The list is checked right after
  // the call returns, so delivery has to happen inside the call.
  ASSERT_TRUE(readHistoricConnectionStatsReport(
      "report_historic_connection_stats", Parse(report), &record,
      [&](const KelvaronSDK_ConnectionStatsResult& r) {
        EXPECT_TRUE(r.isHistoric);
        seen.emplace_back(r.time, r.connectionCount);
      }));
  // The second moment arrives as {0, 0} and not {2, 0}: without connections its time is not taken
  // either. The extra parentheses around the vector are needed because the macro would otherwise
  // split its argument at the commas inside the braces.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, int>>{{1, 1}, {0, 0}}));
  EXPECT_EQ(record.time, 3u);
  EXPECT_EQ(record.connectionCount, 2);
  EXPECT_TRUE(record.isHistoric);

  KelvaronSDK_ConnectionStatsResult empty{};
  ASSERT_TRUE(readHistoricConnectionStatsReport("report_historic_connection_stats",
                                                Parse(R"(["report_historic_connection_stats",[]])"), &empty,
                                                [&](const KelvaronSDK_ConnectionStatsResult&) { ADD_FAILURE(); }));
  // An empty history is still accepted, but nothing is delivered and the record is not marked as
  // historic, so a caller cannot use that mark to tell that a history report came in.
  EXPECT_FALSE(empty.isHistoric);
  EXPECT_EQ(empty.connectionCount, 0);
}

TEST(StatsGoldenTest, SessionStats) {
  // This is how a period without any keys prints: every counter is present as 0, the real-valued
  // members are 0.0, and there is no "dscp" member at all.
  const char* const kZeroPeriod =
      R"({"bytesReceived":0,"bytesSent":0,"captivePortal":{"detections":0,"successes":0},"daysSinceFirst":0,)"
      R"("encryptedBytesReceived":0,"encryptedBytesSent":0,"maxDownloadSpeed":0.0,"maxUploadSpeed":0.0,)"
      R"("mbpsDownBenefit":0.0,"mbpsUpBenefit":0.0,"numFailovers":0,"numSessions":0,"packetHandler":{"bytesIn":0,)"
      R"("bytesOut":0,"packetsIn":0,"packetsOut":0,"retries":0},"periodStartTime":0,"retransBytes":0,)"
      R"("streaming":{"totalFailoverSaves":0,"totalRedundantModeSaves":0,"totalSpeedModeSaves":0,"totalStreams":0,)"
      R"("uniqueSaves":0},"totalConnectedMinutes":0,"tun":{"bufferWaits":0,"bytesIn":0,"bytesOut":0,)"
      R"("droppedIncoming":0,"packetWaits":0,"packetsIn":0,"packetsOut":0,"readQueue":0}})";
  // The periods column gives the period numbers in the order the record stores them, and an empty
  // json skips the text comparison. The record follows the byte order of the names, "-1", "0",
  // "168", "24", "720", with -1 stored as 4294967295, while the printed object is sorted by its
  // own words, from "current" to "week". In the full row the benefit is 30.5 - 20 = 10.5 down but
  // 0 up, where there are no connections, and DSCP 300 keeps its low 8 bits, 300 - 256 = 44.
  const struct {
    std::string report;
    std::string json;
    std::vector<uint32_t> periods;
  } rows[] = {
      {R"(["report_session_stats",{}])", "null", {}},
      {R"(["report_session_stats",{"0":{},"24":{},"168":{},"720":{},"-1":{}}])",
       std::string(R"({"current":)") + kZeroPeriod + R"(,"day":)" + kZeroPeriod + R"(,"month":)" + kZeroPeriod +
           R"(,"total":)" + kZeroPeriod + R"(,"week":)" + kZeroPeriod + "}",
       {4294967295u, 0, 168, 24, 720}},
      // Seven periods: the first five names in byte order; names that are
      // no number are passed over; 2^32 + 5 wraps to 5.
      {R"(["report_session_stats",{"1":{},"2":{},"3":{},"x":{},"4":{},"5":{},"6":{},"7":{}}])", "", {1, 2, 3, 4, 5}},
      {R"(["report_session_stats",{"4294967301":{}}])", std::string(R"({"5":)") + kZeroPeriod + "}", {5}},
      // Every key; the benefit counts only with connections; negative
      // counters print as unsigned.
      {R"(["report_session_stats",{"24":{"bytes_recv":1,"bytes_sent":2,"encrypted_bytes_recv":3,)"
       R"("encrypted_bytes_sent":4,"max_download_mbps":5.5,"max_upload_mbps":6.5,"days_since_first":7,)"
       R"("num_failovers":8,"num_sessions":9,"retrans_bytes":10,"total_connected_minutes":11,)"
       R"("session_start_time":12,"down_benefit":{"num_connections":2,"combined_mbps":30.5,"fastest_conn_mbps":20},)"
       R"("up_benefit":{"num_connections":0,"combined_mbps":9,"fastest_conn_mbps":1},)"
       R"("tun":{"packets_in":1,"packets_out":2,"bytes_in":3,"bytes_out":4,"buffer_waits":5,"packet_waits":6,)"
       R"("read_queue":7,"dropped_incoming":-1},"packet_handler":{"packets_in":1,"packets_out":2,"bytes_in":3,)"
       R"("bytes_out":4,"retries":5},"cp_benefit":{"cp_detect":1,"cp_success":2},"streaming":{)"
       R"("total_failover_saves":1,"total_speed_saves":2,"total_redundant_saves":3,"total_streams":4,)"
       R"("unique_saves":5},"dscp":[{"dscp":300,"rcvBytes":1,"sndBytes":2,"sndBps":3.5,"rcvBps":4.5,)"
       R"("transportRcvBytes":5,"transportSndBytes":6,"transportSndBps":7.5,"transportRcvBps":8.5}]}}])",
       R"({"day":{"bytesReceived":1,"bytesSent":2,"captivePortal":{"detections":1,"successes":2},)"
       R"("daysSinceFirst":7,"dscp":[{"bytesReceived":1,"bytesSent":2,"dscp":44,"receiveBps":4.5,"sendBps":3.5,)"
       R"("transportBytesReceived":5,"transportBytesSent":6,"transportReceiveBps":8.5,"transportSendBps":7.5}],)"
       R"("encryptedBytesReceived":3,"encryptedBytesSent":4,"maxDownloadSpeed":5.5,"maxUploadSpeed":6.5,)"
       R"("mbpsDownBenefit":10.5,"mbpsUpBenefit":0.0,"numFailovers":8,"numSessions":9,"packetHandler":{)"
       R"("bytesIn":3,"bytesOut":4,"packetsIn":1,"packetsOut":2,"retries":5},"periodStartTime":12,)"
       R"("retransBytes":10,"streaming":{"totalFailoverSaves":1,"totalRedundantModeSaves":3,)"
       R"("totalSpeedModeSaves":2,"totalStreams":4,"uniqueSaves":5},"totalConnectedMinutes":11,"tun":{)"
       R"("bufferWaits":5,"bytesIn":3,"bytesOut":4,"droppedIncoming":18446744073709551615,"packetWaits":6,)"
       R"("packetsIn":1,"packetsOut":2,"readQueue":7}}})",
       {24}},
      // An empty DSCP list prints no "dscp"; a mistyped period reads zeros.
      {R"(["report_session_stats",{"0":{"dscp":[]},"24":"text"}])",
       std::string(R"({"current":)") + kZeroPeriod + R"(,"day":)" + kZeroPeriod + "}", {0, 24}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.report);
    KelvaronSDK_SessionStatsResult record{};
    ASSERT_TRUE(readSessionStatsReport("report_session_stats", Parse(row.report), &record));
    std::vector<uint32_t> periods;
    // Only the first periodCount slots belong to this report, so the loop stops there and not at
    // the array's end.
    for (int i = 0; i < record.periodCount; ++i) periods.push_back(record.periods[i].period);
    EXPECT_EQ(periods, row.periods);
    if (!row.json.empty()) { EXPECT_EQ(Text(KelvaronSDK_sessionStatsResultToJson(record)), row.json); }
  }
}

// More DSCP classes than the record holds stop at 64.
TEST(StatsGoldenTest, DscpListStopsAtCapacity) {
  Json::Value period(Json::objectValue);
  for (int i = 0; i < 100; ++i) {
    Json::Value d(Json::objectValue);
    d["dscp"] = i;
    period["dscp"].append(d);
  }
  Json::Value message(Json::arrayValue);
  message.append("report_session_stats");
  message.append(Json::Value(Json::objectValue));
  // The period is stored in the message only after its list is complete, because the assignment
  // copies the value; later additions to the local one would not show up in the report.
  message[1]["0"] = period;
  auto record = std::make_unique<KelvaronSDK_SessionStatsResult>();
  ASSERT_TRUE(readSessionStatsReport("report_session_stats", message, record.get()));
  EXPECT_EQ(record->periods[0].dscpCount, 64);
  // Each class has its index as its number, so 63 in slot 63 shows that the first 64 were kept in
  // order and the later ones dropped.
  EXPECT_EQ(record->periods[0].dscp[63].dscp, 63);
}

TEST(StatsGoldenTest, StreamingStats) {
  // The mode words read and printed differ: "STR" is read and printed as "streaming", while the
  // word "streaming" in a report is not recognised and falls back to "speed". Narrow fields keep
  // their low bits: dscp 302 - 256 = 46 and remote_port 65537 - 65536 = 1. A report without
  // "streams" still prints an empty list.
  const struct {
    std::string report;
    std::string json;
  } rows[] = {
      {R"(["report_streaming_stats",{"bonding_mode":"streaming","badCpu":true}])",
       R"({"badCpu":true,"badLatency":false,"badLoss":false,"badMemory":false,"bondingMode":"speed","streams":[]})"},
      {R"(["report_streaming_stats",{"bonding_mode":"STR","streams":[{"active":true,"duration":5,"id":7,)"
       R"("group_id":8,"start_time":9,"upload_speed":1.5,"download_speed":2.5,"average_upload_speed":0.5,)"
       R"("average_download_speed":1.0,"redundant_saves":1,"speed_saves":2,"failover_saves":3,"health":3,)"
       R"("dscp":302,"remoteIp":"203.0.113.5","remote_port":65537,"protocol":"quic","hostname":"video.example",)"
       R"("user_priority":true,"name":"Video"}]}])",
       R"({"badCpu":false,"badLatency":false,"badLoss":false,"badMemory":false,"bondingMode":"streaming",)"
       R"("streams":[{"active":true,"averageDownloadSpeed":1.0,"averageUploadSpeed":0.5,"domain":"video.example",)"
       R"("downloadSpeed":2.5,"dscp":46,"duration":5,"failoverSaves":3,"groupId":8,"health":"stopped","id":7,)"
       R"("name":"Video","protocol":"quic","redundantModeSaves":1,"remoteIp":"203.0.113.5","remotePort":1,)"
       R"("speedModeSaves":2,"startTime":9,"uploadSpeed":1.5}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.report);
    KelvaronSDK_StreamingStatsResult record{};
    ASSERT_TRUE(readStreamingStatsReport("report_streaming_stats", Parse(row.report), &record));
    EXPECT_EQ(Text(KelvaronSDK_streamingStatsResultToJson(record)), row.json);
  }
  std::string twelve = R"(["report_streaming_stats",{"bonding_mode":"RD","streams":[)";
  // The comma goes in front of every item but the first, so the list stays valid JSON without a
  // trailing comma.
  for (int i = 0; i < 12; ++i) twelve += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
  KelvaronSDK_StreamingStatsResult record{};
  ASSERT_TRUE(readStreamingStatsReport("report_streaming_stats", Parse(twelve + "]}]"), &record));
  // Of twelve streams, ids 0 to 9 are kept, so the last slot holds id 9 and ids 10 and 11 are
  // dropped.
  EXPECT_EQ(record.streamCount, 10u);
  EXPECT_EQ(record.streams[9].id, 9u);
  EXPECT_EQ(record.bondingMode, 1);
}

}  // namespace
}  // namespace kelvaronsdk
