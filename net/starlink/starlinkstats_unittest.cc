/*
 * Checks the poller through its public calls, partly in test mode, where an update fills the
 * caches before it returns, so results can be read at once. The last test runs real cycles against
 * a fake dish that fails its calls; there the worker thread does the fetching, and notices
 * received on a separate thread tell when a cycle has ended. Refused actions and skipped fetches
 * leave little to inspect except the log, so many checks match log text, and rewording a message
 * in the poller breaks them. A fake clock drives the cases that depend on map age or retry
 * intervals.
 */
#include "net/starlink/starlinkstats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <json/reader.h>

#include "net/starlink/starlinkstats_testutil.h"
#include "rtc/fake_clock.h"
#include "rtc/message_handler.h"
#include "rtc/thread.h"
#include "tests/fakedish/fakedish.h"
#include "tests/support/logcapture.h"

namespace kelvaron {

// Friendship is not inherited by the classes TEST_F derives from this fixture, so the private
// hasActuators is reached through a static forwarder in the befriended class itself.
class StarlinkStatsTest : public ::testing::Test {
 protected:
  static bool HasActuators(const Json::Value& document) { return StarlinkStats::hasActuators(document); }
};

namespace {

using starlink_testing::DishOptions;
using starlink_testing::Network;
using starlink_testing::NoticeCounter;
using fakedish::FakeDish;

// Recounts the raised alerts from their own "value" members, so that the document's separate
// alert_count can be checked against an independent figure. A document without alerts counts 0.
int CountTrueAlerts(const Json::Value& document) {
  int count = 0;
  for (const std::string& key : document["alerts"].getMemberNames()) {
    if (document["alerts"][key]["value"].asBool()) ++count;
  }
  return count;
}

// Runs once for a healthy and once for a troubled dish, each with a new poller so that nothing
// cached carries over.
TEST_F(StarlinkStatsTest, TestModeDocuments) {
  for (bool show_error : {false, true}) {
    StarlinkStats stats;
    stats.SetUseDummyStats(true, show_error);
    EXPECT_TRUE(stats.UseDummyStats());
    stats.updateStats({Network("dish-1"), Network("dish-2")});
    for (const char* guid : {"dish-1", "dish-2"}) {
      const Json::Value doc = stats.GetCachedStats(guid);
      ASSERT_TRUE(doc.isObject()) << guid;
      EXPECT_EQ(doc["type"], "starlink");
      EXPECT_EQ(doc["alerts"].size(), 16u);
      EXPECT_EQ(CountTrueAlerts(doc), show_error ? 1 : 0);
      EXPECT_EQ(doc["alert_count"].asInt(), show_error ? 1 : 0);
      EXPECT_EQ(doc["dl_bandwidth_restricted_reason"], show_error ? "OVERAGE_LIMIT" : "NO_LIMIT");
      // Latency is checked as a range, not a fixed number: 19.4 to 20.5 ms normally and 119.4 to
      // 120.5 ms in trouble.
      const double latency = doc["latency_ms"].asDouble();
      EXPECT_GE(latency, show_error ? 119.4 : 19.4);
      EXPECT_LE(latency, show_error ? 120.5 : 20.5);
      // Even the troubled document carries no dish_state, which is why it does not count as
      // inactive: trouble and inactivity are separate conditions.
      EXPECT_FALSE(doc.isMember("dish_state"));
      EXPECT_FALSE(StarlinkStats::IsDishInactive(doc));
    }
    // A later update holds only the networks it was given.
    stats.updateStats({Network("dish-2")});
    EXPECT_TRUE(stats.GetCachedStats("dish-1").isNull());
    EXPECT_FALSE(stats.GetCachedStats("dish-2").isNull());
  }
}

TEST_F(StarlinkStatsTest, LeavingTestModeForgetsDocumentsButKeepsMaps) {
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  StarlinkStats stats;
  stats.SetUseDummyStats(true, false);
  stats.updateStats({Network("dish-1")});
  stats.updateObstructionMaps({Network("dish-1")});
  // Time moves only here, after the map was generated, so the age_ms read below is exactly 5000.
  clock.AdvanceTime(5000);

  const Json::Value map = stats.ObstructionMapToJson("dish-1");
  ASSERT_TRUE(map.isObject());
  EXPECT_EQ(map["num_rows"].asUInt(), 60u);
  EXPECT_EQ(map["num_cols"].asUInt(), 60u);
  ASSERT_EQ(map["snr"].size(), 3600u);
  EXPECT_EQ(map["snr"][0].asDouble(), -1.0);              // outside the sky circle
  // Values are stored row by row in a 60 by 60 grid, so row 30, column 30 is index 30 * 60 + 30 =
  // 1830 of 3600.
  EXPECT_NEAR(map["snr"][30 * 60 + 30].asDouble(), 0.996, 0.001);  // near the centre
  EXPECT_EQ(map["reference_frame"], "ut");
  EXPECT_EQ(map["age_ms"].asInt64(), 5000);

  stats.SetUseDummyStats(false, false);
  EXPECT_FALSE(stats.UseDummyStats());
  EXPECT_TRUE(stats.GetCachedStats("dish-1").isNull());
  EXPECT_TRUE(stats.ObstructionMapToJson("dish-1").isObject());

  // Forgetting a network without a document logs nothing about documents,
  // but still drops its map.
  stats.clearIspStats("dish-1");
  EXPECT_FALSE(log.Contains("Clearing ISP stats for network dish-1"));
  EXPECT_TRUE(stats.ObstructionMapToJson("dish-1").isNull());
}

// Counterpart to the clearing at the end of the previous test: here a document is cached when the
// network is cleared, so the log line must appear.
TEST_F(StarlinkStatsTest, ClearIspStatsDropsTheDocument) {
  testing_support::LogCapture log;
  StarlinkStats stats;
  stats.SetUseDummyStats(true, false);
  stats.updateStats({Network("dish-1")});
  stats.clearIspStats("dish-1");
  EXPECT_TRUE(log.Contains("Clearing ISP stats for network dish-1"));
  EXPECT_TRUE(stats.GetCachedStats("dish-1").isNull());
}

// The match is exact and case-sensitive: "SLEEPING" is inactive, while "sleeping" and an empty
// state are not.
TEST_F(StarlinkStatsTest, InactiveDishStates) {
  const struct {
    const char* state;
    bool inactive;
  } rows[] = {{"SLEEPING", true},   {"STOWED", true},     {"BOOTING", true},    {"CABLE_TEST", true},
              {"MOVING_WHILE_NOT_ALLOWED", true},         {"SEARCHING", false}, {"CONNECTED", false},
              {"sleeping", false},  {"", false}};
  for (const auto& row : rows) {
    Json::Value doc(Json::objectValue);
    doc["dish_state"] = row.state;
    EXPECT_EQ(StarlinkStats::IsDishInactive(doc), row.inactive) << row.state;
  }
  // A null value, which is what GetCachedStats returns for an unknown network, and an object
  // without dish_state both have to be accepted and read as not inactive.
  EXPECT_FALSE(StarlinkStats::IsDishInactive(Json::Value()));
  EXPECT_FALSE(StarlinkStats::IsDishInactive(Json::Value(Json::objectValue)));
}

TEST_F(StarlinkStatsTest, WhichDishesCanBeStowed) {
  const struct {
    const char* actuators;  // nullptr: no member
    const char* hardware;   // nullptr: no member
    bool movable;
  } rows[] = {
      {"HAS_ACTUATORS_YES", nullptr, true},      {"HAS_ACTUATORS_NO", "rev1_pre_production", false},
      {"HAS_ACTUATORS_UNKNOWN", "rev3_proto2", true}, {"HAS_ACTUATORS_UNKNOWN", "rev4_prod1", false},
      {nullptr, "rev2_proto3", true},            {nullptr, "hp1_proto0", false},
      {"HAS_ACTUATORS_UNKNOWN", nullptr, false},
  };
  // A definite YES or NO in has_actuators decides alone. With UNKNOWN or no member the hardware
  // version decides, so UNKNOWN with "rev3_proto2" is movable and with "rev4_prod1" is not; with
  // neither source of knowledge the dish counts as fixed.
  for (const auto& row : rows) {
    Json::Value doc(Json::objectValue);
    if (row.actuators) doc["has_actuators"] = row.actuators;
    if (row.hardware) doc["hardware_version"] = row.hardware;
    EXPECT_EQ(HasActuators(doc), row.movable) << (row.actuators ? row.actuators : "-") << " "
                                              << (row.hardware ? row.hardware : "-");
  }

  // With no cached document the dish is not known to move, so reboot is the only offer. The
  // generated document then adds stow and unstow, in that order, and the checks below rely on
  // these positions.
  StarlinkStats stats;
  EXPECT_EQ(stats.GetAvailableActions(Network("dish-1")).size(), 1u);
  EXPECT_EQ(stats.GetAvailableActions(Network("dish-1"))[0]["id"], "reboot");
  EXPECT_EQ(stats.GetAvailableActions(Network("dish-1"))[0]["confirm"], true);
  stats.SetUseDummyStats(true, false);
  stats.updateStats({Network("dish-1")});
  const Json::Value actions = stats.GetAvailableActions(Network("dish-1"));
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[1]["id"], "stow");
  EXPECT_EQ(actions[1]["confirm"], true);
  EXPECT_EQ(actions[2]["id"], "unstow");
  EXPECT_EQ(actions[2]["type"], "button");
  EXPECT_FALSE(actions[2].isMember("confirm"));
}

// Rows expecting kNoThread passed the value checks and failed only for want of a worker. Start
// minutes run from 0 to 1439 and durations from 1 to 1440. A missing start is reported as -1,
// whereas the text "x" is read as 0: acceptable as a start, out of range as a duration. Lists,
// objects and numbers too large, such as 1e20, are refused as not a number.
TEST_F(StarlinkStatsTest, ActionChecks) {
  const char* kNoThread = "Starlink stats_thread_ not initialized; cannot perform '";
  const struct {
    const char* action;
    const char* value;  // JSON text; nullptr: null
    const char* logged;
  } rows[] = {
      {"reboot", nullptr, kNoThread},
      {"stow", R"("anything")", kNoThread},
      {"Reboot", nullptr, "Unknown Starlink action_id: Reboot"},
      {"set_sleep_schedule", nullptr, "set_sleep_schedule: value must be an object"},
      {"set_sleep_schedule", R"({"enabled":true,"start_minutes":1439,"duration_minutes":1440})", kNoThread},
      {"set_sleep_schedule", R"({"enabled":true,"start_minutes":1440,"duration_minutes":60})",
       "start_minutes out of range: 1440"},
      {"set_sleep_schedule", R"({"start_minutes":-5,"duration_minutes":60})", "start_minutes out of range: -5"},
      {"set_sleep_schedule", R"({"start_minutes":0,"duration_minutes":0})", "duration_minutes out of range: 0"},
      {"set_sleep_schedule", R"({"start_minutes":0,"duration_minutes":1441})", "duration_minutes out of range: 1441"},
      {"set_sleep_schedule", R"({"enabled":false})", "start_minutes out of range: -1"},
      {"set_sleep_schedule", R"({"start_minutes":"x","duration_minutes":30})", kNoThread},
      {"set_sleep_schedule", R"({"start_minutes":30,"duration_minutes":"x"})", "duration_minutes out of range: 0"},
      // What any local API client may send: refused, never an abort.
      {"set_sleep_schedule", R"({"start_minutes":[1],"duration_minutes":30})", "start_minutes is not a number"},
      {"set_sleep_schedule", R"({"start_minutes":1e20,"duration_minutes":30})", "start_minutes is not a number"},
      {"set_sleep_schedule", R"({"start_minutes":1,"duration_minutes":{"a":1}})",
       "duration_minutes is not a number"},
      {"set_sleep_schedule", R"({"enabled":{},"start_minutes":1,"duration_minutes":30})", "enabled is not a bool"},
      {"set_sleep_schedule", R"({"enabled":null,"start_minutes":null,"duration_minutes":2})", kNoThread},
      {"set_sleep_schedule", R"([1,2])", "set_sleep_schedule: value must be an object"},
  };
  StarlinkStats stats;
  for (const auto& row : rows) {
    // A new capture for each row keeps a message logged by an earlier row from satisfying this
    // one.
    testing_support::LogCapture log;
    // Stays null when the row has no JSON text, which is the value such an action is given.
    Json::Value value;
    if (row.value) {
      Json::Reader reader;
      ASSERT_TRUE(reader.parse(row.value, value)) << row.value;
    }
    // Without a worker thread every action is refused, the good ones after
    // their checks.
    EXPECT_FALSE(stats.performAction(Network("dish-1"), row.action, value)) << row.action;
    EXPECT_TRUE(log.Contains(row.logged)) << row.action << " " << (row.value ? row.value : "") << "\n"
                                          << log.text();
  }
}

TEST_F(StarlinkStatsTest, CyclesWithoutADishBackOffAndNotify) {
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  // Declared before the poller and therefore destroyed after it, so the thread and handler that
  // notices are posted to outlive the worker that posts them.
  NoticeCounter notices;
  FakeDish fake;
  // Port 0 lets the system pick a free port; the poller learns the real one from target().
  ASSERT_TRUE(fake.Start("127.0.0.1:0"));
  fake.SetAnswer(FakeDish::kAnyKind, FakeDish::Fail(grpc::StatusCode::UNAVAILABLE, "no dish here"));
  StarlinkStats stats(DishOptions(fake.target(), nullptr));
  stats.setStatsNotification(notices.thread(), &notices, 9);
  stats.setObstructionMapNotification(notices.thread(), &notices, 10);
  const NetworkData dish = Network("dish-1");

  // No dish answers: every cycle ends with no document, and the network is
  // paused after two failures.
  stats.updateStats({dish});
  notices.WaitFor(9, 1);
  stats.updateStats({dish});
  notices.WaitFor(9, 2);
  EXPECT_TRUE(log.Contains("Failed to fetch Starlink stats for network dish-1 (failure 2)"));
  EXPECT_TRUE(stats.GetCachedStats("dish-1").isNull());
  stats.updateStats({dish});
  // The notice arrives although the paused network was not fetched, so a waiting owner is not left
  // hanging. The capture keeps the whole test's log, so the missing "(failure 3)" shows that no
  // third attempt has been made up to this point.
  notices.WaitFor(9, 3);
  EXPECT_FALSE(log.Contains("(failure 3)"));
  EXPECT_FALSE(log.Contains("Probing Starlink network"));

  // Advancing by exactly the retry interval is enough: the probe is due at 60000 ms, not only
  // after it.
  clock.AdvanceTime(StarlinkStats::kPausedRetryMs);
  stats.updateStats({dish});
  notices.WaitFor(9, 4);
  EXPECT_TRUE(log.Contains(
      "Probing Starlink network dish-1 after 2 consecutive failures (paused-retry every 60s)"));
  EXPECT_TRUE(log.Contains("(failure 3)"));

  // Clears the count of 3, which is why the last fetch of this test is logged as failure 1 and not
  // as failure 4.
  stats.resetFailureInfo("dish-1");
  EXPECT_TRUE(log.Contains("Resetting Starlink failure info for network dish-1"));
  stats.updateObstructionMaps({dish});
  notices.WaitFor(10, 1);
  EXPECT_TRUE(stats.ObstructionMapToJson("dish-1").isNull());

  // With the worker thread running an action is accepted; its exchange
  // finds no dish.
  EXPECT_TRUE(stats.performAction(dish, "reboot", Json::Value()));
  // Actions post no notice, so this cycle serves as the marker: it is queued behind the reboot on
  // the same worker thread, and once its notice arrives the reboot's outcome has been logged.
  stats.updateStats({dish});
  notices.WaitFor(9, 5);
  EXPECT_TRUE(log.Contains("Starlink action 'reboot' on dish-1 => failed"));
  EXPECT_TRUE(log.Contains("Failed to fetch Starlink stats for network dish-1 (failure 1)"));
}

}  // namespace
}  // namespace kelvaron
