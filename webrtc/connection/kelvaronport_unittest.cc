#include "webrtc/connection/kelvaronport.h"

#include <gtest/gtest.h>

#include <memory>

#include "net/websocket/websocketfactory.h"
#include "tests/peers/tunnelpeer.h"
#include "webrtc/connection/connectiontestutil.h"

namespace kelvaron {
namespace {

using testpeers::TunnelPeer;

class KelvaronPortTest : public ::testing::Test {
 protected:
  KelvaronPortTest() : factory_(rtc::CurrentSocketServer()), network_(LoopbackKelvaronNetwork()) {}
  ~KelvaronPortTest() override { Pump(); }

  std::shared_ptr<KelvaronPort> MakePort() {
    auto port = KelvaronPort::Create(rtc::Thread::Current(), &factory_, nullptr, network_, network_->GetBestIP(), 0, 0,
                                     "user", kTestIcePassword, false);
    port->PrepareAddress();
    return port;
  }

  TunnelPeer::Options PeerOptions(cricket::ProtocolType proto) {
    TunnelPeer::Options options;
    options.proto = proto;
    options.key = kTestKey;
    options.password = kTestIcePassword;
    options.answer_probes = false;
    return options;
  }

  // Pings and waits until the link can carry packets.
  static bool MakeReady(KelvaronConnection* connection) {
    connection->PingAll(rtc::TimeMillis());
    return rtc::WaitUntil([&] { return connection->IsReady(); });
  }

