/*
 * Runs the parsers over tables that pair a word or list with the verdict expected and, where it is
 * accepted, the value it must give. Number words come first, then server tags and the letter
 * checks, then the parsers that fill vectors. Calls whose output is read next are mostly wrapped
 * in ASSERT, which ends the test on a refusal, so a value left over from an earlier call is not
 * compared by mistake.
 */
#include "quorvel/parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// Feeds the same word to all four widths, so each row shows where one parser stops and the next
// wider one still accepts.
TEST(NumberParsersTest, WholeWordsWithinRange) {
  struct Case {
    const char* word;
    // The verdict expected from the 8-bit, 16-bit, signed 32-bit and unsigned 32-bit parser, in
    // that order.
    bool u8, u16, i32, u32;
  };
  // 256, 65536, 2147483648 and 4294967296 are each one past the largest value of one width. The
  // twenty-digit word does not fit 64 bits either, so a wider intermediate that overflows must not
  // pass for a small number.
  const Case cases[] = {
      {"7", true, true, true, true},
      {" 7", true, true, true, true},
      {"+7", true, true, true, true},
      {"", false, false, false, false},
      {"12x", false, false, false, false},
      {"7 ", false, false, false, false},
      {"-1", false, false, true, false},
      {"256", false, true, true, true},
      {"65536", false, false, true, true},
      {"2147483648", false, false, false, true},
      {"-2147483648", false, false, true, false},
      {"4294967295", false, false, false, true},
      {"4294967296", false, false, false, false},
      {"99999999999999999999", false, false, false, false},
  };
  for (const Case& c : cases) {
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    EXPECT_EQ(parseUInt8(c.word, &u8), c.u8) << c.word;
    EXPECT_EQ(parseUInt16(c.word, &u16), c.u16) << c.word;
    EXPECT_EQ(parseInt32(c.word, &i32), c.i32) << c.word;
    EXPECT_EQ(parseUInt32(c.word, &u32), c.u32) << c.word;
  }
  // 99 is neither 0 nor the 12 that the leading digits of "12x" would give, so a partial write
  // would show.
  uint32_t value = 99;
  EXPECT_FALSE(parseUInt32("12x", &value));
  EXPECT_EQ(value, 99u) << "a refused word leaves the output alone";
  ASSERT_TRUE(parseUInt32(" +7", &value));
  EXPECT_EQ(value, 7u);
}

TEST(NumberParsersTest, SixtyFourBitsAndSpeeds) {
  uint64_t u64 = 0;
  // 2^64 - 1 is 18446744073709551615. The narrower unsigned parsers refuse "-1" instead of
  // wrapping it.
  ASSERT_TRUE(parseUInt64("-1", &u64));
  EXPECT_EQ(u64, 18446744073709551615ull);
  // The largest value passes and one more is refused, not clamped.
  ASSERT_TRUE(parseUInt64("18446744073709551615", &u64));
  EXPECT_FALSE(parseUInt64("18446744073709551616", &u64));
  EXPECT_FALSE(parseUInt64("1k", &u64));

  int64_t amount = 0;
  // Out of range is no refusal here: the value lands on the nearer limit. Trailing characters
  // still refuse the word, as "5MB" shows.
  ASSERT_TRUE(parseInt64Saturating("99999999999999999999", &amount));
  EXPECT_EQ(amount, INT64_MAX);
  ASSERT_TRUE(parseInt64Saturating("-99999999999999999999", &amount));
  EXPECT_EQ(amount, INT64_MIN);
  EXPECT_FALSE(parseInt64Saturating("5MB", &amount));

  struct Case {
    const char* word;
    bool accepted;
    double value;
  };
  // "nan" needs its own row because it compares false with both bounds, so a check that only
  // rejects values below 0 or above the maximum would let it in. The accepted values are exactly
  // representable as double, which allows the plain equality below.
  const Case speeds[] = {{"0.5", true, 0.5},     {"1e3", true, 1000},     {"12.5", true, 12.5},
                         {"0", true, 0},         {"-0.5", false, 0},      {"-1", false, 0},
                         {"nan", false, 0},      {"inf", false, 0},       {"5000000000", false, 0},
                         {"4294967295", true, 4294967295.0}, {"1.5x", false, 0}, {"", false, 0}};
  for (const Case& c : speeds) {
    // -7 lies outside the accepted range, so a parser that answers true without writing fails even
    // on the "0" row.
    double mbps = -7;
    EXPECT_EQ(parseSpeedMbps(c.word, &mbps), c.accepted) << c.word;
    if (c.accepted) {
      EXPECT_EQ(mbps, c.value) << c.word;
    }
  }
  // The connection port and the log sizes read only leading digits.
  EXPECT_EQ(static_cast<uint16_t>(leadingNumber("70000")), 4464);
  // Reading stops at the first character that is no digit. A word without digits gives 0, which a
  // caller cannot tell from a typed 0.
  EXPECT_EQ(leadingNumber("12abc"), 12);
  EXPECT_EQ(leadingNumber("port"), 0);
}

