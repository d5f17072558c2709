/*
 * Runs real connections over loopback sockets and checks their state, their signals and their
 * destruction. A test makes a port through the fixture, creates a connection to another port's
 * candidate or to a CheckResponder's, attaches an Observer, sends checks with Ping and compares
 * what the getters and counters then say. Socket work happens only while the test's own thread
 * processes its messages, so a test calls WaitUntil for something that must happen and
 * ProcessPending before asserting that something did not. Timing tests put a fake clock in place
 * before they create ports, then advance it and process pending work, in that order.
 */
#include "rtc/connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rtc/basic_packet_socket_factory.h"
#include "rtc/connectivity_checks.h"
#include "rtc/fake_clock.h"
#include "rtc/port_allocator.h"
#include "rtc/tcp_port.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "rtc/transport_test_util.h"
#include "rtc/udp_port.h"

namespace cricket {
namespace {

using rtc::WaitUntil;

// The three flags change independently, so one does not imply another: a connection can stay
// writable after its receiving time-out has passed, and a TCP connection stays writable while it
// reconnects.
bool Usable(const Connection* c) { return c->writable() && c->receiving() && c->connected(); }

// What one connection reports.
class Observer : public sigslot::has_slots<> {
 public:
  // Only signals emitted after this point are counted, so a test attaches the observer before the
  // step it wants to measure. The has_slots base drops the connections when the observer goes, so
  // either side may be destroyed first.
  explicit Observer(Connection* connection) {
    connection->SignalReadPacket.connect(this, &Observer::OnPacket);
    connection->SignalStateChange.connect(this, &Observer::OnStateChange);
    connection->SignalStunPingTimedOut.connect(this, &Observer::OnTimedOut);
    connection->SignalStunPingResponseReceived.connect(this, &Observer::OnResponse);
    connection->SignalDestroyed.connect(this, &Observer::OnDestroyed);
  }
  // Copies the bytes, so the packets can be compared long after the callback has returned.
  void OnPacket(Connection*, const char* data, size_t size, int64_t) { packets.emplace_back(data, size); }
  void OnStateChange(Connection* c) {
    ++state_changes;
    // Counts changes from connected to not connected, not reports of being down. A report that
    // arrives while a TCP connection is still being set up leaves the count at 0.
    if (was_connected_ && !c->connected()) ++disconnects;
    was_connected_ = c->connected();
  }
  void OnTimedOut(Connection*) { ++timed_out; }
  void OnResponse(Connection*) { ++responses; }
  void OnDestroyed(Connection*) { ++destroyed; }

  std::vector<std::string> packets;
  int state_changes = 0, timed_out = 0, responses = 0, destroyed = 0, disconnects = 0;

 private:
  // Starts false whatever the connection's state is. For a connection that was already up when the
  // observer was attached, a drop counts only after some earlier state change has reported it as
  // connected.
  bool was_connected_ = false;
};

// Ports are locals of the tests, so they are destroyed before the factory and the network, to
// which they are given plain pointers.
class ConnectionTest : public ::testing::Test {
 protected:
  // Needs the thread member to be constructed already, because the socket server is looked up for
  // the current thread. Declaring main_thread_ first ensures that and also makes it the last to be
  // destroyed.
  ConnectionTest() : factory_(rtc::CurrentSocketServer()), network_(rtc::LoopbackNetwork()) {}

  std::unique_ptr<UDPPort> MakeUdpPort(const std::string& ufrag, const std::string& password) {
    auto port = UDPPort::Create(rtc::Thread::Current(), &factory_, network_.get(), 0, 0, ufrag, password);
    // Gathers the local candidate. Tests read Candidates()[0] straight after this returns, without
    // waiting.
    port->PrepareAddress();
    return port;
  }

  std::unique_ptr<TCPPort> MakeTcpPort() {
    auto port = TCPPort::Create(rtc::Thread::Current(), &factory_, network_.get(), 0, 0, "cufrag", "cpassword");
    port->PrepareAddress();
    return port;
  }

  static int64_t Now() { return rtc::TimeMillis(); }

