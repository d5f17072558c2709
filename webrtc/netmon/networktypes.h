#ifndef WEBRTC_NETMON_NETWORKTYPES_H_
#define WEBRTC_NETMON_NETWORKTYPES_H_

// Display names of the network monitor's adapter types and of the
// controller's error types, as settings documents and reports spell them.
// (The base library's own adapter-type names, used in its log lines, are a
// different table: rtc::AdapterTypeToString.)
//
// Constants and pure functions: any thread.

#include <cstdint>
#include <string>

namespace kelvaron {

inline constexpr int kAdapterTypeUnknown = 0;
inline constexpr int kAdapterTypeEthernet = 1;
inline constexpr int kAdapterTypeWifi = 2;
inline constexpr int kAdapterTypeCellular = 4;
inline constexpr int kAdapterTypeVpn = 8;
inline constexpr int kAdapterTypeLoopback = 16;
inline constexpr int kAdapterTypeBluetooth = 1024;
inline constexpr int kAdapterTypeNetworkShareClient = 2048;
inline constexpr int kAdapterTypeNetworkShareHost = 4096;

namespace network_types_internal {
struct AdapterTypeNameEntry {
  int type;
  const char* name;
  const char* display_key;
};
// The share types' names carry a blank, their message keys none.
inline constexpr AdapterTypeNameEntry kAdapterTypeNames[] = {
    {kAdapterTypeEthernet, "Ethernet", "{{ADAPTERTYPES.Ethernet}}"},
    {kAdapterTypeWifi, "Wi-Fi", "{{ADAPTERTYPES.Wi-Fi}}"},
    {kAdapterTypeCellular, "Cellular", "{{ADAPTERTYPES.Cellular}}"},
    {kAdapterTypeVpn, "VPN", "{{ADAPTERTYPES.VPN}}"},
    {kAdapterTypeLoopback, "Loopback", "{{ADAPTERTYPES.Loopback}}"},
    {kAdapterTypeBluetooth, "Bluetooth", "{{ADAPTERTYPES.Bluetooth}}"},
    {kAdapterTypeNetworkShareClient, "NetworkShare Client", "{{ADAPTERTYPES.NetworkShareClient}}"},
    {kAdapterTypeNetworkShareHost, "NetworkShare Host", "{{ADAPTERTYPES.NetworkShareHost}}"},
};
inline constexpr const char* kStateNames[] = {
    "LOGGED_OUT", "LOGGING_IN", "LOGGED_IN", "AUTO_CONNECTING", "CONNECTING", "DISCONNECTING", "CONNECTED",
    "OVERLIMIT",  "MAX",
};
inline constexpr const char* kErrorTypeNames[] = {
    "OK_NO_ERROR",     "NETWORK_ERROR",       "SERVER_ERROR",      "CREDENTIAL_ERROR", "DIRECTORY_ERROR",
    "ACCOUNT_ERROR",   "RATELIMITED_ERROR",   "TOKEN_EXPIRED_ERROR", "VPN_ADAPTER_ERROR", "SERVER_REGION",
    "DEVICE_LIMIT",    "LOCK_TEAM",           "LOCK_ACCOUNT",      "INVALID_ARGUMENT",
};
}  // namespace network_types_internal

inline constexpr char kAdapterTypeUnknownName[] = "Unknown";

// "Unknown" for 0 and every value not in the table.
inline std::string AdapterTypeName(int type) {
  for (const auto& entry : network_types_internal::kAdapterTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return kAdapterTypeUnknownName;
}

// The message-catalogue key shown for a type; "{{ADAPTERTYPES.Unknown}}"
// outside the table.
inline std::string AdapterTypeDisplayKey(int type) {
  for (const auto& entry : network_types_internal::kAdapterTypeNames) {
    if (entry.type == type) return entry.display_key;
  }
  return "{{ADAPTERTYPES.Unknown}}";
}

// 0 for "Unknown" and every name not in the table.
inline int AdapterTypeFromName(const std::string& name) {
  for (const auto& entry : network_types_internal::kAdapterTypeNames) {
    if (name == entry.name) return entry.type;
  }
  return kAdapterTypeUnknown;
}

// The controller's error types (results of connect steps, lock codes).
inline constexpr uint32_t OK_NO_ERROR = 0;
inline constexpr uint32_t LOCK_TEAM = 11;
inline constexpr uint32_t LOCK_ACCOUNT = 12;
inline constexpr uint32_t kErrorTypeCount = 14;

// The name of error type 0 to 13; empty outside the table.
inline std::string ErrorTypeName(uint32_t error) {
  return error < kErrorTypeCount ? network_types_internal::kErrorTypeNames[error] : "";
}

// The controller's session states 0 to 8 by name; empty outside the table
// (a value from outside must not read past it).
inline constexpr uint32_t kStateCount = 9;
inline std::string StateName(uint32_t state) {
  return state < kStateCount ? network_types_internal::kStateNames[state] : "";
}

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_NETWORKTYPES_H_
