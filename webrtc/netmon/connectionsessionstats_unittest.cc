#include "webrtc/netmon/connectionsessionstats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/fake_clock.h"
#include "rtc/ip_address.h"
#include "rtc/sigslot.h"
#include "webrtc/connection/connectattemptstep.h"
#include "webrtc/netmon/eventlogtestutil.h"

namespace kelvaron {
namespace {

NetworkDetails Details(const std::string& type, const std::string& ifname, const std::string& protocol = "udp") {
  NetworkDetails details;
  details.type_name = type;
  details.interface_name = ifname;
  details.protocol = protocol;
  details.best_address = rtc::IPAddress(0x7F000001u);
  return details;
}

class SessionStats : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  SessionStats() { stats.SignalPeriodEnded.connect(this, &SessionStats::OnPeriodEnded); }
  void OnPeriodEnded(bool flag) { ended.push_back(flag); }

  // A connection that opened its session and was connected for |ms|.
  int ConnectedFor(const std::string& ifname, int64_t ms) {
    int id = stats.RegisterConnection(Details("Ethernet", ifname));
    stats.MarkOpened(id);
    stats.ConnectionStarted(id);
    clock.AdvanceTime(ms);
    stats.ConnectionEnded(id);
    return id;
  }

  rtc::ScopedFakeClock clock;
  ConnectionSessionStats stats;
  std::vector<bool> ended;
};

TEST_F(SessionStats, Registrations) {
  NetworkDetails unset = Details("Ethernet", "eth");
  NetworkDetails with_address = unset;
  with_address.local_address = rtc::IPAddress(0x0A000002u);
  const int id = stats.RegisterConnection(unset);
  EXPECT_EQ(stats.RegisterConnection(with_address), id);
  EXPECT_EQ(stats.GetConnectionInfo(id).local_address, with_address.local_address);  // taken over
  EXPECT_EQ(stats.RegisterConnection(unset), id);

  NetworkDetails wifi_a = Details("Wi-Fi", "wlan");
  wifi_a.wifi_ssid = "home";
  NetworkDetails wifi_b = wifi_a;
  wifi_b.wifi_ssid = "office";
  EXPECT_NE(stats.RegisterConnection(wifi_a), stats.RegisterConnection(wifi_b));
  NetworkDetails ethernet_b = unset;
  ethernet_b.wifi_ssid = "ignored";
  EXPECT_EQ(stats.RegisterConnection(ethernet_b), id);
  EXPECT_NE(stats.RegisterConnection(Details("Ethernet", "eth", "tcp")), id);

  EXPECT_FALSE(stats.SetPriority(99, "ALWAYS"));
  EXPECT_TRUE(stats.GetConnectionInfo(99).interface_name.empty());
}

TEST_F(SessionStats, TheFirstUpdateStartsThePeriodQuietly) {
  stats.IncrementFailingSeconds(stats.RegisterConnection(Details("Ethernet", "eth")));
  EXPECT_TRUE(ended.empty());
  EXPECT_TRUE(stats.GetLastReport().empty());
}

TEST_F(SessionStats, APeriodEndsAtTheFirstUpdateAfterItsLength) {
  const int id = ConnectedFor("eth", 5000);
  stats.AddTransferCounts(id, 1000, 2000, 900, 1800, 10, 20, 1, 4, 2, 3);
  stats.AddLatencySample(id, 40, 5);
  stats.AddLatencySample(id, 60, -1);  // no jitter sample
  stats.UpdateEstimates(id, 0, 2500, false, true, false, true);
  stats.OnConnectionDestroyed(id, 5);
  clock.AdvanceTime(ConnectionSessionStats::kDefaultPeriodMs - 5001);
  stats.IncrementFailingSeconds(id);
  EXPECT_TRUE(ended.empty());
  clock.AdvanceTime(1);
  stats.IncrementFailingSeconds(id);  // ends the period, then counts in the new one
  ASSERT_EQ(ended, std::vector<bool>{false});

  const Json::Value report = stats.GetLastReport();
  ASSERT_EQ(report.size(), 1u);
  const Json::Value& r = report[0];
  EXPECT_EQ(r["durationSeconds"].asInt(), 5);
  EXPECT_EQ(r["ifname"].asString(), "eth");
  EXPECT_EQ(r["type"].asString(), "Ethernet");
  EXPECT_EQ(r["ipVersion"].asString(), "ipv4");
  EXPECT_EQ(r["priority"].asString(), "ALWAYS");
  EXPECT_TRUE(r.isMember("overflowThreshold"));
  EXPECT_EQ(r["bytesRecv"].asUInt64(), 2000u);
  EXPECT_DOUBLE_EQ(r["lossPctSent"].asDouble(), 10.0);
  EXPECT_DOUBLE_EQ(r["lossPctRecv"].asDouble(), 20.0);
  EXPECT_EQ(r["avgLatency"].asUInt(), 50u);
  EXPECT_EQ(r["minLatency"].asUInt(), 40u);
  EXPECT_EQ(r["maxJitter"].asUInt(), 5u);
  EXPECT_FALSE(r.isMember("maxDownload"));
  EXPECT_TRUE(r["estimatedKbpsDown"].isNull());
  EXPECT_EQ(r["estimatedKbpsUp"].asDouble(), 2500);
  EXPECT_EQ(r["fullyUtilizedSentSec"].asUInt(), 1u);
  EXPECT_EQ(r["numReqErrors"].asUInt(), 1u);
  EXPECT_EQ(r["ERR_TIMED_OUT"].asUInt(), 1u);
  EXPECT_EQ(stats.GetQueuedEventCount(), 1u);

  // The new period holds only the failing second counted after the flush:
  // no report object (never opened in it), no signal at its end.
  stats.FlushPeriod(true);
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(stats.GetLastReport().empty());
}

TEST_F(SessionStats, ShortAndUnopenedConnections) {
  ConnectedFor("short", 900);
  const int unopened = stats.RegisterConnection(Details("Ethernet", "closed"));
  stats.ConnectionStarted(unopened);
  clock.AdvanceTime(5000);
  stats.ConnectionEnded(unopened);
  stats.FlushPeriod(true);
  ASSERT_EQ(ended, std::vector<bool>{true});
  const Json::Value report = stats.GetLastReport();
  ASSERT_EQ(report.size(), 1u);  // the unopened one is in neither output
  EXPECT_EQ(report[0]["ifname"].asString(), "short");
  EXPECT_EQ(report[0]["durationSeconds"].asInt(), 0);
  EXPECT_EQ(stats.GetQueuedEventCount(), 0u);  // under a second: no event
}

TEST_F(SessionStats, AConnectionStillUpEndsAtTheReportTime) {
  const int id = stats.RegisterConnection(Details("Cellular", "cell"));
  stats.MarkOpened(id);
  stats.ConnectionStarted(id);
  clock.AdvanceTime(3000);
  stats.FlushPeriod(false);
  const Json::Value r = stats.GetLastReport()[0];
  EXPECT_EQ(r["durationSeconds"].asInt(), 3);
  EXPECT_EQ(r["endTime"], r["timestamp"]);
  EXPECT_TRUE(r.isMember("cellnet"));
}

TEST_F(SessionStats, SessionUuidAndPeriodLength) {
  ConnectedFor("eth", 2000);
  stats.SetSessionUuid("a");
  stats.SetSessionUuid("a");
  EXPECT_EQ(ended.size(), 0u);  // the first UUID and the same again end nothing
  stats.SetSessionUuid("b");
  EXPECT_EQ(ended.size(), 1u);

  // With a period of 0 every update ends one: the opened mark is gone
  // before the connection starts, so nothing is reported.
  EXPECT_EQ(stats.SetPeriodSeconds(0), 0u);
  ConnectedFor("eth", 2000);
  EXPECT_EQ(stats.SetPeriodSeconds(60), 60u);
  EXPECT_EQ(stats.GetPeriodSeconds(), 60u);
  stats.FlushPeriod(false);
  EXPECT_TRUE(stats.GetLastReport().empty());
  ConnectedFor("eth", 2000);
  stats.FlushPeriod(false);
  EXPECT_EQ(stats.GetLastReport().size(), 1u);
}

TEST_F(SessionStats, IspStatisticsFollowTheInterface) {
  const int id = stats.RegisterConnection(Details("Ethernet", "eth"));
  stats.RegisterConnection(Details("Ethernet", "other"));
  Json::Value isp;
  isp["isp"] = "example";
  EXPECT_TRUE(stats.UpdateNetworkJson("eth", isp));
  EXPECT_FALSE(stats.UpdateNetworkJson("eth", isp));
  EXPECT_FALSE(stats.UpdateNetworkJson("missing", isp));
  stats.MarkOpened(id);
  stats.ConnectionStarted(id);
  clock.AdvanceTime(1500);
  stats.FlushPeriod(false);
  const Json::Value report = stats.GetLastReport();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["ispStats"]["isp"].asString(), "example");
}

