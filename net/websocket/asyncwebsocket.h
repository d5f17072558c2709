#ifndef NET_WEBSOCKET_ASYNCWEBSOCKET_H_
#define NET_WEBSOCKET_ASYNCWEBSOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/async_packet_socket.h"
#include "rtc/message_handler.h"
#include "rtc/socket.h"
#include "rtc/socket_address.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

// The packet socket of a websocket connection on the main thread. It holds
// one end of a socket pair whose other end the websocket thread relays to
// and from a TLS websocket (WebSocketClientManager). Each packet crosses
// the pair, and the websocket, as a 2-byte big-endian length and the
// packet; websocket message boundaries need not match packets.
//
// Thread: the thread that creates it (its socket server serves the pair's
// end), for every call, signal and message. The websocket thread reaches it
// only through the accessors marked "locked" (under the manager's lock) and
// by posting its messages.
class AsyncWebSocket : public rtc::AsyncPacketSocket, public rtc::MessageHandler {
 public:
  // Messages from the websocket thread.
  static constexpr uint32_t MSG_WS_CONNECTING = 2;
  static constexpr uint32_t MSG_WS_CONNECTED = 3;
  static constexpr uint32_t MSG_WS_CLOSE = 6;

  // The largest packet: its length travels in 2 bytes.
  static constexpr size_t kMaxPacketSize = 65535;

  // |name| is the local address text: also the interface the websocket
  // binds to. |remote| carries the server's host name and numeric address.
  AsyncWebSocket(const rtc::SocketAddress& local, const rtc::SocketAddress& remote, const std::string& name,
                 uint16_t local_port, bool server);
  ~AsyncWebSocket() override;

  // Serves the main thread's end of the pair on the owner thread's socket
  // server.
  bool Init();

  // rtc::AsyncPacketSocket.
  rtc::SocketAddress GetLocalAddress() const override { return local_address_; }
  rtc::SocketAddress GetRemoteAddress() const override { return remote_address_; }
  // At most one frame waits unwritten; while it does, sends report
  // kSocketErrorWouldBlock until SignalReadyToSend.
  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
             const rtc::PacketOptions& options) override;
  int Close() override;
  State GetState() const override { return state_; }
  int GetOption(rtc::Socket::Option option, int* value) override { return 0; }
  int SetOption(rtc::Socket::Option option, int value) override { return 0; }
  int GetError() const override;
  void SetError(int error) override;
  // The websocket's own TCP socket, for TCP statistics; -1 when none.
  int GetDescriptor() const override { return network_descriptor(); }

  int GetPublicDescriptor() const { return public_descriptor_; }
  const std::string& name() const { return name_; }

  // rtc::MessageHandler.
  void OnMessage(rtc::Message* message) override;
  // Posts |id| to this socket on its owner thread.
  void PostMessage(uint32_t id);

  // Locked (the manager's lock).
  int private_descriptor() const;
  int network_descriptor() const;
  void set_network_descriptor(int descriptor);
  bool adopted() const;
  // Only while the private descriptor is valid.
  void set_adopted(bool adopted);
  void set_removed();

 private:
  void OnReadEvent(rtc::Socket* socket);
  void OnWriteEvent(rtc::Socket* socket);
  int Flush();

  rtc::Thread* const owner_;
  std::unique_ptr<rtc::Socket> wrapped_;
  State state_ = STATE_BINDING;
  const rtc::SocketAddress local_address_;
  const rtc::SocketAddress remote_address_;
  const std::string name_;
  const bool server_;
  int public_descriptor_ = -1;
  // Without a wrapped socket errors are kept here.
  int error_ = 0;
  // Under the manager's lock.
  int private_descriptor_ = -1;
  int network_descriptor_ = -1;
  bool adopted_ = false;
  bool removed_ = false;

  std::vector<char> receive_buffer_;
  size_t received_ = 0;
  std::string send_buffer_;
  // Cleared by the destructor: a slot may destroy the socket.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvaron

#endif  // NET_WEBSOCKET_ASYNCWEBSOCKET_H_
