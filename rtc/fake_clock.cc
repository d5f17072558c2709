#include "rtc/fake_clock.h"

#include <algorithm>

#include "rtc/thread.h"

namespace rtc {

ScopedFakeClock::ScopedFakeClock()
    : nanos_(kStartMillis * kNumMicrosecsPerMillisec * kNumNanosecsPerMicrosec), previous_(SetClockForTesting(this)) {}

ScopedFakeClock::~ScopedFakeClock() { SetClockForTesting(previous_); }

void ScopedFakeClock::AdvanceTime(std::chrono::nanoseconds delta) {
  nanos_.fetch_add(std::max<int64_t>(delta.count(), 0), std::memory_order_acq_rel);
  ThreadManager::Instance()->ProcessAllMessageQueuesForTesting();
}

void ScopedFakeClock::SetTime(int64_t millis) {
  const int64_t target = millis * kNumMicrosecsPerMillisec * kNumNanosecsPerMicrosec;
  AdvanceTime(std::chrono::nanoseconds(std::max<int64_t>(target - TimeNanos(), 0)));
}

}  // namespace rtc
