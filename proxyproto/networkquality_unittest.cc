#include "proxyproto/networkquality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxystats.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "tests/support/logcapture.h"

namespace proxyproto {
namespace {

class RecordingPinger : public HealthPinger {
 public:
  uint16_t AverageRtt(const std::string&) override { return 20; }
  bool IsFailing(const std::string&) override { return failing; }
  uint16_t FailureCount(const std::string&) override { return failing ? 3 : 0; }
  void SendHealthPing(const std::string&) override { pings.push_back(rtc::TimeMillis()); }
  bool failing = false;
  std::vector<int64_t> pings;
  uint32_t FailureTimeout(const std::string&) override { return 500; }
  void SetQuiet(const std::string&, bool on) override { quiet = on; }
  void ResetRtt(const std::string&) override { ++rtt_resets; }
  bool quiet = false;
  int rtt_resets = 0;
};

// One network "a" in failover mode; each Pass runs the step with the level
// the network choice holds, as the statistics do.
class NetworkQualityTest : public ::testing::Test {
 protected:
  NetworkQualityTest() {
    resetNetworkChoiceForTesting();
    kelvaron::NetworkData a;
    a.guid = "a";
    rtc::IPFromString("198.51.100.2", &a.local_address);
    a.prefix_length = 24;
    std::vector<std::string> removed;
    setNetworks({a}, &removed);
    setRoutingMode(1);
  }
  ~NetworkQualityTest() override { resetNetworkChoiceForTesting(); }

  // A quiet, healthy second: an answered echo, no traffic.
  static QualityInputs Good() {
    QualityInputs in;
    in.guid = "a";
    in.latency = 20;
    return in;
  }
  static QualityInputs FailingPings(uint16_t failCount = 3) {
    QualityInputs in = Good();
    in.failing = true;
    in.failCount = failCount;
    return in;
  }
  bool Pass(QualityInputs in) {
    in.quality = getNetworkQuality("a");
    return RunQualityStep(&state_, in, pinger_, cap_);
  }
  int Level() { return getNetworkQuality("a"); }

