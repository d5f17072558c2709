/*
 * Runs the connection choosers and the ranking against fake connections whose fields are set by
 * hand, so a result depends only on those values and on what a chooser remembers between calls. A
 * test fills a Connections set, takes a ConnectionList of raw pointers from it, calls Choose and
 * compares the returned pointer, or counts choices over many calls. The speed chooser needs a
 * second call, OnConnectionUsed, before a choice counts against a connection. The last part checks
 * CompareConnections by itself, key by key and then as an order over random sets, and checks that
 * SortConnections yields that order.
 */
#include "webrtc/channel/connectionchooser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "webrtc/connection/fake_connectionwrapper.h"

namespace kelvaron {
namespace {

using Fake = FakeConnectionWrapper;

// Owns a few fake connections and hands out the list the channel would.
struct Connections {
  // Held by pointer so that the references Add returns, and the raw pointers in a list, stay valid
  // when the vector grows. Both die with this struct.
  std::vector<std::unique_ptr<Fake>> owned;
  Fake& Add() {
    // The size is read before the push, so ids run 1, 2, 3. The cast limits a set to 255 distinct
    // nonzero ids.
    owned.push_back(std::make_unique<Fake>(static_cast<uint8_t>(owned.size() + 1)));
    return *owned.back();
  }
  // One with this send estimate, Mbit/s.
  Fake& Add(double estimate) {
    Fake& c = Add();
    c.estimate = estimate;
    return c;
  }
  // A snapshot of raw pointers in order of addition. Later changes to a fake's fields show through
  // it, but a connection added afterwards does not, so a test that adds one has to take a new
  // list.
  ConnectionList List() const {
    ConnectionList list;
    for (const auto& c : owned) list.push_back(c.get());
    return list;
  }
};

TEST(ConnectionChooserTypes, CodesNamesAndParsing) {
  struct Case {
    int type;
    const char* code;
    const char* name;
  } cases[] = {{1, "RR", "Round Robin"}, {2, "LL", "Lowest Latency"}, {3, "MM", "Minimax"},
               {4, "VMM", "Variable Minimax"}, {5, "RD", "Redundant"}, {6, "SP", "Speed"},
               {7, "STR", "Streaming"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionChooserTypeCode(c.type), c.code);
    EXPECT_EQ(ConnectionChooserTypeName(c.type), c.name);
    EXPECT_EQ(ParseConnectionChooserType(c.code), c.type);
    std::unique_ptr<ConnectionChooser> chooser = CreateConnectionChooser(c.type);
    EXPECT_EQ(chooser->type(), c.type);
    // The streaming chooser appends its mode to both names, so they differ from the plain ones in
    // the table; the next test checks them.
    if (c.type != CONNECTION_CHOOSER_STREAMING) {
      EXPECT_EQ(chooser->GetName(false), c.name);
      EXPECT_EQ(chooser->GetName(true), c.code);
    }
  }
  // Type 0 lies below the table and type 8 above it. Neither lookup fails: the code comes back
  // empty and the name as a fixed word.
  EXPECT_EQ(ConnectionChooserTypeCode(0), "");
  EXPECT_EQ(ConnectionChooserTypeName(8), "Unknown");
  // Codes match exactly, case included.
  EXPECT_EQ(ParseConnectionChooserType("rr"), 0);
  EXPECT_EQ(ParseConnectionChooserType(""), 0);
  EXPECT_EQ(ParseConnectionChooserType("SP "), 0);
}

TEST(ConnectionChooserTypes, UnknownTypesMakeAStreamingChooserThatReportsItsMode) {
  // 7 is the streaming type itself and the other three are in no table. All four must give a
  // usable object, so a caller passing on the 0 of a failed parse still gets a chooser.
  for (int type : {0, 7, 42, -1}) {
    std::unique_ptr<ConnectionChooser> chooser = CreateConnectionChooser(type);
    EXPECT_EQ(chooser->type(), CONNECTION_CHOOSER_STREAMING);
    EXPECT_EQ(chooser->GetMode(), CONNECTION_CHOOSER_SPEED);
    EXPECT_EQ(chooser->GetName(false), "Streaming (SP)");
    EXPECT_EQ(chooser->GetName(true), "STR (SP)");
  }
  std::unique_ptr<ConnectionChooser> streaming = CreateConnectionChooser(7);
  streaming->SetMode(CONNECTION_CHOOSER_REDUNDANT);
  EXPECT_EQ(streaming->GetMode(), CONNECTION_CHOOSER_REDUNDANT);
  EXPECT_EQ(streaming->GetName(false), "Streaming (RD)");
  // Only the streaming chooser has a mode of its own.
  std::unique_ptr<ConnectionChooser> speed = CreateConnectionChooser(6);
  // The call is accepted and has no effect: the mode stays equal to the chooser's own type.
  speed->SetMode(CONNECTION_CHOOSER_REDUNDANT);
  EXPECT_EQ(speed->GetMode(), CONNECTION_CHOOSER_SPEED);
}

TEST(RoundRobinConnectionChooser, TakesTurnsAndRestartsWhenTheListShrinks) {
  Connections set;
  Fake& a = set.Add();
  Fake& b = set.Add();
  Fake& c = set.Add();
  a.can_send = b.can_send = c.can_send = false;  // never consulted
  RoundRobinConnectionChooser chooser;
  ConnectionList list = set.List();
  EXPECT_EQ(chooser.Choose(list, 1500), &a);
  EXPECT_EQ(chooser.Choose(list, 1500), &b);
  EXPECT_EQ(chooser.Choose(list, 1500), &c);
  EXPECT_EQ(chooser.Choose(list, 1500), &a);
  EXPECT_EQ(chooser.Choose(list, 1500), &b);
  // The five calls before gave a, b, c, a, b, so the turn stands at index 2, which a list of two
  // does not have.
  ConnectionList shorter = {&a, &b};
  EXPECT_EQ(chooser.Choose(shorter, 1500), &a);  // index 2 is past the end
  // The turn now stands at index 1, again past the end of a list of one, so it restarts at 0 here
  // and on each later call.
  ConnectionList one = {&c};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chooser.Choose(one, 1500), &c);
}

TEST(LowestLatencyConnectionChooser, LowestLatencyWithACostUsageTiesToTheEarlier) {
  struct Case {
    // The second value is the cost usage index. Zero excludes a connection however quick it is: 10
    // ms with index 0 loses to 80 ms with index 4.
    std::vector<std::pair<uint16_t, int>> latency_and_index;
    int expected;  // position in the list, -1 for none
  } cases[] = {
      {{{80, 4}, {30, 4}, {50, 4}}, 1},
      {{{30, 4}, {30, 4}}, 0},
      {{{80, 4}, {10, 0}}, 0},  // no cost usage: not a candidate
      {{{10, 0}, {20, 0}}, -1},
  };
  for (const Case& test : cases) {
    Connections set;
    for (auto [latency, index] : test.latency_and_index) {
      Fake& c = set.Add();
      c.latency = latency;
      c.cost_index = index;
    }
    ConnectionList list = set.List();
    LowestLatencyConnectionChooser chooser;
    // Position -1 is turned into a null result before the list is indexed.
    EXPECT_EQ(chooser.Choose(list, 1500), test.expected < 0 ? nullptr : list[test.expected]);
  }
}

TEST(MinimaxConnectionChooser, LargestPositiveFreeWindow) {
  struct Case {
    // Free window is limit minus bytes in flight, which needs care with unsigned values: 40000 -
    // 50000 in 32 bits would wrap to 4294957296 and win, yet nothing may be chosen there. The open
    // window, 4294967295, would read as -1 in a signed 32-bit type, yet has to win over 60000.
    std::vector<std::pair<uint32_t, uint32_t>> limit_and_in_flight;
    int expected;
  } cases[] = {
      {{{60000, 60000}}, 0},                    // alone: chosen even when full
      {{{60000, 50000}, {40000, 10000}}, 1},    // 10000 free against 30000
      {{{60000, 30000}, {40000, 10000}}, 0},    // a tie goes to the earlier
      {{{60000, 60000}, {40000, 50000}}, -1},   // nothing free
      {{{4294967295u, 0}, {60000, 0}}, 0},      // an open window
  };
  for (const Case& test : cases) {
    Connections set;
    for (auto [limit, in_flight] : test.limit_and_in_flight) {
      Fake& c = set.Add();
      c.inflight_limit = limit;
      c.bytes_in_flight = in_flight;
    }
    ConnectionList list = set.List();
    MinimaxConnectionChooser chooser;
    EXPECT_EQ(chooser.Choose(list, 1500), test.expected < 0 ? nullptr : list[test.expected]);
  }
  // An empty list is tried apart from the table, since it has no position to expect. The single
  // full connection of the first case shows that one entry is handled differently from none.
  MinimaxConnectionChooser chooser;
  ConnectionList empty;
  EXPECT_EQ(chooser.Choose(empty, 1500), nullptr);
}

TEST(VariableMinimaxConnectionChooser, Weights) {
  struct Case {
    const char* what;
    bool settled;
    double estimate;
    // Counted in quarters: an estimate of 40 with index 2 is usable as 40 * 2 / 4 = 20, the
    // expected weight of the second case.
    int cost_index;
    int priority;
    uint16_t latency;
    // The queue is latency minus this minimum. 400 - 100 = 300 ms costs 15 %, so 40 becomes 34;
    // 200 - 100 = 100 ms costs nothing. A minimum of 0 means there is nothing to compare with, and
    // the penalty is dropped.
    uint16_t min_latency;
    // At age 5 the case with a 300 ms queue keeps its full 40, where the same values at age 0 give
    // 34.
    uint32_t sample_age;
    // Matters for large unsettled connections. With 60 the weight is 1.2 * 60 = 72, under the
    // limit of twice the estimate, 100. With 20 it would be 24, below the connection's own 50, so
    // 50 stands. With 100 at half usage, 60 is cut to twice the usable 25.
    double reference;
    double expected;
  } cases[] = {
      {"no cost usage", true, 50, 0, 0, 50, 40, 0, 100, 0},
      {"settled: usable estimate", true, 40, 2, 1, 50, 40, 0, 100, 20},
      {"unsettled small: floor", false, 5, 4, 0, 50, 40, 0, 100, 10},
      {"unsettled small: at most twice its estimate", false, 2, 4, 0, 50, 40, 0, 100, 4},
      {"unsettled, nothing measured: tried all the same", false, 0, 4, 0, 50, 40, 0, 100, 1},
      {"unsettled large: 1.2 x reference share", false, 50, 4, 0, 50, 40, 0, 60, 72},
      {"unsettled large: at most twice its usable estimate", false, 50, 2, 1, 50, 40, 0, 100, 50},
      {"unsettled large: own estimate", false, 50, 4, 0, 50, 40, 0, 20, 50},
      {"queue 300 ms: -15 %", true, 40, 4, 0, 400, 100, 0, 100, 34},
      {"queue 2100 ms: -99 %", true, 40, 4, 0, 2200, 100, 0, 100, 0.4},
      {"queue within the margin", true, 40, 4, 0, 200, 100, 0, 100, 40},
      {"stale sample: no penalty", true, 40, 4, 0, 400, 100, 5, 100, 40},
      {"no minimum RTT: no penalty", true, 40, 4, 0, 400, 0, 0, 100, 40},
  };
  for (const Case& test : cases) {
    Fake c(1);
    c.settled = test.settled;
    c.estimate = test.estimate;
    c.cost_index = test.cost_index;
    c.priority = test.priority;
    c.latency = test.latency;
    c.min_latency = test.min_latency;
    c.ticks_since_latency_sample = test.sample_age;
    // Weight is called without a chooser, so no random draw or earlier decision can influence the
    // number. The tolerance covers floating-point rounding only.
    EXPECT_NEAR(VariableMinimaxConnectionChooser::Weight(&c, test.reference), test.expected, 1e-9) << test.what;
  }
}

TEST(VariableMinimaxConnectionChooser, DrawsInProportionToTheWeightsOfConnectionsThatCanSend) {
  Connections set;
  Fake& fast = set.Add();
  Fake& slow = set.Add();
  Fake& unused = set.Add();
  Fake& blocked = set.Add();
  fast.estimate = 30;
  slow.estimate = 10;
  unused.cost_index = 0;     // weight 0: never drawn
  blocked.can_send = false;  // not in the draw at all
  // Large enough to take nearly all draws if its weight were counted before asking whether it can
  // send.
  blocked.estimate = 1000;
  ConnectionList list = set.List();
  // A fixed seed makes the 4000 draws the same in each run, so the tolerance below cannot fail by
  // chance.
  VariableMinimaxConnectionChooser chooser(12345);
  int fast_count = 0;
  const int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i) {
    CricketConnectionWrapper* chosen = chooser.Choose(list, 1500);
    ASSERT_TRUE(chosen == &fast || chosen == &slow);
    fast_count += chosen == &fast;
  }
  // The expected share is 30 / (30 + 10). The tolerance of 0.03 allows 120 draws of 4000 either
  // way.
  EXPECT_NEAR(fast_count / static_cast<double>(kDraws), 0.75, 0.03);
}

