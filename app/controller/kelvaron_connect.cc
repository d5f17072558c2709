// The connect road: login and logout, server choice, connecting and the
// connected state, disconnecting and the retry schedule, and the record of
// why each session ended.

#include <algorithm>
#include <ctime>
#include <memory>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/location.h"
#include "app/settings/settings.h"
#include "app/settings/settingsrepair.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "base/statskeynames.h"
#include "base/stringmessagedata.h"
#include "datapath/packethandler.h"
#include "packetfiltering/appblocker.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

constexpr int kTransientRetryMs = 500;
constexpr int kUserLoginSpacingMs = 1200;
constexpr int kUserConnectSpacingMs = 3200;
constexpr int kAutoConnectTimeoutMs = 60000;
constexpr int kSessionStartTimeoutMs = 20000;
constexpr int kAutoAccountRetryMs = 1000;

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

std::string Text(const Json::Value& value, const char* member) {
  if (!value.isObject()) return std::string();
  const Json::Value& field = value[member];
  return field.isString() ? field.asString() : std::string();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Seconds since 1970, the clock of the session start time.
int64_t WallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// ---------------------------------------------------------------------------
// Login family

void Kelvaron::HandleLogin(rtc::Message* msg) {
  auto* login = static_cast<LoginMessageData*>(msg->pdata);
  if (SettingsLock::IsPostedFromApi(*msg)) HandleAllowConnect();
  ClearMessages(nullptr, MSG_LOGIN);
  ClearMessages(nullptr, MSG_LOGIN_LOCAL_ONLY);
  login_retry_suppressed_ = false;
  login_delayed_for_networks_ = false;
  local_only_ = false;
  UpdateRemoteConfigEnabled();

  const KelvaronState now = state();
  if (now >= LOGGED_IN) {
    if (login && !login->has_directory && !login->use_stored && IsLoginDuplicate(*login, false)) {
      RTC_LOG(LS_INFO) << "ignoring duplicate login call";
      return;
    }
    ClearMessages(nullptr, MSG_AUTO_CONNECT);
    ClearMessages(nullptr, MSG_AUTO_CONNECT_LAST);
    ClearMessages(nullptr, MSG_CONNECT_REQUEST);
    // A new account's details replace the stored ones and the service hears
    // of the logout; a token login or a login with the stored details keeps
    // them until the second pass stores its own.
    const bool fresh = login && !login->use_stored && !login->is_oauth;
    LogoutBeforeLogin("logging in ", true, fresh);
    login_retry_suppressed_ = true;
    msg->pdata = nullptr;
    PostToMainThread(Here("OnMessage"), nullptr, MSG_LOGIN, login, kTransientRetryMs);
    return;
  }
  if (now == LOGGING_IN && server_request_->IsDirectoryRequestPending()) {
    RTC_LOG(LS_WARNING) << "Ignoring Login request because current state is " << StateName(now);
    return;
  }

  if (login) {
    if (login->is_auto_account && login->user.empty()) {
      login_connect_timeout_step_ = 0;
      ClearStoredCredentials();
      TryAutoAccount(true, true);
      return;
    }
    if (login->use_stored) {
      RTC_LOG(LS_INFO) << "Got a login request for existing login details";
      const std::string token = GetValue(GetOauthTokenKey());
      if (!token.empty()) {
        server_request_->SetToken(token);
      } else {
        server_request_->SetPassword(GetValue(keys::secure_storage::kPassword));
      }
    } else if (login->is_oauth) {
      RTC_LOG(LS_INFO) << "Got a login request with auth";
      ClearStoredCredentials();
      server_request_->SetToken(login->password);
      // Stores only when the user lets credentials be kept.
      StoreOauthTokens(login->password, login->user);
    } else {
      RTC_LOG(LS_INFO) << "Got a login request with username/password: " << login->user;
      ClearStoredCredentials();
      server_request_->SetEmail(login->user);
      event_logger_.SetCommonField(kStatsKeys.user, login->user);
      bool keep;
      {
        rtc::CritScope lock(&store_->GetLock());
        keep = !SettingBool((*store_)[keys::kPrivacySettings], keys::privacy::kDoNotStoreCredentials, false);
      }
      SetValue(keys::secure_storage::kUsername, login->user);
      server_request_->SetPassword(login->password);
      if (keep) SetValue(keys::secure_storage::kPassword, login->password);
      rtc::CritScope lock(&store_->GetLock());
      store_->Save(true);
    }
  } else {
    if (!HasLoginDetails()) {
      RTC_LOG(LS_INFO) << "no existing account, checking auto account";
      TryAutoAccount(true, true);
      return;
    }
    RTC_LOG(LS_INFO) << "Login request with existing details";
    const std::string user = GetValue(keys::secure_storage::kUsername);
    server_request_->SetEmail(user);
    event_logger_.SetCommonField(kStatsKeys.user, user);
    const std::string token = GetValue(GetOauthTokenKey());
    if (!token.empty()) {
      server_request_->SetToken(token);
    } else {
      server_request_->SetPassword(GetValue(keys::secure_storage::kPassword));
    }
  }
  ReportLoginParams();
  UpdateCurrentState(LOGGING_IN);
  RTC_LOG(LS_INFO) << "doing RequestDirectoryList from MSG_LOGIN";
  doLogin(true);
}

bool Kelvaron::IsLoginDuplicate(const LoginMessageData& login, bool compare_stored_marker) {
  if (login.is_oauth) {
    const std::string token = GetValue(GetOauthTokenKey());
    return !token.empty() && token == login.password;
  }
  if (login.is_auto_account && login.user.empty()) return false;
  if (login.use_stored) return compare_stored_marker;
  return GetValue(keys::secure_storage::kUsername) == login.user &&
         GetValue(keys::secure_storage::kPassword) == login.password;
}

void Kelvaron::HandleUserLogin(rtc::Message* msg) {
  auto* login = static_cast<LoginMessageData*>(msg->pdata);
  if (!login) return;
  const bool from_api = SettingsLock::IsPostedFromApi(*msg);
  if (from_api) {
    HandleAllowConnect();
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& policy = (*store_)[keys::kPrivacySettings][keys::privacy::kAcceptedPolicy];
    if (!policy.isString() || policy.asString().empty()) {
      PostToMainThread(Here("OnMessage"), nullptr, MSG_SET_PRIVACY_ACCEPTED_POLICY,
                       new StringMessageData(kAcceptedPolicyAtInstall), 0);
    }
  }
  if (GetDeviceUuid().empty()) {
    RTC_LOG(LS_INFO) << "waiting for ID before doing login request";
    ReportLoginError(NETWORK_ERROR, "{{SERVERREQ.LOGIN.ERROR}}");
    return;
  }
  const int64_t now = rtc::TimeMillis();
  if (last_user_login_ != 0) {
    const int64_t diff = now - last_user_login_;
    RTC_LOG(LS_INFO) << "lastUserLogin: " << last_user_login_ << ", now: " << now << ", diff: " << diff;
    if (diff < kUserLoginSpacingMs) {
      RTC_LOG(LS_INFO) << "User login last called " << diff << "ms ago, waiting " << (kUserLoginSpacingMs - diff)
                       << "ms";
      msg->pdata = nullptr;
      PostToMainThread(msg->posted_from, nullptr, MSG_USER_LOGIN, login,
                       static_cast<int>(kUserLoginSpacingMs - diff));
      return;
    }
  }
  last_user_login_ = now;
  login_connect_timeout_step_ = 0;
  RTC_LOG(LS_WARNING) << "Login initiated by user";
  if (EndsWith(login->user, ServerRequest::kAutoAccountDomainSuffix)) {
    // The device's own account is never typed in.
    ReportLoginError(ACCOUNT_ERROR, "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}");
    return;
  }
  if (login->is_auto_account && !IsAutoAccountAllowed()) {
    ReportLoginError(ACCOUNT_ERROR, "{{SERVERREQ.AUTOACCOUNTNOTAVAILABLE}}");
    return;
  }
  const bool changed = login->has_directory && SetDirectoryDomain(login->directory, false);
  if (!changed && state() > LOGGED_OUT && IsLoginDuplicate(*login, true)) {
    ReportCurrentState();
    return;
  }
  if (from_api) ResetPrivateServerSelection();
  addDisconnectEvent("USERINITIATED", false, std::string(), std::string());
  if (login->is_oauth) server_request_->ClearConnectionHandles(true);
  msg->pdata = nullptr;
  PostToMainThread(Here("OnMessage"), nullptr, MSG_LOGIN, login, 0);
}

void Kelvaron::HandleLogout(rtc::Message* msg) {
  std::string reason = "LOGOUT";
  if (auto* value = static_cast<ValueMessageData*>(msg->pdata); value && value->bool_value()) {
    RTC_LOG(LS_INFO) << "Got a user-initiated logout request";
    reason = "USERINITIATED";
    ResetPrivateServerSelection();
  }
  RTC_LOG(LS_INFO) << "Got a logout request";
  ClearMessages(nullptr, MSG_LOGOUT);
  ClearMessages(nullptr, MSG_AUTO_CONNECT);
  ClearMessages(nullptr, MSG_AUTO_CONNECT_LAST);
  ClearMessages(nullptr, MSG_CONNECT_REQUEST);
  const KelvaronState now = state();
  switch (now) {
    case LOGGED_OUT:
      RTC_LOG(LS_WARNING) << "Already logged out, cleaning up adding saved credentials";
      Logout(true);
      break;
    case LOGGED_IN:
      server_request_->RunDeferredReports(true);
      Logout(true);
      break;
    case AUTO_CONNECTING:
    case CONNECTED:
    case OVERLIMIT: {
      addDisconnectEvent(reason, true, std::string(), std::string());
      server_request_->RunDeferredReports(true);
      RTC_LOG(LS_WARNING) << (now == AUTO_CONNECTING ? "Cancelling autoconnect before logging out"
                                                     : "Disconnecting before logging out");
      const bool saved = should_auto_connect_;
      should_auto_connect_ = false;
      Logout(true);
      should_auto_connect_ = saved;
      break;
    }
    default:
      RTC_LOG(LS_WARNING) << "In transient state, waiting for completion before logging out";
      // Again with its data: a user's logout stays the user's.
      PostToMainThread(Here("OnMessage"), nullptr, MSG_LOGOUT, new ValueMessageData(reason == "USERINITIATED"),
                       kTransientRetryMs);
      break;
  }
}

void Kelvaron::Logout(bool clear_credentials) {
  RTC_LOG(LS_INFO) << "Logging out, clearCredentials = " << clear_credentials;
  const bool saved = should_auto_connect_;
  should_auto_connect_ = false;
  auto_connect_last_ = "auto";
  local_only_ = false;
  Disconnect(true);
  if (auto_connect_) auto_connect_->Cancel(true);
  if (location_) location_->ClearRequestPending();
  should_auto_connect_ = saved || clear_credentials;
  candidate_servers_.clear();
  server_request_->ClearCredentials();
  server_request_->ClearConnectionHandles(true);
  event_logger_.RemoveCommonField("user");
  feature_flags_retry_step_ = 0;
  server_request_->RequestFeatureFlags();
  if (clear_credentials) ClearStoredCredentials();
  UpdateCurrentState(LOGGED_OUT);
}

void Kelvaron::ClearStoredCredentials() {
  const std::string token_key = GetOauthTokenKey();
  const std::string refresh_key = GetOauthRefreshTokenKey();
  {
    rtc::CritScope lock(&store_->GetLock());
    WriteSecret(keys::secure_storage::kUsername, std::string());
    WriteSecret(keys::secure_storage::kPassword, std::string());
    WriteSecret(token_key, std::string());
    WriteSecret(refresh_key, std::string());
    (*store_)[keys::kAccounting] = Json::Value();
    store_->Save(true);
  }
  ReportLoginParams();
  should_auto_connect_ = false;
  auto_connect_last_ = "auto";
  nag_message_.clear();
  login_connect_timeout_step_ = 0;
}

void Kelvaron::ResetPrivateServerSelection() {
  bool changed = false;
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& server = (*store_)[keys::kServerSettings];
    const std::string method = SettingString(server, keys::server::kConnectToBestMethod, std::string());
    const std::string country = SettingString(server, keys::server::kConnectCountry, std::string());
    if (method == "userprivate" || method == "proxy" || IsPrivateServerName(country)) {
      server[keys::server::kConnectToBestMethod] = "user";
      server[keys::server::kConnectCountry] = "";
      store_->Save(false);
      changed = true;
    }
  }
  if (changed) ReportServerSettings();
}

