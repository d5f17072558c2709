#ifndef PACKETFILTERING_LOCALNETWORKS_H_
#define PACKETFILTERING_LOCALNETWORKS_H_

#include <string>

#include "rtc/ip_address.h"

namespace kelvaron::packetfiltering {

// What the local-proxy filter needs of the proxy's network choice, which
// lives in a higher layer and is handed in by the owner.
//
// Threads: any; the implementation guards itself.
class LocalNetworks {
 public:
  virtual ~LocalNetworks() = default;
  // Whether |address| lies on one of the computer's physical networks (or a
  // mapping rule ties it to one).
  virtual bool IsLocalDestination(const rtc::IPAddress& address) = 0;
  // Flows to |address| prefer the network of internet provider |isp|.
  virtual void AddCustomMappingRule(const rtc::IPAddress& address, const std::string& isp) = 0;
};

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_LOCALNETWORKS_H_
