// How sessions end and what is kept of them: the reason recorded with each
// session row, how the previous run of the service ended, the connect
// reports of each attempt, the two tracking switches; and the ends of a
// session that come from outside the connect road (a resume from sleep, a
// blocked application) or need no server at all (the proxy-mode connect).

#include <cstdint>
#include <memory>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/stringmessagedata.h"
#include "base/timeutils.h"
#include "datapath/packethandler.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

namespace tracking_keys = keys::disconnect_tracking;

// The boot time is recomputed at every start from two clocks read a moment
// apart, so a plain restart sees it move by a few milliseconds. A real
// restart of the system moves it by at least the length of a boot.
constexpr int64_t kBootTimeToleranceMs = 10000;

// Gaps of a sleep after which a session in progress is not kept.
constexpr uint64_t kSleepConnectingLimitMs = 20000;
constexpr uint64_t kSleepConnectedLimitMs = 900000;

// From the third forced disconnect after a blocked application on, the
// service stops reconnecting by itself.
constexpr int32_t kTorrentDisconnectsBeforeStop = 2;

// The prefix length of a proxy-mode session's IPv6 address.
constexpr char kProxyTunIpv6Prefix[] = "/126";

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

int ProxyMode() {
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::getInstance(false);
  return proxy ? proxy->GetProxyMode() : proxyproto::ProxyController::kProxyOff;
}

}  // namespace

// ---------------------------------------------------------------------------
// The previous run

void Kelvaron::checkForDisconnectEvent() {
  RTC_LOG(LS_INFO) << "checkForDisconnectEvent";
  const int64_t boot = BootTimeUtcMillis();
  std::string session;
  std::string reason;
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& tracking = (*store_)[keys::kDisconnectTracking];
    if (!tracking.isObject()) tracking = Json::Value(Json::objectValue);
    const Json::Value& active = tracking[tracking_keys::kActiveSessionUuid];
    if (active.isString()) {
      session = active.asString();
      RTC_LOG(LS_INFO) << "checkForDisconnectEvent Active session: " << session;
    }
    if (!session.empty()) {
      const Json::Value& version_value = tracking[tracking_keys::kLastVersion];
      const std::string version = version_value.isString() ? version_value.asString() : std::string();
      const Json::Value& boot_value = tracking[tracking_keys::kLastSystemBootTime];
      const int64_t last_boot = boot_value.isIntegral() ? boot_value.asInt64() : 0;
      const Json::Value& clean_value = tracking[tracking_keys::kCleanServiceExit];
      const bool clean = clean_value.isBool() && clean_value.asBool();
      RTC_LOG(LS_INFO) << "checkForDisconnectEvent Last version: " << version << " last boot time: " << last_boot
                       << " clean exit: " << clean;
      if (!version.empty() && version != GetFullVersion()) {
        reason = "UPDATE";
      } else if (last_boot < boot - kBootTimeToleranceMs) {
        reason = "REBOOT";
      } else if (clean) {
        reason = "SERVICESTOP";
      } else {
        reason = "CRASH";
        last_run_crashed_ = true;
      }
      RTC_LOG(LS_INFO) << "checkForDisconnectEvent Disconnect reason: " << reason;
    }
    tracking[tracking_keys::kCleanServiceExit] = false;
    tracking[tracking_keys::kLastSystemBootTime] = Json::Int64(boot);
    tracking[tracking_keys::kActiveSessionUuid] = "";
    store_->Save(false);
  }
  // Recorded for the previous session's row, once the settings lock is
  // given up: the recorder reads the state under the controller lock.
  if (!reason.empty()) addDisconnectEvent(reason, true, session, std::string());
}

// ---------------------------------------------------------------------------
// Connect reports

void Kelvaron::SendConnectReport(ConnectReport report, const ServerInfo* server) {
  if (!connection_tracking_enabled_) return;
  UlpClientConnectsData data;
  data.report = std::move(report);
  data.server = server ? server->name : GetConnectedServer().name;
  server_request_->SendUlpClientConnectsRequest(data);
}

void Kelvaron::SendAttemptReport(const ServerInfo* server) {
  if (!connection_tracking_enabled_) return;
  // The record stays with the attempt: later steps report it again.
  VpnConnectConfig attempt = connect_attempt_.vpn;
  std::string session = channel_->GetSessionUuid();
  SendConnectReport(MakeConnectReportFromAttempt(attempt, session), server);
}

void Kelvaron::SendProxyAttemptReport() {
  if (!connection_tracking_enabled_) return;
  ProxyConnectConfig attempt = connect_attempt_.proxy;
  std::string session = channel_->GetSessionUuid();
  SendConnectReport(MakeConnectReportFromProxyAttempt(attempt, session), nullptr);
}

void Kelvaron::SendRefusalReport(int code) {
  if (!connection_tracking_enabled_) return;
  ConnectReport report = MakeConnectReport(static_cast<uint32_t>(code));
  report.session_uuid = channel_->GetSessionUuid();
  SendConnectReport(std::move(report), nullptr);
}

// ---------------------------------------------------------------------------
// Sleep and blocked applications

