#include "net/bbrcongestioncontrol.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/logging.h"

namespace kelvaron {
namespace {

class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { lines_.push_back(message); }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

constexpr uint16_t kMinRtt = 40;

// A controller in its start-up that has an estimate and a min RTT.
void Start(BbrCongestionControl& bbr, double estimate, uint16_t min_rtt = kMinRtt) {
  bbr.InitializeWindow(60000, estimate);
  bbr.OnLatencySample(1000, min_rtt, min_rtt, 0, 0);
  // Two periodic updates with data in flight end the initial
  // application-limited state.
  bbr.OnPacketSent(1000);
  bbr.OnRoundEnd(0);
  bbr.OnRoundEnd(0);
}

// Congested checks until the controller has the full-bandwidth mark.
void ReachFullBandwidth(BbrCongestionControl& bbr) {
  for (int i = 0; i < 4 && !bbr.HasReachedFullBandwidth(); ++i)
    bbr.CheckFullBandwidthForTesting(true, kMinRtt);
  ASSERT_TRUE(bbr.HasReachedFullBandwidth());
}

// A controller that has an estimate, a min RTT and the full-bandwidth mark,
// in the given mode.
void Settle(BbrCongestionControl& bbr, double estimate, uint32_t mode) {
  Start(bbr, estimate);
  ReachFullBandwidth(bbr);
  bbr.SetModeForTesting(mode);
}

constexpr uint32_t kPacket = 1250;

// One round over a path whose round trip is |round_ms|: |sent| packets go
// out (when pressing, as many as the window takes), and |acked| come back
// spread over the round, the first of them marking it.
void RunRound(BbrCongestionControl& bbr, uint16_t& now, uint32_t sent, uint32_t acked, uint16_t round_ms,
              bool press = false, uint16_t jitter = 0) {
  for (uint32_t i = 0; i < sent; ++i) bbr.OnPacketSent(kPacket);
  while (press && bbr.GetBytesInFlight() < bbr.GetCongestionWindow()) bbr.OnPacketSent(kPacket);
  for (uint32_t i = 0; i < acked; ++i) {
    const uint16_t at = static_cast<uint16_t>(now + round_ms * (i + 1) / acked);
    bbr.AdvanceClock(at);
    bbr.OnLatencySample(at, round_ms, round_ms, jitter, 0);
    bbr.OnPacketAcked(at, kPacket, kPacket * acked * 1000.0 / round_ms, round_ms, i == 0);
  }
  now = static_cast<uint16_t>(now + round_ms);
}

// A flow that sends no more than it sees delivered: each acknowledgement
// lets one more packet out, so its sends never come as a burst that meets
// the pace, and a round's flight is what the round before sent.
struct FedFlow {
  std::deque<bool> marks;  // of the packets in flight, oldest first

