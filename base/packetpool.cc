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
// Caches are bypassed this close to the maximum (or within an eighth of
// it, whichever is more).
constexpr uint64_t kCacheBypassMargin = 256;

}  // namespace

// One thread's free packets of one pool.
struct PacketPool::ThreadCache {
  PacketPool* pool = nullptr;
  Packet* items[kThreadCacheSize];
  // Written by the owning thread only; read by others for the counts.
  std::atomic<size_t> size{0};

  void GiveBack() { pool->Drain(this, true); }
};

namespace {

// A thread's caches of the (few) pools that allow them; their packets go
// back to the pools when the thread ends.
struct ThreadCaches {
  static constexpr size_t kPools = 4;
  PacketPool::ThreadCache* caches[kPools] = {};
  ~ThreadCaches();
};

}  // namespace

PacketPool::ThreadCache* PacketPool::CacheOfThisThread() {
  if (!thread_caches_) return nullptr;
  thread_local ThreadCaches mine;
  for (ThreadCache*& cache : mine.caches) {
    if (cache && cache->pool == this) return cache;
    if (!cache) {
      cache = new (std::nothrow) ThreadCache;
      if (!cache) return nullptr;
      cache->pool = this;
      rtc::CritScope scope(&lock_);
      caches_.push_back(cache);
      return cache;
    }
  }
  return nullptr;
}

namespace {

ThreadCaches::~ThreadCaches() {
  for (PacketPool::ThreadCache* cache : caches) {
    if (cache) cache->GiveBack();
  }
}

}  // namespace

void PacketPool::DrainThisThreadsCache() {
  if (!thread_caches_) return;
  if (ThreadCache* cache = CacheOfThisThread()) Drain(cache, false);
}

void PacketPool::Drain(ThreadCache* cache, bool forget) {
  {
    rtc::CritScope scope(&lock_);
    const size_t n = cache->size.load(std::memory_order_relaxed);
    free_.insert(free_.end(), cache->items, cache->items + n);
    cache->size.store(0, std::memory_order_relaxed);
    if (forget) caches_.erase(std::remove(caches_.begin(), caches_.end(), cache), caches_.end());
    UpdateLowFlag();
  }
  if (forget) delete cache;
}

size_t PacketPool::FreeCount() const {
  size_t n = free_.size();
  for (const ThreadCache* cache : caches_) n += cache->size.load(std::memory_order_relaxed);
  return n;
}

PacketPool::~PacketPool() {
  for (Packet* packet : free_) delete packet;
}

void PacketPool::Initialize(size_t packet_length, size_t initial, size_t stable, size_t max,
                            size_t warning_level) {
  DrainThisThreadsCache();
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
  // What a thread keeps is its own to take even near the maximum; only
  // refilling stops there.
  ThreadCache* cache = CacheOfThisThread();
  if (cache) {
    size_t n = cache->size.load(std::memory_order_relaxed);
    if (n == 0 && !near_max_.load(std::memory_order_relaxed)) {
      // Refill from the shared list; what it lacks is made one at a time
      // below.
      rtc::CritScope scope(&lock_);
      const size_t take = std::min(free_.size(), kThreadCacheBatch);
      std::copy(free_.end() - static_cast<std::ptrdiff_t>(take), free_.end(), cache->items);
      free_.resize(free_.size() - take);
      n = take;
      cache->size.store(n, std::memory_order_relaxed);
      high_water_ = std::max<uint64_t>(high_water_, InUse());
    }
    if (n > 0) {
      Packet* packet = cache->items[n - 1];
      cache->size.store(n - 1, std::memory_order_relaxed);
      packet->Reset();
      return packet;
    }
  }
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
  packet->Reset();
  ThreadCache* cache = near_max_.load(std::memory_order_relaxed) ? nullptr : CacheOfThisThread();
  if (cache) {
    size_t n = cache->size.load(std::memory_order_relaxed);
    if (n < kThreadCacheSize) {
      cache->items[n] = packet;
      cache->size.store(n + 1, std::memory_order_relaxed);
      return;
    }
    // Full: a batch goes back to the shared list with this packet.
    rtc::CritScope scope(&lock_);
    free_.insert(free_.end(), cache->items + n - kThreadCacheBatch, cache->items + n);
    cache->size.store(n - kThreadCacheBatch, std::memory_order_relaxed);
    free_.push_back(packet);
    UpdateLowFlag();
    return;
  }
  rtc::CritScope scope(&lock_);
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
  bool low = max_count_ != 0 && count_ + kLowMargin >= max_count_ && FreeCount() < kLowFreePackets;
  low_.store(low ? 1 : 0, std::memory_order_relaxed);
  near_max_.store(thread_caches_ && max_count_ != 0 &&
                      count_ + std::max<uint64_t>(kCacheBypassMargin, max_count_ / 8) >= max_count_,
                  std::memory_order_relaxed);
}

PacketPool::Stats PacketPool::GetStats() const {
  rtc::CritScope scope(&lock_);
  Stats stats;
  stats.count = count_;
  stats.available = FreeCount();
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
