// The built program against a running local API: the real server, whose
// handlers here keep each settings report as a small state, merge what a
// set request sends into it and report it back, and record every request.
// Each row is argv in, standard output, standard error, exit code and the
// requests sent out.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/api/eventprotocol.h"
#include "app/api/websocketserver.h"
#include "quorvel/runprogram_testing.h"
#include "rtc/json.h"
#include "tests/apiclient/rawapiclient.h"

namespace quorvel {
namespace {

std::string Compact(const Json::Value& value) { return rtc::JsonToCompactString(value); }

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(rtc::ParseJson(text, &value)) << text;
  return value;
}

// Each request the rows make, with the report that answers it.
const std::map<std::string, std::string>& Answers() {
  static const auto* answers = new std::map<std::string, std::string>{
      {"request_firewall_settings", "report_firewall_settings"},
      {"set_firewall_domains", "report_firewall_settings"},
      {"set_firewall_ports", "report_firewall_settings"},
      {"set_firewall_ipv6", "report_firewall_settings"},
      {"request_streaming_settings", "report_streaming_settings"},
      {"set_streaming_ipv4", "report_streaming_settings"},
      {"request_localproxy_settings", "report_localproxy_settings"},
      {"set_localproxy_domainwatchlist_enable", "report_localproxy_settings"},
      {"request_connection_settings", "report_connection_settings"},
      {"set_connection_algorithm", "report_connection_settings"},
      {"set_privacy_killswitch", "report_privacy_settings"},
      {"set_dns_servers", "report_privacy_settings"},
      {"set_network_daily_limit", "report_networks"},
      {"set_traffic_rules", "report_traffic_rules"},
      {"set_maximum_connect_retry", "report_connection_settings"},
      {"set_driver", "report_connection_settings"},
      {"set_residential_proxy_enabled", "report_privacy_settings"},
      {"set_cplogin_enable", "report_cplogin_network"},
      {"request_current_state", "report_current_state"},
      {"request_networks", "report_networks"},
      {"request_connection_stats", "report_connection_stats"},
      {"request_session_stats", "report_session_stats"},
      {"request_streaming_stats", "report_streaming_stats"},
      {"request_historic_connection_stats", "report_historic_connection_stats"},
      {"set_networksharing_auto_pair_behavior", "report_networksharing_settings"},
      {"safe_browsing_report_home_network", "report_safe_browsing_connect_error"},
      {"safe_browsing_report", "report_safe_browsing_connect_error"},
      {"initialize_safe_browsing", "report_safe_browsing_connect_error"},
      {"stat_subscribe", ""},
      {"erase_all_log_files", ""},
  };
  return *answers;
}

// The handlers are plain functions: this state is process-wide.
struct FakeService {
  std::mutex mutex;
  std::vector<std::string> requests;  // "name payload"
  std::map<std::string, Json::Value> reports;
  std::set<std::string> locked;  // set requests refused as a team's
};
FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

void Answer(Json::Value message) {
  FakeService& f = Fake();
  const std::string name = message[0].asString();
  const Json::Value payload = message.size() > 1 ? message[1] : Json::Value();
  std::string report;
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    f.requests.push_back(name + " " + Compact(payload));
    const std::string& reportName = Answers().at(name);
    if (reportName.empty()) return;
    if (f.locked.count(name)) {
      Json::Value error(Json::objectValue);
      error["setting"] = name;
      error["type"] = 5;
      error["msg"] = "locked by the team";
      report = "[\"report_settings_error\"," + Compact(error) + "]";
    } else {
      Json::Value& state = f.reports[reportName];
      if (name.rfind("set_", 0) == 0 && payload.isObject() && state.isObject()) {
        for (const std::string& member : payload.getMemberNames()) state[member] = payload[member];
      }
      report = "[\"" + reportName + "\"," + Compact(state.isNull() ? Json::Value(Json::objectValue) : state) + "]";
    }
  }
  kelvaron::QueueEvent(std::move(report));
}

class ServiceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvaron::ClearEventHandlers();
    for (const auto& answer : Answers()) kelvaron::RegisterEventHandler(answer.first, &Answer);
    port_ = kelvaron::testing::FreeLoopbackPort();
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", nullptr);
    server_->Start();
  }

  void TearDown() override {
    server_->Stop();
    server_.reset();
    kelvaron::ClearEventHandlers();
  }

  // Sets the reports the service holds and which set requests it refuses;
  // forgets the requests seen so far.
  void Script(const std::map<std::string, std::string>& reports, std::set<std::string> locked = {}) {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    Fake().requests.clear();
    Fake().reports.clear();
    for (const auto& report : reports) Fake().reports[report.first] = Parse(report.second);
    Fake().locked = std::move(locked);
  }

  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    return Fake().requests;
  }

  Ran Quorvel(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", std::to_string(port_)});
    return RunProgram("quorvel", args);
  }

  int port_ = 0;
  std::unique_ptr<WebsocketServer> server_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One command line: what the service holds before it, and what the run
// must print, exit with and send (each sent text a whole request, in
// order among the requests sent; requests not listed may come between).
struct Row {
  std::vector<std::string> args;
  std::map<std::string, std::string> reports;
  std::set<std::string> locked;
  int code;
  std::vector<std::string> out;  // parts standard output holds
  std::vector<std::string> err;  // parts standard error holds
  std::vector<std::string> sent;
  std::vector<std::string> notSent;  // request names that must not go out
  std::vector<std::string> notOut;   // parts standard output must not hold
};

void CheckRow(const Row& row, const Ran& ran, const std::vector<std::string>& requests) {
  std::string what;
  for (const std::string& a : row.args) what += a + " ";
  SCOPED_TRACE(what + "\nstdout: " + ran.out + "\nstderr: " + ran.err);
  EXPECT_EQ(ran.code, row.code);
  for (const std::string& part : row.out) EXPECT_TRUE(Contains(ran.out, part)) << part;
  for (const std::string& part : row.err) EXPECT_TRUE(Contains(ran.err, part)) << part;
  for (const std::string& part : row.notOut) EXPECT_FALSE(Contains(ran.out, part)) << part;
  if (row.out.empty()) {
    EXPECT_EQ(ran.out, "");
  }
  if (row.err.empty()) {
    EXPECT_EQ(ran.err, "");
  }
  size_t next = 0;
  for (const std::string& request : requests) {
    if (next < row.sent.size() && request == row.sent[next]) ++next;
  }
  std::string seen;
  for (const std::string& request : requests) seen += request + "\n";
  EXPECT_EQ(next, row.sent.size()) << "sent:\n" << seen;
  for (const std::string& name : row.notSent) {
    for (const std::string& request : requests) EXPECT_NE(request.rfind(name + " ", 0), 0u) << request;
  }
}

