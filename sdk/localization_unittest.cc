// The table of place names and the template lookup the SDK's name helpers
// go through.
#include "sdk/localization.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/kelvaronsdk.h"

namespace kelvaronsdk {
namespace {

// The registry outlives a single test, so catalogues registered by one test stay visible to the
// next; only the language is put back.
class LocalizationTest : public ::testing::Test {
 protected:
  // Runs before each test, which is harmless because the same catalogue address is added only
  // once.
  void SetUp() override { RegisterLocationMessages(); }
  // Without this, a test that ends in French or Russian would change what the following tests
  // read.
  void TearDown() override { setCurrentLanguage("en"); }
};

TEST_F(LocalizationTest, EveryLanguageHoldsEveryKeyTranslated) {
  const MessageCatalogue& table = LocationMessageCatalogue();
  const std::set<std::string> languages = {"ar", "de", "en", "es", "fr", "it", "ja", "ko", "nb",
                                           "pl", "pt", "ro", "ru", "sv", "tr", "uk", "zh"};
  // The equal count here, with the membership check in the loop, proves that both sets of
  // languages are the same.
  ASSERT_EQ(table.size(), languages.size());
  const auto& english = table.at("en");
  // A fixed number catches a dropped row and also a duplicated key, which would fold into one map
  // entry. Adding a place means raising it.
  EXPECT_EQ(english.size(), 167u);
  for (const auto& [language, texts] : table) {
    SCOPED_TRACE(language);
    EXPECT_TRUE(languages.count(language));
    // Equal size, plus each key being found in English below, means that the key sets match
    // exactly.
    ASSERT_EQ(texts.size(), english.size());
    size_t same_as_english = 0;
    for (const auto& [key, text] : texts) {
      // An ASSERT, since the at() on the next line would throw for a key that English lacks.
      ASSERT_TRUE(english.count(key)) << key;
      same_as_english += text == english.at(key);
      // With no brace in a text, parameter filling has no placeholder to replace in this table.
      EXPECT_EQ(text.find('{'), std::string::npos) << key;
    }
    // Many place names are written alike in Latin scripts, but the words
    // are translated everywhere, and the other scripts keep almost no
    // English text (technical names such as "VPN" stay).
    if (language != "en") {
      for (const char* word : {"SERVERFUNCTIONS.PRIVATEBRAG", "SERVERFUNCTIONS.PRIVATE", "ADAPTERTYPES.Unknown",
                               "LOCATION.COUNTRY.proxy", "LOCATION.COUNTRY.us"}) {
        EXPECT_NE(texts.at(word), english.at(word)) << word;
      }
    }
    // Russian, for one, keeps "Bluetooth", "Ethernet", "VPN" and "Wi-Fi" as in English. The bound
    // leaves room for such names but fails if a column is largely untranslated.
    if (std::set<std::string>{"ar", "ja", "ko", "ru", "uk", "zh"}.count(language)) { EXPECT_LT(same_as_english, 12u); }
    // These two keys share one name, so a change to either row has to be made in both.
    EXPECT_EQ(texts.at("LOCATION.CITY.kowloon"), texts.at("LOCATION.COUNTRY.hk"));
    EXPECT_EQ(texts.at("LOCATION.CITY.singapore"), texts.at("LOCATION.COUNTRY.sg"));
    for (const char* empty : {"LOCATION.CITY.failover", "LOCATION.CITY.round_robin", "LOCATION.CITY.single"}) {
      // at() throws on a missing key, so this also fails when one of these rows is removed.
      EXPECT_EQ(texts.at(empty), "");
    }
  }
  // Scripts of their own where the language has one.
  EXPECT_EQ(table.at("ru").at("LOCATION.COUNTRY.de"), "Германия");
  // Spot checks tie a text to its language; two swapped columns could pass the size and key checks
  // above.
  EXPECT_EQ(table.at("ja").at("LOCATION.CITY.tokyo"), "東京");
  EXPECT_EQ(table.at("ar").at("LOCATION.COUNTRY.eg"), "مصر");
  EXPECT_EQ(table.at("de").at("LOCATION.CITY.vienna"), "Wien");
}

// Covers a hit, the English fallback, place codes missing from the table, unknown keys and input
// that is no template. Keys match by case: "US" misses the "us" row and is shown as the bare code.
TEST_F(LocalizationTest, TemplatesResolveThroughTheCurrentLanguage) {
  const struct {
    const char* language;
    const char* text;
    const char* expected;
  } rows[] = {
      {"en", "{{LOCATION.COUNTRY.proxy}}", "Local Load Balancer"},
      {"de", "{{LOCATION.COUNTRY.proxy}}", "Lokaler Lastenausgleich"},
      {"de", "{{LOCATION.CITY.failover}}", ""},
      {"xx", "{{LOCATION.COUNTRY.de}}", "Germany"},  // unknown language: English
      {"en", "{{LOCATION.CITY.new_york}}", "new york"},
      {"en", "{{LOCATION.COUNTRY.US}}", "US"},
      {"en", "{{ADAPTERTYPES.Modem}}", "{{ADAPTERTYPES.Modem}}"},
      {"en", "{{SERVERFUNCTIONS.NONE}}|{}", "{{SERVERFUNCTIONS.NONE}}|{}"},
      {"en", "plain text", "plain text"},
      {"en", "{{LOCATION.COUNTRY.de", "{{LOCATION.COUNTRY.de"},
      {"ru", "{{LOCATION.COUNTRY.dk}}", "Да\xcc\x81ния"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Each row sets its own language, so the rows do not depend on their order.
    setCurrentLanguage(row.language);
    EXPECT_EQ(localizeString(row.text), row.expected);
  }
  setCurrentLanguage("ru");
  // The table's Russian name carries a combining acute accent (bytes CC 81 in UTF-8). Lookup
  // returns the stored bytes and does not normalize them, so the plain spelling differs.
  EXPECT_NE(localizeString("{{LOCATION.COUNTRY.dk}}"), "Дания");
  // Registering again adds nothing: the English fallback still comes from
  // the one table.
  RegisterLocationMessages();
  // A catalogue must outlive every lookup of the process, later tests' too.
  static MessageCatalogue extra;
  // Filled before it is registered, because lookups read catalogue texts without the lock. Only
  // English is present, so other languages would fall back to it.
  extra["en"]["GREETING"] = "Hello {name}, this is {kelvaronProductName}";
  registerMessageCatalogue(&extra);
  setCurrentLanguage("en");
  // The first "}}" is at index 10, the "|" at 12, and the JSON is read from 13 on. "{name}" comes
  // from that JSON, the product name from productName().
  EXPECT_EQ(translateTemplate("{{GREETING}}|{\"name\":\"Ada\"}"), "Hello Ada, this is " + productName());
}

// Checks how the parts of a display name are joined and which parts drop out, through the SDK's
// C-style functions.
TEST_F(LocalizationTest, ServerDisplayNames) {
  // The braces zero the struct, so text fields not set below read as empty strings.
  KelvaronSDK_Server server{};
  std::strcpy(server.country, "de");
  std::strcpy(server.city, "frankfurt");
  server.num = 3;
  server.isSelfHosted = true;
  EXPECT_STREQ(KelvaronSDK_serverDisplayName(server), "Self-Hosted: Germany - Frankfurt #3");
  EXPECT_STREQ(KelvaronSDK_countryName(server), "Germany");
  setCurrentLanguage("fr");
  // The same server with only the language changed: prefix, country and city are all translated,
  // while the number and the separators stay.
  EXPECT_STREQ(KelvaronSDK_serverDisplayName(server), "Auto-hébergé: Allemagne - Francfort #3");
  server.isSelfHosted = false;
  // A zero number leaves out the "#" part, and the city set next adds neither a name nor a dash.
  server.num = 0;
  std::strcpy(server.city, "failover");
  EXPECT_STREQ(KelvaronSDK_serverDisplayName(server), "Allemagne");
  // A display name set on the server replaces the composed one entirely, country included.
  std::strcpy(server.displayName, "My box");
  EXPECT_STREQ(KelvaronSDK_serverDisplayName(server), "My box");
  // Full-width fields come through whole.
  KelvaronSDK_Server long_name{};
  // Fills all but the last byte, which stays zero from the initialization and ends the string.
  std::memset(long_name.displayName, 'x', sizeof(long_name.displayName) - 1);
  // The expected 64 is the field's size less its terminator; a shorter result would mean that the
  // name was cut on the way.
  EXPECT_EQ(std::strlen(KelvaronSDK_serverDisplayName(long_name)), 64u);
  std::memset(long_name.city, 'y', sizeof(long_name.city) - 1);
  // Clearing the first byte empties the name; otherwise it would win over the composed text tested
  // next.
  long_name.displayName[0] = '\0';
  std::strcpy(long_name.country, "zz");
  long_name.num = 1;
  // Neither "zz" nor the run of "y" is in the table, so both come back as the bare code, with the
  // 19 city characters intact.
  EXPECT_STREQ(KelvaronSDK_serverDisplayName(long_name), ("zz - " + std::string(19, 'y') + " #1").c_str());
}

}  // namespace
}  // namespace kelvaronsdk
