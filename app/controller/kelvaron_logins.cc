// Account requests of the local API, the logins without a typed password
// (the device's automatic account, local only, activation codes), the
// choice of directory and the product's URL-scheme links.

#include <cctype>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/serviceapi/serverrequest.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "base/statskeynames.h"
#include "base/stringmessagedata.h"
#include "base/systemdata.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// A request that arrives in a transient state waits this long per try.
constexpr int kTransientRetryMs = 500;
constexpr char kLinkVersionPath[] = "/V2.0/";

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

bool IsStableState(KelvaronState state) {
  return state == LOGGED_OUT || state == LOGGED_IN || state == CONNECTED || state == OVERLIMIT;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space, "%XY" the byte XY; a "%" without two hexadecimal digits
// is "?".
std::string DecodeQueryValue(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        decoded += '?';
      }
    } else {
      decoded += c;
    }
  }
  return decoded;
}

// A link's parts; |valid| false when the text is no link of ours.
struct SchemeLink {
  bool valid = false;
  std::string host;
  std::string path;
  std::string query;
};

SchemeLink ParseSchemeLink(const std::string& url) {
  SchemeLink link;
  const size_t separator = url.find("://");
  if (separator == std::string::npos || separator == 0) return link;
  for (size_t i = 0; i < separator; ++i)
    if (!std::isalpha(static_cast<unsigned char>(url[i]))) return link;
  const size_t host_start = separator + 3;
  const size_t slash = url.find('/', host_start);
  std::string authority = url.substr(host_start, slash == std::string::npos ? std::string::npos : slash - host_start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (const size_t colon = authority.find(':'); colon != std::string::npos) authority = authority.substr(0, colon);
  link.host = authority;
  if (slash != std::string::npos) {
    const std::string rest = url.substr(slash);
    const size_t question = rest.find('?');
    link.path = rest.substr(0, question);
    if (question != std::string::npos) link.query = rest.substr(question);
  }
  link.valid = !link.host.empty();
  return link;
}

// The first "name=" anywhere after the "?", decoded up to the next "&".
bool QueryParameter(const std::string& query, const std::string& name, std::string* value) {
  if (query.empty()) return false;
  const size_t found = query.find(name + "=", 1);
  if (found == std::string::npos) return false;
  const size_t start = found + name.size() + 1;
  const size_t end = query.find('&', start);
  *value = DecodeQueryValue(query.substr(start, end == std::string::npos ? std::string::npos : end - start));
  return true;
}

}  // namespace

bool Kelvaron::HandleLoginMessage(rtc::Message* msg) {
  const bool from_api = SettingsLock::IsPostedFromApi(*msg);
  switch (msg->message_id) {
    case MSG_REQUEST_DIRECTORY: {
      if (state() < LOGGED_IN) {
        if (api_) api_->ReportDirectory(nullptr);
        return true;
      }
      auto* ignore_cache = static_cast<ValueMessageData*>(msg->pdata);
      RTC_LOG(LS_INFO) << "doing RequestDirectoryList from MSG_REQUEST_DIRECTORY";
      doLogin(ignore_cache && ignore_cache->bool_value());
      return true;
    }
    case MSG_REQUEST_LOGIN_PARAMS:
      ReportLoginParams();
      return true;
    case MSG_ACCOUNT_CREATE:
    case MSG_ACCOUNT_CHECK:
    case MSG_ACCOUNT_LINK:
      HandleAccountRequest(msg);
      return true;
    case MSG_UPDATE_OAUTH:
      HandleUpdateOauth(msg);
      return true;
    case MSG_LOGIN_AUTO:
      HandleLoginAuto(msg);
      return true;
    case MSG_USER_LOGIN_AUTO:
      if (!auto_account_armed_) return true;
      if (from_api) HandleAllowConnect();
      login_connect_timeout_step_ = 0;
      RTC_LOG(LS_WARNING) << "Autoaccount login initiated by user";
      PostToMainThread(Here("OnMessage"), nullptr, MSG_LOGIN_AUTO, msg->pdata, 0);
      msg->pdata = nullptr;
      return true;
    case MSG_AUTO_ACCOUNT_RETRY: {
      auto* force = static_cast<ValueMessageData*>(msg->pdata);
      TryAutoAccount(force && force->bool_value(), false);
      return true;
    }
    case MSG_ALLOW_AUTO_ACCOUNT:
      HandleAllowAutoAccount(msg);
      return true;
    case MSG_LOGIN_LOCAL_ONLY:
      HandleLoginLocalOnly(msg);
      return true;
    case MSG_USER_LOGIN_LOCAL_ONLY:
      if (from_api) HandleAllowConnect();
      login_connect_timeout_step_ = 0;
      RTC_LOG(LS_WARNING) << "Local only login initiated by user";
      PostToMainThread(Here("OnMessage"), nullptr, MSG_LOGIN_LOCAL_ONLY, nullptr, 0);
      return true;
    case MSG_REQUEST_ACTIVATION_CODE:
      HandleRequestActivationCode(msg);
      return true;
    case MSG_SET_DIRECTORY_DOMAIN:
    case MSG_SET_DIRECTORY_GATEWAY_URI: {
      auto* choice = static_cast<StringBoolMessageData*>(msg->pdata);
      if (!choice) return true;
      if (msg->message_id == MSG_SET_DIRECTORY_DOMAIN)
        SetDirectoryDomain(choice->text, choice->value);
      else
        SetDirectoryGatewayUri(choice->text, choice->value);
      return true;
    }
    case MSG_REQUEST_DIRECTORY_URL:
      ReportDirectorySettings();
      return true;
    case MSG_HANDLE_URL_SCHEME:
      HandleUrlScheme(msg);
      return true;
    default:
      return false;
  }
}

