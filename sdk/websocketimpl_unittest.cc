#include "sdk/websocketimpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/records/jsonconvert.h"
#include "tests/apiclient/rawapiclient.h"

namespace kelvaronsdk {
namespace {

// Dispatch of received texts to listeners, on a connection whose service
// is not there (its thread only retries).
class DispatchTest : public ::testing::Test {
 protected:
  WebsocketImpl connection_{"127.0.0.1", static_cast<uint16_t>(kelvaron::testing::FreeLoopbackPort())};
  std::vector<std::string> calls_;

  static Json::Value Parse6() {
    Json::Value members(Json::objectValue);
    members["state"] = 6;
    return members;
  }

  uint64_t Listen(const std::string& tag, EventDescription d, bool remove = false) {
    return connection_.addListener(d, [this, tag, remove](const std::string& name, const std::string&,
                                                          const Json::Value& message) {
      calls_.push_back(tag + ":" + name + ":" + ToText(Member(Element(message, 1), "state")));
      return remove;
    });
  }
};

TEST_F(DispatchTest, FiltersNamesAndOrder) {
  EventDescription six;
  WebsocketImpl::addEventWithMembers(six, "report_current_state", Parse6());
  EventDescription any;
  WebsocketImpl::addEvent(any, "report_current_state");
  EventDescription present;
  Json::Value has_state(Json::objectValue);
  has_state["state"] = Json::Value();
  WebsocketImpl::addEventWithMembers(present, "report_current_state", has_state);
  EventDescription named;
  WebsocketImpl::addEventName(named, "report_connected_server");
  const uint64_t first = Listen("six", six);
  Listen("any", any);
  Listen("present", present);
  Listen("named", named);
  EXPECT_NE(first, 0u);

  for (const char* text : {"[\"r", "{\"report_current_state\"}", "[report_current_state]", "[\"report_current_state",
                           "[\"report_current_state\",{\"state\":4}]", "[\"report_current_state\",{\"x\":1}]",
                           "[\"report_current_state\",{\"state\":6}]", "[\"report_current_state\",7]",
                           "[\"report_connected_server\",{}]"}) {
    connection_.onMessage(text);
  }
  EXPECT_EQ(calls_, (std::vector<std::string>{"any:report_current_state:4", "present:report_current_state:4",
                                              "any:report_current_state:", "six:report_current_state:6",
                                              "any:report_current_state:6", "present:report_current_state:6",
                                              "any:report_current_state:", "named:report_connected_server:"}));
}

// A callback that removes listeners (its own and a later one) while the
// pass walks them: the removed one is not called, nothing breaks.
TEST_F(DispatchTest, RemovalDuringAPass) {
  EventDescription d;
  WebsocketImpl::addEvent(d, "report_x");
  uint64_t later = 0;
  uint64_t self = 0;
  self = connection_.addListener(d, [&](const std::string&, const std::string&, const Json::Value&) {
    calls_.push_back("first");
    connection_.removeListener(later);
    connection_.removeListener(self);
    // Added during the pass: hears only later reports.
    EventDescription again;
    WebsocketImpl::addEvent(again, "report_x");
    connection_.addListener(again, [&](const std::string&, const std::string&, const Json::Value&) {
      calls_.push_back("added");
      return true;
    });
    return false;
  });
  later = Listen("later", d);
  connection_.onMessage("[\"report_x\",{}]");
  connection_.onMessage("[\"report_x\",{}]");
  EXPECT_EQ(calls_, (std::vector<std::string>{"first", "added"}));
}

}  // namespace
}  // namespace kelvaronsdk
