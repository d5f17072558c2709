/*
 * Runs a TLS websocket server on one thread, which polls a wake descriptor, the listener and the
 * open connections. Each connection passes through a TLS handshake, an HTTP upgrade and then an
 * exchange of frames, all on non-blocking sockets, so a step that can't finish is resumed on a
 * later pass. Callers on other threads never touch a socket: they queue messages or a close
 * request under the mutex and wake the loop, which turns them into frames. Start must succeed
 * before there is a port to connect to, and connection indexes are given out in the order upgrades
 * complete.
 */
#include "tests/peers/websockettestserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kelvaron::testpeers {
namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr int kPollMs = 100;

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 0x7F could be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Text of only spaces and tabs gives an empty string. For " a " the first and last kept positions
// are both 1, so the length is 1 - 1 + 1 = 1.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Builds the Sec-WebSocket-Accept value of RFC 6455: the base64 of the SHA-1 of the client's key,
// taken as text and not decoded, followed by the fixed GUID.
std::string AcceptKey(const std::string& key) {
  const std::string text = key + kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns each started group of 3 bytes into 4 characters: 20 digest bytes make 7 groups,
  // so 28 characters, plus one byte for the NUL that EVP_EncodeBlock appends. The returned length
  // leaves the NUL out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

}  // namespace

// State of one accepted socket. The server's thread alone uses the TLS object and the input and
// output buffers, so those need no lock. An entry stays in the list after its socket closes, which
// keeps indexes valid and lets received data be read afterwards.
struct WebsocketTestServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool tls_done = false;
  bool upgraded = false;
  bool open = true;
  bool close_requested = false;
  bool close_sent = false;
  size_t index = 0;
  std::string request;
  std::string input;
  std::string output;
  Handshake handshake;
  // Under the server's lock.
  std::string received;
  // Counts frames with the FIN bit, so a message split over three frames adds one.
  size_t messages = 0;
  std::deque<std::string> outgoing;
};

WebsocketTestServer::WebsocketTestServer(Options options) : options_(std::move(options)) {}

// The thread is joined before anything is released, since it uses the connections, descriptors and
// context without a lock. The TLS objects and sockets still open then go without a close frame.
WebsocketTestServer::~WebsocketTestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  for (const auto& connection : connections_) {
    if (connection->ssl) SSL_free(connection->ssl);
    if (connection->fd >= 0) close(connection->fd);
  }
  if (listener_ >= 0) close(listener_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// On failure, whatever was already created stays in the members and the destructor releases it.
bool WebsocketTestServer::Start() {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The output buffer grows while a write waits for the socket.
  if (ctx_) SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, options_.certificate_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return false;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) return false;
  const int reuse = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  // getsockname overwrites the address with the bound one, which is how the real port becomes
  // known when the options ask for port 0.
  socklen_t length = sizeof(address);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  port_ = ntohs(address.sin_port);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  // The thread starts last, so the context, descriptors and port are in place before Loop reads
  // them.
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void WebsocketTestServer::Wake() {
  if (wake_fd_ < 0) return;
  // An eventfd takes writes of exactly 8 bytes and adds the value to its counter. Several wakes
  // before the loop runs merge into one.
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

void WebsocketTestServer::Loop() {
  while (true) {
    // The list is rebuilt on each pass, with the wake descriptor at 0 and the listener at 1. The
    // check of fds[1] below depends on that order.
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& connection : connections_) {
      if (!connection->open) continue;
      short events = POLLIN;
      // POLLOUT is asked for only while something waits to be written. An idle socket is nearly
      // always writable, so asking for it constantly would make poll return at once and spin.
      if (!connection->output.empty() || (connection->ssl && SSL_want_write(connection->ssl))) events |= POLLOUT;
      fds.push_back({connection->fd, events, 0});
    }
    poll(fds.data(), fds.size(), kPollMs);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    uint64_t count;
    // Reading resets the counter, and the next read fails because the descriptor is non-blocking,
    // which ends the loop. Left unread, the counter would keep poll returning immediately.
    while (read(wake_fd_, &count, sizeof(count)) > 0) {
    }
    if (fds[1].revents & POLLIN) Accept();
    // Every open connection: queued sends and closes need no socket event.
    for (const auto& connection : connections_) {
      if (!connection->open || Service(*connection)) continue;
      // The lock is for open_connection_count, which reads the open flag from other threads.
      std::lock_guard<std::mutex> lock(mutex_);
      connection->open = false;
      SSL_free(connection->ssl);
      connection->ssl = nullptr;
      close(connection->fd);
      connection->fd = -1;
    }
  }
}

void WebsocketTestServer::Accept() {
  // Takes every waiting client until accept4 fails, normally because the queue is empty.
  while (true) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->ssl = SSL_new(ctx_);
    SSL_set_fd(connection->ssl, fd);
    SSL_set_accept_state(connection->ssl);
    // Only the server's thread changes this list, so Loop walks it without the lock. The entries
    // are held by pointer, so growth of the list doesn't move a Connection that upgraded_ points
    // to.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(connection));
  }
}

