#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "firewall/dnsleakfilter.h"
#include "firewall/ipleakfilter.h"
#include "firewall/ipv6block.h"
#include "firewall/leakfiltersweep.h"
#include "platform/fake_iphelper.h"
#include "platform/fake_nftables.h"
#include "platform/socketmark.h"
#include "platform/tundevice.h"
#include "tests/support/child_process.h"
#include "tests/support/logcapture.h"
#include "tests/support/netns.h"

namespace kelvaron {
namespace {

using platform::IpHelper;

IpHelper::Link MakeLink(int index, const std::string& name, uint16_t type = ARPHRD_ETHER, uint32_t flags = IFF_UP,
                        const std::string& kind = "") {
  IpHelper::Link link;
  link.index = index;
  link.name = name;
  link.type = type;
  link.flags = flags;
  link.kind = kind;
  return link;
}

class LeakFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<platform::FakeNftSession::Shared>();
    factory_ = [shared = shared_] { return std::make_unique<platform::FakeNftSession>(shared); };
    ip_.links = {MakeLink(1, "lo", ARPHRD_LOOPBACK, IFF_UP | IFF_LOOPBACK), MakeLink(2, "eth0"),
                 MakeLink(7, "kelvaron", ARPHRD_NONE, IFF_UP, "tun"), MakeLink(9, "sit0", ARPHRD_SIT),
                 MakeLink(11, "tun5", ARPHRD_NONE, IFF_UP, "tun")};
  }
  std::vector<std::string>& Transactions() { return shared_->transactions; }

  std::shared_ptr<platform::FakeNftSession::Shared> shared_;
  std::function<std::unique_ptr<platform::NftSession>()> factory_;
  platform::FakeIpHelper ip_;
};

TEST_F(LeakFilterTest, DnsRulesPermitOwnQueriesAndVirtualAdaptersThenDropPort53) {
  DnsLeakFilter filter(&ip_, factory_);
  Transactions().clear();  // the construction sweep
  ASSERT_EQ(filter.Start(7), DnsLeakFilter::kStarted);
  ASSERT_EQ(Transactions().size(), 1u);
  EXPECT_EQ(Transactions()[0],
            "table inet kelvaron_dns {\n"
            "\tflags owner\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\tmeta mark 0x00004b56 udp dport { 53, 853 } accept\n"
            "\t\tmeta mark 0x00004b56 tcp dport { 53, 853 } accept\n"
            "\t\toifname \"lo\" accept\n"
            "\t\toifname \"kelvaron\" accept\n"
            "\t\toifname \"tun5\" accept\n"
            "\t\tudp dport { 53, 853 } drop\n"
            "\t\ttcp dport { 53, 853 } drop\n"
            "\t}\n"
            "}\n");

  // A second start replaces the set in one transaction: no query meets a
  // moment between the old set and the new one.
  ASSERT_EQ(filter.Start(7), DnsLeakFilter::kStarted);
  ASSERT_EQ(Transactions().size(), 2u);
  EXPECT_EQ(Transactions()[1], "delete table inet kelvaron_dns\n" + Transactions()[0]);
  EXPECT_TRUE(filter.Stop());
  EXPECT_TRUE(filter.Stop()) << "nothing left to stop";
  EXPECT_EQ(Transactions().size(), 3u);
}

TEST_F(LeakFilterTest, DnsStartReportsEveryWayItFails) {
  DnsLeakFilter filter(&ip_, factory_);
  Transactions().clear();
  struct Case {
    const char* what;
    std::vector<IpHelper::Link> links;
    bool links_fail;
    std::string fail_on;
    int expected;
  } cases[] = {
      {"adapter list unavailable", ip_.links, true, "", DnsLeakFilter::kNoAdapterList},
      {"nothing to permit", {MakeLink(2, "eth0")}, false, "", DnsLeakFilter::kNothingToPermit},
      {"rules refused", ip_.links, false, "oifname \"kelvaron\"", DnsLeakFilter::kFailed},
  };
  for (const auto& c : cases) {
    ip_.links = c.links;
    ip_.failures.clear();
    if (c.links_fail) ip_.failures["GetLinks"] = 12;
    shared_->fail_on = c.fail_on;
    EXPECT_EQ(filter.Start(7), c.expected) << c.what;
    EXPECT_FALSE(filter.IsStarted()) << c.what;
  }
}

