#include "proxyproto/proxysocket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "proxyproto/lwipaddress.h"
#include "proxyproto/networkchoice.h"
#include "rtc/fake_clock.h"
#include "rtc/socket_errors.h"
#include "rtc/transport_test_util.h"
#include "tests/socksserver/socksserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/netns.h"

namespace proxyproto {
namespace {

// A stream socket to a destination, counting its events.
class StreamSocket : public ProxySocket {
 public:
  using ProxySocket::CreateLocalSocket;
  explicit StreamSocket(rtc::SocketAddress destination) : destination_(destination) {}
  bool Connect() override {
    if (!CreateSocket(destination_, destination_.ipaddr().family(), kStream, IPPROTO_TCP)) return false;
    socket_->Connect(destination_);
    return true;
  }
  int Send(const uint8_t* data, size_t length) override { return socket_ ? socket_->Send(data, length) : -1; }
  std::string ToString() const override { return "stream " + destination_.ToString(); }
  void OnReadEvent(rtc::Socket* socket) override {
    ++reads;
    if (cancel_on_read) CancelReadRetry();
  }
  void OnConnectEvent(rtc::Socket* socket) override { ++connects; }

  int reads = 0;
  int connects = 0;
  bool cancel_on_read = true;

 private:
  const rtc::SocketAddress destination_;
};

// The network choice hands out one network, the default interface, for
// every destination.
class ProxySocketTest : public ::testing::Test {
 protected:
  ~ProxySocketTest() override { resetNetworkChoiceForTesting(); }

  void UseNetwork(kelvaron::NetworkData network) {
    if (network.guid.empty()) network.guid = "net";
    std::vector<std::string> removed;
    setNetworks({network}, &removed);
    setDefaultInterface(network.guid);
  }

  rtc::AutoThread main_thread_;
};

TEST_F(ProxySocketTest, RefusesNetworksItCannotUse) {
  const rtc::SocketAddress destination(rtc::Ip("198.51.100.7"), 443);
  kelvaron::NetworkData v6_only;
  v6_only.guid = "v6";
  v6_only.local_address = rtc::Ip("2001:db8::2");
  kelvaron::NetworkData unbound;
  unbound.guid = "plain";
  unbound.local_address = rtc::Ip("127.0.0.1");
  kelvaron::NetworkData socks = unbound;
  socks.first_share_string = "alice:secret";
  struct Case {
    const char* what;
    kelvaron::NetworkData network;
    std::string url;
    std::string credentials;
    const char* error;
  } cases[] = {
      {"no address of the family", v6_only, "", "", "Failed to get best network for "},
      {"no interface to bind to", unbound, "", "", "Failed to bind socket to 127.0.0.x:0, plain: No such device"},
      {"a short proxy address", socks, "socks5h://", "alice:secret", "Invalid proxy url"},
      {"a proxy address without a port", socks, "socks5h://127.0.0.1", "alice:secret", "Invalid proxy url"},
      {"no credentials", socks, "socks5h://127.0.0.1:1080", "", "Invalid proxy credentials"},
      {"credentials without a colon", socks, "socks5h://127.0.0.1:1080", "alice", "Invalid proxy credentials"},
  };
  for (const Case& c : cases) {
    kelvaron::NetworkData network = c.network;
    if (!c.url.empty() || c.network.guid == socks.guid) {
      network.second_share_string = c.url;
      network.first_share_string = c.credentials;
    }
    UseNetwork(network);
    testing_support::LogCapture log(rtc::LS_ERROR);
    StreamSocket socket(destination);
    EXPECT_FALSE(socket.Connect()) << c.what;
    EXPECT_TRUE(log.Contains(c.error)) << c.what << ": " << log.text();
    EXPECT_EQ(socket.GetDescriptor(), -1) << c.what;
  }
}

TEST_F(ProxySocketTest, ReachesItsDestinationThroughTheNetworksSocksProxy) {
  kelvaron::testing::SocksTestServer server({.user = "alice", .password = "pa:ss"});
  ASSERT_TRUE(server.Start()) << server.error();
  std::unique_ptr<rtc::Socket> listener(rtc::CurrentSocketServer()->CreateSocket(AF_INET, SOCK_STREAM));
  ASSERT_EQ(listener->Bind(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 0)), 0);
  ASSERT_EQ(listener->Listen(1), 0);
  kelvaron::NetworkData shared;
  shared.guid = "shared";
  shared.local_address = rtc::Ip("127.0.0.1");
  shared.second_share_string = "socks5h://127.0.0.1:" + std::to_string(server.port());
  // Everything after the first colon is the password.
  shared.first_share_string = "alice:pa:ss";
  UseNetwork(shared);

