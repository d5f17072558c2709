// Per-packet costs of the send and receive paths. Every case also reports
// the heap allocations it made per packet ("allocs"), C++ and OpenSSL both,
// which must stay 0 once the pools are warm.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/headercompressor.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "packetfiltering/packetinformation.h"

namespace {

// Bumped by the OpenSSL hooks and by the replaced operator new. Relaxed order is enough because it
// is a plain tally and no other data is published through it.
std::atomic<long> g_allocations{0};

// The two unnamed arguments are the source file and line that OpenSSL hands to its allocator
// hooks.
void* CountedMalloc(size_t size, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
// A realloc counts as one allocation even when the block stays where it is.
void* CountedRealloc(void* p, size_t size, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
void CountedFree(void* p, const char*, int) { std::free(p); }

// OpenSSL accepts replacement allocators only before its first allocation, so the hooks are
// installed during static initialization; inside a benchmark the call could come too late and be
// refused.
const bool g_crypto_counted = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

// GCC pairs the replaced operators with malloc/free as it pairs new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  // The library's default operator new[] forwards here, so array allocations are counted as well.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // non-null pointer for size 0. Asking for 1 byte avoids that.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick either form of delete for the same object, so both have to end in free,
// the partner of the malloc above.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::InnerPacket;

// Counts allocations over the timed loop.
class AllocationCounter {
 public:
  // The tally is read at construction, so a case creates its counter after the setup whose
  // allocations should stay out of the result.
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
  ~AllocationCounter() {
    // Runs when the benchmark function returns, after the timed loop. kAvgIterations divides by
    // the iteration count: 5 allocations over 1000 iterations are reported as 0.005.
    state_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

std::vector<uint8_t> Tcp1400() {
  InnerPacket spec;
  // 20 bytes of IPv4 header and 20 of TCP leave 1360 data bytes, so the whole inner packet is 1400
  // long.
  spec.data_length = 1400 - 40;
  return BuildInnerPacket(spec);
}

void StampHeader(Packet* packet, uint16_t n) {
  packet->SetTimestamp(n);
  packet->SetConnSeqNum(n);
  // The subtraction is done in int and converted back to 16 bits, so n = 0 gives 65535, the
  // sequence number before 0.
  packet->SetLastRxSeqNum(n - 1);
  packet->SetLastRxTxTime(500);
  packet->SetTunReadTime(n);
}

void BM_PoolGetPut(benchmark::State& state) {
  // The pool manager is a process-wide singleton and the library may enter this function several
  // times, so later runs find the pools as earlier ones left them.
  PacketPoolManager& pools = PacketPoolManager::Instance();
  pools.Initialize(true, kPacketPoolSizeDefault);
  { PacketRef warm(pools.GetPacket(1400)); }
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // The reference ends with the iteration, so this loop holds at most one packet at a time.
    PacketRef packet(pools.GetPacket(static_cast<size_t>(state.range(0))));
    benchmark::DoNotOptimize(packet.get());
  }
}
BENCHMARK(BM_PoolGetPut)->Arg(100)->Arg(1400);

void BM_StampAndChecksum(benchmark::State& state) {
  Packet packet(1600);
  uint16_t n = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // A new n on each pass changes the bytes being summed; it wraps from 65535 to 0 without harm.
    StampHeader(&packet, ++n);
    packet.UpdateChecksum();
    // Byte 19 is the last of the 20-byte tunnel header and the low byte of the checksum, so
    // reading it keeps the checksum work from being optimized away.
    benchmark::DoNotOptimize(packet.GetBuffer()[19]);
  }
}
BENCHMARK(BM_StampAndChecksum);

void BM_VerifyChecksum(benchmark::State& state) {
  Packet packet(1600);
  StampHeader(&packet, 7);
  packet.UpdateChecksum();
  for (auto _ : state) benchmark::DoNotOptimize(packet.IsChecksumValid());
}
BENCHMARK(BM_VerifyChecksum);

// A compressor whose flow is in its steady state (peer holds the base,
// marker dropped), and a decompressor that knows the flow.
struct SteadyFlow {
  // Plays three round trips of one TCP flow. The return packet is the same flow with its addresses
  // and ports swapped, so near also hears from its peer between its own packets.
  SteadyFlow() {
    std::vector<uint8_t> inner = Tcp1400();
    InnerPacket back;
    std::swap(back.source, back.destination);
    std::swap(back.source_port, back.destination_port);
    for (int i = 0; i < 3; ++i) {
      Exchange(near, far, inner);
      Exchange(far, near, BuildInnerPacket(back));
    }
  }
  // Carries one packet from one compressor to the other, as a tunnel would.
  static void Exchange(HeaderCompressor& from, HeaderCompressor& to, const std::vector<uint8_t>& inner) {
    Packet sent(1600);
    testing::LoadPayload(&sent, inner);
    sent.SetFlow(7);
    from.Compress(&sent);
    // A new packet object on the far side, as after a socket read.
    Packet received(1600);
    // Copies from the start of the buffer, so the tunnel header with its flow and flags travels
    // too. Facts cached in the sending Packet object do not cross, and the receiver has to work
    // from the bytes.
    std::memcpy(received.GetBuffer(), sent.GetBuffer(), sent.GetLength());
    received.SetLength(sent.GetLength());
    to.DecompressPacketWithoutAgingFlows(&received);
  }
  HeaderCompressor near;
  HeaderCompressor far;
};

// What the packet handler's read leaves: the inner packet, its facts cached.
void LoadAdapterPacket(Packet* packet, const std::vector<uint8_t>& inner, uint64_t flow_id) {
  // Compress rewrites the payload in place, so the full inner headers must be put back before each
  // pass.
  std::memcpy(packet->GetPayload(), inner.data(), inner.size());
  packet->SetPayloadLength(inner.size());
  // Clears what the previous Compress left behind; otherwise the freshly loaded packet would still
  // be marked as compressed.
  packet->SetFlag(Packet::COMPRESSED_PACKET | Packet::COMPRESSION_BASE, false);
  packet->SetFlow(7);
  // The id is not stored in the packet here; callers compute it with GetFlowId before their loop.
  benchmark::DoNotOptimize(flow_id);
}

// Baseline for the compression cases: they reload the packet inside the timed loop, and this shows
// how much of their time is that reload.
void BM_LoadPacketOnly(benchmark::State& state) {
  std::vector<uint8_t> inner = Tcp1400();
  Packet packet(1600);
  testing::LoadPayload(&packet, inner);
  const uint64_t flow_id = packet.GetFlowId(false);
  for (auto _ : state) {
    LoadAdapterPacket(&packet, inner, flow_id);
    benchmark::DoNotOptimize(packet.GetPayload()[0]);
  }
}
BENCHMARK(BM_LoadPacketOnly);

void BM_Compress1400Tcp(benchmark::State& state) {
  SteadyFlow flow;
  std::vector<uint8_t> inner = Tcp1400();
  Packet packet(1600);
  testing::LoadPayload(&packet, inner);
  const uint64_t flow_id = packet.GetFlowId(false);
  // Created after the flow and the packet are set up, so that warming them is not counted.
  AllocationCounter allocations(state);
  for (auto _ : state) {
    LoadAdapterPacket(&packet, inner, flow_id);
    flow.near.Compress(&packet);
    benchmark::DoNotOptimize(packet.GetPayloadLength());
  }
  // Guards against timing the wrong path: a steady flow saves 24 bytes, so 1400 must have become
  // 1376. It looks at the state left by the last iteration.
  if (!packet.HasFlag(Packet::COMPRESSED_PACKET) || packet.GetPayloadLength() != inner.size() - 24) {
    state.SkipWithError("the flow did not compress");
  }
}
BENCHMARK(BM_Compress1400Tcp);

// The whole send-side cost of one packet: compress, stamp, checksum.
void BM_CompressStampChecksum1400Tcp(benchmark::State& state) {
  SteadyFlow flow;
  std::vector<uint8_t> inner = Tcp1400();
  Packet packet(1600);
  testing::LoadPayload(&packet, inner);
  const uint64_t flow_id = packet.GetFlowId(false);
  uint16_t n = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    LoadAdapterPacket(&packet, inner, flow_id);
    flow.near.Compress(&packet);
    StampHeader(&packet, ++n);
    // Comes last because the checksum covers header fields that StampHeader writes, such as the
    // tun read time.
    packet.UpdateChecksum();
    benchmark::DoNotOptimize(packet.GetBuffer()[19]);
  }
  if (packet.GetPayloadLength() != inner.size() - 24) state.SkipWithError("the flow did not compress");
}
BENCHMARK(BM_CompressStampChecksum1400Tcp);

void BM_Decompress1400Tcp(benchmark::State& state) {
  SteadyFlow flow;
  Packet sent(1600);
  testing::LoadPayload(&sent, Tcp1400());
  sent.SetFlow(7);
  // One compression outside the loop supplies the input; the timed part is the far side alone.
  flow.near.Compress(&sent);
  // Decompression restores the packet in place, so the compressed bytes are kept apart and copied
  // back in on every pass.
  const std::vector<uint8_t> wire(sent.GetBuffer(), sent.GetBuffer() + sent.GetLength());
  Packet packet(1600);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::memcpy(packet.GetBuffer(), wire.data(), wire.size());
    packet.SetLength(wire.size());
    benchmark::DoNotOptimize(flow.far.DecompressPacketWithoutAgingFlows(&packet));
  }
  if (packet.GetPayloadLength() != 1400) state.SkipWithError("the packet was not restored");
}
BENCHMARK(BM_Decompress1400Tcp);

void BM_Decompress1400Udp(benchmark::State& state) {
  InnerPacket udp;
  udp.protocol = 17;
  // 20 bytes of IPv4 header and 8 of UDP leave 1372 data bytes for a 1400-byte packet.
  udp.data_length = 1400 - 28;
  InnerPacket back = udp;
  std::swap(back.source, back.destination);
  std::swap(back.source_port, back.destination_port);
  HeaderCompressor near, far;
  // SteadyFlow warms only a TCP flow, so the same three round trips are played here for UDP.
  for (int i = 0; i < 3; ++i) {
    SteadyFlow::Exchange(near, far, BuildInnerPacket(udp));
    SteadyFlow::Exchange(far, near, BuildInnerPacket(back));
  }
  Packet sent(1600);
  testing::LoadPayload(&sent, BuildInnerPacket(udp));
  sent.SetFlow(7);
  near.Compress(&sent);
  const std::vector<uint8_t> wire(sent.GetBuffer(), sent.GetBuffer() + sent.GetLength());
  Packet packet(1600);
  for (auto _ : state) {
    std::memcpy(packet.GetBuffer(), wire.data(), wire.size());
    packet.SetLength(wire.size());
    benchmark::DoNotOptimize(far.DecompressPacketWithoutAgingFlows(&packet));
  }
  if (packet.GetPayloadLength() != 1400) state.SkipWithError("the packet was not restored");
}
BENCHMARK(BM_Decompress1400Udp);

void BM_FlowId(benchmark::State& state) {
  Packet packet(1600);
  testing::LoadPayload(&packet, Tcp1400());
  AllocationCounter allocations(state);
  // Calls the computation directly rather than GetFlowId, so the result does not depend on an id
  // already cached in the packet.
  for (auto _ : state) benchmark::DoNotOptimize(packet.PopulatePacketFlowIdUInt(false));
}
BENCHMARK(BM_FlowId);

// The rest of a first GetFlowId: the flow key from the packet facts.
void BM_FlowKey(benchmark::State& state) {
  Packet packet(1600);
  testing::LoadPayload(&packet, Tcp1400());
  // Computed once, outside the loop, so that only building the key from it is timed.
  const uint64_t flow_id = packet.PopulatePacketFlowIdUInt(false);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    packetfiltering::FlowKey key = packetfiltering::PacketInformation(&packet, flow_id, 0, false).toFlowKey();
    benchmark::DoNotOptimize(key.remotePort);
  }
}
BENCHMARK(BM_FlowKey);

void BM_Aggregate10SmallPackets(benchmark::State& state) {
  InnerPacket ack;
  // 0x10 is the TCP ACK bit; with no data the packet is a bare 40-byte acknowledgement.
  ack.tcp_flags = 0x10;
  ack.data_length = 0;
  const std::vector<uint8_t> bytes = BuildInnerPacket(ack);
  Packet small(300);
  testing::LoadPayload(&small, bytes);
  Packet aggregate(kJumboPacketLength);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    testing::LoadPayload(&aggregate, bytes);
    // Without this the reloaded plain packet would still count as an aggregate, and
    // AggregatePacket would append to it without writing a length in front of the first packet.
    aggregate.SetFlag(Packet::AGGREGATED_PACKET, false);
    // The loaded packet is the first of ten. Each record takes 2 + 40 bytes, 420 in all.
    for (int i = 0; i < 9; ++i) aggregate.AggregatePacket(small);
    benchmark::DoNotOptimize(aggregate.GetPayloadLength());
  }
}
BENCHMARK(BM_Aggregate10SmallPackets);

}  // namespace
}  // namespace kelvaron
