#include "webrtc/channel/kelvarontransportchannel.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/thread.h"
#include "tests/peers/tunnelpeer.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/connectiontestutil.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/netmon/eventlogtestutil.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

class FakeOwner : public TransportChannelOwner {
 public:
  JsonEventLogger* GetEventLogger() override { return logger; }
  ServerInfo GetConnectedServer() override { return server; }
  std::string GetDeviceUuid() override { return "device-1"; }
  std::optional<std::string> GetLocationCountryCode() override { return country; }

  ServerInfo server;
  std::optional<std::string> country = "US";
  JsonEventLogger* logger = nullptr;
};

// A channel on the test's thread and clock, with the settings it reads in
// |settings| ("connection_settings" is the environment's, which the
// connections read too).
class ChannelTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  ChannelTest() : driver_(&clock_) {
    SetChannelSettingsAccess([this](const std::string& section, bool, const std::function<void(Json::Value&)>& use) {
      use(section == "connection_settings" ? env_.settings : settings_[section]);
    });
    channel_ = std::make_unique<KelvaronTransportChannel>();
    channel_->SignalStateChange.connect(this, &ChannelTest::OnStateChange);
    channel_->SignalStatesUpdated.connect(this, &ChannelTest::OnStatesUpdated);
    channel_->SignalTunnelStateChanged.connect(this, &ChannelTest::OnTunnelStateChanged);
    channel_->SignalStreamingReset.connect(this, &ChannelTest::OnStreamingReset);
    channel_->SignalQuantumChanged.connect(this, &ChannelTest::OnQuantum);
    channel_->SignalCodelTarget.connect(this, &ChannelTest::OnDetailedPass);
    channel_->SignalDisconnect.connect(this, &ChannelTest::OnDisconnect);
    channel_->SignalMtuChanged.connect(this, &ChannelTest::OnMtu);
    channel_->SignalAckDelay.connect(this, &ChannelTest::OnAckDelay);
    channel_->Initialize(&owner_);
  }
  ~ChannelTest() override {
    channel_.reset();
    Pump();
    SetChannelSettingsAccess(nullptr);
    SetBondingFilterEnabled(true);
    SetForceWebSocketTransport(false);
  }

  void OnStateChange() { events_.push_back("state"); }
  void OnStatesUpdated() { events_.push_back("states"); }
  void OnTunnelStateChanged() { events_.push_back("tunnel"); }
  void OnStreamingReset() { events_.push_back("streaming"); }
  void OnQuantum(uint64_t rate, int size) { quantum_ = {rate, size}; }
  void OnDetailedPass(int) { detailed_passes_.push_back(rtc::TimeMillis()); }
  void OnDisconnect(int reason) { disconnects_.push_back({rtc::TimeMillis(), reason}); }
  void OnMtu(uint64_t mtu) { mtus_.push_back(mtu); }
  void OnAckDelay(int ms) { ack_delays_.push_back({rtc::TimeMillis(), ms}); }

  int Count(const std::string& event) const { return static_cast<int>(std::count(events_.begin(), events_.end(), event)); }

  TransportTestEnvironment env_;
  rtc::ScopedFakeClock clock_;
  ClockDriver driver_;
  std::map<std::string, Json::Value> settings_;
  FakeOwner owner_;
  LogCollector log_;
  std::unique_ptr<KelvaronTransportChannel> channel_;
  std::vector<std::string> events_;
  std::pair<uint64_t, int> quantum_;
  std::vector<int64_t> detailed_passes_;
  std::vector<std::pair<int64_t, int>> disconnects_;
  std::vector<uint64_t> mtus_;
  std::vector<std::pair<int64_t, int>> ack_delays_;
};

const rtc::SocketAddress kServer("192.0.2.10", 4500);

TEST_F(ChannelTest, ConnectTwiceOnlyAnnouncesTheStateAgain) {
  channel_->AddRemoteCandidateWithToken(kServer, "udp", kTestKey, 0, false, "");
  channel_->Connect();
  ASSERT_TRUE(channel_->IsActive());
  KelvaronPortAllocatorSession* session = channel_->allocator_session();
  ASSERT_NE(session, nullptr);
  const std::string uuid = channel_->GetSessionUuid();
  Pump();
  events_.clear();

  channel_->Connect();
  Pump();
  EXPECT_TRUE(log_.Contains("KelvaronTransportChannel is already active, ignoring repeat connect attempt"));
  EXPECT_EQ(Count("state"), 1);
  EXPECT_EQ(channel_->allocator_session(), session);
  EXPECT_EQ(channel_->GetSessionUuid(), uuid);
}

TEST_F(ChannelTest, ResetLeavesNothingQueuedAndAnnouncesInOrder) {
  channel_->AddRemoteCandidateWithToken(kServer, "udp", kTestKey, 0, false, "");
  channel_->setOverflowThreshold(20);
  channel_->Connect();
  driver_.Run(1500);
  events_.clear();

  channel_->Reset();
  EXPECT_FALSE(channel_->IsActive());
  EXPECT_FALSE(rtc::Thread::Current()->HasPendingMessage(channel_.get()));
  EXPECT_EQ(quantum_, std::make_pair(uint64_t{10000000}, static_cast<int>(kJumboMtu)));
  EXPECT_EQ(events_, (std::vector<std::string>{"state", "states", "tunnel", "streaming"}));
  EXPECT_TRUE(channel_->remote_candidates("udp", false).empty());
  EXPECT_EQ(channel_->allocator_session(), nullptr);
  EXPECT_TRUE(channel_->local_connect_time().empty());
  // Nothing runs for an idle channel.
  events_.clear();
  driver_.Run(5000);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ChannelTest, IcePasswordIsTheTokensFirstEightCharacters) {
  channel_->AddRemoteCandidateWithToken(kServer, "udp", "abc", 0, false, "");
  EXPECT_EQ(channel_->remote_candidates("udp", false).at(0).password(), "abc");
  channel_->AddRemoteCandidateWithToken(kServer, "tcp", "0123456789", 0, false, "");
  EXPECT_EQ(channel_->remote_candidates("tcp", false).at(0).password(), "01234567");
  EXPECT_EQ(channel_->token(), "0123456789");
}

