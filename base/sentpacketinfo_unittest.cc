/*
 * Checks how records of sent packets copy a packet's facts, keep the packet alive on request, and
 * come from a pool of slabs. A record starts with a count of zero, so the tests call AddRef before
 * they Release, and the release that reaches zero gives the record back. The pool outlives a
 * single test, which is why the slab test measures against counts taken at its start.
 */
#include "base/sentpacketinfo.h"

#include <gtest/gtest.h>

#include "base/packettestutil.h"

namespace kelvaron {
namespace {

TEST(SentPacketInfoTest, RecordsTheHeaderAndTheInnerFacts) {
  Packet packet(1600);
  testing::InnerPacket fin;
  // FIN (0x01) together with ACK (0x10): the record must report a close and, despite the ACK bit,
  // no tcp_ack.
  fin.tcp_flags = 0x11;
  testing::LoadPayload(&packet, testing::BuildInnerPacket(fin));
  packet.SetFlow(3);
  packet.SetSeqNum(70);
  packet.SetConnSeqNum(900);
  packet.SetTimestamp(12345);
  packet.SetLocalPort(4500);
  packet.SetFlag(Packet::RETRANSMIT_PACKET | Packet::REDUNDANT_PACKET, true);
  packet.SetRetransmitOriginConnId(5);
  ASSERT_TRUE(packet.AddFlowSequenceList({{3, 60}}, 0));
  SentPacketInfo* record = SentPacketInfo::Create(&packet, 2, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RefCount(), 0);
  record->AddRef();
  SentPacketSummary summary = record->GetSummary();
  EXPECT_EQ(summary.flow, 3);
  EXPECT_EQ(summary.seq_num, 70);
  EXPECT_EQ(summary.conn_seq_num, 900);
  EXPECT_EQ(summary.timestamp, 12345);
  EXPECT_EQ(summary.length, packet.GetLength());
  EXPECT_EQ(summary.local_port, 4500);
  EXPECT_EQ(summary.conn_id, 2);
  EXPECT_EQ(summary.origin_conn_id, 5);  // whatever connection sends it
  EXPECT_TRUE(summary.redundant);
  EXPECT_TRUE(summary.retransmit);
  // The one-entry flow list added above makes up the 8 bytes of trailer.
  EXPECT_EQ(record->length_without_trailer(), packet.GetLength() - 8);
  EXPECT_TRUE(record->tcp_close());
  EXPECT_FALSE(record->tcp_ack());
  EXPECT_EQ(record->held_packet(), nullptr);
  EXPECT_EQ(record->Release(), 0);
}

TEST(SentPacketInfoTest, HoldsThePacketUntilTheLastRelease) {
  PacketRef packet(new Packet(300));  // a heap packet: freed at its last release
  SentPacketInfo* record = SentPacketInfo::Create(packet.get(), 1, true);
  ASSERT_NE(record, nullptr);
  // One reference belongs to the PacketRef and one to the record, taken because the last argument
  // was true.
  EXPECT_EQ(packet->RefCount(), 2);
  record->AddRef();
  record->AddRef();
  EXPECT_EQ(record->Release(), 1);
  EXPECT_EQ(packet->RefCount(), 2);
  EXPECT_EQ(record->Release(), 0);
  EXPECT_EQ(packet->RefCount(), 1);
}

TEST(SentPacketInfoTest, SlabsGrowBy128AndAreReusedFirstToLast) {
  SentPacketInfoPool& pool = SentPacketInfoPool::Instance();
  const size_t slabs_before = pool.SlabCount();
  const size_t free_before = pool.FreeCount();
  Packet packet(300);
  std::vector<SentPacketInfo*> records;
  for (int i = 0; i < 129; ++i) {
    records.push_back(SentPacketInfo::Create(&packet, 0, false));
    records.back()->AddRef();
  }
  size_t missing = 129 > free_before ? 129 - free_before : 0;
  // Rounds up to whole slabs: with no free records 129 are missing and (129 + 127) / 128 gives 2;
  // with 128 free, 1 is missing and gives 1; with 129 or more free, none is added.
  EXPECT_EQ(pool.SlabCount(), slabs_before + (missing + 127) / 128);
  SentPacketInfo* first = records.front();
  for (SentPacketInfo* record : records) record->Release();
  // Holds only if no record handed out elsewhere is still in use.
  EXPECT_EQ(pool.FreeCount(), pool.SlabCount() * SentPacketInfoPool::kSlabRecords);
  // The cursor of the first slab stands at its end: the next record wraps to
  // its lowest free one.
  SentPacketInfo* next = SentPacketInfo::Create(&packet, 0, false);
  // With older slabs present, the first record may have come from a slab other than the one
  // searched first.
  if (slabs_before == 0) {
    EXPECT_EQ(next, first);
  }
  next->AddRef();
  next->Release();
}

TEST(SentPacketInfoTest, SlabScanWrapsFromTheCursor) {
  SentPacketInfoPool::Slab slab(12);  // rounded up to 16 records
  std::vector<SentPacketInfo*> all;
  while (SentPacketInfo* record = slab.Allocate()) all.push_back(record);
  ASSERT_EQ(all.size(), 16u);
  slab.Free(all[3]);
  slab.Free(all[9]);
  EXPECT_EQ(slab.Allocate(), all[3]);  // from the cursor (at the end) round to 3
  EXPECT_EQ(slab.Allocate(), all[9]);
  EXPECT_EQ(slab.Allocate(), nullptr);
  EXPECT_EQ(slab.free_count(), 0u);
}

}  // namespace
}  // namespace kelvaron
