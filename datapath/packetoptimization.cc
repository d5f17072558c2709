#include "datapath/packetoptimization.h"

#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include "base/packetpoolmanager.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

uint64_t TotalLength(const PacketQueue& batch) {
  uint64_t total = 0;
  for (const PacketRef& packet : batch) total += packet->GetLength();
  return total;
}

// "(optimized - unoptimized) x 100 / unoptimized" with two decimals.
std::string ChangeInPercent(uint64_t unoptimized, uint64_t optimized) {
  double change = unoptimized == 0 ? 0.0
                                   : (static_cast<double>(optimized) - static_cast<double>(unoptimized)) * 100.0 /
                                         static_cast<double>(unoptimized);
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << change;
  return text.str();
}

}  // namespace

PacketOptimizer::PacketOptimizer() = default;

PacketOptimizer::~PacketOptimizer() {
  header_compressor_.reset();
  scratch_.clear();
}

void PacketOptimizer::setGlobalAggregationEnabled(bool enabled, uint16_t max_size) {
  RTC_LOG(LS_INFO) << "setGlobalAggregationEnabled " << (enabled ? 1 : 0) << ", max size = " << max_size;
  aggregation_enabled_ = enabled;
  max_aggregate_size_ = max_size;
}

void PacketOptimizer::setGlobalCompressionEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "setGlobalCompressionEnabled " << (enabled ? 1 : 0);
  compression_enabled_ = enabled;
  if (enabled && !header_compressor_) {
    header_compressor_ = std::make_unique<HeaderCompressor>();
  } else if (!enabled && header_compressor_) {
    header_compressor_.reset();
  }
}

void PacketOptimizer::ProcessOutgoing(PacketQueue& batch, const PacketKind& decision) {
  incoming_unoptimized_bytes_ += TotalLength(batch);
  if (compression_enabled_ && decision.compress != PacketKind::kDoNotCompress) {
    CompressBatch(batch, decision.compress == PacketKind::kCompressAfterRestart);
  }
  if (aggregation_enabled_ && decision.aggregate) AggregateBatch(batch);
  incoming_optimized_bytes_ += TotalLength(batch);
}

void PacketOptimizer::CompressBatch(PacketQueue& batch, bool restart) {
  if (batch.empty() || !header_compressor_) return;
  if (restart) header_compressor_->ResetFlow(batch.front()->GetFlowId(false));
  for (const PacketRef& packet : batch) {
    // The batch's decision is its first packet's; a DNS packet further on
    // keeps its own ("do not compress").
    if (!packet->IsCompressedOrAggregated() && packet->IsDns()) continue;
    header_compressor_->Compress(packet.get());
  }
}

void PacketOptimizer::AggregateBatch(PacketQueue& batch) {
  if (batch.size() < 2) return;
  PacketRef aggregate = batch.front();
  if (aggregate->GetLength() >= max_aggregate_size_) return;
  batch.pop_front();
  const uint64_t flow_id = aggregate->GetFlowId(false);
  while (!batch.empty()) {
    if (aggregate->GetLength() >= max_aggregate_size_) break;
    Packet* next = batch.front().get();
    // The 2-byte record lengths are not counted: an aggregate may end up to
    // 3 bytes over the maximum.
    if (next->GetPayloadLength() >= max_aggregate_size_ - aggregate->GetLength()) break;
    if (next->HasFlag(Packet::COMPRESSED_PACKET) != aggregate->HasFlag(Packet::COMPRESSED_PACKET) ||
        next->GetDscp() != aggregate->GetDscp()) {
      break;
    }
    // The inner packets take the aggregate's header (its Flow, its marker
    // flag) on the far side, and compressed ones are restored by that Flow:
    // only the aggregate's own flow may join, in the same marker form.
    if (next->HasFlag(Packet::COMPRESSION_BASE) != aggregate->HasFlag(Packet::COMPRESSION_BASE) ||
        next->GetFlowId(false) != flow_id) {
      break;
    }
    if (aggregate->GetMaxPayloadLength() < PacketPoolManager::GetMaxJumboPayload()) {
      PacketRef wide(
          PacketPoolManager::Instance().ClonePacketWithCapacity(*aggregate, PacketPoolManager::GetMaxJumboPayload()));
      if (!wide) {
        RTC_LOG(LS_ERROR) << "Not able to get packet object for aggregation";
        break;
      }
      aggregate = std::move(wide);
    }
    if (!aggregate->AggregatePacket(*next)) break;
    batch.pop_front();
  }
  batch.push_front(std::move(aggregate));
}