  // One round over a path whose round trip is |round_ms|, acknowledging
  // what is in flight and sending |packets| in its place.
  void Round(BbrCongestionControl& bbr, uint16_t& now, uint32_t packets, uint16_t round_ms) {
    const auto acked = static_cast<uint32_t>(marks.size());
    for (uint32_t i = 0; i < std::max(acked, packets); ++i) {
      const uint16_t at = static_cast<uint16_t>(now + round_ms * (i + 1) / std::max(acked, packets));
      bbr.AdvanceClock(at);
      if (i < acked) {
        bbr.OnLatencySample(at, round_ms, round_ms, 0, 0);
        bbr.OnPacketAcked(at, kPacket, kPacket * packets * 1000.0 / round_ms, round_ms, marks.front());
        marks.pop_front();
      }
      if (i < packets) marks.push_back(bbr.OnPacketSent(kPacket));
    }
    now = static_cast<uint16_t>(now + round_ms);
  }
};

TEST(BbrCongestionControlTest, NewControllerIsInStartup) {
  BbrCongestionControl bbr;
  EXPECT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_STARTUP);
  EXPECT_EQ(bbr.GetCongestionWindow(), 60000u);
  EXPECT_EQ(bbr.GetTargetWindow(), 60000u);
  EXPECT_EQ(bbr.GetPacingBudget(), 0u);
  EXPECT_TRUE(bbr.HasSendBudget());
  EXPECT_FALSE(bbr.IsMostlyUtilized(0));
  EXPECT_FALSE(bbr.IsFullyUtilized());
  EXPECT_EQ(bbr.GetJumboSendTimeMs(), 250u);
  EXPECT_EQ(bbr.GetMinRtt(), 0);
  EXPECT_EQ(bbr.GetHeadroomQuarters(), 4u);
  EXPECT_FLOAT_EQ(bbr.GetCwndGain(), 2.0f);
  EXPECT_FLOAT_EQ(bbr.GetPacingGain(), 2.0f);
  EXPECT_EQ(bbr.GetBandwidthEstimate(), 0);
}

TEST(BbrCongestionControlTest, InitializeWindow) {
  struct Case {
    uint32_t window;
    uint32_t expected;
  } cases[] = {{500, 60000}, {999, 60000}, {1000, 1000}, {80000, 80000}};
  for (const Case& c : cases) {
    BbrCongestionControl bbr;
    bbr.InitializeWindow(c.window, 250000);
    EXPECT_EQ(bbr.GetCongestionWindow(), c.expected) << c.window;
    EXPECT_EQ(bbr.GetBandwidthEstimate(), 250000);
    EXPECT_DOUBLE_EQ(bbr.GetBandwidthEstimateMbps(), 2.0);
  }
}

TEST(BbrCongestionControlTest, JumboSendTime) {
  struct Case {
    double estimate;
    uint32_t ms;
  } cases[] = {{0, 250}, {480000, 125}, {240000, 250}, {100000, 250}, {6000000, 10}, {1e9, 0}};
  for (const Case& c : cases) {
    BbrCongestionControl bbr;
    bbr.InitializeWindow(60000, c.estimate);
    EXPECT_EQ(bbr.GetJumboSendTimeMs(), c.ms) << c.estimate;
  }
}

TEST(BbrCongestionControlTest, PacingBudget) {
  {
    BbrCongestionControl bbr;
    Settle(bbr, 10000000, BbrCongestionControl::BBR_PROBE_BW);
    EXPECT_EQ(bbr.GetPacingBudget(), 12000000u);
    EXPECT_FLOAT_EQ(bbr.GetPacingGain(), 1.2f);
    EXPECT_FLOAT_EQ(bbr.GetCwndGain(), 1.1f);
  }
  {
    BbrCongestionControl bbr;
    Settle(bbr, 5000, BbrCongestionControl::BBR_PROBE_BW);
    EXPECT_EQ(bbr.GetPacingBudget(), 10000u);
  }
  {
    // Start-up has no budget per period, even with an estimate and a min
    // RTT: it is held by its window and that window's pace.
    BbrCongestionControl bbr;
    Settle(bbr, 10000000, BbrCongestionControl::BBR_STARTUP);
    EXPECT_EQ(bbr.GetPacingBudget(), 0u);
  }
  {
    // No min RTT yet: no budget.
    BbrCongestionControl bbr;
    bbr.InitializeWindow(60000, 10000000);
    bbr.SetModeForTesting(BbrCongestionControl::BBR_PROBE_BW);
    EXPECT_EQ(bbr.GetPacingBudget(), 0u);
  }
}

TEST(BbrCongestionControlTest, BudgetGatesSending) {
  BbrCongestionControl bbr;
  Settle(bbr, 5000, BbrCongestionControl::BBR_PROBE_BW);
  bbr.OnRoundEnd(0);
  EXPECT_TRUE(bbr.HasSendBudget());
  bbr.OnPacketSent(9999);
  EXPECT_TRUE(bbr.HasSendBudget());
  bbr.OnPacketSent(1);
  EXPECT_FALSE(bbr.HasSendBudget());
  EXPECT_TRUE(bbr.IsMostlyUtilized(0));
  bbr.OnRoundEnd(0);  // a new period
  EXPECT_TRUE(bbr.HasSendBudget());
  EXPECT_EQ(bbr.GetBytesSentThisRound(), 0u);
}

// A start-up raises its window once a round; over a long path that rise
// must reach the link over a round trip, not as one burst its queue drops.
// A short burst still leaves at once after a quiet spell, and a path of a
// few milliseconds is not paced at all.
TEST(BbrCongestionControlTest, AStartupSendsItsWindowOverARoundTripOnLongPaths) {
  struct Case {
    uint16_t min_rtt;
    bool paced;
  } cases[] = {{120, true}, {40, true}, {20, true}, {4, false}};
  for (const Case& c : cases) {
    BbrCongestionControl bbr;
    bbr.InitializeWindow(240000, 1000000);
    bbr.OnLatencySample(1000, c.min_rtt, c.min_rtt, 0, 0);
    ASSERT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_STARTUP);
    const uint32_t window = bbr.GetCongestionWindow();
    uint16_t now = 1000;
    bbr.AdvanceClock(now);
    now += 1000;
    bbr.AdvanceClock(now);
    uint32_t sent = 0;
    while (bbr.HasSendBudget() && sent < 2 * window) {
      bbr.OnPacketSent(1000);
      sent += 1000;
    }
    if (!c.paced) {
      EXPECT_EQ(sent, 2 * window) << c.min_rtt;
      continue;
    }
    EXPECT_NEAR(sent, 30000, 1000) << c.min_rtt;
    // Held by its pace, the round sent all it could, as one held by its
    // window does: its flat rounds end the start-up.
    EXPECT_LT(bbr.GetBytesInFlight(), window) << c.min_rtt;
    EXPECT_TRUE(bbr.PressedForTesting()) << c.min_rtt;
    for (uint16_t ms = 0; ms < c.min_rtt; ++ms) {
      bbr.AdvanceClock(++now);
      while (bbr.HasSendBudget()) {
        bbr.OnPacketSent(1000);
        sent += 1000;
      }
    }
    EXPECT_NEAR(sent, 30000 + window, 2000) << c.min_rtt;
  }
}

TEST(BbrCongestionControlTest, FullBandwidthAfterThreeCongestedChecks) {
  LogCapture log;
  BbrCongestionControl bbr;
  bbr.InitializeWindow(60000, 1000000);
  bbr.OnPacketSent(1000);
  bbr.OnRoundEnd(0);
  bbr.OnRoundEnd(0);

  bbr.CheckFullBandwidthForTesting(true, 0);  // sets the reference rate
  EXPECT_EQ(log.Count("Exceeded target, setting last_round_bw_ to "), 1);
  bbr.CheckFullBandwidthForTesting(true, 0);
  bbr.CheckFullBandwidthForTesting(true, 0);
  EXPECT_FALSE(bbr.HasReachedFullBandwidth());

  // A rise of 10% restarts the count.
  bbr.InitializeWindow(60000, 1110000);
  bbr.CheckFullBandwidthForTesting(true, 0);
  EXPECT_EQ(log.Count("Exceeded target, setting last_round_bw_ to "), 2);
  bbr.CheckFullBandwidthForTesting(true, 0);
  bbr.CheckFullBandwidthForTesting(true, 0);
  EXPECT_FALSE(bbr.HasReachedFullBandwidth());
  bbr.CheckFullBandwidthForTesting(true, 0);
  EXPECT_TRUE(bbr.HasReachedFullBandwidth());
  EXPECT_EQ(log.Count("Reached full bandwidth, bw_est = "), 1);

  // The next update moves start-up on to drain.
  bbr.OnFeedback(2000, 2000000, 0, 0, 0);
  EXPECT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_DRAIN);
  EXPECT_EQ(log.Count("Moving to BBR_DRAIN state"), 1);
}

// The estimate, the mean of the start-up's rounds, trails their doubling:
// a start-up that ends on congestion (loss below an overflow's, or its
// round trips high) takes what its last rounds delivered. Ended on the
// mean, a 20 Mbit/s link whose rounds delivered 13-14.5 Mbit/s kept 9.7.
TEST(BbrCongestionControlTest, AStartupEndedOnCongestionTakesItsLastRoundsRate) {
  BbrCongestionControl bbr;
  Start(bbr, 0);
  uint16_t now = 1000;
  bbr.OnPacketSent(kPacket);  // never acknowledged: the sender has data
  bbr.OnPacketAcked(now, 1000, 0, kMinRtt, true);  // Start()'s packet
  uint32_t per_round = 4;
  for (int round = 0; round < 6; ++round, per_round *= 2) RunRound(bbr, now, per_round, per_round, kMinRtt);
  ASSERT_FALSE(bbr.HasReachedFullBandwidth());
  // A round is measured as the next one starts: the last measured round
  // trip delivered the fifth round's packets.
  const double last_round_rate = kPacket * (per_round / 4) * 1000.0 / kMinRtt;
  ASSERT_LT(bbr.GetBandwidthEstimate(), 0.7 * last_round_rate);
  for (int i = 0; i < 4 && !bbr.HasReachedFullBandwidth(); ++i) bbr.CheckFullBandwidthForTesting(true, kMinRtt);
  ASSERT_TRUE(bbr.HasReachedFullBandwidth());
  EXPECT_GE(bbr.GetBandwidthEstimate(), 0.9 * last_round_rate);
}

