/*
 * Checks the rule index against the plain method of trying every rule. A seeded generator builds
 * rule documents and packets from shared small pools; each document is parsed and given to a
 * matcher, and two helpers list its matching rules with and without the index. Both lists must
 * agree in content and order. The first test also gives the document to a filter, whose combined
 * actions must equal those gathered from the matched rules. The last test changes the rules of one
 * filter repeatedly and looks for leftovers.
 */
#include "packetfiltering/trafficruleindex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "packetfiltering/filtertestutil.h"
#include "packetfiltering/trafficrulefilter.h"
#include "packetfiltering/trafficrulematcher.h"

namespace kelvaron::packetfiltering {
namespace {

// Values drawn from small pools, so that rules and packets meet often and at
// the edges: ranges that touch, reversed and open ones, nested prefixes of
// both families, domains and names differing in case, dots and length.
const char* const kProtocols[] = {"tcp", "udp", "ip", "icmp", "icmpv6", "ipv6", "sctp"};
const uint8_t kPacketProtocols[] = {6, 17, 0, 1, 58, 41, 132};
// The first two addresses share 24 bits and differ in the next: a /24 made from one covers both, a
// /25 tells them apart. The same holds for the third and fourth.
const char* const kV4[] = {"198.51.100.7", "198.51.100.200", "203.0.113.1", "203.0.113.128", "10.1.2.3", "0.0.0.0"};
const char* const kV6[] = {"2001:db8::1", "2001:db8:0:1::9", "2001:db8:ff00::", "fe80::1", "::", "::ffff:198.51.100.7"};
// "ample.org" is a text suffix of "example.org" that does not start at a label, so a plain suffix
// comparison and one by labels give different answers for it.
const char* const kDomains[] = {"example.org", "EXAMPLE.org", "cdn.example.org", "org", ".example.org", "example.org.",
                                "ample.org",   "a",           "",                "b.a",  "xn--bcher-kva.example"};
const char* const kActions[] = {"bypass", "firewall", "priority", "fixed_delay", "verbose_log"};
const char* const kNames[] = {"example.org", "Www.Example.ORG", "cdn.example.org", "myexample.org", "a", "b.a",
                              "x.b.a",       "a..example.org",  "example.org.",    "org",           "", "ample.org"};

// Every draw comes from one engine, so a seed replays its rules and packets under the same
// standard library. Adding, removing or reordering a draw changes everything generated after it
// for that seed.
class RuleSetGenerator {
 public:
  explicit RuleSetGenerator(uint32_t seed) : random_(seed) {}

  // Gives 0 to |count| - 1; |count| must be at least 1, since the distribution needs its bounds in
  // order.
  int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // A quarter of the draws each go to 0, the full range, 65530 to 65535 and 440 to 449. The narrow
  // bands make independently drawn ports of rules and packets coincide often.
  uint16_t Port() {
    switch (Pick(4)) {
      case 0:
        return 0;
      case 1:
        return static_cast<uint16_t>(Pick(65536));
      case 2:
        return static_cast<uint16_t>(65530 + Pick(6));
      default:
        return static_cast<uint16_t>(440 + Pick(10));
    }
  }

  std::string Address() {
    if (Chance(50)) return kV4[Pick(std::size(kV4))];
    return kV6[Pick(std::size(kV6))];
  }

  std::string Domain() {
    // 312 characters, longer than a DNS name may be; Fill can give a packet the same text as its
    // name.
    if (Chance(5)) return std::string(300, 'a') + ".example.org";
    // Holds non-ASCII bytes, so an OR rule with it cannot be filed and has to be a candidate for
    // every packet.
    if (Chance(5)) return "b\xc3\xbc.example.org";
    // The explicit length keeps the NUL inside the string; built from the pointer alone it would
    // end at "ex".
    if (Chance(5)) return std::string("ex\0mple.org", 11);
    return kDomains[Pick(std::size(kDomains))];
  }