  rtc::AutoThread main_thread_;
  rtc::BasicPacketSocketFactory factory_;
  std::unique_ptr<rtc::Network> network_;
};

// Both connections exist before either check is sent, so each side already knows the other's
// address and credentials when a check arrives.
TEST_F(ConnectionTest, TwoUdpEndpointsBecomeUsableAndExchangeData) {
  auto a = MakeUdpPort("aufrag", "apassword");
  auto b = MakeUdpPort("bufrag", "bpassword");
  ASSERT_EQ(1u, a->Candidates().size());
  Connection* ab = a->CreateConnection(b->Candidates()[0], ORIGIN_THIS_PORT);
  Connection* ba = b->CreateConnection(a->Candidates()[0], ORIGIN_THIS_PORT);
  ASSERT_NE(nullptr, ab);
  ASSERT_NE(nullptr, ba);
  EXPECT_EQ(ab, a->GetConnection(b->Candidates()[0].address()));
  EXPECT_EQ(Connection::STATE_WRITE_INIT, ab->write_state());
  Observer at_a(ab), at_b(ba);

  ab->Ping(Now());
  ba->Ping(Now());
  ASSERT_TRUE(WaitUntil([&] { return Usable(ab) && Usable(ba); }));
  // No further wait is needed: ba can be usable only if a answered its check, so ab has already
  // recorded a received check.
  EXPECT_GT(ab->last_ping_received(), 0);
  EXPECT_GT(ab->last_ping_response_received(), 0);

  rtc::PacketOptions options;
  ASSERT_EQ(5, ab->Send("ab-01", 5, options));
  ASSERT_EQ(5, ba->Send("ba-01", 5, options));
  ASSERT_TRUE(WaitUntil([&] { return at_a.packets.size() == 1 && at_b.packets.size() == 1; }));
  EXPECT_EQ("ba-01", at_a.packets[0]);
  EXPECT_EQ("ab-01", at_b.packets[0]);
  EXPECT_GT(ab->last_send_data(), 0);
  EXPECT_GT(ba->last_data_received(), 0);
  EXPECT_EQ(a->GetNetworkSocket(), a->socket()->GetDescriptor());
}

TEST_F(ConnectionTest, TcpEndpointBecomesUsableAndExchangesData) {
  auto port = MakeTcpPort();
  ASSERT_EQ(1u, port->Candidates().size());
  EXPECT_EQ(TCPTYPE_ACTIVE_STR, port->Candidates()[0].tcptype());
  EXPECT_EQ(kActiveTcpCandidatePort, port->Candidates()[0].address().port());
  CheckResponder server(PROTO_TCP, "sufrag", "spassword");
  server.set_echo(true);
  Connection* c = port->CreateConnection(server.candidate(), ORIGIN_THIS_PORT);
  ASSERT_NE(nullptr, c);
  Observer observer(c);
  // A TCP connect completes later, and Ping sends nothing while the connection is down. That is
  // why the test waits for connected() before its first check.
  EXPECT_FALSE(c->connected());
  ASSERT_TRUE(WaitUntil([&] { return c->connected(); }));
  EXPECT_GE(c->GetNetworkSocket(), 0);

  c->Ping(Now());
  ASSERT_TRUE(WaitUntil([&] { return Usable(c); }));
  EXPECT_EQ(1, server.checks_answered());

  rtc::PacketOptions options;
  ASSERT_EQ(2, c->Send("up", 2, options));
  server.SendToPeers("down");
  // Two packets are due: the echo of "up" and the server's own "down". Their order is not fixed,
  // so they are compared as a set.
  ASSERT_TRUE(WaitUntil([&] { return observer.packets.size() == 2; }));
  EXPECT_EQ(std::vector<std::string>{"up"}, server.received());
  EXPECT_EQ((std::set<std::string>{"up", "down"}), std::set<std::string>(observer.packets.begin(), observer.packets.end()));
}

TEST_F(ConnectionTest, WrongPasswordIsRejected) {
  auto a = MakeUdpPort("aufrag", "apassword");
  auto b = MakeUdpPort("bufrag", "bpassword");
  // Only b's copy of the candidate is altered. b signs its checks with the password it believes a
  // has, while a's own checks still use b's real password, so one direction works and the other
  // must fail.
  Candidate a_seen_by_b = a->Candidates()[0];
  a_seen_by_b.set_password("not-apassword");
  Connection* ab = a->CreateConnection(b->Candidates()[0], ORIGIN_THIS_PORT);
  Connection* ba = b->CreateConnection(a_seen_by_b, ORIGIN_THIS_PORT);
  Observer at_b(ba);

  // b's checks carry the wrong key: a refuses them and does not count them.
  ba->Ping(Now());
  ab->Ping(Now());
  ASSERT_TRUE(WaitUntil([&] { return ab->writable(); }));  // a's checks are fine
  rtc::ProcessPending();
  // Zero means never: a refused check must not count as a sign of life from the remote side.
  // Pending work is run first, so the zero is not merely a check that has yet to be processed.
  EXPECT_EQ(0, ab->last_ping_received());
  EXPECT_FALSE(ba->writable());
  EXPECT_EQ(0, at_b.responses);

  // A far end with another password answers 401 and stays unknown to us.
  CheckResponder server(PROTO_UDP, "sufrag", "spassword");
  Candidate wrong = server.candidate();
  wrong.set_password("guess");
  Connection* c = a->CreateConnection(wrong, ORIGIN_THIS_PORT);
  c->Ping(Now());
  // The counter shows that the server has refused, not that its answer has arrived. Processing
  // pending work gives that answer the chance to do wrong before the state is checked.
  ASSERT_TRUE(WaitUntil([&] { return server.checks_refused() == 1; }));
  rtc::ProcessPending();
  EXPECT_EQ(Connection::STATE_WRITE_INIT, c->write_state());
  EXPECT_FALSE(c->receiving());
}

TEST_F(ConnectionTest, CheckTimesOutWhenThePeerGoesSilentAndRecovers) {
  // Declared first so that the port and the connection take their times from it from the start,
  // and so that it outlives them.
  rtc::ScopedFakeClock clock;
  auto port = MakeUdpPort("cufrag", "cpassword");
  CheckResponder server(PROTO_UDP, "sufrag", "spassword");
  Connection* c = port->CreateConnection(server.candidate(), ORIGIN_THIS_PORT);
  // Chosen to lie between the two write time-outs: receiving has to survive the 5 s check time-out
  // and be gone at 15 s.
  c->set_receiving_timeout(10000);
  Observer observer(c);
  c->Ping(Now());
  ASSERT_TRUE(WaitUntil([&] { return Usable(c); }));

  server.set_silent(true);
  c->Ping(Now());
  // Retransmitted at 500, 1500 and 3500 ms; still writable until 5000 ms.
  for (int64_t step : {500, 1000, 2000, kCheckTimeoutMs - 3500 - 1}) {
    clock.AdvanceTime(step);
    rtc::ProcessPending();
  }
  // The first send plus three retransmissions.
  EXPECT_EQ(4, server.ignored());
  EXPECT_TRUE(c->writable());
  EXPECT_EQ(0, observer.timed_out);
  clock.AdvanceTime(1);
  rtc::ProcessPending();
  EXPECT_EQ(1, observer.timed_out);
  EXPECT_EQ(Connection::STATE_WRITE_UNRELIABLE, c->write_state());
  EXPECT_TRUE(c->receiving());

  // Brings the time since the unanswered check to exactly kWriteTimeoutMs, as kCheckTimeoutMs of
  // it has already passed.
  clock.AdvanceTime(kWriteTimeoutMs - kCheckTimeoutMs);
  rtc::ProcessPending();
  EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, c->write_state());
  EXPECT_FALSE(c->receiving());  // 15 s without anything > the 10 s time-out
  EXPECT_EQ(4, server.ignored());  // nothing was sent on its own

