#ifndef APP_SETTINGS_H_
#define APP_SETTINGS_H_

#include <json/json.h>

#include <string>

#include "rtc/critical_section.h"

namespace kelvaron {

// The settings store as far as the service's start-up needs it: one
// document per process, opened on the primary and secondary paths, its
// members handed out under the store's lock. Loading, safe saving and the
// recovery copies come with the settings store proper; until then the
// document starts empty and nothing is written.
class SettingsStore {
 public:
  // Creates the store on the first call; later calls return it and ignore
  // both paths.
  static SettingsStore* GetInstance(const std::string& primary_path, const std::string& secondary_path);
  static void DestroyInstance();

  // The document's member |key|, created as null when absent. The reference
  // stays valid only while the caller holds lock().
  Json::Value& operator[](const std::string& key);
  bool IsMember(const std::string& key);

  // The whole document; only while holding lock().
  const Json::Value& document() const { return document_; }
  const rtc::RecursiveCriticalSection* lock() const { return &lock_; }

  const std::string& primary_path() const { return primary_path_; }
  const std::string& secondary_path() const { return secondary_path_; }

 private:
  SettingsStore(const std::string& primary_path, const std::string& secondary_path);

  rtc::RecursiveCriticalSection lock_;
  Json::Value document_;
  const std::string primary_path_;
  std::string secondary_path_;
};

}  // namespace kelvaron

#endif  // APP_SETTINGS_H_