// A reset channel must still have a chooser on its next connect, or it
// would never pick a write connection.
TEST_F(ChannelTest, EveryConnectHasAChooser) {
  EXPECT_EQ(channel_->GetConnectionChooserName(), "SP");
  channel_->Connect();
  channel_->Reset();
  EXPECT_EQ(channel_->GetConnectionChooserName(), "");
  channel_->Connect();
  EXPECT_EQ(channel_->GetConnectionChooserName(), "SP");
  channel_->Reset();
  env_.settings["algorithm"] = "RR";
  channel_->Connect();
  EXPECT_EQ(channel_->GetConnectionChooserName(), "RR");
}

TEST_F(ChannelTest, DetailedPassesBackOffAndActivityRestartsThem) {
  channel_->Connect();
  const int64_t start = rtc::TimeMillis();
  driver_.Run(190000);
  std::vector<int64_t> offsets;
  for (int64_t t : detailed_passes_) offsets.push_back(t - start);
  EXPECT_EQ(offsets, (std::vector<int64_t>{1000, 2000, 4000, 9000, 19000, 39000, 69000, 129000, 189000}));

  // Something happened while the gap was long: a pass at once, then the
  // gaps start over (and only one chain of passes runs).
  detailed_passes_.clear();
  const int64_t activity = rtc::TimeMillis();
  channel_->ResetPollIntervalIndex();
  driver_.Run(10000);
  offsets.clear();
  for (int64_t t : detailed_passes_) offsets.push_back(t - activity);
  EXPECT_EQ(offsets, (std::vector<int64_t>{10, 1010, 3010, 8010}));
}

// The streaming mode manager hears the poll index (its idle level) from the
// detailed passes while the streaming chooser is in use, and the reset
// signal from every other detailed pass and from Reset.
TEST_F(ChannelTest, StreamingSignalsFollowTheChooser) {
  struct Listener : sigslot::has_slots<> {
    void OnIdleLevel(int level) { heard.push_back(level); }
    void OnStopped() { heard.push_back(-1); }
    std::vector<int> heard;
  } listener;
  channel_->SignalStreamingPoll.connect(&listener, &Listener::OnIdleLevel);
  channel_->SignalStreamingReset.connect(&listener, &Listener::OnStopped);

  channel_->Connect();
  driver_.Run(1000);  // one detailed pass with the speed chooser
  EXPECT_EQ(listener.heard, std::vector<int>{-1});

  listener.heard.clear();
  channel_->SetConnectionChooserType("STR");
  driver_.Run(8000);  // passes at 2 s, 4 s and 9 s after Connect
  EXPECT_EQ(listener.heard, (std::vector<int>{1, 2, 3}));
  channel_->ResetPollIntervalIndex();  // traffic: a pass at once, idle level 0
  driver_.Run(10);
  EXPECT_EQ(listener.heard.back(), 0);

  listener.heard.clear();
  channel_->SetConnectionChooserType("SP");
  driver_.Run(1000);
  EXPECT_EQ(listener.heard, std::vector<int>{-1});
  listener.heard.clear();
  channel_->Reset();
  EXPECT_EQ(listener.heard, std::vector<int>{-1});
}

TEST_F(ChannelTest, BlockedTransportDisconnectsAfter75Seconds) {
  channel_->Connect();
  // A packet the channel cannot place marks the transport blocked.
  PacketRef packet(PacketPoolManager::Instance().GetPacket(200));
  packet->SetPayloadLength(200);
  EXPECT_EQ(channel_->SendPacket(packet.get()), KelvaronTransportChannel::kNoConnection);
  EXPECT_TRUE(channel_->transport_blocked());
  const int64_t start = rtc::TimeMillis();
  // Plain passes in between (connections coming and going post them) do
  // not hold the watchdog back.
  for (int i = 0; i < 10; ++i) {
    driver_.Run(7000);
    rtc::Thread::Current()->Post(RTC_FROM_HERE, channel_.get(), KelvaronTransportChannel::MSG_UPDATE_STATES);
  }
  driver_.Run(4500);  // 74.5 s
  EXPECT_TRUE(disconnects_.empty());
  EXPECT_EQ(channel_->blocked_seconds(), 74);
  driver_.Run(1000);
  ASSERT_FALSE(disconnects_.empty());
  EXPECT_EQ(disconnects_[0], std::make_pair(start + 75000, KelvaronTransportChannel::kDisconnectTunnelTimeout));
  EXPECT_TRUE(log_.Contains("TunnelWatchdog: Reached 75 seconds with no connections available, disconnecting"));

  channel_->set_transport_blocked(false);
  driver_.Run(1000);
  EXPECT_EQ(channel_->blocked_seconds(), 0);
}