void Kelvaron::doLogin(bool force) {
  std::string reason;
  const bool no_network = CheckNetworksForRequest(&reason);
  if (!no_network) {
    initial_login_pending_ = false;
    if (!local_only_) server_request_->RequestDirectoryList(force);
    return;
  }
  if (initial_login_pending_) {
    initial_login_pending_ = false;
    login_delayed_for_networks_ = true;
    RTC_LOG(LS_INFO) << "not networks on initial login call, delaying";
    PostToMainThread(Here("doLogin"), nullptr, MSG_LOGIN, nullptr, kTransientRetryMs);
    return;
  }
  if (state() >= LOGGED_IN && !server_request_->IsCachedDirectoryEmpty()) server_request_->EmitDirectoryList();
  LoginErrorRecord error;
  error.type = NETWORK_ERROR;
  error.message = reason;
  OnLoginError(error);
}

void Kelvaron::OnDirectoryReceived(std::shared_ptr<Json::Value> directory) {
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kDirectoryCache] = directory ? *directory : Json::Value();
    store_->Save(false);
  }
  if (!directory) return;
  bool private_only;
  {
    rtc::CritScope lock(&store_->GetLock());
    private_only = SettingBool((*store_)[keys::kServerSettings], keys::server::kRestrictToPrivate, false);
  }
  if (private_only && directory->isArray()) {
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& server : *directory) {
      if (Text(server, "private") == "yes") kept.append(server);
    }
    *directory = kept;
  }
  // The rest on the main thread: the signal may come from a request thread.
  main_thread_->PostTask(
      [this, directory] {
        server_request_->SetCachedDirectory(directory);
        if (auto_connect_) auto_connect_->SetDirectory(directory);
        SendReport("report_directory", *directory, false);
      },
      Here("applyDirectoryCache"));
}

void Kelvaron::OnDirectoryList() {
  const KelvaronState now = state();
  if (should_auto_connect_ && now == AUTO_CONNECTING) {
    RTC_LOG(LS_INFO) << "doAutoConnect from OnDirectoryList";
    doAutoConnect(auto_connect_last_, true, false);
  }
  if (now == LOGGED_OUT || now == LOGGING_IN) {
    login_connect_timeout_step_ = 0;
    RTC_LOG(LS_INFO) << "setting to logged in state from OnDirectoryList";
    UpdateCurrentState(LOGGED_IN);
  }
}

