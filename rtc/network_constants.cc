/*
 * Maps single adapter types to fixed texts, which Network::ToString puts into its output.
 */
#include "rtc/network_constants.h"

namespace rtc {

std::string AdapterTypeToString(AdapterType type) {
  // The switch has no default, so a compiler can warn when a new enumerator lacks a case.
  switch (type) {
    case ADAPTER_TYPE_UNKNOWN:
      return "Unknown";
    case ADAPTER_TYPE_ETHERNET:
      return "Ethernet";
    case ADAPTER_TYPE_WIFI:
      return "Wifi";
    case ADAPTER_TYPE_CELLULAR:
      return "Cellular";
    case ADAPTER_TYPE_VPN:
      return "VPN";
    case ADAPTER_TYPE_LOOPBACK:
      return "Loopback";
    case ADAPTER_TYPE_ANY:
      return "Wildcard";
    case ADAPTER_TYPE_CELLULAR_2G:
      return "Cellular2G";
    case ADAPTER_TYPE_CELLULAR_3G:
      return "Cellular3G";
    case ADAPTER_TYPE_CELLULAR_4G:
      return "Cellular4G";
    case ADAPTER_TYPE_CELLULAR_5G:
      return "Cellular5G";
    case ADAPTER_TYPE_BLUETOOTH:
      return "Bluetooth";
    case ADAPTER_TYPE_NETWORK_SHARE_CLIENT:
      return "NetworkShare Client";
    case ADAPTER_TYPE_NETWORK_SHARE_HOST:
      return "NetworkShare Host";
  }
  // Reached when no case matches, for instance 3, which is Ethernet (1) combined with Wifi (2).
  return "";
}

}  // namespace rtc
