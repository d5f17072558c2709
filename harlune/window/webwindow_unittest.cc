/*
 * Drives the IWebWindow base through a fake engine that records what it is asked to do instead of
 * drawing anything. Each test builds its windows with std::make_shared, calls the base's public
 * methods and then compares the recorded calls, messages and event counts. Messages reach the
 * record only once onReady() has run, so tests that look at delivered call it first, or leave it
 * out on purpose to see messages held back.
 */
#include "harlune/window/webwindow.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harlune/hwastate.h"
#include "harlune/managers/pagemessagehandler.h"

namespace {

// Records what the base asks of the engine; loaded once "ready" came.
class FakeWindow : public IWebWindow {
 public:
  void setMinimumSize(int, int) override {}
  void postUiMessage(const std::string& json) override {
    // The text is captured by value because the closure may run long after this call has returned,
    // when the caller's string may be gone.
    runOnLoadCompleted([this, json] { delivered.push_back(json); });
  }
  void hideOnClose() override {}
  void enableInspector(bool) override {}
  void onReady() override {
    // Set before the drain, so isLoaded() already answers true while the held work runs.
    loaded = true;
    drainLoadCompleted();
  }
  // Only counts: no loop is woken, so a test has to call processUiQueue() itself to run what was
  // queued.
  void wakeUiThread() override { ++wakes; }
  bool isLoaded() override { return loaded; }
  void showMaximized() override { calls.push_back("maximized"); }
  void showKiosk() override { calls.push_back("kiosk"); }
  void showWindowed() override { calls.push_back("windowed"); }
  void bringToFront() override {}
  void applyZoom() override {}
  void applyHWAState() override { ++hwaApplied; }

  // Puts the stored flags in a known state before show(), which may read them or overwrite them.
  void setFlags(bool maximized, bool kiosk) {
    record_.maximized = maximized;
    record_.kiosk = kiosk;
  }

