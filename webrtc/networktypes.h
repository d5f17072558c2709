#ifndef WEBRTC_NETWORKTYPES_H_
#define WEBRTC_NETWORKTYPES_H_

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
};
inline constexpr AdapterTypeNameEntry kAdapterTypeNames[] = {
    {kAdapterTypeEthernet, "Ethernet"},
    {kAdapterTypeWifi, "Wi-Fi"},
    {kAdapterTypeCellular, "Cellular"},
    {kAdapterTypeVpn, "VPN"},
    {kAdapterTypeLoopback, "Loopback"},
    {kAdapterTypeBluetooth, "Bluetooth"},
    {kAdapterTypeNetworkShareClient, "NetworkShare Client"},
    {kAdapterTypeNetworkShareHost, "NetworkShare Host"},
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

}  // namespace kelvaron

#endif  // WEBRTC_NETWORKTYPES_H_
