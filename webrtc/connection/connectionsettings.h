#ifndef WEBRTC_CONNECTION_CONNECTIONSETTINGS_H_
#define WEBRTC_CONNECTION_CONNECTIONSETTINGS_H_

#include <json/value.h>

#include <functional>

namespace kelvaron {

// How the transport reads "connection_settings" of the settings document:
// the service installs a reader that copies the member under the settings
// store's lock. The same reader serves the secure sessions. Without one
// every setting reads as absent.
using ConnectionSettingsReader = std::function<Json::Value()>;
void SetConnectionSettingsReader(ConnectionSettingsReader reader);
// A copy of "connection_settings" (null when there is no reader).
Json::Value ReadConnectionSettings();

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_CONNECTIONSETTINGS_H_
