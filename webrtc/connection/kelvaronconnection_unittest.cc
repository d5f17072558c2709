#include "webrtc/connection/kelvaronconnection.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "platform/tcpstats.h"
#include "rtc/socket_errors.h"
#include "tests/peers/tunnelpeer.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

using testpeers::TunnelPeer;

constexpr uint8_t kPeerId = 7;

TunnelPeer::Options PeerOptions(cricket::ProtocolType proto = cricket::PROTO_UDP) {
  TunnelPeer::Options options;
  options.proto = proto;
  options.key = kTestKey;
  options.password = kTestIcePassword;
  options.conn_id = kPeerId;
  return options;
}

// A TCP link's peer 40 ms away that leaves the start-up's probes
// unanswered.
TunnelPeer::Options StartingTcpPeerOptions() {
  TunnelPeer::Options options = PeerOptions(cricket::PROTO_TCP);
  options.path_delay_ms = 40;
  options.answer_probes = false;
  return options;
}

// A data packet of |payload| bytes as the channel hands it over.
PacketRef DataPacket(size_t payload, uint16_t flow = 1) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(payload));
  packet->SetPayloadLength(payload);
  packet->SetFlow(flow);
  packet->SetFlag(0x2, true);
  return packet;
}

// As the channel sends: the packet, then its count for the link.
void SendData(KelvaronConnection* connection, int count) {
  for (int i = 0; i < count; ++i) {
    PacketRef packet = DataPacket(1000);
    ASSERT_GT(connection->SendPacket(packet.get(), false), 0);
    connection->OnPacketSent(packet.get());
  }
}

class KelvaronConnectionTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  KelvaronConnectionTest() : factory_(rtc::CurrentSocketServer()), network_(LoopbackKelvaronNetwork()) {
    driver_.set_tick([this] {
      if (connection_ && !connection_->IsDestroyed()) connection_->CheckStuck();
    });
  }
  ~KelvaronConnectionTest() override { Release(); }

  void Release() {
    if (port_) port_->Deallocate();
    connection_.reset();
    port_.reset();
    Pump();
  }

  void Connect(TunnelPeer& peer) {
    port_ = KelvaronPort::Create(rtc::Thread::Current(), &factory_, nullptr, network_, network_->GetBestIP(), 0, 0,
                                 "user", kTestIcePassword, false);
    ASSERT_TRUE(port_);
    port_->PrepareAddress();
    connection_ = port_->CreateKelvaronConnection(peer.candidate(), cricket::ORIGIN_MESSAGE);
    ASSERT_TRUE(connection_);
    KelvaronConnection* c = connection_.get();
    c->SignalConnectionReady.connect(this, &KelvaronConnectionTest::OnReady);
    c->SignalRemoteIdAssigned.connect(this, &KelvaronConnectionTest::OnRemoteId);
    c->SignalMtuChanged.connect(this, &KelvaronConnectionTest::OnMtu);
    c->SignalIncomingPacketsLost.connect(this, &KelvaronConnectionTest::OnLost);
    c->SignalReadTunnelPacket.connect(this, &KelvaronConnectionTest::OnData);
    c->SignalTransportSocketClosed.connect(this, &KelvaronConnectionTest::OnClosed);
    c->SignalConnectionDestroyed.connect(this, &KelvaronConnectionTest::OnDestroyed);
    c->SignalOverlimit.connect(this, &KelvaronConnectionTest::OnOverlimit);
  }

  // Pings, then lets the checks and the DTLS handshake run: a peer with a
  // path delay answers only as the test's clock runs.
  void BecomeReady(TunnelPeer& peer) {
    Connect(peer);
    connection_->PingAll(rtc::TimeMillis());
    const auto ready = [&] { return connection_->IsReady(); };
    const bool delayed = peer.options().path_delay_ms + peer.options().forward_delay_ms > 0;
    ASSERT_TRUE(delayed ? driver_.RunUntil(ready, 10000) : rtc::WaitUntil(ready));
    Pump();
  }

  // One feedback round: ours out (requesting one), the peer's back after
  // its path delay.
  void ExchangeFeedback(TunnelPeer& peer) {
    const size_t before = peer.CountOfType(KelvaronConnection::kFeedbackType);
    connection_->SendFeedbackPacket();
    ASSERT_TRUE(rtc::WaitUntil([&] { return peer.CountOfType(KelvaronConnection::kFeedbackType) > before; }));
    driver_.Run(peer.options().forward_delay_ms + peer.options().path_delay_ms + 10);
  }

  // The link's round trip measured, then reports of a receive rate still
  // growing, each after enough sent to judge (the first only starts the
  // count): a TCP link's start-up ends there only on its sockets' resends.
  void ReportGrowingReceiveRates(TunnelPeer& peer) {
    for (int i = 0; i < 10; ++i) ExchangeFeedback(peer);
    ASSERT_FALSE(connection_->HasBandwidthEstimate());
    peer.options().answer_feedback = false;
    for (uint32_t rate : {2000000, 2500000, 3000000}) {
      SendData(connection_.get(), 20);
      driver_.Run(50);
      peer.SendFeedback(kPeerId, 0, 0, rate);
      driver_.Run(100);
    }
    peer.options().answer_feedback = true;
  }

  void OnReady(KelvaronConnection*) { ++ready_; }
  void OnRemoteId(KelvaronConnection*, uint8_t id) { remote_ids_.push_back(id); }
  void OnMtu(KelvaronConnection*, uint64_t mtu) { mtus_.push_back(mtu); }
  void OnLost(KelvaronConnection*, uint16_t first, uint16_t end, uint16_t count, uint8_t remote) {
    lost_ += count;
    lost_remote_id_ = remote;
  }
  void OnData(KelvaronConnection*, Packet*) { ++data_; }
  void OnClosed(CricketConnectionWrapper*, uint16_t) {
    closed_at_ = rtc::TimeMillis();
    ++closed_;
  }
  void OnDestroyed(KelvaronConnection*) { destroyed_at_ = rtc::TimeMillis(); }
  void OnOverlimit(KelvaronConnection*, const std::string& guid, UsageLimit usage) { overlimits_.push_back(usage); }

  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  ClockDriver driver_{&clock_};
  rtc::BasicPacketSocketFactory factory_;
  std::shared_ptr<KelvaronNetwork> network_;
  std::shared_ptr<KelvaronPort> port_;
  std::shared_ptr<KelvaronConnection> connection_;
  LogCollector log_;

  int ready_ = 0;
  std::vector<uint8_t> remote_ids_;
  std::vector<uint64_t> mtus_;
  int lost_ = 0;
  uint8_t lost_remote_id_ = 0;
  int data_ = 0;
  int64_t closed_at_ = 0;
  int closed_ = 0;
  int64_t destroyed_at_ = 0;
  std::vector<UsageLimit> overlimits_;
};

