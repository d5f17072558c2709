/*
 * Checks address parsing, printing, setters, comparison and OS conversion, mostly by running
 * tables of cases through one loop. Successful conversions are also run backwards and compared
 * with the start value, and failed ones are run on an address with a known value to show that it
 * survives. Because equality ignores the scope id, and ignores the name once there is an IP, those
 * fields are checked on their own where they matter.
 */
#include "rtc/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace rtc {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function that returns void. A bad literal is
// therefore reported, but the test goes on.
IPAddress IP(const char* text) {
  IPAddress ip;
  EXPECT_TRUE(IPFromString(text, &ip)) << text;
  return ip;
}

TEST(SocketAddressTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* ip;  // nullptr: a host name
    int port;
    const char* printed;
    const char* masked;
  };
  // "1.2.3" has too few parts for an IPv4 literal and so counts as a host name. The bare "fe80::1"
  // gains brackets when printed, and upper-case hex digits come out in lower case.
  const Case cases[] = {
      {"1.2.3.4:5", "1.2.3.4", 5, "1.2.3.4:5", "1.2.3.x:5"},
      {"1.2.3.4", "1.2.3.4", 0, "1.2.3.4:0", "1.2.3.x:0"},
      {"0.0.0.0:65535", "0.0.0.0", 65535, "0.0.0.0:65535", "0.0.0.x:65535"},
      {"[::1]:5", "::1", 5, "[::1]:5", "[0:0:0:x:x:x:x:x]:5"},
      {"[2001:DB8::7]:443", "2001:db8::7", 443, "[2001:db8::7]:443", "[2001:db8:0:x:x:x:x:x]:443"},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", 80, "[::ffff:1.2.3.4]:80", "[0:0:0:x:x:x:x:x]:80"},
      {"[fe80::1]", "fe80::1", 0, "[fe80::1]:0", "[fe80:0:0:x:x:x:x:x]:0"},
      {"fe80::1", "fe80::1", 0, "[fe80::1]:0", "[fe80:0:0:x:x:x:x:x]:0"},
      {"example.com:8080", nullptr, 8080, "example.com:8080", "example.com:8080"},
      {"proxy", nullptr, 0, "proxy:0", "proxy:0"},
      {"1.2.3:9", nullptr, 9, "1.2.3:9", "1.2.3:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress addr;
    // A failed ASSERT leaves the whole test, so later cases do not run; the trace names the text
    // that failed.
    ASSERT_TRUE(addr.FromString(c.text));
    EXPECT_EQ(addr.port(), c.port);
    EXPECT_EQ(addr.ToString(), c.printed);
    EXPECT_EQ(addr.ToSensitiveString(), c.masked);
    EXPECT_FALSE(addr.IsNil());
    EXPECT_EQ(addr.scope_id(), 0);
    if (c.ip) {
      EXPECT_EQ(addr.ipaddr(), IP(c.ip));
      EXPECT_FALSE(addr.IsUnresolvedIP());
    } else {
      EXPECT_TRUE(addr.ipaddr().IsNil());
      EXPECT_TRUE(addr.IsUnresolvedIP());
    }
    // Printed text has to parse back to an equal address. For host names this compares the names,
    // as neither side has an IP.
    SocketAddress again;
    ASSERT_TRUE(again.FromString(addr.ToString()));
    EXPECT_EQ(again, addr);
  }
}

TEST(SocketAddressTest, RejectsMalformedTextAndKeepsTheOldValue) {
  const char* bad[] = {"",           ":80",         "1.2.3.4:",     "1.2.3.4:65536", "1.2.3.4:-1",  "1.2.3.4:+1",
                       "1.2.3.4:8x", "1.2.3.4: 80", "[::1",         "[::1]5",        "[::1]:",      "[1.2.3.4]:80",
                       "[host]:80",  "::1:80:zz",   "a b:80",       "host:1:2",      "[::1]:123456", "host\n:80"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    SocketAddress addr(IP("9.9.9.9"), 99);
    EXPECT_FALSE(addr.FromString(text));
    EXPECT_EQ(addr, SocketAddress(IP("9.9.9.9"), 99));
  }
}

