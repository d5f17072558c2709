// A bonded connection over the websocket sub-port, against a real TLS
// websocket server on loopback: connectivity checks, the DTLS session and
// tunnel packets both ways all travel inside the websocket.

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "net/websocket/websocketclientmanager.h"
#include "net/websocket/websocketfactory.h"
#include "net/websocket/wsport.h"
#include "rtc/stun.h"
#include "tests/peers/dtlspskserver.h"
#include "tests/peers/testcertificates.h"
#include "tests/peers/websockettestserver.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"

namespace kelvaron {
namespace {

using testpeers::DtlsPskServer;
using testpeers::TestCertificates;
using testpeers::WebsocketTestServer;

constexpr char kServerName[] = "tunnel.kelvaron-test.example";
constexpr uint8_t kServerConnId = 9;
constexpr uint16_t kFeedbackType = 4;
constexpr size_t kHeaderLength = kTunnelHeaderLength;

// A DTLS record header: content type 20..63, major version 0xFE.
bool LooksLikeDtls(const std::string& packet) {
  return packet.size() >= 13 && static_cast<uint8_t>(packet[0]) >= 20 && static_cast<uint8_t>(packet[0]) <= 63 &&
         static_cast<uint8_t>(packet[1]) == 0xFE;
}

std::string Bytes(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.GetBuffer()), packet.GetLength());
}

// The server end of one bonded connection over the websocket transport:
// the websocket test server carries the stream of length-prefixed packets;
// this end answers the connectivity checks, runs the DTLS server and keeps
// the tunnel packets that arrive. It runs on the test's thread: Poll takes
// what the server received since the last call.
class WebsocketTunnelEnd {
 public:
  explicit WebsocketTunnelEnd(const TestCertificates& certificates)
      : server_(WebsocketTestServer::Options{certificates.certificate_file(), certificates.key_file()}),
        dtls_(DtlsPskServer::Options{kTestKey}, [this](const uint8_t* data, size_t length) {
          Send(std::string(reinterpret_cast<const char*>(data), length));
        }) {}

  bool Start() { return server_.Start(); }
  int port() const { return server_.port(); }
  WebsocketTestServer& server() { return server_; }
  DtlsPskServer& dtls() { return dtls_; }

  void Poll() {
    if (server_.connection_count() == 0) return;
    const std::string stream = server_.received(0);
    std::string rest;
    for (const std::string& packet : testpeers::ReadFrames(stream.substr(consumed_), &rest)) OnPacket(packet);
    consumed_ = stream.size() - rest.size();
  }

  // A tunnel packet inside the DTLS session.
  void SendTunnelPacket(const Packet& packet) { dtls_.Send(Bytes(packet)); }

  int checks_answered = 0;
  int plain_packets = 0;
  std::vector<std::string> tunnel_packets;

 private:
  void OnPacket(const std::string& packet) {
    std::string answer;
    if (cricket::AnswerBindingRequest(packet.data(), packet.size(), rtc::SocketAddress(rtc::Ip("127.0.0.1"), 9),
                                      "user", kTestIcePassword, &answer)) {
      ++checks_answered;
      Send(answer);
    } else if (LooksLikeDtls(packet)) {
      dtls_.OnDatagram(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
      for (std::string& plaintext : dtls_.TakeReceived()) tunnel_packets.push_back(std::move(plaintext));
    } else {
      ++plain_packets;
    }
  }

  void Send(const std::string& packet) { server_.Send(0, {testpeers::FrameStream({packet})}); }

  WebsocketTestServer server_;
  DtlsPskServer dtls_;
  size_t consumed_ = 0;
};

class KelvaronConnectionWebSocketTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  void OnData(KelvaronConnection*, Packet* packet) { received_.push_back(Bytes(*packet)); }

 protected:
  KelvaronConnectionWebSocketTest()
      : certificates_(kServerName), factory_(rtc::CurrentSocketServer()), network_(LoopbackKelvaronNetwork()) {
    lws_set_log_level(LLL_ERR, nullptr);
    WebSocketClientManager::Release();
    WebSocketClientManager::SetCaFilePathForTesting(certificates_.ca_file());
    WSPort::ClearFailedHttpsAttempts();
  }
  ~KelvaronConnectionWebSocketTest() override {
    if (port_) port_->Deallocate();
    connection_.reset();
    port_.reset();
    Pump();
    ws_factory_.reset();  // releases the client manager, ending its thread
    WebSocketClientManager::SetCaFilePathForTesting("");
    WSPort::ClearFailedHttpsAttempts();
  }

  // Runs the loop, and the server end, until |condition| holds.
  bool RunUntil(const std::function<bool()>& condition) {
    return rtc::WaitUntil([&] {
      end_->Poll();
      return condition();
    });
  }

