// BBR driven over a simulated bottleneck: start-up, steady state, rate
// changes and random loss. The simulation is deterministic, so each figure
// below is exact for its link; the bounds leave room for harmless changes.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "net/bbrcongestioncontrol.h"
#include "tests/linksim/linksim.h"

namespace kelvaron {
namespace linksim {
namespace {

constexpr int64_t kSecond = 1000000;

struct Link {
  const char* name;
  double rate;  // bytes per second
  int64_t one_way_delay_us;
  double buffer_bdps;
};

double Bdp(const LinkSimulator::Config& config) {
  return config.rate * 2 * config.one_way_delay_us / 1e6;
}

LinkSimulator::Config ConfigFor(const Link& link) {
  LinkSimulator::Config config;
  config.rate = link.rate;
  config.one_way_delay_us = link.one_way_delay_us;
  config.buffer_bytes = static_cast<uint32_t>(link.buffer_bdps * Bdp(config));
  return config;
}

int64_t BaseRtt(const LinkSimulator::Config& config) { return 2 * config.one_way_delay_us; }

// Round trips from the first send to the first round trip that delivers 90%
// of the bottleneck rate, or -1.
int RoundTripsTo90Percent(const LinkSimulator& sim, int64_t until_us) {
  int64_t rtt = BaseRtt(sim.config());
  for (int64_t t = 0; t + rtt <= until_us; t += rtt)
    if (sim.DeliveredRate(t, t + rtt) >= 0.9 * sim.config().rate) return static_cast<int>(t / rtt) + 1;
  return -1;
}

const Link kLinks[] = {
    {"20 Mbit/s, 40 ms", 2500000, 20000, 4},
    {"50 Mbit/s, 60 ms", 6250000, 30000, 2.7},
    {"10 Mbit/s, 80 ms", 1250000, 40000, 4},
};

TEST(BbrLinkSimTest, StartupReachesTheBottleneckRate) {
  for (const Link& link : kLinks) {
    LinkSimulator sim(ConfigFor(link));
    sim.RunUntil(10 * kSecond);
    int round_trips = RoundTripsTo90Percent(sim, 10 * kSecond);
    std::printf("%s: 90%% of the bottleneck after %d round trips; PROBE_BW from %.2f s\n",
                link.name, round_trips,
                sim.FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW) / 1e6);
    ASSERT_GT(round_trips, 0) << link.name;
    EXPECT_LE(round_trips, 10) << link.name;
    // Once there, it stays there.
    int64_t reached = round_trips * BaseRtt(sim.config());
    EXPECT_GE(sim.DeliveredRate(reached, 10 * kSecond), 0.9 * link.rate) << link.name;
    // Start-up ended, drained, and the estimate is the bottleneck's.
    EXPECT_GT(sim.FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW), 0) << link.name;
    EXPECT_EQ(sim.bbr().GetMode(), BbrCongestionControl::BBR_PROBE_BW) << link.name;
    EXPECT_NEAR(sim.bbr().GetBandwidthEstimate(), link.rate, 0.1 * link.rate) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
}

TEST(BbrLinkSimTest, SteadyStateQueueNearOneBdp) {
  for (const Link& link : kLinks) {
    LinkSimulator sim(ConfigFor(link));
    sim.RunUntil(20 * kSecond);
    double bdp = Bdp(sim.config());
    double queue = sim.AverageQueue(10 * kSecond, 20 * kSecond) / bdp;
    std::printf("%s: steady queue %.2f BDP, max %.2f BDP\n", link.name, queue,
                sim.MaxQueue(10 * kSecond, 20 * kSecond) / bdp);
    EXPECT_GE(queue, 0.4) << link.name;  // the bottleneck never idles
    EXPECT_LE(queue, 1.6) << link.name;
    EXPECT_LE(sim.MaxQueue(10 * kSecond, 20 * kSecond), 2 * bdp) << link.name;
    EXPECT_GE(sim.DeliveredRate(10 * kSecond, 20 * kSecond), 0.99 * link.rate) << link.name;
    EXPECT_EQ(sim.packets_lost(), 0u) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
}

// Seconds from |from_us| until a whole second delivers 90% of |rate|.
double SecondsUntil90Percent(const LinkSimulator& sim, int64_t from_us, int64_t until_us,
                             double rate) {
  for (int64_t t = from_us; t + kSecond <= until_us; t += kSecond / 10)
    if (sim.DeliveredRate(t, t + kSecond) >= 0.9 * rate) return (t + kSecond - from_us) / 1e6;
  return -1;
}

TEST(BbrLinkSimTest, FollowsRateChangesDownAndUp) {
  const Link& link = kLinks[0];
  LinkSimulator sim(ConfigFor(link));
  sim.RunUntil(20 * kSecond);
  ASSERT_EQ(sim.bbr().GetMode(), BbrCongestionControl::BBR_PROBE_BW);

  const double low = link.rate / 2;
  sim.SetBottleneckRate(low);
  sim.RunUntil(30 * kSecond);
  // The estimate and the window come down with the rate, so the queue does
  // not grow with the old window: within a couple of seconds it is back to
  // about one BDP of the new link.
  double low_bdp = low * BaseRtt(sim.config()) / 1e6;
  double low_estimate = sim.bbr().GetBandwidthEstimate() / low;
  double down = -1;
  for (size_t b = 20 * kSecond / sim.config().bin_us; b < sim.bins().size(); ++b) {
    if (sim.bins()[b].estimate <= 1.2 * low) {
      down = (b + 1) * sim.config().bin_us / 1e6 - 20;
      break;
    }
  }
  EXPECT_GE(down, 0);
  EXPECT_LE(down, 3);
  EXPECT_NEAR(sim.bbr().GetBandwidthEstimate(), low, 0.2 * low);
  EXPECT_LE(sim.AverageQueue(25 * kSecond, 30 * kSecond), 2 * low_bdp);
  EXPECT_GE(sim.DeliveredRate(25 * kSecond, 30 * kSecond), 0.9 * low);

  sim.SetBottleneckRate(link.rate);
  sim.RunUntil(40 * kSecond);
  double up = SecondsUntil90Percent(sim, 30 * kSecond, 40 * kSecond, link.rate);
  std::printf("%s: rate halved: estimate within 20%% after %.2f s, settles at %.2f of it; "
              "rate restored: 90%% of it delivered after %.1f s\n",
              link.name, down, low_estimate, up);
  ASSERT_GT(up, 0);
  EXPECT_LE(up, 3);
  EXPECT_GE(sim.DeliveredRate(35 * kSecond, 40 * kSecond), 0.95 * link.rate);
  EXPECT_NEAR(sim.bbr().GetBandwidthEstimate(), link.rate, 0.1 * link.rate);
  EXPECT_LE(sim.AverageQueue(35 * kSecond, 40 * kSecond), 2 * Bdp(sim.config()));
  EXPECT_EQ(sim.packets_lost(), 0u);
  EXPECT_EQ(sim.invariant_violations(), 0);
}

TEST(BbrLinkSimTest, RandomLossDoesNotStarveTheLink) {
  LinkSimulator::Config config = ConfigFor(kLinks[0]);
  config.loss = 0.01;
  config.seed = 7;
  LinkSimulator sim(config);
  sim.RunUntil(20 * kSecond);
  EXPECT_GT(sim.packets_lost(), 0u);
  EXPECT_GE(sim.DeliveredRate(5 * kSecond, 20 * kSecond), 0.9 * config.rate);
  EXPECT_LE(sim.AverageQueue(5 * kSecond, 20 * kSecond), 1.6 * Bdp(config));
  EXPECT_EQ(sim.invariant_violations(), 0);

  // The same seed gives the same run.
  LinkSimulator again(config);
  again.RunUntil(20 * kSecond);
  EXPECT_EQ(again.packets_lost(), sim.packets_lost());
  EXPECT_EQ(again.packets_sent(), sim.packets_sent());
}

}  // namespace
}  // namespace linksim
}  // namespace kelvaron
