#include "packetfiltering/localproxyfilter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/domainindex.h"
#include "packetfiltering/filtertestutil.h"
#include "packetfiltering/localnetworks.h"

namespace kelvaron::packetfiltering {
namespace {

using filtertest::FlowFacts;
using filtertest::Ip;
using filtertest::ParseJson;

constexpr int kFiltered = LocalProxyFilter::kProxyModeFiltered;

class FakeNetworks : public LocalNetworks {
 public:
  bool IsLocalDestination(const rtc::IPAddress& address) override {
    return rtc::TruncateIP(address, 24) == Ip("192.168.1.0");
  }
  void AddCustomMappingRule(const rtc::IPAddress& address, const std::string& isp) override {
    rules.emplace_back(address.ToString(), isp);
  }
  std::vector<std::pair<std::string, std::string>> rules;
};

class LocalProxyFilterTest : public ::testing::Test {
 protected:
  ~LocalProxyFilterTest() override { DnsCache::Instance().Clear(); }
  void Set(const std::string& settings, const std::string& rules = "[]") {
    filter_.SetSettings(ParseJson(settings), ParseJson(rules));
  }
  bool Proxied(PacketInformation facts, int mode = kFiltered) { return filter_.ShouldProxy(facts, mode); }

  FakeNetworks networks_;
  LocalProxyFilter filter_{&networks_};
};

constexpr char kWatchlist[] = R"("watchlist_enabled":true,"domain_watchlist":[
  {"enabled":true,"title":"Video","proxiedDomains":["Example.org"],"excludedDomains":["ads.example.org"],
   "preferredIsps":["Fibre"],"ipCache":{"www.example.org":"198.51.100.20","v6.example.org":"2001:db8::20","bad":"x"}},
  {"enabled":true,"title":"Second","proxiedDomains":["example.org"],"excludedDomains":["ads.example.org"],"preferredIsps":["Cell"]},
  "not an object",
  {"enabled":false,"title":"Games","watchedDomains":["games.example"],"proxiedApplications":["\\game.exe"]}])";

TEST_F(LocalProxyFilterTest, MatchModeAndWatchlistDecisionTable) {
  struct Case {
    const char* mode;
    const char* host;
    bool proxied;
  } cases[] = {
      {"allowlist", "cdn.example.org", true}, {"allowlist", "ads.example.org", false},
      {"allowlist", "example.net", false},    {"denylist", "cdn.example.org", true},
      {"denylist", "ads.example.org", true},  {"denylist", "example.net", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.host);
    Set(std::string(R"({"matchMode":")") + c.mode + "\"," + kWatchlist + "}");
    EXPECT_EQ(Proxied(FlowFacts(6, "203.0.113.5", 443, c.host)), c.proxied);
  }
}

TEST_F(LocalProxyFilterTest, BypassRulesInvertWithTheMatchMode) {
  const std::string rules =
      R"([{"actions":[{"type":"bypass"}],"conditions":[{"type":"domains","value":["bank.example"]}]}])";
  Set(R"({"matchMode":"allowlist"})", rules);
  EXPECT_TRUE(Proxied(FlowFacts(6, "203.0.113.5", 443, "www.bank.example")));
  EXPECT_FALSE(Proxied(FlowFacts(6, "203.0.113.5", 443, "other.example")));
  EXPECT_TRUE(filter_.IsProxiedHost("www.bank.example"));
  EXPECT_FALSE(filter_.IsProxiedHost("other.example"));
  Set(R"({"matchMode":"denylist"})", rules);
  EXPECT_FALSE(Proxied(FlowFacts(6, "203.0.113.5", 443, "www.bank.example")));
  EXPECT_TRUE(Proxied(FlowFacts(6, "203.0.113.5", 443, "other.example")));
  EXPECT_FALSE(filter_.IsProxiedHost("www.bank.example"));
  EXPECT_TRUE(filter_.IsProxiedHost("other.example"));
  EXPECT_FALSE(filter_.IsProxiedHost(""));
  // An unknown word leaves the mode as it was.
  Set(R"({"matchMode":"Allowlist"})", rules);
  EXPECT_FALSE(Proxied(FlowFacts(6, "203.0.113.5", 443, "www.bank.example")));
}