  StreamSocket socket(listener->GetLocalAddress());
  ASSERT_TRUE(socket.Connect());
  EXPECT_TRUE(socket.IsConnected());
  ASSERT_TRUE(rtc::WaitUntil([&] { return socket.connects == 1; }));
  EXPECT_EQ(server.auth_requests(), 1);
  EXPECT_EQ(socket.Send(reinterpret_cast<const uint8_t*>("hi"), 2), 2);
  socket.Close(true);
  EXPECT_FALSE(socket.IsConnected());
  rtc::ProcessPending();
}

// Direct sockets are bound to their network's interface; closing keeps the
// descriptor that was open.
TEST_F(ProxySocketTest, OpensDirectSocketsBoundToTheirInterface) {
  const std::string skip = kelvaron::testing::ScopedNetns::SkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  kelvaron::testing::ScopedNetns netns("proxysock");
  ASSERT_TRUE(netns.ok());
  bool ok = false;
  netns.Exec({"ip", "link", "set", "lo", "up"}, &ok);
  ASSERT_TRUE(ok);
  rtc::AutoThread thread;
  std::unique_ptr<rtc::Socket> listener(rtc::CurrentSocketServer()->CreateSocket(AF_INET, SOCK_STREAM));
  ASSERT_EQ(listener->Bind(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 0)), 0);
  ASSERT_EQ(listener->Listen(1), 0);
  kelvaron::NetworkData lo;
  lo.guid = "lo";
  lo.description = "lo";
  lo.local_address = rtc::Ip("127.0.0.1");
  lo.interface_index = if_nametoindex("lo");
  UseNetwork(lo);

  StreamSocket socket(listener->GetLocalAddress());
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(rtc::WaitUntil([&] { return socket.connects == 1; }));
  int bound = 0;
  socklen_t length = sizeof(bound);
  const int fd = socket.GetDescriptor();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &length), 0);
  EXPECT_EQ(bound, static_cast<int>(if_nametoindex("lo")));
  socket.Close(true);
  EXPECT_EQ(socket.GetDescriptor(), -1);
  EXPECT_EQ(socket.GetLastDescriptor(), fd);
  // A read again that comes after the close finds nothing to read.
  socket.RetryReadEvent();
  rtc::ProcessPending();
  EXPECT_EQ(socket.reads, 0);
}

TEST_F(ProxySocketTest, ReadsAgainWithAGrowingPause) {
  rtc::ScopedFakeClock clock;
  StreamSocket socket(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 9));
  socket.cancel_on_read = false;
  kelvaron::NetworkData loop;
  loop.description = "lo";
  loop.local_address = rtc::Ip("127.0.0.1");
  loop.interface_index = if_nametoindex("lo");
  ASSERT_TRUE(socket.CreateLocalSocket(loop, AF_INET, ProxySocket::kDatagram, IPPROTO_UDP));
  for (int i = 0; i < 3; ++i) socket.RetryReadEvent();
  const int expected[] = {1, 1, 2, 2, 3};  // at 0, 5, 10, 15 and 20 ms
  for (int step = 0; step < 5; ++step) {
    rtc::Thread::Current()->ProcessMessages(0);
    EXPECT_EQ(socket.reads, expected[step]) << step * 5 << " ms";
    clock.AdvanceTime(5);
  }
  // A read that went through starts the pauses again from nothing.
  socket.CancelReadRetry();
  socket.RetryReadEvent();
  rtc::Thread::Current()->ProcessMessages(0);
  EXPECT_EQ(socket.reads, 4);
}

