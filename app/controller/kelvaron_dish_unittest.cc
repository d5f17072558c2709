/*
 * Sends dish requests as JSON through the API session and checks what comes of them: the events
 * sent back, the lines logged and the statistics the network manager caches. The fixture registers
 * two networks and gives the manager a lookup answer that marks only the second as satellite, so
 * requests can name a network with a dish, one without and a guid nobody registered. The test's
 * steps depend on their order, since later ones rely on the test statistics and the map interest
 * that earlier ones switched on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/controller/apisession.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

using testing_harness::ApiEvent;

// Gives the first event of that name as a pointer into the vector, so the vector must outlive the
// result; null means there is none.
const ApiEvent* Find(const std::vector<ApiEvent>& events, const std::string& name) {
  for (const ApiEvent& event : events) {
    if (event.name == name) return &event;
  }
  return nullptr;
}

// A user's UI asks the real controller, over the real local API, about the
// satellite dish behind one of two networks; the dish poller runs on
// generated test statistics.
class DishRequestsTest : public testing_harness::ApiSessionTest {
 protected:
  void SetUp() override {
    ApiSessionTest::SetUp();
    manager_ = harness_.controller()->network_manager();
    ASSERT_NE(manager_, nullptr);
    AddNetwork("eth-1", "10.0.1.2");
    AddNetwork("dish-1", "10.0.2.2");
    Json::Value answer;
    answer["10.0.2.2"]["isp"] = "Starlink";
    answer["10.0.2.2"]["publicIp"] = "203.0.113.x";
    answer["10.0.2.2"]["type"] = "Satellite";
    answer["10.0.2.2"]["countryCode"] = "US";
    manager_->UpdateDynamicNetworkData(answer);
    // Whatever the setup posted runs here and its events are dropped, so a test sees only what its
    // own requests cause.
    harness_.RunPending();
    harness_.TakeEvents();
  }

  void AddNetwork(const std::string& guid, const std::string& address) {
    rtc::IPAddress ip;
    rtc::IPFromString(address, &ip);
    auto network = std::make_shared<KelvaronNetwork>(guid, guid, guid, ip, 24, rtc::ADAPTER_TYPE_ETHERNET);
    network->AddIP(rtc::InterfaceAddress(ip));
    manager_->AddNetwork(network);
  }

  testing_support::LogCapture log_;
  KelvaronNetworkManager* manager_ = nullptr;
};

TEST_F(DishRequestsTest, RequestsReachTheDishPoller) {
  Send(R"(["set_dummy_starlink_stats",{"enable":true}])");
  // The rows below need these figures: with them get_isp_actions lists 3 actions for dish-1,
  // without them 1, as the end of the test checks.
  EXPECT_FALSE(manager_->GetCachedIspStats("dish-1").isNull());
  EXPECT_TRUE(manager_->GetCachedIspStats("eth-1").isNull());

  const struct {
    const char* request;
    int actions;       // in "report_isp_actions"; -1: no such event
    const char* logged;  // "": nothing asked of the log
  } rows[] = {
      {R"(["get_isp_actions",{"guid":"dish-1"}])", 3, ""},
      {R"(["get_isp_actions",{"guid":"eth-1"}])", 0, ""},
      {R"(["get_isp_actions",{"guid":"nowhere"}])", 0, ""},
      {R"(["perform_isp_action",{"guid":"dish-1","action_id":"stow"}])", -1,
       "stats_thread_ not initialized; cannot perform 'stow' on dish-1"},
      {R"(["perform_isp_action",{"guid":"dish-1","action_id":"set_sleep_schedule","value":{"start_minutes":1440,"duration_minutes":5}}])",
       -1, "set_sleep_schedule: start_minutes out of range: 1440"},
      {R"(["perform_isp_action",{"guid":"eth-1","action_id":"reboot"}])", -1,
       "PerformIspAction: no producer for guid eth-1 action_id=reboot"},
      {R"(["perform_isp_action",{"guid":"nowhere","action_id":"reboot"}])", -1,
       "PerformIspAction: unknown guid nowhere action_id=reboot"},
      {R"(["set_isp_stats_fast_poll",{"enable":true}])", -1, "ISP stats fast poll enabled, deadline: "},
      {R"(["set_isp_stats_fast_poll",{"enable":false}])", -1, "ISP stats fast poll disabled"},
      {R"(["set_obstruction_map_interest"])", -1, "Obstruction map interest active"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    // Cleared for each row, so that a match comes from this request and not from an earlier one.
    log_.Clear();
    const std::vector<ApiEvent> events = Send(row.request);
    const ApiEvent* report = Find(events, "report_isp_actions");
    if (row.actions < 0) {
      EXPECT_EQ(report, nullptr);
    } else {
      // A guid without a dish still gets a report, with an empty list. The assertion has to stop
      // the test here because the next line dereferences the pointer.
      ASSERT_NE(report, nullptr);
      EXPECT_EQ(static_cast<int>(report->payload["actions"].size()), row.actions);
    }
    if (*row.logged) { EXPECT_TRUE(log_.Contains(row.logged)) << log_.text(); }
  }

  // Asked for again while the interest lasts, the maps are not fetched anew.
  log_.Clear();
  Send(R"(["set_obstruction_map_interest"])");
  EXPECT_FALSE(log_.Contains("Obstruction map interest active"));

  // Test statistics of a dish in trouble.
  Send(R"(["set_dummy_starlink_stats",{"enable":true,"show_error":true}])");
  EXPECT_EQ(manager_->GetCachedIspStats("dish-1")["dl_bandwidth_restricted_reason"], "OVERAGE_LIMIT");

  Send(R"(["set_dummy_starlink_stats",{"enable":false}])");
  EXPECT_TRUE(manager_->GetCachedIspStats("dish-1").isNull());
  const std::vector<ApiEvent> events = Send(R"(["get_isp_actions",{"guid":"dish-1"}])");
  ASSERT_NE(Find(events, "report_isp_actions"), nullptr);
  EXPECT_EQ(Find(events, "report_isp_actions")->payload["actions"].size(), 1u) << "only reboot without figures";
}

}  // namespace
}  // namespace kelvaron
