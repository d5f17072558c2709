/*
 * Exercises the readers, writers and comparisons of network share records with literal JSON,
 * Base64 text and hand-built structs. One test sends a record through the writer and back through
 * the reader, then judges the result with shareDataDiffers, so it rests on the rules that the
 * comparison test pins down. The tests have nothing in common but the uuid constant and the
 * address helper; each starts from fresh records.
 */
#include "networksharing/networksharedata.h"

#include <gtest/gtest.h>

#include "rtc/base64.h"
#include "rtc/json.h"

namespace networksharing {
namespace {

const char kUuid[] = "0123456789abcdef0123456789abcdef0123";

// A text that does not parse marks the test as failed but does not stop it, since EXPECT_TRUE
// carries on.
rtc::IPAddress Ip(const char* text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip));
  return ip;
}

TEST(NetworkShareDataTest, ReadsOnlyWellFormedMembers) {
  struct Case {
    const char* json;
    bool ok;
    const char* uuid;
    const char* name;
  };
  const Case cases[] = {
      {R"({"u":"0123456789abcdef0123456789abcdef0123","n":"host"})", true, kUuid, "host"},
      // A uuid of 35 or 37 characters is ignored.
      {R"({"u":"0123456789abcdef0123456789abcdef012"})", false, "", ""},
      {R"({"u":"0123456789abcdef0123456789abcdef01234"})", false, "", ""},
      // Wrong types read as text the way the JSON library converts them.
      {R"({"u":"0123456789abcdef0123456789abcdef0123","n":42})", true, kUuid, "42"},
      {R"({"u":"0123456789abcdef0123456789abcdef0123","n":[1]})", true, kUuid, ""},
      {R"({"u":7})", false, "", ""},
  };
  for (const Case& c : cases) {
    NetworkShareInfo info;
    EXPECT_EQ(c.ok, decodeUserData(c.json, &info)) << c.json;
    EXPECT_EQ(c.uuid, info.uuid) << c.json;
    EXPECT_EQ(c.name, info.displayName) << c.json;
  }
}

TEST(NetworkShareDataTest, NamesAreCutToThirtyTwoBytesOnACharacterBoundary) {
  NetworkShareInfo info;
  // 31 ASCII bytes and a two-byte character: byte 32 falls inside it.
  const std::string name = std::string(31, 'a') + "\xC3\xA9" + "tail";
  Json::Value json;
  json["u"] = kUuid;
  json["n"] = name;
  ASSERT_TRUE(readUserData(json, &info));
  // Bytes 32 and 33 form one character, so the cut moves back to 31 bytes rather than keep half of
  // it.
  EXPECT_EQ(std::string(31, 'a'), info.displayName);
  json["n"] = std::string(40, 'b');
  ASSERT_TRUE(readUserData(json, &info));
  EXPECT_EQ(std::string(32, 'b'), info.displayName);
  // The writer writes names in full.
  info.displayName = std::string(40, 'b');
  EXPECT_EQ(40u, userDataToJson(info, kUserDataMask)["n"].asString().size());
}

TEST(NetworkShareDataTest, TeamsAppendAndAbsentTeamsStay) {
  NetworkShareInfo info;
  info.teams = {"a"};
  Json::Value json;
  json["u"] = kUuid;
  ASSERT_TRUE(readUserData(json, &info));
  EXPECT_EQ(std::vector<std::string>({"a"}), info.teams);
  json["t"].append("b");
  ASSERT_TRUE(readUserData(json, &info));
  // A list that is present is added to what the record already holds. A caller that wants a
  // replacement has to clear teams first, as the client's onUserData does.
  EXPECT_EQ(std::vector<std::string>({"a", "b"}), info.teams);
}

