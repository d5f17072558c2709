#include "rtc/ip_address.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "rtc/byte_order.h"

namespace rtc {
namespace {

constexpr size_t kIPv4Size = 4;
constexpr size_t kIPv6Size = 16;

// Whether |ip| is IPv4 and its top |bits| bits are those of |prefix| (host
// order).
bool IPv4InRange(const IPAddress& ip, uint32_t prefix, int bits) {
  if (ip.family() != AF_INET) return false;
  const uint32_t mask = ~uint32_t{0} << (32 - bits);
  return (ip.v4AddressAsHostOrderInteger() & mask) == prefix;
}

// Whether the first |bits| bits (at most 16) of an IPv6 address are |prefix|.
bool IPv6InRange(const IPAddress& ip, uint16_t prefix, int bits) {
  if (ip.family() != AF_INET6) return false;
  const in6_addr a = ip.ipv6_address();
  const uint16_t mask = static_cast<uint16_t>(0xFFFF << (16 - bits));
  return (GetBE16(a.s6_addr) & mask) == prefix;
}

}  // namespace

IPAddress::IPAddress(const in_addr& ip4) : family_(AF_INET) { u_.ip4 = ip4; }

IPAddress::IPAddress(const in6_addr& ip6) : family_(AF_INET6) { u_.ip6 = ip6; }

IPAddress::IPAddress(uint32_t ip_in_host_byte_order) : family_(AF_INET) {
  u_.ip4.s_addr = HostToNetwork32(ip_in_host_byte_order);
}

in_addr IPAddress::ipv4_address() const { return family_ == AF_INET ? u_.ip4 : in_addr{}; }

in6_addr IPAddress::ipv6_address() const { return family_ == AF_INET6 ? u_.ip6 : in6_addr{}; }

uint32_t IPAddress::v4AddressAsHostOrderInteger() const {
  return family_ == AF_INET ? NetworkToHost32(u_.ip4.s_addr) : 0;
}

size_t IPAddress::Size() const {
  switch (family_) {
    case AF_INET:
      return kIPv4Size;
    case AF_INET6:
      return kIPv6Size;
    default:
      return 0;
  }
}

std::string IPAddress::ToString() const {
  if (IsNil()) return std::string();
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(family_, &u_, buf, sizeof(buf))) return std::string();
  return buf;
}

std::string IPAddress::ToSensitiveString() const {
  switch (family_) {
    case AF_INET: {
      std::string text = ToString();
      text.resize(text.rfind('.') + 1);
      return text + "x";
    }
    case AF_INET6: {
      char buf[32];
      const uint8_t* b = u_.ip6.s6_addr;
      snprintf(buf, sizeof(buf), "%x:%x:%x:x:x:x:x:x", GetBE16(b), GetBE16(b + 2), GetBE16(b + 4));
      return buf;
    }
    default:
      return std::string();
  }
}

bool IPAddress::operator==(const IPAddress& other) const {
  return family_ == other.family_ && std::memcmp(&u_, &other.u_, Size()) == 0;
}

bool IPAddress::operator<(const IPAddress& other) const {
  if (family_ != other.family_) {
    // AF_UNSPEC < AF_INET < AF_INET6 on every system this builds on.
    static_assert(AF_UNSPEC < AF_INET && AF_INET < AF_INET6);
    return family_ < other.family_;
  }
  // Network byte order compares like the numbers themselves.
  return std::memcmp(&u_, &other.u_, Size()) < 0;
}

bool IPFromString(std::string_view str, IPAddress* out) {
  *out = IPAddress();
  // inet_pton wants a terminated text; anything longer than the longest
  // address text (or holding a zero byte) cannot be an address.
  char buf[INET6_ADDRSTRLEN];
  if (str.size() >= sizeof(buf) || str.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, str.data(), str.size());
  buf[str.size()] = '\0';

  in_addr ip4;
  if (inet_pton(AF_INET, buf, &ip4) == 1) {
    *out = IPAddress(ip4);
    return true;
  }
  in6_addr ip6;
  if (inet_pton(AF_INET6, buf, &ip6) == 1) {
    *out = IPAddress(ip6);
    return true;
  }
  return false;
}

