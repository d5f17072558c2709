#include "app/settingsstore.h"

namespace kelvaron {

SettingsStore* SettingsStore::GetInstance() {
  static SettingsStore* store = new SettingsStore();
  return store;
}

void SettingsStore::ResetForTesting() {
  rtc::CritScope lock(&lock_);
  document_ = Json::Value(Json::objectValue);
}

}  // namespace kelvaron