// A start-up's round after a stall catches the stall's acknowledgements
// in one burst; behind a standing queue it counts no more than the three
// round trips with the stall delivered. Counted whole, a 20 Mbit/s link's
// start-up ended at 27-51 Mbit/s and overfilled its path for seconds.
TEST(BbrCongestionControlTest, AStartupEndsBelowTheBurstAfterAStall) {
  constexpr uint16_t kRound = 60;  // 20 ms of queue over the 40 ms path
  constexpr uint32_t kLinkPackets = 96;  // 2 MB/s over a round
  BbrCongestionControl bbr;
  Start(bbr, 0);
  uint16_t now = 1000;
  bbr.OnPacketSent(kPacket);  // never acknowledged: the sender has data
  bbr.OnPacketAcked(now, 1000, 0, kMinRtt, true);  // Start()'s packet
  const uint32_t rounds[] = {12, 24, 48, kLinkPackets, kLinkPackets / 3, 2 * kLinkPackets, kLinkPackets,
                             kLinkPackets, kLinkPackets, kLinkPackets, kLinkPackets, kLinkPackets};
  for (const uint32_t acked : rounds) {
    if (bbr.HasReachedFullBandwidth()) break;
    // Sends press the window; what the path delivers is what is acknowledged.
    RunRound(bbr, now, 0, acked, kRound, true);
  }
  ASSERT_TRUE(bbr.HasReachedFullBandwidth());
  EXPECT_LE(bbr.GetBandwidthEstimate(), 1.2 * kPacket * kLinkPackets * 1000 / kRound);
  EXPECT_GE(bbr.GetBandwidthEstimate(), 0.8 * kPacket * kLinkPackets * 1000 / kRound);
}

// A start-up run again on a burst judges its queue by the path's round
// trip alone. The jitter a TCP link read just before was the first
// start-up's queue draining (its round trip fell 20 ms in a tick): in the
// base, it hid the new start-up's queue, and a link handed less than its
// window held a 25 ms queue for 4 s while the flow slowed behind it.
TEST(BbrCongestionControlTest, ARestartedStartupSeesItsQueueThroughTheJitterBefore) {
  constexpr double kRate = 2000000;
  constexpr uint16_t kPathRtt = 10;
  constexpr uint16_t kQueuedRound = kPathRtt + 12;
  // Handed what its path carries, and less than its window takes.
  constexpr uint32_t kRoundPackets = static_cast<uint32_t>(kRate * kQueuedRound / 1000 / kPacket);
  constexpr uint32_t kPathPackets = static_cast<uint32_t>(kRate * kPathRtt / 1000 / kPacket);
  static_assert(kRoundPackets * kPacket < BbrCongestionControl::kInitialWindow);
  LogCapture log;
  BbrCongestionControl bbr;
  Start(bbr, kRate, kPathRtt);
  ReachFullBandwidth(bbr);
  bbr.SetModeForTesting(BbrCongestionControl::BBR_PROBE_BW);
  uint16_t now = 2000;
  for (int round = 0; round < 3; ++round) RunRound(bbr, now, kPathPackets, kPathPackets, kPathRtt, false, 20);
  bbr.OnFeedback(now, 1.3 * kRate, kRate, kPathRtt, 0);  // a shaper's burst
  ASSERT_EQ(log.Count("Large discrepancy, moving back to BBR_STARTUP"), 1);
  ASSERT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_STARTUP);

  bbr.OnPacketSent(kPacket);  // never acknowledged: the sender has data
  for (int round = 0; round < 20 && !bbr.HasReachedFullBandwidth(); ++round)
    RunRound(bbr, now, kRoundPackets, kRoundPackets, kQueuedRound, false, 20);
  EXPECT_TRUE(bbr.HasReachedFullBandwidth());
  EXPECT_NEAR(bbr.GetBandwidthEstimate(), kRate, 0.1 * kRate);
}

// The last rounds of a start-up overshoot the path, and the filter holds
// them for a window of rounds: only after that does the estimate say what
// the link carries. A new start-up unsettles it again.
TEST(BbrCongestionControlTest, AnEstimateSettlesAWindowOfRoundsAfterTheStartup) {
  BbrCongestionControl bbr;
  bbr.InitializeWindow(60000, 1000000);
  bbr.OnPacketSent(1000);
  bbr.OnRoundEnd(0);
  bbr.OnRoundEnd(0);
  EXPECT_FALSE(bbr.HasSettledEstimate());
  for (int i = 0; i < 4 && !bbr.HasReachedFullBandwidth(); ++i) bbr.CheckFullBandwidthForTesting(true, 0);
  bbr.OnFeedback(2000, 2000000, 0, 0, 0);
  ASSERT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_DRAIN);
  int rounds = 0;
  for (; rounds < 20 && !bbr.HasSettledEstimate(); ++rounds) bbr.TakeBandwidthSampleForTesting(1000000);
  EXPECT_EQ(rounds, 10);
  EXPECT_TRUE(bbr.HasReachedFullBandwidth());

  bbr.ResetToStartup();
  EXPECT_FALSE(bbr.HasSettledEstimate());
}