// The draws spread the shares over short runs too: a link of a quarter of
// the weight gets about every fourth packet, never two in a row, whatever
// the seed. (Runs of the slow link's packets are what its queue and round
// trip make every flow behind them wait for.)
TEST(VariableMinimaxConnectionChooser, AQuarterOfTheWeightIsAboutEveryFourthDraw) {
  for (uint32_t seed : {0u, 1u, 12345u, 32767u}) {
    Connections set;
    set.Add(30);
    Fake& slow = set.Add(10);
    ConnectionList list = set.List();
    VariableMinimaxConnectionChooser chooser(seed);
    std::vector<bool> slow_draws;
    for (int i = 0; i < 400; ++i) slow_draws.push_back(chooser.Choose(list, 1500) == &slow);
    // A window of eight slides by one draw, which gives 393 windows over 400 draws. At a quarter
    // of the weight the mean is two slow draws in eight; allowing one to three leaves room for
    // where the window starts. Independent draws would sooner or later break this, even with the
    // right share overall.
    for (size_t i = 0; i + 8 <= slow_draws.size(); ++i) {
      const int in_eight = static_cast<int>(std::count(slow_draws.begin() + i, slow_draws.begin() + i + 8, true));
      EXPECT_GE(in_eight, 1) << "seed " << seed << ", draws " << i << "..";
      EXPECT_LE(in_eight, 3) << "seed " << seed << ", draws " << i << "..";
      if (i > 0) {
        EXPECT_FALSE(slow_draws[i] && slow_draws[i - 1]) << "seed " << seed << ", draw " << i;
      }
    }
  }
}

