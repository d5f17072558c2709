#ifndef RTC_TIME_UTILS_H_
#define RTC_TIME_UTILS_H_

#include <cstdint>

namespace rtc {

constexpr int64_t kNumMillisecsPerSec = 1000;
constexpr int64_t kNumMicrosecsPerSec = 1000000;
constexpr int64_t kNumMicrosecsPerMillisec = 1000;
constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// A source of monotonic time. Production uses the system's monotonic clock;
// tests install a fake one (see fake_clock.h) so timers run instantly.
class ClockInterface {
 public:
  virtual ~ClockInterface() = default;
  virtual int64_t TimeNanos() const = 0;
};

// Installs |clock| as the process's monotonic clock (nullptr restores the
// system clock) and returns the previous one. Not thread-safe against
// concurrent installs: tests install one clock at a time.
ClockInterface* SetClockForTesting(ClockInterface* clock);
ClockInterface* GetClockForTesting();

// Monotonic time, unaffected by changes of the system time; counts from an
// arbitrary point (the machine's start for the system clock).
int64_t TimeNanos();
int64_t TimeMicros();
int64_t TimeMillis();

// Milliseconds from |earlier| to now.
inline int64_t TimeSince(int64_t earlier) { return TimeMillis() - earlier; }
// Milliseconds from now until |later|.
inline int64_t TimeUntil(int64_t later) { return later - TimeMillis(); }

// Wall-clock time since the Unix epoch, UTC. Not monotonic: only for
// time stamps that leave the process (files, reports, peers).
int64_t TimeUTCMicros();
int64_t TimeUTCMillis();

}  // namespace rtc

#endif  // RTC_TIME_UTILS_H_
