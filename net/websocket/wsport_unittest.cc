#include "net/websocket/wsport.h"

#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/websocket/asyncwebsocket.h"
#include "net/websocket/websocketclientmanager.h"
#include "net/websocket/websocketfactory.h"
#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/transport_test_util.h"
#include "tests/peers/testcertificates.h"
#include "tests/peers/websockettestserver.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

constexpr char kServerName[] = "tunnel.test";

using LogCollector = testing_support::LogCapture;

// A port on the loopback network; the tests play the allocator.
class WSPortTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  WSPortTest() : certificates_(kServerName) {
    lws_set_log_level(LLL_ERR, nullptr);
    WebSocketClientManager::Release();
    WebSocketClientManager::SetCaFilePathForTesting(certificates_.ca_file());
    WSPort::ClearFailedHttpsAttempts();
    port_ = std::make_unique<WSPort>(rtc::Thread::Current(), factory_.get(), network_.get(), 0, 0, "user", "password");
    port_->PrepareAddress();
  }
  ~WSPortTest() override {
    port_.reset();
    rtc::ProcessPending();
    factory_.reset();
    WSPort::ClearFailedHttpsAttempts();
    WebSocketClientManager::SetCaFilePathForTesting("");
  }

  static cricket::Candidate Remote(const std::string& protocol, int port, const std::string& tcptype = "",
                                   const char* ip = "127.0.0.1") {
    cricket::Candidate candidate;
    candidate.set_protocol(protocol);
    rtc::SocketAddress address(kServerName, port);
    address.SetResolvedIP(rtc::Ip(ip));
    candidate.set_address(address);
    candidate.set_tcptype(tcptype);
    candidate.set_username("server");
    candidate.set_password("secret");
    return candidate;
  }

  WSConnection* Connect(const cricket::Candidate& remote) {
    auto* connection = static_cast<WSConnection*>(port_->CreateConnection(remote, cricket::ORIGIN_MESSAGE));
    if (connection) connection->SignalDestroyed.connect(this, &WSPortTest::OnDestroyed);
    return connection;
  }
  void OnDestroyed(cricket::Connection* connection) { ++destroyed_; }

  rtc::AutoThread main_thread_;
  LogCollector log_;
  testpeers::TestCertificates certificates_;
  std::unique_ptr<rtc::Network> network_ = rtc::LoopbackNetwork();
  std::unique_ptr<WebSocketFactory> factory_ = std::make_unique<WebSocketFactory>();
  std::unique_ptr<WSPort> port_;
  int destroyed_ = 0;
};

TEST_F(WSPortTest, OneActiveHttpsCandidateOnTheDiscardPort) {
  ASSERT_EQ(port_->Candidates().size(), 1u);
  const cricket::Candidate& candidate = port_->Candidates()[0];
  EXPECT_EQ(candidate.protocol(), "https");
  EXPECT_EQ(candidate.tcptype(), "active");
  EXPECT_EQ(candidate.type(), "local");
  EXPECT_EQ(candidate.address().port(), 9);
  EXPECT_EQ(candidate.address().ipaddr(), rtc::Ip("127.0.0.1"));
  EXPECT_EQ(candidate.base_address().port(), 0);
  EXPECT_EQ(port_->GetProtocol(), cricket::PROTO_HTTPS);
  EXPECT_TRUE(log_.Contains(port_->ToString() + ": WS Not listening due to firewall restrictions."));
}

TEST_F(WSPortTest, ConnectionsOnlyToPassiveHttpsCandidates) {
  struct Case {
    const char* name;
    cricket::Candidate remote;
    cricket::CandidateOrigin origin;
  } cases[] = {
      {"udp", Remote("udp", 443), cricket::ORIGIN_MESSAGE},
      {"tcp", Remote("tcp", 443), cricket::ORIGIN_MESSAGE},
      {"active", Remote("https", 443, "active"), cricket::ORIGIN_MESSAGE},
      {"port 0", Remote("https", 0), cricket::ORIGIN_MESSAGE},
      {"from another port", Remote("https", 443), cricket::ORIGIN_OTHER_PORT},
      {"typed, from another port", Remote("https", 443, "passive"), cricket::ORIGIN_OTHER_PORT},
      {"ssltcp from this port", Remote("ssltcp", 443), cricket::ORIGIN_THIS_PORT},
      {"other family", Remote("https", 443, "", "::1"), cricket::ORIGIN_MESSAGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_->CreateConnection(c.remote, c.origin), nullptr) << c.name;
  }
  EXPECT_EQ(port_->num_connections(), 0u);
}

