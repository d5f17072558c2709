/*
 * Checks how several payloads are packed into one packet as records, each a 2-byte big-endian
 * length followed by its bytes, and how they are taken apart again. AggregatePacket turns the
 * receiver into an aggregate or refuses, GetAggregatedOffsets walks the records, and
 * ExtractAggregatedPacket copies one of them out. The other cases cover exact capacity, refused
 * inputs, malformed records, data appended behind the records, and TCP facts that have to be
 * cached before the first merge.
 */
#include <gtest/gtest.h>

#include "base/packet.h"
#include "base/packettestutil.h"

namespace kelvaron {
namespace {

using testing::FromHex;
using testing::PayloadHex;

// Written by tests/packet_vectors.py: records of 60 and 100 bytes.
constexpr char kAggregateVector[] =
    "003c000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132"
    "333435363738393a3b006400070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f"
    "262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b92"
    "99a0a7aeb5";

void FillPayload(Packet* packet, size_t length, int step) {
  // The cast wraps at 256, so step 7 ends a 100-byte payload with 99 * 7 = 693, stored as 0xb5,
  // the last byte of the vector.
  for (size_t i = 0; i < length; ++i) packet->GetPayload()[i] = static_cast<uint8_t>(i * step);
  packet->SetPayloadLength(length);
}

TEST(AggregationTest, BuildsAndSplitsTheWireVector) {
  Packet aggregate(1600);
  Packet second(300);
  FillPayload(&aggregate, 60, 1);
  FillPayload(&second, 100, 7);
  aggregate.SetUserBytes(80);
  second.SetUserBytes(120);
  aggregate.SetFlow(4);
  ASSERT_TRUE(aggregate.AggregatePacket(second));
  // Each record costs two extra bytes, the first one included: 2 + 60 + 2 + 100 = 164.
  EXPECT_EQ(aggregate.GetPayloadLength(), 164u);
  EXPECT_EQ(PayloadHex(aggregate), kAggregateVector);
  EXPECT_TRUE(aggregate.HasFlag(Packet::AGGREGATED_PACKET));
  EXPECT_EQ(aggregate.GetLargestInnerLength(), 100u);
  EXPECT_EQ(aggregate.GetUserBytes(), 200u);

  std::vector<AggregatedOffset> offsets = aggregate.GetAggregatedOffsets();
  // Offsets point at the data behind each length field, so the second is 2 + 60 + 2 = 64.
  ASSERT_EQ(offsets, (std::vector<AggregatedOffset>{{2, 60}, {64, 100}}));
  Packet inner(300);
  ASSERT_TRUE(aggregate.ExtractAggregatedPacket(&inner, offsets[1]));
  EXPECT_EQ(PayloadHex(inner), PayloadHex(second));
  EXPECT_FALSE(inner.HasFlag(Packet::AGGREGATED_PACKET));
  // The flow was set on the aggregate alone, so the extracted packet must have taken it from
  // there.
  EXPECT_EQ(inner.GetFlow(), 4);
}

TEST(AggregationTest, RoomChecksAreExact) {
  struct Case {
    size_t max_payload;
    // The first merge adds two length fields, because the receiver's own payload becomes a record
    // too: 60 + 40 + 4 = 104 bytes fit exactly and 103 do not.
    bool first_fits;
  } cases[] = {{60 + 40 + 4, true}, {60 + 40 + 3, false}};
  for (const Case& c : cases) {
    Packet aggregate(c.max_payload + kTunnelHeaderLength);
    Packet other(300);
    FillPayload(&aggregate, 60, 1);
    FillPayload(&other, 40, 3);
    std::string before = PayloadHex(aggregate);
    EXPECT_EQ(aggregate.AggregatePacket(other), c.first_fits) << c.max_payload;
    if (!c.first_fits) {
      // A refused merge must leave the receiver's bytes and flag untouched, so that it can still
      // be sent alone.
      EXPECT_EQ(PayloadHex(aggregate), before);
      EXPECT_FALSE(aggregate.HasFlag(Packet::AGGREGATED_PACKET));
    }
  }
  // Later appends need the record and its 2-byte length.
  Packet aggregate(60 + 2 + 40 + 2 + 10 + 2 + kTunnelHeaderLength);
  Packet other(300), small(300), one_more(300);
  FillPayload(&aggregate, 60, 1);
  FillPayload(&other, 40, 1);
  FillPayload(&small, 10, 1);
  FillPayload(&one_more, 1, 1);
  ASSERT_TRUE(aggregate.AggregatePacket(other));
  ASSERT_TRUE(aggregate.AggregatePacket(small));
  // The three records fill all 116 payload bytes, so even a 1-byte record, which needs 3, is
  // refused.
  EXPECT_FALSE(aggregate.AggregatePacket(one_more));
  EXPECT_EQ(aggregate.GetAggregatedOffsets().size(), 3u);
}

TEST(AggregationTest, RefusesMessagesAndEmptyRecords) {
  Packet message(300), empty(300), data(300);
  FillPayload(&message, 10, 1);
  message.SetFlag(Packet::MESSAGE_PACKET, true);
  FillPayload(&data, 10, 1);
  // Here the receiver is the message; the record offered to it is valid.
  EXPECT_FALSE(message.AggregatePacket(data));
  // A record of length 0 would make the far end drop the whole aggregate.
  EXPECT_FALSE(data.AggregatePacket(empty));
  EXPECT_FALSE(data.HasFlag(Packet::AGGREGATED_PACKET));
}

TEST(AggregationTest, MalformedRecordsEmptyThePacket) {
  struct Case {
    const char* name;
    const char* payload;
    size_t records;
  } cases[] = {
      {"one spare byte after the last record", "0002aaaa0001bbcc", 2},
      {"two zero bytes after the last record", "0002aaaa0000", 0},
      {"record beyond the area", "0002aaaa0005bb", 0},
      {"zero length first", "0000aa", 0},
  };
  for (const Case& c : cases) {
    Packet packet(300);
    testing::LoadPayload(&packet, FromHex(c.payload));
    packet.SetFlag(Packet::AGGREGATED_PACKET, true);
    // Reading the offsets also validates the records. A single leftover byte cannot hold a length
    // and is ignored, while a zero or overlong length discards the valid records before it as
    // well.
    EXPECT_EQ(packet.GetAggregatedOffsets().size(), c.records) << c.name;
    if (c.records == 0) {
      EXPECT_EQ(packet.GetLength(), 0u) << c.name;
    }
  }
}

TEST(AggregationTest, RecordsEndAtTheTrailer) {
  Packet aggregate(1600);
  Packet other(300);
  FillPayload(&aggregate, 30, 1);
  FillPayload(&other, 20, 2);
  ASSERT_TRUE(aggregate.AggregatePacket(other));
  ASSERT_TRUE(aggregate.AddFlowSequenceList({{3, 9}}, 0));
  // The sequence list lies behind the records and must not be parsed as one: the second record
  // still starts at 2 + 30 + 2 = 34.
  EXPECT_EQ(aggregate.GetAggregatedOffsets(), (std::vector<AggregatedOffset>{{2, 30}, {34, 20}}));
  aggregate.SetFlag(Packet::FRAGMENT_PACKET, true);
  // A fragment yields no records even with the aggregate flag set.
  EXPECT_TRUE(aggregate.GetAggregatedOffsets().empty());
}

TEST(AggregationTest, CachedTcpFactsCombine) {
  testing::InnerPacket ack_spec;
  ack_spec.tcp_flags = 0x10;
  ack_spec.data_length = 0;
  testing::InnerPacket data_spec;
  data_spec.tcp_flags = 0x19;  // FIN, PSH, ACK with data
  Packet first(1600), pure_ack(300), with_data(300);
  testing::LoadPayload(&first, testing::BuildInnerPacket(ack_spec));
  testing::LoadPayload(&pure_ack, testing::BuildInnerPacket(ack_spec));
  testing::LoadPayload(&with_data, testing::BuildInnerPacket(data_spec));
  // This has to precede the first merge, since afterwards the payload starts with a record length
  // and the getters answer from the cached fields.
  first.CacheInnerHeaderFields("");
  ASSERT_TRUE(first.IsTcpAck());
  ASSERT_TRUE(first.AggregatePacket(pure_ack));
  EXPECT_TRUE(first.IsTcpAck());
  EXPECT_EQ(first.GetTcpFlags(), 0x10);
  ASSERT_TRUE(first.AggregatePacket(with_data));
  // One record with data is enough to end the pure-ACK state, whereas flags accumulate: 0x10 |
  // 0x19 = 0x19.
  EXPECT_FALSE(first.IsTcpAck());
  EXPECT_EQ(first.GetTcpFlags(), 0x19);
  EXPECT_TRUE(first.IsTcpFinOrRst());
}

TEST(AggregationTest, ExtractChecksItsArguments) {
  Packet aggregate(1600), plain(300), small(30);
  FillPayload(&aggregate, 60, 1);
  FillPayload(&plain, 40, 1);
  EXPECT_FALSE(aggregate.ExtractAggregatedPacket(&small, {2, 20}));  // not aggregated
  ASSERT_TRUE(aggregate.AggregatePacket(plain));
  EXPECT_FALSE(aggregate.ExtractAggregatedPacket(nullptr, {2, 60}));
  EXPECT_FALSE(aggregate.ExtractAggregatedPacket(&small, {2, 60}));  // 10-byte capacity
  // The payload is 2 + 60 + 2 + 40 = 104 bytes, so this record starts inside it but would end at
  // 160.
  EXPECT_FALSE(aggregate.ExtractAggregatedPacket(&plain, {100, 60}));  // beyond the payload
}

}  // namespace
}  // namespace kelvaron
