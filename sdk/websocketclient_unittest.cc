#include "sdk/websocketclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvaronsdk {
namespace {

using Bytes = std::vector<uint8_t>;

// The client on one end of a socket pair; the test plays the service on
// the other with raw bytes.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = WebsocketClient::adopt(fds[0], true);
    peer_ = fds[1];
  }
  void TearDown() override {
    client_.reset();
    ::close(peer_);
  }
  void PeerSend(const Bytes& bytes) { ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // Everything the client wrote so far.
  Bytes PeerRead() {
    Bytes out;
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return out;
      uint8_t buffer[70000];
      const ssize_t n = ::recv(peer_, buffer, sizeof(buffer), 0);
      if (n <= 0) return out;
      out.insert(out.end(), buffer, buffer + n);
    }
  }
  std::vector<std::string> Received() {
    std::vector<std::string> texts;
    client_->poll(20);
    client_->receiveText([&](const std::string& t) { texts.push_back(t); });
    return texts;
  }

  std::unique_ptr<WebsocketClient> client_;
  int peer_ = -1;
};

Bytes Frame(uint8_t first, const std::string& payload) {
  Bytes f{first};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Unmasks one client frame: its payload, or "" when the frame is not a
// masked final frame of |opcode| with the header size expected.
std::string Unmask(const Bytes& frame, int opcode, size_t header) {
  if (frame.size() < header || frame[0] != (0x80 | opcode) || !(frame[1] & 0x80)) return "<bad frame>";
  const uint8_t* key = frame.data() + header - 4;
  std::string out;
  for (size_t i = header; i < frame.size(); ++i) out.push_back(static_cast<char>(frame[i] ^ key[(i - header) % 4]));
  return out;
}

TEST_F(FramingTest, LengthFormsAndMaskedHeaders) {
  const struct {
    size_t length;
    size_t header;
  } rows[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    std::string payload(row.length, 'p');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    client_->sendText(payload);
    EXPECT_EQ(client_->pendingBytesForTesting(), row.header + row.length);
    client_->poll(0);
    Bytes wrote;
    while (wrote.size() < row.header + row.length) {
      Bytes more = PeerRead();
      if (more.empty()) {
        client_->poll(20);
        continue;
      }
      wrote.insert(wrote.end(), more.begin(), more.end());
    }
    EXPECT_EQ(Unmask(wrote, 1, row.header), payload);
  }
}

TEST_F(FramingTest, FragmentsJoinedTwoFramesInOneReadHalfAFrameWaits) {
  Bytes bytes;
  for (const Bytes& f : {Frame(0x01, "one "), Frame(0x00, "two "), Frame(0x80, "three"), Frame(0x81, "next")}) {
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  const Bytes tail = Frame(0x81, "later");
  bytes.insert(bytes.end(), tail.begin(), tail.begin() + 3);
  PeerSend(bytes);
  EXPECT_EQ(Received(), (std::vector<std::string>{"one two three", "next"}));
  PeerSend(Bytes(tail.begin() + 3, tail.end()));
  EXPECT_EQ(Received(), (std::vector<std::string>{"later"}));
}

TEST_F(FramingTest, PingAnsweredWithPongOfTheSamePayload) {
  PeerSend(Frame(0x89, "hb"));
  EXPECT_TRUE(Received().empty());
  client_->poll(0);
  EXPECT_EQ(Unmask(PeerRead(), 10, 6), "hb");
}

TEST_F(FramingTest, CloseFromPeerEndsInClosedAndNothingMoreIsSent) {
  PeerSend(Frame(0x88, ""));
  Received();
  EXPECT_EQ(client_->readyState(), CLOSING);
  client_->sendText("dropped");
  client_->poll(0);
  EXPECT_EQ(client_->readyState(), CLOSED);
  EXPECT_EQ(PeerRead(), (Bytes{0x88, 0x80, 0, 0, 0, 0}));
}

TEST_F(FramingTest, InvalidAndOverlongLengthsClose) {
  for (uint8_t top : {uint8_t{0x80}, uint8_t{0x00}}) {
    SetUp();
    // 64-bit lengths: one with the top bit, one far past the message limit.
    Bytes f{0x81, 127, top, 0, 0, 1, 0, 0, 0, 0};
    PeerSend(f);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Frame has invalid frame length. Closing.\n");
    EXPECT_EQ(client_->readyState(), CLOSING);
    TearDown();
  }
}

TEST_F(FramingTest, PeerGoneGivesClosedAndDestroyClosesTheSocket) {
  client_->sendText("x");
  ::shutdown(peer_, SHUT_RDWR);
  client_->poll(20);
  client_->poll(20);
  EXPECT_EQ(client_->readyState(), CLOSED);

  SetUp();
  client_.reset();
  char c;
  EXPECT_EQ(::recv(peer_, &c, 1, 0), 0);  // the client's end is closed
}

// A TCP listener on a free loopback port, its address in |addr|; -1 when
// none can be made.
int LoopbackListener(sockaddr_in* addr) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(*addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// A connected loopback TCP pair: what a reset would do shows only on TCP.
std::pair<int, int> TcpPair() {
  sockaddr_in addr;
  const int listener = LoopbackListener(&addr);
  if (listener < 0) return {-1, -1};
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  const int peer = connected ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  return {client, peer};
}

// A client about to go sends its last request while the peer is still
// sending reports; the request and the close frame reach the peer, and the
// connection ends with the client's orderly end, never a reset (which makes
// a service drop what it had not read yet), whether the peer answers the
// close or stays silent until the deadline.
TEST(WebsocketFinishTest, LastRequestArrivesAndTheConnectionEndsInOrder) {
  const std::string text = R"(["exit",null,"kelvaron_sdk"])";
  const size_t text_frame = 6 + text.size();
  const Bytes report = Frame(0x81, std::string(100, 'r'));
  for (const bool peer_answers : {true, false}) {
    SCOPED_TRACE(peer_answers ? "the peer answers the close" : "the peer stays silent");
    auto [client_fd, peer] = TcpPair();
    ASSERT_GE(peer, 0);
    auto client = WebsocketClient::adopt(client_fd, true);
    client->sendText(text);

    Bytes got;
    bool reset = false;
    std::thread service([&, peer = peer] {
      // Reports go out as the request comes in; then the peer reads to the
      // client's end, as a service would, and answers.
      uint8_t buffer[4096];
      bool reported = false;
      for (;;) {
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          reset = n < 0;
          break;
        }
        got.insert(got.end(), buffer, buffer + n);
        if (!reported && got.size() >= text_frame) {
          reported = true;
          for (int i = 0; i < 50 && !reset; ++i) {
            reset = ::send(peer, report.data(), report.size(), MSG_NOSIGNAL) != ssize_t(report.size());
          }
        }
      }
      if (peer_answers && !reset) {
        const Bytes close_frame = Frame(0x88, "");
        ::send(peer, close_frame.data(), close_frame.size(), MSG_NOSIGNAL);
        ::shutdown(peer, SHUT_WR);
      }
    });
    client->finish(peer_answers ? 10000 : 200);
    service.join();
    EXPECT_EQ(client->readyState(), CLOSED);
    EXPECT_FALSE(reset);
    ASSERT_EQ(got.size(), text_frame + 6);
    EXPECT_EQ(Unmask(Bytes(got.begin(), got.begin() + long(text_frame)), 1, 6), text);
    EXPECT_EQ(Unmask(Bytes(got.begin() + long(text_frame), got.end()), 8, 6), "");
    ::close(peer);
  }
}

// A loopback listener that answers a handshake with |response| (or not at
// all), and keeps the request it read.
class HandshakePeer {
 public:
  explicit HandshakePeer(std::string response) : response_(std::move(response)) {
    sockaddr_in addr;
    listener_ = LoopbackListener(&addr);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request_.append(buffer, n);
      }
      if (!response_.empty()) ::send(fd, response_.data(), response_.size(), MSG_NOSIGNAL);
      // Holds the connection until the client is done with it.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 3000);
      ::close(fd);
    });
  }
  ~HandshakePeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

