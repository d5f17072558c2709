#include "net/base/multiflowcodelqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "base/timeutils.h"
#include "rtc/fake_clock.h"
#include "rtc/sigslot.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::InnerPacket;
using testing::LoadPayload;

constexpr size_t kOuterHeaders = kTunnelHeaderLength + 20 + 8;  // tunnel, IPv4, UDP

// A packet of the UDP flow from local port |port|, |totalLength| bytes with
// the tunnel header.
PacketRef UdpPacket(uint16_t port, size_t totalLength = 1000) {
  InnerPacket inner;
  inner.protocol = 17;
  inner.source_port = port;
  inner.destination_port = 5000;
  inner.data_length = totalLength - kOuterHeaders;
  std::vector<uint8_t> bytes = BuildInnerPacket(inner);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
  LoadPayload(packet.get(), bytes);
  return packet;
}

// A packet of the TCP flow from local port |port| carrying |dataLength|
// bytes from |seq|.
PacketRef TcpPacket(uint16_t port, uint8_t flags, size_t dataLength, uint32_t seq = 1000, uint32_t timestamp = 0) {
  InnerPacket inner;
  inner.protocol = 6;
  inner.source_port = port;
  inner.tcp_flags = flags;
  inner.tcp_seq = seq;
  inner.tcp_timestamp = timestamp;
  inner.data_length = dataLength;
  std::vector<uint8_t> bytes = BuildInnerPacket(inner);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
  LoadPayload(packet.get(), bytes);
  return packet;
}

uint64_t FlowIdOf(uint16_t port) { return UdpPacket(port)->GetFlowId(false); }

// A name lookup's query from local port |port|: every query to the one
// resolver shares a flow.
PacketRef DnsQuery(uint16_t port) {
  InnerPacket inner;
  inner.protocol = 17;
  inner.source_port = port;
  inner.destination_port = 53;
  inner.data_length = 40;
  std::vector<uint8_t> bytes = BuildInnerPacket(inner);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
  LoadPayload(packet.get(), bytes);
  return packet;
}

class FlowCodelQueueTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    queue_.SignalPacketsAvailable.connect(this, &FlowCodelQueueTest::OnPacketsAvailable);
    queue_.SignalFlowDrained.connect(this, &FlowCodelQueueTest::OnFlowDrained);
  }

  std::array<uint8_t, 4> Add(const PacketRef& packet, uint32_t now = 1000) {
    std::array<uint8_t, 4> status{};
    queue_.Enqueue(packet.get(), status.data(), now);
    return status;
  }
  void Add(uint16_t port, int count, size_t length = 1000, uint32_t now = 1000) {
    for (int i = 0; i < count; ++i) Add(UdpPacket(port, length), now);
  }
  // One dequeue; answers the local port of the flow served and how many
  // packets it gave.
  std::pair<uint16_t, size_t> Take(size_t byteBudget = 100000, size_t packetBudget = 100, uint32_t now = 1001,
                                   const FlowCodelQueue::Filter& filter = nullptr) {
    PacketQueue out;
    queue_.Dequeue(out, byteBudget, packetBudget, filter, now);
    if (out.empty()) return {0, 0};
    return {out.front()->SourcePort(), out.size()};
  }

  void OnPacketsAvailable() { ++available_signals_; }
  void OnFlowDrained(uint64_t id) { drained_.push_back(id); }

  FlowCodelQueue queue_;
  int available_signals_ = 0;
  std::vector<uint64_t> drained_;
};

TEST_F(FlowCodelQueueTest, LoneFlowTakesTheWholeBudget) {
  Add(1, 10);
  EXPECT_EQ(Take(), std::make_pair(uint16_t{1}, size_t{10}));
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(queue_.GetQueuedBytes(), 0u);
}

