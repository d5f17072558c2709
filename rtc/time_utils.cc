#include "rtc/time_utils.h"

#include <atomic>
#include <ctime>

namespace rtc {
namespace {

std::atomic<ClockInterface*> g_clock{nullptr};

int64_t SystemTimeNanos(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

ClockInterface* SetClockForTesting(ClockInterface* clock) { return g_clock.exchange(clock); }

ClockInterface* GetClockForTesting() { return g_clock.load(); }

int64_t TimeNanos() {
  if (ClockInterface* clock = g_clock.load(std::memory_order_acquire)) return clock->TimeNanos();
  // CLOCK_MONOTONIC stops while the machine sleeps; CLOCK_BOOTTIME does not,
  // which is what the watchdog's sleep detection and data-limit periods expect.
  return SystemTimeNanos(CLOCK_BOOTTIME);
}

int64_t TimeMicros() { return TimeNanos() / kNumNanosecsPerMicrosec; }

int64_t TimeMillis() { return TimeMicros() / kNumMicrosecsPerMillisec; }

int64_t TimeUTCMicros() { return SystemTimeNanos(CLOCK_REALTIME) / kNumNanosecsPerMicrosec; }

int64_t TimeUTCMillis() { return TimeUTCMicros() / kNumMicrosecsPerMillisec; }

}  // namespace rtc
