/*
 * Checks the DNS query builder, the reply parser and the resolver file readers without sending
 * anything over a network. Wire messages are put together byte by byte, and a good reply is
 * altered in one place at a time to see that each change makes the parser return nothing. The file
 * tests write temporary resolver files and unlink them after reading.
 */
#include "urlfetcher/boundlookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/resolver.h"

namespace kelvaron {
namespace {

// Takes int so that values above 127 can be written plainly; each is narrowed to one byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string data;
  for (int value : values) data.push_back(static_cast<char>(value));
  return data;
}

TEST(BoundLookupTest, QueryCarriesTheNameAsLabels) {
  EXPECT_EQ(BuildDnsQuery(0x4b56, "a.bc.", 1),
            Bytes({0x4b, 0x56, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1}));
  // In order: an empty name, an empty label in the middle, an empty first label, a label one byte
  // over 63 and a name one byte over 253.
  for (const std::string& bad : {std::string(), std::string("a..b"), std::string(".a"), std::string(64, 'x'),
                                 std::string(254, 'x')})
    EXPECT_EQ(BuildDnsQuery(1, bad, 1), "") << bad;
}

TEST(BoundLookupTest, AnswersAreReadOnlyFromWellFormedReplies) {
  const std::string query = BuildDnsQuery(0x1234, "probe.test", 1);
  // A reply repeats the question, so the query itself serves as its start. Setting the flags to
  // 0x8180 makes it a reply without an error, and byte 7 is the low byte of the answer count.
  std::string reply = query;
  reply[2] = static_cast<char>(0x81);
  reply[3] = static_cast<char>(0x80);
  reply[7] = 2;
  // A CNAME first (skipped), then the A record, both with compressed names.
  reply += Bytes({0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 0x0c});
  // The pointer 0xc0 0x0c leads to offset 12, right after the header, where the question's name
  // begins.
  reply += Bytes({0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 9});
  std::vector<rtc::IPAddress> found = ParseDnsAnswer(reply, 0x1234, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ToString(), "203.0.113.9");

  std::string error = reply;
  error[3] = static_cast<char>(0x83);  // NXDOMAIN
  std::string not_reply = reply;
  not_reply[2] = 0x01;
  // 0x80 has only one of the two top bits set, so it is neither a label length nor a pointer.
  std::string bad_pointer = query + Bytes({0x80});
  bad_pointer[7] = 1;
  bad_pointer[2] = static_cast<char>(0x81);
  struct Case {
    const char* what;
    std::string data;
    uint16_t id;
  } cases[] = {
      {"another query's id", reply, 0x4321},
      {"an error code", error, 0x1234},
      {"a query, not a reply", not_reply, 0x1234},
      {"cut in the record", reply.substr(0, reply.size() - 2), 0x1234},
      {"cut in the header", reply.substr(0, 5), 0x1234},
      {"a bad label", bad_pointer, 0x1234},
      {"nothing", "", 0x1234},
  };
  for (const auto& c : cases) EXPECT_TRUE(ParseDnsAnswer(c.data, c.id, 1).empty()) << c.what;
  EXPECT_TRUE(ParseDnsAnswer(reply, 0x1234, 28).empty()) << "no AAAA in it";
}

TEST(BoundLookupTest, NameServersLeaveOutLoopbackAndScopedOnes) {
  char path[] = "/tmp/kvresolvXXXXXX";
  // mkstemp replaces the X's in place, so the array has to be writable. The open descriptor is not
  // needed, as the stream opens the file by name.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "# comment\nnameserver 127.0.0.53\nnameserver 192.0.2.53\nsearch lan\n"
                         "nameserver fe80::1%eth0\nnameserver 2001:db8::53\nnameserver bogus\n";
  std::vector<rtc::SocketAddress> servers = NameServersFromFile(path);
  unlink(path);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].ToString(), "192.0.2.53:53");
  EXPECT_EQ(servers[1].ipaddr().ToString(), "2001:db8::53");
  EXPECT_TRUE(NameServersFromFile("/nonexistent/resolv.conf").empty());
}

// While the tunnel's servers stand in the resolver file, a look-up bound to
// a physical link asks the host's own, kept beside it by the resolver.
TEST(BoundLookupTest, HostNameServersAreThoseKeptWhileTheTunnelsStand) {
  char path[] = "/tmp/kvresolvXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "nameserver 198.51.100.53\n";
  std::unique_ptr<platform::Resolver> resolver = platform::Resolver::CreateResolvConf(path);
  ASSERT_TRUE(resolver->SetLinkDns("kelvaron", {rtc::IPAddress(0x0a000001)}));
  std::vector<rtc::SocketAddress> servers = HostNameServers(path);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].ToString(), "198.51.100.53:53");
  // An empty list takes the tunnel's servers out again; the host's own must be found the same way
  // afterwards.
  ASSERT_TRUE(resolver->SetLinkDns("kelvaron", {}));
  servers = HostNameServers(path);
  unlink(path);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].ToString(), "198.51.100.53:53");
}

}  // namespace
}  // namespace kelvaron
