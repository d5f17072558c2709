#ifndef APP_SETTINGS_SETTINGSREPAIR_H_
#define APP_SETTINGS_SETTINGSREPAIR_H_

#include <json/json.h>

#include <cstdint>
#include <string>

namespace kelvaron {

class SettingsStore;

// The settings file is outside input: a hand, another program or an older
// release may have put a value of another type where the service expects
// one kind. Such a value is replaced by the default (or dropped, so that its
// reader's default holds), with a warning, instead of ending the service at
// every start when a reader meets it.
//
// Everything here runs under the settings store's lock.

// Whether |have| can stand where the service expects a value like |want|:
// the same kind, and a number in the range its readers take.
bool SettingFitsKind(const Json::Value& have, const Json::Value& want);

// Replaces group[member] by |value| when it holds a value of another kind.
void RepairSettingKind(Json::Value& group, const char* member, const Json::Value& value);

// Makes the groups of the document objects and the members read without a
// default of their own of the kind their readers take. Runs before
// anything reads the document.
void RepairSettingsKinds(SettingsStore& store);

// A setting's value, or |fallback| when it is absent or of another kind (a
// warning says so). Never throws, never adds a member; |group| may be of
// any kind.
bool SettingBool(const Json::Value& group, const char* member, bool fallback);
int32_t SettingInt(const Json::Value& group, const char* member, int32_t fallback);
uint32_t SettingUInt(const Json::Value& group, const char* member, uint32_t fallback);
double SettingDouble(const Json::Value& group, const char* member, double fallback);
std::string SettingString(const Json::Value& group, const char* member, const std::string& fallback);

// How many values were repaired since it was last set to 0: the loaded file
// is kept aside when any was.
int& SettingsRepairCount();

}  // namespace kelvaron

#endif  // APP_SETTINGS_SETTINGSREPAIR_H_