void Kelvaron::OnLoginError(const LoginErrorRecord& error) {
  server_request_->ClearConnectionHandles(true);
  int type = error.type;
  last_login_error_ = static_cast<ErrorType>(type);
  const KelvaronState now = state();
  if (type == NETWORK_ERROR && now == LOGGING_IN) {
    RTC_LOG(LS_INFO) << "OnLoginError, NETWORK_ERROR";
    PostCaptiveCheckIfSingleNetwork();
  }
  if (type == SERVER_REGION) {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kRegionRestricted] = true;
    store_->Save(false);
    auto_account_armed_ = false;
  }
  if (type == CREDENTIAL_ERROR || type == SERVER_REGION || now == LOGGING_IN) {
    addDisconnectEvent("CREDENTIALS", false, std::string(), std::string());
  }
  if (type == SERVER_REGION) type = SERVER_ERROR;
  if (type == CREDENTIAL_ERROR) {
    bool own_auto_account;
    {
      rtc::CritScope lock(&store_->GetLock());
      const Json::Value& accounting = (*store_)[keys::kAccounting];
      own_auto_account = accounting.isObject() && accounting["isAutoAccount"].isBool() &&
                         accounting["isAutoAccount"].asBool() && Text(accounting, "email") == error.user;
    }
    if (own_auto_account) {
      // The device's account is checked again rather than left logged out.
      RTC_LOG(LS_INFO) << "credential error on auto account, rechecking auto";
      ClearMessages(nullptr, MSG_AUTO_ACCOUNT_RETRY);
      PostToMainThread(Here("OnLoginError"), nullptr, MSG_AUTO_ACCOUNT_RETRY, new ValueMessageData(true),
                       kAutoAccountRetryMs);
    }
  }
  if (error.hints.triggerLogout || now == LOGGING_IN) Logout(error.hints.clearSavedCredentials);
  if (error.hints.noRetry) should_auto_connect_ = false;
  // A refresh that fails while the tunnel is up schedules nothing: raising
  // the retry step then would only leave it raised for the reconnect after
  // a later drop, which runs at once only from the first step.
  const KelvaronState after = state();
  if (after != CONNECTED && after != OVERLIMIT) {
    login_connect_timeout_step_ =
        std::min(login_connect_timeout_step_ + (error.hints.extraRetryDelay ? 2 : 1), kLoginConnectTimeoutCount - 1);
    setupNextLoginConnect();
  }
  if (type == OK_NO_ERROR || !error.message.empty()) ReportLoginError(type, error.message);
}

int Kelvaron::setupNextLoginConnect() {
  if (login_retry_suppressed_) return -1;
  const int step = std::clamp(login_connect_timeout_step_, 0, kLoginConnectTimeoutCount - 1);
  int delay = kLoginConnectTimeouts[step];
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& cap = (*store_)[keys::kConnectionSettings][keys::connection::kMaximumConnectRetry];
    const int most = cap.isInt() ? cap.asInt() : 0;
    // Only a positive cap shortens the wait: a negative one would retry
    // at once, without end.
    if (most > 0 && most < delay) delay = most;
  }
  const KelvaronState now = state();
  if (now == LOGGED_OUT) {
    if (!HasLoginDetails()) return -1;
    ClearMessages(nullptr, MSG_LOGIN);
    PostToMainThread(Here("setupNextLoginConnect"), nullptr, MSG_LOGIN, nullptr, delay * 1000);
    RTC_LOG(LS_INFO) << "signalled for login attempt in " << delay << " seconds";
  } else if (now >= LOGGED_IN && now <= DISCONNECTING && should_auto_connect_) {
    ClearMessages(nullptr, MSG_AUTO_CONNECT);
    PostToMainThread(Here("setupNextLoginConnect"), nullptr, MSG_AUTO_CONNECT,
                     new StringMessageData(auto_connect_last_), delay * 1000);
    RTC_LOG(LS_INFO) << "signalled for autoconnect attempt in " << delay << " seconds";
  } else {
    return -1;
  }
  ReportCurrentState();
  return delay;
}

void Kelvaron::ReportLoginError(int type, const std::string& message) {
  Json::Value report(Json::objectValue);
  report["type"] = type;
  report["msg"] = message;
  SendReport("report_login_error", report, false);
}

void Kelvaron::ReportConnectError(int type, const std::string& message) {
  Json::Value report(Json::objectValue);
  report["type"] = type;
  report["msg"] = message;
  SendReport("report_connect_error", report, false);
}

bool Kelvaron::CheckNetworksForRequest(std::string* reason) {
  if (network_monitor_ && network_monitor_->CountActiveNetworks() > 0) return false;
  RTC_LOG(LS_WARNING) << "No active networks available for request";
  if (reason) *reason = "{{SERVERREQ.CONNECT.NONETWORKS}}";
  return true;
}

// ---------------------------------------------------------------------------
// Server choice

void Kelvaron::HandleServerAutoConnect(rtc::Message* msg) {
  auto* request = static_cast<StringMessageData*>(msg->pdata);
  if (!request) return;
  const std::string text = request->data();
  const bool from_api = SettingsLock::IsPostedFromApi(*msg);
  const int64_t now = rtc::TimeMillis();
  if (last_user_auto_connect_ != 0) {
    const int64_t diff = now - last_user_auto_connect_;
    RTC_LOG(LS_INFO) << "lastUserAutoConnect: " << last_user_auto_connect_ << ", now: " << now << ", diff: " << diff;
    if (diff < kUserConnectSpacingMs) {
      RTC_LOG(LS_INFO) << "User auto connect last called " << diff << "ms ago, waiting "
                       << (kUserConnectSpacingMs - diff) << "ms";
      msg->pdata = nullptr;
      PostToMainThread(msg->posted_from, nullptr, MSG_SERVER_AUTO_CONNECT, request,
                       static_cast<int>(kUserConnectSpacingMs - diff));
      return;
    }
  }
  last_user_auto_connect_ = now;
  if (text == "user" || text == "userpublic" || text == "userprivate" || text == "p2p" || text == "proxy") {
    PostToMainThread(Here("OnMessage"), nullptr, MSG_SET_SERVER_CONNECTBEST, new StringPairMessageData(text, ""), 0);
  } else if (!text.empty() && text[0] == '#') {
    PostToMainThread(Here("OnMessage"), nullptr, MSG_SET_SERVER_CONNECTBEST,
                     new StringPairMessageData("exact", text.substr(1)), 0);
  } else if (text != "startup" && text != "auto" && text != "last" && text != "ignorelast") {
    PostToMainThread(Here("OnMessage"), nullptr, MSG_SET_SERVER_CONNECTBEST,
                     new StringPairMessageData("country", text), 0);
    const KelvaronState state_now = state();
    if (!from_api && (state_now == CONNECTED || state_now == OVERLIMIT)) {
      const Json::Value server = server_request_->GetCurrentServer();
      const std::string current = Text(server, "country") + "|" + Text(server, "city") + "|" + Text(server, "num");
      if (text.size() <= current.size() && current.compare(0, text.size(), text) == 0) {
        RTC_LOG(LS_INFO) << "Already connected to " << current << ", not reconnecting";
        ReportConnectedServer();
        ReportCurrentState();
        return;
      }
    }
  }
  login_connect_timeout_step_ = 0;
  ClearMessages(nullptr, MSG_AUTO_CONNECT);
  msg->pdata = nullptr;
  PostToMainThread(Here("OnMessage"), nullptr, MSG_AUTO_CONNECT, request, 0);
}

void Kelvaron::HandleSetServerConnectBest(rtc::Message* msg) {
  auto* choice = static_cast<StringPairMessageData*>(msg->pdata);
  if (!choice) return;
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& server = (*store_)[keys::kServerSettings];
    server[keys::server::kConnectToBestMethod] = choice->first;
    server[keys::server::kConnectCountry] = choice->second;
    store_->Save(false);
  }
  ReportServerSettings();
}

void Kelvaron::HandleAutoConnect(rtc::Message* msg) {
  ClearMessages(nullptr, MSG_AUTO_CONNECT);
  auto* request = static_cast<StringMessageData*>(msg->pdata);
  std::string method = request ? request->data() : std::string();
  RTC_LOG(LS_INFO) << "Got auto connect request for server: " << method;
  if (method.empty()) return;
  const bool ignore_last = method == "ignorelast";
  if (ignore_last) method = "auto";
  if (method == "startup") {
    bool startup;
    {
      rtc::CritScope lock(&store_->GetLock());
      startup = SettingBool((*store_)[keys::kConnectionSettings], keys::connection::kStartupConnect, true);
    }
    if (!startup) {
      RTC_LOG(LS_INFO) << "connect at startup disabled, not connecting";
      ReportCurrentState();
      return;
    }
  }
  const KelvaronState now = state();
  if (now == LOGGED_OUT || now == LOGGING_IN) {
    auto_connect_last_ = method;
    should_auto_connect_ = true;
    ReportCurrentState();
    if (now == LOGGED_OUT) ReportConnectError(CREDENTIAL_ERROR, "{{SERVERREQ.NOCREDS}}");
    connect_attempt_.vpn.selection.selection_parameter = method;
    connect_attempt_.vpn.selection.step.Finish(CREDENTIAL_ERROR);
    SendAttemptReport();
    return;
  }
  RTC_LOG(LS_INFO) << "doAutoConnect from MSG_AUTO_CONNECT";
  last_user_auto_connect_ = rtc::TimeMillis();
  doAutoConnect(method, false, ignore_last);
}