TEST(VariableMinimaxConnectionChooser, NothingToDraw) {
  Connections set;
  Fake& a = set.Add();
  a.can_send = false;
  ConnectionList one = set.List();
  VariableMinimaxConnectionChooser chooser(1);
  // Being alone does not help here: a sole connection still has to be able to send, unlike in the
  // minimax chooser, which takes a sole connection with a full window.
  EXPECT_EQ(chooser.Choose(one, 1500), nullptr);
  a.can_send = true;
  EXPECT_EQ(chooser.Choose(one, 1500), &a);
  Fake& b = set.Add();
  // Both can send but both weights are 0, so the total to draw from is 0. The result has to be
  // null and not the first or last entry.
  a.cost_index = b.cost_index = 0;
  ConnectionList both = set.List();
  EXPECT_EQ(chooser.Choose(both, 1500), nullptr);
  ConnectionList empty;
  EXPECT_EQ(chooser.Choose(empty, 1500), nullptr);
}

// Each chooser draws from its own engine: constructing or using one never
// changes another's draws nor the C library's sequence.
TEST(VariableMinimaxConnectionChooser, OwnRandomEngine) {
  Connections set;
  // Three equal weights keep the outcome of each draw open, so two engines out of step would show
  // up in the sequence.
  set.Add().estimate = 20;
  set.Add().estimate = 20;
  set.Add().estimate = 20;
  ConnectionList list = set.List();
  // Collects 50 choices and, if given a second chooser, makes it draw after each one. With a
  // shared engine, the second chooser would use up every other value and the collected sequence
  // would change.
  auto draws = [&list](VariableMinimaxConnectionChooser& chooser, VariableMinimaxConnectionChooser* other) {
    std::vector<CricketConnectionWrapper*> out;
    for (int i = 0; i < 50; ++i) {
      out.push_back(chooser.Choose(list, 1500));
      if (other) other->Choose(list, 1500);
    }
    return out;
  };
  VariableMinimaxConnectionChooser alone(99);
  VariableMinimaxConnectionChooser interleaved(99);
  // The same seed on purpose: even equal seeds must not lead to a common engine.
  StreamingConnectionChooser neighbour(99);
  EXPECT_EQ(draws(alone, nullptr), draws(interleaved, &neighbour));

  std::srand(7);
  // The first value after seeding with 7. Seeding again puts the sequence back to that point, so
  // any rand or srand call by the constructors or by Choose would make the final rand differ.
  int expected = std::rand();
  std::srand(7);
  VariableMinimaxConnectionChooser vmm;
  StreamingConnectionChooser streaming;
  MinimaxConnectionChooser minimax;
  vmm.Choose(list, 1500);
  EXPECT_EQ(std::rand(), expected);
}

