#include "webrtc/channel/connectionfilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/fake_clock.h"
#include "rtc/logging.h"
#include "webrtc/connection/fake_connectionwrapper.h"

namespace kelvaron {
namespace {

using Fake = FakeConnectionWrapper;

struct Connections {
  std::vector<std::unique_ptr<Fake>> owned;
  Fake& Add(uint64_t port_id = 1) {
    owned.push_back(std::make_unique<Fake>(static_cast<uint8_t>(owned.size() + 1), port_id));
    return *owned.back();
  }
  ConnectionList List() const {
    ConnectionList list;
    for (const auto& c : owned) list.push_back(c.get());
    return list;
  }
};

std::vector<int> Ids(const ConnectionList& list) {
  std::vector<int> ids;
  for (const CricketConnectionWrapper* c : list) ids.push_back(c->GetId());
  return ids;
}

class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { text += message; }
  bool Has(const std::string& part) const { return text.find(part) != std::string::npos; }
  std::string text;
};

// Restores the process-wide switches after a test that moves them.
class SwitchesFixture : public ::testing::Test {
 protected:
  ~SwitchesFixture() override {
    SetForceWebSocketTransport(false);
    SetBondingFilterEnabled(true);
  }
};

using Switches = SwitchesFixture;

TEST_F(Switches, ChangesAreLoggedOnce) {
  LogCapture log;
  SetBondingFilterEnabled(false);
  SetBondingFilterEnabled(false);
  SetForceWebSocketTransport(true);
  EXPECT_FALSE(IsBondingFilterEnabled());
  EXPECT_TRUE(IsForceWebSocketTransport());
  EXPECT_EQ(log.text.find("Setting bonding filter enabled to 0"),
            log.text.rfind("Setting bonding filter enabled to 0"));
  EXPECT_TRUE(log.Has("Setting force WebSocket transport to 1"));
}

// ---- transport filter ----

struct TransportCase {
  const char* what;
  bool prefer_tcp;
  bool force_websocket;
  // kind ('u', 't', 'w'), port key, usable
  std::vector<std::tuple<char, uint64_t, bool>> connections;
  std::vector<int> kept;  // ids, 1-based in list order
};

using TransportFilter = SwitchesFixture;

TEST_F(TransportFilter, KeepsOneTransportPerNetwork) {
  const TransportCase cases[] = {
      {"TCP preferred: usable TCP beats usable UDP", true, false, {{'u', 1, true}, {'t', 1, true}}, {2}},
      {"UDP preferred: usable UDP beats usable TCP", false, false, {{'u', 1, true}, {'t', 1, true}}, {1}},
      {"the other protocol stays while the preferred does not work",
       true, false, {{'u', 1, true}, {'t', 1, false}}, {1}},
      {"an unusable preferred one stays where nothing works",
       true, false, {{'u', 1, false}, {'t', 1, false}}, {2}},
      {"websocket only where no UDP or TCP works",
       true, false, {{'w', 1, true}, {'u', 1, true}, {'w', 2, true}, {'u', 2, false}}, {2, 3}},
      {"an unusable websocket never stays unforced", true, false, {{'w', 1, false}, {'t', 2, true}}, {2}},
      {"networks are judged apart", true, false,
       {{'u', 1, true}, {'t', 1, true}, {'u', 2, true}, {'t', 2, false}}, {2, 3}},
      {"forced: a usable websocket wins", true, true, {{'u', 1, true}, {'t', 1, true}, {'w', 1, true}}, {3}},
      {"forced: an unusable websocket stays where nothing else works",
       true, true, {{'w', 1, false}, {'t', 1, false}, {'u', 2, true}}, {1, 3}},
      {"forced: without a websocket the preferred protocol", true, true,
       {{'u', 1, true}, {'t', 1, true}}, {2}},
      {"forced: an unusable websocket beside a usable TCP goes", true, true,
       {{'w', 1, false}, {'t', 1, true}}, {2}},
      {"no port key: removed", true, false, {{'t', 0, true}, {'t', 1, true}}, {2}},
      {"fewer than two: untouched", true, false, {{'u', 0, false}}, {1}},
  };
  for (const TransportCase& test : cases) {
    SetForceWebSocketTransport(test.force_websocket);
    Connections set;
    for (auto [kind, port, usable] : test.connections) {
      Fake& c = set.Add(port);
      if (kind == 't') c.Tcp();
      if (kind == 'w') c.WebSocket();
      c.ready = usable;
    }
    ConnectionList list = set.List();
    TransportConnectionFilter().Filter(list, test.prefer_tcp);
    EXPECT_EQ(Ids(list), test.kept) << test.what;
  }
}

// In the automatic mode, once a TCP link keeps losing while its network has
// a ready UDP link, every network goes over UDP where it can; a TCP mode
// the user chose keeps to TCP, and without a ready UDP link nothing moves.
TEST_F(TransportFilter, AutomaticModePrefersUdpOnceATcpLinkKeepsLosing) {
  struct Case {
    const char* what;
    bool automatic;
    bool lossy_network_has_udp;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"automatic: UDP everywhere", true, true, {1, 3}},
      {"automatic, no ready UDP beside the lossy link: TCP", true, false, {2, 4}},
      {"TCP chosen by the user: TCP whatever it loses", false, true, {2, 4}},
  };
  for (const Case& test : cases) {
    LogCapture log;
    Connections set;
    Fake& udp = set.Add(1);
    Fake& tcp = set.Add(1);
    tcp.Tcp();
    tcp.lossy_stream = true;
    udp.ready = test.lossy_network_has_udp;
    set.Add(2);
    set.Add(2).Tcp();
    TransportConnectionFilter filter;
    filter.set_automatic(test.automatic);
    const bool moved = test.kept.front() == 1;
    // The move is told once, when it happens.
    EXPECT_EQ(filter.UpdateLossyLinks(set.List()), moved) << test.what;
    EXPECT_FALSE(filter.UpdateLossyLinks(set.List())) << test.what;
    ConnectionList list = set.List();
    filter.Filter(list, true);
    EXPECT_EQ(Ids(list), test.kept) << test.what;
    EXPECT_EQ(log.Has("Preferring UDP, a TCP link keeps losing"), moved) << test.what;

    // Once the link measures clean again TCP is preferred again.
    tcp.lossy_stream = false;
    EXPECT_FALSE(filter.UpdateLossyLinks(set.List())) << test.what;
    list = set.List();
    filter.Filter(list, true);
    EXPECT_EQ(Ids(list), (std::vector<int>{2, 4})) << test.what;
    EXPECT_EQ(log.Has("Preferring TCP again"), moved) << test.what;
  }
}

