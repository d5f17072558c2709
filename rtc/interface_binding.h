#ifndef RTC_INTERFACE_BINDING_H_
#define RTC_INTERFACE_BINDING_H_

namespace rtc {

// Makes the packets of socket |fd| leave through the network interface with
// index |interface_index| whatever the routing table prefers (0 undoes the
// binding). |family| is the socket's address family (AF_INET or AF_INET6);
// any other family fails without touching the socket.
//
// The route lookup of a bound socket only considers that interface, so the
// tunnel's own routes never catch it, whatever the transport (UDP, TCP, a
// websocket's TCP). The caller binds the socket to the interface's own
// address as well, so that the source address belongs to the link the
// packets take.
//
// A socket bound to a link is the service's own traffic toward a network:
// it also gets the service's socket mark (platform/socketmark.h), the one
// thing the leak filters and the kill switch let through on a confined
// adapter. Every socket the service opens toward a network goes through
// this one function.
//
// Returns false with errno set (EAFNOSUPPORT for a wrong family); needs
// CAP_NET_RAW and CAP_NET_ADMIN. Thread-safe.
bool BindSocketToInterface(int fd, int family, int interface_index);

}  // namespace rtc

#endif  // RTC_INTERFACE_BINDING_H_
