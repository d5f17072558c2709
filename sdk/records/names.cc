// The words of the SDK's codes and enumerations: the service's wire
// vocabulary and what the record writers print.
#include <cstddef>
#include <cstdint>

#include "sdk/kelvaron_sdk.h"

namespace {

template <size_t N>
const char* Word(const char* const (&words)[N], int32_t value, const char* fallback) {
  if (value < 0 || static_cast<size_t>(value) >= N || !words[value]) return fallback;
  return words[value];
}

}  // namespace

extern "C" {

const char* KelvaronSDK_errorTypeName(int32_t code) {
  static const char* const kServiceErrors[] = {
      "No error",
      "Network related error",
      "An error occurred on the server",
      "Invalid credentials",
      "Directory related error",
      "An issue with the account being used",
      "Too many requests are being made by this device",
      "The provided OAUTH token is expired",
      "Error opening or configuring the VPN adapter",
      nullptr,
      "Device limit has been reached",
      "Setting locked by server configuration",
      "Setting locked by account configuration",
      "An invalid argument was supplied",
  };
  static const char* const kSdkErrors[] = {
      "An error in the SDK",
      "Timeout waiting for result",
      "An invalid argument was supplied",
      "A callback is required for this call",
      "Platform does not support this call",
      "Not able to establish connection to daemon",
      "Synchronous call used from within asynchronous callback. Not supported",
  };
  if (code == KELVARON_SDK_ASYNC_RESULT) return "Result is an async call SDK";
  if (code >= KELVARON_SDK_ERROR) return Word(kSdkErrors, code - KELVARON_SDK_ERROR, "Unknown error");
  return Word(kServiceErrors, code, "Unknown error");
}

const char* KelvaronSDK_stateName(int32_t v) {
  static const char* const w[] = {"LOGGED_OUT", "LOGGING_IN", "LOGGED_IN", "AUTO_CONNECTING",
                                  "CONNECTING", "DISCONNECTING", "CONNECTED", "OVERLIMIT"};
  return Word(w, v, "UNKNOWN");
}
const char* KelvaronSDK_connectMethodName(int32_t v) {
  static const char* const w[] = {"closest", "private", "public", "last", "p2p",
                                  "auto", "country", "exact", "proxy", "ignorelast"};
  return Word(w, v, "unknown");
}
const char* KelvaronSDK_adapterStateName(int32_t v) {
  static const char* const w[] = {nullptr, "connecting", "connected"};
  return Word(w, v, "disconnected");
}
const char* KelvaronSDK_driverName(int32_t v) {
  static const char* const w[] = {nullptr, "tun", "tap"};
  return Word(w, v, "auto");
}
const char* KelvaronSDK_adapterTypeName(int32_t v) {
  static const char* const w[] = {"Wi-Fi", "Ethernet", "Cellular", "VPN", "Loopback",
                                  "Bluetooth", "NetworkShare Client", "NetworkShare Host"};
  return Word(w, v, "Unknown");
}
const char* KelvaronSDK_connectionPriorityName(int32_t v) {
  static const char* const w[] = {nullptr, "secondary", "backup", "never", "automatic"};
  return Word(w, v, "always");
}
const char* KelvaronSDK_bondingModeName(int32_t v) {
  static const char* const w[] = {nullptr, "redundant", "streaming"};
  return Word(w, v, "speed");
}
const char* KelvaronSDK_transportModeName(int32_t v) {
  static const char* const w[] = {"tcp", "udp", "auto", "https", "tcp-multi", "proxy", "share"};
  return Word(w, v, "auto");
}
const char* KelvaronSDK_tcpCcaName(int32_t v) {
  static const char* const w[] = {nullptr, "bbr", "system"};
  return Word(w, v, "auto");
}
const char* KelvaronSDK_protocolName(int32_t v) {
  static const char* const w[] = {"tcp", "udp"};
  return Word(w, v, "unknown");
}
const char* KelvaronSDK_firewallModeName(int32_t v) {
  static const char* const w[] = {"off", "allowlist", "denylist"};
  return Word(w, v, "Unknown mode");
}
const char* KelvaronSDK_paymentTypeName(int32_t v) {
  static const char* const w[] = {"free", "monthly", "yearly"};
  return Word(w, v, "Unknown payment type");
}
const char* KelvaronSDK_accountActionName(int32_t v) {
  static const char* const w[] = {"none", "retry login", "connect to internet and retry login", "activate",
                                  "activate or purchase license"};
  return Word(w, v, "Unknown action");
}
const char* KelvaronSDK_disconnectReasonName(int32_t v) {
  static const char* const w[] = {nullptr,       "CONNECTIVITY",    "AIRPLANE",
                                  "REBOOT",      "UPDATE",          "CRASH",
                                  "SLEEP",       "USERINITIATED",   "TORRENT",
                                  "SERVICESTOP", "STARTTIMEOUT",    "INACTIVETIMEOUT",
                                  "SETTINGCHANGERECONNECT", "DNSTIMEOUT", "TUNNELTIMEOUT",
                                  "OVERQUOTA",   "SAFENETWORK",     "NONE"};
  return Word(w, v, "UNKNOWN");
}
const char* KelvaronSDK_daemonLogLevelName(int32_t v) {
  static const char* const w[] = {"verbose", "info", "warn", "error"};
  return Word(w, v, "unknown");
}
const char* KelvaronSDK_safeBrowsingLogLevelName(int32_t v) {
  static const char* const w[] = {"debug", "info", "error", "trace", "warning"};
  return Word(w, v, "unknown");
}
const char* KelvaronSDK_safeNetworkOverrideName(int32_t v) {
  static const char* const w[] = {"none", "unsafe", "safe"};
  return Word(w, v, "unknown");
}
const char* KelvaronSDK_streamHealthName(int32_t v) {
  static const char* const w[] = {nullptr, "poor", "good"};
  return Word(w, v, "stopped");
}
const char* KelvaronSDK_speedTestTypeName(int32_t v) {
  static const char* const w[] = {nullptr, "streaming"};
  return Word(w, v, "speed");
}
const char* KelvaronSDK_peerStatusName(int32_t v) {
  static const char* const w[] = {nullptr, "unauthenticated", "authenticated"};
  return Word(w, v, "disconnected");
}
const char* KelvaronSDK_tunnelStatusName(int32_t v) {
  static const char* const w[] = {"inactive",           "active",         "disabled on client",
                                  "disabled on host",   "no networks available", "tunnel error",
                                  "not authenticated",  "networks over limit",   "host's VPN not connected",
                                  "paused"};
  return Word(w, v, "tunnel error");
}
const char* KelvaronSDK_pairRequestBehaviorName(int32_t v) {
  static const char* const w[] = {nullptr, "accept", "reject"};
  return Word(w, v, "ask");
}
const char* KelvaronSDK_autoPairBehaviorName(int32_t v) {
  static const char* const w[] = {nullptr, "auto_user", "auto_user_team"};
  return Word(w, v, "manual");
}
const char* KelvaronSDK_peerRoleName(int32_t v) {
  static const char* const w[] = {"client", "host"};
  return Word(w, v, "unknown");
}
const char* KelvaronSDK_directionalModeName(int32_t v) {
  static const char* const w[] = {nullptr, "strict_off", "backup_off"};
  return Word(w, v, "on");
}
const char* KelvaronSDK_dscpOptionName(int32_t v) {
  static const char* const w[] = {nullptr, "on", "off"};
  return Word(w, v, "auto");
}
const char* KelvaronSDK_platformTypeName(int32_t v) {
  static const char* const w[] = {nullptr, "router", "tallwick"};
  return Word(w, v, "client");
}

}  // extern "C"
