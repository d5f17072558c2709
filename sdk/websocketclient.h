#ifndef SDK_WEBSOCKETCLIENT_H_
#define SDK_WEBSOCKETCLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvaronsdk {

enum ReadyState { CLOSING = 0, CLOSED = 1, CONNECTING = 2, OPEN = 3 };

// The SDK's websocket client: one TCP socket to a ws:// URL, the upgrade
// handshake and RFC 6455 framing (masked client frames, fragments joined,
// pings answered, closing handshake). Plain ws:// only.
//
// No thread and no lock of its own: one owner thread (the connection
// thread) calls everything; callbacks run inside receiveText/receiveBinary.
class WebsocketClient {
 public:
  // open() gives up on a peer that has not finished the handshake by then,
  // so a listener that never answers cannot hold the owner's thread.
  static constexpr int kHandshakeTimeoutMs = 5000;
  // The largest message (all fragments together) taken from the peer; a
  // longer frame is treated as an invalid length.
  static constexpr uint64_t kMaxMessageBytes = 16 * 1024 * 1024;
  static constexpr size_t kReadChunk = 1500;

  // A new OPEN client, or null: URL of 128 characters or more, Origin of
  // 200 or more, unparsable URL, no IPv4 address, no connection, a status
  // line too long or other than 101, the peer closing or the deadline
  // passing during the handshake.
  static std::unique_ptr<WebsocketClient> open(const std::string& url, const std::string& origin,
                                               int timeout_ms = kHandshakeTimeoutMs);
  // A client over an already connected socket, for tests of the framing.
  static std::unique_ptr<WebsocketClient> adopt(int fd, bool use_mask);

  // Closes the socket (the buffers alone would leak it).
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // Waits up to |timeout_ms| (negative: no limit, 0: not at all) for the
  // socket, then reads what is there and writes what the socket takes.
  void poll(int timeout_ms);
  void sendText(const std::string& text);
  void sendBinary(const std::vector<uint8_t>& bytes);
  void sendBinary(const std::string& bytes);
  void sendPing();
  void close();
  // Ends an open connection the way the protocol asks, for an owner about to
  // let go of it: writes what is queued and a close frame, ends its own
  // sending side, and reads (and drops) what the peer still sends until the
  // peer closes or |timeout_ms| passes; then CLOSED. Closing the socket with
  // unread bytes in it would reset the connection instead, and a peer may
  // then drop the last requests it had not read yet, such as an exit.
  void finish(int timeout_ms);
  ReadyState readyState() const { return readyState_; }
  // Parses the complete frames received so far; once per complete message.
  void receiveBinary(const std::function<void(const std::vector<uint8_t>&)>& callback);
  void receiveText(const std::function<void(const std::string&)>& callback);

  size_t pendingBytesForTesting() const { return txBuffer_.size(); }

 private:
  WebsocketClient(int fd, bool use_mask);
  void sendFrame(int opcode, const uint8_t* data, size_t size);
  void closeSocket();
  // Writes what the socket takes of the queued bytes; false when the peer
  // is gone.
  bool writeQueued();
  void invalidLength();

  std::vector<uint8_t> rxBuffer_;
  std::vector<uint8_t> txBuffer_;
  std::vector<uint8_t> messageBuffer_;
  int socket_ = -1;
  ReadyState readyState_ = OPEN;
  bool useMask_ = true;
  bool rxBad_ = false;
};

}  // namespace kelvaronsdk

#endif  // SDK_WEBSOCKETCLIENT_H_
