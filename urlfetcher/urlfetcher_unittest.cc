/*
 * Checks the fetcher's option handling, error mapping, tier planning and address pinning, then the
 * DNS-over-HTTPS answer parser, the cache that keeps its answers, and the filter for address
 * ranges. Most cases are rows of a table run through one call, with the row's input streamed into
 * the failure message. The cache is one object for the whole process, reached through
 * DohCache::Get(), so its tests clear it before the first store and again at the end; otherwise
 * answers would leak from one test into another. Expiry is counted in milliseconds while the TTL
 * in an answer is in seconds.
 */
#include "urlfetcher/urlfetcher.h"

#include <gtest/gtest.h>

#include "base/timeutils.h"
#include "rtc/fake_clock.h"
#include "tests/support/logcapture.h"
#include "urlfetcher/dohcache.h"

namespace kelvaron {
namespace {

TEST(URLFetcherOptionsTest, NewFetcherDefaultsAndClamps) {
  URLFetcher fetcher;
  // A fetcher that has not run already reads as failed: its curl result is 2 rather than curl's
  // success code 0, so a caller asking too early does not see a success.
  EXPECT_EQ(fetcher.GetCurlResult(), 2);
  EXPECT_EQ(fetcher.GetError(), URLFetcher::ERR_OTHER);
  EXPECT_EQ(fetcher.GetHttpStatus(), 0);
  EXPECT_FALSE(fetcher.Succeeded());
  EXPECT_EQ(fetcher.name(), "Request");
  EXPECT_EQ(fetcher.GetTimeout(), 20);
  EXPECT_EQ(fetcher.GetTierDelayMs(), 1000);
  EXPECT_EQ(fetcher.GetTierStep(), 2);
  EXPECT_EQ(fetcher.GetSendMode(), URLFetcher::SEND_TIERED);

  // Out-of-range settings are pulled to the nearest allowed value, not refused: a step of 0
  // becomes 1, a delay of -5 becomes 0 and a timeout of -1 becomes 0.
  fetcher.SetTierStep(0);
  fetcher.SetTierDelayMs(-5);
  fetcher.SetTimeout(-1);
  EXPECT_EQ(fetcher.GetTierStep(), 1);
  EXPECT_EQ(fetcher.GetTierDelayMs(), 0);
  EXPECT_EQ(fetcher.GetTimeout(), 0);

  fetcher.AddUrl("https://a/");
  fetcher.AddUrls({"https://b/", "https://c/"});
  EXPECT_EQ(fetcher.urls(), (std::vector<std::string>{"https://a/", "https://b/", "https://c/"}));

  // The sequential mode is set first so that the change to SEND_ALL_AT_ONCE can come from
  // EnableMultiResult alone: asking for several results overrides the mode chosen earlier.
  fetcher.SetSendMode(URLFetcher::SEND_SEQUENTIAL);
  fetcher.EnableMultiResult(5);
  EXPECT_EQ(fetcher.GetSendMode(), URLFetcher::SEND_ALL_AT_ONCE);
  EXPECT_TRUE(fetcher.IsMultiResult());
  EXPECT_EQ(fetcher.GetLingerSeconds(), 5);

  // An empty URL list returns at once: no attempt, no time recorded.
  URLFetcher empty;
  int attempts = 0;
  // sigslot connects only to objects derived from has_slots. A local struct cannot use the test's
  // local variables, so the count is reached through a pointer, which has to be set before Start()
  // can emit.
  struct Counter : sigslot::has_slots<sigslot::multi_threaded_global> {
    int* count;
    void On(URLRequest*) { ++*count; }
  } counter;
  counter.count = &attempts;
  empty.SignalAttemptDone.connect(&counter, &Counter::On);
  empty.Start();
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(empty.GetElapsedMs(), 0);
}

TEST(URLFetcherOptionsTest, ErrorNamesAndCurlResults) {
  // Curl code 0 maps to ERR_OTHER, not ERR_NONE: the mapping is for failures and does not report
  // success. Code 8 stands for the codes without an error of their own.
  const struct {
    int curl;
    URLFetcher::Error error;
  } kCases[] = {{5, URLFetcher::ERR_PROXY_RESOLVE}, {6, URLFetcher::ERR_HOST_RESOLVE},
                {7, URLFetcher::ERR_NOT_CONNECT},   {9, URLFetcher::ERR_ACCESS_DENIED},
                {28, URLFetcher::ERR_TIMED_OUT},    {35, URLFetcher::ERR_SSL_CONNECT},
                {58, URLFetcher::ERR_SSL_CERT},     {60, URLFetcher::ERR_SSL_CACERT},
                {77, URLFetcher::ERR_SSL_CACERT_BADFILE}, {0, URLFetcher::ERR_OTHER},
                {8, URLFetcher::ERR_OTHER}};
  for (const auto& c : kCases) EXPECT_EQ(URLFetcher::MapCurlResult(c.curl), c.error) << c.curl;
  EXPECT_EQ(URLFetcher::ErrorToString(10), "ERR_HTTP_ERROR");
  EXPECT_EQ(URLFetcher::ErrorToString(0), "ERR_NONE");
  EXPECT_EQ(URLFetcher::ErrorToString(11), "ERR_OTHER");
  EXPECT_EQ(URLFetcher::ErrorToString(-1), "ERR_OTHER");
}

// With default_first the ids fill tiers from 1 on, step at a time, and none gets tier 0. Without
// it the first id has tier 0 to itself and the rest are grouped from tier 1: for step 2, A is 0, B
// and C are 1, D is 2.
TEST(URLFetcherTiersTest, PlanTiers) {
  const std::vector<std::string> ids = {"A", "B", "C", "D"};
  const struct {
    bool default_first;
    int step;
    std::map<std::string, int> plan;
  } kCases[] = {
      {true, 2, {{"A", 1}, {"B", 1}, {"C", 2}, {"D", 2}}},
      {false, 2, {{"A", 0}, {"B", 1}, {"C", 1}, {"D", 2}}},
      {false, 0, {{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}}},  // step below 1 counts as 1
      {true, 3, {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 2}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(URLFetcher::PlanTiers(ids, c.default_first, c.step), c.plan);
  // Two networks with one id share the later one's tier.
  EXPECT_EQ(URLFetcher::PlanTiers({"A", "B", "C", "A"}, false, 1).at("A"), 3);
}

TEST(URLFetcherKnownAddressesTest, ListsAndPinEntries) {
  URLFetcher fetcher;
  fetcher.SetKnownAddresses("api.test", 0, "10.0.0.1", false);  // port 0: nothing changes
  EXPECT_TRUE(fetcher.allow_dns());
  EXPECT_EQ(fetcher.KnownV4("api.test", 0), "");

  // One text may mix both families: it is split into the IPv4 and IPv6 lists, and "word" lands in
  // neither. Passing false with a usable port also turns DNS off.
  fetcher.SetKnownAddresses("api.test", 443, "10.0.0.1,2001:db8::1,word", false);
  EXPECT_FALSE(fetcher.allow_dns());
  fetcher.SetKnownAddressesFromList("api.test", 443, Json::Value("10.0.0.7"), 0, false);  // not an array
  Json::Value list(Json::arrayValue);
  list.append("10.0.0.9");
  list.append("10.0.0.2");
  fetcher.SetKnownAddressesFromList("api.test", 443, list, 1, false);
  fetcher.SetKnownAddressesFromList("api.test", 443, list, 2, false);  // out of range
  EXPECT_EQ(fetcher.KnownV4("api.test", 443), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(fetcher.KnownV6("api.test", 443), "2001:db8::1");

  // The pin entries need the current URL's host and port: a run sets them.
  fetcher.AddUrl("https://api.test/x");
  fetcher.SetRequestNetworks({}, false);
  fetcher.Start();

  RequestNetwork v4;
  v4.address = "192.168.1.5";
  RequestNetwork v6;
  v6.address = "2001:db8::5";
  RequestNetwork v6_only = v6;
  v6_only.ipv6_only = true;
  RequestNetwork bad;
  bad.address = "not an address";
  // An IPv4 network gets the IPv4 addresses alone, an IPv6 one gets both families unless it is
  // ipv6_only, and no network at all gets both. For an address that does not parse the two calls
  // differ: the entry still carries the IPv4 list, yet HasKnownAddresses says false.
  const struct {
    const RequestNetwork* network;
    std::string entry;
    bool known;
  } kCases[] = {
      {nullptr, "+api.test:443:10.0.0.1,10.0.0.2,2001:db8::1", true},
      {&v4, "+api.test:443:10.0.0.1,10.0.0.2", true},
      {&v6, "+api.test:443:10.0.0.1,10.0.0.2,2001:db8::1", true},
      {&v6_only, "+api.test:443:2001:db8::1", true},
      {&bad, "+api.test:443:10.0.0.1,10.0.0.2", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(fetcher.KnownAddressResolveEntry(c.network), c.entry);
    EXPECT_EQ(fetcher.HasKnownAddresses(c.network), c.known);
  }
}

// The expiry is now plus the TTL in milliseconds: 1000 + 60 * 1000 = 61000. An empty address means
// nothing usable was found, and the expiry is then not compared. A null logged text means that no
// "DoH parse failed" line may appear, which holds even for bodies that are not a JSON object.
TEST(DohCacheTest, ParsesTheFirstRecordOfTheAskedType) {
  testing_support::LogCapture log;
  const int64_t now = 1000;
  const struct {
    const char* body;
    int type;
    std::string address;
    int64_t expiry;
    const char* logged;
  } kCases[] = {
      {R"({"Answer":[{"type":5,"TTL":60,"data":"alias."},{"type":1,"TTL":60,"data":"1.2.3.4"}]})", 1, "1.2.3.4",
       61000, nullptr},
      {R"({"Answer":[{"type":28,"TTL":5,"data":"2001:db8::1"}]})", 28, "2001:db8::1", 6000, nullptr},
      {R"({"Answer":[{"type":1,"TTL":"60","data":"1.2.3.4"}]})", 1, "", 0, "formatted differently"},
      {R"({"Answer":[{"type":1,"TTL":-1,"data":"1.2.3.4"}]})", 1, "", 0, "formatted differently"},
      {R"({"Status":3})", 1, "", 0, "no Answer field"},
      {R"({"Answer":[]})", 1, "", 0, "no Answer field"},
      {R"(["not an object"])", 1, "", 0, nullptr},
      {"garbage", 1, "", 0, nullptr},
      // The answer is pinned as the host's address: names, address texts of
      // the other family and junk are refused, and a later good record wins.
      {R"({"Answer":[{"type":1,"TTL":60,"data":"evil.example."}]})", 1, "", 0, "formatted differently"},
      {R"({"Answer":[{"type":1,"TTL":60,"data":"2001:db8::1"}]})", 1, "", 0, "formatted differently"},
      {R"({"Answer":[{"type":28,"TTL":60,"data":"10.0.0.1"}]})", 28, "", 0, "formatted differently"},
      {R"({"Answer":[{"type":1,"TTL":60,"data":"1.2.3.4:80"}]})", 1, "", 0, "formatted differently"},
      {R"({"Answer":[{"type":1,"TTL":60,"data":""},{"type":1,"TTL":7,"data":"5.6.7.8"}]})", 1, "5.6.7.8", 8000,
       nullptr},
  };
  for (const auto& c : kCases) {
    // Without this, a message logged by an earlier row would satisfy or break the check of a later
    // one.
    log.Clear();
    DohEntry entry = ParseDohAnswer(c.body, c.type, now);
    EXPECT_EQ(entry.address, c.address) << c.body;
    if (!c.address.empty()) { EXPECT_EQ(entry.expiry, c.expiry) << c.body; }
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.body;
    } else {
      EXPECT_FALSE(log.Contains("DoH parse failed")) << c.body;
    }
  }
}

// Builds a body with a single record, TTL in seconds. The address is pasted in unescaped, so it
// must hold no quote or backslash.
std::string Answer(int type, int ttl, const std::string& address) {
  return R"({"Answer":[{"type":)" + std::to_string(type) + R"(,"TTL":)" + std::to_string(ttl) + R"(,"data":")" +
         address + R"("}]})";
}

