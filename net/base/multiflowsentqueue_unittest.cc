#include "net/base/multiflowsentqueue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/packetpoolmanager.h"
#include "rtc/fake_clock.h"

namespace kelvaron {
namespace {

struct Sent {
  uint16_t conn_seq;
  uint16_t flow = 5;
  uint16_t seq = 1;
  uint32_t flags = 0;
  uint8_t origin = 0;  // for RETRANSMIT_PACKET
  uint16_t local_port = 0;
  size_t payload = 100;
};

PacketRef MakePacket(const Sent& sent) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(sent.payload));
  packet->SetConnSeqNum(sent.conn_seq);
  packet->SetFlow(sent.flow);
  packet->SetSeqNum(sent.seq);
  packet->SetTimestamp(sent.conn_seq);
  if (sent.flags) packet->SetFlag(sent.flags, true);
  if (sent.flags & Packet::RETRANSMIT_PACKET) packet->SetRetransmitOriginConnId(sent.origin);
  packet->SetLocalPort(sent.local_port);
  packet->SetPayloadLength(sent.payload);
  return packet;
}

class MultiFlowSentQueueTest : public ::testing::Test {
 protected:
  PacketRef Add(uint8_t conn_id, const Sent& sent, bool hold = false, uint8_t mark = 0) {
    PacketRef packet = MakePacket(sent);
    queue_.Add(conn_id, packet.get(), hold, mark);
    return packet;
  }
  std::vector<uint16_t> ConnSeqs(const MultiFlowSentQueue::SummaryList& summaries) {
    std::vector<uint16_t> seqs;
    for (const SentPacketSummary& summary : summaries) seqs.push_back(summary.conn_seq_num);
    return seqs;
  }
  std::vector<uint16_t> Remaining(uint8_t conn_id) {
    std::vector<uint16_t> seqs;
    auto it = queue_.FindConnection(conn_id);
    if (it == queue_.ConnectionsEnd()) return seqs;
    for (const auto& entry : it->second) seqs.push_back(entry.record->conn_seq_num());
    return seqs;
  }

  rtc::ScopedFakeClock clock_;
  MultiFlowSentQueue queue_;
  MultiFlowSentQueue::SummaryList out_;
};

TEST_F(MultiFlowSentQueueTest, AcknowledgementAcrossTheSixteenBitWrap) {
  const std::vector<uint16_t> sent = {65534, 65535, 0, 1, 2, 3, 4};
  struct Case {
    uint16_t acked;
    size_t removed;
  } cases[] = {{65533, 0}, {65534, 1}, {65535, 2}, {0, 3}, {3, 6}, {4, 7}, {20, 7}};
  for (const Case& c : cases) {
    MultiFlowSentQueue queue;
    for (uint16_t conn_seq : sent) {
      PacketRef packet = MakePacket({conn_seq});
      queue.Add(1, packet.get(), false, 0);
    }
    MultiFlowSentQueue::SummaryList out;
    queue.RemoveAcknowledged(1, c.acked, 0, &out);
    ASSERT_EQ(out.size(), c.removed) << c.acked;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].conn_seq_num, sent[i]);
    EXPECT_EQ(queue.GetSize(), sent.size() - c.removed);
    EXPECT_EQ(queue.GetFlowRecordCount(), sent.size());  // the flow index keeps them
  }
}

TEST_F(MultiFlowSentQueueTest, SummaryCarriesTheRecord) {
  Add(3, {.conn_seq = 9, .flow = 6, .seq = 70, .flags = Packet::REDUNDANT_PACKET,
          .local_port = 5000, .payload = 300},
      false, 1);
  queue_.RemoveAcknowledged(3, 9, 0, &out_);
  ASSERT_EQ(out_.size(), 1u);
  const SentPacketSummary& summary = out_[0];
  EXPECT_EQ(summary.flow, 6);
  EXPECT_EQ(summary.seq_num, 70);
  EXPECT_EQ(summary.conn_seq_num, 9);
  EXPECT_EQ(summary.timestamp, 9);
  EXPECT_EQ(summary.length, 320u);
  EXPECT_EQ(summary.local_port, 5000);
  EXPECT_EQ(summary.conn_id, 3);
  EXPECT_EQ(summary.origin_conn_id, 3);
  EXPECT_TRUE(summary.redundant);
  EXPECT_FALSE(summary.retransmit);
  EXPECT_EQ(summary.send_mark, 1);
}

