// GCC 12 warns falsely (-Wmaybe-uninitialized) inside libstdc++'s regex
// compiler, at lines of <functional>; the warning follows those headers'
// lines, so they are read first, here, with it off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#include <regex>
#pragma GCC diagnostic pop

#include "harlune/localizedstringtable.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <set>
#include <string>

#include "app/settings/messagekeytemplates.h"

namespace {

std::set<std::string> Placeholders(const std::string& text) {
  std::set<std::string> names;
  static const std::regex placeholder(R"(\{[A-Za-z]+\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST(LocalizedStringTableTest, EveryLanguageHasEveryKeyWithTheSamePlaceholders) {
  const auto& languages = LocalizedStringTable().languages();
  ASSERT_EQ(languages.size(), 17u);
  const auto& english = languages.at("en");
  ASSERT_EQ(english.size(), 35u);
  for (const auto& [code, texts] : languages) {
    EXPECT_EQ(texts.size(), english.size()) << code;
    for (const auto& [key, text] : english) {
      auto it = texts.find(key);
      ASSERT_NE(it, texts.end()) << code << " lacks " << key;
      EXPECT_FALSE(it->second.empty()) << code << " " << key;
      EXPECT_EQ(Placeholders(it->second), Placeholders(text)) << code << " " << key;
    }
  }
}

class LocalizedLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { registerLocalizedStringTable(); }
  void TearDown() override { kelvaron::setLanguage("en"); }

  // As the notifications ask: the template, "|" and the styled arguments.
  static std::string Lookup(const std::string& key, const Json::Value& arguments = Json::Value()) {
    return kelvaron::localizeString("{{" + key + "}}|" + Json::StyledWriter().write(arguments));
  }
};

TEST_F(LocalizedLookupTest, CurrentLanguageFirstThenEnglish) {
  struct Case {
    const char* language;
    const char* key;
    std::string expected;
  } cases[] = {
      {"en", "HARLUNE.TRAY.EXIT", "Exit"},
      {"en", "HARLUNE.NOTIFICATIONS.CONNECT.TITLE", "Kelvaron Connected"},
      {"nb", "HARLUNE.NOTIFICATIONS.CONNECT.TITLE", "Kelvaron tilkoblet"},
      {"nb", "HARLUNE.TRAY.SHOW", "Vis"},
      // Not one of the table's languages: English.
      {"fi", "HARLUNE.TRAY.SHOW", "Show"},
  };
  for (const Case& c : cases) {
    kelvaron::setLanguage(c.language);
    EXPECT_EQ(Lookup(c.key), c.expected) << c.language << " " << c.key;
  }
  EXPECT_EQ(kelvaron::localizeString("{{HARLUNE.TRAY.EXIT}}"), "Exit") << "without parameters";
}

TEST_F(LocalizedLookupTest, StreamNamesFillTheirPlaceholder) {
  Json::Value named;
  named["streamName"] = "Twitch";
  EXPECT_EQ(Lookup("HARLUNE.NOTIFICATIONS.STREAMEND.CAPTION", named), "Twitch stream completed");
  Json::Value fallback;
  fallback["streamName"] = Lookup("HARLUNE.NOTIFICATIONS.STREAMEND.DEFAULTSTREAMNAME");
  EXPECT_EQ(Lookup("HARLUNE.NOTIFICATIONS.STREAMEND.CAPTION", fallback), "Your stream completed");
  Json::Value peer;
  peer["peerName"] = "Ola's laptop";
  EXPECT_EQ(Lookup("NETWORK_SHARING.PAIR_REQUEST.CAPTION", peer),
            "\"Ola's laptop\" would like to Pelvoro with you. Tap to accept or decline.");
}

}  // namespace
