/*
 * Drives the mode switching with a fake chooser and a fake channel whose figures the tests set
 * directly. Some tests call UpdateRates() with hand-made snapshots, so one call stands for one
 * second of the loop; others fire the channel's signals and move the fake clock to run the message
 * loop itself. Results are read from the chooser's mode, the save counters and the thread's
 * pending messages.
 */
#include "net/base/streamingmodemanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/base/flowmanager.h"
#include "packetfiltering/appblocker.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {
namespace {

// The streaming chooser as the streaming mode sees it: its mode.
class FakeChooser : public ConnectionChooser {
 public:
  FakeChooser() : ConnectionChooser(CONNECTION_CHOOSER_STREAMING) {}
  CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packetSize) override { return nullptr; }
  ConnectionChooserType GetMode() const override { return type; }
  // Calls made through SetMode() are recorded in |switches|; tests that assign |type| directly set
  // a starting mode without leaving a record.
  void SetMode(ConnectionChooserType value) override {
    type = value;
    switches.push_back(value);
  }
  ConnectionChooserType type = CONNECTION_CHOOSER_SPEED;
  std::vector<int> switches;
};

// The channel's figures as the streaming mode reads them.
class FakeChannel : public KelvaronTransportChannel {
 public:
  ConnectionChooser* GetConnectionChooser() const override { return has_chooser ? &chooser : nullptr; }
  double GetMaxLoss() const override { return loss; }
  bool HasHighLatency() const override { return high_latency; }
  double GetMaxSendBandwidthEstimate() const override { return fastest; }
  // With |combined| at its default of 0, a positive rate never fits, so speed saves stay out of
  // tests that do not raise it.
  bool HasCombinedSendBandwidth(double mbps) const override { return combined >= mbps; }
  uint64_t GetNumConnections() const override { return connections; }
  uint32_t GetConnectionFailovers() const override { return failovers; }
  void SetStreamingStats(const StreamingSaveCounters& counters) override {
    copied = counters;
    ++copies;
  }

  // Mutable because the const GetConnectionChooser() returns a pointer through which the manager
  // changes the mode.
  mutable FakeChooser chooser;
  bool has_chooser = true;
  double loss = 0;
  bool high_latency = false;
  double fastest = 0;
  double combined = 0;
  int connections = 2;
  uint32_t failovers = 0;
  StreamingSaveCounters copied;
  int copies = 0;
};

StreamingSnapshot Snapshot(double incomingMbps, std::vector<StreamInfo> streams = {}, bool overload = false) {
  StreamingSnapshot snapshot;
  snapshot.incomingMbps = overload ? 0 : incomingMbps;
  snapshot.overload = overload;
  // Taken before the move below empties |streams|.
  snapshot.streamCount = static_cast<uint32_t>(streams.size());
  snapshot.streams = std::move(streams);
  return snapshot;
}

StreamInfo Stream(uint64_t flowId, double mbps) {
  StreamInfo stream;
  stream.flowId = flowId;
  stream.startTime = 1700000000 + flowId;
  stream.outgoingMbps = mbps;
  stream.outgoingLongMean = mbps;
  rtc::IPAddress address;
  rtc::IPFromString("198.51.100.7", &address);
  stream.socketAddress = rtc::SocketAddress(address, 1935);
  return stream;
}

class StreamingModeManagerTest : public ::testing::Test {
 protected:
  StreamingModeManagerTest()
      : channel_(std::make_shared<FakeChannel>()), manager_(std::make_unique<StreamingModeManager>(channel_, &flows_)) {
    flows_.SetAppBlocker(&blocker_);
  }

  // Members are destroyed in reverse order: the manager goes first, while the channel, flows and
  // thread its destructor needs still exist. |thread_| must also come before it because the
  // manager stores the current thread when made.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  packetfiltering::AppBlocker blocker_;
  FlowManager flows_;
  std::shared_ptr<FakeChannel> channel_;
  std::unique_ptr<StreamingModeManager> manager_;
};

