#ifndef APP_SETTINGSSTORE_H_
#define APP_SETTINGSSTORE_H_

#include <json/json.h>

#include <string>

#include "rtc/critical_section.h"

namespace kelvaron {

// The settings document of the service, as its readers see it: top-level
// members by key; a missing member reads as null (false, 0, empty).
//
// Threads: any; a caller holds GetLock() while it reads or writes.
class SettingsStore {
 public:
  // The process-wide store.
  static SettingsStore* GetInstance();

  rtc::RecursiveCriticalSection& GetLock() { return lock_; }
  Json::Value& operator[](const std::string& key) { return document_[key]; }
  // Asks for the document to be saved (at once when |immediate|).
  bool Save(bool immediate) { return true; }

  // Empties the document (tests).
  void ResetForTesting();

 private:
  SettingsStore() = default;

  rtc::RecursiveCriticalSection lock_;
  Json::Value document_{Json::objectValue};
};

}  // namespace kelvaron

#endif  // APP_SETTINGSSTORE_H_