// Deficit round robin between two normal flows with the 1500-byte quantum
// and the 15000-byte cap.
TEST_F(FlowCodelQueueTest, RoundRobinByQuantum) {
  struct Case {
    size_t first_length;  // the heads of flow 1; flow 2 sends 1000-byte packets
    std::vector<std::pair<uint16_t, size_t>> served;
  };
  for (const Case& c : {
           // 1000-byte heads alternate; the leftover deficit lets two go.
           Case{1000, {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 1}, {2, 1}}},
           // A 1600-byte head waits for a second quantum.
           Case{1600, {{2, 1}, {1, 1}, {2, 2}, {1, 1}, {2, 1}, {1, 1}}},
           // A head above the cap goes at once, then the flow pays it off.
           Case{16000, {{1, 1}, {2, 1}, {2, 2}, {2, 1}, {2, 2}, {2, 1}}},
       }) {
    SCOPED_TRACE(c.first_length);
    FlowCodelQueue queue;
    uint8_t status[4];
    for (int i = 0; i < 10; ++i) {
      queue.Enqueue(UdpPacket(1, c.first_length).get(), status, 1000);
      queue.Enqueue(UdpPacket(2, 1000).get(), status, 1000);
    }
    std::vector<std::pair<uint16_t, size_t>> served;
    for (size_t i = 0; i < c.served.size(); ++i) {
      PacketQueue out;
      queue.Dequeue(out, 100000, 100, nullptr, 1001);
      served.emplace_back(out.empty() ? 0 : out.front()->SourcePort(), out.size());
    }
    EXPECT_EQ(served, c.served);
  }
}

// Over a long run two competing flows get the same bytes within one cap,
// whatever their packet sizes.
TEST_F(FlowCodelQueueTest, RoundRobinIsFairOverTime) {
  queue_.SetDropWhenPoolsLow(false);  // no CoDel drops in this run
  const std::map<uint16_t, size_t> lengths = {{1, 1500}, {2, 200}, {3, 700}};
  std::map<uint16_t, int> queued;
  std::map<uint16_t, size_t> bytes;
  for (int round = 0; round < 400; ++round) {
    for (const auto& [port, length] : lengths) {
      if (queued[port] < 10) {
        Add(port, 10, length);
        queued[port] += 10;
      }
    }
    PacketQueue out;
    queue_.Dequeue(out, 100000, 100, nullptr, 1001);
    for (const auto& packet : out) {
      bytes[packet->SourcePort()] += packet->GetLength();
      --queued[packet->SourcePort()];
    }
  }
  ASSERT_EQ(bytes.size(), 3u);
  const auto [low, high] = std::minmax({bytes[1], bytes[2], bytes[3]});
  EXPECT_GT(low, 150000u);
  EXPECT_LE(high - low, static_cast<size_t>(FlowCodelQueue::kDefaultQuantum));
}

TEST_F(FlowCodelQueueTest, PriorityFlowsGoFirstAndAreMarked) {
  Add(1, 3);
  Add(2, 3);
  queue_.SetFlowPriority(FlowIdOf(2), true);
  EXPECT_EQ(Add(UdpPacket(2))[FlowCodelQueue::kPriorityFlow], 1);
  PacketQueue out;
  queue_.Dequeue(out, 100000, 100, nullptr, 1001);
  ASSERT_EQ(out.size(), 4u);  // alone in its list and no competition yet
  for (const auto& packet : out) {
    EXPECT_EQ(packet->SourcePort(), 2);
    EXPECT_TRUE(packet->HasFlag(Packet::PRIORITY_PACKET));
  }
  EXPECT_EQ(Take().first, 1);
}

TEST_F(FlowCodelQueueTest, SetQuantum) {
  struct Case {
    uint64_t rate;
    int maximum;
    int32_t quantum, cap;
  };
  for (const Case& c : {Case{3999999, 9000, 500, 90000}, Case{80000000, 9000, 9000, 90000},
                        Case{40000000, 9000, 5000, 90000}, Case{4000000, 1500, 500, 15000}}) {
    SCOPED_TRACE(c.rate);
    queue_.SetQuantum(c.rate, c.maximum);
    EXPECT_EQ(queue_.GetQuantum(), c.quantum);
    EXPECT_EQ(queue_.GetDeficitCap(), c.cap);
  }
}

TEST_F(FlowCodelQueueTest, FilterRefusalMovesTheFlowAside) {
  queue_.SetDropWhenPoolsLow(false);  // the packets wait long here
  Add(1, 2);
  Add(2, 2);
  const auto refuse_flow_1 = [](Packet* packet) { return packet->SourcePort() != 1; };
  // Flow 1 is refused (and charged nothing), flow 2 served in its place.
  EXPECT_EQ(Take(100000, 100, 1001, refuse_flow_1), std::make_pair(uint16_t{2}, size_t{1}));
  EXPECT_EQ(Take(100000, 100, 1001, refuse_flow_1), std::make_pair(uint16_t{2}, size_t{1}));
  // Only the refused flow is left: nothing is ready while a filter holds.
  EXPECT_FALSE(queue_.HasReadyFlows(true));
  EXPECT_TRUE(queue_.HasReadyFlows(false));
  EXPECT_EQ(Take(100000, 100, 1001, refuse_flow_1), std::make_pair(uint16_t{0}, size_t{0}));
  // A second after the last competition the flow gets the whole budget.
  EXPECT_EQ(Take(100000, 100, 2001), std::make_pair(uint16_t{1}, size_t{2}));
  EXPECT_TRUE(queue_.IsEmpty());
}