// The steps share one object and build on each other: port 80 from the constructor has to survive
// each change of host up to the SetPort calls.
TEST(SocketAddressTest, SettersReplaceWhatTheyShould) {
  SocketAddress addr("example.com", 80);
  EXPECT_EQ(addr.hostname(), "example.com");
  EXPECT_TRUE(addr.IsUnresolvedIP());
  addr.SetResolvedIP(IP("1.2.3.4"));
  EXPECT_FALSE(addr.IsUnresolvedIP());
  EXPECT_EQ(addr.hostname(), "example.com");
  EXPECT_EQ(addr.ToString(), "example.com:80");
  EXPECT_EQ(addr, SocketAddress(IP("1.2.3.4"), 80));  // resolved addresses compare by IP

  // The scope id is made non-zero first, as otherwise its reset by SetIP would not show.
  addr.SetScopeID(3);
  addr.SetIP(IP("fe80::1"));
  EXPECT_EQ(addr.hostname(), "");
  EXPECT_EQ(addr.scope_id(), 0);
  EXPECT_EQ(addr.family(), AF_INET6);

  addr.SetIP(0x7F000001u);
  EXPECT_TRUE(addr.IsLoopbackIP());
  addr.SetIP("10.1.2.3");  // a literal text sets the IP
  EXPECT_TRUE(addr.IsPrivateIP());
  EXPECT_EQ(addr.ToString(), "10.1.2.3:80");
  addr.SetIP(std::string_view("0.0.0.0"));
  EXPECT_TRUE(addr.IsAnyIP());

  // The port is still 80 here, so reading 0 shows that a bad port is stored as 0 and not just
  // ignored.
  addr.SetPort(65536);
  EXPECT_EQ(addr.port(), 0);
  addr.SetPort(-1);
  EXPECT_EQ(addr.port(), 0);
  addr.SetPort(65535);
  EXPECT_EQ(addr.port(), 65535);

  addr.Clear();
  EXPECT_TRUE(addr.IsNil());
  EXPECT_FALSE(addr.IsUnresolvedIP());
  EXPECT_FALSE(addr.IsAnyIP() || addr.IsLoopbackIP() || addr.IsPrivateIP());
}

TEST(SocketAddressTest, EqualityAndOrder) {
  // Ascending: by IP (none < IPv4 < IPv6), host names only when no IP, then port.
  const std::vector<SocketAddress> sorted = {
      SocketAddress(),           SocketAddress("a.example", 9), SocketAddress("b.example", 1),
      SocketAddress("b.example", 2), SocketAddress(IP("1.2.3.4"), 1), SocketAddress(IP("1.2.3.4"), 2),
      SocketAddress(IP("1.2.3.5"), 0), SocketAddress(IP("::1"), 0),    SocketAddress(IP("fe80::1"), 7),
  };
  // Each pair is compared in both directions, with the index order as the expected answer; i == j
  // also checks that no address sorts before itself.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].ToString() + " vs " + sorted[j].ToString());
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
  SocketAddress scoped(IP("fe80::1"), 7);
  scoped.SetScopeID(4);
  EXPECT_EQ(scoped, sorted.back());
}

TEST(SocketAddressTest, ConvertsToAndFromOsAddresses) {
  struct Case {
    const char* text;
    int scope_id;
  };
  // The IPv4-mapped address has to stay IPv6 and fill a sockaddr_in6. The link-local case carries
  // a non-zero scope id, which the text form cannot express, so it is set separately.
  const Case cases[] = {{"1.2.3.4:5", 0}, {"[::1]:443", 0}, {"[fe80::1]:65535", 7}, {"[::ffff:1.2.3.4]:80", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress addr;
    ASSERT_TRUE(addr.FromString(c.text));
    addr.SetScopeID(c.scope_id);
    sockaddr_storage storage;
    const size_t len = addr.ToSockAddrStorage(&storage);
    ASSERT_EQ(len, addr.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(storage.ss_family, addr.family());
    if (addr.family() == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
      // The fields are read with the system's ntohs and ntohl, so a byte-order mistake made the
      // same way in both directions would still show.
      EXPECT_EQ(ntohs(in->sin_port), addr.port());
      EXPECT_EQ(ntohl(in->sin_addr.s_addr), addr.ipaddr().v4AddressAsHostOrderInteger());
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
      EXPECT_EQ(ntohs(in6->sin6_port), addr.port());
      EXPECT_EQ(in6->sin6_scope_id, static_cast<uint32_t>(c.scope_id));
    }
    // The old name and port have to be overwritten by the conversion.
    SocketAddress back("stale.example", 1);
    ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len));
    EXPECT_EQ(back, addr);
    // operator== leaves the scope id out, so the line above would not notice its loss.
    EXPECT_EQ(back.scope_id(), c.scope_id);
    EXPECT_EQ(back.hostname(), "");
  }
}

TEST(SocketAddressTest, OsAddressConversionFailures) {
  sockaddr_storage storage;
  std::memset(&storage, 0xAB, sizeof(storage));
  EXPECT_EQ(SocketAddress("unresolved.example", 80).ToSockAddrStorage(&storage), 0u);
  EXPECT_EQ(SocketAddress().ToSockAddrStorage(&storage), 0u);

  SocketAddress addr(IP("1.2.3.4"), 5);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The family says IPv6 but the length only covers a sockaddr_in, so the family alone must not be
  // enough.
  EXPECT_FALSE(addr.FromSockAddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(sockaddr_in)));  // too short
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  // The length is ample here, so the refusal rests on the family.
  EXPECT_FALSE(addr.FromSockAddr(reinterpret_cast<const sockaddr*>(&unix_addr), sizeof(unix_addr)));
  EXPECT_FALSE(addr.FromSockAddr(nullptr, 0));
  EXPECT_EQ(addr, SocketAddress(IP("1.2.3.4"), 5));
}

}  // namespace
}  // namespace rtc
