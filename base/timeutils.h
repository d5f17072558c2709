#ifndef BASE_TIMEUTILS_H_
#define BASE_TIMEUTILS_H_

#include <cstdint>

namespace kelvaron {

// The clock of every duration, deadline and timer: monotonic milliseconds.
int64_t NowMonotonicMillis();

// The wrapping 16-bit millisecond stamp of the tunnel header and of every
// time compared with it: the wall clock's (seconds x 1000 + milliseconds)
// modulo 65536. While a test clock is installed it counts that clock's
// milliseconds instead, so tests move both clocks together.
uint16_t NowMillis16();

}  // namespace kelvaron

#endif  // BASE_TIMEUTILS_H_