TEST(ProxySocketFunctionsTest, FlowKeysAndFatalErrors) {
  EXPECT_EQ(MakeFlowKey(0x1234, 0xABCD), 0xABCD1234u);
  EXPECT_EQ(MakeFlowKey(0x71234, 0xF0001), 0x00011234u);
  for (int error : {ECONNRESET, EPIPE, ETIMEDOUT, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED, EBADF, ENOTSOCK, EINVAL,
                    EXDEV, ENETRESET, EADDRNOTAVAIL, rtc::kSocketErrorConnectionRefused,
                    rtc::kSocketErrorNetworkDown, rtc::kSocketErrorHostUnreachable})
    EXPECT_TRUE(IsFatalSocketError(error)) << error;
  for (int error : {EAGAIN, EINPROGRESS, EINTR, ENOBUFS, rtc::kSocketErrorWouldBlock, rtc::kSocketErrorNetworkReset,
                    rtc::kSocketErrorConnectionReset, rtc::kSocketErrorNotConnected, 0})
    EXPECT_FALSE(IsFatalSocketError(error)) << error;
  EXPECT_NE(GetScratchBuffer(), nullptr);
  FreeScratchBuffer();
}

TEST(ProxySocketFunctionsTest, StackAddressesBecomeOursAndBack) {
  struct Case {
    const char* text;
    int family;
  } cases[] = {
      {"198.51.100.7", AF_INET}, {"0.0.0.0", AF_INET},           {"255.255.255.255", AF_INET},
      {"2001:db8::1", AF_INET6}, {"fe80::1:2:3:4", AF_INET6},    {"::ffff:203.0.113.9", AF_INET6},
      {"::", AF_INET6},          {"2001:db8:ffff:1::fffe", AF_INET6},
  };
  for (const Case& c : cases) {
    const rtc::IPAddress ours = rtc::Ip(c.text);
    ip_addr_t stack;
    ASSERT_TRUE(FromIPAddress(ours, &stack)) << c.text;
    EXPECT_EQ(IP_IS_V6(&stack), c.family == AF_INET6) << c.text;
    const rtc::IPAddress back = ToIPAddress(&stack);
    EXPECT_EQ(back, ours) << c.text;
    EXPECT_EQ(back.family(), c.family) << c.text;
    const rtc::SocketAddress with_port = ToSocketAddress(&stack, 65535);
    EXPECT_EQ(with_port.ipaddr(), ours) << c.text;
    EXPECT_EQ(with_port.port(), 65535) << c.text;
  }
  // The stack's own constants read as the addresses they stand for.
  EXPECT_EQ(ToIPAddress(IP4_ADDR_ANY), rtc::Ip("0.0.0.0"));
  EXPECT_EQ(ToIPAddress(IP6_ADDR_ANY), rtc::Ip("::"));
  // Nothing to read gives no address, not a zero one.
  EXPECT_TRUE(ToIPAddress(nullptr).IsNil());
  EXPECT_EQ(ToSocketAddress(nullptr, 53).ipaddr().family(), AF_UNSPEC);
  ip_addr_t untouched = IPADDR4_INIT_BYTES(1, 2, 3, 4);
  EXPECT_FALSE(FromIPAddress(rtc::IPAddress(), &untouched));
  EXPECT_EQ(ToIPAddress(&untouched), rtc::Ip("1.2.3.4"));
}

}  // namespace
}  // namespace proxyproto
