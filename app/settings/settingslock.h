#ifndef APP_SETTINGS_SETTINGSLOCK_H_
#define APP_SETTINGS_SETTINGSLOCK_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/message_handler.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

class SettingsStore;

// How an entry of a default-settings document is compared with the
// previous document's entry before it is applied.
enum DefaultSettingsApplicationMethod : int {
  APPLY_ALWAYS = 0,
  APPLY_IF_CHANGED = 1,  // newly locked, or its value changed
  APPLY_IF_LOCKED = 2,
};

// What the settings locks and defaults need of the controller around them:
// the network monitor's view of networks and the local API's reports.
// Called on the main thread.
class SettingsLockDelegate {
 public:
  virtual ~SettingsLockDelegate() = default;
  // The live and stored networks whose adapter type is exactly |type_bits|.
  virtual std::vector<std::string> GetNetworkGuidsOfType(int type_bits) = 0;
  // The adapter type bits of a network; 0 when unknown.
  virtual int GetNetworkType(const std::string& network_id) = 0;
  // Sends "report_settings_error" {setting, type, msg} to the local API's
  // clients (|msg| is a message template); nothing without an API server.
  virtual void ReportSettingsError(const std::string& setting, int type, const std::string& msg) = 0;
  // Sends "report_default_kelvaron_settings" with the stored team document.
  virtual void ReportDefaultKelvaronSettings() = 0;
};

// Settings that a team (or vendor) fixes and an account withholds, and the
// default-settings documents that impose values.
//
// A team's document and the account's "premiumFeatures" name settings by
// their local API names, each {"locked": bool, "value": any}, or for six
// per-network settings such entries by adapter type name. Locks refuse the
// settings requests of users, which are the messages posted from the local
// API's source file; the service's own changes are posted from here and are
// never refused. Applying a document turns each entry that must take effect
// into the very controller message a user request would post, so the
// controller checks and stores it in its one place for that setting.
//
// Threads: the main thread. Reads of the settings take the store's lock;
// every change is a message posted to the controller on the main thread,
// handled after the call returns, in the order posted.
class SettingsLock {
 public:
  // The lock codes (controller error types).
  static constexpr int kNotLocked = 0;
  static constexpr int kLockTeam = 11;
  static constexpr int kLockAccount = 12;
  // Messages posted from a source file whose name holds this are user
  // requests.
  static constexpr char kApiSourceFileName[] = "kelvaron_api";
  // The settings that may be given per adapter type.
  static const std::vector<std::string>& PerAdapterSettings();
  // The default settings compiled in, as JSON text.
  static const char kBuiltinDefaultSettings[];

  // |main_thread| and |controller| receive the posted messages; without a
  // main thread the data of each message is destroyed instead.
  SettingsLock(SettingsStore* store, rtc::Thread* main_thread, rtc::MessageHandler* controller,
               SettingsLockDelegate* delegate);
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

  static bool IsPostedFromApi(const rtc::Message& msg);
  // 0, 11 or 12 for a settings request; |type_bits| are those of the
  // request's network for the per-network settings, else 0. Includes the
  // rules of the connect requests (330, 348) and of a team document sent
  // through the local API (445), which may not change or drop the entries
  // that the current team document locks.
  int CheckSettingLock(const rtc::Message& msg, int type_bits);
  // The request name that a refusal of message |id| reports; null for ids
  // that are never locked.
  static const char* LockedRequestName(uint32_t id);
  // Sends the settings error of a refused request.
  void ReportSettingLocked(const std::string& request, int code);
  // The stored team document's "value" of |setting|, or null.
  Json::Value GetDefaultSettingValue(const std::string& setting);

  // Applies a new team document: changed or newly locked entries take
  // effect, settings the previous document named and this one does not go
  // back to the built-in defaults; then the document is stored and saved,
  // MSG_DEFAULT_SETTINGS_DONE is posted after the changes, and the stored
  // document is reported.
  void ApplyTeamSettings(const Json::Value& team);
  void ApplyDefaultKelvaronSettings(const Json::Value& document, DefaultSettingsApplicationMethod method,
                                    bool restore_removed, Json::Value previous);
  // The account's premium features: only locked entries.
  void ApplyInitialDefaultSettings(const Json::Value& document);
  // The feature flags' "defaultSettings", against the stored ones.
  void ApplyFeatureFlagDefaults(const Json::Value& document);
  // Gives a network that just appeared the team's per-adapter defaults for
  // its type, whether locked or not.
  void setupNewAdapterViaDefaultSettings(const std::string& network_id);

  // Whether entry |entry| takes effect against the previous entry |previous|
  // (null when there was none).
  static bool TakesEffect(const Json::Value& entry, const Json::Value& previous,
                          DefaultSettingsApplicationMethod method);

 private:
  int LockOf(const std::string& setting, bool per_adapter, int type_bits);
  int CheckTeamDocument(const Json::Value& team);
  void ApplySetting(const std::string& setting, const Json::Value& entry);
  void ApplyAdapterSetting(const std::string& setting, const std::string& adapter, const Json::Value& entry);
  // The message of a per-adapter setting for one network; with |strict|
  // values of the wrong type post nothing, without it they read as empty.
  void PostAdapterSetting(const std::string& setting, const std::string& network_id, const Json::Value& value,
                          bool strict);
  void Post(uint32_t id, rtc::MessageData* data);

  SettingsStore* const store_;
  rtc::Thread* const main_thread_;
  rtc::MessageHandler* const controller_;
  SettingsLockDelegate* const delegate_;
};

}  // namespace kelvaron

#endif  // APP_SETTINGS_SETTINGSLOCK_H_
