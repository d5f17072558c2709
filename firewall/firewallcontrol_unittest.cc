/*
 * Checks the rule objects twice: against a fake session that records each transaction as text, and
 * against the real packet filter inside a network namespace. The fixture routes rule creation
 * through the shared record, so tests can assert the exact order of adds and deletes. The last
 * test stands outside the fixture and therefore uses real sessions, reading the result back with
 * the nft tool.
 */
#include "firewall/firewallcontrol.h"

#include <gtest/gtest.h>

#include "platform/fake_nftables.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace kelvaron {
namespace {

class FirewallControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is shared because each session ends with its rule, while the assertions read the
    // transactions afterwards.
    shared_ = std::make_shared<platform::FakeNftSession::Shared>();
    FirewallControl::SetSessionFactoryForTesting(
        [shared = shared_] { return std::make_unique<platform::FakeNftSession>(shared); });
  }
  void TearDown() override {
    // The holders are process-wide and would carry their rules into the next test. They are
    // emptied first, then the empty factory brings back real sessions for the namespace test.
    ClearPortForwardingRules();
    FirewallControl::SetSessionFactoryForTesting({});
  }
  std::shared_ptr<platform::FakeNftSession::Shared> shared_;
};

TEST_F(FirewallControlTest, RuleNamesAndTablesFollowDirectionProtocolAndGrouping) {
  struct Case {
    const char* group;
    int32_t direction;
    uint16_t protocol;
    std::vector<uint16_t> ports;
    // True limits the rule to the service's own sockets, which shows up as the "meta mark" match
    // in front of the port.
    bool own;
    std::string name_head;
    std::string rule;
  } cases[] = {
      {FirewallControl::kPortForwardingGroup, 0, 6, {8080, 8443}, false, "Kelvaron Port Forwarding TCP-IN <",
       "\t\ttcp dport { 8080, 8443 } accept comment"},
      {FirewallControl::kPortForwardingGroup, 0, 17, {51820}, false, "Kelvaron Port Forwarding UDP-IN <",
       "\t\tudp dport 51820 accept comment"},
      {FirewallControl::kNetworkSharingGroup, 1, 17, {5353}, true, "Kelvaron Network Sharing UDP-OUT <",
       "\t\tmeta mark 0x00004b56 udp sport 5353 accept comment"},
  };
  for (const auto& c : cases) {
    FirewallControl rule(c.group, c.direction, c.protocol, c.ports, c.own);
    const std::string name = rule.GetRuleName();
    EXPECT_EQ(name, c.name_head + std::to_string(rule.id()) + ">");
    const std::string table = rule.RenderTable();
    EXPECT_NE(table.find(c.rule + " \"" + name + "\"\n"), std::string::npos) << table;
    EXPECT_NE(table.find(c.direction == 0 ? "hook input" : "hook output"), std::string::npos);
    // RenderTable gives the same text after construction as during it, because the owner flag no
    // longer changes once the rule is loaded.
    EXPECT_EQ(shared_->transactions.back(), table) << "made on construction";
  }
  // Each object removed its own table when it went.
  EXPECT_EQ(shared_->transactions.size(), 6u);
  // Three cases with one add and one delete each make six transactions, so index 1 is the first
  // rule's removal. It adds the table before deleting it, in one transaction, so the delete also
  // succeeds when the table is already absent.
  EXPECT_EQ(shared_->transactions[1].rfind("add table inet kelvaron_pf_", 0), 0u);
  EXPECT_NE(shared_->transactions[1].find("\ndelete table inet kelvaron_pf_"), std::string::npos);
}

TEST_F(FirewallControlTest, PortForwardingRulesAreReplacedOldFirst) {
  SetPortForwardingRules({8080, 8443}, {});
  ASSERT_EQ(shared_->transactions.size(), 1u);
  EXPECT_NE(shared_->transactions[0].find("tcp dport { 8080, 8443 }"), std::string::npos);
  SetPortForwardingRules({22}, {53});
  // One earlier add, then the old TCP rule's delete, then the new TCP and UDP adds: four in all,
  // with the delete at index 1 ahead of both adds.
  ASSERT_EQ(shared_->transactions.size(), 4u);
  EXPECT_NE(shared_->transactions[1].find("delete table"), std::string::npos);
  EXPECT_NE(shared_->transactions[2].find("tcp dport 22 "), std::string::npos);
  EXPECT_NE(shared_->transactions[3].find("udp dport 53 "), std::string::npos);
  SetPortForwardingRules({}, {});
  EXPECT_EQ(shared_->transactions.size(), 6u) << "both removed, none made";
}

TEST_F(FirewallControlTest, CleanupRemovesBothGroupingsOnly) {
  // Two tables must survive: kelvaron_ipleak belongs to the service but has neither swept prefix,
  // and nat is of family ip rather than inet. The expected list starts with the listing command,
  // since the fake records that too.
  shared_->list_output =
      "table inet kelvaron_pf_17\ntable inet kelvaron_ns_99\ntable inet kelvaron_ipleak\ntable ip nat\n";
  FirewallControl::Cleanup();
  EXPECT_EQ(shared_->transactions,
            (std::vector<std::string>{"list tables inet\n", "delete table inet kelvaron_pf_17\n",
                                      "delete table inet kelvaron_ns_99\n"}));
}

TEST(FirewallControlNetnsTest, RulesLoadIntoTheRealFilterAndCleanupSweepsThem) {
  KELVARON_SKIP_WITHOUT_NETNS();
  testing::ScopedNetns netns("fw");
  ASSERT_TRUE(netns.ok());
  {
    FirewallControl sharing(FirewallControl::kNetworkSharingGroup, 1, 17, {5353}, true);
    SetPortForwardingRules({8080, 8443}, {51820});
    const std::string ruleset = netns.Exec({"nft", "list", "ruleset"});
    EXPECT_NE(ruleset.find("comment \"" + sharing.GetRuleName() + "\""), std::string::npos) << ruleset;
    EXPECT_NE(ruleset.find("tcp dport { 8080, 8443 } accept comment \"Kelvaron Port Forwarding TCP-IN <"),
              std::string::npos)
        << ruleset;
  }
  // Leaving the block destroyed only the sharing rule; the forwarding rules live in the holders
  // until the explicit clear, after which the namespace must hold no table at all.
  EXPECT_EQ(netns.Exec({"nft", "list", "tables"}).find("kelvaron_ns_"), std::string::npos);
  ClearPortForwardingRules();
  EXPECT_EQ(netns.Exec({"nft", "list", "tables"}), "");

  // A run killed with its holes open: the kernel takes owned tables with the
  // process; the next start's clean-up sweeps what an older kernel leaves.
  ASSERT_TRUE(testing_support::SetUpThenKill(
      [] {
        // The rule stays in its holder when the process is killed, so no destructor deletes the
        // table and only the kernel or Cleanup can.
        SetPortForwardingRules({8080}, {});
        return true;
      },
      [&] { EXPECT_NE(netns.Exec({"nft", "list", "tables"}).find("kelvaron_pf_"), std::string::npos); }));
  // Without owner tables the leftover may still be listed here, so emptiness is demanded only
  // where the kernel supports them; after Cleanup it holds on both kinds.
  if (platform::NftOwnerTablesSupported()) { EXPECT_EQ(netns.Exec({"nft", "list", "tables"}), ""); }
  FirewallControl::Cleanup();
  EXPECT_EQ(netns.Exec({"nft", "list", "tables"}), "");
}

}  // namespace
}  // namespace kelvaron
