#include "base/packetpool.h"

#include <algorithm>
#include <new>

#include "base/packet.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

// A pool counts as low this close to its maximum with this few packets free,
// early enough for queues to shed packets before requests fail.
constexpr uint64_t kLowMargin = 15;
constexpr size_t kLowFreePackets = 16;

}  // namespace

PacketPool::~PacketPool() {
  for (Packet* packet : free_) delete packet;
}

void PacketPool::Initialize(size_t packet_length, size_t initial, size_t stable, size_t max,
                            size_t warning_level) {
  rtc::CritScope scope(&lock_);
  packet_length_ = packet_length;
  initial_count_ = initial;
  stable_count_ = stable;
  max_count_ = max;
  warning_level_ = warning_level;
  fails_ = 0;
  RTC_LOG(LS_INFO) << "Initializing a packet pool, length: " << packet_length << ", initial: " << initial
                   << ", stable: " << stable << ", max: " << max << ", current count = " << count_;
  while (count_ > initial_count_ && !free_.empty()) {
    delete free_.back();
    free_.pop_back();
    --count_;
  }
  while (count_ < initial_count_) {
    Packet* packet = MakePacket();
    if (!packet) break;
    free_.push_back(packet);
    ++count_;
  }
  bytes_ = count_ * packet_length_;
  UpdateLowFlag();
}

Packet* PacketPool::MakePacket() {
  Packet* packet = new (std::nothrow) Packet(packet_length_);
  if (packet && !packet->IsValid()) {
    delete packet;
    packet = nullptr;
  }
  if (packet) packet->pooled_ = true;
  return packet;
}

Packet* PacketPool::Get() {
  rtc::CritScope scope(&lock_);
  Packet* packet = nullptr;
  if (!free_.empty()) {
    packet = free_.back();
    free_.pop_back();
    packet->Reset();
  } else if (max_count_ != 0 && count_ >= max_count_) {
    RTC_LOG(LS_INFO) << "Failing to get packet, count = " << count_ << ", pool_max = " << max_count_
                     << ", length = " << packet_length_;
    ++fails_;
  } else {
    if (!warned_ && count_ == warning_level_) {
      warned_ = true;
      RTC_LOG(LS_INFO) << "Exceeding packet pool warning level of " << warning_level_ << " with a max of "
                       << max_count_;
    }
    packet = MakePacket();
    if (packet) {
      ++count_;
      bytes_ = count_ * packet_length_;
    }
  }
  UpdateLowFlag();
  high_water_ = std::max<uint64_t>(high_water_, InUse());
  return packet;
}

void PacketPool::Put(Packet* packet) {
  rtc::CritScope scope(&lock_);
  packet->Reset();
  free_.push_back(packet);
  UpdateLowFlag();
}

void PacketPool::Discard(Packet* packet) {
  rtc::CritScope scope(&lock_);
  delete packet;
  if (count_ > 0) --count_;
  bytes_ = count_ * packet_length_;
  UpdateLowFlag();
}

void PacketPool::Trim() {
  rtc::CritScope scope(&lock_);
  uint64_t keep = std::max(stable_count_, high_water_);
  while (free_.size() > keep) {
    Packet* packet = free_.back();
    free_.pop_back();
    // A packet still referenced comes back through its holder's Release.
    if (packet->RefCount() != 0) continue;
    delete packet;
    --count_;
    if (count_ <= stable_count_) warned_ = false;
  }
  bytes_ = count_ * packet_length_;
  high_water_ = 0;
  UpdateLowFlag();
}

void PacketPool::UpdateLowFlag() {
  bool low = max_count_ != 0 && count_ + kLowMargin >= max_count_ && free_.size() < kLowFreePackets;
  low_.store(low ? 1 : 0, std::memory_order_relaxed);
}

PacketPool::Stats PacketPool::GetStats() const {
  rtc::CritScope scope(&lock_);
  Stats stats;
  stats.count = count_;
  stats.available = free_.size();
  stats.max = max_count_;
  stats.bytes = bytes_;
  stats.fails = fails_;
  stats.low = IsLow();
  return stats;
}

uint64_t PacketPool::GetBytes() const {
  rtc::CritScope scope(&lock_);
  return bytes_;
}

}  // namespace kelvaron