TEST_F(MultiFlowSentQueueTest, UnsequencedRecordsOnlyLeaveByTimestamp) {
  Add(1, {.conn_seq = 1, .flags = Packet::NO_CONN_SEQ});  // Timestamp 1
  Add(1, {.conn_seq = 2});
  Add(1, {.conn_seq = 3, .flags = Packet::NO_CONN_SEQ});  // Timestamp 3
  queue_.RemoveAcknowledged(1, 3, 0, &out_);
  EXPECT_EQ(ConnSeqs(out_), std::vector<uint16_t>({2}));
  queue_.RemoveByConnectionGroups({{1, {1, 3}}}, &out_);
  EXPECT_EQ(out_.size(), 1u);
  EXPECT_EQ(Remaining(1), std::vector<uint16_t>({1, 3}));

  out_.clear();
  queue_.RemoveUnsequencedUpTo(1, 2, &out_);  // Timestamp 3 is newer: stops there
  EXPECT_EQ(ConnSeqs(out_), std::vector<uint16_t>({1}));
  queue_.RemoveUnsequencedUpTo(1, 3, &out_);
  EXPECT_EQ(ConnSeqs(out_), std::vector<uint16_t>({1, 3}));
  EXPECT_EQ(queue_.GetSize(), 0u);
}

// Retransmitted copies of connection 2's packets sent on connection 1: those
// before connection 1's first unacknowledged packet count as delivered.
TEST_F(MultiFlowSentQueueTest, RetransmittedCopiesOfOtherConnections) {
  const uint32_t kRetransmit = Packet::RETRANSMIT_PACKET;
  Add(1, {.conn_seq = 10});
  Add(1, {.conn_seq = 7, .flags = kRetransmit, .origin = 2});
  Add(1, {.conn_seq = 11});
  Add(1, {.conn_seq = 8, .flags = kRetransmit, .origin = 2});
  Add(1, {.conn_seq = 12});
  Add(1, {.conn_seq = 9, .flags = kRetransmit, .origin = 2});
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 1);
  EXPECT_EQ(queue_.GetFlowRecordCount(), 3u);  // retransmits are not flow-indexed

  queue_.RemoveAcknowledged(1, 11, 0, &out_);
  // First pass, then the remembered copies.
  EXPECT_EQ(ConnSeqs(out_), std::vector<uint16_t>({10, 11, 7, 8}));
  EXPECT_TRUE(out_[2].retransmit);
  EXPECT_EQ(out_[2].origin_conn_id, 2);
  EXPECT_EQ(Remaining(1), std::vector<uint16_t>({12, 9}));
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 0);
  EXPECT_EQ(queue_.GetRetransmitCount(2, 9), 1);
  EXPECT_EQ(queue_.GetSize(), 2u);
}

TEST_F(MultiFlowSentQueueTest, RetransmitCounts) {
  const uint32_t kRetransmit = Packet::RETRANSMIT_PACKET;
  Add(3, {.conn_seq = 7, .flags = kRetransmit, .origin = 2});
  Add(4, {.conn_seq = 7, .flags = kRetransmit, .origin = 2});
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 2);
  queue_.RemoveByConnectionGroups({{3, {7}}}, &out_);
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 1);
  queue_.DecrementRetransmitCount(2, 7);
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 0);
  queue_.DecrementRetransmitCount(2, 7);  // absent: nothing happens
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 0);
}

