/*
 * Turns requests to save the settings into delayed writes on the main thread, and keeps a scrubbed
 * copy of the last saved settings in a file of its own. The store's save handler leads to OnSave,
 * which posts messages that OnMessage turns into saves by the store. The store's saved signal
 * leads to OnSavedSettings, which passes the document on to OnMessage, on the writer thread if
 * there is one, to be scrubbed and written. Install connects both paths, and Uninstall has to cut
 * them before the object goes, since the handler and the queued messages point to it.
 */
#include "app/settings/settingssaver.h"

#include <memory>
#include <utility>

#include "app/controller/controllermessages.h"
#include "app/controller/messagedata.h"
#include "app/settings/settingskeys.h"
#include "base/pathname.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// Sections that configure the service and help to understand a report.
// Everything else stays out, see ScrubSettingsForLog.
constexpr const char* kLoggedSections[] = {
    keys::kSettingsInitializationTime,
    keys::kSettingsVersion,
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
    keys::kStreamingSettings,
    keys::kAppDetails,
    keys::kNetworkSharingSettings,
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
// A member listed here is removed from the copy only if its section is an object. A section has to
// be in kLoggedSections for its row to matter.
constexpr HiddenMember kHiddenMembers[] = {
    {keys::kNetworkSharingSettings, keys::network_sharing::kHostConnectCode},
    {keys::kNetworkSharingSettings, keys::network_sharing::kNetworkSharingUuid},
    {keys::kDefaultKelvaronSettings, "sqsGeneralReporting"},
    {keys::kDefaultKelvaronSettings, "eventLogReporting"},
};

// What a watch-list entry says about the user's own browsing.
constexpr const char* kHiddenWatchlistMembers[] = {"proxiedApplications", "proxiedDomains", "watchedDomains"};

// The kind is tested first because asString throws on an object or array.
bool IsNonEmptyText(const Json::Value& value) { return value.isString() && !value.asString().empty(); }

}  // namespace

