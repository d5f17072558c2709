#ifndef NET_WEBSOCKET_CONNECTRELAY_H_
#define NET_WEBSOCKET_CONNECTRELAY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "rtc/socket_address.h"

namespace kelvaron {

// A one-connection HTTP CONNECT relay on the loopback address, through which
// the websocket transport's TCP connection reaches its server. libwebsockets
// makes and connects its socket in one call, so the transport cannot bind and
// mark it before its first SYN; handed this relay as its HTTP proxy, it
// connects to the loopback address instead (which the leak filters and the
// kill switch let through), and the relay's own socket toward the server is
// bound to the network and marked before it connects. TLS and the websocket
// stay end to end between libwebsockets and the server: the relay sees only
// the request line and then ciphertext.
//
// It is no open relay: it listens on 127.0.0.1 only, serves one client (the
// socket whose local address ExpectClient names; anyone else who connects is
// closed at once, and the listener closes once the client is in), and
// accepts only "CONNECT <target> HTTP/1.x" for the one target it was made
// for. A request that does not fit is answered with an error status and
// closed. Bytes are copied both ways through bounded buffers; when either
// side ends or fails, both are closed (the server's socket shut down, see
// server_descriptor) and the relay is done.
//
// Thread: created, started, told the client and destroyed on one thread (the
// websocket thread); the relay runs on a thread of its own, "wsRelay", which
// the destructor stops and joins. ExpectClient is the only call that crosses
// to it (under |mutex_|, with a wake-up).
class ConnectRelay {
 public:
  // |target|: the server (a numeric address and port); |interface_index| and
  // |local_address| (nil: any): the network the relay's socket keeps to.
  ConnectRelay(const rtc::SocketAddress& target, int interface_index, const rtc::IPAddress& local_address);
  ~ConnectRelay();
  ConnectRelay(const ConnectRelay&) = delete;
  ConnectRelay& operator=(const ConnectRelay&) = delete;

  // Listens on an ephemeral loopback port and starts the thread. False (with
  // the reason logged) when the socket or the thread cannot be made.
  bool Start();
  // The listening port (after Start).
  uint16_t port() const { return port_; }
  // The local address of the one socket the relay is for. Connections are
  // accepted only once it is known.
  void ExpectClient(const rtc::SocketAddress& client);
  // The relay's socket toward the server once it is connected, else -1 (for
  // its TCP statistics and congestion control). At the end it is only shut
  // down; it is closed when the relay is destroyed, so whoever reads the
  // number while the relay lives never meets another socket under it. Any
  // thread.
  int server_descriptor() const { return server_descriptor_.load(); }

  // Limits of the request (the request line and headers): larger, or not
  // complete in time, it is refused.
  static constexpr size_t kMaxRequestSize = 4096;
  static constexpr int64_t kRequestTimeoutMs = 10000;
  static constexpr int64_t kConnectTimeoutMs = 20000;
  // Bytes that may wait in each direction.
  static constexpr size_t kBufferSize = 65536;

 private:
  void Run();
  void Wake();

  const rtc::SocketAddress target_;
  const int interface_index_;
  const rtc::IPAddress local_address_;
  int listener_ = -1;
  // Written to wake the relay's thread (ExpectClient, stop).
  int wake_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> server_descriptor_{-1};
  std::thread thread_;

  std::mutex mutex_;
  rtc::SocketAddress expected_client_;
  bool stop_ = false;
};

}  // namespace kelvaron

#endif  // NET_WEBSOCKET_CONNECTRELAY_H_
