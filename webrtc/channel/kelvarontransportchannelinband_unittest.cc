#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "webrtc/channel/channeltestutil.h"
#include "webrtc/channel/inbandmessagetype.h"

namespace kelvaron {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}

class InBandTest : public ChannelPeerTest {
 protected:
  void SetUp() override {
    channel_->SignalDisconnect.connect(this, &InBandTest::OnDisconnect);
    channel_->SignalFlowClosed.connect(this, &InBandTest::OnFlowClosed);
    channel_->SignalCompressionReset.connect(this, &InBandTest::OnCompressionReset);
  }
  void OnDisconnect(int reason) { disconnects_.push_back(reason); }
  void OnFlowClosed(uint16_t flow) { closed_flows_.push_back(flow); }
  void OnCompressionReset(uint16_t flow) { reset_flows_.push_back(flow); }

  std::vector<int> disconnects_;
  std::vector<uint16_t> closed_flows_;
  std::vector<uint16_t> reset_flows_;
};

TEST_F(InBandTest, InitialUpdatesGoOutInOrderWithTheirBodies) {
  ConnectToPeer();
  Pump();
  const std::vector<uint16_t> expected = {10, 17, 26, 27, 28, 29, 42, 43, 30, 31, 18, 19, 46, 47};
  std::vector<uint16_t> order;
  for (const auto& received : peer_.received()) {
    const bool wanted = std::find(expected.begin(), expected.end(), received.seq) != expected.end();
    if (received.in_band() && wanted && std::find(order.begin(), order.end(), received.seq) == order.end()) {
      order.push_back(received.seq);
    }
  }
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(log_.Contains("Sending initial updates"));

  const std::string prefer_udp = channel_->prefer_tcp_connections() ? Bytes({0}) : Bytes({1});
  const struct {
    uint16_t type;
    std::string body;
  } kCases[] = {
      {CONNECTION_ALG_UPDATE, Bytes({CONNECTION_CHOOSER_SPEED})},
      {SECONDARY_OVERFLOW, Bytes({0, 0, 0x75, 0x30})},  // 30 Mbps as 30000 kbps
      {GLOBAL_RETRANSMISSION, Bytes({1})},
      {ALLOW_OPEN_WINDOW, Bytes({0})},
      {PREFERRED_PROTOCOL, prefer_udp},
      {BONDING_FILTER, Bytes({1})},
      {PACKET_AGGREGATION, Bytes({0, 0, 0xE9, 0x98})},  // off, 59800
      {HEADER_COMPRESSION, Bytes({0})},
      {WEBSOCKET_TRANSPORT, Bytes({0})},
      {DNS_SERVER_IPS, "[]"},
      {MAX_REDUNDANT_SENDS, Bytes({5})},
      {NUM_TARGET_CONNECTIONS, Bytes({1})},
      {DSCP_RULES, Bytes({1, 0, 3, 0, 4, 0})},
      {FIXED_DELAY, Bytes({0, 75})},
  };
  for (const auto& c : kCases) {
    const std::vector<std::string> bodies = Bodies(c.type);
    ASSERT_FALSE(bodies.empty()) << c.type;
    EXPECT_EQ(bodies.front(), c.body) << c.type;
  }
  // Control messages carry no flow and no connection sequence number.
  for (const auto& received : peer_.ReceivedOfType(FIXED_DELAY)) {
    EXPECT_EQ(received.flow, 0);
    EXPECT_EQ(received.conn_seq, 0);
  }
}

TEST_F(InBandTest, InitialUpdatesGoOnEveryLink) {
  peer_.options().distinct_link_ids = true;
  channel_->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-lo2", "127.0.0.2"));
  ConnectToPeer();
  ASSERT_TRUE(driver_.RunUntil([this] { return channel_->usable_connections().size() == 2; }, 10000));
  // The second link became usable after the first: the updates went out
  // when the channel first connected, on the links usable then; the retries
  // reach the other one.
  driver_.Run(1100);
  for (uint16_t type : {CONNECTION_ALG_UPDATE, FIXED_DELAY, MAX_REDUNDANT_SENDS}) {
    std::set<size_t> links;
    for (const auto& r : peer_.ReceivedOfType(type)) links.insert(r.link);
    EXPECT_EQ(links.size(), 2u) << type;
  }
}