// When the automatic transport moves to UDP, each network's UDP link
// starts from what the network's TCP link measured, unless it has a
// settled estimate of its own; a TCP link still starting up has nothing
// to hand over, and a UDP link that is not ready takes nothing.
TEST(TransportHandOvers, EachFreshUdpLinkStartsFromItsNetworksTcpLink) {
  Connections set;
  Fake& fresh_udp = set.Add(1);
  Fake& settled_tcp = set.Add(1).Tcp();
  Fake& measured_udp = set.Add(2);
  set.Add(2).Tcp();
  Fake& udp_beside_unsettled = set.Add(3);
  Fake& unsettled_tcp = set.Add(3).Tcp();
  Fake& waiting_udp = set.Add(4);
  set.Add(4).Tcp();
  fresh_udp.settled = udp_beside_unsettled.settled = waiting_udp.settled = false;
  unsettled_tcp.settled = false;
  waiting_udp.ready = false;
  measured_udp.settled = true;

  const auto hand_overs = TransportHandOvers(set.List());
  ASSERT_EQ(hand_overs.size(), 1u);
  EXPECT_EQ(hand_overs.front().first, &settled_tcp);
  EXPECT_EQ(hand_overs.front().second, &fresh_udp);
}

// ---- poor, priority, able-to-send ----

