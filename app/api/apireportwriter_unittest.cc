/*
 * Runs the report writers against a recorder that overrides the two sending hooks and turns each
 * call into one string of name and payload. A test calls a writer, takes the recorded strings and
 * compares them with literals, which checks the event name, the payload and the choice between
 * queueing and debouncing in one step. The writer object also carries state between calls, which
 * the nag test drives with a fake clock and the system error test watches through captured log
 * lines.
 */
#include "app/api/apireportwriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/messagecatalogue.h"
#include "rtc/fake_clock.h"
#include "rtc/json.h"
#include "tests/support/logcapture.h"
#include "webrtc/netmon/usagelimit.h"

namespace kelvaron {
namespace {

// Each report as "name:payload", with "~" before the name of a debounced one.
class Recorded : public ApiReportWriter {
 public:
  // jsoncpp keeps object members sorted by key, so the compact text does not depend on the order
  // in which a writer fills its payload. The expected literals below therefore list their keys
  // alphabetically.
  void QueueEvent(const std::string& name, const Json::Value& payload) override {
    sent.push_back(name + ":" + rtc::JsonToCompactString(payload));
  }
  void DebounceEvent(const std::string& name, const Json::Value& payload) override {
    sent.push_back("~" + name + ":" + rtc::JsonToCompactString(payload));
  }
  // Swapping leaves the recorder empty, so a second call returns just the events sent since the
  // first.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(sent);
    return taken;
  }
  std::vector<std::string> sent;
};

Json::Value Obj(const char* text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

TEST(ApiReportWriterTest, WritersBuildTheirPayloadsAndChooseDebounce) {
  // The settings error row needs the catalogue: its "{{SETTINGERROR.LOCK_TEAM}}" must come out as
  // readable text, while the "plain text" of the login error passes through unchanged.
  RegisterBuiltinMessages();
  UsageLimit usage;
  // These two values reappear in the overlimit row as "usage":7 and as "u75":true under "daily".
  // The other usage fields keep their defaults and are expected as 0 or false.
  usage.monthly_usage = 7;
  usage.notified_daily_75 = true;
  const Json::Value x = Obj(R"({"x":1})");
  struct Row {
    std::function<void(ApiReportWriter&)> write;
    const char* expected;
  };
  // Several rows pin down a conversion instead of a plain copy: a last argument of 1 with state 4
  // gives testingSpeed 0, but 2 with state 6 gives 2; adapter type 2 becomes "Wi-Fi" and 4096
  // "NetworkShare Host"; a null directory becomes an empty array. The two privacy rows differ just
  // in the flag, where true bypasses the debounce.
  const Row rows[] = {
      {[](auto& w) { w.ReportCurrentState(4, "s-1", true, false, 1); },
       R"(report_current_state:{"pendingAttempt":true,"sessionUUID":"s-1","shouldAutoConnect":false,"state":4,"testingSpeed":0})"},
      {[](auto& w) { w.ReportCurrentState(6, "s-1", false, true, 2); },
       R"(report_current_state:{"pendingAttempt":false,"sessionUUID":"s-1","shouldAutoConnect":true,"state":6,"testingSpeed":2})"},
      {[](auto& w) { w.ReportSettingsError("set_tcp_cca", 11, "{{SETTINGERROR.LOCK_TEAM}}"); },
       R"(report_settings_error:{"msg":"Setting locked by server configuration","setting":"set_tcp_cca","type":11})"},
      {[](auto& w) { w.ReportLoginError(3, "plain text"); }, R"(report_login_error:{"msg":"plain text","type":3})"},
      {[](auto& w) { w.ReportDirectory(nullptr); }, "report_directory:[]"},
      {[](auto& w) { w.ReportDirectorySettings("d.example", "https://gw"); },
       R"(report_directory_settings:{"domain":"d.example","enableEsni":false,"gatewayUri":"https://gw"})"},
      {[](auto& w) { w.ReportNewAdapterDetected("g", 2); }, R"(report_new_adapter_detected:{"guid":"g","type":"Wi-Fi"})"},
      {[&](auto& w) { w.NotifyOverlimit("g", "Home", 4096, 5, usage); },
       R"(report_network_overlimit:{"guid":"g","name":"Home","overlimitRate":5,"type":"NetworkShare Host","usage":{"boostDaily":0,"ignored":false,"max":0,"maxDaily":0,"notified":{"daily":{"u100":false,"u75":true},"monthly":{"u100":false,"u75":false}},"resetDay":0,"usage":7,"usageDaily":0}})"},
      {[&](auto& w) { w.ReportTorrentUse(x, true, false); },
       R"(report_torrent_use:{"appDetails":{"x":1},"forceDisconnect":false,"wasDynamic":true})"},
      {[](auto& w) { w.ReportActivationCode(0, "", "C0DE", "https://a"); },
       R"(report_activation_code:{"activation_code":"C0DE","activation_url":"https://a","msg":"","type":0})"},
      {[](auto& w) { w.NotifyKillswitch(); }, "notify_killswitch:{}"},
      {[](auto& w) { w.ReportDefaultKelvaronSettingsDone(); }, "default_kelvaron_settings_done:{}"},
      {[&](auto& w) { w.ReportIspActions("g", x); }, R"(report_isp_actions:{"actions":{"x":1},"guid":"g"})"},
      {[&](auto& w) { w.ReportNetworks(x); }, R"(~report_networks:{"x":1})"},
      {[&](auto& w) { w.ReportConnectionSettings(x); }, R"(~report_connection_settings:{"x":1})"},
      {[&](auto& w) { w.ReportTrafficRules(x); }, R"(~report_traffic_rules:{"x":1})"},
      {[&](auto& w) { w.ReportPrivacySettings(x, false); }, R"(~report_privacy_settings:{"x":1})"},
      {[&](auto& w) { w.ReportPrivacySettings(x, true); }, R"(report_privacy_settings:{"x":1})"},
      {[&](auto& w) { w.ReportVendorLocalSettings(x); }, R"(report_vendor_local_settings:{"x":1})"},
      {[&](auto& w) { w.ReportPellmoreSettings(x); }, R"(pellmore_report_settings:{"x":1})"},
  };
  // A new recorder per row keeps state from leaking between rows, and comparing whole vectors also
  // fails when a writer sends a second event.
  for (const Row& row : rows) {
    Recorded writer;
    row.write(writer);
    EXPECT_EQ(writer.Take(), std::vector<std::string>{row.expected});
  }
}

// Flags count only when they are exactly "yes": "private":"no" and "routerOnly":"true" both
// vanish, as does the empty displayName. The long name and the addresses are absent from the
// output with false and present with true.
TEST(ApiReportWriterTest, ServersCarryOnlyTheFlagsTheDirectorySaysYesTo) {
  const Json::Value server = Obj(R"({"country":"DE","city":"Berlin","num":3,"private":"no","premiumOnly":"yes",
      "torrent":"yes","routerOnly":"true","displayName":"","longitude":13.4,"latitude":52.5,"dc":"fra",
      "longName":"Berlin 3","publicIP":"192.0.2.1","dnsIP":"192.0.2.53"})");
  EXPECT_EQ(rtc::JsonToCompactString(ServerToJson(server, false)),
            R"({"city":"Berlin","country":"DE","dc":"fra","lat":52.5,"lon":13.4,"num":3,"premium":"yes","torrent":"yes"})");
  Json::Value with_private = server;
  with_private["private"] = "yes";
  with_private["displayName"] = "Berlin";
  const Json::Value detailed = ServerToJson(with_private, true);
  EXPECT_EQ(detailed["private"], "yes");
  EXPECT_EQ(detailed["displayName"], "Berlin");
  EXPECT_EQ(detailed["publicIP"], "192.0.2.1");
  EXPECT_EQ(detailed["longName"], "Berlin 3");

  Recorded writer;
  // A missing basic field is sent as null, unlike a missing flag, which is left out altogether.
  const Json::Value list = Obj(R"([{"country":"SE"}])");
  writer.ReportDirectory(&list);
  EXPECT_EQ(writer.Take(), std::vector<std::string>{
                               R"(report_directory:[{"city":null,"country":"SE","dc":null,"lat":null,"lon":null,"num":null}])"});
}

// With samples at 100, 200 and 300, a limit of 150 keeps the last two. A limit of 1000 would keep
// none, yet the sample at 300 still goes out, so only an empty input gives an empty report.
TEST(ApiReportWriterTest, HistoricStatisticsKeepNewerSamplesAndAlwaysTheNewest) {
  const Json::Value samples = Obj(R"([{"time":100},{"time":200},{"time":300}])");
  struct Row {
    uint64_t since;
    const char* expected;
  };
  for (const Row& row : {Row{150, R"([{"time":200},{"time":300}])"}, Row{1000, R"([{"time":300}])"},
                         Row{0, R"([{"time":100},{"time":200},{"time":300}])"}}) {
    Recorded writer;
    writer.ReportHistoricConnectionStats(samples, row.since);
    EXPECT_EQ(writer.Take(), std::vector<std::string>{std::string("report_historic_connection_stats:") + row.expected});
  }
  Recorded writer;
  writer.ReportHistoricConnectionStats(Json::Value(Json::arrayValue), 0);
  EXPECT_EQ(writer.Take(), std::vector<std::string>{"report_historic_connection_stats:[]"});
}

// Seven calls give six reports. The second "overlimit", 1000 after the first, is held back; the
// one after "trial" goes out at the same clock time because only the latest kind is remembered. A
// further 2000 is just enough for the next repeat, and an empty kind is not held back at all.
TEST(ApiReportWriterTest, TheSameNagGoesOutOnceEveryTwoSeconds) {
  rtc::ScopedFakeClock clock;
  Recorded writer;
  const Json::Value accounting = Obj(R"({"plan":"free"})");
  writer.ReportNag("overlimit", accounting);
  clock.AdvanceTime(1000);
  writer.ReportNag("overlimit", accounting);  // the user has it on screen
  writer.ReportNag("trial", accounting);      // another kind goes out
  writer.ReportNag("overlimit", accounting);
  clock.AdvanceTime(2000);
  writer.ReportNag("overlimit", accounting);
  writer.ReportNag("", accounting);
  writer.ReportNag("", accounting);
  // Ends inside the opened "type" string, so each expected entry appends the kind and the closing
  // quote and brace.
  const std::string sent = R"(report_nag:{"accounting":{"plan":"free"},"type":")";
  EXPECT_EQ(writer.Take(), (std::vector<std::string>{sent + "overlimit\"}", sent + "trial\"}", sent + "overlimit\"}",
                                                     sent + "overlimit\"}", sent + "\"}", sent + "\"}"}));
}

TEST(ApiReportWriterTest, ARepeatedSystemErrorIsLoggedOnceAndSentEachTime) {
  // Has to exist before the first report, since it can count only lines logged during its
  // lifetime.
  testing_support::LogCapture log;
  Recorded writer;
  writer.ReportSystemError("adapter missing");
  writer.ReportSystemError("adapter missing");
  EXPECT_EQ(writer.Take().size(), 2u);
  EXPECT_EQ(log.Count("ReportSystemError(adapter missing)"), 1u);
}

}  // namespace
}  // namespace kelvaron
