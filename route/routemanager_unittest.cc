/*
 * Tests route bookkeeping first against a fake IP helper, then with real datagrams in network
 * namespaces. The fixture plants default routes in the fake and has the gateway table built from
 * them. Its tests compare returned ids and gateways, the fake's call log, and the routes and rules
 * left behind. RouteManager is called without an instance and keeps state between calls, so the
 * fixture resets it around every test. The namespace test judges the routing by where a datagram
 * comes out.
 */
#include "route/routemanager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fake_iphelper.h"
#include "platform/tundevice.h"
#include "tests/support/netns.h"

namespace kelvaron {
namespace {

using platform::IpHelper;

rtc::IPAddress Ip(const char* text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

// A null |via| becomes a nil gateway, meaning on-link. Rows that give no protocol carry the
// service's own tag, so a test must pass another protocol to plant a foreign route.
IpHelper::Route SystemRoute(const char* dst, int prefix, const char* via, int index,
                            uint8_t protocol = IpHelper::kOwnRouteProtocol, uint32_t metric = 0) {
  return {Ip(dst), prefix, via ? Ip(via) : rtc::IPAddress(), index, metric, protocol};
}

class RouteManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteManager::ResetForTesting();
    RouteManager::SetIpHelperForTesting(&fake_);
    // Interface 3 has a default gateway, interface 4 none.
    fake_.routes = {SystemRoute("0.0.0.0", 0, "192.168.1.1", 3, /*boot=*/3),
                    SystemRoute("0.0.0.0", 0, "192.168.1.254", 3, 3),
                    SystemRoute("::", 0, "fe80::1", 3, 3)};
    // Reads the routes planted above, so it comes after both them and the installation of the
    // fake.
    UpdateDefaultRoutes();
    // Drops whatever set-up logged, because the tests compare the log as a whole.
    fake_.TakeLog();
  }
  void TearDown() override {
    // Takes back the pointer to |fake_| before the fixture, and |fake_| with it, is destroyed.
    RouteManager::SetIpHelperForTesting(nullptr);
    RouteManager::ResetForTesting();
  }
  platform::FakeIpHelper fake_;
};

TEST_F(RouteManagerTest, DefaultGatewayIsTheFirstTheSystemLists) {
  // Interface 3 has two IPv4 defaults of equal metric, .1 and .254; the one listed first wins.
  EXPECT_EQ(RouteManager::GetDefaultGateway("3", AF_INET), Ip("192.168.1.1"));
  EXPECT_EQ(RouteManager::GetDefaultGateway("3", AF_INET6), Ip("fe80::1"));
  EXPECT_TRUE(RouteManager::GetDefaultGateway("4", AF_INET).IsNil());

  // A failed rebuild leaves the table empty rather than stale.
  fake_.failures["GetRoutes"] = 1;
  UpdateDefaultRoutes();
  EXPECT_TRUE(RouteManager::GetDefaultGateway("3", AF_INET).IsNil());
}

TEST_F(RouteManagerTest, HostRoutesAreSharedCountedAndIdsNeverReused) {
  const int first = RouteManager::AddHostRoute(Ip("192.168.100.1"), 3);
  EXPECT_EQ(first, 0);
  // The same address and interface give the same id and one more holder. The log below therefore
  // shows a single AddRoute for two calls, through the gateway found for interface 3.
  EXPECT_EQ(RouteManager::AddHostRoute(Ip("192.168.100.1"), 3), first);
  EXPECT_EQ(fake_.TakeLog(), std::vector<std::string>{"AddRoute 192.168.100.1/32 via 192.168.1.1 dev 3 metric 1 "
                                                      "proto 75 table 254"});

  RouteManager::ReleaseRoute(first);
  EXPECT_TRUE(fake_.TakeLog().empty()) << "a holder is left";
  // Two adds need two releases; only this second one reaches the system.
  RouteManager::ReleaseRoute(first);
  EXPECT_EQ(fake_.TakeLog(), std::vector<std::string>{"DeleteRoute 192.168.100.1/32 via 192.168.1.1 dev 3 metric "
                                                      "1 proto 75 table 254"});
  RouteManager::ReleaseRoute(first);  // already gone
  // Taking a reference on a released id does not bring the route back: the log stays empty.
  RouteManager::AddRouteRef(first);
  EXPECT_TRUE(fake_.TakeLog().empty());

  // A new record gets the next id, not the released one; no gateway means on-link.
  EXPECT_EQ(RouteManager::AddHostRoute(Ip("2001:db8::5"), 4), 1);
  EXPECT_EQ(fake_.TakeLog(), std::vector<std::string>{"AddRoute 2001:db8::5/128 dev 4 metric 1 proto 75 table 254"});
  EXPECT_EQ(RouteManager::AddHostRoute(rtc::IPAddress(), 3), -1);
  EXPECT_EQ(RouteManager::AddHostRoute(Ip("10.1.1.1"), 70000), -1) << "index beyond 16 bits";
}

TEST_F(RouteManagerTest, ReleasingNeverDeletesAnotherProgramsRoute) {
  // Another program holds exactly the route the service would make.
  fake_.routes.push_back(SystemRoute("192.168.100.9", 32, "192.168.1.1", 3, /*static=*/4, 1));
  // The planted route matches in destination, gateway, interface and metric, and differs only in
  // its protocol, 4 instead of the service's own.
  const int id = RouteManager::AddHostRoute(Ip("192.168.100.9"), 3);
  ASSERT_GE(id, 0) << "the caller still gets its id";
  RouteManager::ReleaseRoute(id);
  auto log = fake_.TakeLog();
  // rfind with position 0 matches only at the start of the line, so this is a prefix test for a
  // logged deletion.
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("DeleteRoute", 0) == 0;
  }));
  // The fixture's three default routes plus the foreign one.
  EXPECT_EQ(fake_.routes.size(), 4u);

  // A refused creation still makes a record whose release tolerates the gap.
  fake_.failures["AddRoute"] = 13;
  const int refused = RouteManager::AddHostRoute(Ip("192.168.100.10"), 3);
  EXPECT_GE(refused, 0);
  fake_.failures.clear();
  RouteManager::ReleaseRoute(refused);
}

