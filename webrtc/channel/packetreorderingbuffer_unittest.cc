#include "webrtc/channel/packetreorderingbuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "base/timeutils.h"
#include "rtc/fake_clock.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

constexpr uint16_t kFlow = 7;

// A packet whose number the flow gave up (its wait ran out before it came):
// delivered late, once, whether the original, a copy or a retransmission
// comes first.
struct LateCase {
  const char* name;
  uint32_t flags;
};
constexpr LateCase kLateCases[] = {
    {"plain late packet", 0},
    {"redundant copy", Packet::REDUNDANT_PACKET},
    {"retransmission", Packet::RETRANSMIT_PACKET},
};

class ReorderingTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  ReorderingTest() {
    buffer_.SignalDeliverPacket.connect(this, &ReorderingTest::OnDeliver);
    buffer_.SignalFlowExpired.connect(this, &ReorderingTest::OnFlowExpired);
  }

  // A data packet of |flow| received now.
  PacketRef Make(uint16_t seq, uint16_t tx_time, uint32_t flags = 0, uint16_t flow = kFlow) {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(64));
    packet->SetPayloadLength(40);
    packet->SetFlow(flow);
    packet->SetSeqNum(seq);
    packet->SetConnSeqNum(seq);
    packet->SetTimestamp(tx_time);
    if (flags) packet->SetFlag(flags, true);
    packet->SetReceiveTime(NowMillis16());
    return packet;
  }

  // Adds packets of the flow with Seq Num = tx time.
  void Add(std::initializer_list<uint16_t> seqs, uint32_t flags = 0) {
    for (uint16_t seq : seqs) buffer_.AddPacket(Make(seq, seq, flags).get());
  }

  void Advance(int64_t ms) { clock_.AdvanceTime(ms); }

  // Starts |flow| at |first|, sent at |tx_time| and one ms a number after,
  // loses first + 1, receives the numbers up to |last| and waits out the gap.
  void StartPastAGivenUpNumber(uint16_t flow, uint16_t first, uint16_t last, uint16_t tx_time) {
    buffer_.AddPacket(Make(first, tx_time, Packet::FLOW_START, flow).get());
    for (uint16_t seq = first + 2, tx = tx_time + 2; seq != static_cast<uint16_t>(last + 1); ++seq, ++tx) {
      buffer_.AddPacket(Make(seq, tx, 0, flow).get());
    }
    Advance(50);
  }

  std::vector<uint16_t> TakeDelivered() { return std::exchange(delivered_, {}); }

  void OnDeliver(Packet* packet, int* result) {
    delivered_.push_back(packet->GetSeqNum());
    flushed_.push_back(packet->IsFlushedFromFlow());
    if (result) {
      *result = results_.empty() ? 0 : results_.front();
      if (!results_.empty()) results_.erase(results_.begin());
    }
  }
  void OnFlowExpired(uint16_t flow) { expired_.push_back(flow); }

  rtc::AutoThread main_thread_;
  rtc::ScopedFakeClock clock_;
  PacketReorderingBuffer buffer_;
  std::vector<uint16_t> delivered_;
  std::vector<bool> flushed_;
  std::vector<int> results_;  // results the slot reports, in order, then 0
  std::vector<uint16_t> expired_;
};

TEST_F(ReorderingTest, RestoresOrderAndSkipsGapsAfterTheWaitTime) {
  Add({1}, Packet::FLOW_START);
  Add({3});
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1}));
  Add({2});
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{2, 3}));
  EXPECT_FALSE(buffer_.HasQueuedPackets());

  // 5 is lost: 6 and 7 wait the default 50 ms, counted from 6's arrival.
  Add({4});
  Add({6});
  Advance(10);
  Add({7});
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{4}));
  EXPECT_EQ(buffer_.GetQueueSize(), 2u);
  Advance(39);
  EXPECT_TRUE(TakeDelivered().empty());
  Advance(1);
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{6, 7}));
  EXPECT_EQ(buffer_.GetQueueSize(), 0u);
  EXPECT_EQ(buffer_.GetMaxQueueSize(), 2u);
  EXPECT_EQ(buffer_.GetDeliveredCount(), 6u);
  EXPECT_EQ(buffer_.GetGivenUpCount(), 1u);
  EXPECT_EQ(buffer_.GetLateDeliveredCount(), 0u);
}