TEST(RedundantConnectionChooser, BestRankedWhenItCanSend) {
  Connections set;
  Fake& poor = set.Add();
  Fake& backup = set.Add();
  Fake& best = set.Add();
  // Being poor weighs more than priority, so this one ranks behind the backup although its
  // priority was left at the default.
  poor.poor = true;
  backup.priority = 2;
  ConnectionList list = set.List();
  RedundantConnectionChooser chooser;
  EXPECT_EQ(chooser.Choose(list, 1500), &best);
  EXPECT_EQ(list, (ConnectionList{&best, &backup, &poor}));  // the caller's list, reordered
  // The field changes but the ranking does not, so the same connection is still first and its
  // refusal ends the choice.
  best.can_send = false;
  EXPECT_EQ(chooser.Choose(list, 1500), nullptr);  // not the next one
  ConnectionList empty;
  EXPECT_EQ(chooser.Choose(empty, 1500), nullptr);
}

// The chooser keeps a credit for each connection. A decision adds each candidate's share to its
// credit and takes the largest total; using the choice then takes 1 from it.
TEST(SpeedConnectionChooser, TurnsFollowTheWeights) {
  Connections set;
  Fake& first = set.Add(3);
  Fake& second = set.Add(1);
  ConnectionList list = set.List();
  SpeedConnectionChooser chooser;
  // Shares 0.75 / 0.25: the second decision is a tie of totals 0.5 that
  // goes to the first.
  std::vector<CricketConnectionWrapper*> pattern = {&first, &first, &second, &first};
  // Credits after each use: -0.25 / 0.25, then -0.5 / 0.5, then 0.25 / -0.25 once the second is
  // taken at 0.25 against 0.75, then 0 / 0. The pattern therefore closes after four and can
  // repeat.
  for (int round = 0; round < 3; ++round) {
    for (CricketConnectionWrapper* expected : pattern) {
      CricketConnectionWrapper* chosen = chooser.Choose(list, 1500);
      ASSERT_EQ(chosen, expected) << "round " << round;
      // Without this call the credits would stay at 0 and the first connection would win each
      // decision.
      chooser.OnConnectionUsed(chosen);
    }
  }
  EXPECT_NEAR(chooser.GetCreditForTesting(first.id), 0, 1e-9);
  EXPECT_NEAR(chooser.GetCreditForTesting(second.id), 0, 1e-9);
}

