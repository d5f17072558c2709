#ifndef APP_SETTINGS_SETTINGSSAVER_H_
#define APP_SETTINGS_SETTINGSSAVER_H_

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/settings/settings.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

// The service's rhythm of settings writes, installed as the store's save
// handler: a change is written to the secondary (temporary-folder) copy 3 s
// later, and to the primary (data-folder) copy 3 s later when the change
// came from a local API request, else 10 minutes later. Changes coalesce:
// a write that is already pending is not pushed back by later changes (it
// writes the document as it is when it runs), so a steady stream of changes
// cannot postpone the copies indefinitely.
//
// It also keeps "lastUsedSettings.txt" in the temporary folder: a plain JSON
// copy of every verified write, scrubbed for log reports (see
// ScrubSettingsForLog); the service never reads it back.
//
// Threads: constructed, installed and destroyed on the main thread, where
// its messages run. OnSave runs on the thread that asks for a save;
// OnSavedSettings on the thread that wrote.
class SettingsSaver : public rtc::MessageHandler, public sigslot::has_slots<sigslot::multi_threaded_global> {
 public:
  static constexpr int kSecondaryDelayMs = 3000;
  static constexpr int kPrimaryDelayMs = 600000;
  static constexpr int kPrimaryAfterApiRequestDelayMs = 3000;
  static constexpr char kLastUsedSettingsFileName[] = "lastUsedSettings.txt";
  static constexpr int64_t kDataCacheRefreshMs = 3600000;

  // |main_thread| null: there is no main thread yet, and saves are refused.
  SettingsSaver(SettingsStore* store, rtc::Thread* main_thread, std::string temp_folder);
  ~SettingsSaver() override;
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  // Becomes the store's save handler and listens for verified writes.
  void Install();
  // Removes both; pending writes are dropped (the store writes both copies
  // when it is destroyed).
  void Uninstall();

  // The save handler. With |immediate| both copies are written before it
  // returns; otherwise the writes are scheduled. False without a main
  // thread, or when an immediate write failed.
  bool OnSave(bool immediate);

  // Whether the message the main thread is handling came from the local
  // API. Kept under the store's lock, which the controller holds while it
  // sets it.
  void SetHandlingApiRequest(bool from_api);
  // While exiting, the scrubbed copy is written at once instead of on the
  // main thread, whose queue is about to be cleared.
  void SetExiting(bool exiting) { exiting_ = exiting; }
  // Gives the sealed usage data that stands for the settings' data cache in
  // the scrubbed copy. Called on the main thread before each write there;
  // a write while exiting reuses the last text, so that the saving thread
  // never waits for the controller.
  void SetDataCacheSource(std::function<std::string()> source);
  // The thread that writes the scrubbed copy (and builds its data cache)
  // instead of the main thread; it must outlive the installation.
  void SetWriterThread(rtc::Thread* thread) { writer_thread_ = thread; }

  void OnSavedSettings(const Json::Value& document);
  void OnMessage(rtc::Message* msg) override;

 private:
  void WriteLastUsedSettings(const Json::Value& document);

  SettingsStore* const store_;
  rtc::Thread* const main_thread_;
  const std::string last_used_path_;
  bool handling_api_request_ = false;  // guarded by the store's lock
  std::atomic<bool> exiting_{false};
  // Makes "is it pending? post it" one step for savers on several threads.
  std::mutex schedule_mutex_;
  std::function<std::string()> data_cache_source_;
  std::atomic<rtc::Thread*> writer_thread_{nullptr};
  std::mutex data_cache_mutex_;
  std::optional<std::string> data_cache_;  // guarded by data_cache_mutex_
  std::optional<int64_t> data_cache_built_ms_;  // on the writing thread
};

// The settings document without what must not leave the machine in a log
// report. Only sections that configure the service are kept (an allow-list,
// so a member added later stays out until someone decides it is harmless):
// credentials and tokens ("secure_storage"), account facts, vendor data,
// caches of networks, addresses and the user's location, network-sharing
// peers and the host's connect code and identifier, feature flags (they
// may carry reporting keys) are dropped. The directory overrides become
// whether they are set, the last server its name, the domain watch-list
// entries lose the user's domains and applications. "data_cache" becomes
// |data_cache| (the sealed usage data) when the document has a cache and
// |data_cache| is a text, else false.
Json::Value ScrubSettingsForLog(const Json::Value& document, const Json::Value& data_cache);

}  // namespace kelvaron

#endif  // APP_SETTINGS_SETTINGSSAVER_H_
