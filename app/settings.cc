#include "app/settings.h"

namespace kelvaron {
namespace {
SettingsStore* g_store = nullptr;
}

SettingsStore* SettingsStore::GetInstance(const std::string& primary_path, const std::string& secondary_path) {
  if (!g_store) g_store = new SettingsStore(primary_path, secondary_path);
  return g_store;
}

void SettingsStore::DestroyInstance() {
  delete g_store;
  g_store = nullptr;
}

SettingsStore::SettingsStore(const std::string& primary_path, const std::string& secondary_path)
    : document_(Json::objectValue), primary_path_(primary_path), secondary_path_(secondary_path) {
  if (secondary_path_ == primary_path_) secondary_path_.clear();
}

Json::Value& SettingsStore::operator[](const std::string& key) {
  rtc::CritScope cs(&lock_);
  return document_[key];
}

bool SettingsStore::IsMember(const std::string& key) {
  rtc::CritScope cs(&lock_);
  return document_.isMember(key);
}

}  // namespace kelvaron
