#include "packetfiltering/firewallfilter.h"

#include <gtest/gtest.h>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/filtertestutil.h"

namespace kelvaron::packetfiltering {
namespace {

using filtertest::FlowFacts;
using filtertest::Ip;
using filtertest::ParseJson;

constexpr char kRules[] = R"([
  {"id":"b","actions":[{"type":"firewall"}],"conditions":[{"type":"domains","value":["b.example.org"]}]},
  {"id":"p","actions":[{"type":"bypass"}],"conditions":[{"type":"ports","value":[{"proto":"tcp","port":0}]}]},
  {"id":"t","actions":[{"type":"firewall"}],"conditions":[{"type":"ports","value":[{"proto":"udp","port":5353}]}]}])";

class FirewallFilterTest : public ::testing::Test {
 protected:
  ~FirewallFilterTest() override { DnsCache::Instance().Clear(); }
  void Set(const std::string& mode, const std::string& rules = kRules) {
    filter_.SetSettings(ParseJson(R"({"mode":")" + mode + "\"}"), ParseJson(rules));
  }
  FirewallFilter filter_;
};

TEST_F(FirewallFilterTest, DecisionTable) {
  struct Case {
    const char* mode;
    PacketInformation facts;
    bool blocked;
  } cases[] = {
      {"off", FlowFacts(17, "203.0.113.1", 5353), false},
      {"Denylist", FlowFacts(17, "203.0.113.1", 5353), false},  // only the exact words
      {"denylist", FlowFacts(17, "203.0.113.1", 5353), true},
      {"denylist", FlowFacts(6, "203.0.113.1", 443, "b.example.org"), true},
      {"denylist", FlowFacts(6, "203.0.113.1", 443, "a.example.org"), false},  // bypass rules do not count
      {"allowlist", FlowFacts(17, "203.0.113.1", 5353), false},
      {"allowlist", FlowFacts(6, "203.0.113.1", 443, "a.example.org"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.facts.hostName);
    Set(c.mode);
    PacketInformation facts = c.facts;
    EXPECT_EQ(filter_.ShouldBlockFlow(facts), c.blocked);
  }
}

TEST_F(FirewallFilterTest, AllowlistWithoutRulesBlocksEverything) {
  Set("allowlist", "[]");
  PacketInformation facts = FlowFacts(6, "203.0.113.1", 443, "a.example.org");
  EXPECT_TRUE(filter_.ShouldBlockFlow(facts));
  EXPECT_TRUE(filter_.ShouldBlockHost("a.example.org"));
  EXPECT_FALSE(filter_.ShouldBlockHost(""));
  FirewallFilter fresh;  // no rules at all yet
  EXPECT_FALSE(fresh.ShouldBlockHost("a.example.org"));
}

TEST_F(FirewallFilterTest, NamelessFlowsAreTriedUnderTheirCachedNames) {
  Set("denylist");
  const rtc::IPAddress remote = Ip("198.51.100.9");
  DnsCache::Instance().AddV4(remote, "a.example.org");
  DnsCache::Instance().AddV4(remote, "b.example.org");
  PacketInformation facts = FlowFacts(6, "198.51.100.9", 443);
  EXPECT_TRUE(filter_.ShouldBlockFlow(facts));
  EXPECT_EQ(facts.hostName, "b.example.org");
  // The match is remembered beside the answers.
  EXPECT_EQ(DnsCache::Instance().LookupAllV4(remote),
            (std::vector<std::string>{"a.example.org", "b.example.org", "b.example.org"}));

  PacketInformation named = FlowFacts(6, "198.51.100.9", 443, "c.example.org");
  EXPECT_FALSE(filter_.ShouldBlockFlow(named));  // its own name decides; no lookup
  EXPECT_EQ(named.hostName, "c.example.org");
}

TEST_F(FirewallFilterTest, NamelessIPv6FlowsToo) {
  Set("denylist");
  DnsCache::Instance().AddV6(Ip("2001:db8::9"), "b.example.org");
  PacketInformation facts = FlowFacts(6, "2001:db8::9", 443);
  EXPECT_TRUE(filter_.ShouldBlockFlow(facts));
  EXPECT_EQ(facts.hostName, "b.example.org");
}

TEST_F(FirewallFilterTest, DscpZeroRuleBlocksEveryDnsQuestionInDenylist) {
  Set("denylist", R"([{"actions":[{"type":"firewall"}],"conditions":[{"type":"dscp","value":[0]}]}])");
  EXPECT_TRUE(filter_.ShouldBlockHost("anything.example"));
  Set("denylist");
  EXPECT_TRUE(filter_.ShouldBlockHost("x.b.example.org"));
  EXPECT_FALSE(filter_.ShouldBlockHost("example.org"));
}

}  // namespace
}  // namespace kelvaron::packetfiltering
