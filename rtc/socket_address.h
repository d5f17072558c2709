#ifndef RTC_SOCKET_ADDRESS_H_
#define RTC_SOCKET_ADDRESS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/ip_address.h"

namespace rtc {

// An endpoint: an IP address or a host name (kept as a name until a socket
// resolves it), a port and, for IPv6, a scope id. A plain value: any thread
// may use its own copies.
class SocketAddress {
 public:
  SocketAddress() = default;
  // A host name or an address literal (which sets the IP).
  SocketAddress(std::string_view hostname, int port);
  SocketAddress(uint32_t ip_as_host_order_integer, int port);
  SocketAddress(const IPAddress& ip, int port);

  void Clear() { *this = SocketAddress(); }

  // Neither a host name nor an IP address.
  bool IsNil() const { return hostname_.empty() && ip_.IsNil(); }

  // These replace the host name and reset the scope id.
  void SetIP(uint32_t ip_as_host_order_integer);
  void SetIP(const IPAddress& ip);
  // An address literal sets the IP; any other text becomes the host name and
  // leaves the IP unset until resolved.
  void SetIP(std::string_view hostname);
  // The result of resolving the host name: sets the IP, keeps the name.
  void SetResolvedIP(const IPAddress& ip);
  // Ports outside 0-65535 are a caller's fault and store 0.
  void SetPort(int port);
  void SetScopeID(int id) { scope_id_ = id; }

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ipaddr() const { return ip_; }
  int family() const { return ip_.family(); }
  uint16_t port() const { return port_; }
  int scope_id() const { return scope_id_; }

  // A host name that has not been resolved yet.
  bool IsUnresolvedIP() const { return ip_.IsNil() && !hostname_.empty(); }
  bool IsAnyIP() const { return IPIsAny(ip_); }
  bool IsLoopbackIP() const { return IPIsLoopback(ip_); }
  bool IsPrivateIP() const { return IPIsPrivate(ip_); }

  // The host as it goes into a URI: the name, the IPv4 text or "[IPv6]".
  std::string HostAsURIString() const;
  std::string HostAsSensitiveURIString() const;
  // "1.2.3.4:5", "[::1]:5" or "name:5".
  std::string ToString() const;
  // As ToString with the IP in its masked form.
  std::string ToSensitiveString() const;

  // Parses "host", "host:port", "1.2.3.4:port", "[v6]", "[v6]:port" or a bare
  // IPv6 literal; a missing port is 0. Returns false on malformed text and
  // leaves the object unchanged.
  bool FromString(std::string_view str);

  // Fills an OS address (sockaddr_in or sockaddr_in6 with the scope id) and
  // returns its length; 0, with nothing filled, when there is no IP.
  size_t ToSockAddrStorage(sockaddr_storage* saddr) const;
  // Reads an AF_INET or AF_INET6 OS address of |len| bytes; false, leaving
  // the object unchanged, for another family or a short length.
  bool FromSockAddr(const sockaddr* saddr, size_t len);

  // Equal IPs (the host names when neither is resolved) and ports. The scope
  // id is a property of the route and does not take part.
  bool operator==(const SocketAddress& other) const;
  bool operator!=(const SocketAddress& other) const { return !(*this == other); }
  // By IP (see IPAddress), then host name, then port.
  bool operator<(const SocketAddress& other) const;

  bool EqualIPs(const SocketAddress& other) const;
  bool EqualPorts(const SocketAddress& other) const { return port_ == other.port_; }

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_ = 0;
  int scope_id_ = 0;
  // The host name is the IP's own text (set from a literal).
  bool literal_ = false;
};

}  // namespace rtc

#endif  // RTC_SOCKET_ADDRESS_H_