// A connection's numbers come round every 65536 packets. Copies of an
// earlier packet that left unacknowledged keep counting for that packet,
// not for the next one sent under its number.
TEST_F(MultiFlowSentQueueTest, RetransmitCountsOfANumberThatComesRoundAgain) {
  const uint32_t kRetransmit = Packet::RETRANSMIT_PACKET;
  Add(2, {.conn_seq = 7});
  for (uint8_t carrier : {3, 4, 5}) Add(carrier, {.conn_seq = 7, .flags = kRetransmit, .origin = 2});
  clock_.AdvanceTime(10000);
  queue_.RemoveExpired(10000, &out_);
  ASSERT_EQ(queue_.GetSize(), 0u);
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 3);
  Add(2, {.conn_seq = 7, .seq = 2});
  EXPECT_EQ(queue_.GetRetransmitCount(2, 7), 0);
}

// A connection's list also holds copies of other connections' packets,
// under those connections' numbers. A number of the connection looked up is
// its own packet's, never a copy's that happens to carry the same number.
TEST_F(MultiFlowSentQueueTest, ALookedUpNumberIsTheConnectionsOwnNotACopys) {
  const uint32_t kRetransmit = Packet::RETRANSMIT_PACKET;
  Add(1, {.conn_seq = 7, .flow = 3, .flags = kRetransmit, .origin = 2});
  EXPECT_FALSE(queue_.FindRecord(1, 7, false));
  Add(1, {.conn_seq = 7, .flow = 4});
  EXPECT_EQ(queue_.FindRecord(1, 7, false)->flow(), 4);
}

TEST_F(MultiFlowSentQueueTest, ConnectionGroups) {
  for (uint16_t conn_seq = 1; conn_seq <= 5; ++conn_seq) Add(1, {.conn_seq = conn_seq});
  Add(2, {.conn_seq = 4});
  queue_.RemoveByConnectionGroups({{1, {4, 2, 9}}, {2, {4}}, {7, {1}}}, &out_);
  EXPECT_EQ(ConnSeqs(out_), std::vector<uint16_t>({4, 2, 4}));
  EXPECT_EQ(Remaining(1), std::vector<uint16_t>({1, 3, 5}));
  EXPECT_EQ(queue_.GetSize(), 3u);
}

TEST_F(MultiFlowSentQueueTest, Expiry) {
  Add(1, {.conn_seq = 1});
  clock_.AdvanceTime(1);
  Add(2, {.conn_seq = 1});
  Add(1, {.conn_seq = 2});
  clock_.AdvanceTime(9999);
  queue_.RemoveExpired(10000, &out_);  // 10000 ms old goes, 9999 ms old stays
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].conn_id, 1);
  EXPECT_EQ(out_[0].conn_seq_num, 1);
  EXPECT_EQ(queue_.GetSize(), 2u);
  clock_.AdvanceTime(1);
  queue_.RemoveExpired(10000, &out_);
  EXPECT_EQ(out_.size(), 3u);
  EXPECT_EQ(queue_.GetSize(), 0u);
  // Expiry does not feed the acknowledgement time.
  EXPECT_EQ(queue_.GetSmoothedAckTime(), 0);
}

// Ages from the 16-bit header stamp would wrap after 65.5 s: a record from
// before a 70-second stall would look 4.5 s old and stay.
TEST_F(MultiFlowSentQueueTest, ExpiryAfterAStallLongerThanTheSixteenBitClock) {
  Add(1, {.conn_seq = 1});
  clock_.AdvanceTime(70000);
  queue_.RemoveExpired(10000, &out_);
  EXPECT_EQ(out_.size(), 1u);
}

