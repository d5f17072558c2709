// BBR driven over a simulated bottleneck: start-up, steady state, rate
// changes and random loss. The simulation is deterministic, so each figure
// below is exact for its link; the bounds leave room for harmless changes.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/bbrcongestioncontrol.h"
#include "tests/linksim/linksim.h"
#include "webrtc/channel/connectionchooser.h"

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

// The controller's estimate, as a share of the link's rate, at the end of
// the first bin for which |found| holds; -1 when none does.
template <typename Found>
double EstimateAtFirstBin(const LinkSimulator& sim, Found found) {
  for (const LinkSimulator::Bin& bin : sim.bins()) {
    if (found(bin)) return bin.estimate / sim.config().rate;
  }
  return -1;
}

// The estimate, as a share of the link's rate, as the start-up ended.
double EstimateAtStartupEnd(const LinkSimulator& sim) {
  return EstimateAtFirstBin(sim,
                            [](const LinkSimulator::Bin& bin) { return bin.mode != BbrCongestionControl::BBR_STARTUP; });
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
    // Start-up ended, drained, and the estimate is the bottleneck's. It ends
    // once a queue stands behind a span that did not grow: waiting for
    // three such spans, the 60 ms link's ran to 1.83 s, its queue growing.
    EXPECT_GT(sim.FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW), 0) << link.name;
    EXPECT_LE(sim.FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW), 1.2 * kSecond) << link.name;
    EXPECT_EQ(sim.bbr().GetMode(), BbrCongestionControl::BBR_PROBE_BW) << link.name;
    EXPECT_NEAR(sim.bbr().GetBandwidthEstimate(), link.rate, 0.1 * link.rate) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
}