// With nothing usable the sleep level climbs to BACKUP, saying so (and
// running the allocator) only on the way up.
TEST_F(ChannelTest, SleepLevelRisesWhileNothingWorks) {
  channel_->AddRemoteCandidateWithToken(kServer, "udp", kTestKey, 0, false, "");
  channel_->Connect();
  driver_.Run(10000);
  EXPECT_EQ(channel_->network_manager()->GetPrioritySleepLevel(), BACKUP);
  EXPECT_EQ(log_.Count("No working connections found, moving up sleep priority"), 2u);
  EXPECT_EQ(log_.Count("Running allocator after sleeping level changed"), 2u);
}

TEST_F(ChannelTest, LossNoticesWaitForAConnection) {
  channel_->Connect();
  KelvaronTransportChannel::LostPacketRange range;
  range.first = 7;
  range.count = 2;
  rtc::Thread::Current()->Post(RTC_FROM_HERE, channel_.get(), KelvaronTransportChannel::MSG_POST_LOST_PACKET_NOTIFICATION,
                               new rtc::TypedMessageData<KelvaronTransportChannel::LostPacketRange>(range));
  driver_.Run(1200);
  EXPECT_EQ(log_.Count("Retrying MSG_POST_LOST_PACKET_NOTIFICATION for 7 in 500ms"), 3u);
  channel_->Reset();  // drops the retry with its data
  EXPECT_FALSE(rtc::Thread::Current()->HasPendingMessage(channel_.get()));
}

TEST_F(ChannelTest, TunnelMtuIsTheSmallestReportedOnceEveryFiftyMilliseconds) {
  channel_->Connect();
  channel_->RecordConnectionMtuForTesting(1, 1400);
  driver_.Run(20);
  channel_->RecordConnectionMtuForTesting(2, 0);
  driver_.Run(100);
  EXPECT_EQ(mtus_, std::vector<uint64_t>{1400});
  channel_->RecordConnectionMtuForTesting(3, 1300);
  channel_->RecordConnectionMtuForTesting(4, 65535);
  driver_.Run(100);
  EXPECT_EQ(mtus_, (std::vector<uint64_t>{1400, 1300}));
  channel_->Reset();
  channel_->Connect();
  channel_->RecordConnectionMtuForTesting(1, 0);
  driver_.Run(100);
  EXPECT_EQ(mtus_.back(), kJumboMaxEncapsulatedLength);  // a zero means "not known yet"
}

TEST_F(ChannelTest, ServerCandidates) {
  channel_->AddRemoteCandidate(kServer, "udp", 0, false, "");
  EXPECT_TRUE(log_.Contains("No current token, not able to add remote candidate."));
  EXPECT_TRUE(channel_->remote_candidates("udp", false).empty());

  const rtc::SocketAddress v6("2001:db8::1", 443);
  channel_->AddRemoteCandidateWithToken(kServer, "udp", kTestKey, 0, false, "");
  channel_->AddRemoteCandidate(kServer, "udp", 0, false, "");    // the same: kept once
  channel_->AddRemoteCandidate(kServer, "udp", 1, false, "");    // NAT64-marked: another entry
  channel_->AddRemoteCandidate(kServer, "tcp", 0, false, "");
  channel_->AddRemoteCandidate(v6, "https", 0, false, "");
  channel_->AddRemoteCandidate(kServer, "quic", 0, true, "phone");  // unknown protocols count as UDP
  const auto& udp = channel_->remote_candidates("udp", false);
  ASSERT_EQ(udp.size(), 3u);
  EXPECT_EQ(udp[0].component(), 0);
  EXPECT_EQ(udp[0].username(), "user");
  EXPECT_EQ(udp[0].password(), std::string(kTestKey).substr(0, 8));
  EXPECT_EQ(udp[0].type(), "local");
  EXPECT_EQ(udp[0].foundation(), "testfoundation");
  EXPECT_EQ(udp[0].generation(), 0u);
  EXPECT_EQ(udp[1].priority(), 1u);
  EXPECT_EQ(udp[2].protocol(), "quic");
  EXPECT_EQ(udp[2].id(), "phone");
  EXPECT_EQ(udp[2].network_type(), rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT);
  EXPECT_EQ(channel_->remote_candidates("tcp", false).size(), 1u);
  EXPECT_EQ(channel_->remote_candidates("https", true).size(), 1u);
  EXPECT_FALSE(log_.Contains(std::string(kTestKey).substr(0, 8)));  // the password is never logged

  channel_->RemoveRemoteCandidate(kServer, "udp", 0, false, "");
  ASSERT_EQ(udp.size(), 1u);  // both priorities went; another protocol stays
  EXPECT_EQ(udp[0].protocol(), "quic");
}

TEST_F(ChannelTest, TransportModes) {
  struct Case {
    const char* mode;
    bool prefer_tcp;
    bool force_websocket;
    Json::Value parallel;
  } cases[] = {
      {"udp", false, false, Json::Value()},   {"https", false, true, Json::Value()},
      {"tcp-multi", true, false, 4},          {"https", true, true, Json::Value()},
      {"", true, false, 8},                   {"tcp", true, false, Json::Value()},
      {"auto", true, false, 8},
  };
  for (const Case& test : cases) {
    env_.settings["transport_mode"] = test.mode;
    channel_->UpdateTransportMode();
    EXPECT_EQ(channel_->prefer_tcp_connections(), test.prefer_tcp) << test.mode;
    EXPECT_EQ(IsForceWebSocketTransport(), test.force_websocket) << test.mode;
    EXPECT_EQ(env_.settings["parallel_sockets"]["all"], test.parallel) << test.mode;
  }
}

