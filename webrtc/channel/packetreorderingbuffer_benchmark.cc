#include <benchmark/benchmark.h>

#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "rtc/thread.h"
#include "webrtc/channel/packetreorderingbuffer.h"

namespace kelvaron {
namespace {

class Sink : public sigslot::has_slots<> {
 public:
  void OnDeliver(Packet* packet, int* result) {
    ++delivered;
    if (result) *result = 0;
  }
  int64_t delivered = 0;
};

// Insert and release per packet. range(0): 0 in order, 1 every pair
// swapped (each second packet waits for the one before it).
void BM_ReorderInsertAndRelease(benchmark::State& state) {
  rtc::AutoThread thread;
  PacketReorderingBuffer buffer;
  Sink sink;
  buffer.SignalDeliverPacket.connect(&sink, &Sink::OnDeliver);
  std::vector<PacketRef> packets;
  for (int i = 0; i < 2; ++i) {
    packets.emplace_back(PacketPoolManager::Instance().GetPacket(1400));
    packets.back()->SetPayloadLength(1400);
    packets.back()->SetFlow(9);
  }
  const bool swapped = state.range(0) != 0;
  uint16_t seq = 1;
  packets[0]->SetSeqNum(seq);
  packets[0]->SetFlag(Packet::FLOW_START, true);
  buffer.AddPacket(packets[0].get());
  packets[0]->SetFlag(Packet::FLOW_START, false);
  for (auto _ : state) {
    // Two packets per round: seq + 1 and seq + 2, in or out of order.
    const uint16_t first = seq + 1;
    const uint16_t second = seq + 2;
    packets[0]->SetSeqNum(swapped ? second : first);
    packets[0]->SetTimestamp(second);
    packets[1]->SetSeqNum(swapped ? first : second);
    packets[1]->SetTimestamp(second);
    buffer.AddPacket(packets[0].get());
    buffer.AddPacket(packets[1].get());
    seq = second;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  benchmark::DoNotOptimize(sink.delivered);
}

BENCHMARK(BM_ReorderInsertAndRelease)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kelvaron