TEST(PoorConnectionFilter, SetsPoorAsideButNeverEmptiesTheList) {
  Connections set;
  Fake& a = set.Add();
  Fake& b = set.Add();
  Fake& c = set.Add();
  a.poor = c.poor = true;
  ConnectionList list = set.List();
  ConnectionList aside;
  PoorConnectionFilter().Filter(list, aside);
  EXPECT_EQ(Ids(list), std::vector<int>({2}));
  EXPECT_EQ(Ids(aside), std::vector<int>({1, 3}));

  b.poor = true;
  a.able_to_send = false;
  list = set.List();
  PoorConnectionFilter().Filter(list, aside);
  EXPECT_EQ(Ids(list), std::vector<int>({2}));  // the first poor one able to send comes back
  EXPECT_EQ(Ids(aside), std::vector<int>({1, 3}));

  b.able_to_send = c.able_to_send = false;
  list = set.List();
  PoorConnectionFilter().Filter(list, aside);
  EXPECT_TRUE(list.empty());

  ConnectionList one = {&a};
  PoorConnectionFilter().Filter(one, aside);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(aside.empty());
}

TEST(PriorityConnectionFilter, BackupWithoutUsageGoesWhilePrimariesExist) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> priority_and_index;
    std::vector<int> kept;
    std::vector<int> index_after;
  } cases[] = {
      {"one: full usage", {{2, 0}}, {1}, {4}},
      {"ALWAYS and an idle BACKUP", {{0, 4}, {2, 0}}, {1}, {4, 0}},
      {"a BACKUP in use stays", {{0, 4}, {2, 2}}, {1, 2}, {4, 2}},
      {"NEVER without usage goes", {{1, 3}, {100, 0}}, {1}, {3, 0}},
      {"only BACKUPs, none in use: all full", {{2, 0}, {2, 0}}, {1, 2}, {4, 4}},
      {"only BACKUPs, one in use: unchanged", {{2, 0}, {2, 1}}, {1, 2}, {0, 1}},
      {"primaries without usage: made full, idle backups go", {{1, 0}, {0, 0}, {2, 0}}, {1, 2}, {4, 4, 0}},
  };
  for (const Case& test : cases) {
    Connections set;
    for (auto [priority, index] : test.priority_and_index) {
      Fake& c = set.Add();
      c.priority = priority;
      c.cost_index = index;
    }
    ConnectionList list = set.List();
    PriorityConnectionFilter().Filter(list);
    EXPECT_EQ(Ids(list), test.kept) << test.what;
    for (size_t i = 0; i < set.owned.size(); ++i) {
      EXPECT_EQ(set.owned[i]->cost_index, test.index_after[i]) << test.what << " #" << i + 1;
    }
  }
}

// ---- bonding filter ----

class BondingFilter : public SwitchesFixture {
 protected:
  // Two links with fresh samples, no loss, settled at 10 Mbps, SECONDARY so
  // that the primary exception stays out of the way.
  BondingFilter() {
    for (int i = 0; i < 2; ++i) {
      Fake& c = set.Add();
      c.priority = 1;
      c.estimate = 10;
      c.min_latency = 40;
      c.latency = 50;
      c.packet_latency = 50;
    }
  }
  Fake& first() { return *set.owned[0]; }
  Fake& second() { return *set.owned[1]; }
  // Starts a new state-update interval: the connections forget that their
  // mark changed.
  void NextInterval() {
    for (auto& c : set.owned) c->filtered_changed = false;
  }
  ConnectionList Run(uint32_t size = 1500, double threshold = 30) {
    ConnectionList list = set.List();
    BondingConnectionFilter().Filter(list, size, threshold);
    return list;
  }
  Connections set;
};

