#ifndef WEBRTC_NETMON_NETWORKDETAILS_H_
#define WEBRTC_NETMON_NETWORKDETAILS_H_

#include <string>

#include "rtc/ip_address.h"

namespace kelvaron {

// The identity of one connection's network as the session statistics group
// it: which adapter, which address, which transport, and what the network
// was called and charged as. A plain value, copied as a whole.
struct NetworkDetails {
  std::string type_name;         // adapter type display name ("Wi-Fi", ...)
  rtc::IPAddress local_address;  // the connection's own address when it differs
  rtc::IPAddress best_address;   // the network's best address (family = IP version)
  std::string interface_name;    // the network's guid
  std::string protocol;          // "udp", "tcp" or "https"
  std::string wifi_ssid;
  std::string wifi_second_id;
  std::string cellular_id;
  std::string priority_name;
  bool encrypted = false;
  std::string cipher;
  std::string isp_name;
  std::string isp_type;
  std::string country_code;
};

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_NETWORKDETAILS_H_