// In redundant mode the 15th clean pass in a row switches to speed; loss
// or high latency starts the count over.
TEST_F(StreamingModeManagerTest, RedundantGoesBackToSpeedAfterFifteenCleanSeconds) {
  struct Pass {
    double loss;
    bool high_latency;
    ConnectionChooserType mode_after;
  };
  // The first pass has trouble because a new manager already counts 15 clean seconds and would
  // otherwise switch at once.
  std::vector<Pass> passes{{1.0, false, CONNECTION_CHOOSER_REDUNDANT}};
  // Loss of 0.5 still counts as clean; 0.6 in the 7th pass restarts the count, which ends this
  // group at 7.
  for (int i = 1; i <= 14; ++i) passes.push_back({i == 7 ? 0.6 : 0.5, false, CONNECTION_CHOOSER_REDUNDANT});
  // The count climbs from 7 to 13, then high latency returns it to 0.
  for (int i = 1; i <= 7; ++i) passes.push_back({0.0, i == 7, CONNECTION_CHOOSER_REDUNDANT});
  // Fourteen clean passes are one short; the next one switches.
  for (int i = 1; i <= 14; ++i) passes.push_back({0.0, false, CONNECTION_CHOOSER_REDUNDANT});
  passes.push_back({0.0, false, CONNECTION_CHOOSER_SPEED});
  channel_->chooser.type = CONNECTION_CHOOSER_REDUNDANT;
  for (size_t i = 0; i < passes.size(); ++i) {
    channel_->loss = passes[i].loss;
    channel_->high_latency = passes[i].high_latency;
    manager_->UpdateRates(Snapshot(2.0));
    EXPECT_EQ(channel_->chooser.type, passes[i].mode_after) << "pass " << i;
  }
}