  bool loaded = false;
  int wakes = 0;
  int hwaApplied = 0;
  std::vector<std::string> calls;
  std::vector<std::string> delivered;
};

// With kActivateSettings the stored flags choose the mode, and kiosk wins when both are set. The
// explicit types rewrite the flags: windowed clears both, maximized clears kiosk, and kiosk leaves
// maximized as it was. The unknown type 9 falls back to the flags, here windowed.
TEST(WebWindowTest, ShowTypesSetTheDisplayMode) {
  struct Case {
    bool maximized, kiosk;
    int type;
    bool want_maximized, want_kiosk;
    const char* mode;
  } cases[] = {
      {false, false, kActivateSettings, false, false, "windowed"},
      {true, true, kActivateSettings, true, true, "kiosk"},
      {true, false, kActivateSettings, true, false, "maximized"},
      {true, true, kActivateWindowed, false, false, "windowed"},
      {false, true, kActivateMaximized, true, false, "maximized"},
      {true, false, kActivateKiosk, true, true, "kiosk"},
      {false, false, 9, false, false, "windowed"},
  };
  for (const Case& c : cases) {
    auto window = std::make_shared<FakeWindow>();
    window->setFlags(c.maximized, c.kiosk);
    int shown = 0;
    auto events = std::make_shared<WindowEvents>();
    events->shown = [&shown](IWebWindow*) { ++shown; };
    window->setWindowEvents(events);
    // Ready comes before show(), otherwise the show message would still be held and delivered
    // would be empty below.
    window->onReady();
    window->show(c.type);
    SCOPED_TRACE(c.type);
    EXPECT_EQ(window->record().maximized, c.want_maximized);
    EXPECT_EQ(window->record().kiosk, c.want_kiosk);
    // Comparing the whole list also proves that one display call was made, not several ending in
    // the right mode.
    EXPECT_EQ(window->calls, std::vector<std::string>{c.mode});
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(window->delivered, std::vector<std::string>{kOnShowMessage});
  }
}

TEST(WebWindowTest, AutorunShowDoesNothingAndKioskToggles) {
  auto window = std::make_shared<FakeWindow>();
  int shown = 0;
  auto events = std::make_shared<WindowEvents>();
  events->shown = [&shown](IWebWindow*) { ++shown; };
  window->setWindowEvents(events);
  window->onReady();
  window->show(kActivateAutorun);
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(window->delivered.empty());

  // No flags were set, so leaving kiosk on the second toggle lands in windowed mode.
  window->toggleKiosk();
  window->toggleKiosk();
  EXPECT_EQ(window->calls, (std::vector<std::string>{"kiosk", "windowed"}));
}

TEST(WebWindowTest, MessagesWaitForReadyAndKeepTheirOrder) {
  auto window = std::make_shared<FakeWindow>();
  window->postUiMessage("a");
  // The hide message waits in the same line as posted ones, which is why it comes out between "a"
  // and "b".
  window->hide();
  window->postUiMessage("b");
  EXPECT_TRUE(window->delivered.empty());
  window->onReady();
  window->postUiMessage("c");
  EXPECT_EQ(window->delivered, (std::vector<std::string>{"a", kOnHideMessage, "b", "c"}));
}

TEST(WebWindowTest, OtherThreadsQueueForTheWindowsThread) {
  auto window = std::make_shared<FakeWindow>();
  std::vector<int> ran;
  // The thread that made the window counts as its own: the task runs inside the call and needs no
  // wake-up.
  window->runOnUiThread([&ran] { ran.push_back(0); });
  EXPECT_EQ(ran, std::vector<int>{0});
  EXPECT_EQ(window->wakes, 0);

  std::thread other([&] {
    window->runOnUiThread([&ran] { ran.push_back(1); });
    window->runOnUiThread([&ran, &window] {
      ran.push_back(2);
      // Back on the window's thread: runs at once, inside the pass.
      window->runOnUiThread([&ran] { ran.push_back(3); });
    });
  });
  // After join() the other thread's writes to wakes are visible here, and both tasks are queued
  // but neither has run.
  other.join();
  EXPECT_EQ(ran, std::vector<int>{0});
  EXPECT_EQ(window->wakes, 2);
  window->processUiQueue();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  // A second pass finds nothing left, so each task ran once.
  window->processUiQueue();
  EXPECT_EQ(ran.size(), 4u);
}

// Only the child has events attached, so what is seen after closing the parent shows the close
// passing down, hidden before closed.
TEST(WebWindowTest, CloseHidesClosesChildrenAndLeavesTheParent) {
  auto parent = std::make_shared<FakeWindow>();
  auto child = std::make_shared<FakeWindow>();
  parent->addChild(child);
  EXPECT_EQ(child->getParent(), parent);
  std::vector<std::string> seen;
  auto events = std::make_shared<WindowEvents>();
  events->hidden = [&seen](IWebWindow*) { seen.push_back("hidden"); };
  events->closed = [&seen](IWebWindow*) { seen.push_back("closed"); };
  child->setWindowEvents(events);
  parent->close();
  EXPECT_EQ(seen, (std::vector<std::string>{"hidden", "closed"}));
  child->close();  // the parent no longer holds it: no second removal
}

TEST(WebWindowTest, HardwareAccelerationChangesReachLiveWindowsOnce) {
  auto window = std::make_shared<FakeWindow>();
  registerWebWindow(window);
  const int before = getDefaultHWAState();
  // Picks a value sure to differ from the current one, since setting an equal value is not passed
  // on to windows: the repeated call below leaves the count at 1.
  const int other = before == 2 ? 1 : 2;
  setDefaultHWAState(other, false);
  EXPECT_EQ(window->hwaApplied, 1);
  setDefaultHWAState(other, false);
  EXPECT_EQ(window->hwaApplied, 1);
  // Restores the state found at the start, which is itself a change and raises the count to 2.
  setDefaultHWAState(before, false);
  EXPECT_EQ(window->hwaApplied, 2);
  window.reset();
  setDefaultHWAState(other, false);  // a gone window is never called
  setDefaultHWAState(before, false);
}

}  // namespace