TEST_F(KelvaronConnectionTest, BecomesUsableAndLearnsThePeerFromFeedback) {
  TunnelPeer peer(PeerOptions());
  BecomeReady(peer);
  EXPECT_EQ(1, ready_);
  EXPECT_TRUE(connection_->HasConnected());
  EXPECT_TRUE(peer.AllSessionsConnected());
  EXPECT_NE(0, connection_->GetId());
  EXPECT_EQ(port_->GetPortId(), connection_->GetPortId());

  // Until the peer is known every packet asks for its feedback, and the
  // periodic update sends ours.
  connection_->CheckStuck();
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetRemoteId() == kPeerId; }));
  const auto feedback = peer.ReceivedOfType(KelvaronConnection::kFeedbackType);
  ASSERT_FALSE(feedback.empty());
  const TunnelPeer::Received& first = feedback.front();
  EXPECT_TRUE(first.encrypted);
  EXPECT_TRUE(first.flags & Packet::FEEDBACK_REQUESTED);
  ASSERT_EQ(Packet::kFeedbackPayloadLength, first.payload.size());
  EXPECT_EQ(connection_->GetId(), static_cast<uint8_t>(first.payload[21]));
  EXPECT_EQ(std::vector<uint8_t>{kPeerId}, remote_ids_);
  EXPECT_EQ(peer.options().port_id, connection_->GetRemotePortId());
  EXPECT_TRUE(connection_->HasReceivedFeedback());

  // Known now: no more requests on our packets.
  ExchangeFeedback(peer);
  EXPECT_FALSE(peer.ReceivedOfType(KelvaronConnection::kFeedbackType).back().flags & Packet::FEEDBACK_REQUESTED);
  EXPECT_EQ(1u, remote_ids_.size());
}

TEST_F(KelvaronConnectionTest, HeaderEchoesTheLastTimestampAndAcknowledges) {
  TunnelPeer::Options options = PeerOptions();
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  connection_->CheckStuck();
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetRemoteId() == kPeerId; }));

  peer.SendData(1, 100);
  ASSERT_TRUE(rtc::WaitUntil([&] { return data_ == 1; }));
  const uint16_t peer_timestamp = NowMillis16();  // the peer stamped it now
  driver_.Run(30);
  auto send = [&] {
    PacketRef packet = DataPacket(100);
    EXPECT_GT(connection_->SendPacket(packet.get(), false), 0);
    EXPECT_TRUE(rtc::WaitUntil([&] { return !peer.received().back().in_band(); }));
    return peer.received().back();
  };
  const TunnelPeer::Received held = send();
  EXPECT_EQ(static_cast<uint16_t>(peer_timestamp + 30), held.echo);  // its stamp plus our hold
  EXPECT_EQ(1, held.last_rx_seq);
  EXPECT_FALSE(connection_->NeedsSequenceAck());

  driver_.Run(500);
  EXPECT_EQ(0, send().echo);  // too old to be worth echoing
}

TEST_F(KelvaronConnectionTest, MeasuresLatencyFromTheEchoedTimestamp) {
  TunnelPeer::Options options = PeerOptions();
  options.path_delay_ms = 40;
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  EXPECT_FALSE(connection_->HasLatencySample());
  // Until then the connectivity checks' round trip stands in (read to the
  // test clock's step).
  EXPECT_NEAR(40, connection_->GetExpectedRoundTrip(), 10);
  EXPECT_EQ(500 + connection_->GetExpectedRoundTrip(), connection_->GetSendTimeout());
  EXPECT_EQ(100, connection_->GetReorderWaitTimeout());

  for (int i = 0; i < 7; ++i) ExchangeFeedback(peer);
  // Seven samples are not enough to trust the average.
  EXPECT_EQ(0, connection_->GetLatency());
  ExchangeFeedback(peer);
  EXPECT_EQ(40, connection_->GetLatency());
  EXPECT_EQ(40, connection_->GetPacketLatency());
  EXPECT_TRUE(connection_->HasLatencySample());
  EXPECT_EQ(0, connection_->GetJitter());
}

// A satellite link's first acknowledgement comes after the half second a
// quick link is given: judged on that default, a link that just opened on a
// 600 ms path was taken for silent and for lost before anything it sent
// could be answered.
TEST_F(KelvaronConnectionTest, ALinkWithoutASampleOfItsOwnIsGivenItsChecksRoundTrip) {
  TunnelPeer::Options options = PeerOptions();
  options.path_delay_ms = 600;
  TunnelPeer peer(options);
  BecomeReady(peer);
  ASSERT_FALSE(connection_->HasLatencySample());
  ASSERT_EQ(0, connection_->GetMinLatency());
  // The check went again at 500 ms: the round trip is from its first send.
  EXPECT_NEAR(600, connection_->GetExpectedRoundTrip(), 30);
  EXPECT_GE(connection_->GetSendTimeout(), 1100);
}

TEST_F(KelvaronConnectionTest, AccountsLossInBothDirections) {
  TunnelPeer peer(PeerOptions());
  BecomeReady(peer);
  connection_->CheckStuck();
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetRemoteId() == kPeerId; }));
  driver_.Run(400);  // the MTU probe series ends
  peer.options().answer_feedback = false;

  // What the peer received of ours: it reports its loss in its feedback.
  peer.SendFeedback(kPeerId, 0, 0.05, 10000);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetSentLoss() > 0; }));
  EXPECT_NEAR(0.05, connection_->GetSentLoss(), 1e-4);

  // What we receive: 15 of 20 connection sequence numbers arrive. The
  // window reaches back 10 updates: fill it with quiet ones first.
  for (int i = 0; i < 10; ++i) connection_->CheckStuck();
  for (uint16_t seq = 1; seq <= 20; ++seq) {
    if (seq < 6 || seq > 10) peer.SendData(seq, 100);
  }
  ASSERT_TRUE(rtc::WaitUntil([&] { return data_ == 15; }));
  driver_.Run(600);
  EXPECT_EQ(5, lost_);
  EXPECT_EQ(kPeerId, lost_remote_id_);
  EXPECT_EQ(5u, connection_->GetReceivedLostPackets());
  connection_->CheckStuck();
  EXPECT_NEAR(0.25, connection_->GetReceivedLoss(), 1e-9);
  EXPECT_TRUE(connection_->IsLosingConnectivity(false, false, false, true));
  EXPECT_TRUE(connection_->IsPoor());
}