void Kelvaron::doAutoConnect(std::string method, bool allow_while_auto_connecting, bool ignore_last) {
  const KelvaronState now = state();
  const int32_t step_at_start = login_connect_timeout_step_;
  const bool accepted = now == LOGGED_OUT || now == LOGGING_IN || now == LOGGED_IN || now == CONNECTED ||
                        (now == AUTO_CONNECTING && allow_while_auto_connecting);
  if (!accepted) {
    RTC_LOG(LS_INFO) << "auto connect called while state was " << StateName(now) << ", ignoring";
    ReportConnectedServer();
    ReportCurrentState();
    return;
  }
  connect_attempt_.Reset();
  auto back_to_logged_in = [this](const char* text) {
    if (state() == AUTO_CONNECTING) {
      if (text) RTC_LOG(LS_INFO) << text;
      UpdateCurrentState(LOGGED_IN);
    } else {
      ReportCurrentState();
    }
  };
  if (!auto_connect_) {
    RTC_LOG(LS_WARNING) << "autoconnect not initialized";
    ReportCurrentState();
    SendRefusalReport(INVALID_ARGUMENT);
    return;
  }
  if (method.empty()) {
    RTC_LOG(LS_WARNING) << "no server provided";
    ReportCurrentState();
    SendRefusalReport(INVALID_ARGUMENT);
    return;
  }
  {
    rtc::CritScope lock(&store_->GetLock());
    if (!(*store_)[keys::kAllowConnect].asBool()) {
      RTC_LOG(LS_WARNING) << "not allowing connections yet";
      ReportCurrentState();
      SendRefusalReport(INVALID_ARGUMENT);
      return;
    }
  }
  if (GetDeviceUuid().empty()) {
    RTC_LOG(LS_WARNING) << "waiting on uuid";
    should_auto_connect_ = true;
    auto_connect_last_ = method;
    ReportCurrentState();
    return;
  }
  Json::Value server_settings;
  bool startup_connect;
  {
    rtc::CritScope lock(&store_->GetLock());
    server_settings = (*store_)[keys::kServerSettings];
    startup_connect = SettingBool((*store_)[keys::kConnectionSettings], keys::connection::kStartupConnect, true);
  }
  if (method == "startup") {
    if (!startup_connect) {
      RTC_LOG(LS_INFO) << "startup connect with CONNECTION_STARTUP_CONNECT set to false, ignoring";
      should_auto_connect_ = false;
      back_to_logged_in("setting to logged in state from doAutoConnect:serverName startup");
      return;
    }
    method = "auto";
  }
  if (method == "auto" && now == CONNECTED) {
    RTC_LOG(LS_INFO) << "doAutoConnect called with '" << method << "' server while connected. ignoring";
    ReportConnectedServer();
    ReportCurrentState();
    return;
  }
  if (!local_only_) {
    bool data_left;
    bool proxy_allowed;
    {
      rtc::CritScope lock(&store_->GetLock());
      const Json::Value accounting = (*store_)[keys::kAccounting];
      const Json::Value& avail = accounting.isObject() ? accounting["bytesAvail"] : Json::Value::nullSingleton();
      data_left = avail.isIntegral() && avail.asInt64() != 0;
      proxy_allowed = SettingBool((*store_)[keys::kPellmoreSettings], keys::pellmore::kAllowed, false);
    }
    if (!data_left && proxy_allowed) method = "proxy";
  }
  auto_connect_last_ = method;
  connect_attempt_.vpn.selection.selection_parameter = method;
  RTC_LOG(LS_INFO) << "doAutoConnect(" << method << ")";
  if (now == CONNECTED) {
    RTC_LOG(LS_INFO) << "calling disconnect with saved autoConnectLast of " << auto_connect_last_
                     << " while in state " << StateName(now);
    candidate_servers_.clear();
    addDisconnectEvent("USERINITIATED", false, std::string(), std::string());
    PostToMainThread(Here("doAutoConnect"), nullptr, MSG_DISCONNECT, nullptr, 0);
    return;
  }

  bool exact = false;
  if (method == "auto") {
    method = Text(server_settings, keys::server::kConnectToBestMethod);
    RTC_LOG(LS_INFO) << "Using connect method from settings: " << method;
  }
  exact = method == "exact";
  if (method == "country" || method == "exact") {
    method = Text(server_settings, keys::server::kConnectCountry);
    RTC_LOG(LS_INFO) << "Using server country from settings: " << method;
  }
  if (method == "last") {
    const Json::Value& last = server_settings[keys::server::kLastServer];
    if (!last.isObject()) {
      method = local_only_ ? "proxy" : "user";
    } else {
      method = Text(last, "country") == "proxy" ? "proxy" : Text(last, "country") + "|" + Text(last, "city");
      RTC_LOG(LS_INFO) << "Connecting with last server " << method << " from settings "
                       << rtc::JsonToCompactString(last);
    }
  }
  if (!method.empty() && method[0] == '#') {
    method = method.substr(1);
    exact = true;
  }
  // A local-only session has no account with the service: only the local
  // proxy can carry it.
  if (local_only_ && method != "proxy") {
    RTC_LOG(LS_ERROR) << "local only account trying to connect to non-local-proxy";
    ReportConnectError(ACCOUNT_ERROR, "{{SERVERREQ.LOCALONLYCONNECT}}");
    back_to_logged_in(nullptr);
    SendRefusalReport(ACCOUNT_ERROR);
    return;
  }
  if (method == "proxy") {
    bool allowed = local_only_;
    if (!allowed) {
      rtc::CritScope lock(&store_->GetLock());
      allowed = SettingBool((*store_)[keys::kPellmoreSettings], keys::pellmore::kAllowed, false);
    }
    if (!allowed) {
      RTC_LOG(LS_ERROR) << "proxy mode not allowed on account";
      ReportConnectError(ACCOUNT_ERROR, "{{SERVERREQ.PELLMORENOTALLOWED}}");
      back_to_logged_in(nullptr);
      SendRefusalReport(ACCOUNT_ERROR);
      return;
    }
    ConnectInProxyMode();
    return;
  }
  std::string reason;
  if (CheckNetworksForRequest(&reason)) {
    ReportConnectError(NETWORK_ERROR, reason);
    back_to_logged_in("setting to logged in state from doAutoConnect:NumberAvailableNeverNetworks");
    SendRefusalReport(NETWORK_ERROR);
    return;
  }
  if (server_request_->IsCachedDirectoryEmpty()) {
    if (now == LOGGED_IN && step_at_start == 0) {
      RTC_LOG(LS_WARNING) << "Directory cache was empty in autoconnect, trying to pull a new directory list";
      UpdateCurrentState(AUTO_CONNECTING);
      RTC_LOG(LS_INFO) << "doing RequestDirectoryList from doAutoConnect";
      doLogin(true);
      should_auto_connect_ = true;
      candidate_servers_.clear();
      return;
    }
    RTC_LOG(LS_WARNING) << "Directory cache was empty in autoconnect, but state was " << StateName(now)
                        << ", not doing autoconnect";
    if (nag_message_.empty()) ReportConnectError(NETWORK_ERROR, "{{SERVERREQ.DIRECTORY.NOSERVERS}}");
    back_to_logged_in("setting to logged in state from doAutoConnect:IsCachedDirectoryEmpty");
    SendRefusalReport(nag_message_.empty() ? NETWORK_ERROR : ACCOUNT_ERROR);
    return;
  }
  UpdateCurrentState(AUTO_CONNECTING);
  if (auto proxy = proxyproto::ProxyController::getInstance(false)) proxy->setProxyOnly(false);
  ClearMessages(nullptr, MSG_AUTO_CONNECT_TIMEOUT);
  PostToMainThread(Here("doAutoConnect"), nullptr, MSG_AUTO_CONNECT_TIMEOUT, nullptr, kAutoConnectTimeoutMs);
  connect_attempt_.vpn.selection.step.state = ConnectAttemptStep::PENDING;
  const std::string excluded = ignore_last ? server_request_->GetCurrentServerId() : std::string();
  auto_connect_->Run(method, exact, false, excluded);
}

