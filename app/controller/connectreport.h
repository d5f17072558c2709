#ifndef APP_CONTROLLER_CONNECTREPORT_H_
#define APP_CONTROLLER_CONNECTREPORT_H_

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "webrtc/connection/connectattemptstep.h"

// The records of a connect attempt's report: how each step went (server
// selection, server allocation, tunnel connections, or the proxy set-up)
// and the report made from them when the attempt ends.
//
// Plain values, filled and moved by the controller on the main thread.
namespace kelvaron {

struct ServerSelectionStep {
  ConnectAttemptStep step;
  std::string selection_parameter;
  uint16_t failover_counter = 0;
  float metric = 0;
  std::optional<uint32_t> latency_ms;
  std::optional<uint32_t> distance_km;
};

struct ServerAllocationStep {
  ConnectAttemptStep step;
  std::optional<int32_t> transfer_error;  // "curl_err"
  std::optional<int32_t> http_status;
};

struct ServerConnectionsStep {
  ConnectAttemptStep step;
  std::optional<std::string> first_dns_server_override;
};

struct VpnConnectConfig {
  ServerSelectionStep selection;
  ServerAllocationStep allocation;
  ServerConnectionsStep connections;
};

struct ProxyConnectConfig {
  ConnectAttemptStep step;
  std::string default_nw_ifname;
  std::string dns_ip4;
  std::string dns_ip6;
};

// The controller's current connect attempt: the proxy set-up of a
// proxy-mode connect and the steps of a VPN connect.
struct ConnectAttempt {
  ProxyConnectConfig proxy;
  VpnConnectConfig vpn;
  // Every step not started and stamped now; texts empty, optional values
  // unset, the fallback count 0.
  void Reset();
};

struct ConnectReport {
  static constexpr int32_t NONE = 0;
  static constexpr int32_t VPN = 1;
  static constexpr int32_t PROXY = 2;

  ConnectAttemptStep step;
  // Always matches |config|: NONE with nothing, PROXY with a proxy
  // configuration, VPN with a VPN one.
  int32_t tunnel_type = NONE;
  std::variant<std::monostate, ProxyConnectConfig, VpnConnectConfig> config;
  std::string session_uuid;
  std::string timestamp;
};

// An attempt refused before a tunnel type was chosen: complete with
// |error|, no duration, no configuration.
ConnectReport MakeConnectReport(uint32_t error);
// Takes the attempt's records and the session id over (the caller's texts
// are left empty). The step that speaks for the attempt is the first of
// selection and allocation that completed without success, else the
// connections step; the duration runs from the selection's start to that
// step's end.
ConnectReport MakeConnectReportFromAttempt(VpnConnectConfig& attempt, std::string& session_uuid);
ConnectReport MakeConnectReportFromProxyAttempt(ProxyConnectConfig& attempt, std::string& session_uuid);

// Copies a ranked server's "unifiedMetric", "latencyMs" and "distance" into
// |selection|. A member that is missing, not a number, or (for the two
// counts) outside 0 to 4294967295 leaves its field as it was.
void ApplyServerMetrics(ServerSelectionStep& selection, const Json::Value& server);

}  // namespace kelvaron

#endif  // APP_CONTROLLER_CONNECTREPORT_H_