TEST(SpeedConnectionChooser, ADecisionNotUsedIsForgotten) {
  Connections set;
  Fake& first = set.Add(3);
  Fake& second = set.Add(1);
  ConnectionList list = set.List();
  SpeedConnectionChooser chooser;
  EXPECT_EQ(chooser.Choose(list, 1500), &first);
  // The answer alone would not tell whether the first decision was booked, because the tie at 0.5
  // also goes to the first. The credits below do tell.
  EXPECT_EQ(chooser.Choose(list, 1500), &first);
  chooser.OnConnectionUsed(&first);
  chooser.OnConnectionUsed(&first);  // no decision pending: nothing
  // One decision booked: 0.75 - 1 = -0.25, and 0.25 for the other. Two would have left -0.5 and
  // 0.5.
  EXPECT_NEAR(chooser.GetCreditForTesting(first.id), -0.25, 1e-9);
  EXPECT_NEAR(chooser.GetCreditForTesting(second.id), 0.25, 1e-9);
}

TEST(SpeedConnectionChooser, CandidatesAndCredits) {
  Connections set;
  Fake& a = set.Add();
  Fake& b = set.Add();
  Fake& c = set.Add();
  ConnectionList list = set.List();
  SpeedConnectionChooser chooser;
  chooser.OnConnectionUsed(chooser.Choose(list, 1500));
  EXPECT_EQ(chooser.GetCreditEntriesForTesting(), 3u);

  // A connection that left the list loses its credit at the next decision
  // with two candidates; one that cannot send keeps it while listed.
  b.can_send = false;
  ConnectionList without_c = {&a, &b};
  c.cost_index = 0;
  // Lives on the stack with id 9, which the three connections of the set do not use, because
  // credits are looked up by id.
  Fake d(9);
  ConnectionList two_candidates = {&a, &b, &d};
  chooser.Choose(two_candidates, 1500);
  EXPECT_EQ(chooser.GetCreditEntriesForTesting(), 3u);  // a, b, d
  // An id without an entry reads as 0, so the entry count above is what shows that the old credit
  // was removed.
  EXPECT_EQ(chooser.GetCreditForTesting(c.id), 0);

  // A single candidate is chosen without a decision to record.
  EXPECT_EQ(chooser.Choose(without_c, 1500), &a);
  double before = chooser.GetCreditForTesting(a.id);
  // The decision between a and d was never confirmed. Choosing the single candidate has to discard
  // it, or this call could book it late. Exact comparison is fine, as the value must not be
  // touched at all.
  chooser.OnConnectionUsed(&a);
  EXPECT_EQ(chooser.GetCreditForTesting(a.id), before);

  b.can_send = true;
  a.cost_index = 0;
  b.cost_index = 0;
  // Both can send again, but neither has cost usage, so there is no candidate.
  EXPECT_EQ(chooser.Choose(without_c, 1500), nullptr);
}