// Each setting repeats every second until the server's echo matches the
// current value; other settings keep repeating meanwhile.
TEST_F(InBandTest, SettingsRepeatUntilTheEchoMatches) {
  ConnectToPeer();
  const std::string prefer_udp = channel_->prefer_tcp_connections() ? Bytes({0}) : Bytes({1});
  const struct {
    uint16_t type;       // what the client announces
    uint16_t echo_type;  // what the server answers
    std::string echo;
  } kCases[] = {
      {CONNECTION_ALG_UPDATE, CONNECTION_ALG_CONFIRMATION, Bytes({CONNECTION_CHOOSER_SPEED})},
      {SECONDARY_OVERFLOW, SECONDARY_OVERFLOW, Bytes({0, 0, 0x75, 0x30})},
      {GLOBAL_RETRANSMISSION, GLOBAL_RETRANSMISSION, Bytes({5})},  // any non-zero byte is "on"
      {PREFERRED_PROTOCOL, PREFERRED_PROTOCOL, prefer_udp},
      {PACKET_AGGREGATION, PACKET_AGGREGATION, Bytes({0, 0, 0, 0})},  // the size is not compared
      {DNS_SERVER_IPS, DNS_SERVER_ACK, "[ ]"},
      // An echo without the monitoring tags list still matches.
      {DSCP_RULES, DSCP_RULES, Bytes({1, 0, 3, 0})},
      {FIXED_DELAY, FIXED_DELAY, Bytes({0, 75})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    const size_t before = Bodies(c.type).size();
    driver_.Run(3000);
    EXPECT_GE(Bodies(c.type).size(), before + 2);
    PeerSends(c.echo_type, c.echo);
    driver_.Run(100);
    const size_t after_echo = Bodies(c.type).size();
    driver_.Run(3000);
    EXPECT_EQ(Bodies(c.type).size(), after_echo);
  }
  // Settings not echoed yet are still repeating.
  const size_t max_redundant = Bodies(MAX_REDUNDANT_SENDS).size();
  driver_.Run(2000);
  EXPECT_GT(Bodies(MAX_REDUNDANT_SENDS).size(), max_redundant);
  EXPECT_TRUE(log_.Contains("Received DSCP rules message with length 4"));
  EXPECT_TRUE(log_.Contains("Parsed DSCP rules, type: 3, rules: 0"));
}

TEST_F(InBandTest, AnEchoOfAnOldValueLeavesTheRetryRunning) {
  ConnectToPeer();
  PeerSends(FIXED_DELAY, Bytes({0, 80}));
  PeerSends(FIXED_DELAY, Bytes({0}));
  EXPECT_TRUE(log_.Contains("Received fixed delay message with invalid payload length 1"));
  size_t count = Bodies(FIXED_DELAY).size();
  driver_.Run(2100);
  EXPECT_GE(Bodies(FIXED_DELAY).size(), count + 2);

  // A new value goes out at once and every retry carries it.
  channel_->SetFixedDelay(100);
  EXPECT_EQ(Bodies(FIXED_DELAY).back(), Bytes({0, 100}));
  PeerSends(FIXED_DELAY, Bytes({0, 75}));
  count = Bodies(FIXED_DELAY).size();
  driver_.Run(2100);
  ASSERT_GE(Bodies(FIXED_DELAY).size(), count + 2);
  EXPECT_EQ(Bodies(FIXED_DELAY).back(), Bytes({0, 100}));
  PeerSends(FIXED_DELAY, Bytes({0, 100}));
  count = Bodies(FIXED_DELAY).size();
  driver_.Run(2100);
  EXPECT_EQ(Bodies(FIXED_DELAY).size(), count);
}

TEST_F(InBandTest, ReceivedMessagesTakeEffect) {
  ConnectToPeer();
  PeerSends(DISCONNECT, Bytes({2}));
  PeerSends(DISCONNECT, "");
  EXPECT_EQ(disconnects_, (std::vector<int>{2, 0}));
  EXPECT_TRUE(log_.Contains("Received tunnel disconnect message with type 2"));

  PeerSends(FLOW_CLOSED, "", 9);
  EXPECT_EQ(closed_flows_, std::vector<uint16_t>{9});

  PeerSends(HEADER_COMPRESSION_RESET, Bytes({0x01, 0x02}));
  PeerSends(HEADER_COMPRESSION_RESET, Bytes({0x01}));
  EXPECT_EQ(reset_flows_, std::vector<uint16_t>{0x0102});
  EXPECT_TRUE(log_.Contains("Recv reset flowstate for flow num 258 (513)"));
  EXPECT_TRUE(log_.Contains("Recv reset flowstate, invalid payload length 1"));

  const uint64_t acks = channel_->tunnel_stats()->sequence_acks_received;
  PeerSends(SEQUENCE_ACK, "");
  EXPECT_EQ(channel_->tunnel_stats()->sequence_acks_received, acks + 1);

  PeerSends(44, "x");
  EXPECT_TRUE(log_.Contains("Received unrecognized inband message: 44"));

  // Packet-unavailable bodies shorter than 7 bytes are ignored.
  PeerSends(PACKET_UNAVAILABLE, std::string(6, '\0'));
  PeerSends(CONNECTION_REMOVE, "");
  EXPECT_TRUE(log_.Contains("Received connection removal message with no payload"));
  PeerSends(CONNECTION_REMOVE_CONFIRMATION, "");
  EXPECT_TRUE(log_.Contains("Received connection removal confirmation message with no payload"));
}

TEST_F(InBandTest, TheServerChoosesTheAlgorithm) {
  ConnectToPeer();
  PeerSends(CONNECTION_ALG_UPDATE, Bytes({CONNECTION_CHOOSER_LOWEST_LATENCY}));
  ASSERT_NE(channel_->GetConnectionChooser(), nullptr);
  EXPECT_EQ(channel_->GetConnectionChooser()->type(), CONNECTION_CHOOSER_LOWEST_LATENCY);
  ASSERT_FALSE(Bodies(CONNECTION_ALG_CONFIRMATION).empty());
  EXPECT_EQ(Bodies(CONNECTION_ALG_CONFIRMATION).back(), Bytes({CONNECTION_CHOOSER_LOWEST_LATENCY}));
  // The confirmation repeats until the server confirms it back.
  const size_t count = Bodies(CONNECTION_ALG_CONFIRMATION).size();
  driver_.Run(2100);
  EXPECT_GE(Bodies(CONNECTION_ALG_CONFIRMATION).size(), count + 2);
}

TEST_F(InBandTest, PriorityUpdateNamesTheConnectionByItsLocalId) {
  ConnectToPeer();
  PeerSends(NETWORK_PRIORITY_UPDATE, Bytes({connection()->GetId(), 2}));
  EXPECT_EQ(connection()->GetStoredPriority(), 2);
  EXPECT_TRUE(log_.Contains("Got priority update for "));
  PeerSends(NETWORK_PRIORITY_UPDATE, Bytes({250, 3}));
  EXPECT_TRUE(log_.Contains("Unrecognized conn id: 250"));
  EXPECT_TRUE(log_.Contains("Unrecognized remote conn id in NetworkPriorityUpdate: 250"));
}

TEST_F(InBandTest, TheServerRemovesALinkOrOneOfItsSockets) {
  ConnectToPeer();
  const uint8_t id = connection()->GetId();
  // A port no socket of the link uses: only the confirmation follows.
  const std::string socket_body = Bytes({7, id, 0, 1});
  PeerSends(CONNECTION_REMOVE, socket_body);
  driver_.Run(20);
  EXPECT_TRUE(log_.Contains("Received connection removal message for remote id: 7, local id: " + std::to_string(id) +
                            ", port: 1"));
  ASSERT_EQ(channel_->connections().size(), 1u);
  ASSERT_FALSE(Bodies(CONNECTION_REMOVE_CONFIRMATION).empty());
  EXPECT_EQ(Bodies(CONNECTION_REMOVE_CONFIRMATION).back(), socket_body);

  // One byte: the remote id alone names the link; local id and port are 0.
  PeerSends(CONNECTION_REMOVE, Bytes({7}));
  driver_.Run(20);
  EXPECT_TRUE(log_.Contains("Received connection removal message for remote id: 7, local id: 0, port: 0"));
  EXPECT_TRUE(log_.Contains("Destroying connection with remote id: 7"));
  EXPECT_EQ(Bodies(CONNECTION_REMOVE_CONFIRMATION).back(), Bytes({7, 0}));
  EXPECT_TRUE(channel_->connections().empty() || channel_->connections()[0]->GetId() != id);
}

// A closed socket of a link is announced to the server, again on every
// detailed pass, at most four times in all, or until confirmed.
TEST_F(InBandTest, RemovalNoticesRepeatUntilConfirmedOrFourTries) {
  ConnectToPeer();
  const uint8_t id = connection()->GetId();
  const std::string notice = Bytes({id, 7, 0x04, 0xD2});
  connection()->SignalTransportSocketClosed(connection(), 1234);
  ASSERT_EQ(channel_->pending_removals().size(), 1u);
  EXPECT_EQ(Bodies(CONNECTION_REMOVE), std::vector<std::string>{notice});
  EXPECT_TRUE(driver_.RunUntil([this] { return channel_->pending_removals().empty(); }, 90000));
  EXPECT_EQ(Bodies(CONNECTION_REMOVE), std::vector<std::string>(4, notice));

  connection()->SignalTransportSocketClosed(connection(), 1235);
  ASSERT_EQ(channel_->pending_removals().size(), 1u);
  PeerSends(CONNECTION_REMOVE_CONFIRMATION, Bytes({id, 7, 0x04, 0xD3}));
  EXPECT_TRUE(channel_->pending_removals().empty());
}

TEST_F(InBandTest, SettersAnnounceOnlyWhatChanged) {
  ConnectToPeer();
  const size_t window = Bodies(ALLOW_OPEN_WINDOW).size();
  channel_->SetAllowOpenWindow(0);
  EXPECT_EQ(Bodies(ALLOW_OPEN_WINDOW).size(), window);
  channel_->SetAllowOpenWindow(1);
  EXPECT_EQ(Bodies(ALLOW_OPEN_WINDOW).back(), Bytes({1}));
  EXPECT_TRUE(log_.Contains("SetAllowOpenWindow: 1"));

  EXPECT_FALSE(channel_->SetNumTargetConnections(0, 3));
  EXPECT_EQ(channel_->backup_usage().target_connections, 1);
  EXPECT_EQ(Bodies(NUM_TARGET_CONNECTIONS).back(), Bytes({3}));
  EXPECT_TRUE(channel_->SetNumTargetConnections(1, 3));

  channel_->SetMaxRedundantSends(2);
  EXPECT_EQ(Bodies(MAX_REDUNDANT_SENDS).back(), Bytes({2}));
  channel_->SetDscpRetransmissionRules({{46, 1}}, true);
  EXPECT_EQ(Bodies(DSCP_RULES).back(), Bytes({1, 0, 3, 1, 46, 1, 4, 0}));
  Json::Value dns(Json::arrayValue);
  dns.append("10.0.0.53");
  channel_->SetDnsServers(dns);
  EXPECT_EQ(Bodies(DNS_SERVER_IPS).back(), "[\"10.0.0.53\"]");
  channel_->SetPacketHeaderCompressionEnabled(true);
  EXPECT_EQ(Bodies(HEADER_COMPRESSION).back(), Bytes({1}));
  channel_->SendHeaderCompressionResetMessage(0x0102);
  EXPECT_EQ(Bodies(HEADER_COMPRESSION_RESET).back(), Bytes({1, 2}));
  channel_->RemoveFlow(12);
  Pump();
  ASSERT_FALSE(peer_.ReceivedOfType(FLOW_CLOSED).empty());
  EXPECT_EQ(peer_.ReceivedOfType(FLOW_CLOSED).back().flow, 12);
  channel_->SendPacketUnavailable(1, 2, 3, 4);
  EXPECT_EQ(Bodies(PACKET_UNAVAILABLE).back(), Bytes({0, 1, 0, 2, 0, 3, 4}));
  channel_->SendDisconnectMessage(0);
  EXPECT_EQ(Bodies(DISCONNECT).back(), Bytes({0}));
}

// An idle channel neither sends nor schedules anything.
TEST_F(InBandTest, IdleChannelSchedulesNoRetries) {
  channel_->SetFixedDelay(90);
  channel_->SetMaxRedundantSends(3);
  channel_->SendDisconnectMessage(0);
  EXPECT_FALSE(rtc::Thread::Current()->HasPendingMessage(channel_.get(), KelvaronTransportChannel::MSG_RESEND_FIXED_DELAY));
  EXPECT_EQ(channel_->GetFixedDelay(), 90);
  EXPECT_EQ(channel_->GetMaxRedundantSends(), 3u);
}

}  // namespace
}  // namespace kelvaron