// Loss the far end reports while the link's round trip stands well above
// its least (a queue) ended a start-up that overfilled the queue: the loss
// was the start-up's, and for as long as the far end's window reaches back
// to it the link is neither lossy nor poor for it. So is loss so heavy that
// no link worth growing into loses it by itself, queue or not (a short queue
// or bunched acknowledgements hide it from the round trip). Moderate loss
// without the queue, or loss still reported once the window has moved on,
// is the link's own. A queue on the way back (a download filling it) is not
// one our sends built: it holds the round trip up just the same, yet the
// loss is the link's own.
TEST_F(KelvaronConnectionTest, LossOfAStartupThatOverfilledTheQueueIsNotTheLinks) {
  struct Case {
    const char* queue;
    int forward_ms;
    int back_ms;
    double loss;
    bool startups;
  };
  const Case cases[] = {{"on the way there", 80, 0, 0.12, true},
                        {"none", 0, 0, 0.12, false},
                        {"none", 0, 0, 0.3, true},
                        {"on the way back", 0, 80, 0.12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queue " << c.queue << ", loss " << c.loss);
    TunnelPeer::Options options = PeerOptions();
    options.path_delay_ms = 40;
    options.answer_probes = false;
    TunnelPeer peer(options);
    BecomeReady(peer);
    for (int i = 0; i < 10; ++i) ExchangeFeedback(peer);
    ASSERT_EQ(40, connection_->GetMinLatency());
    if (c.forward_ms != 0 || c.back_ms != 0) {
      peer.options().forward_delay_ms = c.forward_ms;
      peer.options().path_delay_ms += c.back_ms;
      for (int i = 0; i < 10; ++i) ExchangeFeedback(peer);
      ASSERT_GT(connection_->GetPacketLatency(), 90) << "the round trip rose either way";
    }
    peer.options().answer_feedback = false;
    // Two reports running, as a start-up's receive rate still grows.
    for (uint32_t rate : {2000000, 2500000}) {
      peer.SendFeedback(kPeerId, 0, c.loss, rate);
      driver_.Run(100);
    }
    EXPECT_NEAR(c.startups ? 0.0 : c.loss, connection_->GetSentLoss(), 1e-4);
    EXPECT_EQ(!c.startups, connection_->IsLosingConnectivity(false, false, false, true));
    if (c.startups) {
      driver_.Run(int64_t{KelvaronConnection::kLossWindowSamples + 1} * 1000);
      peer.SendFeedback(kPeerId, 0, c.loss, 2000000);
      driver_.Run(100);
      EXPECT_NEAR(c.loss, connection_->GetSentLoss(), 1e-4);
      EXPECT_TRUE(connection_->IsLosingConnectivity(false, false, false, true));
    }
    Release();
  }
}

// A TCP link counts as lossy after two ticks in a row that sent enough to
// measure and lost more than a twentieth of it, or at once after a busy tick
// that lost more than 3 %; a clean tick clears the count, and a tick with too
// little sent leaves it as it was.
TEST(KelvaronConnectionLossyStream, CountsLossyTicksThatSentEnoughToMeasure) {
  constexpr uint32_t kEnough = KelvaronConnection::kLossyStreamMinBytes;
  constexpr uint32_t kBusy = KelvaronConnection::kLossyStreamBusyBytes;
  struct Tick {
    uint32_t bytes;
    double loss;
    bool lossy_after;
  };
  const Tick ticks[] = {
      {kEnough, 0.10, false},      // one tick is not yet a stream that keeps losing
      {kEnough, 0.10, true},       // the second in a row is
      {100, 0.0, true},            // a quiet tick (the link was given nothing) keeps it
      {kEnough, 0.11, true},       // further lossy ticks keep it, the count bounded
      {kEnough, 0.04, false},      // a clean tick clears it
      {kEnough - 1, 0.30, false},  // too little sent to judge
      {kEnough, 0.06, false},
      {kEnough, 0.30, true},
      {kBusy, 0.02, false},        // a busy clean tick clears it too
      {kBusy - 1, 0.04, false},    // below the busy mark 4 % is clean
      {kBusy, 0.04, true},         // a busy tick that lost settles it alone
      {kBusy, 0.03, false},
  };
  int count = 0;
  for (size_t i = 0; i < std::size(ticks); ++i) {
    count = KelvaronConnection::NextLossyStreamTicks(count, ticks[i].bytes, ticks[i].loss);
    EXPECT_EQ(count >= KelvaronConnection::kLossyStreamTicks, ticks[i].lossy_after) << "tick " << i;
  }
}

TEST_F(KelvaronConnectionTest, MtuSettlesOnTheLargestProbeThePathCarries) {
  TunnelPeer::Options options = PeerOptions();
  options.path_mtu = 1400;
  TunnelPeer peer(options);
  BecomeReady(peer);
  driver_.Run(500);

  // 1452, 1444 and 1432 were lost on the way; the answer to 1352 (1400
  // bytes on the path) decided and dropped the rest of the series.
  std::vector<size_t> probes;
  for (const auto& r : peer.ReceivedOfType(KelvaronConnection::kMtuProbe)) probes.push_back(r.payload.size());
  EXPECT_EQ((std::vector<size_t>{1352}), probes);
  EXPECT_TRUE(connection_->IsMtuDecided());
  EXPECT_EQ(1352u, connection_->GetAgreedMtu());
  // Encrypted: 1400 - IPv4/UDP 28 - tunnel header 20 - record 37.
  EXPECT_EQ(1315u, connection_->GetMtu());
  EXPECT_EQ(1315u, mtus_.back());
  const auto decisions = peer.ReceivedOfType(KelvaronConnection::kMtuDecision);
  ASSERT_EQ(1u, decisions.size());
  EXPECT_EQ(1352u, decisions[0].payload.size());
  EXPECT_EQ(1315, connection_->GetMaxPacketSize());

  // A payload above the effective MTU is refused with "message too long".
  PacketRef big = DataPacket(1316);
  EXPECT_EQ(-1, connection_->SendPacket(big.get(), true));
  EXPECT_EQ(rtc::kSocketErrorMessageTooLong, connection_->GetError());
}

// A probe's size is its size on the path, and the record overhead comes off
// once: a full-size encrypted packet fills the path exactly.
TEST_F(KelvaronConnectionTest, EncryptedPacketsFillThePathTheProbesFound) {
  struct Case {
    size_t path_mtu;
    uint64_t agreed;
  };
  for (const Case& c : {Case{1500, 1452}, Case{1492, 1444}, Case{1280, 1232}}) {
    SCOPED_TRACE(c.path_mtu);
    TunnelPeer::Options options = PeerOptions();
    options.path_mtu = c.path_mtu;
    TunnelPeer peer(options);
    BecomeReady(peer);
    driver_.Run(500);
    ASSERT_TRUE(connection_->IsMtuDecided());
    for (const auto& r : peer.ReceivedOfType(KelvaronConnection::kMtuProbe)) EXPECT_FALSE(r.encrypted);
    EXPECT_EQ(c.agreed, connection_->GetAgreedMtu());
    EXPECT_EQ(c.path_mtu - 28 - 20 - 37, connection_->GetMtu());

    const size_t before = peer.data_packets().size();
    PacketRef full = DataPacket(connection_->GetMtu());
    ASSERT_GT(connection_->SendPacket(full.get(), true), 0);
    ASSERT_TRUE(rtc::WaitUntil([&] { return peer.data_packets().size() > before; }));
    Release();
  }
}

TEST_F(KelvaronConnectionTest, SmallerNetworkMtuSkipsProbesAndThePeerMayLowerIt) {
  network_->set_mtu(1400);
  TunnelPeer::Options options = PeerOptions();
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  driver_.Run(500);
  std::vector<size_t> probes;
  for (const auto& r : peer.ReceivedOfType(KelvaronConnection::kMtuProbe)) probes.push_back(r.payload.size());
  EXPECT_EQ((std::vector<size_t>{1352, 1232, 1352, 1152, 1232, 1052, 1152}), probes);
  EXPECT_TRUE(log_.Contains("Mtu size of 1452 is greater than network MTU of 1352, skipping this message"));

  // The peer announces a smaller MTU; sizes outside 548..1500 are refused.
  peer.SendInBand(KelvaronConnection::kMtuUpdate, 1200);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetAgreedMtu() == 1200; }));
  EXPECT_EQ(1163u, connection_->GetMtu());
  peer.SendInBand(KelvaronConnection::kMtuUpdate, 547);
  peer.SendInBand(KelvaronConnection::kMtuDecision, 1501);
  ASSERT_TRUE(rtc::WaitUntil([&] { return log_.Contains("Rejecting MTU_DECISION with out-of-range size 1501"); }));
  EXPECT_TRUE(log_.Contains("Rejecting MTU_UPDATE with out-of-range size 547"));
  EXPECT_EQ(1200u, connection_->GetAgreedMtu());

  // A smaller decision is answered with our size; a larger one is taken.
  peer.SendInBand(KelvaronConnection::kMtuDecision, 1100);
  ASSERT_TRUE(rtc::WaitUntil([&] { return peer.CountOfType(KelvaronConnection::kMtuResponse) == 1; }));
  EXPECT_EQ(1200u, peer.ReceivedOfType(KelvaronConnection::kMtuResponse)[0].payload.size());
  peer.SendInBand(KelvaronConnection::kMtuDecision, 1300);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetAgreedMtu() == 1300; }));
}