TEST(DohCacheTest, StoresLooksUpAndTrimsByExpiry) {
  DohCache& cache = DohCache::Get();
  cache.Clear();
  EXPECT_TRUE(cache.NeedsQuery("a.test", 1));
  cache.Store(Answer(1, 300, "10.0.0.1"), "a.test", 1);
  EXPECT_FALSE(cache.NeedsQuery("a.test", 1));
  EXPECT_TRUE(cache.NeedsQuery("a.test", 28));
  EXPECT_EQ(cache.Lookup("a.test", 1), "10.0.0.1");
  cache.Store(Answer(1, 300, "10.0.0.1"), "a.test", 7);  // unknown record type: nothing
  EXPECT_EQ(cache.Lookup("a.test", 7), "");

  // 101 answers; the next store drops the earliest-expiring one first.
  cache.Clear();
  cache.Store(Answer(1, 10, "10.0.0.1"), "first.test", 1);
  // The last of these stores finds 100 answers and drops none, giving 101. The store after it
  // finds 101, drops "first.test" with its 10 second TTL, then adds its own, so the size stays at
  // 101.
  for (int i = 0; i < 100; ++i) cache.Store(Answer(1, 1000 + i, "10.1.0.1"), "h" + std::to_string(i) + ".test", 1);
  EXPECT_EQ(cache.size(), 101u);
  cache.Store(Answer(1, 5000, "10.2.0.1"), "next.test", 1);
  EXPECT_EQ(cache.Lookup("first.test", 1), "");
  EXPECT_EQ(cache.Lookup("next.test", 1), "10.2.0.1");
  EXPECT_EQ(cache.size(), 101u);
  cache.Clear();
}

