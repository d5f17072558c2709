/*
 * Runs a bonded link over scripted transport connections and checks how it spreads packets, reacts
 * to socket errors and changes its number of sockets. The fixture's constructor makes the first
 * connection ready with a DTLS handshake against an in-process server; AddSecond does the same for
 * a parallel one. A test then scripts errors, sends, and reads counters, signals and the log.
 * Sends in plain count as tunnel packets, while DTLS records go to the server. Time comes from a
 * fake clock, so the limits in milliseconds are met exactly.
 */
#include "webrtc/connection/cricketconnectionwrapper.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "base/packetpoolmanager.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/socket_errors.h"
#include "tests/peers/dtlspskserver.h"
#include "webrtc/connection/connectiontestutil.h"

namespace kelvaron {
namespace {

constexpr int kDataFlag = 0x2;

// A transport connection whose sends give what the test scripts: a byte
// count, or an error. A DTLS server behind it answers the session's
// handshake, so that the connection can become ready.
class ScriptedConnection : public cricket::Connection {
 public:
  ScriptedConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote)
      : cricket::Connection(std::move(port), 0, remote) {
    testpeers::DtlsPskServer::Options options;
    options.key = kTestKey;
    // The server answers from within Send, so feeding the reply straight back would re-enter the
    // session while it is still writing. The bytes are copied and posted instead, and the safety
    // flag drops the task if the connection is gone by then.
    server_ = std::make_unique<testpeers::DtlsPskServer>(options, [this](const uint8_t* data, size_t length) {
      std::string datagram(reinterpret_cast<const char*>(data), length);
      rtc::Thread::Current()->PostTask(
          webrtc::SafeTask(safety_.flag(), [this, datagram] { OnReadPacket(datagram.data(), datagram.size(), -1); }));
    });
  }

  // Takes one scripted error per call, for handshake datagrams as well as packets, so errors are
  // best scripted after the handshake. With two entries, two calls return -1 and the third
  // succeeds.
  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override {
    const int error = errors.empty() ? 0 : errors.front();
    if (!errors.empty()) errors.pop_front();
    if (error != 0) {
      // A later success does not reset this, so GetError keeps giving the last failure.
      error_ = error;
      return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The shape of a DTLS record: a 13-byte header with a content type of 20 to 63 and a version
    // starting with 0xFE. Encrypted packets match as well and so do not raise sends; tests that
    // count packets must send in plain.
    if (size >= 13 && bytes[0] >= 20 && bytes[0] <= 63 && bytes[1] == 0xFE) {
      server_->OnDatagram(bytes, size);
    } else {
      ++sends;
    }
    RecordDataSent(rtc::TimeMillis());
    return static_cast<int>(size);
  }
  int GetError() override { return error_; }
  // With own_port at 0 the connection falls back to the candidate's port, which all connections to
  // this transport share.
  uint16_t local_port() const override { return own_port ? own_port : cricket::Connection::local_port(); }

  std::deque<int> errors;  // one per send; 0 or none: success
  int sends = 0;           // tunnel packets written
  uint16_t own_port = 0;   // the port of a socket of its own, as TCP has

 private:
  int error_ = 0;
  std::unique_ptr<testpeers::DtlsPskServer> server_;
  // Declared last and so destroyed first: the posted replies are cancelled before the server and
  // the rest of the connection go.
  webrtc::ScopedTaskSafety safety_;
};

// The transport port of the scripted connections; it makes parallel ones
// on request.
class ScriptedPort : public cricket::Port {
 public:
  ScriptedPort(const rtc::Network* network)
      : cricket::Port(rtc::Thread::Current(), cricket::LOCAL_PORT_TYPE, nullptr, network, 0, 0, "user",
                      kTestIcePassword) {}

  bool SupportsProtocol(const std::string&) const override { return true; }
  void PrepareAddress() override {}
  cricket::Connection* CreateConnection(const cricket::Candidate& remote, cricket::CandidateOrigin) override {
    return Make(remote);
  }
  cricket::Connection* CreateParallelConnection(const cricket::Candidate& remote) override { return Make(remote); }
  int SetOption(rtc::Socket::Option, int) override { return 0; }
  int GetOption(rtc::Socket::Option, int*) override { return -1; }
  int GetError() override { return 0; }
  cricket::ProtocolType GetProtocol() const override { return cricket::PROTO_TCP; }
  // Reports full success, so that a connectivity check looks sent although nothing answers it;
  // tests answer with ReceivedPingResponse.
  int SendTo(const void*, size_t size, const rtc::SocketAddress&, const rtc::PacketOptions&, bool) override {
    ++checks_sent;  // the connections' own sends bypass the port
    return static_cast<int>(size);
  }

