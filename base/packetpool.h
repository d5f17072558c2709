#ifndef BASE_PACKETPOOL_H_
#define BASE_PACKETPOOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/critical_section.h"

namespace kelvaron {

class Packet;

// Ready packets of one buffer size, reused last in, first out.
//
// Threads: any. Every field but the low flag is guarded by |lock_|; the low
// flag is atomic so that queues can test it without locking.
class PacketPool {
 public:
  struct Stats {
    uint64_t count = 0;
    uint64_t available = 0;
    uint64_t max = 0;
    uint64_t bytes = 0;
    uint64_t fails = 0;
    bool low = false;
  };

  PacketPool() = default;
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // Sets the numbers and brings the pool to |initial| packets (more free ones
  // are destroyed, missing ones made).
  void Initialize(size_t packet_length, size_t initial, size_t stable, size_t max, size_t warning_level);

  // A reset packet with reference count 0, or nullptr when the pool is at its
  // maximum or memory is short.
  Packet* Get();
  // Takes back a packet of this pool.
  void Put(Packet* packet);
  // Destroys a packet of this pool instead of keeping it.
  void Discard(Packet* packet);
  // Frees the free packets above what the last period needed at its peak.
  void Trim();

  bool IsLow() const { return low_.load(std::memory_order_relaxed) != 0; }

  // Lets each thread keep a few free packets of its own, so that a thread
  // that takes packets and one that returns them meet at the lock once per
  // batch instead of once per packet. Only for a pool that lives as long as
  // the process (a thread gives its packets back when it ends). Near the
  // maximum every packet goes through the shared list again, so that the
  // low flag and the refusals act as without caches.
  void EnableThreadCaches() { thread_caches_ = true; }
  // Packets a thread keeps, and how many move between it and the pool at a
  // time.
  static constexpr size_t kThreadCacheSize = 64;
  static constexpr size_t kThreadCacheBatch = 32;
  struct ThreadCache;
  size_t packet_length() const { return packet_length_; }
  Stats GetStats() const;
  uint64_t GetBytes() const;

 private:
  Packet* MakePacket();
  // The calling thread's cache of this pool; nullptr without caches.
  ThreadCache* CacheOfThisThread();
  // Gives the calling thread's cached packets back (before the pool is set
  // up again).
  void DrainThisThreadsCache();
  // Gives |cache|'s packets back; with |forget| the cache goes too (its
  // thread ends).
  void Drain(ThreadCache* cache, bool forget);
  // All three with |lock_| held.
  void UpdateLowFlag();
  // Free packets: the shared list and what the threads keep.
  size_t FreeCount() const;
  size_t InUse() const { return count_ > FreeCount() ? count_ - FreeCount() : 0; }

  mutable rtc::RecursiveCriticalSection lock_;
  // The back is the hot end; a vector never reallocates once it has reached
  // the pool's working size, so steady traffic touches no allocator.
  std::vector<Packet*> free_;
  uint64_t count_ = 0;
  size_t packet_length_ = 0;
  uint64_t max_count_ = 0;
  uint64_t initial_count_ = 0;
  uint64_t stable_count_ = 0;
  std::atomic<int32_t> low_{0};
  uint64_t high_water_ = 0;
  uint64_t bytes_ = 0;
  uint64_t fails_ = 0;
  bool warned_ = false;
  uint64_t warning_level_ = 0;
  bool thread_caches_ = false;
  // Set while the pool is near its maximum: caches are bypassed.
  std::atomic<bool> near_max_{false};
  std::vector<ThreadCache*> caches_;
};

}  // namespace kelvaron

#endif  // BASE_PACKETPOOL_H_