bool IPFromString(std::string_view str, int ipv6_flags, InterfaceAddress* out) {
  IPAddress ip;
  const bool ok = IPFromString(str, &ip);
  *out = ok ? InterfaceAddress(ip, ipv6_flags) : InterfaceAddress();
  return ok;
}

bool IPIsUnspec(const IPAddress& ip) { return ip.IsNil(); }

bool IPIsAny(const IPAddress& ip) { return !ip.IsNil() && ip == GetAnyIP(ip.family()); }

bool IPIsLoopback(const IPAddress& ip) {
  if (ip.family() == AF_INET) return IPv4InRange(ip, 0x7F000000, 8);
  return !ip.IsNil() && ip == GetLoopbackIP(ip.family());
}

bool IPIsLinkLocal(const IPAddress& ip) {
  return IPv4InRange(ip, 0xA9FE0000, 16) || IPv6InRange(ip, 0xFE80, 10);
}

bool IPIsPrivateNetwork(const IPAddress& ip) {
  return IPv4InRange(ip, 0x0A000000, 8) || IPv4InRange(ip, 0xAC100000, 12) || IPv4InRange(ip, 0xC0A80000, 16) ||
         IPv6InRange(ip, 0xFC00, 7);
}

bool IPIsSharedNetwork(const IPAddress& ip) { return IPv4InRange(ip, 0x64400000, 10); }

bool IPIsPrivate(const IPAddress& ip) {
  return IPIsLoopback(ip) || IPIsLinkLocal(ip) || IPIsPrivateNetwork(ip) || IPIsSharedNetwork(ip);
}

IPAddress TruncateIP(const IPAddress& ip, int length) {
  if (length < 0 || ip.IsNil()) return IPAddress();
  const int width = static_cast<int>(ip.Size() * 8);
  if (length >= width) return ip;
  if (ip.family() == AF_INET) {
    const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    return IPAddress(ip.v4AddressAsHostOrderInteger() & mask);
  }
  in6_addr a = ip.ipv6_address();
  const int whole = length / 8;
  if (length % 8) a.s6_addr[whole] &= static_cast<uint8_t>(0xFF << (8 - length % 8));
  const int cleared_from = whole + (length % 8 ? 1 : 0);
  std::memset(a.s6_addr + cleared_from, 0, kIPv6Size - cleared_from);
  return IPAddress(a);
}

int CountIPMaskBits(const IPAddress& mask) {
  if (mask.family() == AF_INET) return std::countl_one(mask.v4AddressAsHostOrderInteger());
  if (mask.family() != AF_INET6) return 0;
  const in6_addr a = mask.ipv6_address();
  int bits = 0;
  for (uint8_t byte : a.s6_addr) {
    const int ones = std::countl_one(byte);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

IPAddress GetAnyIP(int family) {
  if (family == AF_INET) return IPAddress(uint32_t{INADDR_ANY});
  if (family == AF_INET6) return IPAddress(in6addr_any);
  return IPAddress();
}

IPAddress GetLoopbackIP(int family) {
  if (family == AF_INET) return IPAddress(uint32_t{INADDR_LOOPBACK});
  if (family == AF_INET6) return IPAddress(in6addr_loopback);
  return IPAddress();
}

size_t HashIP(const IPAddress& ip) {
  // FNV-1a over the family and the address bytes.
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(ip.family());
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  if (ip.family() == AF_INET) {
    const in_addr a = ip.ipv4_address();
    mix(reinterpret_cast<const uint8_t*>(&a), sizeof(a));
  } else if (ip.family() == AF_INET6) {
    const in6_addr a = ip.ipv6_address();
    mix(a.s6_addr, sizeof(a.s6_addr));
  }
  return static_cast<size_t>(h);
}

}  // namespace rtc
