#include "app/api/apireportwriter.h"

#include "app/settings/messagekeytemplates.h"
#include "base/statskeynames.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "webrtc/netmon/networktypes.h"
#include "webrtc/netmon/usagelimit.h"

namespace kelvaron {
namespace {

constexpr char kYes[] = "yes";

bool SaysYes(const Json::Value& server, const char* member) {
  std::string text;
  return server.isObject() && rtc::GetStringFromJsonObject(server, member, &text) && text == kYes;
}

Json::Value Member(const Json::Value& object, const char* name) {
  return object.isObject() ? object.get(name, Json::Value()) : Json::Value();
}

Json::Value Result(int type, const std::string& msg) {
  Json::Value payload(Json::objectValue);
  payload["type"] = type;
  payload["msg"] = localizeString(msg);
  return payload;
}

}  // namespace

std::string FormatApiEvent(const std::string& name, const Json::Value& payload) {
  Json::Value message(Json::arrayValue);
  message.append(name);
  message.append(payload);
  return rtc::JsonToCompactString(message) + "\n";
}

Json::Value ServerToJson(const Json::Value& server, bool details) {
  Json::Value out(Json::objectValue);
  out["country"] = Member(server, "country");
  out["city"] = Member(server, "city");
  out["num"] = Member(server, "num");
  if (SaysYes(server, "private")) out["private"] = kYes;
  if (SaysYes(server, "premiumOnly")) out["premium"] = kYes;
  for (const char* flag : {"selfHosted", "residentialProxy", "routerOnly", "torrent"}) {
    if (SaysYes(server, flag)) out[flag] = kYes;
  }
  const Json::Value display = Member(server, "displayName");
  if (!display.isNull() && !(display.isString() && display.asString().empty())) out["displayName"] = display;
  out["lon"] = Member(server, "longitude");
  out["lat"] = Member(server, "latitude");
  out["dc"] = Member(server, "dc");
  if (details) {
    for (const char* name : {"longName", "publicIP", "dnsIP"}) out[name] = Member(server, name);
  }
  return out;
}

void ApiReportWriter::QueueOneMember(const char* report, const char* member, const Json::Value& value) {
  Json::Value payload(Json::objectValue);
  payload[member] = value;
  QueueEvent(report, payload);
}

void ApiReportWriter::ReportCurrentState(int state, const std::string& session_id, bool pending_attempt,
                                         bool should_auto_connect, int testing_speed) {
  constexpr int kConnected = 6;
  Json::Value payload(Json::objectValue);
  payload["state"] = state;
  payload["sessionUUID"] = session_id;
  payload["shouldAutoConnect"] = should_auto_connect;
  payload["pendingAttempt"] = pending_attempt;
  payload["testingSpeed"] = state == kConnected ? testing_speed : 0;
  QueueEvent("report_current_state", payload);
}

void ApiReportWriter::ReportLoginError(int type, const std::string& msg) {
  QueueEvent("report_login_error", Result(type, msg));
}

void ApiReportWriter::ReportConnectError(int type, const std::string& msg) {
  QueueEvent("report_connect_error", Result(type, msg));
}

void ApiReportWriter::ReportSystemError(const std::string& msg) {
  {
    rtc::CritScope lock(&memory_lock_);
    if (msg != last_system_error_) {
      RTC_LOG(LS_INFO) << "ReportSystemError(" << msg << ")";
      last_system_error_ = msg;
    }
  }
  Json::Value payload(Json::objectValue);
  payload["msg"] = localizeString(msg);
  QueueEvent("report_system_error", payload);
}

void ApiReportWriter::ReportDirectory(const Json::Value* servers) {
  Json::Value list(Json::arrayValue);
  if (servers && servers->isArray()) {
    for (const Json::Value& server : *servers) list.append(ServerToJson(server, false));
  }
  QueueEvent("report_directory", list);
}

void ApiReportWriter::ReportConnectedServer(const Json::Value& server) {
  QueueEvent("report_connected_server", ServerToJson(server, true));
}

void ApiReportWriter::ReportUserLocation(const Json::Value& location) { QueueEvent("report_user_location", location); }

void ApiReportWriter::ReportSuccessfulDirectoryUrl(const std::string& url) {
  QueueOneMember("report_successful_directory_url", "directoryURL", url);
}

void ApiReportWriter::ReportDirectorySettings(const std::string& domain, const std::string& gateway_uri) {
  Json::Value payload(Json::objectValue);
  payload["gatewayUri"] = gateway_uri;
  payload["domain"] = domain;
  payload["enableEsni"] = false;
  QueueEvent("report_directory_settings", payload);
}

void ApiReportWriter::ReportLoginParams(const Json::Value& params) { QueueEvent("report_login_params", params); }

void ApiReportWriter::ReportAccountCheckResult(int type, const std::string& msg, const std::string& create_type) {
  Json::Value payload = Result(type, msg);
  payload["createType"] = create_type;
  QueueEvent("report_account_check_result", payload);
}

void ApiReportWriter::ReportAccountCreateResult(int type, const std::string& msg, const std::string& create_type) {
  Json::Value payload = Result(type, msg);
  payload["createType"] = create_type;
  QueueEvent("report_account_create_result", payload);
}

void ApiReportWriter::ReportAccountDeletionResult(bool success, const std::string& msg) {
  Json::Value payload(Json::objectValue);
  payload["deletionSuccess"] = success;
  payload["msg"] = localizeString(msg);
  QueueEvent("report_account_deletion_result", payload);
}

void ApiReportWriter::ReportActivationCode(int type, const std::string& msg, const std::string& code,
                                           const std::string& url) {
  Json::Value payload = Result(type, msg);
  payload["activation_code"] = code;
  payload["activation_url"] = url;
  QueueEvent("report_activation_code", payload);
}

void ApiReportWriter::ReportLogResult(int type, const std::string& msg, const std::string& ticket_id) {
  Json::Value payload = Result(type, msg);
  payload["ticket_id"] = ticket_id;
  QueueEvent("report_log_result", payload);
}

void ApiReportWriter::ReportSettingsError(const std::string& setting, int type, const std::string& msg) {
  Json::Value payload = Result(type, msg);
  payload["setting"] = setting;
  QueueEvent("report_settings_error", payload);
}

void ApiReportWriter::ReportNewAdapterDetected(const std::string& guid, int adapter_type) {
  Json::Value payload(Json::objectValue);
  payload["guid"] = guid;
  payload["type"] = AdapterTypeName(adapter_type);
  QueueEvent("report_new_adapter_detected", payload);
}

void ApiReportWriter::NotifyOverlimit(const std::string& guid, const std::string& name, int adapter_type,
                                      uint32_t overlimit_rate, const UsageLimit& usage) {
  if (!guid.empty()) RTC_LOG(LS_INFO) << "NotifyOverlimit(" << guid << ")";
  Json::Value payload(Json::objectValue);
  payload[kStatsKeys.guid] = guid;
  payload[kStatsKeys.name] = name;
  payload[kStatsKeys.type] = AdapterTypeName(adapter_type);
  payload["usage"] = usage.ToJson();
  payload["overlimitRate"] = overlimit_rate;
  QueueEvent("report_network_overlimit", payload);
}

void ApiReportWriter::ReportNag(const std::string& type, const Json::Value& accounting) {
  {
    rtc::CritScope lock(&memory_lock_);
    const int64_t now = rtc::TimeNanos();
    // A nag shown again and again within moments is one the user already
    // has on screen.
    if (!type.empty() && type == last_nag_type_ && now - last_nag_time_ns_ < kNagRepeatNs) return;
    last_nag_type_ = type;
    last_nag_time_ns_ = now;
  }
  Json::Value payload(Json::objectValue);
  payload["type"] = type;
  payload["accounting"] = accounting;
  QueueEvent("report_nag", payload);
}

void ApiReportWriter::ReportTorrentUse(const Json::Value& details, bool was_dynamic, bool force_disconnect) {
  Json::Value payload(Json::objectValue);
  payload["appDetails"] = details;
  payload["wasDynamic"] = was_dynamic;
  payload["forceDisconnect"] = force_disconnect;
  QueueEvent("report_torrent_use", payload);
}

void ApiReportWriter::ReportNonVpnApps(const Json::Value& apps) {
  QueueOneMember("report_non_vpn_apps", "non_vpn_apps", apps);
}

void ApiReportWriter::ReportCaptiveNetworks(const Json::Value& networks) {
  RTC_LOG(LS_INFO) << "ReportCaptiveNetworks " << networks.toStyledString();
  QueueOneMember("report_captive_networks", "networks", networks);
}

void ApiReportWriter::ReportCploginNetwork(bool enabled, const std::string& network) {
  Json::Value payload(Json::objectValue);
  payload["enabled"] = enabled;
  payload["network"] = network;
  QueueEvent("report_cplogin_network", payload);
}

void ApiReportWriter::ReportLocalproxyDomainwatchlistHit(const std::string& title) {
  QueueOneMember("report_localproxy_domainwatchlist_hit", "title", title);
}

void ApiReportWriter::ReportVendorUserData(const std::string& text) {
  QueueOneMember("report_vendor_user_data", "vendorUserData", text);
}

void ApiReportWriter::NotifyKillswitch() { QueueEvent("notify_killswitch", Json::Value(Json::objectValue)); }

void ApiReportWriter::ReportDefaultKelvaronSettingsDone() {
  QueueEvent("default_kelvaron_settings_done", Json::Value(Json::objectValue));
}

void ApiReportWriter::ReportConnectionStats(const Json::Value& s) { QueueEvent("report_connection_stats", s); }

void ApiReportWriter::ReportHistoricConnectionStats(const Json::Value& samples, uint64_t since) {
  Json::Value list(Json::arrayValue);
  if (samples.isArray() && !samples.empty()) {
    const Json::ArrayIndex newest = samples.size() - 1;
    for (Json::ArrayIndex i = 0; i < newest; ++i) {
      const Json::Value& time = Member(samples[i], kStatsKeys.time);
      if (time.isConvertibleTo(Json::uintValue) && time.asUInt64() > since) list.append(samples[i]);
    }
    // The newest is always there, so a client asking "since now" still
    // learns the current figures.
    list.append(samples[newest]);
  }
  QueueEvent("report_historic_connection_stats", list);
}

void ApiReportWriter::ReportDebugStats(const Json::Value& s) { QueueEvent("report_debug_stats", s); }
void ApiReportWriter::ReportSessionStats(const Json::Value& s) { QueueEvent("report_session_stats", s); }
void ApiReportWriter::ReportStreamingStats(const Json::Value& s) { QueueEvent("report_streaming_stats", s); }
void ApiReportWriter::ReportSpeedtestResults(const Json::Value& r) { QueueEvent("report_speedtest_results", r); }

void ApiReportWriter::ReportIspActions(const std::string& guid, const Json::Value& actions) {
  Json::Value payload(Json::objectValue);
  payload["guid"] = guid;
  payload["actions"] = actions;
  QueueEvent("report_isp_actions", payload);
}

void ApiReportWriter::ReportAccountingData(const Json::Value& d) { QueueEvent("report_accounting_data", d); }
void ApiReportWriter::ReportVersionData(const Json::Value& d) { QueueEvent("report_version_data", d); }
void ApiReportWriter::ReportSystemData(const Json::Value& d) { QueueEvent("report_system_data", d); }
void ApiReportWriter::ReportReferrerData(const Json::Value& d) { QueueEvent("report_referrer_data", d); }
void ApiReportWriter::ReportRequestPostData(const Json::Value& d) { QueueEvent("report_request_post_data", d); }
void ApiReportWriter::ReportFeatureFlags(const Json::Value& f) { QueueEvent("report_feature_flags", f); }
void ApiReportWriter::ReportDisconnectReason(const Json::Value& r) { QueueEvent("report_disconnect_reason", r); }

void ApiReportWriter::ReportNetworks(const Json::Value& n) { DebounceEvent("report_networks", n); }
void ApiReportWriter::ReportServerSettings(const Json::Value& s) { DebounceEvent("report_server_settings", s); }
void ApiReportWriter::ReportDevSettings(const Json::Value& s) { DebounceEvent("report_dev_settings", s); }
void ApiReportWriter::ReportLogSettings(const Json::Value& s) { DebounceEvent("report_log_settings", s); }
void ApiReportWriter::ReportConnectionSettings(const Json::Value& s) {
  DebounceEvent("report_connection_settings", s);
}

void ApiReportWriter::ReportPrivacySettings(const Json::Value& settings, bool immediately) {
  if (immediately) {
    QueueEvent("report_privacy_settings", settings);
  } else {
    DebounceEvent("report_privacy_settings", settings);
  }
}

void ApiReportWriter::ReportDscpSettings(const Json::Value& s) { DebounceEvent("report_dscp_settings", s); }
void ApiReportWriter::ReportTrafficRules(const Json::Value& r) { DebounceEvent("report_traffic_rules", r); }
void ApiReportWriter::ReportLocalproxySettings(const Json::Value& s) {
  DebounceEvent("report_localproxy_settings", s);
}
void ApiReportWriter::ReportFirewallSettings(const Json::Value& s) { DebounceEvent("report_firewall_settings", s); }
void ApiReportWriter::ReportStreamingSettings(const Json::Value& s) {
  DebounceEvent("report_streaming_settings", s);
}

void ApiReportWriter::ReportDefaultKelvaronSettings(const Json::Value& s) {
  QueueEvent("report_default_kelvaron_settings", s);
}
void ApiReportWriter::ReportVendorRemoteSettings(const Json::Value& s) {
  QueueEvent("report_vendor_remote_settings", s);
}
void ApiReportWriter::ReportVendorLocalSettings(const Json::Value& s) {
  QueueEvent("report_vendor_local_settings", s);
}
void ApiReportWriter::ReportNetworksharingSettings(const Json::Value& s) {
  QueueEvent("report_networksharing_settings", s);
}
void ApiReportWriter::ReportPellmoreSettings(const Json::Value& s) { QueueEvent("pellmore_report_settings", s); }

}  // namespace kelvaron