TEST_F(ChannelTest, OverflowThresholdAndBypass) {
  channel_->setOverflowThreshold(12.3456);
  EXPECT_DOUBLE_EQ(channel_->GetOverflowSpeed(), 12.346);
  EXPECT_DOUBLE_EQ(channel_->GetOverflowThreshold(), 12.346);
  EXPECT_TRUE(log_.Contains("setOverflowThreshold 12.346, kbps = 12346"));

  channel_->SetOverflowBypass(true);  // the priority threshold, 70
  EXPECT_DOUBLE_EQ(channel_->GetOverflowThreshold(), 70);
  channel_->setOverflowThreshold(20);  // bypassed and below 70: stays
  EXPECT_DOUBLE_EQ(channel_->GetOverflowSpeed(), 20);
  EXPECT_DOUBLE_EQ(channel_->GetOverflowThreshold(), 70);
  channel_->setOverflowThreshold(80);
  EXPECT_DOUBLE_EQ(channel_->GetOverflowThreshold(), 80);
  log_.Clear();
  channel_->SetOverflowBypass(false);  // already the speed: nothing to say
  EXPECT_FALSE(log_.Contains("overflow bypass"));
}

TEST_F(ChannelTest, ChooserAndBondingFilterSwitch) {
  log_.Clear();
  channel_->SetConnectionChooser(CONNECTION_CHOOSER_SPEED);
  channel_->SetConnectionChooser(CONNECTION_CHOOSER_NONE);
  EXPECT_FALSE(log_.Contains("Connection chooser set to"));
  EXPECT_EQ(channel_->GetConnectionChooserName(), "SP");

  channel_->SetConnectionChooserType("RD");
  EXPECT_EQ(channel_->GetConnectionChooserName(), "RD");
  EXPECT_FALSE(IsBondingFilterEnabled());  // never with the redundant chooser
  settings_["dev_settings"]["bonding_filter"] = false;
  channel_->SetConnectionChooserType("LL");
  EXPECT_FALSE(IsBondingFilterEnabled());
  settings_["dev_settings"] = Json::Value(Json::objectValue);
  channel_->SetConnectionChooserType("MM");
  EXPECT_TRUE(IsBondingFilterEnabled());
  channel_->SetConnectionChooserType("nonsense");  // parses as 0: kept
  EXPECT_EQ(channel_->GetConnectionChooserName(), "MM");

  KelvaronTransportChannel fresh;
  EXPECT_EQ(fresh.GetConnectionChooserName(), "");
}

TEST_F(ChannelTest, SessionUuid) {
  EXPECT_EQ(KelvaronTransportChannel::MakeSessionUuid("US", true, 123456789.0, "device-1"),
            "00555300000054346f03204de92e1100ab23");
  EXPECT_EQ(KelvaronTransportChannel::MakeSessionUuid("", false, 123456789.0, "device-1"),
            "00303000000054346f03204de92e1100fc70");
  EXPECT_EQ(KelvaronTransportChannel::MakeSessionUuid("D", true, 0.5, ""), "004400000000000000e3b0c44298fc00aab5");

  const std::string uuid = channel_->GetSessionUuid();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.substr(0, 6), "005553");
  EXPECT_EQ(uuid.substr(18, 12), "03204de92e11");  // the device's digest
}

TEST_F(ChannelTest, QueriesWithoutConnections) {
  Json::Value server;
  server["country"] = "us";
  server["city"] = "nyc";
  server["num"] = 3;
  channel_->SetServerInfo(server);
  EXPECT_EQ(channel_->GetServerInfo().name, "us-nyc-3");

  Json::Value summary;
  channel_->GetNetworkSummaryJson(&summary);
  EXPECT_EQ(summary["num_connections"].asInt(), 0);
  EXPECT_EQ(summary["guid"].asString(), "");
  EXPECT_EQ(summary["country"].asString(), "us");
  EXPECT_EQ(summary["latency"].asInt(), 0);
  EXPECT_FALSE(summary.isMember("adapterType"));
  EXPECT_FALSE(summary.isMember("isp"));
  EXPECT_FALSE(summary.isMember("ssid"));

  EXPECT_FALSE(channel_->HasCombinedSendBandwidth(0));
  EXPECT_EQ(channel_->GetNumConnections(), 0u);
  EXPECT_EQ(channel_->GetMaxLoss(), 0);
  EXPECT_FALSE(channel_->HasHighLatency());
  EXPECT_FALSE(channel_->SetSpeedTestingInterface("unknown"));
  EXPECT_TRUE(channel_->SetSpeedTestingInterface(""));
  // Once connecting, a speed test on a network without a link yet asks the
  // allocator for one.
  channel_->Connect();
  EXPECT_FALSE(channel_->SetSpeedTestingInterface("unknown"));
  EXPECT_TRUE(log_.Contains("Running allocator before speedtest"));

  // Per-period statistics get the running session's counters from the
  // session database; without one they come back unchanged.
  Json::Value periods(Json::arrayValue);
  periods.append(Json::Value(Json::objectValue));
  EXPECT_EQ(channel_->GetSessionStatsByPeriod(periods), periods);
  channel_->tunnel_stats()->failovers = 2;
  SetStatsHistoryUpdater([](const TunnelStats& record, const Json::Value& in) {
    Json::Value out = in;
    out[0]["failovers"] = record.failovers;
    return out;
  });
  EXPECT_EQ(channel_->GetSessionStatsByPeriod(periods)[0]["failovers"].asUInt(), 2u);
  SetStatsHistoryUpdater(nullptr);
}