TEST_F(WSPortTest, FailedAttemptRegistry) {
  const cricket::Candidate server = Remote("https", 443);
  for (int i = 0; i < WSPort::kMaxFailedAttempts; ++i) WSPort::RecordFailedHttpsAttempt(port_.get(), server);
  EXPECT_TRUE(WSPort::MayCreateHttpsConnection(port_.get(), server));
  WSPort::RecordFailedHttpsAttempt(port_.get(), server);
  EXPECT_FALSE(WSPort::MayCreateHttpsConnection(port_.get(), server));
  EXPECT_TRUE(log_.Contains("Not creating HTTPS connection for Loopback, 127.0.0.1 because of too many failed attempts"));
  EXPECT_EQ(port_->CreateConnection(server, cricket::ORIGIN_MESSAGE), nullptr);

  // Ten more server addresses push the first one out of the registry.
  for (int i = 1; i <= 10; ++i) {
    WSPort::RecordFailedHttpsAttempt(port_.get(), Remote("https", 443, "", ("127.0.0." + std::to_string(i + 1)).c_str()));
  }
  EXPECT_TRUE(WSPort::MayCreateHttpsConnection(port_.get(), server));

  for (int i = 0; i <= WSPort::kMaxFailedAttempts; ++i) WSPort::RecordFailedHttpsAttempt(port_.get(), server);
  EXPECT_FALSE(WSPort::MayCreateHttpsConnection(port_.get(), server));
  WSPort::ClearFailedHttpsAttempts();
  EXPECT_TRUE(WSPort::MayCreateHttpsConnection(port_.get(), server));
}

// A loopback port nobody listens on: connects to it are refused at once.
int RefusingPort() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  close(listener);
  return ntohs(address.sin_port);
}

bool WebsocketThreadEnded() {
  return rtc::WaitUntil([] { return !WebSocketClientManager::GetInstance()->IsRunning(); });
}

TEST_F(WSPortTest, RefusedConnectsRetryWithGrowingDelaysThenEnd) {
  rtc::ScopedFakeClock clock;
  const cricket::Candidate server = Remote("https", RefusingPort());
  WSConnection* connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  const int delays[] = {1000, 1000, 1000, 1000, 1000, 2000, 3000, 4000, 5000, 6000};
  for (size_t attempt = 0; attempt < std::size(delays); ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(rtc::WaitUntil([&] { return log_.Count(": Connection closed with error") == attempt + 1; }));
    // The test clock waits for every running thread: the websocket thread
    // ends with its last connection.
    ASSERT_TRUE(WebsocketThreadEnded());
    clock.AdvanceTime(delays[attempt] - 1);
    EXPECT_EQ(log_.Count("Retrying connect, "), attempt);
    clock.AdvanceTime(1);
    EXPECT_EQ(log_.Count("Retrying connect, "), attempt + 1);
    // The last refusal may already have ended the connection.
    if (attempt + 1 < std::size(delays)) {
      EXPECT_EQ(connection->GetError(), 32);
    }
  }
  // The eleventh failure ends the connection.
  ASSERT_TRUE(rtc::WaitUntil([&] { return destroyed_ == 1; }));
  EXPECT_FALSE(WSPort::MayCreateHttpsConnection(port_.get(), server));
}

TEST_F(WSPortTest, CloseBeforeConnectingCountsAgainstTheServer) {
  const cricket::Candidate server = Remote("https", RefusingPort());

  // With ten failures on record, this one makes the registry refuse the
  // server: no retry, the connection ends.
  for (int i = 0; i < WSPort::kMaxFailedAttempts; ++i) WSPort::RecordFailedHttpsAttempt(port_.get(), server);
  ASSERT_NE(Connect(server), nullptr);
  ASSERT_TRUE(rtc::WaitUntil([&] { return destroyed_ == 1; }));
  EXPECT_TRUE(log_.Contains(": Connection closed with error 0"));
  EXPECT_FALSE(WSPort::MayCreateHttpsConnection(port_.get(), server));
  EXPECT_EQ(log_.Count("Retrying connect, "), 0u);
}

TEST_F(WSPortTest, ConnectedWebsocketThatClosesEndsAfterTheReconnectionTimeOut) {
  rtc::ScopedFakeClock clock;
  testpeers::WebsocketTestServer server({certificates_.certificate_file(), certificates_.key_file()});
  ASSERT_TRUE(server.Start());
  WSConnection* connection = Connect(Remote("https", server.port()));
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Send("x", 1, {}), -1);
  EXPECT_TRUE(log_.Contains("Send not connected"));

  ASSERT_TRUE(rtc::WaitUntil([&] { return connection->connected(); }));
  EXPECT_TRUE(log_.Contains(": Connection established to "));
  EXPECT_GE(connection->GetNetworkSocket(), 0);

  server.Close(0);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection->pretending_to_be_writable(); }));
  EXPECT_FALSE(connection->connected());
  EXPECT_EQ(connection->GetNetworkSocket(), -1);
  EXPECT_EQ(connection->Send("x", 1, {}), -1);
  // The test clock waits for every running thread: the websocket thread
  // ends with its last connection.
  ASSERT_TRUE(WebsocketThreadEnded());
  clock.AdvanceTime(WSConnection::kReconnectionTimeoutMs - 1);
  EXPECT_EQ(destroyed_, 0);
  clock.AdvanceTime(1);
  rtc::ProcessPending();
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(WSPortTest, SendToWithoutConnection) {
  EXPECT_EQ(port_->SendTo("x", 1, rtc::SocketAddress(rtc::Ip("127.0.0.1"), 443), {}, false), -1);
  EXPECT_TRUE(log_.Contains(": Attempted to send to an unknown destination: "));
}

}  // namespace
}  // namespace kelvaron
