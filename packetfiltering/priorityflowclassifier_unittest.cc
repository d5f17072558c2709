/*
 * Runs the classifier on hand-made packet facts to check the precedence of its sources, the life
 * of an entry in the flow set, and the rule step with its user flag and DNS cache entry. Each test
 * gets a fresh classifier, but the DNS cache is one shared instance, so the fixture clears it on
 * teardown.
 */
#include "packetfiltering/priorityflowclassifier.h"

#include <gtest/gtest.h>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/filtertestutil.h"

namespace kelvaron::packetfiltering {
namespace {

using filtertest::FlowFacts;
using filtertest::Ip;
using filtertest::ParseJson;

class PriorityFlowClassifierTest : public ::testing::Test {
 protected:
  ~PriorityFlowClassifierTest() override { DnsCache::Instance().Clear(); }
  bool Priority(const PacketInformation& facts, bool blocked = false) {
    bool user = false;
    return classifier_.IsPriority(facts, blocked, &user);
  }
  PriorityFlowClassifier classifier_;
};

TEST_F(PriorityFlowClassifierTest, SourcesInTheirOrder) {
  // Mark 46 on TCP port 1935 shows the map beating the built-in ports; mark 34 on port 80, which
  // is not built in, can only win through the map.
  classifier_.SetDscpPriorities({{46, false}, {34, true}});
  struct Case {
    const char* name;
    PacketInformation facts;
    bool priority;
  } cases[] = {
      {"dscp false entry wins over rtmp", FlowFacts(6, "203.0.113.1", 1935, "", 46), false},
      {"dscp true entry", FlowFacts(6, "203.0.113.1", 80, "", 34), true},
      {"rtmp", FlowFacts(6, "203.0.113.1", 1935), true},
      {"udp 9010", FlowFacts(17, "203.0.113.1", 9010), true},
      {"udp 9011", FlowFacts(17, "203.0.113.1", 9011), false},
      {"udp 41", FlowFacts(17, "203.0.113.1", 41), false},
      {"rdp over any protocol", FlowFacts(132, "203.0.113.1", 3389), true},
      {"tcp 5004 is not rtp", FlowFacts(6, "203.0.113.1", 5004), false},
      {"vnc", FlowFacts(6, "203.0.113.1", 5901), true},
      {"no rules loaded", FlowFacts(6, "203.0.113.1", 443, "tv.example"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Priority(c.facts), c.priority);
  }
}

TEST_F(PriorityFlowClassifierTest, FlowSetCountsForOutgoingLiveFlowsAndLeavesWhenBlocked) {
  PacketInformation facts = FlowFacts(6, "203.0.113.1", 443);
  // IsPriority looks a flow up by toPriorityKey but removes a blocked one by flowId, so the two
  // must agree for the last checks to hold.
  facts.flowId = facts.toPriorityKey();
  classifier_.AddFlow(facts.flowId);
  EXPECT_TRUE(Priority(facts));
  PacketInformation incoming = facts;
  incoming.direction = PacketInformation::kIncoming;
  EXPECT_FALSE(Priority(incoming));
  PacketInformation fin = facts;
  fin.tcpFin = true;
  EXPECT_FALSE(Priority(fin));
  // This call also erases the entry, so the same packet fails afterwards even when it is not
  // blocked.
  EXPECT_FALSE(Priority(facts, /*blocked=*/true));
  EXPECT_FALSE(classifier_.ContainsFlow(facts.flowId));
  EXPECT_FALSE(Priority(facts));
}

TEST_F(PriorityFlowClassifierTest, RulesTellUserRulesFromBuiltInOnesAndNameTheAddress) {
  classifier_.SetPriorityRules(ParseJson(R"([
    {"id":"streaming_builtin_TV","actions":[{"type":"priority"}],"conditions":[{"type":"domains","value":["tv.example"]}]},
    {"id":"mine","actions":[{"type":"priority"}],"conditions":[{"type":"domains","value":["call.example"]}]},
    {"id":"f","actions":[{"type":"firewall"}],"conditions":[{"type":"domains","value":["fw.example"]}]}])"));
  // Starts true so that the check for false proves IsPriority writes the flag.
  bool user = true;
  EXPECT_TRUE(classifier_.IsPriority(FlowFacts(6, "198.51.100.3", 443, "live.tv.example"), false, &user));
  EXPECT_FALSE(user);
  // The cache holds the packet's full host name, not the rule's domain tv.example.
  EXPECT_EQ(DnsCache::Instance().LookupV4(Ip("198.51.100.3")), "live.tv.example");
  EXPECT_TRUE(classifier_.IsPriority(FlowFacts(6, "198.51.100.4", 443, "call.example"), false, &user));
  EXPECT_TRUE(user);
  // The firewall rule was filtered out on loading. The flag is still true from the call before, so
  // its reset is checked too.
  EXPECT_FALSE(classifier_.IsPriority(FlowFacts(6, "198.51.100.5", 443, "fw.example"), false, &user));
  EXPECT_FALSE(user);
}

}  // namespace
}  // namespace kelvaron::packetfiltering