void Kelvaron::OnAutoConnectSuccess(std::vector<Json::Value> servers) {
  if (state() < LOGGED_IN) return;
  candidate_servers_ = std::move(servers);
  RTC_LOG(LS_INFO) << "have " << candidate_servers_.size() << " ranked servers";
  if (candidate_servers_.empty()) return;
  ApplyServerMetrics(connect_attempt_.vpn.selection, candidate_servers_.front());
  connect_attempt_.vpn.selection.step.Finish(OK_NO_ERROR);
  PostToMainThread(Here("OnAutoConnectSuccess"), nullptr, MSG_CONNECT_REQUEST,
                   new JsonMessageData(candidate_servers_.front()), 0);
}

void Kelvaron::OnAutoConnectFailure(int32_t type, const std::string& message) {
  if (state() < LOGGED_IN) return;
  connect_attempt_.vpn.selection.step.Finish(static_cast<uint32_t>(type));
  connect_attempt_.vpn.allocation = ServerAllocationStep();
  connect_attempt_.vpn.allocation.step.Reset();
  SendAttemptReport();
  if (state() == AUTO_CONNECTING) {
    const bool saved = should_auto_connect_;
    should_auto_connect_ = false;
    RTC_LOG(LS_INFO) << "setting to logged in state from OnAutoConnectFailure";
    UpdateCurrentState(LOGGED_IN);
    should_auto_connect_ = saved;
    login_connect_timeout_step_ = std::min(login_connect_timeout_step_ + 1, kLoginConnectTimeoutCount - 1);
    setupNextLoginConnect();
    if (type != OK_NO_ERROR) ReportConnectError(type, message);
  }
}

bool Kelvaron::checkAutoConnectFallback() {
  if (candidate_servers_.empty()) return false;
  RTC_LOG(LS_INFO) << "moving on to next server";
  ++connect_attempt_.vpn.selection.failover_counter;
  UpdateCurrentState(AUTO_CONNECTING);
  PostToMainThread(Here("checkAutoConnectFallback"), nullptr, MSG_CONNECT_REQUEST,
                   new JsonMessageData(candidate_servers_.front()), 0);
  return true;
}

// ---------------------------------------------------------------------------
// Connecting

void Kelvaron::HandleConnectRequest(rtc::Message* msg) {
  auto* request = static_cast<JsonMessageData*>(msg->pdata);
  const Json::Value server = request ? request->json : Json::Value();
  ServerAllocationStep& allocation = connect_attempt_.vpn.allocation;
  allocation = ServerAllocationStep();
  allocation.step.Reset();
  allocation.step.state = ConnectAttemptStep::PENDING;
  RTC_LOG(LS_INFO) << "Got connect request for server: " << Text(server, "longName");
  const KelvaronState now = state();
  if (now != LOGGED_IN && now != AUTO_CONNECTING) {
    RTC_LOG(LS_WARNING) << "Ignoring connect request because current state is " << StateName(now);
    allocation.step.Finish(INVALID_ARGUMENT);
    SendAttemptReport();
    return;
  }
  if (!network_monitor_ || network_monitor_->CountActiveNetworks() == 0) {
    RTC_LOG(LS_ERROR) << "No available networks, ignoring connect request";
    UpdateCurrentState(LOGGED_IN);
    ReportConnectError(NETWORK_ERROR, "{{SERVERREQ.CONNECT.TIMEOUT}}");
    allocation.step.Finish(NETWORK_ERROR);
    SendAttemptReport();
    return;
  }
  should_auto_connect_ = true;
  UpdateCurrentState(CONNECTING);
  ClearMessages(nullptr, MSG_SESSION_START_TIMEOUT);
  PostToMainThread(Here("OnMessage"), nullptr, MSG_SESSION_START_TIMEOUT, nullptr, kSessionStartTimeoutMs);
  channel_->SetServerInfo(server);
  last_user_auto_connect_ = rtc::TimeMillis();
  allocating_server_ = server;
  server_request_->AllocateServer(server);
  // An allocation that failed before it was even sent has been reported by
  // the error handling already; this report closes the request itself.
  if (connect_attempt_.vpn.allocation.step.IsFinished()) SendAttemptReport();
}

void Kelvaron::OnAllocationStarted() {
  if (state() == CONNECTING) ReportConnectedServer();
}

// An answer names the server it was asked for. One for another server
// belongs to a request the session abandoned (a disconnect, then a connect
// elsewhere): it is dropped, and the current server is asked again, since
// the client refuses a new request while an old one runs.
bool Kelvaron::IsStaleAllocationAnswer(const std::string& server_id) {
  const std::string wanted = Text(allocating_server_, "id");
  if (server_id.empty() || wanted.empty() || server_id == wanted) return false;
  RTC_LOG(LS_INFO) << "Ignoring allocation answer for server " << server_id << ", connecting to " << wanted;
  server_request_->AllocateServer(allocating_server_);
  return true;
}

void Kelvaron::OnServerAllocated(const ServerAllocation& result) {
  const KelvaronState now = state();
  if (now != CONNECTING) {
    RTC_LOG(LS_INFO) << "Ignoring allocation result when state is not connecting: " << StateName(now);
    return;
  }
  if (IsStaleAllocationAnswer(result.server_id)) return;
  connect_attempt_.vpn.allocation.transfer_error = 0;
  connect_attempt_.vpn.allocation.http_status = 200;
  connect_attempt_.vpn.allocation.step.Finish(OK_NO_ERROR);
  RTC_LOG(LS_INFO) << "Server allocated";
  auto data = std::make_unique<ServerAllocationData>();
  data->udp4 = result.udp_v4;
  data->udp6 = result.udp_v6;
  data->tcp4 = result.tcp_v4;
  data->tcp6 = result.tcp_v6;
  data->https4 = result.websocket_v4;
  data->https6 = result.websocket_v6;
  data->token = result.token;

  tun_ipv4_ = kDefaultTunIpv4;
  tun_gateway_ipv4_ = kDefaultTunGateway;
  tun_netmask_ipv4_ = kDefaultTunMask;
  tun_ipv6_ = kDefaultTunIpv6;
  if (result.tunnel_ipv4.family() == AF_INET) {
    tun_ipv4_ = result.tunnel_ipv4.ToString();
    if (result.tunnel_ipv4_gateway.family() == AF_INET) tun_gateway_ipv4_ = result.tunnel_ipv4_gateway.ToString();
    if (result.tunnel_ipv4_mask.family() == AF_INET) tun_netmask_ipv4_ = result.tunnel_ipv4_mask.ToString();
  }
  if (result.tunnel_ipv6.family() == AF_INET6) tun_ipv6_ = result.tunnel_ipv6.ToString() + "/80";
  RTC_LOG(LS_INFO) << "tun ipv4 address " << tun_ipv4_ << ", gw " << tun_gateway_ipv4_ << ", mask "
                   << tun_netmask_ipv4_;
  RTC_LOG(LS_INFO) << "tun ipv6 address " << result.tunnel_ipv6.ToString();
  tun_manager_->SetIPv4Address(tun_ipv4_, tun_gateway_ipv4_, tun_netmask_ipv4_);
  tun_manager_->SetIPv6Address(tun_ipv6_);
  StartAppBlockerForServer();
  ReportConnectedServer();
  if (!data->udp4.empty() && sharing_) sharing_->SetTunnelAddress(data->udp4.front().ToString());
  PostToMainThread(Here("OnServerAllocated"), nullptr, MSG_SERVER_CONNECT, data.release(), 0);
}

