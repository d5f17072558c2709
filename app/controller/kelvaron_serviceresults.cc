// The service's answers that are neither login nor connect results: the
// feature flags and their retry, the account deletion, the directory
// address that worked, the vendor's remote settings and the remote bypass
// list, accepted notice dismissals, the login answer's location and usage
// notice, and the request-started signal that ages out the shared
// connections.

#include <mutex>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/serviceapi/serverrequest.h"
#include "app/settings/location.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "app/settings/streamingdomains.h"
#include "base/timeutils.h"
#include "packetfiltering/appblocker.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

// The remote bypass list is fetched at most this often per address.
constexpr int64_t kBypassListRefreshSeconds = 86400;
// The service client's shared connections are dropped this long after the
// last request began.
constexpr int kClearConnectionHandlesDelayMs = 60000;

// Forgets what the remote bypass list brought into the watch list and when
// it was fetched, so the next vendor settings fetch it again. Settings lock
// held.
void ClearRemoteBypassEntries(SettingsStore* store) {
  Json::Value& group = (*store)[keys::kLocalProxySettingsV3];
  Json::Value& watchlist = group[keys::local_proxy::kDomainWatchlist];
  if (watchlist.isArray()) UpdateStreamingServices(watchlist, false);
  group[keys::local_proxy::kRemoteBypassListLastUpdate] = Json::Int64(0);
  group[keys::local_proxy::kRemoteBypassListLastUpdateUrl] = "";
  store->Save(false);
}

}  // namespace

void Kelvaron::ConnectServiceResultSignals() {
  server_request_->SignalFeatureFlagsResult.connect(this, &Kelvaron::OnFeatureFlagsResult);
  server_request_->SignalAccountDeletionResult.connect(this, &Kelvaron::OnAccountDeletionResult);
  server_request_->SignalSuccessfulDirectoryUrl.connect(this, &Kelvaron::OnSuccessfulDirectoryUrl);
  server_request_->SignalVendorRemoteSettings.connect(this, &Kelvaron::OnVendorRemoteSettings);
  server_request_->SignalBypassListDownloaded.connect(this, &Kelvaron::OnBypassListDownloaded);
  server_request_->SignalSuppressedMessagesConfirmed.connect(this, &Kelvaron::OnSuppressedMessagesConfirmed);
  server_request_->SignalDirectoryLocation.connect(this, &Kelvaron::OnDirectoryLocation);
  server_request_->SignalNagMessage.connect(this, &Kelvaron::OnNagMessage);
  server_request_->SignalServerRequestActive.connect(this, &Kelvaron::OnServerRequestActive);
}

bool Kelvaron::HandleServiceResultMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_REQUEST_FEATURE_FLAGS) return false;
  ReportFeatureFlags();
  return true;
}

void Kelvaron::OnAccountDeletionResult(bool success, const std::string& message) {
  if (api_) api_->ReportAccountDeletionResult(success, message);
}

void Kelvaron::OnSuccessfulDirectoryUrl(const std::string& url) {
  if (api_) api_->ReportSuccessfulDirectoryUrl(url);
}

void Kelvaron::OnVendorRemoteSettings(const Json::Value& settings) {
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kVendorRemoteSettings] = settings;
    store_->Save(false);
    const Json::Value& base = rtc::JsonMember(settings, keys::vendor_remote::kBypassListUrl);
    // An address that is no text names no list to fetch.
    if (!base.isString() || base.asString().empty()) {
      RTC_LOG(LS_INFO) << "No bypass list url in vendor settings, clearing bypass entries";
      ClearRemoteBypassEntries(store_);
    } else {
      const int64_t now = NowSeconds();
      const std::string base_url = base.asString();
      const std::string url = ServerRequest::MakeBypassListUrl(base_url);
      const Json::Value& group = store_->document()[keys::kLocalProxySettingsV3];
      const Json::Value& stored_url = rtc::JsonMember(group, keys::local_proxy::kRemoteBypassListLastUpdateUrl);
      const Json::Value& stored_time = rtc::JsonMember(group, keys::local_proxy::kRemoteBypassListLastUpdate);
      int64_t last = 0;
      if (!stored_time.isNull()) {
        if (stored_url.isString() && stored_url.asString() == url) {
          last = stored_time.isInt64() ? stored_time.asInt64() : 0;
        } else {
          RTC_LOG(LS_INFO) << "Remote bypass url changed, clearing existing entries and allowing update";
          ClearRemoteBypassEntries(store_);
        }
      }
      const int64_t next = last + kBypassListRefreshSeconds;
      RTC_LOG(LS_INFO) << "Remote bypass list, time now: " << now << ", last update: " << last
                       << ", next update: " << next << ", will update: " << (next < now);
      if (next < now) server_request_->DownloadBypassRemoteList(base_url);
    }
  }
  ReportVendorRemoteSettings();
}