// ---- with a server over loopback ----

class ChannelWithPeerTest : public ChannelTest {
 protected:
  ChannelWithPeerTest() : peer_(PeerOptions()) {
    channel_->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-lo"));
    // Loopback has no default route: the networks count as routed.
    channel_->port_allocator()->SetDefaultGatewayLookup(
        [](const std::string&, int) { return rtc::IPAddress(0xC0000201u); });
  }
  static testpeers::TunnelPeer::Options PeerOptions() {
    testpeers::TunnelPeer::Options options;
    options.key = kTestKey;
    return options;
  }
  void ConnectToPeer(const std::string& protocol = "udp") {
    channel_->AddRemoteCandidateWithToken(peer_.address(), protocol, kTestKey, 0, false, "");
    channel_->Connect();
    ASSERT_TRUE(driver_.RunUntil([this] { return channel_->connected(); }, 10000)) << log_.text();
  }
  // A data packet of flow 1 goes out on the first connection.
  void SendData() {
    PacketRef packet(PacketPoolManager::Instance().GetPacket(500));
    packet->SetPayloadLength(500);
    packet->SetFlow(1);
    packet->SetFlag(0x2, true);
    channel_->SendOnConnection(packet.get(), channel_->connections()[0].get());
  }

  // The server falls silent just as a few packets (a handshake, a query)
  // go out, and nothing follows them.
  void FallSilentUnderLightTraffic() {
    peer_.set_silent(true);
    for (int i = 0; i < 5; ++i) {
      SendData();
      driver_.Run(100);
    }
  }

  testpeers::TunnelPeer peer_;
};

TEST_F(ChannelWithPeerTest, ConnectsAndResetReleasesEverything) {
  // The candidate's protocol is taken from the list it went into.
  ConnectToPeer("udp-ish");
  ASSERT_EQ(channel_->ports().size(), 1u);
  ASSERT_EQ(channel_->connections().size(), 1u);
  KelvaronConnection* connection = channel_->connections()[0].get();
  EXPECT_EQ(connection->GetRemoteCandidate().protocol(), "udp");
  EXPECT_EQ(Count("state"), 1);
  EXPECT_EQ(channel_->GetNumConnections(), 1u);
  EXPECT_EQ(channel_->write_connection(), connection);
  EXPECT_EQ(channel_->tunnel_stats()->name, "vpn");
  EXPECT_NE(channel_->tunnel_stats()->start_time, 0u);
  EXPECT_TRUE(channel_->network_records().at("guid-lo").udp_worked);
  EXPECT_FALSE(channel_->network_records().at("guid-lo").tcp_worked);

  channel_->Reset();
  Pump();
  EXPECT_TRUE(channel_->ports().empty());
  EXPECT_TRUE(channel_->connections().empty());
  EXPECT_FALSE(channel_->connected());
  EXPECT_EQ(channel_->tunnel_stats()->name, "");
}

// A new tunnel holds a flow's acknowledgements only while one of its
// networks has no round trip yet: with one network, measured as it
// connects, nothing is ever held.
TEST_F(ChannelWithPeerTest, ATunnelOfOneNetworkHoldsNoAcknowledgements) {
  ConnectToPeer();
  driver_.Run(1500);
  ASSERT_FALSE(ack_delays_.empty());
  for (const auto& [at_ms, ms] : ack_delays_) EXPECT_EQ(ms, 0) << "at " << at_ms << " ms";
}

// A new tunnel of two networks, one of which never reaches the far end,
// holds acknowledgements for its first second and then lets them go at
// once: the passes after the early ones come a second or more apart, and
// a hold left until the next one lasted well into the flows opened after
// its second.
TEST_F(ChannelWithPeerTest, ANewTunnelsHoldEndsAfterItsSecond) {
  channel_->network_manager()->AddNetwork(LoopbackKelvaronNetwork("guid-lo2", "127.0.0.2"));
  peer_.set_unreachable_from(rtc::Ip("127.0.0.2"));
  ConnectToPeer();
  driver_.Run(3000);
  const auto delay_is = [](int ms) { return [ms](const std::pair<int64_t, int>& d) { return d.second == ms; }; };
  const auto held = std::find_if(ack_delays_.begin(), ack_delays_.end(), delay_is(kMaxAckDelayMs));
  ASSERT_NE(held, ack_delays_.end()) << ::testing::PrintToString(ack_delays_);
  const auto released = std::find_if(held, ack_delays_.end(), delay_is(0));
  ASSERT_NE(released, ack_delays_.end()) << ::testing::PrintToString(ack_delays_);
  const int64_t held_ms = released->first - held->first;
  EXPECT_GE(held_ms, kUnmeasuredAckDelayMs - 50);
  EXPECT_LE(held_ms, kUnmeasuredAckDelayMs + 50);
}

