#include "packetfiltering/trafficrulefilter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "rtc/json.h"

namespace kelvaron::packetfiltering {
namespace {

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
  EXPECT_EQ(first.conditions[1].ips()[1].prefix_length, 64);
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

}  // namespace
}  // namespace kelvaron::packetfiltering