TEST_F(LeakFilterTest, DnsTableWithoutOwnerSupportIsPlain) {
  shared_->owner_tables = false;
  DnsLeakFilter filter(&ip_, factory_);
  ASSERT_EQ(filter.Start(7), DnsLeakFilter::kStarted);
  EXPECT_EQ(Transactions().back().find("flags owner"), std::string::npos);
}

TEST_F(LeakFilterTest, IpLeakRulesConfineEveryInterfaceButTheExemptOnes) {
  const std::vector<std::string> common = {
      "meta mark 0x00004b56 accept",
      "ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 169.254.0.0/16, 224.0.0.0/4, "
      "255.255.255.255 } accept",
      "ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept",
      "drop",
  };
  // The rules name what passes, never the confined interfaces: a link that
  // appears later meets the final drop.
  std::vector<std::string> expected = {"meta oiftype { 772, 768, 769, 776, 778, 823 } accept",
                                       "oifname \"kelvaron\" accept"};
  expected.insert(expected.end(), common.begin(), common.end());
  EXPECT_EQ(IPLeakFilter::RenderRules(ip_.links, 7), expected);
  // A tun name that cannot stand inside quotes is matched by index; a tun
  // adapter that is gone (the kill switch while closed) lets nothing pass.
  ip_.links.push_back(MakeLink(12, "we\"ird", ARPHRD_NONE, IFF_UP, "tun"));
  EXPECT_EQ(IPLeakFilter::RenderRules(ip_.links, 12)[1], "oif 12 accept");
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(IPLeakFilter::RenderRules(ip_.links, 99), expected);
  ip_.links.pop_back();

  // The kill switch also keeps DNS from the local ranges (the link's router,
  // the tunnel's resolver routed out of a link after a crash).
  std::vector<std::string> confined = IPLeakFilter::RenderRules(ip_.links, 7, true);
  ASSERT_EQ(confined.size(), 8u);
  EXPECT_EQ(confined[2], "meta mark 0x00004b56 accept");
  EXPECT_EQ(confined[3], "udp dport { 53, 853 } drop");
  EXPECT_EQ(confined[4], "tcp dport { 53, 853 } drop");
  EXPECT_EQ(confined[5].rfind("ip daddr { 10.0.0.0/8", 0), 0u);

  // Loopback, encapsulation tunnels and the service's adapter are left out;
  // another program's tun adapter is confined like a physical one.
  std::vector<int> selected;
  for (const auto& link : IPLeakFilter::SelectFilteredInterfaces(ip_.links, 7)) selected.push_back(link.index);
  EXPECT_EQ(selected, (std::vector<int>{2, 11}));
}

TEST_F(LeakFilterTest, IpLeakRefreshBuildsReplacesAndSwitchesPersistence) {
  IPLeakFilter filter(&ip_, factory_);
  EXPECT_TRUE(Transactions().empty()) << "a kill switch an earlier run left stays until the first refresh";
  ip_.links = {MakeLink(2, "eth0")};

  // Whatever an earlier run left is replaced in the same transaction that
  // makes the new set.
  ASSERT_TRUE(filter.Refresh(true, false, 7));
  ASSERT_EQ(Transactions().size(), 1u);
  const std::string& created = Transactions()[0];
  EXPECT_EQ(created.rfind("add table inet kelvaron_ipleak\ndelete table inet kelvaron_ipleak\n"
                          "add table inet kelvaron_ipleak { flags owner; }\n"
                          "add chain inet kelvaron_ipleak output { type filter hook output priority filter; "
                          "policy accept; }\n"
                          "add chain inet kelvaron_ipleak forward { type filter hook forward priority filter; "
                          "policy accept; }\n",
                          0),
            0u)
      << created;
  // Five rules in each chain, no DNS rule without the kill switch.
  EXPECT_EQ(std::count(created.begin(), created.end(), '\n'), 5 + 2 * 5) << created;
  EXPECT_NE(created.find("add rule inet kelvaron_ipleak forward drop\n"), std::string::npos);

  // Same persistence: all rules replaced in one transaction, table kept.
  ASSERT_TRUE(filter.Refresh(true, false, 7));
  EXPECT_EQ(Transactions()[1].rfind(
                "flush chain inet kelvaron_ipleak output\nflush chain inet kelvaron_ipleak forward\n", 0),
            0u);

  // Other persistence: made again as a plain table, in one transaction.
  ASSERT_TRUE(filter.Refresh(true, true, 7));
  ASSERT_EQ(Transactions().size(), 3u);
  EXPECT_EQ(Transactions()[2].rfind("add table inet kelvaron_ipleak\ndelete table inet kelvaron_ipleak\n"
                                    "add table inet kelvaron_ipleak\n",
                                    0),
            0u);
  EXPECT_EQ(Transactions()[2].find("flags owner"), std::string::npos);
  EXPECT_NE(Transactions()[2].find("add rule inet kelvaron_ipleak forward udp dport { 53, 853 } drop\n"),
            std::string::npos);
  EXPECT_TRUE(filter.IsPersistent());

  ASSERT_TRUE(filter.Refresh(false, true, 7));
  EXPECT_FALSE(filter.IsActive());
}