// Shares over 100 decisions of two candidates, the first one's count.
int FirstOfHundred(SpeedConnectionChooser& chooser, ConnectionList& list) {
  int first = 0;
  for (int i = 0; i < 100; ++i) {
    CricketConnectionWrapper* chosen = chooser.Choose(list, 1500);
    first += chosen == list.front();
    chooser.OnConnectionUsed(chosen);
  }
  return first;
}

TEST(SpeedConnectionChooser, UnsettledWeights) {
  // Two unsettled candidates: each competes as the best base weight, scaled
  // by how its minimum RTT compares with the smallest one, counted above a
  // 20 ms floor both share (and by 1.2 only while some candidate is
  // settled). Round trips of a few ms, which the peer's handling decides
  // more than the path, leave the shares nearly even.
  struct Case {
    uint16_t near_ms, far_ms;
    int near_count;
  };
  // Near's share comes from the two round trips plus 20 ms: 60 / (30 + 60) gives 67 and 25 / (21 +
  // 25) gives 54. For 1 against 100, 120 / (21 + 120) would give 85; the expected 80 is a ratio of
  // 4 to 1, so the far one's scale stops falling at a quarter.
  for (const Case& c : {Case{10, 40, 67}, Case{1, 5, 54}, Case{1, 100, 80}}) {
    Connections set;
    Fake& near = set.Add();
    Fake& far = set.Add();
    near.settled = far.settled = false;
    near.min_latency = c.near_ms;
    far.min_latency = c.far_ms;
    // The far connection has twice the estimate, yet the shares must not follow it while both are
    // unsettled.
    near.estimate = 1;
    far.estimate = 2;
    ConnectionList list = set.List();
    SpeedConnectionChooser chooser;
    EXPECT_EQ(FirstOfHundred(chooser, list), c.near_count) << c.near_ms << " vs " << c.far_ms << " ms";
  }
}