TEST_F(ReorderingTest, SequenceWrapsAroundZero) {
  Add({65534}, Packet::FLOW_START);
  Add({0, 65535, 2, 1});
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{65534, 65535, 0, 1, 2}));
}

TEST_F(ReorderingTest, DuplicatesAndDuplicateFlowStartsAreDropped) {
  Add({10}, Packet::FLOW_START);
  Add({12, 12, 11});
  Add({13}, Packet::FLOW_START);  // a second start of a running flow
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{10, 11, 12}));
  Add({13});
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{13}));
}

TEST_F(ReorderingTest, GivenUpPacketsDeliveredOnce) {
  uint16_t flow = 100;
  for (const LateCase& c : kLateCases) {
    SCOPED_TRACE(c.name);
    StartPastAGivenUpNumber(++flow, 1, 3, 100);
    TakeDelivered();
    const uint64_t late = buffer_.GetLateDeliveredCount();
    buffer_.AddPacket(Make(2, 101, c.flags, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{2}));
    EXPECT_EQ(buffer_.GetLateDeliveredCount(), late + 1);
    // Whatever comes of it next is a copy of what was delivered, and so is
    // anything of a number the flow received.
    buffer_.AddPacket(Make(2, 103, Packet::RETRANSMIT_PACKET, flow).get());
    buffer_.AddPacket(Make(2, 104, 0, flow).get());
    buffer_.AddPacket(Make(3, 102, 0, flow).get());
    buffer_.AddPacket(Make(3, 105, Packet::RETRANSMIT_PACKET, flow).get());
    EXPECT_TRUE(TakeDelivered().empty());
    EXPECT_EQ(buffer_.GetLateDeliveredCount(), late + 1) << "copies are not late deliveries";
  }
}

// A link cut without a word takes a run of the flow's numbers with it; the
// flow waits for them, gives them up and moves on with what came on the
// other link. The cut link's records, sent again on that link once it is
// found silent, come after that: each is delivered once, in any order, so
// the flow's sender need not resend them itself. One that comes later than
// a second after the flow gave it up is dropped.
TEST_F(ReorderingTest, ACutLinksResentRecordsFillTheGapsTheFlowGaveUp) {
  Add({1}, Packet::FLOW_START);
  Add({2});
  // 3-40 were on the cut link, 41-60 on the other one.
  for (uint16_t seq = 41; seq <= 60; ++seq) Add({seq});
  Advance(50);
  Add({62});  // 61 lost on the live link
  Advance(50);
  std::vector<uint16_t> expected = {1, 2};
  for (uint16_t seq = 41; seq <= 60; ++seq) expected.push_back(seq);
  expected.push_back(62);
  EXPECT_EQ(TakeDelivered(), expected);

  Advance(200);
  for (uint16_t seq = 3; seq <= 20; ++seq) buffer_.AddPacket(Make(seq, 400, Packet::RETRANSMIT_PACKET).get());
  for (uint16_t seq = 40; seq >= 30; --seq) buffer_.AddPacket(Make(seq, 401, Packet::RETRANSMIT_PACKET).get());
  buffer_.AddPacket(Make(10, 402, Packet::REDUNDANT_PACKET).get());
  buffer_.AddPacket(Make(50, 402, Packet::RETRANSMIT_PACKET).get());
  expected.clear();
  for (uint16_t seq = 3; seq <= 20; ++seq) expected.push_back(seq);
  for (uint16_t seq = 40; seq >= 30; --seq) expected.push_back(seq);
  EXPECT_EQ(TakeDelivered(), expected);

  Advance(PacketReorderingBuffer::kGivenUpMemoryMs);
  buffer_.AddPacket(Make(25, 1400, Packet::RETRANSMIT_PACKET).get());
  EXPECT_TRUE(TakeDelivered().empty());
  buffer_.AddPacket(Make(61, 1402, Packet::RETRANSMIT_PACKET).get());
  EXPECT_TRUE(TakeDelivered().empty());
  Add({63});
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{63}));
}

