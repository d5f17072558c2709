/*
 * Converts an endpoint between text, OS socket structures and the stored IP, host name, port and
 * scope id. The SetIP overloads replace the host part as a whole, and the parsers go through them
 * so that the name, the IP and the literal flag stay in step. FromString works on a temporary, and
 * FromSockAddr checks family and length before it writes, so a failed parse changes nothing.
 * Printing prefers an unresolved or resolved name to the IP, while comparison prefers the IP and
 * looks at the name only when there is none.
 */
#include "rtc/socket_address.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstring>

#include "rtc/byte_order.h"

namespace rtc {
namespace {

constexpr int kMaxPort = 65535;

// Decimal digits only, no sign, no white space, at most 65535.
bool ParsePort(std::string_view text, uint16_t* port) {
  // The length limit keeps the sum below 100000, so it cannot overflow an int. Leading zeros count
  // towards it: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > kMaxPort) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// A host name may be anything a resolver could look up, but never empty and
// never holding characters that would make the address text ambiguous.
bool IsPlausibleHostName(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // The bytes are read as unsigned char so that those from 0x80 up (UTF-8 names) pass; as
    // negative chars they would fail the test against the space.
    if (c <= ' ' || c == 0x7F || c == '[' || c == ']' || c == ':' || c == '/') return false;
  }
  return true;
}

// "[" + host + "]" written by appending: GCC 12 warns falsely (-Wrestrict)
// about the insert at the front that operator+ does here.
std::string Bracketed(const std::string& host) {
  std::string text;
  text.reserve(host.size() + 2);
  text.push_back('[');
  text.append(host);
  text.push_back(']');
  return text;
}

}  // namespace

SocketAddress::SocketAddress(std::string_view hostname, int port) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(uint32_t ip_as_host_order_integer, int port) {
  SetIP(ip_as_host_order_integer);
  SetPort(port);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) {
  SetIP(ip);
  SetPort(port);
}

void SocketAddress::SetIP(uint32_t ip_as_host_order_integer) { SetIP(IPAddress(ip_as_host_order_integer)); }

void SocketAddress::SetIP(const IPAddress& ip) {
  // A name left behind would still be printed by HostAsURIString in place of the new IP.
  hostname_.clear();
  literal_ = false;
  ip_ = ip;
  scope_id_ = 0;
}

void SocketAddress::SetIP(std::string_view hostname) {
  hostname_ = std::string(hostname);
  literal_ = IPFromString(hostname, &ip_);
  scope_id_ = 0;
}

// The literal flag is left alone, so a resolved "example.com" still prints as its name while
// comparisons now go by the IP.
void SocketAddress::SetResolvedIP(const IPAddress& ip) {
  ip_ = ip;
  scope_id_ = 0;
}

// The range is checked before narrowing, since a bare cast would turn 65537 into port 1.
void SocketAddress::SetPort(int port) { port_ = port >= 0 && port <= kMaxPort ? static_cast<uint16_t>(port) : 0; }

std::string SocketAddress::HostAsURIString() const {
  // A literal falls through to the IP, so a host set as "::1" gets its brackets and the port stays
  // separable.
  if (!literal_ && !hostname_.empty()) return hostname_;
  if (ip_.family() == AF_INET6) return Bracketed(ip_.ToString());
  return ip_.ToString();
}

std::string SocketAddress::HostAsSensitiveURIString() const {
  // Without the literal test, an address set from text would return that text unmasked. Real host
  // names are not masked.
  if (!literal_ && !hostname_.empty()) return hostname_;
  if (ip_.family() == AF_INET6) return Bracketed(ip_.ToSensitiveString());
  return ip_.ToSensitiveString();
}

std::string SocketAddress::ToString() const { return HostAsURIString() + ":" + std::to_string(port_); }

std::string SocketAddress::ToSensitiveString() const {
  return HostAsSensitiveURIString() + ":" + std::to_string(port_);
}

bool SocketAddress::FromString(std::string_view str) {
  uint16_t port = 0;
  SocketAddress parsed;
  if (!str.empty() && str.front() == '[') {
    const size_t close = str.find(']');
    if (close == std::string_view::npos) return false;
    IPAddress ip;
    // For "[::1]:443", |close| is 4: the literal is the three characters from index 1 and |rest|
    // is ":443". IPv4 in brackets is refused.
    if (!IPFromString(str.substr(1, close - 1), &ip) || ip.family() != AF_INET6) return false;
    const std::string_view rest = str.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), &port))) return false;
    parsed.SetIP(ip);
  } else {
    const size_t colon = str.find(':');
    if (colon != std::string_view::npos && str.find(':', colon + 1) != std::string_view::npos) {
      // Several colons without brackets: only a bare IPv6 literal is
      // unambiguous, and it has no port.
      IPAddress ip;
      if (!IPFromString(str, &ip)) return false;
      parsed.SetIP(ip);
    } else {
      // With no colon, |colon| is npos and substr takes the whole text, leaving the port 0. ":80"
      // gives an empty host and is refused.
      const std::string_view host = str.substr(0, colon);
      if (!IsPlausibleHostName(host)) return false;
      if (colon != std::string_view::npos && !ParsePort(str.substr(colon + 1), &port)) return false;
      parsed.SetIP(host);
    }
  }
  parsed.SetPort(port);
  *this = std::move(parsed);
  return true;
}

