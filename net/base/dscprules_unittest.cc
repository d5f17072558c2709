/*
 * Checks the JSON reader against good and malformed elements, and the block encoder and decoder
 * against fixed bytes, tight buffers and random maps. The fixed vectors pin the byte layout, which
 * a round trip alone would not notice changing on both sides. Maps are compared as a whole because
 * their iteration order is unspecified.
 */
#include "net/base/dscprules.h"

#include <gtest/gtest.h>

#include <random>

namespace kelvaron {
namespace {

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

TEST(DscpRulesTest, ParsesEachKindFromTheQueues) {
  Json::Value queues = ParseJson(R"([
    {"value": 46, "replication": "on", "priority": "off"},
    {"value": 34, "replication": "off", "retransmission_attempts": 3},
    {"value": 300, "retransmission_attempts": 258},
    {"value": 10, "replication": "maybe"},
    "not an object",
    {"replication": "on"},
    {"value": "46", "replication": "on"},
    {"value": 34, "replication": "on"}
  ])");
  // The map starts with a rule that is not in the JSON, so the first comparison also proves that
  // parsing clears it.
  DscpRuleMap rules{{1, 1}};
  ParseDscpRules(kDscpRuleReplication, queues, &rules);
  EXPECT_EQ(rules, (DscpRuleMap{{46, 1}, {34, 1}}));  // the later 34 wins
  ParseDscpRules(kDscpRulePriority, queues, &rules);
  // Only the first element has a "priority" member; the others are skipped for this kind.
  EXPECT_EQ(rules, (DscpRuleMap{{46, 0}}));
  ParseDscpRules(kDscpRuleRetransmissionAttempts, queues, &rules);
  EXPECT_EQ(rules, (DscpRuleMap{{34, 3}, {44, 2}}));  // low bytes of 300 and 258
  // A lone object is not an array, so it gives no rules even though its content would be a valid
  // element.
  ParseDscpRules(kDscpRuleReplication, ParseJson(R"({"value": 46, "replication": "on"})"), &rules);
  EXPECT_TRUE(rules.empty());
}

TEST(DscpRulesTest, EncodesTheWireVector) {
  // Written by tests/packet_vectors.py: type 3, one pair (46, 5).
  uint8_t buffer[8] = {};
  ASSERT_EQ(EncodeDscpRules(kDscpListRetransmission, {{46, 5}}, buffer, sizeof(buffer)), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x03, 0x01, 0x2e, 0x05}));
  // An empty map still makes a valid block: the header alone, with count 0.
  EXPECT_EQ(EncodeDscpRules(kDscpListMonitoringTags, {}, buffer, sizeof(buffer)), 2u);
  EXPECT_EQ(EncodeDscpRules(kDscpListMonitoringTags, {}, buffer, 1), 0u);
}

TEST(DscpRulesTest, EncodeStopsAtRoomAnd255Pairs) {
  DscpRuleMap all;
  for (int dscp = 0; dscp < 256; ++dscp) all[static_cast<uint8_t>(dscp)] = 1;
  std::vector<uint8_t> buffer(1024, 0xEE);
  // All 256 DSCP values are present and the room would hold 511 pairs, so the count byte's limit
  // of 255 decides: 2 + 2 x 255 = 512 bytes.
  EXPECT_EQ(EncodeDscpRules(kDscpListReplication, all, buffer.data(), buffer.size()), 2u + 510u);
  EXPECT_EQ(buffer[1], 255);
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(EncodeDscpRules(kDscpListReplication, all, buffer.data(), 12), 12u);
  EXPECT_EQ(buffer[1], 5);
  EXPECT_EQ(buffer[12], 0xEE);  // nothing beyond the room
}

TEST(DscpRulesTest, DecodesBlocksAndRefusesBadTypes) {
  const uint8_t block[] = {1, 2, 46, 1, 34, 0};
  DscpRuleMap rules;
  EXPECT_EQ(DecodeDscpRules(block, sizeof(block), &rules), 1);
  EXPECT_EQ(rules, (DscpRuleMap{{46, 1}, {34, 0}}));
  const uint8_t bad_type[] = {5, 2, 46, 1, 34, 0};
  // The type is checked before any pair is read, and the rules of the previous decode are gone
  // too.
  EXPECT_EQ(DecodeDscpRules(bad_type, sizeof(bad_type), &rules), 0);
  EXPECT_TRUE(rules.empty());
  const uint8_t zero_type[] = {0, 0};
  EXPECT_EQ(DecodeDscpRules(zero_type, sizeof(zero_type), &rules), 0);
  // The count says 3 but only one pair (and a stray byte) is there.
  const uint8_t short_block[] = {3, 3, 46, 7, 34};
  EXPECT_EQ(DecodeDscpRules(short_block, sizeof(short_block), &rules), 3);
  EXPECT_EQ(rules, (DscpRuleMap{{46, 7}}));
  // The encoded length follows the count byte, 2 + 2 x 3 = 8, although only 5 bytes were given.
  EXPECT_EQ(DscpRulesEncodedLength(short_block, sizeof(short_block)), 8u);
  EXPECT_EQ(DscpRulesEncodedLength(short_block, 1), 0u);
}

TEST(DscpRulesTest, RoundTripsRandomMaps) {
  // The fixed seed makes every run use the same maps.
  std::mt19937 rng(46);
  for (int round = 0; round < 50; ++round) {
    DscpRuleMap rules;
    int size = static_cast<int>(rng() % 64);
    // Repeated keys overwrite each other, so a map may hold fewer than |size| rules. At most 63
    // pairs need 128 bytes, well within the buffer.
    for (int i = 0; i < size; ++i) rules[static_cast<uint8_t>(rng())] = static_cast<uint8_t>(rng());
    std::vector<uint8_t> buffer(1024);
    size_t written = EncodeDscpRules(kDscpListReplication, rules, buffer.data(), buffer.size());
    DscpRuleMap decoded;
    ASSERT_EQ(DecodeDscpRules(buffer.data(), written, &decoded), kDscpListReplication);
    EXPECT_EQ(decoded, rules);
    EXPECT_EQ(DscpRulesEncodedLength(buffer.data(), written), written);
  }
}

}  // namespace
}  // namespace kelvaron