// Builds a new object from a list of what may be kept, so a new section stays out until it is
// added to kLoggedSections. |document| is not changed. A document that is not an object gives an
// empty object.
Json::Value ScrubSettingsForLog(const Json::Value& document, const Json::Value& data_cache) {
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
  // Whether a directory override is set, not where it points.
  for (const char* name : {keys::kDirectoryDomain, keys::kDirectoryGatewayUri}) {
    // Both names are written every time: true for a text that is not empty, false for an absent,
    // empty or non-text value.
    scrubbed[name] = IsNonEmptyText(document.get(name, Json::Value()));
  }
  Json::Value* server = scrubbed.isMember(keys::kServerSettings) && scrubbed[keys::kServerSettings].isObject()
                            ? &scrubbed[keys::kServerSettings]
                            : nullptr;
  if (server && server->isMember(keys::server::kLastServer) && !(*server)[keys::server::kLastServer].isNull()) {
    // The last server is rebuilt from two members rather than stripped, so members added to it
    // later stay out as well. One that is absent shows as null.
    const Json::Value last = (*server)[keys::server::kLastServer];
    Json::Value kept(Json::objectValue);
    kept["longName"] = last.get("longName", Json::Value());
    kept["torrent"] = last.get("torrent", Json::Value());
    (*server)[keys::server::kLastServer] = kept;
  }
  if (scrubbed.isMember(keys::kLocalProxySettingsV3) && scrubbed[keys::kLocalProxySettingsV3].isObject()) {
    Json::Value& proxy = scrubbed[keys::kLocalProxySettingsV3];
    if (proxy.isMember(keys::local_proxy::kDomainWatchlist) && proxy[keys::local_proxy::kDomainWatchlist].isArray()) {
      // The entries are references into the scrubbed copy, so the removal takes effect there. The
      // entry itself stays, with its other members.
      for (Json::Value& entry : proxy[keys::local_proxy::kDomainWatchlist]) {
        if (!entry.isObject()) continue;
        for (const char* member : kHiddenWatchlistMembers) entry.removeMember(member);
      }
    }
  }
  // The settings' usage data cache travels only sealed.
  const bool has_cache = !document.get(keys::kDataCache, Json::Value()).isNull();
  // The sealed text is used only when the document has a cache and one has been built. In the
  // other cases false stands there, and the document's own cache is never copied.
  scrubbed[keys::kDataCache] = has_cache && data_cache.isString() ? data_cache : Json::Value(false);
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

// The handler and the signal go first, so that nothing new is queued behind the clearing. Delayed
// saves still waiting are discarded, not carried out: whoever needs them on disk has to save
// before this.
void SettingsSaver::Uninstall() {
  SettingsStore::SetSaveHandler(nullptr);
  disconnect_all();
  if (main_thread_) main_thread_->Clear(this);
  // The exchange makes later calls find null, so the second call from the destructor does not wait
  // on the writer again.
  if (rtc::Thread* writer = writer_thread_.exchange(nullptr)) {
    writer->Clear(this);
    // A write that already runs there finishes before the saver may go.
    writer->BlockingCall([] {});
  }
}

void SettingsSaver::SetDataCacheSource(std::function<std::string()> source) {
  // No lock guards this function object, so it has to be set before a message that calls it can
  // run.
  data_cache_source_ = std::move(source);
}

void SettingsSaver::SetHandlingApiRequest(bool from_api) {
  rtc::CritScope cs(store_->lock());
  handling_api_request_ = from_api;
}

bool SettingsSaver::OnSave(bool immediate) {
  // False tells the store that no save was scheduled.
  if (!main_thread_) return false;
  // SaveAll runs on the calling thread and covers what the delayed messages would have written, so
  // those are dropped first.
  if (immediate) {
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_SECONDARY);
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_PRIMARY);
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_PRIMARY_NOW);
    return store_->SaveAll();
  }
  // Read in a scope of its own, so that the store's lock is released before schedule_mutex_ is
  // taken and the two are not held together here.
  bool from_api;
  {
    rtc::CritScope cs(store_->lock());
    from_api = handling_api_request_;
  }
  // Makes each test for a pending message and the post after it one step. Otherwise two threads
  // could both find none and post twice.
  std::lock_guard<std::mutex> guard(schedule_mutex_);
  // A message already waiting is not postponed. With steady changes the write still comes
  // kSecondaryDelayMs after the first of them.
  if (!main_thread_->HasPendingMessage(this, MSG_SAVE_SETTINGS_SECONDARY)) {
    main_thread_->PostDelayed(RTC_FROM_HERE, kSecondaryDelayMs, this, MSG_SAVE_SETTINGS_SECONDARY);
  }
  if (from_api) {
    // The quick write of the primary copy makes a slow one pointless.
    main_thread_->Clear(this, MSG_SAVE_SETTINGS_PRIMARY);
    // A quick write that is waiting also serves later ordinary changes. An ordinary change posts
    // the slow write, an API request swaps it for the quick one, and a further ordinary change
    // then posts nothing.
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
  // On exit, or without a main thread, the file is written at once on the calling thread, with
  // whatever usage data was built last.
  if (exiting_ || !main_thread_) {
    WriteLastUsedSettings(document);
    return;
  }
  // Loaded once into a local, because Uninstall may set the member to null between a test and its
  // use.
  rtc::Thread* writer = writer_thread_.load();
  (writer ? writer : main_thread_)->Post(RTC_FROM_HERE, this, MSG_SETTINGS_SAVED, new JsonMessageData(document));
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
    case MSG_SETTINGS_SAVED: {
      // Building the usage data checks the executable's signature, which
      // reads the whole program: it is done again only now and then, the
      // data it holds changes over days.
      const int64_t now = rtc::TimeMillis();
      if (data_cache_source_ && (!data_cache_built_ms_ || now - *data_cache_built_ms_ >= kDataCacheRefreshMs)) {
        // Stamped before the source is called, so an attempt that yields nothing useful also waits
        // out the full period before the next.
        data_cache_built_ms_ = now;
        // Called without data_cache_mutex_ held, so that a slow build does not hold up a write
        // from another thread. Only the assignment below needs the lock.
        const std::string sealed = data_cache_source_();
        std::lock_guard<std::mutex> lock(data_cache_mutex_);
        data_cache_ = sealed;
      }
      // The cast relies on OnSavedSettings, which posts this message with a JsonMessageData.
      WriteLastUsedSettings(static_cast<JsonMessageData*>(msg->pdata)->json);
      break;
    }
    default:
      break;
  }
}

void SettingsSaver::WriteLastUsedSettings(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  int error = 0;
  Json::Value data_cache;
  {
    // The lock covers just the copy, not the file write. Before the first build the copy stays
    // null, which ScrubSettingsForLog turns into false.
    std::lock_guard<std::mutex> lock(data_cache_mutex_);
    if (data_cache_) data_cache = *data_cache_;
  }
  // A failure is only logged: this file is a by-product, and the next saved document brings
  // another attempt.
  if (ReplaceFileDurably(last_used_path_, Json::writeString(builder, ScrubSettingsForLog(document, data_cache)) + "\n",
                         &error) != FileWriteResult::kOk) {
    RTC_LOG(LS_WARNING) << "could not write " << last_used_path_ << ": " << error;
  }
}

}  // namespace kelvaron