bool WebsocketTestServer::Service(Connection& connection) {
  if (!connection.tls_done) {
    // SSL_get_error also looks at the thread's error queue, so an old entry, perhaps from another
    // connection, could make a plain wait look fatal. The queue is cleared before each TLS call
    // for that reason.
    ERR_clear_error();
    const int code = SSL_do_handshake(connection.ssl);
    if (code != 1) {
      const int error = SSL_get_error(connection.ssl, code);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
    connection.tls_done = true;
  }
  if (!connection.upgraded) {
    if (!ReadHandshake(connection)) return false;
    // The request is still incomplete: keep the connection and try again on a later pass.
    if (!connection.upgraded) return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages are framed before the close request is looked at, so everything queued by then goes
    // out ahead of the close frame.
    while (!connection.outgoing.empty()) {
      QueueFrame(connection, kOpBinary, connection.outgoing.front());
      connection.outgoing.pop_front();
    }
    if (connection.close_requested && !connection.close_sent) {
      QueueFrame(connection, kOpClose, std::string("\x03\xE8", 2));  // 1000: normal closure
      connection.close_sent = true;
    }
  }
  // Reading comes before writing so that pongs and close replies queued by ReadMessages leave in
  // the same pass.
  if (!ReadMessages(connection) || !FlushOutput(connection)) return false;
  // After our close frame has left, the connection is done.
  return !(connection.close_sent && connection.output.empty());
}

// Collects the request until its blank line, then parses it in one go. True with upgraded still
// false means more bytes are needed; false drops the connection without any HTTP reply.
bool WebsocketTestServer::ReadHandshake(Connection& connection) {
  char buffer[4096];
  while (true) {
    ERR_clear_error();
    const int code = SSL_read(connection.ssl, buffer, sizeof(buffer));
    if (code > 0) {
      connection.request.append(buffer, static_cast<size_t>(code));
      continue;
    }
    const int error = SSL_get_error(connection.ssl, code);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    break;
  }
  const size_t end = connection.request.find("\r\n\r\n");
  if (end == std::string::npos) return true;

  std::string key;
  std::string protocols;
  size_t line_start = 0;
  size_t line_end;
  bool first = true;
  while ((line_end = connection.request.find("\r\n", line_start)) != std::string::npos && line_start < end) {
    const std::string line = connection.request.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      first = false;
      const size_t path_start = line.find(' ');
      const size_t path_end = line.find(' ', path_start + 1);
      if (path_start != std::string::npos && path_end != std::string::npos) {
        connection.handshake.path = line.substr(path_start + 1, path_end - path_start - 1);
      }
      continue;
    }
    // Only the first colon splits the line, so "Host: localhost:8443" keeps "localhost:8443" as
    // its value.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "host") connection.handshake.host = value;
    if (name == "origin") connection.handshake.origin = value;
    if (name == "sec-websocket-key") key = value;
    if (name == "sec-websocket-protocol") protocols = value;
  }
  // The client's first frames may have come in the same read as the request. Bytes after the blank
  // line are handed to the frame parser, or they would be lost.
  connection.input = connection.request.substr(end + 4);
  if (key.empty() || protocols.find(options_.subprotocol) == std::string::npos) return false;
  connection.handshake.subprotocol = options_.subprotocol;
  connection.output += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  connection.output += "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n";
  connection.output += "Sec-WebSocket-Protocol: " + options_.subprotocol + "\r\n\r\n";
  // The handshake fields are complete before the connection is published here, so a caller that
  // sees the new index can read them.
  std::lock_guard<std::mutex> lock(mutex_);
  connection.upgraded = true;
  connection.index = upgraded_.size();
  upgraded_.push_back(&connection);
  return true;
}

