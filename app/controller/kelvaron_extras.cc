// What the controller adds to a server allocation (forwarded ports,
// downstream subnets, the residential proxy and its ports) and the requests
// that set them; the speed and streaming tests through the tunnel; the load
// balancer's settings; and the developer switches.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/directorysettings.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "base/packet.h"
#include "base/stringmessagedata.h"
#include "base/timeutils.h"
#include "packetfiltering/trafficrulefilter.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

constexpr char kSpeedtestDisconnected[] = "{{SPEEDTEST.ERROR.DISCONNECTED}}";
constexpr char kSpeedtestProxy[] = "{{SPEEDTEST.ERROR.PROXY}}";
constexpr uint32_t kMinSpeedtestStreams = 4;
constexpr uint32_t kMaxSpeedtestStreams = 32;
constexpr uint16_t kStoredResultsWithNew = 4;
constexpr uint16_t kStoredResultsShown = 5;


bool NonEmptyString(const Json::Value& value) { return value.isString() && !value.asString().empty(); }

std::string Styled(const Json::Value& value) { return value.toStyledString(); }

}  // namespace

std::string GetEnvironmentName() {
  SettingsStore* store = SettingsStore::GetInstance();
  rtc::CritScope lock(&store->GetLock());
  const Json::Value& dev = rtc::JsonMember(rtc::JsonMember(store->document(), keys::kDevSettings), keys::dev::kUseDevServer);
  return dev.isBool() && dev.asBool() ? "staging" : "production";
}

// ---- allocation extras ----

namespace {

// The texts of the valid entries of a connection-settings list, last
// stored first. Entries without one of the two members are logged; values
// out of range are left out quietly. Settings lock held.
template <class Format>
Json::Value RequestedList(const Json::Value& document, const char* list_key, const char* first, const char* second,
                          const char* complaint, Format format) {
  Json::Value requested(Json::arrayValue);
  if (rtc::JsonMember(document, keys::kAccounting).isNull()) return requested;
  const Json::Value& list = rtc::JsonMember(rtc::JsonMember(document, keys::kConnectionSettings), list_key);
  if (!list.isArray()) return requested;
  for (Json::ArrayIndex i = list.size(); i-- > 0;) {
    const Json::Value& entry = list[i];
    if (!entry.isObject() || !entry.isMember(first) || !entry.isMember(second)) {
      RTC_LOG(LS_ERROR) << complaint << Styled(entry);
      continue;
    }
    std::string text;
    if (format(entry, &text)) requested.append(text);
  }
  return requested;
}

}  // namespace

Json::Value Kelvaron::GetRequestedForwardPorts() {
  rtc::CritScope lock(&store_->GetLock());
  return RequestedList(store_->document(), keys::connection::kForwardPorts, "port", "proto",
                       "invalid forward port setting ", [](const Json::Value& entry, std::string* text) {
                         const Json::Value& port = entry["port"];
                         if (!port.isInt() || port.asInt() < 1 || port.asInt() > 65535) return false;
                         if (!NonEmptyString(entry["proto"])) return false;
                         *text = std::to_string(port.asInt()) + "/" + entry["proto"].asString();
                         if (NonEmptyString(entry["ip"])) *text = entry["ip"].asString() + ":" + *text;
                         return true;
                       });
}

Json::Value Kelvaron::GetRequestedSubnets() {
  rtc::CritScope lock(&store_->GetLock());
  return RequestedList(store_->document(), keys::connection::kDownstreamSubnets, "address", "prefix_length",
                       "invalid downstream subnet setting ", [](const Json::Value& entry, std::string* text) {
                         const Json::Value& prefix = entry["prefix_length"];
                         if (!prefix.isInt() || prefix.asInt() < 1 || prefix.asInt() > 32) return false;
                         if (!NonEmptyString(entry["address"])) return false;
                         *text = entry["address"].asString() + "/" + std::to_string(prefix.asInt());
                         return true;
                       });
}

bool Kelvaron::ShouldUseSocks5() {
  rtc::CritScope lock(&store_->GetLock());
  const Json::Value& document = store_->document();
  const Json::Value& flags = rtc::JsonMember(document, keys::kFeatureFlags);
  if (flags.isObject() && flags.isMember(keys::feature_flags::kResidentialProxyEnabled)) {
    const Json::Value& flag = flags[keys::feature_flags::kResidentialProxyEnabled];
    if (!(flag.isConvertibleTo(Json::booleanValue) && flag.asBool())) return false;
  } else {
    const Json::Value& dev = rtc::JsonMember(rtc::JsonMember(document, keys::kDevSettings), keys::dev::kUseDevServer);
    if (!(dev.isBool() && dev.asBool())) return false;
  }
  const Json::Value& enabled =
      rtc::JsonMember(rtc::JsonMember(document, keys::kPrivacySettings), keys::privacy::kResidentialProxyEnabled);
  return enabled.isConvertibleTo(Json::booleanValue) && !enabled.isNull() && enabled.asBool();
}

