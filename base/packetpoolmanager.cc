#include "base/packetpoolmanager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "rtc/logging.h"

namespace kelvaron {
namespace {

struct PoolSizes {
  size_t small_max;
  size_t medium_max;
  size_t jumbo_max;
  size_t warning_level;
};

constexpr PoolSizes kSmallSizes = {1000, 750, 200, 250};
constexpr PoolSizes kDefaultSizes = {10000, 50000, 2000, 2000};
constexpr PoolSizes kLargeSizes = {100000, 100000, 20000, 100000};

constexpr size_t kSmallInitial = 10;
constexpr size_t kSmallStable = 10;
constexpr size_t kMediumInitial = 0;
constexpr size_t kMediumStable = 10;
constexpr size_t kJumboInitial = 0;
constexpr size_t kJumboStable = 10;

Json::Value PoolJson(const PacketPool::Stats& stats, size_t initial, size_t stable) {
  Json::Value pool(Json::objectValue);
  pool["count"] = Json::UInt64(stats.count);
  pool["available"] = Json::UInt64(stats.available);
  pool["initial"] = Json::UInt64(initial);
  pool["stable"] = Json::UInt64(stable);
  pool["max"] = Json::UInt64(stats.max);
  pool["fails"] = Json::UInt64(stats.fails);
  pool["bytes"] = Json::UInt64(stats.bytes);
  pool["empty"] = stats.low;
  return pool;
}

void LogPool(const char* name, const PacketPool::Stats& stats, size_t initial, size_t stable) {
  RTC_LOG(LS_INFO) << name << ": Count = " << stats.count << ", Available = " << stats.available
                   << ", Initial = " << initial << ", Stable = " << stable << ", Max = " << stats.max
                   << ", Bytes= " << stats.bytes << ", Fails = " << stats.fails
                   << ", Empty = " << (stats.low ? 1 : 0);
}

}  // namespace

int PacketPoolSizeFromString(const std::string& text) {
  if (text == "small") return kPacketPoolSizeSmall;
  if (text == "large") return kPacketPoolSizeLarge;
  return kPacketPoolSizeDefault;
}

std::string PacketPoolSizeToString(int size) {
  if (size == kPacketPoolSizeSmall) return "small";
  if (size == kPacketPoolSizeLarge) return "large";
  return "default";
}

PacketPoolManager::PacketPoolManager() {
  // The manager lives as long as the process, so its pools may let threads
  // keep packets: the adapter reader takes most packets and the main thread
  // returns them.
  small_.EnableThreadCaches();
  medium_.EnableThreadCaches();
  jumbo_.EnableThreadCaches();
}

PacketPoolManager& PacketPoolManager::Instance() {
  static PacketPoolManager* const instance = new PacketPoolManager();
  return *instance;
}

void PacketPoolManager::Initialize(bool enabled, int size) {
  if (!enabled) {
    enabled_ = false;
    return;
  }
  RTC_LOG(LS_INFO) << "Initializing packet pool with size " << PacketPoolSizeToString(size) << ", enabled = " << 1;
  const PoolSizes& sizes = size == kPacketPoolSizeSmall   ? kSmallSizes
                           : size == kPacketPoolSizeLarge ? kLargeSizes
                                                          : kDefaultSizes;
  small_.Initialize(kSmallPacketLength, kSmallInitial, kSmallStable, sizes.small_max, sizes.warning_level);
  medium_.Initialize(kMediumPacketLength, kMediumInitial, kMediumStable, sizes.medium_max, sizes.warning_level);
  jumbo_.Initialize(kJumboPacketLength, kJumboInitial, kJumboStable, sizes.jumbo_max, sizes.warning_level);
  jumbo_max_count_ = sizes.jumbo_max;
  enabled_ = true;
}

Packet* PacketPoolManager::GetPacket(size_t payload_length) {
  if (payload_length > kMaxHeapPayload) return nullptr;
  size_t needed = payload_length + kPacketOverhead;
  // An enabled manager's pool answer is final: an exhausted pool fails the
  // request rather than growing memory on the heap.
  if (IsEnabled()) {
    if (PacketPool* pool = PoolForLength(needed)) return pool->Get();
  }
  Packet* packet = new (std::nothrow) Packet(needed);
  if (packet && !packet->IsValid()) {
    delete packet;
    return nullptr;
  }
  return packet;
}

Packet* PacketPoolManager::ClonePacket(const Packet& packet) {
  return ClonePacketWithCapacity(packet, packet.GetPayloadLength());
}

Packet* PacketPoolManager::ClonePacketWithCapacity(const Packet& packet, size_t payload_length) {
  Packet* clone = GetPacket(std::max(payload_length, packet.GetPayloadLength()));
  if (!clone) return nullptr;
  std::memcpy(clone->GetBuffer(), packet.GetBuffer(), std::min(packet.GetLength(), clone->GetMaxLength()));
  clone->CopyStateFrom(packet);
  return clone;
}

void PacketPoolManager::ReturnPacket(Packet* packet) {
  PacketPool* pool = packet->pooled_ ? PoolForLength(packet->GetMaxLength()) : nullptr;
  // Only packets a pool made go back to it, so a pool's count always covers
  // its free packets (a heap packet of a pool's size would make free exceed
  // count and the in-use figure underflow).
  if (pool == nullptr || pool->packet_length() != packet->GetMaxLength()) {
    delete packet;
    return;
  }
  if (!IsEnabled()) {
    pool->Discard(packet);
    return;
  }
  bool was_low = IsAnyPoolLow();
  pool->Put(packet);
  if (was_low && !IsAnyPoolLow()) SignalPacketsAvailable();
}

PacketPool* PacketPoolManager::PoolForLength(size_t max_length) {
  switch (SizeClassOf(max_length)) {
    case 0:
      return &small_;
    case 1:
      return &medium_;
    case 2:
      return &jumbo_;
    default:
      return nullptr;
  }
}

bool PacketPoolManager::IsAnyPoolLow() const {
  return IsEnabled() && (small_.IsLow() || medium_.IsLow() || jumbo_.IsLow());
}

bool PacketPoolManager::IsPoolLowForSize(size_t max_length) const {
  return IsPoolLowForClass(SizeClassOf(max_length));
}

bool PacketPoolManager::IsPoolLowForClass(int size_class) const {
  switch (size_class) {
    case 0:
      return small_.IsLow();
    case 1:
      return medium_.IsLow();
    case 2:
      return jumbo_.IsLow();
    default:
      return false;
  }
}

uint64_t PacketPoolManager::GetTotalBytes() const {
  return small_.GetBytes() + medium_.GetBytes() + jumbo_.GetBytes();
}

void PacketPoolManager::Trim() {
  small_.Trim();
  medium_.Trim();
  jumbo_.Trim();
}

void PacketPoolManager::LogStats() const {
  LogPool("Small", small_.GetStats(), kSmallInitial, kSmallStable);
  LogPool("Medium", medium_.GetStats(), kMediumInitial, kMediumStable);
  LogPool("Jumbo", jumbo_.GetStats(), kJumboInitial, kJumboStable);
  RTC_LOG(LS_INFO) << "Total allocated = " << GetTotalBytes() << " bytes";
}

void PacketPoolManager::ToJson(Json::Value* document) const {
  Json::Value pools(Json::objectValue);
  pools["small"] = PoolJson(small_.GetStats(), kSmallInitial, kSmallStable);
  pools["medium"] = PoolJson(medium_.GetStats(), kMediumInitial, kMediumStable);
  pools["jumbo"] = PoolJson(jumbo_.GetStats(), kJumboInitial, kJumboStable);
  (*document)["packet_pool"] = pools;
}

}  // namespace kelvaron
