/*
 * Runs sockets made by the current thread's socket server against real loopback connections. A
 * test makes its sockets through the fixture, attaches a recorder to their signals, acts on them,
 * then uses WaitUntil to let the loop run until a counter moves. Recorders have to be attached
 * before the awaited event can be dispatched, because they count only what is signalled while they
 * are connected. Failures show up in two ways that the tests keep apart: at once as -1 with
 * GetError, or later as a close event with an error number.
 */
#include "rtc/physical_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/transport_test_util.h"

namespace rtc {
namespace {

// Records what a socket reports.
class Events : public sigslot::has_slots<> {
 public:
  // Connected for as long as the recorder lives: has_slots drops its connections when destroyed.
  // Declared after its socket, a recorder goes first at the end of a scope.
  explicit Events(Socket* socket) {
    socket->SignalReadEvent.connect(this, &Events::OnRead);
    socket->SignalWriteEvent.connect(this, &Events::OnWrite);
    socket->SignalConnectEvent.connect(this, &Events::OnConnect);
    socket->SignalCloseEvent.connect(this, &Events::OnClose);
  }
  void OnRead(Socket*) { ++reads; }
  void OnWrite(Socket*) { ++writes; }
  void OnConnect(Socket*) { ++connects; }
  void OnClose(Socket*, int error) {
    ++closes;
    close_error = error;
  }
  // close_error starts at -1 because an orderly close reports 0, which would otherwise look the
  // same as no close at all.
  int reads = 0, writes = 0, connects = 0, closes = 0, close_error = -1;
};

class PhysicalSocketTest : public ::testing::Test {
 protected:
  std::unique_ptr<Socket> Make(int type, int family = AF_INET) {
    return std::unique_ptr<Socket>(CurrentSocketServer()->CreateSocket(family, type));
  }

  // A connected pair of TCP sockets: (client, accepted).
  std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> TcpPair() {
    // TcpPair uses EXPECT, not ASSERT: a failing ASSERT does a plain return, which does not
    // compile in a function that returns a value.
    auto listener = Make(SOCK_STREAM);
    // Port 0 lets the system choose a free port; the client reads the chosen one back through
    // GetLocalAddress.
    EXPECT_EQ(0, listener->Bind(SocketAddress(Ip("127.0.0.1"), 0)));
    EXPECT_EQ(0, listener->Listen(4));
    Events listening(listener.get());
    auto client = Make(SOCK_STREAM);
    Events connecting(client.get());
    EXPECT_EQ(0, client->Connect(listener->GetLocalAddress()));
    // Both ends have to be ready. The client's connect event alone does not show that this loop
    // has seen the listener become readable, and Accept needs a waiting connection.
    EXPECT_TRUE(WaitUntil([&] { return connecting.connects == 1 && listening.reads > 0; }));
    EXPECT_EQ(Socket::CS_CONNECTED, client->GetState());
    std::unique_ptr<Socket> accepted(listener->Accept(nullptr));
    EXPECT_NE(nullptr, accepted);
    // The listener closes on return, and the accepted socket does not depend on it. The two local
    // recorders go as well, so a test's own recorder starts from zero without the connect event.
    return {std::move(client), std::move(accepted)};
  }