  server.set_silent(false);
  // One answer is enough to go from timed out straight back to writable. The responses counted are
  // the first check's and this one's; the silent check added none.
  c->Ping(Now());
  ASSERT_TRUE(WaitUntil([&] { return Usable(c); }));
  EXPECT_EQ(Connection::STATE_WRITABLE, c->write_state());
  EXPECT_EQ(2, observer.responses);
}

// A retransmission keeps its check's transaction, so which send an answer
// is to cannot be told: on a path slower than the first retransmission it
// once read the time since the last send.
TEST_F(ConnectionTest, RoundTripOfRetransmittedChecks) {
  rtc::ScopedFakeClock clock;
  auto port = MakeUdpPort("cufrag", "cpassword");
  CheckResponder server(PROTO_UDP, "sufrag", "spassword");
  Connection* c = port->CreateConnection(server.candidate(), ORIGIN_THIS_PORT);
  // Waits |ms| on the fake clock in steps, letting the sockets work.
  auto run = [&](int ms) {
    // Whole steps of 10 ms only, so |ms| should be a multiple of 10. Small steps let a delayed
    // answer arrive at its due time; one jump of 600 ms would blur the round trips measured below.
    for (int i = 0; i < ms / 10; ++i) {
      clock.AdvanceTime(10);
      rtc::ProcessPending();
    }
  };

  // A 600 ms path: the check goes again at 500 ms and the first send's
  // answer comes at 600. Only a bound, from the first send.
  server.set_answer_delay_ms(600);
  c->Ping(Now());
  rtc::ProcessPending();
  run(600);
  ASSERT_TRUE(c->writable());
  // The check left at 0 and again at 500, so counting from the last send would give 100 ms, far
  // below the real path.
  EXPECT_EQ(600, c->rtt());
  // The retransmission's answer, at 1100 ms, finds no check left.
  run(600);
  EXPECT_EQ(600, c->rtt());

  // A check answered at its only send replaces the bound...
  server.set_answer_delay_ms(40);
  c->Ping(Now());
  rtc::ProcessPending();
  run(50);
  // Exactly 40: the 600 was only a bound, so it is dropped and not averaged in.
  EXPECT_EQ(40, c->rtt());
  // An owner that heard the path without a round trip to tell leaves it
  // (it once pulled the figure a quarter of the way to 0).
  c->ReceivedPingResponse(0);
  EXPECT_EQ(40, c->rtt());
  // ...and a later retransmitted one's bound (its first send was lost)
  // leaves the measurement as it is.
  server.set_silent(true);
  c->Ping(Now());
  rtc::ProcessPending();
  run(400);
  server.set_silent(false);
  // The first send was ignored. The retransmission at 500 ms is answered 40 ms later, which from
  // the first send makes a bound of 540, and that must not disturb the measured 40.
  run(200);
  EXPECT_EQ(40, c->rtt());
}

TEST_F(ConnectionTest, OwnerSetStatesAndSynthesisedAnswers) {
  rtc::ScopedFakeClock clock;
  auto port = MakeUdpPort("cufrag", "cpassword");
  CheckResponder server(PROTO_UDP, "sufrag", "spassword");
  server.set_silent(true);
  Connection* c = port->CreateConnection(server.candidate(), ORIGIN_THIS_PORT);
  Observer observer(c);
  c->Ping(Now());
  // An answer learnt another way counts for every check so far.
  c->ReceivedPingResponse(30);
  EXPECT_TRUE(Usable(c));
  EXPECT_EQ(30, c->rtt());
  clock.AdvanceTime(kWriteTimeoutMs);
  rtc::ProcessPending();
  // The call settled the earlier check, so nothing is left to time out. Writability is lost
  // through unanswered checks and not through silence alone, whereas receiving needs fresh
  // packets.
  EXPECT_EQ(0, observer.timed_out);
  EXPECT_TRUE(c->writable());
  EXPECT_FALSE(c->receiving());  // the default 2500 ms passed

  // The owner's verdict stands until new evidence, and restarts the clock.
  c->set_write_state(Connection::STATE_WRITE_INIT);
  c->Ping(Now());
  // The 5 s check time-out passes on the way without changing the state, since only a writable
  // connection becomes unreliable. From the initial state the next step is the write time-out, at
  // 15 s exactly.
  clock.AdvanceTime(kWriteTimeoutMs - 1);
  rtc::ProcessPending();
  EXPECT_EQ(Connection::STATE_WRITE_INIT, c->write_state());
  clock.AdvanceTime(1);
  rtc::ProcessPending();
  EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, c->write_state());
}

