#ifndef DATAPATH_PACKETOPTIMIZATION_H_
#define DATAPATH_PACKETOPTIMIZATION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/headercompressor.h"
#include "base/packet.h"
#include "base/packetkind.h"
#include "rtc/sigslot.h"

namespace kelvaron {

// The two tunnel-level optimisations between the adapter and the transport:
// header compression and aggregation of a batch's small packets, with their
// process-wide switches (set through the transport channel's signals) and
// byte counts before and after, per direction. "Incoming" is adapter to
// tunnel (ProcessOutgoing prepares those packets), "outgoing" tunnel to
// adapter (ProcessIncoming restores them).
//
// Threads: the main thread only (the packet handler, the channel's signals,
// the connections' receive path and the statistics log all run there).
class PacketOptimizer : public sigslot::has_slots<> {
 public:
  PacketOptimizer();
  ~PacketOptimizer() override;
  PacketOptimizer(const PacketOptimizer&) = delete;
  PacketOptimizer& operator=(const PacketOptimizer&) = delete;

  void setGlobalAggregationEnabled(bool enabled, uint16_t max_size);
  // On: a fresh, empty compression state; off: the state is destroyed.
  void setGlobalCompressionEnabled(bool enabled);

  // A batch read from the adapter, with its first packet's decision.
  void ProcessOutgoing(PacketQueue& batch, const PacketKind& decision);
  // One received tunnel packet as a batch: split into its inner packets and
  // restored in place; |reset| asks the peer to start a flow over.
  void ProcessIncoming(PacketQueue& batch, HeaderCompressor::ResetCallback reset);
  // A flow ended (flow id 0: the peer asked to reset that flow number).
  void OnConnectionRemoved(uint16_t flow_number, uint64_t flow_id);
  // The payload length a received packet will have once restored.
  size_t GetUnoptimizedLength(Packet* packet);
  void ResetCounters();
  void LogPacketOptimizationStats() const;

  bool aggregation_enabled() const { return aggregation_enabled_; }
  bool compression_enabled() const { return compression_enabled_; }
  uint16_t max_aggregate_size() const { return max_aggregate_size_; }
  uint64_t incoming_unoptimized_bytes() const { return incoming_unoptimized_bytes_; }
  uint64_t incoming_optimized_bytes() const { return incoming_optimized_bytes_; }
  uint64_t outgoing_unoptimized_bytes() const { return outgoing_unoptimized_bytes_; }
  uint64_t outgoing_optimized_bytes() const { return outgoing_optimized_bytes_; }
  HeaderCompressor* header_compressor() const { return header_compressor_.get(); }

 private:
  void CompressBatch(PacketQueue& batch, bool restart);
  void AggregateBatch(PacketQueue& batch);
  void DeaggregateBatch(PacketQueue& batch);
  void DecompressBatch(PacketQueue& batch, HeaderCompressor::ResetCallback reset);

  bool aggregation_enabled_ = true;
  bool compression_enabled_ = false;
  std::unique_ptr<HeaderCompressor> header_compressor_;
  uint64_t incoming_unoptimized_bytes_ = 0;
  uint64_t incoming_optimized_bytes_ = 0;
  uint64_t outgoing_unoptimized_bytes_ = 0;
  uint64_t outgoing_optimized_bytes_ = 0;
  // Exclusive bound on an aggregate's length; 0 until the channel sets it,
  // and then no aggregate is built.
  uint16_t max_aggregate_size_ = 0;
  PacketQueue scratch_;
  std::vector<AggregatedOffset> offsets_;
};

}  // namespace kelvaron

#endif  // DATAPATH_PACKETOPTIMIZATION_H_