// A start-up that ended on its delivered rate with no loss reported while
// it ran: the far end counts loss a second at a time, so its first report of
// loss just after the end is the overflow of the start-up's last rounds, and
// counts with the overflows (whose loss is the start-up's, not the path's).
// Later loss, or loss the start-up already saw, is the path's.
TEST(BbrCongestionControlTest, LossReportedJustAfterTheStartupIsItsOverflow) {
  struct Case {
    const char* name;
    bool loss_in_startup;
    uint16_t after_ms;
    uint32_t overflows;
  };
  const Case cases[] = {
      {"first loss 600 ms after the end", false, 600, 1},
      {"first loss 5 s after the end", false, 5000, 0},
      {"loss already reported in the start-up", true, 600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BbrCongestionControl bbr;
    Start(bbr, 1000000);
    if (c.loss_in_startup) bbr.OnFeedback(1500, 1000000, 0, kMinRtt, 0.05f);
    ReachFullBandwidth(bbr);
    bbr.OnFeedback(2000, 2000000, 0, kMinRtt, 0);  // moves on to drain
    ASSERT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_DRAIN);
    ASSERT_EQ(bbr.GetStartupOverflows(), 0u);
    bbr.OnFeedback(static_cast<uint16_t>(2000 + c.after_ms), 1000000, 0, kMinRtt, 0.12f);
    EXPECT_EQ(bbr.GetStartupOverflows(), c.overflows);
    // Only the first report after the end can be the start-up's.
    bbr.OnFeedback(static_cast<uint16_t>(2100 + c.after_ms), 1000000, 0, kMinRtt, 0.12f);
    EXPECT_EQ(bbr.GetStartupOverflows(), c.overflows);
  }
}

// The far end's loss ratio trails: the loss of a start-up's overflow fades
// over seconds of reports. Probing turns gentle only for loss that rises
// once the start-up's reports are past.
TEST(BbrCongestionControlTest, ProbingTurnsGentleOnlyForLossThatRisesAfterTheStartup) {
  struct Report {
    uint16_t at_ms;
    float loss;
  };
  const std::vector<Report> fading = {{2500, 0.024f}, {3500, 0.0113f}, {4500, 0.0113f},
                                      {5500, 0.007f}, {6500, 0.005f},  {7500, 0.004f}};
  struct Case {
    const char* name;
    std::vector<Report> reports;
    double gain;
  };
  std::vector<Report> rising = fading;
  rising.push_back({8500, 0.012f});
  const Case cases[] = {
      {"the start-up's loss fading", fading, 1.25},
      {"loss rising in the start-up's reports", {{2400, 0.01f}, {3000, 0.03f}}, 1.25},
      {"loss rising after them", rising, 1.1},
      {"a lossy path's ratio rising a little", {{5000, 0.02f}, {6000, 0.021f}}, 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BbrCongestionControl bbr;
    Start(bbr, 1000000);
    ReachFullBandwidth(bbr);
    bbr.OnFeedback(2000, 2000000, 0, kMinRtt, 0);  // moves on to drain
    ASSERT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_DRAIN);
    bbr.SetModeForTesting(BbrCongestionControl::BBR_PROBE_BW);
    bbr.AdvanceClock(2000);  // the clock runs; the cycle stays in its probing phase
    for (const Report& r : c.reports) bbr.OnFeedback(r.at_ms, 1000000, 0, kMinRtt, r.loss);
    EXPECT_NEAR(bbr.GetProbeGain(), c.gain, 1e-9);
  }
}

// The far end's reports of its receive rate while the round trip stands
// high are samples of the path, a round each; a burst of them (held behind a
// queue) is one round, not enough to age the measured rate out.
TEST(BbrCongestionControlTest, ABurstOfReportsAgesTheEstimateByOneRound) {
  for (const uint16_t gap_ms : {uint16_t{0}, uint16_t{kMinRtt}}) {
    SCOPED_TRACE(gap_ms);
    BbrCongestionControl bbr;
    Settle(bbr, 2000000, BbrCongestionControl::BBR_PROBE_BW);
    bbr.OnPacketSent(30000);
    for (uint16_t t = 1100; t < 1130; t += 10) bbr.OnLatencySample(t, 200, 200, 0, 0);
    uint16_t now = 1200;
    for (int i = 0; i < 12; ++i, now = static_cast<uint16_t>(now + gap_ms + 1)) {
      bbr.OnFeedback(now, 1000000, 1000000, 200, 0);
    }
    if (gap_ms == 0) {
      EXPECT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), 2000000);
    } else {
      EXPECT_LT(bbr.GetBandwidthEstimate(), 2000000);
    }
  }
}

// A lossy report of a full window well below the estimate: once the
// start-up's reports are past, the path got slower, and the estimate falls
// to the report. Until then the far end's rate, taken over its last second,
// trails the start-up's doubling: a 20 Mbit/s link's start-up fell from 9.5
// to that trailing 2.3 Mbit/s, ended there on the loss of its own overflow,
// and was handed a trickle for four seconds; a link whose start-up had just
// ended at 14.5 Mbit/s fell to the 3.2 of its first report (see OnFeedback).
TEST(BbrCongestionControlTest, AFullWindowReportedBelowTheEstimateLowersItOnlyAfterTheStartupsReports) {
  struct Case {
    const char* name;
    bool started_up;
    uint16_t after_end_ms;  // of the report, after the start-up's end at 2000 ms
    bool lowered;
  };
  const Case cases[] = {
      {"in the start-up", false, 0, false},
      {"0.5 s after the start-up ended", true, 500, false},
      {"2.1 s after it, the start-up's reports past", true, 2000 + kMinRtt + 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BbrCongestionControl bbr;
    Start(bbr, 1000000);
    if (c.started_up) ReachFullBandwidth(bbr);
    bbr.OnFeedback(2000, 2000000, 0, kMinRtt, 0);  // the estimate rises; a start-up that reached its rate ends
    ASSERT_EQ(bbr.GetMode(), c.started_up ? BbrCongestionControl::BBR_DRAIN : BbrCongestionControl::BBR_STARTUP);
    if (c.started_up) bbr.SetModeForTesting(BbrCongestionControl::BBR_PROBE_BW);
    bbr.OnPacketSent(bbr.GetCongestionWindow());
    bbr.OnFeedback(static_cast<uint16_t>(2000 + c.after_end_ms), 500000, 2000000, kMinRtt, 0.01f);
    EXPECT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), c.lowered ? 500000 : 2000000);
  }
}