TEST_F(LeakFilterTest, IpLeakSingleRefusedRuleFailsTheRefresh) {
  IPLeakFilter filter(&ip_, factory_);
  ip_.links = {MakeLink(2, "eth0"), MakeLink(3, "wlan0")};
  shared_->fail_on = "ip6 daddr";
  EXPECT_FALSE(filter.Refresh(true, false, 7));
  EXPECT_FALSE(filter.IsActive());

  shared_->fail_on.clear();
  ASSERT_TRUE(filter.Refresh(true, false, 7));
  // A failed replacement leaves the active set as it was.
  shared_->fail_on = "output drop";
  EXPECT_FALSE(filter.Refresh(true, false, 7));
  EXPECT_TRUE(filter.IsActive());

  // Only loopback: nothing confined now, but the rules stand for whatever
  // interface comes.
  shared_->fail_on.clear();
  ip_.links = {MakeLink(1, "lo", ARPHRD_LOOPBACK, IFF_LOOPBACK)};
  EXPECT_TRUE(filter.Refresh(true, false, 7));
  EXPECT_NE(Transactions().back().find("output drop\n"), std::string::npos);
}

TEST_F(LeakFilterTest, IpLeakFailuresSayWhatFailedInLinuxTerms) {
  ::testing_support::LogCapture logs(rtc::LS_ERROR);
  IPLeakFilter no_session(&ip_, [] { return std::unique_ptr<platform::NftSession>(); });
  EXPECT_FALSE(no_session.Refresh(true, true, 7));
  // The operation's usual name first, then what failed here (not a code 0).
  EXPECT_TRUE(logs.Contains("IPLeakFilter: FwpmEngineOpen0 failed: no nftables session")) << logs.text();
  IPLeakFilter filter(&ip_, factory_);
  ip_.failures["GetLinks"] = EACCES;
  EXPECT_FALSE(filter.Refresh(true, true, 7));
  EXPECT_TRUE(logs.Contains("IPLeakFilter: GetAdaptersAddresses failed: 13 (reading the links over rtnetlink: "
                            "Permission denied)"))
      << logs.text();
}

TEST_F(LeakFilterTest, IpLeakSweepCountsLeftoverRules) {
  shared_->list_output =
      "table inet kelvaron_ipleak {\n\tchain output {\n\t\toifname \"eth0\" ip daddr 10.0.0.0/8 accept\n"
      "\t\toifname \"eth0\" meta nfproto ipv4 drop\n\t}\n}\n";
  IPLeakFilter filter(&ip_, factory_);
  EXPECT_TRUE(Transactions().empty());
  filter.RemoveLeftovers();
  ASSERT_EQ(Transactions().size(), 2u);
  EXPECT_EQ(Transactions()[0], "list table inet kelvaron_ipleak\n");
  EXPECT_EQ(Transactions()[1], "add table inet kelvaron_ipleak\ndelete table inet kelvaron_ipleak\n");
}

