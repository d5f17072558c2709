#ifndef HARLUNE_UISETTINGS_H_
#define HARLUNE_UISETTINGS_H_

#include <json/value.h>

#include <string>

// The desktop UI's own settings, "uisettings.txt" in its data folder, kept
// by the settings store (the same loading with fall-backs, safe writes and
// stored form as the service's settings file). Every setter saves at once;
// an unchanged document is not written again.
//
// Thread: any. Each accessor runs its whole read or read-modify-write under
// the store's lock, so threads never see or write half a change.

inline constexpr char kUiSettingsFileName[] = "uisettings.txt";

// Placement, display mode and zoom of one web window.
struct WindowRecord {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool kiosk = false;
  double zoom = 1.0;
};

// Theme values: 0 dark, 1 light, anything else follows the system.
inline constexpr int kThemeFollowSystem = 2;

// Opens the store on |path| (once per process) and applies the stored UI
// language.
void initUiSettings(const std::string& path);

bool setLastLanguage(const std::string& code);
// Members present in the file replace those of |record|.
void getWindowRecord(const std::string& address, WindowRecord* record);
bool setWindowRecord(const std::string& address, const WindowRecord& record);
bool setMessagingShownIds(const Json::Value& value);
Json::Value getMessagingShownIds();
bool setMessagingData(const Json::Value& value);
Json::Value getMessagingData();
bool setRequestPostData(const Json::Value& value);
Json::Value getRequestPostData();
bool setMessagingSettingsConfig(const Json::Value& value);
Json::Value getMessagingSettingsConfig();
bool setUiHwa(const Json::Value& value);
Json::Value getUiHwa();
bool setDidStopService(bool stopped);
bool getDidStopService();
bool setTheme(int theme);
int getTheme();

#endif  // HARLUNE_UISETTINGS_H_
