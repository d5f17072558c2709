#include "net/websocket/asyncwebsocket.h"

#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "net/websocket/websocketclientmanager.h"
#include "net/websocket/websocketfactory.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/transport_test_util.h"
#include "tests/peers/testcertificates.h"
#include "tests/peers/websockettestserver.h"

namespace kelvaron {
namespace {

using testpeers::FrameStream;
using testpeers::ReadFrames;
using testpeers::TestCertificates;
using testpeers::WebsocketTestServer;

constexpr char kServerName[] = "tunnel.test";

std::string Pattern(size_t length, int seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 31 + seed);
  return data;
}

// Records what a socket reports.
class SocketEvents : public sigslot::has_slots<> {
 public:
  explicit SocketEvents(AsyncWebSocket* socket) {
    socket->SignalReadPacket.connect(this, &SocketEvents::OnReadPacket);
    socket->SignalConnect.connect(this, &SocketEvents::OnConnect);
    socket->SignalReadyToSend.connect(this, &SocketEvents::OnReadyToSend);
    socket->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket*, int error) {
      ++closes;
      close_error = error;
    });
  }

  void OnReadPacket(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress&,
                    const int64_t&) {
    packets.emplace_back(data, size);
  }
  void OnConnect(rtc::AsyncPacketSocket*) { ++connects; }
  void OnReadyToSend(rtc::AsyncPacketSocket*) { ++ready_to_send; }

  std::vector<std::string> packets;
  int connects = 0;
  int ready_to_send = 0;
  int closes = 0;
  int close_error = -1;
};

// The socket alone, with the test as the websocket thread's end of the
// pair: framing and back-pressure without libwebsockets.
class AsyncWebSocketFramingTest : public ::testing::Test {
 protected:
  AsyncWebSocketFramingTest()
      : socket_(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 0), rtc::SocketAddress(rtc::Ip("127.0.0.1"), 443),
                "127.0.0.1", 0, false),
        events_(&socket_) {
    EXPECT_TRUE(socket_.Init());
    peer_ = socket_.private_descriptor();
  }
  ~AsyncWebSocketFramingTest() override {
    socket_.Close();
    WebSocketClientManager::Release();
  }

  void Write(const std::string& bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    rtc::ProcessPending();
  }
  std::string ReadAll() {
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(peer_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) data.append(buffer, static_cast<size_t>(n));
    return data;
  }

  rtc::AutoThread main_thread_;
  AsyncWebSocket socket_;
  SocketEvents events_;
  int peer_ = -1;
};

TEST_F(AsyncWebSocketFramingTest, PacketsGoOutAsLengthAndBytes) {
  const std::string packet = Pattern(1400, 1);
  ASSERT_EQ(socket_.Send(packet.data(), packet.size(), {}), 1400);
  ASSERT_EQ(socket_.Send("ab", 2, {}), 2);
  const std::string stream = ReadAll();
  EXPECT_EQ(stream.substr(0, 2), std::string("\x05\x78"));
  EXPECT_TRUE(stream == FrameStream({packet, "ab"}));

  const std::string too_big(70000, 'x');
  EXPECT_EQ(socket_.Send(too_big.data(), too_big.size(), {}), -1);
  EXPECT_EQ(socket_.GetError(), rtc::kSocketErrorMessageTooLong);
}

TEST_F(AsyncWebSocketFramingTest, FramesSplitAnywhereArriveWhole) {
  const std::vector<std::string> packets = {Pattern(1, 2), "", Pattern(300, 3), Pattern(65535, 4)};
  const std::string stream = FrameStream(packets);
  // Every split point of the first frames, then the rest in odd pieces.
  for (size_t split = 1; split < 310; ++split) {
    events_.packets.clear();
    Write(stream.substr(0, split));
    Write(stream.substr(split, 100000 - split));
    for (size_t offset = 100000; offset < stream.size(); offset += 7777) Write(stream.substr(offset, 7777));
    ASSERT_EQ(events_.packets.size(), packets.size()) << split;
    EXPECT_TRUE(events_.packets == packets) << split;
  }
}