// Latency and jitter land in buckets of 10 ms over 0 to 1000 ms; the
// percentiles are bucket middles, the mean and extremes exact.
TEST_F(SessionStats, LatencyAndJitterHistograms) {
  const int id = ConnectedFor("eth", 2000);
  for (uint16_t ms = 1; ms <= 100; ++ms) {
    stats.AddLatencySample(id, ms, ms % 2 == 0 ? ms / 2 : -1);  // odd samples carry no jitter
  }
  stats.FlushPeriod(false);
  const Json::Value r = stats.GetLastReport()[0];
  EXPECT_EQ(r["avgLatency"].asUInt(), 50u);
  EXPECT_EQ(r["minLatency"].asUInt(), 1u);
  EXPECT_EQ(r["maxLatency"].asUInt(), 100u);
  EXPECT_EQ(r["latencyP50"].asUInt(), 55u);
  EXPECT_EQ(r["latencyP90"].asUInt(), 95u);
  EXPECT_EQ(r["latencyP95"].asUInt(), 95u);
  EXPECT_EQ(r["minJitter"].asUInt(), 1u);
  EXPECT_EQ(r["maxJitter"].asUInt(), 50u);
  EXPECT_EQ(r["jitterP50"].asUInt(), 25u);

  // Without samples the keys are left out of both outputs.
  ConnectedFor("quiet", 2000);
  stats.FlushPeriod(false);
  const Json::Value quiet = stats.GetLastReport()[0];
  EXPECT_FALSE(quiet.isMember("avgLatency"));
  EXPECT_FALSE(quiet.isMember("jitterP95"));
}