void Kelvaron::OnServerAllocationError(const AllocationError& error) {
  last_login_error_ = static_cast<ErrorType>(error.code);
  const KelvaronState now = state();
  if (now != CONNECTING) {
    RTC_LOG(LS_INFO) << "Ignoring allocation error when state is not connecting: " << StateName(now);
    return;
  }
  if (IsStaleAllocationAnswer(Text(error.server.description, "id"))) return;
  ServerAllocationStep& allocation = connect_attempt_.vpn.allocation;
  if (error.has_fetch_result) allocation.transfer_error = error.fetch_result;
  if (error.has_http_status) allocation.http_status = error.http_status;
  allocation.step.Finish(static_cast<uint32_t>(error.code));
  RTC_LOG(LS_INFO) << "Error allocating server " << error.code << " " << error.message;
  if (error.code == NETWORK_ERROR) PostCaptiveCheckIfSingleNetwork();
  if (error.code == CREDENTIAL_ERROR) addDisconnectEvent("CREDENTIALS", false, std::string(), std::string());
  SendAttemptReport(&error.server);
  // The failed request's guard goes with it: left queued, it would fire in
  // the next attempt's selection and drop a server never tried.
  ClearMessages(nullptr, MSG_SESSION_START_TIMEOUT);
  if (error.hints.triggerLogout) Logout(error.hints.clearSavedCredentials);
  if (error.hints.noFallback) candidate_servers_.clear();
  if (error.hints.noRetry) {
    should_auto_connect_ = false;
    if (!error.message.empty()) ReportConnectError(error.code, error.message);
    // Nothing else ends this attempt: back to a settled state.
    if (state() == CONNECTING) UpdateCurrentState(LOGGED_IN);
    return;
  }
  if (state() == CONNECTING && !doConnectRetry(error.hints.extraRetryDelay ? 2 : 1) && !error.message.empty()) {
    ReportConnectError(error.code, error.message);
  }
}

void Kelvaron::ConnectToServer(const ServerAllocationData& data) {
  auto add = [this, &data](const std::vector<rtc::SocketAddress>& list, const char* protocol, const char* name) {
    for (const rtc::SocketAddress& address : list) {
      RTC_LOG(LS_INFO) << "Client connecting to server " << address.ToString() << ", protocol " << name;
      channel_->AddRemoteCandidateWithToken(address, protocol, data.token, 0, false, std::string());
    }
  };
  add(data.udp4, "udp", "UDP");
  add(data.tcp4, "tcp", "TCP");
  add(data.https4, "https", "HTTPS");
  if (!data.udp6.empty()) {
    add(data.udp6, "udp", "UDP");
    add(data.tcp6, "tcp", "TCP");
    add(data.https6, "https", "HTTPS");
  }
  // Tunnels hosts lent before this connect began.
  if (sharing_) {
    for (const networksharing::ShareTunnelInfo& tunnel : sharing_->GetActiveShareTunnels()) {
      channel_->AddRemoteCandidateWithToken(tunnel.tunnel_address, "udp", data.token, 0, true, tunnel.network_id);
    }
  }
  Json::Value dns;
  {
    rtc::CritScope lock(&store_->GetLock());
    dns = (*store_)[keys::kPrivacySettings][keys::privacy::kDnsAddresses];
  }
  ServerConnectionsStep& connections = connect_attempt_.vpn.connections;
  connections = ServerConnectionsStep();
  connections.step.Reset();
  if (dns.isArray() && !dns.empty() && dns[0].isString()) connections.first_dns_server_override = dns[0].asString();
  channel_->SetDnsServers(dns);
  channel_has_been_connected_ = false;
  channel_->Connect();
  ClearMessages(nullptr, MSG_SESSION_START_TIMEOUT);
  PostToMainThread(Here("ConnectToServer"), nullptr, MSG_SESSION_START_TIMEOUT, nullptr, kSessionStartTimeoutMs);
}

int Kelvaron::AttachTunIfNeeded() {
  if (tun_manager_->state() == 2) return 0;
  SetTunMtu(0);
  tun_adapter_problem_ = tun_manager_->AttachToTun();
  ReportTunError();
  return tun_adapter_problem_;
}

void Kelvaron::OnTransportChannelStateChange() {
  if (channel_->connected()) {
    RTC_LOG(LS_INFO) << "KelvaronTransportChannel connected";
    channel_has_been_connected_ = true;
    const KelvaronState now = state();
    // A reset's signal or a late one after the session ended has nothing to
    // bring up.
    if (now <= LOGGED_IN || now == DISCONNECTING) return;
    const int adapter_problem = AttachTunIfNeeded();
    if (!connect_attempt_.vpn.connections.step.IsFinished()) {
      connect_attempt_.vpn.connections.step.Finish(adapter_problem != 0 ? VPN_ADAPTER_ERROR : OK_NO_ERROR);
      SendAttemptReport();
    }
    if (adapter_problem != 0) {
      RTC_LOG(LS_WARNING) << "TUN adapter failed to open, disconnecting";
      ReportConnectError(VPN_ADAPTER_ERROR, "{{SYSTEMERROR.GENERIC.VPNERR}}");
      should_auto_connect_ = false;
      addDisconnectEvent("TUNUNAVAILABLE", false, std::string(), std::string());
      PostToMainThread(Here("OnTransportChannelStateChange"), nullptr, MSG_DISCONNECT, nullptr, 0);
      return;
    }
    if (now != CONNECTED) updateStateToConnected();
    return;
  }
  if (channel_->IsOverlimit()) {
    RTC_LOG(LS_INFO) << "Networks overlimit, keeping transport channel open";
    UpdateCurrentState(OVERLIMIT);
    return;
  }
  RTC_LOG(LS_INFO) << "State changed, giving some time to fully connect";
  const KelvaronState now = state();
  if (now > LOGGED_IN && now != DISCONNECTING) UpdateCurrentState(CONNECTING);
  ClearMessages(nullptr, MSG_SESSION_START_TIMEOUT);
  PostToMainThread(Here("OnTransportChannelStateChange"), nullptr, MSG_SESSION_START_TIMEOUT, nullptr,
                   kSessionStartTimeoutMs);
  RTC_LOG(LS_INFO) << "Waiting " << kSessionStartTimeoutMs << " for connection to establish";
}

void Kelvaron::OnDisconnectMessage(int type) {
  RTC_LOG(LS_WARNING) << "Received tunnel disconnect message with type " << type;
  if (type == KelvaronTransportChannel::kDisconnectTunnelTimeout) {
    addDisconnectEvent("TUNNELTIMEOUT", false, std::string(), std::string());
  } else if (type == KelvaronTransportChannel::kDisconnectDebug) {
    should_auto_connect_ = false;
    addDisconnectEvent("DEBUG", false, std::string(), std::string());
  }
  ClearMessages(nullptr, MSG_DISCONNECT);
  PostToMainThread(Here("OnDisconnectMessage"), nullptr, MSG_DISCONNECT, nullptr, 0);
}

void Kelvaron::updateStateToConnected() {
  UpdateCurrentState(CONNECTED);
  ClearMessages(nullptr, MSG_SESSION_START_TIMEOUT);
  RTC_LOG(LS_INFO) << "setting shouldAutoConnect to true in updateStateToConnected";
  should_auto_connect_ = true;
  login_connect_timeout_step_ = 0;
  server_request_->ClearConnectionHandles(false);
  ScheduleCaptiveCheck();
  if (sharing_) sharing_->Discover(false);
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kServerSettings][keys::server::kLastServer] = server_request_->GetCurrentServer();
    Json::Value& tracking = (*store_)[keys::kDisconnectTracking];
    tracking[keys::disconnect_tracking::kLastVersion] = GetFullVersion();
    tracking[keys::disconnect_tracking::kActiveSessionUuid] = channel_->GetSessionUuid();
    store_->Save(false);
  }
  ReportConnectedServer();
  if (packet_handler_) packet_handler_->OnTransportUnblocked(true);
  if (!local_only_) {
    main_thread_->PostTask([this] { server_request_->RequestDirectoryList(false); }, Here("updateStateToConnected"));
  }
}

