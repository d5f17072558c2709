#ifndef NET_WEBSOCKET_WEBSOCKETFACTORY_H_
#define NET_WEBSOCKET_WEBSOCKETFACTORY_H_

#include <cstdint>
#include <string>

#include "rtc/packet_socket_factory.h"

namespace kelvaron {

class AsyncWebSocket;

// The packet-socket factory of websocket ports: its only product is the
// client websocket; the other socket kinds and the resolver are none.
//
// Thread: the main network thread.
class WebSocketFactory : public rtc::PacketSocketFactory {
 public:
  WebSocketFactory() = default;
  // Releases the process-wide websocket client manager.
  ~WebSocketFactory() override;

  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& address, uint16_t min_port,
                                          uint16_t max_port) override {
    return nullptr;
  }
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress& local_address, uint16_t min_port,
                                                uint16_t max_port) override {
    return nullptr;
  }
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress& local_address,
                                                const rtc::SocketAddress& remote_address,
                                                const rtc::ProxyInfo& proxy_info,
                                                const std::string& user_agent) override {
    return nullptr;
  }
  rtc::AsyncResolverInterface* CreateAsyncResolver() override { return nullptr; }

  // A websocket from |local| (its IP as |local_text|) to the server at
  // |remote| (host name and numeric address), handed to the websocket
  // thread; nullptr when its socket pair could not be made. Owned by the
  // caller.
  AsyncWebSocket* CreateClientAsyncWebSocket(const rtc::SocketAddress& local, const rtc::SocketAddress& remote,
                                             const std::string& local_text);
};

}  // namespace kelvaron

#endif  // NET_WEBSOCKET_WEBSOCKETFACTORY_H_