  // As a fixture member it is built before the test body and destroyed after the body's local
  // sockets, so those never outlive their thread.
  AutoThread main_thread_;
};

TEST_F(PhysicalSocketTest, UdpDatagramsBothWays) {
  auto a = Make(SOCK_DGRAM);
  auto b = Make(SOCK_DGRAM);
  ASSERT_EQ(0, a->Bind(SocketAddress(Ip("127.0.0.1"), 0)));
  ASSERT_EQ(0, b->Bind(SocketAddress(Ip("127.0.0.1"), 0)));
  Events b_events(b.get());
  ASSERT_EQ(5, a->SendTo("hello", 5, b->GetLocalAddress()));
  ASSERT_TRUE(WaitUntil([&] { return b_events.reads > 0; }));
  char buffer[16];
  SocketAddress from;
  ASSERT_EQ(5, b->RecvFrom(buffer, sizeof(buffer), &from, nullptr));
  EXPECT_EQ(a->GetLocalAddress(), from);
  // One datagram was sent, so the second read finds the queue empty and must fail at once instead
  // of blocking.
  EXPECT_EQ(-1, b->RecvFrom(buffer, sizeof(buffer), &from, nullptr));
  EXPECT_EQ(kSocketErrorWouldBlock, b->GetError());

  // A connected datagram socket sends without an address.
  ASSERT_EQ(0, b->Connect(a->GetLocalAddress()));
  // No waiting here: connecting a datagram socket only fixes its peer, without a handshake.
  EXPECT_EQ(Socket::CS_CONNECTED, b->GetState());
  Events a_events(a.get());
  ASSERT_EQ(3, b->Send("abc", 3));
  ASSERT_TRUE(WaitUntil([&] { return a_events.reads > 0; }));
  ASSERT_EQ(3, a->Recv(buffer, sizeof(buffer), nullptr));
  EXPECT_EQ("abc", std::string(buffer, 3));
}

// A batch read takes what waits in arrival order with each sender's
// address, cuts a datagram longer than its slot, and comes back short once
// the queue is empty; then it says would-block.
TEST_F(PhysicalSocketTest, UdpBatchReadTakesWhatWaits) {
  auto a = Make(SOCK_DGRAM);
  auto b = Make(SOCK_DGRAM);
  auto receiver = Make(SOCK_DGRAM);
  for (auto* s : {a.get(), b.get(), receiver.get()}) ASSERT_EQ(0, s->Bind(SocketAddress(Ip("127.0.0.1"), 0)));
  // Two senders with different lengths make order and origin visible: 3, 4, 40, 0 and 4 bytes. The
  // 40 exceed a 16-byte slot, and the empty one checks that zero length is not taken for the end.
  const std::vector<std::pair<Socket*, std::string>> sent = {
      {a.get(), "one"}, {b.get(), "two!"}, {a.get(), std::string(40, 'x')}, {b.get(), ""}, {a.get(), "five"}};
  for (const auto& [from, text] : sent) {
    // The batch reads below wait for no event, so they count on loopback having queued all five
    // datagrams once the last SendTo returns.
    ASSERT_EQ(static_cast<int>(text.size()), from->SendTo(text.data(), text.size(), receiver->GetLocalAddress()));
  }
  char storage[4][16];
  Socket::Datagram slots[4];
  for (int i = 0; i < 4; ++i) slots[i] = Socket::Datagram{storage[i], sizeof(storage[i]), 0, {}};

  // The slot count is the limit: five wait, three are taken, two stay queued.
  ASSERT_EQ(3, receiver->RecvFromBatch(slots, 3));
  EXPECT_EQ("one", std::string(slots[0].data, slots[0].size));
  EXPECT_EQ(a->GetLocalAddress(), slots[0].from);
  EXPECT_EQ("two!", std::string(slots[1].data, slots[1].size));
  EXPECT_EQ(b->GetLocalAddress(), slots[1].from);
  // 16 of the 40 bytes are kept. The other 24 are gone, not carried into the next slot, as the
  // next batch shows by starting with the empty datagram.
  EXPECT_EQ(std::string(16, 'x'), std::string(slots[2].data, slots[2].size));

  // Four slots are offered for the two datagrams left, so the result is 2. Slots are reused, and
  // the size of slot 0 must go from 3 to 0.
  ASSERT_EQ(2, receiver->RecvFromBatch(slots, 4));
  EXPECT_EQ(0u, slots[0].size);
  EXPECT_EQ(b->GetLocalAddress(), slots[0].from);
  EXPECT_EQ("five", std::string(slots[1].data, slots[1].size));

  EXPECT_EQ(-1, receiver->RecvFromBatch(slots, 4));
  EXPECT_EQ(kSocketErrorWouldBlock, receiver->GetError());
}

TEST_F(PhysicalSocketTest, TcpDataThenOrderlyCloseAfterTheData) {
  auto [client, server] = TcpPair();
  Events server_events(server.get());
  ASSERT_EQ(4, client->Send("data", 4));
  client->Close();
  // The data comes first; reading it and hitting the end brings the close.
  std::string got;
  // The predicate has to read each time it is tried: data and end of stream may arrive in separate
  // rounds, and the close is reported only after reading reaches the end.
  ASSERT_TRUE(WaitUntil([&] {
    char buffer[16];
    int n;
    while ((n = server->Recv(buffer, sizeof(buffer), nullptr)) > 0) got.append(buffer, n);
    return server_events.closes == 1;
  }));
  EXPECT_EQ("data", got);
  EXPECT_EQ(0, server_events.close_error);
  EXPECT_EQ(Socket::CS_CLOSED, server->GetState());
}

TEST_F(PhysicalSocketTest, ConnectsToAHostNameResolvedOffTheThread) {
  auto listener = Make(SOCK_STREAM);
  ASSERT_EQ(0, listener->Bind(SocketAddress(Ip("127.0.0.1"), 0)));
  ASSERT_EQ(0, listener->Listen(4));
  auto client = Make(SOCK_STREAM);
  Events events(client.get());
  ASSERT_EQ(0, client->Connect(SocketAddress("localhost", listener->GetLocalAddress().port())));
  // Connect returned 0 with the name still unresolved, so the state must be connecting, not
  // connected.
  EXPECT_EQ(Socket::CS_CONNECTING, client->GetState());
  // Either outcome ends the wait, so a failed connect shows in the next check instead of as a
  // timeout.
  ASSERT_TRUE(WaitUntil([&] { return events.connects + events.closes > 0; }));
  EXPECT_EQ(1, events.connects);
  EXPECT_EQ(Ip("127.0.0.1"), client->GetRemoteAddress().ipaddr());
}

// The close slot of a socket whose name could not be resolved closes the
// socket, as owners do, which lets go of the resolver: the resolver that
// reported must not be inside its own signal then.
class CloseOnClose : public sigslot::has_slots<> {
 public:
  explicit CloseOnClose(Socket* socket) { socket->SignalCloseEvent.connect(this, &CloseOnClose::OnClose); }
  void OnClose(Socket* socket, int error) {
    close_error = error;
    ++closes;
    socket->Close();
  }
  int close_error = -1;
  int closes = 0;
};

TEST_F(PhysicalSocketTest, UnresolvableHostNameEndsInACloseEvent) {
  // Without a reachable name server the look-up must still end soon.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  auto lost = Make(SOCK_STREAM);
  CloseOnClose events(lost.get());
  // The .invalid domain is reserved and never resolves. Connect still returns 0, since the look-up
  // fails only later.
  ASSERT_EQ(0, lost->Connect(SocketAddress("no-such-host.invalid", 80)));
  ASSERT_TRUE(WaitUntil([&] { return events.closes > 0; }));
  EXPECT_EQ(kSocketErrorHostUnreachable, events.close_error);
}

// The numbers callers compare with are the documented Windows ones.
TEST_F(PhysicalSocketTest, ErrorsCarryTheDocumentedNumbers) {
  // Would block: nothing to read.
  auto udp = Make(SOCK_DGRAM);
  // This socket stays open to the end of the test: its address is the target of the oversized send
  // and the one found in use at the bottom.
  udp->Bind(SocketAddress(Ip("127.0.0.1"), 0));
  char buffer[8];
  EXPECT_EQ(-1, udp->Recv(buffer, sizeof(buffer), nullptr));
  // Literal numbers are used on purpose: a comparison with the named constant alone would still
  // pass if the constant's value changed.
  EXPECT_EQ(10035, udp->GetError());

  // Message too long: a datagram over 64 KiB.
  std::vector<char> huge(70000);
  EXPECT_EQ(-1, udp->SendTo(huge.data(), huge.size(), udp->GetLocalAddress()));
  EXPECT_EQ(10040, udp->GetError());

  // Not connected: sending on a stream socket that never connected.
  auto stream = Make(SOCK_STREAM);
  EXPECT_EQ(-1, stream->Send("x", 1));
  EXPECT_EQ(rtc::kSocketErrorNotConnected, stream->GetError());
  EXPECT_EQ(10057, stream->GetError());

  // Refused: nobody listens; the failure arrives as a close event.
  auto port_holder = Make(SOCK_STREAM);
  // Binding and closing yields a port number that was free a moment ago and has no listener.
  port_holder->Bind(SocketAddress(Ip("127.0.0.1"), 0));
  const SocketAddress closed_port = port_holder->GetLocalAddress();
  port_holder->Close();
  auto refused = Make(SOCK_STREAM);
  Events events(refused.get());
  // The refusal is not known yet, so Connect itself succeeds and only the event carries the error.
  ASSERT_EQ(0, refused->Connect(closed_port));
  ASSERT_TRUE(WaitUntil([&] { return events.closes > 0; }));
  EXPECT_EQ(0, events.connects);
  EXPECT_EQ(10061, events.close_error);

  // Address in use.
  auto taken = Make(SOCK_DGRAM);
  EXPECT_EQ(-1, taken->Bind(udp->GetLocalAddress()));
  EXPECT_EQ(10048, taken->GetError());
}

TEST_F(PhysicalSocketTest, ReadEventsCanBeTurnedOff) {
  auto [client, server] = TcpPair();
  Events events(server.get());
  server->EnableReadEvents(false);
  ASSERT_EQ(2, client->Send("hi", 2));
  // Let the bytes arrive; no read event while reads are off.
  auto probe = Make(SOCK_DGRAM);
  probe->Bind(SocketAddress(Ip("127.0.0.1"), 0));
  Events probe_events(probe.get());
  // With reads off there is no event to wait for, so this datagram, sent after the bytes, marks
  // the time: once its own read event has come through the loop, one for the server would have had
  // its chance too.
  probe->SendTo("p", 1, probe->GetLocalAddress());
  ASSERT_TRUE(WaitUntil([&] { return probe_events.reads > 0; }));
  ProcessPending();
  EXPECT_EQ(0, events.reads);
  server->EnableReadEvents(true);
  // Bytes that came while reads were off must still be announced once they are on again, without
  // new data arriving.
  ASSERT_TRUE(WaitUntil([&] { return events.reads > 0; }));
  char buffer[4];
  EXPECT_EQ(2, server->Recv(buffer, sizeof(buffer), nullptr));
}

TEST_F(PhysicalSocketTest, WriteEventAfterWouldBlock) {
  auto [client, server] = TcpPair();
  Events events(client.get());
  // A small send buffer makes the loop below fill it after few calls.
  client->SetOption(Socket::OPT_SNDBUF, 4096);
  std::vector<char> block(65536, 'x');
  // Send may take part of a block, so the loop ends only when nothing more is accepted.
  while (client->Send(block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(kSocketErrorWouldBlock, client->GetError());
  EXPECT_EQ(0, events.writes);
  std::vector<char> sink(1 << 20);
  ASSERT_TRUE(WaitUntil([&] {
    // Draining the peer is what makes room for the client again. It is repeated in the predicate
    // because the queued data may take several rounds to cross.
    while (server->Recv(sink.data(), sink.size(), nullptr) > 0) {
    }
    return events.writes > 0;
  }));
}

TEST_F(PhysicalSocketTest, OptionsRoundTrip) {
  auto udp = Make(SOCK_DGRAM);
  // Don't-fragment is set to 1 and then 0 on the same socket, so the second case shows that it can
  // be switched off again.
  const struct {
    Socket::Option option;
    int value;
  } cases[] = {
      {Socket::OPT_RCVBUF, 1048576}, {Socket::OPT_SNDBUF, 1048576}, {Socket::OPT_DONTFRAGMENT, 1},
      {Socket::OPT_DONTFRAGMENT, 0}, {Socket::OPT_REUSEADDR, 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, udp->SetOption(c.option, c.value)) << c.option;
    int value = -1;
    // Linux keeps double the buffer size it is asked for, so the equal value expected here takes
    // more than handing on the kernel's number.
    ASSERT_EQ(0, udp->GetOption(c.option, &value)) << c.option;
    EXPECT_EQ(c.value, value) << c.option;
  }
  auto tcp = Make(SOCK_STREAM);
  ASSERT_EQ(0, tcp->SetOption(Socket::OPT_NODELAY, 1));
  int value = 0;
  ASSERT_EQ(0, tcp->GetOption(Socket::OPT_NODELAY, &value));
  EXPECT_EQ(1, value);
  // IPv6 sockets have a don't-fragment option of their own at the system level, hence the separate
  // check.
  auto v6 = Make(SOCK_DGRAM, AF_INET6);
  ASSERT_EQ(0, v6->SetOption(Socket::OPT_DONTFRAGMENT, 1));
  ASSERT_EQ(0, v6->GetOption(Socket::OPT_DONTFRAGMENT, &value));
  EXPECT_EQ(1, value);
}

TEST_F(PhysicalSocketTest, WrappedDescriptorStartsConnected) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // The wrapper is left in charge of fds[1]; the test itself closes only fds[0].
  std::unique_ptr<Socket> wrapped(CurrentSocketServer()->WrapSocket(fds[1]));
  ASSERT_NE(nullptr, wrapped);
  EXPECT_EQ(Socket::CS_CONNECTED, wrapped->GetState());
  EXPECT_EQ(fds[1], wrapped->GetDescriptor());
  Events events(wrapped.get());
  ASSERT_EQ(3, write(fds[0], "abc", 3));
  ASSERT_TRUE(WaitUntil([&] { return events.reads > 0; }));
  char buffer[8];
  EXPECT_EQ(3, wrapped->Recv(buffer, sizeof(buffer), nullptr));
  EXPECT_EQ(2, wrapped->Send("ok", 2));
  // fds[0] is a plain blocking descriptor, so this read waits for the two bytes.
  EXPECT_EQ(2, read(fds[0], buffer, sizeof(buffer)));
  close(fds[0]);
  ASSERT_TRUE(WaitUntil([&] {
    // The end of the stream is found by reading, so each try reads.
    wrapped->Recv(buffer, sizeof(buffer), nullptr);
    return events.closes > 0;
  }));
  EXPECT_EQ(nullptr, CurrentSocketServer()->WrapSocket(-1));
}

}  // namespace
}  // namespace rtc
