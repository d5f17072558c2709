/*
 * Drives a controller through the harness much as an API client would: a test posts a report
 * message, runs the pending work and then looks at the events sent, the controller's state or the
 * settings document. Time moves only as far as a test advances it, which lets time-outs be checked
 * to the millisecond. The plain fixture covers single reports and settings, and a derived one
 * produces traffic and ends statistics periods to watch them being collected and sent. One test
 * stands apart from the fixtures because it needs two controllers in a row on the same database.
 */
#include "app/controller/kelvaron_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingssaver.h"
#include "app/stats/kelvarondb.h"
#include "app/stats/sessionstats.h"
#include "base/crypto.h"
#include "base/stringmessagedata.h"
#include "base/timeutils.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/connectionsessionstats.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ApiEvent;
using testing_harness::ControllerHarness;

Json::Value Parse(const std::string& text) { return testing_util::ParseJsonText(text); }

// Inherits has_slots so that the controller's signal can be connected to a member function;
// sigslot drops the connection when the fixture goes away. sends_ counts how often the controller
// asked for its collected statistics to be sent.
class ReportsTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  // The signal is connected after the harness has started, since the controller is reached through
  // it.
  void Start() {
    harness_.Start();
    harness_.controller()->SignalSendNetStats.connect(this, &ReportsTest::OnSendNetStats);
  }
  void OnSendNetStats() { ++sends_; }
  // Writes straight into the settings document, past the local API and its checks. It replaces the
  // whole value under |name|, including members the test does not mention.
  void SetSetting(const char* name, const Json::Value& value) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    (*store)[name] = value;
  }
  // Gives the payload of the newest event of that name, or null if none came, so a missing report
  // shows up as a failed comparison.
  Json::Value Last(const std::string& name) {
    std::vector<ApiEvent> events = harness_.EventsNamed(name);
    return events.empty() ? Json::Value() : events.back().payload;
  }

  testing_support::LogCapture log_;
  ControllerHarness harness_;
  int sends_ = 0;
};

TEST_F(ReportsTest, VersionSystemAndReferrerReports) {
  Start();
  harness_.PostFromApi(MSG_REQUEST_VERSION_DATA);
  harness_.PostFromApi(MSG_REQUEST_SYSTEM_DATA);
  harness_.RunPending();
  EXPECT_EQ(Last("report_version_data"), Parse(R"({"maj":16,"min":9,"bug":0,"build":13883,"branch":"master"})"));
  const Json::Value system = Last("report_system_data");
  EXPECT_EQ(system["uuid"].asString(), harness_.controller()->GetDeviceUuid());
  EXPECT_FALSE(system["uuid"].asString().empty());
  EXPECT_EQ(system["platform"], "Linux");
  // These values depend on the machine running the test, so only their presence is checked.
  for (const char* name : {"isVM", "osPlatform", "osVersion", "architecture", "role", "vendor", "model"}) {
    EXPECT_TRUE(system.isMember(name)) << name;
  }

  struct Case {
    const char* accounting;
    const char* analytics;  // set as the analytics data, or null
    const char* source;
    const char* campaign;
  } cases[] = {
      {"null", nullptr, "", ""},
      {R"({"source":"news","campaign":"spring"})", nullptr, "news", "spring"},
      // An empty text does not wipe what an earlier record gave.
      {R"({"source":"","campaign":"autumn"})", nullptr, "news", "autumn"},
      // The client's own referrer wins over the account's.
      {R"({"source":"news"})", R"({"referrer":{"source":"store","campaign":"c1"}})", "store", "c1"},
  };
  // The rows share one controller and build on each other. The third expects "news" only because
  // the second stored it, and the row with analytics data comes last because that data stays set
  // and would decide any row after it.
  for (const Case& c : cases) {
    SetSetting(keys::kAccounting, Parse(c.accounting));
    if (c.analytics) harness_.controller()->SetAnalyticsData(Parse(c.analytics), false);
    harness_.PostFromApi(MSG_REQUEST_REFERRER_DATA);
    harness_.RunPending();
    const Json::Value referrer = Last("report_referrer_data");
    EXPECT_EQ(referrer["source"], c.source) << c.accounting;
    EXPECT_EQ(referrer["campaign"], c.campaign) << c.accounting;
  }
}

