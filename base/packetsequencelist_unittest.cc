#include <gtest/gtest.h>

#include <numeric>

#include "base/packet.h"
#include "base/packettestutil.h"
#include "rtc/byte_order.h"

namespace kelvaron {
namespace {

using testing::ToHex;

// Written by tests/packet_vectors.py: one pair (7, 100), group 3: 10, 11.
constexpr char kTrailerVector[] = "0001000700640302000a000b000e";

std::string TrailerHex(const Packet& packet, size_t from) {
  return ToHex(packet.GetPayload() + from, packet.GetPayloadLength() - from);
}

// A packet whose payload ends with |trailer| (raw bytes, flag set).
void SetRawTrailer(Packet* packet, size_t payload, const std::vector<uint8_t>& trailer) {
  packet->SetPayloadLength(payload + trailer.size());
  std::memcpy(packet->GetPayload() + payload, trailer.data(), trailer.size());
  packet->SetFlag(Packet::SEQUENCE_LIST_PACKET, true);
}

TEST(SequenceListTest, WritesTheWireVectorAndReadsItBack) {
  Packet packet(1600);
  packet.SetPayloadLength(100);
  ASSERT_TRUE(packet.WriteSequenceList({{7, 100}}, {{3, {10, 11}}}, 0));
  EXPECT_EQ(packet.GetPayloadLength(), 114u);
  EXPECT_TRUE(packet.HasFlag(Packet::SEQUENCE_LIST_PACKET));
  EXPECT_EQ(TrailerHex(packet, 100), kTrailerVector);
  EXPECT_EQ(packet.GetSequenceListLength(), 14u);
  EXPECT_EQ(packet.GetLengthWithoutSequenceList(), 120u);

  FlowSequenceMap flows;
  ConnectionSequenceGroups groups;
  packet.ReadFlowSequenceList(&flows);
  packet.ReadConnectionSequenceGroups(&groups);
  EXPECT_EQ(flows, (FlowSequenceMap{{7, 100}}));
  EXPECT_EQ(groups, (ConnectionSequenceGroups{{3, {10, 11}}}));
  EXPECT_TRUE(packet.ValidateSequenceList());
  packet.RemoveSequenceList();
  EXPECT_EQ(packet.GetPayloadLength(), 100u);
  EXPECT_FALSE(packet.HasFlag(Packet::SEQUENCE_LIST_PACKET));
}

TEST(SequenceListTest, InvalidLengthsEmptyThePacket) {
  struct Case {
    const char* name;
    uint16_t length;
  } cases[] = {{"below 4", 3}, {"beyond the payload", 60}};
  for (const Case& c : cases) {
    Packet packet(300);
    std::vector<uint8_t> trailer = {0, 0, 0, 0};
    rtc::SetBE16(&trailer[2], c.length);
    SetRawTrailer(&packet, 40, trailer);
    EXPECT_EQ(packet.GetSequenceListLength(), 0u) << c.name;
    EXPECT_EQ(packet.GetLengthWithoutSequenceList(), packet.GetLength()) << c.name;
    FlowSequenceMap flows{{1, 1}};
    packet.ReadFlowSequenceList(&flows);
    EXPECT_EQ(flows.size(), 1u) << c.name;
    EXPECT_FALSE(packet.ValidateSequenceList()) << c.name;
    EXPECT_EQ(packet.GetPayloadLength(), 0u) << c.name;
  }
  // One payload byte cannot hold a length: refused, but not emptied.
  Packet tiny(300);
  tiny.SetPayloadLength(1);
  tiny.SetFlag(Packet::SEQUENCE_LIST_PACKET, true);
  EXPECT_FALSE(tiny.ValidateSequenceList());
  EXPECT_EQ(tiny.GetPayloadLength(), 1u);
}

TEST(SequenceListTest, LyingGroupsClearTheWholeMap) {
  struct Case {
    const char* name;
    std::vector<uint8_t> trailer;
  } cases[] = {
      // N = 0, group (1: one entry), then one stray byte, L = 9.
      {"one byte left over", {0, 0, 1, 1, 0, 5, 0xAA, 0, 9}},
      // N = 0, group (2: says 3 entries) with 2 bytes, L = 8.
      {"entries beyond the trailer", {0, 0, 2, 3, 0, 5, 0, 8}},
  };
  for (const Case& c : cases) {
    Packet packet(300);
    SetRawTrailer(&packet, 10, c.trailer);
    ConnectionSequenceGroups groups{{9, {1}}};
    packet.ReadConnectionSequenceGroups(&groups);
    EXPECT_TRUE(groups.empty()) << c.name;
  }
  // A flow count larger than the trailer reads nothing.
  Packet packet(300);
  SetRawTrailer(&packet, 10, {0, 5, 0, 1, 0, 2, 0, 8});
  FlowSequenceMap flows;
  ConnectionSequenceGroups groups;
  packet.ReadFlowSequenceList(&flows);
  packet.ReadConnectionSequenceGroups(&groups);
  EXPECT_TRUE(flows.empty());
  EXPECT_TRUE(groups.empty());
}

TEST(SequenceListTest, GroupsHoldAtMost255Entries) {
  std::vector<uint16_t> full(255);
  std::iota(full.begin(), full.end(), 0);
  Packet packet(1600);
  packet.SetPayloadLength(10);
  ASSERT_TRUE(packet.WriteSequenceList({}, {{4, full}}, 0));
  EXPECT_EQ(packet.GetPayload()[10 + 2 + 1], 255);
  size_t length = packet.GetLength();
  std::string bytes = ToHex(packet.GetBuffer(), length);
  // One more entry for that connection is refused and changes nothing.
  EXPECT_FALSE(packet.AddConnectionSequenceGroup(4, {999}, 0));
  EXPECT_EQ(ToHex(packet.GetBuffer(), packet.GetLength()), bytes);
  full.push_back(255);
  EXPECT_FALSE(packet.WriteSequenceList({}, {{4, full}}, 0));
  EXPECT_EQ(ToHex(packet.GetBuffer(), packet.GetLength()), bytes);
}

TEST(SequenceListTest, AddingMergesWithTheTrailerInPlace) {
  Packet packet(1600);
  packet.SetPayloadLength(50);
  ASSERT_TRUE(packet.AddFlowSequenceList({{7, 100}}, 0));
  ASSERT_TRUE(packet.AddConnectionSequenceGroup(2, {5, 6}, 0));
  ASSERT_TRUE(packet.AddConnectionSequenceGroup(2, {7}, 0));
  // Existing pairs win over new ones for the same flow.
  ASSERT_TRUE(packet.AddFlowSequenceList({{7, 200}, {8, 1}}, 0));
  FlowSequenceMap flows;
  ConnectionSequenceGroups groups;
  packet.ReadFlowSequenceList(&flows);
  packet.ReadConnectionSequenceGroups(&groups);
  EXPECT_EQ(flows, (FlowSequenceMap{{7, 100}, {8, 1}}));
  EXPECT_EQ(groups, (ConnectionSequenceGroups{{2, {5, 6, 7}}}));
  EXPECT_EQ(packet.GetSequenceListLength(), 4u + 8u + 8u);
  EXPECT_EQ(packet.GetLengthWithoutSequenceList(), 70u);
}

TEST(SequenceListTest, RefusalsLeaveThePacketAsItWas) {
  Packet packet(1600);
  packet.SetPayloadLength(50);
  ASSERT_TRUE(packet.AddFlowSequenceList({{1, 1}}, 0));
  std::string before = ToHex(packet.GetBuffer(), packet.GetLength());
  EXPECT_FALSE(packet.WriteSequenceList({}, {}, 0));                         // nothing to write
  EXPECT_FALSE(packet.WriteSequenceList({{1, 2}, {2, 2}}, {}, 60));          // no room under the limit
  EXPECT_FALSE(packet.AddFlowSequenceList({{2, 2}, {3, 3}}, 61));            // no room under the limit
  EXPECT_FALSE(packet.AddConnectionSequenceGroup(1, {1, 2, 3}, 62));         // no room under the limit
  EXPECT_EQ(ToHex(packet.GetBuffer(), packet.GetLength()), before);
}

TEST(SequenceListTest, FragmentsCarryNoTrailer) {
  Packet packet(300);
  SetRawTrailer(&packet, 10, {0, 0, 0, 4});
  packet.SetFlag(Packet::FRAGMENT_PACKET, true);
  EXPECT_EQ(packet.GetSequenceListLength(), 0u);
  EXPECT_TRUE(packet.ValidateSequenceList());
  packet.RemoveSequenceList();
  EXPECT_EQ(packet.GetPayloadLength(), 14u);
}

TEST(SequenceListTest, SpaceAndEntriesForALimit) {
  Packet packet(1600);
  struct Case {
    size_t limit;
    size_t entries;
  } cases[] = {{604, 255}, {105, 49}, {6, 0}, {0, 255}};
  for (const Case& c : cases) EXPECT_EQ(packet.GetMaxSequenceEntries(c.limit), c.entries) << c.limit;
  EXPECT_EQ(packet.GetSequenceListSpace(104), 100u);
  packet.SetPayloadLength(104);
  EXPECT_EQ(packet.GetSequenceListSpace(104), 0u);
  packet.SetFlag(Packet::SEQUENCE_LIST_PACKET, true);
  EXPECT_EQ(packet.GetSequenceListSpace(110), 6u);
  EXPECT_EQ(GetConnectionGroupsLength({{1, {1, 2}}, {2, {}}, {3, {9}}}), 6u + 4u);
}

}  // namespace
}  // namespace kelvaron