// A window lost where the far end never saw it proves the estimate above
// the path: it falls to what the far end last reported receiving, but no
// lower than 0.7 of itself (what arrived while the window stood lost is
// below the path), never rises, and without a fresh report or anything
// acknowledged it stays.
TEST(BbrCongestionControlTest, AWindowLostPastTheFarEndBringsTheEstimateToWhatArrived) {
  struct Case {
    const char* name;
    double reported;
    uint16_t report_age_ms;
    double expected;
  };
  const Case cases[] = {
      {"the far end received 0.8", 1600000, 100, 1600000},
      {"the far end received half", 1000000, 100, 1400000},
      {"the far end received as much", 2000000, 100, 2000000},
      {"no fresh report", 1000000, 3000, 2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BbrCongestionControl bbr;
    Settle(bbr, 2000000, BbrCongestionControl::BBR_PROBE_BW);
    const uint32_t window = bbr.GetCongestionWindow();
    // Nothing in flight: a report below the estimate does not move it.
    bbr.OnFeedback(2000, c.reported, 0, kMinRtt, 0);
    ASSERT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), 2000000);
    bbr.OnWindowLost(static_cast<uint16_t>(2000 + c.report_age_ms));
    EXPECT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), c.expected);
    EXPECT_EQ(bbr.GetCongestionWindow() < window, c.expected < 2000000);
    EXPECT_EQ(log.Count("A window lost past the far end"), c.expected < 2000000 ? 1 : 0);
  }
}

// The records sent at the old pace just before a cut may be lost with the
// window: a second window lost within a second leaves the lowered estimate;
// one lost later lowers it again.
TEST(BbrCongestionControlTest, AWindowLostJustAfterACutDoesNotCutAgain) {
  BbrCongestionControl bbr;
  Settle(bbr, 2000000, BbrCongestionControl::BBR_PROBE_BW);
  bbr.OnFeedback(2000, 1000000, 0, kMinRtt, 0);
  bbr.OnWindowLost(2100);
  ASSERT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), 1400000);
  bbr.OnFeedback(2600, 500000, 0, kMinRtt, 0);
  bbr.OnWindowLost(2700);
  EXPECT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), 1400000);
  bbr.OnWindowLost(3200);
  EXPECT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), 0.7 * 1400000);
}

// A round whose mark came back seconds late (lost, or held by the far end
// while the link idled) is no round trip of the link: averaged in, it held
// the start-up's delivered rate at a fraction of the path's for ten rounds.
TEST(BbrCongestionControlTest, ARoundWhoseMarkCameBackLateDoesNotHoldTheStartupBack) {
  constexpr uint32_t kPerRound = 40;  // 1.25 MB/s over a 40 ms round trip
  BbrCongestionControl bbr;
  Start(bbr, 0);
  uint16_t now = 1000;
  bbr.OnPacketAcked(now, 1000, 0, kMinRtt, true);  // Start()'s packet
  // A lone packet, its acknowledgement 1.5 s late.
  ASSERT_TRUE(bbr.OnPacketSent(kPacket));
  now = 2500;
  bbr.OnLatencySample(now, kMinRtt, kMinRtt, 0, 0);
  bbr.OnPacketAcked(now, kPacket, 0, kMinRtt, true);
  for (int round = 0; round < 6; ++round) RunRound(bbr, now, kPerRound, kPerRound, kMinRtt);
  EXPECT_GE(bbr.GetBandwidthEstimate(), 0.8 * kPacket * kPerRound * 1000 / kMinRtt);
}

// A start-up fed what it delivers, at one rate, is never pressed and never
// ends on its own: after a second of it the start-up counts as stalled,
// and only then may it be ended at that rate. Rounds that grow a quarter
// or press the window keep it from stalling, and a link idle for seconds
// has not stalled the moment a flow comes to it.
TEST(BbrCongestionControlTest, AStartupFedOneRateUnpressedStallsAfterASecond) {
  constexpr uint32_t kPerRound = 40;  // 1.25 MB/s over a 40 ms round trip
  const double rate = kPacket * kPerRound * 1000.0 / kMinRtt;
  struct Case {
    const char* name;
    int rounds;  // of 40 ms
    bool growing;
    bool stalled;
    int idle_after = -1;  // the round after which the link idles 3 s
  };
  const Case kCases[] = {
      {"flat for 0.8 s", 20, false, false},
      {"flat for 1.6 s", 40, false, true},
      {"growing a quarter every eight rounds", 40, true, false},
      {"flat for 0.4 s on each side of 3 s idle", 20, false, false, 9},
  };
  for (const Case& c : kCases) {
    BbrCongestionControl bbr;
    Start(bbr, 0);
    uint16_t now = 1000;
    bbr.OnPacketAcked(now, 1000, 0, kMinRtt, true);  // Start()'s packet
    double per_round = kPerRound;
    FedFlow flow;
    for (int round = 0; round < c.rounds; ++round) {
      if (c.growing && round % 8 == 7) per_round *= 1.3;
      const auto n = static_cast<uint32_t>(per_round);
      flow.Round(bbr, now, n, kMinRtt);
      if (round == c.idle_after) now = static_cast<uint16_t>(now + 3000);
    }
    ASSERT_FALSE(bbr.HasReachedFullBandwidth()) << c.name;
    EXPECT_EQ(bbr.IsStartupStalled(), c.stalled) << c.name;
    bbr.EndStalledStartup();
    EXPECT_EQ(bbr.HasReachedFullBandwidth(), c.stalled) << c.name;
    if (c.stalled) {
      EXPECT_NEAR(bbr.GetBandwidthEstimate(), rate, 0.1 * rate) << c.name;
    }
  }
  // Pressed rounds that stop growing end the start-up on their own.
  BbrCongestionControl bbr;
  Start(bbr, 0);
  uint16_t now = 1000;
  bbr.OnPacketAcked(now, 1000, 0, kMinRtt, true);
  for (int round = 0; round < 40 && !bbr.HasReachedFullBandwidth(); ++round) {
    RunRound(bbr, now, 0, kPerRound, kMinRtt, true);
    EXPECT_FALSE(bbr.IsStartupStalled());
  }
}

