#include "app/kelvaronapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace kelvaron