TEST_F(LeakFilterTest, Ipv6BlockIsAnOwnerTableMadeOnceAndDroppedOnce) {
  Ipv6Block block(factory_);
  ASSERT_EQ(Transactions().size(), 1u) << "the sweep of a kernel without owner tables";
  ASSERT_TRUE(block.Set(true));
  ASSERT_TRUE(block.Set(true));
  ASSERT_EQ(Transactions().size(), 2u) << "blocked once";
  const std::string& made = Transactions()[1];
  EXPECT_NE(made.find("add table inet kelvaron_ipv6block { flags owner; }\n"), std::string::npos) << made;
  for (const char* chain : {"output", "forward"}) {
    EXPECT_NE(made.find(std::string("add rule inet kelvaron_ipv6block ") + chain + " reject with icmpv6 type no-route\n"),
              std::string::npos)
        << made;
  }
  EXPECT_TRUE(block.IsBlocked());
  ASSERT_TRUE(block.Set(false));
  ASSERT_TRUE(block.Set(false));
  EXPECT_EQ(Transactions().size(), 3u);
  EXPECT_FALSE(block.IsBlocked());

  shared_->fail_on = "reject";
  EXPECT_FALSE(block.Set(true));
  EXPECT_FALSE(block.IsBlocked());
}

// Real packet filter: a namespace with the tunnel adapter and a physical
// link (veth) to a peer namespace.
class LeakFilterNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    peer_ = std::make_unique<testing::ScopedNetns>("leakpeer", false);
    netns_ = std::make_unique<testing::ScopedNetns>("leak");
    ASSERT_TRUE(peer_->ok() && netns_->ok());
    bool ok = false;
    netns_->Exec({"ip", "link", "add", "kvphys", "type", "veth", "peer", "name", "kvpeer", "netns", peer_->name()},
                 &ok);
    ASSERT_TRUE(ok);
    for (const char* a : {"198.51.100.1/24", "10.99.0.1/24"}) netns_->Exec({"ip", "addr", "add", a, "dev", "kvphys"});
    netns_->Exec({"ip", "link", "set", "kvphys", "up"});
    netns_->Exec({"ip", "link", "set", "lo", "up"});
    for (const char* a : {"198.51.100.2/24", "10.99.0.2/24"}) peer_->Exec({"ip", "addr", "add", a, "dev", "kvpeer"});
    peer_->Exec({"ip", "link", "set", "kvpeer", "up"});
    int error = 0;
    tun_ = platform::OpenTunDevice(platform::TunKind::kTun, "kvleak", &error);
    ASSERT_TRUE(tun_);
    IpHelper& ip = IpHelper::Default();
    ip.SetLinkUp(tun_->index(), true);
    rtc::IPAddress address;
    rtc::IPFromString("10.202.0.2", &address);
    ip.AddAddress({tun_->index(), address, 24});
  }

  // The errno of a datagram send (0: it left), optionally from a marked socket.
  static int Send(const char* to, uint16_t port, bool own) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (own) {
      EXPECT_TRUE(platform::MarkOwnSocket(fd));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, to, &addr.sin_addr);
    int result = sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 1 ? 0 : errno;
    close(fd);
    return result;
  }

  std::string Tables() { return netns_->Exec({"nft", "list", "tables"}); }

  // A guest (a container, a virtual machine) whose traffic the namespace
  // forwards: 203.0.113.2 behind 203.0.113.1, routed back by the peer.
  void AddGuest() {
    guest_ = std::make_unique<testing::ScopedNetns>("leakguest", false);
    ASSERT_TRUE(guest_->ok());
    bool ok = false;
    netns_->Exec({"ip", "link", "add", "kvgw", "type", "veth", "peer", "name", "kvguest", "netns", guest_->name()},
                 &ok);
    ASSERT_TRUE(ok);
    netns_->Exec({"ip", "addr", "add", "203.0.113.1/24", "dev", "kvgw"});
    netns_->Exec({"ip", "link", "set", "kvgw", "up"});
    netns_->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    guest_->Exec({"ip", "addr", "add", "203.0.113.2/24", "dev", "kvguest"});
    guest_->Exec({"ip", "link", "set", "kvguest", "up"});
    guest_->Exec({"ip", "route", "add", "default", "via", "203.0.113.1"});
    peer_->Exec({"ip", "route", "add", "203.0.113.0/24", "via", "198.51.100.1"});
    ASSERT_TRUE(GuestReaches("198.51.100.2")) << "forwarding works without the filter";
  }
  // Whether the guest's ping to |to| is answered.
  bool GuestReaches(const char* to) {
    bool ok = false;
    guest_->Exec({"ping", "-n", "-c", "1", "-W", "1", to}, &ok);
    return ok;
  }

  std::unique_ptr<testing::ScopedNetns> guest_;
  std::unique_ptr<testing::ScopedNetns> peer_;
  std::unique_ptr<testing::ScopedNetns> netns_;
  std::unique_ptr<platform::TunDevice> tun_;
};