void PacketOptimizer::ProcessIncoming(PacketQueue& batch, HeaderCompressor::ResetCallback reset) {
  outgoing_optimized_bytes_ += TotalLength(batch);
  DeaggregateBatch(batch);
  DecompressBatch(batch, std::move(reset));
  outgoing_unoptimized_bytes_ += TotalLength(batch);
}

void PacketOptimizer::DeaggregateBatch(PacketQueue& batch) {
  if (batch.empty()) return;
  scratch_.clear();
  while (!batch.empty()) {
    PacketRef packet = std::move(batch.front());
    batch.pop_front();
    if (!packet->HasFlag(Packet::AGGREGATED_PACKET)) {
      scratch_.push_back(std::move(packet));
      continue;
    }
    packet->GetAggregatedOffsets(&offsets_);
    if (offsets_.empty()) RTC_LOG(LS_ERROR) << "Got an aggregated packet with no offsets";
    for (const AggregatedOffset& offset : offsets_) {
      PacketRef inner(PacketPoolManager::Instance().GetPacket(offset.second));
      if (!inner) {
        RTC_LOG(LS_ERROR) << "Failed to get a packet object for deaggregation, length " << offset.second;
        continue;
      }
      if (packet->ExtractAggregatedPacket(inner.get(), offset)) scratch_.push_back(std::move(inner));
    }
  }
  std::swap(batch, scratch_);
  scratch_.clear();
}

void PacketOptimizer::DecompressBatch(PacketQueue& batch, HeaderCompressor::ResetCallback reset) {
  if (batch.empty()) return;
  if (header_compressor_) {
    header_compressor_->DecompressPackets(batch, std::move(reset));
    return;
  }
  for (const PacketRef& packet : batch) {
    if (!packet->HasFlag(Packet::COMPRESSED_PACKET)) continue;
    RTC_LOG(LS_INFO) << "Discarding compressed packet when compression disabled";
    packet->SetPayloadLength(0);
  }
}

void PacketOptimizer::OnConnectionRemoved(uint16_t flow_number, uint64_t flow_id) {
  if (header_compressor_) header_compressor_->ForgetFlow(flow_number, flow_id);
}

size_t PacketOptimizer::GetUnoptimizedLength(Packet* packet) {
  if (!packet->HasFlag(Packet::COMPRESSED_PACKET) || !header_compressor_) return packet->GetPayloadLength();
  size_t count = 1;
  if (packet->HasFlag(Packet::AGGREGATED_PACKET)) {
    packet->GetAggregatedOffsets(&offsets_);
    if (!offsets_.empty()) count = offsets_.size();
  }
  return count * header_compressor_->GetRestoredHeaderLength(*packet) + packet->GetPayloadLength();
}

void PacketOptimizer::ResetCounters() {
  incoming_unoptimized_bytes_ = 0;
  incoming_optimized_bytes_ = 0;
  outgoing_unoptimized_bytes_ = 0;
  outgoing_optimized_bytes_ = 0;
  if (header_compressor_) header_compressor_->Reset();
}

void PacketOptimizer::LogPacketOptimizationStats() const {
  RTC_LOG(LS_INFO) << "Optimization settings, aggregation: " << (aggregation_enabled_ ? 1 : 0)
                   << ", max size: " << max_aggregate_size_ << ", compression: " << (compression_enabled_ ? 1 : 0);
  RTC_LOG(LS_INFO) << "Incoming optimization: unoptimized bytes = " << incoming_unoptimized_bytes_
                   << ", optimized bytes = " << incoming_optimized_bytes_ << ", "
                   << ChangeInPercent(incoming_unoptimized_bytes_, incoming_optimized_bytes_) << "%";
  RTC_LOG(LS_INFO) << "Outgoing optimization: unoptimized bytes = " << outgoing_unoptimized_bytes_
                   << ", optimized bytes = " << outgoing_optimized_bytes_ << ", "
                   << ChangeInPercent(outgoing_unoptimized_bytes_, outgoing_optimized_bytes_) << "%";
}

}  // namespace kelvaron