TEST_F(RouteManagerTest, DeleteRoutesForInterfaceTakesOnlyOurDefaultHalves) {
  // Replaces the fixture's routes with eight rows, of which three must go. Each row that stays
  // differs from the doomed ones in one respect: prefix length, interface, family or owner.
  fake_.routes = {
      SystemRoute("0.0.0.0", 0, "10.202.0.1", 7),       // ours: goes
      SystemRoute("0.0.0.0", 1, "10.202.0.1", 7),       // goes
      SystemRoute("128.0.0.0", 1, "10.202.0.1", 7),     // goes
      SystemRoute("10.202.0.0", 24, nullptr, 7),        // subnet: stays
      SystemRoute("192.0.2.1", 32, "10.202.0.1", 7),    // host route: stays
      SystemRoute("0.0.0.0", 0, "10.202.0.1", 8),       // other interface: stays
      SystemRoute("::", 1, nullptr, 7),                 // other family: stays
      SystemRoute("0.0.0.0", 1, "10.202.0.1", 7, 4, 5),  // another program's: stays
  };
  DeleteRoutesForInterface(AF_INET, 7);
  ASSERT_EQ(fake_.routes.size(), 5u);
  for (const auto& route : fake_.routes) {
    const bool ours_default_half = route.index == 7 && route.prefix_length <= 1 &&
                                   route.destination.family() == AF_INET &&
                                   route.protocol == IpHelper::kOwnRouteProtocol;
    EXPECT_FALSE(ours_default_half) << platform::ToString(route);
  }
}

TEST_F(RouteManagerTest, LinkPolicyRoutesAndTheLeftoverSweep) {
  ASSERT_TRUE(RouteManager::AddLinkPolicyRoute(Ip("192.168.1.20"), 3, Ip("192.168.1.1")));
  ASSERT_TRUE(RouteManager::AddLinkPolicyRoute(Ip("192.168.1.21"), 3, Ip("192.168.1.1")));
  // Both addresses sit on interface 3 and share one table. Each call writes the table's default
  // route before the rule, so the table is filled by the time the rule sends traffic to it.
  EXPECT_EQ(fake_.TakeLog(),
            (std::vector<std::string>{
                "AddRoute 0.0.0.0/0 via 192.168.1.1 dev 3 metric 0 proto 75 table 307203",
                "AddRule from 192.168.1.20/32 lookup 307203 pref 10000 proto 75",
                "AddRoute 0.0.0.0/0 via 192.168.1.1 dev 3 metric 0 proto 75 table 307203",
                "AddRule from 192.168.1.21/32 lookup 307203 pref 10000 proto 75"}));
  // The link's table stays while another address still uses it.
  RouteManager::RemoveLinkPolicyRoute(Ip("192.168.1.20"), 3);
  EXPECT_EQ(fake_.rules.size(), 1u);
  // Three system defaults plus one route in the link's table: adding the identical route twice
  // left a single copy.
  EXPECT_EQ(fake_.routes.size(), 4u);

  // The sweep takes what carries our tag and nothing else.
  fake_.rules.push_back({AF_INET, Ip("10.0.0.1"), 32, 100, 200, /*foreign=*/0});
  RouteManager::RemoveLeftoverRoutes();
  ASSERT_EQ(fake_.rules.size(), 1u);
  EXPECT_EQ(fake_.rules[0].protocol, 0);
  EXPECT_EQ(fake_.routes.size(), 3u) << "the system's own default routes stay";
}