bool Kelvaron::IsResidentialProxyPortAllowed(const std::string& protocol, uint16_t port) {
  rtc::CritScope lock(&store_->GetLock());
  const Json::Value& allowed =
      rtc::JsonMember(rtc::JsonMember(store_->document(), keys::kFeatureFlags), keys::feature_flags::kResidentialProxyAllowedPorts);
  if (!allowed.isArray()) return true;
  for (const Json::Value& entry : allowed) {
    if (!entry.isObject() || !entry.isMember("port") || !entry["proto"].isString() ||
        entry["proto"].asString() != protocol || !entry["port"].isUInt()) {
      continue;
    }
    const unsigned low = entry["port"].asUInt();
    unsigned high = low;
    const Json::Value& end = entry["portRangeEnd"];
    if (end.isUInt() && end.asUInt() != 0) high = end.asUInt();
    if (low <= port && port <= high) return true;
  }
  return false;
}

std::string Kelvaron::GetSocks5Rules() {
  Json::Value selected;
  {
    rtc::CritScope lock(&store_->GetLock());
    selected = packetfiltering::TrafficRuleFilter::FilterRulesForActions(
        rtc::JsonMember(store_->document(), keys::kTrafficRules),
        packetfiltering::TrafficActions(packetfiltering::kTrafficActionResidentialProxy));
  }
  std::string rules;
  for (const packetfiltering::TrafficRule& rule : packetfiltering::TrafficRuleFilter::ParseRules(selected)) {
    for (const packetfiltering::TrafficCondition& condition : rule.conditions) {
      if (condition.conditionType() != packetfiltering::TrafficCondition::kPorts) continue;
      for (const packetfiltering::PortRange& range : condition.ports()) {
        if (range.protocol != 6 && range.protocol != 17) continue;
        const std::string name = packetfiltering::protocolName(range.protocol);
        // The whole range must be allowed: testing its first port alone
        // would let a wide range carry ports the service refuses.
        bool allowed = true;
        const uint32_t last = range.end > range.port ? range.end : range.port;
        for (uint32_t port = range.port; port <= last && allowed; ++port) {
          allowed = IsResidentialProxyPortAllowed(name, static_cast<uint16_t>(port));
        }
        if (!allowed) continue;
        if (!rules.empty()) rules += ",";
        rules += std::to_string(range.port);
        if (range.end > range.port) {
          rules += '-';
          rules += std::to_string(range.end);
        }
        rules += "/" + name;
      }
    }
  }
  return rules;
}

// ---- remote configuration ----

void Kelvaron::SetupRemoteConfig() {
  RTC_LOG(LS_INFO) << "Setting up remote config";
  remote_config_->SignalFetched.disconnect(this);
  remote_config_->SignalFetched.connect(this, &Kelvaron::OnRemoteConfigFetched);
  remote_config_->Fetch(false);
}

void Kelvaron::OnRemoteConfigFetched(const Json::Value& changes) {
  RTC_LOG(LS_INFO) << "Remote config fetched";
  remote_config_fetched_ = true;
  remote_config_->Activate();
  // New directory hosts may let a waiting login through.
  if (!changes.isObject() || !changes.isMember("directory_url") || state() != LOGGED_OUT) return;
  if (HasLoginDetails()) {
    RTC_LOG(LS_INFO) << "doing RequestDirectoryList from OnRemoteConfigFetched";
    PostToMainThread(RTC_FROM_HERE, nullptr, MSG_LOGIN, nullptr, 0);
  }
}

// ---- speed tests ----

