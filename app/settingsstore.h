#ifndef APP_SETTINGSSTORE_H_
#define APP_SETTINGSSTORE_H_

// The settings store lives in app/settings.h; this name stays for the code
// that included it first.
#include "app/settings.h"

#endif  // APP_SETTINGSSTORE_H_