TEST_F(KelvaronConnectionTest, LoweringStopsWhereBothEndsStillAgree) {
  TunnelPeer::Options options = PeerOptions();
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  peer.SendInBand(KelvaronConnection::kMtuUpdate, 559);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetAgreedMtu() == 559; }));
  connection_->DecreaseMtu();
  EXPECT_EQ(548u, connection_->GetAgreedMtu());  // not 539: the peer refuses that
  connection_->DecreaseMtu();
  EXPECT_EQ(548u, connection_->GetAgreedMtu());
  EXPECT_TRUE(log_.Contains("MTU already at minimum size of 548, not decreasing further"));
  ASSERT_TRUE(rtc::WaitUntil([&] { return peer.CountOfType(KelvaronConnection::kMtuUpdate) == 1; }));
  EXPECT_EQ(548u, peer.ReceivedOfType(KelvaronConnection::kMtuUpdate)[0].payload.size());
}

TEST_F(KelvaronConnectionTest, TcpLinkRunsNoMtuDiscovery) {
  TunnelPeer peer(PeerOptions(cricket::PROTO_TCP));
  BecomeReady(peer);
  driver_.Run(500);
  EXPECT_FALSE(connection_->IsMtuDiscoveryOn());
  EXPECT_EQ(65535, connection_->GetMaxPacketSize());
  EXPECT_EQ(0u, peer.CountOfType(KelvaronConnection::kMtuProbe));
  connection_->SendFeedbackPacket();
  ASSERT_TRUE(rtc::WaitUntil([&] { return peer.CountOfType(KelvaronConnection::kFeedbackType) > 0; }));
  const uint32_t flags = peer.ReceivedOfType(KelvaronConnection::kFeedbackType).back().flags;
  EXPECT_TRUE(flags & 0x2000);
  EXPECT_FALSE(flags & Packet::FRAGMENT_PACKET);
}

TEST_F(KelvaronConnectionTest, ParallelTcpSocketsOpenRotateAndClose) {
  env_.settings["parallel_sockets"]["all"] = 3;
  env_.settings["transport_rotation_minutes"] = 1;
  TunnelPeer::Options options = PeerOptions(cricket::PROTO_TCP);
  TunnelPeer peer(options);
  BecomeReady(peer);
  EXPECT_EQ(3u, connection_->GetMaxNumParallelConnections());
  EXPECT_EQ(1u, connection_->GetCurrentNumParallelConnections());

  // Without auto scaling the link runs the maximum.
  connection_->SetTransportMode(0);
  driver_.Run(1000);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetNumWriteConnections() == 3; }));
  EXPECT_EQ(3u, peer.num_tcp_connections());
  // Packets of one flow keep to one socket; different flows spread.
  auto link_of_flow = [&](uint16_t flow) {
    PacketRef packet = DataPacket(300 + flow, flow);
    EXPECT_GT(connection_->SendPacket(packet.get(), false), 0);
    EXPECT_TRUE(rtc::WaitUntil([&] { return !peer.received().empty() && peer.received().back().flow == flow; }));
    return peer.received().back().link;
  };
  const size_t flow7 = link_of_flow(7);
  EXPECT_EQ(flow7, link_of_flow(10));
  EXPECT_NE(flow7, link_of_flow(8));

  // A minute on, the sockets are too old: replacements come first, then
  // each aged socket goes once a replacement is ready.
  driver_.Run(59000);
  ASSERT_TRUE(rtc::WaitUntil([&] {
    driver_.Run(10);
    return closed_ == 3 && connection_->GetNumWriteConnections() == 3;
  }));
  // The first socket is older than the other two and goes first.
  const size_t spawned = log_.text().find("Rotating TCP sockets: aged = 1, in_flight = 0, spawning 1 replacement(s)");
  ASSERT_NE(std::string::npos, spawned);
  EXPECT_LT(spawned, log_.text().find("Rotating out aged TCP socket"));
  EXPECT_TRUE(log_.Contains("Rotating TCP sockets: aged = 2, in_flight = 0, spawning 2 replacement(s)"));
  EXPECT_EQ(3u, log_.Count("Rotating out aged TCP socket"));
  EXPECT_EQ(6u, peer.total_tcp_connections());
  driver_.Run(1000);  // the closed ones are cleaned up
  EXPECT_EQ(3u, connection_->GetNumCricketConnections());
  ASSERT_TRUE(rtc::WaitUntil([&] { return peer.num_tcp_connections() == 3; }));

  // A lower maximum closes the surplus.
  connection_->SetMaxNumParallelConnections(1);
  EXPECT_EQ(1u, connection_->GetNumCricketConnections());
  EXPECT_TRUE(log_.Contains("Decreasing connections for"));
  ASSERT_TRUE(rtc::WaitUntil([&] { return peer.num_tcp_connections() == 1; }));
  EXPECT_TRUE(connection_->IsReady());
}

// The sockets' statistics as a lossy path of |rtt_ms| reports them: a
// share of what goes out, |percent|, sent again. Set to 0, each socket's
// resent bytes stay where they were, plus |resent|.
class LossyPathStats : public platform::TcpStatsReader {
 public:
  explicit LossyPathStats(int resent_percent, uint32_t rtt_ms = 100) : percent(resent_percent), rtt_ms_(rtt_ms) {}
  bool IsSupported() const override { return true; }
  int Read(int socket, platform::TcpSocketStats* stats) const override {
    if (const int error = platform::TcpStatsReader::Default().Read(socket, stats)) return error;
    uint64_t& lost = lost_[socket];
    if (percent != 0) lost = stats->bytes_out * percent / 100;
    stats->bytes_retransmitted = lost + resent;
    stats->rtt_us = rtt_ms_ * 1000;
    return 0;
  }

  int percent;
  uint64_t resent = 0;

 private:
  const uint32_t rtt_ms_;
  mutable std::map<int, uint64_t> lost_;
};

// Links made while it lives read their sockets through |reader|.
class ScopedTcpStatsReader {
 public:
  explicit ScopedTcpStatsReader(const platform::TcpStatsReader* reader) { SetTcpStatsReaderForLinks(reader); }
  ~ScopedTcpStatsReader() { SetTcpStatsReaderForLinks(nullptr); }
};

// A busy link reads the same loss whenever its sockets are polled. The
// periodic check caps the retransmission ratio by what TCP survives at the
// link's rate, and the poll when a parallel socket opened did not: it read
// a fast link's start-up overflow as 15 % loss, the next check judged the
// link poor for it, and its recovery sent the controller back to start-up.
TEST_F(KelvaronConnectionTest, AParallelSocketOpeningReadsTheLinksLossAsThePeriodicCheckDoes) {
  static const LossyPathStats stats(15);
  // One socket while the link gets busy: a busy link in auto mode opens
  // its second one at once.
  env_.settings["parallel_sockets"]["all"] = 1;
  TunnelPeer peer(PeerOptions(cricket::PROTO_TCP));
  {
    ScopedTcpStatsReader lossy(&stats);
    BecomeReady(peer);
  }
  connection_->InitializeInflightLimit(200000, 40);
  for (int second = 0; second < 3; ++second) {
    SendData(connection_.get(), 20);
    driver_.Run(1000);
  }
  ASSERT_EQ(1u, connection_->GetNumWriteConnections());
  EXPECT_LT(connection_->GetSentLoss(), 0.001);

  env_.settings["parallel_sockets"]["all"] = 2;
  connection_->SetTransportMode(0);  // the maximum of sockets, at the next check
  driver_.Run(1000);
  // The link stays busy while the new socket opens.
  SendData(connection_.get(), 20);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetNumWriteConnections() == 2; }));
  EXPECT_LT(connection_->GetSentLoss(), 0.001);
  EXPECT_FALSE(connection_->IsLosingConnectivity(false, false, false, true));
}