// A flow that sends in bursts fills the window at a round's start and
// leaves the link idle until its next burst: its spans' flat rate is its
// own, so the start-up runs on, as it ends under one that presses every
// round.
TEST(BbrCongestionControlTest, AStartupFedBurstsWithIdleRoundsDoesNotEndOnTheirRate) {
  for (const bool idle : {true, false}) {
    BbrCongestionControl bbr;
    Start(bbr, 0);
    uint16_t now = 1000;
    bbr.OnPacketAcked(now, 1000, 0, kMinRtt, true);  // Start()'s packet
    std::deque<bool> marks;
    constexpr uint32_t kBurst = 40;
    const auto send = [&] {
      for (uint32_t i = 0; i < kBurst; ++i) marks.push_back(bbr.OnPacketSent(kPacket));
    };
    send();
    for (int burst = 0; burst < 20 && !bbr.HasReachedFullBandwidth(); ++burst) {
      // Back to back, the next burst leaves before the last is acknowledged.
      if (!idle) send();
      for (uint32_t i = 0; i < kBurst; ++i) {
        const auto at = static_cast<uint16_t>(now + kMinRtt * (i + 1) / kBurst);
        bbr.AdvanceClock(at);
        bbr.OnLatencySample(at, kMinRtt, kMinRtt, 0, 0);
        bbr.OnPacketAcked(at, kPacket, kPacket * kBurst * 1000.0 / kMinRtt, kMinRtt, marks.front());
        marks.pop_front();
      }
      now = static_cast<uint16_t>(now + (idle ? 5 : 1) * kMinRtt);
      if (idle) send();
    }
    EXPECT_EQ(bbr.HasReachedFullBandwidth(), !idle) << (idle ? "with idle rounds" : "back to back");
    EXPECT_FALSE(bbr.IsStartupStalled());
  }
}

// A TCP link's socket round trip vouches for a queue only while fresh; a
// stale one is dropped, so that the 16-bit clock coming round a minute on
// does not make it fresh again.
TEST(BbrCongestionControlTest, ATransportRoundTripCountsOnlyWhileFresh) {
  BbrCongestionControl bbr;
  uint16_t now = 1000;
  bbr.AdvanceClock(now);
  EXPECT_TRUE(bbr.TransportShowsQueueForTesting(100));  // no reading: our own round trips decide
  bbr.OnTransportRoundTrip(now, 50);
  EXPECT_FALSE(bbr.TransportShowsQueueForTesting(100));
  EXPECT_TRUE(bbr.TransportShowsQueueForTesting(40));
  bbr.OnTransportRoundTrip(static_cast<uint16_t>(now + 20), 50);  // stamped ahead of the clock
  EXPECT_FALSE(bbr.TransportShowsQueueForTesting(100));
  bbr.AdvanceClock(now += 400);
  EXPECT_FALSE(bbr.TransportShowsQueueForTesting(100));
  bbr.AdvanceClock(now += 400);
  EXPECT_TRUE(bbr.TransportShowsQueueForTesting(100));
  // A minute on, the clock comes round to 100 ms past the reading.
  for (int step = 0; step < 63; ++step) bbr.AdvanceClock(now += 1024);
  bbr.AdvanceClock(now += 344);
  ASSERT_EQ(now, 1120);
  EXPECT_TRUE(bbr.TransportShowsQueueForTesting(100));
}

// The far end holds an acknowledgement until two packets and 6001 bytes
// came, or for 10 ms: a TCP link carrying little reads its round trips
// (its socket's too) up to that much over the path with no queue there.
// Taken for a queue, 12 ms over ended the slow link's start-up at 2 of its
// 20 Mbit/s under a small flow. A queue is what stands above the hold,
// which at 40 Mbit/s is a millisecond or two.
TEST(BbrCongestionControlTest, ATcpLinksQueueStandsAboveTheFarEndsHold) {
  struct Case {
    double estimate;  // bytes per second
    uint16_t rtt;     // the path's is 120 ms
    bool queue;
  };
  const Case cases[] = {
      {250000, 132, false},  // 2 Mbit/s, within the hold
      {250000, 142, true},   // past the hold as well
      {5000000, 133, true},  // 40 Mbit/s: next to no hold
  };
  for (const Case& c : cases) {
    BbrCongestionControl bbr;
    bbr.SetStreamTransport(true);
    Start(bbr, c.estimate, 120);
    uint16_t now = 1000;
    for (int i = 0; i < 8; ++i) {
      bbr.AdvanceClock(now += 10);
      bbr.OnLatencySample(now, c.rtt, c.rtt, 0, 0);
    }
    bbr.OnTransportRoundTrip(now, c.rtt);
    EXPECT_EQ(bbr.PathQueueStandsForTesting(), c.queue) << c.estimate << " B/s, " << c.rtt << " ms";
  }
}

// Under load a TCP link's round trips carry its socket's queue and its far
// end's acknowledgements several milliseconds above the shortest it saw,
// not only the path's queue: on the lab's 21 ms link they read 26-33 ms
// with 1-4 ms of queue at the path. At three quarters of the estimate such
// a link's flight stays above the BDP at that shortest, and a probe's
// draining phase held until it fell lasted up to two thirds of a second;
// the 40 Mbit/s link sent 31-36 Mbit/s. A link that sends into a socket
// keeps the draining phase to two of its lengths at most, so that over its
// cycle it paces at about its estimate (0.75 of it before).
TEST(BbrCongestionControlTest, ATcpLinksDrainingPhaseEndsWithinTwoLengthsWhileItsRoundTripsStandAboveTheShortest) {
  constexpr double kEstimate = 2500000;  // bytes a second: two packets a millisecond
  constexpr uint16_t kLoadedRtt = kMinRtt * 3 / 2;
  BbrCongestionControl bbr;
  bbr.SetStreamTransport(true);
  Settle(bbr, kEstimate, BbrCongestionControl::BBR_PROBE_BW);
  // The flight a round trip of kLoadedRtt holds at the estimate, kept there:
  // every millisecond two packets are acknowledged and two more sent.
  while (bbr.GetBytesInFlight() < kEstimate * kLoadedRtt / 1000) bbr.OnPacketSent(kPacket);
  uint16_t now = 2000;
  double gain_ms = 0;
  int drain_ms = 0;
  int longest_drain_ms = 0;
  constexpr int kMs = 3000;
  for (int ms = 0; ms < kMs; ++ms, ++now) {
    bbr.AdvanceClock(now);
    bbr.OnLatencySample(now, kLoadedRtt, kLoadedRtt, 0, 0);
    for (int k = 0; k < 2; ++k) {
      bbr.OnPacketAcked(now, kPacket, kEstimate, kLoadedRtt, k == 0 && ms % kLoadedRtt == 0);
      bbr.OnPacketSent(kPacket);
    }
    ASSERT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_PROBE_BW);
    const double gain = bbr.GetProbeGain();
    gain_ms += gain;
    drain_ms = gain < 1 ? drain_ms + 1 : 0;
    longest_drain_ms = std::max(longest_drain_ms, drain_ms);
  }
  EXPECT_EQ(bbr.GetMinRtt(), kMinRtt);
  EXPECT_GT(bbr.GetBytesInFlight(), kEstimate * kMinRtt / 1000);
  // A phase lasts two shortest round trips here (a delivery span).
  EXPECT_LE(longest_drain_ms, 2 * 2 * kMinRtt);
  EXPECT_GE(gain_ms / kMs, 0.95);
}