void Kelvaron::HandleResumeFromSleep(uint64_t gap_ms) {
  if (packet_handler_) packet_handler_->AgeFlows(static_cast<int>(gap_ms / 1000));
  tun_manager_->OnPacketsAvailable();
  if (ProxyMode() == proxyproto::ProxyController::kProxyAll) {
    RTC_LOG(LS_INFO) << "Resuming from sleep in local proxy mode, not reconnecting";
    return;
  }
  const KelvaronState now = state();
  bool end_session = false;
  switch (now) {
    case LOGGED_OUT:
    case LOGGING_IN:
    case LOGGED_IN:
      RTC_LOG(LS_INFO) << "Resuming from sleep in state " << StateName(now)
                       << ", shouldAutoConnect = " << should_auto_connect_;
      if (now == LOGGED_IN && should_auto_connect_) {
        PostToMainThread(Here("OnMessage"), nullptr, MSG_AUTO_CONNECT_LAST, nullptr, 0);
      }
      return;
    case AUTO_CONNECTING:
      RTC_LOG(LS_INFO) << "Cancelling autoconnect that spans sleep";
      if (auto_connect_) auto_connect_->Cancel(false);
      UpdateCurrentState(LOGGED_IN);
      return;
    case CONNECTING:
      end_session = gap_ms >= kSleepConnectingLimitMs;
      if (!end_session) RTC_LOG(LS_INFO) << "Allowing connection to continue";
      break;
    case DISCONNECTING:
      end_session = true;
      break;
    case CONNECTED:
    case OVERLIMIT:
      end_session = gap_ms >= kSleepConnectedLimitMs;
      if (!end_session) {
        RTC_LOG(LS_INFO) << "Resuming connection after sleep";
        channel_->ResumeConnection();
        tun_manager_->SetTunIp();
      }
      break;
    default:
      return;
  }
  if (!end_session) return;
  RTC_LOG(LS_INFO) << "Disconnecting on resume from sleep";
  addDisconnectEvent("SLEEP", true, std::string(), std::string());
  Disconnect(false);
  tun_adapter_problem_ = 0;
  if (api_) api_->ReportSystemError(std::string());
}

void Kelvaron::HandleTorrentDisconnect() {
  RTC_LOG(LS_INFO) << "Got a delayed torrent disconnect message, handling as user disconnect";
  if (torrent_disconnect_count_++ >= kTorrentDisconnectsBeforeStop) should_auto_connect_ = false;
  addDisconnectEvent("TORRENT", false, std::string(), std::string());
  PostToMainThread(Here("OnMessage"), nullptr, MSG_DISCONNECT, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Proxy mode

void Kelvaron::ConnectInProxyMode() {
  channel_->CreateSessionUuid();
  RTC_LOG(LS_INFO) << "doing proxy connect";
  channel_->RecordConnectTime();
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::getInstance(false);
  if (proxy) proxy->setProxyOnly(true);
  SetProxyModeServer();
  UpdateCurrentState(CONNECTING);
  tun_ipv4_ = kDefaultTunIpv4;
  tun_gateway_ipv4_ = kDefaultTunGateway;
  tun_netmask_ipv4_ = kDefaultTunMask;
  tun_ipv6_ = std::string(kDefaultTunIpv6) + kProxyTunIpv6Prefix;
  tun_manager_->SetIPv4Address(tun_ipv4_, tun_gateway_ipv4_, tun_netmask_ipv4_);
  tun_manager_->SetIPv6Address(tun_ipv6_);
  AttachTunIfNeeded();
  if (proxy) UpdateProxyNetworks();
  if (packet_handler_) packet_handler_->OnTransportUnblocked(true);
  updateStateToConnected();
  if (proxy) proxy->startStatsUpdating();
  // The proxy layer's own figures are not kept by this service; the step
  // still tells the service the proxy set-up succeeded.
  connect_attempt_.proxy.step.Finish(OK_NO_ERROR);
  SendProxyAttemptReport();
  if (sharing_) sharing_->SetTunnelAddress("127.0.0.1");
}

void Kelvaron::SetProxyModeServer() {
  if (ProxyMode() != proxyproto::ProxyController::kProxyAll) return;
  Json::Value server(Json::objectValue);
  server["country"] = "proxy";
  server["city"] = "single";
  server["longName"] = "proxy";
  server_request_->SetCurrentServer(server);
  channel_->SetServerInfo(server);
  ReportConnectedServer();
}

// ---------------------------------------------------------------------------

bool Kelvaron::HandleSessionRecordMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_REQUEST_DISCONNECT_REASON: {
      auto* session = static_cast<StringMessageData*>(msg->pdata);
      const Json::Value info = database_->GetDisconnectInfo(session ? session->data() : std::string());
      if (info.isObject() && api_) api_->ReportDisconnectReason(info);
      return true;
    }
    case MSG_SET_CT_REPORTING_ENABLED:
    case MSG_SET_DT_REPORTING_ENABLED: {
      auto* value = static_cast<ValueMessageData*>(msg->pdata);
      if (!value) return true;
      const bool on = value->bool_value();
      const bool connects = msg->message_id == MSG_SET_CT_REPORTING_ENABLED;
      if (connects) connection_tracking_enabled_ = on;
      rtc::CritScope lock(&store_->GetLock());
      (*store_)[keys::kDisconnectTracking]
               [connects ? tracking_keys::kCtReportingEnabled : tracking_keys::kDtReportingEnabled] = on;
      store_->Save(false);
      return true;
    }
    case MSG_RESUME_FROM_SLEEP:
      if (auto* gap = static_cast<ValueMessageData*>(msg->pdata)) HandleResumeFromSleep(gap->uint64_value());
      return true;
    case MSG_TORRENT_DISCONNECT:
      HandleTorrentDisconnect();
      return true;
    default:
      return false;
  }
}

}  // namespace kelvaron
