#include "packetfiltering/dnscache.h"

#include <gtest/gtest.h>

#include "base/packettestutil.h"

namespace kelvaron {
namespace {

using kelvaron::testing::FromHex;

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress address;
  EXPECT_TRUE(rtc::IPFromString(text, &address));
  return address;
}

class DnsCacheTest : public ::testing::Test {
 protected:
  ~DnsCacheTest() override { cache_.Clear(); }
  DnsCache& cache_ = DnsCache::Instance();
};

TEST_F(DnsCacheTest, KeepsTheHundredMostRecentlyUsedAnswers) {
  for (int i = 0; i <= 100; ++i) cache_.AddV4(Ip("198.51.100." + std::to_string(i)), "h" + std::to_string(i));
  EXPECT_EQ(cache_.LookupV4(Ip("198.51.100.0")), "");
  EXPECT_EQ(cache_.LookupV4(Ip("198.51.100.1")), "h1");

  // Re-adding refreshes instead of inserting: 1 is now the most recent, so
  // the next new pair evicts 2.
  cache_.AddV4(Ip("198.51.100.1"), "h1");
  cache_.AddV4(Ip("203.0.113.1"), "new");
  EXPECT_EQ(cache_.LookupV4(Ip("198.51.100.1")), "h1");
  EXPECT_EQ(cache_.LookupV4(Ip("198.51.100.2")), "");
  EXPECT_EQ(cache_.LookupAllV4(Ip("198.51.100.1")), std::vector<std::string>{"h1"});
}

TEST_F(DnsCacheTest, LookupAnswersTheMostRecentlyUsedName) {
  const rtc::IPAddress a = Ip("198.51.100.7");
  cache_.AddV4(a, "cdn.example.org");
  cache_.AddV4(a, "static.example.org");
  EXPECT_EQ(cache_.LookupV4(a), "static.example.org");
  EXPECT_EQ(cache_.LookupAllV4(a), (std::vector<std::string>{"cdn.example.org", "static.example.org"}));
  EXPECT_EQ(cache_.LookupV4(a), "static.example.org");
  cache_.AddV4(a, "cdn.example.org");
  EXPECT_EQ(cache_.LookupV4(a), "cdn.example.org");
  // The families are apart.
  EXPECT_EQ(cache_.LookupV6(Ip("::ffff:198.51.100.7")), "");
}

TEST_F(DnsCacheTest, RememberedMatchesOutliveTheAnswers) {
  const rtc::IPAddress a = Ip("2001:db8::1");
  cache_.AddV6(a, "a.example.org");
  cache_.RememberMatchV6(a, "example.org");
  cache_.RememberMatchV6(a, "example.org");
  for (int i = 0; i < 100; ++i) cache_.AddV6(Ip("2001:db8::1:" + std::to_string(i)), "x");
  EXPECT_EQ(cache_.LookupV6(a), "");
  EXPECT_EQ(cache_.LookupAllV6(a), std::vector<std::string>{"example.org"});
}

TEST_F(DnsCacheTest, FilesAnAliasChainUnderTheFirstOwnerAndCollectsQuestions) {
  // www.example.org CNAME edge.example.net, then two A records.
  const std::vector<uint8_t> message = FromHex(
      "12348180000100030000000003777777076578616d706c65036f72670000010001"
      "c00c0005000100000e1000120465646765076578616d706c65036e657400"
      "c02d000100010000003c0004c6336401"
      "c02d000100010000003c0004c6336402");
  std::vector<DnsCache::Question> questions;
  cache_.CollectDnsQuestions(message.data(), message.size(), &questions);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], (DnsCache::Question{1, "www.example.org"}));
  EXPECT_EQ(cache_.LookupV4(Ip("198.51.100.1")), "www.example.org");
  EXPECT_EQ(cache_.LookupV4(Ip("198.51.100.2")), "www.example.org");
  // Garbage is read as nothing.
  cache_.ParseDnsResponse(message.data(), 20);
}

}  // namespace
}  // namespace kelvaron