constexpr char kAccept[] = "HTTP/1.1 101 Switching Protocols\r\nX-Anything: at all\r\n\r\n";

TEST(WebsocketOpenTest, HandshakeRequestAndAnswers) {
  {
    HandshakePeer peer(kAccept);
    auto client = WebsocketClient::open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", "easywsclient://");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->readyState(), OPEN);
    client.reset();
    const std::string request = peer.request();
    EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nOrigin: easywsclient://\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nSec-WebSocket-Protocol: event-protocol\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  }
  {
    HandshakePeer peer("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_FALSE(WebsocketClient::open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", ""));
  }
  {
    // A listener that never answers is given up at the deadline.
    HandshakePeer peer("");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WebsocketClient::open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", "", 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  {
    // A path, and a URL of exactly 127 characters.
    HandshakePeer peer(kAccept);
    std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
    url += std::string(127 - url.size(), 'p');
    ASSERT_EQ(url.size(), 127u);
    EXPECT_TRUE(WebsocketClient::open(url, ""));
    EXPECT_EQ(peer.request().rfind("GET /ppp", 0), 0u);
  }
  EXPECT_FALSE(WebsocketClient::open("ws://127.0.0.1:9/" + std::string(128 - 18, 'p'), ""));
  EXPECT_FALSE(WebsocketClient::open("http://127.0.0.1:9/", ""));
  EXPECT_FALSE(WebsocketClient::open("ws://127.0.0.1:1/", std::string(200, 'o')));
}

}  // namespace
}  // namespace kelvaronsdk