TEST_F(ConnectionTest, ParallelTcpConnectionsToOneCandidate) {
  auto port = MakeTcpPort();
  CheckResponder server(PROTO_TCP, "sufrag", "spassword");
  const Candidate remote = server.candidate();
  Connection* mapped = port->CreateConnection(remote, ORIGIN_THIS_PORT);
  Connection* second = port->CreateParallelConnection(remote);
  Connection* third = port->CreateParallelConnection(remote);
  ASSERT_TRUE(mapped && second && third);
  // The map holds one connection per remote address, so parallel ones are left out of it and show
  // only in num_connections().
  EXPECT_EQ(1u, port->connections().size());
  EXPECT_EQ(mapped, port->GetConnection(remote.address()));
  EXPECT_EQ(3u, port->num_connections());

  const std::vector<Connection*> all = {mapped, second, third};
  ASSERT_TRUE(WaitUntil([&] { return server.num_tcp_connections() == 3; }));
  for (Connection* c : all) c->Ping(Now());
  ASSERT_TRUE(WaitUntil([&] { return Usable(mapped) && Usable(second) && Usable(third); }));
  std::set<int> descriptors;
  for (Connection* c : all) descriptors.insert(c->GetNetworkSocket());
  EXPECT_EQ(3u, descriptors.size());
  // One candidate, three sockets: each connection goes by its socket's port.
  std::set<uint16_t> ports;
  for (Connection* c : all) {
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    // Asks the operating system which port the socket is bound to, so local_port() is compared
    // with an independent source. The candidates' own ports are equal and could not tell the three
    // apart.
    ASSERT_EQ(0, getsockname(c->GetNetworkSocket(), reinterpret_cast<sockaddr*>(&bound), &length));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port), c->local_port());
    EXPECT_EQ(mapped->local_candidate().address().port(), c->local_candidate().address().port());
    ports.insert(c->local_port());
  }
  EXPECT_EQ(3u, ports.size());
  rtc::PacketOptions options;
  // The temporary string lives until the end of the full expression, so its data stays valid for
  // the whole Send call.
  for (size_t i = 0; i < all.size(); ++i) all[i]->Send(std::to_string(i).data(), 1, options);
  ASSERT_TRUE(WaitUntil([&] { return server.received().size() == 3; }));

  // Ending the mapped one leaves the parallel ones as they are.
  Observer watch(mapped);
  port->DestroyConnection(mapped);
  // SignalDestroyed is emitted inside DestroyConnection, so the count is right without processing
  // messages. |mapped| must not be used after this.
  EXPECT_EQ(1, watch.destroyed);
  EXPECT_TRUE(port->connections().empty());
  EXPECT_EQ(2u, port->num_connections());
  EXPECT_TRUE(Usable(second));
  // Refused: an "active" remote candidate never accepts connections.
  Candidate active = remote;
  active.set_tcptype(TCPTYPE_ACTIVE_STR);
  EXPECT_EQ(nullptr, port->CreateParallelConnection(active));
}

