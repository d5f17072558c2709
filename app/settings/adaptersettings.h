#ifndef APP_SETTINGS_ADAPTERSETTINGS_H_
#define APP_SETTINGS_ADAPTERSETTINGS_H_

#include "tun/tunmanager.h"

namespace kelvaron {

class SettingsStore;

// The virtual adapter's settings as |store| holds them now; all off when
// there is no store. Takes the store's lock.
AdapterSettings ReadAdapterSettings(SettingsStore* store);

}  // namespace kelvaron

#endif  // APP_SETTINGS_ADAPTERSETTINGS_H_