TEST_F(ReportsTest, SubscriptionKeepsTheStatisticsViewOpenForAMinute) {
  Start();
  Json::Value periods = Parse("[1, 24]");
  harness_.PostFromApi(MSG_STAT_SUBSCRIBE, new StatSubscribeMessageData(true, periods));
  harness_.RunPending();
  // The flag is set by the message itself, and the periods are stored in the order they were sent.
  EXPECT_TRUE(harness_.controller()->stats_ui_active());
  EXPECT_EQ(harness_.controller()->stats_periods(), (std::vector<int>{1, 24}));
  // Opening the view sends fresh figures once.
  EXPECT_EQ(harness_.EventsNamed("report_session_stats").size(), 1u);
  EXPECT_EQ(harness_.EventsNamed("report_request_post_data").size(), 1u);

  // Renewed every 30 s: stays open; an empty list keeps the periods.
  for (int i = 0; i < 4; ++i) {
    // Four renewals 30 seconds apart cover 120 seconds, twice the time-out, so the view survives
    // only if each renewal cancels the time-out before it.
    harness_.Advance(30000);
    harness_.PostFromApi(MSG_STAT_SUBSCRIBE, new StatSubscribeMessageData(true, Json::Value(Json::arrayValue)));
    harness_.RunPending();
  }
  EXPECT_TRUE(harness_.controller()->stats_ui_active());
  EXPECT_EQ(harness_.controller()->stats_periods(), (std::vector<int>{1, 24}));
  // Still the single report from the opening: a renewal does not send figures again.
  EXPECT_EQ(harness_.EventsNamed("report_session_stats").size(), 1u);

  // Counted from the last renewal: at 59999 ms the view is open, and the next millisecond
  // completes the 60000 of kStatsUiTimeoutMs.
  harness_.Advance(59999);
  EXPECT_TRUE(harness_.controller()->stats_ui_active());
  harness_.Advance(1);
  EXPECT_FALSE(harness_.controller()->stats_ui_active());
}

// The network manager follows the view: it polls the dish faster while the
// view is open, so a lapsed or ended subscription must reach it too.
TEST_F(ReportsTest, TheNetworkManagerFollowsTheStatisticsView) {
  Start();
  KelvaronNetworkManager* manager = harness_.controller()->network_manager();
  ASSERT_NE(manager, nullptr);
  // Each step first lets its time pass, then sends its subscription if it has one, and then
  // compares both flags with |active|.
  struct Step {
    int64_t advance_ms;
    int subscribe;  // -1 none, 0 "enable" false, 1 "enable" true
    bool active;
  } steps[] = {
      {0, 1, true},
      {30000, 1, true},
      {59999, -1, true},
      {1, -1, false},  // a minute without a new subscription
      {0, 1, true},
      {10, 0, false},  // closed at once
      {10, 1, true},   // reopened: the first time-out no longer counts
      {59990, -1, true},
      {10, -1, false},
      {120000, -1, false},
  };
  int index = 0;
  // The reopening steps are the subtle ones. The view opens at time T, closes at T+10 and opens
  // again at T+20. The step of 59990 ms reaches T+60010, past the end of the first time-out, and
  // the view must still be open. Ten milliseconds later, 60000 after the reopening, it closes.
  for (const Step& step : steps) {
    ++index;
    harness_.Advance(step.advance_ms);
    if (step.subscribe >= 0) {
      harness_.PostFromApi(MSG_STAT_SUBSCRIBE,
                           new StatSubscribeMessageData(step.subscribe == 1, Json::Value(Json::arrayValue)));
      harness_.RunPending();
    }
    // The controller and the network manager hold separate flags, so both are checked at each
    // step.
    EXPECT_EQ(harness_.controller()->stats_ui_active(), step.active) << "step " << index;
    EXPECT_EQ(manager->stats_ui_active(), step.active) << "step " << index;
  }
  EXPECT_TRUE(log_.Contains("Stats UI active state changed to: false"));
}

