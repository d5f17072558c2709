#include "rtc/basic_packet_socket_factory.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "rtc/async_tcp_socket.h"
#include "rtc/async_udp_socket.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"

namespace rtc {

namespace {
constexpr int kListenBacklog = 16;
}  // namespace

BasicPacketSocketFactory::BasicPacketSocketFactory(SocketFactory* socket_factory)
    : socket_factory_(socket_factory) {}

BasicPacketSocketFactory::~BasicPacketSocketFactory() = default;

int BasicPacketSocketFactory::BindSocket(Socket* socket, const SocketAddress& address, uint16_t min_port,
                                         uint16_t max_port) {
  if (min_port == 0 && max_port == 0) return socket->Bind(SocketAddress(address.ipaddr(), 0));
  int result = -1;
  for (int port = min_port; result < 0 && port <= max_port; ++port) {
    result = socket->Bind(SocketAddress(address.ipaddr(), port));
  }
  return result;
}

AsyncPacketSocket* BasicPacketSocketFactory::CreateUdpSocket(const SocketAddress& address, uint16_t min_port,
                                                             uint16_t max_port) {
  std::unique_ptr<Socket> socket(socket_factory_->CreateSocket(address.family(), SOCK_DGRAM));
  if (!socket) {
    RTC_LOG(LS_ERROR) << "UDP socket creation failed: " << SocketErrorText(SocketErrorFromErrno(errno));
    return nullptr;
  }
  if (BindSocket(socket.get(), address, min_port, max_port) < 0) {
    RTC_LOG(LS_ERROR) << "UDP bind failed for " << address.ipaddr().ToSensitiveString() << " ports " << min_port
                      << "-" << max_port << ": " << SocketErrorText(socket->GetError()) << " ("
                      << socket->GetError() << ")";
    return nullptr;
  }
  return new AsyncUDPSocket(socket.release());
}

AsyncListenSocket* BasicPacketSocketFactory::CreateServerTcpSocket(const SocketAddress& local_address,
                                                                   uint16_t min_port, uint16_t max_port) {
  std::unique_ptr<Socket> socket(socket_factory_->CreateSocket(local_address.family(), SOCK_STREAM));
  if (!socket) {
    RTC_LOG(LS_ERROR) << "TCP socket creation failed: " << SocketErrorText(SocketErrorFromErrno(errno));
    return nullptr;
  }
  if (BindSocket(socket.get(), local_address, min_port, max_port) < 0 || socket->Listen(kListenBacklog) < 0) {
    RTC_LOG(LS_ERROR) << "TCP listen failed for " << local_address.ipaddr().ToSensitiveString() << ": "
                      << SocketErrorText(socket->GetError()) << " (" << socket->GetError() << ")";
    return nullptr;
  }
  return new AsyncTcpListenSocket(socket.release());
}

AsyncPacketSocket* BasicPacketSocketFactory::CreateClientTcpSocket(const SocketAddress& local_address,
                                                                   const SocketAddress& remote_address,
                                                                   const ProxyInfo& proxy_info,
                                                                   const std::string& user_agent) {
  if (proxy_info.type != PROXY_NONE) {
    // Going direct instead would leak the connection past the proxy.
    RTC_LOG(LS_ERROR) << "TCP connections through a proxy are not supported";
    return nullptr;
  }
  std::unique_ptr<Socket> socket(socket_factory_->CreateSocket(remote_address.family(), SOCK_STREAM));
  if (!socket) {
    RTC_LOG(LS_ERROR) << "TCP socket creation failed: " << SocketErrorText(SocketErrorFromErrno(errno));
    return nullptr;
  }
  bool refuse = false;
  SignalSocketCreated(socket.get(), local_address, &refuse);
  if (refuse) return nullptr;
  if (!local_address.IsNil() && BindSocket(socket.get(), local_address, 0, 0) < 0) {
    RTC_LOG(LS_ERROR) << "TCP bind failed for " << local_address.ipaddr().ToSensitiveString() << ": "
                      << SocketErrorText(socket->GetError()) << " (" << socket->GetError() << ")";
    return nullptr;
  }
  // Tunnel packets are small and latency-bound: never hold them back to
  // fill a segment.
  socket->SetOption(Socket::OPT_NODELAY, 1);
  return AsyncTCPSocket::Create(socket.release(), SocketAddress(), remote_address);
}

AsyncResolverInterface* BasicPacketSocketFactory::CreateAsyncResolver() { return new AsyncResolver(); }

}  // namespace rtc
