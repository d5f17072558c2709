#include "webrtc/channel/tunnelstatsformat.h"

#include <cstdio>

namespace kelvaron {

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;
constexpr double kBitsPerMegabit = 1000000.0;

}  // namespace

std::string FormatTwoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

std::string FormatMegabytes(uint64_t bytes) { return FormatTwoDecimals(static_cast<double>(bytes) / kBytesPerMegabyte); }

double BytesPerSecondToMbps(uint64_t bytes_per_second) {
  return static_cast<double>(bytes_per_second) * 8 / kBitsPerMegabit;
}

std::string FormatMbps(uint64_t bytes_per_second) { return FormatTwoDecimals(BytesPerSecondToMbps(bytes_per_second)); }

std::string FormatOverheadPercent(uint64_t bytes, uint64_t user_bytes) {
  if (user_bytes == 0) {
    return FormatTwoDecimals(0);
  }
  const double overhead = static_cast<double>(bytes) - static_cast<double>(user_bytes);
  return FormatTwoDecimals(overhead * 100 / static_cast<double>(user_bytes));
}

uint64_t DeltaSince(uint64_t current, uint64_t baseline) { return current > baseline ? current - baseline : 0; }

}  // namespace kelvaron