  Json::Value Condition() {
    Json::Value condition;
    // The reference stays valid when "type" is added below: JsonCpp keeps object members in a
    // std::map, whose nodes do not move.
    Json::Value& values = condition["value"];
    const int entries = 1 + Pick(3);
    switch (Pick(4)) {
      case 0:
        condition["type"] = "ports";
        for (int i = 0; i < entries; ++i) {
          Json::Value entry;
          entry["proto"] = kProtocols[Pick(std::size(kProtocols))];
          entry["port"] = Port();
          // Drawn independently of "port", so the end may lie below the start.
          if (Chance(50)) entry["portRangeEnd"] = Port();
          values.append(entry);
        }
        break;
      case 1:
        condition["type"] = "ips";
        for (int i = 0; i < entries; ++i) {
          const std::string address = Address();
          const int bits = address.find(':') == std::string::npos ? 32 : 128;
          values.append(Chance(30) ? address : address + "/" + std::to_string(Pick(bits + 1)));
        }
        break;
      case 2:
        condition["type"] = "domains";
        for (int i = 0; i < entries; ++i) values.append(Domain());
        break;
      default:
        condition["type"] = "dscp";
        for (int i = 0; i < entries; ++i) values.append(Pick(64));
        break;
    }
    return condition;
  }

  Json::Value Rules(int count) {
    Json::Value rules(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
      Json::Value rule;
      rule["id"] = Chance(30) ? "streaming_builtin_" + std::to_string(i) : std::to_string(i);
      const int actions = 1 + Pick(2);
      for (int a = 0; a < actions; ++a) rule["actions"][a]["type"] = kActions[Pick(std::size(kActions))];
      if (Chance(50)) rule["conditions_logic"] = "AND";
      const int conditions = 1 + Pick(3);
      for (int c = 0; c < conditions; ++c) rule["conditions"].append(Condition());
      rules.append(rule);
    }
    return rules;
  }

  // A packet near the rules' values: an address of the pools with its low
  // bits changed now and then, a port of the same pools.
  struct Packet {
    TrafficMatchFacts facts;
    std::array<uint8_t, 16> v6{};
    std::string name;
  };
  void Fill(Packet* packet) {
    TrafficMatchFacts& facts = packet->facts;
    // The tests reuse one packet; without this reset, a round that skips SetAddress would keep the
    // address of the round before.
    facts = TrafficMatchFacts();
    facts.protocol = Chance(90) ? kPacketProtocols[Pick(std::size(kPacketProtocols))] : Pick(256);
    facts.port = Port();
    if (!Chance(10)) facts.SetAddress(filtertest::Ip(Address()), &packet->v6);
    if (facts.ipVersion == 4 && Chance(50)) facts.v4Address ^= 1u << Pick(32);
    if (facts.ipVersion == 6 && Chance(50)) packet->v6[Pick(16)] ^= static_cast<uint8_t>(1 << Pick(8));
    packet->name = Chance(5) ? std::string(300, 'a') + ".example.org" : kNames[Pick(std::size(kNames))];
    facts.hostName = packet->name;
    // Rules hold values up to 63, so 64 to 255 must match no dscp condition, and the index has no
    // list for them.
    facts.dscp = static_cast<uint8_t>(Chance(95) ? Pick(64) : 64 + Pick(192));
  }