void Kelvaron::OnBypassListDownloaded(const Json::Value& list) {
  rtc::CritScope lock(&store_->GetLock());
  Json::Value& group = (*store_)[keys::kLocalProxySettingsV3];
  ApplyRemoteStreamingCategories(group[keys::local_proxy::kDomainWatchlist], list);
  group[keys::local_proxy::kRemoteBypassListLastUpdate] = Json::Int64(NowSeconds());
  const Json::Value& url = rtc::JsonMember(list, "url");
  group[keys::local_proxy::kRemoteBypassListLastUpdateUrl] = url.isString() ? url.asString() : std::string();
  store_->Save(false);
  packetfiltering::AppBlocker::Get().SetLocalProxySettings(group, (*store_)[keys::kTrafficRules]);
}

void Kelvaron::OnSuppressedMessagesConfirmed(const Json::Value& ids) {
  rtc::CritScope lock(&store_->GetLock());
  if (!store_->IsMember(keys::kAccounting)) return;
  Json::Value& record = (*store_)[keys::kAccounting];
  if (!rtc::JsonMember(record, keys::accounting::kSuppressedUserMessageIds).isArray()) return;
  Json::Value& pending = record[keys::accounting::kSuppressedUserMessageIds];
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& id : pending) {
    bool accepted = false;
    if (ids.isArray()) {
      for (const Json::Value& sent : ids) accepted = accepted || sent == id;
    }
    if (!accepted) kept.append(id);
  }
  pending = kept;
  store_->Save(false);
}

// The login answer's idea of where the user is stands in until a geo-IP
// answer comes; a running or starting tunnel keeps its session id.
void Kelvaron::OnDirectoryLocation(const Json::Value& location) {
  if (state() > LOGGED_IN || !location_) return;
  channel_->CreateSessionUuid();
  server_request_->SetSessionUuid(channel_->GetSessionUuid());
  location_->SetSecondaryLocation(location, LocationManager::kSourceDirectory);
}

void Kelvaron::OnNagMessage(const std::string& name) {
  nag_message_name_ = name;
  resendNagMessages();
}

void Kelvaron::OnServerRequestActive() {
  ClearMessages(nullptr, MSG_CLEAR_CONNECTION_HANDLES);
  PostToMainThread(Here("OnServerRequestActive"), nullptr, MSG_CLEAR_CONNECTION_HANDLES, nullptr,
                   kClearConnectionHandlesDelayMs);
}

void Kelvaron::OnFeatureFlagsResult(const Json::Value& flags) {
  if (flags.isNull()) {
    bool stored;
    {
      rtc::CritScope lock(&store_->GetLock());
      stored = rtc::JsonMember(store_->document(), keys::kFeatureFlags).isObject();
    }
    if (!stored) {
      const int delay = kLoginConnectTimeouts[feature_flags_retry_step_];
      RTC_LOG(LS_INFO) << "Feature flags result was empty, retrying in " << delay << " seconds";
      // The retry may fall due up to half an hour away.
      main_thread_->PostDelayedTask(
          [] {
            RTC_LOG(LS_INFO) << "Retrying feature flags request";
            if (Kelvaron* controller = Kelvaron::Current()) controller->server_request_->RequestFeatureFlags();
          },
          delay * 1000, Here("OnFeatureFlagsResult"));
      if (feature_flags_retry_step_ < kLoginConnectTimeoutCount - 1) ++feature_flags_retry_step_;
    }
  } else {
    rtc::CritScope lock(&store_->GetLock());
    // The team defaults are weighed against the flags stored before.
    settings_lock()->ApplyFeatureFlagDefaults(rtc::JsonMember(flags, keys::feature_flags::kDefaultSettings));
    (*store_)[keys::kFeatureFlags] = flags;
    store_->Save(false);
    feature_flags_retry_step_ = 0;
  }
  ReportFeatureFlags();
}

void Kelvaron::OnLocationChanged(const Json::Value& location) {
  // The location object may change on other threads; the clients hear of
  // it from the main thread.
  if (!main_thread_->IsCurrent()) {
    Json::Value copy = location;
    main_thread_->PostTask(
        [copy] {
          if (Kelvaron* controller = Kelvaron::Current()) controller->OnLocationChanged(copy);
        },
        Here("OnLocationChanged"));
    return;
  }
  if (api_) api_->ReportUserLocation(location);
}

}  // namespace kelvaron