// A TCP link learns of its path's drops from its socket's resends alone,
// and what was dropped holds at the far end all the link sent after it.
// Past its start-up, a resend while its round trips stand over its bare
// one (the queue that overran the path's buffer) holds its window to 30
// ms of queue at its estimate until 64 rounds pass without one. A resend
// on a path without a queue (one that loses at random), a UDP link's,
// whose far end reports its losses, and a start-up's leave the window.
TEST(BbrCongestionControlTest, ATcpLinksSocketResendBehindAQueueHoldsItShortForAWhile) {
  constexpr double kEstimate = 2500000;  // bytes a second
  constexpr uint16_t kRtt = 120;
  // 30 ms of queue at what the controller estimates now.
  const auto held = [](const BbrCongestionControl& bbr) {
    return bbr.GetBandwidthEstimate() * (kRtt + 30) / 1000 + kPacket;
  };
  struct Case {
    const char* name;
    bool stream;
    bool settled;
    uint16_t round_ms;  // the loaded rounds' round trip
    bool holds;
  };
  const Case kCases[] = {
      {"a settled TCP link behind a 40 ms queue", true, true, kRtt + 40, true},
      {"a settled TCP link without a queue", true, true, kRtt, false},
      {"a settled UDP link behind a 40 ms queue", false, true, kRtt + 40, false},
      {"a TCP link in its start-up", true, false, kRtt + 40, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BbrCongestionControl bbr;
    bbr.SetStreamTransport(c.stream);
    Start(bbr, kEstimate, kRtt);
    // Pressed rounds that deliver the estimate, their round trips 20 ms
    // apart: the window stands well past 30 ms of queue.
    const auto per_round = static_cast<uint32_t>(kEstimate * c.round_ms / 1000 / kPacket);
    const auto round = [&](uint16_t& now) { RunRound(bbr, now, 0, per_round, c.round_ms, true, 20); };
    uint16_t now = 2000;
    if (c.settled) {
      ReachFullBandwidth(bbr);
      bbr.SetModeForTesting(BbrCongestionControl::BBR_PROBE_BW);
      for (int i = 0; i < 10; ++i) round(now);
      ASSERT_GT(bbr.GetCongestionWindow(), held(bbr));
    }
    const uint32_t before = bbr.GetCongestionWindow();
    bbr.OnStreamResend();
    EXPECT_EQ(c.holds, bbr.HoldsWindowAfterResend());
    if (!c.holds) {
      EXPECT_EQ(bbr.GetCongestionWindow(), before);
      continue;
    }
    EXPECT_LE(bbr.GetCongestionWindow(), held(bbr));
    // Held through the pressed rounds after it, and renewed by another.
    for (int i = 0; i < 20; ++i) {
      round(now);
      EXPECT_LE(bbr.GetCongestionWindow(), held(bbr));
    }
    bbr.OnStreamResend();
    for (int i = 0; i < 20; ++i) round(now);
    EXPECT_TRUE(bbr.HoldsWindowAfterResend());
    EXPECT_LE(bbr.GetCongestionWindow(), held(bbr));
    // Long enough without one, the window has its room again.
    for (int i = 0; i < 100 && bbr.HoldsWindowAfterResend(); ++i) round(now);
    EXPECT_FALSE(bbr.HoldsWindowAfterResend());
    round(now);
    EXPECT_GT(bbr.GetCongestionWindow(), held(bbr));
  }
}

// An estimate far above what the link delivers hides its own queue: the
// flight stays under three of its BDPs and nothing presses its window or
// pace. Rounds the path's queue held (round trips and the link socket's
// own above the path) bring it down to what they delivered; a link that
// carries less because it is handed less, a queue that is only the
// socket's hold, or an estimate within reach of the rounds keep it.
TEST(BbrCongestionControlTest, AnEstimateFarAboveWhatRoundsBehindThePathsQueueDeliveredFalls) {
  constexpr double kEstimate = 2500000;  // bytes a second
  constexpr uint16_t kLoadedRtt = kMinRtt + 30;
  struct Case {
    const char* name;
    double share;  // of the estimate the link delivers
    uint16_t rtt;
    uint16_t socket_rtt;
    bool falls;
  };
  const Case kCases[] = {
      {"0.4 of it behind the path's queue", 0.4, kLoadedRtt, kLoadedRtt - 5, true},
      {"0.4 of it without a queue", 0.4, kMinRtt, kMinRtt, false},
      {"0.4 of it, the queue the socket's own hold", 0.4, kLoadedRtt, kMinRtt + 2, false},
      {"0.8 of it behind the path's queue", 0.8, kLoadedRtt, kLoadedRtt - 5, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BbrCongestionControl bbr;
    bbr.SetStreamTransport(true);
    Settle(bbr, kEstimate, BbrCongestionControl::BBR_PROBE_BW);
    const double delivered = c.share * kEstimate;
    // A flow's window: the flight its rate keeps over the loaded round trip.
    while (bbr.GetBytesInFlight() < delivered * c.rtt / 1000) bbr.OnPacketSent(kPacket);
    ASSERT_LT(bbr.GetBytesInFlight(), bbr.GetCongestionWindow());
    uint16_t now = 2000;
    double owed = 0;
    bool mark = false;
    for (int ms = 0; ms < 3000; ++ms, ++now) {
      bbr.AdvanceClock(now);
      bbr.OnLatencySample(now, c.rtt, c.rtt, 0, 0);
      if (ms % 100 == 0) bbr.OnTransportRoundTrip(now, c.socket_rtt);
      mark = mark || ms % c.rtt == 0;
      for (owed += delivered / 1000; owed >= kPacket; owed -= kPacket, mark = false) {
        bbr.OnPacketAcked(now, kPacket, delivered, c.rtt, mark);
        bbr.OnPacketSent(kPacket);
      }
    }
    // The socket's readings are wanted while the doubt lasts.
    EXPECT_EQ(bbr.WantsTransportRoundTrip(), c.share < 0.7 && c.rtt > kMinRtt && !c.falls);
    if (c.falls) {
      EXPECT_NEAR(bbr.GetBandwidthEstimate(), delivered, 0.15 * delivered);
    } else {
      EXPECT_DOUBLE_EQ(bbr.GetBandwidthEstimate(), kEstimate);
    }
  }
}

TEST(BbrCongestionControlTest, ApplicationLimitedSkipsFullBandwidthCheck) {
  BbrCongestionControl bbr;  // starts application limited
  bbr.InitializeWindow(60000, 1000000);
  for (int i = 0; i < 10; ++i) bbr.CheckFullBandwidthForTesting(true, 0);
  EXPECT_FALSE(bbr.HasReachedFullBandwidth());
}

TEST(BbrCongestionControlTest, LockedBandwidth) {
  LogCapture log;
  BbrCongestionControl bbr;
  Settle(bbr, 2000000, BbrCongestionControl::BBR_PROBE_BW);

  bbr.SetLockedBandwidth(0);  // already unlocked: nothing changes
  EXPECT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_PROBE_BW);

  bbr.SetLockedBandwidth(1000000);
  EXPECT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_LOCKED);
  EXPECT_EQ(bbr.GetLockedBandwidth(), 1000000u);
  EXPECT_EQ(bbr.GetBandwidthEstimate(), 1000000);
  EXPECT_EQ(bbr.GetPacingBudget(), 1000000u);
  EXPECT_EQ(bbr.GetLockedScale(), 20u);
  EXPECT_EQ(bbr.GetCongestionWindow(), bbr.GetTargetWindow());

  bbr.ResetToStartup();  // refused while locked
  EXPECT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_LOCKED);
  EXPECT_EQ(log.Count("Resetting to startup discovery mode"), 0);

  bbr.SetLockedBandwidth(0);
  EXPECT_EQ(bbr.GetMode(), BbrCongestionControl::BBR_STARTUP);
  // The kept estimate sizes the start-up window: 2 MB/s x (20 ms allowance +
  // 40 ms min RTT + half the 30 ms jumbo time) x gain 2.
  EXPECT_EQ(bbr.GetCongestionWindow(), 300000u);
  EXPECT_FLOAT_EQ(bbr.GetCwndGain(), 2.0f);
  EXPECT_EQ(bbr.GetPacingBudget(), 0u);
  EXPECT_FALSE(bbr.HasReachedFullBandwidth());
  EXPECT_EQ(bbr.GetBandwidthEstimate(), 2000000);  // the filter is kept

  bbr.ResetToStartup();
  EXPECT_EQ(log.Count("Resetting to startup discovery mode"), 1);
}