TEST(DohCacheTest, TrimKeepsTheNewerAnswerOfAReplacedHost) {
  DohCache& cache = DohCache::Get();
  cache.Clear();
  // "renewed.test" is answered twice: its first answer expires earliest and
  // stays in the order of expiry after being replaced.
  cache.Store(Answer(1, 1, "10.0.0.1"), "renewed.test", 1);
  for (int i = 0; i < 99; ++i) cache.Store(Answer(1, 1000 + i, "10.1.0.1"), "h" + std::to_string(i) + ".test", 1);
  // This replaces an answer, so the cache still holds 100 hosts. "late.test" makes it 101, and
  // "later.test" is the store that trims. The earliest expiry in the order is then the replaced
  // one of "renewed.test", and dropping it must not take the newer answer along.
  cache.Store(Answer(1, 9000, "10.0.0.2"), "renewed.test", 1);
  cache.Store(Answer(1, 9000, "10.3.0.1"), "late.test", 1);
  cache.Store(Answer(1, 9000, "10.4.0.1"), "later.test", 1);
  EXPECT_EQ(cache.Lookup("renewed.test", 1), "10.0.0.2");
  EXPECT_FALSE(cache.NeedsQuery("renewed.test", 1));
  cache.Clear();
}

TEST(DohCacheTest, ExpiryFollowsTheMonotonicClockAcrossThirtyTwoBits) {
  DohCache& cache = DohCache::Get();
  cache.Clear();
  rtc::ScopedFakeClock clock;
  // Just before 2^32 ms: a 32-bit expiry would wrap to a small number here
  // and stay "fresh" for the next 49.7 days.
  clock.SetTime((int64_t{1} << 32) - 1000);
  // The expiry is 2^32 - 1000 + 300000, or 2^32 + 299000. After 299 seconds the clock is one
  // second short of it, and two seconds later one second past it.
  cache.Store(Answer(1, 300, "10.0.0.1"), "wrap.test", 1);
  EXPECT_FALSE(cache.NeedsQuery("wrap.test", 1));
  clock.AdvanceTime(int64_t{299} * 1000);
  EXPECT_FALSE(cache.NeedsQuery("wrap.test", 1));
  clock.AdvanceTime(int64_t{2} * 1000);
  EXPECT_TRUE(cache.NeedsQuery("wrap.test", 1));
  // The stale address is still there for a caller that has nothing better.
  EXPECT_EQ(cache.Lookup("wrap.test", 1), "10.0.0.1");

  // An answer that is no address is neither stored nor pinned.
  cache.Store(Answer(1, 300, "attacker.example."), "alias.test", 1);
  EXPECT_TRUE(cache.NeedsQuery("alias.test", 1));
  EXPECT_EQ(cache.Lookup("alias.test", 1), "");
  cache.Clear();
}

TEST(IpBankTest, KeepsIpv4RangesOnly) {
  testing_support::LogCapture log;
  // The first range is kept as written, though its address has bits set beyond the /8. A prefix
  // over 32, a prefix that is no number and a plain word are dropped; the IPv6 range is dropped
  // too, with a single log line.
  IpBank bank({"104.16.0.0/8", "104.16.0.0/33", "2001:db8::/32", "word", "10.0.0.0/x", "172.64.0.0/13"});
  EXPECT_EQ(bank.ranges(), (std::vector<std::string>{"104.16.0.0/8", "172.64.0.0/13"}));
  EXPECT_EQ(log.Count("ipv6 not implemented"), 1u);
  bank.Clear();
  EXPECT_TRUE(bank.picked().empty());
}

}  // namespace
}  // namespace kelvaron
