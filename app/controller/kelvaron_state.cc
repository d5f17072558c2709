// The session state machine: the one operation that changes the state, the
// effects of entering each state, and the state report.

#include <ctime>
#include <string>

#include "app/appmonitor.h"
#include "app/controller/kelvaron.h"
#include "proxyproto/proxycontroller.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingsrepair.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "base/statskeynames.h"
#include "base/statuslines.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// The error names (0 to 13), then the state names (0 to 8).
constexpr const char* kNames[] = {"OK_NO_ERROR",
                                  "NETWORK_ERROR",
                                  "SERVER_ERROR",
                                  "CREDENTIAL_ERROR",
                                  "DIRECTORY_ERROR",
                                  "ACCOUNT_ERROR",
                                  "RATELIMITED_ERROR",
                                  "TOKEN_EXPIRED_ERROR",
                                  "VPN_ADAPTER_ERROR",
                                  "SERVER_REGION",
                                  "DEVICE_LIMIT",
                                  "LOCK_TEAM",
                                  "LOCK_ACCOUNT",
                                  "INVALID_ARGUMENT",
                                  "LOGGED_OUT",
                                  "LOGGING_IN",
                                  "LOGGED_IN",
                                  "AUTO_CONNECTING",
                                  "CONNECTING",
                                  "DISCONNECTING",
                                  "CONNECTED",
                                  "OVERLIMIT",
                                  "MAX"};
constexpr int kErrorNames = 14;
constexpr int kStateNames = 9;

}  // namespace

const char* ErrorTypeName(int code) { return code >= 0 && code < kErrorNames ? kNames[code] : "UNKNOWN"; }

const char* StateName(int state) { return state >= 0 && state < kStateNames ? kNames[kErrorNames + state] : "UNKNOWN"; }

KelvaronState Kelvaron::state() const {
  rtc::CritScope lock(&state_lock_);
  return state_;
}