TEST_F(ReportsTest, UsageDataDocument) {
  Start();
  // Read once, so that all start times below are offsets from the same moment.
  const int64_t now = NowSeconds();
  SetSetting(keys::kAccounting, Parse(R"({"email":"a@example.com","teams":["t1"],"payTier":2,
      "isAutoAccount":false,"bytesAvail":5000,"userId":42,"source":"news"})"));
  // Text that is not JSON, to see that it is passed on as it is and no parsed copy appears.
  SetSetting(keys::kVendorUserData, "not json");
  // An empty name must fall back to the default name checked further down.
  SetSetting(keys::kAppDetails, Parse(R"({"app_name":""})"));

  struct Case {
    int64_t init;  // settings_initialization_time relative to now
    int64_t days;
    bool has_now;
  } cases[] = {
      {-(10 * 86400 + 5 * 3600), 10, true},
      {0, 0, true},
      {3600, 0, false},  // in the future
  };
  // The first offset is 10 days and 5 hours, which must give 10, and the 19 hours left before the
  // next full day keep a slow run from changing that. An offset of 0 is still valid and reports
  // "now", while a start one hour ahead gives 0 days and leaves both times out.
  for (const Case& c : cases) {
    SetSetting(keys::kSettingsInitializationTime, Json::Int64(now + c.init));
    const Json::Value doc = harness_.controller()->BuildReportData(Json::Value(), false);
    const Json::Value& data = doc["kelvaronData"];
    EXPECT_EQ(data["daysInstalled"].asInt64(), c.days) << c.init;
    EXPECT_EQ(data.isMember("now"), c.has_now) << c.init;
    EXPECT_EQ(data.isMember("settingInitTime"), c.has_now) << c.init;
  }

  // "user" is also the name of a member inside "kelvaronData". The checks below show that the
  // extra one lands at the top level and leaves the inner one alone.
  const Json::Value doc = harness_.controller()->BuildReportData(Parse(R"({"user":"override","extra":1})"), false);
  EXPECT_EQ(doc["kelvaronVersion"], GetFullVersion());
  EXPECT_EQ(doc["user"], "override");
  EXPECT_EQ(doc["extra"], 1);
  const Json::Value& data = doc["kelvaronData"];
  EXPECT_EQ(data["user"], "a@example.com");
  EXPECT_EQ(data["version"], GetFullVersion());
  EXPECT_EQ(data["teams"], Parse(R"(["t1"])"));
  EXPECT_EQ(data["payTier"], 2);
  EXPECT_EQ(data["autoAccount"], false);
  EXPECT_EQ(data["availableBytesThisPeriod"], 5000);
  // The account holds the number 42, and the report has it as text.
  EXPECT_EQ(data["userid"], "42");
  EXPECT_EQ(data["vendorUserData"], "not json");
  EXPECT_FALSE(data.isMember("vendorUserDataObj"));
  EXPECT_EQ(data["appName"], "kelvaron");
  EXPECT_EQ(data["referrer"]["source"], "news");
  EXPECT_EQ(data["environment"]["uuid"], harness_.controller()->GetDeviceUuid());
  EXPECT_EQ(data["environment"]["permissions"]["notifications"], true);
  // The detailed location flag is not set here, so the country code is the sole member.
  EXPECT_EQ(data["location"].getMemberNames(), std::vector<std::string>{"countryCode"});

  // Sealed, the usage data leaves no readable member behind; the version
  // stays plain.
  const Json::Value sealed = harness_.controller()->BuildReportData(Json::Value(), true);
  ASSERT_TRUE(sealed["kelvaronData"].isString());
  EXPECT_FALSE(sealed["kelvaronData"].asString().empty());
  // The email was readable in the unencrypted document above, so its absence here shows that the
  // member was really encrypted.
  EXPECT_EQ(sealed["kelvaronData"].asString().find("a@example.com"), std::string::npos);
  EXPECT_EQ(sealed["kelvaronVersion"], GetFullVersion());
}

