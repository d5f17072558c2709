#ifndef NET_NETWORKDATA_H_
#define NET_NETWORKDATA_H_

#include <cstdint>
#include <string>

#include "rtc/ip_address.h"

namespace kelvaron {

// One usable network (an adapter of the computer, or a network shared by a
// nearby device) as the network monitor last saw it. A plain value; copies
// are handed to whoever opens sockets on that network.
struct NetworkData {
  // Binds |socket| to this network's interface (rtc::BindSocketToInterface:
  // the tunnel's routes never catch it, and it carries the service's mark).
  // False when the record has no description (no adapter to bind to) or the
  // system refuses; the caller decides whether to use the socket anyway.
  bool BindSocket(int socket) const;
  // IPv4: the mask of the prefix length (255.255.255.255 outside 1 to 32);
  // no address for another family.
  rtc::IPAddress GetNetmask() const;

  std::string guid;
  std::string display_name;
  std::string description;
  rtc::IPAddress public_address;
  rtc::IPAddress local_address;
  rtc::IPAddress gateway;
  uint32_t type = 0;
  int32_t prefix_length = 0;
  int64_t scope = 0;
  std::string isp;
  std::string country_code;
  std::string ssid;
  // Set, as the network monitor recorded them, only for a network reached
  // through another device's shared connection.
  std::string first_share_string;
  std::string second_share_string;
  int32_t priority = 0;
  uint32_t interface_index = 0;
  // A shared network made without a live network to copy gateways and
  // interface from.
  bool no_template = false;
};

}  // namespace kelvaron

#endif  // NET_NETWORKDATA_H_