// A TCP link's start-up ends when its sockets resend much of what they
// sent, as a UDP link's does on the far end's report of such loss: the
// system resends underneath, so the far end reports none, and the start-up
// overfilled the slow link's queue for a second. Sockets that resend little
// leave the start-up growing.
TEST_F(KelvaronConnectionTest, ATcpLinksStartUpEndsWhenItsSocketsResendMuchOfWhatTheySent) {
  for (const int resent_percent : {30, 1, 0}) {
    SCOPED_TRACE(testing::Message() << resent_percent << " % resent");
    const size_t overflows = log_.Count("Reached full bandwidth, the queue overflowed");
    const LossyPathStats stats(resent_percent);
    ScopedTcpStatsReader lossy(&stats);
    TunnelPeer peer(StartingTcpPeerOptions());
    BecomeReady(peer);
    ReportGrowingReceiveRates(peer);
    EXPECT_EQ(resent_percent == 30, connection_->HasBandwidthEstimate());
    EXPECT_EQ(resent_percent == 30 ? 1u : 0u, log_.Count("Reached full bandwidth, the queue overflowed") - overflows);
    Release();
  }
}

// A TCP link's socket that resends past the start-up, while the link's
// round trips stand over its bare one, holds the link's window for a
// while: its queue stood past what its path buffers. A resend on a path at
// its bare round trip (one that loses at random) holds nothing.
TEST_F(KelvaronConnectionTest, ATcpSocketsResendBehindAStandingQueueHoldsItsLinksWindow) {
  static constexpr char kHeld[] = "Window held to 30 ms of queue: the link's socket resent";
  LossyPathStats stats(30, 40);
  ScopedTcpStatsReader reader(&stats);
  TunnelPeer peer(StartingTcpPeerOptions());
  BecomeReady(peer);
  ReportGrowingReceiveRates(peer);  // the start-up ends on its sockets' resends
  ASSERT_TRUE(connection_->HasBandwidthEstimate());
  stats.percent = 0;

  auto resend = [&] {
    stats.resent += 3000;
    driver_.Run(10);  // past the last reading's interval
    SendData(connection_.get(), 1);
  };
  for (int i = 0; i < 5; ++i) ExchangeFeedback(peer);
  resend();
  EXPECT_FALSE(log_.Contains(kHeld));

  peer.options().forward_delay_ms = 60;  // a queue on the way there
  for (int i = 0; i < 10; ++i) {
    SendData(connection_.get(), 5);
    ExchangeFeedback(peer);
  }
  const uint32_t window = connection_->GetCongestionWindow();
  resend();
  EXPECT_EQ(1u, log_.Count(kHeld));
  EXPECT_LT(connection_->GetCongestionWindow(), window);
  resend();  // renews the hold, said once
  EXPECT_EQ(1u, log_.Count(kHeld));
}

// A flow keeps to one socket of its link, but not to one whose window
// stands at its floor with data waiting, nor to one whose unsent data
// would wait over 20 ms for its window: written there, a flow's packets
// waited out the probe (300 ms on a slow link), or a new socket's slow
// start, with the flow behind them. The link as a whole is held only when
// every socket is, and then each flow keeps to its own.
TEST_F(KelvaronConnectionTest, AFlowLeavesASocketThatHoldsItAndTheLinkIsHeldWhenEveryOneIs) {
  HeldSocketStats stats;
  std::set<int> held;
  stats.held = [&held](int socket) { return held.count(socket) != 0; };
  ScopedTcpStatsReader reader(&stats);
  env_.settings["parallel_sockets"]["all"] = 2;
  TunnelPeer peer(PeerOptions(cricket::PROTO_TCP));
  BecomeReady(peer);
  connection_->SetTransportMode(0);  // the maximum of sockets
  driver_.Run(1000);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetNumWriteConnections() == 2; }));

  // The peer's links that flows 1 to 4 arrive on, once the last reading
  // is old enough to be read again; their packets marked repairs or not.
  auto links_of_flows = [&](bool repairs = false, size_t size = 300) {
    driver_.Run(10);
    std::set<size_t> links;
    for (uint16_t flow = 1; flow <= 4; ++flow) {
      PacketRef packet = DataPacket(size, flow);
      packet->SetFlag(Packet::RETRANSMIT_PACKET, repairs);
      EXPECT_GT(connection_->SendPacket(packet.get(), false), 0);
      EXPECT_TRUE(rtc::WaitUntil([&] { return !peer.received().empty() && peer.received().back().flow == flow; }));
      links.insert(peer.received().back().link);
    }
    return links;
  };
  EXPECT_EQ(2u, links_of_flows().size());
  ASSERT_EQ(2u, stats.seen.size());
  const int first = *stats.seen.begin();
  const int second = *stats.seen.rbegin();

  held = {first};
  const std::set<size_t> off_first = links_of_flows();
  EXPECT_EQ(1u, off_first.size());
  EXPECT_FALSE(connection_->IsHeldBySockets());
  EXPECT_TRUE(log_.Contains("Socket held by its window of 4 segments with 30000 bytes unsent"));
  held = {second};
  const std::set<size_t> off_second = links_of_flows();
  EXPECT_EQ(1u, off_second.size());
  EXPECT_NE(off_first, off_second);

  held = {first, second};
  EXPECT_EQ(2u, links_of_flows().size());
  EXPECT_TRUE(connection_->IsHeldBySockets());
  held.clear();
  driver_.Run(10);
  EXPECT_FALSE(connection_->IsHeldBySockets());

  // What waits in a socket for its window: a socket just added in its slow
  // start holds its flows as the probe does; a busy socket's own queue,
  // sent within 20 ms, does not.
  struct Case {
    const char* name;
    HeldSocketStats::Queue queue;
    bool holds;
  };
  const Case cases[] = {
      {"a new socket's first window on a 120 ms path", {10, 90000, 120}, true},
      {"a queue of 21.8 ms", {100, 45000, 70}, true},
      {"a queue of 15.5 ms", {100, 32000, 70}, false},
      {"a busy socket's 2 ms", {400, 30000, 40}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stats.queued = {{first, c.queue}};
    EXPECT_EQ(c.holds ? 1u : 2u, links_of_flows().size());
    EXPECT_FALSE(connection_->IsHeldBySockets());
    stats.queued = {{first, c.queue}, {second, c.queue}};
    EXPECT_EQ(2u, links_of_flows().size());
    EXPECT_EQ(c.holds, connection_->IsHeldBySockets());
  }

  // A repair goes on the socket that sends it soonest, past one whose
  // queue holds no flow: there it waited behind what its flow sent after
  // the piece it repairs, while the far end's wait for that piece ran out.
  const HeldSocketStats::Queue busy = {400, 30000, 40};
  stats.queued = {{first, busy}};
  EXPECT_EQ(2u, links_of_flows().size());
  const std::set<size_t> repairs_off_first = links_of_flows(true);
  EXPECT_EQ(1u, repairs_off_first.size());
  stats.queued = {{second, busy}};
  const std::set<size_t> repairs_off_second = links_of_flows(true);
  EXPECT_EQ(1u, repairs_off_second.size());
  EXPECT_NE(repairs_off_first, repairs_off_second);

  // A flow leaves a socket that holds it only for one that sends its packet
  // sooner. An idle socket sends from the window the system restarts, not
  // the 36 segments it reports: a large packet waits there longer than
  // behind the held socket's 21.8 ms, a small one does not.
  struct IdleCase {
    const char* name;
    uint32_t idle_ms;
    size_t size;
    bool moves;
  };
  const IdleCase idle_cases[] = {
      {"a small packet, to an idle socket", 1600, 300, true},
      {"a large packet, to an idle socket", 1600, 30000, false},
      {"a large packet, to a socket idle under two time-outs (its window halved)", 500, 30000, false},
      {"a large packet, to a socket idle under one time-out", 250, 30000, true},
      {"a large packet, to a socket sending lately", 0, 30000, true},
  };
  for (const IdleCase& c : idle_cases) {
    SCOPED_TRACE(c.name);
    stats.queued = {{first, {100, 45000, 70}}, {second, {36, 0, 40, c.idle_ms, 300}}};
    EXPECT_EQ(c.moves ? 1u : 2u, links_of_flows(false, c.size).size());
  }
}