// The list actions read the list the service holds and send the new one
// whole; refused calls print their error record.
TEST_F(ServiceTableTest, ListsAndSettings) {
  std::string hundred = "{\"ipv4\":[";
  for (int i = 0; i < 100; ++i) hundred += std::string(i ? "," : "") + "\"198.51.100." + std::to_string(i) + "\"";
  hundred += "]}";
  const std::string firewallPorts =
      R"({"mode":"denylist","ports":[{"proto":"tcp","port":443},{"proto":"udp","port":443},)"
      R"({"proto":"udp","port":1000,"portRangeEnd":2000}]})";
  const Row rows[] = {
      // Duplicates in the list and among the items are added once.
      {{"-s", "firewall", "domains", "add", "b.example", "a.example", "b.example"},
       {{"report_firewall_settings", R"({"mode":"denylist","domains":["a.example"]})"}},
       {},
       0,
       {R"({"domains":["a.example","b.example"],"ipv4":[],"ipv6":[],"mode":"denylist","ports":[]})"},
       {},
       {"request_firewall_settings null", R"(set_firewall_domains {"domains":["a.example","b.example"]})"}},
      // A port word without protocol is tcp; a range is its own entry.
      {{"-s", "firewall", "ports", "rem", "443", "1000/udp"},
       {{"report_firewall_settings", firewallPorts}},
       {},
       0,
       {R"("ports":[{"port":443,"protocol":"udp"},{"port":1000,"portRangeEnd":2000,"protocol":"udp"}])"},
       {},
       {"request_firewall_settings null"}},
      // A full list takes no more.
      {{"-s", "streaming", "ipv4", "add", "203.0.113.9"},
       {{"report_streaming_settings", hundred}},
       {},
       0,
       {"\"198.51.100.99\"]"},
       {},
       {"request_streaming_settings null", "set_streaming_ipv4 " + hundred},
       {}},
      // Two spellings of one address are one entry.
      {{"-s", "firewall", "ipv6", "rem", "2001:db8:0:0::1"},
       {{"report_firewall_settings", R"({"ipv6":["2001:db8::1","2001:db8::2"]})"}},
       {},
       0,
       {R"("ipv6":["2001:db8::2"])"},
       {},
       {R"(set_firewall_ipv6 {"ipv6":["2001:db8::2"]})"}},
      // "set" sends the items without reading.
      {{"-s", "firewall", "domains", "set"},
       {{"report_firewall_settings", R"({"domains":["a.example"]})"}},
       {},
       0,
       {R"("domains":[])"},
       {},
       {R"(set_firewall_domains {"domains":[]})"},
       {"request_firewall_settings"}},
      {{"-s", "streamingbypass", "service", "Video", "on"},
       {{"report_localproxy_settings", "{}"}},
       {},
       0,
       {R"("services":[])"},
       {},
       {R"(set_localproxy_domainwatchlist_enable {"enabled":true,"title":"Video"})"}},
      {{"-s", "mode", "speed"},
       {{"report_connection_settings", "{}"}},
       {},
       0,
       {"{\"", "\n"},
       {},
       {"set_connection_algorithm {\"algorithm\":\"SP\"}"}},
      {{"-s", "mode", "redundant"},
       {{"report_connection_settings", "{}"}},
       {"set_connection_algorithm"},
       1,
       {},
       {R"("errorCode":5,"errorMessage":"locked by the team")"},
       {}},
      {{"-s", "privacy", "killswitch", "on", "extra"},
       {{"report_privacy_settings", "{}"}},
       {},
       0,
       {"\"killswitch\":"},
       {},
       {}},
      {{"-s", "adapter", "datalimit", "daily", "eth-1", "unlimited"}, {{"report_networks", "[]"}}, {}, 0, {"[]\n"}, {}, {}},
      {{"-s", "fixeddelay", "domains", "add", "a.example"},
       {{"report_traffic_rules", "{}"}},
       {},
       0,
       {"{"},
       {},
       {}},
      {{"-s", "fixeddelay", "ports", "add", "8080/tcp", "5000-5010/udp"},
       {{"report_traffic_rules", "{}"}},
       {},
       0,
       {"{"},
       {},
       {}},
      {{"-s", "residentialproxy", "ports", "set", "443/tcp"}, {{"report_traffic_rules", "{}"}}, {}, 0, {"{"}, {}, {}},
      {{"-s", "connectretry", "90"},
       {{"report_connection_settings", "{}"}},
       {},
       0,
       {"{"},
       {},
       {"set_maximum_connect_retry {\"value\":90}"}},
      {{"-s", "driver", "tap"}, {{"report_connection_settings", "{}"}}, {}, 0, {"{"}, {}, {"set_driver {\"driver\":2}"}},
      {{"-s", "residentialproxy", "on"},
       {{"report_privacy_settings", "{}"}},
       {},
       0,
       {"{"},
       {},
       {"set_residential_proxy_enabled {\"enable\":true}"}},
      {{"-s", "captiveportal", "login", "off"}, {{"report_cplogin_network", "{}"}}, {}, 0, {"{"}, {}, {}},
      {{"-s", "networksharing", "set", "sameUserAutoPair", "on"},
       {{"report_networksharing_settings", "{}"}},
       {},
       0,
       {"{\""},
       {},
       {R"(set_networksharing_auto_pair_behavior {"auto_pair_behavior":"auto_user_team"})"}},
      // A connect error of the filter's servers: a home network or report
      // it already has (17) is done; anything else fails.
      {{"-s", "safebrowsing", "homenetwork"},
       {{"report_safe_browsing_connect_error", R"({"error":17,"safebro_msg":"already reported"})"}},
       {},
       0,
       {R"({"error":17,"msg":"already reported"})"},
       {},
       {R"(safe_browsing_report_home_network {"delay":0,"retries":0,"timeout":0})"}},
      {{"-s", "safebrowsing", "report", "1", "2", "3"},
       {{"report_safe_browsing_connect_error", R"({"error":5,"safebro_msg":"unreachable"})"}},
       {},
       1,
       {R"({"error":5,"msg":"unreachable"})"},
       {},
       {R"(safe_browsing_report {"delay":2,"retries":1,"timeout":3})"}},
      {{"-s", "safebrowsing", "initialize", "cfg"},
       {{"report_safe_browsing_connect_error", R"({"error":17,"safebro_msg":"already"})"}},
       {},
       1,
       {R"({"error":17,"msg":"already"})"},
       {},
       {}},
      // Fire-and-forget: nothing printed.
      {{"log", "erase"}, {}, {}, 0, {}, {}, {"erase_all_log_files null"}},
      // The platform has no DSCP queues: the read fails, nothing is set.
      {{"-s", "dscp", "queues", "add", "46", "on", "auto", "3"}, {}, {}, 1, {}, {"3844"}, {}, {"set_dscp"}},
  };
  for (const Row& row : rows) {
    Script(row.reports, row.locked);
    const Ran ran = Quorvel(row.args);
    CheckRow(row, ran, Requests());
  }
}

