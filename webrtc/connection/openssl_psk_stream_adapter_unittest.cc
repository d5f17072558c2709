#include "webrtc/connection/openssl_psk_stream_adapter.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tests/peers/dtlspskserver.h"
#include "tests/peers/opensslfaketime.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

using testpeers::DtlsPskServer;

constexpr char kKey[] = "0123456789abcdef-session-token";
constexpr char kAesList[] = "AESGCM+AES256+aPSK";
constexpr char kChachaList[] = "CHACHA20+aPSK";

// Collects log lines, to see that a text was (or was not) written.
using LogCollector = testing_support::LogCapture;

// A datagram link between the adapter's wrapped stream and the test server.
// Datagrams travel as posted tasks, as they would through a socket, so
// neither side is re-entered while it writes.
class DtlsLink {
 public:
  class ClientStream : public rtc::StreamInterface {
   public:
    explicit ClientStream(DtlsLink* link) : link_(link) { link_->client_ = this; }
    ~ClientStream() override { link_->client_ = nullptr; }

    rtc::StreamState GetState() const override { return state_; }
    rtc::StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override {
      if (state_ == rtc::SS_CLOSED) return rtc::SR_EOS;
      if (incoming_.empty()) return rtc::SR_BLOCK;
      std::string datagram = std::move(incoming_.front());
      incoming_.pop_front();
      const size_t n = std::min(buffer_len, datagram.size());
      memcpy(buffer, datagram.data(), n);
      if (read) *read = n;
      return rtc::SR_SUCCESS;
    }
    rtc::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override {
      if (state_ != rtc::SS_OPEN) return rtc::SR_EOS;
      link_->ToServer(std::string(static_cast<const char*>(data), data_len));
      if (written) *written = data_len;
      return rtc::SR_SUCCESS;
    }
    void Close() override { state_ = rtc::SS_CLOSED; }

    void Deliver(std::string datagram) {
      incoming_.push_back(std::move(datagram));
      SignalEvent(this, rtc::SE_READ, 0);
    }
    void Open() {
      state_ = rtc::SS_OPEN;
      SignalEvent(this, rtc::SE_OPEN, 0);
    }

    rtc::StreamState state_ = rtc::SS_OPEN;

   private:
    DtlsLink* const link_;
    std::deque<std::string> incoming_;
  };

  explicit DtlsLink(DtlsPskServer::Options options)
      : server_(std::move(options), [this](const uint8_t* data, size_t length) {
          ToClient(std::string(reinterpret_cast<const char*>(data), length));
        }) {}

  std::unique_ptr<ClientStream> CreateClientStream() { return std::make_unique<ClientStream>(this); }
  DtlsPskServer& server() { return server_; }
  ClientStream* client() { return client_; }

  int drop_to_server = 0;
  int drop_to_client = 0;
  int datagrams_to_server = 0;
  std::vector<std::string> raw_to_server;

 private:
  void ToServer(std::string datagram) {
    ++datagrams_to_server;
    raw_to_server.push_back(datagram);
    if (drop_to_server > 0) {
      --drop_to_server;
      return;
    }
    rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), [this, datagram] {
      server_.OnDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    }));
  }
  void ToClient(std::string datagram) {
    if (drop_to_client > 0) {
      --drop_to_client;
      return;
    }
    rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), [this, datagram] {
      if (client_) client_->Deliver(datagram);
    }));
  }

  DtlsPskServer server_;
  ClientStream* client_ = nullptr;
  webrtc::ScopedTaskSafety safety_;
};

class PskAdapterTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  PskAdapterTest() {
    testpeers::FollowTestClockInOpenSsl(true);
    SetPreSharedKey(kKey);
  }
  ~PskAdapterTest() override {
    adapter_.reset();
    link_.reset();
    SetPreSharedKey("");
    testpeers::FollowTestClockInOpenSsl(false);
  }

  // A client adapter over a link to a server with |server_options|.
  void Create(const std::string& cipher_list, DtlsPskServer::Options server_options = {}) {
    if (server_options.key.empty()) server_options.key = kKey;
    adapter_.reset();
    link_ = std::make_unique<DtlsLink>(server_options);
    adapter_ = CreatePskAdapter(link_->CreateClientStream());
    adapter_->SetMode(rtc::SSL_MODE_DTLS);
    adapter_->SetServerRole(rtc::SSL_CLIENT);
    adapter_->SetMaxProtocolVersion(rtc::SSL_PROTOCOL_DTLS_12);
    adapter_->SetInitialRetransmissionTimeout(1000);
    adapter_->SetCipherList(cipher_list);
    adapter_->SignalEvent.connect(this, &PskAdapterTest::OnEvent);
    adapter_->SignalSSLHandshakeError.connect(this, &PskAdapterTest::OnHandshakeError);
  }

  void Pump() { rtc::Thread::Current()->ProcessMessages(0); }

  std::string ReadAll() {
    std::string data;
    char buffer[2048];
    size_t read = 0;
    int error = 0;
    while (adapter_->Read(buffer, sizeof(buffer), &read, &error) == rtc::SR_SUCCESS) data.append(buffer, read);
    return data;
  }

  void OnEvent(rtc::StreamInterface* stream, int events, int error) {
    events_ |= events;
    if (events & rtc::SE_CLOSE) close_error_ = error;
  }
  void OnHandshakeError(int reason) { handshake_errors_.push_back(reason); }

  rtc::AutoThread main_thread_;
  rtc::ScopedFakeClock clock_;
  std::unique_ptr<DtlsLink> link_;
  std::unique_ptr<OpenSSLPSKStreamAdapter> adapter_;
  int events_ = 0;
  int close_error_ = 0;
  std::vector<int> handshake_errors_;
};

TEST_F(PskAdapterTest, HandshakeAndDataWithEitherCipherList) {
  struct Case {
    const char* list;
    const char* suite_part;
  } cases[] = {{kAesList, "AES_256_GCM"}, {kChachaList, "CHACHA20_POLY1305"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    events_ = 0;
    Create(c.list);
    ASSERT_EQ(adapter_->StartSSL(), 0);
    EXPECT_EQ(adapter_->GetState(), rtc::SS_OPENING);
    Pump();
    ASSERT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_CONNECTED);
    EXPECT_EQ(events_, rtc::SE_OPEN | rtc::SE_READ | rtc::SE_WRITE);
    EXPECT_TRUE(link_->server().connected());
    EXPECT_EQ(link_->server().client_identity(), "kelvaron");
    EXPECT_EQ(link_->server().Version(), "DTLSv1.2");
    EXPECT_EQ(adapter_->GetSslVersion(), 2);
    int suite = 0;
    ASSERT_TRUE(adapter_->GetSslCipherSuite(&suite));
    const std::string name = GetCipherSuiteStandardName(static_cast<uint16_t>(suite));
    EXPECT_EQ(name, link_->server().CipherName());
    EXPECT_NE(name.find(c.suite_part), std::string::npos) << name;
    RecordProperty(c.list, name);
    // No handshake datagram is larger than the MTU the library was told.
    for (const std::string& datagram : link_->raw_to_server) {
      EXPECT_LE(datagram.size(), static_cast<size_t>(OpenSSLPSKStreamAdapter::kDatagramMtu));
    }

    size_t written = 0;
    ASSERT_EQ(adapter_->Write("hello", 5, &written, nullptr), rtc::SR_SUCCESS);
    EXPECT_EQ(written, 5u);
    Pump();
    EXPECT_EQ(link_->server().TakeReceived(), (std::vector<std::string>{"hello"}));
    events_ = 0;
    ASSERT_TRUE(link_->server().Send("world"));
    Pump();
    EXPECT_TRUE(events_ & rtc::SE_READ);
    EXPECT_EQ(ReadAll(), "world");
  }
}