TEST_F(BondingFilter, TransferLatency) {
  Fake& c = first();
  double part = 0;
  // 40 ms path + 1500 bytes at 10 Mbps (1.2 ms); threshold part adds 8.5
  // transfers and 100 ms.
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, false, &part), 0.0412, 1e-9);
  EXPECT_NEAR(part, 0.0102 + 0.04 + 0.1, 1e-9);
  c.jitter = 10;
  c.sent_loss = 0.15;
  c.received_loss = 0.05;
  c.packet_latency = 100;  // twice the latency
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, false, nullptr), 0.05 * 2 * 2 + 0.0012, 1e-9);
  c.just_out_of_startup = true;  // the packets' round trip counts its start-up's queue
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, false, nullptr), 0.05 * 2 + 0.0012, 1e-9);
  c.just_out_of_startup = false;
  c.ticks_since_latency_sample = 5;  // stale: the path delay alone
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, false, nullptr), 0.05 + 0.0012, 1e-9);
  c.jitter = 65535;  // no samples: the 16-bit sum takes a millisecond off
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, false, nullptr), 0.039 + 0.0012, 1e-9);
  c.jitter = 0;
  c.settled = false;
  c.estimate = 0.005;
  c.mathis = 1;
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, false, &part), 0.04, 1e-9);
  EXPECT_NEAR(part, 0.14, 1e-9);
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, true, nullptr), 0.04 + 0.012, 1e-9);
  c.cost_index = 0;
  EXPECT_NEAR(BondingConnectionFilter::TransferLatency(&c, 1500, false, &part), 0.04 + 999999.0, 1e-6);
}

TEST_F(BondingFilter, SlowPathIsFilteredWithHysteresis) {
  // First: 41.2 ms, threshold max(82.4 ms, 150.2 ms); second at 200 ms is
  // above it.
  second().min_latency = 200;
  EXPECT_EQ(Ids(Run()), std::vector<int>({1}));
  EXPECT_TRUE(second().filtered);
  EXPECT_EQ(second().filter_count, 1);
  EXPECT_TRUE(second().filtered_period_open);

  // Recovered in the same interval: stays marked (and out) until the next.
  second().min_latency = 40;
  EXPECT_EQ(Ids(Run()), std::vector<int>({1, 2}));  // the changed mark keeps it listed, untouched
  EXPECT_TRUE(second().filtered);
  NextInterval();
  EXPECT_EQ(Ids(Run()), std::vector<int>({1, 2}));
  EXPECT_FALSE(second().filtered);
  EXPECT_FALSE(second().filtered_period_open);

  // Slow again in the interval it was unfiltered in: not filtered yet.
  second().min_latency = 200;
  EXPECT_EQ(Ids(Run()), std::vector<int>({1, 2}));
  EXPECT_FALSE(second().filtered);
  NextInterval();
  EXPECT_EQ(Ids(Run()), std::vector<int>({1}));
  EXPECT_EQ(second().filter_count, 2);
  // Still slow next interval: stays out, counted once.
  NextInterval();
  EXPECT_EQ(Ids(Run()), std::vector<int>({1}));
  EXPECT_EQ(second().filter_count, 2);
}

TEST_F(BondingFilter, ThresholdIsTwiceTheBestOrItsOwnPartWhicheverIsLarger) {
  // Long paths: first 300 ms + 1.2 ms, threshold max(602.4 ms, 410.2 ms).
  first().min_latency = 300;
  second().min_latency = 600;
  EXPECT_EQ(Ids(Run()), std::vector<int>({1, 2}));
  NextInterval();
  second().min_latency = 602;  // 603.2 ms
  EXPECT_EQ(Ids(Run()), std::vector<int>({1}));
}

