#include "socks/socksproxyclient.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "rtc/socket_errors.h"
#include "rtc/transport_test_util.h"
#include "socks/socksclientsocket.h"
#include "socks/socksproxy.h"
#include "tests/socksserver/socksserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/netns.h"

namespace socks {
namespace {

using kelvaron::testing::SocksTestServer;

// Echoes what arrives on one TCP connection or every UDP datagram, on a
// thread of its own, until destroyed.
class EchoServer {
 public:
  EchoServer(int type, const char* address) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    inet_pton(AF_INET, address, &bind_to.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof(bind_to));
    socklen_t length = sizeof(bind_to);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bind_to), &length);
    address_ = rtc::SocketAddress(rtc::Ip(address), ntohs(bind_to.sin_port));
    if (type == SOCK_STREAM) listen(fd_, 4);
    thread_ = std::thread([this, type] { type == SOCK_STREAM ? ServeStream() : ServeDatagrams(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const rtc::SocketAddress& address() const { return address_; }

 private:
  bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (poll(&p, 1, 50) > 0) return true;
    return false;
  }
  void ServeStream() {
    if (!Wait(fd_)) return;
    const int peer = accept(fd_, nullptr, nullptr);
    char buffer[4096];
    while (Wait(peer)) {
      const ssize_t got = recv(peer, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      send(peer, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
    }
    close(peer);
  }
  void ServeDatagrams() {
    std::vector<char> buffer(70000);
    while (Wait(fd_)) {
      sockaddr_storage from;
      socklen_t length = sizeof(from);
      const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got > 0) sendto(fd_, buffer.data(), static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_ = -1;
  rtc::SocketAddress address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a client's owner sees.
class Owner : public sigslot::has_slots<> {
 public:
  void Watch(SocksProxyClient* client) {
    client->SignalConnected.connect(this, &Owner::OnConnected);
    client->SignalClosed.connect(this, &Owner::OnClosed);
    client->SignalData.connect(this, &Owner::OnData);
  }
  void Watch(rtc::Socket* socket) {
    socket->SignalConnectEvent.connect(this, &Owner::OnConnectEvent);
    socket->SignalReadEvent.connect(this, &Owner::OnReadEvent);
    socket->SignalCloseEvent.connect(this, &Owner::OnCloseEvent);
  }
  void OnConnected() { ++connected; }
  void OnClosed(int error) { closed_error = error; }
  void OnData(const char* data, size_t length, const rtc::SocketAddress& from) {
    received.append(data, length);
    sender = from;
  }
  void OnConnectEvent(rtc::Socket*) { ++connected; }
  void OnCloseEvent(rtc::Socket*, int error) { closed_error = error; }
  void OnReadEvent(rtc::Socket* socket) {
    char buffer[4096];
    const int got = socket->Recv(buffer, sizeof(buffer), nullptr);
    if (got > 0) received.append(buffer, static_cast<size_t>(got));
  }

  int connected = 0;
  int closed_error = -1;
  std::string received;
  rtc::SocketAddress sender;
};

SocksProxyClient::Config MakeConfig(const rtc::SocketAddress& proxy, const rtc::SocketAddress& destination,
                                    int protocol, const std::string& user = "", const std::string& password = "") {
  SocksProxyClient::Config config;
  config.network.local_address = rtc::Ip("127.0.0.1");
  config.proxy = proxy;
  config.destination = destination;
  config.protocol = protocol;
  if (!user.empty()) config.credentials = [user, password] { return std::make_pair(user, password); };
  return config;
}

// The client bound to a network of its own (a link between two
// namespaces of the test's) reaches a server on the link's far side that
// wants a password: bytes sent before the flow is ready leave first, and
// the echo comes back through the adapter's read events.
TEST(SocksProxyClientTest, ConnectsThroughTheServerOnItsNetwork) {
  const std::string skip = kelvaron::testing::ScopedNetns::SkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  kelvaron::testing::ScopedNetns near("socksc");
  kelvaron::testing::ScopedNetns far("sockss", false);
  ASSERT_TRUE(near.ok() && far.ok());
  bool ok = false;
  near.Exec({"ip", "link", "add", "kvsocks0", "type", "veth", "peer", "name", "kvsocks1", "netns", far.name()}, &ok);
  ASSERT_TRUE(ok);
  near.Exec({"ip", "addr", "add", "198.51.100.1/24", "dev", "kvsocks0"}, &ok);
  near.Exec({"ip", "link", "set", "kvsocks0", "up"}, &ok);
  ASSERT_TRUE(ok);
  far.Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "kvsocks1"}, &ok);
  far.Exec({"ip", "link", "set", "kvsocks1", "up"}, &ok);
  far.Exec({"ip", "link", "set", "lo", "up"}, &ok);
  ASSERT_TRUE(ok);
  rtc::AutoThread main_thread;

  std::unique_ptr<SocksTestServer> server;
  std::unique_ptr<EchoServer> echo;
  far.Within([&] {
    server = std::make_unique<SocksTestServer>(
        SocksTestServer::Options{.address = "198.51.100.2", .user = "alice", .password = "pa:ss"});
    echo = std::make_unique<EchoServer>(SOCK_STREAM, "198.51.100.2");
  });
  ASSERT_TRUE(server);
  bool started = false;
  far.Within([&] { started = server->Start(); });
  ASSERT_TRUE(started) << server->error();
  SocksProxyClient::Config config = MakeConfig(rtc::SocketAddress(rtc::Ip("198.51.100.2"), server->port()),
                                               echo->address(), IPPROTO_TCP, "alice", "pa:ss");
  config.network.local_address = rtc::Ip("198.51.100.1");
  config.network.description = "kvsocks0";
  config.network.interface_index = if_nametoindex("kvsocks0");
  ASSERT_NE(config.network.interface_index, 0u);

  SocksClientSocket socket(std::make_unique<SocksProxyClient>(rtc::Thread::Current(), AF_INET, std::move(config)));
  testing_support::LogCapture log(rtc::LS_INFO);
  Owner owner;
  owner.Watch(&socket);
  EXPECT_EQ(socket.GetState(), rtc::Socket::CS_CONNECTING);
  EXPECT_EQ(socket.Send("ab", 2), -1);
  EXPECT_EQ(socket.GetError(), rtc::kSocketErrorWouldBlock);
  EXPECT_EQ(socket.Send("c", 1), -1);
  ASSERT_TRUE(rtc::WaitUntil([&] { return owner.connected == 1; })) << log.text();
  EXPECT_EQ(socket.GetState(), rtc::Socket::CS_CONNECTED);
  EXPECT_EQ(socket.Send("de", 2), 2);
  ASSERT_TRUE(rtc::WaitUntil([&] { return owner.received.size() >= 5; })) << owner.received;
  EXPECT_EQ(owner.received.substr(0, 3), "abc");
  EXPECT_EQ(server->auth_requests(), 1);
  EXPECT_EQ(server->commands(), std::vector<uint8_t>{SocksProxyClient::kCommandConnect});
  socket.Close();
  EXPECT_EQ(socket.GetState(), rtc::Socket::CS_CLOSED);
  EXPECT_EQ(socket.Send("x", 1), -1);
  rtc::ProcessPending();
}

// Reads events that take a little at a time, with read events off for a
// while, lose nothing of a TCP flow: what a read leaves waits in order and
// is announced again.
TEST(SocksProxyClientTest, StreamBytesWaitForASlowReader) {
  rtc::AutoThread main_thread;
  SocksTestServer server({});
  ASSERT_TRUE(server.Start()) << server.error();
  EchoServer echo(SOCK_STREAM, "127.0.0.1");
  SocksClientSocket socket(std::make_unique<SocksProxyClient>(
      rtc::Thread::Current(), AF_INET,
      MakeConfig(rtc::SocketAddress(rtc::Ip("127.0.0.1"), server.port()), echo.address(), IPPROTO_TCP)));
  struct SlowReader : sigslot::has_slots<> {
    void OnRead(rtc::Socket* socket) {
      char buffer[7];
      const int got = socket->Recv(buffer, sizeof(buffer), nullptr);
      if (got > 0) received.append(buffer, static_cast<size_t>(got));
      ++events;
    }
    void OnConnect(rtc::Socket*) { connected = true; }
    std::string received;
    int events = 0;
    bool connected = false;
  } reader;
  socket.SignalReadEvent.connect(&reader, &SlowReader::OnRead);
  socket.SignalConnectEvent.connect(&reader, &SlowReader::OnConnect);
  ASSERT_TRUE(rtc::WaitUntil([&] { return reader.connected; }));

  socket.EnableReadEvents(false);
  std::string sent;
  for (int i = 0; sent.size() < 3000; ++i) sent += std::to_string(i) + ",";
  size_t offset = 0;
  ASSERT_TRUE(rtc::WaitUntil([&] {
    if (offset < sent.size()) {
      const int took = socket.Send(sent.data() + offset, sent.size() - offset);
      if (took > 0) offset += static_cast<size_t>(took);
    }
    return offset == sent.size();
  }));
  // The echo arrives while reads are off: it waits, unannounced.
  ASSERT_TRUE(rtc::WaitUntil([&] { return socket.BytesWaiting() == sent.size(); })) << socket.BytesWaiting();
  EXPECT_EQ(reader.events, 0);
  socket.EnableReadEvents(true);
  ASSERT_TRUE(rtc::WaitUntil([&] { return reader.received.size() == sent.size(); })) << reader.received.size();
  EXPECT_EQ(reader.received, sent);
  // Nothing left: a read finds nothing and says so.
  char byte;
  EXPECT_EQ(socket.Recv(&byte, 1, nullptr), -1);
  EXPECT_EQ(socket.GetError(), rtc::kSocketErrorWouldBlock);
  socket.Close();
  rtc::ProcessPending();
}

TEST(SocksProxyClientTest, RelaysDatagramsAndRefusesOversizedOnes) {
  rtc::AutoThread main_thread;
  SocksTestServer server({});
  ASSERT_TRUE(server.Start()) << server.error();
  EchoServer echo(SOCK_DGRAM, "127.0.0.1");
  SocksProxyClient client(rtc::Thread::Current(), AF_INET,
                          MakeConfig(rtc::SocketAddress(rtc::Ip("127.0.0.1"), server.port()), echo.address(),
                                     IPPROTO_UDP));
  Owner owner;
  owner.Watch(&client);
  const size_t largest = SocksProxyClient::MaxRelayPayload(AF_INET);
  EXPECT_EQ(largest, 10230u);
  testing_support::LogCapture log(rtc::LS_ERROR);
  const std::string too_large(largest + 1, 'x');
  EXPECT_EQ(client.send(too_large.data(), too_large.size()), -1);
  EXPECT_EQ(client.GetError(), rtc::kSocketErrorMessageTooLong);
  EXPECT_EQ(client.send("hello", 5), -1) << "queued until the relay is open";
  ASSERT_TRUE(rtc::WaitUntil([&] { return owner.received == "hello"; })) << owner.received;
  EXPECT_EQ(owner.sender, echo.address());
  EXPECT_EQ(client.send(too_large.data(), too_large.size()), -1);
  EXPECT_EQ(client.GetError(), rtc::kSocketErrorMessageTooLong);
  EXPECT_TRUE(log.Contains("does not fit the relay datagram"));
  const std::string largest_payload(largest, 'y');
  EXPECT_GT(client.send(largest_payload.data(), largest_payload.size()), 0);
  ASSERT_TRUE(rtc::WaitUntil([&] { return owner.received.size() == 5 + largest; }));
  EXPECT_EQ(server.commands(), std::vector<uint8_t>{SocksProxyClient::kCommandUdpAssociate});
}

// A name or password the one length byte cannot tell is refused before
// anything of it goes out.
TEST(SocksProxyClientTest, RefusesOverlongCredentials) {
  rtc::AutoThread main_thread;
  struct Case {
    size_t user;
    size_t password;
    bool refused;
  } cases[] = {{256, 4, true}, {4, 256, true}, {1000, 1000, true}, {255, 255, false}};
  for (const Case& c : cases) {
    const std::string user(c.user, 'u'), password(c.password, 'p');
    SocksTestServer server({.user = user, .password = password});
    ASSERT_TRUE(server.Start()) << server.error();
    EchoServer echo(SOCK_STREAM, "127.0.0.1");
    testing_support::LogCapture log(rtc::LS_ERROR);
    SocksProxyClient client(rtc::Thread::Current(), AF_INET,
                            MakeConfig(rtc::SocketAddress(rtc::Ip("127.0.0.1"), server.port()), echo.address(),
                                       IPPROTO_TCP, user, password));
    Owner owner;
    owner.Watch(&client);
    ASSERT_TRUE(rtc::WaitUntil([&] { return owner.connected == 1 || owner.closed_error >= 0; }));
    if (c.refused) {
      EXPECT_EQ(owner.closed_error, rtc::kSocketErrorInvalidArgument) << c.user << "/" << c.password;
      EXPECT_TRUE(log.Contains("longer than 255 bytes"));
      rtc::ProcessPending();
      EXPECT_EQ(server.auth_requests(), 0);
    } else {
      EXPECT_EQ(owner.connected, 1);
      EXPECT_EQ(server.auth_requests(), 1);
    }
  }
}

// A server whose answers the test writes byte by byte: what the client
// sends, and how it takes answers that are wrong.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  rtc::SocketAddress address() const { return rtc::SocketAddress(rtc::Ip("127.0.0.1"), port_); }
  // Each message the client sent, as it arrived.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool peer_closed() const { return peer_closed_; }

 private:
  void Run() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int peer = accept(fd_, nullptr, nullptr);
    size_t next = 0;
    pollfd q{peer, POLLIN, 0};
    while (!stop_) {
      if (poll(&q, 1, 50) <= 0) continue;
      char buffer[1024];
      const ssize_t got = recv(peer, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        peer_closed_ = true;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(buffer, static_cast<size_t>(got));
      }
      if (next < answers_.size()) {
        const std::string& answer = answers_[next++];
        send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    close(peer);
  }

  const std::vector<std::string> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> peer_closed_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

std::string B(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

TEST(SocksProxyClientTest, SpeaksTheWireFormatAndRefusesBadAnswers) {
  rtc::AutoThread main_thread;
  const std::string granted = B({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  struct Case {
    const char* what;
    bool credentials;
    std::vector<std::string> answers;
    std::vector<std::string> expected_sent;
    const char* error;  // logged; null when the flow becomes ready
  } cases[] = {
      {"no credentials", false, {B({5, 0}), granted}, {B({5, 1, 0}), B({5, 1, 0, 1, 198, 51, 100, 7, 0, 80})}, nullptr},
      {"credentials", true, {B({5, 2}), B({1, 0}), granted},
       {B({5, 1, 2}), B({1, 1, 'u', 1, 'p'}), B({5, 1, 0, 1, 198, 51, 100, 7, 0, 80})}, nullptr},
      {"no authentication chosen though offered", true, {B({5, 0}), granted},
       {B({5, 1, 2}), B({5, 1, 0, 1, 198, 51, 100, 7, 0, 80})}, nullptr},
      {"no acceptable method", true, {B({5, 0xFF})}, {B({5, 1, 2})}, "invalid auth method 255"},
      {"password refused", true, {B({5, 2}), B({1, 1})}, {B({5, 1, 2}), B({1, 1, 'u', 1, 'p'})},
       "authentication failure 1"},
      {"a short reply", false, {B({5, 0}), B({5, 0, 0, 1})}, {B({5, 1, 0}), B({5, 1, 0, 1, 198, 51, 100, 7, 0, 80})},
       "invalid connect packet"},
      {"an address type that does not exist", false, {B({5, 0}), B({5, 0, 0, 2, 1, 2, 3, 4, 0, 80})},
       {B({5, 1, 0}), B({5, 1, 0, 1, 198, 51, 100, 7, 0, 80})}, "address incompatible"},
      {"connection refused", false, {B({5, 0}), B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
       {B({5, 1, 0}), B({5, 1, 0, 1, 198, 51, 100, 7, 0, 80})}, "connection denied 5"},
      {"another protocol version", false, {B({4, 0})}, {B({5, 1, 0})}, "invalid socks version 4"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.answers);
    testing_support::LogCapture log(rtc::LS_ERROR);
    SocksProxyClient client(rtc::Thread::Current(), AF_INET,
                            MakeConfig(server.address(), rtc::SocketAddress(rtc::Ip("198.51.100.7"), 80), IPPROTO_TCP,
                                       c.credentials ? "u" : "", "p"));
    Owner owner;
    owner.Watch(&client);
    ASSERT_TRUE(rtc::WaitUntil([&] { return owner.connected == 1 || owner.closed_error >= 0; })) << c.what;
    ASSERT_TRUE(rtc::WaitUntil([&] { return server.received().size() >= c.expected_sent.size(); })) << c.what;
    EXPECT_EQ(server.received(), c.expected_sent) << c.what;
    if (c.error) {
      EXPECT_TRUE(log.Contains(c.error)) << c.what << ": " << log.text();
      EXPECT_EQ(owner.connected, 0) << c.what;
      EXPECT_TRUE(rtc::WaitUntil([&] { return server.peer_closed(); })) << c.what;
    } else {
      EXPECT_EQ(client.state(), SocksProxyClient::Ready) << c.what;
    }
  }
}

TEST(SocksAddressTest, ReadsEachAddressTypeAndRefusesShortOnes) {
  struct Case {
    std::string bytes;
    std::string expected;
    size_t end;
  } cases[] = {
      {B({0, 0, 0, 1, 198, 51, 100, 7, 0x1f, 0x90}), "198.51.100.7:8080", 10},
      {B({0, 0, 0, 1, 198, 51, 100, 7, 0x1f}), "", 0},
      {B({0, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), "[2001:db8::1]:53", 22},
      {B({0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}), "host:80", 11},
      {B({0, 0, 0, 3, 5, 'h', 'o', 's', 't', 0, 80}), "", 0},
      {B({0, 0, 0, 2, 1, 2, 3, 4, 0, 80}), "", 0},
      {B({0, 0, 0}), "", 0},
  };
  for (const Case& c : cases) {
    size_t end = 0;
    const rtc::SocketAddress address =
        readSocksAddress(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &end);
    EXPECT_EQ(address.IsNil() ? "" : address.ToString(), c.expected);
    EXPECT_EQ(end, c.end);
  }
}

TEST(SocksPacketTest, RefusesWhatDoesNotFit) {
  SocksPacket packet(SocksPacket::kGreetingCapacity);
  const std::string bytes(64, 'x');
  EXPECT_TRUE(packet.Append(bytes.data(), 60));
  EXPECT_FALSE(packet.Append(bytes.data(), 5));
  EXPECT_EQ(packet.size(), 60u);
  EXPECT_TRUE(packet.AppendPort(80));
  EXPECT_TRUE(packet.AppendByte(1));
  EXPECT_TRUE(packet.AppendByte(1));
  EXPECT_FALSE(packet.AppendByte(1));
  EXPECT_EQ(packet.Send(nullptr), -1);
  EXPECT_EQ(packet.size(), 0u);
}

}  // namespace
}  // namespace socks