TEST_F(ConnectionTest, TcpReconnectsAfterACloseAndGivesUpWhenItCannot) {
  rtc::ScopedFakeClock clock;
  auto port = MakeTcpPort();
  CheckResponder server(PROTO_TCP, "sufrag", "spassword");
  Connection* c = port->CreateConnection(server.candidate(), ORIGIN_THIS_PORT);
  Observer observer(c);
  ASSERT_TRUE(WaitUntil([&] { return c->connected(); }));
  c->Ping(Now());
  ASSERT_TRUE(WaitUntil([&] { return Usable(c); }));

  server.CloseTcpConnections();
  // connected() alone would be true before the close is noticed as well as after the reconnect.
  // Requiring a counted disconnect proves that the drop really happened in between.
  ASSERT_TRUE(WaitUntil([&] { return observer.disconnects == 1 && c->connected(); }));
  EXPECT_TRUE(c->writable());  // kept while it reconnected
  ASSERT_TRUE(WaitUntil([&] { return server.num_tcp_connections() == 2; }));
  EXPECT_GE(c->GetNetworkSocket(), 0);

  // Listening stops before the connections close; the other way round, a reconnect could still get
  // through.
  server.StopListening();
  server.CloseTcpConnections();
  ASSERT_TRUE(WaitUntil([&] { return observer.disconnects == 2; }));
  rtc::ProcessPending();
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(0, observer.destroyed);
  // Until this time has passed the connection is down but still exists. Afterwards it has been
  // destroyed, so the test goes on with the observer and the port only.
  clock.AdvanceTime(kTcpReconnectTimeoutMs);
  rtc::ProcessPending();
  EXPECT_EQ(1, observer.destroyed);
  EXPECT_EQ(0u, port->num_connections());
}

