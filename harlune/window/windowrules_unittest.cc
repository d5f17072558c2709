/*
 * Checks the window rules and the prompt helpers with tables of inputs and expected results. No
 * window or display is opened, because the functions under test take plain values and return plain
 * values.
 */
#include "harlune/window/windowrules.h"

#include <gtest/gtest.h>

#include "harlune/window/prompts.h"

namespace {

// Exact comparison of doubles works here because clamping returns the input or a limit without any
// arithmetic.
TEST(WindowRulesTest, ZoomStaysWithinItsLimits) {
  const struct {
    double in, out;
  } cases[] = {{2.0, 1.5}, {0.5, 0.75}, {0.75, 0.75}, {1.5, 1.5}, {1.1, 1.1}};
  for (const auto& c : cases) EXPECT_EQ(clampZoom(c.in), c.out) << c.in;
}

// The refused texts cover a missing '#', lengths of 6, 8 and 11 characters, digits outside
// hexadecimal and empty text.
TEST(WindowRulesTest, BackgroundColoursAreReadOrRefused) {
  const struct {
    const char* text;
    bool ok;
    uint8_t rgba[4];
  } cases[] = {
      {"#efeff4", true, {0xef, 0xef, 0xf4, 0xff}}, {"#EFEFF400", true, {0xef, 0xef, 0xf4, 0x00}},
      {"efeff4", false, {}},  {"#efeff", false, {}}, {"#efeff4f", false, {}},
      {"#gg0000", false, {}}, {"", false, {}},       {"#efeff4ff00", false, {}},
  };
  for (const auto& c : cases) {
    // Matches the starting content of rgba, so a refused text that wrote even one byte would show.
    static const uint8_t kUntouched[4] = {1, 2, 3, 4};
    uint8_t rgba[4] = {1, 2, 3, 4};
    EXPECT_EQ(parseBackgroundColor(c.text, rgba), c.ok) << c.text;
    const uint8_t* want = c.ok ? c.rgba : kUntouched;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rgba[i], want[i]) << c.text << " " << i;
  }
}

// The page's host must match as a whole: a longer name that merely begins with it is another
// origin, and so is "localhost", since names are not resolved.
TEST(WindowRulesTest, OnlyTheSameSchemeHostAndPortAreOneOrigin) {
  const char* page = "http://127.0.0.1:9330/index.html?wsPort=9330";
  const struct {
    const char* other;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:9330/other.html#x", true},
      {"HTTP://127.0.0.1:9330/", true},
      {"http://127.0.0.1:9331/index.html", false},
      {"https://127.0.0.1:9330/index.html", false},
      {"http://127.0.0.1.evil.example:9330/", false},
      {"http://localhost:9330/index.html", false},
      {"file:///index.html", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.other, page), c.same) << c.other;
  EXPECT_TRUE(sameOrigin("http://example.com/a", "http://example.com:80/b"));
}

// For settings 0 and 1 the callback answers the opposite of the expected result, which proves it
// has no say. With any other setting it decides, and a null callback means light.
TEST(WindowRulesTest, ThemeFollowsTheSettingThenTheSystem) {
  EXPECT_TRUE(themeIsDark(0, +[] { return false; }));
  EXPECT_FALSE(themeIsDark(1, +[] { return true; }));
  EXPECT_TRUE(themeIsDark(2, +[] { return true; }));
  EXPECT_FALSE(themeIsDark(2, +[] { return false; }));
  EXPECT_FALSE(themeIsDark(7, nullptr));
}

// Empty texts give no button, and a request with none at all gets a single "OK". With two or more
// buttons the last one is the cancel button; a lone button leaves the index at -1.
TEST(PromptsTest, ButtonsAndEscape) {
  const struct {
    PromptRequest request;
    std::vector<std::string> labels;
    int cancel;
  } cases[] = {
      {{"m", 0, "", "g", "Yes", "No", "", false}, {"Yes", "No"}, 1},
      {{"m", 0, "", "g", "Yes", "No", "Later", false}, {"Yes", "No", "Later"}, 2},
      {{"m", 0, "", "g", "", "", "", false}, {"OK"}, -1},
      {{"m", 0, "", "g", "OK", "", "", false}, {"OK"}, -1},
      {{"m", 0, "", "g", "", "No", "", false}, {"No"}, -1},
  };
  for (const auto& c : cases) {
    const PromptButtons buttons = promptButtons(c.request);
    EXPECT_EQ(buttons.labels, c.labels);
    EXPECT_EQ(buttons.cancelIndex, c.cancel);
  }
}

// The answer is found by comparing label texts, with yes tried before no: when both read "Go" the
// answer is "promptsYes". A null choice, meaning no label was chosen, gives "promptsMaybe" even
// when the request has no third button.
TEST(PromptsTest, AnswersFollowTheChosenLabel) {
  // The table below stores pointers to these strings, so they need names that outlive it.
  const std::string yes = "Yes", no = "No", later = "Later", ok = "OK";
  const PromptRequest confirm{"m", 0, "", "g", "Yes", "No", "Later", false};
  const PromptRequest same{"m", 0, "", "g", "Go", "Go", "", false};
  const PromptRequest empty{"m", 0, "", "g", "", "", "", false};
  const std::string go = "Go";
  const struct {
    const PromptRequest* request;
    const std::string* chosen;
    const char* answer;
  } cases[] = {
      {&confirm, &yes, "promptsYes"},   {&confirm, &no, "promptsNo"},     {&confirm, &later, "promptsMaybe"},
      {&confirm, nullptr, "promptsMaybe"}, {&same, &go, "promptsYes"},   {&empty, &ok, "promptsYes"},
      {&empty, nullptr, "promptsMaybe"},
  };
  for (const auto& c : cases) EXPECT_EQ(promptAnswer(*c.request, c.chosen), c.answer);
  // The message is compared as exact text, so key order and the closing newline are part of what
  // is checked.
  EXPECT_EQ(promptAnswerMessage("promptsNo", "id-1"), "{\"data\":{\"cbGuid\":\"id-1\"},\"type\":\"promptsNo\"}\n");
}

}  // namespace
