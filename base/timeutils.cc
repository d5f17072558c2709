#include "base/timeutils.h"

#include "rtc/time_utils.h"

namespace kelvaron {

int64_t NowMonotonicMillis() { return rtc::TimeMillis(); }

uint16_t NowMillis16() {
  int64_t ms = rtc::GetClockForTesting() ? rtc::TimeMillis() : rtc::TimeUTCMillis();
  return static_cast<uint16_t>(ms);
}

}  // namespace kelvaron