TEST_F(BondingFilter, BandwidthFloor) {
  struct Case {
    double slow;
    bool filtered;
  } cases[] = {{10, true}, {11.76, true}, {12, false}};
  for (const Case& test : cases) {
    first().estimate = 100;
    first().priority = 0;
    second().estimate = test.slow;
    second().filtered = false;
    second().filtered_changed = false;
    EXPECT_EQ(Run().size(), test.filtered ? 1u : 2u) << test.slow;
  }
  // An unsettled estimate is not judged by the floor.
  NextInterval();
  second().filtered = false;
  second().estimate = 1;
  second().settled = false;
  EXPECT_EQ(Run().size(), 2u);
}

TEST_F(BondingFilter, APrimaryAboveTheOverflowThresholdStays) {
  first().estimate = 200;   // best bandwidth, not ALWAYS
  second().priority = 0;    // ALWAYS, 20 Mbps: out of ratio (200 / 8.5 = 23.5)
  second().estimate = 20;
  EXPECT_EQ(Run(1500, 30).size(), 1u);
  NextInterval();
  second().filtered = false;
  EXPECT_EQ(Run(1500, 20).size(), 2u);  // at the threshold: it stays
  first().priority = 0;                   // the best one is ALWAYS too: no exception
  NextInterval();
  EXPECT_EQ(Run(1500, 20).size(), 1u);
}

TEST_F(BondingFilter, NeverFiltersTheLastEligibleConnection) {
  // A poor connection is not eligible: beside the one eligible connection a
  // slow poor one stays unmarked, since filtering needs two eligible.
  second().min_latency = 200;
  second().poor = true;
  EXPECT_EQ(Run().size(), 2u);
  EXPECT_FALSE(second().filtered);
  // With a third, eligible connection the poor slow one goes.
  Fake& third = set.Add();
  third.priority = 1;
  NextInterval();
  EXPECT_EQ(Ids(Run()), std::vector<int>({1, 3}));
  EXPECT_TRUE(second().filtered);
}

TEST_F(BondingFilter, AllMarkedOrPoorClearsEveryMark) {
  LogCapture log;
  first().filtered = true;
  second().poor = true;
  EXPECT_EQ(Run().size(), 2u);
  EXPECT_FALSE(first().filtered);
  EXPECT_TRUE(log.Has("All connections are filtered, setting all connections back to unfiltered"));
}

TEST_F(BondingFilter, WithoutRecentAcknowledgementsOnlyBandwidthFilters) {
  first().ticks_since_ack = 5;
  second().ticks_since_ack = 5;
  second().min_latency = 2000;
  EXPECT_EQ(Run().size(), 2u);  // threshold is the largest double
  first().estimate = 100;
  EXPECT_EQ(Run().size(), 1u);  // 10 Mbps is out of ratio
}

TEST_F(BondingFilter, SwitchedOffOrAloneUnmarks) {
  LogCapture log;
  first().filtered = second().filtered = true;
  second().min_latency = 200;
  SetBondingFilterEnabled(false);
  EXPECT_EQ(Run().size(), 2u);
  EXPECT_FALSE(first().filtered);
  EXPECT_FALSE(second().filtered);
  SetBondingFilterEnabled(true);

  first().filtered = true;
  ConnectionList one = {&first()};
  BondingConnectionFilter().Filter(one, 1500, 30);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_FALSE(first().filtered);
  EXPECT_TRUE(log.Has("No longer bonding filtering connection, only one connection, fake#1"));
}

// ---- backup usage ----

class BackupUsage : public ::testing::Test {
 protected:
  BackupUsage() {
    // A settled primary at 10 Mbps against an overflow threshold of 30.
    Fake& primary = set.Add();
    primary.estimate = 10;
    Fake& secondary = set.Add();
    secondary.priority = 1;
    secondary.cost_index = 0;
  }
  Fake& primary() { return *set.owned[0]; }
  Fake& secondary() { return *set.owned[1]; }
  void Update(bool redundant = false) { UpdateBackupUsage(state, set.List(), redundant, 30.0); }