TEST_F(FlowCodelQueueTest, RequeuedPacketsWaitUntilTheFlowResumes) {
  Add(1, 3);
  Add(2, 1);
  PacketQueue out;
  queue_.Dequeue(out, 100000, 100, nullptr, 1001);
  ASSERT_EQ(out.size(), 1u);  // round robin: one quantum
  ASSERT_EQ(out.front()->SourcePort(), 1);
  queue_.RequeuePackets(out, true);
  EXPECT_EQ(queue_.GetQueuedPacketCount(), 4u);
  EXPECT_EQ(Take().first, 2);
  EXPECT_EQ(Take().second, 0u);  // flow 1 waits
  queue_.ResumeFlow(FlowIdOf(1));
  PacketQueue again;
  queue_.Dequeue(again, 100000, 100, nullptr, 1002);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again.front().get(), out.front().get());  // back at the head
}

// A TCP flow's repair (data below the newest it sent) goes ahead of its
// queued new data, repairs in their order; an acknowledgement keeps its
// place. The sequence numbers run across the wrap.
TEST_F(FlowCodelQueueTest, ATcpFlowsRepairGoesAheadOfItsNewData) {
  constexpr uint32_t kStart = 0xFFFFFFFFu - 1500;
  const auto seq = [](uint32_t offset) { return kStart + offset; };
  Add(TcpPacket(1, 0x18, 1000, seq(0)));
  PacketQueue sent;
  queue_.Dequeue(sent, 100000, 1, nullptr, 1001);
  ASSERT_EQ(sent.size(), 1u);
  Add(TcpPacket(1, 0x18, 1000, seq(1000)));
  Add(TcpPacket(1, 0x18, 1000, seq(2000)));  // past the wrap
  Add(TcpPacket(1, 0x10, 0));                // a pure acknowledgement
  Add(TcpPacket(1, 0x18, 500, seq(0)));      // repairs of the first
  Add(TcpPacket(1, 0x18, 500, seq(500)));
  Add(TcpPacket(1, 0x18, 1000, seq(3000)));  // new data again
  PacketQueue out;
  queue_.Dequeue(out, 100000, 100, nullptr, 1002);
  std::vector<uint32_t> order;  // offsets from the start
  for (const PacketRef& packet : out) order.push_back(packet->GetTcpSeqNum() - kStart);
  const uint32_t ack = 1000 - kStart;  // the acknowledgement's own number
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 500, 1000, 2000, ack, 3000}));
}

// With timestamps a repair keeps its place: once it filled the receiver's
// hole, the receiver would discard the new data it overtook, whose
// timestamps are older.
TEST_F(FlowCodelQueueTest, ATcpRepairWithTimestampsKeepsItsPlace) {
  Add(TcpPacket(1, 0x18, 1000, 0, 1));
  PacketQueue sent;
  queue_.Dequeue(sent, 100000, 1, nullptr, 1001);
  ASSERT_EQ(sent.size(), 1u);
  Add(TcpPacket(1, 0x18, 1000, 1000, 2));
  Add(TcpPacket(1, 0x18, 1000, 2000, 3));
  Add(TcpPacket(1, 0x18, 1000, 0, 4));  // the repair
  PacketQueue out;
  queue_.Dequeue(out, 100000, 100, nullptr, 1002);
  std::vector<uint32_t> order;
  for (const PacketRef& packet : out) order.push_back(packet->GetTcpSeqNum());
  EXPECT_EQ(order, (std::vector<uint32_t>{1000, 2000, 0}));
}

// A lost repair is found only by the sender's retransmission timer: with the
// flow's queue standing past its threshold the law takes its new data.
TEST_F(FlowCodelQueueTest, TheDropLawPassesATcpFlowsRepairsOver) {
  Add(TcpPacket(1, 0x18, 1000, 0, 1));
  PacketQueue sent;
  queue_.Dequeue(sent, 100000, 1, nullptr, 1001);
  ASSERT_EQ(sent.size(), 1u);
  Add(TcpPacket(1, 0x18, 1000, 0, 2), 1002);  // the repair, at the head
  for (uint32_t seq = 1000; seq <= 4000; seq += 1000) Add(TcpPacket(1, 0x18, 1000, seq, 3), 1002);
  PacketQueue out;
  queue_.Dequeue(out, 100000, 100, nullptr, 1500);
  EXPECT_GE(queue_.GetDroppedCount(), 1u);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front()->GetTcpSeqNum(), 0u);
}