// Nothing may run on a freed port or connection: the port goes while its
// connections have timers, retransmissions and destruction messages queued
// (run under ASan).
TEST_F(ConnectionTest, PortDestroyedWithWorkStillQueued) {
  rtc::ScopedFakeClock clock;
  CheckResponder udp_server(PROTO_UDP, "sufrag", "spassword");
  CheckResponder tcp_server(PROTO_TCP, "sufrag", "spassword");
  udp_server.set_silent(true);
  auto udp = MakeUdpPort("cufrag", "cpassword");
  auto tcp = MakeTcpPort();
  Connection* u1 = udp->CreateConnection(udp_server.candidate(), ORIGIN_THIS_PORT);
  Connection* t1 = tcp->CreateConnection(tcp_server.candidate(), ORIGIN_THIS_PORT);
  Connection* t2 = tcp->CreateParallelConnection(tcp_server.candidate());
  Observer watch_u1(u1), watch_t1(t1);
  ASSERT_TRUE(WaitUntil([&] { return t1->connected() && t2->connected(); }));
  tcp_server.StopListening();
  tcp_server.CloseTcpConnections();  // reconnects that fail, and their time-outs
  ASSERT_TRUE(WaitUntil([&] { return watch_t1.disconnects == 1; }));
  u1->Ping(Now());  // retransmissions and a check time-out
  // Nothing processes messages between here and the resets, so the destruction is still queued
  // when the port goes.
  t2->Destroy();    // a posted destruction

  udp.reset();
  tcp.reset();
  // Exactly one each, emitted while the port is being destroyed, though time-outs that could also
  // end these connections are still queued.
  EXPECT_EQ(1, watch_u1.destroyed);
  EXPECT_EQ(1, watch_t1.destroyed);
  // Goes well past the 5 s and 15 s check time-outs so that leftover timers fall due after their
  // objects are gone. There is nothing to assert; a memory error is the failure.
  clock.AdvanceTime(60000);
  rtc::ProcessPending();
}

// A connection may be destroyed by whoever hears it, inside its callback.
TEST_F(ConnectionTest, DestroyedInsideItsOwnCallback) {
  auto port = MakeUdpPort("cufrag", "cpassword");
  CheckResponder server(PROTO_UDP, "sufrag", "spassword");
  server.set_echo(true);
  Connection* c = port->CreateConnection(server.candidate(), ORIGIN_THIS_PORT);
  struct Destroyer : sigslot::has_slots<> {
    Port* port;
    int calls = 0;
    void OnPacket(Connection* connection, const char*, size_t, int64_t) {
      ++calls;
      // Destroys the connection while its own signal is still being emitted, so the code that
      // called this must not touch the connection carelessly afterwards.
      port->DestroyConnection(connection);
    }
  } destroyer;
  destroyer.port = port.get();
  c->SignalReadPacket.connect(&destroyer, &Destroyer::OnPacket);
  rtc::PacketOptions options;
  // Two packets, so that the second echo comes back for a connection that is already gone; the
  // call count must stay at 1. No check is needed first, as data can be sent before the path is
  // writable.
  c->Send("a", 1, options);
  c->Send("b", 1, options);
  ASSERT_TRUE(WaitUntil([&] { return destroyer.calls == 1 && port->num_connections() == 0; }));
  rtc::ProcessPending();
  EXPECT_EQ(1, destroyer.calls);
}