void Kelvaron::UpdateCurrentState(KelvaronState next) {
  const KelvaronState previous = state();
  if (next == previous) return;
  RTC_LOG(LS_INFO) << "State change " << StateName(previous) << " -> " << StateName(next);
  {
    rtc::CritScope lock(&state_lock_);
    state_ = next;
    event_logger_.SetCommonField(kStatsKeys.state, StateName(next));
    Json::Value event(Json::objectValue);
    event["type"] = "state";
    event_logger_.LogEvent(event);
  }
  RTC_LOG(LS_INFO) << "Current state set to " << StateName(next);
  PrintStatusLine(std::string("state ") + StateName(next));
  ReportCurrentState();

  if (next == LOGGED_IN) {
    connect_attempt_.Reset();
    if (previous < LOGGED_IN) {
      last_login_error_ = OK_NO_ERROR;
      session_start_time_ = static_cast<int64_t>(std::time(nullptr));
    }
    PostToMainThread(rtc::Location("UpdateCurrentState", __FILE__, __LINE__), nullptr, MSG_REQUEST_USER_LOCATION,
                     nullptr, 0);
    RTC_LOG(LS_INFO) << "at logged in with shouldAutoConnect=" << should_auto_connect_;
    if (should_auto_connect_) {
      if (!network_monitor_ || network_monitor_->CountActiveNetworks() == 0) {
        // The network-change handling starts the connect once one is up.
        last_login_error_ = NETWORK_ERROR;
      } else if (login_connect_timeout_step_ == 0) {
        RTC_LOG(LS_INFO) << "startup/at-login connect";
        Json::Value server;
        {
          rtc::CritScope lock(&store_->GetLock());
          server = (*store_)[keys::kServerSettings];
        }
        RTC_LOG(LS_INFO) << "Current server settings " << rtc::JsonToCompactString(server);
        setupNextLoginConnect();
      }
    }
    if (sharing_) sharing_->SetTunnelAddress(std::string());
  }

  if (next <= DISCONNECTING) {
    // Over-limit notices belong to the tunnel that raised them.
    overlimit_notices_.clear();
    if (next <= LOGGED_IN) {
      bool killswitch;
      {
        rtc::CritScope lock(&store_->GetLock());
        killswitch = SettingBool((*store_)[keys::kPrivacySettings], keys::privacy::kKillswitch, false);
      }
      if (killswitch) {
        PostToMainThread(
            rtc::Location("UpdateCurrentState", __FILE__, __LINE__), nullptr, MSG_NOTIFY_KILLSWITCH, nullptr,
            user_requested_disconnect_ ? kKillswitchNoticeAfterUserDisconnectMs : kKillswitchNoticeDelayMs);
      }
    }
  }

  // The local proxy carries flows only while a session is up.
  if (next != CONNECTED && next != OVERLIMIT) {
    if (auto proxy = proxyproto::ProxyController::getInstance(false)) {
      proxy->resetProxies();
      if (previous == CONNECTED || previous == OVERLIMIT) proxy->resetStats();
    }
  }

  switch (next) {
    case LOGGED_OUT:
    case LOGGING_IN:
      user_requested_disconnect_ = false;
      ClearMessages(nullptr, MSG_AUTO_CONNECT_TIMEOUT);
      break;
    case LOGGED_IN:
    case DISCONNECTING:
      ClearMessages(nullptr, MSG_AUTO_CONNECT_TIMEOUT);
      break;
    case AUTO_CONNECTING:
      user_requested_disconnect_ = false;
      ClearMessages(nullptr, MSG_AUTO_CONNECT);
      break;
    case CONNECTING:
      user_requested_disconnect_ = false;
      ClearMessages(nullptr, MSG_AUTO_CONNECT);
      ClearMessages(nullptr, MSG_AUTO_CONNECT_TIMEOUT);
      break;
    case CONNECTED:
      user_requested_disconnect_ = false;
      killswitch_notice_sent_ = false;
      last_login_error_ = OK_NO_ERROR;
      ClearMessages(nullptr, MSG_AUTO_CONNECT);
      ClearMessages(nullptr, MSG_AUTO_CONNECT_TIMEOUT);
      break;
    case OVERLIMIT:
      user_requested_disconnect_ = false;
      killswitch_notice_sent_ = false;
      last_login_error_ = OK_NO_ERROR;
      ClearMessages(nullptr, MSG_AUTO_CONNECT_TIMEOUT);
      break;
    case MAX:
      break;
  }

  if (next == CONNECTED) {
    Json::Value team_default;
    bool killswitch;
    {
      rtc::CritScope lock(&store_->GetLock());
      team_default = store_->document()[keys::kDefaultKelvaronSettings][keys::privacy::kKillswitch]["value"];
      killswitch = SettingBool((*store_)[keys::kPrivacySettings], keys::privacy::kKillswitch, false);
    }
    if (team_default.isBool() && team_default.asBool() && !killswitch) {
      RTC_LOG(LS_INFO) << "Reenabling killswitch at connect, due to team settings";
      PostToMainThread(rtc::Location("UpdateCurrentState", __FILE__, __LINE__), nullptr, MSG_SET_PRIVACY_KILLSWITCH,
                       new ValueMessageData(true), 0);
    }
  }

  if (next <= LOGGED_IN) {
    // The id stays for the next start's classification only when the
    // service stops in the middle of a session.
    AppMonitor* monitor = AppMonitor::GetInstance();
    if (monitor ? !monitor->IsExiting() : !exiting()) {
      rtc::CritScope lock(&store_->GetLock());
      (*store_)[keys::kDisconnectTracking][keys::disconnect_tracking::kActiveSessionUuid] = "";
      store_->Save(false);
    }
  }
}

void Kelvaron::ReportCurrentState() {
  const std::string session = channel_ ? channel_->GetSessionUuid() : std::string();
  bool pending = false;
  if (main_thread_) {
    pending = main_thread_->HasPendingMessage(this, MSG_LOGIN) ||
              main_thread_->HasPendingMessage(this, MSG_LOGIN_AUTO) ||
              main_thread_->HasPendingMessage(this, MSG_AUTO_CONNECT);
  }
  if (should_auto_connect_ && last_login_error_ == NETWORK_ERROR) pending = true;
  const KelvaronState now = state();
  Json::Value report(Json::objectValue);
  report["state"] = static_cast<int>(now);
  report["sessionUUID"] = session;
  report["shouldAutoConnect"] = should_auto_connect_ || login_retry_suppressed_;
  report["pendingAttempt"] = pending;
  // The type of the running test: 0 none, 1 speed, 2 streaming.
  report["testingSpeed"] = speedtest_ ? speedtest_->GetRunningTestType() : 0;
  SendReport("report_current_state", report, false);
}

}  // namespace kelvaron