TEST_F(LocalProxyFilterTest, ModesProtocolsAndPrivateDestinations) {
  Set(R"({"matchMode":"denylist","proxy_private_ip":true})");
  EXPECT_TRUE(Proxied(FlowFacts(47, "203.0.113.5", 0), LocalProxyFilter::kProxyModeAll));
  EXPECT_FALSE(Proxied(FlowFacts(47, "203.0.113.5", 0), kFiltered));
  EXPECT_FALSE(Proxied(FlowFacts(47, "203.0.113.5", 0), LocalProxyFilter::kProxyModeCaptive));
  EXPECT_FALSE(Proxied(FlowFacts(6, "203.0.113.5", 443), LocalProxyFilter::kProxyModeOff));

  Set(R"({"matchMode":"allowlist","proxy_private_ip":true})");
  EXPECT_TRUE(Proxied(FlowFacts(6, "192.168.1.20", 80)));
  EXPECT_FALSE(Proxied(FlowFacts(6, "192.168.2.20", 80)));  // private, but on no network
  Set(R"({"matchMode":"allowlist"})");
  EXPECT_FALSE(Proxied(FlowFacts(6, "192.168.1.20", 80)));

  EXPECT_TRUE(LocalProxyFilter::IsWebPort(FlowFacts(17, "203.0.113.5", 53), LocalProxyFilter::kProxyModeCaptive));
  EXPECT_FALSE(LocalProxyFilter::IsWebPort(FlowFacts(17, "203.0.113.5", 53), kFiltered));
  EXPECT_FALSE(LocalProxyFilter::IsWebPort(FlowFacts(6, "203.0.113.5", 8080), LocalProxyFilter::kProxyModeCaptive));
}

TEST_F(LocalProxyFilterTest, SeedsTheCacheAndNamesNamelessFlows) {
  Set(std::string(R"({"matchMode":"allowlist",)") + kWatchlist + "}");
  EXPECT_EQ(DnsCache::Instance().LookupV4(Ip("198.51.100.20")), "www.example.org");
  EXPECT_EQ(DnsCache::Instance().LookupV6(Ip("2001:db8::20")), "v6.example.org");
  EXPECT_EQ(networks_.rules.size(), 2u);  // the two good addresses, provider "Fibre"

  networks_.rules.clear();
  PacketInformation facts = FlowFacts(6, "198.51.100.20", 443);
  EXPECT_TRUE(filter_.ShouldProxy(facts, kFiltered));
  EXPECT_EQ(facts.hostName, "www.example.org");
  // The earlier service decides, with its providers; the indexed domain is
  // remembered for the address.
  EXPECT_EQ(networks_.rules, (std::vector<std::pair<std::string, std::string>>{{"198.51.100.20", "Fibre"}}));
  EXPECT_EQ(DnsCache::Instance().LookupAllV4(Ip("198.51.100.20")),
            (std::vector<std::string>{"www.example.org", "example.org"}));
}

TEST_F(LocalProxyFilterTest, WatchedServicesAreReported) {
  Set(std::string(R"({"matchMode":"allowlist",)") + kWatchlist + "}");
  std::vector<std::string> titles;
  auto note = [&](const std::string& title) { titles.push_back(title); };
  filter_.CheckWatchedDomain(FlowFacts(6, "203.0.113.5", 443, "eu.Games.example"), note);
  filter_.CheckWatchedDomain(FlowFacts(6, "2001:db8::5", 443, "eu.games.example"), note);
  filter_.CheckWatchedApplication("c:\\program files\\game.exe", note);
  filter_.CheckWatchedApplication("c:\\program files\\other.exe", note);
  EXPECT_EQ(titles, (std::vector<std::string>{"Games", "Games"}));
}

TEST(DomainIndexTest, LeastSpecificCoveringDomainWinsAndExclusionsPassOver) {
  DomainIndex index;
  index.Add("cdn.example.org", {0, "cdn.example.org", {}});
  index.Add("example.org", {1, "example.org", {"ads.example.org"}});
  index.Add("example.org", {2, "example.org", {}});
  index.Add(".lead.example", {3, ".lead.example", {}});
  EXPECT_EQ(index.Find("cdn.example.org"), std::make_pair(1, std::string("example.org")));
  EXPECT_EQ(index.Find("x.ads.example.org"), std::make_pair(2, std::string("example.org")));
  EXPECT_EQ(index.Find("lead.example"), std::make_pair(3, std::string(".lead.example")));
  EXPECT_EQ(index.Find("org").first, -1);
  EXPECT_EQ(index.Find("").first, -1);
  EXPECT_EQ(index.Find("example.net").first, -1);
}

}  // namespace
}  // namespace kelvaron::packetfiltering
