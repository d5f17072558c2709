#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tests/linkbridge/delayline.h"
#include "tests/linkbridge/impairment.h"

namespace kelvaron {
namespace linkbridge {
namespace {

// What a direction does per frame outside the kernel: the verdict, the copy
// into the delay line and the way out, with a steady line of frames held.
void BM_FrameThroughDelayLine(benchmark::State& state) {
  ImpairmentConfig config;
  config.delay_ns = 20'000'000;
  config.jitter_ns = 2'000'000;
  config.loss = 0.01;
  config.reorder = 0.01;
  config.rate_bps = 100'000'000'000;  // never the bottleneck here
  config.limit = 100'000;
  Impairment impairment(config, 1);
  DelayLine line;
  const std::vector<uint8_t> frame(state.range(0), 0x5a);
  DelayLine::Slot slots[64];
  int64_t now = 0;
  for (auto _ : state) {
    now += 1'000;  // a frame every microsecond: 20000 held at 20 ms
    const Verdict verdict = impairment.Admit(now, frame.size(), line.size());
    if (verdict.fate == Fate::kForward) line.Push(verdict.due_ns, frame);
    const size_t count = line.PopDue(now, slots, 64);
    for (size_t i = 0; i < count; ++i) line.Release(slots[i]);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameThroughDelayLine)->Arg(64)->Arg(1514);

}  // namespace
}  // namespace linkbridge
}  // namespace kelvaron
