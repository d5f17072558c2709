#ifndef RTC_PACKET_SOCKET_FACTORY_H_
#define RTC_PACKET_SOCKET_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "rtc/async_packet_socket.h"
#include "rtc/async_resolver.h"
#include "rtc/proxy_info.h"
#include "rtc/socket_address.h"

namespace rtc {

// Makes the packet sockets of ports. A creator that cannot make its kind of
// socket returns nullptr.
//
// Thread: the thread whose socket server serves the sockets.
class PacketSocketFactory {
 public:
  virtual ~PacketSocketFactory() = default;

  // A UDP socket bound to |address|'s IP and a port in [min_port, max_port]
  // (0, 0: any port).
  virtual AsyncPacketSocket* CreateUdpSocket(const SocketAddress& address, uint16_t min_port,
                                             uint16_t max_port) = 0;
  // A listening TCP socket, likewise bound.
  virtual AsyncListenSocket* CreateServerTcpSocket(const SocketAddress& local_address, uint16_t min_port,
                                                   uint16_t max_port) = 0;
  // A framed TCP socket bound to |local_address| and connecting to
  // |remote_address| (the connect signal tells when it is up).
  virtual AsyncPacketSocket* CreateClientTcpSocket(const SocketAddress& local_address,
                                                   const SocketAddress& remote_address, const ProxyInfo& proxy_info,
                                                   const std::string& user_agent) = 0;
  virtual AsyncResolverInterface* CreateAsyncResolver() = 0;

  // CreateAsyncResolver's result, owned.
  std::unique_ptr<AsyncResolverInterface> CreateAsyncDnsResolver() {
    return std::unique_ptr<AsyncResolverInterface>(CreateAsyncResolver());
  }
};

}  // namespace rtc

#endif  // RTC_PACKET_SOCKET_FACTORY_H_
