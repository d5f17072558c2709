#ifndef WEBRTC_CONNECTIONCHOOSER_H_
#define WEBRTC_CONNECTIONCHOOSER_H_

#include <string>

namespace kelvaron {

// Chooser types of the bonded channel: how it picks connections.
enum ConnectionChooserType : int {
  kChooserRoundRobin = 1,         // "RR"
  kChooserLowestLatency = 2,      // "LL"
  kChooserMinMax = 3,             // "MM"
  kChooserVariableMinMax = 4,     // "VMM"
  kChooserRedundant = 5,          // "RD"
  kChooserSpeed = 6,              // "SP"
  kChooserStreaming = 7,          // "STR"
};

// "RR", "LL", "MM", "VMM", "RD", "SP", "STR"; empty for any other type.
inline std::string ConnectionChooserTypeCode(int type) {
  static constexpr const char* kCodes[] = {"RR", "LL", "MM", "VMM", "RD", "SP", "STR"};
  return type >= 1 && type <= 7 ? kCodes[type - 1] : "";
}

// The channel's connection chooser as the streaming mode sees it: the
// streaming chooser switches between redundant (5) and speed (6).
//
// Threads: the main thread, as the channel.
class ConnectionChooser {
 public:
  virtual ~ConnectionChooser() = default;
  virtual int GetType() const = 0;
  virtual void SetType(int type) = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTIONCHOOSER_H_