  QualityState state_;
  RecordingPinger pinger_;
  int cap_ = 0;
};

TEST(BackoffIntervalTest, StepsAndCap) {
  struct Case {
    int step, cap, ms;
  } cases[] = {{0, 0, 2000},   {1, 0, 5000},  {2, 0, 10000}, {3, 0, 30000}, {4, 0, 60000},
               {9, 0, 60000},  {-1, 0, 2000}, {0, 5, 2000},  {1, 5, 5000},  {2, 5, 5000},
               {4, 5, 5000},   {3, 30, 30000}, {4, 30, 30000}, {4, 61, 60000}};
  for (const Case& c : cases)
    EXPECT_EQ(BackoffIntervalMs(c.step, c.cap), c.ms) << "step " << c.step << " cap " << c.cap;
}

// A: more than 62500 bytes a second holds the network for that pass and the
// two after it, quiets its pings and gives up a back-off.
TEST_F(NetworkQualityTest, HighUsageHoldsTheNetwork) {
  struct Case {
    double send, recv;
    bool held;
  } cases[] = {{62500, 62500, false}, {62501, 0, true}, {0, 62501, true}, {100, 100, false}};
  for (const Case& c : cases) {
    state_ = QualityState();
    QualityInputs in = Good();
    in.sendRate = c.send;
    in.recvRate = c.recv;
    Pass(in);
    EXPECT_EQ(pinger_.quiet, c.held) << c.send << "/" << c.recv;
  }
  state_ = QualityState();
  setNetworkQuality("a", kInitial);
  state_.backoffStep = 2;
  state_.failingPingSeconds = 4;
  testing_support::LogCapture log(rtc::LS_INFO);
  QualityInputs busy = FailingPings();
  busy.sendRate = 100000;
  Pass(busy);
  EXPECT_TRUE(log.Contains("Resetting ping backoff on a due to high usage"));
  EXPECT_EQ(state_.backoffStep, 0);
  // Held: failing pings neither count nor fail the network.
  for (int i = 0; i < 2; ++i) {
    Pass(FailingPings());
    EXPECT_TRUE(pinger_.quiet);
    EXPECT_EQ(state_.failingPingSeconds, 0u);
    EXPECT_NE(Level(), kFailing);
    EXPECT_NE(Level(), kFailed);
  }
  Pass(FailingPings());
  EXPECT_FALSE(pinger_.quiet);
  EXPECT_EQ(state_.failingPingSeconds, 1u);
}

// E: a new network is Stable at its second good pass; other levels need
// ten; a latency of 0 never counts as good.
TEST_F(NetworkQualityTest, GoodSecondsMakeTheNetworkStable) {
  QualityInputs unmeasured = Good();
  unmeasured.latency = 0;
  for (int i = 0; i < 5; ++i) Pass(unmeasured);
  EXPECT_EQ(Level(), kInitial);
  Pass(Good());
  EXPECT_EQ(Level(), kInitial);
  testing_support::LogCapture log(rtc::LS_INFO);
  Pass(Good());
  EXPECT_EQ(Level(), kStable);
  EXPECT_TRUE(log.Contains("Setting network quality back to STABLE from Initial for a after 2 seconds"));

  setNetworkQuality("a", kFailing);
  state_.stableSeconds = 0;
  for (int i = 0; i < 9; ++i) Pass(Good());
  EXPECT_EQ(Level(), kFailing);
  Pass(Good());
  EXPECT_EQ(Level(), kStable);
}

// C, E: heavy loss or slow echoes for two seconds in a row set Failing; the
// limits themselves are not bad.
TEST_F(NetworkQualityTest, TwoBadSecondsSetFailing) {
  struct Case {
    float loss;
    uint16_t latency;
    bool bad;
  } cases[] = {{0.3f, 20, false}, {0.31f, 20, true}, {0, 500, false}, {0, 501, true}};
  for (const Case& c : cases) {
    setNetworkQuality("a", kInitial);
    state_ = QualityState();
    QualityInputs in = Good();
    in.loss = c.loss;
    in.latency = c.latency;
    Pass(in);
    EXPECT_EQ(Level(), kInitial) << "one bad second is not enough: " << c.loss << " " << c.latency;
    Pass(in);
    // Two good seconds make a new network Stable instead.
    EXPECT_EQ(Level(), c.bad ? kFailing : kStable) << c.loss << " " << c.latency;
  }
}

// B: a Stable network whose requests get no answer, with failing pings,
// is Failing at the second such second; an answer clears the count.
TEST_F(NetworkQualityTest, UnansweredRequestsWithFailingPingsSetFailing) {
  setNetworkQuality("a", kStable);
  QualityInputs asking = Good();
  asking.dnsQueries = 2;
  asking.failing = true;
  Pass(asking);
  EXPECT_EQ(state_.failingRequestSeconds, 1u);
  EXPECT_EQ(state_.pingMode, kPingFrequent);
  EXPECT_EQ(Level(), kStable);
  Pass(asking);
  EXPECT_EQ(Level(), kFailing);

  setNetworkQuality("a", kStable);
  state_ = QualityState();
  QualityInputs answered = asking;
  answered.dnsAnswers = 1;
  for (int i = 0; i < 3; ++i) Pass(answered);
  EXPECT_EQ(state_.failingRequestSeconds, 0u);
}

// F, G: pings that keep failing set Failing at the third pass, enter
// back-off and Failed at the tenth, and the interval grows 5, 10, 30, 60 s
// after 10, 10 and 30 more failing seconds, never beyond.
TEST_F(NetworkQualityTest, FailingPingsBackOffStepByStep) {
  testing_support::LogCapture log(rtc::LS_INFO);
  for (int pass = 1; pass <= 10; ++pass) {
    Pass(FailingPings());
    EXPECT_EQ(Level(), pass < 3 ? kInitial : pass < 10 ? kFailing : kFailed) << pass;
  }
  EXPECT_EQ(state_.pingMode, kPingBackoff);
  EXPECT_EQ(state_.backoffStep, 1);
  EXPECT_TRUE(log.Contains("Entering ping backoff on a after 10 seconds of failing pings"));
  EXPECT_TRUE(log.Contains("Advancing ping backoff step on a from 0 to 1 (interval 5000ms)"));
  struct Step {
    int passes, step;
  } steps[] = {{9, 1}, {1, 2}, {9, 2}, {1, 3}, {29, 3}, {1, 4}, {60, 4}};
  for (const Step& s : steps) {
    for (int i = 0; i < s.passes; ++i) Pass(FailingPings());
    EXPECT_EQ(state_.backoffStep, s.step);
    EXPECT_EQ(state_.pingMode, kPingBackoff);
    EXPECT_EQ(Level(), kFailed);
  }
}

TEST_F(NetworkQualityTest, CappedBackOffStopsWhereTheIntervalStopsGrowing) {
  cap_ = 5;
  for (int pass = 0; pass < 60; ++pass) Pass(FailingPings());
  EXPECT_EQ(state_.pingMode, kPingBackoff);
  EXPECT_EQ(state_.backoffStep, 1);
}

// F, H: fewer failures than last time leave back-off; the network, not
// Stable, is pinged FREQUENTly at once.
TEST_F(NetworkQualityTest, AnAnsweredPingEndsTheBackOff) {
  for (int pass = 0; pass < 12; ++pass) Pass(FailingPings());
  ASSERT_EQ(state_.pingMode, kPingBackoff);
  testing_support::LogCapture log(rtc::LS_INFO);
  EXPECT_TRUE(Pass(FailingPings(2)));
  EXPECT_TRUE(log.Contains("Exiting ping backoff on a after successful ping"));
  EXPECT_EQ(pinger_.rtt_resets, 1);
  EXPECT_EQ(state_.backoffStep, 0);
  EXPECT_EQ(state_.pingMode, kPingFrequent);
  EXPECT_FALSE(Pass(FailingPings(1))) << "already FREQUENT";
}

// H: ten passes in FREQUENT demote to NORMAL, and FREQUENT comes back at
// the tenth pass after; a quiet Stable network past its grace stops pinging.
TEST_F(NetworkQualityTest, PingModeFollowsWhatTheNetworkNeeds) {
  QualityInputs wobbly = Good();
  wobbly.failCount = 1;  // one of the last echoes failed, the flag is not set
  for (int pass = 1; pass <= 10; ++pass) {
    const bool soon = Pass(wobbly);
    EXPECT_EQ(soon, pass == 1) << pass;
    EXPECT_EQ(state_.pingMode, pass < 10 ? kPingFrequent : kPingNormal) << pass;
  }
  for (int pass = 1; pass <= 10; ++pass) {
    Pass(wobbly);
    EXPECT_EQ(state_.pingMode, pass < 10 ? kPingNormal : kPingFrequent) << pass;
  }

  state_ = QualityState();
  setNetworkQuality("a", kStable);
  for (int pass = 1; pass <= 12; ++pass) {
    Pass(Good());
    EXPECT_EQ(state_.pingMode, pass <= 10 ? kPingNormal : kPingOff) << pass;
  }
  // In use and busy: pinged again.
  QualityInputs busy = Good();
  busy.active = true;
  busy.inUse = true;
  Pass(busy);
  EXPECT_EQ(state_.pingMode, kPingNormal);
}

// The statistics run the step once a second and pace each network's health
// pings by its mode: a network whose pings keep failing ends in back-off and
// is pinged every 5 s, or as often as the transport retry cap says.
TEST(ProxyStatsPingTest, FailingNetworkIsPingedAtItsBackOffInterval) {
  rtc::AutoThread thread;
  rtc::ScopedFakeClock clock;
  clock.AdvanceTime(1000000);
  resetNetworkChoiceForTesting();
  kelvaron::NetworkData a;
  a.guid = "a";
  rtc::IPFromString("198.51.100.2", &a.local_address);
  std::vector<std::string> removed;
  setNetworks({a}, &removed);
  setRoutingMode(2);
  RecordingPinger pinger;
  pinger.failing = true;
  ProxyStats stats;
  stats.SetHealthPinger(&pinger);
  int cap = 0;
  stats.SetTransportRetryCapReader([&] { return cap; });
  stats.UpdateNetworks({a}, {});
  stats.StartStatsUpdating();
  // The fake clock runs the statistics' own once-a-second passes and ping
  // cycles as it passes their time.
  for (int pass = 0; pass < 10; ++pass) clock.AdvanceTime(1000);
  ProxyStats::NetworkStats entry;
  ASSERT_TRUE(stats.GetNetworkStats("a", &entry));
  EXPECT_EQ(entry.pingMode, kPingBackoff);
  EXPECT_EQ(entry.backoffStep, 1);
  EXPECT_EQ(getNetworkQuality("a"), kFailed);

  // The gaps between pings over the next |ms|, the first one counted from
  // the last ping before.
  auto gaps = [&](int ms) {
    ProxyStats::NetworkStats before;
    stats.GetNetworkStats("a", &before);
    pinger.pings.assign(1, before.lastPingTime);
    for (int t = 0; t < ms; t += 100) clock.AdvanceTime(100);
    std::vector<int64_t> out;
    for (size_t i = 1; i < pinger.pings.size(); ++i) out.push_back(pinger.pings[i] - pinger.pings[i - 1]);
    return out;
  };
  // Step 1 (5 s) until ten more failing seconds give step 2 (10 s), and
  // ten more step 3 (30 s). The once-a-second cycle sends a ping at the
  // first cycle its interval has passed.
  std::vector<int64_t> seen = gaps(29000);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[0], 5000);
  EXPECT_LT(seen[0], 6000);
  EXPECT_EQ(seen[1], 10000);
  // Capped at 2 s: every 2 s from the first cycle on.
  cap = 2;
  seen = gaps(10000);
  ASSERT_GE(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], 2000) << i;
  // In single mode the levels stay Stable and the pings as they were.
  setRoutingMode(0);
  clock.AdvanceTime(1000);
  EXPECT_EQ(getNetworkQuality("a"), kStable);
  stats.Reset();
  resetNetworkChoiceForTesting();
}

}  // namespace
}  // namespace proxyproto
