/*
 * Translates priorities and directional modes to names, and mode names back to values. The way
 * back is lossy: "UNKNOWN" reads as DIRECTIONAL_ON.
 */
#include "webrtc/networkpriority.h"

#include <algorithm>
#include <cctype>

namespace kelvaron {

std::string NetworkPriorityName(int priority) {
  switch (priority) {
    case ALWAYS:
      return "ALWAYS";
    case SECONDARY:
      return "SECONDARY";
    case BACKUP:
      return "BACKUP";
    case AUTOMATIC:
      return "AUTOMATIC";
    default:
      return "NEVER";
  }
}

std::string DirectionalModeName(int mode) {
  switch (mode) {
    case DIRECTIONAL_ON:
      return "ON";
    case DIRECTIONAL_BACKUP_OFF:
      return "BACKUP_OFF";
    case DIRECTIONAL_STRICT_OFF:
      return "STRICT_OFF";
    default:
      return "UNKNOWN";
  }
}

int DirectionalModeFromName(const std::string& name) {
  std::string upper = name;
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold;
  // hence the unsigned char.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "STRICT_OFF") return DIRECTIONAL_STRICT_OFF;
  if (upper == "BACKUP_OFF") return DIRECTIONAL_BACKUP_OFF;
  // An empty or misspelt name also ends here and leaves the direction usable.
  return DIRECTIONAL_ON;
}

}  // namespace kelvaron