// Follows SetReportingKey through its accepted and refused forms, reading back what is stored
// after each.
TEST_F(ReportsTest, ReportingKeyForms) {
  Start();
  const std::string hex = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string key;
    std::string stored;  // what the secure storage holds afterwards
  } cases[] = {
      {hex, hex},
      {"0123456789abcdef", "30313233343536373839616263646566"},  // 16 raw bytes
      {"ABEiM0RVZneImaq7zN3u/w==", hex},                          // Base64 of 16 bytes
      {"ABEiM0RVZneImaq7zN3u/w", hex},                            // unpadded
      {std::string(31, 'a'), hex},                                // refused, key kept
      {"ABEiM0RVZneImaq7zN3u/wxx", hex},                          // 24 without "=="
      {std::string(32, 'z'), hex},                                // not hexadecimal
      {"", ""},
  };
  // The rows depend on their order. The second replaces the key and the third brings the first
  // value back, so the refused rows can expect that value as proof that the stored key was left
  // alone. The last row then clears it.
  for (const Case& c : cases) {
    harness_.PostFromApi(MSG_SET_REPORTING_KEY, new StringMessageData(c.key));
    harness_.RunPending();
    EXPECT_EQ(harness_.controller()->GetReportingKey(), c.stored) << c.key;
  }
  EXPECT_TRUE(log_.Has("invalid reporting key"));
  // The key never sits in the settings document in the clear.
  harness_.PostFromApi(MSG_SET_REPORTING_KEY, new StringMessageData(hex));
  // The table ended with an empty key, so it is set again first; otherwise the search below would
  // find nothing for the wrong reason.
  harness_.RunPending();
  Json::StreamWriterBuilder writer;
  EXPECT_EQ(Json::writeString(writer, harness_.Document()).find(hex), std::string::npos);
}

// Adds traffic and period ends to the fixture. Its helpers reach the statistics through the
// controller's channel without a null check, so Start must come first.
class PeriodCollectionTest : public ReportsTest {
 protected:
  ConnectionSessionStats* Stats() {
    return harness_.controller()->channel()->network_manager()->GetConnectionSessionStats();
  }
  // |ifnames| each carry traffic for a second.
  void AddTraffic(const std::vector<std::string>& ifnames) {
    for (const std::string& ifname : ifnames) {
      NetworkDetails details;
      details.type_name = "Ethernet";
      details.interface_name = ifname;
      details.protocol = "udp";
      details.best_address = rtc::IPAddress(0x7F000001u);
      // Registers a new connection on each call, even for an interface name used before.
      const int id = Stats()->RegisterConnection(details);
      Stats()->MarkOpened(id);
      Stats()->ConnectionStarted(id);
      Stats()->AddTransferCounts(id, 1000, 2000, 900, 1800, 10, 20, 0, 0, 0, 0);
    }
    // Time moves once, after the loop, so all the interfaces carry their traffic in the same
    // second.
    harness_.Advance(1000);
  }
  // One period with that traffic, then its end.
  void RunPeriod(const std::vector<std::string>& ifnames, bool send_now) {
    AddTraffic(ifnames);
    // Ends the period by hand rather than waiting for its length to pass; the pending work then
    // runs, so the controller has handled the period when this returns.
    Stats()->FlushPeriod(send_now);
    harness_.RunPending();
  }
};

TEST_F(PeriodCollectionTest, PeriodsAreBatchedTrimmedAndCarryFeedbackOnce) {
  Start();
  harness_.Advance(1000);
  harness_.controller()->channel()->RecordConnectTime();
  Stats()->SetPeriodSeconds(120);
  // Not connected: every period goes out.
  RunPeriod({"eth0"}, false);
  // The state is not CONNECTED in this test, so the batching threshold plays no part in the
  // sending.
  EXPECT_EQ(sends_, 1);
  const Json::Value networks = harness_.controller()->GetNetworkStatsReport();
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0]["ifname"], "eth0");
  EXPECT_EQ(harness_.controller()->GetTunnelStatsReport().size(), 1u);

  // Context data and feedback: the feedback ends the period at once and
  // travels with it alone.
  harness_.PostFromApi(MSG_SET_ULP_CONTEXT_DATA,
                       new JsonMessageData(Parse(R"({"global":{"site":"lab"},
                           "per_interface":{"Ethernet":[{"adapter":"*","note":"all"},{"adapter":"eth9"}]}})")));
  harness_.RunPending();
  // The traffic is added without ending the period, because the feedback message has to do that
  // itself.
  AddTraffic({"eth1"});
  harness_.PostFromApi(MSG_SEND_FEEDBACK, new StringMessageData("slow video"));
  harness_.RunPending();
  Json::Value tunnels = harness_.controller()->GetTunnelStatsReport();
  // The first period's record is still there: asking for a send does not empty the collections,
  // only OnNetStatsReported does.
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[1]["userFeedback"], "slow video");
  EXPECT_EQ(tunnels[1]["contextData"]["global"]["site"], "lab");
  const Json::Value with_feedback = harness_.controller()->GetNetworkStatsReport();
  // New records are appended, so the last one belongs to the period that the feedback ended.
  const Json::Value& entry = with_feedback[with_feedback.size() - 1];
  EXPECT_EQ(entry["userFeedback"], "slow video");
  // Network records get the global members directly in "contextData", whereas the tunnel record
  // above keeps them under "global".
  EXPECT_EQ(entry["contextData"]["site"], "lab");
  // eth1 fits the "*" item but not the one for eth9, so the note comes from the first.
  EXPECT_EQ(entry["contextData"]["Ethernet"]["note"], "all");
  RunPeriod({"eth0"}, false);
  tunnels = harness_.controller()->GetTunnelStatsReport();
  // The previous period took the feedback and cleared it, so this one must not carry it again.
  EXPECT_FALSE(tunnels[tunnels.size() - 1].isMember("userFeedback"));

  // A period with 40 networks leaves only its own; the next trims to 30.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("net" + std::to_string(i));
  RunPeriod(many, false);
  // Forty new entries leave no room for older ones, and a period's own entries are not cut, so the
  // count goes above kMaxCollectedStats.
  EXPECT_EQ(harness_.controller()->GetNetworkStatsReport().size(), 40u);
  RunPeriod({"eth0"}, false);
  // One new entry leaves room for 29 of the 40 older ones, which makes 30.
  EXPECT_EQ(harness_.controller()->GetNetworkStatsReport().size(), 30u);

  // Accepted by the service: both collections start again.
  harness_.controller()->OnNetStatsReported();
  EXPECT_EQ(harness_.controller()->GetNetworkStatsReport().size(), 0u);
  EXPECT_EQ(harness_.controller()->GetTunnelStatsReport().size(), 0u);
}

