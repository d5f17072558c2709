#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/packetpoolmanager.h"
#include "net/base/multiflowsentqueue.h"

namespace kelvaron {
namespace {

constexpr int kConnections = 4;
constexpr int kFlows = 64;

// 100,000 packets in flight over 4 connections and 64 flows, each held for
// retransmission. Every iteration records one more packet and acknowledges
// the oldest one, by its connection and by its flow, so the queue stays at
// 100,000.
void BM_SentQueueAddAndAcknowledge(benchmark::State& state) {
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
  MultiFlowSentQueue queue;
  std::vector<PacketRef> packets;
  for (int i = 0; i < kFlows; ++i) packets.emplace_back(PacketPoolManager::Instance().GetPacket(1400));
  uint16_t conn_seq[kConnections] = {};
  uint16_t flow_seq[kFlows] = {};
  uint64_t sent = 0, acked = 0;
  auto send = [&]() {
    int conn = static_cast<int>(sent % kConnections);
    int flow = static_cast<int>(sent % kFlows);
    Packet* packet = packets[flow].get();
    packet->SetFlow(static_cast<uint16_t>(flow + 1));
    packet->SetSeqNum(flow_seq[flow]++);
    packet->SetConnSeqNum(conn_seq[conn]++);
    packet->SetPayloadLength(1400);
    queue.Add(static_cast<uint8_t>(conn + 1), packet, state.range(1) != 0, 0);
    ++sent;
  };
  const int in_flight = static_cast<int>(state.range(0));
  for (int i = 0; i < in_flight; ++i) send();

  MultiFlowSentQueue::SummaryList out;
  out.reserve(4);
  for (auto _ : state) {
    send();
    int conn = static_cast<int>(acked % kConnections);
    int flow = static_cast<int>(acked % kFlows);
    out.clear();
    queue.RemoveAcknowledged(static_cast<uint8_t>(conn + 1),
                             static_cast<uint16_t>(acked / kConnections), 0, &out);
    queue.RemoveFlowUpTo(static_cast<uint16_t>(flow + 1), static_cast<uint16_t>(acked / kFlows),
                         &out);
    ++acked;
  }
  if (queue.GetSize() != static_cast<uint64_t>(in_flight)) state.SkipWithError("the queue did not stay at 100,000");
}
BENCHMARK(BM_SentQueueAddAndAcknowledge)->Args({1000, 1})->Args({100000, 0})->Args({100000, 1});

}  // namespace
}  // namespace kelvaron