TEST(ConnectAttemptStep, FinishAndDuration) {
  rtc::ScopedFakeClock clock;
  ConnectAttemptStep step;
  step.Reset();
  EXPECT_FALSE(step.IsFinished());
  EXPECT_FALSE(step.TookMs().has_value());  // not finished
  clock.AdvanceTime(250);
  step.Finish(7);
  EXPECT_TRUE(step.IsFinished());
  EXPECT_EQ(step.result, 7u);
  EXPECT_EQ(step.TookMs(), 250u);
  step.end_tick = step.start_tick - 1;  // ended before it began
  EXPECT_FALSE(step.TookMs().has_value());
}

TEST_F(SessionStats, EventsGoToTheEventLogInOrder) {
  TestEventLog log("sessionstats");
  const int id = ConnectedFor("eth", 4000);
  stats.AddTransferCounts(id, 4000, 8000, 0, 0, 4, 8, 0, 0, 0, 0);
  ConnectedFor("wlan", 2000);
  stats.FlushPeriod(false);
  ASSERT_EQ(stats.GetQueuedEventCount(), 2u);
  stats.WriteEvents(&log.logger);
  EXPECT_EQ(stats.GetQueuedEventCount(), 0u);

  const std::vector<Json::Value> events = log.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"].asString(), "statistic");
  EXPECT_EQ(events[0]["net_type"].asString(), "Ethernet");
  EXPECT_EQ(events[0]["ifname"].asString(), "eth");
  EXPECT_EQ(events[0]["duration"].asInt(), 4);
  EXPECT_EQ(events[0]["avg_recv_bps"].asUInt64(), 8000u * 8 / 4);
  EXPECT_EQ(events[0]["screen"].asBool(), false);
  EXPECT_EQ(events[1]["ifname"].asString(), "wlan");
}

}  // namespace
}  // namespace kelvaron
