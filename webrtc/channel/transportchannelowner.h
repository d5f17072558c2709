#ifndef WEBRTC_CHANNEL_TRANSPORTCHANNELOWNER_H_
#define WEBRTC_CHANNEL_TRANSPORTCHANNELOWNER_H_

#include <optional>
#include <string>

#include "webrtc/channel/serverinfo.h"

// The service's JSON event log (base/jsoneventlogger.h).
class JsonEventLogger;

namespace kelvaron {

// What the tunnel channel asks of the session controller that owns it.
// Thread: the main thread.
class TransportChannelOwner {
 public:
  virtual ~TransportChannelOwner() = default;
  // The controller's JSON event logger; nullptr when it has none.
  virtual JsonEventLogger* GetEventLogger() = 0;
  // The server of the current session.
  virtual ServerInfo GetConnectedServer() = 0;
  // The device identifier ("environment"."uuid", else the machine's).
  virtual std::string GetDeviceUuid() = 0;
  // The user location's country code (empty when it has none); nothing
  // when there is no location at all.
  virtual std::optional<std::string> GetLocationCountryCode() = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_TRANSPORTCHANNELOWNER_H_
