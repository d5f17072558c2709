/*
 * Runs a DtlsSessionWrapper against an in-process DTLS server that shares its key. In the fixture,
 * an outgoing datagram goes from the session to TestConnection::Send, which posts it to the
 * server. The server's answers are posted back to the connection, and the session's signals fill
 * vectors and counters that the tests compare. Nothing crosses between the two ends until Pump
 * runs the posted tasks, so a test sends, pumps, then checks. The last test replaces the fixture
 * with a real TLS websocket and a second thread, so it waits for conditions and locks the shared
 * DTLS server.
 */
#include "webrtc/connection/dtlssessionwrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/websocket/websocketclientmanager.h"
#include "net/websocket/websocketfactory.h"
#include "net/websocket/wsport.h"
#include "rtc/byte_order.h"
#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "rtc/port.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/transport_test_util.h"
#include "tests/peers/dtlspskserver.h"
#include "tests/peers/opensslfaketime.h"
#include "tests/peers/testcertificates.h"
#include "tests/peers/websockettestserver.h"
#include "tests/support/logcapture.h"
#include "webrtc/connection/openssl_psk_stream_adapter.h"

namespace kelvaron {
namespace {

using testpeers::DtlsPskServer;

// Both ends must hold this same key for the handshake to succeed; NewServer fills it in for the
// server. One test also searches the log for it.
constexpr char kKey[] = "session-token-7f3a9c";

using LogCollector = testing_support::LogCapture;

// A transport connection whose datagrams go to the test server as posted
// tasks; tests make its sends block or fail.
class TestConnection : public cricket::Connection {
 public:
  TestConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote)
      : cricket::Connection(std::move(port), 0, remote) {}

  // The checks run in this order, so a hard error wins over blocking when both are set. A refused
  // datagram is not added to sent, which therefore counts only what the connection accepted.
  int Send(const void* data, size_t length, const rtc::PacketOptions& options) override {
    if (!connected()) return Fail(rtc::kSocketErrorNotConnected);
    if (fail_error) return Fail(fail_error);
    if (would_block) return Fail(rtc::kSocketErrorWouldBlock);
    sent.emplace_back(static_cast<const char*>(data), length);
    // Runs after the datagram is stored, so sent already includes it when the hook is called.
    if (on_send) on_send(sent.back());
    return static_cast<int>(length);
  }
  int GetError() override { return error_; }

  // Enters through the base class's handler for incoming data, so the datagram reaches the session
  // by the connection's own receive path.
  void Receive(const std::string& datagram) { OnReadPacket(datagram.data(), datagram.size(), -1); }

  bool would_block = false;
  // Zero means no error; any other value is returned for each send until a test resets it.
  int fail_error = 0;
  std::vector<std::string> sent;
  std::function<void(const std::string&)> on_send;

 private:
  // Follows the socket convention: the call returns -1 and the reason is fetched through GetError.
  // A later success does not clear the stored error.
  int Fail(int error) {
    error_ = error;
    return -1;
  }
  int error_ = 0;
};

// A port on the loopback network that makes TestConnections.
class TestPort : public cricket::Port {
 public:
  explicit TestPort(const rtc::Network* network)
      : Port(rtc::Thread::Current(), cricket::LOCAL_PORT_TYPE, nullptr, network, 0, 0, "user", "password") {
    // TestConnection is built with local candidate index 0, so this address has to be in place
    // before CreateConnection is called.
    const rtc::SocketAddress address(rtc::Ip("127.0.0.1"), 40000);
    AddAddress(address, address, rtc::SocketAddress(), cricket::UDP_PROTOCOL_NAME, "", "", cricket::LOCAL_PORT_TYPE,
               cricket::ICE_TYPE_PREFERENCE_HOST, 0, "", true);
  }
  bool SupportsProtocol(const std::string& protocol) const override { return true; }
  void PrepareAddress() override {}
  cricket::Connection* CreateConnection(const cricket::Candidate& remote, cricket::CandidateOrigin origin) override {
    auto* connection = new TestConnection(NewWeakPtr(), remote);
    // The port owns the connection from here on, and the returned pointer is only borrowed.
    AddOrReplaceConnection(connection);
    return connection;
  }
  int SetOption(rtc::Socket::Option option, int value) override { return 0; }
  int GetOption(rtc::Socket::Option option, int* value) override { return -1; }
  int GetError() override { return 0; }
  cricket::ProtocolType GetProtocol() const override { return cricket::PROTO_UDP; }
  // Test traffic goes through TestConnection::Send, so nothing is delivered at port level.
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address, const rtc::PacketOptions& options,
             bool payload) override {
    return -1;
  }
};