  rtc::ScopedFakeClock clock;
  BackupUsageState state;
  Connections set;
};

TEST_F(BackupUsage, ClimbsStepByStepWhenTheLevelFellToZeroRecently) {
  primary().sent_loss = 0.1;  // lossy: every primary struggles
  state.level_zero_time = static_cast<uint32_t>(rtc::TimeMillis() - 5000);
  for (int expected = 1; expected <= 4; ++expected) {
    Update();
    EXPECT_EQ(state.backup_level, expected);
    EXPECT_EQ(secondary().cost_index, expected);
  }
  Update();
  EXPECT_EQ(state.backup_level, 4);
}

TEST_F(BackupUsage, JumpsToFullWhenTheLevelHasBeenZeroLong) {
  primary().sent_loss = 0.1;
  state.level_zero_time = static_cast<uint32_t>(rtc::TimeMillis() - 5001);
  Update();
  EXPECT_EQ(state.backup_level, 4);
}

TEST_F(BackupUsage, NoHealthyPrimaryMeansFullBackup) {
  primary().poor = true;
  Update();
  EXPECT_EQ(state.backup_level, 4);
  EXPECT_EQ(secondary().cost_index, 4);
}

TEST_F(BackupUsage, SaturatedPrimariesNeedBackupUnlessTheyCarryEnough) {
  // Congested upload starts a measurement; complete and still below the
  // threshold, the primary needs help.
  primary().upload_congested = true;
  primary().measurement_complete = true;
  state.level_zero_time = static_cast<uint32_t>(rtc::TimeMillis());
  Update();
  EXPECT_EQ(primary().measurements_started, 1);
  EXPECT_EQ(state.backup_level, 1);
  Update();
  EXPECT_EQ(primary().measurements_started, 1);  // one running is left alone
  EXPECT_EQ(state.backup_level, 2);
  // Enough on the primaries: straight back to 0.
  primary().estimate = 30;
  Update();
  EXPECT_EQ(state.backup_level, 0);
  EXPECT_EQ(state.level_zero_time, 0u);
  EXPECT_EQ(secondary().cost_index, 0);
  // An unsettled primary counts as enough too.
  primary().estimate = 10;
  primary().settled = false;
  state.backup_level = 3;
  Update();
  EXPECT_EQ(state.backup_level, 0);
  EXPECT_FALSE(primary().measuring);  // no settled estimate: stopped
}

// A primary that is lossy, stalled on a full window, or held back by a
// standing queue while carrying less than the overflow threshold calls for
// backup; any one doing well does not.
TEST_F(BackupUsage, WhatMakesAPrimaryStruggle) {
  struct Case {
    const char* what;
    void (*set)(Fake&);
    bool needs_backup;
  } cases[] = {
      {"healthy", [](Fake&) {}, false},
      {"lossy", [](Fake& c) { c.sent_loss = 0.06; }, true},
      {"loss of 5 % is not lossy", [](Fake& c) { c.sent_loss = 0.05; }, false},
      {"stalled on a full window",
       [](Fake& c) {
         c.last_sent = rtc::TimeMillis() - 501;
         c.bytes_in_flight = c.window;
       },
       true},
      {"full window but sent within the time-out",
       [](Fake& c) {
         c.last_sent = rtc::TimeMillis() - 500;
         c.bytes_in_flight = c.window;
       },
       false},
      {"full window but still pacing",
       [](Fake& c) {
         c.bytes_in_flight = c.window;
         c.bytes_this_round = 1500;
       },
       false},
      {"standing queue below the threshold",
       [](Fake& c) {
         c.latency = 341;
         c.bytes_in_flight = c.window / 4 + 1;
       },
       true},
      {"queue within 300 ms of the minimum",
       [](Fake& c) {
         c.latency = 340;
         c.bytes_in_flight = c.window / 4 + 1;
       },
       false},
      {"standing queue at the threshold",
       [](Fake& c) {
         c.latency = 341;
         c.bytes_in_flight = c.window / 4 + 1;
         c.estimate = 30;
         c.send_rate = 30;
       },
       false},
  };
  for (const Case& test : cases) {
    BackupUsageState fresh;
    fresh.level_zero_time = static_cast<uint32_t>(rtc::TimeMillis());  // climbs one step
    Fake primary(1);
    Fake secondary(2);
    secondary.priority = 1;
    secondary.cost_index = 0;
    primary.last_sent = rtc::TimeMillis();
    test.set(primary);
    UpdateBackupUsage(fresh, {&primary, &secondary}, false, 30.0);
    EXPECT_EQ(fresh.backup_level, test.needs_backup ? 1 : 0) << test.what;
  }
}

