/*
 * Feeds hand-built SDK results straight into the public callbacks of KelvaronNotifications and
 * checks which toasts reach a fake desktop. A fake clock stands in for real waiting, so a test can
 * stop just short of a delay or exactly on it. The fixture owns the worker thread and the SDK
 * handle, and tests that need a clean object midway call TearDown and then SetUp themselves. The
 * last test looks at the language instead and works on a settings file in a temporary folder.
 */
#include "harlune/kelvaronnotifications.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "harlune/localizedstringtable.h"
#include "harlune/notification/notificationmanager.h"
#include "harlune/uisettings.h"
#include "platform/desktop/fake_desktopnotifications.h"
#include "rtc/fake_clock.h"
#include "rtc/json.h"
#include "tests/apiclient/rawapiclient.h"

namespace {

class KelvaronNotificationsTest : public ::testing::Test {
 protected:
  // The old manager is dropped before a new one is made around the fake, so each run starts with
  // empty lists of shown and hidden toasts.
  void SetUp() override {
    registerLocalizedStringTable();
    NotificationManager::resetInstanceForTesting();
    auto desktop = std::make_unique<platform::FakeDesktopNotifications>();
    // Taken while the unique_ptr still holds the fake; the move below hands it over, and the tests
    // read the results through this plain pointer.
    desktop_ = desktop.get();
    NotificationManager::getInstance(std::move(desktop));
    worker_ = rtc::Thread::CreateWithSocketServer();
    worker_->Start();
    // Nothing answers there: the states come from the test.
    sdk_ = KelvaronSDK_createWithPort(static_cast<uint16_t>(kelvaron::testing::FreeLoopbackPort()));
    notifications_ = std::make_unique<KelvaronNotifications>(sdk_, worker_);
  }
  // The object under test goes first, while its worker still runs and the SDK handle it was built
  // on still exists. Calling this by hand is fine as long as SetUp follows, because gtest calls it
  // once more at the end of the test.
  void TearDown() override {
    notifications_.reset();
    worker_->Stop();
    KelvaronSDK_destroy(sdk_);
    NotificationManager::resetInstanceForTesting();
  }

  // The braces zero the result, so every field but the state is 0.
  void State(int32_t state) {
    KelvaronSDK_StateResult result{};
    result.state = state;
    notifications_->onState(result);
  }

  // The titles shown so far.
  std::vector<std::string> Shown() {
    // Titles come in the container's own order, which the expected lists take as the order of
    // showing. A toast hidden later still counts: the health test finds its first loss hint here
    // after it has been hidden.
    std::vector<std::string> titles;
    for (const auto& [id, toast] : desktop_->shown) titles.push_back(toast.title);
    return titles;
  }

  // Declared first, so it is in place before SetUp makes the worker and is destroyed after the
  // other members.
  rtc::ScopedFakeClock clock_;
  // Borrowed from the notification manager; it dangles between TearDown and the next SetUp.
  platform::FakeDesktopNotifications* desktop_ = nullptr;
  std::shared_ptr<rtc::Thread> worker_;
  KelvaronSDK_Handle sdk_ = nullptr;
  std::unique_ptr<KelvaronNotifications> notifications_;
};

// The rows show that reaching 6 counts as connecting once another state was seen before it. In the
// row with 1999, the pending toast is 1 ms short of its 2000 ms when state 5 arrives, and it stays
// away even though 2000 ms more go by.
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
    // Drops what gtest or the previous row set up, so that no remembered state leaks from row to
    // row; the last row's set is left to gtest's own TearDown.
    TearDown();
    SetUp();
    std::string sequence;
    for (const Step& step : c.steps) {
      State(step.state);
      clock_.AdvanceTime(step.after_ms);
      sequence += std::to_string(step.state) + "+" + std::to_string(step.after_ms) + "ms ";
    }
    // On failure the row is named by its steps, for example "2+0ms 6+1999ms 5+2000ms".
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
  // No new 6 is sent: this 2 is measured against the 6 that arrived while the alerts were off, so
  // it counts as a disconnect.
  State(2);
  clock_.AdvanceTime(KelvaronNotifications::kConnectNotificationDelayMs);
  EXPECT_EQ(Shown(), std::vector<std::string>{"Kelvaron Disconnected"});
  EXPECT_EQ(desktop_->shown.begin()->second.caption, "Connect before streaming");
}

