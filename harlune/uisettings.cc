/*
 * Keeps the UI's settings as members of one JSON document in the process-wide settings store.
 * initUiSettings opens that store on its path and has to run before the accessors, which fetch the
 * same instance without naming one. Single values pass through SetMember and GetMember, while
 * window records sit one level deeper, under "windows" and the window's address. Typed reads check
 * the stored type first and leave the default in place when it doesn't fit.
 */
#include "harlune/uisettings.h"

#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "rtc/critical_section.h"
#include "rtc/json.h"

namespace {

// Member names as they stand in the file; with a changed name, a value stored earlier reads as
// absent.
constexpr char kWindows[] = "windows";
constexpr char kLastLanguage[] = "lastLanguage";
constexpr char kMessagingShownIds[] = "messaging_shown_ids";
constexpr char kMessagingData[] = "messaging_data";
constexpr char kRequestPostData[] = "request_post_data";
constexpr char kMessagingSettingsConfig[] = "messaging_settings_config";
constexpr char kUiHwa[] = "ui_hwa";
constexpr char kDidStopService[] = "did_stop_service";
constexpr char kTheme[] = "theme";

// The file may have been edited by hand: a value of another type than its
// key's reads as absent, never as some conversion of itself.
bool ReadInt(const Json::Value& value, int* out) { return value.isInt() && rtc::GetIntFromJson(value, out); }
bool ReadBool(const Json::Value& value, bool* out) { return value.isBool() && rtc::GetBoolFromJson(value, out); }
// Whole numbers count as well: "zoom":1 reads as 1.0, while "zoom":true is refused.
bool ReadDouble(const Json::Value& value, double* out) {
  return value.isNumeric() && rtc::GetDoubleFromJson(value, out);
}

kelvaron::SettingsStore* Store() { return kelvaron::SettingsStore::GetInstance(); }

bool SetMember(const char* key, const Json::Value& value) {
  kelvaron::SettingsStore* store = Store();
  rtc::CritScope lock(&store->GetLock());
  (*store)[key] = value;
  return store->Save(true);
}

// Returns a copy, made before the lock is released; an absent member comes back as null, which the
// typed getters turn into their defaults.
Json::Value GetMember(const char* key) {
  kelvaron::SettingsStore* store = Store();
  rtc::CritScope lock(&store->GetLock());
  // Only a member that is there is read: asking the store for an absent
  // one would add it as null and rewrite the file for nothing.
  return rtc::JsonMember(store->document(), key);
}

}  // namespace

void initUiSettings(const std::string& path) {
  kelvaron::SettingsStore* store = kelvaron::SettingsStore::GetInstance(path, std::string());
  rtc::CritScope lock(&store->GetLock());
  // May refer into the document itself, so the lock is held until the text is copied out.
  const Json::Value& language = rtc::JsonMember(store->document(), kLastLanguage);
  std::string code;
  if (language.isString() && rtc::GetStringFromJson(language, &code)) kelvaron::setLanguage(code);
}

bool setLastLanguage(const std::string& code) { return SetMember(kLastLanguage, code); }

void getWindowRecord(const std::string& address, WindowRecord* record) {
  kelvaron::SettingsStore* store = Store();
  rtc::CritScope lock(&store->GetLock());
  const Json::Value& stored = rtc::JsonMember(rtc::JsonMember(store->document(), kWindows), address);
  // Values of the wrong type keep the window's own.
  ReadInt(rtc::JsonMember(stored, "x"), &record->x);
  // Each member is taken alone: with {"x":"left","y":3} and a record holding 9 and 9, x stays 9
  // and y becomes 3.
  ReadInt(rtc::JsonMember(stored, "y"), &record->y);
  ReadInt(rtc::JsonMember(stored, "width"), &record->width);
  ReadInt(rtc::JsonMember(stored, "height"), &record->height);
  ReadBool(rtc::JsonMember(stored, "maximized"), &record->maximized);
  ReadBool(rtc::JsonMember(stored, "kiosk"), &record->kiosk);
  ReadDouble(rtc::JsonMember(stored, "zoom"), &record->zoom);
}

bool setWindowRecord(const std::string& address, const WindowRecord& record) {
  kelvaron::SettingsStore* store = Store();
  rtc::CritScope lock(&store->GetLock());
  // Unlike in the readers, adding the absent member is wanted here: it is filled and saved below.
  Json::Value& windows = (*store)[kWindows];
  // A hand-edited value such as "windows":5 cannot be indexed by name, so it is replaced by an
  // empty object; the window's own record gets the same treatment.
  if (!windows.isObject()) windows = Json::Value(Json::objectValue);
  Json::Value& stored = windows[address];
  if (!stored.isObject()) stored = Json::Value(Json::objectValue);
  // Only these seven members are overwritten; others in the stored record stay.
  stored["maximized"] = record.maximized;
  stored["kiosk"] = record.kiosk;
  stored["x"] = record.x;
  stored["y"] = record.y;
  stored["width"] = record.width;
  stored["height"] = record.height;
  stored["zoom"] = record.zoom;
  return store->Save(true);
}

bool setMessagingShownIds(const Json::Value& value) { return SetMember(kMessagingShownIds, value); }
Json::Value getMessagingShownIds() { return GetMember(kMessagingShownIds); }
bool setMessagingData(const Json::Value& value) { return SetMember(kMessagingData, value); }
Json::Value getMessagingData() { return GetMember(kMessagingData); }
bool setRequestPostData(const Json::Value& value) { return SetMember(kRequestPostData, value); }
Json::Value getRequestPostData() { return GetMember(kRequestPostData); }
bool setMessagingSettingsConfig(const Json::Value& value) { return SetMember(kMessagingSettingsConfig, value); }
Json::Value getMessagingSettingsConfig() { return GetMember(kMessagingSettingsConfig); }
bool setUiHwa(const Json::Value& value) { return SetMember(kUiHwa, value); }
Json::Value getUiHwa() { return GetMember(kUiHwa); }
bool setDidStopService(bool stopped) { return SetMember(kDidStopService, stopped); }

bool getDidStopService() {
  bool stopped = false;
  ReadBool(GetMember(kDidStopService), &stopped);
  return stopped;
}

bool setTheme(int theme) { return SetMember(kTheme, theme); }

int getTheme() {
  int theme = kThemeFollowSystem;
  // Stored text such as "dark" leaves the default 2; a stored integer is returned without a range
  // check.
  ReadInt(GetMember(kTheme), &theme);
  return theme;
}