  TransportTestEnvironment env_;
  rtc::BasicPacketSocketFactory factory_;
  std::shared_ptr<KelvaronNetwork> network_;
  LogCollector log_;
};

TEST_F(KelvaronPortTest, IdsCountUpAndSocketIsReady) {
  auto a = MakePort();
  auto b = MakePort();
  auto c = MakePort();
  EXPECT_NE(0u, a->GetPortId());
  EXPECT_EQ(a->GetPortId() + 1, b->GetPortId());
  EXPECT_EQ(b->GetPortId() + 1, c->GetPortId());
  EXPECT_GE(a->GetNetworkSocket(), 0);
  int dont_fragment = 0;
  EXPECT_EQ(0, a->GetOption(rtc::Socket::OPT_DONTFRAGMENT, &dont_fragment));
  EXPECT_EQ(1, dont_fragment);
  EXPECT_TRUE(a->HasTcpCandidates());
  EXPECT_TRUE(log_.Contains("KelvaronPort created " + std::to_string(a->GetPortId())));
}

TEST_F(KelvaronPortTest, FailingCounterNeedsSixteenFailingUpdates) {
  auto port = MakePort();
  for (int i = 0; i < 15; ++i) port->set_failing(true);
  EXPECT_FALSE(port->IsFailing());
  port->set_failing(true);
  EXPECT_TRUE(port->IsFailing());
  port->set_failing(false);
  EXPECT_FALSE(port->IsFailing());
  EXPECT_TRUE(log_.Contains("KelvaronPort::set_failing 0, sec = 15"));
  // Without any working connection an update counts as failing.
  port->UpdateFailing();
  EXPECT_TRUE(port->IsFailing());
}

TEST_F(KelvaronPortTest, RefusesOtherFamiliesAndConnectionsAfterDeallocation) {
  auto port = MakePort();
  int destroyed = 0;
  port->SubscribePortDestroyed([&destroyed](cricket::Port*) { ++destroyed; }, &destroyed);
  TunnelPeer peer(PeerOptions(cricket::PROTO_UDP));
  cricket::Candidate v6 = peer.candidate();
  v6.set_address(rtc::SocketAddress(rtc::Ip("::1"), 5000));
  EXPECT_FALSE(port->CreateKelvaronConnection(v6, cricket::ORIGIN_MESSAGE));
  cricket::Candidate other = peer.candidate();
  other.set_protocol("ssltcp");
  EXPECT_FALSE(port->CreateKelvaronConnection(other, cricket::ORIGIN_MESSAGE));

  auto connection = port->CreateKelvaronConnection(peer.candidate(), cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(port->HasCreatedConnection());
  EXPECT_EQ(connection, port->FindConnection(peer.address(), "udp"));
  EXPECT_EQ(1, port->CountConnectionsByProtocol("udp"));

  port->Deallocate();
  port->Deallocate();
  EXPECT_EQ(1u, log_.Count("Deallocating port: "));
  EXPECT_EQ(1, destroyed);
  EXPECT_TRUE(connection->IsDestroyed());
  EXPECT_TRUE(port->connections().empty());
  EXPECT_FALSE(port->CreateKelvaronConnection(peer.candidate(), cricket::ORIGIN_MESSAGE));
  EXPECT_TRUE(log_.Contains("In process of deallocating, not creating new connection"));
  Pump();
  EXPECT_TRUE(log_.Contains("Deleting connection: "));
  port->UnsubscribePortDestroyed(&destroyed);
}

TEST_F(KelvaronPortTest, WebSocketSubPortMakesHttpsConnectionsUntilTheServerIsRefused) {
  WebSocketFactory ws_factory;
  WSPort::ClearFailedHttpsAttempts();
  auto port = KelvaronPort::Create(rtc::Thread::Current(), &factory_, &ws_factory, network_, network_->GetBestIP(), 0,
                                   0, "user", kTestIcePassword, false);
  port->PrepareAddress();
  ASSERT_TRUE(port->HasWebSocketCandidates());
  EXPECT_EQ("https", port->ws_port()->Candidates()[0].protocol());

  cricket::Candidate remote;
  remote.set_protocol("https");
  remote.set_address(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 1));
  remote.set_username("user");
  remote.set_password(kTestIcePassword);
  EXPECT_TRUE(port->CanCreateWebSocketConnection({remote}));
  auto connection = port->CreateKelvaronConnection(remote, cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->IsHttps());
  EXPECT_EQ(cricket::PROTO_HTTPS, connection->transport_protocol());
  EXPECT_FALSE(connection->IsMtuDiscoveryOn());
  EXPECT_EQ(1, port->CountConnectionsByProtocol("https"));

  for (int i = 0; i <= WSPort::kMaxFailedAttempts; ++i) WSPort::RecordFailedHttpsAttempt(port->ws_port(), remote);
  EXPECT_FALSE(port->CanCreateWebSocketConnection({remote}));
  EXPECT_FALSE(port->CreateKelvaronConnection(remote, cricket::ORIGIN_MESSAGE));
  port->Deallocate();
  Pump();
  WSPort::ClearFailedHttpsAttempts();
}

// TCP that dies without ever working while UDP works marks the port's TCP
// inactive; once some TCP connection heard from the server it never does.
TEST_F(KelvaronPortTest, TcpInactiveOnlyWhenTcpNeverWorkedButUdpDoes) {
  auto port = MakePort();
  TunnelPeer udp_peer(PeerOptions(cricket::PROTO_UDP));
  TunnelPeer tcp_peer(PeerOptions(cricket::PROTO_TCP));
  auto udp = port->CreateKelvaronConnection(udp_peer.candidate(), cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(udp && MakeReady(udp.get()));

  auto tcp = port->CreateKelvaronConnection(tcp_peer.candidate(), cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(tcp);
  tcp->Destroy(true);
  EXPECT_TRUE(port->IsTcpInactive());
  EXPECT_EQ(1u, port->connections().size());
  port->ResetTcpInactive();
  EXPECT_FALSE(port->IsTcpInactive());
  EXPECT_TRUE(log_.Contains("Reset tcp inactive on port"));

  auto worked = port->CreateKelvaronConnection(tcp_peer.candidate(), cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(worked && MakeReady(worked.get()));
  worked->SendFeedbackPacket();
  ASSERT_TRUE(rtc::WaitUntil([&] { return worked->HasReceivedFeedback(); }));
  worked->Destroy(true);
  EXPECT_TRUE(port->HasTcpWorked());
  auto later = port->CreateKelvaronConnection(tcp_peer.candidate(), cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(later);
  later->Destroy(true);
  EXPECT_FALSE(port->IsTcpInactive());
  EXPECT_EQ(1, port->CountWritableConnections());
  EXPECT_EQ(1, port->CountConnections("udp", false));
  port->Deallocate();
}

}  // namespace
}  // namespace kelvaron
