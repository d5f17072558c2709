/*
 * Feeds Impairment made-up arrival times, frame sizes and counts of held frames, the three
 * arguments of Admit, and checks the fate, departure time and reordered flag of each verdict. No
 * socket or clock takes part. A verdict can depend on the frames admitted before it, so each test
 * builds its own Impairment from a config and a seed, and the times it passes never go back.
 */
#include "tests/linkbridge/impairment.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvaron {
namespace linkbridge {
namespace {

constexpr int64_t kMs = 1'000'000;

// The repeated 5 has two frames arrive in the same nanosecond: both must leave then, neither
// pushed behind the other.
TEST(ImpairmentTest, UnimpairedFramesLeaveAtOnce) {
  Impairment link(ImpairmentConfig{}, 1);
  for (int64_t now : {0, 5, 5, 9}) {
    const Verdict verdict = link.Admit(now, 1514, 0);
    EXPECT_EQ(verdict.fate, Fate::kForward);
    EXPECT_EQ(verdict.due_ns, now);
    EXPECT_FALSE(verdict.reordered);
  }
}

TEST(ImpairmentTest, RateSpacesFramesAndDropsWhatTheBacklogCannotHold) {
  ImpairmentConfig config;
  config.rate_bps = 20'000'000;  // a 1500-byte frame takes 600 us
  config.backlog_ns = 50 * kMs;
  Impairment link(config, 1);

  // A burst at time 0: each frame waits for the ones before it; once the
  // wait would pass 50 ms (frame 84 would start at 50.4 ms) the rest drop.
  std::vector<int64_t> due;
  int dropped = 0;
  for (int i = 0; i < 100; ++i) {
    const Verdict verdict = link.Admit(0, 1500, 0);
    if (verdict.fate == Fate::kOverBacklog)
      ++dropped;
    else
      due.push_back(verdict.due_ns);
  }
  // Frame i, counted from 0, would start at i * 0.6 ms: frame 83 waits 49.8 ms and is kept, frames
  // 84 to 99 are the 16 that drop.
  ASSERT_EQ(due.size(), 84u);
  EXPECT_EQ(dropped, 16);
  // A frame is due once it has been sent in full, so the first leaves at 0.6 ms, not at 0.
  for (size_t i = 0; i < due.size(); ++i) EXPECT_EQ(due[i], static_cast<int64_t>(i + 1) * 600'000);

  // Once the queue has drained, frames leave at once again (plus their own time).
  const Verdict later = link.Admit(100 * kMs, 100, 0);
  EXPECT_EQ(later.fate, Fate::kForward);
  EXPECT_EQ(later.due_ns, 100 * kMs + 40'000);
}

TEST(ImpairmentTest, RateRoundsEachFrameUp) {
  ImpairmentConfig config;
  config.rate_bps = 3;  // one byte: 2.67 s, rounded up to the nanosecond
  Impairment link(config, 1);
  // 8 bits * 10^9 / 3 is 2,666,666,666.67 ns; cut off instead of rounded up, each frame would
  // leave slightly early and the link would exceed its rate.
  EXPECT_EQ(link.Admit(0, 1, 0).due_ns, 2'666'666'667);
}

TEST(ImpairmentTest, JitterStaysWithinBoundsAndKeepsOrder) {
  ImpairmentConfig config;
  config.delay_ns = 20 * kMs;
  config.jitter_ns = 10 * kMs;
  Impairment link(config, 3);
  int64_t previous = 0;
  bool varied = false;
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = i * 100'000;  // 0.1 ms apart: far closer than the jitter
    const Verdict verdict = link.Admit(now, 100, 0);
    ASSERT_EQ(verdict.fate, Fate::kForward);
    EXPECT_GE(verdict.due_ns, now + config.delay_ns);
    // Delays drawn independently from a 10 ms range would often swap frames 0.1 ms apart; a frame
    // drawn too early has to wait for the one before it.
    EXPECT_GE(verdict.due_ns, previous);
    // Held behind an earlier frame at most until that one's latest departure.
    EXPECT_LE(verdict.due_ns, now + config.delay_ns + config.jitter_ns);
    varied |= verdict.due_ns != now + config.delay_ns;
    previous = verdict.due_ns;
  }
  // A link that ignored the jitter would pass every check in the loop with a constant 20 ms.
  EXPECT_TRUE(varied);
}

TEST(ImpairmentTest, ReorderedFramesAreOvertakenByLaterOnes) {
  ImpairmentConfig config;
  config.delay_ns = 5 * kMs;
  config.reorder = 0.3;
  config.reorder_gap_ns = 10 * kMs;
  Impairment link(config, 5);
  std::vector<Verdict> verdicts;
  for (int i = 0; i < 200; ++i) verdicts.push_back(link.Admit(i * kMs, 100, 0));

  int overtaken = 0;
  for (size_t i = 0; i < verdicts.size(); ++i) {
    const int64_t arrival = static_cast<int64_t>(i) * kMs;
    ASSERT_EQ(verdicts[i].fate, Fate::kForward);
    if (!verdicts[i].reordered) {
      // An exact time, because a reordered frame must not count in the order the others keep: its
      // followers would otherwise be held until it left.
      EXPECT_EQ(verdicts[i].due_ns, arrival + 5 * kMs);
      continue;
    }
    EXPECT_EQ(verdicts[i].due_ns, arrival + 15 * kMs);
    // A frame arriving at 0 and reordered leaves at 15 ms, its follower arrives at 1 ms and leaves
    // at 6 ms. A follower that is reordered too leaves at 16 ms and overtakes nothing, so such
    // pairs are skipped.
    if (i + 1 < verdicts.size() && !verdicts[i + 1].reordered) {
      EXPECT_LT(verdicts[i + 1].due_ns, verdicts[i].due_ns);
      ++overtaken;
    }
  }
  EXPECT_GT(overtaken, 0);
}

TEST(ImpairmentTest, LossAndReorderingHitTheirShare) {
  struct Case {
    double loss;
    double reorder;
  };
  for (const Case& c : {Case{0, 0}, Case{0.1, 0}, Case{1, 0}, Case{0, 0.25}, Case{0.5, 0.5},
                        Case{0, 1}}) {
    SCOPED_TRACE(::testing::Message() << "loss " << c.loss << ", reorder " << c.reorder);
    ImpairmentConfig config;
    config.loss = c.loss;
    config.reorder = c.reorder;
    Impairment link(config, 11);
    // With 20000 frames the standard deviation of a share is at most 0.0036 (at one half), so the
    // tolerance of 0.015 is over four of them.
    constexpr int kFrames = 20000;
    int lost = 0, reordered = 0;
    for (int i = 0; i < kFrames; ++i) {
      const Verdict verdict = link.Admit(i, 100, 0);
      lost += verdict.fate == Fate::kLost;
      reordered += verdict.reordered;
    }
    EXPECT_NEAR(static_cast<double>(lost) / kFrames, c.loss, 0.015);
    // Reordering applies to the frames that were not lost.
    EXPECT_NEAR(static_cast<double>(reordered) / kFrames, (1 - c.loss) * c.reorder, 0.015);
  }
}

// The caller passes the frames already held, without the new one: with 2 held it becomes the third
// and fits, with 3 held it would be the fourth.
TEST(ImpairmentTest, LimitCountsTheFramesHeld) {
  ImpairmentConfig config;
  config.limit = 3;
  Impairment link(config, 1);
  EXPECT_EQ(link.Admit(0, 100, 2).fate, Fate::kForward);
  EXPECT_EQ(link.Admit(0, 100, 3).fate, Fate::kOverLimit);
}

TEST(ImpairmentTest, TheSeedReplaysTheSameVerdicts) {
  ImpairmentConfig config;
  config.delay_ns = kMs;
  config.jitter_ns = 4 * kMs;
  config.loss = 0.2;
  config.reorder = 0.2;
  auto run = [&](uint64_t seed) {
    Impairment link(config, seed);
    std::vector<std::pair<int, int64_t>> verdicts;
    for (int i = 0; i < 500; ++i) {
      const Verdict verdict = link.Admit(i * 50'000, 1000, 0);
      // The flag is 0 or 1, so doubling the fate keeps each pair of fate and flag distinct in one
      // number; due_ns adds the jitter drawn.
      verdicts.emplace_back(static_cast<int>(verdict.fate) * 2 + verdict.reordered, verdict.due_ns);
    }
    return verdicts;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
}

}  // namespace
}  // namespace linkbridge
}  // namespace kelvaron
