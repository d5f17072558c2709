#ifndef NETWORKSHARING_SHAREDISCOVERER_H_
#define NETWORKSHARING_SHAREDISCOVERER_H_

#include <json/json.h>

#include <cstdint>
#include <vector>

#include "net/networkdata.h"
#include "networksharing/networksharedata.h"
#include "rtc/sigslot.h"

namespace networksharing {

// What the share controller asks of discovery (networksharing/mdns/ has the
// one the service runs). Thread: the main thread.
class ShareDiscoverer {
 public:
  virtual ~ShareDiscoverer() = default;

  // Starts discovery on |networks| for |duration_ms|, or extends a running
  // one to at least that long.
  virtual void discover(uint32_t duration_ms, const NetworkShareInfo& user_data,
                        const std::vector<kelvaron::NetworkData>& networks, int32_t host_port,
                        bool enable_requests) = 0;
  virtual void stopDiscovery(bool cancel_timer) = 0;
  // Raises SignalDiscoveryState with the current state.
  virtual void reportState() = 0;
  virtual void setAlwaysOnDiscovery(bool always_on) = 0;
  virtual bool isDiscovering() const = 0;

  sigslot::signal<const NetworkShareData&> SignalShareFound;
  sigslot::signal<const Json::Value&> SignalDiscoveryState;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHAREDISCOVERER_H_
