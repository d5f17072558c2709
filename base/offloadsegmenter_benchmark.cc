#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/offloadsegmenter.h"
#include "base/packettestutil.h"
#include "platform/tundevice.h"

namespace kelvaron {
namespace {

// A TCP burst as an adapter with offloads hands it over: 64 KiB of data
// for segments of the tunnel adapter's MSS.
constexpr size_t kBurstData = 65000;
constexpr uint16_t kSegment = 1375;

std::vector<uint8_t> Burst() {
  testing::InnerPacket spec;
  spec.tcp_flags = 0x10;  // ACK
  spec.data_length = kBurstData;
  return testing::BuildInnerPacket(spec);
}

platform::TunOffload BurstOffload() {
  platform::TunOffload offload;
  offload.flags = platform::TunOffload::kNeedsChecksum;
  offload.gso_type = platform::TunOffload::kGsoTcpV4;
  offload.gso_size = kSegment;
  offload.checksum_start = 20;
  offload.checksum_offset = 16;
  return offload;
}

// Cutting one burst into the packets the tunnel carries; items are packets.
void BM_CutTcpBurst(benchmark::State& state) {
  const std::vector<uint8_t> burst = Burst();
  const platform::TunOffload offload = BurstOffload();
  std::vector<uint8_t> out(2048);
  OffloadSegmenter segmenter;
  size_t packets = 0;
  for (auto _ : state) {
    segmenter.Start(offload, burst.data(), burst.size());
    while (segmenter.NextLength()) {
      segmenter.WriteNext(out.data());
      ++packets;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_CutTcpBurst);

// Joining the packets of one burst, as they come out of the tunnel, into
// one write for the adapter; items are packets.
void BM_JoinTcpSegments(benchmark::State& state) {
  const std::vector<uint8_t> burst = Burst();
  OffloadSegmenter segmenter;
  segmenter.Start(BurstOffload(), burst.data(), burst.size());
  std::vector<std::vector<uint8_t>> segments;
  while (size_t length = segmenter.NextLength()) {
    segments.emplace_back(length);
    segmenter.WriteNext(segments.back().data());
  }
  OffloadCoalescer coalescer;
  size_t packets = 0;
  size_t writes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < segments.size();) {
      size_t taken = 1;
      if (coalescer.Start(segments[i].data(), segments[i].size())) {
        for (size_t j = i + 1; j < segments.size(); ++j) {
          if (!coalescer.Append(segments[j].data(), segments[j].size())) break;
        }
        taken = coalescer.count();
        platform::TunOffload offload;
        benchmark::DoNotOptimize(coalescer.Finish(&offload).data());
      }
      i += taken;
      packets += taken;
      ++writes;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets per write"] = writes ? static_cast<double>(packets) / static_cast<double>(writes) : 0;
}
BENCHMARK(BM_JoinTcpSegments);

}  // namespace
}  // namespace kelvaron