TEST(BbrCongestionControlTest, RoundMarks) {
  BbrCongestionControl bbr;
  EXPECT_TRUE(bbr.OnPacketSent(1000));
  EXPECT_FALSE(bbr.OnPacketSent(1000));
  EXPECT_FALSE(bbr.OnPacketSent(1000));
  EXPECT_EQ(bbr.GetBytesInFlight(), 3000u);
  EXPECT_EQ(bbr.GetPacketsInFlight(), 3u);
  bbr.OnPacketAcked(100, 1000, 0, 40, false);
  EXPECT_FALSE(bbr.OnPacketSent(1000));
  bbr.OnPacketAcked(100, 1000, 0, 40, true);  // the marked packet ends the round
  EXPECT_FALSE(bbr.OnPacketSent(1000, false));  // a copy that cannot time it
  EXPECT_TRUE(bbr.OnPacketSent(1000));
  EXPECT_EQ(bbr.GetBytesInFlight(), 4000u);

  bbr.OnPacketLost(150, 5000, 0, 40, false);  // never below zero
  EXPECT_EQ(bbr.GetBytesInFlight(), 0u);
  bbr.OnPacketSent(1000);
  bbr.ResetInFlight();
  EXPECT_EQ(bbr.GetBytesInFlight(), 0u);
  EXPECT_EQ(bbr.GetPacketsInFlight(), 0u);
  EXPECT_TRUE(bbr.OnPacketSent(1000));
}

TEST(BbrCongestionControlTest, UtilizationFromFlight) {
  BbrCongestionControl bbr;
  bbr.OnPacketSent(50000);
  EXPECT_FALSE(bbr.IsMostlyUtilized(0));
  bbr.OnPacketSent(1000);  // 51000 / 60000 = 0.85
  EXPECT_TRUE(bbr.IsMostlyUtilized(0));
  EXPECT_FALSE(bbr.IsFullyUtilized());
  bbr.OnPacketSent(9000);
  EXPECT_TRUE(bbr.IsFullyUtilized());
}

TEST(BbrCongestionControlTest, MinRttFromLatencySamples) {
  BbrCongestionControl bbr;
  bbr.OnLatencySample(100, 50, 50, 0, 0);
  EXPECT_EQ(bbr.GetMinRtt(), 50);
  bbr.OnLatencySample(200, 45, 45, 0, 0);
  EXPECT_EQ(bbr.GetMinRtt(), 45);
  bbr.OnLatencySample(300, 80, 60, 0, 0);  // a larger sample does not raise it
  EXPECT_EQ(bbr.GetMinRtt(), 45);

  // A round boundary feeds the round's mean latency (+4 per sample) to the
  // filter; on an idle link a minimum older than 10 s gives way to it.
  ASSERT_TRUE(bbr.OnPacketSent(1000));
  bbr.OnPacketAcked(350, 1000, 0, 60, true);
  EXPECT_EQ(bbr.GetMinRtt(), 45);
  bbr.OnLatencySample(10300, 70, 70, 0, 0);
  ASSERT_TRUE(bbr.OnPacketSent(1000));
  bbr.OnPacketAcked(10301, 1000, 0, 70, true);
  EXPECT_EQ(bbr.GetMinRtt(), 74);
}

TEST(BbrCongestionControlTest, UnknownModeKeepsTheNumber) {
  LogCapture log;
  BbrCongestionControl bbr;
  bbr.SetModeForTesting(3);
  EXPECT_EQ(bbr.GetMode(), 3u);
  EXPECT_EQ(log.Count("Unknown bbr mode 3"), 1);
  EXPECT_GE(bbr.GetCongestionWindow(), 1000u);
}

}  // namespace
}  // namespace kelvaron