size_t SocketAddress::ToSockAddrStorage(sockaddr_storage* saddr) const {
  if (ip_.family() == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = HostToNetwork16(port_);
    a.sin_addr = ip_.ipv4_address();
    // The storage is larger than either family's structure, so it is zeroed first to leave no old
    // bytes behind the copied part.
    std::memset(saddr, 0, sizeof(*saddr));
    std::memcpy(saddr, &a, sizeof(a));
    return sizeof(a);
  }
  if (ip_.family() == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = HostToNetwork16(port_);
    a.sin6_addr = ip_.ipv6_address();
    a.sin6_scope_id = static_cast<uint32_t>(scope_id_);
    std::memset(saddr, 0, sizeof(*saddr));
    std::memcpy(saddr, &a, sizeof(a));
    return sizeof(a);
  }
  // An unresolved host name ends here too: it has to be resolved before it can go to the OS.
  return 0;
}

bool SocketAddress::FromSockAddr(const sockaddr* saddr, size_t len) {
  if (!saddr || len < sizeof(sa_family_t)) return false;
  // Copies, not casts: the caller's buffer need not be aligned for the
  // family's structure.
  sa_family_t family;
  std::memcpy(&family, reinterpret_cast<const char*>(saddr) + offsetof(sockaddr, sa_family), sizeof(family));
  // A longer buffer is accepted, so a caller may pass the size of a whole sockaddr_storage.
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in a;
    std::memcpy(&a, saddr, sizeof(a));
    SetIP(IPAddress(a.sin_addr));
    SetPort(NetworkToHost16(a.sin_port));
    return true;
  }
  if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 a;
    std::memcpy(&a, saddr, sizeof(a));
    SetIP(IPAddress(a.sin6_addr));
    SetPort(NetworkToHost16(a.sin6_port));
    // This has to follow SetIP, which resets the scope id to 0.
    scope_id_ = static_cast<int>(a.sin6_scope_id);
    return true;
  }
  return false;
}

bool SocketAddress::EqualIPs(const SocketAddress& other) const {
  // Two addresses without an IP are equal only if their names match; with equal IPs the names are
  // ignored.
  return ip_ == other.ip_ && (!ip_.IsNil() || hostname_ == other.hostname_);
}

bool SocketAddress::operator==(const SocketAddress& other) const { return EqualIPs(other) && EqualPorts(other); }

bool SocketAddress::operator<(const SocketAddress& other) const {
  // The name counts only when both IPs are nil, just as in EqualIPs, so two addresses are equal
  // exactly when neither sorts before the other.
  if (ip_ != other.ip_) return ip_ < other.ip_;
  if (ip_.IsNil() && hostname_ != other.hostname_) return hostname_ < other.hostname_;
  return port_ < other.port_;
}

}  // namespace rtc