// A link whose socket took no more queues what it is given, and refuses
// every further packet until the queue has drained: so long it is not able
// to send, and once drained it says so, for a reader stopped for it (its
// socket's own word comes while the queue still holds packets).
TEST_F(KelvaronConnectionTest, ALinkWhoseQueueRefusesSendsIsNotAbleToSendUntilItDrains) {
  TunnelPeer peer(PeerOptions(cricket::PROTO_TCP));
  BecomeReady(peer);
  struct ReadyToSend : sigslot::has_slots<> {
    void On(CricketConnectionWrapper*) { drained += link->GetSendQueueSize() == 0 ? 1 : 0; }
    KelvaronConnection* link = nullptr;
    int drained = 0;
  } ready;
  ready.link = connection_.get();
  connection_->SignalReadyToSend.connect(&ready, &ReadyToSend::On);
  ASSERT_TRUE(connection_->IsAbleToSend(true, true));

  // Nothing runs the peer's reads meanwhile: the sockets' buffers fill.
  int result = 0;
  for (int i = 0; i < 5000 && result != -2; ++i) {
    PacketRef packet = DataPacket(30000);
    result = connection_->SendPacket(packet.get(), true);
  }
  ASSERT_EQ(-2, result) << "the socket never took no more";
  ASSERT_GT(connection_->GetSendQueueSize(), 0u);
  EXPECT_FALSE(connection_->IsAbleToSend(true, true));
  EXPECT_FALSE(connection_->IsHeldByPace(1000));

  ASSERT_TRUE(driver_.RunUntil([&] { return connection_->GetSendQueueSize() == 0; }, 10000));
  EXPECT_GE(ready.drained, 1);
  EXPECT_TRUE(connection_->IsAbleToSend(true, true));
}

TEST_F(KelvaronConnectionTest, ParallelSocketCountIsTheUsersWithinBounds) {
  TunnelPeer peer(PeerOptions(cricket::PROTO_TCP));
  Connect(peer);
  struct Case {
    const char* settings;
    uint64_t expected;
  };
  const Case cases[] = {
      {R"({"all": 3})", 3},
      {R"({"all": 0})", 1},
      {R"({"all": -5})", 1},
      {R"({"all": 100})", 8},
      {R"({"all": null})", 1},
      {R"({"all": 3, "guid-lo": 0})", 3},
      {R"({"all": 3, "guid-lo": 2})", 2},
      {R"({"guid-lo": 12})", 8},
      {R"({"guid-lo": -1})", 1},
  };
  for (const Case& c : cases) {
    Json::Value sockets;
    ASSERT_TRUE(Json::Reader().parse(c.settings, sockets));
    env_.settings["parallel_sockets"] = sockets;
    connection_->SetTransportMode(0);
    EXPECT_EQ(c.expected, connection_->GetMaxNumParallelConnections()) << c.settings;
  }
}

// In auto mode a quick, clean TCP link that carries the user's traffic
// runs two sockets, not one: the system's BBR holds each socket's window
// at its floor for its round-trip probe every 10 s, and a link's only
// socket held every flow the link carried. An idle link keeps one, a
// minute idle halves the count again, and the user's maximum holds.
TEST_F(KelvaronConnectionTest, ABusyTcpLinkInAutoModeRunsTwoSockets) {
  env_.settings["parallel_sockets"]["all"] = 8;
  TunnelPeer peer(PeerOptions(cricket::PROTO_TCP));
  BecomeReady(peer);
  connection_->SetTransportMode(1);
  driver_.Run(3000);
  EXPECT_EQ(1u, connection_->GetCurrentNumParallelConnections()) << "idle";

  for (int second = 0; second < 2; ++second) {
    SendData(connection_.get(), 20);
    driver_.Run(1000);
  }
  EXPECT_EQ(2u, connection_->GetCurrentNumParallelConnections());
  EXPECT_TRUE(log_.Contains("Auto mode selecting 2 parallel connections, current conns = 1, max = 8"));
  ASSERT_TRUE(rtc::WaitUntil([&] {
    driver_.Run(10);
    return connection_->GetNumWriteConnections() == 2;
  }));

  driver_.Run(61000);
  EXPECT_EQ(1u, connection_->GetCurrentNumParallelConnections());
  EXPECT_TRUE(log_.Contains("Scaling down number of connections after idle for"));

  // The user's maximum of one stands, and is not asked again each second.
  env_.settings["parallel_sockets"]["all"] = 1;
  connection_->SetTransportMode(1);
  const size_t asked = log_.Count("Auto mode selecting");
  for (int second = 0; second < 3; ++second) {
    SendData(connection_.get(), 20);
    driver_.Run(1000);
  }
  EXPECT_EQ(1u, connection_->GetCurrentNumParallelConnections());
  EXPECT_EQ(asked, log_.Count("Auto mode selecting"));
}

// In encrypted mode a datagram outside the session changes nothing: anyone
// who can reach the link's address could have sent it.
TEST_F(KelvaronConnectionTest, PlaintextOutsideTheSessionIsRefusedAndCounted) {
  TunnelPeer::Options options = PeerOptions();
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  connection_->CheckStuck();
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetRemoteId() == kPeerId; }));
  const uint64_t mtu = connection_->GetAgreedMtu();
  const uint64_t received = connection_->GetPacketsReceived();

  peer.SendFeedback(9, 0, 0.9, 1000, /*plain=*/true);
  peer.SendInBand(KelvaronConnection::kMtuUpdate, 600, /*plain=*/true);
  peer.SendInBand(KelvaronConnection::kMtuResponse, 1500, /*plain=*/true);
  peer.SendInBand(KelvaronConnection::kLockedBandwidthType, 26, /*plain=*/true);
  peer.SendData(1, 100, 0, /*plain=*/true);
  // A probe is answered, outside the session like every MTU message, and
  // moves nothing else.
  const size_t responses = peer.CountOfType(KelvaronConnection::kMtuResponse);
  peer.SendInBand(KelvaronConnection::kMtuProbe, 1400, /*plain=*/true);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetUnauthenticatedDatagrams() == 6; }));
  ASSERT_TRUE(rtc::WaitUntil([&] { return peer.CountOfType(KelvaronConnection::kMtuResponse) > responses; }));
  const auto response = peer.ReceivedOfType(KelvaronConnection::kMtuResponse).back();
  EXPECT_FALSE(response.encrypted);
  EXPECT_EQ(1400u, response.payload.size());

  EXPECT_EQ(kPeerId, connection_->GetRemoteId());
  EXPECT_EQ(mtu, connection_->GetAgreedMtu());
  EXPECT_EQ(0.0, connection_->GetSentLoss());
  EXPECT_EQ(0, data_);
  EXPECT_EQ(received, connection_->GetPacketsReceived());
  EXPECT_EQ(1u, remote_ids_.size());
}

