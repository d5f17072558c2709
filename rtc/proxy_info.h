#ifndef RTC_PROXY_INFO_H_
#define RTC_PROXY_INFO_H_

#include <string>

#include "rtc/socket_address.h"

namespace rtc {

enum ProxyType { PROXY_NONE, PROXY_HTTPS, PROXY_SOCKS5, PROXY_UNKNOWN };

// A proxy that TCP connections of a port should go through. Ports carry it
// for their owners; the packet socket factory refuses to connect through
// one (it cannot speak to proxies) rather than silently going direct.
struct ProxyInfo {
  ProxyType type = PROXY_NONE;
  SocketAddress address;
  std::string username;
  std::string password;
};

}  // namespace rtc

#endif  // RTC_PROXY_INFO_H_