TEST_F(ChannelWithPeerTest, ASilentConnectionIsReplaced) {
  ConnectToPeer();
  const uint8_t first_id = channel_->connections()[0]->GetId();
  peer_.set_silent(true);
  // What the send path's records say: data has been in flight since now.
  channel_->connections()[0]->SetFirstInFlightTime(NowMillis16());
  // Traffic keeps going out while the server says nothing (and, as on the
  // send path, keeps the connection-state passes at their shortest gap).
  auto send_for = [this](int64_t ms, const std::function<bool()>& done) {
    for (int64_t t = 0; t < ms && !done(); t += 100) {
      channel_->ResetPollIntervalIndex();
      if (!channel_->connections().empty()) {
        SendData();
      }
      driver_.Run(100);
    }
    return done();
  };
  ASSERT_TRUE(send_for(60000, [this] { return !channel_->connected(); })) << log_.text();
  EXPECT_TRUE(log_.Contains("Lost connectivity on connection"));
  EXPECT_TRUE(log_.Contains("connectionBecameUnusable"));
  // The lost connection goes and the port maintenance makes a new one.
  ASSERT_TRUE(send_for(60000, [&] {
    return !channel_->connections().empty() && channel_->connections()[0]->GetId() != first_id;
  }));
  EXPECT_TRUE(log_.Contains("Port has no UDP connections, attempting to recreate"));
  EXPECT_EQ(channel_->connections().size(), 1u);
  EXPECT_EQ(Count("state"), 2);  // connected, then not
}

// A link that falls silent with a few packets out has had nothing in
// flight since its last acknowledgement: what it sent since must show it
// is losing.
TEST_F(ChannelWithPeerTest, ALinkSilentUnderLightTrafficIsJudgedLosing) {
  ConnectToPeer();
  FallSilentUnderLightTraffic();
  KelvaronConnection* connection = channel_->connections()[0].get();
  EXPECT_TRUE(driver_.RunUntil([connection] { return connection->IsPoor(); }, 30000)) << log_.text();
}

// A losing link whose transport still counts as writable is checked again
// on the periodic pass; unanswered, it is no longer taken as usable.
TEST_F(ChannelWithPeerTest, ALosingLinkThatStaysSilentIsJudgedUnusable) {
  ConnectToPeer();
  FallSilentUnderLightTraffic();
  EXPECT_TRUE(driver_.RunUntil([this] { return !channel_->connected(); }, 120000)) << log_.text();
}

// The controller decides on the state signal and may reset the channel
// from its slot, in the middle of a pass.
TEST_F(ChannelWithPeerTest, ResetFromTheStateSignal) {
  struct Resetter : sigslot::has_slots<> {
    KelvaronTransportChannel* channel = nullptr;
    void OnStateChange() {
      if (channel->connected()) channel->Reset();
    }
  } resetter;
  resetter.channel = channel_.get();
  channel_->SignalStateChange.connect(&resetter, &Resetter::OnStateChange);
  channel_->AddRemoteCandidateWithToken(peer_.address(), "udp", kTestKey, 0, false, "");
  channel_->Connect();
  ASSERT_TRUE(driver_.RunUntil([this] { return !channel_->IsActive(); }, 10000));
  Pump();
  EXPECT_FALSE(rtc::Thread::Current()->HasPendingMessage(channel_.get()));
  EXPECT_TRUE(channel_->connections().empty());
  driver_.Run(3000);
  EXPECT_FALSE(channel_->IsActive());
}

// The channel hands the session statistics the session's identity and
// ends their period when it resets: the connection's report carries the
// session UUID, the server and the overflow threshold.
TEST_F(ChannelWithPeerTest, ResetEndsTheSessionStatisticsPeriod) {
  struct Listener : sigslot::has_slots<> {
    void OnPeriodEnded(bool flag) { ended.push_back(flag); }
    std::vector<bool> ended;
  } listener;
  ConnectionSessionStats* stats = channel_->network_manager()->GetConnectionSessionStats();
  stats->SignalPeriodEnded.connect(&listener, &Listener::OnPeriodEnded);
  Json::Value server;
  server["country"] = "us";
  server["city"] = "nyc";
  server["num"] = 3;
  channel_->SetServerInfo(server);
  channel_->setOverflowThreshold(20);
  ConnectToPeer();
  driver_.Run(3000);
  const std::string uuid = channel_->GetSessionUuid();
  EXPECT_TRUE(listener.ended.empty());

  channel_->Reset();
  ASSERT_EQ(listener.ended, std::vector<bool>{false});
  const Json::Value report = stats->GetLastReport();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["sessionUUID"].asString(), uuid);
  EXPECT_EQ(report[0]["server"].asString(), "us-nyc-3");
  EXPECT_EQ(report[0]["ifname"].asString(), "guid-lo");
  EXPECT_EQ(report[0]["protocol"].asString(), "udp");
  EXPECT_EQ(report[0]["priority"].asString(), "ALWAYS");
  EXPECT_DOUBLE_EQ(report[0]["overflowThreshold"].asDouble(), 20);
  EXPECT_GE(report[0]["durationSeconds"].asInt(), 2);
  EXPECT_EQ(stats->GetQueuedEventCount(), 1u);

  // Nothing connected since: the next end of a period has no report.
  channel_->Reset();
  EXPECT_EQ(listener.ended.size(), 1u);
}

// With one active connection there is no other link to tell the server
// that it fails.
TEST_F(ChannelWithPeerTest, FailingNoticeNeedsAnotherConnection) {
  ConnectToPeer();
  KelvaronConnection* connection = channel_->connections()[0].get();
  ASSERT_EQ(channel_->active_connections().size(), 1u);
  EXPECT_FALSE(channel_->SendConnectionFailingNotice(connection, 0));
  // Without an estimate the connection counts as 10 Mbit/s for the quantum.
  EXPECT_EQ(channel_->quantum_rate(), 10000000u);
}

