/*
 * Checks address parsing and printing, ordering, hashing, range tests and prefix arithmetic
 * against tables of expected results. The tests turn text into addresses with one helper and
 * mostly compare whole addresses, so they lean on the parser and on operator==. A
 * default-constructed address, nil, runs through them as the answer for failed parsing, non-IP
 * families and a negative prefix length. The tests share no state and may run in any order.
 */
#include "rtc/ip_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace rtc {
namespace {

// A parse failure is recorded but does not stop the test: the ASSERT macros need a function
// returning void, so this one uses EXPECT and hands back whatever the parser left.
IPAddress IP(const char* text) {
  IPAddress ip;
  EXPECT_TRUE(IPFromString(text, &ip)) << text;
  return ip;
}

// The printed column fixes one form: lower case, no leading zeros, a zero run shortened to "::".
// In the masked column IPv4 loses its last octet, while IPv6 keeps its first three 16-bit groups
// and is not shortened. A mapped address is masked as IPv6, which hides its embedded IPv4 part
// entirely.
TEST(IPAddressTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    int family;
    const char* printed;
    const char* masked;
  };
  const Case cases[] = {
      {"1.2.3.4", AF_INET, "1.2.3.4", "1.2.3.x"},
      {"0.0.0.0", AF_INET, "0.0.0.0", "0.0.0.x"},
      {"255.255.255.255", AF_INET, "255.255.255.255", "255.255.255.x"},
      {"198.51.100.23", AF_INET, "198.51.100.23", "198.51.100.x"},
      {"::1", AF_INET6, "::1", "0:0:0:x:x:x:x:x"},
      {"2001:0DB8:0000:0042::1", AF_INET6, "2001:db8:0:42::1", "2001:db8:0:x:x:x:x:x"},
      {"FE80::ABCD:1", AF_INET6, "fe80::abcd:1", "fe80:0:0:x:x:x:x:x"},
      {"0:0:0:0:0:0:0:0", AF_INET6, "::", "0:0:0:x:x:x:x:x"},
      {"::ffff:1.2.3.4", AF_INET6, "::ffff:1.2.3.4", "0:0:0:x:x:x:x:x"},
      {"2a00:1450:4001:82b::200e", AF_INET6, "2a00:1450:4001:82b::200e", "2a00:1450:4001:x:x:x:x:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IPAddress ip = IP(c.text);
    EXPECT_EQ(ip.family(), c.family);
    EXPECT_EQ(ip.Size(), c.family == AF_INET ? 4u : 16u);
    EXPECT_EQ(ip.ToString(), c.printed);
    EXPECT_EQ(ip.ToSensitiveString(), c.masked);
    EXPECT_EQ(IP(ip.ToString().c_str()), ip);  // printing round-trips
  }
}

TEST(IPAddressTest, RejectsMalformedTextAndClearsTheTarget) {
  const std::string_view bad[] = {"",        "1.2.3",    "1.2.3.4.5",     "1.2.3.256", "01.2.3.4", " 1.2.3.4",
                                  "1.2.3.4 ", "1.2.3.x", "1::2::3",       "fe80::1%2", "[::1]",    "::ffff:1.2.3",
                                  "host",    "1:2:3:4:5:6:7:8:9", std::string_view("1.2.3.4\0", 8),
                                  "1111:2222:3333:4444:5555:6666:777.888.999.000"};
  for (std::string_view text : bad) {
    SCOPED_TRACE(std::string(text));
    // Starting from a valid address shows that failure resets the target; with a nil start, a
    // parser that left it alone would also pass.
    IPAddress ip = IP("9.9.9.9");
    EXPECT_FALSE(IPFromString(text, &ip));
    EXPECT_TRUE(ip.IsNil());
    EXPECT_EQ(ip.ToString(), "");
    EXPECT_EQ(ip.ToSensitiveString(), "");
  }
}

TEST(IPAddressTest, ConstructorsAgree) {
  in_addr a4;
  a4.s_addr = htonl(0x01020304);
  EXPECT_EQ(IPAddress(a4), IPAddress(0x01020304u));
  EXPECT_EQ(IPAddress(0x01020304u), IP("1.2.3.4"));
  EXPECT_EQ(IP("1.2.3.4").v4AddressAsHostOrderInteger(), 0x01020304u);
  // An IPv6 address yields 0 here, so the integer alone does not tell a caller that the family was
  // wrong.
  EXPECT_EQ(IP("::1").v4AddressAsHostOrderInteger(), 0u);
  EXPECT_EQ(IPAddress(in6addr_loopback), IP("::1"));
  EXPECT_TRUE(IPAddress().IsNil());
  EXPECT_EQ(IPAddress().Size(), 0u);
}

TEST(IPAddressTest, EqualityAndOrderFollowFamilyThenValue) {
  // Already in ascending order; every pair must compare consistently.
  const std::vector<IPAddress> sorted = {IPAddress(),  IP("0.0.0.0"),  IP("1.2.3.4"), IP("1.2.3.5"), IP("9.0.0.0"),
                                         IP("10.0.0.0"), IP("128.0.0.1"), IP("::"),      IP("::1"),     IP("::ffff:1.2.3.4"),
                                         IP("fe80::1"),  IP("ff02::1")};
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].ToString() + " vs " + sorted[j].ToString());
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
      EXPECT_EQ(sorted[i] != sorted[j], i != j);
    }
  }
  // The mapped form of an IPv4 address is a different address.
  EXPECT_NE(IP("::ffff:1.2.3.4"), IP("1.2.3.4"));
}

