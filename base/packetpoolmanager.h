#ifndef BASE_PACKETPOOLMANAGER_H_
#define BASE_PACKETPOOLMANAGER_H_

#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/packet.h"
#include "base/packetpool.h"
#include "rtc/sigslot.h"

namespace kelvaron {

// Pool size settings.
constexpr int kPacketPoolSizeSmall = 0;
constexpr int kPacketPoolSizeDefault = 1;
constexpr int kPacketPoolSizeLarge = 2;

int PacketPoolSizeFromString(const std::string& text);
std::string PacketPoolSizeToString(int size);

// The process-wide source of packets: three pools (300, 1600 and the jumbo
// packet length) with hard maxima, so that a flood fails requests instead of
// growing memory without bound. Heap packets only until Initialize enables it.
//
// Threads: GetPacket, ClonePacket*, ReturnPacket and the readers run on any
// thread (each pool has its own lock); Initialize and Trim on the main thread.
// SignalPacketsAvailable is emitted on the thread that returned the packet.
class PacketPoolManager {
 public:
  static constexpr size_t kSmallPacketLength = 300;
  static constexpr size_t kMediumPacketLength = 1600;
  // Tunnel header plus room for the trailers a send may add.
  static constexpr size_t kPacketOverhead = 100;
  static constexpr size_t kMaxHeapPayload = 65535;
  // How often the owner of the main loop calls Trim.
  static constexpr int kTrimPeriodMs = 30000;

  // Lives for the whole process (never destroyed, so late releases from other
  // static objects still find it).
  static PacketPoolManager& Instance();

  void Initialize(bool enabled, int size);

  // A packet for |payload_length| bytes with reference count 0, or nullptr.
  Packet* GetPacket(size_t payload_length);
  Packet* ClonePacket(const Packet& packet);
  Packet* ClonePacketWithCapacity(const Packet& packet, size_t payload_length);
  // Called by Packet::Release at count 0.
  void ReturnPacket(Packet* packet);

  bool IsAnyPoolLow() const;
  bool IsPoolLowForSize(size_t max_length) const;
  // The pool a packet of |max_length| comes from: 0 small, 1 medium, 2 jumbo,
  // 3 none (heap); IsPoolLowForClass answers IsPoolLowForSize by that class.
  static constexpr int kSizeClasses = 4;
  static int SizeClassOf(size_t max_length) {
    return max_length <= kSmallPacketLength ? 0 : max_length <= kMediumPacketLength ? 1 : max_length <= kJumboPacketLength ? 2 : 3;
  }
  bool IsPoolLowForClass(int size_class) const;
  static size_t GetDefaultMtu() { return 1500; }
  static size_t GetMaxJumboPayload() { return kJumboPacketLength - kPacketOverhead; }
  uint64_t GetJumboPoolMaxBytes() const { return jumbo_max_count_.load() * kJumboPacketLength; }
  uint64_t GetTotalBytes() const;
  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }

  void Trim();
  void LogStats() const;
  void ToJson(Json::Value* document) const;

  // Pools that were low have room again.
  sigslot::signal<> SignalPacketsAvailable;

 private:
  PacketPoolManager();
  PacketPool* PoolForLength(size_t max_length);

  PacketPool small_;
  PacketPool medium_;
  PacketPool jumbo_;
  std::atomic<bool> enabled_{false};
  std::atomic<uint64_t> jumbo_max_count_{0};
};

}  // namespace kelvaron

#endif  // BASE_PACKETPOOLMANAGER_H_
