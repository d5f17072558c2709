#include "app/windowsservice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/controller/kelvaron.h"
#include "app/settings/settings.h"
#include "platform/fake_eventlog.h"
#include "platform/fake_servicecontrolmanager.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tests/support/logcapture.h"

namespace {

using kelvaron::EventLog;
using kelvaron::FakeEventLog;
using kelvaron::FakeServiceControlManager;
using Scm = kelvaron::ServiceControlManager;

using LogCapture = testing_support::LogCapture;

std::atomic<bool> g_main_may_end{false};
std::atomic<bool> g_controller_up{true};
std::atomic<int> g_main_runs{0};

// The main-thread function of these tests: says its controller is up once
// the test lets it, runs until the test lets it end, then does what the
// exit coordinator does last.
int TestMainFunction() {
  ++g_main_runs;
  while (!g_controller_up) usleep(1000);
  SignalServiceReady();
  while (!g_main_may_end) usleep(1000);
  SignalServiceStopEvent();
  return 0;
}

class ServiceHostTest : public testing::Test {
 protected:
  ServiceHostTest() {
    ResetServiceStateForTesting();
    SetServicePlatformForTesting(&scm_, &events_);
    g_main_may_end = false;
    g_controller_up = true;
    g_main_runs = 0;
  }
  ~ServiceHostTest() override { SetServicePlatformForTesting(nullptr, nullptr); }

  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts;
    for (const FakeEventLog::Event& e : events_.events()) texts.push_back(e.strings.at(1));
    return texts;
  }

  FakeServiceControlManager scm_;
  FakeEventLog events_;
  LogCapture log_;
};

struct Report {
  uint32_t state, accepted, checkpoint, wait_hint;
  bool operator==(const Report&) const = default;
};

std::vector<Report> Reports(const std::vector<Scm::Status>& statuses) {
  std::vector<Report> out;
  for (const Scm::Status& s : statuses) out.push_back({s.current_state, s.controls_accepted, s.checkpoint, s.wait_hint_ms});
  return out;
}

TEST_F(ServiceHostTest, StopControlStopsTheServiceInOrder) {
  // A refused connection leaves the function and the name recorded; the
  // test then plays the service manager itself, sending controls while the
  // service runs.
  scm_.connect_result = false;
  RunAsServiceOrProcess(&TestMainFunction, true, "kelvaron");
  scm_.StartDispatcher([] { service_main(0, nullptr); });
  scm_.WaitForState(Scm::kRunning);
  EXPECT_EQ(scm_.SendControl(Scm::kControlInterrogate), 0u);
  EXPECT_EQ(scm_.SendControl(Scm::kControlStop), 0u);
  g_main_may_end = true;  // the exit sequence runs and sets the stop event
  scm_.WaitForDispatcher();

  const uint32_t kAccepts = Scm::kAcceptStop | Scm::kAcceptPowerEvent;
  EXPECT_EQ(Reports(scm_.statuses()), (std::vector<Report>{
                                          {Scm::kStartPending, 0, 1, 3000},
                                          {Scm::kStartPending, 0, 2, 3000},
                                          {Scm::kRunning, kAccepts, 0, 0},
                                          {Scm::kRunning, kAccepts, 0, 0},  // interrogate
                                          {Scm::kStopPending, kAccepts, 3, 0},
                                          {Scm::kStopPending, kAccepts, 4, 3000},
                                          {Scm::kStopped, kAccepts, 0, 0},
                                      }));
  EXPECT_EQ(g_main_runs, 1);
  // Only these steps reach the event log, each with "<name> error: <code>" first.
  EXPECT_EQ(EventTexts(), (std::vector<std::string>{"Connecting to the service manager failed", "ServiceStart",
                                                    "ServiceStop"}));
  for (const FakeEventLog::Event& e : events_.events()) {
    EXPECT_EQ(e.source, "kelvaron");
    EXPECT_EQ(e.strings.at(0).rfind("kelvaron error: ", 0), 0u) << e.strings.at(0);
  }
  EXPECT_TRUE(log_.Has("going in to long wait"));
  EXPECT_TRUE(log_.Has("got stop signal"));
  EXPECT_TRUE(log_.Has("exiting from service_main"));
}