TEST_F(LeakFilterNetnsTest, DnsLeakFilterDropsQueriesAroundTheTunnelOnly) {
  DnsLeakFilter filter;
  ASSERT_EQ(filter.Start(static_cast<uint32_t>(tun_->index())), DnsLeakFilter::kStarted);
  EXPECT_EQ(Send("198.51.100.2", 53, false), EPERM) << "a program's query around the tunnel";
  EXPECT_EQ(Send("198.51.100.2", 853, false), EPERM) << "DNS over QUIC around the tunnel";
  EXPECT_EQ(Send("198.51.100.2", 53, true), 0) << "the service's own query";
  EXPECT_EQ(Send("10.202.0.1", 53, false), 0) << "a query through the tunnel";
  EXPECT_EQ(Send("198.51.100.2", 443, false), 0) << "other ports are not this filter's business";
  ASSERT_TRUE(filter.Stop());
  EXPECT_EQ(Send("198.51.100.2", 53, false), 0);
  EXPECT_EQ(Tables().find("kelvaron_dns"), std::string::npos);
}

TEST_F(LeakFilterNetnsTest, IpLeakFilterConfinesThePhysicalLinkToLocalRanges) {
  IPLeakFilter filter;
  ASSERT_TRUE(filter.Refresh(true, false, static_cast<uint32_t>(tun_->index())));
  EXPECT_EQ(Send("198.51.100.2", 443, false), EPERM) << "a public destination on the physical link";
  EXPECT_EQ(Send("10.99.0.2", 443, false), 0) << "a local range";
  EXPECT_EQ(Send("198.51.100.2", 443, true), 0) << "the service's own traffic";
  EXPECT_EQ(Send("10.202.0.1", 443, false), 0) << "the tunnel";
  // A link that appears after the refresh is confined as well.
  bool ok = false;
  netns_->Exec({"ip", "link", "add", "kvlate", "type", "veth", "peer", "name", "kvlatepeer", "netns", peer_->name()},
               &ok);
  ASSERT_TRUE(ok);
  netns_->Exec({"ip", "addr", "add", "203.0.113.1/24", "dev", "kvlate"});
  netns_->Exec({"ip", "link", "set", "kvlate", "up"});
  EXPECT_EQ(Send("203.0.113.2", 443, false), EPERM) << "a public destination on a link that came later";
  EXPECT_EQ(Send("203.0.113.2", 443, true), 0) << "the service's own traffic on it";
  ASSERT_TRUE(filter.Remove());
  EXPECT_EQ(Send("198.51.100.2", 443, false), 0);
}

TEST_F(LeakFilterNetnsTest, IpLeakFilterConfinesForwardedTraffic) {
  AddGuest();
  IPLeakFilter filter;
  ASSERT_TRUE(filter.Refresh(true, true, static_cast<uint32_t>(tun_->index())));
  EXPECT_FALSE(GuestReaches("198.51.100.2")) << "a guest's traffic left by the physical link";
  ASSERT_TRUE(filter.Remove());
  EXPECT_TRUE(GuestReaches("198.51.100.2"));
}

