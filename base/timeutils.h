#ifndef BASE_TIMEUTILS_H_
#define BASE_TIMEUTILS_H_

// The service's clocks and time texts. Timers and durations use the
// monotonic clock (a test clock drives it, see rtc/fake_clock.h); reports,
// file names and log texts use the wall clock. Free of shared state except
// the DNS-over-HTTPS flag, which start-up writes once before any reader runs.

#include <cstdint>
#include <ctime>
#include <string>

namespace kelvaron {

// The environment variable that switches the DNS-over-HTTPS debug output on.
inline constexpr char kDohDebugEnv[] = "DOH_DEBUG";

// Monotonic milliseconds, unaffected by changes of the system time.
int64_t NowMonotonicMillis();
// Wall-clock milliseconds since 1970-01-01 UTC.
int64_t NowUtcMillis();
uint32_t NowUtcMillis32();
// Wrapping millisecond stamps (tunnel headers, the read queue). They are only
// ever compared with stamps of the same clock, modulo their width, so they
// come from the monotonic clock: a step of the wall clock would otherwise
// show up as a bogus round trip or sojourn time.
uint16_t NowMillis16();
uint32_t NowMillis32();
// Wall-clock seconds since 1970.
int64_t NowSeconds();
uint32_t NowSeconds32();
// The wall-clock time at which the system started.
int64_t BootTimeUtcMillis();

// "2025-07-04T13:05:09.045Z": UTC, always three millisecond digits.
std::string Iso8601UtcNow();
std::string Iso8601Utc(int64_t utc_millis);
// The UTC date as "%m%d%y".
std::string DateStampUtc();
// The current time through strftime |format|, in UTC or local time; "" when
// the result is empty or longer than 255 characters.
std::string FormatCurrentTime(const char* format, bool utc);
// Whole hours between local time and UTC (minutes dropped: +5:30 gives 5).
int LocalUtcOffsetHours();
int LocalUtcOffsetHours(time_t when);
// Seconds since 1970 of a "%Y-%m-%dT%H:%M:%S" UTC text (anything after it is
// ignored); 0 when the text does not read as one.
int64_t ParseIso8601Seconds(const std::string& text);

// The process-wide DNS-over-HTTPS debug flag, false until set.
bool& GetDohDebugFlag();
// Sets |flag| from DOH_DEBUG and returns the value set.
bool ReadDohDebugEnv(bool& flag);
// Whether the variable exists and reads as a non-zero decimal integer
// (leading blanks and a sign allowed, trailing characters ignored; a number
// beyond the integer range counts as non-zero).
bool GetEnvInt(const char* name);

}  // namespace kelvaron

#endif  // BASE_TIMEUTILS_H_