TEST_F(BackupUsage, FallsOneLevelPerFourCalmUpdates) {
  state.backup_level = 2;
  for (int i = 0; i < 3; ++i) Update();
  EXPECT_EQ(state.backup_level, 2);
  EXPECT_EQ(state.lower_count, 3);
  Update();
  EXPECT_EQ(state.backup_level, 1);
  EXPECT_EQ(state.lower_count, 0);
  clock.AdvanceTime(1234);
  for (int i = 0; i < 4; ++i) Update();
  EXPECT_EQ(state.backup_level, 0);
  EXPECT_EQ(state.level_zero_time, static_cast<uint32_t>(rtc::TimeMillis()));
}

TEST_F(BackupUsage, RedundantGivesSecondariesFullUsage) {
  Update(true);
  EXPECT_EQ(secondary().cost_index, 4);
}

TEST_F(BackupUsage, EnablesConnectionsUpToTheTarget) {
  LogCapture log;
  state.target_connections = 2;
  secondary().priority = 2;  // BACKUP at index 0
  Update();
  EXPECT_EQ(secondary().cost_index, 4);
  EXPECT_TRUE(log.Has("Enabling sending on connection when only 1/2 connections available: fake#2"));
}

TEST_F(BackupUsage, BackupConnectionsFollowThePrimaries) {
  secondary().priority = 2;
  secondary().cost_index = 4;
  Update();
  EXPECT_EQ(secondary().cost_index, 0);  // a primary is on: the backup stops
  primary().up_mode = 2;                  // STRICT_OFF: the primary is off
  Update();
  EXPECT_EQ(primary().cost_index, 0);
  EXPECT_EQ(secondary().cost_index, 4);
}

TEST_F(BackupUsage, BackupOffSecondaryStopsOnceTheTargetIsMet) {
  secondary().up_mode = 1;
  secondary().cost_index = 4;
  Update();
  EXPECT_EQ(secondary().cost_index, 0);
}

TEST_F(BackupUsage, OpenWindowForALoneSender) {
  state.allow_open_window = true;
  Update();
  EXPECT_TRUE(primary().limits_disabled);
  EXPECT_FALSE(secondary().limits_disabled);
  secondary().priority = 0;  // a second enabled connection
  Update();
  EXPECT_FALSE(primary().limits_disabled);
  EXPECT_FALSE(secondary().limits_disabled);
  state.allow_open_window = false;
  secondary().priority = 1;
  secondary().cost_index = 0;
  Update();
  EXPECT_FALSE(primary().limits_disabled);
}

TEST_F(BackupUsage, ResetKeepsTargetAndOpenWindow) {
  state = {true, 3, 4, 2, 77};
  ResetBackupUsage(state);
  EXPECT_TRUE(state.allow_open_window);
  EXPECT_EQ(state.target_connections, 3);
  EXPECT_EQ(state.backup_level, 0);
  EXPECT_EQ(state.lower_count, 0);
  EXPECT_EQ(state.level_zero_time, 0u);
}

}  // namespace
}  // namespace kelvaron