void Kelvaron::ConnectLoginSignals() {
  server_request_->SignalAccountCheckResult.connect(this, &Kelvaron::OnAccountCheckResult);
  server_request_->SignalAccountCreateResult.connect(this, &Kelvaron::OnAccountCreateResult);
  server_request_->SignalActivationCode.connect(this, &Kelvaron::OnActivationCodeResult);
}

// ---------------------------------------------------------------------------
// Account requests

void Kelvaron::HandleAccountRequest(rtc::Message* msg) {
  auto* request = static_cast<AccountRequestMessageData*>(msg->pdata);
  if (!request) return;
  std::string reason;
  if (CheckNetworksForRequest(&reason)) {
    // The clients wait for the create report whichever request it was.
    OnAccountCreateResult(NETWORK_ERROR, reason, std::string());
    return;
  }
  switch (msg->message_id) {
    case MSG_ACCOUNT_CREATE:
      server_request_->AccountCreate(request->first, request->second, 0);
      break;
    case MSG_ACCOUNT_CHECK:
      server_request_->AccountCheck(request->first, 0);
      break;
    default:
      server_request_->AccountLink(request->first, request->second, request->create ? 1 : 0);
      break;
  }
}

void Kelvaron::OnAccountCheckResult(int type, const std::string& message, const std::string& action) {
  if (api_) api_->ReportAccountCheckResult(type, message, action);
  if (type != OK_NO_ERROR && state() == LOGGING_IN) UpdateCurrentState(LOGGED_OUT);
}

void Kelvaron::OnAccountCreateResult(int type, const std::string& message, const std::string& action) {
  if (api_) api_->ReportAccountCreateResult(type, message, action);
  if (type != OK_NO_ERROR && state() == LOGGING_IN) UpdateCurrentState(LOGGED_OUT);
}

void Kelvaron::HandleUpdateOauth(rtc::Message* msg) {
  auto* login = static_cast<LoginMessageData*>(msg->pdata);
  if (!login) return;
  if (state() >= LOGGED_IN && server_request_->HasToken()) {
    // The request carries only the login token: the stored refresh token
    // stays, or the session could not renew itself later.
    const std::string refresh = login->user.empty() ? GetValue(GetOauthRefreshTokenKey()) : login->user;
    StoreOauthTokens(login->password, refresh);
    ReportCurrentState();
    return;
  }
  msg->pdata = nullptr;
  PostToMainThread(Here("OnMessage"), nullptr, MSG_LOGIN, login, 0);
}

// ---------------------------------------------------------------------------
// The automatic account

bool Kelvaron::IsAutoAccountAllowed() {
  if (IsVirtualMachine()) return false;
  SettingsStore* store = SettingsStore::GetInstance();
  rtc::CritScope lock(store->lock());
  const Json::Value& flags = store->document()[keys::kFeatureFlags];
  if (!flags.isObject() || !flags.isMember("disableAutoaccount")) return true;
  const Json::Value& disabled = flags["disableAutoaccount"];
  return !(disabled.isBool() ? disabled.asBool() : disabled.isNumeric() && disabled.asDouble() != 0);
}

