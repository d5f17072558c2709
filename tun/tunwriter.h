#ifndef TUN_TUNWRITER_H_
#define TUN_TUNWRITER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/packet.h"
#include "rtc/critical_section.h"
#include "rtc/event_dispatcher.h"
#include "rtc/sigslot.h"

namespace kelvaron {

// The writer of an adapter back end: a queue that any thread appends to and
// the "tun-tx" thread drains into the adapter, woken by an event on that
// thread's loop.
//
// Threads: QueuePacket and QueueBuffer from any thread (writer lock);
// Start, Run and Stop on "tun-tx"; the subclass's WriteBuffer and
// WritePacket are called by Run without the lock.
class TunWriter : public sigslot::has_slots<> {
 public:
  struct WriteEntry {
    std::unique_ptr<uint8_t[]> bytes;  // raw writes only
    PacketRef packet;                  // packet writes only
    uint64_t length = 0;
    uint64_t reserved = 0;
    void* context = nullptr;
  };

  // The adapter's send ring is full: the packet is lost, counted and logged.
  static constexpr int kErrorBufferOverflow = 111;
  // The writer is woken again on every this many queued packets while as
  // many wait, so a long burst is written while it is still being queued.
  static constexpr uint64_t kWakeEveryPackets = 20;

  ~TunWriter() override;
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  virtual bool WriteBuffer(void* context, const uint8_t* bytes, size_t length, int* error) = 0;
  virtual bool WritePacket(Packet* packet, int* error) = 0;
  // Writes the packet entry |first| and, where the adapter can take them in
  // the same write, the packet entries after it up to |last|. *taken says how
  // many the write covered, written or not.
  using EntryIterator = std::deque<WriteEntry>::iterator;
  virtual bool WritePacketRun(EntryIterator first, EntryIterator last, size_t* taken, int* error) {
    *taken = 1;
    return WritePacket(first->packet.get(), error);
  }

  bool QueuePacket(Packet* packet, int* error);
  bool QueueBuffer(void* context, const uint8_t* bytes, size_t length, int* error);

  void Start();
  void Stop();
  void Run();
  void LogStats();

  uint64_t packets_written() const;
  uint64_t ring_full_drops() const;
  size_t queue_size() const;

 protected:
  TunWriter() = default;

 private:
  void WakeLocked();

  mutable rtc::RecursiveCriticalSection lock_;
  std::deque<WriteEntry> queue_;
  std::unique_ptr<rtc::EventDispatcher> event_;
  int64_t last_write_time_ = 0;
  uint64_t bytes_queued_ = 0;
  uint64_t packets_queued_ = 0;
  uint64_t bytes_written_ = 0;
  uint64_t packets_written_ = 0;
  uint64_t ring_full_drops_ = 0;
  bool ring_full_reported_ = false;
  bool signalled_ = false;
};

}  // namespace kelvaron

#endif  // TUN_TUNWRITER_H_