void Kelvaron::HandleSessionStartTimeout() {
  if (channel_->connected()) return;
  RTC_LOG(LS_INFO) << "Reached MSG_SESSION_START_TIMEOUT, disconnecting";
  PostCaptiveCheckIfSingleNetwork();
  ReportConnectError(NETWORK_ERROR, "{{SERVERREQ.CONNECT.TIMEOUT}}");
  if (channel_has_been_connected_) {
    int64_t used_bytes = static_cast<int64_t>(channel_->GetTunnelTotalBytes());
    int64_t avail_bytes = 0;
    int64_t used_minutes = (WallSeconds() - session_start_time_) / 60;
    int64_t avail_minutes = 0;
    {
      rtc::CritScope lock(&store_->GetLock());
      const Json::Value& accounting = (*store_)[keys::kAccounting];
      if (accounting.isObject()) {
        if (accounting["bytesUsed"].isIntegral()) used_bytes += accounting["bytesUsed"].asInt64();
        if (accounting["bytesAvail"].isIntegral()) avail_bytes = accounting["bytesAvail"].asInt64();
        if (accounting["minutesUsed"].isIntegral()) used_minutes += accounting["minutesUsed"].asInt64();
        if (accounting["minutesAvail"].isIntegral()) avail_minutes = accounting["minutesAvail"].asInt64();
      }
    }
    std::string reason;
    if ((avail_bytes > 0 && used_bytes >= avail_bytes) || (avail_minutes > 0 && used_minutes > avail_minutes)) {
      reason = "OVERQUOTA";
    } else {
      reason = network_monitor_ && network_monitor_->CountActiveNetworks() > 0 ? "CONNECTIVITY" : "AIRPLANE";
    }
    addDisconnectEvent(reason, true, std::string(), std::string());
  } else {
    if (connection_tracking_enabled_) {
      VpnConnectConfig& attempt = connect_attempt_.vpn;
      if (attempt.allocation.step.IsFinished()) {
        attempt.connections.step.Finish(NETWORK_ERROR);
      } else {
        attempt.connections = ServerConnectionsStep();
        attempt.connections.step.Reset();
        attempt.allocation.step.Finish(NETWORK_ERROR);
      }
      SendAttemptReport();
    }
    addDisconnectEvent("STARTTIMEOUT", false, std::string(), std::string());
  }
  Disconnect(true);
  doConnectRetry(1);
}

void Kelvaron::ReportConnectedServer() {
  Json::Value server = server_request_->GetCurrentServer();
  if (!server.isObject()) server = Json::Value(Json::objectValue);
  server["dnsIP"] = GetTunnelDnsServers();
  SendReport("report_connected_server", server, false);
}

Json::Value Kelvaron::GetTunnelDnsServers() {
  Json::Value list(Json::arrayValue);
  const std::string v4 = tun_manager_->GetDnsServerV4();
  if (!v4.empty()) list.append(v4);
  const std::string v6 = tun_manager_->GetDnsServerV6();
  // Only an address the server gave says the tunnel carries IPv6.
  if (!v6.empty() && !tun_ipv6_.empty() && tun_ipv6_ != kDefaultTunIpv6) list.append(v6);
  return list;
}

ServerInfo Kelvaron::GetConnectedServer() { return channel_ ? channel_->GetServerInfo() : ServerInfo(); }

// ---------------------------------------------------------------------------
// Disconnecting

void Kelvaron::Disconnect(bool keep_state) {
  const KelvaronState now = state();
  RTC_LOG(LS_INFO) << "Kelvaron Disconnect, current_state = " << StateName(now);
  if (now <= LOGGED_IN) {
    RTC_LOG(LS_INFO) << "nothing to disconnect from";
    if (!keep_state) ReportCurrentState();
    return;
  }
  // Leaving the tunnel ends a captive-portal sign-in.
  PostToMainThread(Here("Disconnect"), nullptr, MSG_SET_CPLOGIN_ENABLE, nullptr, 0);
  // A delayed disconnect after a blocked application belongs to this
  // session, not to the next.
  ClearMessages(nullptr, MSG_TORRENT_DISCONNECT);
  Json::Value accounting;
  {
    rtc::CritScope lock(&store_->GetLock());
    accounting = (*store_)[keys::kAccounting];
  }
  if (!accounting.isNull() && accounting.isObject()) {
    rtc::CritScope lock(&store_->GetLock());
    const int64_t bytes = accounting["bytesUsed"].isInt64() ? accounting["bytesUsed"].asInt64() : 0;
    const int64_t minutes = accounting["minutesUsed"].isInt64() ? accounting["minutesUsed"].asInt64() : 0;
    const int64_t wall = WallSeconds();
    accounting["bytesUsed"] = Json::Int64(bytes + static_cast<int64_t>(channel_->GetTunnelTotalBytes()));
    accounting["minutesUsed"] = Json::Int64(minutes + (wall - session_start_time_) / 60);
    session_start_time_ = wall;
    (*store_)[keys::kAccounting] = accounting;
    RTC_LOG(LS_INFO) << "set accounting data in Disconnect to " << Text(accounting, "email");
    store_->Save(false);
  }
  UpdateCurrentState(DISCONNECTING);
  packetfiltering::AppBlocker::Get().Stop();
  channel_->SendDisconnectMessage(0);
  channel_->Reset();
  channel_has_been_connected_ = false;
  packet_handler_->ResetFlows();
  packet_handler_->ResetCounters();
  ClearMessages(nullptr, MSG_SESSION_START_TIMEOUT);
  tun_manager_->Close();
  channel_->SetSpeedTestingInterface("");
  if (!keep_state) {
    RTC_LOG(LS_INFO) << "setting to logged in state from Disconnect";
    UpdateCurrentState(LOGGED_IN);
  }
}

bool Kelvaron::doConnectRetry(int increment) {
  if (!candidate_servers_.empty()) candidate_servers_.erase(candidate_servers_.begin());
  if (login_retry_suppressed_) {
    RTC_LOG(LS_INFO) << "doConnectRetry: login request pending, do not continue with connect";
  } else {
    if (state() >= LOGGED_IN && checkAutoConnectFallback()) return true;
    login_connect_timeout_step_ = std::min(login_connect_timeout_step_ + increment, kLoginConnectTimeoutCount - 1);
    setupNextLoginConnect();
  }
  const KelvaronState now = state();
  if (now >= AUTO_CONNECTING) {
    RTC_LOG(LS_INFO) << "setting to logged in state from doConnectRetry";
    UpdateCurrentState(LOGGED_IN);
  } else if (now == LOGGING_IN) {
    RTC_LOG(LS_INFO) << "setting to logged out state from doConnectRetry";
    UpdateCurrentState(LOGGED_OUT);
  }
  return false;
}

void Kelvaron::disconnectWithoutReconnect(const std::string& reason, const std::string& extended_reason) {
  should_auto_connect_ = false;
  auto_connect_last_ = "auto";
  ClearMessages(nullptr, MSG_AUTO_CONNECT);
  // A connect request still waiting out the spacing of user requests is
  // older than this disconnect: carried out later, it would undo it.
  ClearMessages(nullptr, MSG_SERVER_AUTO_CONNECT);
  if (state() == AUTO_CONNECTING) {
    if (auto_connect_) auto_connect_->Cancel(false);
    ClearMessages(nullptr, MSG_AUTO_CONNECT_LAST);
    RTC_LOG(LS_INFO) << "setting to logged in state from doAutoConnect: disconnectWithoutReconnect";
    UpdateCurrentState(LOGGED_IN);
    return;
  }
  addDisconnectEvent(reason, false, std::string(), extended_reason);
  Disconnect(false);
}