TEST_F(MultiFlowSentQueueTest, AcknowledgementTime) {
  uint16_t conn_seq = 0;
  auto ack_after = [&](int64_t ms) {
    ++conn_seq;
    Add(1, {.conn_seq = conn_seq});
    clock_.AdvanceTime(ms);
    queue_.RemoveAcknowledged(1, conn_seq, 0, &out_);
  };
  ack_after(100);  // the first sample sets the value
  ack_after(200);  // round(0.125 x 200 + 0.875 x 100) = 113
  for (int i = 0; i < 5; ++i) ack_after(113);
  EXPECT_EQ(queue_.GetSmoothedAckTime(), 0);  // 7 samples
  ack_after(113);
  EXPECT_EQ(queue_.GetSmoothedAckTime(), 113);

  // Jitter samples: |sample - smoothed value before the removal|.
  for (int i = 0; i < 7; ++i) ack_after(123);
  EXPECT_EQ(queue_.GetAckTimeJitter(), -1);
  ack_after(123);  // jitter samples 10, 9, ..., 3: mean 6.5
  EXPECT_EQ(queue_.GetAckTimeJitter(), 7);
  EXPECT_EQ(queue_.GetSmoothedAckTime(), 120);

  queue_.SetAckTimeSample(0);  // ignored
  EXPECT_EQ(queue_.GetSmoothedAckTime(), 120);
  queue_.SetAckTimeSample(150);
  EXPECT_EQ(queue_.GetSmoothedAckTime(), 150);
}

TEST_F(MultiFlowSentQueueTest, LateAcknowledgedBytes) {
  Add(1, {.conn_seq = 1, .local_port = 5000, .payload = 980});
  clock_.AdvanceTime(300);
  queue_.RemoveAcknowledged(1, 1, 200, &out_);
  EXPECT_EQ(queue_.GetLateAckedBytes(5000), 1000u);
  Add(1, {.conn_seq = 2, .local_port = 5000, .payload = 480});
  clock_.AdvanceTime(300);
  queue_.RemoveAcknowledged(1, 2, 200, &out_);
  EXPECT_EQ(queue_.GetLateAckedBytes(5000), 1500u);
  Add(1, {.conn_seq = 3, .local_port = 5000});
  clock_.AdvanceTime(100);  // in time: the count starts over
  queue_.RemoveAcknowledged(1, 3, 200, &out_);
  EXPECT_EQ(queue_.GetLateAckedBytes(5000), 0u);
  Add(1, {.conn_seq = 4, .local_port = 5000});
  clock_.AdvanceTime(300);
  queue_.RemoveAcknowledged(1, 4, 0, &out_);  // no limit: not counted
  EXPECT_EQ(queue_.GetLateAckedBytes(5000), 0u);
  queue_.ForgetLocalPort(5000);
  EXPECT_EQ(queue_.GetLateAckedBytes(5000), 0u);
}

TEST_F(MultiFlowSentQueueTest, RedundantCopiesAndFragmentsInTheFlowIndex) {
  const uint32_t kRedundant = Packet::REDUNDANT_PACKET;
  const uint32_t kFragment = Packet::FRAGMENT_PACKET;
  struct Step {
    Sent sent;
    uint64_t flow_records;
  } steps[] = {
      {{.conn_seq = 1, .seq = 10}, 1},
      {{.conn_seq = 1, .seq = 10, .flags = kRedundant}, 1},  // same Seq Num: skipped
      {{.conn_seq = 2, .seq = 9, .flags = kRedundant}, 1},   // older: skipped
      {{.conn_seq = 3, .seq = 11, .flags = kRedundant}, 2},  // newer: indexed
      {{.conn_seq = 4, .seq = 11, .flags = kFragment}, 3},   // not redundant: always
      {{.conn_seq = 5, .seq = 11, .flags = kRedundant | kFragment}, 3},  // index 0 again
      {{.conn_seq = 6, .seq = 20, .flags = Packet::RETRANSMIT_PACKET}, 3},
      {{.conn_seq = 7, .flow = 0, .seq = 30}, 3},  // no flow: never indexed
  };
  for (const Step& step : steps) {
    PacketRef packet = MakePacket(step.sent);
    if (step.sent.flags & Packet::FRAGMENT_PACKET) packet->GetPayload()[0] = 0;
    queue_.Add(static_cast<uint8_t>(1 + (step.sent.flags & kRedundant ? 1 : 0)), packet.get(),
               false, 0);
    EXPECT_EQ(queue_.GetFlowRecordCount(), step.flow_records) << step.sent.conn_seq;
  }
  // The next fragment of the same packet is indexed, redundant or not.
  PacketRef next = MakePacket({.conn_seq = 8, .seq = 11, .flags = kRedundant | kFragment});
  next->GetPayload()[0] = 1;
  queue_.Add(2, next.get(), false, 0);
  EXPECT_EQ(queue_.GetFlowRecordCount(), 4u);
  EXPECT_EQ(queue_.GetSize(), 9u);
}