// One streaming report: the streams' (name, active, user priority) and the
// four health flags (processor, memory, loss, latency).
struct Stream {
  const char* name;
  bool active;
  bool user_priority;
};

// The caller keeps the list within the result's fixed array of streams; the tests pass three at
// most. Memory and latency flags stay false from the zeroed result.
std::unique_ptr<KelvaronSDK_StreamingStatsResult> Streaming(std::vector<Stream> streams, bool bad_loss = false,
                                                            bool bad_cpu = false) {
  auto result = std::make_unique<KelvaronSDK_StreamingStatsResult>();
  *result = KelvaronSDK_StreamingStatsResult{};
  result->streamCount = static_cast<uint32_t>(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    // Cuts a name that is too long and still ends it with a zero byte.
    snprintf(result->streams[i].name, sizeof(result->streams[i].name), "%s", streams[i].name);
    result->streams[i].active = streams[i].active;
    result->streams[i].userPriority = streams[i].user_priority;
  }
  result->badLoss = bad_loss;
  result->badCpu = bad_cpu;
  return result;
}

// In the second row the stream starts at 0 ms and is gone at 1000 ms, so the end toast is due at
// 6000 ms. The clock stops at 7000 ms, past the 5000 ms at which the start would have been due,
// which proves that the start was dropped and not merely late.
TEST_F(KelvaronNotificationsTest, StreamStartAndEndFollowTheCountedStreams) {
  struct Case {
    const char* what;
    std::vector<std::vector<Stream>> reports;  // one report each 1000 ms, then 5000 ms pass
    std::vector<std::string> captions;
  } cases[] = {
      {"start shown after 5 s", {{{"Twitch", true, false}}}, {"Kelvaron is enhancing Twitch"}},
      {"start and end within 5 s: only the end", {{{"Twitch", true, false}}, {}}, {"Twitch stream completed"}},
      {"the last counted stream names it",
       {{{"A", true, false}, {"B", true, false}, {"C", false, false}}},
       {"Kelvaron is enhancing B"}},
      {"test stream and user-raised streams do not count", {{{"stream_test", true, false}, {"Zoom", true, true}}}, {}},
      {"no name: the default", {{{"", true, false}}}, {"Kelvaron is enhancing your stream"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    for (const auto& streams : c.reports) {
      // The report is freed at the end of this statement, so the name shown seconds later has to
      // come from the handler's own copy.
      notifications_->onStreamingStats(*Streaming(streams));
      clock_.AdvanceTime(1000);
    }
    clock_.AdvanceTime(KelvaronNotifications::kStreamNotificationDelayMs);
    std::vector<std::string> captions;
    for (const auto& [id, toast] : desktop_->shown) {
      captions.push_back(toast.caption);
      EXPECT_TRUE(toast.silent);
    }
    EXPECT_EQ(captions, c.captions) << c.what;
  }
}

TEST_F(KelvaronNotificationsTest, HealthHintsOncePerStreamingPeriod) {
  // Three bad reports in a row must give a single hint.
  for (int i = 0; i < 3; ++i) notifications_->onStreamingStats(*Streaming({{"S", true, false}}, true));
  // Hints have no delay; the short step lets the worker run what was posted. The few milliseconds
  // in this part also keep it far from the 5000 ms of the start and end toasts.
  clock_.AdvanceTime(1);
  EXPECT_EQ(Shown(), std::vector<std::string>{"Unstable connection (Loss)"});
  // Streaming ends: the hint leaves the screen; a new period may give it again.
  notifications_->onStreamingStats(*Streaming({}));
  clock_.AdvanceTime(1);
  EXPECT_EQ(desktop_->hidden, std::vector<int64_t>{desktop_->shown.begin()->first});
  // With both flags set, the processor hint is expected before the loss hint.
  notifications_->onStreamingStats(*Streaming({{"S", true, false}}, true, true));
  clock_.AdvanceTime(1);
  EXPECT_EQ(Shown(),
            (std::vector<std::string>{"Unstable connection (Loss)", "High CPU", "Unstable connection (Loss)"}));

  // Switched off by the vendor settings: no hints, but the period is kept.
  TearDown();
  SetUp();
  KelvaronSDK_VendorSettingsResult settings{};
  settings.settings = "{\"streamsave_alerts\": false}";
  notifications_->onVendorSettings(settings);
  notifications_->onStreamingStats(*Streaming({{"S", true, false}}, true));
  notifications_->onStreamingStats(*Streaming({}));
  // Waiting the full stream delay shows that the flag holds back the start and end toasts as well
  // as the hints.
  clock_.AdvanceTime(KelvaronNotifications::kStreamNotificationDelayMs);
  EXPECT_TRUE(Shown().empty());
}

TEST_F(KelvaronNotificationsTest, DishAlertShownWhileAnAlertIsForTheUser) {
  // One entry with both flags true is enough: thermal is meant for the user but not active, motors
  // is both.
  Json::Value alerting;
  ASSERT_TRUE(
      rtc::ParseJson("{\"alerts\":{\"thermal\":{\"value\":false,\"show_to_user\":true},"
                     "\"motors\":{\"value\":true,\"show_to_user\":true}}}",
                     &alerting));
  Json::Value hidden_alert;
  ASSERT_TRUE(rtc::ParseJson("{\"alerts\":{\"a\":{\"value\":true,\"show_to_user\":false}}}", &hidden_alert));
  // The string "true" and the number 1 are not booleans and must not count as an alert.
  Json::Value wrong_types;
  ASSERT_TRUE(rtc::ParseJson("{\"alerts\":{\"a\":{\"value\":\"true\",\"show_to_user\":1}}}", &wrong_types));

  using Adapters = std::vector<std::pair<std::string, Json::Value>>;
  // The first adapter has a real alert but another provider, the second the right provider but an
  // alert not meant for the user.
  notifications_->onNetworkAlerts(Adapters{{"Comcast", alerting}, {"Starlink", hidden_alert}});
  notifications_->onNetworkAlerts(Adapters{{"Starlink", wrong_types}});
  clock_.AdvanceTime(1);
  EXPECT_TRUE(Shown().empty());

  // The provider name need not be exactly "Starlink". The second, identical report must not show
  // the toast again.
  notifications_->onNetworkAlerts(Adapters{{"Starlink Business", alerting}});
  notifications_->onNetworkAlerts(Adapters{{"Starlink Business", alerting}});
  clock_.AdvanceTime(1);
  ASSERT_EQ(desktop_->shown.size(), 1u);
  EXPECT_EQ(desktop_->shown.begin()->second.caption, "Error reported by your Starlink connection");
  EXPECT_TRUE(NotificationManager::getInstance()->isShown("starlink_error"));

  // Turned off in the vendor settings: hidden at the next report.
  KelvaronSDK_VendorSettingsResult settings{};
  settings.settings = "{\"starlink_alerts\": false}";
  notifications_->onVendorSettings(settings);
  notifications_->onNetworkAlerts(Adapters{{"Starlink Business", alerting}});
  clock_.AdvanceTime(1);
  EXPECT_EQ(desktop_->hidden.size(), 1u);
}

TEST_F(KelvaronNotificationsTest, NativeTextsFollowTheServicesLanguage) {
  // A writable array, because mkdtemp replaces the X characters in place; afterwards it holds the
  // real folder name.
  char pattern[] = "/tmp/kelvaronnotifications.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/" + kUiSettingsFileName;
  initUiSettings(path);
  auto settings = std::make_unique<KelvaronSDK_SettingsResult>();
  *settings = KelvaronSDK_SettingsResult{};
  strcpy(settings->language, "de");
  notifications_->onConnectionSettings(*settings);
  EXPECT_EQ(kelvaron::localizeString("{{HARLUNE.TRAY.CONNECT}}"), "Verbinden");
  // A code without texts keeps the language.
  strcpy(settings->language, "xx");
  notifications_->onConnectionSettings(*settings);
  EXPECT_EQ(kelvaron::localizeString("{{HARLUNE.TRAY.CONNECT}}"), "Verbinden");
  // Stored: the next start takes it up before the service is heard.
  kelvaron::setLanguage("en");
  kelvaron::SettingsStore::DestroyInstance();
  initUiSettings(path);
  EXPECT_EQ(kelvaron::localizeString("{{HARLUNE.TRAY.CONNECT}}"), "Verbinden");

  // The language is shared by the whole process, so it goes back to English for the tests that
  // expect English texts. The store is closed before its folder is removed.
  kelvaron::setLanguage("en");
  kelvaron::SettingsStore::DestroyInstance();
  std::filesystem::remove_all(pattern);
}

}  // namespace
