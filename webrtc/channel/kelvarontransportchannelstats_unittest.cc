#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/packetpoolmanager.h"
#include "webrtc/channel/channeltestutil.h"
#include "webrtc/channel/tunnelstatsformat.h"
#include "webrtc/connection/ratecounter.h"

namespace kelvaron {
namespace {

TEST(TunnelStatsFormat, Numbers) {
  EXPECT_EQ(FormatMegabytes(0), "0.00");
  EXPECT_EQ(FormatMegabytes(1572864), "1.50");
  EXPECT_EQ(FormatMbps(125000), "1.00");  // bytes per second
  EXPECT_EQ(FormatMbps(1), "0.00");
  EXPECT_EQ(FormatOverheadPercent(110, 100), "10.00");
  EXPECT_EQ(FormatOverheadPercent(110, 0), "0.00");
  EXPECT_EQ(DeltaSince(10, 4), 6u);
  // A counter below its baseline (a new record) gives 0, not a wrap.
  EXPECT_EQ(DeltaSince(4, 10), 0u);
}

class TunnelStatsTest : public ChannelPeerTest {
 public:
  // The controller asks for the session report when a period ends.
  void OnPeriodEnded(bool) {
    if (report_ != nullptr) *report_ = channel_->GetSessionStatsJson();
  }
  Json::Value* report_ = nullptr;
};

TEST_F(TunnelStatsTest, SessionReportsFollowTheSession) {
  EXPECT_TRUE(channel_->GetSessionStatsJson().isNull());
  Json::Value server;
  server["country"] = "us";
  server["city"] = "nyc";
  server["num"] = 3;
  server["longName"] = "proxy";
  channel_->SetServerInfo(server);
  channel_->SetConnectionChooser(CONNECTION_CHOOSER_STREAMING);
  channel_->GetConnectionChooser()->SetMode(CONNECTION_CHOOSER_REDUNDANT);
  channel_->RecordConnectTime();
  channel_->tunnel_stats()->packets_sent = 40;
  channel_->tunnel_stats()->failovers = 2;
  clock_.AdvanceTime(5500);

  Json::Value first = channel_->GetSessionStatsJson();
  ASSERT_TRUE(first.isObject());
  EXPECT_EQ(first["type"].asString(), "Proxy");
  EXPECT_EQ(first["server"].asString(), "us-nyc-3");
  EXPECT_EQ(first["durationSeconds"].asInt(), 5);
  EXPECT_EQ(first["bondingMode"].asString(), "Streaming");
  EXPECT_EQ(first["streamMode"].asString(), "Redundant");
  EXPECT_EQ(first["sentPackets"].asUInt64(), 40u);
  EXPECT_EQ(first["numFailovers"].asUInt64(), 2u);
  EXPECT_EQ(first["streamSeconds"].asUInt64(), 0u);
  EXPECT_EQ(first["streamRecvBps"].asUInt64(), 0u);  // no streaming time
  EXPECT_TRUE(first["upBenefit"].isMember("fastestConnMbps"));

  // Right after: deltas and duration of the moment in between.
  Json::Value second = channel_->GetSessionStatsJson();
  EXPECT_EQ(second["durationSeconds"].asInt(), 0);
  EXPECT_EQ(second["sentPackets"].asUInt64(), 0u);
  EXPECT_EQ(second["streamSeconds"].asUInt64(), 0u);
  // A counter that restarted below its baseline reports 0.
  channel_->tunnel_stats()->packets_sent = 10;
  EXPECT_EQ(channel_->GetSessionStatsJson()["sentPackets"].asUInt64(), 0u);

  channel_->SetConnectionChooser(CONNECTION_CHOOSER_SPEED);
  EXPECT_EQ(channel_->GetSessionStatsJson()["streamMode"].asString(), "None");

  // A new traffic record (the next connect) counts from zero.
  channel_->CreateTunnelStats("vpn", ServerInfo())->packets_sent = 5;
  EXPECT_EQ(channel_->GetSessionStatsJson()["sentPackets"].asUInt64(), 5u);
}

// The streaming counters and the rate maxima of the session report come
// from the traffic the channel carries.
TEST_F(TunnelStatsTest, SessionReportCountsStreamingTrafficAndPeakRates) {
  ConnectToPeer();
  channel_->GetSessionStatsJson();  // the interval starts here
  GlobalRateCounter::TickAll(static_cast<uint32_t>(rtc::TimeMillis()));
  PacketRef stream(PacketPoolManager::Instance().GetPacket(1400));
  stream->SetPayloadLength(1000);
  std::memset(stream->GetPayload(), 's', 1000);
  stream->SetFlow(3);
  stream->SetSeqNum(1);
  stream->SetFlag(Packet::PRIORITY_PACKET, true);
  ASSERT_EQ(channel_->SendPacket(stream.get()), KelvaronTransportChannel::kSent);
  peer_.SendData(1, 1200, Packet::PRIORITY_PACKET);
  peer_.SendData(2, 300);  // not streaming
  driver_.Run(1000);
  GlobalRateCounter::TickAll(static_cast<uint32_t>(rtc::TimeMillis()));
  driver_.Run(1000);  // a connection-state pass sees the rates

  const Json::Value report = channel_->GetSessionStatsJson();
  EXPECT_EQ(report["streamBytesSent"].asUInt64(), 1000u);
  EXPECT_EQ(report["streamBytesReceived"].asUInt64(), 1200u);
  const uint64_t seconds = report["streamSeconds"].asUInt64();
  ASSERT_GE(seconds, 1u);
  EXPECT_LE(seconds, 2u);
  EXPECT_EQ(report["streamSentBps"].asUInt64(), 1000u / seconds);
  EXPECT_EQ(report["streamRecvBps"].asUInt64(), 1200u / seconds);
  EXPECT_GE(report["maxUpload"].asUInt64(), 1000u * 8);
  EXPECT_GE(report["maxDownload"].asUInt64(), 1500u * 8);

  // The next interval starts from zero.
  const Json::Value next = channel_->GetSessionStatsJson();
  EXPECT_EQ(next["streamBytesReceived"].asUInt64(), 0u);
  EXPECT_EQ(next["maxDownload"].asUInt64(), 0u);
}

TEST_F(TunnelStatsTest, TheResetReportsTheLastIntervalThenNothing) {
  ConnectToPeer();
  driver_.Run(2000);
  channel_->tunnel_stats()->packets_sent = 7;
  Json::Value during_reset;
  channel_->network_manager()->GetConnectionSessionStats()->SignalPeriodEnded.connect(
      this, &TunnelStatsTest::OnPeriodEnded);
  report_ = &during_reset;
  channel_->Reset();
  ASSERT_TRUE(during_reset.isObject());
  EXPECT_EQ(during_reset["sentPackets"].asUInt64(), 7u);
  EXPECT_TRUE(channel_->GetSessionStatsJson().isNull());
  EXPECT_EQ(channel_->GetSessionStatsJson().isNull(), true);
}

TEST_F(TunnelStatsTest, TextAndJson) {
  ConnectToPeer();
  channel_->tunnel_stats()->failovers = 3;
  log_.Clear();
  channel_->LogTunnelStats();
  EXPECT_TRUE(log_.Contains("----------Tunnel Statistics ( Now: "));
  EXPECT_TRUE(log_.Contains("Number of connections: 1, chooser: Speed, bonding filter: 1, max redundant: 5"));
  EXPECT_TRUE(log_.Contains("Write connection: " + connection()->ToString()));
  EXPECT_TRUE(log_.Contains("Connection Failovers: 3"));
  EXPECT_TRUE(log_.Contains("HW Support: "));
  EXPECT_TRUE(log_.Contains("-----------Active Connections-----------"));
  EXPECT_TRUE(log_.Contains("ID: " + std::to_string(connection()->GetId()) + ", Remote ID: 7"));
  EXPECT_TRUE(log_.Contains("Upload Mode: "));
  EXPECT_TRUE(log_.Contains("Oversize Packets: 0"));
  EXPECT_FALSE(log_.Contains("Dormant Connections"));

  Json::Value json;
  channel_->GetTunnelStatsJson(&json);
  EXPECT_EQ(json["version"].asString(), "16.9.0");
  EXPECT_EQ(json["tunnel"]["num_conns"].asInt(), 1);
  EXPECT_EQ(json["tunnel"]["num_failovers"].asInt(), 3);
  EXPECT_EQ(json["tunnel"]["connect_time"].asString(), channel_->utc_connect_time());
  EXPECT_TRUE(json["tunnel"]["up_benefit"].isMember("combined_mbps"));
  ASSERT_EQ(json["connections"].size(), 1u);

  // A link that cannot write leaves the candidate list: it is listed only
  // as dormant.
  connection()->SetWriteStateAll(cricket::Connection::STATE_WRITE_TIMEOUT);
  channel_->UpdateWriteConnection(true, 1500);
  log_.Clear();
  channel_->LogTunnelStats();
  EXPECT_TRUE(log_.Contains("Number of connections: 0"));
  EXPECT_TRUE(log_.Contains("-----------Dormant Connections-----------"));
  EXPECT_TRUE(log_.Contains("Encryption connected: "));
  EXPECT_TRUE(log_.Contains(", Cipher: "));
  EXPECT_FALSE(log_.Contains("Upload Mode: "));

  // Without connections and chooser the missing pieces print as NULL.
  channel_->Reset();
  log_.Clear();
  channel_->LogTunnelStats();
  EXPECT_TRUE(log_.Contains("chooser: NULL"));
  EXPECT_TRUE(log_.Contains("Write connection: NULL"));
  EXPECT_TRUE(log_.Contains("Messaging connection: NULL"));
}

}  // namespace
}  // namespace kelvaron