void Kelvaron::TryAutoAccount(bool force, bool report_unavailable) {
  if (!auto_account_armed_) return;
  // A queued login decides for itself.
  if (main_thread_->HasPendingMessage(this, MSG_LOGIN) || main_thread_->HasPendingMessage(this, MSG_LOGIN_AUTO))
    return;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& flags = (*store_)[keys::kFeatureFlags];
    // The service's flags may switch the account off: wait for them.
    if (flags.isNull() || ((flags.isObject() || flags.isArray()) && flags.empty())) return;
  }
  if (!IsAutoAccountAllowed()) {
    if (report_unavailable) ReportLoginError(ACCOUNT_ERROR, "{{SERVERREQ.AUTOACCOUNTNOTAVAILABLE}}");
    return;
  }
  if (state() != LOGGED_OUT) return;
  if (!force && HasLoginDetails()) return;
  const std::string uuid = GetDeviceUuid();
  if (uuid.empty()) {
    RTC_LOG(LS_INFO) << "waiting for ID before doing autoaccount";
    return;
  }
  event_logger_.SetCommonField(kStatsKeys.user, ServerRequest::BuildAutoAccountName(uuid));
  UpdateCurrentState(LOGGING_IN);
  server_request_->AccountCheck(uuid, 1);
}

void Kelvaron::HandleAllowAutoAccount(rtc::Message* msg) {
  auto* check = static_cast<ValueMessageData*>(msg->pdata);
  bool restricted;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& value = (*store_)[keys::kRegionRestricted];
    restricted = value.isBool() && value.asBool();
  }
  if (restricted) {
    RTC_LOG(LS_INFO) << "Not allowing auto account creation";
    auto_account_armed_ = false;
    return;
  }
  RTC_LOG(LS_INFO) << "allowing auto account creation";
  auto_account_armed_ = true;
  if (check && check->bool_value()) TryAutoAccount(false, false);
}

void Kelvaron::HandleLoginAuto(rtc::Message* msg) {
  if (!auto_account_armed_) return;
  if (SettingsLock::IsPostedFromApi(*msg)) HandleAllowConnect();
  const KelvaronState now = state();
  if (now >= LOGGED_IN) {
    bool is_auto;
    {
      rtc::CritScope lock(&store_->GetLock());
      const Json::Value& accounting = (*store_)[keys::kAccounting];
      is_auto = accounting.isObject() && accounting["isAutoAccount"].isBool() && accounting["isAutoAccount"].asBool();
    }
    if (is_auto) {
      ReportCurrentState();
      RefreshAccountReports(true, false);
      return;
    }
  } else if (now == LOGGING_IN) {
    return;
  }
  {
    rtc::CritScope lock(&store_->GetLock());
    WriteSecret(keys::secure_storage::kUsername, std::string());
    store_->Save(true);
  }
  ClearMessages(nullptr, MSG_LOGIN);
  PostToMainThread(Here("OnMessage"), nullptr, MSG_USER_LOGIN, msg->pdata, 0);
  msg->pdata = nullptr;
}

// ---------------------------------------------------------------------------
// Local only and activation codes

void Kelvaron::LogoutBeforeLogin(const std::string& what, bool event_flag, bool clear_credentials) {
  const KelvaronState now = state();
  if (now == CONNECTED || now == OVERLIMIT || now == AUTO_CONNECTING) {
    RTC_LOG(LS_WARNING) << "Disconnecting before " << what;
    addDisconnectEvent("USERINITIATED", event_flag, std::string(), std::string());
    server_request_->RunDeferredReports(clear_credentials);
    // The logout must not start a connect of its own.
    const bool saved = should_auto_connect_;
    should_auto_connect_ = false;
    Logout(clear_credentials);
    should_auto_connect_ = saved;
  } else if (now == LOGGED_IN) {
    RTC_LOG(LS_WARNING) << "Logging out before " << what;
    server_request_->RunDeferredReports(clear_credentials);
    addDisconnectEvent("USERINITIATED", false, std::string(), std::string());
    Logout(clear_credentials);
  }
}