// The two checks are compared side by side because neither implies the other: "usa-nyc-3" looks
// like a tag but does not parse, and "us-nyc--2" parses but does not look like one.
TEST(WordChecksTest, ServerTags) {
  struct Case {
    const char* word;
    bool looks;
    bool parses;
    bool exact;
    const char* country;
    const char* city;
    int number;
  };
  // The number is read from leading digits, so "3abc" gives 3 while "x" is refused. In "us-nyc--2"
  // the second hyphen is the sign of -2. The "private" prefix stays part of the country, and '#'
  // only sets exact.
  const Case cases[] = {
      {"us-nyc-3", true, true, false, "us", "nyc", 3},
      {"#us-nyc-3", true, true, true, "us", "nyc", 3},
      {"privateus-nyc-3", true, true, false, "privateus", "nyc", 3},
      {"us-new_york-3", true, true, false, "us", "new_york", 3},
      {"us-nyc-0", true, true, false, "us", "nyc", 0},
      {"us-nyc--2", false, true, false, "us", "nyc", -2},
      {"us-nyc-3abc", true, true, false, "us", "nyc", 3},
      {"usa-nyc-3", true, false, false, "", "", 0},
      {"us-ny1-3", true, false, false, "", "", 0},
      {"us-nyc-x", true, false, false, "", "", 0},
      {"us-nyc", false, false, false, "", "", 0},
      {"a-b-c", false, false, false, "", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looksLikeServerTag(c.word), c.looks) << c.word;
    // A new tag for each row keeps the exact flag of the '#' row from reaching the next one.
    ServerTag tag;
    ASSERT_EQ(parseServerTag(c.word, &tag), c.parses) << c.word;
    // For a refused word the remaining columns are only fillers, so they are not compared.
    if (!c.parses) continue;
    EXPECT_EQ(tag.exact, c.exact) << c.word;
    EXPECT_EQ(tag.country, c.country) << c.word;
    EXPECT_EQ(tag.city, c.city) << c.word;
    EXPECT_EQ(tag.number, c.number) << c.word;
  }
  EXPECT_TRUE(isCountryCode("us"));
  EXPECT_FALSE(isCountryCode("u1"));
  EXPECT_FALSE(isCountryCode("usa"));
  // "publicuss" has the same nine characters in length as "privateus", so the prefix itself must
  // be checked and not just the length.
  EXPECT_TRUE(isPrivateCountryCode("privateus"));
  EXPECT_FALSE(isPrivateCountryCode("privateu1"));
  EXPECT_FALSE(isPrivateCountryCode("publicuss"));
  // The empty word passes because it holds no forbidden character; the hyphen fails, being what
  // separates the parts of a tag.
  EXPECT_TRUE(isCityWord(""));
  EXPECT_FALSE(isCityWord("ny-c"));
}

TEST(ListParsersTest, PortWords) {
  struct Case {
    std::vector<std::string> words;
    // zero and ranges are handed to parsePortList as allowZero and allowRanges.
    bool zero, ranges, accepted;
    std::vector<PortEntry> entries;
  };
  // A bare port means TCP, but a range must name its protocol: "1000-2000" is refused even with
  // ranges allowed. With zero not allowed, an end of 0 is refused too. One bad word refuses the
  // whole list, as in "80/tcp", "x".
  const Case cases[] = {
      {{"80/tcp"}, false, false, true, {{kProtocolTcp, 80, 0}}},
      {{"80"}, false, false, true, {{kProtocolTcp, 80, 0}}},
      {{"53/udp", "7/icmp"}, false, false, true, {{kProtocolUdp, 53, 0}, {kProtocolIcmp, 7, 0}}},
      {{"1000-2000/udp"}, true, true, true, {{kProtocolUdp, 1000, 2000}}},
      {{"1000-2000/udp"}, false, false, false, {}},
      {{"1000-2000"}, true, true, false, {}},
      {{"80/sctp"}, true, true, false, {}},
      {{"80/"}, true, true, false, {}},
      {{"0/tcp"}, true, true, true, {{kProtocolTcp, 0, 0}}},
      {{"0/tcp"}, false, false, false, {}},
      {{"10-0/tcp"}, false, true, false, {}},
      {{"65536/tcp"}, true, true, false, {}},
      {{"80/tcp", "x"}, true, true, false, {}},
      {{}, false, false, true, {}},
  };
  for (const Case& c : cases) {
    // The list starts with an entry that must be gone after an accepted call: results replace the
    // old content, and the row without words must leave it empty.
    std::vector<PortEntry> out{{kProtocolUdp, 9, 9}};
    const bool accepted = parsePortList(c.words, &out, c.zero, c.ranges);
    // The row without words has no words[0] to name in the message.
    EXPECT_EQ(accepted, c.accepted) << (c.words.empty() ? "(none)" : c.words[0]);
    if (accepted) {
      EXPECT_EQ(out, c.entries) << (c.words.empty() ? "(none)" : c.words[0]);
    }
  }

  std::vector<PortEntry> ports;
  std::vector<std::string> destinations;
  // The two outputs run in parallel: "443" names no address, so it still adds an empty destination
  // to keep index 1 of both lists together.
  ASSERT_TRUE(parseForwardedPorts({"192.0.2.1:8080/udp", "443"}, &ports, &destinations));
  EXPECT_EQ(ports, (std::vector<PortEntry>{{kProtocolUdp, 8080, 0}, {kProtocolTcp, 443, 0}}));
  EXPECT_EQ(destinations, (std::vector<std::string>{"192.0.2.1", ""}));
  // Forwarding takes neither port 0 nor ranges, and its callers have no flag to allow them.
  EXPECT_FALSE(parseForwardedPorts({"0"}, &ports, &destinations));
  EXPECT_FALSE(parseForwardedPorts({"1000-2000/tcp"}, &ports, &destinations));
}

