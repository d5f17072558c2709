// The poller against a fake dish over real gRPC on loopback: the fetches and
// what each answer leaves in the caches, the host routes, the actions' bytes,
// deadlines and shutdown during a stalled call, and the cycles' back-off,
// configuration timing and map rules on a fake clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/starlink/proto/device.pb.h"
#include "net/starlink/starlinkstats.h"
#include "net/starlink/starlinkstats_testutil.h"
#include "rtc/fake_clock.h"
#include "rtc/json.h"
#include "tests/fakedish/fakedish.h"
#include "tests/support/logcapture.h"

namespace kelvaron {

namespace device = SpaceX::API::Device;
using fakedish::FakeDish;
using starlink_testing::DishOptions;
using starlink_testing::Network;
using starlink_testing::NoticeCounter;
using starlink_testing::RouteLog;

class StarlinkStatsDishTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dish_.Start("127.0.0.1:0")); }

  std::unique_ptr<StarlinkStats> MakePoller(StarlinkStats::Options options) {
    auto stats = std::make_unique<StarlinkStats>(std::move(options));
    stats->setStatsNotification(notices_.thread(), &notices_, 9);
    stats->setObstructionMapNotification(notices_.thread(), &notices_, 10);
    return stats;
  }
  std::unique_ptr<StarlinkStats> MakePoller() { return MakePoller(DishOptions(dish_.target(), &routes_)); }

  // One statistics (or map) cycle, waited for.
  void StatsCycle(StarlinkStats* stats, const NetworkData& network) {
    const int before = notices_.count(9);
    stats->updateStats({network});
    notices_.WaitFor(9, before + 1);
  }
  void MapCycle(StarlinkStats* stats, const NetworkData& network) {
    const int before = notices_.count(10);
    stats->updateObstructionMaps({network});
    notices_.WaitFor(10, before + 1);
  }
  // Requests of |kind| the dish has received.
  int Received(int kind) {
    int count = 0;
    for (const device::Request& request : dish_.requests()) count += FakeDish::KindOf(request) == kind;
    return count;
  }
  static bool Failures(StarlinkStats* stats, const std::string& guid, StarlinkStats::FailureInfo* out) {
    rtc::CritScope lock(&stats->lock_);
    auto it = stats->failure_info_.find(guid);
    if (it == stats->failure_info_.end()) return false;
    *out = it->second;
    return true;
  }
  // Runs a task on the worker thread and waits for it: the actions' tasks
  // queued before it have ended.
  static void Flush(StarlinkStats* stats) { stats->stats_thread_->BlockingCall([] {}); }

  FakeDish dish_;
  RouteLog routes_;
  NoticeCounter notices_;
};

