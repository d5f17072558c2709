// The optimiser on a batch of ten small packets of one flow (TCP
// acknowledgements): taking them from the pools, aggregating the batch into
// one jumbo packet, and splitting it again on the far side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "datapath/packetoptimization.h"

namespace kelvaron {
namespace {

std::vector<uint8_t> Ack() {
  testing::InnerPacket ack;
  ack.tcp_flags = 0x10;
  ack.data_length = 0;
  return testing::BuildInnerPacket(ack);
}

void FillBatch(PacketQueue* batch, const std::vector<uint8_t>& inner, uint64_t flow_id) {
  for (int i = 0; i < 10; ++i) {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(inner.size()));
    std::memcpy(packet->GetPayload(), inner.data(), inner.size());
    packet->SetPayloadLength(inner.size());
    packet->SetFlow(i == 0 ? 3 : 0);
    packet->GetFlowId(false);
    batch->push_back(std::move(packet));
  }
  benchmark::DoNotOptimize(flow_id);
}

void BM_BatchOfTenFromThePools(benchmark::State& state) {
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
  const std::vector<uint8_t> inner = Ack();
  PacketQueue batch;
  for (auto _ : state) {
    FillBatch(&batch, inner, 0);
    batch.clear();
  }
}
BENCHMARK(BM_BatchOfTenFromThePools);

void BM_AggregateBatchOfTen(benchmark::State& state) {
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
  PacketOptimizer optimizer;
  optimizer.setGlobalAggregationEnabled(true, kJumboMaxEncapsulatedLength);
  const std::vector<uint8_t> inner = Ack();
  PacketQueue batch;
  for (auto _ : state) {
    FillBatch(&batch, inner, 0);
    optimizer.ProcessOutgoing(batch, PacketKind{true, PacketKind::kCompress});
    benchmark::DoNotOptimize(batch.front()->GetLength());
    batch.clear();
  }
  FillBatch(&batch, inner, 0);
  optimizer.ProcessOutgoing(batch, PacketKind{true, PacketKind::kCompress});
  if (batch.size() != 1) state.SkipWithError("the batch was not aggregated");
}
BENCHMARK(BM_AggregateBatchOfTen);

void BM_SplitAggregateOfTen(benchmark::State& state) {
  PacketPoolManager::Instance().Initialize(true, kPacketPoolSizeDefault);
  PacketOptimizer sender, receiver;
  sender.setGlobalAggregationEnabled(true, kJumboMaxEncapsulatedLength);
  PacketQueue batch;
  FillBatch(&batch, Ack(), 0);
  sender.ProcessOutgoing(batch, PacketKind{true, PacketKind::kCompress});
  const Packet& aggregate = *batch.front();
  const std::vector<uint8_t> wire(aggregate.GetBuffer(), aggregate.GetBuffer() + aggregate.GetLength());
  PacketQueue received;
  for (auto _ : state) {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(wire.size()));
    std::memcpy(packet->GetBuffer(), wire.data(), wire.size());
    packet->SetLength(wire.size());
    received.push_back(std::move(packet));
    receiver.ProcessIncoming(received, nullptr);
    benchmark::DoNotOptimize(received.size());
    received.clear();
  }
}
BENCHMARK(BM_SplitAggregateOfTen);

}  // namespace
}  // namespace kelvaron