// A packet held up on a link that was cut without a word and came back (a
// TCP link's kernel repairs it once the path returns) arrives long after
// the flow gave its number up and moved on: handed over only while the
// flow's sender may still be waiting for it, the wait and a second after
// the newest packet the flow delivered.
TEST_F(ReorderingTest, LatePacketsOnlyWhileFresh) {
  struct {
    const char* name;
    uint16_t newest_sent_after;  // ms after the late packet
    bool delivered;
  } cases[] = {
      {"a slower link's packet", 120, true},
      {"at the bound", 50 + 1000, true},
      {"past the bound", 50 + 1001, false},
      {"back after a silent cut", 13500, false},
  };
  uint16_t flow = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++flow;
    // 2, sent at 20000, is held up; the flow gives it up and moves on.
    StartPastAGivenUpNumber(flow, 1, 4, 19999);
    const uint16_t newest = 20000 + c.newest_sent_after;
    buffer_.AddPacket(Make(5, newest, 0, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1, 3, 4, 5}));
    const uint64_t dropped = buffer_.GetLateDroppedCount();
    buffer_.AddPacket(Make(2, 20000, 0, flow).get());
    EXPECT_EQ(TakeDelivered(), (c.delivered ? std::vector<uint16_t>{2} : std::vector<uint16_t>{}));
    EXPECT_EQ(buffer_.GetLateDroppedCount(), dropped + (c.delivered ? 0 : 1));
    // The flow goes on as before.
    buffer_.AddPacket(Make(6, newest + 1, 0, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{6}));
  }
}

// A flow that came round to 0 through a number the peer could not resend
// has passed 0 and delivered no send time: it is no new flow, and a late
// packet must neither be delivered twice nor move the flow back.
TEST_F(ReorderingTest, LatePacketsAfterTheWrapToAnUnavailableZero) {
  uint16_t flow = 200;
  for (const LateCase& c : kLateCases) {
    SCOPED_TRACE(c.name);
    StartPastAGivenUpNumber(++flow, 65532, 65535, 100);
    buffer_.IgnorePacket(flow, 0, 0, NowMillis16());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{65532, 65534, 65535}));
    buffer_.AddPacket(Make(65533, 101, c.flags, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{65533}));
    buffer_.AddPacket(Make(1, 105, 0, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1}));
  }
}

// The start of a flow whose first packet came after the ones behind it (a
// retransmission, a slower link) is a late packet like any other: it must
// not move the flow back to itself.
TEST_F(ReorderingTest, LateFlowStartKeepsTheFlowsPlace) {
  uint16_t flow = 300;
  for (const LateCase& c : kLateCases) {
    SCOPED_TRACE(c.name);
    ++flow;
    buffer_.AddPacket(Make(2, 2, 0, flow).get());
    buffer_.AddPacket(Make(3, 3, 0, flow).get());
    Advance(50);
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{2, 3}));
    buffer_.AddPacket(Make(1, 1, Packet::FLOW_START | c.flags, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1}));
    buffer_.AddPacket(Make(3, 3, Packet::REDUNDANT_PACKET, flow).get());
    buffer_.AddPacket(Make(4, 4, 0, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{4}));
  }
}

TEST_F(ReorderingTest, UnavailablePacketStopsTheWait) {
  Add({1}, Packet::FLOW_START);
  Add({3});
  TakeDelivered();
  buffer_.IgnorePacket(kFlow, 2, 2, NowMillis16());
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{3}));
  // The peer lets 5 pass the queue; 4 and then 5's place do not block 6.
  buffer_.AddPacket(Make(5, 5, Packet::SKIP_PACKET).get());
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{5}));
  Add({4, 6});
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{4, 6}));
}

// A packet the peer lets pass the queue is delivered once: its copies on
// other links, and retransmissions, are dropped whether the flow still waits
// for its number or has passed it.
TEST_F(ReorderingTest, CopiesOfAPacketThatPassedTheQueueAreDropped) {
  uint16_t flow = 400;
  for (uint32_t copy : {Packet::REDUNDANT_PACKET, Packet::RETRANSMIT_PACKET}) {
    SCOPED_TRACE(copy);
    ++flow;
    buffer_.AddPacket(Make(1, 1, Packet::FLOW_START, flow).get());
    buffer_.AddPacket(Make(3, 3, Packet::SKIP_PACKET, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1, 3}));
    buffer_.AddPacket(Make(3, 3, Packet::SKIP_PACKET | copy, flow).get());
    EXPECT_TRUE(TakeDelivered().empty());
    buffer_.AddPacket(Make(2, 2, 0, flow).get());
    buffer_.AddPacket(Make(3, 3, Packet::SKIP_PACKET | copy, flow).get());
    buffer_.AddPacket(Make(4, 4, 0, flow).get());
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{2, 4}));
  }
}