namespace {

Json::Value ParseJson(const char* text) {
  Json::Value value;
  EXPECT_TRUE(rtc::ParseJson(text, &value)) << text;
  return value;
}

TEST_F(StarlinkStatsDishTest, CyclesFillTheCachesThroughAHostRoute) {
  auto stats = MakePoller();
  const NetworkData network = Network("dish-1", 3);
  StatsCycle(stats.get(), network);

  const Json::Value doc = stats->GetCachedStats("dish-1");
  ASSERT_TRUE(doc.isObject());
  EXPECT_EQ(doc["type"], "starlink");
  EXPECT_EQ(doc["api_version"], "35");
  EXPECT_EQ(doc["dish_state"], "CONNECTED");
  EXPECT_EQ(doc["hardware_version"], "rev3_proto2");
  EXPECT_EQ(doc["connected_routers"][0], "router-fake-1");
  // The configuration was due in the first cycle.
  EXPECT_EQ(doc["sleep_schedule_enabled"], true);
  EXPECT_EQ(doc["sleep_schedule_start_minutes"].asUInt(), 1320u);
  EXPECT_EQ(doc["sleep_schedule_duration_minutes"].asUInt(), 60u);
  EXPECT_EQ(Received(FakeDish::kStatus), 1);
  EXPECT_EQ(Received(FakeDish::kConfig), 1);
  for (const device::Request& request : dish_.requests()) EXPECT_EQ(request.id(), 1u);

  MapCycle(stats.get(), network);
  const Json::Value map = stats->ObstructionMapToJson("dish-1");
  ASSERT_TRUE(map.isObject());
  EXPECT_EQ(map["num_rows"].asUInt(), 4u);
  EXPECT_EQ(map["num_cols"].asUInt(), 3u);
  EXPECT_EQ(map["snr"].size(), 12u);
  EXPECT_EQ(map["reference_frame"], "earth");
  // Captured with the pointing of the cached document.
  EXPECT_EQ(map["captured_az_deg"].asDouble(), 180.0);
  EXPECT_EQ(map["captured_el_deg"].asDouble(), 65.0);

  // Every call pinned to interface 3 by a route that was given back.
  const auto added = routes_.added();
  ASSERT_EQ(added.size(), 3u);
  for (const auto& route : added) EXPECT_EQ(route, std::make_pair(std::string("127.0.0.1"), 3));
  EXPECT_EQ(routes_.released(), (std::vector<int>{100, 101, 102}));

  // The actions a dish that points itself offers.
  EXPECT_EQ(stats->GetAvailableActions(network).size(), 3u);
}

TEST_F(StarlinkStatsDishTest, WhatEachAnswerLeaves) {
  device::Response wrong_member = FakeDish::DefaultResponse(FakeDish::kConfig);
  device::Response old_dish = FakeDish::DefaultResponse(FakeDish::kStatus, 30);
  device::Response edge_dish = FakeDish::DefaultResponse(FakeDish::kStatus, 34);
  const struct {
    const char* name;
    FakeDish::Answer answer;
    bool document;
    const char* logged;  // nullptr: nothing at warning or above
    int failures;
  } rows[] = {
      {"current dish", FakeDish::Reply(FakeDish::DefaultResponse(FakeDish::kStatus)), true, nullptr, 0},
      {"api version 30", FakeDish::Reply(old_dish), true,
       "Starlink API version 30 is below minimum 35 \xE2\x80\x94 skipping stats parse", 0},
      {"api version 34", FakeDish::Reply(edge_dish), true, "below minimum 35", 0},
      {"error status", FakeDish::Fail(grpc::StatusCode::UNAVAILABLE, "dish asleep"), false,
       "Failed to fetch stats from dish-1: dish asleep (code: 14)", 1},
      {"another member", FakeDish::Reply(wrong_member), false, "Response has no dish_get_status field", 1},
      // A newer dish's member 2005 and an unnamed alert 13 are carried.
      {"unknown fields", {FakeDish::FromHex("18 23 AA 7D 00 A2 7D 05 EA 3E 02 68 01")}, true, nullptr, 0},
      // An answer that does not parse fails the call as a whole.
      {"invalid UTF-8", {FakeDish::FromHex("18 23 A2 7D 04 82 41 01 FF")}, false,
       "No response to stats from dish-1: res 1 ok 0 tag 1", 1},
      {"not a message", {FakeDish::FromHex("A2 7D 05 00")}, false, "No response to stats from dish-1: res 1 ok 0 tag 1",
       1},
      {"empty answer", {std::string()}, true, "Starlink API version 0 is below minimum 35", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::LogCapture log(rtc::LS_WARNING);
    dish_.SetAnswer(FakeDish::kStatus, row.answer);
    auto stats = MakePoller();
    StatsCycle(stats.get(), Network("dish-1", 2));
    const Json::Value doc = stats->GetCachedStats("dish-1");
    EXPECT_EQ(doc.isObject(), row.document);
    if (row.logged) {
      EXPECT_EQ(log.Count(row.logged), 1u) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
    StarlinkStats::FailureInfo failures;
    ASSERT_TRUE(Failures(stats.get(), "dish-1", &failures));
    EXPECT_EQ(failures.stats_failures, row.failures);
    EXPECT_EQ(routes_.added().size(), routes_.released().size());
  }
  // An old dish's document says only that it is too old.
  dish_.SetAnswer(FakeDish::kStatus, FakeDish::Reply(old_dish));
  dish_.SetAnswer(FakeDish::kConfig, FakeDish::Reply(FakeDish::DefaultResponse(FakeDish::kConfig, 30)));
  auto stats = MakePoller();
  StatsCycle(stats.get(), Network("dish-1"));
  const Json::Value doc = stats->GetCachedStats("dish-1");
  EXPECT_EQ(doc.getMemberNames(), (std::vector<std::string>{"api_version", "type", "unsupported_api_version"}));
  EXPECT_EQ(doc["api_version"], "30");
}

TEST_F(StarlinkStatsDishTest, NoRouteWithoutAnInterface) {
  auto stats = MakePoller();
  StatsCycle(stats.get(), Network("dish-1", 0));
  EXPECT_TRUE(stats->GetCachedStats("dish-1").isObject());
  EXPECT_TRUE(routes_.added().empty());
}

TEST_F(StarlinkStatsDishTest, ActionsSendTheirRequests) {
  testing_support::LogCapture log;
  auto stats = MakePoller();
  const NetworkData network = Network("dish-1", 4);
  StatsCycle(stats.get(), network);  // starts the worker thread
  const size_t first = dish_.request_bytes().size();

  const struct {
    const char* action;
    const char* value;
    const char* bytes;
  } rows[] = {
      {"reboot", "null", "08 01 CA 3E 00"},
      {"stow", R"({"ignored":1})", "08 01 92 7D 00"},
      {"unstow", "null", "08 01 92 7D 02 08 01"},
      {"set_sleep_schedule", R"({"enabled":true,"start_minutes":1320,"duration_minutes":60})",
       "08 01 EA 7D 07 08 A8 0A 10 3C 18 01"},
      {"set_sleep_schedule", R"({"enabled":false,"start_minutes":120,"duration_minutes":60})",
       "08 01 EA 7D 04 08 78 10 01"},
  };
  for (const auto& row : rows) EXPECT_TRUE(stats->performAction(network, row.action, ParseJson(row.value)));
  Flush(stats.get());
  const std::vector<std::string> sent = dish_.request_bytes();
  ASSERT_EQ(sent.size(), first + std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(FakeDish::ToHex(sent[first + i]), rows[i].bytes) << rows[i].action;
  EXPECT_TRUE(log.Contains("Starlink action 'unstow' on dish-1 => ok"));
  EXPECT_EQ(log.Count("Starlink action 'set_sleep_schedule' on dish-1 => ok"), 2u);

  // The dish's answer is not read: an old dish's power-save answer is fine,
  // an error is not.
  dish_.SetAnswer(FakeDish::kReboot, FakeDish::Fail(grpc::StatusCode::INTERNAL, "busy"));
  EXPECT_TRUE(stats->performAction(network, "reboot", Json::Value()));
  Flush(stats.get());
  EXPECT_TRUE(log.Contains("Starlink gRPC error for dish-1: busy (code: 13)"));
  EXPECT_TRUE(log.Contains("Starlink action 'reboot' on dish-1 => failed"));
  EXPECT_EQ(routes_.added().size(), routes_.released().size());
}

TEST_F(StarlinkStatsDishTest, StalledCallsEndAtTheirDeadline) {
  testing_support::LogCapture log;
  StarlinkStats::Options options = DishOptions(dish_.target(), &routes_);
  options.fetch_deadline = std::chrono::milliseconds(200);
  options.action_deadline = std::chrono::milliseconds(200);
  auto stats = MakePoller(options);
  dish_.SetAnswer(FakeDish::kAnyKind, FakeDish::Stall());
  dish_.SetAnswer(FakeDish::kStatus, FakeDish::Stall());
  dish_.SetAnswer(FakeDish::kReboot, FakeDish::Stall());
  StatsCycle(stats.get(), Network("dish-1", 1));
  EXPECT_TRUE(log.Contains("Failed to fetch stats from dish-1: Deadline Exceeded (code: 4)")) << log.text();
  EXPECT_TRUE(stats->performAction(Network("dish-1", 1), "reboot", Json::Value()));
  Flush(stats.get());
  EXPECT_TRUE(log.Contains("Starlink gRPC error for dish-1: Deadline Exceeded (code: 4)"));
  EXPECT_EQ(routes_.added().size(), 2u);
  EXPECT_EQ(routes_.released().size(), 2u);
}

TEST_F(StarlinkStatsDishTest, DestroyingThePollerCancelsTheCallInFlight) {
  for (int kind : {FakeDish::kStatus, FakeDish::kObstructionMap, FakeDish::kReboot}) {
    SCOPED_TRACE(kind);
    FakeDish dish;
    ASSERT_TRUE(dish.Start("127.0.0.1:0"));
    dish.SetAnswer(kind, FakeDish::Stall());
    testing_support::LogCapture log(rtc::LS_WARNING);
    RouteLog routes;
    // No deadline would end this call within the test's time: only the
    // cancel can.
    StarlinkStats::Options options = DishOptions(dish.target(), &routes);
    options.fetch_deadline = options.action_deadline = std::chrono::hours(1);
    auto stats = std::make_unique<StarlinkStats>(options);
    const NetworkData network = Network("dish-1", 5);
    if (kind == FakeDish::kStatus) {
      stats->updateStats({network});
    } else if (kind == FakeDish::kObstructionMap) {
      stats->updateObstructionMaps({network});
    } else {
      stats->updateObstructionMaps({network});
      ASSERT_TRUE(dish.WaitForRequests(1, std::chrono::seconds(30)));
      ASSERT_TRUE(stats->performAction(network, "reboot", Json::Value()));
    }
    ASSERT_TRUE(dish.WaitForRequests(kind == FakeDish::kReboot ? 2 : 1, std::chrono::seconds(30)));
    // Queued behind the stalled call: dropped.
    stats->updateStats({network});
    stats.reset();
    // The exchange ends quietly (its failure lines all name "from dish-1").
    EXPECT_FALSE(log.Contains("from dish-1")) << log.text();
    EXPECT_EQ(routes.added().size(), routes.released().size());
    EXPECT_EQ(dish.requests().size(), kind == FakeDish::kReboot ? 2u : 1u);
  }
}

// Destroyed at every point of its work against a dish that answers at once:
// no call starts on a queue already shut down, and nothing is left behind.
TEST_F(StarlinkStatsDishTest, DestroyedAtAnyMoment) {
  const NetworkData networks[] = {Network("dish-1", 1), Network("dish-2", 2)};
  for (int i = 0; i < 30; ++i) {
    auto stats = MakePoller();
    stats->updateStats({networks[0], networks[1]});
    stats->updateObstructionMaps({networks[0], networks[1]});
    stats->performAction(networks[0], "reboot", Json::Value());
    stats->updateStats({networks[1]});
    if (i % 3 == 1) dish_.WaitForRequests(dish_.request_bytes().size() + 1, std::chrono::seconds(5));
    stats.reset();
  }
  EXPECT_EQ(routes_.added().size(), routes_.released().size());
}

// The back-off of the statistics cycle, step by step on a fake clock: two
// failures pause a network, a paused one is probed once per 60000 ms, one
// success ends the pause.
TEST_F(StarlinkStatsDishTest, BackOffTable) {
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  auto stats = MakePoller();
  const NetworkData network = Network("dish-1");
  const FakeDish::Answer fail = FakeDish::Fail(grpc::StatusCode::UNAVAILABLE, "down");
  const FakeDish::Answer ok = FakeDish::Reply(FakeDish::DefaultResponse(FakeDish::kStatus));
  const struct {
    int64_t advance_ms;
    bool dish_ok;
    bool fetched;
    int failures;
    bool probe_logged;
  } steps[] = {
      {0, false, true, 1, false},     {0, false, true, 2, false},      {0, false, false, 2, false},
      {59999, false, false, 2, false}, {1, false, true, 3, true},      {0, false, false, 3, false},
      {60000, false, true, 4, false},  {59999, true, false, 4, false}, {1, true, true, 0, false},
      {0, true, true, 0, false},       {0, false, true, 1, false},
  };
  int fetches = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    clock.AdvanceTime(step.advance_ms);
    dish_.SetAnswer(FakeDish::kStatus, step.dish_ok ? ok : fail);
    log.Clear();
    StatsCycle(stats.get(), network);
    fetches += step.fetched;
    EXPECT_EQ(Received(FakeDish::kStatus), fetches);
    StarlinkStats::FailureInfo failures;
    ASSERT_TRUE(Failures(stats.get(), "dish-1", &failures));
    EXPECT_EQ(failures.stats_failures, step.failures);
    EXPECT_EQ(log.Contains("Probing Starlink network dish-1 after 2 consecutive failures (paused-retry every 60s)"),
              step.probe_logged);
    EXPECT_EQ(log.Contains("Failed to fetch Starlink stats for network dish-1"), step.fetched && !step.dish_ok);
    // A skipped or failed network has no document after the cycle.
    EXPECT_EQ(stats->GetCachedStats("dish-1").isObject(), step.fetched && step.dish_ok);
  }
}

// When the configuration is fetched: in the first cycle, then 300000 ms after
// each due cycle, only when that cycle's status fetch succeeded; and at once
// after a successful sleep-schedule action.
TEST_F(StarlinkStatsDishTest, ConfigTimingTable) {
  rtc::ScopedFakeClock clock;
  auto stats = MakePoller();
  const NetworkData network = Network("dish-1");
  const FakeDish::Answer status_ok = FakeDish::Reply(FakeDish::DefaultResponse(FakeDish::kStatus));
  const FakeDish::Answer config_ok = FakeDish::Reply(FakeDish::DefaultResponse(FakeDish::kConfig));
  const FakeDish::Answer fail = FakeDish::Fail(grpc::StatusCode::UNAVAILABLE, "down");
  const struct {
    int64_t advance_ms;
    bool status_ok;
    bool config_ok;
    bool config_fetched;
    bool schedule_shown;
  } steps[] = {
      {0, true, false, true, false},       // due; the fetch fails: nothing to show yet
      {1, true, true, false, false},       // not due again for 300000 ms
      {299998, true, true, false, false},  //
      {1, true, true, true, true},         // due again
      {300000, false, true, false, false},  // due, but the status failed: waits
      {1, true, true, false, true},        // the cached configuration still shows
      {299999, true, true, true, true},    // due again
  };
  int fetched = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    clock.AdvanceTime(step.advance_ms);
    dish_.SetAnswer(FakeDish::kStatus, step.status_ok ? status_ok : fail);
    dish_.SetAnswer(FakeDish::kConfig, step.config_ok ? config_ok : fail);
    // Keep the network out of its pause.
    stats->resetFailureInfo("dish-1");
    StatsCycle(stats.get(), network);
    fetched += step.config_fetched;
    EXPECT_EQ(Received(FakeDish::kConfig), fetched);
    const Json::Value doc = stats->GetCachedStats("dish-1");
    EXPECT_EQ(doc.isMember("sleep_schedule_enabled"), step.schedule_shown);
  }

  // A successful sleep-schedule action makes the configuration due at once;
  // a failed one does not.
  dish_.SetAnswer(FakeDish::kPowerSave, fail);
  ASSERT_TRUE(stats->performAction(network, "set_sleep_schedule",
                                   ParseJson(R"({"enabled":false,"start_minutes":0,"duration_minutes":5})")));
  StatsCycle(stats.get(), network);
  EXPECT_EQ(Received(FakeDish::kConfig), fetched);
  dish_.SetAnswer(FakeDish::kPowerSave, FakeDish::Reply(device::Response()));
  ASSERT_TRUE(stats->performAction(network, "set_sleep_schedule",
                                   ParseJson(R"({"enabled":false,"start_minutes":0,"duration_minutes":5})")));
  StatsCycle(stats.get(), network);
  EXPECT_EQ(Received(FakeDish::kConfig), fetched + 1);
  // Switched off: shown as off, without its minutes.
  device::Response off = FakeDish::DefaultResponse(FakeDish::kConfig);
  off.mutable_dish_get_config()->mutable_dish_config()->set_sleep_schedule_enabled(false);
  dish_.SetAnswer(FakeDish::kConfig, FakeDish::Reply(off));
  clock.AdvanceTime(StarlinkStats::kConfigFetchIntervalMs);
  StatsCycle(stats.get(), network);
  const Json::Value doc = stats->GetCachedStats("dish-1");
  EXPECT_EQ(doc["sleep_schedule_enabled"], false);
  EXPECT_FALSE(doc.isMember("sleep_schedule_start_minutes"));
  EXPECT_FALSE(doc.isMember("sleep_schedule_duration_minutes"));
}

// The obstruction-map cycle: a network with 2 or more map failures is tried
// once per 60000 ms; a cached map survives failures and goes when the dish
// reports its map reset.
TEST_F(StarlinkStatsDishTest, MapCycleTable) {
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  auto stats = MakePoller();
  const NetworkData network = Network("dish-1");
  const FakeDish::Answer ok = FakeDish::Reply(FakeDish::DefaultResponse(FakeDish::kObstructionMap));
  const FakeDish::Answer fail = FakeDish::Fail(grpc::StatusCode::UNAVAILABLE, "down");
  const struct {
    int64_t advance_ms;
    bool dish_ok;
    bool fetched;
    int failures;
    bool map_cached;
  } steps[] = {
      {0, true, true, 0, true},       {0, false, true, 1, true},  {0, false, true, 2, true},
      {0, false, false, 2, true},     {59999, true, false, 2, true}, {1, false, true, 3, true},
      {60000, true, true, 0, true},   {0, false, true, 1, true},
  };
  int fetches = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    clock.AdvanceTime(step.advance_ms);
    dish_.SetAnswer(FakeDish::kObstructionMap, step.dish_ok ? ok : fail);
    MapCycle(stats.get(), network);
    fetches += step.fetched;
    EXPECT_EQ(Received(FakeDish::kObstructionMap), fetches);
    StarlinkStats::FailureInfo failures;
    ASSERT_TRUE(Failures(stats.get(), "dish-1", &failures));
    EXPECT_EQ(failures.map_failures, step.failures);
    EXPECT_EQ(stats->ObstructionMapToJson("dish-1").isObject(), step.map_cached);
  }
  // Without a document the capture's pointing is 0; the age counts from the
  // capture.
  clock.AdvanceTime(5000);
  Json::Value map = stats->ObstructionMapToJson("dish-1");
  EXPECT_EQ(map["captured_az_deg"].asDouble(), 0.0);
  EXPECT_EQ(map["age_ms"].asInt64(), 5000 + 0);

  // Two status failures pause the map too.
  dish_.SetAnswer(FakeDish::kStatus, fail);
  StatsCycle(stats.get(), network);
  StatsCycle(stats.get(), network);
  clock.AdvanceTime(60000);
  dish_.SetAnswer(FakeDish::kObstructionMap, ok);
  MapCycle(stats.get(), network);
  const int tried = Received(FakeDish::kObstructionMap);
  MapCycle(stats.get(), network);
  EXPECT_EQ(Received(FakeDish::kObstructionMap), tried);

  // The dish reports its map reset: the cached map goes at the next update,
  // even while a map cycle is still running.
  device::Response reset = FakeDish::DefaultResponse(FakeDish::kStatus);
  reset.mutable_dish_get_status()->mutable_alerts()->set_obstruction_map_reset(true);
  dish_.SetAnswer(FakeDish::kStatus, FakeDish::Reply(reset));
  stats->resetFailureInfo("dish-1");
  StatsCycle(stats.get(), network);
  ASSERT_TRUE(stats->ObstructionMapToJson("dish-1").isObject());
  // The cycle that this update starts stores a new map for dish-1 and then
  // waits for dish-2's.
  log.Clear();
  dish_.SetAnswers(FakeDish::kObstructionMap, {ok, FakeDish::Stall()});
  const size_t before = dish_.request_bytes().size();
  stats->updateObstructionMaps({network, Network("dish-2")});
  EXPECT_TRUE(log.Contains("Dish reported obstruction_map_reset, dropping cached map for dish-1"));
  ASSERT_TRUE(dish_.WaitForRequests(before + 2, std::chrono::seconds(30)));
  ASSERT_TRUE(stats->ObstructionMapToJson("dish-1").isObject());
  log.Clear();
  stats->updateObstructionMaps({Network("dish-1")});
  EXPECT_TRUE(log.Contains("Dish reported obstruction_map_reset, dropping cached map for dish-1"));
  EXPECT_TRUE(log.Contains("Starlink obstruction-map fetch already in progress"));
  EXPECT_TRUE(stats->ObstructionMapToJson("dish-1").isNull());
  dish_.ReleaseStalled();
}

}  // namespace
}  // namespace kelvaron