 private:
  std::mt19937 random_;
};

// The reference result: it calls Matches directly and so does not depend on the index.
std::vector<size_t> EveryRuleTried(const TrafficRuleMatcher& matcher, const TrafficMatchFacts& facts) {
  std::vector<size_t> matched;
  for (size_t i = 0; i < matcher.size(); ++i) {
    if (matcher.Matches(i, facts)) matched.push_back(i);
  }
  return matched;
}

// Records rules as they are visited, so a repeated or misplaced one shows up in the comparison.
// The visitor returns true throughout, so the walk is not cut short.
std::vector<size_t> IndexedMatches(const TrafficRuleMatcher& matcher, const TrafficMatchFacts& facts) {
  std::vector<size_t> matched;
  matcher.ForEachMatch(facts, [&](size_t i) {
    matched.push_back(i);
    return true;
  });
  return matched;
}

// The index only narrows which rules are tried: over random rule sets and
// packets it finds exactly the rules, in the same order, that trying every
// rule finds, and the filter answers with their actions.
TEST(TrafficRuleIndexTest, FindsTheSameRulesAsTryingEveryRule) {
  size_t matches = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    RuleSetGenerator generator(seed);
    const Json::Value document = generator.Rules(1 + generator.Pick(60));
    const std::vector<TrafficRule> rules = TrafficRuleFilter::ParseRules(document);
    TrafficRuleMatcher matcher;
    matcher.Build(rules);
    TrafficRuleFilter filter;
    filter.SetRules(document);
    RuleSetGenerator::Packet packet;
    for (int p = 0; p < 200; ++p) {
      generator.Fill(&packet);
      const std::vector<size_t> expected = EveryRuleTried(matcher, packet.facts);
      matches += expected.size();
      ASSERT_EQ(IndexedMatches(matcher, packet.facts), expected)
          << "seed " << seed << " packet " << p << " protocol " << int{packet.facts.protocol} << " port "
          << packet.facts.port << " name " << packet.name;
      TrafficActions actions;
      bool userPriority = false;
      // Matcher indexes are positions in |rules|, which is why they can look up the actions here.
      for (size_t i : expected) {
        actions.addActions(rules[i].actionSet);
        userPriority = userPriority || rules[i].userPriority;
      }
      // Starts as the opposite of the expected answer, so a GetActions that leaves it unwritten
      // fails the test.
      bool filterUserPriority = !userPriority;
      ASSERT_EQ(filter.GetActions(packet.facts, &filterUserPriority).mask(), actions.mask())
          << "seed " << seed << " packet " << p;
      ASSERT_EQ(filterUserPriority, userPriority) << "seed " << seed << " packet " << p;
    }
  }
  // The pools are small enough that packets do meet the rules.
  EXPECT_GT(matches, 10000u) << matches;
}

// More rules than the candidate set keeps on the stack.
TEST(TrafficRuleIndexTest, LargeRuleSetsFindTheSameRules) {
  RuleSetGenerator generator(7);
  // 5000 rules need (5000 + 63) / 64 = 79 words, more than kStackWords, so the walk takes its bits
  // from HeapScratch.
  const std::vector<TrafficRule> rules = TrafficRuleFilter::ParseRules(generator.Rules(5000));
  TrafficRuleMatcher matcher;
  matcher.Build(rules);
  RuleSetGenerator::Packet packet;
  // Several packets in a row also show whether bits of an earlier packet linger in the reused
  // scratch.
  for (int p = 0; p < 50; ++p) {
    generator.Fill(&packet);
    ASSERT_EQ(IndexedMatches(matcher, packet.facts), EveryRuleTried(matcher, packet.facts)) << "packet " << p;
  }
}

// A rebuilt index forgets the rules it held.
TEST(TrafficRuleIndexTest, RebuildReplacesTheRules) {
  TrafficRuleFilter filter;
  filter.SetRules(filtertest::ParseJson(
      R"([{"actions":[{"type":"bypass"}],"conditions":[{"type":"ports","value":[{"proto":"tcp","port":443}]}]}])"));
  const PacketInformation https = filtertest::FlowFacts(6, "198.51.100.7", 443);
  EXPECT_TRUE(filter.GetActions(https).hasAction(kTrafficActionBypass));
  filter.SetRules(filtertest::ParseJson(
      R"([{"actions":[{"type":"firewall"}],"conditions":[{"type":"dscp","value":[46]}]}])"));
  // The packet that matched a moment ago must find nothing now: its port rule is gone and it was
  // given no DSCP value.
  EXPECT_TRUE(filter.GetActions(https).empty());
  EXPECT_TRUE(filter.GetActions(filtertest::FlowFacts(6, "198.51.100.7", 443, "", 46)).hasAction(kTrafficActionFirewall));
  // With no rules at all, the packet that just matched must come back without actions.
  filter.SetRules(Json::Value(Json::arrayValue));
  EXPECT_TRUE(filter.GetActions(filtertest::FlowFacts(6, "198.51.100.7", 443, "", 46)).empty());
}

}  // namespace
}  // namespace kelvaron::packetfiltering