TEST_F(ReorderingTest, WaitTimeBounds) {
  struct {
    uint32_t set;
    uint16_t expected;
  } cases[] = {{0, 50}, {20, 20}, {9999, 9999}, {10000, 10000}, {20000, 10000}};
  for (const auto& c : cases) {
    buffer_.SetWaitTime(c.set);
    EXPECT_EQ(buffer_.GetWaitTime(), c.expected) << c.set;
  }
}

// The wait over several links grows by the spread of their round trips.
TEST(ReorderingWaitTest, WaitGrowsWithTheLinksDelaySpread) {
  struct {
    std::vector<uint16_t> round_trips;
    uint32_t expected;
  } cases[] = {
      {{}, 50},              // no link measured yet
      {{40}, 50},            // one link: nothing to wait for
      {{2, 1}, 51},          // alike links
      {{40, 120}, 130},      // links of 20 and 60 ms one way
      {{0, 120, 40}, 130},   // a link not measured yet is left out
      {{20, 60, 100}, 130},  // the spread is the quickest against the slowest
      {{10, 3000}, 1050},    // capped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PacketReorderingBuffer::WaitForRoundTrips(c.round_trips), c.expected) << c.expected;
  }
}

// Given the one-way spread, the wait grows by the round trip that a lost
// packet's request and repair take over the quickest link too, each capped.
TEST(ReorderingWaitTest, WaitForADelaySpreadCoversTheRepairsRoundTrip) {
  EXPECT_EQ(PacketReorderingBuffer::WaitForDelaySpread(0, 0), 50u);
  EXPECT_EQ(PacketReorderingBuffer::WaitForDelaySpread(40, 40), 130u);
  EXPECT_EQ(PacketReorderingBuffer::WaitForDelaySpread(5000, 3000), 2050u);
}

TEST_F(ReorderingTest, FixedDelayPlaysOutFromTheSendTime) {
  buffer_.SetFixedDelay(100);
  PacketRef first = Make(1, 1000, Packet::FLOW_START | Packet::FIXED_DELAY);
  first->SetOneWayLatency(20);
  first->SetTunReadTime(1000);
  buffer_.AddPacket(first.get());
  Advance(79);
  EXPECT_TRUE(TakeDelivered().empty());
  Advance(1);
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1}));

  // The next packet was read 30 ms after the first at the sender: it plays
  // out 30 ms after the first did, although it arrived at once.
  PacketRef second = Make(2, 1030, Packet::FIXED_DELAY);
  second->SetTunReadTime(1030);
  buffer_.AddPacket(second.get());
  Advance(29);
  EXPECT_TRUE(TakeDelivered().empty());
  Advance(1);
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{2}));
}

// A fixed-delay head without a playout base (the delays cleared on resume,
// or the flow's first packet lost) plays out the fixed delay after it came:
// the sender's read time is never set against this end's clock.
TEST_F(ReorderingTest, FixedDelayWithoutABaseHoldsOnlyTheFixedDelay) {
  buffer_.SetFixedDelay(100);
  for (bool first_lost : {false, true}) {
    SCOPED_TRACE(first_lost);
    const uint16_t flow = first_lost ? 41 : 40;
    if (!first_lost) {
      PacketRef first = Make(1, 39970, Packet::FLOW_START | Packet::FIXED_DELAY, flow);
      first->SetTunReadTime(39970);
      buffer_.AddPacket(first.get());
      Advance(100);
      EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1}));
    }
    PacketRef second = Make(2, 40000, Packet::FIXED_DELAY, flow);
    second->SetTunReadTime(40000);
    buffer_.AddPacket(second.get());
    if (!first_lost) buffer_.ClearFlowDelays();
    Advance(99);
    EXPECT_TRUE(TakeDelivered().empty());
    Advance(1);
    EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{2}));
  }
}

TEST_F(ReorderingTest, FlowAcksSpillOverToTheNextPacket) {
  for (uint16_t flow : {21, 22, 23}) buffer_.AddPacket(Make(1, 1, Packet::FLOW_START, flow).get());
  FlowSequenceMap first;
  buffer_.CollectFlowAcks(&first, 0, 8);
  EXPECT_EQ(first.size(), 2u);
  buffer_.ClearPendingFlowAcks();
  FlowSequenceMap second;
  buffer_.CollectFlowAcks(&second, 0, 8);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first.count(second.begin()->first), 0u);
  FlowSequenceMap third;
  buffer_.CollectFlowAcks(&third, 0, 8);
  EXPECT_TRUE(third.empty());

  // The packet's own flow always leads.
  buffer_.AddPacket(Make(2, 2, 0, 22).get());
  FlowSequenceMap own;
  buffer_.CollectFlowAcks(&own, 21, 4);
  EXPECT_EQ(own, (FlowSequenceMap{{21, 1}}));
}