// What the channel writes to the event log: common fields every event
// carries, and one transport event per connection that connects or goes.
TEST_F(ChannelWithPeerTest, TransportEvents) {
  TestEventLog log("channelevents");
  owner_.logger = &log.logger;
  channel_->SetConnectionChooserType("RR");
  ConnectToPeer();
  std::vector<Json::Value> events = log.Events("transport");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"].asString(), "connect");
  EXPECT_EQ(events[0]["ifname"].asString(), "guid-lo");  // the guid unless cellular
  EXPECT_EQ(events[0]["net_type"].asString(), "Ethernet");
  EXPECT_EQ(events[0]["protocol"].asString(), "udp");
  EXPECT_EQ(events[0]["priority"].asString(), "ALWAYS");
  EXPECT_FALSE(events[0].isMember("duration"));
  EXPECT_EQ(events[0]["bonding_mode"].asString(), "Round Robin");
  EXPECT_EQ(events[0]["transport_mode"].asString(), "auto");

  driver_.Run(3000);
  channel_->connections()[0]->Destroy(true);
  Pump();
  events = log.Events("transport");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"].asString(), "disconnect");
  EXPECT_TRUE(events[1].isMember("duration"));
  owner_.logger = nullptr;  // the log goes before the channel
}

// A server address reached through a paired device's shared connection is
// used only on that shared network, whose links stay encrypted even when
// encryption is switched off.
TEST_F(ChannelWithPeerTest, SharedNetworkCandidates) {
  channel_->network_manager()->AddNetwork(
      LoopbackKelvaronNetwork("guid-share", "127.0.0.1", rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT));
  channel_->AddRemoteCandidateWithToken(peer_.address(), "udp", kTestKey, 0, true, "guid-share");
  channel_->Connect();
  ASSERT_TRUE(driver_.RunUntil([this] { return channel_->connected(); }, 10000)) << log_.text();
  ASSERT_EQ(channel_->connections().size(), 1u);
  KelvaronConnection* connection = channel_->connections()[0].get();
  EXPECT_EQ(connection->network()->guid(), "guid-share");

  channel_->SetEncryptionMode("", 0);
  EXPECT_EQ(connection->GetEncryptionMode(), 1);
  EXPECT_TRUE(log_.Contains("Setting global encryption enabled to 0"));
}

// The statistics list is in ranking order; while a primary link could carry
// the overflow threshold on its own, the secondary links are marked as held
// back by it.
TEST_F(ChannelWithPeerTest, ConnectionStatisticsMarkOverflowOnSecondaryLinks) {
  KelvaronNetworkManager* manager = channel_->network_manager();
  manager->AddNetwork(LoopbackKelvaronNetwork("guid-two"));
  manager->SetNetworkPriority("guid-two", SECONDARY);
  ConnectToPeer();
  ASSERT_TRUE(driver_.RunUntil([this] { return channel_->GetNumConnections() == 2; }, 10000)) << log_.text();

  Json::Value stats;
  channel_->GetConnectionStats(&stats);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["priority"].asInt(), ALWAYS);
  EXPECT_EQ(stats[1]["priority"].asInt(), SECONDARY);
  // The key the controller's active/backup count reads.
  EXPECT_EQ(stats[1]["workingPriority"].asInt(), SECONDARY);
  EXPECT_FALSE(stats[1].isMember("overflowFilterDown"));  // far below 30 Mbit/s
  EXPECT_FALSE(stats[1].isMember("overflowFilterUp"));

  channel_->setOverflowThreshold(0);
  channel_->GetConnectionStats(&stats);
  EXPECT_TRUE(stats[1]["overflowFilterDown"].asBool());
  EXPECT_TRUE(stats[1]["overflowFilterUp"].asBool());
  EXPECT_FALSE(stats[0].isMember("overflowFilterUp"));

  // Two links: a failing notice for one now has the other to go out on.
  EXPECT_TRUE(channel_->SendConnectionFailingNotice(channel_->connections()[0].get(), 0));
}

// What a connection reports reaches the controller through the channel:
// an unreliable socket is rechecked once however often it is reported, a
// data-limit warning is passed on, and the last link going over its limit
// leaves the channel over its limit.
TEST_F(ChannelWithPeerTest, ConnectionReportsReachTheChannel) {
  struct Listener : sigslot::has_slots<> {
    void OnOverlimit(const std::string& guid, const std::string&, uint64_t, const UsageLimit& usage) {
      overlimits.push_back(guid + ":" + std::to_string(usage.monthly_usage));
    }
    void OnNetworkUsage() { ++usage_signals; }
    std::vector<std::string> overlimits;
    int usage_signals = 0;
  } listener;
  channel_->SignalOverlimit.connect(&listener, &Listener::OnOverlimit);
  channel_->SignalNetworkUsage.connect(&listener, &Listener::OnNetworkUsage);
  ConnectToPeer();
  KelvaronConnection* connection = channel_->connections()[0].get();
  rtc::Thread* thread = rtc::Thread::Current();

  connection->SignalTransportSocketUnreliable(connection, 5000);
  connection->SignalTransportSocketUnreliable(connection, 5000);
  EXPECT_EQ(log_.Count("Transport socket unreliable port: 5000"), 2u);
  EXPECT_TRUE(thread->HasPendingMessage(channel_.get(), KelvaronTransportChannel::MSG_RECHECK_UNRELIABLE));
  thread->Clear(channel_.get(), KelvaronTransportChannel::MSG_RECHECK_UNRELIABLE);
  connection->SignalTransportSocketUnreliable(connection, 5000);  // still not handled: nothing new
  EXPECT_FALSE(thread->HasPendingMessage(channel_.get(), KelvaronTransportChannel::MSG_RECHECK_UNRELIABLE));

  UsageLimit usage;
  usage.monthly_limit = 1000;
  usage.monthly_usage = 2000;
  connection->SignalOverlimit(connection, "guid-lo", usage);
  EXPECT_EQ(listener.overlimits, std::vector<std::string>{"guid-lo:2000"});
  EXPECT_EQ(listener.usage_signals, 1);

  EXPECT_FALSE(channel_->IsOverlimit());
  connection->SetDataUsage(&usage);
  connection->Destroy(true);
  Pump();
  EXPECT_TRUE(channel_->IsOverlimit());
  EXPECT_TRUE(log_.Contains("Connection overlimit and no remaining connections, setting to overlimit"));
}