TEST_F(PeriodCollectionTest, BatchingWhileConnected) {
  struct Case {
    uint32_t period_seconds;
    int batching;
    // The number of periods, with one network each, that must end before the controller asks for a
    // send.
    int periods_until_send;
  } cases[] = {{900, 0, 16}, {120, 0, 1}, {900, 4, 4}};
  Start();
  harness_.Advance(1000);
  harness_.controller()->channel()->RecordConnectTime();
  // Batching is visible only in this state; in any other, each period would be sent at once.
  harness_.controller()->UpdateCurrentState(CONNECTED);
  for (const Case& c : cases) {
    // Empties what the previous row collected, so that the count towards the threshold starts at
    // zero.
    harness_.controller()->OnNetStatsReported();
    // The first row has no batching count and a long period, which gives 16; the second has a
    // period under 300 seconds, which gives 1; the third shows that a set count of 4 overrides the
    // 16.
    Stats()->SetPeriodSeconds(c.period_seconds);
    Json::Value connection(Json::objectValue);
    connection[keys::connection::kUlpReportBatchingCount] = c.batching;
    SetSetting(keys::kConnectionSettings, connection);
    sends_ = 0;
    int periods = 0;
    // The limit of 20 lies above the largest expected count, so a send that does not come ends in
    // a failed check and not in an endless loop.
    while (sends_ == 0 && periods < 20) {
      RunPeriod({"eth0"}, false);
      ++periods;
    }
    EXPECT_EQ(periods, c.periods_until_send) << c.period_seconds << "/" << c.batching;
  }
  // "start_new_ulp_report" with an immediate send goes out whatever the
  // batch.
  harness_.controller()->OnNetStatsReported();
  sends_ = 0;
  RunPeriod({"eth0"}, false);
  // The last row's batching count of 4 is still in the settings, so a single period stays below it
  // and waits.
  EXPECT_EQ(sends_, 0);
  AddTraffic({"eth0"});
  // The payload's true reaches the end of the period as its send_now flag, which goes out with
  // just two periods collected.
  harness_.PostFromApi(MSG_START_NEW_ULP_REPORT, new ValueMessageData(true));
  harness_.RunPending();
  EXPECT_EQ(sends_, 1);
}

