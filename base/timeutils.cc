#include "base/timeutils.h"

#include <cstdio>
#include <cstdlib>

#include "rtc/time_utils.h"

namespace kelvaron {
namespace {

constexpr size_t kFormatBufferSize = 256;

std::string FormatTime(time_t when, const char* format, bool utc) {
  tm calendar;
  if (!(utc ? gmtime_r(&when, &calendar) : localtime_r(&when, &calendar))) return "";
  char buffer[kFormatBufferSize];
  const size_t length = strftime(buffer, sizeof(buffer), format, &calendar);
  return std::string(buffer, length);  // 0 when empty or too long
}

}  // namespace

int64_t NowMonotonicMillis() { return rtc::TimeMillis(); }

int64_t NowUtcMillis() { return rtc::TimeUTCMicros() / rtc::kNumMicrosecsPerMillisec; }

uint32_t NowUtcMillis32() { return static_cast<uint32_t>(NowUtcMillis()); }

uint16_t NowMillis16() { return static_cast<uint16_t>(NowMonotonicMillis()); }

uint32_t NowMillis32() { return static_cast<uint32_t>(NowMonotonicMillis()); }

int64_t NowSeconds() { return NowUtcMillis() / rtc::kNumMillisecsPerSec; }

uint32_t NowSeconds32() { return static_cast<uint32_t>(NowSeconds()); }

int64_t BootTimeUtcMillis() { return NowUtcMillis() - NowMonotonicMillis(); }

std::string Iso8601UtcNow() { return Iso8601Utc(NowUtcMillis()); }

std::string Iso8601Utc(int64_t utc_millis) {
  int64_t seconds = utc_millis / 1000;
  int64_t millis = utc_millis % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::string text = FormatTime(static_cast<time_t>(seconds), "%FT%T.", true);
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), "%.3dZ", static_cast<int>(millis));
  return text + fraction;
}

std::string DateStampUtc() { return FormatCurrentTime("%m%d%y", true); }

std::string FormatCurrentTime(const char* format, bool utc) {
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return "";
  return FormatTime(now, format, utc);
}

int LocalUtcOffsetHours() { return LocalUtcOffsetHours(time(nullptr)); }

int LocalUtcOffsetHours(time_t when) {
  // From the zone's full offset: comparing the hour fields would give 5 or 6
  // for a +5:30 zone depending on the minute.
  tm local;
  if (!localtime_r(&when, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff / 3600);
}

int64_t ParseIso8601Seconds(const std::string& text) {
  tm calendar{};
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &calendar)) return 0;
  return static_cast<int64_t>(timegm(&calendar));
}

bool& GetDohDebugFlag() {
  static bool flag = false;
  return flag;
}

bool ReadDohDebugEnv(bool& flag) {
  flag = GetEnvInt(kDohDebugEnv);
  return flag;
}

bool GetEnvInt(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return false;
  return std::strtoll(value, nullptr, 10) != 0;
}

}  // namespace kelvaron