TEST_F(AsyncWebSocketFramingTest, OneFrameWaitsWhileThePairIsFull) {
  const std::string packet = Pattern(60000, 5);
  int accepted = 0;
  // Nobody reads the pair: it fills, the last frame stays partly written.
  while (socket_.Send(packet.data(), packet.size(), {}) == static_cast<int>(packet.size())) ++accepted;
  ASSERT_GT(accepted, 0);
  EXPECT_EQ(socket_.GetError(), rtc::kSocketErrorWouldBlock);
  // Reading makes room: the held frame completes and sending may go on.
  std::string stream;
  for (int i = 0; i < 100 && ReadFrames(stream).size() < static_cast<size_t>(accepted); ++i) {
    stream += ReadAll();
    rtc::ProcessPending();
  }
  EXPECT_GE(events_.ready_to_send, 1);
  const std::vector<std::string> frames = ReadFrames(stream);
  ASSERT_EQ(frames.size(), static_cast<size_t>(accepted));
  for (const std::string& frame : frames) EXPECT_TRUE(frame == packet);
}

TEST_F(AsyncWebSocketFramingTest, WithoutWrappedSocket) {
  AsyncWebSocket unwrapped(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 0), rtc::SocketAddress(rtc::Ip("127.0.0.1"), 443),
                           "127.0.0.1", 0, false);
  EXPECT_EQ(unwrapped.Send("x", 1, {}), -1);
  EXPECT_EQ(unwrapped.GetError(), rtc::kSocketErrorNotConnected);
}

// The websocket thread and a real TLS websocket server with a CA of the
// test's own.
class WebSocketTransportTest : public ::testing::Test {
 protected:
  WebSocketTransportTest() : certificates_(kServerName) {
    lws_set_log_level(LLL_ERR, nullptr);
    WebSocketClientManager::Release();
    WebSocketClientManager::SetCaFilePathForTesting(certificates_.ca_file());
  }
  ~WebSocketTransportTest() override {
    sockets_.clear();
    factory_.reset();  // releases the manager, ending its thread
    WebSocketClientManager::SetCaFilePathForTesting("");
  }

  bool StartServer(const TestCertificates& certificates) {
    server_ = std::make_unique<WebsocketTestServer>(
        WebsocketTestServer::Options{certificates.certificate_file(), certificates.key_file()});
    return server_->Start();
  }

  // A client websocket to the test server under |host_name|.
  AsyncWebSocket* Connect(const std::string& host_name) {
    rtc::SocketAddress remote(host_name, server_->port());
    remote.SetResolvedIP(rtc::Ip("127.0.0.1"));
    AsyncWebSocket* socket = factory_->CreateClientAsyncWebSocket(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 0),
                                                                  remote, "127.0.0.1");
    if (!socket) return nullptr;
    sockets_.emplace_back(socket);
    events_.push_back(std::make_unique<SocketEvents>(socket));
    return socket;
  }

  rtc::AutoThread main_thread_;
  TestCertificates certificates_;
  std::unique_ptr<WebsocketTestServer> server_;
  std::unique_ptr<WebSocketFactory> factory_ = std::make_unique<WebSocketFactory>();
  std::vector<std::unique_ptr<SocketEvents>> events_;
  std::vector<std::unique_ptr<AsyncWebSocket>> sockets_;
};

