#include "packetfiltering/trafficrulefilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packettestutil.h"
#include "packetfiltering/filtertestutil.h"
#include "packetfiltering/packetinformation.h"
#include "packetfiltering/trafficrulevalidation.h"
#include "rtc/json.h"
#include "tests/support/logcapture.h"

namespace kelvaron::packetfiltering {
namespace {

using kelvaron::testing::BuildInnerPacket;
using kelvaron::testing::LoadPayload;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

using rtc::JsonToCompactString;

TEST(TrafficRuleChangesTest, MergesByIdAsEachChangeKindSays) {
  const std::string stored =
      R"([{"id":"x","description":"X","actions":[{"type":"bypass"}],)"
      R"("conditions":[{"type":"domains","value":["a.example.org","b.example.org"]}]},)"
      R"({"id":"y","actions":[{"type":"firewall"}],"conditions":[{"type":"ports","value":[{"proto":"tcp","port":80}]}]}])";
  struct Case {
    const char* name;
    const char* changes;
    const char* expected;
  } cases[] = {
      {"remove listed values only",
       R"([{"id":"x","change":"remove","conditions":[{"type":"domains","value":["a.example.org"]}]}])",
       R"([{"actions":[{"type":"bypass"}],"conditions":[{"type":"domains","value":["b.example.org"]}],"description":"X","id":"x"},)"
       R"({"actions":[{"type":"firewall"}],"conditions":[{"type":"ports","value":[{"port":80,"proto":"tcp"}]}],"id":"y"}])"},
      {"remove without conditions drops the rule", R"([{"id":"x","change":"remove"}])",
       R"([{"actions":[{"type":"firewall"}],"conditions":[{"type":"ports","value":[{"port":80,"proto":"tcp"}]}],"id":"y"}])"},
      {"update merges by type and takes a description",
       R"([{"id":"x","change":"update","description":"New","actions":[{"type":"priority"}],)"
       R"("conditions":[{"type":"domains","value":["b.example.org","c.example.org"]},{"type":"dscp","value":[46]}]}])",
       R"([{"actions":[{"type":"bypass"},{"type":"priority"}],"conditions":[{"type":"domains","value":["a.example.org","b.example.org","c.example.org"]},)"
       R"({"type":"dscp","value":[46]}],"description":"New","id":"x"},)"
       R"({"actions":[{"type":"firewall"}],"conditions":[{"type":"ports","value":[{"port":80,"proto":"tcp"}]}],"id":"y"}])"},
      {"update of an unknown id appends it without its change", R"([{"id":"z","change":"update"}])",
       R"([{"actions":[{"type":"bypass"}],"conditions":[{"type":"domains","value":["a.example.org","b.example.org"]}],"description":"X","id":"x"},)"
       R"({"actions":[{"type":"firewall"}],"conditions":[{"type":"ports","value":[{"port":80,"proto":"tcp"}]}],"id":"y"},{"id":"z"}])"},
      {"replace swaps the whole rule, bad entries skipped",
       R"([5,{"change":"replace"},{"id":"y","change":"replace","actions":[]}])",
       R"([{"actions":[{"type":"bypass"}],"conditions":[{"type":"domains","value":["a.example.org","b.example.org"]}],"description":"X","id":"x"},)"
       R"({"actions":[],"id":"y"}])"},
      {"not an array leaves the rules", R"({"id":"x","change":"remove"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value result = TrafficRuleFilter::ApplyRuleChanges(Parse(stored), Parse(c.changes));
    EXPECT_EQ(JsonToCompactString(result), c.expected ? JsonToCompactString(Parse(c.expected)) : JsonToCompactString(Parse(stored)));
  }
  // Stored rules that are not an array count as none.
  EXPECT_EQ(JsonToCompactString(TrafficRuleFilter::ApplyRuleChanges(Json::Value(), Parse(R"([{"id":"a"}])"))),
            R"([{"id":"a"}])");
}

TEST(TrafficRuleParseTest, KeepsUsableEntriesAndRules) {
  const Json::Value rules = Parse(R"([
    {"id":"p","conditions_logic":"and","actions":[{"type":"residential_proxy"},{"type":"nonsense"}],
     "conditions":[{"type":"ports","value":[{"proto":"tcp","port":80},{"port":1},{"proto":"udp","port":5000,"portRangeEnd":5010}]},
                   {"type":"ips","value":["10.0.0.0/8","300.1.1.1","fd00::/129","fd00::/64"]},
                   {"type":"dscp","value":[46,64,-1,"3"]},
                   {"type":"domains","value":[]}]},
    {"id":"no-action","actions":[],"conditions":[{"type":"domains","value":["a.org"]}]},
    {"id":"s","conditions_logic":"AND","actions":[{"type":"priority"}],"conditions":[{"type":"domains","value":["a.org",7]}]}
  ])");
  const auto parsed = TrafficRuleFilter::ParseRules(rules);
  ASSERT_EQ(parsed.size(), 2u);
  const TrafficRule& first = parsed[0];
  EXPECT_EQ(first.id, "p");
  EXPECT_EQ(first.logic, TrafficRule::kOr);
  ASSERT_EQ(first.actions.size(), 1u);
  EXPECT_EQ(first.actions[0], kTrafficActionResidentialProxy);
  ASSERT_EQ(first.conditions.size(), 3u);
  ASSERT_EQ(first.conditions[0].ports().size(), 2u);
  EXPECT_EQ(first.conditions[0].ports()[1].protocol, 17);
  EXPECT_EQ(first.conditions[0].ports()[1].port, 5000);
  EXPECT_EQ(first.conditions[0].ports()[1].end, 5010);
  ASSERT_EQ(first.conditions[1].ips().size(), 2u);
  EXPECT_EQ(first.conditions[1].ips()[1].prefixLength(), 64);
  ASSERT_EQ(first.conditions[2].dscp().size(), 1u);
  EXPECT_EQ(first.conditions[2].dscp()[0], 46);
  EXPECT_EQ(parsed[1].logic, TrafficRule::kAnd);
  EXPECT_TRUE(parsed[1].userPriority);
  EXPECT_EQ(parsed[1].conditions[0].domains().size(), 1u);
  EXPECT_TRUE(TrafficRuleFilter::ParseRules(Parse(R"({"id":"p"})")).empty());
}

TEST(TrafficRuleDefaultsTest, StreamingRulesNameAndDescribeEachService) {
  const Json::Value rules = StreamingPriorityRules(
      {{"Twitch", {"live.twitch.tv", "ingest.twitch.tv"}}, {"YouTube Live", {"a.rtmp.youtube.com"}}, {"Zed", {"host"}}});
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["id"].asString(), "streaming_builtin_Twitch");
  EXPECT_EQ(rules[0]["description"].asString(), "Twitch");
  EXPECT_EQ(rules[1]["id"].asString(), "streaming_builtin_YouTube_Live");
  EXPECT_EQ(rules[1]["description"].asString(), "youtube.com");
  EXPECT_EQ(rules[2]["description"].asString(), "host");
  EXPECT_EQ(rules[1]["change"].asString(), "replace");
  EXPECT_EQ(JsonToCompactString(rules[1]["actions"]), R"([{"type":"priority"}])");
  EXPECT_EQ(protocolName(protocolFromName("udp")), "udp");
  EXPECT_EQ(protocolName(protocolFromName("ipv4")), "ip");
  EXPECT_EQ(protocolName(99), "unknown");
}

PacketInformation Facts(uint8_t protocol, uint16_t port, const std::string& address, const std::string& host,
                        uint8_t dscp = 0) {
  return filtertest::FlowFacts(protocol, address, port, host, dscp);
}

TEST(TrafficRuleMatchTest, ConditionsAndLogic) {
  struct Case {
    const char* name;
    const char* rule;
    PacketInformation facts;
    bool matches;
  } cases[] = {
      {"udp range start", R"({"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010}]})",
       Facts(17, 9000, "203.0.113.1", ""), true},
      {"udp range end", R"({"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010}]})",
       Facts(17, 9010, "203.0.113.1", ""), true},
      {"udp range past", R"({"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010}]})",
       Facts(17, 9011, "203.0.113.1", ""), false},
      {"range is per protocol", R"({"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010}]})",
       Facts(6, 9005, "203.0.113.1", ""), false},
      {"port 0: every tcp port", R"({"type":"ports","value":[{"proto":"tcp","port":0}]})",
       Facts(6, 12345, "203.0.113.1", ""), true},
      {"end below start admits nothing", R"({"type":"ports","value":[{"proto":"tcp","port":443,"portRangeEnd":80}]})",
       Facts(6, 443, "203.0.113.1", ""), false},
      {"subnet", R"({"type":"ips","value":["198.51.100.0/24"]})", Facts(6, 1, "198.51.100.77", ""), true},
      {"subnet of the other family", R"({"type":"ips","value":["::/0"]})", Facts(6, 1, "198.51.100.77", ""), false},
      {"domain in any case", R"({"type":"domains","value":["Example.ORG"]})",
       Facts(6, 443, "203.0.113.1", "cdn.example.org"), true},
      {"no dot before the domain", R"({"type":"domains","value":["example.org"]})",
       Facts(6, 443, "203.0.113.1", "myexample.org"), false},
      {"no name never matches a domain", R"({"type":"domains","value":["example.org"]})",
       Facts(6, 443, "203.0.113.1", ""), false},
      {"dscp", R"({"type":"dscp","value":[46]})", Facts(17, 1, "203.0.113.1", "", 46), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficRuleFilter filter;
    filter.SetRules(Parse(std::string(R"([{"actions":[{"type":"bypass"}],"conditions":[)") + c.rule + "]}]"));
    EXPECT_EQ(filter.GetActions(c.facts).hasAction(kTrafficActionBypass), c.matches);
  }

  // "and" in lower case is OR; "AND" needs every condition.
  const std::string conditions =
      R"("conditions":[{"type":"domains","value":["example.org"]},{"type":"ports","value":[{"proto":"tcp","port":443}]}])";
  TrafficRuleFilter lower, upper;
  lower.SetRules(Parse(R"([{"conditions_logic":"and","actions":[{"type":"firewall"}],)" + conditions + "}]"));
  upper.SetRules(Parse(R"([{"conditions_logic":"AND","actions":[{"type":"firewall"}],)" + conditions + "}]"));
  const PacketInformation port_only = Facts(6, 443, "203.0.113.1", "other.net");
  const PacketInformation both = Facts(6, 443, "203.0.113.1", "a.example.org");
  EXPECT_TRUE(lower.GetActions(port_only).hasAction(kTrafficActionFirewall));
  EXPECT_FALSE(upper.GetActions(port_only).hasAction(kTrafficActionFirewall));
  EXPECT_TRUE(upper.GetActions(both).hasAction(kTrafficActionFirewall));
}

