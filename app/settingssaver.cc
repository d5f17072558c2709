#include "app/settingssaver.h"

#include <memory>
#include <utility>

#include "app/messagedata.h"
#include "app/settingskeys.h"
#include "app/settingsmessages.h"
#include "base/pathname.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// Sections that configure the service and help to understand a report.
// Everything else stays out, see ScrubSettingsForLog.
constexpr const char* kLoggedSections[] = {
    keys::kSettingsInitializationTime,
    keys::kSettingsVersion,
    keys::kDirectoryDomain,
    keys::kServerSettings,
    keys::kRegionRestricted,
    keys::kConnectionSettings,
    keys::kPrioritySettings,
    keys::kNetworkDirectionalSettings,
    keys::kDevSettings,
    keys::kRateLimit,
    keys::kOverlimitRateLimit,
    keys::kEncryptedSettings,
    keys::kPrivacySettings,
    keys::kOptimizationSettings,
    keys::kNonVpnApps,
    keys::kLocalProxySettingsV3,
    keys::kDefaultKelvaronSettings,
    keys::kAllowConnect,
    keys::kFirewallSettings,
    keys::kEventLogSettings,
    keys::kDisconnectTracking,
    keys::kLogSettings,
    keys::kDirectoryGatewayUri,
    keys::kStreamingSettings,
    keys::kAppDetails,
    keys::kNetworkSharingSettings,
    keys::kAppLookupEnabled,
    keys::kDeviceRoleNatural,
    keys::kDeviceRoleOverride,
    keys::kDeviceRole,
    keys::kDscpSettings,
    keys::kTrafficRules,
    keys::kPellmoreSettings,
};

// Members of kept sections that identify or let someone join this device.
struct HiddenMember {
  const char* section;
  const char* member;
};
constexpr HiddenMember kHiddenMembers[] = {
    {keys::kNetworkSharingSettings, keys::network_sharing::kHostConnectCode},
    {keys::kNetworkSharingSettings, keys::network_sharing::kNetworkSharingUuid},
};

}  // namespace

Json::Value ScrubSettingsForLog(const Json::Value& document) {
  Json::Value scrubbed(Json::objectValue);
  if (!document.isObject()) return scrubbed;
  for (const char* section : kLoggedSections) {
    if (document.isMember(section)) scrubbed[section] = document[section];
  }
  for (const HiddenMember& hidden : kHiddenMembers) {
    if (scrubbed.isMember(hidden.section) && scrubbed[hidden.section].isObject()) {
      scrubbed[hidden.section].removeMember(hidden.member);
    }
  }
  return scrubbed;
}

SettingsSaver::SettingsSaver(SettingsStore* store, rtc::Thread* main_thread, std::string temp_folder)
    : store_(store),
      main_thread_(main_thread),
      last_used_path_(PathName(temp_folder, kLastUsedSettingsFileName).FullPath()) {}

SettingsSaver::~SettingsSaver() { Uninstall(); }

void SettingsSaver::Install() {
  store_->SignalSettingsSaved.connect(this, &SettingsSaver::OnSavedSettings);
  SettingsStore::SetSaveHandler([this](bool immediate) { return OnSave(immediate); });
}

void SettingsSaver::Uninstall() {
  SettingsStore::SetSaveHandler(nullptr);
  disconnect_all();
  if (main_thread_) main_thread_->Clear(this);
}

void SettingsSaver::SetHandlingApiRequest(bool from_api) {
  rtc::CritScope cs(store_->lock());
  handling_api_request_ = from_api;
}

bool SettingsSaver::OnSave(bool immediate) {
  if (!main_thread_) return false;
  if (immediate) {
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_SECONDARY);
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_PRIMARY);
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_PRIMARY_NOW);
    return store_->SaveAll();
  }
  bool from_api;
  {
    rtc::CritScope cs(store_->lock());
    from_api = handling_api_request_;
  }
  std::lock_guard<std::mutex> guard(schedule_mutex_);
  if (!main_thread_->HasPendingMessage(this, MSG_SAVE_SETTINGS_SECONDARY)) {
    main_thread_->PostDelayed(RTC_FROM_HERE, kSecondaryDelayMs, this, MSG_SAVE_SETTINGS_SECONDARY);
  }
  if (from_api) {
    // The quick write of the primary copy makes a slow one pointless.
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_PRIMARY);
    if (!main_thread_->HasPendingMessage(this, MSG_SAVE_SETTINGS_PRIMARY_NOW)) {
      main_thread_->PostDelayed(RTC_FROM_HERE, kPrimaryAfterApiRequestDelayMs, this, MSG_SAVE_SETTINGS_PRIMARY_NOW);
    }
  } else if (!main_thread_->HasPendingMessage(this, MSG_SAVE_SETTINGS_PRIMARY) &&
             !main_thread_->HasPendingMessage(this, MSG_SAVE_SETTINGS_PRIMARY_NOW)) {
    main_thread_->PostDelayed(RTC_FROM_HERE, kPrimaryDelayMs, this, MSG_SAVE_SETTINGS_PRIMARY);
  }
  return true;
}

void SettingsSaver::OnSavedSettings(const Json::Value& document) {
  if (exiting_ || !main_thread_) {
    WriteLastUsedSettings(document);
    return;
  }
  main_thread_->Post(RTC_FROM_HERE, this, MSG_SETTINGS_SAVED, new JsonMessageData(document));
}

void SettingsSaver::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_SAVE_SETTINGS_SECONDARY:
      store_->SaveToFile(std::string(), true);
      break;
    case MSG_SAVE_SETTINGS_PRIMARY:
    case MSG_SAVE_SETTINGS_PRIMARY_NOW:
      store_->SavePrimary();
      break;
    case MSG_SETTINGS_SAVED:
      WriteLastUsedSettings(static_cast<JsonMessageData*>(msg->pdata)->json);
      break;
    default:
      break;
  }
}

void SettingsSaver::WriteLastUsedSettings(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  int error = 0;
  if (ReplaceFileDurably(last_used_path_, Json::writeString(builder, ScrubSettingsForLog(document)) + "\n",
                         &error) != FileWriteResult::kOk) {
    RTC_LOG(LS_WARNING) << "could not write " << last_used_path_ << ": " << error;
  }
}

}  // namespace kelvaron