// A packet with compressed headers counts, as user bytes, what it carried
// before compression: the installed reader knows what the headers lost.
TEST_F(KelvaronConnectionTest, CompressedPacketsCountTheirUncompressedUserBytes) {
  TunnelPeer peer(PeerOptions());
  BecomeReady(peer);
  KelvaronConnection::SetUncompressedLengthReader(
      [](Packet* packet) { return packet->GetPayloadLength() + 40; });
  const uint64_t before = connection_->GetUserBytesReceivedTotal();
  peer.SendData(1, 100, Packet::COMPRESSED_PACKET);
  peer.SendData(2, 100);
  ASSERT_TRUE(rtc::WaitUntil([&] { return data_ == 2; }));
  KelvaronConnection::SetUncompressedLengthReader(nullptr);
  EXPECT_EQ(connection_->GetUserBytesReceivedTotal() - before, 140u + 100u);
}

TEST_F(KelvaronConnectionTest, MalformedDatagramsAreCountedAndDropped) {
  TunnelPeer peer(PeerOptions());
  BecomeReady(peer);
  const uint64_t received = connection_->GetPacketsReceived();

  std::string bad_checksum = TunnelPeer::BuildPacket(1, 1, 1, 1, 0, 0, 0, std::string(50, 'x'));
  bad_checksum[5] ^= 0x01;
  // A sequence-list trailer whose length runs past the payload.
  std::string bad_trailer = TunnelPeer::BuildPacket(1, 1, 1, 1, 0, 0, Packet::SEQUENCE_LIST_PACKET,
                                                    std::string(8, '\0') + std::string("\x00\x40", 2));
  peer.SendRaw(std::string(19, 'x'));
  peer.SendRaw(bad_checksum);
  peer.SendRaw(bad_trailer);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetMalformedDatagrams() == 3; }));
  EXPECT_TRUE(log_.Contains("Dropping packet that is too short, 19 bytes"));
  EXPECT_TRUE(log_.Contains("Got a packet with invalid checksum, length = 70"));
  EXPECT_TRUE(log_.Contains("Got a packet with invalid sequence list"));
  EXPECT_EQ(received, connection_->GetPacketsReceived());
  EXPECT_EQ(0, data_);
}

TEST_F(KelvaronConnectionTest, UnencryptedModeTakesPlainDataButNotPlainControl) {
  env_.settings["encrypted"] = false;
  TunnelPeer::Options options = PeerOptions();
  options.encryption_mode = 0;
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  EXPECT_EQ(0, connection_->GetEncryptionMode());
  EXPECT_EQ(1, connection_->GetPeerEncryptionMode());  // until the peer says otherwise
  connection_->CheckStuck();
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetPeerEncryptionMode() == 0; }));
  EXPECT_EQ(0, connection_->GetObservedEncryptionMode());

  peer.SendData(1, 100, 0, /*plain=*/true);
  ASSERT_TRUE(rtc::WaitUntil([&] { return data_ == 1; }));
  peer.SendFeedback(9, 0, 0, 0, /*plain=*/true);
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetUnauthenticatedDatagrams() == 1; }));
  EXPECT_EQ(kPeerId, connection_->GetRemoteId());

  // Our data now leaves in the clear; control still goes inside DTLS, but
  // for the MTU messages, which always travel outside it.
  PacketRef packet = DataPacket(200);
  EXPECT_GT(connection_->SendPacket(packet.get(), true), 0);
  ASSERT_TRUE(rtc::WaitUntil([&] {
    for (const auto& r : peer.received()) {
      if (!r.in_band() && r.payload.size() == 200) return true;
    }
    return false;
  }));
  for (const auto& r : peer.received()) {
    if (!r.in_band() && r.payload.size() == 200) { EXPECT_FALSE(r.encrypted); }
    if (r.in_band()) {
      EXPECT_EQ(r.seq < KelvaronConnection::kMtuProbe || r.seq > KelvaronConnection::kMtuUpdate, r.encrypted);
    }
  }
}

TEST_F(KelvaronConnectionTest, ShareNetworkIsAlwaysEncrypted) {
  env_.settings["encrypted"] = false;
  network_ = LoopbackKelvaronNetwork("guid-share", "127.0.0.1", rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT);
  TunnelPeer peer(PeerOptions());
  BecomeReady(peer);
  EXPECT_EQ(1, connection_->GetEncryptionMode());
  EXPECT_TRUE(log_.Contains("Forcing encryption mode 1 by type"));
}

// A silent peer while we keep sending: the link turns poor, its transport
// connection unreliable, and 15 s after the last receipt it is closed and
// the bonded connection goes.
TEST_F(KelvaronConnectionTest, SilentPeerMakesTheLinkUnreliableThenClosesIt) {
  TunnelPeer::Options options = PeerOptions();
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  connection_->CheckStuck();
  ASSERT_TRUE(rtc::WaitUntil([&] { return connection_->GetRemoteId() == kPeerId; }));
  driver_.Run(1000);

  peer.set_silent(true);
  const int64_t silent_since = rtc::TimeMillis();
  int64_t poor_at = 0;
  int64_t unusable_at = 0;
  connection_->SetFirstInFlightTime(NowMillis16());
  for (int i = 0; i < 300 && destroyed_at_ == 0; ++i) {
    if (!connection_->IsDestroyed()) {
      PacketRef packet = DataPacket(500);
      connection_->SendPacket(packet.get(), false);
    }
    driver_.Run(100);
    if (!poor_at && connection_->IsPoor()) poor_at = rtc::TimeMillis();
    if (!unusable_at && !connection_->IsReady()) unusable_at = rtc::TimeMillis();
  }
  ASSERT_NE(0, poor_at);
  ASSERT_NE(0, unusable_at);
  ASSERT_NE(0, closed_at_);
  ASSERT_NE(0, destroyed_at_);
  // Poor by the time rule (both gaps over 1.5 s), unreliable once a check
  // went 5 s unanswered, closed after 15 s without receipt.
  EXPECT_GE(poor_at - silent_since, KelvaronConnection::kTimeRuleMs);
  EXPECT_LT(poor_at, unusable_at);
  EXPECT_GE(closed_at_ - silent_since, CricketConnectionWrapper::kSilentCloseMs);
  EXPECT_LE(closed_at_ - silent_since, CricketConnectionWrapper::kSilentCloseMs + 2000);
  EXPECT_GE(destroyed_at_, closed_at_);
  EXPECT_TRUE(log_.Contains("Connection timed out on port"));
  EXPECT_TRUE(log_.Contains("Last connection destroyed, deleting connection"));
  EXPECT_TRUE(port_->connections().empty());
}

TEST_F(KelvaronConnectionTest, RecheckWithoutAnswerDeallocatesThePort) {
  TunnelPeer peer(PeerOptions());
  BecomeReady(peer);
  peer.set_silent(true);
  connection_->RecheckUsability();
  EXPECT_TRUE(connection_->IsRecovering());
  EXPECT_FALSE(connection_->IsReady());
  EXPECT_EQ(5, connection_->GetStateRank());
  driver_.Run(5000);
  EXPECT_TRUE(log_.Contains("Connection not usable after recheck period, deallocating"));
  EXPECT_TRUE(port_->IsDeallocating());
  EXPECT_TRUE(port_->IsMarkedForRemoval());
}

