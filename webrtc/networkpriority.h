#ifndef WEBRTC_NETWORKPRIORITY_H_
#define WEBRTC_NETWORKPRIORITY_H_

#include <string>

#include "webrtc/networktypes.h"

namespace kelvaron {

// How much the user wants a network used. The values travel in feedback and
// statistics, so they are fixed.
enum NetworkPriority : int {
  ALWAYS = 0,
  SECONDARY = 1,
  BACKUP = 2,
  NEVER = 100,
  AUTOMATIC = 200,
};

// "ALWAYS", "SECONDARY", "BACKUP", "AUTOMATIC"; any other value "NEVER".
std::string NetworkPriorityName(int priority);

// Whether a network may carry traffic in one direction.
enum DirectionalMode : int {
  DIRECTIONAL_ON = 0,
  DIRECTIONAL_BACKUP_OFF = 1,
  DIRECTIONAL_STRICT_OFF = 2,
};

// "ON", "BACKUP_OFF", "STRICT_OFF"; any other value "UNKNOWN".
std::string DirectionalModeName(int mode);
// Upper-cased first; "BACKUP_OFF" and "STRICT_OFF" by name, every other
// text ON.
int DirectionalModeFromName(const std::string& name);
// ON and BACKUP_OFF may carry traffic; STRICT_OFF and anything above not.
inline bool IsDirectionalModeUsable(int mode) { return static_cast<unsigned>(mode) < DIRECTIONAL_STRICT_OFF; }

}  // namespace kelvaron

#endif  // WEBRTC_NETWORKPRIORITY_H_