// A socket bound to a physical link's address keeps leaving through that
// link although the tunnel's split default routes cover its destination.
TEST(RouteManagerNetnsTest, PolicyRouteKeepsALinkSocketOffTheTunnel) {
  KELVARON_SKIP_WITHOUT_NETNS();
  // The peer namespace is created without being entered. The test itself runs in the client
  // namespace, and work for the peer goes through Exec or Within.
  testing::ScopedNetns peer("routepeer", /*enter=*/false);
  testing::ScopedNetns client("route");
  ASSERT_TRUE(peer.ok() && client.ok());
  bool ok = false;
  client.Exec({"ip", "link", "add", "kvlink", "type", "veth", "peer", "name", "kvpeer", "netns", peer.name()}, &ok);
  ASSERT_TRUE(ok);
  client.Exec({"ip", "addr", "add", "198.51.100.1/24", "dev", "kvlink"});
  client.Exec({"ip", "link", "set", "kvlink", "up"});
  peer.Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "kvpeer"});
  // This address lies outside the link's /24, so reaching it takes a route through a gateway, and
  // the choice of routing table decides where the datagram goes.
  peer.Exec({"ip", "addr", "add", "203.0.113.5/32", "dev", "kvpeer"});
  peer.Exec({"ip", "link", "set", "kvpeer", "up"});
  client.Exec({"ip", "route", "add", "default", "via", "198.51.100.2"});

  int error = 0;
  auto tun = platform::OpenTunDevice(platform::TunKind::kTun, "kvsplit", &error);
  ASSERT_TRUE(tun);
  IpHelper& ip = IpHelper::Default();
  ASSERT_EQ(ip.SetLinkUp(tun->index(), true), 0);
  ASSERT_EQ(ip.AddAddress({tun->index(), Ip("10.202.0.2"), 24}), 0);
  for (const char* half : {"0.0.0.0", "128.0.0.0"})
    ASSERT_EQ(ip.AddRoute({Ip(half), 1, Ip("10.202.0.1"), tun->index(), 1}), 0);

  int receiver = -1;
  // A socket stays in the namespace it was created in, so |receiver| can be read later from the
  // client side.
  peer.Within([&] {
    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4500);
    inet_pton(AF_INET, "203.0.113.5", &addr.sin_addr);
    bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    timeval tv{30, 0};  // a safety net, not a timing check
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  });
  ASSERT_GE(receiver, 0);

  auto send_from_link = [](const char* text) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.1", &local.sin_addr);
    // Binding fixes the source address but not the outgoing interface. Without a rule that looks
    // at the source, the main table still picks the route by destination.
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4500);
    inet_pton(AF_INET, "203.0.113.5", &to.sin_addr);
    sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
  };

  // Without the policy route the datagram is caught by the tunnel.
  send_from_link("caught");
  std::vector<uint8_t> buffer(2048);
  bool seen_in_tunnel = false;
  // The kernel may send packets of its own into the tunnel, so up to 50 waits are allowed and
  // anything that does not match is skipped.
  for (int i = 0; i < 50 && !seen_in_tunnel; ++i) {
    if (tun->Wait(30000) != platform::TunDevice::WaitResult::kReadable) continue;
    ssize_t n = tun->Read(buffer.data(), buffer.size(), &error);
    // 28 bytes are the 20-byte IPv4 header and the 8-byte UDP header; "caught" arrives as a packet
    // of 34 bytes.
    seen_in_tunnel = n > 28 && std::string(buffer.begin() + 28, buffer.begin() + n) == "caught";
  }
  EXPECT_TRUE(seen_in_tunnel);

  // No fake may stand in here: the policy route has to reach the kernel to steer a real datagram.
  RouteManager::SetIpHelperForTesting(nullptr);
  ASSERT_TRUE(RouteManager::AddLinkPolicyRoute(Ip("198.51.100.1"), static_cast<int>(if_nametoindex("kvlink")),
                                               Ip("198.51.100.2")));
  send_from_link("through-the-link");
  char text[64] = {};
  // The first datagram went into the tunnel, so the first one to arrive here must be the second
  // sent. Its 16 characters leave the zeroed buffer terminated.
  ASSERT_GT(recv(receiver, text, sizeof(text), 0), 0);
  EXPECT_STREQ(text, "through-the-link");
  close(receiver);

  RouteManager::RemoveLeftoverRoutes();
  EXPECT_EQ(client.Exec({"ip", "rule", "show", "pref", "10000"}), "");
  // "table all" takes in the link's own table as well as the main one, where the split routes
  // were.
  EXPECT_EQ(client.Exec({"ip", "route", "show", "table", "all", "proto", "75"}), "") << "split routes were ours too";
}

}  // namespace
}  // namespace kelvaron
