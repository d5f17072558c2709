#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/packettestutil.h"
#include "base/timeutils.h"
#include "net/base/multiflowcodelqueue.h"

namespace kelvaron {
namespace {

constexpr size_t kBatch = 1 << 16;
constexpr size_t kPacketBudget = 100;
// The rate the quantum is set for (SetQuantum), as a fast link gives it.
constexpr uint64_t kLinkRate = 100000000;
constexpr size_t kBurst = 32;

// A ring of 1000-byte packets spread round robin over |flows| UDP flows,
// reused round after round as the reader reuses pool packets (so they are
// warm in the cache as a freshly read packet is). The benchmark keeps a
// reference to each, so the queue's release of a packet is a count
// decrement, not a free: only the queue is measured.
std::vector<PacketRef> MakePackets(int flows) {
  const size_t ring = std::max<size_t>(4096, 4 * static_cast<size_t>(flows));
  std::vector<PacketRef> packets;
  packets.reserve(ring);
  std::vector<std::vector<uint8_t>> templates;
  for (int flow = 0; flow < flows; ++flow) {
    templates.push_back(testing::BuildInnerPacket(
        {.protocol = 17, .source_port = static_cast<uint16_t>(1000 + flow), .destination_port = 5000,
         .data_length = 1000 - kTunnelHeaderLength - 28}));
  }
  for (size_t i = 0; i < ring; ++i) {
    PacketRef packet(new Packet(1100));
    testing::LoadPayload(packet.get(), templates[i % templates.size()]);
    packet->GetFlowId(false);
    packets.push_back(std::move(packet));
  }
  return packets;
}

// A thread that found nothing to do spins a little before it gives up its
// core: a system call per empty poll would cost more than a packet.
void Backoff(int attempt) {
  if (attempt < 16) {
    for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
  } else {
    std::this_thread::yield();
  }
}

void SetCounters(benchmark::State& state, uint64_t dropped) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["ns_per_packet"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["dropped"] = static_cast<double>(dropped);
}

// Bursts enqueued and drained on one thread: the queue's own cost.
void BM_EnqueueDequeueOneThread(benchmark::State& state) {
  const std::vector<PacketRef> packets = MakePackets(static_cast<int>(state.range(0)));
  const size_t byte_budget = static_cast<size_t>(state.range(1));
  PacketQueue out;
  uint8_t status[4];
  uint64_t dropped = 0;
  for (auto _ : state) {
    FlowCodelQueue queue;
    queue.SetQuantum(kLinkRate, static_cast<int>(byte_budget));
    for (size_t n = 0; n < kBatch;) {
      for (size_t i = 0; i < kBurst; ++i, ++n) {
        queue.Enqueue(packets[n % packets.size()].get(), status, NowMillis32());
      }
      while (!queue.IsEmpty()) {
        out.clear();
        queue.Dequeue(out, byte_budget, kPacketBudget, nullptr, NowMillis32());
      }
    }
    dropped += queue.GetDroppedCount();
  }
  SetCounters(state, dropped);
}
// Arguments: flows; byte budget per read (one 1500-byte tunnel packet, or a
// 9000-byte jumbo packet), which is also the largest quantum.
BENCHMARK(BM_EnqueueDequeueOneThread)->ArgsProduct({{1, 16, 1024}, {1500, 9000}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The adapter reader enqueues on its thread while the network thread
// dequeues, as in the service. The reader reuses a packet only once the
// network thread has let go of it.
void BM_EnqueueDequeueTwoThreads(benchmark::State& state) {
  const std::vector<PacketRef> packets = MakePackets(static_cast<int>(state.range(0)));
  const size_t byte_budget = static_cast<size_t>(state.range(1));
  PacketQueue out;
  uint64_t dropped = 0;
  for (auto _ : state) {
    FlowCodelQueue queue;
    queue.SetQuantum(kLinkRate, static_cast<int>(byte_budget));
    std::thread producer([&] {
      uint8_t status[4];
      for (size_t n = 0; n < kBatch; ++n) {
        Packet* packet = packets[n % packets.size()].get();
        for (int idle = 1; packet->RefCount() != 1; ++idle) Backoff(idle);
        queue.Enqueue(packet, status, NowMillis32());
      }
    });
    size_t received = 0;
    int idle = 0;
    while (received < kBatch) {
      out.clear();
      queue.Dequeue(out, byte_budget, kPacketBudget, nullptr, NowMillis32());
      received += out.size();
      if (out.empty()) {
        if (received + queue.GetDroppedCount() >= kBatch) break;
        Backoff(++idle);
      } else {
        idle = 0;
      }
    }
    out.clear();
    producer.join();
    dropped += queue.GetDroppedCount();
  }
  SetCounters(state, dropped);
}
BENCHMARK(BM_EnqueueDequeueTwoThreads)->ArgsProduct({{1, 16, 1024}, {1500, 9000}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvaron
