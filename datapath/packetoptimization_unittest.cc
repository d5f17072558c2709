#include "datapath/packetoptimization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "net/base/multiflowcodelqueue.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::InnerPacket;

constexpr uint16_t kMaxSize = kJumboMaxEncapsulatedLength;
constexpr PacketKind kTcpDecision{true, PacketKind::kCompress};

class LogCollector : public rtc::LogSink {
 public:
  LogCollector() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCollector() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { lines.push_back(message); }
  int Count(const std::string& text) const {
    int count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }
  std::vector<std::string> lines;
};

PacketRef AdapterPacket(const InnerPacket& spec, uint16_t flow = 0) {
  const std::vector<uint8_t> inner = BuildInnerPacket(spec);
  PacketRef packet(PacketPoolManager::Instance().GetPacket(inner.size()));
  testing::LoadPayload(packet.get(), inner);
  packet->SetFlow(flow);
  packet->SetUserBytes(inner.size());
  packet->CacheInnerHeaderFields("");
  return packet;
}

PacketRef OverTheWire(const Packet& sent) {
  PacketRef received(PacketPoolManager::Instance().GetPacket(sent.GetPayloadLength()));
  std::memcpy(received->GetBuffer(), sent.GetBuffer(), sent.GetLength());
  received->SetLength(sent.GetLength());
  return received;
}

std::vector<uint8_t> Payload(const Packet& packet) {
  return std::vector<uint8_t>(packet.GetPayload(), packet.GetPayload() + packet.GetPayloadLength());
}

InnerPacket SmallTcp(size_t data_length = 20, uint8_t seed = 1) {
  InnerPacket spec;
  spec.data_length = data_length;
  spec.data_seed = seed;
  return spec;
}

class PacketOptimizerTest : public ::testing::Test {
 protected:
  PacketOptimizerTest() { PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault); }
  PacketOptimizer optimizer;
};

TEST_F(PacketOptimizerTest, NoAggregateUntilTheMaximumIsSet) {
  EXPECT_TRUE(optimizer.aggregation_enabled());
  PacketQueue batch{AdapterPacket(SmallTcp(), 3), AdapterPacket(SmallTcp())};
  optimizer.ProcessOutgoing(batch, kTcpDecision);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(optimizer.incoming_unoptimized_bytes(), optimizer.incoming_optimized_bytes());
}

TEST_F(PacketOptimizerTest, AggregatesTheHeadRunOnly) {
  optimizer.setGlobalAggregationEnabled(true, kMaxSize);
  InnerPacket marked = SmallTcp(20, 3);
  marked.traffic_class = 46 << 2;
  PacketQueue batch{AdapterPacket(SmallTcp(20, 1), 3), AdapterPacket(SmallTcp(30, 2)), AdapterPacket(marked),
                    AdapterPacket(SmallTcp(20, 4))};
  std::vector<std::vector<uint8_t>> inner = {BuildInnerPacket(SmallTcp(20, 1)), BuildInnerPacket(SmallTcp(30, 2))};
  optimizer.ProcessOutgoing(batch, kTcpDecision);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[0]->HasFlag(Packet::AGGREGATED_PACKET));
  EXPECT_EQ(batch[0]->GetFlow(), 3);
  EXPECT_EQ(batch[0]->GetUserBytes(), inner[0].size() + inner[1].size());
  EXPECT_EQ(batch[1]->GetDscp(), 46);
  EXPECT_FALSE(batch[2]->HasFlag(Packet::AGGREGATED_PACKET));
  EXPECT_EQ(optimizer.incoming_optimized_bytes() + 20 - 4, optimizer.incoming_unoptimized_bytes());

  // The far end splits it back into the two inner packets, in order.
  PacketOptimizer far;
  PacketQueue received{OverTheWire(*batch[0])};
  far.ProcessIncoming(received, nullptr);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(Payload(*received[0]), inner[0]);
  EXPECT_EQ(Payload(*received[1]), inner[1]);
  EXPECT_EQ(received[1]->GetFlow(), 3);
}

