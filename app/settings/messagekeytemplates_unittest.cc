#include "app/settings/messagekeytemplates.h"

#include <gtest/gtest.h>

#include <string>

#include "app/apptestutil.h"
#include "base/messagecatalogue.h"

namespace kelvaron {
namespace {

using testing_util::ParseJsonText;

const char kBadComms[] =
    " is having trouble reaching the server. Please make sure your Internet connection is working and that there "
    "are no firewalls blocking ";

class MessageKeyTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterBuiltinMessages(); }
  void TearDown() override {
    setLanguage(kFallbackLanguage);
    setProductName(kDefaultProductName);
  }
};

TEST_F(MessageKeyTemplatesTest, LooksUpInTheCurrentLanguageWithEnglishFallback) {
  setLanguage("de");
  EXPECT_EQ(getLanguage(), "de");
  EXPECT_EQ(localizeString("{{SERVERREQ.NOCREDS}}"), "Keine Anmeldedaten angegeben");
  setLanguage("xx");
  EXPECT_EQ(localizeString("{{SERVERREQ.NOCREDS}}"), "No credentials provided");
  setLanguage("en");
  EXPECT_EQ(localizeString("{{SERVERREQ.BADCOMMS}}"), std::string("Kelvaron") + kBadComms + "Kelvaron.");
  setProductName("Acme");
  EXPECT_EQ(localizeString("{{SERVERREQ.BADCOMMS}}"), std::string("Acme") + kBadComms + "Acme.");
  // A parameter of that name never replaces the product name.
  EXPECT_EQ(localizeString("{{SERVERREQ.BADCOMMS}}|{\"kelvaronProductName\": \"Other\"}"),
            std::string("Acme") + kBadComms + "Acme.");
}

TEST_F(MessageKeyTemplatesTest, TemplatesAndParametersTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\": \"ann@example.com\"}",
       "There was no account for ann@example.com found."},
      // Missing parameters leave their placeholders.
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}", "There was no account for {userName} found."},
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"other\": 1}", "There was no account for {userName} found."},
      // The "|" must follow the "}}" at once.
      {"{{SERVERREQ.PASSCHANGE.NOACCT}} |{\"userName\": \"x\"}", "There was no account for {userName} found."},
      // What the reader got before a fault still counts.
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\": \"half\", \"b\": ", "There was no account for half found."},
      // Values of every kind, arrays and objects as compact JSON.
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\": 42}", "There was no account for 42 found."},
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\": true}", "There was no account for true found."},
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\": null}", "There was no account for  found."},
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\": [1, \"a\"]}", "There was no account for [1,\"a\"] found."},
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\": {\"a\": 1}}", "There was no account for {\"a\":1} found."},
      // Parameters that are not an object, or nested past the reader's limit.
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|[\"ann\"]", "There was no account for {userName} found."},
      {"{{SERVERREQ.PASSCHANGE.NOACCT}}|\"ann\"", "There was no account for {userName} found."},
      // Unknown keys come back whole.
      {"{{NO.SUCH.KEY}}", "{{NO.SUCH.KEY}}"},
      {"{{NO.SUCH.KEY}}|{\"a\": 1}", "{{NO.SUCH.KEY}}|{\"a\": 1}"},
      {"{{LOCATION.new_york}}", "new york"},
      {"{{LOCATION.de}}", "de"},
      // Not templates at all.
      {"plain text", "plain text"},
      {"{{SERVERREQ.NOCREDS", "{{SERVERREQ.NOCREDS"},
      {"x{{SERVERREQ.NOCREDS}}", "x{{SERVERREQ.NOCREDS}}"},
      {"{SERVERREQ.NOCREDS}}", "{SERVERREQ.NOCREDS}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localizeString(c.text), c.expected) << c.text;
  }
  const std::string deep = "{{SERVERREQ.PASSCHANGE.NOACCT}}|{\"userName\":" + std::string(100000, '[');
  EXPECT_EQ(localizeString(deep), "There was no account for {userName} found.");
}