TEST(TrafficRuleFilterTest, GetActionsUnitesEveryMatchAndNotesUserPriority) {
  TrafficRuleFilter filter;
  filter.SetRules(Parse(R"([
    {"id":"streaming_builtin_X","actions":[{"type":"priority"}],"conditions":[{"type":"domains","value":["tv.example"]}]},
    {"id":"mine","actions":[{"type":"priority"},{"type":"verbose_log"}],"conditions":[{"type":"dscp","value":[34]}]},
    {"id":"d","actions":[{"type":"fixed_delay"}],"conditions":[{"type":"domains","value":["tv.example"]}]}])"));
  bool user = true;
  TrafficActions actions = filter.GetActions(Facts(17, 1, "203.0.113.1", "live.tv.example"), &user);
  EXPECT_FALSE(user);
  EXPECT_TRUE(actions.hasAction(kTrafficActionPriority));
  EXPECT_TRUE(actions.hasAction(kTrafficActionFixedDelay));
  EXPECT_FALSE(actions.hasAction(kTrafficActionVerboseLog));
  filter.GetActions(Facts(17, 1, "203.0.113.1", "", 34), &user);
  EXPECT_TRUE(user);
}

TEST(TrafficRuleFilterTest, SelectsRulesPerActionAndDetectsNoChange) {
  const Json::Value rules = Parse(R"([
    {"id":"a","actions":[{"type":"firewall"},{"type":"bypass"}],"conditions":[{"type":"dscp","value":[1]}]},
    {"id":"b","actions":[{"type":"bypass"},{"type":"bypass"}],"conditions":[{"type":"dscp","value":[2]}]}])");
  EXPECT_TRUE(TrafficRuleFilter::FilterRulesForActions(rules, TrafficActions(kTrafficActionFixedDelay)).isNull());
  EXPECT_EQ(TrafficRuleFilter::FilterRulesForActions(rules, TrafficActions()), rules);
  TrafficActions both(kTrafficActionBypass);
  both.addAction(kTrafficActionFirewall);
  const Json::Value selected = TrafficRuleFilter::FilterRulesForActions(rules, both);
  // Grouped by action (bypass 2 before firewall 3), once per action object.
  ASSERT_EQ(selected.size(), 4u);
  EXPECT_EQ(selected[0]["id"], "a");
  EXPECT_EQ(selected[1]["id"], "b");
  EXPECT_EQ(selected[2]["id"], "b");
  EXPECT_EQ(selected[3]["id"], "a");

  testing_support::LogCapture log;
  TrafficRuleFilter filter;
  EXPECT_TRUE(filter.SetRulesForActions(rules, TrafficActions(kTrafficActionFirewall)));
  EXPECT_FALSE(filter.SetRulesForActions(rules, TrafficActions(kTrafficActionFirewall)));
  EXPECT_TRUE(log.Contains("Rules are unchanged, not updating "));
  EXPECT_EQ(filter.parsedRules().size(), 1u);
}

