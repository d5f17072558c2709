#include <benchmark/benchmark.h>

#include "net/bbrcongestioncontrol.h"

namespace kelvaron {
namespace {

constexpr uint32_t kPacket = 1250;
constexpr double kRate = 2500000;  // bytes per second
constexpr uint16_t kRtt = 40;

// A controller in its steady state on a 20 Mbit/s, 40 ms link: every
// iteration is one acknowledgement (with its latency sample) and the send it
// allows; one packet in 80 closes a round, as on that link.
void BM_BbrPerAck(benchmark::State& state) {
  BbrCongestionControl bbr;
  bbr.InitializeWindow(200000, kRate);
  uint16_t now = 0;
  bool marks[80] = {};
  for (bool& mark : marks) mark = bbr.OnPacketSent(kPacket);
  uint64_t i = 0;
  for (auto _ : state) {
    if (i % 4 == 0) ++now;  // 4 packets per millisecond
    bool& mark = marks[i % 80];
    bbr.OnLatencySample(now, kRtt + (i & 3), kRtt, 1, kRate);
    bbr.OnPacketAcked(now, kPacket, kRate, kRtt, mark);
    mark = bbr.OnPacketSent(kPacket);
    if (i % 4000 == 3999) bbr.OnRoundEnd(kRate);
    ++i;
  }
  benchmark::DoNotOptimize(bbr.GetCongestionWindow());
}
BENCHMARK(BM_BbrPerAck);

}  // namespace
}  // namespace kelvaron
