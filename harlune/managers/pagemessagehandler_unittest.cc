/*
 * Feeds the handler the JSON text a page would send and checks what reaches the fake window,
 * command runner, session and desktop behind it. Most tests are tables of a message and its
 * expected effect, with the fakes cleared between rows so that a row sees its own calls. Time
 * comes from a fake clock, which lets the reconnect be checked to the millisecond. A few checks go
 * past the message text and call handle(), notificationImagePath() or pageMessage() directly.
 */
#include "harlune/managers/pagemessagehandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harlune/managers/fake_commandrunner.h"
#include "harlune/managers/fake_pagewindow.h"
#include "harlune/managers/fake_sessioncontrol.h"
#include "harlune/managers/managerstesting.h"
#include "rtc/fake_clock.h"
#include "tests/support/logcapture.h"

namespace {

using Command = std::vector<std::string>;

// Builds one handler over fakes for each test. The folder "/opt/kelvaron" given in SetUp() is
// where the expected tool and image paths below begin.
class PageMessageHandlerTest : public ManagersTest {
 protected:
  void SetUp() override {
    ManagersTest::SetUp();
    worker_ = rtc::Thread::CreateWithSocketServer();
    worker_->Start();
    runner_ = std::make_shared<FakeCommandRunner>();
    session_ = std::make_shared<FakeSessionControl>();
    window_ = std::make_shared<FakePageWindow>();
    // Comes after the worker and the fakes, since the handler takes them in its constructor.
    handler_ = std::make_unique<KelvaronMessageHandler>(session_, worker_, runner_, "/opt/kelvaron");
    handler_->setWindow(window_);
  }
  void TearDown() override {
    // The handler goes while the worker still runs, as its proxy may have a reconnect waiting
    // there.
    handler_.reset();
    worker_->Stop();
    ManagersTest::TearDown();
  }

  // Runs the command on the test's own thread, so window calls and started tools can be checked as
  // soon as it returns.
  void Page(const std::string& text) { handler_->onMessage(text); }
  // Leaves the flags out; a test that cares about them reads runs() itself.
  std::vector<Command> Commands() {
    std::vector<Command> commands;
    for (const auto& [command, flags] : runner_->runs()) commands.push_back(command);
    return commands;
  }

  // Declared before the worker, so that the fake time is in force when SetUp() starts the thread
  // and until after the worker is released.
  rtc::ScopedFakeClock clock_;
  std::shared_ptr<rtc::Thread> worker_;
  std::shared_ptr<FakeCommandRunner> runner_;
  std::shared_ptr<FakeSessionControl> session_;
  std::shared_ptr<FakePageWindow> window_;
  std::unique_ptr<KelvaronMessageHandler> handler_;
};

// The array row parses well but is no object, hence the same log line as broken text. The row of
// 5000 nested brackets checks that the parser gives up with an error instead of running out of
// stack.
TEST_F(PageMessageHandlerTest, TextThatIsNoCommandReachesNothing) {
  struct Case {
    std::string text;
    const char* logged;  // null: nothing at all
  } cases[] = {
      {"not json", "could not parse message"},
      {"[\"showUi\"]", "could not parse message"},
      {std::string(5000, '[') + std::string(5000, ']'), "could not parse message"},
      {"{\"data\":{}}", "data in bad format"},
      {"{\"cmd\":7}", "data in bad format"},
      {"{\"cmd\":{\"showUi\":1}}", "data in bad format"},
      // Unknown names, and known ones in other letter case, pass silently.
      {"{\"cmd\":\"launchMissiles\"}", nullptr},
      {"{\"cmd\":\"SHOWUI\"}", nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so a line logged by one row cannot satisfy the next.
    testing_support::LogCapture log(rtc::LS_INFO);
    Page(c.text);
    if (c.logged) {
      // Cut to 40 characters because one of the texts is 10000 long.
      EXPECT_TRUE(log.Contains(c.logged)) << c.text.substr(0, 40);
    } else {
      EXPECT_EQ(log.text(), "") << c.text;
    }
  }
  // Nothing is cleared inside the loop, so these two checks cover all the rows at once.
  EXPECT_TRUE(window_->calls().empty());
  EXPECT_TRUE(runner_->runs().empty());
}

TEST_F(PageMessageHandlerTest, WindowCommands) {
  struct Case {
    const char* text;
    // The fake window joins the arguments with '|': "alert |0||" is an empty text, timeout 0, no
    // title and no group. In the "confirm" rows the three button texts and the urgency follow the
    // group. The timeout sent as the text "9" arrives as the number 9.
    const char* call;
  } cases[] = {
      {"{\"cmd\":\"showUi\"}", "show 1"},
      {"{\"cmd\":\"hideUi\",\"data\":null}", "hide"},
      {"{\"cmd\":\"ready\"}", "ready"},
      {"{\"cmd\":\"close\"}", "close"},
      {"{\"cmd\":\"showAlertPopup\",\"data\":{\"msg\":\"m\",\"timeout\":5,\"title\":\"t\",\"groupId\":\"g\"}}",
       "alert m|5|t|g"},
      {"{\"cmd\":\"showAlertPopup\"}", "alert |0||"},
      {"{\"cmd\":\"showConfirmPopup\",\"data\":{\"msg\":\"sure?\",\"groupId\":\"g\"}}",
       "confirm sure?|0||g|Yes|No||calm"},
      {"{\"cmd\":\"showConfirmPopup\",\"data\":{\"msg\":\"m\",\"yesText\":\"Go\",\"noText\":\"Stay\",\"maybeText\":"
       "\"Later\","
       "\"isUrgent\":true,\"timeout\":\"9\"}}",
       "confirm m|9|||Go|Stay|Later|urgent"},
      {"{\"cmd\":\"clearErrorAlertFor\",\"data\":{\"groupId\":\"net\"}}", "clearAlert net"},
  };
  for (const Case& c : cases) {
    // Cleared so that the comparison also fails when a command makes a second call.
    window_->clear();
    Page(c.text);
    EXPECT_EQ(window_->calls(), std::vector<std::string>{c.call}) << c.text;
  }

  // With the window gone these do nothing.
  window_.reset();
  // The handler's weak pointer no longer locks. There is no window left to ask, so the check is
  // that the commands return without a crash.
  for (const Case& c : cases) Page(c.text);
}

// In the third row the message holds blanks and "-f /etc" and must still arrive as one argument,
// with its double quotes turned into single ones.
TEST_F(PageMessageHandlerTest, ToolsStartByArgumentVector) {
  const std::string support = "/opt/kelvaron/KelvaronSupport";
  const std::string shutdown = "/opt/kelvaron/KelvaronShutdown";
  struct Case {
    const char* text;
    std::vector<Command> commands;
  } cases[] = {
      {"{\"cmd\":\"generateLogs\",\"data\":{\"email\":\"\",\"message\":\"ignored\"}}", {{support, "-u"}}},
      {"{\"cmd\":\"generateLogs\"}", {{support, "-u"}}},
      {"{\"cmd\":\"generateLogs\",\"data\":{\"email\":\"a\\\"b@x.test\",\"message\":\"it \\\"broke\\\" -f /etc\"}}",
       {{support, "-o", "-s", "-m", "it 'broke' -f /etc", "-e", "a'b@x.test"}}},
      // A text of the wrong type: nothing is started.
      {"{\"cmd\":\"generateLogs\",\"data\":{\"email\":{\"x\":1}}}", {}},
      {"{\"cmd\":\"clearSettings\"}", {{shutdown, "-clear", "-interactive", "-confirm"}}},
  };
  for (const Case& c : cases) {
    runner_->clear();
    Page(c.text);
    EXPECT_EQ(Commands(), c.commands) << c.text;
    // Does nothing for the row that starts no tool.
    for (const auto& [command, flags] : runner_->runs()) EXPECT_EQ(flags, kSingleInstance);
  }

  // Set to true first; otherwise the check for false could pass without the command having done
  // anything.
  setDidStopService(true);
  runner_->clear();
  Page("{\"cmd\":\"restartService\"}");
  EXPECT_EQ(Commands(), (std::vector<Command>{{shutdown, "-noall", "-noui", "-restartservice", "-interactive"}}));
  EXPECT_FALSE(getDidStopService());
  EXPECT_EQ(window_->messages(),
            std::vector<std::string>{"{\"data\":{\"didStopService\":false},\"type\":\"setDidStopService\"}\n"});
}

// The scheme is accepted in capitals as well, but "https:" with nothing after it is refused, and
// so is a line feed in an address that starts well.
TEST_F(PageMessageHandlerTest, ExternalLinksOpenOnlyWebAddresses) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://kelvaron.test/help?a=1&b=\"2\"", true},
      {"HTTP://kelvaron.test/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"https:", false},
      {"kelvaron://connect", false},
      {"https://x.test/\nrm -rf /", false},
      {"", false},
  };
  for (const Case& c : cases) {
    runner_->clear();
    Json::Value data;
    // Indexing a null Json::Value turns it into an object, so |data| needs no type of its own.
    data["url"] = c.url;
    // Called directly so that quotes and line feeds in the address need no JSON escaping. It also
    // shows the derived handler passing a basic command on.
    handler_->handle("windowOpenExternal", data);
    if (c.opened) {
      // The address is handed over unchanged, with its double quotes, as one argument.
      EXPECT_EQ(Commands(), (std::vector<Command>{{"xdg-open", c.url}})) << c.url;
    } else {
      EXPECT_TRUE(Commands().empty()) << c.url;
    }
  }
}

TEST_F(PageMessageHandlerTest, NotificationsFromThePage) {
  Page(
      "{\"cmd\":\"showNotification\",\"data\":{\"id\":\"n1\",\"title\":\"T\",\"caption\":\"C\",\"silent\":true,"
      "\"image\":\"img/x.png\",\"activateCallbackId\":\"body\","
      "\"actions\":[{\"text\":\"Yes\",\"callbackId\":\"cb-yes\"},{\"text\":\"No\",\"callbackId\":\"cb-no\"}]}}");
  // An assertion that ends the test, as the next line dereferences begin().
  ASSERT_EQ(desktop_->shown.size(), 1u);
  const auto& [toast_id, toast] = *desktop_->shown.begin();
  EXPECT_EQ(toast.title, "T");
  EXPECT_EQ(toast.caption, "C");
  EXPECT_TRUE(toast.silent);
  EXPECT_EQ(toast.image, "/opt/kelvaron/ui/img/x.png");
  EXPECT_EQ(toast.actions, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_TRUE(NotificationManager::getInstance()->isShown("n1"));

  auto events = desktop_->EventsOf(toast_id);
  ASSERT_NE(events, nullptr);
  // Actions count from 0, so 1 is "No" and must bring back "cb-no". The messages below are
  // expected in the order of these two calls, not in that of the page's data.
  events->OnActionActivated(1);
  events->OnActivated();
  EXPECT_EQ(window_->messages(),
            (std::vector<std::string>{"{\"data\":{\"callbackId\":\"cb-no\"},\"type\":\"notificationCallback\"}\n",
                                      "{\"data\":{\"callbackId\":\"body\"},\"type\":\"notificationCallback\"}\n"}));

  // Answered toasts are forgotten; hiding needs one still shown.
  Page("{\"cmd\":\"showNotification\",\"data\":{\"id\":\"n2\",\"title\":\"T2\"}}");
  // Two, because the fake's list still holds the answered first toast.
  ASSERT_EQ(desktop_->shown.size(), 2u);
  Page("{\"cmd\":\"hideNotification\",\"data\":{\"id\":\"n2\"}}");
  // The last key of the map is the highest id; it belongs to "n2" as long as the fake hands out
  // rising ids.
  EXPECT_EQ(desktop_->hidden, std::vector<int64_t>{desktop_->shown.rbegin()->first});
  Page("{\"cmd\":\"clearNotifications\"}");
  EXPECT_EQ(desktop_->clears, 1);

  // These are C++ literals, not JSON: the second image reads C:, two backslashes, icons, one
  // backslash, a.png. The lone "/" is taken as a relative name, which gives the double slash at
  // the end.
  struct ImageCase {
    const char* image;
    const char* path;
  } images[] = {
      {"/usr/share/icons/a.png", "/usr/share/icons/a.png"},
      {"C:\\\\icons\\a.png", "C:\\\\icons\\a.png"},
      {"img/x.png", "/opt/kelvaron/ui/img/x.png"},
      {"/", "/opt/kelvaron/ui//"},
  };
  for (const ImageCase& c : images) {
    EXPECT_EQ(KelvaronMessageHandler::notificationImagePath("/opt/kelvaron", c.image), c.path) << c.image;
  }
  EXPECT_EQ(KelvaronMessageHandler::notificationImagePath("", "img/x.png"), "");
}

// The checks right after AdvanceTime() count on the worker having run what fell due by then.
TEST_F(PageMessageHandlerTest, DelayedReconnectConnectsOnceAfterTheLastDelay) {
  Page("{\"cmd\":\"delayedReconnect\",\"data\":{\"delay\":30000}}");
  clock_.AdvanceTime(10000);
  Page("{\"cmd\":\"clearDelayedReconnect\"}");
  // Goes well past the 30000 of the cleared reconnect, so one that was still waiting would show.
  clock_.AdvanceTime(60000);
  EXPECT_EQ(session_->connects, 0);

  // The second replaces the first.
  Page("{\"cmd\":\"delayedReconnect\",\"data\":{\"delay\":30000}}");
  clock_.AdvanceTime(10000);
  Page("{\"cmd\":\"delayedReconnect\",\"data\":{\"delay\":30000}}");
  // Counted from the first command, this ends at 39999: past the 30000 when the replaced reconnect
  // was due and 1 ms short of the second, due at 10000 + 30000.
  clock_.AdvanceTime(29999);
  EXPECT_EQ(session_->connects, 0);
  // Started before the last millisecond, as the lines looked for are written during that step.
  testing_support::LogCapture log(rtc::LS_INFO);
  clock_.AdvanceTime(1);
  EXPECT_EQ(session_->connects, 1);
  EXPECT_TRUE(log.Contains("calling delayed reconnect"));
  // Written by the callback handed to connect(), so the fake session has reported success by now.
  EXPECT_TRUE(log.Contains("delayed reconnect successful"));

  // Without a delay nothing is scheduled, and the pending one is dropped.
  Page("{\"cmd\":\"delayedReconnect\",\"data\":{\"delay\":5000}}");
  Page("{\"cmd\":\"delayedReconnect\",\"data\":{\"delay\":\"soon\"}}");
  EXPECT_TRUE(log.Contains("Could not find the member delay for a reconnect"));
  clock_.AdvanceTime(60000);
  // Still the one connect from above: the reconnect due after 5000 was cancelled by the command
  // with the bad delay.
  EXPECT_EQ(session_->connects, 1);
}

// The capture starts at LS_INFO, or the "logInfo" line would be missed. "logError" writes its
// entry and the exception as separate lines.
TEST_F(PageMessageHandlerTest, LogCommandsWriteThePagesLines) {
  testing_support::LogCapture log(rtc::LS_INFO);
  Page("{\"cmd\":\"logInfo\",\"data\":{\"entry\":\"page says hi\"}}");
  Page("{\"cmd\":\"logError\",\"data\":{\"entry\":\"page failed\",\"exception\":\"TypeError\"}}");
  EXPECT_TRUE(log.Contains("page says hi"));
  EXPECT_TRUE(log.Contains("page failed"));
  EXPECT_TRUE(log.Contains("TypeError"));
}

TEST(PageMessageTest, WrittenCompactWithDataFirst) {
  Json::Value data(Json::objectValue);
  data["cbGuid"] = "g";
  // "data" comes first although the code sets "type" first, because Json::Value keeps members
  // sorted by name.
  EXPECT_EQ(pageMessage("promptsNo", data), "{\"data\":{\"cbGuid\":\"g\"},\"type\":\"promptsNo\"}\n");
  EXPECT_EQ(pageMessage("onShow", Json::Value()), "{\"type\":\"onShow\"}\n");
}

// Needs no fixture: the command uses neither thread, session nor window, so a null thread will do.
TEST(PageMessageDeathTest, CrashOnRequest) {
  // The block runs in a child process, so the abort ends that one and the test program goes on.
  // The handler is built inside it for the same reason.
  EXPECT_DEATH(
      {
        KelvaronMessageHandler handler(std::make_shared<FakeSessionControl>(), nullptr,
                                       std::make_shared<FakeCommandRunner>(), "");
        handler.onMessage("{\"cmd\":\"doUIHostCrash\"}");
      },
      "");
}

}  // namespace
