#ifndef TUN_TUNWRITER_H_
#define TUN_TUNWRITER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "base/packet.h"
#include "rtc/critical_section.h"
#include "rtc/event_dispatcher.h"
#include "rtc/sigslot.h"

namespace kelvaron {

// The writer of an adapter back end: a queue that any thread appends to and
// the "tun-tx" thread drains into the adapter, woken by an event on that
// thread's loop.
//
// A flow's acknowledgements can be held back for a while (SetAckDelayMs): the
// bond asks for it when its links' delays differ widely, so that a sender's
// shortest round trip, which sizes its window, is not that of the quickest
// link alone.
//
// Threads: QueuePacket, QueueBuffer and SetAckDelayMs from any thread
// (writer lock); Start, Run and Stop on "tun-tx"; the subclass's WriteBuffer
// and WritePacket are called by Run without the lock.
class TunWriter : public sigslot::has_slots<> {
 public:
  struct WriteEntry {
    std::unique_ptr<uint8_t[]> bytes;  // raw writes only
    PacketRef packet;                  // packet writes only
    uint64_t length = 0;
    uint64_t reserved = 0;
    void* context = nullptr;
    int64_t due_ms = 0;  // a held entry: when it is written
  };

  // The adapter's send ring is full: the packet is lost, counted and logged.
  static constexpr int kErrorBufferOverflow = 111;
  // The writer is woken again on every this many queued packets while as
  // many wait, so a long burst is written while it is still being queued.
  static constexpr uint64_t kWakeEveryPackets = 20;
  // Held entries beyond this are written at once: a flood of
  // acknowledgements costs memory, not order.
  static constexpr size_t kMaxHeldEntries = 4096;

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

  // Every TCP segment without data (IsTcpAcknowledgementOnlyHeader) waits
  // |ms| before it is written, and a later packet of the same flow waits
  // behind it, so each flow's packets keep their order; 0 holds nothing new.
  void SetAckDelayMs(int ms) { ack_delay_ms_.store(ms > 0 ? ms : 0, std::memory_order_relaxed); }
  int ack_delay_ms() const { return ack_delay_ms_.load(std::memory_order_relaxed); }

  void Start();
  void Stop();
  void Run();
  void LogStats();

  uint64_t packets_written() const;
  uint64_t ring_full_drops() const;
  size_t queue_size() const;
  size_t held_size() const { return held_.size(); }  // "tun-tx"

 protected:
  TunWriter() = default;

 private:
  void WakeLocked();
  // On "tun-tx": moves into |batch|, in order, what of |held_| is due at
  // |now_ms| and what of |batch| need not wait; the rest waits in |held_|.
  void HoldAcknowledgements(std::deque<WriteEntry>* batch, int64_t now_ms);
  // When |entry|, queued at |now_ms|, is to be written if it goes to
  // |held_| (an acknowledgement while the delay is |delay_ms| > 0, or any
  // packet of a flow with entries held); -1 when it need not wait.
  int64_t DueTime(const WriteEntry& entry, int delay_ms, int64_t now_ms) const;
  // Runs the writer again when the first held entry is due.
  void WakeForHeld(int64_t now_ms);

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
  std::atomic<int> ack_delay_ms_{0};
  // "tun-tx" only: the held entries, their due times in order, and how many
  // of them each flow has.
  std::deque<WriteEntry> held_;
  std::unordered_map<uint64_t, size_t> held_flows_;
  int64_t last_due_ms_ = 0;
  bool held_wake_posted_ = false;
  // Dropped by Stop, so that a wake posted for the held entries finds the
  // writer gone.
  std::shared_ptr<int> held_token_;
};

}  // namespace kelvaron

#endif  // TUN_TUNWRITER_H_