TEST_F(MessageKeyTemplatesTest, SubstitutionDoesNotRecurseIntoItsOwnValues) {
  // "a" comes first: its value holds "{a}" (left alone) and "{b}" (filled
  // by "b" afterwards).
  EXPECT_EQ(applyTemplateParameters("{{K}}|{\"a\": \"{a}{b}\", \"b\": \"B\"}", "{a}|{b}|{a}"), "{a}B|B|{a}B");
  EXPECT_EQ(applyTemplateParameters("{{K}}", "{kelvaronProductName}!"), "Kelvaron!");
}

TEST_F(MessageKeyTemplatesTest, LaterCataloguesOnlyWhenEarlierOnesHaveNothing) {
  static MessageCatalogue* const extra = [] {
    auto* catalogue = new MessageCatalogue();
    catalogue->Add("xx", "SERVERREQ.NOCREDS", "xx no credentials");
    catalogue->Add("xx", "TESTONLY.GREETING", "hello {userName}");
    catalogue->Add("en", "LOCATION.paris_fr", "Paris");
    return catalogue;
  }();
  registerMessageCatalogue(*extra);
  registerMessageCatalogue(*extra);
  EXPECT_TRUE(hasLanguage("xx"));
  EXPECT_FALSE(hasLanguage("yy"));

  setLanguage("xx");
  // The built-in catalogue has the key in English, so it answers first.
  EXPECT_EQ(localizeString("{{SERVERREQ.NOCREDS}}"), "No credentials provided");
  EXPECT_EQ(localizeString("{{TESTONLY.GREETING}}|{\"userName\": \"Bo\"}"), "hello Bo");
  EXPECT_EQ(localizeString("{{LOCATION.paris_fr}}"), "Paris");
}

TEST(JsonHelpersTest, MergeUnionRemoveAndMembers) {
  Json::Value target = ParseJsonText("{\"a\": 5, \"c\": 3}");
  mergeJsonObjects(target, ParseJsonText("{\"a\": {\"x\": 1}, \"b\": 2}"));
  EXPECT_EQ(target, ParseJsonText("{\"a\": {\"x\": 1}, \"b\": 2, \"c\": 3}"));
  mergeJsonObjects(target, ParseJsonText("{\"a\": {\"y\": [1]}}"));
  EXPECT_EQ(target["a"], ParseJsonText("{\"x\": 1, \"y\": [1]}"));
  mergeJsonObjects(target, ParseJsonText("[1]"));
  EXPECT_EQ(target.size(), 3u);
  Json::Value null_target;
  mergeJsonObjects(null_target, ParseJsonText("{\"k\": null}"));
  EXPECT_EQ(null_target, ParseJsonText("{\"k\": null}"));
  Json::Value text_target("text");
  mergeJsonObjects(text_target, ParseJsonText("{\"k\": 1}"));
  EXPECT_EQ(text_target, "text");

  Json::Value array = ParseJsonText("[2]");
  JsonArrayUnion(array, ParseJsonText("[1, 1, 2]"));
  EXPECT_EQ(array, ParseJsonText("[2, 1]"));
  array = ParseJsonText("[1, 2, 1]");
  JsonArrayRemoveAll(array, ParseJsonText("[1]"));
  EXPECT_EQ(array, ParseJsonText("[2]"));
  Json::Value object = ParseJsonText("{\"k\": 1}");
  JsonArrayUnion(object, ParseJsonText("[1]"));
  JsonArrayRemoveAll(object, ParseJsonText("[1]"));
  EXPECT_EQ(object, ParseJsonText("{\"k\": 1}"));

  const Json::Value holder = ParseJsonText("{\"empty\": [], \"one\": [1], \"text\": \"x\"}");
  EXPECT_FALSE(HasNonEmptyArrayMember("empty", holder));
  EXPECT_TRUE(HasNonEmptyArrayMember("one", holder));
  EXPECT_FALSE(HasNonEmptyArrayMember("text", holder));
  EXPECT_FALSE(HasNonEmptyArrayMember("missing", holder));
  EXPECT_FALSE(HasNonEmptyArrayMember("one", ParseJsonText("[1]")));
}

}  // namespace
}  // namespace kelvaron