TEST_F(WebSocketTransportTest, PacketsBothWaysAcrossMessageBoundaries) {
  ASSERT_TRUE(certificates_.ok());
  ASSERT_TRUE(StartServer(certificates_));
  AsyncWebSocket* socket = Connect(kServerName);
  ASSERT_NE(socket, nullptr);
  SocketEvents& events = *events_[0];
  ASSERT_TRUE(rtc::WaitUntil([&] { return events.connects == 1; }));
  EXPECT_EQ(socket->GetState(), rtc::AsyncPacketSocket::STATE_CONNECTED);
  EXPECT_GE(socket->GetDescriptor(), 0);  // the websocket's TCP socket

  const WebsocketTestServer::Handshake handshake = server_->handshake(0);
  EXPECT_EQ(handshake.host, kServerName);
  // libwebsockets puts the scheme in front of the name.
  EXPECT_EQ(handshake.origin, std::string("http://") + kServerName);
  EXPECT_EQ(handshake.path, "/");
  EXPECT_EQ(handshake.subprotocol, "ws-protocol");

  // Client to server: frames in whatever messages the relay makes of them.
  const std::vector<std::string> up = {Pattern(1400, 1), Pattern(10, 2), Pattern(65535, 3), Pattern(500, 4)};
  for (const std::string& packet : up) {
    int sent = -1;
    ASSERT_TRUE(rtc::WaitUntil([&] {
      sent = socket->Send(packet.data(), packet.size(), {});
      return sent >= 0 || socket->GetError() != rtc::kSocketErrorWouldBlock;
    }));
    ASSERT_EQ(sent, static_cast<int>(packet.size()));
  }
  const std::string expected_up = FrameStream(up);
  ASSERT_TRUE(rtc::WaitUntil([&] { return server_->received(0).size() >= expected_up.size(); }));
  EXPECT_TRUE(server_->received(0) == expected_up);

  // Server to client: frames cut across messages, several in one message.
  const std::vector<std::string> down = {Pattern(3, 5), Pattern(1400, 6), Pattern(40000, 7), Pattern(1, 8),
                                         Pattern(65535, 9)};
  const std::string stream = FrameStream(down);
  std::vector<std::string> messages = {stream.substr(0, 1), stream.substr(1, 4), stream.substr(5, 1500)};
  for (size_t offset = 1505; offset < stream.size(); offset += 30001) messages.push_back(stream.substr(offset, 30001));
  server_->Send(0, messages);
  ASSERT_TRUE(rtc::WaitUntil([&] { return events.packets.size() == down.size(); }));
  EXPECT_TRUE(events.packets == down);
  EXPECT_EQ(events.closes, 0);
}

TEST_F(WebSocketTransportTest, ServerCloseReachesTheSocket) {
  ASSERT_TRUE(StartServer(certificates_));
  AsyncWebSocket* socket = Connect(kServerName);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(rtc::WaitUntil([&] { return events_[0]->connects == 1; }));
  server_->Close(0);
  ASSERT_TRUE(rtc::WaitUntil([&] { return events_[0]->closes == 1; }));
  EXPECT_EQ(events_[0]->close_error, 0);
  EXPECT_EQ(socket->GetState(), rtc::AsyncPacketSocket::STATE_CLOSED);
  // The last connection gone, the websocket thread ends.
  ASSERT_TRUE(rtc::WaitUntil([] { return !WebSocketClientManager::GetInstance()->IsRunning(); }));
}

TEST_F(WebSocketTransportTest, CertificateThatDoesNotMatchIsRefused) {
  TestCertificates other_authority(kServerName);
  struct Case {
    const char* name;
    const TestCertificates* server_certificates;
    std::string host_name;
  } cases[] = {
      {"certificate for another name", &certificates_, "other.test"},
      {"certificate from another authority", &other_authority, kServerName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartServer(*c.server_certificates));
    Connect(c.host_name);
    SocketEvents& events = *events_.back();
    ASSERT_TRUE(rtc::WaitUntil([&] { return events.closes == 1; }));
    EXPECT_EQ(events.connects, 0);
    EXPECT_EQ(server_->connection_count(), 0u);
  }
}

TEST_F(WebSocketTransportTest, ClientThreadEndsWithTheLastConnectionAndRestarts) {
  ASSERT_TRUE(StartServer(certificates_));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    AsyncWebSocket* socket = Connect(kServerName);
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(WebSocketClientManager::GetInstance()->IsRunning());
    ASSERT_TRUE(rtc::WaitUntil([&] { return events_.back()->connects == 1; }));
    socket->Close();
    ASSERT_TRUE(rtc::WaitUntil([] { return !WebSocketClientManager::GetInstance()->IsRunning(); }));
    EXPECT_EQ(WebSocketClientManager::GetInstance()->ConnectionCountForTesting(), 0u);
    // Closing the socket ended the websocket too.
    EXPECT_TRUE(rtc::WaitUntil([&] { return server_->open_connection_count() == 0; }));
  }
  EXPECT_EQ(server_->connection_count(), 2u);
}

}  // namespace
}  // namespace kelvaron
