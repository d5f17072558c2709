// The adapter manager against the real kernel, in namespaces made per test.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "route/routemanager.h"
#include "rtc/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tun/tunmanager.h"

namespace kelvaron {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TunManagerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    peer_ = std::make_unique<testing::ScopedNetns>("adapterpeer", false);
    netns_ = std::make_unique<testing::ScopedNetns>("adapter");
    ASSERT_TRUE(peer_->ok() && netns_->ok());
    // A physical link for the leak filter and the routes outside the tunnel.
    bool ok = false;
    netns_->Exec({"ip", "link", "add", "kvphys", "type", "veth", "peer", "name", "kvpeer", "netns", peer_->name()},
                 &ok);
    ASSERT_TRUE(ok);
    netns_->Exec({"ip", "addr", "add", "198.51.100.1/24", "dev", "kvphys"});
    netns_->Exec({"ip", "link", "set", "kvphys", "up"});
    netns_->Exec({"ip", "route", "add", "default", "via", "198.51.100.2"});
    char dir[] = "/tmp/kvadapterXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    resolv_conf_ = dir_ + "/resolv.conf";
    std::ofstream(resolv_conf_) << "nameserver 192.0.2.53\n";
  }

  void TearDown() override {
    if (!dir_.empty()) {
      unlink(resolv_conf_.c_str());
      unlink((resolv_conf_ + ".kelvaron-saved").c_str());
      rmdir(dir_.c_str());
    }
  }

  std::unique_ptr<TunManager> MakeManager() {
    resolver_ = platform::Resolver::CreateResolvConf(resolv_conf_);
    TunManager::Platform platform;
    platform.settings = [this] { return settings_; };
    platform.resolver = resolver_.get();
    return std::make_unique<TunManager>(std::move(platform));
  }

  // Initialised, with the tunnel's IPv6 address, located and attached.
  static bool AttachWithIpv6(TunManager* manager, rtc::Thread* main) {
    manager->Initialize(main);
    manager->SetIPv6Address("fd0c:e2b6:032b:eda4:1234:abcd:6789:0002/64");
    return manager->LocateTun() == 0 && manager->AttachToTun() == 0;
  }

  std::string Exec(std::vector<std::string> argv) { return netns_->Exec(std::move(argv)); }
  bool HasLink(const std::string& name) {
    return Exec({"ip", "-o", "link", "show"}).find(" " + name + ":") != std::string::npos;
  }
  // Nothing of the service left: no device, route, rule or filter table,
  // and the host's resolver file back.
  void ExpectNothingLeft() {
    EXPECT_FALSE(HasLink("kelvaron"));
    EXPECT_EQ(Exec({"ip", "route", "show", "table", "all", "proto", "75"}), "");
    EXPECT_EQ(Exec({"ip", "-6", "route", "show", "table", "all", "proto", "75"}), "");
    EXPECT_EQ(Exec({"ip", "rule", "show", "pref", "10000"}), "");
    EXPECT_EQ(Exec({"nft", "list", "tables"}), "");
    EXPECT_EQ(ReadFile(resolv_conf_), "nameserver 192.0.2.53\n");
  }

  AdapterSettings settings_;
  std::unique_ptr<testing::ScopedNetns> peer_;
  std::unique_ptr<testing::ScopedNetns> netns_;
  std::string dir_;
  std::string resolv_conf_;
  std::unique_ptr<platform::Resolver> resolver_;
};

TEST_F(TunManagerNetnsTest, AdapterComesUpWithItsAddressesMtuRoutesAndFiltersAndGoesWithoutTrace) {
  settings_.defaultRoute = true;
  settings_.dnsLeak = true;
  settings_.ipLeak = true;
  {
    rtc::AutoThread main;
    auto manager = MakeManager();
    ASSERT_TRUE(AttachWithIpv6(manager.get(), main.thread()));
    manager->AdjustMtu(1400);

    const std::string link = Exec({"ip", "-o", "link", "show", "kelvaron"});
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_NE(Exec({"ip", "-o", "addr", "show", "dev", "kelvaron"}).find("inet 10.202.0.2/24"), std::string::npos);
    const std::string routes = Exec({"ip", "route", "show", "proto", "75"});
    for (const char* route : {"0.0.0.0/1 via 10.202.0.1 dev kelvaron", "128.0.0.0/1 via 10.202.0.1 dev kelvaron",
                              "default via 10.202.0.1 dev kelvaron"})
      EXPECT_NE(routes.find(route), std::string::npos) << route << " in\n" << routes;
    const std::string routes6 = Exec({"ip", "-6", "route", "show", "proto", "75"});
    EXPECT_NE(routes6.find("::/1 dev kelvaron"), std::string::npos) << routes6;
    EXPECT_NE(routes6.find("8000::/1 dev kelvaron"), std::string::npos) << routes6;
    const std::string tables = Exec({"nft", "list", "tables"});
    EXPECT_NE(tables.find("kelvaron_dns"), std::string::npos);
    EXPECT_NE(tables.find("kelvaron_ipleak"), std::string::npos);
    EXPECT_NE(ReadFile(resolv_conf_).find("nameserver 10.202.0.1"), std::string::npos);

    manager->Close();
    EXPECT_EQ(Exec({"nft", "list", "tables"}), "") << "without the kill switch the filters follow the adapter";
  }
  ExpectNothingLeft();
}

