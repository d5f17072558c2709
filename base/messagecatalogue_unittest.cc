/*
 * Checks the built-in catalogue as data and then the registry that shares it between threads.
 * English is the reference: the other languages need the same keys and placeholders, and texts
 * that really differ from it. The first test establishes the equal key sets that the later ones
 * rely on when they look keys up with at(), which throws on a missing key. The last test registers
 * catalogues for the whole process while other threads read them.
 */
#include "base/messagecatalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "base/messagetemplates.h"
#include "base/stringhelpers.h"

namespace kelvaron {
namespace {

using Texts = std::map<std::string, std::string>;

const Texts& English() {
  return BuiltinMessageCatalogue().languages().at("en");
}

// Every "{name}" of ASCII letters, sorted.
std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> found;
  // Goes on one character after each brace, not after the match, so "{{userName}" still yields
  // "{userName}".
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    // The cast matters for UTF-8 bytes above 127, which may be negative as char and are then not
    // valid input for isalpha.
    size_t end = open + 1;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    // Skips "{}", an unclosed "{name" and "{user1}", where the digit stops the scan before the
    // closing brace.
    if (end > open + 1 && end < text.size() && text[end] == '}') {
      found.push_back(text.substr(open, end - open + 1));
    }
  }
  // Translations may reorder their words, so order must not count. Duplicates stay, so losing one
  // of two equal placeholders is noticed.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(MessageCatalogueTest, SeventeenLanguagesWithTheSameNinetyFourKeys) {
  const auto& languages = BuiltinMessageCatalogue().languages();
  std::vector<std::string> codes;
  for (const auto& [code, texts] : languages) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<std::string>{"ar", "de", "en", "es", "fr", "it", "ja", "ko", "nb",
                                             "pl", "pt", "ro", "ru", "sv", "tr", "uk", "zh"}));
  ASSERT_EQ(English().size(), 94u);

  std::map<std::string, int> groups;
  // Groups by the part before the first dot: "SERVERREQ.CONNECT.TIMEOUT" counts for SERVERREQ. The
  // groups below add up to the 94 keys.
  for (const auto& [key, text] : English()) groups[key.substr(0, key.find('.'))]++;
  EXPECT_EQ(groups, (std::map<std::string, int>{{"ADAPTERTYPES", 9},
                                                 {"LOG_REPORT", 1},
                                                 {"PELVORO", 14},
                                                 {"SERVERREQ", 51},
                                                 {"SETTINGERROR", 11},
                                                 {"SPEEDTEST", 3},
                                                 {"SYSTEMERROR", 5}}));

  for (const auto& [code, texts] : languages) {
    SCOPED_TRACE(code);
    // Equal size together with the check that English knows each key proves the key sets
    // identical; either alone would let a swapped key through.
    ASSERT_EQ(texts.size(), English().size());
    for (const auto& [key, text] : texts) {
      EXPECT_TRUE(English().count(key)) << key;
      EXPECT_FALSE(text.empty()) << key;
      EXPECT_TRUE(IsValidUtf8(text)) << key;
    }
  }
  EXPECT_EQ(*BuiltinMessageCatalogue().Find("en", "ADAPTERTYPES.NetworkShare Client"),
            "Paired Network");
  EXPECT_EQ(*BuiltinMessageCatalogue().Find("en", "ADAPTERTYPES.NetworkShare Host"),
            "Shared Cellular");
  EXPECT_EQ(BuiltinMessageCatalogue().Find("en", "ADAPTERTYPES.NetworkShareClient"), nullptr);
  EXPECT_EQ(BuiltinMessageCatalogue().Find("xx", "SERVERREQ.NOCREDS"), nullptr);
  // Sent as it is written, opening quotation mark and all.
  const std::string& all_never = English().at("SERVERREQ.CONNECT.ALLNEVER");
  // Nine bytes: three for the quotation mark in UTF-8 and six for "Never.".
  EXPECT_EQ(all_never.substr(all_never.size() - 9), "\xE2\x80\x9CNever.");
}

