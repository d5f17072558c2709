/*
 * Drives a controller through a test harness and checks how traffic rules are stored, reported,
 * logged and handed to the packet filters. Tests post a message, let the harness run what is
 * queued, then compare the settings document, the events sent and the captured log with what is
 * expected. Messages posted as from the API stand for a client's requests, while plain posts stand
 * for the service's own, such as team defaults. Nothing is handled until the pending messages are
 * run, so each check has to follow a run. Rule text enters by three ways, client request, settings
 * file and team document, and faults are treated differently in each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/stringmessagedata.h"
#include "packetfiltering/appblocker.h"
#include "packetfiltering/packetinformation.h"
#include "rtc/byte_order.h"
#include "rtc/json.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ApiEvent;
using testing_harness::ControllerHarness;

Json::Value Parse(const std::string& text) { return testing_util::ParseJsonText(text); }

using rtc::JsonToCompactString;

// Start() is called by each test and not by the fixture's setup, because a test may have to write
// a settings file before the controller loads it.
class TrafficRulesTest : public ::testing::Test {
 protected:
  void Start() {
    harness_.Start();
    // Start-up queues messages of its own, such as the seeding of rules. They are run and their
    // reports dropped here, so that later checks see only what the test caused.
    harness_.RunPending();
    harness_.TakeEvents();
  }

  // Returns a copy, so a value taken before a request is a snapshot that later changes to the
  // document do not touch.
  Json::Value Rules() { return harness_.Document()[keys::kTrafficRules]; }

  // The stored rule of |id|; null when there is none.
  Json::Value Rule(const std::string& id) {
    // The loop keeps the returned temporary alive, so the references into it stay valid; the match
    // is returned as a copy.
    for (const Json::Value& rule : Rules()) {
      if (rule["id"].asString() == id) return rule;
    }
    return Json::Value();
  }

  // The last report of |name| sent so far; null when none was.
  Json::Value Last(const std::string& name) {
    const auto events = harness_.EventsNamed(name);
    // Events add up until TakeEvents() is called, so an older report can be found here when a
    // request sent none. Tests that must rule this out empty the events first.
    return events.empty() ? Json::Value() : events.back().payload;
  }

  // Declared before the harness, so it is built first and destroyed last and captures the log for
  // the harness's whole life.
  testing_support::LogCapture log_;
  ControllerHarness harness_;
};

// The rows share one running controller, so rules add up from row to row. The second row sends an
// empty list for the rule the first row made: the rule must stay, with an empty value, and must
// not be doubled.
TEST_F(TrafficRulesTest, ListRequestsBecomeOneRuleEachAndComeBackInTheGroupReports) {
  Start();
  struct Case {
    uint32_t id;
    const char* value;
    const char* rule_id;
    const char* action;
    const char* report;
    const char* member;
  } cases[] = {
      {MSG_SET_LOCALPROXY_DOMAINS, R"(["a.example.org"])", "localproxy_api_domains", "bypass",
       "report_localproxy_settings", "domains"},
      {MSG_SET_LOCALPROXY_DOMAINS, "[]", "localproxy_api_domains", "bypass", "report_localproxy_settings", "domains"},
      {MSG_SET_LOCALPROXY_PORTS, R"([{"proto": "tcp", "port": 80}])", "localproxy_api_ports", "bypass",
       "report_localproxy_settings", "ports"},
      {MSG_SET_FIREWALL_IPV4, R"(["10.0.0.0/8", "not an address"])", "firewall_api_ipv4", "firewall",
       "report_firewall_settings", "ipv4"},
      {MSG_SET_FIREWALL_IPV6, R"(["fd00::/64"])", "firewall_api_ipv6", "firewall", "report_firewall_settings", "ipv6"},
      {MSG_SET_STREAMING_DOMAINS, R"(["live.example.com"])", "streaming_api_domains", "priority",
       "report_streaming_settings", "domains"},
      {MSG_SET_STREAMING_IPV4, R"(["192.0.2.0/24"])", "streaming_api_ipv4", "priority", "report_streaming_settings",
       "ipv4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule_id) + " " + c.value);
    // The posted message owns its data and frees it, so the bare new needs no delete here.
    harness_.PostFromApi(c.id, new JsonMessageData(Parse(c.value)));
    harness_.RunPending();
    int count = 0;
    // Each comparison adds 0 or 1. Rule() would hide a duplicate, since it stops at the first
    // match.
    for (const Json::Value& rule : Rules()) count += rule["id"].asString() == c.rule_id;
    EXPECT_EQ(count, 1);
    const Json::Value rule = Rule(c.rule_id);
    EXPECT_EQ(rule["actions"][0]["type"].asString(), c.action);
    // Compared as compact text, so the order of the entries counts too.
    EXPECT_EQ(JsonToCompactString(rule["conditions"][0]["value"]), JsonToCompactString(Parse(c.value)));
    // "change" tells how a request is to be applied and must not end up in the stored rule.
    EXPECT_FALSE(rule.isMember("change"));
    // The list as given, entries the filters cannot use included.
    EXPECT_EQ(JsonToCompactString(Last(c.report)[c.member]), JsonToCompactString(Parse(c.value)));
    EXPECT_EQ(JsonToCompactString(Last("report_traffic_rules")), JsonToCompactString(Rules()));
  }
}

// The order of the rows matters, as a refused word leaves what the row before it stored. "off" is
// a firewall mode only: for the local proxy it is refused and "denylist" stays from the preceding
// row, just as "nonsense" leaves the firewall's "denylist". The older words "whitelist" and
// "blacklist" are accepted but stored as "allowlist" and "denylist".
TEST_F(TrafficRulesTest, ModesTakeOnlyTheirWords) {
  Start();
  struct Case {
    uint32_t id;
    const char* word;
    const char* stored;  // what the group holds afterwards
  } cases[] = {
      {MSG_SET_LOCALPROXY_MATCHMODE, "whitelist", "allowlist"},  {MSG_SET_LOCALPROXY_MATCHMODE, "blacklist", "denylist"},
      {MSG_SET_LOCALPROXY_MATCHMODE, "off", "denylist"},         {MSG_SET_LOCALPROXY_MATCHMODE, "allowlist", "allowlist"},
      {MSG_SET_FIREWALL_MODE, "off", "off"},           {MSG_SET_FIREWALL_MODE, "blacklist", "denylist"},
      {MSG_SET_FIREWALL_MODE, "nonsense", "denylist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const bool proxy = c.id == MSG_SET_LOCALPROXY_MATCHMODE;
    // Without this, a report from an earlier row could pass for the answer to a refused word.
    harness_.TakeEvents();
    harness_.PostFromApi(c.id, new StringMessageData(c.word));
    harness_.RunPending();
    const Json::Value group =
        harness_.Document()[proxy ? keys::kLocalProxySettingsV3 : keys::kFirewallSettings];
    const char* member = proxy ? keys::local_proxy::kMatchMode : keys::firewall::kMode;
    EXPECT_EQ(group[member].asString(), c.stored);
    // Refused words too are answered with the group, unchanged.
    EXPECT_EQ(Last(proxy ? "report_localproxy_settings" : "report_firewall_settings")[member].asString(), c.stored);
  }
}

TEST_F(TrafficRulesTest, RuleChangesMergeAndAlwaysReportAllFour) {
  Start();
  harness_.PostFromApi(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(R"([
      {"id": "x", "change": "replace", "actions": [{"type": "bypass"}],
       "conditions": [{"type": "domains", "value": ["a.org", "b.org"]}]}])")));
  // Both requests are queued before one run and are applied in order. A removal that names
  // conditions takes only those values out: "a.org" and "b.org" less "a.org" leaves "b.org", and
  // the rule itself stays.
  harness_.PostFromApi(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(R"([
      {"id": "x", "change": "remove", "conditions": [{"type": "domains", "value": ["a.org"]}]}])")));
  harness_.RunPending();
  EXPECT_EQ(JsonToCompactString(Rule("x")["conditions"][0]["value"]), R"(["b.org"])");

  const Json::Value before = Rules();
  harness_.TakeEvents();
  // A bare object in place of an array of rules changes nothing, yet all four reports still go
  // out, so a client always gets an answer.
  harness_.PostFromApi(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(R"({"id": "x", "change": "remove"})")));
  harness_.RunPending();
  EXPECT_EQ(JsonToCompactString(Rules()), JsonToCompactString(before));
  for (const char* report :
       {"report_traffic_rules", "report_localproxy_settings", "report_firewall_settings", "report_streaming_settings"}) {
    EXPECT_FALSE(harness_.EventsNamed(report).empty()) << report;
  }
  EXPECT_TRUE(log_.Has("Setting traffic rules: "));
}

// One bad rule refuses the whole request: the valid "ok" must not be stored either, because port
// 70000 in "bad" is above 65535. In a settings file the same fault costs only the faulty rule.
TEST_F(TrafficRulesTest, FaultyRuleTextFromTheApiIsRefusedWhole) {
  Start();
  const Json::Value before = Rules();
  harness_.TakeEvents();
  harness_.PostFromApi(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(R"([
      {"id": "ok", "actions": [{"type": "bypass"}], "conditions": [{"type": "domains", "value": ["a.org"]}]},
      {"id": "bad", "actions": [{"type": "firewall"}],
       "conditions": [{"type": "ports", "value": [{"proto": "tcp", "port": 70000}]}]}])")));
  harness_.RunPending();
  EXPECT_EQ(JsonToCompactString(Rules()), JsonToCompactString(before));
  // Rules and conditions are counted from 1, so the second rule's first condition reads "rule 2"
  // and "condition 1". The client gets the same text in the error report, without the log's
  // prefix.
  EXPECT_TRUE(log_.Has("Refusing traffic rules: rule 2 (\"bad\"): condition 1: \"port\" must be a number 0 to 65535"));
  EXPECT_EQ(JsonToCompactString(Last("report_traffic_rules")), JsonToCompactString(before));
  const Json::Value error = Last("report_settings_error");
  EXPECT_EQ(error["setting"].asString(), "set_traffic_rules");
  EXPECT_EQ(error["msg"].asString(), "rule 2 (\"bad\"): condition 1: \"port\" must be a number 0 to 65535");
}

TEST_F(TrafficRulesTest, RulesAndModesFromTheApiReachThePacketFilters) {
  Start();
  // Taken from AppBlocker and not from the harness, so the answers below show what the controller
  // has passed on to the filter.
  packetfiltering::FirewallFilter& firewall = packetfiltering::AppBlocker::Get().firewallFilter();
  packetfiltering::PacketInformation flow;
  flow.ipVersion = 4;
  flow.protocol = 6;
  // The filter expects the port in network byte order. 443 is 0x01BB, which a little-endian
  // machine holds as 0xBB01, or 47873.
  flow.remotePort = rtc::HostToNetwork16(443);
  flow.hostName = "www.blocked.example";
  harness_.PostFromApi(MSG_SET_FIREWALL_MODE, new StringMessageData("denylist"));
  harness_.PostFromApi(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(R"([
      {"id": "fw", "actions": [{"type": "firewall"}], "conditions": [{"type": "domains", "value": ["blocked.example"]}]}])")));
  harness_.RunPending();
  // The flow's host is a subdomain of the listed "blocked.example", so the rule has to cover names
  // below the listed one as well.
  EXPECT_TRUE(firewall.ShouldBlockFlow(flow));
  EXPECT_TRUE(firewall.ShouldBlockHost("blocked.example"));

  // Without conditions, a removal deletes the whole rule.
  harness_.PostFromApi(MSG_SET_TRAFFIC_RULES, new JsonMessageData(Parse(R"([{"id": "fw", "change": "remove"}])")));
  harness_.RunPending();
  EXPECT_FALSE(firewall.ShouldBlockFlow(flow));
  harness_.PostFromApi(MSG_SET_FIREWALL_MODE, new StringMessageData("allowlist"));
  harness_.RunPending();
  // The flow matches no rule in either of the last two checks. A denylist lets such a flow pass,
  // an allowlist blocks it.
  EXPECT_TRUE(firewall.ShouldBlockFlow(flow));
}

TEST_F(TrafficRulesTest, RefusedListRequestPostsNoRuleChange) {
  Start();
  {
    SettingsStore* store = SettingsStore::GetInstance();
    // Held only to the end of the braces, so the lock is free again when the messages run.
    rtc::CritScope lock(&store->GetLock());
    (*store)[keys::kDefaultKelvaronSettings] = Parse(R"({"firewallDomains": {"locked": true, "value": []}})");
  }
  const Json::Value before = Rules();
  harness_.PostFromApi(MSG_SET_FIREWALL_DOMAINS, new JsonMessageData(Parse(R"(["blocked.example"])")));
  harness_.RunPending();
  EXPECT_EQ(JsonToCompactString(Rules()), JsonToCompactString(before));
  EXPECT_EQ(Last("report_settings_error")["type"].asInt(), LOCK_TEAM);
  // Even a rule request that changes nothing sends this report, so its absence shows that no rule
  // change was posted at all.
  EXPECT_TRUE(harness_.EventsNamed("report_traffic_rules").empty());
}

TEST_F(TrafficRulesTest, WatchListKeepsUserChoicesAgainstTeamDefaultsOnly) {
  Start();
  // The three entries cover the cases of a reset: A is on with default off, B has no default, and
  // C is off with default on.
  const char* stored = R"([{"title": "A", "enabled": true, "default": false}, {"title": "B", "enabled": false},
                           {"title": "C", "enabled": false, "default": true}])";
  const char* incoming = R"([{"title": "A", "enabled": false}, {"title": "B", "enabled": false}])";
  // Reads the document anew at each call, so it shows the state after the latest run.
  auto list = [&] { return harness_.Document()[keys::kLocalProxySettingsV3][keys::local_proxy::kDomainWatchlist]; };
  harness_.PostFromApi(MSG_SET_LOCALPROXY_DOMAINWATCHLIST, new JsonMessageData(Parse(stored)));
  harness_.RunPending();
  // A team default keeps what the user switched on.
  harness_.Post(MSG_SET_LOCALPROXY_DOMAINWATCHLIST, new JsonMessageData(Parse(incoming)));
  harness_.RunPending();
  EXPECT_TRUE(list()[0]["enabled"].asBool());
  // Only the switch of a matching title is carried over. The entries are those of the incoming
  // list, so C is gone.
  EXPECT_EQ(list().size(), 2u);
  // The user's own list is taken as it is.
  harness_.PostFromApi(MSG_SET_LOCALPROXY_DOMAINWATCHLIST, new JsonMessageData(Parse(incoming)));
  harness_.RunPending();
  EXPECT_FALSE(list()[0]["enabled"].asBool());

  // One entry on, an unknown title changes nothing; a reset restores the
  // entries that have a default.
  harness_.PostFromApi(MSG_SET_LOCALPROXY_DOMAINWATCHLIST, new JsonMessageData(Parse(stored)));
  // The full list was posted again just before, since the shorter one had dropped C, which the
  // reset below needs.
  harness_.PostFromApi(MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE, new StringBoolMessageData("B", true));
  harness_.PostFromApi(MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE, new StringBoolMessageData("Z", true));
  harness_.RunPending();
  EXPECT_TRUE(list()[1]["enabled"].asBool());
  harness_.PostFromApi(MSG_SET_LOCALPROXY_RESET_BYPASS);
  harness_.RunPending();
  EXPECT_FALSE(list()[0]["enabled"].asBool());
  EXPECT_TRUE(list()[1]["enabled"].asBool());  // no default: left alone
  EXPECT_TRUE(list()[2]["enabled"].asBool());
  EXPECT_EQ(JsonToCompactString(Last("report_localproxy_settings")[keys::local_proxy::kDomainWatchlist]), JsonToCompactString(list()));

  harness_.PostFromApi(MSG_SET_LOCALPROXY_BYPASS, new ValueMessageData(false));
  harness_.PostFromApi(MSG_SET_LOCALPROXY_ENABLED, new ValueMessageData(false));
  harness_.RunPending();
  const Json::Value group = harness_.Document()[keys::kLocalProxySettingsV3];
  // The bypass message sets the watch list's switch, while the enabled message sets that of the
  // whole proxy.
  EXPECT_FALSE(group[keys::local_proxy::kWatchlistEnabled].asBool());
  EXPECT_FALSE(group[keys::local_proxy::kEnabled].asBool());
  EXPECT_TRUE(log_.Has("Bypass switch set to 0"));
}

TEST_F(TrafficRulesTest, BuiltinStreamingRulesAreSeededOnceAtStart) {
  Start();
  std::vector<std::string> builtin;
  for (const Json::Value& rule : Rules()) {
    const std::string id = rule["id"].asString();
    // A search for the prefix at position 0 alone, which makes this a starts-with test.
    if (id.rfind("streaming_builtin_", 0) == 0) builtin.push_back(id);
  }
  EXPECT_EQ(builtin.size(), 7u);
  EXPECT_NE(std::find(builtin.begin(), builtin.end(), "streaming_builtin_YouTube_Live"), builtin.end());
  // The default fixed-delay rule of a new document stays.
  EXPECT_FALSE(Rule("fixed_delay_ports").isNull());

}

// A single stored built-in rule is enough to stop the seeding, so rules a user has deleted do not
// return at the next start. The whole list is compared, so the default fixed-delay rule must not
// be added either.
TEST_F(TrafficRulesTest, OneKeptBuiltinRuleKeepsTheOthersAway) {
  const Json::Value only = Parse(R"([{"id": "streaming_builtin_Vimeo", "actions": [{"type": "priority"}],
      "conditions": [{"type": "domains", "value": ["live.vimeo.com"]}], "conditions_logic": "OR"}])");
  Json::Value document(Json::objectValue);
  // Marks the document as current, so it is not taken for one of an older version.
  document["settings_version"] = Kelvaron::kSettingsVersion;
  document[keys::kTrafficRules] = only;
  harness_.WriteSettingsFile(document);
  Start();
  EXPECT_EQ(JsonToCompactString(Rules()), JsonToCompactString(only));
}

// Rule text in the settings file gets the checks of rule text from a
// client: each faulty rule is left out alone with a log line, the rest of
// the rules and of the document stay, and the file as it was is kept aside.
TEST(TrafficRulesLoadTest, FaultyRulesInTheSettingsFileAreRefusedOneByOne) {
  // In the first row entries 2, 3 and 4 are refused and 1 and 5 stay. The numbers in the log are
  // positions in the stored list, refused entries included, so the bare 7 is "rule 3". The fifth
  // is kept although one of its addresses is unusable, as with a list sent by request. In the
  // second row the value is no array at all, and the default rule takes its place.
  struct Case {
    const char* stored;
    const char* kept;  // the ids that stay, in order
    std::vector<const char*> logs;
  } cases[] = {
      {R"([{"id": "ok", "actions": [{"type": "bypass"}], "conditions": [{"type": "domains", "value": ["a.org"]}]},
           {"id": "bad", "actions": [{"type": "firewall"}],
            "conditions": [{"type": "ports", "value": [{"proto": "tcp", "port": 70000}]}]},
           7,
           {"id": "kind", "conditions": [{"type": "ips", "value": "10.0.0.0/8"}]},
           {"id": "firewall_api_ipv4", "actions": [{"type": "firewall"}],
            "conditions": [{"type": "ips", "value": ["10.0.0.0/8", "not an address"]}]}])",
       "ok,firewall_api_ipv4",
       {"rule 2 (\"bad\"): condition 1: \"port\" must be a number 0 to 65535", "rule 3: is not an object",
        "rule 4 (\"kind\"): condition 1: \"value\" must be an array"}},
      {R"({"id": "ok"})", "fixed_delay_ports", {"traffic rules must be a JSON array of rule objects"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ControllerHarness harness;
    // Must exist before Start(), because the settings file is read and its faults are logged
    // there.
    testing_support::LogCapture log;
    Json::Value document(Json::objectValue);
    document["settings_version"] = Kelvaron::kSettingsVersion;
    document["language"] = "de";
    document[keys::kTrafficRules] = Parse(c.stored);
    harness.WriteSettingsFile(document);
    // Read before Start(), which may write the file again; the copy kept aside must match these
    // bytes exactly.
    const std::string written = testing_util::ReadFile(harness.primary_path());
    harness.Start();
    harness.RunPending();
    std::string ids;
    // A named copy keeps the references in the loop valid, whatever Document() returns.
    const Json::Value rules = harness.Document()[keys::kTrafficRules];
    for (const Json::Value& rule : rules) {
      const std::string id = rule["id"].asString();
      // The built-in streaming rules are seeded at start when none is kept.
      if (id.rfind("streaming_builtin_", 0) == 0) continue;
      ids += (ids.empty() ? "" : ",") + id;
    }
    EXPECT_EQ(ids, c.kept);
    for (const char* line : c.logs) {
      EXPECT_TRUE(log.Has(std::string("Settings file: refusing traffic rules: ") + line)) << line;
    }
    EXPECT_EQ(harness.Document()["language"].asString(), "de");
    EXPECT_EQ(testing_util::ReadFile(harness.primary_path() + ".damaged"), written);
  }
}

// A team document's rule text is checked as a client's is: a faulty one
// changes no rule.
TEST_F(TrafficRulesTest, FaultyTeamRuleTextChangesNoRule) {
  Start();
  const Json::Value before = Rules();
  // Posted as the service's own message, the way team defaults arrive. The prefix 33 is past the
  // 32 bits of an IPv4 address, which makes the rule faulty.
  harness_.Post(MSG_SET_DEFAULT_KELVARON_SETTINGS, new JsonMessageData(Parse(R"({"trafficRules": {"locked": true,
      "value": [{"id": "team", "actions": [{"type": "bypass"}],
                 "conditions": [{"type": "ips", "value": ["10.0.0.0/33"]}]}]}})")));
  harness_.RunPending();
  EXPECT_EQ(JsonToCompactString(Rules()), JsonToCompactString(before));
  EXPECT_TRUE(log_.Has("Refusing the default setting trafficRules: rule 1 (\"team\"): condition 1:"));
}

}  // namespace
}  // namespace kelvaron