TEST_F(FlowCodelQueueTest, RequeueForUnknownFlowLeavesThePackets) {
  PacketQueue packets;
  packets.push_back(UdpPacket(9));
  packets.front()->GetFlowId(false);
  queue_.RequeuePackets(packets, false);
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(packets.front()->RefCount(), 1);
}

TEST_F(FlowCodelQueueTest, FlowOverItsThresholdIsSignalledOnceDrained) {
  queue_.SetDropWhenPoolsLow(false);  // CoDel off: the flow is marked instead
  Add(UdpPacket(1), 1000);
  EXPECT_EQ(Add(UdpPacket(1), 1099)[FlowCodelQueue::kRefusedOrAbove], 0);
  EXPECT_EQ(Add(UdpPacket(1), 1100)[FlowCodelQueue::kRefusedOrAbove], 1);
  queue_.SignalDrainedFlows();
  EXPECT_TRUE(drained_.empty());
  EXPECT_EQ(Take(100000, 100, 1101).second, 3u);
  queue_.SignalDrainedFlows();
  EXPECT_EQ(drained_, std::vector<uint64_t>{FlowIdOf(1)});
  queue_.SignalDrainedFlows();
  EXPECT_EQ(drained_.size(), 1u);
}

TEST_F(FlowCodelQueueTest, FlowsEndWhenClosedOrIdle) {
  Add(1, 1);
  Add(TcpPacket(2, 0x11, 10));  // FIN
  Add(3, 1);
  EXPECT_EQ(queue_.GetFlowCount(), 3u);
  // Served one by one: the FIN flow's state goes as soon as it is empty.
  while (Take().second != 0) {
  }
  EXPECT_EQ(queue_.GetFlowCount(), 2u);
  queue_.UpdateAndLog(19);
  EXPECT_EQ(queue_.GetFlowCount(), 2u);
  Add(3, 1);  // flow 3 is active again
  queue_.UpdateAndLog(1);
  EXPECT_EQ(queue_.GetFlowCount(), 1u);
  EXPECT_EQ(queue_.GetQueuedPacketCount(), 1u);
}

TEST_F(FlowCodelQueueTest, CountersLeaveOutPureAcksAndMarkOverload) {
  queue_.SetByteLimit(2000);
  Add(TcpPacket(7, 0x10, 0));     // pure ACK
  Add(TcpPacket(7, 0x18, 1000));  // data
  const uint64_t id = TcpPacket(7, 0x18, 1000)->GetFlowId(false);
  FlowCodelQueue::FlowCounters counters = queue_.GetFlowCounters(id);
  EXPECT_EQ(counters.bytesIn, kTunnelHeaderLength + 40 + 1000);
  EXPECT_FALSE(counters.overload);
  EXPECT_EQ(Add(TcpPacket(7, 0x18, 1000))[FlowCodelQueue::kQueueFull], 1);
  EXPECT_TRUE(queue_.GetFlowCounters(id).overload);
  Take();
  counters = queue_.GetFlowCounters(id);
  EXPECT_EQ(counters.bytesOut, 2 * (kTunnelHeaderLength + 40 + 1000));
  queue_.ResetFlowCounters(id);
  counters = queue_.GetFlowCounters(id);
  EXPECT_EQ(counters.bytesIn + counters.bytesOut, 0u);
  EXPECT_FALSE(counters.overload);
}

TEST_F(FlowCodelQueueTest, SignalsWhenAReadyListStopsBeingEmpty) {
  Add(1, 2);
  EXPECT_EQ(available_signals_, 1);
  Add(2, 1);
  EXPECT_EQ(available_signals_, 1);
  while (Take().second != 0) {
  }
  EXPECT_TRUE(queue_.IsEmpty());
  Add(1, 1);
  EXPECT_EQ(available_signals_, 2);
}