// The bytes a live connection carries reach the database on the usage
// timer, not only when the connection ends: a crash loses at most one tick
// of usage, and the usage shown moves during the session.
TEST_F(ChannelWithPeerTest, LiveConnectionsWriteTheirUsageOnTheTimer) {
  std::map<std::string, uint64_t> written;
  SetUsageDatabaseWriter([&written](const std::string& guid, uint64_t bytes) { written[guid] += bytes; });
  ConnectToPeer();
  driver_.Run(KelvaronTransportChannel::kFirstTimersMs + 100);  // the usage record is attached
  KelvaronConnection* connection = channel_->connections()[0].get();
  ASSERT_NE(connection->GetDataUsage(), nullptr);
  const uint64_t before = written["guid-lo"];
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) SendData();
    driver_.Run(KelvaronTransportChannel::kNetworkUsageCheckMs);
    EXPECT_GE(written["guid-lo"], before + 20 * 500 * (round + 1)) << "tick " << round;
  }
  EXPECT_GE(connection->GetDataUsage()->monthly_usage, 60u * 500);
  EXPECT_EQ(channel_->connections()[0].get(), connection) << "the same, still live connection";
  SetUsageDatabaseWriter(nullptr);
}

// After a resume a working link is only rechecked; a server address that
// goes away takes its links with it.
TEST_F(ChannelWithPeerTest, ResumeAndRemovedServerAddress) {
  ConnectToPeer();
  channel_->ResumeConnection();
  EXPECT_TRUE(log_.Contains("Attempting to resume connection"));
  EXPECT_FALSE(log_.Contains("Resuming unusable connection, deallocating"));
  ASSERT_EQ(channel_->connections().size(), 1u);

  events_.clear();
  channel_->RemoveRemoteCandidate(peer_.address(), "udp", 0, false, "");
  EXPECT_TRUE(channel_->remote_candidates("udp", false).empty());
  Pump();
  EXPECT_TRUE(channel_->connections().empty());
  EXPECT_GE(Count("tunnel"), 1);
}

// With a UDP and a TCP server address each port connects to both; the
// transport preference decides which one carries the traffic.
TEST_F(ChannelWithPeerTest, TransportPreferencePicksTheWriteConnection) {
  testpeers::TunnelPeer::Options options = PeerOptions();
  options.proto = cricket::PROTO_TCP;
  testpeers::TunnelPeer tcp_peer(options);
  channel_->AddRemoteCandidateWithToken(tcp_peer.address(), "tcp", kTestKey, 0, false, "");
  ConnectToPeer();
  ASSERT_TRUE(driver_.RunUntil([this] { return channel_->GetNumConnections() == 2; }, 10000)) << log_.text();
  driver_.Run(1000);
  ASSERT_NE(channel_->write_connection(), nullptr);
  EXPECT_TRUE(channel_->write_connection()->IsTcp());  // auto prefers TCP

  env_.settings["transport_mode"] = "udp";
  channel_->UpdateTransportMode();
  channel_->UpdateWriteConnection(true, 1500);
  ASSERT_NE(channel_->write_connection(), nullptr);
  EXPECT_TRUE(channel_->write_connection()->IsUdp());
}

TEST_F(ChannelWithPeerTest, ConnectionsFollowTheNetworksSettings) {
  KelvaronNetworkManager* manager = channel_->network_manager();
  manager->SetNetworkDirectionalModes("guid-lo", 1, 2);
  ConnectToPeer();
  KelvaronConnection* connection = channel_->connections()[0].get();
  EXPECT_EQ(connection->GetDirectionalModes(), std::make_pair(1, 2));
  manager->SetNetworkDirectionalModes("guid-lo", 0, 0);
  EXPECT_EQ(connection->GetDirectionalModes(), std::make_pair(0, 0));
  manager->SetNetworkPriority("guid-lo", BACKUP);
  EXPECT_EQ(connection->GetStoredPriority(), BACKUP);
  EXPECT_TRUE(log_.Contains("Network priority changed for guid-lo"));
  EXPECT_TRUE(channel_->SetSpeedTestingInterface("guid-lo"));
  EXPECT_EQ(channel_->speed_testing_conn_id(), connection->GetId());
  EXPECT_TRUE(connection->IsSpeedTestConnection());
}

}  // namespace
}  // namespace kelvaron
