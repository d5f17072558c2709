#ifndef PROXYPROTO_LWIPADDRESS_H_
#define PROXYPROTO_LWIPADDRESS_H_

#include "lwip/ip_addr.h"
#include "rtc/ip_address.h"
#include "rtc/socket_address.h"

// Between the stack's addresses and ours (proxysocket.cc). Only for files
// that include lwIP.
namespace proxyproto {

// An empty address for a null or unreadable one.
rtc::IPAddress ToIPAddress(const ip_addr_t* address);
rtc::SocketAddress ToSocketAddress(const ip_addr_t* address, uint16_t port);
// False for an empty address.
bool FromIPAddress(const rtc::IPAddress& address, ip_addr_t* out);

}  // namespace proxyproto

#endif  // PROXYPROTO_LWIPADDRESS_H_
