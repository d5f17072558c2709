#include "tests/peers/opensslfaketime.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "rtc/time_utils.h"

namespace kelvaron::testpeers {
namespace {
std::atomic<bool> g_follow{false};
}  // namespace

void FollowTestClockInOpenSsl(bool on) { g_follow.store(on); }

}  // namespace kelvaron::testpeers

// Defined in the program, it takes precedence over the C library's for every
// caller, the shared OpenSSL libraries included.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  int64_t micros;
  if (kelvaron::testpeers::g_follow.load() && rtc::GetClockForTesting()) {
    micros = rtc::TimeMicros();
  } else {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    micros = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
  }
  tv->tv_sec = micros / 1000000;
  tv->tv_usec = micros % 1000000;
  return 0;
}