TEST(MessageCatalogueTest, EveryTranslationKeepsThePlaceholders) {
  for (const auto& [code, texts] : BuiltinMessageCatalogue().languages()) {
    for (const auto& [key, text] : texts) {
      EXPECT_EQ(Placeholders(text), Placeholders(English().at(key))) << code << " " << key;
    }
    // Comparing with English would pass if all languages, English included, lost the placeholder,
    // so these keys are checked directly.
    for (const char* key :
         {"SERVERREQ.PASSCHANGE.NOACCT", "SERVERREQ.PASSRESET.NOACCT", "SERVERREQ.PASSRESET.OK"}) {
      EXPECT_NE(texts.at(key).find("{userName}"), std::string::npos) << code << " " << key;
    }
  }
}

TEST(MessageCatalogueTest, SharedTextPairsStayShared) {
  const std::pair<const char*, const char*> pairs[] = {
      {"SERVERREQ.ALLOCATE.TIMEOUT", "SERVERREQ.CONNECT.TIMEOUT"},
      {"SERVERREQ.NONETWORKS", "SERVERREQ.CONNECT.NONETWORKS"},
      {"SERVERREQ.PASSCHANGE.NOACCT", "SERVERREQ.PASSRESET.NOACCT"},
  };
  for (const auto& [code, texts] : BuiltinMessageCatalogue().languages()) {
    for (const auto& [a, b] : pairs) EXPECT_EQ(texts.at(a), texts.at(b)) << code << " " << a;
  }
}

TEST(MessageCatalogueTest, EveryLanguageIsATranslation) {
  // Names that are the same words in many languages.
  const std::set<std::string> names = {"ADAPTERTYPES.Bluetooth", "ADAPTERTYPES.Ethernet",
                                       "ADAPTERTYPES.Loopback", "ADAPTERTYPES.VPN",
                                       "ADAPTERTYPES.Wi-Fi"};
  for (const auto& [code, texts] : BuiltinMessageCatalogue().languages()) {
    if (code == "en") continue;
    // The set merges equal texts: 94 keys less the three shared pairs leave 91 distinct texts.
    std::set<std::string> distinct;
    for (const auto& [key, text] : texts) {
      distinct.insert(text);
      if (!names.count(key)) {
        EXPECT_NE(text, English().at(key)) << code << " " << key;
      }
    }
    // Three pairs share a text; nothing else repeats.
    EXPECT_EQ(distinct.size(), texts.size() - 3) << code;
  }
}

TEST(MessageCatalogueTest, FirstTextStays) {
  MessageCatalogue catalogue;
  catalogue.Add("en", "K", "first");
  catalogue.Add("en", "K", "second");
  EXPECT_EQ(*catalogue.Find("en", "K"), "first");
  EXPECT_TRUE(catalogue.HasLanguage("en"));
  EXPECT_FALSE(catalogue.HasLanguage("de"));
}

TEST(MessageCatalogueTest, RegistrationIsIdempotentAndSerialisedWithLookups) {
  static MessageCatalogue extra;  // registered catalogues live to the end
  // Filled before it is registered, because readers may walk it from then on and Add takes no
  // lock.
  extra.Add("zz", "SERVERREQ.NOCREDS", "zz text");
  // Only registered catalogues count, so the language is still unknown here.
  EXPECT_FALSE(hasLanguage("zz"));

  // Lookups on other threads while the catalogues are registered.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // The readers take the catalogue lock again and again, so registration has to slip in between
    // lookups.
    readers.emplace_back([&stop] {
      while (!stop) {
        WithRegisteredCatalogues([](const std::vector<const MessageCatalogue*>& catalogues) {
          for (const MessageCatalogue* c : catalogues) c->Find("de", "SERVERREQ.NOCREDS");
        });
      }
    });
  }
  RegisterBuiltinMessages();
  RegisterBuiltinMessages();
  registerMessageCatalogue(extra);
  registerMessageCatalogue(extra);
  // The readers run until they see this flag, so it has to be set before the joins.
  stop = true;
  for (std::thread& t : readers) t.join();

  std::vector<const MessageCatalogue*> registered;
  WithRegisteredCatalogues(
      [&](const std::vector<const MessageCatalogue*>& catalogues) { registered = catalogues; });
  // Four registrations leave two entries, in the order of their first registration.
  EXPECT_EQ(registered, (std::vector<const MessageCatalogue*>{&BuiltinMessageCatalogue(), &extra}));
  EXPECT_TRUE(hasLanguage("de"));
  EXPECT_TRUE(hasLanguage("zz"));
  EXPECT_FALSE(hasLanguage("xx"));
}

}  // namespace
}  // namespace kelvaron
