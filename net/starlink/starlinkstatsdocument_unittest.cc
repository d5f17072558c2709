// The poller's readings of a dish's answers: the statistics document from a
// status answer, and the checks and bounds of an obstruction map.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "net/starlink/proto/device.pb.h"
#include "net/starlink/starlinkstats.h"
#include "tests/support/logcapture.h"

namespace kelvaron {

namespace device = SpaceX::API::Device;

// The helpers call static members of StarlinkStats, so the tests need neither a poller object nor
// a network. They are static themselves and depend on their arguments alone.
class StarlinkStatsDocumentTest : public ::testing::Test {
 protected:
  // Starts from an empty object on each call, so a member found in the result was written by
  // WriteStatusDocument for this very status.
  static Json::Value Document(const device::DishGetStatusResponse& status) {
    Json::Value document(Json::objectValue);
    StarlinkStats::WriteStatusDocument(status, &document);
    return document;
  }
  // The fixed guid "dish-1" is what the expected log lines of the map test end in.
  static bool ReadMap(const device::DishGetObstructionMapResponse& answer, StarlinkStats::ObstructionMapCache* map) {
    return StarlinkStats::ReadObstructionMap(answer, "dish-1", map);
  }
};

namespace {

// A second count, made without the type checks of the code under test. It relies on each alert
// being an object with a boolean value.
int TrueAlerts(const Json::Value& document) {
  int count = 0;
  for (const std::string& key : document["alerts"].getMemberNames()) count += document["alerts"][key]["value"].asBool();
  return count;
}

// Each row pairs a function that fills a status with one that checks the document. The lambdas
// capture nothing, which is what lets them convert to plain function pointers.
TEST_F(StarlinkStatsDocumentTest, StatusAnswerToDocument) {
  const struct {
    const char* name;
    void (*answer)(device::DishGetStatusResponse*);
    void (*check)(const Json::Value&);
  } rows[] = {
      {"bare answer: only the members that are always there",
       [](device::DishGetStatusResponse*) {},
       [](const Json::Value& d) {
         EXPECT_EQ(d["dish_state"], "CONNECTED");
         EXPECT_EQ(d["class_of_service"], "UNKNOWN");
         // An unset field reads as 0, which has a name among the mobility classes but falls to the
         // default branch for the class of service; hence STATIONARY beside UNKNOWN.
         EXPECT_EQ(d["mobility_class"], "STATIONARY");
         EXPECT_EQ(d["dl_bandwidth_restricted_reason"], "UNKNOWN");
         // These members must be missing altogether, not present with a zero, because their
         // sub-messages were not sent.
         EXPECT_FALSE(d.isMember("fraction_obstructed"));
         EXPECT_FALSE(d.isMember("hardware_version"));
         EXPECT_FALSE(d.isMember("uptime_s"));
         EXPECT_FALSE(d.isMember("has_actuators"));
         EXPECT_FALSE(d.isMember("alignment_error_deg"));
         EXPECT_FALSE(d.isMember("gps_valid"));
         EXPECT_FALSE(d.isMember("roaming"));
         EXPECT_FALSE(d["alerts"].isMember("obstructed"));
         EXPECT_FALSE(d["alerts"].isMember("misaligned"));
         EXPECT_FALSE(d["alerts"].isMember("motors_stuck"));
         for (const char* key : {"stow_requested", "is_snr_persistently_low", "overage_limit"}) {
           EXPECT_TRUE(d["alerts"].isMember(key)) << key;
         }
         // The exact size also catches an alert added without a condition; such a change has to be
         // entered in the list above as well.
         EXPECT_EQ(d["alerts"].size(), 3u);
         EXPECT_EQ(d["alert_count"], 0);
         EXPECT_TRUE(d["connected_routers"].isArray());
         EXPECT_EQ(d["connected_routers"].size(), 0u);
       }},
      {"searching", [](device::DishGetStatusResponse* s) { s->mutable_outage()->set_cause(device::NO_SCHEDULE); },
       [](const Json::Value& d) { EXPECT_EQ(d["dish_state"], "SEARCHING"); }},
      {"sleeping", [](device::DishGetStatusResponse* s) { s->mutable_outage()->set_cause(device::SLEEPING); },
       [](const Json::Value& d) { EXPECT_EQ(d["dish_state"], "SLEEPING"); }},
      {"outage of cause 0", [](device::DishGetStatusResponse* s) { s->mutable_outage(); },
       [](const Json::Value& d) { EXPECT_EQ(d["dish_state"], "UNKNOWN"); }},
      {"unnamed cause",
       [](device::DishGetStatusResponse* s) { s->mutable_outage()->set_cause(static_cast<device::OutageCause>(13)); },
       [](const Json::Value& d) { EXPECT_EQ(d["dish_state"], ""); }},
      {"enumeration fallbacks",
       [](device::DishGetStatusResponse* s) {
         // The cast yields a number with no case of its own, to reach the default branch.
         s->set_class_of_service(static_cast<device::ClassOfService>(9));
         // This one is a named enumerator, yet BandwidthReasonText has no case for it, so it reads
         // as UNKNOWN too.
         s->set_dl_bandwidth_restricted_reason(device::BANDWIDTH_RESTRICTED_OTHER);
         s->set_ul_bandwidth_restricted_reason(device::USER_CUSTOM_LIMIT);
         s->set_mobility_class(static_cast<device::MobilityClass>(3));
         // The mutable call creates the alignment message, so its other members appear as well.
         // The attitude is left at 0, which explains FILTER_RESET below.
         s->mutable_alignment_stats()->set_has_actuators(static_cast<device::HasActuators>(7));
       },
       [](const Json::Value& d) {
         EXPECT_EQ(d["class_of_service"], "UNKNOWN");
         EXPECT_EQ(d["dl_bandwidth_restricted_reason"], "UNKNOWN");
         EXPECT_EQ(d["ul_bandwidth_restricted_reason"], "USER_CUSTOM_LIMIT");
         EXPECT_EQ(d["mobility_class"], "UNKNOWN");
         EXPECT_EQ(d["has_actuators"], "HAS_ACTUATORS_UNKNOWN");
         EXPECT_EQ(d["attitude_estimation_state"], "FILTER_RESET");
         // A limit the user set is not an overage and must leave the alert off.
         EXPECT_FALSE(d["alerts"]["overage_limit"]["value"].asBool());
       }},
      {"out of data upwards",
       [](device::DishGetStatusResponse* s) { s->set_ul_bandwidth_restricted_reason(device::OVERAGE_LIMIT); },
       [](const Json::Value& d) {
         EXPECT_EQ(d["ul_bandwidth_restricted_reason"], "OVERAGE_LIMIT");
         // Only the upward reason was set, so this shows that one direction is enough.
         EXPECT_TRUE(d["alerts"]["overage_limit"]["value"].asBool());
         EXPECT_EQ(d["alerts"]["overage_limit"]["severity"], 2);
         EXPECT_EQ(d["alert_count"], 1);
       }},
      {"obstructed: 5% and 100.5 ms",
       [](device::DishGetStatusResponse* s) {
         // The same float as the threshold, so equality itself is tested; the latency lies just
         // above its own bound.
         s->mutable_obstruction_stats()->set_fraction_obstructed(0.05f);
         s->set_latency_ms(100.5f);
       },
       [](const Json::Value& d) {
         EXPECT_TRUE(d["alerts"]["obstructed"]["value"].asBool());
         EXPECT_FLOAT_EQ(d["fraction_obstructed"].asFloat(), 0.05f);
       }},
      {"not obstructed: 4.9%",
       [](device::DishGetStatusResponse* s) {
         // The latency is far past its bound, so the fraction alone must keep the alert off.
         s->mutable_obstruction_stats()->set_fraction_obstructed(0.049f);
         s->set_latency_ms(300.0f);
       },
       [](const Json::Value& d) { EXPECT_FALSE(d["alerts"]["obstructed"]["value"].asBool()); }},
      {"not obstructed: exactly 100 ms",
       [](device::DishGetStatusResponse* s) {
         // The reverse case: the fraction is ample, and a latency equal to the bound must not
         // count.
         s->mutable_obstruction_stats()->set_fraction_obstructed(0.5f);
         s->set_latency_ms(100.0f);
       },
       [](const Json::Value& d) { EXPECT_FALSE(d["alerts"]["obstructed"]["value"].asBool()); }},
      {"obstructed: the dish says so",
       [](device::DishGetStatusResponse* s) { s->mutable_obstruction_stats()->set_currently_obstructed(true); },
       [](const Json::Value& d) { EXPECT_TRUE(d["alerts"]["obstructed"]["value"].asBool()); }},
      {"aligned: 3 and 4 degrees off",
       [](device::DishGetStatusResponse* s) {
         device::AlignmentStats* a = s->mutable_alignment_stats();
         // The differences are 3 and -4, so the error is the root of 9 + 16, which is 5 and stays
         // below 8.
         a->set_boresight_azimuth_deg(33);
         a->set_desired_boresight_azimuth_deg(30);
         a->set_boresight_elevation_deg(60);
         a->set_desired_boresight_elevation_deg(64);
         a->set_attitude_estimation_state(device::FILTER_CONVERGED);
       },
       [](const Json::Value& d) {
         // All the values are whole and small, so the float result is exact and survives widening
         // to double.
         EXPECT_DOUBLE_EQ(d["alignment_error_deg"].asDouble(), 5.0);
         EXPECT_FALSE(d["alerts"]["misaligned"]["value"].asBool());
         EXPECT_EQ(d["attitude_estimation_state"], "FILTER_CONVERGED");
       }},
      {"misaligned: 6 and 8 degrees off",
       [](device::DishGetStatusResponse* s) {
         device::AlignmentStats* a = s->mutable_alignment_stats();
         // The desired angles stay at 0, so the error is the root of 36 + 64, which is 10 and past
         // the bound.
         a->set_boresight_azimuth_deg(6);
         a->set_boresight_elevation_deg(8);
       },
       [](const Json::Value& d) {
         EXPECT_DOUBLE_EQ(d["alignment_error_deg"].asDouble(), 10.0);
         EXPECT_TRUE(d["alerts"]["misaligned"]["value"].asBool());
       }},
      {"identity, state, GPS, alerts and routers",
       [](device::DishGetStatusResponse* s) {
         device::DeviceInfo* info = s->mutable_device_info();
         info->set_id("ut-1");
         info->set_hardware_version("rev3_proto2");
         info->set_generation_number(-1684883829LL);
         info->set_utc_offset_s(-18000);
         // A value beyond 32 bits shows that the uptime is not narrowed on its way into the
         // document.
         s->mutable_device_state()->set_uptime_s(1ULL << 40);
         // gps_valid is left unset; the message being there is enough for both GPS members to be
         // written, so it is expected as false and not as missing.
         s->mutable_gps_stats()->set_gps_sats(16);
         s->mutable_alerts()->set_roaming(true);
         s->mutable_alerts()->set_motors_stuck(true);
         s->mutable_alerts()->set_dish_is_heating(true);
         s->mutable_alerts()->set_obstruction_map_reset(true);
         // The fourth active alert, after motors_stuck, dish_is_heating and obstruction_map_reset.
         // Roaming is set as well but must not raise the count to five.
         s->set_stow_requested(true);
         // Added out of alphabetical order, so that sorting in the document would be noticed.
         s->add_connected_routers("b-router");
         s->add_connected_routers("a-router");
       },
       [](const Json::Value& d) {
         EXPECT_EQ(d["device_id"], "ut-1");
         EXPECT_EQ(d["generation_number"], "-1684883829");
         EXPECT_EQ(d["utc_offset_s"], -18000);
         EXPECT_EQ(d["uptime_s"].asUInt64(), 1ULL << 40);
         EXPECT_EQ(d["gps_sats"].asUInt(), 16u);
         EXPECT_EQ(d["gps_valid"], false);
         EXPECT_EQ(d["roaming"], true);
         EXPECT_FALSE(d["alerts"].isMember("roaming"));
         EXPECT_EQ(d["alerts"]["dish_is_heating"]["show_to_user"], false);
         EXPECT_EQ(d["alerts"]["motors_stuck"]["priority"], 1);
         // Every alert counts, whatever its severity.
         EXPECT_EQ(d["alert_count"], 4);
         EXPECT_EQ(d["connected_routers"][0], "b-router");
         EXPECT_EQ(d["connected_routers"][1], "a-router");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    device::DishGetStatusResponse status;
    // The status is new for each row, so nothing set by one row reaches the next.
    row.answer(&status);
    const Json::Value document = Document(status);
    row.check(document);
    // Holds for every row: the stored count must equal the number of true alerts in the stored
    // object, which also shows that it was taken from the full set.
    EXPECT_EQ(document["alert_count"].asInt(), TrueAlerts(document));
  }
}

TEST_F(StarlinkStatsDocumentTest, ObstructedAssessmentIsLogged) {
  // The capture must exist before Document runs, or the lines would be missed. Document's result
  // is of no interest here.
  testing_support::LogCapture log;
  device::DishGetStatusResponse status;
  // 0.25 and 150 are exact as floats, so they print as 25 and 150 without stray decimals.
  status.mutable_obstruction_stats()->set_fraction_obstructed(0.25f);
  status.set_latency_ms(150.0f);
  Document(status);
  EXPECT_TRUE(log.Contains("Obstruction assessment:\n  Obstruction fraction: 25% (threshold: 5%)\n"
                           "  Latency: 150ms (threshold: 100ms)\n  Likely obstructed: Yes"));
}

TEST_F(StarlinkStatsDocumentTest, ObstructionMapChecks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    uint32_t rows, cols;
    // Kept apart from the sides so that a row can send too few or too many values.
    size_t values;
    const char* logged;  // nullptr: accepted
  } rows[] = {
      {1024, 1024, 1048576, nullptr},
      {1, 1, 1, nullptr},
      {1025, 1, 1025, "Obstruction map dimensions 1025x1 exceed sanity cap on dish-1"},
      {1, 4000000000u, 0, "Obstruction map dimensions 1x4000000000 exceed sanity cap on dish-1"},
      {0, 5, 0, "Obstruction map has zero dimensions on dish-1"},
      {5, 0, 0, "Obstruction map has zero dimensions on dish-1"},
      {60, 60, 3599, "Obstruction map snr length 3599 != 60x60 on dish-1"},
      {2, 2, 5, "Obstruction map snr length 5 != 2x2 on dish-1"},
  };
  // The 1025x1 row sends exactly the values it announces, so only the cap can refuse it. The row
  // with four billion columns sends none and must be stopped by its sides, before the length is
  // compared. In the rows with a zero side the length would match.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.rows) + "x" + std::to_string(row.cols));
    testing_support::LogCapture log;
    device::DishGetObstructionMapResponse answer;
    answer.set_num_rows(row.rows);
    answer.set_num_cols(row.cols);
    // 0.5 lies within the bounds, so the copy does not alter it.
    answer.mutable_snr()->Resize(static_cast<int>(row.values), 0.5f);
    StarlinkStats::ObstructionMapCache map;
    EXPECT_EQ(ReadMap(answer, &map), row.logged == nullptr);
    if (row.logged) {
      EXPECT_TRUE(log.Contains(row.logged)) << log.text();
      // The map was new, so an empty vector shows that nothing was copied before the refusal.
      EXPECT_TRUE(map.snr.empty());
    } else {
      EXPECT_EQ(map.snr.size(), row.values);
      EXPECT_EQ(map.num_rows, row.rows);
    }
  }

  // Values bounded to -1..1, -1 for what is no reading; frames named.
  device::DishGetObstructionMapResponse answer;
  answer.set_num_rows(2);
  answer.set_num_cols(4);
  // Eight values for 2x4 cells, one for each rule: no number, negative, above 1, ordinary, both
  // infinities, negative zero and the upper bound itself.
  for (float v : {nan, -0.5f, 1.5f, 0.25f, inf, -inf, -0.0f, 1.0f}) answer.add_snr(v);
  answer.set_max_theta_deg(80);
  const struct {
    int frame;
    const char* text;
  } frames[] = {{0, "unknown"}, {1, "earth"}, {2, "ut"}, {3, "unknown"}};
  for (const auto& frame : frames) {
    answer.set_reference_frame(static_cast<device::ReferenceFrame>(frame.frame));
    StarlinkStats::ObstructionMapCache map;
    // An ASSERT, because the lines below index into the cells and would read past an empty vector
    // after a refusal.
    ASSERT_TRUE(ReadMap(answer, &map));
    EXPECT_EQ(map.reference_frame, frame.text);
    EXPECT_EQ(map.snr, (std::vector<float>{-1, -1, 1, 0.25f, -1, -1, -0.0f, 1}));
    // Negative zero compares equal to 0, so the vector comparison cannot tell whether the sign was
    // kept; this line does.
    EXPECT_TRUE(std::signbit(map.snr[6]));
    EXPECT_EQ(map.max_theta_deg, 80);
  }
}

}  // namespace
}  // namespace kelvaron