void Kelvaron::HandleStartSpeedtest(bool streaming, const std::string& guid) {
  const int32_t type = streaming ? 2 : 1;
  const KelvaronState now = state();
  if (now != CONNECTED) {
    RTC_LOG(LS_INFO) << "Ignoring request for speedtest in state " << StateName(now);
    OnSpeedtestError(kSpeedtestDisconnected, type);
    return;
  }
  if (server_request_->GetCurrentServer().get("country", "").asString() == "proxy") {
    RTC_LOG(LS_INFO) << "Ignoring request for speedtest while connected to proxy";
    OnSpeedtestError(kSpeedtestProxy, type);
    return;
  }
  const char* what = streaming ? "Got request to start streaming test" : "Got request to start speedtest";
  if (guid.empty()) {
    RTC_LOG(LS_INFO) << what;
  } else {
    RTC_LOG(LS_INFO) << what << " on " << guid;
  }
  if (channel_) channel_->SetSpeedTestingInterface(guid);
  uint64_t streams = channel_ ? channel_->GetNumConnections() * 2 : 0;
  if (streams < 5) streams = kMinSpeedtestStreams;
  if (streams > kMaxSpeedtestStreams) streams = kMaxSpeedtestStreams;
  speedtest_->SetNumStreams(static_cast<uint32_t>(streams));
  speedtest_->StartTest(streaming);
  ReportCurrentState();
}

void Kelvaron::OnSpeedtestReport(const Json::Value& result) {
  Json::Value full = result.isObject() ? result : Json::Value(Json::objectValue);
  if (channel_) {
    channel_->GetNetworkSummaryJson(&full);
    channel_->SetSpeedTestingInterface("");
  }
  RTC_LOG(LS_INFO) << "Got a speedtest report " << Styled(full);
  Json::Value results = database_->GetSpeedtestResults(kStoredResultsWithNew);
  if (!results.isArray()) results = Json::Value(Json::arrayValue);
  database_->AddSpeedtestResult(full);
  results.append(full);
  api_->ReportSpeedtestResults(results);
  ReportCurrentState();
}

void Kelvaron::OnSpeedtestError(const std::string& text, int32_t type) {
  RTC_LOG(LS_INFO) << "Got an error running the speedtest";
  if (channel_) channel_->SetSpeedTestingInterface("");
  Json::Value results = database_->GetSpeedtestResults(kStoredResultsShown);
  if (!results.isArray()) results = Json::Value(Json::arrayValue);
  Json::Value entry(Json::objectValue);
  entry["time"] = Iso8601UtcNow();
  entry["error"] = true;
  entry["msg"] = localizeString(text);
  entry["type"] = type;
  results.append(entry);
  api_->ReportSpeedtestResults(results);
  ReportCurrentState();
}

void Kelvaron::ReportSpeedtestResults() {
  Json::Value results = database_->GetSpeedtestResults(kStoredResultsShown);
  if (!results.isArray()) results = Json::Value(Json::arrayValue);
  api_->ReportSpeedtestResults(results);
  ReportCurrentState();
}

// ---- load balancer and developer switches ----

void Kelvaron::ApplyPellmoreRoutingMode() {
  rtc::CritScope lock(&store_->GetLock());
  const Json::Value& group = rtc::JsonMember(store_->document(), keys::kPellmoreSettings);
  const Json::Value& allowed = rtc::JsonMember(group, keys::pellmore::kAllowed);
  const Json::Value& mode = rtc::JsonMember(group, keys::pellmore::kRoutingMode);
  const bool on = allowed.isBool() && allowed.asBool();
  proxyproto::setRoutingMode(on && mode.isString() ? proxyproto::routingModeFromString(mode.asString()) : 0);
}

void Kelvaron::HandlePellmoreSetting(uint32_t id, rtc::MessageData* data) {
  if (id == MSG_PELLMORE_SET_ALLOWED) {
    const bool allowed = MessageBool(data);
    RTC_LOG(LS_INFO) << "Setting pellmore allowed to " << (allowed ? 1 : 0);
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kPellmoreSettings][keys::pellmore::kAllowed] = allowed;
    store_->Save(false);
  } else if (id == MSG_PELLMORE_SET_ROUTING_MODE) {
    bool allowed;
    {
      rtc::CritScope lock(&store_->GetLock());
      const Json::Value& flag = rtc::JsonMember(rtc::JsonMember(store_->document(), keys::kPellmoreSettings), keys::pellmore::kAllowed);
      allowed = flag.isBool() && flag.asBool();
    }
    if (!allowed) {
      settings_lock()->ReportSettingLocked("pellmore_set_routing_mode", SettingsLock::kNotLocked);
      return;
    }
    const std::string mode = MessageText(data);
    RTC_LOG(LS_INFO) << "Setting mode to " << mode;
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kPellmoreSettings][keys::pellmore::kRoutingMode] = mode;
    store_->Save(false);
  } else {
    const std::string host = MessageText(data);
    RTC_LOG(LS_INFO) << "Setting pellmore monitoring destination to " << host;
    {
      rtc::CritScope lock(&store_->GetLock());
      (*store_)[keys::kPellmoreSettings][keys::pellmore::kMonitoringPingDestination] = host;
      store_->Save(false);
    }
    if (auto proxy = proxyproto::ProxyController::getInstance(false)) proxy->setMonitoringPingDestination(host);
  }
  ApplyPellmoreRoutingMode();
  ReportPellmoreSettings();
}