void Kelvaron::addDisconnectEvent(const std::string& reason, bool force, const std::string& session_id,
                                  const std::string& extended_reason) {
  const KelvaronState now = state();
  if (!force && session_id.empty() && now != CONNECTING && now != CONNECTED && now != OVERLIMIT) return;
  Json::Value event(Json::objectValue);
  event["disconnectReason"] = reason;
  const std::string id = session_id.empty() ? channel_->GetSessionUuid() : session_id;
  event["sessionUUID"] = id;
  if (!extended_reason.empty()) event["extendedDisconnectReason"] = extended_reason;
  RTC_LOG(LS_INFO) << "recording disconnect event " << reason << " for session " << id;
  Json::Value events(Json::arrayValue);
  events.append(event);
  PostToMainThread(Here("addDisconnectEvent"), nullptr, MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS,
                   new JsonMessageData(events), 0);
}

void Kelvaron::HandleDisconnectEvents(rtc::Message* msg) {
  auto* events = static_cast<JsonMessageData*>(msg->pdata);
  if (!events || !events->json.isArray()) {
    // Only a list of events can be stored; anything else is dropped whole.
    RTC_LOG(LS_WARNING) << "disconnect events are not a list, ignoring them";
    return;
  }
  for (const Json::Value& event : events->json) {
    if (!event.isObject()) continue;
    database_->SetDisconnectReason(Text(event, "sessionUUID"), Text(event, "disconnectReason"),
                                   Text(event, "extendedDisconnectReason"));
  }
  if (!events->json.empty()) SendReport("report_disconnect_reason", events->json[events->json.size() - 1], false);
}


// ---------------------------------------------------------------------------
// Networks at start

void Kelvaron::OnNetworksChanged() {
  UpdateNetworkSharingNetworks();
  const int active = network_monitor_ ? network_monitor_->CountActiveNetworks() : 0;
  bool decide = false;
  if (active > 0 && !startup_networks_handled_) {
    startup_networks_handled_ = true;
    SetupRemoteConfig();
    server_request_->RequestFeatureFlags();
    if (saved_login_present_) {
      RTC_LOG(LS_INFO) << "Initiating auto login/connect on startup";
      decide = true;
    }
  } else if (login_delayed_for_networks_ && (state() == LOGGED_OUT || state() == LOGGING_IN)) {
    RTC_LOG(LS_INFO) << "retriggering login on network change";
    login_delayed_for_networks_ = false;
    decide = true;
  }
  bool decided_logged_in = false;
  if (decide) {
    const KelvaronState now = state();
    if (now == LOGGED_IN) {
      decided_logged_in = true;
      if (should_auto_connect_) {
        PostToMainThread(Here("OnNetworksChanged"), nullptr, MSG_AUTO_CONNECT,
                         new StringMessageData(auto_connect_last_), 0);
      }
    } else if (now == LOGGED_OUT) {
      initial_login_pending_ = true;
      PostToMainThread(Here("OnNetworksChanged"), nullptr, MSG_LOGIN, nullptr, 0);
    }
  }
  const KelvaronState now = state();
  if ((now == LOGGED_IN || now == LOGGED_OUT) && (decided_logged_in || last_login_error_ == NETWORK_ERROR)) {
    RTC_LOG(LS_INFO) << "OnNetworksChanged, attempt login / connect";
    login_connect_timeout_step_ = 0;
    setupNextLoginConnect();
  }
  // A fetch that found no network gets another chance with each change.
  if (initialized_ && !remote_config_fetched_) remote_config_->Fetch(false);
}

// The user's location for server choice, and what the service sees of each
// network's public address. A session that never talks to the service has
// no location: server choice by place goes on without one.
void Kelvaron::OnGeoipLocationRequest() {
  if (local_only_) {
    OnGeoipComplete(Json::Value());
    return;
  }
  // Posted: the location object raises its request with its lock held and
  // marks the request pending only afterwards.
  main_thread_->PostTask(
      [this] {
        Json::Value stats(Json::arrayValue);
        if (channel_) channel_->GetConnectionStats(&stats);
        server_request_->RequestGeoipLocation(stats);
      },
      Here("OnGeoipLocationRequest"));
}

void Kelvaron::OnGeoipComplete(const Json::Value& location) {
  RTC_LOG(LS_INFO) << "OnGeoipComplete";
  if (location_) location_->OnGeoipLocation(location, "geoip");
  if (auto_connect_) auto_connect_->OnGeoipCompleted();
}

// ---------------------------------------------------------------------------

bool Kelvaron::HandleConnectMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_LOGIN:
      HandleLogin(msg);
      return true;
    case MSG_USER_LOGIN:
      HandleUserLogin(msg);
      return true;
    case MSG_LOGOUT:
      HandleLogout(msg);
      return true;
    case MSG_SERVER_AUTO_CONNECT:
      HandleServerAutoConnect(msg);
      return true;
    case MSG_SET_SERVER_CONNECTBEST:
      HandleSetServerConnectBest(msg);
      return true;
    case MSG_AUTO_CONNECT:
      HandleAutoConnect(msg);
      return true;
    case MSG_AUTO_CONNECT_LAST:
      RTC_LOG(LS_INFO) << "doAutoConnect from MSG_AUTO_CONNECT_LAST";
      doAutoConnect(auto_connect_last_, true, false);
      return true;
    case MSG_AUTO_CONNECT_SUCCESS: {
      auto* ranked = dynamic_cast<AutoConnectMessageData*>(msg->pdata);
      OnAutoConnectSuccess(ranked && ranked->servers ? std::move(*ranked->servers) : std::vector<Json::Value>());
      return true;
    }
    case MSG_AUTO_CONNECT_FAILURE: {
      auto* error = dynamic_cast<ErrorMessageData*>(msg->pdata);
      OnAutoConnectFailure(error ? error->type : OK_NO_ERROR, error ? error->key : std::string());
      return true;
    }
    case MSG_RUN_AUTO_CONNECT:
      if (auto* job = dynamic_cast<AutoConnectMessageData*>(msg->pdata); job && auto_connect_) {
        msg->pdata = nullptr;
        auto_connect_->RunServerTests(std::unique_ptr<AutoConnectMessageData>(job));
      }
      return true;
    case MSG_AUTO_CONNECT_TIMEOUT:
      if (state() == AUTO_CONNECTING) {
        RTC_LOG(LS_INFO) << "Short circuiting autoconnect from timeout";
        if (auto_connect_) auto_connect_->ShortCircuit();
      }
      return true;
    case MSG_CONNECT_REQUEST:
      HandleConnectRequest(msg);
      return true;
    case MSG_SERVER_CONNECT:
      if (auto* data = static_cast<ServerAllocationData*>(msg->pdata)) {
        if (!data->udp4.empty()) RTC_LOG(LS_INFO) << "Got a server connect message: " << data->udp4.front().ToString();
        ConnectToServer(*data);
      }
      return true;
    case MSG_SESSION_START_TIMEOUT:
      HandleSessionStartTimeout();
      return true;
    case MSG_REQUEST_USER_LOCATION:
      if (location_) location_->NotifyLocation(state() < CONNECTED);
      return true;
    case MSG_SET_FAKE_LOCATION:
      if (auto* location = dynamic_cast<JsonMessageData*>(msg->pdata); location && location_) {
        location_->SetOverrideLocation(location->json, "fake");
      }
      return true;
    case MSG_REQUEST_CONNECTED_SERVER:
      ReportConnectedServer();
      return true;
    case MSG_DISCONNECT:
      RTC_LOG(LS_INFO) << "Got a disconnect message";
      Disconnect(false);
      return true;
    case MSG_RECONNECT:
      RTC_LOG(LS_INFO) << "Got reconnect message";
      addDisconnectEvent("SETTINGCHANGERECONNECT", false, std::string(), std::string());
      Disconnect(false);
      return true;
    case MSG_SERVER_DISCONNECT: {
      RTC_LOG(LS_INFO) << "Got a disconnect message from user";
      user_requested_disconnect_ = true;
      auto* extended = static_cast<StringMessageData*>(msg->pdata);
      disconnectWithoutReconnect("USERINITIATED", extended ? extended->data() : std::string());
      return true;
    }
    case MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS:
      HandleDisconnectEvents(msg);
      return true;
    case MSG_CLEAR_CONNECTION_HANDLES:
      server_request_->ClearConnectionHandles(false);
      return true;
    default:
      return false;
  }
}

}  // namespace kelvaron