// A batch the tunnel refuses goes back to the read queue as the optimiser
// left it: an aggregate made of packets that waited a few milliseconds has
// waited that long too, and the queue must not take it for ages old.
TEST_F(PacketOptimizerTest, ARefusedAggregateKeepsItsPlaceInTheReadQueue) {
  optimizer.setGlobalAggregationEnabled(true, kMaxSize);
  FlowCodelQueue queue;
  uint8_t status[4];
  constexpr uint32_t kNow = 5000000;
  for (uint8_t seed = 1; seed <= 4; ++seed) queue.Enqueue(AdapterPacket(SmallTcp(20, seed)).get(), status, kNow);
  PacketQueue batch;
  queue.Dequeue(batch, 100000, 100, nullptr, kNow + 2);
  ASSERT_EQ(batch.size(), 4u);
  optimizer.ProcessOutgoing(batch, kTcpDecision);
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_TRUE(batch.front()->HasFlag(Packet::AGGREGATED_PACKET));
  queue.RequeuePackets(batch, false);

  for (uint8_t seed = 5; seed <= 8; ++seed) queue.Enqueue(AdapterPacket(SmallTcp(20, seed)).get(), status, kNow + 3);
  PacketQueue again;
  queue.Dequeue(again, 100000, 100, nullptr, kNow + 4);
  EXPECT_EQ(queue.GetDroppedCount(), 0u);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.front()->HasFlag(Packet::AGGREGATED_PACKET));
}

TEST_F(PacketOptimizerTest, SingleOrLongHeadsStayAsTheyAre) {
  optimizer.setGlobalAggregationEnabled(true, kMaxSize);
  PacketQueue one{AdapterPacket(SmallTcp(), 3)};
  optimizer.ProcessOutgoing(one, kTcpDecision);
  EXPECT_FALSE(one[0]->HasFlag(Packet::AGGREGATED_PACKET));

  PacketRef head = AdapterPacket(SmallTcp(100), 3);
  optimizer.setGlobalAggregationEnabled(true, static_cast<uint16_t>(head->GetLength()));
  PacketQueue batch{head, AdapterPacket(SmallTcp(1))};
  optimizer.ProcessOutgoing(batch, kTcpDecision);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], head);
  optimizer.ProcessOutgoing(batch, PacketKind{false, PacketKind::kDoNotCompress});
  EXPECT_EQ(batch.size(), 2u);
}

TEST_F(PacketOptimizerTest, RoomTestIgnoresTheRecordLengths) {
  PacketRef head = AdapterPacket(SmallTcp(20), 3);
  const size_t head_length = head->GetLength();
  for (size_t room_less : {0, 1}) {
    PacketRef next = AdapterPacket(SmallTcp(20 - room_less));
    const uint16_t max = static_cast<uint16_t>(head_length + next->GetPayloadLength() + room_less);
    optimizer.setGlobalAggregationEnabled(true, max);
    PacketQueue batch{AdapterPacket(SmallTcp(20), 3), next};
    optimizer.ProcessOutgoing(batch, kTcpDecision);
    if (room_less == 0) {
      EXPECT_EQ(batch.size(), 2u);  // payload equal to the room: not appended
    } else {
      ASSERT_EQ(batch.size(), 1u);
      EXPECT_EQ(batch[0]->GetLength(), max + 3u);  // over the maximum by the record lengths
    }
  }
}

TEST_F(PacketOptimizerTest, NeverMergesAcrossFlowsOrCompressionForms) {
  optimizer.setGlobalAggregationEnabled(true, kMaxSize);
  PacketRef compressed = AdapterPacket(SmallTcp());
  compressed->SetFlag(Packet::COMPRESSED_PACKET, true);
  InnerPacket other_flow = SmallTcp();
  other_flow.source_port = 40001;
  InnerPacket dns;
  dns.protocol = 17;
  dns.destination_port = 53;
  struct Case {
    const char* name;
    PacketRef next;
  } cases[] = {{"compressed and not", compressed},
               {"another flow", AdapterPacket(other_flow)},
               {"dns after a tcp head", AdapterPacket(dns)}};
  for (const Case& c : cases) {
    PacketQueue batch{AdapterPacket(SmallTcp(), 3), c.next};
    optimizer.ProcessOutgoing(batch, kTcpDecision);
    EXPECT_EQ(batch.size(), 2u) << c.name;
  }
}

