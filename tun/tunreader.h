#ifndef TUN_TUNREADER_H_
#define TUN_TUNREADER_H_

#include <cstdint>

#include "rtc/critical_section.h"

namespace kelvaron {

class TunManager;

// The reader of an adapter back end: moves packets from the adapter into the
// manager's read queue (TunManager::BufferReadPacket) and holds while the
// manager says the queue is full.
//
// Threads: Run is one long task on "tun-rx"; Wake, SetStopped and the
// counters may be called from any thread (the base lock guards the stop flag
// and the counters).
class TunReader {
 public:
  virtual ~TunReader() = default;
  TunReader(const TunReader&) = delete;
  TunReader& operator=(const TunReader&) = delete;

  // The read loop; returns once stopped or the adapter broke.
  virtual void Run() = 0;
  // Lets a held reader take packets again.
  virtual void Wake() {}

  // Answers whether an owner was given.
  bool SetOwner(TunManager* owner);
  void SetStopped();
  bool IsStopped() const;
  uint64_t GetBufferFullWaits() const;
  uint64_t GetPoolWaits() const;

 protected:
  TunReader() = default;
  void CountBufferFullWait();
  void CountPoolWait();

  TunManager* owner_ = nullptr;

 private:
  rtc::RecursiveCriticalSection lock_;
  bool stopped_ = false;
  uint64_t buffer_full_waits_ = 0;
  uint64_t pool_waits_ = 0;
};

}  // namespace kelvaron

#endif  // TUN_TUNREADER_H_