  TransportTestEnvironment env_;
  TestCertificates certificates_;
  rtc::BasicPacketSocketFactory factory_;
  std::unique_ptr<WebSocketFactory> ws_factory_ = std::make_unique<WebSocketFactory>();
  std::shared_ptr<KelvaronNetwork> network_;
  std::unique_ptr<WebsocketTunnelEnd> end_;
  std::shared_ptr<KelvaronPort> port_;
  std::shared_ptr<KelvaronConnection> connection_;
  std::vector<std::string> received_;

  std::string DescribeTunnelPackets() {
    std::string text;
    for (const std::string& p : end_->tunnel_packets) text += std::to_string(p.size()) + " ";
    return text + "plain " + std::to_string(end_->plain_packets);
  }
};

TEST_F(KelvaronConnectionWebSocketTest, WorksOverTheWebSocketSubPort) {
  ASSERT_TRUE(certificates_.ok());
  end_ = std::make_unique<WebsocketTunnelEnd>(certificates_);
  ASSERT_TRUE(end_->Start());

  port_ = KelvaronPort::Create(rtc::Thread::Current(), &factory_, ws_factory_.get(), network_, network_->GetBestIP(),
                               0, 0, "user", kTestIcePassword, false);
  ASSERT_TRUE(port_);
  port_->PrepareAddress();
  ASSERT_TRUE(port_->HasWebSocketCandidates());

  // The server's websocket candidate: its name, resolved as the channel
  // resolves it, so that TLS checks the certificate against the name.
  rtc::SocketAddress server(kServerName, end_->port());
  server.SetResolvedIP(rtc::Ip("127.0.0.1"));
  cricket::Candidate remote;
  remote.set_protocol("https");
  remote.set_address(server);
  remote.set_username("user");
  remote.set_password(kTestIcePassword);
  connection_ = port_->CreateKelvaronConnection(remote, cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(connection_);
  EXPECT_TRUE(connection_->IsHttps());
  connection_->SignalReadTunnelPacket.connect(this, &KelvaronConnectionWebSocketTest::OnData);

  // The websocket opens, the checks are answered through it, and the DTLS
  // session runs inside it.
  ASSERT_TRUE(RunUntil([&] { return end_->server().connection_count() == 1; }));
  EXPECT_EQ(end_->server().handshake(0).subprotocol, "ws-protocol");
  EXPECT_EQ(end_->server().handshake(0).host, kServerName);
  ASSERT_TRUE(RunUntil([&] {
    connection_->PingAll(rtc::TimeMillis());
    return connection_->IsReady();
  }));
  EXPECT_GT(end_->checks_answered, 0);
  EXPECT_TRUE(end_->dtls().connected());
  EXPECT_EQ(end_->dtls().client_identity(), "kelvaron");
  EXPECT_EQ(1, port_->CountConnectionsByProtocol("https"));

  // Client to server: a data packet arrives inside the session, with its
  // tunnel header intact.
  PacketRef packet(PacketPoolManager::Instance().GetPacket(300));
  packet->SetPayloadLength(300);
  std::memset(packet->GetPayload(), 'u', 300);
  packet->SetFlow(3);
  packet->SetFlag(0x2, true);
  ASSERT_GT(connection_->SendPacket(packet.get(), false), 0);
  ASSERT_TRUE(RunUntil([&] {
    for (const std::string& p : end_->tunnel_packets)
      if (p.size() == kHeaderLength + 300 && p.compare(kHeaderLength, 300, std::string(300, 'u')) == 0) return true;
    return false;
  })) << DescribeTunnelPackets();
  EXPECT_EQ(end_->plain_packets, 0) << "nothing of the tunnel outside the session";

  // Server to client: its feedback names its id of the link, and its data
  // reaches the connection's reader.
  Packet feedback(kHeaderLength + Packet::kFeedbackPayloadLength + 100);
  feedback.SetFlag(Packet::MESSAGE_PACKET, true);
  feedback.SetSeqNum(kFeedbackType);
  feedback.SetFeedbackSessionValue(0x0102030405060708ull);
  feedback.SetFeedbackConnId(kServerConnId);
  feedback.SetFeedbackEncryptionMode(1);
  feedback.UpdateChecksum();
  end_->SendTunnelPacket(feedback);
  ASSERT_TRUE(RunUntil([&] { return connection_->GetRemoteId() == kServerConnId; }));
  EXPECT_EQ(connection_->GetRemotePortId(), 0x0102030405060708ull);

  Packet data(kHeaderLength + 200 + 100);
  data.SetPayloadLength(200);
  std::memset(data.GetPayload(), 'd', 200);
  data.SetFlow(1);
  data.SetSeqNum(1);
  data.SetConnSeqNum(1);
  data.UpdateChecksum();
  end_->SendTunnelPacket(data);
  ASSERT_TRUE(RunUntil([&] { return !received_.empty(); }));
  EXPECT_EQ(received_.front().size(), kHeaderLength + 200);
  EXPECT_EQ(received_.front().substr(kHeaderLength), std::string(200, 'd'));
}

}  // namespace
}  // namespace kelvaron