class FlowCodelQueueSheddingTest : public FlowCodelQueueTest {
 protected:
  // Flow 1 has sent |dequeued| packets; a priority flow 9 has a packet
  // waiting; then the transport reports itself blocked.
  void BlockWithPriorityTraffic(int dequeued, int queuedAfter) {
    Add(1, dequeued, 1000, now());
    for (int i = 0; i < dequeued; ++i) Take(100000, 1, now());
    Add(1, queuedAfter, 1000, now());
    queue_.SetFlowPriority(FlowIdOf(9), true);
    Add(9, 1, 1000, now());
    queue_.SetTransportBlocked();
    thread_.thread()->ProcessMessages(0);
  }
  uint32_t now() const { return NowMillis32(); }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
};

TEST_F(FlowCodelQueueSheddingTest, BulkFlowsAreRefusedRightAfterABlockedReport) {
  struct Case {
    int dequeued;
    uint32_t later_ms;
    bool refused;
  };
  for (const Case& c : {Case{3, 0, true}, Case{3, 49, true}, Case{3, 50, false}, Case{2, 10, false}}) {
    SCOPED_TRACE(::testing::Message() << c.dequeued << " dequeued, " << c.later_ms << " ms");
    queue_.Clear();
    BlockWithPriorityTraffic(c.dequeued, 0);
    const uint32_t queued = queue_.GetQueuedPacketCount();
    const uint64_t dropped = queue_.GetDroppedCount();
    PacketRef packet = UdpPacket(1);
    const auto status = Add(packet, now() + c.later_ms);
    EXPECT_EQ(status[FlowCodelQueue::kRefusedOrAbove], c.refused);
    EXPECT_EQ(queue_.GetQueuedPacketCount(), queued + (c.refused ? 0 : 1));
    EXPECT_EQ(queue_.GetDroppedCount(), dropped + (c.refused ? 1 : 0));
    EXPECT_EQ(packet->RefCount(), c.refused ? 1 : 2);
    // The priority flow itself is never refused.
    EXPECT_EQ(Add(UdpPacket(9), now() + c.later_ms)[FlowCodelQueue::kRefusedOrAbove], 0);
  }
}

TEST_F(FlowCodelQueueSheddingTest, BlockedReportHalvesEstablishedBulkFlows) {
  struct Case {
    int queued, left;
  };
  for (const Case& c : {Case{10, 5}, Case{7, 3}, Case{1, 0}}) {
    SCOPED_TRACE(c.queued);
    queue_.Clear();
    const uint64_t dropped = queue_.GetNonPriorityDroppedCount();
    BlockWithPriorityTraffic(3, c.queued);
    EXPECT_EQ(queue_.GetQueuedPacketCount(), static_cast<uint32_t>(c.left + 1));
    EXPECT_EQ(queue_.GetNonPriorityDroppedCount() - dropped, static_cast<uint64_t>(c.queued - c.left));
  }
}

TEST_F(FlowCodelQueueSheddingTest, NoSheddingWithoutPriorityTraffic) {
  Add(1, 3, 1000, now());
  for (int i = 0; i < 3; ++i) Take(100000, 1, now());
  Add(1, 6, 1000, now());
  queue_.SetTransportBlocked();
  thread_.thread()->ProcessMessages(0);
  EXPECT_EQ(queue_.GetQueuedPacketCount(), 6u);
  EXPECT_EQ(Add(UdpPacket(1), now())[FlowCodelQueue::kRefusedOrAbove], 0);
}

// The application blocker makes the resolver's flow a priority flow; its
// queries, waiting or just sent, must not shed a bulk flow. A bulk flow
// shed at every blocked report for a second after each lookup lost half its
// rate over the bond.
TEST_F(FlowCodelQueueSheddingTest, NameLookupsShedNoBulkFlow) {
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "query sent" : "query waiting");
    queue_.Clear();
    Add(1, 3, 1000, now());
    for (int i = 0; i < 3; ++i) Take(100000, 1, now());
    PacketRef query = DnsQuery(40000);
    queue_.SetFlowPriority(query->GetFlowId(false), true);
    Add(query, now());
    if (sent) {
      EXPECT_EQ(Take(100000, 100, now()), std::make_pair(uint16_t{40000}, size_t{1}));
    }
    Add(1, 6, 1000, now());
    queue_.SetTransportBlocked();
    thread_.thread()->ProcessMessages(0);
    EXPECT_EQ(queue_.GetQueuedPacketCount(), sent ? 6u : 7u);
    EXPECT_EQ(Add(UdpPacket(1), now())[FlowCodelQueue::kRefusedOrAbove], 0);
  }
}

