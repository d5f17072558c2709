#ifndef WEBRTC_CHANNEL_TUNNELSTATSFORMAT_H_
#define WEBRTC_CHANNEL_TUNNELSTATSFORMAT_H_

#include <cstdint>
#include <string>

namespace kelvaron {

// Number forms of the tunnel statistics text and its reports.

// bytes / 1048576, two decimals ("1.50").
std::string FormatMegabytes(uint64_t bytes);
// bytes per second x 8 / 1,000,000, two decimals.
std::string FormatMbps(uint64_t bytes_per_second);
double BytesPerSecondToMbps(uint64_t bytes_per_second);
// Two decimals of any value.
std::string FormatTwoDecimals(double value);
// (bytes - user bytes) x 100 / user bytes; 0 without user bytes.
std::string FormatOverheadPercent(uint64_t bytes, uint64_t user_bytes);
// current - baseline, or 0 when a new record restarted below the baseline.
uint64_t DeltaSince(uint64_t current, uint64_t baseline);

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_TUNNELSTATSFORMAT_H_
