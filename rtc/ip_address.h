#ifndef RTC_IP_ADDRESS_H_
#define RTC_IP_ADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rtc {

// An IPv4 or IPv6 address, or no address (family AF_UNSPEC). A plain value:
// any thread may use its own copies.
class IPAddress {
 public:
  IPAddress() = default;
  explicit IPAddress(const in_addr& ip4);
  explicit IPAddress(const in6_addr& ip6);
  explicit IPAddress(uint32_t ip_in_host_byte_order);

  // AF_UNSPEC, AF_INET or AF_INET6.
  int family() const { return family_; }
  // The address bytes; all zero when the family differs.
  in_addr ipv4_address() const;
  in6_addr ipv6_address() const;
  // 0 unless IPv4.
  uint32_t v4AddressAsHostOrderInteger() const;

  // Address length in bytes: 0, 4 or 16.
  size_t Size() const;
  // No address at all (not to be confused with the "any" address 0.0.0.0).
  bool IsNil() const { return family_ == AF_UNSPEC; }

  // Dotted quad or compressed lower-case IPv6; "" for no address.
  std::string ToString() const;
  // The form for logs and reports, which must not identify a user: the last
  // number of an IPv4 address is "x", an IPv6 address keeps its first three
  // groups and the rest is ":x:x:x:x:x".
  std::string ToSensitiveString() const;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }
  // No address < IPv4 < IPv6; within a family by value (network byte order),
  // so addresses sort by prefix.
  bool operator<(const IPAddress& other) const;
  bool operator>(const IPAddress& other) const { return other < *this; }

 private:
  int family_ = AF_UNSPEC;
  // The family says which member is live; comparisons look at Size() bytes.
  union {
    in6_addr ip6;
    in_addr ip4;
  } u_{};
};

// An address of a network interface with its IPv6 flags (0 for IPv4).
class InterfaceAddress : public IPAddress {
 public:
  InterfaceAddress() = default;
  explicit InterfaceAddress(const IPAddress& ip, int ipv6_flags = 0) : IPAddress(ip), ipv6_flags_(ipv6_flags) {}

  int ipv6_flags() const { return ipv6_flags_; }

  bool operator==(const InterfaceAddress& other) const {
    return ipv6_flags_ == other.ipv6_flags_ && static_cast<const IPAddress&>(*this) == other;
  }
  bool operator!=(const InterfaceAddress& other) const { return !(*this == other); }

 private:
  int ipv6_flags_ = 0;
};

// Parses a dotted quad or an IPv6 text (including the mapped form
// ::ffff:1.2.3.4). On failure *out becomes no address and false is returned.
bool IPFromString(std::string_view str, IPAddress* out);
bool IPFromString(std::string_view str, int ipv6_flags, InterfaceAddress* out);

bool IPIsUnspec(const IPAddress& ip);
// 0.0.0.0 or ::.
bool IPIsAny(const IPAddress& ip);
// 127.0.0.0/8 or ::1.
bool IPIsLoopback(const IPAddress& ip);
// 169.254.0.0/16 or fe80::/10.
bool IPIsLinkLocal(const IPAddress& ip);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or the IPv6 unique-local fc00::/7.
bool IPIsPrivateNetwork(const IPAddress& ip);
// The carrier-grade NAT range 100.64.0.0/10.
bool IPIsSharedNetwork(const IPAddress& ip);
// Not reachable from the internet: loopback, link-local, a private range or
// the shared range.
bool IPIsPrivate(const IPAddress& ip);

// Keeps the first |length| bits. A length of at least the address width
// returns the address, 0 gives the "any" address of the family, a negative
// length or no address gives no address.
IPAddress TruncateIP(const IPAddress& ip, int length);
// The number of leading one bits of a net mask (255.255.255.0 -> 24).
int CountIPMaskBits(const IPAddress& mask);

// 0.0.0.0 / :: and 127.0.0.1 / ::1; no address for another family.
IPAddress GetAnyIP(int family);
IPAddress GetLoopbackIP(int family);

size_t HashIP(const IPAddress& ip);

}  // namespace rtc

template <>
struct std::hash<rtc::IPAddress> {
  size_t operator()(const rtc::IPAddress& ip) const noexcept { return rtc::HashIP(ip); }
};

#endif  // RTC_IP_ADDRESS_H_