// Below an MTU of 1280 the kernel takes IPv6 off the adapter: IPv6 must not
// then leave by the physical link, and comes back with a larger MTU. (The
// IP leak filter is off here: this is the routes' own guard.)
class TunManagerIpv6NetnsTest : public TunManagerNetnsTest {
 protected:
  void SetUp() override {
    TunManagerNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_.defaultRoute = true;
    netns_->Exec({"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "kvphys", "nodad"});
    netns_->Exec({"ip", "-6", "route", "add", "default", "via", "2001:db8:1::2"});
    peer_->Exec({"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "kvpeer", "nodad"});
  }

  // The errno of an IPv6 datagram to a public address (0: it left).
  static int send6() {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    inet_pton(AF_INET6, "2001:db8:77::1", &to.sin6_addr);
    const int result = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 1 ? 0 : errno;
    close(fd);
    return result;
  }
};

TEST_F(TunManagerIpv6NetnsTest, Ipv6StaysOffThePhysicalLinkWhileTheMtuIsTooSmall) {
  {
    rtc::AutoThread main;
    auto manager = MakeManager();
    ASSERT_TRUE(AttachWithIpv6(manager.get(), main.thread()));
    EXPECT_NE(Exec({"ip", "-6", "route", "show", "proto", "75"}).find("::/1 dev kelvaron"), std::string::npos);

    manager->AdjustMtu(1200);
    EXPECT_EQ(Exec({"ip", "-6", "-o", "addr", "show", "dev", "kelvaron"}), "") << "the kernel's doing";
    EXPECT_NE(send6(), 0) << "IPv6 must not leave by the physical link";

    manager->AdjustMtu(1400);
    EXPECT_NE(Exec({"ip", "-6", "-o", "addr", "show", "dev", "kelvaron"}).find("fd0c:e2b6:32b:eda4:1234:abcd:6789:2/64"),
              std::string::npos);
    const std::string restored = Exec({"ip", "-6", "route", "show", "proto", "75"});
    EXPECT_EQ(send6(), 0) << "into the adapter again";
    EXPECT_NE(restored.find("::/1 dev kelvaron"), std::string::npos) << restored;
    EXPECT_NE(restored.find("8000::/1 dev kelvaron"), std::string::npos) << restored;

    manager->AdjustMtu(1200);
    manager->AdjustMtu(1100);
    EXPECT_NE(send6(), 0);
    manager->Close();
    EXPECT_EQ(send6(), 0) << "closed, the host's own IPv6 routes serve again";
  }
  ExpectNothingLeft();
}

// Killed while IPv6 is held back, without the kill switch: the block goes
// with the process, IPv6 is not left dead until the next start.
TEST_F(TunManagerIpv6NetnsTest, KilledWhileTheMtuIsTooSmallLeavesIpv6Working) {
  ASSERT_TRUE(testing_support::SetUpThenKill(
      [&] {
        rtc::AutoThread main;
        auto manager = MakeManager().release();  // never destroyed: the kill ends it
        if (!AttachWithIpv6(manager, main.thread())) return false;
        manager->AdjustMtu(1200);
        return true;
      },
      [&] { EXPECT_NE(send6(), 0) << "held back while the service runs"; }));
  EXPECT_FALSE(HasLink("kelvaron"));
  EXPECT_EQ(send6(), 0) << "IPv6 by the physical link once the service is gone";
}

// The service killed outright: what the kernel ties to the process goes with
// it, the rest is removed at the next start.
TEST_F(TunManagerNetnsTest, KilledServiceLeavesNothingAfterTheNextStart) {
  settings_.defaultRoute = true;
  settings_.dnsLeak = true;
  settings_.killSwitch = true;
  const int physical = static_cast<int>(if_nametoindex("kvphys"));
  rtc::IPAddress link_address, host;
  rtc::IPFromString("198.51.100.1", &link_address);
  rtc::IPFromString("198.51.100.77", &host);
  // Forked before this process has threads; the child makes its own.
  ASSERT_TRUE(testing_support::SetUpThenKill(
      [&] {
        rtc::AutoThread main;
        auto manager = MakeManager().release();  // never destroyed: the kill ends it
        manager->Initialize(main.thread());
        UpdateDefaultRoutes();
        return manager->LocateTun() == 0 && manager->AttachToTun() == 0 &&
               RouteManager::AddHostRoute(host, physical) >= 0 &&
               RouteManager::AddLinkPolicyRoute(link_address, physical, rtc::IPAddress());
      },
      [&] { EXPECT_TRUE(HasLink("kelvaron")); }));

  // Gone with the process: the adapter (and its routes) and the owned table.
  EXPECT_FALSE(HasLink("kelvaron"));
  std::string tables = Exec({"nft", "list", "tables"});
  EXPECT_EQ(tables.find("kelvaron_dns"), std::string::npos) << tables;
  // Left for the next start: the kill switch, the routes outside the tunnel,
  // the policy rule and the resolver file.
  EXPECT_NE(tables.find("kelvaron_ipleak"), std::string::npos) << tables;
  EXPECT_NE(Exec({"ip", "route", "show", "proto", "75"}).find("198.51.100.77"), std::string::npos);
  EXPECT_NE(Exec({"ip", "rule", "show", "pref", "10000"}), "");
  EXPECT_NE(ReadFile(resolv_conf_).find("10.202.0.1"), std::string::npos);

  // The next start.
  {
    rtc::AutoThread main;
    auto manager = MakeManager();
  }
  ExpectNothingLeft();
}

}  // namespace
}  // namespace kelvaron