TEST(SpeedConnectionChooser, AProbingConnectionGetsItsGainOnTop) {
  // Equal estimates; the first one is in its probing phase (1.25) or its
  // draining one (0.75): its share follows its pace, so a link fed only its
  // share still gets the extra data that shows it could carry more.
  struct Case {
    double gain;
    int first_count;
  };
  // The counts are gain / (gain + 1) of a hundred: 1.25 / 2.25 gives 56 and 0.75 / 1.75 gives 43.
  for (const Case& c : {Case{1.0, 50}, Case{1.25, 56}, Case{0.75, 43}}) {
    Connections set;
    Fake& probing = set.Add();
    set.Add();
    probing.probe_gain = c.gain;
    ConnectionList list = set.List();
    SpeedConnectionChooser chooser;
    EXPECT_EQ(FirstOfHundred(chooser, list), c.first_count) << c.gain;
  }
}

// ---- the ranking ----

TEST(CompareConnections, KeysInOrder) {
  struct Case {
    const char* what;
    // Changes one side and leaves the rest at the common defaults. Many cases also set a later key
    // against the earlier one: a poor connection loses even to one with latency 900. Where a
    // tolerance is tested, a later key such as latency has to decide instead.
    void (*a)(Fake&);
    void (*b)(Fake&);
    int expected;  // -1: a first, 1: b first, 0: neither
  } cases[] = {
      {"equal", [](Fake&) {}, [](Fake&) {}, 0},
      {"poor last", [](Fake& a) { a.poor = true; }, [](Fake& b) { b.latency = 900; }, 1},
      {"upload mode", [](Fake& a) { a.up_mode = 1; }, [](Fake& b) { b.priority = 2; }, 1},
      {"priority", [](Fake& a) { a.priority = 1; }, [](Fake& b) { b.estimate = 1; }, 1},
      {"settled: higher estimate", [](Fake& a) { a.estimate = 50; }, [](Fake& b) { b.estimate = 100; }, 1},
      {"settled: 8 % apart does not decide",
       [](Fake& a) {
         a.estimate = 54;
         a.latency = 90;
       },
       [](Fake& b) { b.estimate = 50; }, 1},
      {"unsettled with a clearly higher estimate leads", [](Fake& a) { a.estimate = 100; }, [](Fake& b) {
         b.settled = false;
         b.estimate = 200;
       },
       1},
      {"unsettled with a lower estimate does not lead",
       [](Fake& a) {
         a.settled = false;
         a.estimate = 20;
       },
       [](Fake& b) {
         b.estimate = 100;
         b.latency = 90;
       },
       1},
      {"unsettled within 10 % does not lead",
       [](Fake& a) {
         a.settled = false;
         a.estimate = 102;
         a.latency = 90;
       },
       [](Fake& b) { b.estimate = 96; }, 1},
      {"higher MOS", [](Fake& a) { a.mos = 3.5; }, [](Fake& b) { b.latency = 90; }, 1},
      {"MOS within 0.01", [](Fake& a) { a.mos = 4.005; }, [](Fake& b) { b.latency = 10; }, 1},
      {"lower sent loss", [](Fake& a) { a.sent_loss = 0.05; }, [](Fake& b) { b.latency = 90; }, 1},
      {"loss within 0.01", [](Fake& a) { a.sent_loss = 0.003; }, [](Fake& b) { b.latency = 10; }, 1},
      {"lower latency", [](Fake& a) { a.latency = 20; }, [](Fake& b) { b.latency = 21; }, -1},
      {"received loss does not rank", [](Fake& a) { a.received_loss = 0.5; }, [](Fake&) {}, 0},
  };
  for (const Case& test : cases) {
    Fake a(1);
    Fake b(2);
    test.a(a);
    test.b(b);
    // Asked in both directions, so a tie needs two false answers and a comparison that claims both
    // orders fails too.
    EXPECT_EQ(CompareConnections(&a, &b), test.expected < 0) << test.what;
    EXPECT_EQ(CompareConnections(&b, &a), test.expected > 0) << test.what;
  }
}

