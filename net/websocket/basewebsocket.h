#ifndef NET_WEBSOCKET_BASEWEBSOCKET_H_
#define NET_WEBSOCKET_BASEWEBSOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "rtc/ip_address.h"

struct lws;
struct lws_context;
struct lws_protocols;
struct lws_vhost;

namespace kelvaron {

class AsyncWebSocket;
class ConnectRelay;
class WebSocketClientManager;

// One websocket connection on the websocket thread: its virtual host, and
// the relay between the private end of the socket pair and the websocket.
// The pair's end is not read while bytes wait for the websocket; websocket
// data that the pair cannot take yet waits in a buffer that grows (up to a
// bound that means the main thread has stalled, where the connection is
// closed): bytes are never dropped for want of room.
//
// A connection bound to a network reaches its server through a loopback
// CONNECT relay of its own (connectrelay.h), libwebsockets' HTTP proxy for
// its host: libwebsockets connects its socket before anyone can bind or mark
// it, the relay's socket is bound and marked before its first SYN.
//
// Thread: the websocket thread; the socket it serves is touched only under
// the manager's lock. The relay runs on its own thread.
class BaseWebSocket {
 public:
  BaseWebSocket(WebSocketClientManager* manager, int descriptor, AsyncWebSocket* socket,
                const std::string& ca_file_path);
  ~BaseWebSocket();
  BaseWebSocket(const BaseWebSocket&) = delete;
  BaseWebSocket& operator=(const BaseWebSocket&) = delete;

  // Creates the virtual host (the connection starts on its protocol
  // initialisation). False when libwebsockets refuses it.
  bool CreateVhost(lws_context* context);
  // Ends the host and every connection on it.
  void DestroyVhost();

  int descriptor() const { return descriptor_; }
  // Under the manager's lock.
  AsyncWebSocket* socket() const { return socket_; }
  void forget_socket() { socket_ = nullptr; }

  // The protocol table of the context and of every host.
  static const lws_protocols* Protocols();

  // The client protocol's callback: the connection is the virtual host's
  // user data.
  static int Callback(lws* wsi, int reason, void* user, void* in, size_t length);

 private:
  int HandleCallback(lws* wsi, int reason, void* in, size_t length);
  void Connect();
  // Websocket data for the main thread: true when all of it went to the
  // pair, false when some waits in the buffer.
  bool WriteToPair(const uint8_t* data, size_t length);
  // Sends what waits for the pair; true when nothing is left.
  bool FlushToPair(bool* failed);
  // Bytes from the pair for the websocket: the count, 0 at the end of the
  // pair's stream, -1 when none wait.
  ssize_t ReadFromPair();
  // One binary message of the waiting bytes; false on a fatal write error.
  bool WriteToWebsocket(lws* wsi);
  void PostToSocket(uint32_t message_id);

  WebSocketClientManager* const manager_;
  const int descriptor_;
  AsyncWebSocket* socket_;
  const std::string ca_file_path_;
  std::string server_address_;
  int server_port_ = 0;
  std::string host_name_;
  std::string interface_;
  // The interface the connection's socket is bound to (0: none found), and
  // the socket's family.
  int interface_index_ = 0;
  rtc::IPAddress local_address_;
  int server_family_ = 0;
  // The relay to the server while the connection keeps to a network.
  std::unique_ptr<ConnectRelay> relay_;
  lws_context* context_ = nullptr;
  lws_vhost* vhost_ = nullptr;
  lws* websocket_ = nullptr;
  lws* raw_ = nullptr;
  bool connected_ = false;
  bool disconnected_ = false;

  // Websocket data waiting for the pair, from |to_pair_offset_| on.
  std::vector<uint8_t> to_pair_;
  size_t to_pair_offset_ = 0;
  // Pair data waiting for the websocket, behind libwebsockets' headroom.
  std::vector<uint8_t> to_websocket_;
  size_t to_websocket_offset_ = 0;
  size_t to_websocket_length_ = 0;
};

}  // namespace kelvaron

#endif  // NET_WEBSOCKET_BASEWEBSOCKET_H_
