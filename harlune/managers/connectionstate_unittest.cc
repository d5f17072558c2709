#include "harlune/managers/connectionstate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harlune/managers/fake_sessioncontrol.h"
#include "harlune/managers/fake_trayiconview.h"
#include "harlune/managers/managerstesting.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/support/logcapture.h"

namespace {

KelvaronSDK_StateResult State(int32_t state) {
  KelvaronSDK_StateResult result{};
  result.state = state;
  return result;
}

// The managers subscribe through a real SDK object that finds no service
// there; the reports come from the test.
class ConnectionStateTest : public ManagersTest {
 protected:
  void SetUp() override {
    ManagersTest::SetUp();
    sdk_ = KelvaronSDK_createWithPort(static_cast<uint16_t>(kelvaron::testing::FreeLoopbackPort()));
    session_ = std::make_shared<FakeSessionControl>();
    tray_ = std::make_shared<FakeTrayIconView>();
    StartupConnectionManager::resetStartupConnectDoneForTesting();
  }
  void TearDown() override {
    KelvaronSDK_destroy(sdk_);
    ManagersTest::TearDown();
  }

  KelvaronSDK_Handle sdk_ = nullptr;
  std::shared_ptr<FakeSessionControl> session_;
  std::shared_ptr<FakeTrayIconView> tray_;
};

TEST_F(ConnectionStateTest, TrayImageFollowsStateAndKillSwitch) {
  StateManager manager(sdk_, session_, tray_, "/opt/k");
  KelvaronSDK_PrivacySettingsResult privacy{};
  struct Step {
    int32_t state;  // -1: a privacy report instead
    bool kill_switch;
    const char* image;
  } steps[] = {
      {6, false, "/opt/k/img/icon-enabled.png"},
      {5, false, "/opt/k/img/icon-enabled.png"},
      {7, false, "/opt/k/img/icon-killswitch.png"},
      {2, false, "/opt/k/img/icon-disabled.png"},
      // The kill switch turned on while disconnected: at once.
      {-1, true, "/opt/k/img/icon-killswitch.png"},
      {4, true, "/opt/k/img/icon-killswitch.png"},
      {6, true, "/opt/k/img/icon-enabled.png"},
      {-1, false, "/opt/k/img/icon-enabled.png"},
      {8, false, "/opt/k/img/icon-disabled.png"},
  };
  for (const Step& step : steps) {
    if (step.state < 0) {
      privacy.killswitch = step.kill_switch;
      manager.onPrivacySettings(privacy);
    } else {
      manager.onState(State(step.state));
    }
    ASSERT_FALSE(tray_->icons.empty());
    EXPECT_EQ(tray_->icons.back(), step.image) << step.state << " " << step.kill_switch;
  }
  // A state outside 0 to 8 leaves the image.
  const size_t images = tray_->icons.size();
  manager.onState(State(12));
  EXPECT_EQ(tray_->icons.size(), images);
}

TEST_F(ConnectionStateTest, StateCallbackGetsStateAndServer) {
  StateManager manager(sdk_, session_, tray_, "/opt/k");
  std::vector<std::string> calls;
  manager.setStateCallback([&calls](int32_t state, const KelvaronSDK_Server& server) {
    calls.push_back(std::to_string(state) + " " + server.displayName);
  });
  manager.onState(State(6));
  KelvaronSDK_ConnectResult connected{};
  strcpy(connected.server.displayName, "Oslo #2");
  // A new server without a state change still reaches the tooltip.
  manager.onConnectedServer(connected);
  manager.onState(State(5));
  EXPECT_EQ(calls, (std::vector<std::string>{"6 ", "6 Oslo #2", "5 Oslo #2"}));
}

TEST_F(ConnectionStateTest, VendorThemeIsStoredAndApplied) {
  StateManager manager(sdk_, session_, tray_, "/opt/k");
  std::vector<int> themes;
  manager.setThemeCallback([&themes](int theme) { themes.push_back(theme); });
  setTheme(1);
  KelvaronSDK_VendorSettingsResult vendor{};
  for (const char* text : {"{\"theme\": 0}", "not json", "{\"colour\": 1}", "[0]", "{\"theme\": {}}"}) {
    vendor.settings = text;
    manager.onLocalVendorSettings(vendor);
  }
  EXPECT_EQ(themes, std::vector<int>{0});
  EXPECT_EQ(getTheme(), 0);
}

TEST_F(ConnectionStateTest, ConnectAndDisconnectOnlyLogFailures) {
  StateManager manager(sdk_, session_, tray_, "/opt/k");
  testing_support::LogCapture log(rtc::LS_INFO);
  manager.connect();
  manager.disconnect();
  EXPECT_EQ(session_->connects, 1);
  EXPECT_EQ(session_->disconnects, 1);
  EXPECT_TRUE(log.Contains("connecting..."));
  EXPECT_TRUE(log.Contains("disconnecting..."));
  EXPECT_FALSE(log.Contains("failed"));

  session_->result.error = true;
  session_->result.errorCode = 3845;
  strcpy(session_->result.errorMessage, "Unable to connect");
  manager.connect();
  manager.disconnect();
  EXPECT_TRUE(log.Contains("failed to connect : 3845 : Unable to connect"));
  EXPECT_TRUE(log.Contains("failed to disconnect : 3845 : Unable to connect"));
}

TEST_F(ConnectionStateTest, StartupConnectHappensOncePerProcess) {
  auto settings = std::make_unique<KelvaronSDK_SettingsResult>();
  settings->startupConnect = true;
  {
    StartupConnectionManager manager(sdk_, session_);
    manager.onSettings(*settings);
    manager.onSettings(*settings);
  }
  EXPECT_EQ(session_->connects, 1);
  // A new component (the window opened again) does not connect either.
  StartupConnectionManager again(sdk_, session_);
  again.onSettings(*settings);
  EXPECT_EQ(session_->connects, 1);

  // Off in the first report: never, whatever later reports say.
  StartupConnectionManager::resetStartupConnectDoneForTesting();
  settings->startupConnect = false;
  again.onSettings(*settings);
  settings->startupConnect = true;
  again.onSettings(*settings);
  EXPECT_EQ(session_->connects, 1);
}

TEST_F(ConnectionStateTest, DisconnectOnExitFollowsTheServiceAndActsAtTheEnd) {
  std::vector<bool> told;
  {
    StartupConnectionManager manager(sdk_, session_);
    manager.setCallback([&told](bool value) { told.push_back(value); });
    testing_support::LogCapture log(rtc::LS_ERROR);
    KelvaronSDK_RawMessageResult raw;
    for (const char* text : {
             "[\"report_connection_settings\",{\"disconnect_on_exit\":true}]",
             "[\"report_connection_settings\",{\"disconnect_on_exit\":true}]",       // unchanged: not told
             "[\"report_connection_settings\",{\"disconnect_on_exit\":\"false\"}]",  // not a bool: ignored
             "[\"report_connection_settings\"]",
             "[\"report_connection_settings\",{\"disconnect_on_exit\":false}]",
             "[\"report_connection_settings\",{\"disconnect_on_exit\":true}]",
         }) {
      raw.message = text;
      manager.onConnectionSettingsText(raw);
    }
    EXPECT_FALSE(log.Contains("could not parse"));
    raw.message = "{\"disconnect_on_exit\":false}";
    manager.onConnectionSettingsText(raw);
    raw.message = "[unterminated";
    manager.onConnectionSettingsText(raw);
    EXPECT_EQ(log.Count("could not parse connection settings"), 2u);
    EXPECT_EQ(session_->waitedDisconnects, 0);
  }
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  // The end of the program waited for the disconnect.
  EXPECT_EQ(session_->waitedDisconnects, 1);

  { StartupConnectionManager quiet(sdk_, session_); }
  EXPECT_EQ(session_->waitedDisconnects, 1);
}

}  // namespace
