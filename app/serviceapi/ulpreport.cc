#include "app/serviceapi/ulpreport.h"

#include <variant>

#include "app/settings/messagekeytemplates.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

constexpr char kClientConnectsVerb[] = "client-connects";

Json::Value StepStateJson(int32_t state) {
  switch (state) {
    case ConnectAttemptStep::NEVER_STARTED:
      return "NEVER_STARTED";
    case ConnectAttemptStep::PENDING:
      return "PENDING";
    case ConnectAttemptStep::COMPLETE:
      return "COMPLETE";
    default:
      return "";
  }
}

// Null when the step has no result, which the merge below leaves out.
Json::Value StepResultJson(const std::optional<uint32_t>& result) {
  if (!result) return Json::Value();
  Json::Value json(Json::objectValue);
  json["kvr_err"] = ErrorTypeName(*result);
  return json;
}

Json::Value StepJson(const ConnectAttemptStep& step) {
  Json::Value json(Json::objectValue);
  json["state"] = StepStateJson(step.state);
  mergeJsonObjects(json, StepResultJson(step.result));
  json["start_time"] = step.start_time;
  const std::optional<uint32_t> took = step.TookMs();
  json["took_ms"] = took ? Json::Value(Json::UInt(*took)) : Json::Value();
  return json;
}

template <class T>
Json::Value OptionalJson(const std::optional<T>& value) {
  return value ? Json::Value(*value) : Json::Value();
}

Json::Value SelectionJson(const ServerSelectionStep& selection) {
  Json::Value json = StepJson(selection.step);
  json["selection_parameter"] = selection.selection_parameter;
  json["chosen_server_failover_ctr"] = Json::UInt(selection.failover_counter);
  json["chosen_server_metric"] = static_cast<double>(selection.metric);
  json["chosen_server_latency_ms"] = OptionalJson<Json::UInt>(selection.latency_ms);
  json["chosen_server_distance_km"] = OptionalJson<Json::UInt>(selection.distance_km);
  return json;
}

Json::Value AllocationJson(const ServerAllocationStep& allocation) {
  Json::Value json = StepJson(allocation.step);
  json["curl_err"] = OptionalJson<Json::Int>(allocation.transfer_error);
  json["http_status"] = OptionalJson<Json::Int>(allocation.http_status);
  return json;
}

Json::Value ConnectionsJson(const ServerConnectionsStep& connections) {
  Json::Value json = StepJson(connections.step);
  json["first_dns_server_override"] = OptionalJson<std::string>(connections.first_dns_server_override);
  return json;
}

Json::Value VpnConfigJson(const VpnConnectConfig& config) {
  Json::Value json(Json::objectValue);
  json["selection"] = SelectionJson(config.selection);
  json["allocation"] = AllocationJson(config.allocation);
  json["connections"] = ConnectionsJson(config.connections);
  return json;
}

Json::Value ProxyConfigJson(const ProxyConnectConfig& config) {
  Json::Value json = StepJson(config.step);
  json["default_nw_ifname"] = config.default_nw_ifname;
  json["dns_ip4"] = config.dns_ip4;
  json["dns_ip6"] = config.dns_ip6;
  return json;
}

Json::Value TunnelTypeJson(int32_t type) {
  switch (type) {
    case ConnectReport::NONE:
      return "NONE";
    case ConnectReport::VPN:
      return "VPN";
    case ConnectReport::PROXY:
      return "PROXY";
    default:
      return "";
  }
}

Json::Value ReportJson(const ConnectReport& report) {
  Json::Value json = StepJson(report.step);
  json["tunnel_type"] = TunnelTypeJson(report.tunnel_type);
  const auto* proxy = std::get_if<ProxyConnectConfig>(&report.config);
  const auto* vpn = std::get_if<VpnConnectConfig>(&report.config);
  json["proxy_cfg"] = proxy ? ProxyConfigJson(*proxy) : Json::Value();
  json["vpn_server_cfg"] = vpn ? VpnConfigJson(*vpn) : Json::Value();
  json["sessionUUID"] = report.session_uuid;
  json["timestamp"] = report.timestamp;
  return json;
}

}  // namespace

Json::Value BuildClientConnectsReport(const UlpClientConnectsData& data) {
  Json::Value json;
  json["verb"] = data.verb == UlpClientConnectsData::kClientConnects ? kClientConnectsVerb : "";
  json["direct_object"] = ReportJson(data.report);
  Json::Value server(Json::objectValue);
  server["server"] = data.server;
  json["indirect_object"] = server;
  return json;
}

}  // namespace kelvaron