void Kelvaron::HandleLoginLocalOnly(rtc::Message* msg) {
  if (SettingsLock::IsPostedFromApi(*msg)) HandleAllowConnect();
  ClearMessages(nullptr, MSG_LOGIN_LOCAL_ONLY);
  ClearMessages(nullptr, MSG_LOGIN);
  const KelvaronState now = state();
  if (now == LOGGED_OUT) {
    login_retry_suppressed_ = false;
    login_delayed_for_networks_ = false;
    local_only_ = true;
    server_request_->SetEmail(kLocalOnlyAccountName);
    event_logger_.SetCommonField(kStatsKeys.user, kLocalOnlyAccountName);
    UpdateRemoteConfigEnabled();
    UpdateCurrentState(LOGGED_IN);
    ReportCurrentState();
    ClearStoredCredentials();
    // The next start recognises the local-only session by this name.
    rtc::CritScope lock(&store_->GetLock());
    WriteSecret(keys::secure_storage::kUsername, kLocalOnlyAccountName);
    store_->Save(true);
    return;
  }
  if (now >= LOGGED_IN && local_only_) {
    ReportCurrentState();
    return;
  }
  if (now != LOGGING_IN) {
    login_retry_suppressed_ = false;
    LogoutBeforeLogin("logging in to local only", false, true);
  }
  login_retry_suppressed_ = true;
  PostToMainThread(Here("OnMessage"), nullptr, MSG_LOGIN_LOCAL_ONLY, nullptr, kTransientRetryMs);
}

void Kelvaron::HandleRequestActivationCode(rtc::Message* msg) {
  const std::string uuid = GetDeviceUuid();
  if (uuid.empty()) {
    RTC_LOG(LS_INFO) << "waiting for ID before doing activation code request";
    ActivationCodeResult result;
    result.error_code = NETWORK_ERROR;
    result.error_text = "{{SERVERREQ.ACTIVATION_CODE.ERROR}}";
    OnActivationCodeResult(result);
    return;
  }
  ClearMessages(nullptr, MSG_REQUEST_ACTIVATION_CODE);
  const KelvaronState now = state();
  if (now == LOGGED_OUT || now == LOGGING_IN || GetValue(GetOauthTokenKey()).empty()) {
    server_request_->RequestActivationCode(uuid);
    return;
  }
  // A code logs in with tokens of its own: the current token session ends
  // first.
  RTC_LOG(LS_INFO) << "logging out before doing activation code request for oauth account";
  LogoutBeforeLogin("doing activation code request for oauth account", true, true);
  PostToMainThread(Here("OnMessage"), nullptr, MSG_REQUEST_ACTIVATION_CODE, nullptr, kTransientRetryMs);
}

void Kelvaron::OnActivationCodeResult(const ActivationCodeResult& result) {
  if (api_) api_->ReportActivationCode(result.error_code, result.error_text, result.code, result.url);
}

// ---------------------------------------------------------------------------
// Directory choice and links

bool Kelvaron::SetDirectoryDomain(const std::string& domain, bool relogin) {
  // A full address where a host name belongs is refused.
  return ChooseDirectory(true, domain, domain.find("://") == std::string::npos, relogin);
}

bool Kelvaron::SetDirectoryGatewayUri(const std::string& uri, bool relogin) {
  return ChooseDirectory(false, uri, true, relogin);
}

bool Kelvaron::ChooseDirectory(bool domain, const std::string& value, bool acceptable, bool relogin) {
  bool changed = false;
  {
    rtc::CritScope lock(&state_lock_);
    std::string& chosen = domain ? directory_domain_ : directory_gateway_uri_;
    if (acceptable && value != chosen) {
      // The two overrides exclude each other.
      chosen = value;
      (domain ? directory_gateway_uri_ : directory_domain_).clear();
      RTC_LOG(LS_INFO) << (domain ? "Setting directory override domain to " : "Setting directory gateway uri to ")
                       << value;
      changed = true;
    }
  }
  if (changed)
    updateDirectorySetting(relogin);
  else
    ReportCurrentState();
  ReportDirectorySettings();
  return changed;
}