// The plaintext sizes of the records in one datagram, given each record's
// cipher overhead.
std::vector<size_t> RecordSizes(const std::string& datagram, size_t overhead) {
  std::vector<size_t> sizes;
  size_t offset = 0;
  while (offset < datagram.size()) {
    const size_t length = DtlsRecordLength(datagram.data() + offset, datagram.size() - offset);
    // A zero length would leave offset where it is and the loop would not end, so a trailing piece
    // shorter than a header stops the walk.
    if (length == 0) break;
    // With an overhead of 24, a record of 16421 bytes gives 16421 - 13 - 24 = 16384 bytes of
    // plaintext. The overhead has to match the negotiated suite.
    sizes.push_back(length - 13 - overhead);
    offset += length;
  }
  return sizes;
}

class DtlsSessionTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  DtlsSessionTest() {
    testpeers::FollowTestClockInOpenSsl(true);
    SetPreSharedKey(kKey);
    // Pins the answer so that the suite does not depend on the machine running the test. The
    // record sizes checked further down rely on AES-GCM being chosen.
    SetHardwareAesForTesting(1);
    NewServer({});
    cricket::Candidate server;
    server.set_protocol(cricket::UDP_PROTOCOL_NAME);
    server.set_address(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 40001));
    connection_ = static_cast<TestConnection*>(port_->CreateConnection(server, cricket::ORIGIN_MESSAGE));
    // Posting keeps the server's answer from re-entering the session in the middle of its own
    // send. The datagram is captured by value, while server_ is read when the task runs, so a
    // server put in by NewServer receives whatever is still queued.
    connection_->on_send = [this](const std::string& datagram) {
      rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), [this, datagram] {
        server_->OnDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
      }));
    };
    NewSession();
  }
  ~DtlsSessionTest() override {
    session_.reset();
    port_.reset();
    Pump();
    // The reader, the hardware override and the key are shared by the whole process, so they are
    // put back here to keep them out of later tests.
    DtlsSessionWrapper::SetConnectionSettingsReader(nullptr);
    SetHardwareAesForTesting(-1);
    SetPreSharedKey("");
    testpeers::FollowTestClockInOpenSsl(false);
  }

  // An empty key is replaced by the shared one, so a test can set only the option it cares about.
  // The new server knows nothing of an earlier handshake, so the client needs a fresh one through
  // NewSession or Restart.
  void NewServer(DtlsPskServer::Options options) {
    if (options.key.empty()) options.key = kKey;
    server_ = std::make_unique<DtlsPskServer>(options, [this](const uint8_t* data, size_t length) {
      std::string datagram(reinterpret_cast<const char*>(data), length);
      rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), [this, datagram] {
        // The pointer is null once a test has destroyed the connection; datagrams still on their
        // way are then dropped.
        if (connection_) connection_->Receive(datagram);
      }));
    });
  }

  // Only ready_ is reset, because Handshake expects exactly 1; closed_ and the collected packets
  // carry over. The new wrapper is constructed before the assignment destroys the old one, so both
  // exist on the connection for a moment.
  void NewSession() {
    ready_ = 0;
    session_ = std::make_unique<DtlsSessionWrapper>(connection_);
    session_->SignalPacketReceived.connect(this, &DtlsSessionTest::OnPacketReceived);
    session_->SignalSessionClosed.connect(this, &DtlsSessionTest::OnClosed);
    session_->SignalSessionReady.connect(this, &DtlsSessionTest::OnReady);
  }

  // One call carries a whole handshake: each delivered datagram posts the next, and the fake clock
  // stands still meanwhile, so the loop ends when no task is due. Delayed tasks need the clock to
  // be advanced.
  void Pump() { rtc::Thread::Current()->ProcessMessages(0); }

  // Start has to come before Connect. A failing ASSERT here leaves only this helper, so the
  // calling test goes on and may report further failures.
  void Handshake() {
    session_->Start();
    session_->Connect();
    Pump();
    ASSERT_EQ(ready_, 1);
    ASSERT_EQ(session_->GetSessionState(), rtc::SS_OPEN);
  }

  int Send(const std::string& data, int* error) { return session_->Send(data.data(), data.size(), error); }

  // packets_ and decrypted_ grow together, one entry each per packet, so a test that clears one
  // has to clear the other.
  void OnPacketReceived(cricket::Connection* connection, const char* data, size_t length, bool decrypted) {
    EXPECT_EQ(connection, connection_);
    packets_.emplace_back(data, length);
    decrypted_.push_back(decrypted);
  }
  void OnClosed(cricket::Connection* connection) { ++closed_; }
  void OnReady(cricket::Connection* connection) { ++ready_; }

  // Declared first because the port's initializer and the constructor use Thread::Current(). It is
  // also destroyed last, after everything that posts to it.
  rtc::AutoThread main_thread_;
  rtc::ScopedFakeClock clock_;
  LogCollector log_;
  std::unique_ptr<DtlsPskServer> server_;
  std::unique_ptr<rtc::Network> network_ = rtc::LoopbackNetwork();
  std::unique_ptr<TestPort> port_ = std::make_unique<TestPort>(network_.get());
  // Owned by port_. A test that destroys the connection sets this to null itself.
  TestConnection* connection_ = nullptr;
  std::unique_ptr<DtlsSessionWrapper> session_;
  std::vector<std::string> packets_;
  std::vector<bool> decrypted_;
  int closed_ = 0;
  int ready_ = 0;
  // Declared last and so destroyed first: tasks guarded by its flag turn into no-ops before the
  // members they use are gone.
  webrtc::ScopedTaskSafety safety_;
};

