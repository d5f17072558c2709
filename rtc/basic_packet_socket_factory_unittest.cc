#include "rtc/basic_packet_socket_factory.h"

#include <gtest/gtest.h>

#include <memory>

#include "rtc/thread.h"
#include "rtc/transport_test_util.h"

namespace rtc {
namespace {

// What the announcement saw, and what the listener answers.
class Announcements : public sigslot::has_slots<> {
 public:
  void OnSocketCreated(Socket* socket, const SocketAddress& local_address, bool* refuse) {
    ++count;
    announced_local = local_address;
    port_when_announced = socket->GetLocalAddress().port();
    descriptor = socket->GetDescriptor();
    *refuse = refuse_next;
  }
  int count = 0;
  SocketAddress announced_local;
  int port_when_announced = -1;
  int descriptor = -1;
  bool refuse_next = false;
};

TEST(BasicPacketSocketFactoryTest, AnnouncesClientTcpSocketsBeforeBindingAndMayRefuse) {
  AutoThread main_thread;
  BasicPacketSocketFactory factory(CurrentSocketServer());
  std::unique_ptr<AsyncListenSocket> server(
      factory.CreateServerTcpSocket(SocketAddress(Ip("127.0.0.1"), 0), 0, 0));
  ASSERT_NE(nullptr, server);
  Announcements announcements;
  factory.SignalSocketCreated.connect(&announcements, &Announcements::OnSocketCreated);

  const SocketAddress local(Ip("127.0.0.1"), 0);
  std::unique_ptr<AsyncPacketSocket> client(
      factory.CreateClientTcpSocket(local, server->GetLocalAddress(), ProxyInfo(), ""));
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(1, announcements.count);
  EXPECT_EQ(local, announcements.announced_local);
  EXPECT_EQ(0, announcements.port_when_announced);  // not bound yet
  EXPECT_EQ(client->GetDescriptor(), announcements.descriptor);
  EXPECT_EQ(Ip("127.0.0.1"), client->GetLocalAddress().ipaddr());
  EXPECT_NE(0, client->GetLocalAddress().port());

  announcements.refuse_next = true;
  EXPECT_EQ(nullptr, factory.CreateClientTcpSocket(local, server->GetLocalAddress(), ProxyInfo(), ""));
  EXPECT_EQ(2, announcements.count);

  // A proxy cannot be honoured: no socket rather than a direct one.
  ProxyInfo proxy;
  proxy.type = PROXY_SOCKS5;
  announcements.refuse_next = false;
  EXPECT_EQ(nullptr, factory.CreateClientTcpSocket(local, server->GetLocalAddress(), proxy, ""));
}

TEST(BasicPacketSocketFactoryTest, UdpSocketsTakeAPortOfTheRange) {
  AutoThread main_thread;
  BasicPacketSocketFactory factory(CurrentSocketServer());
  std::unique_ptr<AsyncPacketSocket> first(factory.CreateUdpSocket(SocketAddress(Ip("127.0.0.1"), 0), 0, 0));
  ASSERT_NE(nullptr, first);
  const uint16_t taken = first->GetLocalAddress().port();
  // A range whose first port is taken yields the next one.
  std::unique_ptr<AsyncPacketSocket> second(
      factory.CreateUdpSocket(SocketAddress(Ip("127.0.0.1"), 0), taken, taken + 1));
  if (second) {
    EXPECT_EQ(taken + 1, second->GetLocalAddress().port());
  }
  // A range of only taken ports yields nothing.
  EXPECT_EQ(nullptr, factory.CreateUdpSocket(SocketAddress(Ip("127.0.0.1"), 0), taken, taken));
  std::unique_ptr<AsyncResolverInterface> resolver = factory.CreateAsyncDnsResolver();
  EXPECT_NE(nullptr, resolver);
}

}  // namespace
}  // namespace rtc