TEST(IPAddressTest, HashesForUnorderedContainers) {
  std::unordered_set<IPAddress> set = {IP("1.2.3.4"), IP("1.2.3.4"), IP("::1"), IPAddress(), IP("0.0.0.0"), IP("::")};
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.count(IP("::1")));
  EXPECT_FALSE(set.count(IP("1.2.3.5")));
}

TEST(IPAddressTest, Predicates) {
  struct Case {
    const char* text;
    // In each row is_private is true exactly when loopback, link_local, private_network or shared
    // is; the any addresses do not count as private.
    bool any, loopback, link_local, private_network, shared, is_private;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false},
      {"::", true, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, true},
      {"127.255.255.254", false, true, false, false, false, true},
      {"128.0.0.1", false, false, false, false, false, false},
      {"::1", false, true, false, false, false, true},
      {"::2", false, false, false, false, false, false},
      {"169.254.1.1", false, false, true, false, false, true},
      {"169.255.0.1", false, false, false, false, false, false},
      {"fe80::1", false, false, true, false, false, true},
      {"febf:ffff::1", false, false, true, false, false, true},
      {"fec0::1", false, false, false, false, false, false},
      {"10.0.0.1", false, false, false, true, false, true},
      {"10.255.255.255", false, false, false, true, false, true},
      {"11.0.0.1", false, false, false, false, false, false},
      {"172.15.255.255", false, false, false, false, false, false},
      {"172.16.0.1", false, false, false, true, false, true},
      {"172.31.255.255", false, false, false, true, false, true},
      {"172.32.0.0", false, false, false, false, false, false},
      {"192.168.1.1", false, false, false, true, false, true},
      {"192.169.0.1", false, false, false, false, false, false},
      {"fc00::1", false, false, false, true, false, true},
      {"fdff::1", false, false, false, true, false, true},
      {"fe00::1", false, false, false, false, false, false},
      {"100.63.255.255", false, false, false, false, false, false},
      {"100.64.0.0", false, false, false, false, true, true},
      {"100.127.255.255", false, false, false, false, true, true},
      {"100.128.0.0", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false},
      {"2001:4860:4860::8888", false, false, false, false, false, false},
      // Mapped IPv4 addresses are IPv6 addresses and judged as such.
      {"::ffff:10.0.0.1", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress ip = IP(c.text);
    EXPECT_FALSE(IPIsUnspec(ip));
    EXPECT_EQ(IPIsAny(ip), c.any);
    EXPECT_EQ(IPIsLoopback(ip), c.loopback);
    EXPECT_EQ(IPIsLinkLocal(ip), c.link_local);
    EXPECT_EQ(IPIsPrivateNetwork(ip), c.private_network);
    EXPECT_EQ(IPIsSharedNetwork(ip), c.shared);
    EXPECT_EQ(IPIsPrivate(ip), c.is_private);
  }
  const IPAddress nil;
  EXPECT_TRUE(IPIsUnspec(nil));
  EXPECT_FALSE(IPIsAny(nil) || IPIsLoopback(nil) || IPIsLinkLocal(nil) || IPIsPrivate(nil));
}