// The statistics stream prints every report titled, each followed by an
// empty line, and ends its subscription; the session figures need one.
TEST_F(ServiceTableTest, Statistics) {
  const std::string now = std::to_string(static_cast<int64_t>(std::time(nullptr)) * 1000);
  const std::map<std::string, std::string> reports = {
      {"report_current_state", R"({"state":6})"},
      {"report_networks", R"([{"guid":"a-1"},{"guid":"b-2"}])"},
      {"report_connection_stats",
       R"({"time":1700000000000,"connections":[{"guid":"a-1","key":"c1"},{"guid":"b-2","key":"c2"}]})"},
      {"report_session_stats", R"({"24":{}})"},
      {"report_streaming_stats", "{}"},
      {"report_historic_connection_stats",
       R"([{"time":1000,"connections":{}},{"time":)" + now + R"(,"connections":{}}])"},
  };
  const Row rows[] = {
      // Two seconds: every listener's first report comes well within them.
      {{"-s", "stats", "2"},
       reports,
       {},
       0,
       {"[\"state\",{\"state\":\"CONNECTED\"}]\n\n", "[\"adapters\",[{\"adapterID\":\"a-1\"", "\"adapterID\":\"b-2\"",
        "\"connectionID\":\"c2\"", "}]]\n\n", "[\"session_stats\",", "[\"streaming_stats\","},
       {},
       {"stat_subscribe {\"enable\":true}", "stat_subscribe {\"enable\":false}"}},
      // Periods and an adapter filter.
      {{"-s", "stats", "2", "day", "b-2"},
       reports,
       {},
       0,
       {"[\"adapters\",[{\"adapterID\":\"b-2\"", "\"connectionID\":\"c2\""},
       {},
       {"stat_subscribe {\"enable\":true,\"periods\":[24]}", "stat_subscribe {\"enable\":false}"},
       {},
       {"\"a-1\"", "\"c1\""}},
      {{"-s", "stats", "session", "month", "total"},
       reports,
       {},
       0,
       {"{\"", "\n"},
       {},
       {"stat_subscribe {\"enable\":true,\"periods\":[720,4294967295]}", "request_session_stats null",
        "stat_subscribe {\"enable\":false}"}},
      // The last hour of the history only, and the run ends with it.
      {{"-s", "stats", "historic", "3600"},
       reports,
       {},
       0,
       {"[\"connection_stats\",{\"connections\":[],\"time\":" + now + "}]\n\n"},
       {},
       {"request_historic_connection_stats null"},
       {},
       {"\"time\":1000"}},
  };
  for (const Row& row : rows) {
    Script(row.reports, row.locked);
    const Ran ran = Quorvel(row.args);
    CheckRow(row, ran, Requests());
  }
}

}  // namespace
}  // namespace quorvel
