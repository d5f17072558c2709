#ifndef RTC_NETWORK_CONSTANTS_H_
#define RTC_NETWORK_CONSTANTS_H_

#include <string>

namespace rtc {

// The kind of link a network runs over, one bit each. Bluetooth and the two
// roles of a connection shared between devices are the service's own.
enum AdapterType : int {
  ADAPTER_TYPE_UNKNOWN = 0,
  ADAPTER_TYPE_ETHERNET = 1 << 0,
  ADAPTER_TYPE_WIFI = 1 << 1,
  ADAPTER_TYPE_CELLULAR = 1 << 2,
  ADAPTER_TYPE_VPN = 1 << 3,
  ADAPTER_TYPE_LOOPBACK = 1 << 4,
  ADAPTER_TYPE_ANY = 1 << 5,  // the wildcard network of an unbound socket
  ADAPTER_TYPE_CELLULAR_2G = 1 << 6,
  ADAPTER_TYPE_CELLULAR_3G = 1 << 7,
  ADAPTER_TYPE_CELLULAR_4G = 1 << 8,
  ADAPTER_TYPE_CELLULAR_5G = 1 << 9,
  ADAPTER_TYPE_BLUETOOTH = 1 << 10,
  ADAPTER_TYPE_NETWORK_SHARE_CLIENT = 1 << 11,
  ADAPTER_TYPE_NETWORK_SHARE_HOST = 1 << 12,
};

// The name log lines give a type; empty for combinations and unknown values.
std::string AdapterTypeToString(AdapterType type);

}  // namespace rtc

#endif  // RTC_NETWORK_CONSTANTS_H_