TEST_F(ConnectionTest, DestroyedNotificationsRunOnceAndCanBeDropped) {
  auto port = MakeUdpPort("cufrag", "cpassword");
  std::vector<std::string> calls;
  int key_b = 0;
  // The first callback removes the second while the notifications are running. The removed one
  // must be skipped, and the third must still be reached.
  port->SubscribePortDestroyed([&](Port*) {
    calls.push_back("a");
    port->UnsubscribePortDestroyed(&key_b);
  });
  // Only the address of key_b matters, as the tag by which the subscription is removed.
  port->SubscribePortDestroyed([&](Port*) { calls.push_back("b"); }, &key_b);
  port->SubscribePortDestroyed([&](Port*) { calls.push_back("c"); });
  port->Destroy();
  // The second call must notify nobody, otherwise "a" and "c" would appear twice.
  port->Destroy();
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), calls);
  port->ClearPortDestroyedSubscriptions();
  // The object lives on after Destroy; it is freed by its owner.
  EXPECT_EQ(PROTO_UDP, port->GetProtocol());
}

TEST_F(ConnectionTest, AddressCompatibility) {
  auto port = MakeUdpPort("cufrag", "cpassword");
  Candidate remote;
  remote.set_protocol("udp");
  const struct {
    const char* address;
    bool compatible;
  } cases[] = {{"127.0.0.1", true}, {"198.51.100.1", true}, {"::1", false}, {"fe80::1", false}};
  for (const auto& c : cases) {
    remote.set_address(rtc::SocketAddress(rtc::Ip(c.address), 9000));
    EXPECT_EQ(c.compatible, port->IsCompatibleAddress(remote.address())) << c.address;
    EXPECT_EQ(c.compatible, port->CreateConnection(remote, ORIGIN_THIS_PORT) != nullptr) << c.address;
  }
  remote.set_protocol("tcp");
  remote.set_address(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 9000));
  // The same address was accepted above with "udp", so it is the protocol alone that makes the
  // port refuse.
  EXPECT_EQ(nullptr, port->CreateConnection(remote, ORIGIN_THIS_PORT));
}

class TestSession : public PortAllocatorSession {
 public:
  using PortAllocatorSession::PortAllocatorSession;
  void StartGettingPorts() override { running = true; }
  void StopGettingPorts() override { running = false; }
  bool IsGettingPorts() override { return running; }
  void ClearGettingPorts() override {}
  bool running = false;
};

class TestAllocator : public PortAllocator {
 protected:
  PortAllocatorSession* CreateSessionInternal(const std::string& content_name, int component,
                                              const std::string& ufrag, const std::string& pwd) override {
    // Passes 0 as the flags, so the 0x40 that the test reads from the session must have been put
    // there by the base class.
    return new TestSession(content_name, component, ufrag, pwd, 0);
  }
};

TEST(PortAllocatorTest, SessionsCarryTheAllocatorsFlagsAndCredentials) {
  TestAllocator allocator;
  allocator.Initialize();
  allocator.set_flags(0x40);
  // Equal bounds are accepted; a minimum above the maximum is refused.
  EXPECT_TRUE(allocator.SetPortRange(0, 0));
  EXPECT_FALSE(allocator.SetPortRange(5000, 4000));
  auto session = allocator.CreateSession("kelvaron", 0, "user", "12345678");
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(0x40u, session->flags());
  EXPECT_EQ("kelvaron", session->content_name());
  EXPECT_EQ("user", session->ice_ufrag());
  EXPECT_EQ("12345678", session->ice_pwd());
  EXPECT_TRUE(session->ReadyPorts().empty());
  // The session was never started, so having no ports must not be taken for having finished.
  EXPECT_FALSE(session->CandidatesAllocationDone());
}

}  // namespace
}  // namespace cricket