TEST_F(MultiFlowSentQueueTest, SizeStatistics) {
  for (uint16_t conn_seq = 1; conn_seq <= 10; ++conn_seq) Add(1, {.conn_seq = conn_seq});
  queue_.ResetSizeStats();
  for (uint16_t conn_seq = 11; conn_seq <= 15; ++conn_seq) Add(1, {.conn_seq = conn_seq});
  EXPECT_EQ(queue_.GetMaxSize(), 10u);  // Add does not update the extremes
  queue_.RemoveAcknowledged(1, 2, 0, &out_);
  EXPECT_EQ(queue_.GetSize(), 13u);
  EXPECT_EQ(queue_.GetMaxSize(), 13u);
  EXPECT_EQ(queue_.GetMinSize(), 10u);
  queue_.RemoveAcknowledged(1, 14, 0, &out_);
  EXPECT_EQ(queue_.GetMinSize(), 1u);
}

TEST_F(MultiFlowSentQueueTest, RemoveConnectionTakesItsRetransmitsElsewhere) {
  const uint32_t kRetransmit = Packet::RETRANSMIT_PACKET;
  for (uint16_t conn_seq = 1; conn_seq <= 3; ++conn_seq) Add(1, {.conn_seq = conn_seq});
  Add(2, {.conn_seq = 1, .flags = kRetransmit, .origin = 1});
  Add(2, {.conn_seq = 50});
  Add(2, {.conn_seq = 2, .flags = kRetransmit, .origin = 1});
  queue_.ResetSizeStats();
  queue_.RemoveConnection(1, &out_);
  EXPECT_EQ(ConnSeqs(out_), std::vector<uint16_t>({1, 2}));
  EXPECT_EQ(queue_.GetSize(), 1u);
  EXPECT_EQ(queue_.GetMinSize(), 1u);
  EXPECT_EQ(Remaining(2), std::vector<uint16_t>({50}));
  EXPECT_EQ(queue_.FindConnection(1), queue_.ConnectionsEnd());
  EXPECT_EQ(queue_.GetRetransmitCount(1, 1), 1);  // not touched
}

TEST_F(MultiFlowSentQueueTest, FlowAcknowledgementAndHeldPackets) {
  std::vector<PacketRef> packets;
  uint16_t conn_seq = 0;
  for (uint16_t seq : {65535, 0, 1, 2}) packets.push_back(Add(1, {.conn_seq = ++conn_seq, .seq = seq}, true));
  EXPECT_EQ(packets[0]->RefCount(), 2);
  // The held copy was sent again since: the summary says so.
  packets[1]->SetFlag(Packet::RETRANSMIT_PACKET, true);

  queue_.RemoveFlowUpTo(5, 1, &out_);  // 65535, 0 and 1, across the wrap
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_FALSE(out_[0].retransmit);
  EXPECT_TRUE(out_[1].retransmit);
  EXPECT_EQ(queue_.GetFlowRecordCount(), 1u);
  EXPECT_EQ(queue_.GetSize(), 4u);  // the connection list is not touched
  EXPECT_EQ(packets[0]->RefCount(), 1);  // the held copy is given up
  EXPECT_FALSE(queue_.FindHeldPacket(1, 1, false));
  EXPECT_TRUE(queue_.FindRecord(1, 1, false));
  EXPECT_EQ(queue_.FindHeldPacket(1, 4, false).get(), packets[3].get());
}