TEST(IPAddressTest, TruncateKeepsThePrefix) {
  struct Case {
    const char* ip;
    int length;
    const char* expected;  // nullptr: no address
  };
  // Cuts fall on bits, not on whole octets or groups: at 20, octet 123 (0x7b) keeps its upper four
  // bits and becomes 0x70, which is 112; at 60, group 5678 becomes 5670. Length 40 exceeds the
  // IPv4 width and returns the address unchanged, while -1 gives nil.
  const Case cases[] = {
      {"192.168.123.234", 32, "192.168.123.234"}, {"192.168.123.234", 40, "192.168.123.234"},
      {"192.168.123.234", 24, "192.168.123.0"},   {"192.168.123.234", 20, "192.168.112.0"},
      {"192.168.123.234", 1, "128.0.0.0"},        {"192.168.123.234", 0, "0.0.0.0"},
      {"192.168.123.234", -1, nullptr},           {"2001:db8:1234:5678:9abc::1", 128, "2001:db8:1234:5678:9abc::1"},
      {"2001:db8:1234:5678:9abc::1", 64, "2001:db8:1234:5678::"},
      {"2001:db8:1234:5678:9abc::1", 60, "2001:db8:1234:5670::"},
      {"2001:db8:1234:5678:9abc::1", 3, "2000::"},
      {"2001:db8:1234:5678:9abc::1", 0, "::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + "/" + std::to_string(c.length));
    const IPAddress truncated = TruncateIP(IP(c.ip), c.length);
    EXPECT_EQ(truncated, c.expected ? IP(c.expected) : IPAddress());
  }
  EXPECT_TRUE(TruncateIP(IPAddress(), 8).IsNil());
}

TEST(IPAddressTest, CountsMaskBits) {
  const std::pair<const char*, int> cases[] = {
      {"0.0.0.0", 0},    {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.240.0.0", 12},
      {"255.0.255.0", 8}, {"::", 0},             {"ffff:ffff::", 32},   {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"ffff:fff8::", 29},
  };
  for (const auto& [mask, bits] : cases) EXPECT_EQ(CountIPMaskBits(IP(mask)), bits) << mask;
  EXPECT_EQ(CountIPMaskBits(IPAddress()), 0);
}

TEST(IPAddressTest, WellKnownAddressesPerFamily) {
  EXPECT_EQ(GetAnyIP(AF_INET), IP("0.0.0.0"));
  EXPECT_EQ(GetAnyIP(AF_INET6), IP("::"));
  EXPECT_EQ(GetLoopbackIP(AF_INET), IP("127.0.0.1"));
  EXPECT_EQ(GetLoopbackIP(AF_INET6), IP("::1"));
  EXPECT_TRUE(GetAnyIP(AF_UNSPEC).IsNil());
  EXPECT_TRUE(GetLoopbackIP(AF_UNIX).IsNil());
}

TEST(InterfaceAddressTest, CarriesFlagsIntoEquality) {
  InterfaceAddress a;
  ASSERT_TRUE(IPFromString("2001:db8::1", 2, &a));
  EXPECT_EQ(a.ipv6_flags(), 2);
  // The cast selects the base comparison, which ignores the flags; the next two lines compare with
  // them.
  EXPECT_EQ(static_cast<const IPAddress&>(a), IP("2001:db8::1"));
  EXPECT_NE(a, InterfaceAddress(IP("2001:db8::1"), 0));
  EXPECT_EQ(a, InterfaceAddress(IP("2001:db8::1"), 2));
  // A failed parse resets the flags too: the 2 passed in must not stick to a nil address.
  EXPECT_FALSE(IPFromString("nonsense", 2, &a));
  EXPECT_TRUE(a.IsNil());
  EXPECT_EQ(a.ipv6_flags(), 0);
}

}  // namespace
}  // namespace rtc