  // Both the first connection and the parallel ones come through here, so made lists them in order
  // of creation, with the fixture's own at index 0. It is not told of destruction: a pointer in it
  // may outlive its connection and is then fit only for comparison.
  ScriptedConnection* Make(const cricket::Candidate& remote) {
    auto* connection = new ScriptedConnection(NewWeakPtr(), remote);
    AddParallelConnection(connection);
    made.push_back(connection);
    return connection;
  }

  std::vector<ScriptedConnection*> made;
  int checks_sent = 0;
};

class ConnectionWrapperTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  // The signals are connected before the handshake runs, so that no early event is missed. A
  // failure to get ready is an EXPECT because a constructor cannot use the ASSERT macros.
  ConnectionWrapperTest()
      : factory_(rtc::CurrentSocketServer()), network_(LoopbackKelvaronNetwork()), transport_(network_.get()) {
    owner_ = KelvaronPort::Create(rtc::Thread::Current(), &factory_, nullptr, network_, network_->GetBestIP(), 0, 0,
                                  "user", kTestIcePassword, false);
    remote_.set_protocol("tcp");
    remote_.set_address(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 443));
    ScriptedConnection* first = transport_.Make(remote_);
    link_ = std::make_shared<KelvaronConnection>(owner_, transport_.NewWeakPtr(), remote_, first);
    link_->SignalTransportSocketUnreliable.connect(this, &ConnectionWrapperTest::OnUnreliable);
    link_->SignalTransportSocketClosed.connect(this, &ConnectionWrapperTest::OnClosed);
    EXPECT_TRUE(MakeReady(first));
  }
  // Pumping after the link is released lets tasks posted during teardown run while the transport
  // port and the other members still exist.
  ~ConnectionWrapperTest() override {
    link_->Destroy(true);
    link_.reset();
    Pump();
  }

  // Answers the connection's checks and lets its DTLS handshake run.
  bool MakeReady(cricket::Connection* connection) {
    // Stands in for a check answered after 10 ms, which makes the connection writable; the
    // handshake then needs the wait to run the posted replies.
    connection->ReceivedPingResponse(10);
    return rtc::WaitUntil([&] { return link_->IsReady() && IsInWriteList(connection); });
  }
  bool IsInWriteList(cricket::Connection* connection) {
    // A ready connection is a write connection; count before and after.
    return link_->GetNumWriteConnections() == ready_expected_;
  }

  // Two write connections: the first and a parallel one.
  ScriptedConnection* AddSecond() {
    link_->SetMaxNumParallelConnections(2);
    // Raising the target makes the link ask the transport port for a parallel connection, which
    // Make puts at the back of made.
    link_->SetCurrentNumParallelConnections(2);
    ScriptedConnection* second = transport_.made.back();
    // Left at 1, the wait in MakeReady would end at once on the first connection alone, before the
    // second had finished its handshake.
    ready_expected_ = 2;
    EXPECT_TRUE(MakeReady(second));
    return second;
  }

  // Sends a 100-byte payload in plain, so that a success shows in the sends counter of the socket
  // chosen. Gives the link's result: positive when a socket took the packet, -1 when none did.
  int SendPacket(uint16_t flow, bool data) {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(100));
    packet->SetPayloadLength(100);
    packet->SetFlow(flow);
    if (data) packet->SetFlag(kDataFlag, true);
    return link_->Send(packet.get(), /*send_plain=*/true);
  }

  void OnUnreliable(CricketConnectionWrapper*, uint16_t) { ++unreliable_; }
  void OnClosed(CricketConnectionWrapper*, uint16_t) { ++closed_; }

  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  rtc::BasicPacketSocketFactory factory_;
  std::shared_ptr<KelvaronNetwork> network_;
  // Declared after network_, whose raw pointer its constructor takes.
  ScriptedPort transport_;
  std::shared_ptr<KelvaronPort> owner_;
  cricket::Candidate remote_;
  std::shared_ptr<KelvaronConnection> link_;
  LogCollector log_;
  int unreliable_ = 0;
  int closed_ = 0;
  size_t ready_expected_ = 1;
  // In order of destruction; the pointers are for comparison only.
  std::vector<cricket::Connection*> destroyed_;

 public:
  // Public because each test body is a class derived from the fixture, and such a class may not
  // take the address of a protected member through the base's name.
  void OnConnectionDestroyed(cricket::Connection* connection) { destroyed_.push_back(connection); }
};