TEST_F(MultiFlowSentQueueTest, LookupsAfterTheConnectionForgotTheRecord) {
  PacketRef held = Add(1, {.conn_seq = 7, .flow = 9, .seq = 40}, true);
  Add(1, {.conn_seq = 8, .flow = 9, .seq = 41});
  queue_.RemoveAcknowledged(1, 8, 0, &out_);
  EXPECT_FALSE(queue_.FindHeldPacket(1, 7, false));
  EXPECT_FALSE(queue_.FindRecord(1, 7, false));
  EXPECT_EQ(queue_.FindHeldPacket(1, 7, true).get(), held.get());
  EXPECT_EQ(queue_.FindRecord(1, 7, true)->seq_num(), 40);
  EXPECT_FALSE(queue_.FindHeldPacket(1, 8, true));  // the record holds no packet
  EXPECT_TRUE(queue_.FindRecord(1, 8, true));
  EXPECT_FALSE(queue_.FindHeldPacket(2, 7, true));  // another connection's key

  std::vector<Packet*> packets = queue_.GetPacketsOfFlowSeq(9, 40);
  EXPECT_EQ(packets, std::vector<Packet*>({held.get()}));
  queue_.RemoveFlow(9);
  EXPECT_EQ(queue_.GetFlowRecordCount(), 0u);
  EXPECT_FALSE(queue_.FindRecord(1, 7, true));
  EXPECT_EQ(held->RefCount(), 1);
}

// The flow of a record that left its connection's list is remembered for
// the lookups only while the flow index may still hold the record. A packet
// whose flow was acknowledged first (the usual order: a trailer's flow
// acknowledgements are read before the header's) left an entry for good,
// up to one for every number of every connection id the session used.
TEST_F(MultiFlowSentQueueTest, FlowsOfRemovedRecordsAreRememberedOnlyWhileIndexed) {
  for (uint16_t seq = 1; seq <= 100; ++seq) Add(1, {.conn_seq = seq, .seq = seq});
  queue_.RemoveFlowUpTo(5, 60, &out_);
  queue_.RemoveAcknowledged(1, 100, 0, &out_);
  ASSERT_EQ(queue_.GetSize(), 0u);
  EXPECT_EQ(queue_.GetRememberedFlowCount(), 40u);
  EXPECT_TRUE(queue_.FindRecord(1, 61, true));
  queue_.RemoveFlowUpTo(5, 100, &out_);
  EXPECT_EQ(queue_.GetRememberedFlowCount(), 0u);
}

TEST_F(MultiFlowSentQueueTest, PacketsOfAFlowSeqWithoutHeldCopies) {
  Add(1, {.conn_seq = 1, .seq = 40});
  Add(1, {.conn_seq = 2, .seq = 41});
  Add(2, {.conn_seq = 1, .seq = 41, .flags = Packet::REDUNDANT_PACKET | Packet::FRAGMENT_PACKET});
  EXPECT_EQ(queue_.GetPacketsOfFlowSeq(5, 40), std::vector<Packet*>({nullptr}));
  EXPECT_TRUE(queue_.GetPacketsOfFlowSeq(5, 99).empty());
  EXPECT_TRUE(queue_.GetPacketsOfFlowSeq(6, 40).empty());
}

TEST_F(MultiFlowSentQueueTest, FrontRecordAndHeldPackets) {
  EXPECT_FALSE(queue_.FrontRecord(1));
  PacketRef first = Add(1, {.conn_seq = 1}, true);
  Add(1, {.conn_seq = 2});
  PacketRef third = Add(1, {.conn_seq = 3}, true);
  MultiFlowSentQueue::RecordRef front = queue_.FrontRecord(1);
  EXPECT_EQ(front->conn_seq_num(), 1);
  std::vector<PacketRef> held;
  queue_.GetHeldPackets(1, &held);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].get(), first.get());
  EXPECT_EQ(held[1].get(), third.get());

  // A caller still holding the record does not keep its packet held.
  held.clear();
  queue_.RemoveAcknowledged(1, 1, 0, &out_);
  queue_.RemoveFlowUpTo(5, 1, &out_);
  EXPECT_EQ(front->RefCount(), 1);
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(queue_.HeldPacketOf(front.get()), nullptr);
}