TEST_F(ServiceHostTest, ControlsOtherThanStop) {
  rtc::AutoThread main_thread;
  kelvaron::Kelvaron::CreateInstance("127.0.0.1", 9330, 65535);
  struct Case {
    uint32_t type;
    const char* text;
  } power[] = {{4, "PBT_APMSUSPEND"},         {7, "PBT_APMRESUMESUSPEND"},
               {18, "PBT_APMRESUMEAUTOMATIC"}, {32787, "PBT_POWERSETTINGCHANGE"},
               {10, "PBT_APMPOWERSTATUSCHANGE"}, {77, "77"}};
  for (const Case& c : power) {
    SCOPED_TRACE(c.type);
    bool posts = c.type == 10;
    EXPECT_EQ(service_ctrl(Scm::kControlPowerEvent, c.type, nullptr, nullptr), 0u);
    EXPECT_TRUE(log_.Has(std::string("SERVICE_CONTROL_POWEREVENT - ") + c.text + "\n"));
    EXPECT_EQ(main_thread.thread()->HasPendingMessage(kelvaron::Kelvaron::pInstance,
                                                      kelvaron::MSG_SIGNAL_POWER_STATE),
              posts);
    main_thread.thread()->Clear(kelvaron::Kelvaron::pInstance);
  }
  EXPECT_EQ(service_ctrl(99, 0, nullptr, nullptr), 0u);
  EXPECT_TRUE(log_.Has("unknown code 99\n"));
  EXPECT_TRUE(scm_.statuses().empty());
  EXPECT_TRUE(events_.events().empty());

  // The controller clears its process-wide pointer itself.
  delete kelvaron::Kelvaron::pInstance;
  kelvaron::SettingsStore::DestroyInstance();
}

TEST_F(ServiceHostTest, RunningIsReportedOnlyOnceTheControllerIsUp) {
  g_controller_up = false;
  scm_.connect_result = false;
  RunAsServiceOrProcess(&TestMainFunction, true, "kelvaron");
  scm_.StartDispatcher([] { service_main(0, nullptr); });
  while (g_main_runs == 0) usleep(1000);
  // The worker runs and its controller is not up: still starting.
  for (const Scm::Status& status : scm_.statuses()) EXPECT_EQ(status.current_state, Scm::kStartPending);
  g_controller_up = true;
  scm_.WaitForState(Scm::kRunning);
  EXPECT_EQ(scm_.SendControl(Scm::kControlStop), 0u);
  g_main_may_end = true;
  scm_.WaitForDispatcher();
  EXPECT_EQ(scm_.statuses().back().current_state, Scm::kStopped);
}

TEST_F(ServiceHostTest, LongNameIsCutAndTheServiceRunsToTheEnd) {
  g_main_may_end = true;
  RunAsServiceOrProcess(&TestMainFunction, true, std::string(150, 'n'));
  EXPECT_EQ(g_main_runs, 1);
  ASSERT_FALSE(events_.events().empty());
  EXPECT_EQ(events_.events()[0].source, std::string(100, 'n'));
  EXPECT_EQ(scm_.statuses().back().current_state, Scm::kStopped);
}

TEST_F(ServiceHostTest, AsAProcessNothingReachesTheServiceManager) {
  g_main_may_end = true;
  EXPECT_EQ(RunAsServiceOrProcess(&TestMainFunction, false, ""), 0);
  EXPECT_EQ(g_main_runs, 1);
  EXPECT_TRUE(log_.Has("Running as process."));
  SignalServiceStopEvent();  // no stop event exists: nothing happens
  EXPECT_TRUE(scm_.statuses().empty());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(ServiceHostTest, FailuresOnTheWayInStopTheService) {
  scm_.register_result = false;
  RunAsServiceOrProcess(&TestMainFunction, true, "kelvaron");
  EXPECT_EQ(EventTexts(), std::vector<std::string>{"could not register handler."});
  EXPECT_TRUE(scm_.statuses().empty());
  EXPECT_EQ(g_main_runs, 0);

  scm_.register_result = true;
  scm_.status_result = false;
  RunAsServiceOrProcess(&TestMainFunction, true, "kelvaron");
  EXPECT_EQ(EventTexts().at(1), "Failed to SetServiceStatus");
  EXPECT_EQ(EventTexts().at(2), "could not report status in service_main.");
  EXPECT_EQ(g_main_runs, 0);
}

}  // namespace
