#include "packetfiltering/ipsubnet.h"

#include <gtest/gtest.h>

#include "packetfiltering/ipsubnetstore.h"
#include "tests/support/logcapture.h"

namespace kelvaron::packetfiltering {
namespace {

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress address;
  EXPECT_TRUE(rtc::IPFromString(text, &address)) << text;
  return address;
}

TEST(IpSubnetTest, ParseValidity) {
  struct Case {
    const char* text;
    bool valid;
    int length;
  } cases[] = {
      {"10.0.0.0/8", true, 8},     {"2001:db8::/32", true, 32}, {"10.0.0.0", true, 32},
      {"2001:db8::1", true, 128},  {"10.0.0.0/x", true, 0},     {"10.0.0.0/33", false, 0},
      {"::/129", false, 0},        {"10.0.0.0/300", false, 0},  {"10.0.0.0/", false, 0},
      {"10.0.0.0/1234", false, 0}, {"10.0.0.0/-1", false, 0},   {"example.org/8", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IpSubnet> subnet = IpSubnet::Parse(c.text);
    ASSERT_EQ(subnet.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(subnet->prefixLength(), c.length);
    }
  }
  // Host bits are kept as written.
  EXPECT_EQ(IpSubnet::Parse("10.1.2.3/8")->address().ToString(), "10.1.2.3");
}

TEST(IpSubnetTest, Containment) {
  struct Case {
    const char* subnet;
    const char* address;
    bool contained;
  } cases[] = {
      {"0.0.0.0/0", "203.0.113.5", true},     {"10.0.0.0/0", "203.0.113.5", true},
      {"10.0.0.0/0", "2001:db8::1", false},   {"10.1.2.3/8", "10.200.0.1", true},
      {"10.1.2.3/8", "11.0.0.1", false},      {"198.51.100.7", "198.51.100.7", true},
      {"198.51.100.7", "198.51.100.8", false}, {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false}, {"::ffff:10.0.0.0/104", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subnet) + " " + c.address);
    EXPECT_EQ(IpSubnet::Parse(c.subnet)->Contains(Ip(c.address)), c.contained);
  }
  const uint8_t v4[4] = {10, 0, 0, 1};
  EXPECT_FALSE(IpSubnet::Parse("::ffff:10.0.0.0/96")->ContainsV4(v4));
  EXPECT_TRUE(IpSubnet::Parse("10.0.0.0/8")->ContainsV4(v4));
}

TEST(IpSubnetStoreTest, FindsOnlyTheNearestStartBelow) {
  testing_support::LogCapture log;
  IpSubnetStore store;
  store.AddSubnets({{"10.0.0.0/8", "A"},
                    {"10.1.0.0/16", "B"},
                    {"192.168.0.0/16", "home"},
                    {"2001:db8::/32", "doc"},
                    {"172.16.0.0", "no length"}});
  EXPECT_TRUE(log.Contains("Error adding interval 172.16.0.0"));
  EXPECT_EQ(store.Find(Ip("10.1.2.3")), "B");
  EXPECT_EQ(store.Find(Ip("10.0.0.9")), "A");
  EXPECT_EQ(store.Find(Ip("10.2.0.1")), "");  // nested: only B's start is tested
  EXPECT_EQ(store.Find(Ip("192.168.5.5")), "home");
  EXPECT_EQ(store.Find(Ip("192.169.0.1")), "");
  EXPECT_EQ(store.Find(Ip("2001:db8:1::1")), "doc");
  EXPECT_EQ(store.Find(Ip("9.255.255.255")), "");
  EXPECT_EQ(store.Find(rtc::IPAddress()), "");
}

}  // namespace
}  // namespace kelvaron::packetfiltering
