#include <benchmark/benchmark.h>

#include <vector>

#include "base/packetpoolmanager.h"
#include "net/base/packetfragmenter.h"

namespace kelvaron {
namespace {

// One 9000-byte packet split for a 1400-byte path (7 fragments), every
// fragment stored on the receiving side, and the packet joined again into a
// jumbo packet from the pools.
void BM_FragmentAndReassemble9000(benchmark::State& state) {
  PacketPoolManager& pools = PacketPoolManager::Instance();
  pools.Initialize(true, kPacketPoolSizeDefault);
  PacketFragmenter sender, receiver;
  PacketRef whole(pools.GetPacket(9000));
  whole->SetFlow(3);
  whole->SetSeqNum(11);
  whole->SetPayloadLength(9000);
  std::vector<PacketRef> fragments;
  fragments.reserve(8);
  for (auto _ : state) {
    fragments.clear();
    sender.MakeFragments(*whole, &fragments, 1400);
    for (const PacketRef& fragment : fragments) receiver.AddFragment(fragment.get());
    PacketRef assembled(pools.GetPacket(PacketPoolManager::GetMaxJumboPayload()));
    receiver.AssembleInto(3, 11, assembled.get());
    benchmark::DoNotOptimize(assembled->GetLength());
  }
  state.SetBytesProcessed(state.iterations() * 9000);
}
BENCHMARK(BM_FragmentAndReassemble9000);

}  // namespace
}  // namespace kelvaron
