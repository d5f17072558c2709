#include "sdk/websocketclient.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace kelvaronsdk {
namespace {

// The same key in every handshake and every frame: the service does not
// check the accept answer, and the receiver unmasks with the key in the
// frame.
constexpr char kHandshakeKey[] = "x3JJHMbDL1EzLkh9GBhXDw==";
constexpr uint8_t kMask[4] = {0x12, 0x34, 0x56, 0x78};

using Clock = std::chrono::steady_clock;

// Whether the socket call that just failed may succeed once the socket is
// ready: none of these ends the connection.
bool TryAgainLater() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR; }

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool SendAll(int fd, const std::string& text, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && TryAgainLater()) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One byte of the handshake answer: 1, 0 for the peer's end, -1 for an
// error or the deadline.
int ReadByte(int fd, char* out, Clock::time_point deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, out, 1, 0);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (!TryAgainLater()) return -1;
    if (!WaitFor(fd, POLLIN, deadline)) return -1;
  }
}

// Reads one line of at most |max| bytes: it ends once two bytes are read
// and the one before the last is a carriage return or the last a line feed.
// False on the peer's end, an error or the deadline.
bool ReadLine(int fd, std::string* line, size_t max, Clock::time_point deadline) {
  line->clear();
  while (line->size() < max) {
    char c;
    if (ReadByte(fd, &c, deadline) != 1) return false;
    line->push_back(c);
    const size_t n = line->size();
    if (n >= 2 && ((*line)[n - 2] == '\r' || (*line)[n - 1] == '\n')) return true;
  }
  return true;  // a full piece; the caller decides
}

int ConnectWithDeadline(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof(err);
      rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(result);
  return fd;
}

}  // namespace

WebsocketClient::WebsocketClient(int fd, bool use_mask) : socket_(fd), useMask_(use_mask) {}

WebsocketClient::~WebsocketClient() { closeSocket(); }

std::unique_ptr<WebsocketClient> WebsocketClient::adopt(int fd, bool use_mask) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<WebsocketClient>(new WebsocketClient(fd, use_mask));
}