TEST(ConnectionWrapperHelpersTest, ErrorClasses) {
  struct Case {
    int error;
    bool would_block;
    bool closed;
    bool network_down;
  };
  // Network down is a subset of closed: 10050 and 10051 set both. 10040, 10053 and 0 fall into no
  // class, so they neither retry as a block nor close the connection.
  const Case cases[] = {
      {10035, true, false, false},  {10036, true, false, false}, {11, true, false, false},
      {9, false, true, false},      {32, false, true, false},    {108, false, true, false},
      {117, false, true, false},    {138, false, true, false},   {10049, false, true, false},
      {10050, false, true, true},   {10051, false, true, true},  {10057, false, true, false},
      {10061, false, true, false},  {10064, false, true, false}, {10040, false, false, false},
      {10054, false, true, false},  {10052, false, true, false}, {10060, false, true, false},
      {10009, false, true, false},
      {10053, false, false, false}, {0, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.would_block, IsSocketWouldBlock(c.error)) << c.error;
    EXPECT_EQ(c.closed, IsSocketClosedError(c.error)) << c.error;
    EXPECT_EQ(c.network_down, IsNetworkDownError(c.error)) << c.error;
  }
  // What the socket layer reports for a link that broke must close it, in
  // whichever numbering the layer carries it.
  for (int linux_errno : {ECONNRESET, ENETRESET, ETIMEDOUT, EPIPE, EBADF, ENETDOWN, ENETUNREACH, ENOTCONN}) {
    EXPECT_TRUE(IsSocketClosedError(rtc::SocketErrorFromErrno(linux_errno))) << linux_errno;
  }
  // Where a plain unsigned 3 - 5 would wrap to a huge number, the result stops at 0. The signed
  // form stops there too: -5 - 3 gives 0, not -8.
  EXPECT_EQ(0u, SaturatingSubtract(3, 5));
  EXPECT_EQ(2u, SaturatingSubtract(5, 3));
  EXPECT_EQ(0, SaturatingSubtract64(-5, 3));
  EXPECT_EQ(0u, SaturatingSubtract32(1, 2));
  EXPECT_TRUE(NearlyEqual(1.0, 1.05, 0.1));
  // In doubles 1.1 - 1.0 comes out slightly above 0.1, so this does not settle whether a
  // difference equal to the tolerance counts.
  EXPECT_FALSE(NearlyEqual(1.0, 1.1, 0.1));
}

TEST_F(ConnectionWrapperTest, FlowsKeepToOneParallelSocket) {
  ScriptedConnection* first = transport_.made[0];
  ScriptedConnection* second = AddSecond();
  ASSERT_EQ(2u, link_->GetNumWriteConnections());
  EXPECT_GT(SendPacket(7, true), 0);  // 7 mod 2: the second
  EXPECT_EQ(1, second->sends);
  EXPECT_GT(SendPacket(8, true), 0);  // 8 mod 2: the first
  EXPECT_EQ(1, first->sends);
  // Without the data flag the flow picks the same socket, so the second now has two packets.
  EXPECT_GT(SendPacket(7, false), 0);
  EXPECT_EQ(2, second->sends);
}

TEST_F(ConnectionWrapperTest, ParallelSocketsAreToldApartByTheirOwnPorts) {
  // TCP candidates all carry the same port; each socket has its own.
  ScriptedConnection* first = transport_.made[0];
  first->own_port = 40001;
  ScriptedConnection* second = AddSecond();
  second->own_port = 40002;
  // Shows that the candidate's port cannot tell the sockets apart, so the results below must rest
  // on local_port().
  ASSERT_EQ(first->local_candidate().address().port(), second->local_candidate().address().port());

  PacketRef packet(PacketPoolManager::Instance().GetPacket(100));
  packet->SetPayloadLength(100);
  packet->SetFlow(7);  // 7 mod 2: the second
  ASSERT_GT(link_->Send(packet.get(), /*send_plain=*/true), 0);
  // The link stamps the packet with the port of the socket that took it, which is what lets a
  // caller name that socket later.
  EXPECT_EQ(40002, packet->GetLocalPort());

  // Only the socket named is given up; the link keeps the other.
  link_->SetUnreliableByPort(40002);
  EXPECT_FALSE(second->writable());
  EXPECT_TRUE(first->writable());
  EXPECT_TRUE(link_->HasUsableConnectionOnPort(40001));
  EXPECT_FALSE(link_->HasUsableConnectionOnPort(40002));
  EXPECT_TRUE(link_->HasUsableWriteConnection());
}

