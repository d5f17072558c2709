#ifndef RTC_FAKE_CLOCK_H_
#define RTC_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "rtc/time_utils.h"

namespace rtc {

// Freezes the monotonic clock (rtc::TimeMillis and friends) for its lifetime
// and moves it only when told, so timers run instantly and in a fixed order.
// Moving it runs every delayed message that falls due on every running
// thread, with whatever those post, before the call returns; a thread busy
// in a long task holds it up. Use from one thread at a time, and stop the
// threads that hold delayed messages before the clock goes: its times mean
// nothing to the real clock.
class ScopedFakeClock : public ClockInterface {
 public:
  // Time starts at a fixed point well after 0, so code that takes 0 for
  // "never" behaves as it does on a real clock.
  static constexpr int64_t kStartMillis = 1000000;

  ScopedFakeClock();
  ~ScopedFakeClock() override;
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  int64_t TimeNanos() const override { return nanos_.load(std::memory_order_acquire); }

  void AdvanceTime(std::chrono::nanoseconds delta);
  void AdvanceTime(int64_t delta_ms) { AdvanceTime(std::chrono::milliseconds(delta_ms)); }
  // Moves the clock to |millis|; it never goes back.
  void SetTime(int64_t millis);

 private:
  std::atomic<int64_t> nanos_;
  ClockInterface* const previous_;
};

}  // namespace rtc

#endif  // RTC_FAKE_CLOCK_H_
