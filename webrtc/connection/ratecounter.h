#ifndef WEBRTC_CONNECTION_RATECOUNTER_H_
#define WEBRTC_CONNECTION_RATECOUNTER_H_

#include <cstdint>

namespace kelvaron {

// Counts units (bytes or packets) and gives a per-second rate over the last
// measurement interval of at least one second. The rate is brought up to
// date whenever it is read.
//
// Thread: the owner's thread (the main network thread); no locking.
class RateCounter {
 public:
  // Stored in place of a last update time while there is none.
  static constexpr uint32_t kNoUpdate = 4294967295u;
  // Shorter intervals leave the rate as it is: a rate over a few
  // milliseconds would swing wildly.
  static constexpr int64_t kMinIntervalMs = 1000;

  RateCounter() = default;
  virtual ~RateCounter() = default;
  RateCounter(const RateCounter&) = delete;
  RateCounter& operator=(const RateCounter&) = delete;

  virtual uint64_t GetTotal() const { return total_; }
  // Updates the rate as of now and returns it (units per second).
  virtual uint64_t GetRate();
  virtual uint64_t GetLastRate() const { return rate_; }
  virtual void Add(uint64_t n);
  virtual void Reset();
  // Monotonic milliseconds, truncated to 32 bits.
  virtual uint32_t Now() const;
  virtual void UpdateRate(uint32_t time);

 protected:
  // The rate from the units added since the last update and |elapsed| ms.
  void Update(uint32_t time, int64_t elapsed);

  uint64_t total_ = 0;
  uint64_t rate_ = 0;
  uint32_t last_update_ = kNoUpdate;
  uint64_t total_at_last_update_ = 0;
};

// A rate counter whose rate one process-wide tick updates for every such
// counter at the same moment (TickAll), so that rates read together cover
// the same interval.
//
// Thread: the counter's users and the tick run on the network thread; the
// registry of live counters has a lock of its own, held by registration,
// removal and TickAll.
class GlobalRateCounter : public RateCounter {
 public:
  GlobalRateCounter();
  ~GlobalRateCounter() override;

  // The rate of the last tick; reading does not update it.
  uint64_t GetRate() override { return rate_; }
  void Add(uint64_t n) override { total_ += n; }
  // As the plain counter, but the elapsed time is an unsigned difference:
  // a clock that went back gives a long interval, not none.
  void UpdateRate(uint32_t time) override;

  // Updates every live global counter as of |time| (ms, 32 bits).
  static void TickAll(uint32_t time);
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_RATECOUNTER_H_
