/*
 * Checks which words and links the parser accepts and what each leaves behind. The fixture swaps
 * the hand-over to the service for a list in memory, so a link that would be sent can be inspected
 * without a running service. Most tests walk a table of cases, starting each case with fresh
 * output variables.
 */
#include "harlune/singleton/appwords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/settings.h"
#include "harlune/hwastate.h"

namespace {

class AppWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Persisted modes go to a store kept in memory.
    kelvaron::SettingsStore::GetInstance();
    SetUrlSchemeSenderForTesting([this](const std::string& payload) { sent_.push_back(payload); });
    // The mode belongs to the process, so it is set back here for each test.
    setDefaultHWAState(0, false);
  }
  void TearDown() override {
    // The sender captures this fixture, so it has to go before the fixture does.
    SetUrlSchemeSenderForTesting(nullptr);
    kelvaron::SettingsStore::DestroyInstance();
  }

  std::vector<std::string> sent_;
};

TEST_F(AppWordsTest, LaterWordsWinAndExitStays) {
  struct Case {
    std::vector<const char*> words;
    bool exit;
    int type;
  } cases[] = {
      {{}, false, kActivateAccordingToSettings},
      {{"maximized", "kiosk"}, false, kActivateKiosk},
      {{"kiosk", "restore"}, false, kActivateWindowed},
      {{"exit", "maximized"}, true, kActivateMaximized},
      {{"autorun"}, false, kActivateAutorun},
      {{"normal"}, false, kActivateWindowed},
      {{"max"}, false, kActivateMaximized},
      {{"fullscreen", "windowed"}, false, kActivateWindowed},
      // Words are exact: others are ignored.
      {{"Kiosk", "EXIT", "--exit", "maximised"}, false, kActivateAccordingToSettings},
  };
  for (const Case& c : cases) {
    // Argument 0 is parsed like the rest; a program path matches no word and leaves the results
    // alone.
    std::vector<const char*> argv = {"/usr/bin/harlune"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    bool exit = false;
    // The parser writes its outputs when a word matches, so this starting value is also what the
    // cases without a known word expect.
    int type = kActivateAccordingToSettings;
    std::string link;
    ParseAppArguments(static_cast<int>(argv.size()), argv.data(), &exit, &type, &link);
    EXPECT_EQ(exit, c.exit) << ::testing::PrintToString(c.words);
    EXPECT_EQ(type, c.type) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(link.empty());
  }
}

TEST_F(AppWordsTest, HardwareAccelerationWordsTakeEffectAtOnce) {
  struct Case {
    const char* word;
    // "hwaauto" comes last, so its 0 is a change from the 1 set before it and not the fixture's
    // starting value.
    int mode;
  } cases[] = {{"hwaoff", 2}, {"hwaon", 1}, {"hwaauto", 0}};
  for (const Case& c : cases) {
    const char* argv[] = {"harlune", c.word};
    bool exit = false;
    int type = kActivateAccordingToSettings;
    std::string link;
    ParseAppArguments(2, argv, &exit, &type, &link);
    EXPECT_EQ(getDefaultHWAState(), c.mode) << c.word;
    EXPECT_EQ(type, kActivateAccordingToSettings);
  }
}

TEST_F(AppWordsTest, LinksOfTheSchemeByTheirThirdPart) {
  struct Case {
    std::string text;
    bool accepted;
    std::string link;
    bool sent;
  } cases[] = {
      {"kelvaron://host/in-app/settings?tab=1", true, "kelvaron://host/in-app/settings?tab=1", false},
      {"kelvaron://host/V2.0/connect", true, "", true},
      // Fewer than four parts: a link, but nothing to act on.
      {"kelvaron://in-app", true, "", false},
      {"kelvaron://host/in-app", true, "", false},
      {"kelvaron://host/other/x", true, "", false},
      {"https://host/in-app/x", false, "", false},
      {"exit", false, "", false},
  };
  for (const Case& c : cases) {
    // Both the list and |link| start empty for each case, so a result cannot come from the case
    // before.
    sent_.clear();
    std::string link;
    EXPECT_EQ(HandleDeepLink(c.text, &link), c.accepted) << c.text;
    EXPECT_EQ(link, c.link) << c.text;
    EXPECT_EQ(!sent_.empty(), c.sent) << c.text;
  }
  sent_.clear();
  std::string link;
  HandleDeepLink("kelvaron://h/V2.0/x", &link);
  ASSERT_EQ(sent_.size(), 1u);
  // The exact text is compared, with the styled writer's three-space indent and its closing
  // newline.
  EXPECT_EQ(sent_[0], "{\n   \"url\" : \"kelvaron://h/V2.0/x\"\n}\n");
}

TEST_F(AppWordsTest, ALinkIsNeverTakenForAWord) {
  // The first link has two parts, "kelvaron:" and "in-app", so it is consumed without setting
  // |link|. The second has four and sets it, and the word after them is still read.
  const char* argv[] = {"harlune", "kelvaron://in-app", "kelvaron://h/in-app/page", "maximized"};
  bool exit = false;
  int type = kActivateAccordingToSettings;
  std::string link;
  ParseAppArguments(4, argv, &exit, &type, &link);
  EXPECT_EQ(link, "kelvaron://h/in-app/page");
  EXPECT_EQ(type, kActivateMaximized);
}

}  // namespace