TEST(BbrLinkSimTest, SteadyStateBuildsNoStandingQueue) {
  for (const Link& link : kLinks) {
    LinkSimulator sim(ConfigFor(link));
    sim.RunUntil(20 * kSecond);
    double bdp = Bdp(sim.config());
    double queue = sim.AverageQueue(10 * kSecond, 20 * kSecond) / bdp;
    // The queue empties at least once a second.
    const double standing = sim.StandingQueue(10 * kSecond, 20 * kSecond, kSecond) / bdp;
    std::printf("%s: queue %.2f BDP on average, max %.2f BDP, standing %.2f BDP; estimate %.3f of the link\n",
                link.name, queue, sim.MaxQueue(10 * kSecond, 20 * kSecond) / bdp, standing,
                sim.bbr().GetBandwidthEstimate() / link.rate);
    EXPECT_LE(standing, 0.05) << link.name;
    EXPECT_LE(queue, 0.6) << link.name;
    EXPECT_LE(sim.MaxQueue(10 * kSecond, 20 * kSecond), 2 * bdp) << link.name;
    EXPECT_GE(sim.DeliveredRate(10 * kSecond, 20 * kSecond), 0.97 * link.rate) << link.name;
    EXPECT_EQ(sim.packets_lost(), 0u) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
}

// Buffers of a quarter to one BDP, as on many access links: the estimate is
// what the link delivers, not what the sender pushed into it, so once
// started the drops stay rare and the link stays full.
TEST(BbrLinkSimTest, ShallowBuffersKeepTheEstimateAtTheLink) {
  const Link links[] = {
      {"40 Mbit/s, 40 ms, 0.25 BDP", 5000000, 20000, 0.25},
      {"40 Mbit/s, 40 ms, 0.5 BDP", 5000000, 20000, 0.5},
      {"20 Mbit/s, 120 ms, 1 BDP", 2500000, 60000, 1},
  };
  for (const Link& link : links) {
    LinkSimulator sim(ConfigFor(link));
    sim.RunUntil(20 * kSecond);
    const double lost = sim.Dropped(10 * kSecond, 20 * kSecond) / sim.SentPackets(10 * kSecond, 20 * kSecond);
    std::printf("%s: estimate %.3f of the link, %.2f %% of packets lost in the steady state, %.3f delivered\n",
                link.name, sim.bbr().GetBandwidthEstimate() / link.rate, 100 * lost,
                sim.DeliveredRate(10 * kSecond, 20 * kSecond) / link.rate);
    EXPECT_LE(sim.bbr().GetBandwidthEstimate(), 1.1 * link.rate) << link.name;
    EXPECT_LE(lost, 0.01) << link.name;
    EXPECT_GE(sim.DeliveredRate(10 * kSecond, 20 * kSecond), 0.9 * link.rate) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
}

// The lab's delayed links with its shaper's 50 ms of queue.
const Link kShortQueueLinks[] = {
    {"40 Mbit/s, 40 ms, 50 ms of queue", 5000000, 20000, 0.05 / 0.04},
    {"20 Mbit/s, 120 ms, 50 ms of queue", 2500000, 60000, 0.05 / 0.12},
};

// A start-up over a queue of 50 ms at the link's rate (the lab's shaper):
// on the long link that is well under one BDP, so the start-up's window
// spills it. Once its queue stands and spills the start-up has found the
// pipe; carrying on until the delivered rate stops growing kept dropping
// for seconds on the 120 ms link. Past the start-up the first probe may
// spill that short queue once, which turns the probing gentle; a link
// that kept spilling it would drop to the end.
TEST(BbrLinkSimTest, StartupOverAShortQueueStopsDroppingSoon) {
  constexpr int64_t kSettled = kSecond + kSecond / 2;
  for (const Link& link : kShortQueueLinks) {
    LinkSimulator::Config config = ConfigFor(link);
    config.bin_us = 100000;
    LinkSimulator sim(config);
    sim.RunUntil(5 * kSecond);
    int64_t last_drop = -1;
    for (size_t b = 0; b < static_cast<size_t>(kSettled / config.bin_us) && b < sim.bins().size(); ++b)
      if (sim.bins()[b].dropped > 0) last_drop = static_cast<int64_t>(b + 1) * config.bin_us;
    double lowest = link.rate;
    for (size_t b = kSettled / config.bin_us; b + 1 < sim.bins().size(); ++b)
      lowest = std::min(lowest, sim.bins()[b].estimate);
    const uint64_t probed = sim.Dropped(kSettled, 5 * kSecond);
    std::printf(
        "%s: %llu dropped, the start-up's last by %.1f s, %llu after it; lowest estimate from %.1f s %.2f of the "
        "link\n",
        link.name, static_cast<unsigned long long>(sim.Dropped(0, 5 * kSecond)), last_drop / 1e6,
        static_cast<unsigned long long>(probed), kSettled / 1e6, lowest / link.rate);
    EXPECT_EQ(sim.Dropped(4 * kSecond, 5 * kSecond), 0u) << link.name;
    EXPECT_LE(probed * config.packet_bytes, config.buffer_bytes / 4) << link.name;
    // What a start-up spills is its last round's overshoot, about a queue.
    // Its window's rise each round sent at once spilled the 120 ms link's
    // queue in every round, 176 packets while it carried a third of its
    // rate.
    EXPECT_LE(sim.Dropped(0, 5 * kSecond) * config.packet_bytes, config.buffer_bytes) << link.name;
    // A queue longer than the path shows the full pipe before it spills
    // much: the 40 ms link's start-up, running on for three flat spans,
    // dropped 168 packets, most of its queue.
    if (link.buffer_bdps >= 1) {
      EXPECT_LE(sim.Dropped(0, 5 * kSecond) * config.packet_bytes, config.buffer_bytes / 4) << link.name;
    }
    EXPECT_GE(lowest, 0.9 * link.rate) << link.name;
    EXPECT_GE(sim.DeliveredRate(kSettled, 5 * kSecond), 0.95 * link.rate) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
}

// The same short queue under a TCP link: what the path drops, the link's
// socket resends a round trip later, and everything the link sent after
// it waits that long at the far end. So the start-up may not spill the
// queue before it has measured about half the link: with a nominal floor
// of 10 Mbit/s over its horizon, the 120 ms link's window passed its path
// and queue while its estimate stood at a quarter of the link's rate. Nor
// may it spill more than about a queue: ended only once its rounds' mean
// stopped growing, the 120 ms link's start-up dropped 236 packets, its
// window still growing with that mean while the link already delivered
// its rate.
TEST(BbrLinkSimTest, TcpLinkStartupSpillsAShortQueueOnlyPastHalfTheRate) {
  for (const Link& link : kShortQueueLinks) {
    LinkSimulator::Config config = ConfigFor(link);
    config.socket_window_packets = 10;
    LinkSimulator sim(config);
    sim.RunUntil(5 * kSecond);
    const double estimate_at_first_drop =
        EstimateAtFirstBin(sim, [](const LinkSimulator::Bin& bin) { return bin.dropped > 0; });
    std::printf("%s: %llu dropped in 5 s, the first with the estimate at %.2f of the link; %.3f delivered from 2 s\n",
                link.name, static_cast<unsigned long long>(sim.Dropped(0, 5 * kSecond)), estimate_at_first_drop,
                sim.DeliveredRate(2 * kSecond, 5 * kSecond) / link.rate);
    if (estimate_at_first_drop >= 0) {
      EXPECT_GE(estimate_at_first_drop, 0.45) << link.name;
    }
    EXPECT_LE(sim.Dropped(0, 5 * kSecond) * config.packet_bytes, config.buffer_bytes) << link.name;
    EXPECT_GE(sim.DeliveredRate(2 * kSecond, 5 * kSecond), 0.95 * link.rate) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
}

// A link handed a little more than it carries (its sender's data, not
// its window or pace, limits what it sends: a slow link fed what the quick
// ones could not take). Its rounds never press the link, so only the queue
// says that the link had more than it carried. Before a TCP link's start-up
// ended on the queue its socket shows as well, it ran on until its rounds'
// mean stopped growing and overflowed the queue (107-125 packets dropped
// on the 40 ms link fed 1.1-1.15 of its rate, 34-105 on the 120 ms link);
// now it drops none on the 40 ms link and 27 on the 120 ms one fed 1.15. A
// UDP link, whose round trips are its path's own, took a queue only behind
// pressed rounds and dropped 91-106 and 41-106 packets; ended on a queue
// that stood through a round, none and 0-26.
TEST(BbrLinkSimTest, LinkFedAboveItsRateEndsItsStartupOnTheQueue) {
  struct Transport {
    const char* name;
    uint32_t socket_window_packets;
    double most_dropped_of_queue;
  };
  const Transport kTransports[] = {{"TCP", 10, 1.0 / 3}, {"UDP", 0, 0.5}};
  for (const Transport& transport : kTransports) {
    for (const Link& link : kShortQueueLinks) {
      for (double share : {1.05, 1.1, 1.15}) {
        LinkSimulator::Config config = ConfigFor(link);
        config.socket_window_packets = transport.socket_window_packets;
        config.source_rate = share * link.rate;
        config.source_backlog_bytes = 20000;
        LinkSimulator sim(config);
        sim.RunUntil(5 * kSecond);
        const double estimate_at_startup_end = EstimateAtStartupEnd(sim);
        const uint64_t dropped = sim.Dropped(0, 5 * kSecond);
        std::printf("%s link, %s, fed %.2f of its rate: the start-up ended at %.2f of the link; %llu dropped\n",
                    transport.name, link.name, share, estimate_at_startup_end,
                    static_cast<unsigned long long>(dropped));
        EXPECT_GE(estimate_at_startup_end, 0.9) << transport.name << " " << link.name << " " << share;
        EXPECT_LE(dropped * config.packet_bytes, transport.most_dropped_of_queue * config.buffer_bytes)
            << transport.name << " " << link.name << " " << share;
        EXPECT_EQ(sim.invariant_violations(), 0) << transport.name << " " << link.name;
      }
    }
  }
}

// A far end that stalls once near the start-up's end (a receiver busy
// for 100 ms) acknowledges a round late and in one burst. The round after
// the stall delivered less than the link carries, and a start-up that
// ended on it kept that as its estimate: the 40 ms link then ran at 0.7 of
// its rate until probing raised it, seconds later. The rounds before the
// stall delivered the link's rate.
TEST(BbrLinkSimTest, StartupEndingNearAStallKeepsTheLinksRate) {
  const Link& link = kShortQueueLinks[0];
  for (int64_t hold_at_ms = 200; hold_at_ms <= 600; hold_at_ms += 50) {
    LinkSimulator::Config config = ConfigFor(link);
    config.ack_hold_at_us = hold_at_ms * 1000;
    config.ack_hold_us = 100000;
    LinkSimulator sim(config);
    sim.RunUntil(3 * kSecond);
    const double estimate_at_startup_end = EstimateAtStartupEnd(sim);
    std::printf("stall at %lld ms: the start-up ended at %.2f of the link\n", static_cast<long long>(hold_at_ms),
                estimate_at_startup_end);
    EXPECT_GE(estimate_at_startup_end, 0.85) << hold_at_ms;
    EXPECT_EQ(sim.invariant_violations(), 0) << hold_at_ms;
  }
}

// The same link with the far end's acknowledgements bunched (they ride on
// its own packets, 10-20 ms apart): the round trip then hardly shows the
// start-up's short queue, and only the far end's loss reports say that the
// start-up outgrew the link. It must end on them, not run on for seconds
// losing a fifth of what it sends.
TEST(BbrLinkSimTest, StartupWithBunchedAcknowledgementsEndsOnItsLoss) {
  for (int64_t batch_us : {int64_t{10000}, int64_t{20000}}) {
    LinkSimulator::Config config = ConfigFor({"20 Mbit/s, 120 ms, 50 ms of queue", 2500000, 60000, 0.05 / 0.12});
    config.ack_batch_us = batch_us;
    LinkSimulator sim(config);
    sim.RunUntil(5 * kSecond);
    const double dropped = static_cast<double>(sim.Dropped(0, 5 * kSecond)) / static_cast<double>(sim.packets_sent());
    std::printf(
        "acknowledgements every %lld ms: %.1f %% of packets dropped in 5 s, %.2f of the link delivered from 1 s\n",
        static_cast<long long>(batch_us / 1000), dropped * 100, sim.DeliveredRate(kSecond, 5 * kSecond) / config.rate);
    EXPECT_LE(dropped, 0.05) << batch_us;
    EXPECT_GE(sim.DeliveredRate(kSecond, 5 * kSecond), 0.9 * config.rate) << batch_us;
    EXPECT_EQ(sim.invariant_violations(), 0) << batch_us;
  }
}

// A far end that acknowledges in batches (its acknowledgements ride on its
// own packets), over a short round trip: a rate taken over one round would
// count a batch that belongs to the round before, and the maximum filter
// would keep the sum far above the link.
TEST(BbrLinkSimTest, BatchedAcknowledgementsDoNotInflateTheEstimate) {
  for (int64_t batch_us : {int64_t{5000}, int64_t{10000}, int64_t{20000}}) {
    LinkSimulator::Config config = ConfigFor({"40 Mbit/s, 4 ms", 5000000, 2000, 4});
    config.ack_batch_us = batch_us;
    LinkSimulator sim(config);
    sim.RunUntil(10 * kSecond);
    std::printf("acknowledgements every %lld ms: estimate %.3f of the link, %.3f delivered\n",
                static_cast<long long>(batch_us / 1000), sim.bbr().GetBandwidthEstimate() / config.rate,
                sim.DeliveredRate(5 * kSecond, 10 * kSecond) / config.rate);
    EXPECT_LE(sim.bbr().GetBandwidthEstimate(), 1.15 * config.rate) << batch_us;
    EXPECT_GE(sim.DeliveredRate(5 * kSecond, 10 * kSecond), 0.9 * config.rate) << batch_us;
    EXPECT_EQ(sim.invariant_violations(), 0) << batch_us;
  }
}

// A TCP link's far end hears nothing behind each of its socket's repairs
// and then all of it at once. A delivery span of two round trips (42 ms
// here) that caught such a burst read more than the link carries, the
// probe's pace let the sender match it, and the maximum filter kept the
// sum: 1.17-1.19 of the link in this model, up to 47 Mbit/s of a 40
// Mbit/s link in the bench. A link told its delivery comes in bursts
// takes its settled samples over four round trips, at least 100 ms: 1.03
// and 1.08 here.
TEST(BbrLinkSimTest, ATcpLinksEstimateStaysAtItsRateThroughShortAcknowledgementStalls) {
  for (int64_t hold_us : {int64_t{10000}, int64_t{15000}}) {
    LinkSimulator::Config config = ConfigFor({"40 Mbit/s, 20 ms, 50 ms of queue", 5000000, 10000, 2.5});
    config.socket_window_packets = 10;
    config.ack_hold_at_us = 2 * kSecond;
    config.ack_hold_us = hold_us;
    config.ack_hold_every_us = 100000;
    LinkSimulator sim(config);
    sim.bbr().SetBurstyDelivery(true);
    sim.RunUntil(20 * kSecond);
    std::printf("acknowledgements held %lld ms every 100 ms: estimate %.3f of the link, %.3f delivered\n",
                static_cast<long long>(hold_us / 1000), sim.bbr().GetBandwidthEstimate() / config.rate,
                sim.DeliveredRate(5 * kSecond, 20 * kSecond) / config.rate);
    EXPECT_LE(sim.bbr().GetBandwidthEstimate(), 1.1 * config.rate) << hold_us;
    EXPECT_GE(sim.DeliveredRate(5 * kSecond, 20 * kSecond), 0.95 * config.rate) << hold_us;
    EXPECT_EQ(sim.invariant_violations(), 0) << hold_us;
  }
}

// The detailed passes come seconds apart when nothing changes: the budget
// is renewed by elapsed time, so sending does not come in bursts with
// silence between them.
TEST(BbrLinkSimTest, LongPeriodsDoNotStallTheSender) {
  for (int64_t period : {int64_t{500000}, int64_t{3000000}, int64_t{5000000}}) {
    LinkSimulator::Config config = ConfigFor(kLinks[0]);
    config.period_us = period;
    config.bin_us = 100000;
    LinkSimulator sim(config);
    sim.RunUntil(30 * kSecond);
    double slowest = config.rate;
    for (size_t b = 100; b < 300; ++b)
      slowest = std::min(slowest, sim.bins()[b].delivered_bytes * 1e6 / config.bin_us);
    std::printf("period %.1f s: slowest 100 ms %.2f of the link\n", period / 1e6, slowest / config.rate);
    EXPECT_GE(slowest, 0.7 * config.rate) << period;
    EXPECT_GE(sim.DeliveredRate(10 * kSecond, 30 * kSecond), 0.95 * config.rate) << period;
  }
}

// A sender that gets less data than the link carries: all of it arrives,
// nothing queues, and the estimate does not run above the link.
TEST(BbrLinkSimTest, UnderFedSenderKeepsItsEstimateAndNoQueue) {
  LinkSimulator::Config config = ConfigFor(kLinks[0]);
  config.source_rate = 0.3 * config.rate;
  LinkSimulator sim(config);
  sim.RunUntil(20 * kSecond);
  std::printf("under-fed at 30 %%: delivered %.2f, estimate %.2f of the link, queue %.2f BDP\n",
              sim.DeliveredRate(10 * kSecond, 20 * kSecond) / config.rate,
              sim.bbr().GetBandwidthEstimate() / config.rate,
              sim.AverageQueue(10 * kSecond, 20 * kSecond) / Bdp(config));
  EXPECT_NEAR(sim.DeliveredRate(10 * kSecond, 20 * kSecond), config.source_rate, 0.05 * config.rate);
  EXPECT_LE(sim.AverageQueue(10 * kSecond, 20 * kSecond), 0.1 * Bdp(config));
  EXPECT_LE(sim.bbr().GetBandwidthEstimate(), 1.1 * config.rate);
  EXPECT_EQ(sim.packets_lost(), 0u);
  EXPECT_EQ(sim.invariant_violations(), 0);
}

// The same once the link has measured its rate, over a path that loses a
// little: rounds that carried only what the sender had say nothing of the
// path, loss or not, and the estimate stays where the link had it.
TEST(BbrLinkSimTest, UnderFedLossyLinkKeepsItsEstimate) {
  LinkSimulator::Config config = ConfigFor(kLinks[0]);
  config.loss = 0.02;
  config.seed = 3;
  LinkSimulator sim(config);
  sim.RunUntil(4 * kSecond);
  const double measured = sim.bbr().GetBandwidthEstimate();
  sim.SetSourceRate(0.3 * config.rate);
  sim.RunUntil(10 * kSecond);
  std::printf("under-fed at 30 %% with 2 %% loss: estimate %.2f of the link, measured %.2f\n",
              sim.bbr().GetBandwidthEstimate() / config.rate, measured / config.rate);
  EXPECT_GE(measured, 0.8 * config.rate);
  EXPECT_GE(sim.bbr().GetBandwidthEstimate(), 0.8 * config.rate);
  EXPECT_NEAR(sim.DeliveredRate(6 * kSecond, 10 * kSecond), 0.3 * 0.98 * config.rate, 0.05 * config.rate);
  EXPECT_EQ(sim.invariant_violations(), 0);
}

// Seconds from |from_us| until a whole second delivers 90% of |rate|.
double SecondsUntil90Percent(const LinkSimulator& sim, int64_t from_us, int64_t until_us,
                             double rate) {
  for (int64_t t = from_us; t + kSecond <= until_us; t += kSecond / 10)
    if (sim.DeliveredRate(t, t + kSecond) >= 0.9 * rate) return (t + kSecond - from_us) / 1e6;
  return -1;
}

// Seconds from |from_us| until the estimate first reaches |share| of
// |rate|, or -1.
double SecondsUntilEstimate(const LinkSimulator& sim, int64_t from_us, double share, double rate) {
  for (size_t b = from_us / sim.config().bin_us; b < sim.bins().size(); ++b)
    if (sim.bins()[b].estimate >= share * rate) return ((b + 1) * sim.config().bin_us - from_us) / 1e6;
  return -1;
}

// A link kept idle from its start (the bond's slow link while every flow
// stays on the quick one: a keepalive a round trip) that is then handed
// everything: its estimate, which sizes its window and its share of the
// bond, must follow what it delivers about as soon as a fresh link's does.
// Averaged with the rounds that carried nothing but keepalives, it read a
// tenth of what the link delivered and took ten round trips more.
TEST(BbrLinkSimTest, StartupAfterAnIdleStretchMeasuresWhatTheLinkDelivers) {
  const Link link = {"20 Mbit/s, 120 ms", 2500000, 60000, 0.4};
  const LinkSimulator::Config config = ConfigFor(link);
  LinkSimulator fresh(config);
  fresh.RunUntil(10 * kSecond);
  const double fresh_seconds = SecondsUntilEstimate(fresh, 0, 0.5, link.rate);

  LinkSimulator idled(config);
  idled.SetSourceRate(config.packet_bytes / (2.0 * link.one_way_delay_us / 1e6));
  idled.RunUntil(5 * kSecond);
  ASSERT_EQ(idled.bbr().GetMode(), BbrCongestionControl::BBR_STARTUP);
  idled.SetSourceRate(0);
  idled.RunUntil(15 * kSecond);
  const double idled_seconds = SecondsUntilEstimate(idled, 5 * kSecond, 0.5, link.rate);
  std::printf("%s: estimate at half the link %.2f s after a fresh start, %.2f s after an idle stretch\n", link.name,
              fresh_seconds, idled_seconds);
  ASSERT_GT(fresh_seconds, 0);
  ASSERT_GT(idled_seconds, 0);
  EXPECT_LE(idled_seconds, fresh_seconds + 0.1);
  EXPECT_GE(idled.DeliveredRate(7 * kSecond, 15 * kSecond), 0.95 * link.rate);
  EXPECT_NEAR(idled.bbr().GetBandwidthEstimate(), link.rate, 0.1 * link.rate);
  EXPECT_EQ(idled.invariant_violations(), 0);
}

// A TCP link whose start-up carries a small flow that writes a block every
// fifth of a second (iperf3 at a few Mbit/s, paced by its own timer), and
// is then handed everything. The far end acknowledges late, as a TCP
// receiver delays its acknowledgements of a sender's small segments, so the
// round trips read above the path while the link idles between blocks, and
// the socket's smoothed one, which nothing moves until the next block,
// holds the figure. Taken for the path's queue, that ended the start-up at
// the small flow's rate: in the lab at 1.9-2.0 of the 20 Mbit/s link in
// three runs of four, the upload that followed reading under the quick
// link alone for all of its 30 s; here at 0.12 and 0.16 of the links, which
// then carried 0.38 and 0.24 of their rates for eight seconds. A queue that
// stands through a round keeps at least the round's rate times the path's
// round trip in flight; a link whose flight fell below that had none.
TEST(BbrLinkSimTest, StartupUnderABurstySmallFlowEndsOnlyAtTheLinksRate) {
  for (const Link& link : kShortQueueLinks) {
    LinkSimulator::Config config = ConfigFor(link);
    config.socket_window_packets = 10;
    config.source_backlog_bytes = 200000;
    config.ack_batch_us = 30000;
    LinkSimulator sim(config);
    sim.SetSourceBursts(64000, kSecond / 5);
    sim.RunUntil(4 * kSecond);
    const bool still_starting = sim.bbr().GetMode() == BbrCongestionControl::BBR_STARTUP;
    sim.SetSourceRate(0);
    sim.RunUntil(14 * kSecond);
    std::printf("%s: %s after the small flow, then %.3f of the link from 6 s, the start-up ending at %.2f of it\n",
                link.name, still_starting ? "starting" : "settled",
                sim.DeliveredRate(6 * kSecond, 14 * kSecond) / link.rate, EstimateAtStartupEnd(sim));
    EXPECT_TRUE(still_starting) << link.name;
    EXPECT_GE(sim.DeliveredRate(6 * kSecond, 14 * kSecond), 0.9 * link.rate) << link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << link.name;
  }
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

// A link whose estimate settled below its rate (a start-up ended early by
// its bursts' loss, 12-14 of 19 Mbit/s) and which then finds the rest:
// once its probes read a fifth more, it measures the path anew. That new
// start-up knows the path is near and may spill no more than a first one
// over the same queue: it carries the flows' own packets by then, and each
// one lost there holds them at the far end. Begun with a first start-up's
// doubling window, it dropped 486 packets over the lab's 50 ms queue on a
// 120 ms path, where a first start-up drops 72.
TEST(BbrLinkSimTest, RateFoundAboveASettledEstimateSpillsNoMoreThanAFirstStartup) {
  const Link& link = kShortQueueLinks[1];
  const LinkSimulator::Config config = ConfigFor(link);
  LinkSimulator fresh(config);
  fresh.RunUntil(5 * kSecond);

  LinkSimulator sim(config);
  sim.SetBottleneckRate(0.7 * link.rate);
  sim.RunUntil(10 * kSecond);
  ASSERT_EQ(sim.bbr().GetMode(), BbrCongestionControl::BBR_PROBE_BW);
  ASSERT_LE(sim.bbr().GetBandwidthEstimate(), 0.8 * link.rate);
  sim.SetBottleneckRate(link.rate);
  sim.RunUntil(20 * kSecond);
  const uint64_t dropped = sim.Dropped(10 * kSecond, 20 * kSecond);
  const double up = SecondsUntil90Percent(sim, 10 * kSecond, 20 * kSecond, link.rate);
  std::printf("%s: a first start-up drops %llu; settled at 0.7 of the rate, %llu once it rose, 90%% of it "
              "delivered after %.1f s\n",
              link.name, static_cast<unsigned long long>(fresh.Dropped(0, 5 * kSecond)),
              static_cast<unsigned long long>(dropped), up);
  EXPECT_LE(dropped, fresh.Dropped(0, 5 * kSecond));
  ASSERT_GT(up, 0);
  EXPECT_LE(up, 4);
  EXPECT_GE(sim.DeliveredRate(15 * kSecond, 20 * kSecond), 0.95 * link.rate);
  EXPECT_EQ(sim.invariant_violations(), 0);
}

// A TCP link whose estimate settled at a tenth of its rate (its start-up
// ended on a small flow's blocks, or a radio link's rate rose tenfold) and
// which is then handed everything. Under 10 Mbit/s one sample a fifth over
// the estimate may be a burst, and its probes alone raised it an eighth a
// cycle: the 120 ms link carried about a quarter of its rate 10-20 s after
// the rise and 90% only after 25 s (not within 30 s with its far end
// acknowledging late). A probing cycle that delivered a fifth more sends
// it back to start-up.
TEST(BbrLinkSimTest, ALinkSettledAtATenthOfItsRateFindsTheRest) {
  struct Case {
    const Link& link;
    int64_t ack_batch_us;
  };
  const Case cases[] = {{kShortQueueLinks[0], 0}, {kShortQueueLinks[1], 0}, {kShortQueueLinks[1], 30000}};
  for (const Case& c : cases) {
    LinkSimulator::Config config = ConfigFor(c.link);
    config.socket_window_packets = 10;
    config.ack_batch_us = c.ack_batch_us;
    LinkSimulator sim(config);
    sim.SetBottleneckRate(0.1 * c.link.rate);
    sim.RunUntil(10 * kSecond);
    ASSERT_EQ(sim.bbr().GetMode(), BbrCongestionControl::BBR_PROBE_BW) << c.link.name;
    ASSERT_LE(sim.bbr().GetBandwidthEstimate(), 0.15 * c.link.rate) << c.link.name;
    sim.SetBottleneckRate(c.link.rate);
    sim.RunUntil(30 * kSecond);
    const double up = SecondsUntil90Percent(sim, 10 * kSecond, 30 * kSecond, c.link.rate);
    LinkSimulator fresh(config);
    fresh.RunUntil(10 * kSecond);
    std::printf(
        "%s, acknowledgements batched %lld ms: 90%% of the risen rate delivered after %.1f s, "
        "%.3f of it from 20 s, %llu dropped (a first start-up %llu)\n",
        c.link.name, static_cast<long long>(c.ack_batch_us / 1000), up,
        sim.DeliveredRate(20 * kSecond, 30 * kSecond) / c.link.rate,
        static_cast<unsigned long long>(sim.Dropped(10 * kSecond, 30 * kSecond)),
        static_cast<unsigned long long>(fresh.Dropped(0, 10 * kSecond)));
    EXPECT_GT(up, 0) << c.link.name;
    EXPECT_LE(up, 10) << c.link.name;
    // Begun again with a first start-up's doubling, it spilled the queue:
    // 928 packets against a first start-up's 402 over late
    // acknowledgements, 88 against none on the 40 ms link.
    EXPECT_LE(sim.Dropped(10 * kSecond, 30 * kSecond), fresh.Dropped(0, 10 * kSecond)) << c.link.name;
    EXPECT_GE(sim.DeliveredRate(20 * kSecond, 30 * kSecond), 0.95 * c.link.rate) << c.link.name;
    EXPECT_EQ(sim.invariant_violations(), 0) << c.link.name;
  }
}

// A link of a few milliseconds' round trip behind a deep buffer (50 ms at
// its rate), as a shaped access link, whose rate halves once the estimate
// has settled: the estimate must come down with it although the link stays
// calm (no loss, a round trip far below the latency tests' margins), or the
// old estimate holds a standing queue of many round trips for good.
TEST(BbrLinkSimTest, ShortRoundTripDeepBufferFollowsARateDrop) {
  LinkSimulator::Config config;
  config.rate = 5000000;
  config.one_way_delay_us = 1000;
  config.buffer_bytes = 250000;
  config.ack_batch_us = 2000;
  config.packet_bytes = 1400;
  LinkSimulator sim(config);
  sim.RunUntil(3 * kSecond);
  ASSERT_EQ(sim.bbr().GetMode(), BbrCongestionControl::BBR_PROBE_BW);
  const double low = config.rate / 2;
  sim.SetBottleneckRate(low);
  sim.RunUntil(10 * kSecond);
  std::printf("short round trip, rate halved: estimate %.2f of it, queue %.1f ms\n",
              sim.bbr().GetBandwidthEstimate() / low, sim.AverageQueue(5 * kSecond, 10 * kSecond) / low * 1000);
  EXPECT_LE(sim.bbr().GetBandwidthEstimate(), 1.15 * low);
  EXPECT_GE(sim.DeliveredRate(5 * kSecond, 10 * kSecond), 0.95 * low);
  // At most 10 ms of queue, against the 60 ms the old estimate kept.
  EXPECT_LE(sim.AverageQueue(5 * kSecond, 10 * kSecond), 0.01 * low);
  EXPECT_EQ(sim.invariant_violations(), 0);
}

// A busy link whose round trip grows for good: a longer route (a
// handover), or a rate so much lower that each packet takes far longer to
// cross. While loaded the minimum round trip is only refreshed, so it must
// still give way to the new one, or the window stays sized for the old path.
// The probe's draining phase never ended (the flight could not fall to the
// BDP at the old minimum) and the link carried three quarters of its rate
// for good; with the round trip five times longer the window starved the
// link and its estimate down to a few per cent of its rate. A TCP link,
// whose draining phase is cut short at two of its lengths, must give way as
// well: kept refreshed by the phases after it, the old minimum stood, and
// with the round trip five times longer the link carried a tenth of its rate.
TEST(BbrLinkSimTest, FollowsARoundTripThatGrewUnderLoad) {
  struct Case {
    const char* name;
    int64_t one_way_delay_us;
    double rate_share;
  } cases[] = {
      {"round trip doubled", 40000, 1},
      {"round trip five times longer", 100000, 1},
      {"rate down to 1%, 50 ms a packet", 20000, 0.01},
  };
  for (bool tcp : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tcp ? "TCP link" : "UDP link");
      LinkSimulator::Config config = ConfigFor(kLinks[0]);
      if (tcp) config.socket_window_packets = 10;
      LinkSimulator sim(config);
      sim.bbr().SetBurstyDelivery(tcp);
      sim.RunUntil(10 * kSecond);
      ASSERT_EQ(sim.bbr().GetMode(), BbrCongestionControl::BBR_PROBE_BW);
      const double rate = c.rate_share * config.rate;
      sim.SetOneWayDelay(c.one_way_delay_us);
      sim.SetBottleneckRate(rate);
      sim.RunUntil(100 * kSecond);
      const double rtt_ms = (2 * c.one_way_delay_us + config.packet_bytes / rate * 1e6) / 1000;
      const double delivered = sim.DeliveredRate(95 * kSecond, 100 * kSecond);
      std::printf("%s link, %s: min RTT %d ms of %.0f, delivers %.2f of the link\n", tcp ? "TCP" : "UDP", c.name,
                  sim.bbr().GetMinRtt(), rtt_ms, delivered / rate);
      EXPECT_GE(sim.bbr().GetMinRtt(), 0.9 * rtt_ms) << c.name;
      EXPECT_GE(delivered, 0.9 * rate) << c.name;
      EXPECT_EQ(sim.invariant_violations(), 0) << c.name;
    }
  }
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

// Two links of 40 and 20 Mbit/s behind one sender, with shallow buffers and
// different round trips: together they carry nearly their sum.
const Link kBond[] = {
    {"40 Mbit/s, 40 ms, 0.5 BDP", 5000000, 20000, 0.5},
    {"20 Mbit/s, 120 ms, 0.5 BDP", 2500000, 60000, 0.5},
};

std::vector<LinkSimulator::Config> BondConfigs() {
  std::vector<LinkSimulator::Config> configs;
  for (const Link& link : kBond) {
    configs.push_back(ConfigFor(link));
    configs.back().seed = configs.size();
    configs.back().bin_us = 10000;
  }
  return configs;
}

TEST(BondedLinkSimTest, TwoLinksCarryTheirSum) {
  BondedLinks bond(BondConfigs());
  bond.RunUntil(20 * kSecond);
  const double sum = kBond[0].rate + kBond[1].rate;
  auto lost = [&bond](size_t i) {
    return bond.link(i).Dropped(10 * kSecond, 20 * kSecond) / bond.link(i).SentPackets(10 * kSecond, 20 * kSecond);
  };
  std::printf("bond: %.3f of the links' sum; link 1 %.3f, link 2 %.3f of its rate; lost %.2f %%, %.2f %%\n",
              bond.DeliveredRate(10 * kSecond, 20 * kSecond) / sum,
              bond.link(0).DeliveredRate(10 * kSecond, 20 * kSecond) / kBond[0].rate,
              bond.link(1).DeliveredRate(10 * kSecond, 20 * kSecond) / kBond[1].rate, 100 * lost(0), 100 * lost(1));
  EXPECT_GE(bond.DeliveredRate(10 * kSecond, 20 * kSecond), 0.93 * sum);
  for (size_t i = 0; i < bond.size(); ++i) {
    EXPECT_GE(bond.link(i).DeliveredRate(10 * kSecond, 20 * kSecond), 0.9 * kBond[i].rate) << i;
    EXPECT_LE(bond.link(i).bbr().GetBandwidthEstimate(), 1.1 * kBond[i].rate) << i;
    EXPECT_LE(lost(i), 0.02) << i;
    EXPECT_EQ(bond.link(i).invariant_violations(), 0) << i;
  }
}

// A sender with less data than the links carry: it all arrives, and no link
// builds a queue.
TEST(BondedLinkSimTest, UnderFedBondQueuesNothing) {
  const double sum = kBond[0].rate + kBond[1].rate;
  BondedLinks bond(BondConfigs(), 0.5 * sum);
  bond.RunUntil(20 * kSecond);
  EXPECT_NEAR(bond.DeliveredRate(10 * kSecond, 20 * kSecond), 0.5 * sum, 0.03 * sum);
  for (size_t i = 0; i < bond.size(); ++i) {
    const double bdp = Bdp(bond.link(i).config());
    std::printf("under-fed bond, link %zu: queue %.2f BDP\n", i + 1,
                bond.link(i).AverageQueue(10 * kSecond, 20 * kSecond) / bdp);
    EXPECT_LE(bond.link(i).AverageQueue(10 * kSecond, 20 * kSecond), 0.25 * bdp) << i;
    EXPECT_EQ(bond.link(i).Dropped(10 * kSecond, 20 * kSecond), 0u) << i;
  }
}

// Two TCP links that carried a trickle for seconds (a download's
// acknowledgements while the flow ran the other way) and are then handed
// everything: each link's start-up must measure its link as a fresh one's
// does. Their sockets' windows fell back while they carried little and
// open again by slow start, a few packets a round trip at first, holding
// the rest; taken for the path's queue, that hold ended the quick link's
// start-up at the socket's rate of the moment, and the link grew from there
// by probing alone, for seconds of an upload that followed a download.
TEST(BondedLinkSimTest, StartupsAfterATrickleMeasureTheLinks) {
  std::vector<LinkSimulator::Config> configs = BondConfigs();
  for (auto& config : configs) config.socket_window_packets = 10;
  BondedLinks fresh(configs);
  fresh.RunUntil(10 * kSecond);
  BondedLinks trickled(configs, 0.03 * (kBond[0].rate + kBond[1].rate));
  trickled.RunUntil(5 * kSecond);
  for (size_t i = 0; i < trickled.size(); ++i) trickled.link(i).SetSocketWindow(4);
  trickled.SetSourceRate(0);
  trickled.RunUntil(15 * kSecond);
  for (size_t i = 0; i < trickled.size(); ++i) {
    const double fresh_seconds = SecondsUntilEstimate(fresh.link(i), 0, 0.8, kBond[i].rate);
    const double trickled_seconds = SecondsUntilEstimate(trickled.link(i), 5 * kSecond, 0.8, kBond[i].rate);
    std::printf("%s: estimate at 0.8 of the link %.2f s after a fresh start, %.2f s after a trickle\n", kBond[i].name,
                fresh_seconds, trickled_seconds);
    ASSERT_GT(fresh_seconds, 0) << i;
    ASSERT_GT(trickled_seconds, 0) << i;
    EXPECT_LE(trickled_seconds, fresh_seconds + 0.5) << i;
    EXPECT_EQ(trickled.link(i).invariant_violations(), 0) << i;
  }
  EXPECT_GE(trickled.DeliveredRate(10 * kSecond, 15 * kSecond), 0.93 * (kBond[0].rate + kBond[1].rate));
}

// A silent cut of either link: the other carries the traffic within one
// window of the dead one, without a gap.
TEST(BondedLinkSimTest, ACutLinkDropsOutWithinAWindow) {
  for (size_t cut : {size_t{0}, size_t{1}}) {
    BondedLinks bond(BondConfigs());
    bond.RunUntil(10 * kSecond);
    bond.link(cut).Cut();
    bond.RunUntil(20 * kSecond);
    const size_t other = 1 - cut;
    const double slowest = bond.SlowestDelivery(10 * kSecond, 12 * kSecond, 300000);
    std::printf("link %zu cut: slowest 300 ms after the cut %.2f of the other link; then %.3f of it\n", cut + 1,
                slowest / kBond[other].rate, bond.DeliveredRate(15 * kSecond, 20 * kSecond) / kBond[other].rate);
    EXPECT_GE(slowest, 0.5 * kBond[other].rate) << cut;
    EXPECT_GE(bond.DeliveredRate(15 * kSecond, 20 * kSecond), 0.9 * kBond[other].rate) << cut;
  }
}


// A flow inside the tunnel over links of 20 and 60 ms one way: the far end
// holds each packet until those sent before it arrived, so the flow's round
// trip is that of the slowest link it was given a packet on, plus the way
// back of its acknowledgements. Its window is a delivery-rate TCP's: twice
// what it saw delivered times its smallest round trip, the fast link's
// from its handshake. With the acknowledgements on the quickest link the
// delayed link adds to what the fast one carries alone; on the slow link
// (120 ms against a minimum of 40) the window shrinks round after round
// and the flow ends at an eighth of the fast link. With the slow link's
// start-up sending each round's window at once it spilled its queue, ended
// low and the flow carried 1.21 of the fast link. While the fast link's
// start-up ran on for three flat spans over its standing queue, it ended
// at the link's rate and the flow carried 1.42; ended on that queue it
// reads 3 % under it, and this flow's window (which follows what it saw
// delivered) and the link's estimate (which follows what it is fed) settle
// 10 % under the link: it carries 1.33.
TEST(BondedLinkSimTest, RateBasedFlowOverDelayedLinksBeatsTheFasterLink) {
  const double sum = kBond[0].rate + kBond[1].rate;
  BondedLinks bond(BondConfigs());
  bond.SetRateBasedFlowWindow(2.0, kBond[0].one_way_delay_us, 2 * kBond[0].one_way_delay_us);
  bond.RunUntil(20 * kSecond);
  const double rate = bond.DeliveredRate(10 * kSecond, 20 * kSecond);
  std::printf("rate-based flow: %.3f of the faster link, %.3f of the sum; link 2 %.3f of its rate\n",
              rate / kBond[0].rate, rate / sum, bond.link(1).DeliveredRate(10 * kSecond, 20 * kSecond) / kBond[1].rate);
  EXPECT_GE(rate, 1.3 * kBond[0].rate);
}

// The same flow from its first packet, over the lab's delayed links (50 ms
// of queue at each link's rate), fed by the channel's own choosers: the
// Speed chooser and the Streaming one, a user's default. Both links start
// up unsettled; ranked as the best link, the slow one's start-up took half
// the packets or more, its queue held back every packet behind it, and
// the flow needed seconds to pass the fast link alone.
TEST(BondedLinkSimTest, ChoosersLetAFlowOverDelayedLinksPassTheFasterLinkWithinTwoSeconds) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ConnectionChooser>()> make;
  };
  const Case kCases[] = {
      {"Speed", [] { return std::make_unique<SpeedConnectionChooser>(); }},
      {"Streaming, seed 1", [] { return std::make_unique<StreamingConnectionChooser>(1); }},
      {"Streaming, seed 2", [] { return std::make_unique<StreamingConnectionChooser>(2); }},
  };
  for (const Case& c : kCases) {
    std::vector<LinkSimulator::Config> configs = BondConfigs();
    for (LinkSimulator::Config& config : configs) config.buffer_bytes = static_cast<uint32_t>(config.rate * 0.05);
    BondedLinks bond(configs);
    bond.UseChooser(c.make());
    bond.SetRateBasedFlowWindow(2.0, kBond[0].one_way_delay_us, 2 * kBond[0].one_way_delay_us);
    bond.RunUntil(10 * kSecond);
    const double second = bond.DeliveredRate(kSecond, 2 * kSecond);
    const double later = bond.DeliveredRate(5 * kSecond, 10 * kSecond);
    std::printf("%s: second 2 %.2f of the faster link; seconds 5-10 %.2f of the links' sum\n", c.name,
                second / kBond[0].rate, later / (kBond[0].rate + kBond[1].rate));
    EXPECT_GE(second, kBond[0].rate) << c.name;
    EXPECT_GE(later, 0.85 * (kBond[0].rate + kBond[1].rate)) << c.name;
  }
}

// A flow whose window does not grow with its round trip (a loss-based TCP
// whose start-up ended early: 100 KB between its send and its delivery in
// order) over the lab's delayed links, through the channel's default
// chooser. Given a share of every link by the links' rates alone, each of
// its packets waits for the slow link's: it carried a third of the fast
// link alone. Kept on the quick link until spreading carries it faster,
// and each packet on the link that delivers it earliest, it carries what
// the fast link does alone; a delivery-rate flow still gains from both.
// Placed, the slow link starts up on copies and finds its rate within two
// seconds whatever the flow gives it: fed the flow's own packets, it left
// its start-up at 2.4 s under the delivery-rate flow and never under the
// small one (3 % of its rate).
TEST(BondedLinkSimTest, FlowPlacementKeepsAFlowOnTheLinksThatServeIt) {
  struct Case {
    const char* name;
    bool rate_based;
    bool placement;
    double least_of_fast;
  };
  const Case kCases[] = {
      {"small window, by rates alone", false, false, 0},
      {"small window, placed", false, true, 0.95},
      {"delivery-rate window, placed", true, true, 1.3},
  };
  for (const Case& c : kCases) {
    std::vector<LinkSimulator::Config> configs = BondConfigs();
    for (LinkSimulator::Config& config : configs) config.buffer_bytes = static_cast<uint32_t>(config.rate * 0.05);
    BondedLinks bond(configs);
    bond.UseChooser(std::make_unique<StreamingConnectionChooser>(1));
    if (c.placement) bond.UseFlowPlacement();
    if (c.rate_based) {
      bond.SetRateBasedFlowWindow(2.0, kBond[0].one_way_delay_us, 2 * kBond[0].one_way_delay_us);
    } else {
      bond.SetFlowWindow(100 * 1000);
    }
    bond.RunUntil(20 * kSecond);
    const double rate = bond.DeliveredRate(2 * kSecond, 20 * kSecond);
    std::printf("%s: %.2f of the fast link over seconds 2-20\n", c.name, rate / kBond[0].rate);
    const int64_t settled_us = bond.link(1).FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW);
    const double slow_estimate = bond.link(1).bbr().GetBandwidthEstimate() / kBond[1].rate;
    std::printf("  the slow link in its probing from %.2f s, estimate %.2f of its rate\n", settled_us / 1e6, slow_estimate);
    if (c.least_of_fast > 0) {
      EXPECT_GE(rate, c.least_of_fast * kBond[0].rate) << c.name;
      EXPECT_GE(settled_us, 0) << c.name;
      EXPECT_LE(settled_us, 2 * kSecond) << c.name;
      EXPECT_GE(slow_estimate, 0.9) << c.name;
    } else {
      EXPECT_LT(rate, 0.5 * kBond[0].rate) << c.name;
    }
  }
}

// The slow link the faster one: 5 Mbit/s at 20 ms one way beside 40 Mbit/s
// at 60 ms, a DSL line beside a satellite link. Copies of what the quick
// link carries could show the slow one no more than 5 Mbit/s, so what the
// quick link has no room for goes to the slow one in its start-up, which
// finds its rate on that and carries most of the flow.
TEST(BondedLinkSimTest, ASlowLinkFasterThanTheQuickOneFindsItsRate) {
  const Link kLinks[] = {
      {"5 Mbit/s, 40 ms", 625000, 20000, 0.5},
      {"40 Mbit/s, 120 ms", 5000000, 60000, 0.5},
  };
  std::vector<LinkSimulator::Config> configs;
  for (const Link& link : kLinks) {
    configs.push_back(ConfigFor(link));
    configs.back().seed = configs.size();
    configs.back().bin_us = 10000;
    configs.back().buffer_bytes = static_cast<uint32_t>(configs.back().rate * 0.05);
  }
  BondedLinks bond(configs);
  bond.UseChooser(std::make_unique<StreamingConnectionChooser>(1));
  bond.UseFlowPlacement();
  bond.SetRateBasedFlowWindow(2.0, kLinks[0].one_way_delay_us, 2 * kLinks[0].one_way_delay_us);
  bond.RunUntil(20 * kSecond);
  const double rate = bond.DeliveredRate(5 * kSecond, 20 * kSecond);
  const double estimate = bond.link(1).bbr().GetBandwidthEstimate() / kLinks[1].rate;
  std::printf("%.2f of the slow link's rate over seconds 5-20; its estimate %.2f of it\n", rate / kLinks[1].rate,
              estimate);
  EXPECT_GE(rate, 0.8 * kLinks[1].rate);
}

// The lab's links: 40 and 20 Mbit/s through tbf (a 32 KiB bucket, 50 ms of
// queue) on a path of about a millisecond. A bucket that refilled while a
// link was quiet lets a burst through at once, which a short delivery span
// reads as a faster link.
std::vector<LinkSimulator::Config> ShapedBondConfigs() {
  std::vector<LinkSimulator::Config> configs;
  for (double rate : {5000000.0, 2500000.0}) {
    LinkSimulator::Config config;
    config.rate = rate;
    config.one_way_delay_us = 500;
    config.burst_bytes = 32 * 1024;
    config.buffer_bytes = static_cast<uint32_t>(rate * 0.05) + config.burst_bytes;
    config.packet_bytes = 1400;
    config.seed = configs.size() + 1;
    configs.push_back(config);
  }
  return configs;
}

// Over the shaped links, a sender that always has data and one flow with a
// window of its own (a TCP flow inside the tunnel, sized for a millisecond
// path, which any queue a link keeps slows down): once started, each link's
// estimate stays near its rate, no queue stands and nothing is dropped.
TEST(BondedLinkSimTest, ShapedLinksKeepTheirEstimatesAndNoQueue) {
  struct Case {
    const char* name;
    uint32_t flow_window;
    double share_of_sum;
  };
  const Case kCases[] = {{"sender with data", 0, 0.95}, {"windowed flow", 96 * 1024, 0.93}};
  constexpr int64_t kSettled = kSecond + kSecond / 2;
  for (const Case& c : kCases) {
    BondedLinks bond(ShapedBondConfigs());
    bond.SetFlowWindow(c.flow_window);
    bond.RunUntil(10 * kSecond);
    const double sum = bond.link(0).config().rate + bond.link(1).config().rate;
    std::printf("%s: %.3f of the links' sum from %.1f s\n", c.name,
                bond.DeliveredRate(kSettled, 10 * kSecond) / sum, kSettled / 1e6);
    EXPECT_GE(bond.DeliveredRate(kSettled, 10 * kSecond), c.share_of_sum * sum) << c.name;
    for (size_t i = 0; i < bond.size(); ++i) {
      LinkSimulator& link = bond.link(i);
      const double rate = link.config().rate;
      double highest = 0;
      for (size_t b = kSettled / link.config().bin_us; b < link.bins().size(); ++b)
        highest = std::max(highest, link.bins()[b].estimate);
      const double standing_ms = link.StandingQueue(kSettled, 10 * kSecond, 200000) / rate * 1000;
      const uint64_t dropped = link.Dropped(kSettled, 10 * kSecond);
      std::printf("  link %zu: %.3f of its rate, highest estimate %.2f of it, standing queue %.1f ms, %llu dropped\n",
                  i + 1, link.DeliveredRate(kSettled, 10 * kSecond) / rate, highest / rate, standing_ms,
                  static_cast<unsigned long long>(dropped));
      EXPECT_GE(link.DeliveredRate(kSettled, 10 * kSecond), 0.9 * rate) << c.name << ", link " << i + 1;
      EXPECT_LE(highest, 1.25 * rate) << c.name << ", link " << i + 1;
      EXPECT_LE(standing_ms, 10) << c.name << ", link " << i + 1;
      EXPECT_EQ(dropped, 0u) << c.name << ", link " << i + 1;
    }
  }
}

// One flow with a delivery-rate window over the shaped links. A probe
// through a refilled bucket reads a quarter above the slow link and sends
// it back to start-up; the start-up kept that reading as its estimate,
// could not grow a quarter above it and settled there, so the link was fed
// a quarter more than it carries, its queue held the flow's window down,
// and the bond stayed at 0.83 of the links' sum.
TEST(BondedLinkSimTest, RateBasedFlowOverShapedLinksCarriesNearlyTheirSum) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ConnectionChooser>()> make;
  };
  const Case kCases[] = {
      {"credits by estimate", nullptr},
      {"Speed", [] { return std::make_unique<SpeedConnectionChooser>(); }},
  };
  for (const Case& c : kCases) {
    BondedLinks bond(ShapedBondConfigs());
    if (c.make) bond.UseChooser(c.make());
    // Acknowledgements come back over the fast link; the handshake's round
    // trip is the path's.
    bond.SetRateBasedFlowWindow(2.0, 500, 1000);
    bond.RunUntil(10 * kSecond);
    const double sum = bond.link(0).config().rate + bond.link(1).config().rate;
    const double share = bond.DeliveredRate(2 * kSecond, 10 * kSecond) / sum;
    const double slow_estimate = bond.link(1).bbr().GetBandwidthEstimate() / bond.link(1).config().rate;
    std::printf("%s: %.3f of the links' sum over seconds 2-10; the slow link's estimate %.2f of its rate\n", c.name,
                share, slow_estimate);
    EXPECT_GE(share, 0.9) << c.name;
    EXPECT_LE(slow_estimate, 1.15) << c.name;
  }
}

