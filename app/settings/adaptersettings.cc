/*
 * Gathers the adapter's switches and values from two groups of the settings document under one
 * hold of the store's lock, so that they all belong to the same state of the document.
 */
#include "app/settings/adaptersettings.h"

#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "rtc/critical_section.h"
#include "rtc/json.h"

namespace kelvaron {

namespace {

namespace keys = settings_keys;

// A member of a settings group without adding it; null when the document
// lacks either.
const Json::Value& Member(const Json::Value& document, const char* group, const char* key) {
  return rtc::JsonMember(rtc::JsonMember(document, group), key);
}

// The isBool test comes first because asBool converts numbers: without it a stored 1 would read as
// on. A missing member is null and so reads as off.
bool IsOn(const Json::Value& value) { return value.isBool() && value.asBool(); }

}  // namespace

AdapterSettings ReadAdapterSettings(SettingsStore* store) {
  AdapterSettings settings;
  if (!store) return settings;
  // Held until the function returns, since |document| refers into the store.
  rtc::CritScope lock(&store->GetLock());
  const Json::Value& document = store->document();
  settings.driver = Member(document, keys::kConnectionSettings, keys::connection::kDriver);
  settings.defaultRoute = IsOn(Member(document, keys::kConnectionSettings, keys::connection::kEnableDefaultRoute));
  settings.dnsLeak = IsOn(Member(document, keys::kPrivacySettings, keys::privacy::kDnsleak));
  settings.ipLeak = IsOn(Member(document, keys::kPrivacySettings, keys::privacy::kIpleak));
  settings.killSwitch = IsOn(Member(document, keys::kPrivacySettings, keys::privacy::kKillswitch));
  settings.dnsAddresses = Member(document, keys::kPrivacySettings, keys::privacy::kDnsAddresses);
  return settings;
}

}  // namespace kelvaron