TEST_F(PacketOptimizerTest, CompressedAggregatesRoundTrip) {
  PacketOptimizer far;
  for (PacketOptimizer* end : {&optimizer, &far}) {
    end->setGlobalAggregationEnabled(true, kMaxSize);
    end->setGlobalCompressionEnabled(true);
  }
  auto send = [](PacketOptimizer& from, PacketOptimizer& to, PacketQueue batch, std::vector<uint16_t>* resets) {
    from.ProcessOutgoing(batch, kTcpDecision);
    PacketQueue delivered;
    for (PacketRef& packet : batch) {
      packet->SetFlow(3);  // the flow manager stamps the later packets now
      PacketQueue one{OverTheWire(*packet)};
      to.ProcessIncoming(one, [resets](uint16_t flow) { resets->push_back(flow); });
      for (PacketRef& restored : one) delivered.push_back(restored);
    }
    return delivered;
  };
  InnerPacket back = SmallTcp();
  std::swap(back.source, back.destination);
  std::swap(back.source_port, back.destination_port);
  std::vector<uint16_t> resets;
  send(optimizer, far, {AdapterPacket(SmallTcp(), 3)}, &resets);
  send(far, optimizer, {AdapterPacket(back, 3)}, &resets);
  std::vector<std::vector<uint8_t>> expected;
  PacketQueue batch;
  for (uint8_t seed = 1; seed <= 4; ++seed) {
    batch.push_back(AdapterPacket(SmallTcp(10 + seed, seed), seed == 1 ? 3 : 0));
    expected.push_back(BuildInnerPacket(SmallTcp(10 + seed, seed)));
  }
  optimizer.ProcessOutgoing(batch, kTcpDecision);
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_TRUE(batch[0]->HasFlag(Packet::COMPRESSED_PACKET | Packet::AGGREGATED_PACKET));
  // Four restored headers of 24 bytes on top of the payload.
  PacketRef wire = OverTheWire(*batch[0]);
  EXPECT_EQ(far.GetUnoptimizedLength(wire.get()), wire->GetPayloadLength() + 4 * 24);
  PacketQueue received{wire};
  far.ProcessIncoming(received, [&resets](uint16_t flow) { resets.push_back(flow); });
  ASSERT_EQ(received.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> restored = Payload(*received[i]);
    restored[4] = restored[5] = restored[10] = restored[11] = 0;  // identification and checksum
    expected[i][4] = expected[i][5] = expected[i][10] = expected[i][11] = 0;
    EXPECT_EQ(restored, expected[i]) << i;
  }
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(optimizer.GetUnoptimizedLength(AdapterPacket(SmallTcp()).get()),
            BuildInnerPacket(SmallTcp()).size());
}

TEST_F(PacketOptimizerTest, DnsLaterInABatchIsNotCompressed) {
  optimizer.setGlobalCompressionEnabled(true);
  InnerPacket dns;
  dns.protocol = 17;
  dns.destination_port = 53;
  PacketQueue batch{AdapterPacket(SmallTcp(), 3), AdapterPacket(dns)};
  optimizer.ProcessOutgoing(batch, PacketKind{false, PacketKind::kCompress});
  EXPECT_TRUE(batch[0]->HasFlag(Packet::COMPRESSED_PACKET));
  EXPECT_FALSE(batch[1]->HasFlag(Packet::COMPRESSED_PACKET));
}

