#include "webrtc/networkpriority.h"

#include "rtc/network_constants.h"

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

std::string AdapterTypeName(int type) {
  switch (type) {
    case rtc::ADAPTER_TYPE_ETHERNET:
      return "Ethernet";
    case rtc::ADAPTER_TYPE_WIFI:
      return "Wi-Fi";
    case rtc::ADAPTER_TYPE_CELLULAR:
      return "Cellular";
    case rtc::ADAPTER_TYPE_VPN:
      return "VPN";
    case rtc::ADAPTER_TYPE_LOOPBACK:
      return "Loopback";
    case rtc::ADAPTER_TYPE_BLUETOOTH:
      return "Bluetooth";
    case rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT:
      return "NetworkShare Client";
    case rtc::ADAPTER_TYPE_NETWORK_SHARE_HOST:
      return "NetworkShare Host";
    default:
      return "Unknown";
  }
}

}  // namespace kelvaron
