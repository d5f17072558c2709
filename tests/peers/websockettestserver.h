#ifndef TESTS_PEERS_WEBSOCKETTESTSERVER_H_
#define TESTS_PEERS_WEBSOCKETTESTSERVER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kelvaron::testpeers {

// The server end of the websocket transport for tests and test tunnel
// servers, written from the wire rules (TLS, then an HTTP/1.1 upgrade and
// RFC 6455 frames): it listens (on 127.0.0.1 unless told otherwise), takes the subprotocol
// "ws-protocol", keeps each connection's received bytes as one stream,
// sends bytes as binary messages of the sizes asked for, answers pings and
// closes connections on request. It knows nothing of the tunnel's framing:
// tests read and write the 2-byte length stream with FrameStream and
// ReadFrames.
//
// Thread: the public calls from any thread; the server runs on its own
// thread. |on_data| (optional) runs on the server's thread, without the
// server's lock.
class WebsocketTestServer {
 public:
  struct Options {
    std::string certificate_file;
    std::string key_file;
    std::string subprotocol = "ws-protocol";
    // (connection index, payload bytes of one received frame).
    std::function<void(size_t, const std::string&)> on_data;
    // Where it listens (numeric IPv4); port 0 picks a free one.
    std::string address = "127.0.0.1";
    int port = 0;
  };

  // What a client's opening handshake asked for.
  struct Handshake {
    std::string host;
    std::string origin;
    std::string path;
    std::string subprotocol;
  };

  explicit WebsocketTestServer(Options options);
  ~WebsocketTestServer();
  WebsocketTestServer(const WebsocketTestServer&) = delete;
  WebsocketTestServer& operator=(const WebsocketTestServer&) = delete;

  // Listens on the address and port of the options; false when the server
  // cannot start.
  bool Start();
  int port() const { return port_; }

  // Connections whose websocket handshake completed.
  size_t connection_count() const;
  size_t open_connection_count() const;
  Handshake handshake(size_t connection) const;
  // The bytes the connection received so far, and the number of complete
  // messages they came in.
  std::string received(size_t connection) const;
  size_t messages_received(size_t connection) const;
  // Sends each entry as one binary message.
  void Send(size_t connection, const std::vector<std::string>& messages);
  // Ends the connection with a normal close.
  void Close(size_t connection);

 private:
  struct Connection;

  void Loop();
  void Accept();
  // Runs what the connection can do now; false once it is finished.
  bool Service(Connection& connection);
  bool ReadHandshake(Connection& connection);
  bool ReadMessages(Connection& connection);
  bool FlushOutput(Connection& connection);
  void QueueFrame(Connection& connection, uint8_t opcode, const std::string& payload);
  void Wake();

  const Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  // Every accepted connection; |index| counts only upgraded ones.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> upgraded_;
};

// |packets| as the tunnel's websocket byte stream: each packet as a 2-byte
// big-endian length and the packet.
std::string FrameStream(const std::vector<std::string>& packets);
// The packets of a byte stream of such frames; an incomplete tail is left
// in |rest| when given.
std::vector<std::string> ReadFrames(const std::string& stream, std::string* rest = nullptr);

}  // namespace kelvaron::testpeers

#endif  // TESTS_PEERS_WEBSOCKETTESTSERVER_H_