TEST_F(PskAdapterTest, LostHandshakeDatagramsAreRetransmittedOnTheTimer) {
  struct Case {
    const char* name;
    int drop_to_server;
    int drop_to_client;
    int64_t connected_after_ms;
  } cases[] = {
      {"first client hello lost", 1, 0, 1000},
      {"two client hellos lost", 2, 0, 3000},
      {"server's first flight lost", 0, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create(kAesList);
    link_->drop_to_server = c.drop_to_server;
    link_->drop_to_client = c.drop_to_client;
    ASSERT_EQ(adapter_->StartSSL(), 0);
    Pump();
    // Millisecond steps, so that each retransmission runs when it is due.
    int64_t elapsed = 0;
    while (adapter_->ssl_state() == OpenSSLPSKStreamAdapter::SSL_CONNECTING && elapsed < 10000) {
      clock_.AdvanceTime(1);
      ++elapsed;
    }
    EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_CONNECTED);
    EXPECT_EQ(elapsed, c.connected_after_ms);
    EXPECT_TRUE(link_->server().connected());
  }
}

TEST_F(PskAdapterTest, WrongKeyIsReportedWithinTheTimeLimit) {
  LogCollector log;
  DtlsPskServer::Options options;
  options.key = "another-token";
  Create(kAesList, options);
  ASSERT_EQ(adapter_->StartSSL(), 0);
  Pump();
  // The server cannot read the client's Finished and drops it, as DTLS does
  // with records it cannot decrypt: only the time limit ends the wait.
  int64_t elapsed = 0;
  while (elapsed < 600000 && adapter_->ssl_state() == OpenSSLPSKStreamAdapter::SSL_CONNECTING) {
    clock_.AdvanceTime(100);
    elapsed += 100;
  }
  EXPECT_EQ(elapsed, OpenSSLPSKStreamAdapter::kHandshakeTimeLimitMs);
  EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_ERROR);
  EXPECT_EQ(handshake_errors_, (std::vector<int>{OpenSSLPSKStreamAdapter::kHandshakeErrorKeyNotAccepted}));
  EXPECT_TRUE(events_ & rtc::SE_CLOSE);
  EXPECT_LT(close_error_, 0);
  EXPECT_TRUE(log.Contains("the server did not accept the pre-shared key"));
  EXPECT_FALSE(log.Contains(kKey));
  EXPECT_FALSE(link_->server().connected());
  EXPECT_TRUE(link_->server().TakeReceived().empty());
  size_t written = 0;
  int error = 0;
  EXPECT_EQ(adapter_->Write("x", 1, &written, &error), rtc::SR_ERROR);
  EXPECT_EQ(error, close_error_);

  // A server that never answers is given up at the same limit, for another
  // reason.
  handshake_errors_.clear();
  Create(kAesList);
  link_->drop_to_server = 1000;
  ASSERT_EQ(adapter_->StartSSL(), 0);
  clock_.AdvanceTime(OpenSSLPSKStreamAdapter::kHandshakeTimeLimitMs);
  EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_ERROR);
  EXPECT_EQ(handshake_errors_, (std::vector<int>{OpenSSLPSKStreamAdapter::kHandshakeErrorOther}));
}

TEST_F(PskAdapterTest, NoSharedCipherReportsReasonOne) {
  DtlsPskServer::Options options;
  options.cipher_list = kAesList;
  Create(kChachaList, options);
  ASSERT_EQ(adapter_->StartSSL(), 0);
  Pump();
  EXPECT_EQ(handshake_errors_, (std::vector<int>{OpenSSLPSKStreamAdapter::kHandshakeErrorNoSharedCipher}));
  EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_ERROR);
  EXPECT_TRUE(events_ & rtc::SE_CLOSE);
}