TEST(ListParsersTest, SubnetsDscpAndPeriods) {
  std::vector<SubnetEntry> subnets;
  // Sixty letters are no address, yet the word is accepted, since only its length is dealt with:
  // 46 bytes less the terminator leave 45.
  ASSERT_TRUE(parseSubnetList({"10.0.0.0/8", std::string(60, 'a') + "/24"}, &subnets));
  ASSERT_EQ(subnets.size(), 2u);
  EXPECT_EQ(subnets[0].address, "10.0.0.0");
  EXPECT_EQ(subnets[0].prefixLength, 8);
  EXPECT_EQ(subnets[1].address.size(), 45u) << "addresses are cut to their field";
  EXPECT_FALSE(parseSubnetList({"10.0.0.0"}, &subnets));
  // 300 does not fit the 8-bit prefix length.
  EXPECT_FALSE(parseSubnetList({"10.0.0.0/300"}, &subnets));

  std::vector<DscpQueue> short_form;
  std::vector<DscpQueue> long_form;
  // The same queue written by position and with its keywords must give equal fields.
  ASSERT_TRUE(parseDscpQueues({"46", "on", "auto", "3"}, &short_form, false));
  ASSERT_TRUE(parseDscpQueues({"46", "priority", "on", "replication", "auto", "retransmissions", "3"}, &long_form,
                              false));
  ASSERT_EQ(short_form.size(), 1u);
  ASSERT_EQ(long_form.size(), 1u);
  for (const DscpQueue& q : {short_form[0], long_form[0]}) {
    EXPECT_EQ(q.dscp, 46);
    EXPECT_EQ(q.priority, kDscpOn);
    EXPECT_EQ(q.replication, kDscpAuto);
    EXPECT_EQ(q.retransmissions, 3);
  }
  std::vector<DscpQueue> queues;
  // Refused in turn for a missing retransmission count, a DSCP value above 63 and a mode word
  // other than on, off or auto.
  EXPECT_FALSE(parseDscpQueues({"46", "on", "auto"}, &queues, false));
  EXPECT_FALSE(parseDscpQueues({"64", "on", "auto", "3"}, &queues, false));
  EXPECT_FALSE(parseDscpQueues({"46", "yes", "auto", "3"}, &queues, false));
  // In removal mode each word is a queue of its own, so three words give three entries.
  ASSERT_TRUE(parseDscpQueues({"46", "10", "0"}, &queues, true));
  EXPECT_EQ(queues.size(), 3u);
  std::vector<uint8_t> values;
  EXPECT_TRUE(parseDscpValues({"0", "63"}, &values));
  EXPECT_FALSE(parseDscpValues({"64"}, &values));

  EXPECT_EQ(parsePeriodWords({"total", "3"}), (std::vector<int32_t>{-1, 3}));
  // "current" yields a 0 that is kept, while a typed "0" is passed over. With "guid" skipped as
  // well, "5" is the fifth period and "7" no longer fits.
  EXPECT_EQ(parsePeriodWords({"current", "guid", "0", "day", "week", "month", "5", "7"}),
            (std::vector<int32_t>{0, 24, 168, 720, 5}))
      << "other words and 0 are passed over; five periods at most";
}

}  // namespace
}  // namespace quorvel