TEST(NetworkShareDataTest, NestedBase64DecodesToTheSameRecord) {
  const std::string text =
      R"({"u":"0123456789abcdef0123456789abcdef0123","a":["192.0.2.7","bogus","2001:db8::1"],"p":9440,"s":"k"})";
  NetworkShareData plain, once, twice;
  ASSERT_TRUE(decodeShareData(text, &plain, rtc::IPAddress()));
  ASSERT_TRUE(decodeShareData(rtc::Base64::Encode(text), &once, rtc::IPAddress()));
  ASSERT_TRUE(decodeShareData(rtc::Base64::Encode(rtc::Base64::Encode(text)), &twice, rtc::IPAddress()));
  EXPECT_FALSE(shareDataDiffers(plain, once));
  EXPECT_FALSE(shareDataDiffers(plain, twice));
  ASSERT_EQ(2u, plain.addresses.size());  // the bad address is dropped
  EXPECT_EQ(9440, plain.port);
  // shareDataDiffers takes no notice of the secret, as the comparison test shows, so the secret
  // needs a check of its own.
  EXPECT_EQ("k", twice.secretKey);
  // Neither JSON nor Base64 of it, or JSON that is no object.
  NetworkShareData bad;
  EXPECT_FALSE(decodeShareData("", &bad, rtc::IPAddress()));
  EXPECT_FALSE(decodeShareData("not json", &bad, rtc::IPAddress()));
  EXPECT_FALSE(decodeShareData("[1,2]", &bad, rtc::IPAddress()));
  // Two thousand open brackets have to end in a plain false as well, not in a crash or an
  // exception from the parser.
  EXPECT_FALSE(decodeShareData(std::string(2000, '[') , &bad, rtc::IPAddress()));
}

TEST(NetworkShareDataTest, OverrideAndScopeIdRules) {
  NetworkShareData share;
  share.scopeId = 5;
  Json::Value json;
  json["u"] = kUuid;
  json["local_address"] = "10.0.0.9";
  ASSERT_TRUE(readShareData(json, &share, Ip("192.0.2.1")));
  // The address given as the third argument wins over the local_address in the JSON.
  EXPECT_EQ(Ip("192.0.2.1"), share.localAddress);
  EXPECT_EQ(5u, share.scopeId);  // absent: kept
  EXPECT_FALSE(shareDataToJson(share, ~0u).isMember("scopeId"));
}

TEST(NetworkShareDataTest, AddressArrayReplacesTheAppNameAndTheCacheKeepsNoSecret) {
  NetworkShareData share;
  share.uuid = kUuid;
  share.appName = "app";
  share.secretKey = "secret";
  share.addresses = {Ip("192.0.2.7")};
  share.port = 9440;
  const Json::Value cached = shareDataToJson(share, kNetworkCacheMask);
  ASSERT_TRUE(cached["a"].isArray());
  EXPECT_EQ("192.0.2.7", cached["a"][0].asString());
  EXPECT_FALSE(cached.isMember("s"));
  NetworkShareData back;
  ASSERT_TRUE(readShareData(cached, &back, rtc::IPAddress()));
  // Addresses and the app name use the same key "a". With addresses present the array is written,
  // so the name does not survive the round trip.
  EXPECT_EQ("", back.appName);
  EXPECT_FALSE(shareDataDiffers(share, back));
}

TEST(NetworkShareDataTest, ComparisonRules) {
  NetworkShareData a;
  a.uuid = kUuid;
  a.addresses = {Ip("192.0.2.7")};
  NetworkShareData b = a;
  b.secretKey = "other";
  b.displayName = "other";
  b.addresses.push_back(Ip("192.0.2.8"));  // extra addresses in the second do not count
  EXPECT_FALSE(shareDataDiffers(a, b));
  EXPECT_TRUE(shareDataDiffers(b, a));
  b = a;
  b.teams = {"t"};
  EXPECT_TRUE(userDataDiffers(a, b));
  a.teams = {"x", "t"};
  // One team in common is enough, wherever it stands in the list.
  EXPECT_TRUE(sharesTeam(a, b));
}

TEST(NetworkShareDataTest, GeneratedUuidsAreDistinctAndWellFormed) {
  const std::string a = generateUuid();
  EXPECT_EQ(36u, a.size());
  // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) holds the version digit.
  EXPECT_EQ('4', a[14]);
  EXPECT_NE(a, generateUuid());
}

}  // namespace
}  // namespace networksharing
