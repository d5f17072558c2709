#ifndef NET_BASE_HOSTNAMELOOKUP_H_
#define NET_BASE_HOSTNAMELOOKUP_H_

#include <string>

#include "rtc/ip_address.h"

namespace kelvaron {

// Names an address from the DNS answers the host received, so that a new
// flow carries the name the application asked for. The packet path's DNS
// cache answers; the flow manager's owner hands it over.
//
// Threads: any; implementations lock for themselves.
class HostNameLookup {
 public:
  // The name most recently seen for |address|; empty when none.
  virtual std::string HostNameOf(const rtc::IPAddress& address) = 0;

 protected:
  ~HostNameLookup() = default;
};

}  // namespace kelvaron

#endif  // NET_BASE_HOSTNAMELOOKUP_H_
