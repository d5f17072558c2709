#include "harlune/kelvaronnotifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harlune/localizedstringtable.h"
#include "harlune/notification/notificationmanager.h"
#include "platform/fake_desktopnotifications.h"
#include "rtc/fake_clock.h"
#include "tests/apiclient/rawapiclient.h"

namespace {

class KelvaronNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerLocalizedStringTable();
    NotificationManager::resetInstanceForTesting();
    auto desktop = std::make_unique<platform::FakeDesktopNotifications>();
    desktop_ = desktop.get();
    NotificationManager::getInstance(std::move(desktop));
    worker_ = rtc::Thread::CreateWithSocketServer();
    worker_->Start();
    // Nothing answers there: the states come from the test.
    sdk_ = KelvaronSDK_createWithPort(static_cast<uint16_t>(kelvaron::testing::FreeLoopbackPort()));
    notifications_ = std::make_unique<KelvaronNotifications>(sdk_, worker_);
  }
  void TearDown() override {
    notifications_.reset();
    worker_->Stop();
    KelvaronSDK_destroy(sdk_);
    NotificationManager::resetInstanceForTesting();
  }

  void State(int32_t state) {
    KelvaronSDK_StateResult result{};
    result.state = state;
    notifications_->onState(result);
  }

  // The titles shown so far.
  std::vector<std::string> Shown() {
    std::vector<std::string> titles;
    for (const auto& [id, toast] : desktop_->shown) titles.push_back(toast.title);
    return titles;
  }

  rtc::ScopedFakeClock clock_;
  platform::FakeDesktopNotifications* desktop_ = nullptr;
  std::shared_ptr<rtc::Thread> worker_;
  KelvaronSDK_Handle sdk_ = nullptr;
  std::unique_ptr<KelvaronNotifications> notifications_;
};

TEST_F(KelvaronNotificationsTest, ConnectAndDisconnectFollowTheSettledState) {
  // Each state with the time that passes after it.
  struct Step {
    int32_t state;
    int64_t after_ms;
  };
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> shown;
  } cases[] = {
      {{{2, 500}, {3, 500}, {4, 500}, {6, 2000}}, {"Kelvaron Connected"}},
      {{{6, 500}, {5, 500}, {2, 2000}}, {"Kelvaron Disconnected"}},
      {{{2, 0}, {6, 2000}, {5, 500}, {2, 2000}}, {"Kelvaron Connected", "Kelvaron Disconnected"}},
      // Another state before the delay ran out: nothing.
      {{{2, 0}, {6, 1999}, {5, 2000}}, {}},
      // Already connected when the UI started: nothing.
      {{{6, 2000}}, {}},
      // Over the limit after connecting, then back: disconnected.
      {{{2, 0}, {6, 2000}, {7, 500}, {2, 2000}}, {"Kelvaron Connected", "Kelvaron Disconnected"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    std::string sequence;
    for (const Step& step : c.steps) {
      State(step.state);
      clock_.AdvanceTime(step.after_ms);
      sequence += std::to_string(step.state) + "+" + std::to_string(step.after_ms) + "ms ";
    }
    EXPECT_EQ(Shown(), c.shown) << sequence;
  }
}

TEST_F(KelvaronNotificationsTest, VendorSettingsCanSwitchThemOff) {
  KelvaronSDK_VendorSettingsResult settings{};
  settings.settings = "{\"connect_alerts\": false}";
  notifications_->onVendorSettings(settings);
  State(2);
  State(6);
  clock_.AdvanceTime(KelvaronNotifications::kConnectNotificationDelayMs);
  EXPECT_TRUE(Shown().empty());

  // Not an object: the flag stays as it was. Switched on again, the state
  // remembered while off counts.
  settings.settings = "[1]";
  notifications_->onVendorSettings(settings);
  settings.settings = "{\"connect_alerts\": true}";
  notifications_->onVendorSettings(settings);
  State(2);
  clock_.AdvanceTime(KelvaronNotifications::kConnectNotificationDelayMs);
  EXPECT_EQ(Shown(), std::vector<std::string>{"Kelvaron Disconnected"});
  EXPECT_EQ(desktop_->shown.begin()->second.caption, "Connect before streaming");
}

}  // namespace