// Stored sessions live in the statistics database; a new run of the
// service reports them again.
TEST(ReportsRestartTest, SessionStatisticsSurviveARestart) {
  testing_support::LogCapture log;
  testing_util::ScopedTempFolder folder;
  InstallSessionRecorder();
  const int64_t now = NowSeconds();
  {
    ControllerHarness harness;
    harness.Start();
    KelvaronDb::CreateInstance(PathName(folder.path() + "/", "sql.db"), PathName());
    SessionStats finished;
    // The session runs from 3600 to 600 seconds ago, which is 3000 seconds or the 50 minutes
    // expected below.
    finished.session_start = static_cast<uint32_t>(now - 3600);
    finished.session_end = static_cast<uint32_t>(now - 600);
    finished.bytes_received = 123456;
    finished.bytes_sent = 7890;
    finished.SaveToDatabase("first-run");
    // The stored session has to be in the file before the instance is destroyed, since the second
    // half has only the file to go by.
    KelvaronDb::GetInstance()->FlushForTesting();
    KelvaronDb::DestroyInstance();
    harness.Exit();
  }
  {
    // Opens the same file in the same folder, which outlives both blocks, while the controller
    // that follows is a new one.
    KelvaronDb::CreateInstance(PathName(folder.path() + "/", "sql.db"), PathName());
    ControllerHarness harness;
    harness.Start();
    harness.PostFromApi(MSG_STAT_SUBSCRIBE, new StatSubscribeMessageData(true, Parse("[-1, 24]")));
    harness.RunPending();
    harness.PostFromApi(MSG_REQUEST_SESSION_STATS);
    harness.RunPending();
    std::vector<ApiEvent> reports = harness.EventsNamed("report_session_stats");
    // One report comes from opening the view and one from the explicit request.
    ASSERT_EQ(reports.size(), 2u);
    // The payload is keyed by the requested periods as text, and the one stored session must count
    // in both.
    for (const char* period : {"-1", "24"}) {
      const Json::Value& stats = reports.back().payload[period];
      EXPECT_EQ(stats["num_sessions"].asUInt64(), 1u) << period;
      EXPECT_EQ(stats["bytes_recv"].asUInt64(), 123456u) << period;
      EXPECT_EQ(stats["total_connected_minutes"].asUInt64(), 50u) << period;
    }
    harness.Exit();
    KelvaronDb::DestroyInstance();
  }
  UninstallSessionRecorder();
}

// Saves the settings and reads the file of last used settings back from disk.
TEST_F(ReportsTest, LastUsedSettingsCarryTheUsageDataSealed) {
  Start();
  SetSetting(keys::kDataCache, Parse(R"({"cached":"directory"})"));
  SetSetting(keys::kDirectoryDomain, "dir.example.com");
  {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    store->Save(true);
  }
  harness_.RunPending();
  // Read only after the pending work has run, so that a write left to it is finished.
  const Json::Value written =
      Parse(testing_util::ReadFile(harness_.temp_folder() + "/" + SettingsSaver::kLastUsedSettingsFileName));
  // The domain itself is not written, just the fact that one is set.
  EXPECT_EQ(written[keys::kDirectoryDomain], true);
  // The cached directory set above is an object; in the file the same name holds an encrypted
  // string with the usage data.
  ASSERT_TRUE(written[keys::kDataCache].isString());
  // Sealed with the built-in key while no reporting key is set.
  const Json::Value usage = Parse(decryptStringDefaultKey(written[keys::kDataCache].asString()));
  EXPECT_EQ(usage["version"], GetFullVersion());
  EXPECT_EQ(usage["appName"], "kelvaron");
}

TEST_F(ReportsTest, ReportIntervalIsStoredAndApplied) {
  Start();
  ConnectionSessionStats* stats = harness_.controller()->channel()->network_manager()->GetConnectionSessionStats();
  ASSERT_NE(stats, nullptr);
  struct Case {
    uint32_t requested;
    uint32_t period;
  } cases[] = {{120, 120}, {0, 900}};
  for (const Case& c : cases) {
    // Clears earlier events, so that the settings report checked at the end of the row must come
    // from this row's request.
    harness_.TakeEvents();
    harness_.PostFromApi(MSG_SET_ULP_REPORT_INTERVAL_SECONDS, new ValueMessageData(c.requested));
    harness_.RunPending();
    EXPECT_EQ(stats->GetPeriodSeconds(), c.period) << c.requested;
    // The stored value is the effective one: a request for 0 leaves 900 in the settings, the same
    // as the running period.
    EXPECT_EQ(harness_.Document()[keys::kConnectionSettings][keys::connection::kUlpReportIntervalSeconds].asUInt(),
              c.period);
    EXPECT_FALSE(harness_.EventsNamed("report_connection_settings").empty());
  }
}

}  // namespace
}  // namespace kelvaron
