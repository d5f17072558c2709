#ifndef RTC_BASIC_PACKET_SOCKET_FACTORY_H_
#define RTC_BASIC_PACKET_SOCKET_FACTORY_H_

#include "rtc/packet_socket_factory.h"
#include "rtc/sigslot.h"
#include "rtc/socket.h"
#include "rtc/socket_server.h"

namespace rtc {

// The packet socket factory of ports: UDP sockets, listening TCP sockets and
// framed client TCP sockets over a thread's socket server.
//
// Every client TCP socket is announced before it is bound, so that the
// owner can bind it to a network interface first.
//
// Thread: the thread of |socket_factory|'s server.
class BasicPacketSocketFactory : public PacketSocketFactory {
 public:
  explicit BasicPacketSocketFactory(SocketFactory* socket_factory);
  ~BasicPacketSocketFactory() override;

  AsyncPacketSocket* CreateUdpSocket(const SocketAddress& address, uint16_t min_port, uint16_t max_port) override;
  AsyncListenSocket* CreateServerTcpSocket(const SocketAddress& local_address, uint16_t min_port,
                                           uint16_t max_port) override;
  AsyncPacketSocket* CreateClientTcpSocket(const SocketAddress& local_address, const SocketAddress& remote_address,
                                           const ProxyInfo& proxy_info, const std::string& user_agent) override;
  AsyncResolverInterface* CreateAsyncResolver() override;

  // (socket, the local address it is about to be bound to, refuse): a
  // listener that sets *refuse stops the creation; the socket is destroyed
  // and CreateClientTcpSocket returns nullptr.
  sigslot::signal<Socket*, const SocketAddress&, bool*> SignalSocketCreated;

 private:
  // Binds to |address|'s IP and the first free port of the range.
  int BindSocket(Socket* socket, const SocketAddress& address, uint16_t min_port, uint16_t max_port);

  SocketFactory* const socket_factory_;
};

}  // namespace rtc

#endif  // RTC_BASIC_PACKET_SOCKET_FACTORY_H_
