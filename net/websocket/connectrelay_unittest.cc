#include "net/websocket/connectrelay.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "rtc/socket_address.h"

namespace kelvaron {
namespace {

// A blocking loopback TCP socket with a receive time-out, so that a relay
// that hangs fails the test instead of blocking it.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

rtc::SocketAddress LocalAddress(int fd) {
  sockaddr_storage storage = {};
  socklen_t length = sizeof(storage);
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  rtc::SocketAddress address;
  address.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
  return address;
}

// Everything up to the end of the peer's stream (or the time-out).
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// The proxy's answer: up to its empty line.
std::string ReadAnswer(int fd) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) text += c;
  return text;
}

// False when the peer went away first (which a refusal may do).
bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The server the relay is for: a listener on an ephemeral loopback port;
// the relay keeps to the loopback interface, bound and marked as it would
// to a network.
class ConnectRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(server_, 4), 0);
    getsockname(server_, reinterpret_cast<sockaddr*>(&address), &length);
    target_ = rtc::SocketAddress(rtc::IPAddress(INADDR_LOOPBACK), ntohs(address.sin_port));
    relay_ = std::make_unique<ConnectRelay>(target_, static_cast<int>(if_nametoindex("lo")),
                                            rtc::IPAddress(INADDR_LOOPBACK));
    ASSERT_TRUE(relay_->Start());
  }
  void TearDown() override {
    relay_.reset();
    close(server_);
  }

  std::string Request() const { return "CONNECT " + target_.ToString() + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  // The expected client, connected and told to the relay.
  int Client() {
    const int fd = Connect(relay_->port());
    relay_->ExpectClient(LocalAddress(fd));
    return fd;
  }

  // The server's side of the relayed connection; -1 when none came.
  int AcceptAtServer(int timeout_ms = 5000) {
    pollfd poll_fd = {server_, POLLIN, 0};
    if (poll(&poll_fd, 1, timeout_ms) != 1) return -1;
    const int fd = accept(server_, nullptr, nullptr);
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
  }

  int server_ = -1;
  rtc::SocketAddress target_;
  std::unique_ptr<ConnectRelay> relay_;
};

TEST_F(ConnectRelayTest, RelaysBothWaysAndEitherEndClosesTheOther) {
  for (const bool server_ends : {false, true}) {
    SCOPED_TRACE(server_ends ? "the server ends" : "the client ends");
    if (server_ends) {
      TearDown();
      SetUp();
    }
    const int client = Client();
    ASSERT_TRUE(SendAll(client, Request()));
    EXPECT_EQ(ReadAnswer(client).rfind("HTTP/1.1 200 ", 0), 0u);
    const int upstream = AcceptAtServer();
    ASSERT_GE(upstream, 0);

    // More than the relay's buffers hold in each direction, written while
    // the other side reads: the bounded buffers pass it all, in order.
    std::string up(3 * ConnectRelay::kBufferSize + 17, '\0');
    std::string down(2 * ConnectRelay::kBufferSize + 5, '\0');
    for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13);
    std::thread writer([&] { EXPECT_TRUE(SendAll(client, up) && SendAll(upstream, down)); });
    std::string got_up(up.size(), '\0');
    ASSERT_EQ(recv(upstream, got_up.data(), got_up.size(), MSG_WAITALL), static_cast<ssize_t>(up.size()));
    std::string got_down(down.size(), '\0');
    ASSERT_EQ(recv(client, got_down.data(), got_down.size(), MSG_WAITALL), static_cast<ssize_t>(down.size()));
    writer.join();
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);

    // The last words of the side that ends still arrive, then the end.
    const int ending = server_ends ? upstream : client;
    const int other = server_ends ? client : upstream;
    EXPECT_TRUE(SendAll(ending, "bye"));
    close(ending);
    EXPECT_EQ(ReadAll(other), "bye");
    close(other);
  }
}

TEST_F(ConnectRelayTest, RefusesWhatIsNoConnectToItsTarget) {
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  };
  const std::string other_port = rtc::SocketAddress(target_.ipaddr(), target_.port() == 1 ? 2 : 1).ToString();
  const Case cases[] = {
      {"another port", "CONNECT " + other_port + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 "},
      {"another host", "CONNECT 198.51.100.1:" + std::to_string(target_.port()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 "},
      {"a name", "CONNECT localhost:" + std::to_string(target_.port()) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"another method", "GET http://" + target_.ToString() + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10), "HTTP/1.1 400 "},
      {"no port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"a huge port", "CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"an oversize request line",
       "CONNECT " + target_.ToString() + std::string(ConnectRelay::kMaxRequestSize, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a line without end", std::string(2 * ConnectRelay::kMaxRequestSize, 'a'), "HTTP/1.1 400 "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    relay_.reset();
    relay_ = std::make_unique<ConnectRelay>(target_, static_cast<int>(if_nametoindex("lo")), rtc::IPAddress());
    ASSERT_TRUE(relay_->Start());
    const int client = Client();
    SendAll(client, test.request);
    EXPECT_EQ(ReadAll(client).rfind(test.answer, 0), 0u);
    close(client);
    EXPECT_EQ(AcceptAtServer(0), -1) << "the server was reached";
  }
}

TEST_F(ConnectRelayTest, ServesOnlyItsOneClient) {
  // Another local program that comes first is shut out; the client the
  // relay was told of still gets through, and nobody after it.
  const int stranger = Connect(relay_->port());
  ASSERT_GE(stranger, 0);
  const int client = Client();
  SendAll(stranger, Request());
  EXPECT_EQ(ReadAll(stranger), "");
  close(stranger);

  ASSERT_TRUE(SendAll(client, Request()));
  EXPECT_EQ(ReadAnswer(client).rfind("HTTP/1.1 200 ", 0), 0u);
  const int upstream = AcceptAtServer();
  ASSERT_GE(upstream, 0);

  const int second = Connect(relay_->port());
  if (second >= 0) {
    SendAll(second, Request());
    EXPECT_EQ(ReadAll(second), "");
    close(second);
  }
  EXPECT_EQ(AcceptAtServer(0), -1);
  close(upstream);
  close(client);
}

TEST_F(ConnectRelayTest, AnUnreachableServerIsABadGateway) {
  close(server_);
  server_ = -1;
  const int client = Client();
  SendAll(client, Request());
  EXPECT_EQ(ReadAll(client).rfind("HTTP/1.1 502 ", 0), 0u);
  close(client);
}

}  // namespace
}  // namespace kelvaron