// Drains the socket first, then parses each whole frame in the input. A partial frame stays there
// for the next call, and frames that came just before the peer closed are still delivered.
bool WebsocketTestServer::ReadMessages(Connection& connection) {
  char buffer[16384];
  bool peer_closed = false;
  while (true) {
    ERR_clear_error();
    const int code = SSL_read(connection.ssl, buffer, sizeof(buffer));
    if (code > 0) {
      connection.input.append(buffer, static_cast<size_t>(code));
      continue;
    }
    const int error = SSL_get_error(connection.ssl, code);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    peer_closed = true;
    break;
  }

  std::string& in = connection.input;
  while (in.size() >= 2) {
    const uint8_t b0 = static_cast<uint8_t>(in[0]);
    const uint8_t b1 = static_cast<uint8_t>(in[1]);
    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    // The low 7 bits are the length itself up to 125; 126 means that 2 length bytes follow and 127
    // means 8. For the bytes 82 FE 01 00, FE & 7F is 126, so the length is 256 and the mask starts
    // at position 4.
    uint64_t length = b1 & 0x7F;
    size_t position = 2;
    if (length == 126) {
      if (in.size() < 4) break;
      length = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
      position = 4;
    } else if (length == 127) {
      if (in.size() < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(in[2 + i]);
      position = 10;
    }
    // Client frames are always masked.
    if (!(b1 & 0x80)) return false;
    if (in.size() < position + 4 + length) break;
    const std::string mask = in.substr(position, 4);
    std::string payload = in.substr(position + 4, length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    in.erase(0, position + 4 + length);

    if (opcode == kOpBinary || opcode == kOpText || opcode == kOpContinuation) {
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connection.received += payload;
        if (fin) ++connection.messages;
        index = connection.index;
      }
      // Called once per frame, after the lock is released. The mutex isn't recursive, so a
      // callback that calls Send or received would deadlock if it were still held.
      if (options_.on_data) options_.on_data(index, payload);
    } else if (opcode == kOpClose) {
      // Echoes the peer's 2-byte status code without its reason text; an empty close payload is
      // answered with an empty one. Service ends the connection once this frame has been written.
      if (!connection.close_sent) QueueFrame(connection, kOpClose, payload.substr(0, 2));
      connection.close_sent = true;
    } else if (opcode == kOpPing) {
      QueueFrame(connection, 0xA, payload);
    }
  }
  return !peer_closed;
}

// Appends one unfragmented, unmasked frame to the output; FlushOutput does the writing. A payload
// of 300 bytes gets the length bytes 126, 0x01, 0x2C, since 300 = 256 + 44.
void WebsocketTestServer::QueueFrame(Connection& connection, uint8_t opcode, const std::string& payload) {
  std::string& out = connection.output;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  out += payload;
}

bool WebsocketTestServer::FlushOutput(Connection& connection) {
  while (!connection.output.empty()) {
    ERR_clear_error();
    const int code = SSL_write(connection.ssl, connection.output.data(), static_cast<int>(connection.output.size()));
    if (code > 0) {
      // Partial writes are enabled, so code may be less than the buffer size. Only the bytes taken
      // are removed and the rest is written next.
      connection.output.erase(0, static_cast<size_t>(code));
      continue;
    }
    const int error = SSL_get_error(connection.ssl, code);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }
  return true;
}

size_t WebsocketTestServer::connection_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upgraded_.size();
}

// Closed connections stay in upgraded_, so this count can fall while connection_count never does.
size_t WebsocketTestServer::open_connection_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t open = 0;
  for (const Connection* connection : upgraded_) open += connection->open ? 1 : 0;
  return open;
}

// Returns a copy made under the lock; an index not given out yet yields empty fields.
WebsocketTestServer::Handshake WebsocketTestServer::handshake(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < upgraded_.size() ? upgraded_[connection]->handshake : Handshake();
}

std::string WebsocketTestServer::received(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < upgraded_.size() ? upgraded_[connection]->received : "";
}

size_t WebsocketTestServer::messages_received(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < upgraded_.size() ? upgraded_[connection]->messages : 0;
}

// Only queues the messages: returning doesn't mean they were sent. An unknown index is ignored,
// and messages for a connection already closed are never sent, because Loop skips it.
void WebsocketTestServer::Send(size_t connection, const std::vector<std::string>& messages) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= upgraded_.size()) return;
    for (const std::string& message : messages) upgraded_[connection]->outgoing.push_back(message);
  }
  Wake();
}

void WebsocketTestServer::Close(size_t connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= upgraded_.size()) return;
    upgraded_[connection]->close_requested = true;
  }
  Wake();
}

// The 2-byte length can describe packets of up to 65535 bytes. A 300-byte packet is preceded by
// 0x01 0x2C.
std::string FrameStream(const std::vector<std::string>& packets) {
  std::string stream;
  for (const std::string& packet : packets) {
    stream += static_cast<char>(packet.size() >> 8);
    stream += static_cast<char>(packet.size() & 0xFF);
    stream += packet;
  }
  return stream;
}

// The offset never passes the end of the stream, so the unsigned subtraction can't wrap. For 00 03
// a b c 00 05 x, the first packet is "abc" and the offset becomes 5; the next needs 7 bytes but 3
// remain, so those 3 go to the rest.
std::vector<std::string> ReadFrames(const std::string& stream, std::string* rest) {
  std::vector<std::string> packets;
  size_t offset = 0;
  while (stream.size() - offset >= 2) {
    const size_t length = (static_cast<uint8_t>(stream[offset]) << 8) | static_cast<uint8_t>(stream[offset + 1]);
    if (stream.size() - offset < 2 + length) break;
    packets.push_back(stream.substr(offset + 2, length));
    offset += 2 + length;
  }
  if (rest) *rest = stream.substr(offset);
  return packets;
}

}  // namespace kelvaron::testpeers