TEST_F(ReorderingTest, RemoveFlowFlushesOrDiscards) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard);
    const uint16_t flow = discard ? 31 : 30;
    buffer_.AddPacket(Make(1, 1, Packet::FLOW_START, flow).get());
    buffer_.AddPacket(Make(4, 4, 0, flow).get());
    buffer_.AddPacket(Make(3, 3, 0, flow).get());
    TakeDelivered();
    flushed_.clear();
    buffer_.RemoveFlow(flow, discard);
    EXPECT_EQ(TakeDelivered(), (discard ? std::vector<uint16_t>{} : std::vector<uint16_t>{3, 4}));
    EXPECT_EQ(flushed_, (discard ? std::vector<bool>{} : std::vector<bool>{true, true}));
    EXPECT_EQ(buffer_.GetQueueSize(), 0u);
    Advance(100);  // the flow's timer finds nothing
    EXPECT_TRUE(TakeDelivered().empty());
  }
}

TEST_F(ReorderingTest, DeliveryResults) {
  // Would block: the head waits for the next timer and is offered again.
  results_ = {rtc::kSocketErrorWouldBlock};
  Add({1}, Packet::FLOW_START);
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1}));
  EXPECT_EQ(buffer_.GetQueueSize(), 1u);
  Advance(1);
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{1}));
  EXPECT_EQ(buffer_.GetQueueSize(), 0u);

  // A fatal error closes the flow: it expires and ignores what follows.
  results_ = {rtc::kSocketErrorNotConnected};
  Add({2});
  EXPECT_EQ(expired_, (std::vector<uint16_t>{kFlow}));
  TakeDelivered();
  Add({3});
  EXPECT_TRUE(TakeDelivered().empty());
  buffer_.RemoveFlow(kFlow, true);
  Add({10}, Packet::FLOW_START);
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{10}));
}

TEST_F(ReorderingTest, AtMostTwentyFiveDeliveriesPerCall) {
  Add({1}, Packet::FLOW_START);
  for (uint16_t seq = 3; seq <= 40; ++seq) Add({seq});
  TakeDelivered();
  Add({2});
  EXPECT_EQ(TakeDelivered().size(), 25u);
  // The rest is ready: it goes on the next turn, not when the timer armed
  // earlier for the gap at 2 fires.
  Advance(1);
  EXPECT_EQ(TakeDelivered().size(), 14u);
}

TEST_F(ReorderingTest, TcpEndOnANewFlowPassesThrough) {
  testing::InnerPacket fin;
  fin.tcp_flags = 0x11;  // FIN + ACK
  PacketRef packet = Make(9, 9, Packet::FLOW_START, 50);
  testing::LoadPayload(packet.get(), testing::BuildInnerPacket(fin));
  buffer_.AddPacket(packet.get());
  EXPECT_EQ(TakeDelivered(), (std::vector<uint16_t>{9}));
  EXPECT_FALSE(buffer_.HasQueuedPackets());
}

TEST_F(ReorderingTest, ResetForgetsEverything) {
  buffer_.SetFixedDelay(75);
  buffer_.SetWaitTime(300);
  Add({1}, Packet::FLOW_START);
  Add({3});
  buffer_.Reset();
  EXPECT_EQ(buffer_.GetQueueSize(), 0u);
  EXPECT_EQ(buffer_.GetDeliveredCount(), 0u);
  EXPECT_EQ(buffer_.GetGivenUpCount(), 0u);
  EXPECT_EQ(buffer_.GetWaitTime(), 50);
  EXPECT_EQ(buffer_.GetFixedDelay(), 0);
  TakeDelivered();
  Advance(1000);
  EXPECT_TRUE(TakeDelivered().empty());
  FlowSequenceMap acks;
  buffer_.CollectFlowAcks(&acks, 0, 0);
  EXPECT_TRUE(acks.empty());
}

}  // namespace
}  // namespace kelvaron