// In speed mode, once five passes have measured the streams and the links
// had trouble lately, a fastest connection that carries the streams alone
// makes the chooser redundant.
TEST_F(StreamingModeManagerTest, SpeedGoesRedundantWhenTheFastestLinkCarriesTheStreams) {
  struct Case {
    double fastest;
    int passes;
    bool overload_at_3;
    ConnectionChooserType mode;
    uint32_t redundant_saves;
  };
  // Five samples are needed, so 4 passes are too few, and 1.5 Mbps cannot carry 2. An overload in
  // pass 3 empties the window: pass 5 has two samples, while pass 8 has five, with the clean count
  // at 7 and still below 15.
  for (const Case& c : {Case{10.0, 5, false, CONNECTION_CHOOSER_REDUNDANT, 1}, Case{10.0, 4, false, CONNECTION_CHOOSER_SPEED, 0},
                        Case{1.5, 5, false, CONNECTION_CHOOSER_SPEED, 0}, Case{10.0, 5, true, CONNECTION_CHOOSER_SPEED, 0},
                        Case{10.0, 8, true, CONNECTION_CHOOSER_REDUNDANT, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.fastest << " Mbps, " << c.passes << " passes");
    // The old manager shares ownership of the old channel, which therefore outlives this
    // assignment until the manager is replaced.
    channel_ = std::make_shared<FakeChannel>();
    manager_ = std::make_unique<StreamingModeManager>(channel_, &flows_);
    channel_->fastest = c.fastest;
    channel_->loss = 2.0;  // trouble in the first pass only
    for (int pass = 1; pass <= c.passes; ++pass) {
      manager_->UpdateRates(Snapshot(2.0, {Stream(1, 2.0)}, c.overload_at_3 && pass == 3));
      channel_->loss = 0;
    }
    EXPECT_EQ(channel_->chooser.type, c.mode);
    EXPECT_EQ(manager_->stats().counters().redundantSaves, c.redundant_saves);
    EXPECT_EQ(channel_->copied.redundantSaves, c.redundant_saves);
  }
}

TEST_F(StreamingModeManagerTest, SpeedAndFailoverSaves) {
  channel_->combined = 5.0;  // both links together carry the streams
  manager_->ResetToSpeed();
  // |fastest| stays 0, so redundancy is ruled out; the window fills in the 5th pass, and 5 Mbps
  // together covers the mean of 2.
  for (int pass = 1; pass <= 5; ++pass) manager_->UpdateRates(Snapshot(2.0, {Stream(1, 2.0), Stream(2, 2.0)}));
  // One speed save per 15 seconds, to one stream only.
  EXPECT_EQ(manager_->stats().counters().speedSaves, 1u);
  manager_->UpdateRates(Snapshot(2.0, {Stream(1, 2.0), Stream(2, 2.0)}));
  EXPECT_EQ(manager_->stats().counters().speedSaves, 1u);
  clock_.AdvanceTime(16000);
  manager_->UpdateRates(Snapshot(2.0, {Stream(1, 2.0), Stream(2, 2.0)}));
  EXPECT_EQ(manager_->stats().counters().speedSaves, 2u);

  channel_->failovers = 1;
  manager_->UpdateRates(Snapshot(2.0, {Stream(1, 2.0), Stream(2, 2.0)}));
  // The failover count has not risen since the last pass, so no failover save is added.
  manager_->UpdateRates(Snapshot(2.0, {Stream(1, 2.0), Stream(2, 2.0)}));
  const StreamingSaveCounters& counters = manager_->stats().counters();
  EXPECT_EQ(counters.failoverSaves, 2u);  // both streams, once
  EXPECT_EQ(counters.streamsSaved, 2u);
  EXPECT_EQ(counters.streamsRecorded, 2u);
}

TEST_F(StreamingModeManagerTest, LoopRunsWhileTrafficFlows) {
  EXPECT_FALSE(manager_->loop_active());
  channel_->chooser.type = CONNECTION_CHOOSER_REDUNDANT;
  channel_->SignalStreamingPoll(0);
  EXPECT_TRUE(manager_->loop_active());
  EXPECT_EQ(channel_->chooser.type, CONNECTION_CHOOSER_SPEED);  // no traffic yet: speed
  EXPECT_TRUE(thread_.thread()->HasPendingMessage(manager_.get(), StreamingModeManager::kMsgUpdate));
  // Runs the pass posted without delay, which then posts the next one a second ahead.
  clock_.AdvanceTime(0);
  clock_.AdvanceTime(5000);
  EXPECT_TRUE(thread_.thread()->HasPendingMessage(manager_.get(), StreamingModeManager::kMsgUpdate));
  channel_->SignalStreamingPoll(1);
  EXPECT_TRUE(manager_->loop_active());
  channel_->SignalStreamingPoll(2);
  EXPECT_FALSE(manager_->loop_active());
  clock_.AdvanceTime(1000);  // the last pass finds nothing to do and ends
  EXPECT_FALSE(thread_.thread()->HasPendingMessage(manager_.get(), StreamingModeManager::kMsgUpdate));

  channel_->SignalStreamingPoll(0);
  // Unlike an idle level of 2, a reset removes the pending message at once.
  channel_->SignalStreamingReset();
  EXPECT_FALSE(manager_->loop_active());
  EXPECT_FALSE(thread_.thread()->HasPendingMessage(manager_.get(), StreamingModeManager::kMsgUpdate));
}

TEST_F(StreamingModeManagerTest, WithoutAChooserNothingSwitches) {
  channel_->has_chooser = false;
  // The loop still starts: ResetToSpeed() skips the missing chooser, and each pass logs an error
  // and posts the next one.
  channel_->SignalStreamingPoll(0);
  clock_.AdvanceTime(3000);
  EXPECT_TRUE(channel_->chooser.switches.empty());
  EXPECT_EQ(DefaultStreamingStatsJson()["bonding_mode"].asString(), "SP");
  EXPECT_TRUE(DefaultStreamingStatsJson()["streams"].isArray());
}

}  // namespace
}  // namespace kelvaron
