#include "app/api/kelvaronapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/eventprotocol.h"
#include "rtc/time_utils.h"
#include "tests/controller/controllerharness.h"

namespace kelvaron {
namespace {

// Keeps what would go to the clients.
class SentEvents : public KelvaronApi {
 public:
  void SendEvent(const std::string& text) override { sent.push_back(text); }
  std::vector<std::string> sent;
};

TEST(KelvaronApiTest, MessagesAreCompactSortedAndEndInOneLineFeed) {
  KelvaronApi api;
  Json::Value payload;
  payload["b"] = 1;
  payload["a"] = "x y";
  EXPECT_EQ(api.FormatEvent("report_x", payload), "[\"report_x\",{\"a\":\"x y\",\"b\":1}]\n");
  EXPECT_EQ(api.FormatEmptyEvent("report_y"), "[\"report_y\",{}]\n");
  EXPECT_EQ(api.FormatEventFromText("report_z", "abc"), "[\"report_z\",\"abc\"]\n");
  EXPECT_EQ(api.FormatEventFromText("report_z", "{\"k\": [1, 2]}"), "[\"report_z\",{\"k\":[1,2]}]\n");
}

// The controller calls SendDebouncedEvent once for every write, each after
// the delay: only the check that ends a burst sends, with the last text.
TEST(KelvaronApiTest, ABurstOfOneReportGoesOutOnceWithItsLastContent) {
  SentEvents api;
  for (int i = 1; i <= 3; ++i) {
    Json::Value payload;
    payload["n"] = i;
    api.DebounceEvent("report_networks", payload);
  }
  api.DebounceEvent("report_traffic_rules", Json::Value(Json::arrayValue));

  api.SendDebouncedEvent("report_networks");
  api.SendDebouncedEvent("report_networks");
  EXPECT_TRUE(api.sent.empty());
  api.SendDebouncedEvent("report_traffic_rules");
  api.SendDebouncedEvent("report_networks");
  EXPECT_EQ(api.sent, (std::vector<std::string>{"[\"report_traffic_rules\",[]]\n", "[\"report_networks\",{\"n\":3}]\n"}));

  api.SendDebouncedEvent("report_networks");  // a check without a write sends nothing
  EXPECT_EQ(api.sent.size(), 2u);
}

// Keeps each text with the (fake) time it went out.
class TimedEvents : public KelvaronApi {
 public:
  using Log = std::vector<std::pair<int64_t, std::string>>;
  explicit TimedEvents(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void SendEvent(const std::string& text) override { log_->push_back({rtc::TimeMillis(), text}); }

 private:
  std::shared_ptr<Log> log_;
};

// The whole round through the controller: each write posts message 497
// with the delay, and the controller's main thread runs the checks as the
// clock reaches them.
TEST(KelvaronApiTest, ThreeWritesThirtyMsApartGoOutOnceAHundredMsAfterTheLast) {
  auto sent = std::make_shared<TimedEvents::Log>();
  auto owned = std::make_unique<TimedEvents>(sent);
  TimedEvents* api = owned.get();
  testing_harness::ControllerHarness harness;
  harness.UseApiWriter(std::move(owned));
  harness.Start();
  // What the start-up reported, and what its first queued messages report.
  harness.RunPending();
  harness.Advance(1000);
  sent->clear();

  for (int i = 1; i <= 3; ++i) {
    if (i > 1) harness.Advance(30);
    Json::Value networks(Json::arrayValue);
    networks.append(i);
    api->ReportNetworks(networks);
  }
  const int64_t last_write = rtc::TimeMillis();
  harness.Advance(99);
  EXPECT_TRUE(sent->empty());
  harness.Advance(1);
  harness.Advance(500);
  EXPECT_EQ(*sent, (TimedEvents::Log{{last_write + 100, "[\"report_networks\",[3]]\n"}}));

  harness.Stop();
  ClearEventHandlers();  // the controller registered the real handlers
}

}  // namespace
}  // namespace kelvaron
