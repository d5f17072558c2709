/*
 * Checks the flow table of the TCP proxy with real loopback connections. The fixture opens a
 * listener, registers loopback as the network to use and starts a thread; each test does its table
 * work in a BlockingCall on that thread. The tests check that removal goes by socket, not by
 * ports, and that closing an interface touches only its own flows.
 */
#include "proxyproto/tcpproxy.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "gtest/gtest.h"
#include "proxyproto/networkchoice.h"
#include "rtc/thread.h"
#include "tests/support/netns.h"

namespace proxyproto {
namespace {

// Two flows with the same ports to two destinations (127.0.0.2 and
// 127.0.0.3), carried over the loopback network.
class TcpProxyTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->Start();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    kelvaron::NetworkData loopback;
    loopback.guid = "{lo}";
    loopback.description = "lo";
    loopback.interface_index = if_nametoindex("lo");
    loopback.local_address = rtc::IPAddress(INADDR_LOOPBACK);
    std::vector<std::string> removed;
    setNetworks({loopback}, &removed);
    setDefaultInterface("{lo}");
  }

  void TearDown() override {
    // The sockets are closed on the thread that made them, before the fixture destroys it; after a
    // skipped SetUp there is no thread.
    if (thread_) thread_->BlockingCall([] { TcpProxy::closeAll(); });
    if (listener_ >= 0) close(listener_);
    resetNetworkChoiceForTesting();
  }

  std::unique_ptr<rtc::Thread> thread_;
  int listener_ = -1;
  int port_ = 0;
};

TEST_F(TcpProxyTableTest, RemovingAFlowLeavesTheOtherFlowWithTheSamePorts) {
  thread_->BlockingCall([&] {
    const rtc::IPAddress first(0x7F000002u), second(0x7F000003u);
    auto a = TcpProxy::createSocket(first, port_, 40000, 0);
    auto b = TcpProxy::createSocket(second, port_, 40000, 0);
    ASSERT_TRUE(a && b);
    // The key comes from the two ports alone, so both flows share one by_key entry and only the
    // destination tells them apart.
    ASSERT_EQ(a->GetFlowKey(), b->GetFlowKey());
    // A third one to a destination already carried is refused.
    EXPECT_FALSE(TcpProxy::createSocket(first, port_, 40000, 0));
    EXPECT_EQ(TcpProxy::size(), 2u);

    a->Close(true);
    TcpProxy::removeSocket(a);
    EXPECT_EQ(TcpProxy::size(), 1u);
    EXPECT_FALSE(TcpProxy::findSocket(first, a->GetFlowKey()));
    EXPECT_EQ(TcpProxy::findSocket(second, b->GetFlowKey()), b);
    EXPECT_EQ(TcpProxy::lookup(b.get()), b);
    EXPECT_FALSE(TcpProxy::lookup(a.get()));
    // Removing it again changes nothing.
    TcpProxy::removeSocket(a);
    EXPECT_EQ(TcpProxy::findSocket(second, b->GetFlowKey()), b);
  });
}

TEST_F(TcpProxyTableTest, ClosingAnInterfaceClosesItsFlowsOnly) {
  thread_->BlockingCall([&] {
    auto a = TcpProxy::createSocket(rtc::IPAddress(0x7F000002u), port_, 40001, 0);
    ASSERT_TRUE(a);
    // A guid that no flow has must close nothing.
    TcpProxy::closeSocketsForInterface("{other}");
    EXPECT_EQ(TcpProxy::size(), 1u);
    TcpProxy::closeSocketsForInterface("{lo}");
    EXPECT_EQ(TcpProxy::size(), 0u);
    // The test's own reference keeps the object readable after the table dropped it.
    EXPECT_FALSE(a->IsConnected());
  });
}

}  // namespace
}  // namespace proxyproto
