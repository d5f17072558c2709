#include "webrtc/channel/flowplacement.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "webrtc/connection/fake_connectionwrapper.h"

namespace kelvaron {
namespace {

constexpr double kCapacity = 1000000;  // bytes a second
constexpr int64_t kPeriod = FlowPlacement::kPeriodMs;

// The ids of |list|'s links, in its order.
std::vector<uint8_t> Ids(const ConnectionList& list) {
  std::vector<uint8_t> ids;
  for (const CricketConnectionWrapper* l : list) ids.push_back(l->GetId());
  return ids;
}

// Sends |rate| bytes a second of |flow| for |ms| in 10 ms steps; whether
// the last call kept it on the quick links.
bool SendFor(FlowPlacement& placement, uint16_t flow, double rate, int64_t* now_ms, int64_t ms,
             bool capacity_settled = true) {
  FlowLinks links = FlowLinks::kEvery;
  const auto bytes = static_cast<uint32_t>(rate / 100);
  for (int64_t end = *now_ms + ms; *now_ms < end; *now_ms += 10) {
    links = placement.LinksFor(flow, kCapacity, *now_ms, capacity_settled);
    placement.OnSent(flow, bytes);
  }
  EXPECT_NE(links, FlowLinks::kSlow) << "one flow alone is never moved off the quick links";
  return links == FlowLinks::kQuick;
}

TEST(FlowPlacementTest, QuickLinksAreThoseNearTheShortestRoundTrip) {
  struct Case {
    const char* name;
    std::vector<uint16_t> min_rtts;
    std::vector<bool> quick;
    std::vector<uint16_t> check_rtts = {};  // the connectivity checks'
  };
  const Case kCases[] = {
      {"delayed links", {40, 120}, {true, false}},
      {"alike links", {2, 1}, {true, true}},
      {"three links", {20, 60, 100}, {true, false, false}},
      {"a link without a round trip yet", {0, 120, 40}, {true, false, true}},
      // Until its data is acknowledged a new link is quick, whatever its
      // checks found, unless they found it far: links that come up together
      // under a running flow would otherwise carry copies only.
      {"a new link whose checks found a slow path", {0, 40}, {true, true}, {200, 40}},
      {"a new link whose checks found a far path", {0, 40}, {false, true}, {600, 40}},
  };
  for (const Case& c : kCases) {
    std::vector<std::unique_ptr<FakeConnectionWrapper>> links;
    ConnectionList list;
    double capacity = 0;
    for (size_t i = 0; i < c.min_rtts.size(); ++i) {
      links.push_back(std::make_unique<FakeConnectionWrapper>(i + 1));
      links.back()->min_latency = c.min_rtts[i];
      if (i < c.check_rtts.size()) links.back()->check_rtt = c.check_rtts[i];
      links.back()->estimate = 10.0 * (i + 1);
      if (c.quick[i]) capacity += links.back()->estimate * 125000;
      list.push_back(links.back().get());
    }
    const ConnectionList quick = QuickLinks(list);
    ConnectionList expected;
    for (size_t i = 0; i < list.size(); ++i)
      if (c.quick[i]) expected.push_back(list[i]);
    EXPECT_EQ(quick, expected) << c.name;
    EXPECT_EQ(MarkSlowLinks(list), quick.size() != list.size()) << c.name;
    for (size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(links[i]->slow_link, !c.quick[i]) << c.name << ", link " << i + 1;
    EXPECT_DOUBLE_EQ(QuickLinksCapacity(list), capacity) << c.name;
  }
}

// The quick links' capacity is known once each is out of its start-up, and
// settled once each estimate is past the start-up's last rounds: a fast link
// just out of one read 52 Mbit/s on a 40 Mbit/s path. A slow link's state
// counts for neither.
TEST(FlowPlacementTest, QuickLinksCapacityAndWhetherItSettled) {
  struct Case {
    const char* name;
    bool fast_settled, fast_just_out, slow_settled, slow_just_out;
    double capacity;
    bool settled;
  };
  const Case kCases[] = {
      {"both settled", true, false, true, false, 40 * 125000.0, true},
      {"the fast link in its start-up", false, false, true, false, 0, false},
      {"the fast link just out of its start-up", true, true, true, false, 40 * 125000.0, false},
      {"the slow link just out of its start-up", true, false, true, true, 40 * 125000.0, true},
      {"the slow link in its start-up", true, false, false, false, 40 * 125000.0, true},
  };
  const auto link = [](int id, uint16_t rtt, double mbps, bool settled, bool just_out) {
    auto made = std::make_unique<FakeConnectionWrapper>(id);
    made->min_latency = rtt;
    made->estimate = mbps;
    made->settled = settled;
    made->just_out_of_startup = just_out;
    return made;
  };
  for (const Case& c : kCases) {
    const auto fast = link(1, 40, 40, c.fast_settled, c.fast_just_out);
    const auto slow = link(2, 120, 20, c.slow_settled, c.slow_just_out);
    bool settled = false;
    EXPECT_DOUBLE_EQ(QuickLinksCapacity({fast.get(), slow.get()}, &settled), c.capacity) << c.name;
    EXPECT_EQ(settled, c.settled) << c.name;
  }
}

// A quick link whose start-up stalled (fed only what it delivers) is ended
// while a slow link has settled, where what a flow probes beyond it could
// go; beside a slow link starting up too, or not yet stalled, it runs on.
TEST(FlowPlacementTest, AQuickLinksStalledStartupEndsBesideASettledSlowLink) {
  struct Case {
    const char* name;
    bool fast_stalled, slow_settled;
    int ended;
  };
  const Case kCases[] = {
      {"stalled beside a settled slow link", true, true, 1},
      {"stalled beside a slow link starting up", true, false, 0},
      {"not stalled", false, true, 0},
  };
  for (const Case& c : kCases) {
    FakeConnectionWrapper fast(1), slow(2);
    fast.min_latency = 40;
    fast.settled = false;
    fast.startup_stalled = c.fast_stalled;
    slow.min_latency = 120;
    slow.settled = c.slow_settled;
    EXPECT_EQ(EndStalledQuickStartups({&fast, &slow}), c.ended) << c.name;
    EXPECT_EQ(fast.HasBandwidthEstimate(), c.ended == 1) << c.name;
  }
  // A stalled slow link is left alone: only copies and overflow feed it.
  FakeConnectionWrapper fast(1), slow(2);
  fast.min_latency = 40;
  slow.min_latency = 120;
  slow.settled = false;
  slow.startup_stalled = true;
  EXPECT_EQ(EndStalledQuickStartups({&fast, &slow}), 0);
}

// A link that cannot send now goes, but a quick one still in its start-up
// that only its pace holds back stays: the packet waits for its credit
// instead of crossing 40 ms later on the slow link. With several flows
// sending, beside a slow link that is starting up too, it stays whatever
// holds it. Once it has found its rate, what outruns its pace is the slow
// link's share.
TEST(FlowPlacementTest, UnableLinksGoButAQuickOneStartingUpIsWaitedFor) {
  struct Case {
    const char* name;
    bool fast_able;
    bool fast_held_by_pace;
    bool fast_settled;
    bool slow_able;
    bool slow_held_by_pace;
    std::vector<uint8_t> expected;
    bool several_flows = false;
    bool slow_settled = false;
  };
  const Case kCases[] = {
      {"both able", true, false, true, true, false, {1, 2}},
      {"fast link starting, at its window", false, false, false, true, false, {2}},
      {"fast link starting, at its window, several flows", false, false, false, true, false, {1, 2}, true},
      {"fast link starting, at its window, several flows, slow link settled", false, false, false, true, false, {2},
       true, true},
      {"fast link starting, held by its pace", false, true, false, true, false, {1, 2}},
      {"fast link settled, held by its pace", false, true, true, true, false, {2}},
      {"fast link settled, at its window, several flows", false, false, true, true, false, {2}, true},
      {"slow link starting, held by its pace", true, false, true, false, true, {1}},
      {"neither able", false, false, false, false, false, {}},
      {"neither able, several flows", false, false, false, false, false, {1}, true},
  };
  for (const Case& c : kCases) {
    FakeConnectionWrapper fast(1), slow(2);
    fast.min_latency = 40;
    fast.able_to_send = c.fast_able;
    fast.held_by_pace = c.fast_held_by_pace;
    fast.settled = c.fast_settled;
    slow.min_latency = 120;
    slow.able_to_send = c.slow_able;
    slow.held_by_pace = c.slow_held_by_pace;
    slow.settled = c.slow_settled;
    ConnectionList list = {&fast, &slow};
    LeaveOutUnableLinks(list, 1000, c.several_flows);
    EXPECT_EQ(Ids(list), c.expected) << c.name;
  }
}

// A settled quick link of 40 ms at its window (40 Mbit/s, 200 KB queued
// beyond its path) beside a slow link still in its start-up: the packet goes
// on the slow one, unless that one is far (600 ms, by its own round trip or
// its checks'), where it would arrive about 240 ms later than on the quick
// link once that frees.
TEST(FlowPlacementTest, AQuickLinkAtItsWindowIsWaitedForRatherThanAFarLinkStartingUp) {
  struct Case {
    const char* name;
    uint16_t slow_rtt;
    uint16_t slow_check_rtt;
    bool slow_settled;
    std::vector<uint8_t> expected;
  };
  const Case kCases[] = {
      {"near link starting", 120, 0, false, {2}},
      {"far link starting", 600, 0, false, {1}},
      {"far link starting, known by its checks", 0, 600, false, {1}},
      {"far link settled", 600, 0, true, {2}},
  };
  for (const Case& c : kCases) {
    FakeConnectionWrapper fast(1), slow(2);
    fast.min_latency = 40;
    fast.estimate = 40;
    fast.able_to_send = false;
    fast.can_send = false;
    fast.bytes_in_flight = 400000;
    slow.min_latency = c.slow_rtt;
    slow.check_rtt = c.slow_check_rtt;
    slow.estimate = 20;
    slow.settled = c.slow_settled;
    ConnectionList list = {&fast, &slow};
    LeaveOutUnableLinks(list, 1000);
    KeepEarliestArrivals(list, 1000);
    EXPECT_EQ(Ids(list), c.expected) << c.name;
  }
}

// Beside a quick link of 40 ms, copies stay off a link only when it is
// far (600 ms, by its own round trip or its checks') and its sockets hold
// what they are given.
TEST(FlowPlacementTest, CopiesStayOffAFarLinkWhoseSocketsHoldThem) {
  struct Case {
    const char* name;
    uint16_t rtt;
    uint16_t check_rtt;
    bool held;
    bool kept_off;
  };
  const Case kCases[] = {
      {"near link held", 120, 0, true, false},
      {"far link held", 600, 0, true, true},
      {"far link free", 600, 0, false, false},
      {"far link by its checks, held", 0, 600, true, true},
  };
  for (const Case& c : kCases) {
    FakeConnectionWrapper quick(1), other(2);
    quick.min_latency = 40;
    quick.held_by_sockets = true;
    other.min_latency = c.rtt;
    other.check_rtt = c.check_rtt;
    other.held_by_sockets = c.held;
    const ConnectionList list = {&quick, &other};
    EXPECT_EQ(KeepsCopiesOff(&other, list), c.kept_off) << c.name;
    EXPECT_FALSE(KeepsCopiesOff(&quick, list)) << c.name;
  }
}

// Links of 40 and 120 ms round trip at 40 and 20 Mbit/s (5000 and 2500
// bytes a ms): the slow one delivers 40 ms later, so it takes a packet only
// when the fast one cannot send it, or holds a queue of that much.
TEST(FlowPlacementTest, PacketsGoOnTheLinksThatDeliverThemEarliest) {
  struct Case {
    const char* name;
    bool fast_can_send;
    uint32_t fast_in_flight;
    uint16_t slow_rtt;
    std::vector<uint8_t> expected;
    bool slow_settled = true;
    bool slow_can_send = true;
    bool fast_held_by_pace = false;
    bool fast_settled = true;
    bool several_flows = false;
    uint16_t slow_check_rtt = 0;  // what its checks read, for a link not measured
  };
  const Case kCases[] = {
      {"fast link free", true, 100000, 120, {1}},
      {"fast link full", false, 400000, 120, {2}},
      {"fast link queue of 30 ms", true, 200000 + 150000, 120, {1}},
      {"fast link queue of 38 ms", true, 200000 + 190000, 120, {1, 2}},
      {"slow link not measured", true, 100000, 0, {1, 2}},
      // In its start-up the slow link carries copies, and what the fast one
      // has no room for.
      {"slow link still in its start-up", true, 100000, 120, {1}, false},
      {"slow link still in its start-up, fast link full", false, 400000, 120, {2}, false},
      // Both starting, several flows wait for the quick link's window, one
      // takes the slow link.
      {"both links still in their start-ups, fast link full", false, 400000, 120, {2}, false, true, false, false},
      {"both links still in their start-ups, fast link full, several flows", false, 400000, 120, {1}, false, true,
       false, false, true},
      {"alike links, the other one still in its start-up", true, 100000, 40, {1, 2}, false},
      // Settled, it waits for no quick link's start-up either.
      {"fast link still in its start-up", true, 100000, 120, {1}, true, true, false, false},
      // Both kept, for the chooser and the send path to wait on.
      {"neither link can send now", false, 400000, 120, {1, 2}, true, false},
      // Its pace frees it within a millisecond: the packet waits for it
      // rather than arrive 40 ms later on the slow link; with a queue of
      // 40 ms it waits for either.
      {"fast link held by its pace", false, 100000, 120, {1}, true, true, true},
      {"fast link held by its pace, queue of 40 ms", false, 200000 + 200000, 120, {1, 2}, true, true, true},
      // Alike delays: only a queue standing longer on one sets them apart.
      {"alike links, no queue", true, 100000, 40, {1, 2}},
      {"alike links, fast link queue of 10 ms", true, 200000 + 50000, 40, {2}},
      // A link that has carried nothing yet goes by its checks' round trip:
      // beside a quick link starting up it takes a new flow's first packets
      // only when its checks read it as quick, or while the quick one
      // cannot take them.
      {"fresh slow link", true, 100000, 0, {1}, false, true, false, false, false, 120},
      {"fresh slow link, fast link full", false, 100000, 0, {2}, false, true, false, false, false, 120},
      {"fresh link whose checks read it as quick", true, 100000, 0, {1, 2}, false, true, false, false, false, 44},
  };
  for (const Case& c : kCases) {
    FakeConnectionWrapper fast(1), slow(2);
    fast.min_latency = 40;
    fast.estimate = 40;
    fast.can_send = c.fast_can_send;
    fast.held_by_pace = c.fast_held_by_pace;
    fast.bytes_in_flight = c.fast_in_flight;
    fast.settled = c.fast_settled;
    slow.min_latency = c.slow_rtt;
    slow.check_rtt = c.slow_check_rtt;
    slow.estimate = 20;
    slow.bytes_in_flight = 100000;
    slow.settled = c.slow_settled;
    slow.can_send = c.slow_can_send;
    ConnectionList list = {&fast, &slow};
    KeepEarliestArrivals(list, 1000, c.several_flows);
    EXPECT_EQ(Ids(list), c.expected) << c.name;
  }

  // Three links, the quickest full: the middle one (60 ms) takes what it
  // leaves alone, not beside the slowest (100 ms), which would deliver
  // every packet later than it could; settled, by their queues, and both
  // still in their start-ups, by their one ways.
  for (const bool settled : {true, false}) {
    FakeConnectionWrapper fast(1), middle(2), slow(3);
    fast.min_latency = 20;
    fast.estimate = 40;
    fast.can_send = false;
    fast.bytes_in_flight = 200000;
    middle.min_latency = 60;
    middle.estimate = 2;
    middle.settled = settled;
    middle.bytes_in_flight = 15000;
    slow.min_latency = 100;
    slow.estimate = 10;
    slow.settled = settled;
    slow.bytes_in_flight = 10000;
    ConnectionList list = {&fast, &middle, &slow};
    KeepEarliestArrivals(list, 1000);
    EXPECT_EQ(list, ConnectionList{&middle}) << (settled ? "settled" : "in their start-ups");
  }
}

// A slow link in its start-up carries copies: while its flight is under
// twice what it delivers a round trip (its first window while it has
// delivered nothing), so that it grows round by round and its path's
// queue does not overflow and end its start-up early.
TEST(FlowPlacementTest, ASlowLinkStartingUpTakesCopiesUpToTwiceItsDelivery) {
  FakeConnectionWrapper fast(1), slow(2), alike(3);
  fast.min_latency = 40;
  fast.estimate = 40;
  slow.min_latency = 120;
  slow.settled = false;
  alike.min_latency = 50;
  alike.settled = false;
  EXPECT_EQ(StartingSlowLinks({&fast, &slow, &alike}), ConnectionList{&slow});
  slow.settled = true;
  EXPECT_TRUE(StartingSlowLinks({&fast, &slow}).empty());
  // Alone, a link is the quickest there is.
  slow.settled = false;
  EXPECT_TRUE(StartingSlowLinks({&slow}).empty());

  struct Case {
    double estimate;
    uint32_t in_flight;
    bool takes;
  };
  // 20 Mbit/s over 120 ms delivers 300 000 bytes a round trip.
  const Case kCases[] = {
      {0, 0, true}, {0, 59000, true}, {0, 59500, false}, {20, 598000, true}, {20, 599500, false},
  };
  for (const Case& c : kCases) {
    slow.estimate = c.estimate;
    slow.bytes_in_flight = c.in_flight;
    EXPECT_EQ(TakesStartupCopy(&slow, 1000), c.takes) << c.estimate << " Mbit/s, " << c.in_flight << " in flight";
  }
}

// A flow spread from its start and short of the quick links is not sent
// back to them at its trial's end while their capacity is not settled; it
// is judged at the next stretch once it is.
TEST(FlowPlacementTest, AFlowSpreadFromItsStartWaitsForASettledCapacity) {
  FlowPlacement placement;
  int64_t now = 0;
  EXPECT_FALSE(SendFor(placement, 7, 0.5 * kCapacity, &now, (FlowPlacement::kTrialPeriods + 2) * kPeriod, false))
      << "its trial's end judged nothing";
  bool back = false;
  for (int64_t start = now; !back && now < start + 20 * kPeriod;) back = SendFor(placement, 7, 0.5 * kCapacity, &now, 10);
  EXPECT_TRUE(back) << "judged once the capacity settled";
}

// Sends |rate| bytes a second of a new |flow|, short of the quick links,
// until its start on every link is over and its hold on the quick links has
// passed; it ends on the quick links.
void StartOnQuickLinks(FlowPlacement& placement, uint16_t flow, double rate, int64_t* now_ms) {
  EXPECT_FALSE(SendFor(placement, flow, rate, now_ms, kPeriod)) << "a new flow starts on every link";
  EXPECT_TRUE(SendFor(placement, flow, rate, now_ms, FlowPlacement::kTrialPeriods * kPeriod + 10));
  EXPECT_TRUE(SendFor(placement, flow, rate, now_ms, FlowPlacement::kFirstHoldMs));
}

// A new flow starts on every link and stays there while the flows carry as
// much as the quick links would; short of that it goes to them, held there
// before it may spread again. From there a flow that fills the quick links
// tries every link; carrying less there it goes back for a hold that
// doubles with each failed try, and one that carries more stays spread.
TEST(FlowPlacementTest, AFlowSpreadsOnlyWhileThatCarriesItFaster) {
  FlowPlacement placement;
  int64_t now = 0;
  EXPECT_EQ(placement.LinksFor(0, kCapacity, now), FlowLinks::kEvery) << "packets of no flow go anywhere";
  EXPECT_FALSE(SendFor(placement, 6, 1.2 * kCapacity, &now, 4 * FlowPlacement::kTrialPeriods * kPeriod))
      << "more than the quick links carry: stays spread";
  EXPECT_FALSE(SendFor(placement, 7, 0.5 * kCapacity, &now, FlowPlacement::kTrialPeriods * kPeriod - 10))
      << "judged at its trial's end";
  EXPECT_TRUE(SendFor(placement, 7, 0.5 * kCapacity, &now, kPeriod + 20)) << "half the quick links: back there";
  int64_t spread_again = -1;
  for (int64_t start = now; now < start + 20000;) {
    if (!SendFor(placement, 7, 0.9 * kCapacity, &now, 10)) {
      spread_again = now - start;
      break;
    }
  }
  EXPECT_GE(spread_again, FlowPlacement::kFirstHoldMs - 2 * kPeriod);
  EXPECT_LE(spread_again, FlowPlacement::kFirstHoldMs + 2 * kPeriod);
  // Spread, it carries under half: back on the quick links within three
  // periods, held twice as long.
  EXPECT_TRUE(SendFor(placement, 7, 0.3 * kCapacity, &now, 3 * kPeriod + 10));
  EXPECT_TRUE(SendFor(placement, 7, 0.9 * kCapacity, &now, 2 * FlowPlacement::kFirstHoldMs - 2 * kPeriod));
  EXPECT_FALSE(SendFor(placement, 7, 0.9 * kCapacity, &now, 4 * kPeriod));
  // Carrying more spread, it stays spread.
  EXPECT_FALSE(SendFor(placement, 7, 1.4 * kCapacity, &now, 20 * kPeriod));

  // Spread from its start, near the quick links' capacity and short of what
  // they carry: back at its trial's end, and held there, not spread again
  // by the same period's end for another trial.
  FlowPlacement near;
  now = 0;
  EXPECT_FALSE(SendFor(near, 5, 0.9 * kCapacity, &now, FlowPlacement::kTrialPeriods * kPeriod - 10));
  EXPECT_TRUE(SendFor(near, 5, 0.9 * kCapacity, &now, kPeriod + 20)) << "back at its trial's end";
  EXPECT_TRUE(SendFor(near, 5, 0.9 * kCapacity, &now, FlowPlacement::kFirstHoldMs - 2 * kPeriod))
      << "held on the quick links";

  // Somewhat less spread: judged at the end of its trial, not at once.
  FlowPlacement other;
  now = 0;
  StartOnQuickLinks(other, 8, 0.7 * kCapacity, &now);
  EXPECT_FALSE(SendFor(other, 8, 0.95 * kCapacity, &now, kPeriod + 10));
  EXPECT_FALSE(SendFor(other, 8, 0.6 * kCapacity, &now, (FlowPlacement::kTrialPeriods - 2) * kPeriod));
  EXPECT_TRUE(SendFor(other, 8, 0.6 * kCapacity, &now, 3 * kPeriod));

  // Passes its trial, then slides under its rate on the quick links though
  // above the collapse mark (a window set by the quick links' round trip
  // shrinking over the longer path): judged again after its trial, it goes
  // back within a stretch.
  FlowPlacement sliding;
  now = 0;
  StartOnQuickLinks(sliding, 9, 0.7 * kCapacity, &now);
  EXPECT_FALSE(SendFor(sliding, 9, 0.95 * kCapacity, &now, kPeriod + 10));
  EXPECT_FALSE(SendFor(sliding, 9, 1.1 * kCapacity, &now, FlowPlacement::kTrialPeriods * kPeriod));
  EXPECT_FALSE(SendFor(sliding, 9, 0.9 * kCapacity, &now, 2 * FlowPlacement::kJudgePeriods * kPeriod))
      << "as much as on the quick links: stays spread";
  EXPECT_TRUE(SendFor(sliding, 9, 0.65 * kCapacity, &now, (FlowPlacement::kJudgePeriods + 1) * kPeriod + 10));
}

// Flows that fill the quick links only together: the busiest moves to the
// slow links alone and the others stay; none is spread beside it. It goes
// back when the others stop, and a silent flow is forgotten.
TEST(FlowPlacementTest, OneOfSeveralFlowsThatFillTheQuickLinksMovesToTheSlowLinks) {
  FlowPlacement placement;
  int64_t now = 0;
  std::vector<uint32_t> bytes = {5000, 4000, 2000};  // 0.5, 0.4, 0.2 of the capacity a second
  std::vector<FlowLinks> links(bytes.size());
  auto send = [&](size_t flows, int64_t ms) {
    for (int64_t end = now + ms; now < end; now += 10) {
      for (size_t i = 0; i < flows; ++i) {
        links[i] = placement.LinksFor(static_cast<uint16_t>(i + 1), kCapacity, now);
        placement.OnSent(static_cast<uint16_t>(i + 1), bytes[i]);
      }
    }
  };
  send(3, kPeriod + 10);
  EXPECT_EQ(links[0], FlowLinks::kSlow);
  EXPECT_EQ(links[1], FlowLinks::kQuick);
  // The others grow into the quick links; they stay there.
  bytes = {5000, 6000, 3000};
  send(3, 4 * kPeriod);
  EXPECT_EQ(links[0], FlowLinks::kSlow);
  EXPECT_EQ(links[1], FlowLinks::kQuick);
  EXPECT_EQ(links[2], FlowLinks::kQuick);
  // The others stop: the moved flow goes back, and filling the quick links
  // alone it spreads.
  bytes[0] = 9000;
  send(1, 4 * kPeriod);
  EXPECT_EQ(links[0], FlowLinks::kEvery);
  EXPECT_EQ(placement.flow_count(), 3u);
  send(1, FlowPlacement::kForgetMs);
  EXPECT_EQ(placement.flow_count(), 1u);
}

// The move need not wait for the period's end: from half a period on it
// comes as soon as the flows fill the quick links, and flows that do not
// fill them stay where they are.
TEST(FlowPlacementTest, FlowsThatFillTheQuickLinksMoveOneWithinHalfAPeriod) {
  FlowPlacement placement;
  int64_t now = 0;
  std::vector<uint32_t> bytes = {3000, 3000};  // 0.3 of the capacity a second each
  std::vector<FlowLinks> links(2);
  int64_t moved_at = -1;
  auto send = [&](int64_t ms) {
    for (int64_t end = now + ms; now < end; now += 10) {
      for (size_t i = 0; i < 2; ++i) {
        links[i] = placement.LinksFor(static_cast<uint16_t>(i + 1), kCapacity, now);
        placement.OnSent(static_cast<uint16_t>(i + 1), bytes[i]);
        if (moved_at < 0 && links[i] == FlowLinks::kSlow) moved_at = now;
      }
    }
  };
  send(3 * kPeriod);
  EXPECT_EQ(moved_at, -1) << "0.6 of the quick links: no move";
  EXPECT_EQ(links[0], FlowLinks::kEvery);
  // A period now begins at 1500 ms. The flows fill the quick links from
  // 1600 ms: due from half the period on, not at its end.
  send(100);
  bytes = {5000, 5000};
  send(kPeriod);
  EXPECT_GE(moved_at, 3 * kPeriod + kPeriod / 2);
  EXPECT_LE(moved_at, 3 * kPeriod + kPeriod / 2 + FlowPlacement::kMoveCheckMs);
}

// Several flows are sending while two of them each carry a tenth of what
// the flows sent over this period and the last one: a flow beside a
// connection's few control packets is one, and a new period, which starts
// with nothing counted, does not make several flows one.
TEST(FlowPlacementTest, SeveralFlowsSendingCountsFlowsOfATenthOrMore) {
  FlowPlacement placement;
  int64_t now = 0;
  auto send = [&](int64_t ms, const std::vector<uint32_t>& bytes) {
    for (int64_t end = now + ms; now < end; now += 10) {
      for (size_t i = 0; i < bytes.size(); ++i) {
        placement.LinksFor(static_cast<uint16_t>(i + 1), 0, now);
        placement.OnSent(static_cast<uint16_t>(i + 1), bytes[i]);
      }
    }
  };
  EXPECT_FALSE(placement.SeveralFlowsSending()) << "nothing sent";
  send(200, {20, 3000});
  EXPECT_FALSE(placement.SeveralFlowsSending()) << "one flow and its control packets";
  send(100, {3000, 3000});
  EXPECT_TRUE(placement.SeveralFlowsSending()) << "two flows";
  // Into the next period, whose first packets count little yet.
  send(kPeriod - 300 + 10, {3000, 3000});
  EXPECT_TRUE(placement.SeveralFlowsSending()) << "two flows, a period just begun";
  send(2 * kPeriod, {3000, 100});
  EXPECT_FALSE(placement.SeveralFlowsSending()) << "one flow left";
}

// A moved flow that carries much less on the slow links than it did on the
// quick ones goes back at its trial's end, held like a spread flow, and the
// next busiest tries.
TEST(FlowPlacementTest, AMovedFlowThatCarriesLessGoesBack) {
  FlowPlacement placement;
  int64_t now = 0;
  std::vector<uint32_t> bytes = {3000, 3000};
  std::vector<FlowLinks> links(2);
  auto send = [&](int64_t ms) {
    for (int64_t end = now + ms; now < end; now += 10) {
      for (size_t i = 0; i < 2; ++i) {
        links[i] = placement.LinksFor(static_cast<uint16_t>(i + 1), kCapacity, now);
        placement.OnSent(static_cast<uint16_t>(i + 1), bytes[i]);
      }
    }
  };
  send(2 * kPeriod + 10);
  ASSERT_EQ(links[0], FlowLinks::kEvery) << "both start on every link";
  bytes = {5000, 4000};
  send(kPeriod);
  ASSERT_EQ(links[0], FlowLinks::kSlow);
  // Under half its rate there: judged at its trial's end, not before.
  bytes = {1500, 7000};
  send((FlowPlacement::kTrialPeriods - 1) * kPeriod);
  EXPECT_EQ(links[0], FlowLinks::kSlow);
  send(2 * kPeriod);
  EXPECT_EQ(links[0], FlowLinks::kQuick);
  EXPECT_EQ(links[1], FlowLinks::kSlow) << "the next busiest tries while the first is held";
}

TEST(FlowPlacementTest, AcknowledgementsWaitWhatAWindowNeedsToCoverTheSlowestReachableLink) {
  struct Case {
    std::vector<int> round_trips;
    int delay;
  } cases[] = {
      {{}, 0},
      {{40}, 0},
      {{40, 42}, 0},                // alike: nothing to cover
      {{40, 120}, 0},               // 20 / 60 ms one way: the window already covers it
      {{20, 60, 100}, 20},          // 10 / 30 / 50 ms
      {{40, 160}, 20},              // 20 / 80 ms
      {{0, 20, 100}, 20},           // a link not measured yet counts for nothing
      {{20, 110}, kMaxAckDelayMs},  // the most a flow waits
      {{20, 112}, 0},               // beyond it: left to the bonding filter
      {{40, 600}, 0},               // 20 / 300 ms
      {{40, 160, 600}, 20},         // the reachable ones only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AckDelayMs(c.round_trips), c.delay) << ::testing::PrintToString(c.round_trips);
  }
}

// Each link's figures as they read in a new tunnel over paths of 20, 60
// and 100 ms: before data, a TCP link's socket has only its handshake's
// exchanges to go by, and reads 13-67 ms above its path.
TEST(FlowPlacementTest, ALinkWithoutDataCountsWithWhatItsChecksRead) {
  struct Reading {
    uint16_t own, latest, checks;
  };
  struct Case {
    std::vector<Reading> links;
    int delay;
  } cases[] = {
      {{{0, 33, 21}, {0, 101, 61}, {0, 167, 101}}, 19},   // TCP sockets before data
      {{{20, 34, 21}, {0, 101, 61}, {0, 167, 101}}, 21},  // the quick link carried some
      {{{20, 20, 0}, {60, 61, 0}, {100, 101, 0}}, 20},    // every link has its own
      {{{0, 20, 0}, {0, 60, 0}, {0, 100, 0}}, 20},        // pings only, no checks read
      {{{0, 0, 21}, {0, 0, 0}, {0, 0, 101}}, 19},         // one link has nothing yet
      {{{0, 21, 33}, {0, 101, 61}, {0, 100, 167}}, 19},   // the lower reading counts
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<FakeConnectionWrapper>> links;
    std::vector<int> round_trips;
    for (const Reading& r : c.links) {
      links.push_back(std::make_unique<FakeConnectionWrapper>(static_cast<uint8_t>(links.size() + 1)));
      links.back()->min_latency = r.own;
      links.back()->latency = r.latest;
      links.back()->check_rtt = r.checks;
      round_trips.push_back(AckDelayRoundTrip(links.back().get()));
    }
    EXPECT_EQ(AckDelayMs(round_trips), c.delay) << ::testing::PrintToString(round_trips);
  }
}

TEST(FlowPlacementTest, ANewTunnelWaitsForARoundTripOnEveryNetwork) {
  // Two links on each of two networks (ports 1 and 2), none measured.
  std::vector<std::unique_ptr<FakeConnectionWrapper>> links;
  ConnectionList all;
  for (uint64_t port : {1, 1, 2, 2}) {
    links.push_back(std::make_unique<FakeConnectionWrapper>(static_cast<uint8_t>(links.size() + 1), port));
    links.back()->min_latency = links.back()->latency = 0;
    links.back()->latency_sample = false;
    all.push_back(links.back().get());
  }
  EXPECT_TRUE(AwaitsNetworkRoundTrip(all, all));
  links[0]->check_rtt = 21;
  EXPECT_TRUE(AwaitsNetworkRoundTrip(all, all)) << "the second network has nothing yet";
  links[3]->latency = 101;
  EXPECT_FALSE(AwaitsNetworkRoundTrip(all, all));
  EXPECT_TRUE(AwaitsNetworkRoundTrip(all, {links[0].get(), links[2].get()})) << "only counted links measure";
  links[2]->latency_sample = true;
  EXPECT_FALSE(AwaitsNetworkRoundTrip(all, {links[0].get(), links[2].get()})) << "a path under a millisecond reads 0";
  EXPECT_FALSE(AwaitsNetworkRoundTrip({links[0].get(), links[1].get()}, {})) << "one network has nothing to wait for";
  EXPECT_FALSE(AwaitsNetworkRoundTrip({}, {}));
}

TEST(FlowPlacementTest, TheAcknowledgementDelayFallsOnlyAfterAWindowOfLowerFigures) {
  AckDelayFilter filter;
  EXPECT_EQ(filter.Update(20, 1000), 20);
  EXPECT_EQ(filter.Update(14, 2000), 20);
  EXPECT_EQ(filter.Update(22, 3000), 22);
  EXPECT_EQ(filter.Update(0, 3000 + AckDelayFilter::kWindowMs - 1), 22);
  EXPECT_EQ(filter.Update(0, 3000 + AckDelayFilter::kWindowMs), 0);
}

// Three flows wait for links that free one packet at a time: the flow read
// first takes it, and every one finds the links full again and waits in
// the order it was read. Each goes first as often as the others.
TEST(WaitingFlowsTest, EveryWaitingFlowTakesItsTurnAtTheFreedLinks) {
  WaitingFlows waiting;
  for (uint64_t flow : {30, 10, 20, 10}) waiting.Add(flow);
  std::map<uint64_t, int> firsts;
  for (int round = 0; round < 30; ++round) {
    std::vector<uint64_t> released;
    waiting.Release(&released);
    ASSERT_EQ(released.size(), 3u) << "a flow that waits twice is released once";
    ASSERT_TRUE(waiting.empty());
    ++firsts[released.front()];
    for (uint64_t flow : released) waiting.Add(flow);
  }
  EXPECT_EQ(firsts, (std::map<uint64_t, int>{{10, 10}, {20, 10}, {30, 10}}));
}

}  // namespace
}  // namespace kelvaron