TEST(TrafficRuleFilterTest, ApplyToPacketMarksThePacketPerAction) {
  TrafficRuleFilter filter;
  filter.SetRules(Parse(R"([
    {"actions":[{"type":"fixed_delay"},{"type":"priority"},{"type":"verbose_log"}],
     "conditions":[{"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010}]}]},
    {"actions":[{"type":"redundant"},{"type":"pep"}],"conditions":[{"type":"ports","value":[{"proto":"udp","port":0}]}]}])"));
  Packet packet(2048);
  LoadPayload(&packet, BuildInnerPacket({.protocol = 17, .destination_port = 9005}));
  const TrafficActions actions = filter.ApplyToPacket(&packet);
  EXPECT_TRUE(actions.hasAction(kTrafficActionRedundant));
  EXPECT_TRUE(packet.HasFlag(Packet::FIXED_DELAY));
  EXPECT_TRUE(packet.HasFlag(Packet::PRIORITY_PACKET));
  EXPECT_TRUE(packet.IsVerbose());

  Packet other(2048);
  LoadPayload(&other, BuildInnerPacket({.protocol = 17, .destination_port = 53}));
  EXPECT_TRUE(filter.ApplyToPacket(&other).hasAction(kTrafficActionPep));
  EXPECT_EQ(other.GetFlags() & (Packet::FIXED_DELAY | Packet::PRIORITY_PACKET), 0u);
  EXPECT_FALSE(other.IsVerbose());

  Packet compressed(2048);
  LoadPayload(&compressed, BuildInnerPacket({.protocol = 17, .destination_port = 9005}));
  compressed.SetFlag(Packet::COMPRESSED_PACKET, true);
  EXPECT_TRUE(filter.ApplyToPacket(&compressed).empty());
  EXPECT_FALSE(compressed.HasFlag(Packet::FIXED_DELAY));
}

TEST(TrafficRuleValidationTest, RefusesRuleTextWithTheReason) {
  struct Case {
    const char* changes;
    const char* reason;  // null: accepted
  } cases[] = {
      {R"([])", nullptr},
      {R"([{"id":"x","change":"remove"}])", nullptr},
      {R"([{"id":"g","description":"Games","conditions_logic":"AND","actions":[{"type":"bypass"}],
           "conditions":[{"type":"ports","value":[{"proto":"udp","port":3074,"portRangeEnd":3079}]},
                         {"type":"ips","value":["198.51.100.0/24","2001:db8::1"]},
                         {"type":"domains","value":["games.example"]},{"type":"dscp","value":[46]}]}])",
       nullptr},
      {R"({"id":"x"})", "traffic rules must be a JSON array of rule objects"},
      {R"([7])", "rule 1: is not an object"},
      {R"([{"id":""}])", "rule 1: needs a non-empty string \"id\""},
      {R"([{"id":"a"},{"id":"b","change":"delete"}])",
       "rule 2 (\"b\"): \"change\" must be remove, update or replace, not \"delete\""},
      {R"([{"id":"p","conditions":[{"type":"ports","value":[{"proto":"tcp","port":70000}]}]}])",
       "rule 1 (\"p\"): condition 1: \"port\" must be a number 0 to 65535"},
      {R"([{"id":"p","conditions":[{"type":"ports","value":[{"proto":"sctp","port":1}]}]}])",
       "rule 1 (\"p\"): condition 1: \"proto\" must be one of tcp, udp, icmp, icmpv6, ip, ipv4, ipv6"},
      {R"([{"id":"i","conditions":[{"type":"ips","value":["10.0.0.0/33"]}]}])",
       "rule 1 (\"i\"): condition 1: \"10.0.0.0/33\" is not an address or address/prefix length"},
      {R"([{"id":"t","conditions":[{"type":"portz","value":[]}]}])",
       "rule 1 (\"t\"): condition 1: unknown type \"portz\" (ports, ips, domains or dscp)"},
      {R"([{"id":"d","conditions":[{"type":"dscp","value":[64]}]}])",
       "rule 1 (\"d\"): condition 1: a DSCP value must be a number 0 to 63"},
      {R"([{"id":"a","actions":[{"type":"teleport"}]}])", "rule 1 (\"a\"): action 1: unknown type"},
      {R"([{"id":"a","conditions":{"type":"dscp"}}])", "rule 1 (\"a\"): \"conditions\" must be an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    const std::optional<std::string> reason = CheckTrafficRuleChanges(Parse(c.changes));
    if (c.reason) {
      ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(*reason, c.reason);
    } else {
      EXPECT_FALSE(reason.has_value()) << *reason;
    }
  }
}

// The rules the service itself writes pass the load-time checks, so a
// restart never refuses them.
TEST(TrafficRuleValidationTest, TheServicesOwnRulesPassTheStoredRuleChecks) {
  Json::Value rules = DefaultFixedDelayRules();
  for (const Json::Value& rule : StreamingPriorityRules({{"Live TV", {"live.example.com", "cdn.example.net"}}})) {
    rules.append(rule);
  }
  std::vector<std::string> refusals;
  const Json::Value kept = KeepSoundStoredRules(
      rules, [](const std::string&) { return RuleEntries::kChecked; }, &refusals);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  EXPECT_EQ(kept, rules);
}

}  // namespace
}  // namespace kelvaron::packetfiltering