void Kelvaron::HandleDevMode(bool enabled) {
  {
    rtc::CritScope lock(&state_lock_);
    directory_domain_ = enabled ? kDevDirectoryHost : "";
  }
  SetDnsCacheDebugLogging(enabled);
  server_request_->SetDevMode(enabled);
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& dev = (*store_)[keys::kDevSettings];
  dev[keys::dev::kUseDevServer] = enabled;
  dev[keys::dev::kRequestImage] = enabled ? "latest" : "version";
  store_->Save(false);
  ReportDevSettings();
  ReportPrivacySettings(false);
}

bool Kelvaron::HandleExtrasMessage(rtc::Message* msg) {
  const uint32_t id = msg->message_id;
  rtc::MessageData* data = msg->pdata;
  // Writes one member as the request gives it and saves on the usual
  // schedule.
  auto store = [this](const char* group, const char* key, const Json::Value& value) {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[group][key] = value;
    store_->Save(false);
  };
  switch (id) {
    // Requests this service has nothing to do for: the client is told so
    // instead of waiting for an answer that never comes.
    case MSG_REPORT_EXT_SPEEDTEST_RESULT:
      ReportSettingsError("report_ext_speedtest_result", INVALID_ARGUMENT, "Not supported by this service");
      return true;
    case MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_CLIENT:
      ReportSettingsError("set_networksharing_peer_allow_as_client", INVALID_ARGUMENT, "Not supported by this service");
      return true;
    case MSG_SET_NETWORKSHARING_P2P_ENABLED:
      ReportSettingsError("set_networksharing_p2p_enabled", INVALID_ARGUMENT, "Not supported by this service");
      return true;
    case MSG_SET_CONNECTION_FORWARD_PORTS:
    case MSG_SET_DOWNSTREAM_SUBNETS:
    case MSG_SET_RESIDENTIAL_PROXY_ENABLED:
    case MSG_PELLMORE_SET_ALLOWED:
    case MSG_PELLMORE_SET_ROUTING_MODE:
    case MSG_SET_DEV_JUMBO_PACKETS:
    case MSG_START_SPEEDTEST:
    case MSG_CANCEL_SPEEDTEST:
    case MSG_REQUEST_SPEEDTEST_RESULTS:
    case MSG_SET_ADVANCED_ISP_STATS:
    case MSG_PELLMORE_REFRESH_SETTINGS:
    case MSG_PELLMORE_REFRESH_STATS:
    case MSG_PELLMORE_SET_MONITORING_PING_DESTINATION:
    case MSG_POST_MESSAGE:
    case MSG_DEV_MODE:
    case MSG_DEV_REQUEST_IMAGE:
    case MSG_REQUEST_DEV_SETTINGS:
    case MSG_SET_DEV_LIMIT_SINGLE_CONN:
    case MSG_SET_BONDING_FILTER_ENABLED:
    case MSG_DEV_CRASH:
      break;
    default:
      return false;
  }
  if (const char* request = SettingsLock::LockedRequestName(id); request && RefusedByLock(*msg, request, 0)) {
    return true;
  }
  switch (id) {
    case MSG_SET_CONNECTION_FORWARD_PORTS:
    case MSG_SET_DOWNSTREAM_SUBNETS: {
      auto* json = dynamic_cast<JsonMessageData*>(data);
      if (!json) return true;
      {
        rtc::CritScope lock(&store_->GetLock());
        (*store_)[keys::kConnectionSettings][id == MSG_SET_CONNECTION_FORWARD_PORTS ? keys::connection::kForwardPorts
                                                                                 : keys::connection::kDownstreamSubnets] =
            json->json;
        store_->Save(false);
      }
      // The next allocation carries them; the running session stays.
      ReportConnectionSettings();
      return true;
    }
    case MSG_SET_RESIDENTIAL_PROXY_ENABLED: {
      if (!data) return true;
      const bool enabled = MessageBool(data);
      bool changed;
      {
        rtc::CritScope lock(&store_->GetLock());
        Json::Value& privacy = (*store_)[keys::kPrivacySettings];
        const Json::Value& stored = rtc::JsonMember(privacy, keys::privacy::kResidentialProxyEnabled);
        changed = enabled != (stored.isConvertibleTo(Json::booleanValue) && stored.asBool());
        RTC_LOG(LS_INFO) << "Setting residential proxy enabled to " << (enabled ? 1 : 0) << ", changed: "
                         << (changed ? 1 : 0);
        privacy[keys::privacy::kResidentialProxyEnabled] = enabled;
        store_->Save(false);
      }
      ReportPrivacySettings(false);
      const KelvaronState now = state();
      // The server learns the choice only with a new allocation.
      if (changed && (now == CONNECTED || now == OVERLIMIT)) {
        PostToMainThread(RTC_FROM_HERE, nullptr, MSG_RECONNECT, nullptr, 0);
      }
      return true;
    }
    case MSG_START_SPEEDTEST: {
      auto* request = dynamic_cast<IntStringMessageData*>(data);
      HandleStartSpeedtest(request && request->flag, request ? request->text : std::string());
      return true;
    }
    case MSG_CANCEL_SPEEDTEST:
      RTC_LOG(LS_INFO) << "Got request to cancel speedtest";
      if (speedtest_->IsRunning()) {
        speedtest_->CancelTest();
        if (channel_) channel_->SetSpeedTestingInterface("");
      }
      ReportCurrentState();
      return true;
    case MSG_REQUEST_SPEEDTEST_RESULTS:
      ReportSpeedtestResults();
      return true;
    case MSG_SET_ADVANCED_ISP_STATS: {
      store(keys::kPrivacySettings, keys::privacy::kAdvancedIspStats, MessageBool(data));
      ReportPrivacySettings(false);
      return true;
    }
    case MSG_PELLMORE_SET_ALLOWED:
    case MSG_PELLMORE_SET_ROUTING_MODE:
    case MSG_PELLMORE_SET_MONITORING_PING_DESTINATION:
      HandlePellmoreSetting(id, data);
      return true;
    case MSG_PELLMORE_REFRESH_SETTINGS:
      ReportPellmoreSettings();
      return true;
    case MSG_PELLMORE_REFRESH_STATS:
      if (auto proxy = proxyproto::ProxyController::getInstance(false)) proxy->reportPellmoreStats();
      return true;
    case MSG_POST_MESSAGE:
      // Meant for other parts of the product; the service keeps nothing.
      return true;
    case MSG_DEV_MODE:
      HandleDevMode(MessageBool(data));
      return true;
    case MSG_DEV_REQUEST_IMAGE: {
      store(keys::kDevSettings, keys::dev::kRequestImage, MessageText(data));
      ReportDevSettings();
      return true;
    }
    case MSG_REQUEST_DEV_SETTINGS:
      ReportDevSettings();
      return true;
    case MSG_SET_DEV_JUMBO_PACKETS: {
      store(keys::kConnectionSettings, keys::connection::kJumboPackets, MessageBool(data));
      ReportConnectionSettings();
      // The adapter's MTU follows the switch.
      ReapplyTunSettings(tun_manager_);
      return true;
    }
    case MSG_SET_DEV_LIMIT_SINGLE_CONN: {
      const bool limit = MessageBool(data);
      store(keys::kDevSettings, keys::dev::kLimitSingleConnections, limit);
      if (channel_) channel_->SetAllowOpenWindow(limit ? 0 : 1);
      ReportDevSettings();
      return true;
    }
    case MSG_SET_BONDING_FILTER_ENABLED: {
      const bool enabled = MessageBool(data);
      store(keys::kDevSettings, keys::dev::kBondingFilter, enabled);
      SetBondingFilterEnabled(enabled);
      if (channel_) channel_->SendBondingFilterMessage(nullptr, false);
      ReportDevSettings();
      return true;
    }
    case MSG_DEV_CRASH: {
      const std::string kind = MessageText(data);
      // Any local client may send this; only a service switched to the
      // development directory by its user lets one end it.
      if (GetEnvironmentName() != "staging") {
        RTC_LOG(LS_WARNING) << "Ignoring request to crash outside developer mode";
        return true;
      }
      RTC_LOG(LS_INFO) << "Crashing on purpose via " << kind;
      // Every kind ends the same way: an abort the crash handler records.
      std::abort();
    }
    default:
      return true;
  }
}

}  // namespace kelvaron
