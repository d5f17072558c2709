#ifndef ROUTE_ROUTEENTRY_H_
#define ROUTE_ROUTEENTRY_H_

#include <cstdint>
#include <string>

#include "rtc/ip_address.h"

namespace kelvaron {

// One route as the route manager records it: a host route made for a caller
// (tag -1) or a default route of the system (tag 0). A value; the registry's
// copies are guarded by the route lock.
struct RouteEntry {
  rtc::IPAddress destination;
  // The gateway; the unspecified address of the destination's family for an
  // on-link route.
  rtc::IPAddress nextHop;
  int32_t tag = 0;
  // The interface index in decimal digits.
  std::string interfaceName;
  uint16_t interfaceIndex = 0;
  uint16_t refCount = 0;
  // The system route was made by this record. A route that was there already
  // belongs to someone else, so releasing the record leaves it in place.
  bool ownsSystemRoute = false;

  // refCount and ownership are bookkeeping, not identity.
  bool operator==(const RouteEntry& other) const {
    return destination == other.destination && nextHop == other.nextHop && tag == other.tag &&
           interfaceName == other.interfaceName && interfaceIndex == other.interfaceIndex;
  }

  // Deletes the system route of this record (when the record made it) and
  // empties the interface name.
  void Remove();
};

}  // namespace kelvaron

#endif  // ROUTE_ROUTEENTRY_H_