// What the kernel leaves when the process that owns the filters is killed:
// the owner tables go with it, the persistent kill-switch table stays until
// the next start, or the shutdown tool, sweeps it.
class KilledOwnerTest : public LeakFilterNetnsTest {
 protected:
  void KillOwnerOfPersistentFilter() {
    const uint32_t tun_index = static_cast<uint32_t>(tun_->index());
    ASSERT_TRUE(testing_support::SetUpThenKill(
        [tun_index] {
          // The child: a single-threaded copy of this test, in the same namespace.
          DnsLeakFilter* dns = new DnsLeakFilter();
          IPLeakFilter* ip = new IPLeakFilter();
          return dns->Start(tun_index) == DnsLeakFilter::kStarted && ip->Refresh(true, true, tun_index);
        },
        [this] { EXPECT_NE(Tables().find("kelvaron_dns"), std::string::npos); }));
    // The killed run's adapter goes with it: what was routed into it now
    // takes the physical link's default route.
    tun_.reset();
    netns_->Exec({"ip", "route", "add", "default", "via", "10.99.0.2"});

    std::string tables = Tables();
    EXPECT_EQ(tables.find("kelvaron_dns"), std::string::npos) << tables;
    ExpectConfined("after the crash");
  }

  // What the kill switch must hold: no public destination, no DNS even to a
  // local address (the router, the tunnel's resolver that the resolver
  // file still names), while the local range stays usable.
  void ExpectConfined(const std::string& when) {
    EXPECT_EQ(Send("198.51.100.2", 443, false), EPERM) << when;
    EXPECT_EQ(Send("10.99.0.2", 53, false), EPERM) << "DNS to the router " << when;
    EXPECT_EQ(Send("10.202.0.1", 53, false), EPERM) << "DNS to the tunnel's resolver " << when;
    EXPECT_EQ(Send("10.99.0.2", 443, false), 0) << "the local range " << when;
  }
};

TEST_F(KilledOwnerTest, NextStartReplacesThePersistentTableWithoutAGap) {
  KillOwnerOfPersistentFilter();
  IPLeakFilter next_start;
  ExpectConfined("once the next start made its filter");
  ASSERT_TRUE(next_start.Refresh(true, true, 0));
  ExpectConfined("once the next start refreshed the kill switch");
  // Switched off at the next start: the table goes.
  ASSERT_TRUE(next_start.Refresh(false, false, 0));
  EXPECT_EQ(Tables().find("kelvaron_ipleak"), std::string::npos);
  EXPECT_EQ(Send("198.51.100.2", 443, false), 0);
}

TEST_F(KilledOwnerTest, ShutdownSweepRemovesThePersistentTableWithoutTheService) {
  KillOwnerOfPersistentFilter();
  const LeakFilterSweep sweep = SweepLeakFilters();
  EXPECT_EQ(sweep.table_result, 0);
  // In both chains: exempt types, the tunnel adapter, the mark, two DNS
  // drops, two local sets, the drop.
  EXPECT_EQ(sweep.deleted, 16);
  EXPECT_EQ(Tables().find("kelvaron_ipleak"), std::string::npos);
  EXPECT_EQ(Send("198.51.100.2", 443, false), 0);
  // Nothing left: a second run finds nothing and still succeeds.
  const LeakFilterSweep again = SweepLeakFilters();
  EXPECT_EQ(again.deleted, 0);
  EXPECT_EQ(again.table_result, 0);
}

// The sweep deletes every table in its own transaction and reports a
// deletion the packet filter refused.
TEST_F(LeakFilterTest, ShutdownSweepDropsEveryTableAndReportsARefusal) {
  shared_->list_output = "table inet x {\n\tchain output {\n\t\toifname \"eth0\" meta nfproto ipv4 drop\n\t}\n}\n";
  LeakFilterSweep sweep = SweepLeakFilters(factory_);
  EXPECT_EQ(sweep.deleted, 3);
  EXPECT_EQ(sweep.table_result, 0);
  std::vector<std::string> expected;
  for (const char* table : {"kelvaron_ipleak", "kelvaron_dns", "kelvaron_ipv6block"}) {
    expected.push_back(std::string("list table inet ") + table + "\n");
    expected.push_back(std::string("add table inet ") + table + "\ndelete table inet " + table + "\n");
  }
  EXPECT_EQ(Transactions(), expected);

  shared_->fail_on = "delete table inet kelvaron_ipleak";
  sweep = SweepLeakFilters(factory_);
  EXPECT_EQ(sweep.table_result, -1);
  EXPECT_EQ(sweep.deleted, 2) << "the rules of the other two tables";
}

}  // namespace
}  // namespace kelvaron
