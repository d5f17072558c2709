#include "platform/iphelper.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>

#include "platform/tundevice.h"
#include "tests/support/netns.h"

namespace platform {
namespace {

rtc::IPAddress Ip(const char* text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

class IpHelperNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    netns_ = std::make_unique<kelvaron::testing::ScopedNetns>("iphelper");
    ASSERT_TRUE(netns_->ok());
    int error = 0;
    device_ = OpenTunDevice(TunKind::kTun, "kvip0", &error);
    ASSERT_TRUE(device_) << error;
    index_ = device_->index();
    ASSERT_EQ(ip_.SetLinkUp(index_, true), 0);
  }

  bool HasRoute(const IpHelper::Route& wanted) {
    std::vector<IpHelper::Route> routes;
    EXPECT_EQ(ip_.GetRoutes(wanted.destination.family(), &routes), 0);
    return std::any_of(routes.begin(), routes.end(), [&](const IpHelper::Route& r) {
      return r.destination == wanted.destination && r.prefix_length == wanted.prefix_length &&
             r.index == wanted.index && r.protocol == wanted.protocol && r.table == wanted.table;
    });
  }

  std::unique_ptr<kelvaron::testing::ScopedNetns> netns_;
  std::unique_ptr<TunDevice> device_;
  int index_ = 0;
  IpHelper& ip_ = IpHelper::Default();
};

TEST_F(IpHelperNetnsTest, LinksReportKindMtuAndState) {
  ASSERT_EQ(ip_.SetMtu(index_, 1280), 0);
  std::vector<IpHelper::Link> links;
  ASSERT_EQ(ip_.GetLinks(&links), 0);
  auto it = std::find_if(links.begin(), links.end(), [&](const IpHelper::Link& l) { return l.index == index_; });
  ASSERT_NE(it, links.end());
  EXPECT_EQ(it->name, "kvip0");
  EXPECT_EQ(it->kind, "tun");
  EXPECT_EQ(it->mtu, 1280);
  EXPECT_TRUE(it->flags & IFF_UP);
}

TEST_F(IpHelperNetnsTest, AddressesAddListAndTolerateRepeats) {
  const IpHelper::Address v4{index_, Ip("10.202.0.2"), 24};
  const IpHelper::Address v6{index_, Ip("fd0c:e2b6:32b:eda4:1234:abcd:6789:2"), 64};
  ASSERT_EQ(ip_.AddAddress(v4), 0);
  ASSERT_EQ(ip_.AddAddress(v6), 0);
  EXPECT_EQ(ip_.AddAddress(v4), IpHelper::kErrorObjectAlreadyExists);

  std::vector<IpHelper::Address> found;
  ASSERT_EQ(ip_.GetAddresses(AF_UNSPEC, &found), 0);
  auto has = [&](const IpHelper::Address& a) {
    return std::any_of(found.begin(), found.end(), [&](const IpHelper::Address& x) {
      return x.index == a.index && x.address == a.address && x.prefix_length == a.prefix_length;
    });
  };
  EXPECT_TRUE(has(v4));
  EXPECT_TRUE(has(v6));

  ASSERT_EQ(ip_.DeleteAddress(v4), 0);
  EXPECT_EQ(ip_.DeleteAddress(v4), IpHelper::kErrorNotFound);
}

TEST_F(IpHelperNetnsTest, RoutesCarryOurTagAndForeignRoutesCannotBeDeleted) {
  ASSERT_EQ(ip_.AddAddress({index_, Ip("10.202.0.2"), 24}), 0);
  IpHelper::Route half{Ip("0.0.0.0"), 1, Ip("10.202.0.1"), index_, 1};
  ASSERT_EQ(ip_.AddRoute(half), 0);
  EXPECT_TRUE(HasRoute(half));
  EXPECT_EQ(ip_.AddRoute(half), IpHelper::kErrorObjectAlreadyExists);

  // A route of another program (another protocol tag) survives our delete.
  IpHelper::Route foreign{Ip("198.51.100.7"), 32, Ip("10.202.0.1"), index_, 1, /*protocol=*/4};
  ASSERT_EQ(ip_.AddRoute(foreign), 0);
  IpHelper::Route ours_by_mistake = foreign;
  ours_by_mistake.protocol = IpHelper::kOwnRouteProtocol;
  EXPECT_EQ(ip_.DeleteRoute(ours_by_mistake), IpHelper::kErrorNotFound);
  EXPECT_TRUE(HasRoute(foreign));

  ASSERT_EQ(ip_.DeleteRoute(half), 0);
  EXPECT_FALSE(HasRoute(half));
  EXPECT_EQ(ip_.DeleteRoute(half), IpHelper::kErrorNotFound);

  // IPv6 on-link and a table of its own.
  ASSERT_EQ(ip_.AddAddress({index_, Ip("fd00::2"), 64}), 0);
  IpHelper::Route v6{Ip("8000::"), 1, rtc::IPAddress(), index_, 1, IpHelper::kOwnRouteProtocol, 0x4B123};
  ASSERT_EQ(ip_.AddRoute(v6), 0);
  EXPECT_TRUE(HasRoute(v6));
  EXPECT_EQ(ip_.DeleteRoute(v6), 0);
}

TEST_F(IpHelperNetnsTest, RulesAddListAndDelete) {
  IpHelper::Rule rule{AF_INET, Ip("192.0.2.10"), 32, 0x4B000 + 3, 10000};
  ASSERT_EQ(ip_.AddRule(rule), 0);
  EXPECT_EQ(ip_.AddRule(rule), IpHelper::kErrorObjectAlreadyExists);
  std::vector<IpHelper::Rule> rules;
  ASSERT_EQ(ip_.GetRules(AF_INET, &rules), 0);
  auto found = std::find_if(rules.begin(), rules.end(), [&](const IpHelper::Rule& r) {
    return r.priority == 10000 && r.table == rule.table;
  });
  ASSERT_NE(found, rules.end());
  EXPECT_EQ(found->source, rule.source);
  EXPECT_EQ(found->source_prefix, 32);
  EXPECT_EQ(found->protocol, IpHelper::kOwnRouteProtocol);
  ASSERT_EQ(ip_.DeleteRule(rule), 0);
  EXPECT_EQ(ip_.DeleteRule(rule), IpHelper::kErrorNotFound);
}

TEST_F(IpHelperNetnsTest, PermanentNeighbourOnALayerTwoAdapter) {
  int error = 0;
  auto tap = OpenTunDevice(TunKind::kTap, "kvnb0", &error);
  ASSERT_TRUE(tap);
  ASSERT_EQ(ip_.SetLinkUp(tap->index(), true), 0);
  ASSERT_EQ(ip_.AddNeighbor(tap->index(), Ip("fd00::1"), {0x02, 0, 0x5e, 0, 0, 1}), 0);
  EXPECT_NE(netns_->Exec({"ip", "-6", "neigh", "show", "dev", "kvnb0"}).find("PERMANENT"), std::string::npos);
}

}  // namespace
}  // namespace platform