TEST_F(ConnectionWrapperTest, OnlyDataMovesOnToTheNextSocketWhenOneBlocks) {
  ScriptedConnection* first = transport_.made[0];
  ScriptedConnection* second = AddSecond();
  // One block for each of the two sends below. The data packet uses up the first and goes to the
  // other socket; the packet without the flag uses up the second and fails with the block as its
  // error.
  first->errors = {rtc::kSocketErrorWouldBlock, rtc::kSocketErrorWouldBlock};
  EXPECT_GT(SendPacket(8, /*data=*/true), 0);
  EXPECT_EQ(1, second->sends);
  EXPECT_EQ(-1, SendPacket(8, /*data=*/false));
  EXPECT_EQ(1, second->sends);
  EXPECT_EQ(rtc::kSocketErrorWouldBlock, link_->GetError());
  // Two blocks in a row are too few to cost the socket its place among the write connections.
  EXPECT_EQ(2u, link_->GetNumWriteConnections());
}

TEST_F(ConnectionWrapperTest, ElevenWouldBlocksOverMoreThan100MsFailTheSocket) {
  ScriptedConnection* first = transport_.made[0];
  // More errors than the test sends packets, so no send can succeed and break the run.
  first->errors.assign(20, rtc::kSocketErrorWouldBlock);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(-1, SendPacket(0, false));
  // Ten failures at time 0 and an eleventh at 101 ms meet both conditions, 11 errors and more than
  // 100 ms.
  clock_.AdvanceTime(101);
  EXPECT_EQ(-1, SendPacket(0, false));
  EXPECT_TRUE(log_.Contains("failed too many times with 11 consecutive errors in 101 ms"));
  EXPECT_EQ(0u, link_->GetNumWriteConnections());
  // The failed socket is demoted, not destroyed: it goes back to pending and the link signals
  // unreliable once.
  EXPECT_EQ(1u, link_->GetNumPendingConnections());
  EXPECT_EQ(1, unreliable_);
  EXPECT_FALSE(first->writable());
}

TEST_F(ConnectionWrapperTest, ElevenWouldBlocksWithin100MsAreNotAFailedRun) {
  ScriptedConnection* first = transport_.made[0];
  first->errors.assign(20, rtc::kSocketErrorWouldBlock);
  // The count reaches 11 with 0 ms elapsed, so the time condition fails; the twelfth has the time
  // but is past the count. The socket therefore stays a write connection.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(-1, SendPacket(0, false));
  clock_.AdvanceTime(101);
  EXPECT_EQ(-1, SendPacket(0, false));  // the 12th: past the count that logs
  EXPECT_FALSE(log_.Contains("failed too many times"));
  EXPECT_EQ(1u, link_->GetNumWriteConnections());
  EXPECT_EQ(0, unreliable_);
}

TEST_F(ConnectionWrapperTest, MessageTooLongNeitherFailsNorClosesButClosingErrorsClose) {
  ScriptedConnection* first = transport_.made[0];
  first->errors.assign(20, rtc::kSocketErrorMessageTooLong);
  // Sixteen failures over 8 seconds would be well past the would-block limits, so this shows that
  // a too long message is kept out of that count.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(-1, SendPacket(0, true));
    clock_.AdvanceTime(500);
    first->ReceivedPingResponse(10);  // the path itself stays fine
  }
  EXPECT_EQ(1u, link_->GetNumWriteConnections());
  // Both counters only grow, so a sum of 0 means that neither signal was raised.
  EXPECT_EQ(0, unreliable_ + closed_);

  // Replaces the four errors left from the script with a single one. The second send below fails
  // with none scripted, because no write connection is left to take it.
  first->errors = {rtc::kSocketErrorNotConnected};
  EXPECT_EQ(-1, SendPacket(0, true));
  EXPECT_TRUE(log_.Contains("Closing connection after error"));
  EXPECT_EQ(1, closed_);
  EXPECT_EQ(0u, link_->GetNumWriteConnections());
  EXPECT_FALSE(first->connected());
  EXPECT_EQ(-1, SendPacket(0, true));
  EXPECT_EQ(rtc::kSocketErrorNotConnected, link_->GetError());
  // The closed connection stays until the clean-up destroys it; then the
  // bonded connection has nothing left.
  EXPECT_EQ(1u, link_->GetNumCricketConnections());
  // From here on first points to a destroyed connection and must not be used.
  link_->CleanupClosingConnections();
  EXPECT_EQ(0u, link_->GetNumCricketConnections());
  EXPECT_TRUE(log_.Contains("Last connection destroyed, deleting connection"));
}

