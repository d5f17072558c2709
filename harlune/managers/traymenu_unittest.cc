#include "harlune/managers/traymenu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harlune/managers/fake_commandrunner.h"
#include "harlune/managers/fake_trayiconview.h"
#include "harlune/managers/managerstesting.h"
#include "harlune/threadedmessagehandler.h"

namespace {

KelvaronSDK_Server Server(const char* display_name) {
  KelvaronSDK_Server server{};
  strncpy(server.displayName, display_name, sizeof(server.displayName) - 1);
  return server;
}

class TrayMenuTest : public ManagersTest {
 protected:
  void SetUp() override {
    ManagersTest::SetUp();
    view_ = std::make_shared<FakeTrayIconView>();
    TrayActions actions;
    actions.show = [this] { chosen_.push_back("show"); };
    actions.connect = [this] { chosen_.push_back("connect"); };
    actions.exit = [this] { chosen_.push_back("exit"); };
    model_ = std::make_unique<TrayMenuModel>(actions, view_);
  }

  // The menu as text: entry texts, "--" for separators.
  std::vector<std::string> Menu() {
    std::vector<std::string> lines;
    for (const TrayMenuLine& line : model_->buildMenu()) lines.push_back(line.entry < 0 ? "--" : line.text);
    return lines;
  }

  std::shared_ptr<FakeTrayIconView> view_;
  std::unique_ptr<TrayMenuModel> model_;
  std::vector<std::string> chosen_;
};

TEST_F(TrayMenuTest, EntriesFollowTheSessionState) {
  // Before any report: neither CONNECT nor DISCONNECT, plain Exit.
  EXPECT_EQ(Menu(), (std::vector<std::string>{"Show", "--", "Generate Logs", "--", "Exit and Stop Service", "Exit"}));

  struct Case {
    int32_t state;
    bool connect;
    bool disconnect;
  } cases[] = {{0, false, false}, {1, false, false}, {2, true, false}, {3, false, true}, {4, false, true},
               {5, false, false}, {6, false, true},  {7, false, true}, {8, false, true}};
  for (const Case& c : cases) {
    model_->trayStateCallback(c.state, Server(""));
    EXPECT_EQ(model_->entry(TrayMenuModel::CONNECT)->isVisible(), c.connect) << c.state;
    EXPECT_EQ(model_->entry(TrayMenuModel::DISCONNECT)->isVisible(), c.disconnect) << c.state;
  }
  // A value outside the states leaves both as they were.
  model_->trayStateCallback(2, Server(""));
  model_->trayStateCallback(42, Server(""));
  EXPECT_TRUE(model_->entry(TrayMenuModel::CONNECT)->isVisible());
  EXPECT_FALSE(model_->entry(TrayMenuModel::DISCONNECT)->isVisible());

  model_->trayStateCallback(2, Server(""));
  EXPECT_EQ(Menu(), (std::vector<std::string>{"Show", "--", "Connect", "Generate Logs", "--", "Exit and Stop Service",
                                              "Exit"}));
  EXPECT_EQ(model_->buildMenu()[2].iconFile, "connect.png");
}

TEST_F(TrayMenuTest, ExitTextNamesWhatExitDoesToTheTunnel) {
  struct Case {
    int32_t state;
    bool disconnect_on_exit;
    const char* text;
  } cases[] = {
      {2, true, "Exit"},
      {6, true, "Disconnect and Exit"},
      {6, false, "Exit and Stay Connected"},
      {7, true, "Disconnect and Exit"},
      {4, false, "Exit"},
  };
  for (const Case& c : cases) {
    model_->setDisconnectOnExit(c.disconnect_on_exit);
    model_->trayStateCallback(c.state, Server(""));
    // Read each time the menu opens.
    EXPECT_EQ(Menu().back(), c.text) << c.state << " " << c.disconnect_on_exit;
  }
}

TEST_F(TrayMenuTest, TooltipNamesStateAndServerAndIsSentOnlyWhenChanged) {
  EXPECT_EQ(TrayMenuModel::titleCaseWords("LOGGED_OUT"), "Logged Out");
  EXPECT_EQ(TrayMenuModel::titleCaseWords("OVERLIMIT"), "Overlimit");

  model_->trayStateCallback(2, Server(""));
  model_->trayStateCallback(2, Server(""));
  model_->trayStateCallback(6, Server("Frankfurt #3"));
  // A new server while connected: the tooltip follows without a state change.
  model_->trayStateCallback(6, Server("Paris #1"));
  model_->trayStateCallback(9, Server(""));
  EXPECT_EQ(view_->tooltips, (std::vector<std::string>{"Kelvaron Logged In", "Kelvaron Connected\r\nFrankfurt #3",
                                                       "Kelvaron Connected\r\nParis #1", "Kelvaron Unknown"}));
  EXPECT_EQ(view_->refreshes, 5);
}

TEST_F(TrayMenuTest, ChoosingRunsTheEntrysAction) {
  model_->choose(TrayMenuModel::SHOW);
  model_->choose(TrayMenuModel::EXIT);
  // No action installed, or no such entry: nothing.
  model_->choose(TrayMenuModel::GENLOGS);
  model_->choose(99);
  EXPECT_EQ(chosen_, (std::vector<std::string>{"show", "exit"}));
}

TEST_F(TrayMenuTest, ExitAndStopServiceStopsTheServiceThenExits) {
  FakeCommandRunner runner;
  setDidStopService(false);
  exitAndStopService(&runner, "/opt/kelvaron", [this] { chosen_.push_back("exit"); });
  ASSERT_EQ(runner.runs().size(), 1u);
  EXPECT_EQ(runner.runs()[0].first, (std::vector<std::string>{"/opt/kelvaron/KelvaronShutdown", "-noall", "-noui"}));
  EXPECT_EQ(runner.runs()[0].second, kSingleInstance);
  EXPECT_TRUE(getDidStopService());
  EXPECT_EQ(chosen_, std::vector<std::string>{"exit"});

  // No known installation folder: no program is looked up by name, but
  // the program still ends.
  runner.clear();
  exitAndStopService(&runner, "", [this] { chosen_.push_back("exit"); });
  EXPECT_TRUE(runner.runs().empty());
  EXPECT_EQ(chosen_.size(), 2u);
}

}  // namespace