TEST_F(PskAdapterTest, StartRules) {
  LogCollector log;
  Create(kAesList);
  SetPreSharedKey("");
  EXPECT_EQ(adapter_->StartSSL(), -1);
  EXPECT_TRUE(log.Contains("No PSK set, not able to start encryption session"));
  EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_NONE);
  SetPreSharedKey(kKey);
  EXPECT_EQ(adapter_->StartSSL(), 0);
  EXPECT_EQ(adapter_->StartSSL(), -1);  // already started
  Pump();
  EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_CONNECTED);
}

TEST_F(PskAdapterTest, StreamOperationsByState) {
  Create(kAesList);
  char buffer[64];
  size_t n = 0;
  int error = -1;

  // None: plain pass-through to the wrapped stream.
  ASSERT_EQ(adapter_->Write("plain", 5, &n, &error), rtc::SR_SUCCESS);
  EXPECT_EQ(link_->raw_to_server.back(), "plain");
  link_->client()->Deliver("raw");
  ASSERT_EQ(adapter_->Read(buffer, sizeof(buffer), &n, &error), rtc::SR_SUCCESS);
  EXPECT_EQ(std::string(buffer, n), "raw");

  // Wait: the wrapped stream is not open yet; its open event starts.
  link_->client()->state_ = rtc::SS_OPENING;
  ASSERT_EQ(adapter_->StartSSL(), 0);
  EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_WAIT);
  EXPECT_EQ(adapter_->Read(buffer, sizeof(buffer), &n, &error), rtc::SR_BLOCK);
  EXPECT_EQ(adapter_->Write("x", 1, &n, &error), rtc::SR_BLOCK);
  link_->client()->Open();
  EXPECT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_CONNECTING);
  EXPECT_EQ(adapter_->Write("x", 1, &n, &error), rtc::SR_BLOCK);
  Pump();
  ASSERT_EQ(adapter_->ssl_state(), OpenSSLPSKStreamAdapter::SSL_CONNECTED);

  // Closed: reads end, writes fail with code 0.
  adapter_->Close();
  EXPECT_EQ(adapter_->Read(buffer, sizeof(buffer), &n, &error), rtc::SR_EOS);
  EXPECT_EQ(adapter_->Write("x", 1, &n, &error), rtc::SR_ERROR);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(adapter_->GetState(), rtc::SS_CLOSED);
}

TEST_F(PskAdapterTest, RecordLargerThanTheReadBufferIsNotLost) {
  Create(kChachaList);
  ASSERT_EQ(adapter_->StartSSL(), 0);
  Pump();
  ASSERT_TRUE(link_->server().SendRecords({5000}, 'r'));
  Pump();
  std::string data;
  char buffer[1000];
  size_t n = 0;
  while (adapter_->Read(buffer, sizeof(buffer), &n, nullptr) == rtc::SR_SUCCESS) {
    EXPECT_EQ(n, sizeof(buffer));
    data.append(buffer, n);
    if (data.size() < 5000) {
      EXPECT_EQ(adapter_->BufferedBytes(), 5000 - data.size());
    }
  }
  EXPECT_EQ(data, std::string(5000, 'r'));
}

TEST_F(PskAdapterTest, PeerCloseEndsTheStream) {
  Create(kAesList);
  ASSERT_EQ(adapter_->StartSSL(), 0);
  Pump();
  link_->server().Shutdown();
  Pump();
  char buffer[16];
  EXPECT_EQ(adapter_->Read(buffer, sizeof(buffer), nullptr, nullptr), rtc::SR_EOS);
  EXPECT_EQ(adapter_->GetState(), rtc::SS_CLOSED);
}

TEST(CipherSuiteNameTest, KnownAndUnknownIds) {
  EXPECT_EQ(GetCipherSuiteStandardName(0x00A9), "TLS_PSK_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(GetCipherSuiteStandardName(0xCCAB), "TLS_PSK_WITH_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(GetCipherSuiteStandardName(0xFEFE), "");
}

}  // namespace
}  // namespace kelvaron