TEST_F(PacketOptimizerTest, CompressionSwitchGivesAFreshState) {
  LogCollector log;
  optimizer.setGlobalCompressionEnabled(true);
  PacketQueue batch{AdapterPacket(SmallTcp(), 3)};
  optimizer.ProcessOutgoing(batch, kTcpDecision);
  EXPECT_EQ(optimizer.header_compressor()->compressor_state_count(), 1u);
  optimizer.setGlobalCompressionEnabled(false);
  EXPECT_EQ(optimizer.header_compressor(), nullptr);
  // A compressed packet arriving now is dropped, not written to the adapter.
  PacketQueue received{OverTheWire(*batch[0])};
  optimizer.ProcessIncoming(received, nullptr);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->GetPayloadLength(), 0u);
  EXPECT_EQ(log.Count("Discarding compressed packet when compression disabled"), 1);
  optimizer.setGlobalCompressionEnabled(true);
  EXPECT_EQ(optimizer.header_compressor()->compressor_state_count(), 0u);
  optimizer.ResetCounters();
  EXPECT_EQ(optimizer.incoming_unoptimized_bytes(), 0u);
  EXPECT_EQ(optimizer.outgoing_optimized_bytes(), 0u);
}

TEST_F(PacketOptimizerTest, MissingPoolPacketLosesOneInnerPacket) {
  LogCollector log;
  PacketPoolManager& pools = PacketPoolManager::Instance();
  pools.Initialize(true, kPacketPoolSizeSmall);
  // Three inner packets; the second needs a medium pool packet (1500 bytes).
  PacketRef aggregate(pools.GetPacket(4000));
  PacketRef second(pools.GetPacket(1400)), third(pools.GetPacket(100));
  aggregate->SetPayloadLength(100);
  second->SetPayloadLength(1400);
  third->SetPayloadLength(100);
  aggregate->GetPayload()[0] = 0x11;
  third->GetPayload()[0] = 0x33;
  ASSERT_TRUE(aggregate->AggregatePacket(*second));
  ASSERT_TRUE(aggregate->AggregatePacket(*third));
  std::vector<PacketRef> medium;
  while (PacketRef p = PacketRef(pools.GetPacket(1000))) medium.push_back(p);
  PacketQueue received{aggregate};
  aggregate.reset();
  optimizer.ProcessIncoming(received, nullptr);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]->GetPayload()[0], 0x11);
  EXPECT_EQ(received[1]->GetPayload()[0], 0x33);
  EXPECT_EQ(log.Count("Failed to get a packet object for deaggregation, length 1400"), 1);
  medium.clear();
  pools.Initialize(true, kPacketPoolSizeDefault);
}

TEST_F(PacketOptimizerTest, MalformedAggregateYieldsNothing) {
  LogCollector log;
  PacketRef packet(PacketPoolManager::Instance().GetPacket(100));
  testing::LoadPayload(packet.get(), {0x00, 0x00, 0x01});
  packet->SetFlag(Packet::AGGREGATED_PACKET, true);
  PacketQueue received{packet};
  optimizer.ProcessIncoming(received, nullptr);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(log.Count("Got an aggregated packet with no offsets"), 1);
}

TEST_F(PacketOptimizerTest, StatisticsLines) {
  LogCollector log;
  optimizer.setGlobalAggregationEnabled(true, 2000);
  PacketQueue batch{AdapterPacket(SmallTcp(), 3), AdapterPacket(SmallTcp())};
  optimizer.ProcessOutgoing(batch, kTcpDecision);
  optimizer.LogPacketOptimizationStats();
  EXPECT_EQ(log.Count("Optimization settings, aggregation: 1, max size: 2000, compression: 0"), 1);
  // 2 x 80 bytes became one packet of 20 + 2 + 60 + 2 + 60: 144 of 160.
  EXPECT_EQ(log.Count("Incoming optimization: unoptimized bytes = 160, optimized bytes = 144, -10.00%"), 1);
  EXPECT_EQ(log.Count("Outgoing optimization: unoptimized bytes = 0, optimized bytes = 0, 0.00%"), 1);
}

}  // namespace
}  // namespace kelvaron