std::unique_ptr<WebsocketClient> WebsocketClient::open(const std::string& url, const std::string& origin,
                                                       int timeout_ms) {
  if (url.size() >= 128 || origin.size() >= 200) return nullptr;
  char host[128] = {};
  char path[128] = {};
  int port = 0;
  // The forms in order; the first that reads whole wins. A trailing bare
  // slash after the port reads as the host-and-port form.
  int consumed = 0;
  const char* u = url.c_str();
  auto whole = [&] { return consumed == static_cast<int>(url.size()); };
  if ((consumed = 0, std::sscanf(u, "ws://%127[^:/]:%d/%127s%n", host, &port, path, &consumed) == 3 && whole())) {
  } else if ((consumed = 0, std::sscanf(u, "ws://%127[^:/]/%127s%n", host, path, &consumed) == 2 && whole())) {
    port = 80;
  } else if ((consumed = 0, std::sscanf(u, "ws://%127[^:/]:%d%n", host, &port, &consumed) == 2 &&
                               (whole() || (consumed + 1 == static_cast<int>(url.size()) && url.back() == '/')))) {
    path[0] = '\0';
  } else if ((consumed = 0, std::sscanf(u, "ws://%127[^:/]%n", host, &consumed) == 1 && whole())) {
    port = 80;
    path[0] = '\0';
  } else {
    return nullptr;
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const int fd = ConnectWithDeadline(host, port, deadline);
  if (fd < 0) return nullptr;
  auto fail = [fd]() -> std::unique_ptr<WebsocketClient> {
    ::close(fd);
    return nullptr;
  };

  std::string request = "GET /" + std::string(path) + " HTTP/1.1\r\n";
  request += port == 80 ? "Host: " + std::string(host) + "\r\n" : "Host: " + std::string(host) + ":" + std::to_string(port) + "\r\n";
  request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += std::string("Sec-WebSocket-Key: ") + kHandshakeKey + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: event-protocol\r\n\r\n";
  if (!SendAll(fd, request, deadline)) return fail();

  std::string line;
  if (!ReadLine(fd, &line, 254, deadline)) return fail();
  const size_t n = line.size();
  if (n == 254 && !(line[n - 2] == '\r' || line[n - 1] == '\n')) return fail();
  int status = 0;
  if (std::sscanf(line.c_str(), "HTTP/1.1 %d", &status) != 1 || status != 101) return fail();
  for (;;) {
    if (!ReadLine(fd, &line, 255, deadline)) return fail();
    if (line.size() >= 2 && line[0] == '\r' && line[1] == '\n') break;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::unique_ptr<WebsocketClient>(new WebsocketClient(fd, true));
}

void WebsocketClient::closeSocket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void WebsocketClient::poll(int timeout_ms) {
  if (readyState_ == CLOSED) return;
  if (timeout_ms != 0) {
    pollfd p{socket_, static_cast<short>(POLLIN | (txBuffer_.empty() ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  }
  // Reads stop once a message's worth beyond the largest frame is
  // buffered; the rest waits in the kernel for the next poll.
  while (rxBuffer_.size() < kMaxMessageBytes + 2 * kReadChunk) {
    const size_t old = rxBuffer_.size();
    rxBuffer_.resize(old + kReadChunk);
    const ssize_t n = ::recv(socket_, rxBuffer_.data() + old, kReadChunk, 0);
    if (n > 0) {
      rxBuffer_.resize(old + static_cast<size_t>(n));
      continue;
    }
    rxBuffer_.resize(old);
    if (n < 0 && TryAgainLater()) break;
    closeSocket();
    readyState_ = CLOSED;
    return;
  }
  // A close ends the connection once its frame is written.
  if (!writeQueued() || (txBuffer_.empty() && readyState_ == CLOSING)) {
    closeSocket();
    readyState_ = CLOSED;
  }
}

bool WebsocketClient::writeQueued() {
  while (!txBuffer_.empty()) {
    // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the
    // application.
    const ssize_t n = ::send(socket_, txBuffer_.data(), txBuffer_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      txBuffer_.erase(txBuffer_.begin(), txBuffer_.begin() + n);
      continue;
    }
    return n < 0 && TryAgainLater();
  }
  return true;
}

void WebsocketClient::sendFrame(int opcode, const uint8_t* data, size_t size) {
  if (readyState_ == CLOSING || readyState_ == CLOSED) return;
  const uint8_t mask_bit = useMask_ ? 0x80 : 0;
  txBuffer_.push_back(static_cast<uint8_t>(0x80 | opcode));
  if (size < 126) {
    txBuffer_.push_back(mask_bit | static_cast<uint8_t>(size));
  } else if (size <= 65535) {
    txBuffer_.push_back(mask_bit | 126);
    txBuffer_.push_back(static_cast<uint8_t>(size >> 8));
    txBuffer_.push_back(static_cast<uint8_t>(size));
  } else {
    txBuffer_.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) txBuffer_.push_back(static_cast<uint8_t>(uint64_t(size) >> shift));
  }
  if (useMask_) txBuffer_.insert(txBuffer_.end(), kMask, kMask + 4);
  const size_t start = txBuffer_.size();
  txBuffer_.insert(txBuffer_.end(), data, data + size);
  if (useMask_) {
    for (size_t i = 0; i < size; ++i) txBuffer_[start + i] ^= kMask[i % 4];
  }
}

void WebsocketClient::sendText(const std::string& text) {
  sendFrame(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
void WebsocketClient::sendBinary(const std::vector<uint8_t>& bytes) { sendFrame(2, bytes.data(), bytes.size()); }
void WebsocketClient::sendBinary(const std::string& bytes) {
  sendFrame(2, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
void WebsocketClient::sendPing() { sendFrame(9, nullptr, 0); }

void WebsocketClient::close() {
  if (readyState_ == CLOSING || readyState_ == CLOSED) return;
  readyState_ = CLOSING;
  static const uint8_t kCloseFrame[] = {0x88, 0x80, 0x00, 0x00, 0x00, 0x00};
  txBuffer_.insert(txBuffer_.end(), kCloseFrame, kCloseFrame + sizeof(kCloseFrame));
}

void WebsocketClient::finish(int timeout_ms) {
  if (readyState_ != OPEN) return;
  close();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool shut = false;
  uint8_t drop[4096];
  for (;;) {
    if (!writeQueued()) break;  // the peer is gone: nothing to wait for
    if (txBuffer_.empty() && !shut) {
      ::shutdown(socket_, SHUT_WR);
      shut = true;
    }
    // Drained to the peer's end; a peer that keeps sending is cut off at
    // the deadline.
    ssize_t n;
    while ((n = ::recv(socket_, drop, sizeof(drop), 0)) > 0 && Clock::now() < deadline) {
    }
    if (n >= 0 || !TryAgainLater()) break;
    if (!WaitFor(socket_, static_cast<short>(shut ? POLLIN : POLLIN | POLLOUT), deadline)) break;
  }
  closeSocket();
  readyState_ = CLOSED;
}

void WebsocketClient::invalidLength() {
  rxBad_ = true;
  std::fputs("ERROR: Frame has invalid frame length. Closing.\n", stderr);
  close();
}

void WebsocketClient::receiveBinary(const std::function<void(const std::vector<uint8_t>&)>& callback) {
  if (rxBad_) return;
  size_t pos = 0;
  while (rxBuffer_.size() - pos >= 2) {
    const uint8_t* d = rxBuffer_.data() + pos;
    const size_t available = rxBuffer_.size() - pos;
    const bool fin = d[0] & 0x80;
    const int opcode = d[0] & 0x0f;
    const bool masked = d[1] & 0x80;
    const int n0 = d[1] & 0x7f;
    const size_t header = 2 + (n0 == 126 ? 2 : 0) + (n0 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (available < header) break;
    uint64_t length = n0;
    if (n0 == 126) {
      length = (uint64_t(d[2]) << 8) | d[3];
    } else if (n0 == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | d[2 + i];
    }
    // A length with the top bit set is invalid by the protocol; one past
    // the message limit would have this client buffer without bound.
    if ((length >> 63) || length > kMaxMessageBytes || messageBuffer_.size() + length > kMaxMessageBytes) {
      invalidLength();
      break;
    }
    const uint8_t* key = masked ? d + header - 4 : nullptr;
    if (available - header < length) break;
    std::vector<uint8_t> payload(d + header, d + header + length);
    if (key) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    }
    pos += header + static_cast<size_t>(length);
    if (opcode == 0 || opcode == 1 || opcode == 2) {
      messageBuffer_.insert(messageBuffer_.end(), payload.begin(), payload.end());
      if (fin) {
        std::vector<uint8_t> message;
        message.swap(messageBuffer_);
        callback(message);
      }
    } else if (opcode == 9) {
      sendFrame(10, payload.data(), payload.size());
    } else if (opcode == 10) {
      // pong: nothing to do
    } else {
      close();
    }
  }
  rxBuffer_.erase(rxBuffer_.begin(), rxBuffer_.begin() + pos);
}

void WebsocketClient::receiveText(const std::function<void(const std::string&)>& callback) {
  receiveBinary([&callback](const std::vector<uint8_t>& bytes) {
    callback(std::string(bytes.begin(), bytes.end()));
  });
}

}  // namespace kelvaronsdk