TEST_F(FlowCodelQueueTest, LowPoolsDropFromTheLargestFlowsFirst) {
  PacketPoolManager& pools = PacketPoolManager::Instance();
  pools.Initialize(true, kPacketPoolSizeSmall);  // at most 750 medium packets
  {
    FlowCodelQueue queue;
    uint8_t status[4];
    for (int i = 0; i < 6; ++i) queue.Enqueue(UdpPacket(1).get(), status, 1000);
    for (int i = 0; i < 4; ++i) queue.Enqueue(UdpPacket(2).get(), status, 1000);
    std::vector<PacketRef> hoard;
    while (Packet* packet = pools.GetPacket(1000)) hoard.emplace_back(packet);
    ASSERT_TRUE(pools.IsAnyPoolLow());
    // Flow 1's seventh packet: CoDel drops its head at once, then flow 1 and
    // flow 2 are cut to two packets each, then to one, largest first.
    PacketRef seventh = std::move(hoard.back());
    hoard.pop_back();
    std::vector<uint8_t> bytes = BuildInnerPacket({.protocol = 17, .source_port = 1, .destination_port = 5000,
                                                   .data_length = 1000 - kOuterHeaders});
    LoadPayload(seventh.get(), bytes);
    queue.Enqueue(seventh.get(), status, 1000);
    EXPECT_EQ(queue.GetQueuedPacketCount(), 2u);
    EXPECT_EQ(queue.GetDroppedCount(), 9u);
    EXPECT_EQ(queue.GetQueuedBytes(), 2000u);
    PacketQueue out;
    queue.Dequeue(out, 100000, 100, nullptr, 1001);
    queue.Dequeue(out, 100000, 100, nullptr, 1001);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0]->SourcePort(), out[1]->SourcePort());
  }
  pools.Initialize(false, kPacketPoolSizeDefault);
}

// The reader thread fills, the network thread empties: every packet comes
// out once, in its flow's order.
TEST(FlowCodelQueueThreadsTest, ProducerAndConsumerLoseNothing) {
  constexpr uint32_t kPackets = 1000000;
  constexpr uint16_t kFlows = 16;
  PacketPoolManager& pools = PacketPoolManager::Instance();
  pools.Initialize(true, kPacketPoolSizeDefault);
  {
    FlowCodelQueue queue;
    queue.SetDropWhenPoolsLow(false);  // nothing may be dropped here
    std::vector<std::vector<uint8_t>> templates;
    for (uint16_t flow = 0; flow < kFlows; ++flow) {
      templates.push_back(BuildInnerPacket({.protocol = 17, .source_port = static_cast<uint16_t>(1000 + flow),
                                            .destination_port = 5000, .data_length = 64}));
    }
    // A producer that cannot get a packet stops, so that the consumer
    // does not wait for the rest for ever.
    std::atomic<bool> producer_failed{false};
    std::thread producer([&] {
      uint8_t status[4];
      for (uint32_t n = 0; n < kPackets; ++n) {
        while (queue.GetQueuedPacketCount() > 4096) std::this_thread::yield();
        const std::vector<uint8_t>& bytes = templates[n % kFlows];
        PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
        if (!packet) {
          producer_failed = true;
          return;
        }
        LoadPayload(packet.get(), bytes);
        packet->SetFlow(static_cast<uint16_t>(n >> 16));
        packet->SetSeqNum(static_cast<uint16_t>(n));
        queue.Enqueue(packet.get(), status, NowMillis32());
      }
    });
    std::vector<int64_t> last(kFlows, -1);
    uint32_t received = 0;
    bool in_order = true;
    PacketQueue out;
    while (received < kPackets && !(producer_failed && queue.IsEmpty())) {
      out.clear();
      queue.Dequeue(out, 64 * 1024, 64, nullptr, NowMillis32());
      if (out.empty()) std::this_thread::yield();
      for (const auto& packet : out) {
        const int64_t n = (int64_t{packet->GetFlow()} << 16) | packet->GetSeqNum();
        int64_t& previous = last[n % kFlows];
        in_order &= n > previous && (previous < 0 || n - previous == kFlows);
        previous = n;
        ++received;
      }
    }
    producer.join();
    EXPECT_FALSE(producer_failed);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, kPackets);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.GetDroppedCount(), 0u);
    for (int64_t n : last) EXPECT_GE(n, static_cast<int64_t>(kPackets - kFlows));
  }
  pools.Initialize(false, kPacketPoolSizeDefault);
}

}  // namespace
}  // namespace kelvaron