TEST_F(KelvaronConnectionTest, DataLimitsWarnOncePerCrossing) {
  TunnelPeer peer(PeerOptions());
  Connect(peer);
  constexpr uint64_t kMB = 1000000;
  UsageLimit usage;
  usage.monthly_limit = 1000 * kMB;
  usage.monthly_usage = 750 * kMB;
  usage.daily_limit = 100 * kMB;
  usage.daily_boost = 50 * kMB;
  connection_->SetDataUsage(&usage);
  Pump();
  EXPECT_TRUE(overlimits_.empty());  // exactly 75%: not above it

  usage.monthly_usage = 750 * kMB + 1;
  connection_->checkOverlimitState(true);
  connection_->checkOverlimitState(true);
  Pump();
  ASSERT_EQ(1u, overlimits_.size());
  EXPECT_TRUE(overlimits_[0].notified_monthly_75);
  EXPECT_TRUE(log_.Contains("guid-lo Connection at 75% of limit"));

  // The daily limit with its boost: 75% of 150 MB is 112.5 MB. Crossing it
  // is warned although the monthly 75% was warned already.
  usage.daily_usage = 112500000;
  connection_->checkOverlimitState(true);
  Pump();
  EXPECT_EQ(1u, overlimits_.size());
  usage.daily_usage = 112500001;
  connection_->checkOverlimitState(true);
  Pump();
  ASSERT_EQ(2u, overlimits_.size());
  EXPECT_TRUE(overlimits_[1].notified_daily_75);

  // Below and above again: a new crossing, a new warning.
  usage.monthly_usage = 700 * kMB;
  usage.daily_usage = 0;
  connection_->checkOverlimitState(true);
  usage.monthly_usage = 800 * kMB;
  connection_->checkOverlimitState(true);
  Pump();
  EXPECT_EQ(3u, overlimits_.size());

  // Over 100% without an overlimit rate the link is dropped.
  usage.monthly_usage = 1000 * kMB + 1;
  connection_->checkOverlimitState(true);
  Pump();
  ASSERT_EQ(4u, overlimits_.size());
  EXPECT_TRUE(overlimits_[3].notified_monthly_100);
  EXPECT_TRUE(log_.Contains("disabling via limits"));
  EXPECT_TRUE(port_->IsDeallocating());
  EXPECT_EQ(NEVER, connection_->GetPriority());
}

TEST_F(KelvaronConnectionTest, OverlimitRateLocksInsteadOfDropping) {
  TunnelPeer peer(PeerOptions());
  Connect(peer);
  UsageLimit usage;
  usage.monthly_limit = 1000;
  usage.monthly_usage = 2000;
  connection_->SetOverlimitRateLimit(1000000);
  connection_->SetRateLimits(5000000, 3000000);
  connection_->SetDataUsage(&usage);
  Pump();
  EXPECT_FALSE(port_->IsDeallocating());
  EXPECT_EQ(1000000u, connection_->GetPacingBytes());
  EXPECT_EQ(1000000u * 8, connection_->GetPacingRateBits());
  EXPECT_EQ(BACKUP, connection_->GetPriority());

  // Sent bytes count against the limit as they go (with overhead).
  usage.monthly_usage = 0;
  usage.monthly_limit = 1000000;
  connection_->checkOverlimitState(false);
  EXPECT_EQ(5000000u, connection_->GetPacingBytes());
}

// A link may start from what another link of its network measured: the
// window in bytes and the rate in Mbit/s, as the other link reports it.
TEST_F(KelvaronConnectionTest, StartsFromTheWindowAndRateOfItsNetwork) {
  TunnelPeer peer(PeerOptions());
  Connect(peer);
  connection_->InitializeInflightLimit(150000, 40.0);
  EXPECT_EQ(connection_->GetCongestionWindow(), 150000u);
  EXPECT_NEAR(connection_->GetSendBandwidthEstimate(), 40.0, 0.01);
  // Nothing measured, nothing taken.
  connection_->InitializeInflightLimit(0, 0);
  EXPECT_NEAR(connection_->GetSendBandwidthEstimate(), 40.0, 0.01);
}

TEST_F(KelvaronConnectionTest, LockedBandwidthRepeatsUntilThePeerEchoesIt) {
  TunnelPeer::Options options = PeerOptions();
  options.echo_locked_bandwidth = false;
  options.answer_probes = false;
  TunnelPeer peer(options);
  BecomeReady(peer);
  auto locked = [&] {
    std::vector<uint32_t> rates;
    for (const auto& r : peer.ReceivedOfType(KelvaronConnection::kLockedBandwidthType)) {
      rates.push_back((static_cast<uint8_t>(r.payload[0]) << 24) | (static_cast<uint8_t>(r.payload[1]) << 16) |
                      (static_cast<uint8_t>(r.payload[2]) << 8) | static_cast<uint8_t>(r.payload[3]));
    }
    return rates;
  };
  connection_->SetLockedBps(8000000, 16000000);
  EXPECT_EQ(2000000u, connection_->GetLockedBandwidth());
  driver_.Run(12000);  // sent at once, then every 5 s
  EXPECT_EQ((std::vector<uint32_t>{8000000, 8000000, 8000000}), locked());

  // Unlocking is announced the same way, until echoed.
  peer.options().echo_locked_bandwidth = true;
  connection_->SetLockedBps(0, 0);
  EXPECT_EQ(0u, connection_->GetLockedBandwidth());
  driver_.Run(20000);
  EXPECT_EQ((std::vector<uint32_t>{8000000, 8000000, 8000000, 0}), locked());
  EXPECT_TRUE(log_.Contains("Got matching locked bw of 0, stopping messaging"));
}

TEST_F(KelvaronConnectionTest, ConnectionIdsWrapAndNeverRepeatWhileInUse) {
  TunnelPeer peer(PeerOptions());
  Connect(peer);
  const size_t in_use = KelvaronConnection::IdsInUseForTesting();
  std::vector<std::shared_ptr<KelvaronConnection>> more;
  cricket::Candidate remote = peer.candidate();
  for (size_t i = in_use; i < 255; ++i) {
    remote.set_address(rtc::SocketAddress(rtc::Ip("127.0.0.1"), static_cast<int>(20000 + i)));
    auto connection = port_->CreateKelvaronConnection(remote, cricket::ORIGIN_MESSAGE);
    ASSERT_TRUE(connection);
    more.push_back(connection);
  }
  EXPECT_EQ(255u, KelvaronConnection::IdsInUseForTesting());
  remote.set_address(rtc::SocketAddress(rtc::Ip("127.0.0.1"), 19999));
  EXPECT_FALSE(port_->CreateKelvaronConnection(remote, cricket::ORIGIN_MESSAGE));
  EXPECT_TRUE(log_.Contains("255 IDs in use, no remaining connection IDs"));
  EXPECT_TRUE(log_.Contains("KelvaronConnection allocated with no available conn id; dropping"));

  // A freed id is handed out again; 0 never is.
  const uint8_t freed = more.back()->GetId();
  more.back()->Destroy(true);
  auto again = port_->CreateKelvaronConnection(remote, cricket::ORIGIN_MESSAGE);
  ASSERT_TRUE(again);
  EXPECT_EQ(freed, again->GetId());
}

}  // namespace
}  // namespace kelvaron