// The lab's delayed links (50 ms of queue at each link's rate) under a
// sender that always has data, placed as the channel places it: the slow
// link starts up on copies and what the quick one cannot take. At the full
// start-up pace its flight ran past what its path and queue hold, and it
// dropped two thirds of a queue's worth (0.16 at the gentler pace of a
// slow datagram link); over UDP links what such a start-up loses is asked
// for late and given up by the far end.
TEST(BondedLinkSimTest, ASlowLinksStartUpBesideAQuickOneSpillsLittleOfItsQueue) {
  std::vector<LinkSimulator::Config> configs = BondConfigs();
  for (LinkSimulator::Config& config : configs) config.buffer_bytes = static_cast<uint32_t>(config.rate * 0.05);
  BondedLinks bond(configs);
  bond.UseChooser(std::make_unique<StreamingConnectionChooser>(1));
  bond.UseFlowPlacement();
  bond.RunUntil(5 * kSecond);
  LinkSimulator& slow = bond.link(1);
  const double spilled = static_cast<double>(slow.Dropped(0, 5 * kSecond)) * slow.config().packet_bytes;
  const double sum = kBond[0].rate + kBond[1].rate;
  std::printf(
      "the slow link dropped %.2f of its queue; the bond carried %.3f of the links' sum over 3 s, the slow link in "
      "its probing from %.2f s\n",
      spilled / slow.config().buffer_bytes, bond.DeliveredRate(0, 3 * kSecond) / sum,
      slow.FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW) / 1e6);
  EXPECT_LE(spilled, 0.25 * slow.config().buffer_bytes);
  EXPECT_GE(bond.DeliveredRate(0, 3 * kSecond), 0.9 * sum);
  EXPECT_GE(slow.FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW), 0);
  EXPECT_LE(slow.FirstTimeInMode(BbrCongestionControl::BBR_PROBE_BW), 2 * kSecond);
}

}  // namespace
}  // namespace linksim
}  // namespace kelvaron