// Hardware AES decides alone, whatever the setting says. Without it, only an explicit false turns
// ChaCha20 off; a null value and an empty object both count as allowed.
TEST(DtlsCipherListTest, HardwareAndSetting) {
  Json::Value allowed;
  allowed["allow_chacha_encryption"] = true;
  Json::Value refused;
  refused["allow_chacha_encryption"] = false;
  struct {
    bool hardware_aes;
    Json::Value settings;
    const char* expected;
  } cases[] = {
      {true, Json::Value(), kAesGcmCipherList},   {true, refused, kAesGcmCipherList},
      {true, allowed, kAesGcmCipherList},         {false, Json::Value(), kChachaCipherList},
      {false, allowed, kChachaCipherList},        {false, refused, kAesGcmCipherList},
      {false, Json::Value(Json::objectValue), kChachaCipherList},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseDtlsCipherList(c.hardware_aes, c.settings), c.expected)
        << c.hardware_aes << " " << c.settings.toStyledString();
  }
}

// The type range is tested on both edges: 20 and 63 are accepted, 19 and 64 are not. The 40-byte
// record has a zero length field and is still recognized, so recognition does not compare that
// field with the data present.
TEST(DtlsRecordTest, Recognition) {
  auto record = [](uint8_t type, uint8_t v1, uint8_t v2, size_t length) {
    std::string bytes(length, '\0');
    // The three length checks keep the writes in bounds for records shorter than three bytes.
    if (length > 0) bytes[0] = static_cast<char>(type);
    if (length > 1) bytes[1] = static_cast<char>(v1);
    if (length > 2) bytes[2] = static_cast<char>(v2);
    return bytes;
  };
  struct {
    std::string bytes;
    bool is_record;
  } cases[] = {
      {record(23, 0xFE, 0xFD, 13), true},  {record(20, 0xFE, 0xFF, 40), true}, {record(63, 0xFE, 0xFD, 13), true},
      {record(23, 0xFE, 0xFD, 12), false}, {record(19, 0xFE, 0xFD, 40), false}, {record(64, 0xFE, 0xFD, 40), false},
      {record(23, 0xFD, 0xFD, 40), false}, {record(23, 0xFE, 0xFC, 40), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDtlsRecord(c.bytes.data(), c.bytes.size()), c.is_record);

  std::string header = record(23, 0xFE, 0xFD, 13);
  // Bytes 11 and 12 hold the body length in big-endian order, giving 13 + 300 = 313. The result
  // can exceed the bytes at hand, here 13, so it is not proof of a complete record. With 12 bytes
  // the field itself is cut off and the result is 0.
  rtc::SetBE16(&header[11], 300);
  EXPECT_EQ(DtlsRecordLength(header.data(), header.size()), 313u);
  EXPECT_EQ(DtlsRecordLength(header.data(), 12), 0u);
}

TEST_F(DtlsSessionTest, CipherListFollowsHardwareAndSetting) {
  struct {
    int hardware_aes;
    bool allow_chacha;
    const char* suite_part;
  } cases[] = {{1, true, "AES_256_GCM"}, {0, true, "CHACHA20"}, {0, false, "AES_256_GCM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite_part);
    SetHardwareAesForTesting(c.hardware_aes);
    // The session reads the settings when it makes its adapter, so both the reader and the
    // hardware override must be in place before Handshake.
    DtlsSessionWrapper::SetConnectionSettingsReader([&c] {
      Json::Value settings;
      settings["allow_chacha_encryption"] = c.allow_chacha;
      return settings;
    });
    NewServer({});
    NewSession();
    Handshake();
    EXPECT_NE(session_->GetCipherSuiteName().find(c.suite_part), std::string::npos) << session_->GetCipherSuiteName();
    // Comparing both ends shows that the name comes from the actual negotiation and not just from
    // the client's offer.
    EXPECT_EQ(session_->GetCipherSuiteName(), server_->CipherName());
  }
}

TEST_F(DtlsSessionTest, PacketsTravelAsOneDatagramEach) {
  Handshake();
  EXPECT_FALSE(log_.Contains(kKey));
  int error = 0;
  EXPECT_EQ(Send(std::string(100, 'a'), &error), 100);
  EXPECT_EQ(Send("second", &error), 6);
  Pump();
  EXPECT_EQ(server_->TakeReceived(), (std::vector<std::string>{std::string(100, 'a'), "second"}));

  ASSERT_TRUE(server_->Send("from server"));
  Pump();
  EXPECT_EQ(packets_, (std::vector<std::string>{"from server"}));
  EXPECT_EQ(decrypted_, (std::vector<bool>{true}));
  // 106 is the payload of both packets, 100 + 6, and 11 is the length of "from server". The
  // counters must exceed these because encrypted records are larger than their plaintext.
  EXPECT_GT(session_->BytesSent(), 106u);
  EXPECT_GT(session_->BytesReceived(), 11u);
}

TEST_F(DtlsSessionTest, LargePacketsAreRecordsOfOneDatagram) {
  Handshake();
  // AES-256-GCM: 8 bytes of explicit nonce and a 16-byte tag per record.
  constexpr size_t kOverhead = 24;
  // Each record takes up to 16384 bytes and the last takes the rest: 40000 - 2 * 16384 = 7232, and
  // 60000 - 3 * 16384 = 10848. Exactly 16384 bytes still make a single record.
  struct {
    size_t length;
    std::vector<size_t> records;
  } cases[] = {
      {16384, {16384}},
      {40000, {16384, 16384, 7232}},
      {60000, {16384, 16384, 16384, 10848}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string packet(c.length, '\0');
    // Since 7 is odd, the bytes run through all 256 values before repeating, so a few lost or
    // doubled bytes change the content and not only the length.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7);
    // The handshake's datagrams are in sent as well, so only the difference shows that all records
    // left together.
    const size_t datagrams_before = connection_->sent.size();
    int error = 0;
    ASSERT_EQ(Send(packet, &error), static_cast<int>(c.length));
    ASSERT_EQ(connection_->sent.size(), datagrams_before + 1);
    EXPECT_EQ(RecordSizes(connection_->sent.back(), kOverhead), c.records);
    Pump();
    const std::vector<std::string> received = server_->TakeReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), packet.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of bytes.
    EXPECT_TRUE(received[0] == packet);

    // The server's records of one datagram come back joined.
    ASSERT_TRUE(server_->Send(packet));
    Pump();
    ASSERT_EQ(packets_.size(), 1u);
    EXPECT_EQ(packets_[0].size(), packet.size());
    EXPECT_TRUE(packets_[0] == packet);
    packets_.clear();
    decrypted_.clear();
  }
}

TEST_F(DtlsSessionTest, OversizedDatagramIsDroppedAndReported) {
  Handshake();
  // Four records of 61152 bytes together: more than any packet may hold.
  ASSERT_TRUE(server_->SendRecords({16384, 16384, 16384, 12000}, 'x'));
  Pump();
  EXPECT_TRUE(packets_.empty());
  // The count goes up once per datagram, not once per record. The 60000-byte packet of the
  // previous test still passes, so the limit lies between that and 61152.
  EXPECT_EQ(session_->OversizeDatagrams(), 1u);
  EXPECT_TRUE(log_.Contains("discarding 61152 bytes"));
  // Nothing of it leaks into the next packet.
  ASSERT_TRUE(server_->Send("next"));
  Pump();
  EXPECT_EQ(packets_, (std::vector<std::string>{"next"}));
  // Dropping a datagram is not an error of the session, which stays open.
  EXPECT_EQ(closed_, 0);
}

TEST_F(DtlsSessionTest, ConnectRules) {
  session_->Start();
  session_->Connect();
  // This second call arrives while the handshake is under way and must not begin another one;
  // ready_ staying at 1 confirms it.
  session_->Connect();
  EXPECT_TRUE(log_.Contains("Ignoring DTLS Connect call, already started"));
  Pump();
  EXPECT_EQ(ready_, 1);
  session_->Cleanup();
  // Cleanup is final: a later Connect is refused and the session stays closed.
  session_->Connect();
  EXPECT_TRUE(log_.Contains("Ignoring DTLS Connect call, already closed"));
  EXPECT_EQ(session_->GetSessionState(), rtc::SS_CLOSED);
}

TEST_F(DtlsSessionTest, WithoutKeyTheSessionNeverOpens) {
  SetPreSharedKey("");
  session_->Start();
  session_->Connect();
  // The session counts as started even though no handshake could begin, which is why the second
  // Connect below is ignored.
  EXPECT_TRUE(session_->IsStarted());
  Pump();
  // Gives delayed tasks, such as a handshake retransmission, the chance to run; sent must stay
  // empty even then.
  clock_.AdvanceTime(10000);
  EXPECT_EQ(ready_, 0);
  EXPECT_TRUE(connection_->sent.empty());
  session_->Connect();
  EXPECT_TRUE(log_.Contains("Ignoring DTLS Connect call, already started"));
  // A record arriving meanwhile is not passed on as if decrypted.
  std::string record(40, '\0');
  record[0] = 23;
  record[1] = static_cast<char>(0xFE);
  record[2] = static_cast<char>(0xFD);
  // 13 + 27 = 40, so the length field agrees with the buffer and the record is well formed on the
  // outside.
  rtc::SetBE16(&record[11], 27);
  connection_->Receive(record);
  EXPECT_TRUE(packets_.empty());
}

TEST_F(DtlsSessionTest, SendRules) {
  session_->Start();
  int error = 0;
  // Before and during the handshake the error is the one for blocking, which tells the caller that
  // a later try may succeed. After Cleanup it is the one for a missing connection.
  EXPECT_EQ(Send("early", &error), -1);
  EXPECT_EQ(error, rtc::kSocketErrorWouldBlock);
  session_->Connect();
  EXPECT_EQ(Send("during handshake", &error), -1);
  EXPECT_EQ(error, rtc::kSocketErrorWouldBlock);
  Pump();
  // An empty packet is neither an error nor blocked: the result is 0, not -1.
  EXPECT_EQ(Send("", &error), 0);
  session_->Cleanup();
  EXPECT_EQ(Send("late", &error), -1);
  EXPECT_EQ(error, rtc::kSocketErrorNotConnected);
  EXPECT_TRUE(log_.Contains("DTLS session closed, not writing unencrypted data of 4 bytes"));
}

TEST_F(DtlsSessionTest, PlainDatagramsPassThroughOnlyWhereAllowed) {
  Handshake();
  connection_->Receive("plain tunnel packet");
  EXPECT_EQ(packets_, (std::vector<std::string>{"plain tunnel packet"}));
  EXPECT_EQ(decrypted_, (std::vector<bool>{false}));
  const std::string plain = "another one";
  // Calls the session directly with allow_plain false, so the same kind of data that passed above
  // is now logged and dropped. The packet count stays at 1.
  session_->OnPacket(plain.data(), plain.size(), false);
  EXPECT_EQ(packets_.size(), 1u);
  EXPECT_TRUE(log_.Contains("Ignoring non DTLS data of 11 bytes"));
}

TEST_F(DtlsSessionTest, WouldBlockHoldsOneDatagram) {
  Handshake();
  connection_->would_block = true;
  int error = 0;
  // The datagram is kept by the session and reported as sent, so the caller must not send it
  // again. The next packet finds the place taken and is refused.
  EXPECT_EQ(Send("held", &error), 4);
  EXPECT_EQ(Send("refused", &error), -1);
  EXPECT_EQ(error, rtc::kSocketErrorWouldBlock);
  // Flushing while the connection still blocks must keep the held datagram; it arrives exactly
  // once, ahead of "after".
  session_->FlushPending();
  connection_->would_block = false;
  session_->FlushPending();
  EXPECT_EQ(Send("after", &error), 5);
  Pump();
  EXPECT_EQ(server_->TakeReceived(), (std::vector<std::string>{"held", "after"}));
  // Blocking is not counted as a failed write.
  EXPECT_EQ(session_->FailedWrites(), 0u);
}

TEST_F(DtlsSessionTest, FailedWrites) {
  // A hard error fails the adapter, whose orderly close (close_notify) then
  // fails on the same socket too.
  struct {
    int socket_error;
    bool session_survives;
    uint64_t failed_writes;
  } cases[] = {{rtc::kSocketErrorMessageTooLong, true, 1}, {rtc::kSocketErrorNetworkUnreachable, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket_error);
    // Each row needs its own server and session, since a hard error ends the session it hits.
    NewServer({});
    NewSession();
    Handshake();
    connection_->fail_error = c.socket_error;
    int error = 0;
    EXPECT_EQ(Send("lost", &error), -1);
    EXPECT_EQ(error, c.socket_error);
    EXPECT_EQ(session_->FailedWrites(), c.failed_writes);
    EXPECT_TRUE(log_.Contains("Failed to write from encrypted stream, error = " + std::to_string(c.socket_error)));
    // With the socket working again, a failing send can only come from the session itself.
    connection_->fail_error = 0;
    EXPECT_EQ(Send("again", &error) == 5, c.session_survives);
  }
  // Stems from the first row, where the session survives and "again" goes out. The log covers both
  // rows, so it can be checked after the loop.
  EXPECT_TRUE(log_.Contains("Successful write from encrypted stream after errors, last_error = 10040"));
}

TEST_F(DtlsSessionTest, NoSharedCipherClosesTheSession) {
  SetHardwareAesForTesting(0);  // offers ChaCha20 only
  DtlsPskServer::Options options;
  // The client offers only ChaCha20 and the server accepts only AES-GCM, so the two lists have
  // nothing in common and the handshake fails.
  options.cipher_list = kAesGcmCipherList;
  NewServer(options);
  session_->Start();
  session_->Connect();
  Pump();
  EXPECT_TRUE(log_.Contains("OnDtlsHandshakeError " + connection_->ToString()));
  EXPECT_EQ(closed_, 1);  // the channel removes the connection once
  EXPECT_EQ(ready_, 0);
  EXPECT_EQ(session_->GetSessionState(), rtc::SS_CLOSED);
}

TEST_F(DtlsSessionTest, RestartRunsAFreshHandshake) {
  Handshake();
  // The new server has no state from the first handshake, so it can read the packet below only if
  // Restart really negotiated again.
  NewServer({});
  session_->Restart();
  EXPECT_TRUE(log_.Contains("Restarting DtlsSessionWrapper " + connection_->ToString()));
  Pump();
  // Counts both handshakes, because Restart keeps the same wrapper and ready_ is reset only in
  // NewSession.
  EXPECT_EQ(ready_, 2);
  int error = 0;
  EXPECT_EQ(Send("on the new session", &error), 18);
  Pump();
  EXPECT_EQ(server_->TakeReceived(), (std::vector<std::string>{"on the new session"}));

  session_->Cleanup();
  session_->Restart();
  EXPECT_TRUE(log_.Contains("Ignoring DTLS Connect call, already closed"));
}

TEST_F(DtlsSessionTest, PeerCloseEndsTheSession) {
  Handshake();
  server_->Shutdown();
  Pump();
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(log_.Contains("Unable to read from closed DTLS stream: " + connection_->ToString()));
  int error = 0;
  // A session closed by the peer reports a missing connection and not blocking, so the caller has
  // no reason to retry.
  EXPECT_EQ(Send("x", &error), -1);
  EXPECT_EQ(error, rtc::kSocketErrorNotConnected);
}

TEST_F(DtlsSessionTest, CleanupEndsTheSessionInOrder) {
  Handshake();
  session_->Cleanup();
  Pump();
  // The peer must see an orderly close and not a broken session.
  EXPECT_TRUE(server_->peer_closed());
  EXPECT_FALSE(server_->failed());
  // SignalSessionClosed is not raised for a close that the owner asked for through Cleanup, unlike
  // one that comes from the peer.
  EXPECT_EQ(closed_, 0);
}

TEST_F(DtlsSessionTest, ConnectionGoneMeansNotConnected) {
  Handshake();
  port_->DestroyConnection(connection_);
  // The port has destroyed the object, so the pointer is cleared to make queued server datagrams
  // skip it.
  connection_ = nullptr;
  int error = 0;
  EXPECT_EQ(Send("x", &error), -1);
  EXPECT_EQ(error, rtc::kSocketErrorNotConnected);
  // Cleanup has to work without a connection too, and logs NULL in its place.
  session_->Cleanup();
  EXPECT_TRUE(log_.Contains("DtlsSessionWrapper::Cleanup NULL"));
}

// The session runs the same way on a websocket connection: the datagrams
// travel as 2-byte length frames inside a TLS websocket to a test server
// that hands them to the DTLS server.
TEST(DtlsOverWebsocketTest, HandshakeAndLargePacketsBothWays) {
  constexpr char kServerName[] = "tunnel.test";
  rtc::AutoThread main_thread;
  testpeers::TestCertificates certificates(kServerName);
  ASSERT_TRUE(certificates.ok());
  WebSocketClientManager::Release();
  WebSocketClientManager::SetCaFilePathForTesting(certificates.ca_file());
  SetPreSharedKey(kKey);

  // The DTLS server runs on the websocket server's thread (datagrams from
  // the client) and on the test's (datagrams to it).
  std::mutex dtls_mutex;
  // Keeps the bytes of an incomplete frame between callbacks, as websocket data need not arrive in
  // whole frames.
  std::string stream;
  // The DTLS server and the websocket server each need the other. The DTLS server is built first
  // and captures this variable by reference; it must be set before Start lets datagrams flow.
  testpeers::WebsocketTestServer* websocket_server = nullptr;
  DtlsPskServer::Options options;
  options.key = kKey;
  DtlsPskServer dtls(options, [&websocket_server](const uint8_t* data, size_t length) {
    websocket_server->Send(0, {testpeers::FrameStream({std::string(reinterpret_cast<const char*>(data), length)})});
  });
  // Declared after what its thread uses, so it stops first.
  auto websocket = std::make_unique<testpeers::WebsocketTestServer>(testpeers::WebsocketTestServer::Options{
      certificates.certificate_file(), certificates.key_file(), "ws-protocol",
      [&](size_t connection, const std::string& bytes) {
        // Covers both stream and the DTLS server. Answers that the server sends while handling a
        // datagram go out with the lock held.
        std::lock_guard<std::mutex> lock(dtls_mutex);
        stream += bytes;
        for (const std::string& datagram : testpeers::ReadFrames(stream, &stream)) {
          dtls.OnDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
        }
      }});
  websocket_server = websocket.get();
  ASSERT_TRUE(websocket->Start());

  std::unique_ptr<rtc::Network> network = rtc::LoopbackNetwork();
  auto factory = std::make_unique<WebSocketFactory>();
  auto port = std::make_unique<WSPort>(rtc::Thread::Current(), factory.get(), network.get(), 0, 0, "user", "password");
  port->PrepareAddress();
  cricket::Candidate server;
  server.set_protocol(cricket::HTTPS_PROTOCOL_NAME);
  rtc::SocketAddress address(kServerName, websocket->port());
  // The address keeps the host name while its IP is already given, so the test name needs no
  // lookup.
  address.SetResolvedIP(rtc::Ip("127.0.0.1"));
  server.set_address(address);
  cricket::Connection* connection = port->CreateConnection(server, cricket::ORIGIN_MESSAGE);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection->connected(); }));
  connection->ReceivedPingResponse(10);  // the connectivity checks' part

  auto session = std::make_unique<DtlsSessionWrapper>(connection);
  int ready = 0;
  std::vector<std::string> packets;
  // The has_slots base disconnects the signals when this object goes, which happens before the
  // session's end if an ASSERT leaves the test early.
  struct Slots : sigslot::has_slots<> {
    void OnReady(cricket::Connection*) { ++*ready; }
    void OnPacket(cricket::Connection*, const char* data, size_t length, bool decrypted) {
      if (decrypted) packets->emplace_back(data, length);
    }
    int* ready;
    std::vector<std::string>* packets;
  } slots;
  // Both pointers have to be set before Start, since the slots write through them without a check.
  slots.ready = &ready;
  slots.packets = &packets;
  session->SignalSessionReady.connect(&slots, &Slots::OnReady);
  session->SignalPacketReceived.connect(&slots, &Slots::OnPacket);
  session->Start();
  session->Connect();
  ASSERT_TRUE(rtc::WaitUntil([&] { return ready == 1; }));

  // 40000 bytes need three records, and with their overhead still fit into one frame, whose 2-byte
  // length allows 65535.
  std::string packet(40000, '\0');
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 13);
  int error = 0;
  ASSERT_EQ(session->Send(packet.data(), packet.size(), &error), 40000);
  std::vector<std::string> received;
  ASSERT_TRUE(rtc::WaitUntil([&] {
    // The websocket thread may be feeding the DTLS server at this moment. TakeReceived empties the
    // server's list, so the results are moved into a variable that outlives the single poll.
    std::lock_guard<std::mutex> lock(dtls_mutex);
    for (std::string& data : dtls.TakeReceived()) received.push_back(std::move(data));
    return !received.empty();
  }));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == packet);
  {
    std::lock_guard<std::mutex> lock(dtls_mutex);
    ASSERT_TRUE(dtls.Send(packet));
    ASSERT_TRUE(dtls.Send("small"));
  }
  // Needs no lock: the slots run on this thread while WaitUntil processes its messages.
  ASSERT_TRUE(rtc::WaitUntil([&] { return packets.size() == 2; }));
  EXPECT_TRUE(packets[0] == packet);
  EXPECT_EQ(packets[1], "small");

  // The order matters: the session ends while its connection exists, the port goes before the
  // factory it was given, and pending tasks run in between. The websocket server goes last,
  // stopping the thread that uses the DTLS server.
  session->Cleanup();
  session.reset();
  port.reset();
  rtc::ProcessPending();
  factory.reset();
  websocket.reset();
  WebSocketClientManager::SetCaFilePathForTesting("");
  SetPreSharedKey("");
}

}  // namespace
}  // namespace kelvaron
