#ifndef WEBRTC_CHANNEL_CHANNELSETTINGS_H_
#define WEBRTC_CHANNEL_CHANNELSETTINGS_H_

#include <json/value.h>

#include <functional>
#include <string>

namespace kelvaron {

// How the tunnel channel reaches top-level sections of the service's
// settings document ("connection_settings", "dev_settings"): the service
// installs an access function that runs |use| on the named section under
// the settings store's lock and, when |write|, asks for a save (not at
// once). Without one the channel keeps a document of its own, which tests
// fill through WriteChannelSettings.
using ChannelSettingsAccess =
    std::function<void(const std::string& section, bool write, const std::function<void(Json::Value&)>& use)>;
void SetChannelSettingsAccess(ChannelSettingsAccess access);

// A copy of |section| (null when absent).
Json::Value ReadChannelSettings(const std::string& section);
void WriteChannelSettings(const std::string& section, const std::function<void(Json::Value&)>& change);

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_CHANNELSETTINGS_H_