TEST_F(ConnectionWrapperTest, BlockedSocketQueuesAndRetriesAfterOneMillisecond) {
  ScriptedConnection* first = transport_.made[0];
  auto packet = [] {
    PacketRef p(PacketPoolManager::Instance().GetPacket(100));
    p->SetPayloadLength(100);
    return p;
  };
  // The session holds one datagram while the socket blocks; the next
  // packet meets the block.
  first->errors = {rtc::kSocketErrorWouldBlock, rtc::kSocketErrorWouldBlock};
  // The first block leaves the first packet's datagram held in the session. The second packet
  // makes the session flush that datagram, which meets the second block, so this packet goes into
  // the link's queue.
  PacketRef a = packet();
  PacketRef b = packet();
  PacketRef c = packet();
  // The result is 20 more than the 100-byte payload, and is the same for a packet the session
  // holds and for one the link queues.
  EXPECT_EQ(120, link_->SendPacket(a.get(), /*queue_on_block=*/true));
  EXPECT_EQ(0u, link_->GetSendQueueSize());
  EXPECT_EQ(120, link_->SendPacket(b.get(), true));
  EXPECT_EQ(1u, link_->GetSendQueueSize());
  EXPECT_EQ(rtc::kSocketErrorWouldBlock, link_->GetError());
  // While the socket error stands, later packets are refused, not queued.
  EXPECT_EQ(-2, link_->SendPacket(c.get(), true));
  EXPECT_EQ(1u, link_->GetSendQueueSize());

  // The scripted errors are used up, so the retry sends the held datagram and then the queued
  // packet. The refused third packet is in neither count.
  clock_.AdvanceTime(1);
  Pump();
  EXPECT_EQ(0u, link_->GetSendQueueSize());
  EXPECT_EQ(2u, link_->GetPacketsSent());  // each counted once, when taken
}

TEST_F(ConnectionWrapperTest, LoweringTheTargetDestroysTheOldestPendingFirst) {
  link_->SetMaxNumParallelConnections(4);
  link_->SetCurrentNumParallelConnections(4);
  ASSERT_EQ(4u, transport_.made.size());
  // The three new sockets stay pending because nothing has answered their checks.
  EXPECT_EQ(1u, link_->GetNumWriteConnections());
  EXPECT_EQ(3u, link_->GetNumPendingConnections());
  EXPECT_TRUE(log_.Contains("Increasing connections for"));
  for (ScriptedConnection* c : transport_.made) {
    // Bound to the fixture type: the slot may run while the fixture tears down.
    c->SignalDestroyed.connect(static_cast<ConnectionWrapperTest*>(this),
                               &ConnectionWrapperTest::OnConnectionDestroyed);
  }

  link_->SetCurrentNumParallelConnections(2);
  EXPECT_TRUE(log_.Contains("removing 2"));
  // Four sockets against a target of 2 leave two to remove; pending ones are taken in order of
  // creation, and the write connection is spared.
  EXPECT_EQ((std::vector<cricket::Connection*>{transport_.made[1], transport_.made[2]}), destroyed_);
  EXPECT_EQ(1u, link_->GetNumWriteConnections());
  EXPECT_EQ(1u, link_->GetNumPendingConnections());

  // Below the write connections: the oldest write connection goes too.
  link_->SetMaxNumParallelConnections(1);
  // One write and one pending connection against a target of 1: the pending made[3] goes and
  // made[0] remains.
  link_->SetCurrentNumParallelConnections(1);
  EXPECT_EQ((std::vector<cricket::Connection*>{transport_.made[1], transport_.made[2], transport_.made[3]}),
            destroyed_);
  EXPECT_EQ(1u, link_->GetNumCricketConnections());
}

// A new socket waits for its check's answer: the answers the link's other
// sockets get send it no further check (see CheckTimeouts for why).
TEST_F(ConnectionWrapperTest, ANewSocketIsNotCheckedAgainOnEveryAnswerTheLinkGets) {
  link_->SetMaxNumParallelConnections(2);
  link_->SetCurrentNumParallelConnections(2);
  ASSERT_EQ(1u, link_->GetNumPendingConnections());
  ScriptedConnection* second = transport_.made.back();
  // The new socket's first check has already gone out, so the count taken next includes it.
  EXPECT_GT(second->last_ping_sent(), 0);
  const int checks = transport_.checks_sent;
  // Forty answers over 160 ms on the first socket; a check of the second on each of them would
  // raise the count by 40.
  for (int i = 0; i < 40; ++i) {
    clock_.AdvanceTime(4);
    transport_.made[0]->ReceivedPingResponse(10);
  }
  EXPECT_EQ(checks, transport_.checks_sent);
  ready_expected_ = 2;
  EXPECT_TRUE(MakeReady(second));
}

}  // namespace
}  // namespace kelvaron