void Kelvaron::updateDirectorySetting(bool relogin) {
  const std::string domain = GetDirectoryDomain();
  const std::string gateway = GetDirectoryGatewayUri();
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kDirectoryDomain] = domain;
    (*store_)[keys::kDirectoryGatewayUri] = gateway;
    // Everything learnt from the old directory is forgotten.
    (*store_)[keys::kDirectoryCache] = Json::Value();
    (*store_)[keys::kFeatureFlags] = Json::Value();
    (*store_)[keys::kRegionRestricted] = false;
    store_->Save(false);
  }
  ReportFeatureFlags();
  UpdateRemoteConfigEnabled();
  server_request_->ClearCachedDirectory();
  feature_flags_retry_step_ = 0;
  server_request_->RequestFeatureFlags();
  candidate_servers_.clear();
  if (relogin && state() >= LOGGED_IN) {
    RTC_LOG(LS_INFO) << "doing login from updateDirectorySetting";
    PostToMainThread(Here("updateDirectorySetting"), nullptr, MSG_LOGIN, nullptr, 0);
  }
  ClearMessages(nullptr, MSG_REQUEST_GEOIP_LOCATION);
  PostToMainThread(Here("updateDirectorySetting"), nullptr, MSG_REQUEST_GEOIP_LOCATION, nullptr, 0);
}

void Kelvaron::HandleUrlScheme(rtc::Message* msg) {
  auto* url = static_cast<StringMessageData*>(msg->pdata);
  if (!url) return;
  const KelvaronState now = state();
  if (!IsStableState(now)) {
    RTC_LOG(LS_INFO) << "deferring url scheme until in stable state, current state is " << StateName(now);
    msg->pdata = nullptr;
    PostToMainThread(Here("OnMessage"), nullptr, MSG_HANDLE_URL_SCHEME, url, kTransientRetryMs);
    return;
  }
  parseUrlScheme(url->data());
}

void Kelvaron::parseUrlScheme(const std::string& url) {
  RTC_LOG(LS_INFO) << "URL Scheme parsing url";
  const SchemeLink link = ParseSchemeLink(url);
  if (!link.valid || link.path.rfind(kLinkVersionPath, 0) != 0) return;
  const std::string action = link.path.substr(sizeof(kLinkVersionPath) - 1);
  std::string value;
  if (action == "activationCheck") {
    const std::string uuid = GetDeviceUuid();
    if (QueryParameter(link.query, "activationCode", &value) && !uuid.empty())
      server_request_->RequestActivationCodeCheck(uuid, value);
    return;
  }
  if (action != "login") return;

  bool credentials = false;
  std::string user, password, token;
  if (QueryParameter(link.query, "username", &user) && QueryParameter(link.query, "password", &password)) {
    RTC_LOG(LS_INFO) << "Parsed username " << user << " and password";
    credentials = true;
  }
  if (QueryParameter(link.query, "oauth", &token)) {
    RTC_LOG(LS_INFO) << "Parsed oauth token";
    credentials = true;
  }
  if (QueryParameter(link.query, "latest", &value)) {
    RTC_LOG(LS_INFO) << "Setting latest server: " << value << " from parsed url";
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_DEV_REQUEST_IMAGE,
                     new StringMessageData(value == "1" || value == "true" ? "latest" : "version"), 0);
  } else if (QueryParameter(link.query, "image", &value)) {
    RTC_LOG(LS_INFO) << "Setting request image: " << value << " from parsed url";
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_DEV_REQUEST_IMAGE, new StringMessageData(value), 0);
  }
  // A link with credentials logs in itself, against the new directory.
  if (QueryParameter(link.query, "directoryDomain", &value)) {
    RTC_LOG(LS_INFO) << "Setting directory domain " << value << " from parsed url";
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_LOGOUT, new ValueMessageData(true), 0);
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_SET_DIRECTORY_DOMAIN,
                     new StringBoolMessageData(value, !credentials), 0);
  }
  // A link comes from outside: the directory it names is reached over
  // HTTPS only, so no login that follows travels in the clear.
  if (QueryParameter(link.query, "directoryGatewayURI", &value) && value.rfind("https://", 0) == 0) {
    RTC_LOG(LS_INFO) << "Setting directory gateway uri " << value << " from parsed url";
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_LOGOUT, new ValueMessageData(true), 0);
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_SET_DIRECTORY_GATEWAY_URI,
                     new StringBoolMessageData(value, !credentials), 0);
  }
  if (!credentials) return;
  if (!user.empty() && !password.empty())
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_USER_LOGIN,
                     new LoginMessageData(user, password, false, false, 1), 0);
  if (!token.empty())
    PostToMainThread(Here("parseUrlScheme"), nullptr, MSG_USER_LOGIN,
                     new LoginMessageData(std::string(), token, false, true, 1), 0);
}

}  // namespace kelvaron