// A strict weak order: irreflexive, transitive, and "neither ranks first" is
// transitive too. Values cluster around the tolerance edges, where pairwise
// tolerances break transitivity.
TEST(CompareConnections, IsAStrictWeakOrderOverRandomSets) {
  std::mt19937 random(20240611);
  // The steps sit around 10 %. With a plain pairwise tolerance 50 would tie with 54 and 54 with
  // 56, but 50 and 56 are 12 % apart and would not tie, which is the break this test looks for.
  const double estimates[] = {0, 0.5, 9, 9.9, 10, 10.5, 11, 11.1, 11.2, 12, 45, 50, 54, 55, 56, 100, 109, 111};
  const double scores[] = {0, 3.0, 3.004, 3.009, 3.01, 3.015, 3.02, 4.1, 4.11};
  const double losses[] = {0, 0.004, 0.009, 0.01, 0.011, 0.015, 0.02, 0.03};
  auto pick = [&random](const auto& values) {
    return values[std::uniform_int_distribution<size_t>(0, std::size(values) - 1)(random)];
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<Fake>> owned;
    for (int i = 0; i < 48; ++i) {
      auto c = std::make_unique<Fake>(static_cast<uint8_t>(i + 1));
      // The early keys are seldom set, so many pairs are equal on them and the comparison reaches
      // the later ones.
      c->poor = random() % 8 == 0;
      c->up_mode = random() % 6 == 0 ? 1 : 0;
      c->priority = random() % 5 == 0 ? 1 : 0;
      c->settled = random() % 3 != 0;
      c->estimate = random() % 4 == 0 ? std::uniform_real_distribution<double>(0, 120)(random) : pick(estimates);
      c->mos = pick(scores);
      c->sent_loss = pick(losses);
      // Only 0, 10, 20 or 30, so that full ties occur often enough to be tested.
      c->latency = static_cast<uint16_t>(random() % 4 * 10);
      owned.push_back(std::move(c));
    }
    const size_t n = owned.size();
    // Each ordered pair is compared once and stored. The triple loop below looks at 48 * 48 * 48 =
    // 110592 combinations a round and only reads this table.
    std::vector<std::vector<bool>> less(n, std::vector<bool>(n));
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) less[i][j] = CompareConnections(owned[i].get(), owned[j].get());
    }
    auto tied = [&less](size_t i, size_t j) { return !less[i][j] && !less[j][i]; };
    for (size_t i = 0; i < n; ++i) {
      ASSERT_FALSE(less[i][i]);
      for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < n; ++k) {
          if (less[i][j] && less[j][k]) {
            ASSERT_TRUE(less[i][k]) << i << " " << j << " " << k;
          }
          // Ties have to form groups. If i ties with j and j with k while i and k differ, the
          // place of j would depend on the order in which a sort happens to compare.
          if (tied(i, j) && tied(j, k)) {
            ASSERT_TRUE(tied(i, k)) << i << " " << j << " " << k;
          }
        }
      }
    }
    ConnectionList list;
    for (const auto& c : owned) list.push_back(c.get());
    SortConnections(list);
    // Standard sorting has undefined results with an inconsistent comparison, so this is
    // meaningful only after the checks above have passed.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), CompareConnections));
  }
}

}  // namespace
}  // namespace kelvaron