TEST_F(MultiFlowSentQueueTest, RetransmitQueueIsFirstInFirstOut) {
  EXPECT_FALSE(queue_.HasRetransmits());
  EXPECT_FALSE(queue_.PeekRetransmit());
  PacketRef a = MakePacket({.conn_seq = 1}), b = MakePacket({.conn_seq = 2});
  queue_.QueueRetransmit(a.get());
  queue_.QueueRetransmit(b.get());
  EXPECT_EQ(queue_.PeekRetransmit().get(), a.get());
  queue_.PopRetransmit();
  EXPECT_EQ(queue_.PeekRetransmit().get(), b.get());
  queue_.PopRetransmit();
  queue_.PopRetransmit();  // empty: nothing happens
  EXPECT_FALSE(queue_.HasRetransmits());
  EXPECT_EQ(a->RefCount(), 1);
}

TEST_F(MultiFlowSentQueueTest, RemoveAllAndClear) {
  PacketRef held = Add(1, {.conn_seq = 1, .seq = 1}, true);
  Add(2, {.conn_seq = 1, .seq = 2});
  Add(2, {.conn_seq = 2, .seq = 3, .flags = Packet::RETRANSMIT_PACKET, .origin = 1});
  queue_.QueueRetransmit(held.get());
  queue_.ResetSizeStats();

  queue_.RemoveAll(&out_);
  EXPECT_EQ(out_.size(), 3u);
  EXPECT_EQ(queue_.GetSize(), 0u);
  EXPECT_EQ(queue_.GetFlowRecordCount(), 0u);
  EXPECT_EQ(queue_.GetMinSize(), 0u);
  EXPECT_EQ(queue_.GetMaxSize(), 3u);  // stays
  EXPECT_FALSE(queue_.HasRetransmits());
  EXPECT_EQ(queue_.GetRetransmitCount(1, 2), 0);
  EXPECT_EQ(held->RefCount(), 1);

  Add(1, {.conn_seq = 5});
  queue_.Clear();
  EXPECT_EQ(queue_.GetSize(), 0u);
  EXPECT_EQ(queue_.GetMaxSize(), 0u);
  EXPECT_EQ(queue_.FindConnection(1), queue_.ConnectionsEnd());
}

TEST_F(MultiFlowSentQueueTest, HeldPacketsGoFirstWhenPoolsAreLow) {
  PacketPoolManager& pools = PacketPoolManager::Instance();
  pools.Initialize(true, kPacketPoolSizeSmall);  // at most 750 medium packets
  {
    MultiFlowSentQueue queue;
    // Three flows of 10 held medium-pool packets each.
    for (uint16_t flow = 1; flow <= 3; ++flow) {
      for (uint16_t seq = 0; seq < 10; ++seq) {
        PacketRef packet = MakePacket({.conn_seq = static_cast<uint16_t>(flow * 100 + seq),
                                       .flow = flow, .seq = seq, .payload = 1000});
        queue.Add(1, packet.get(), true, 0);
      }
    }
    std::vector<PacketRef> hoard;
    while (Packet* packet = pools.GetPacket(1000)) hoard.emplace_back(packet);
    ASSERT_TRUE(pools.IsAnyPoolLow());

    // The first flow's 10 copies leave 10 free packets (still low); 6 of the
    // second flow's make 16 and the pool recovers: the rest of that flow and
    // the third flow keep their copies.
    queue.DropHeldPacketsWhenPoolsLow();
    EXPECT_FALSE(pools.IsAnyPoolLow());
    int still_held = 0;
    for (uint16_t flow = 1; flow <= 3; ++flow)
      for (uint16_t seq = 0; seq < 10; ++seq)
        for (Packet* packet : queue.GetPacketsOfFlowSeq(flow, seq)) still_held += packet != nullptr;
    EXPECT_EQ(still_held, 14);
    EXPECT_EQ(queue.GetSize(), 30u);  // the records stay
  }
  pools.Initialize(false, kPacketPoolSizeDefault);
}

}  // namespace
}  // namespace kelvaron
