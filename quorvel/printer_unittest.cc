/*
 * Compares the exact text printed and the JSON values built by the printer functions. The fixture
 * points the console at two in-memory streams, so what goes to output and to error can be told
 * apart; the grouping and filter tests print nothing and do without it. The printing tests pass
 * through the SDK's own JSON writers, so their expected texts depend on the SDK's member names as
 * well.
 */
#include "quorvel/printer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvel {
namespace {

// Holds a Console over two open_memstream streams. The library updates each buffer pointer and
// size only on a flush or close, so Out and Err flush before they read. They copy without
// emptying, so a test may call them repeatedly.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream keeps these two addresses and writes to them later, so they must be members that
    // outlive it.
    out_ = open_memstream(&outBuffer_, &outSize_);
    err_ = open_memstream(&errBuffer_, &errSize_);
    console_.out = out_;
    console_.err = err_;
    console_.program = "quorvel";
  }
  // The streams are closed first because closing may still write to or move the buffers; only then
  // are the pointers final and ours to free.
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
    std::free(outBuffer_);
    std::free(errBuffer_);
  }
  std::string Out() {
    std::fflush(out_);
    return std::string(outBuffer_, outSize_);
  }
  std::string Err() {
    std::fflush(err_);
    return std::string(errBuffer_, errSize_);
  }
  // Empties both streams.
  void Reset() {
    // Only the streams and the program name are set anew; singleLine and titled keep their values,
    // so a test that wants other ones sets them itself.
    TearDown();
    SetUp();
  }

  Console console_;

 private:
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  char* outBuffer_ = nullptr;
  char* errBuffer_ = nullptr;
  size_t outSize_ = 0;
  size_t errSize_ = 0;
};

TEST_F(PrinterTest, FourFormsOfOneRecord) {
  KelvaronSDK_StateResult state{};
  state.state = KelvaronSDK_CONNECTED;
  struct Case {
    bool single, titled;
    const char* printed;
  };
  // The one-line rows show the SDK's text untouched. The others show the JSON library's layout,
  // with tabs and a spaced colon.
  const Case cases[] = {
      {true, true, "[\"state\",{\"state\":\"CONNECTED\"}]\n"},
      {true, false, "{\"state\":\"CONNECTED\"}\n"},
      {false, true, "[\n\t\"state\",\n\t{\n\t\t\"state\" : \"CONNECTED\"\n\t}\n]\n"},
      {false, false, "{\n\t\"state\" : \"CONNECTED\"\n}\n"},
  };
  for (const Case& c : cases) {
    // Without this, Out would also hold the text of the rows before.
    Reset();
    console_.singleLine = c.single;
    console_.titled = c.titled;
    // Each row needs a new text, since printResult frees the one it gets.
    printResult(console_, console_.out, "state", KelvaronSDK_stateResultToJson(state));
    EXPECT_EQ(Out(), c.printed) << c.single << c.titled;
    EXPECT_EQ(Err(), "");
  }
  Reset();
  printResult(console_, console_.out, "state", nullptr);
  EXPECT_EQ(Out(), "") << "a writer that gives no text prints nothing";
}

TEST_F(PrinterTest, ErrorRecordsGoToTheErrorStream) {
  KelvaronSDK_Result head{};
  head.error = true;
  head.errorCode = KELVARON_SDK_UNABLE_TO_CONNECT;
  std::strcpy(head.errorMessage, "Unable to connect");
  console_.singleLine = true;
  console_.titled = true;
  printError(console_, head);
  EXPECT_EQ(Out(), "");
  // The test sets no error type; that text is supplied by the SDK's writer.
  EXPECT_EQ(Err(),
            "[\"error\",{\"errorCode\":3845,\"errorMessage\":\"Unable to connect\",\"errorType\":\"Not able to "
            "establish connection to daemon\"}]\n");
}

TEST_F(PrinterTest, CurrentServerCarriesItsTagAndName) {
  KelvaronSDK_ConnectResult result{};
  // Upper case in the record, so that the tag checked below proves the lowering.
  std::strcpy(result.server.country, "US");
  std::strcpy(result.server.city, "NYC");
  result.server.num = 3;
  // The two escapes are the UTF-8 bytes of one accented letter. The 'v' after them is no hex
  // digit, so the escape ends where it should.
  std::strcpy(result.server.displayName, "Nu\xc3\xa9va York");
  result.server.publicIPCount = 1;
  std::strcpy(result.server.publicIP[0], "203.0.113.5");
  console_.singleLine = true;
  printCurrentServer(console_, result);
  const std::string out = Out();
  // The first line break found must be the last character.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line with -s: " << out;
  EXPECT_NE(out.find("\"tag\":\"us-nyc-3\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"friendlyName\":\"Nu\xc3\xa9va York\""), std::string::npos) << "UTF-8 unescaped: " << out;
  // This member comes from the server's own JSON and shows that it was merged in.
  EXPECT_NE(out.find("\"publicIP\":[\"203.0.113.5\"]"), std::string::npos) << out;

  result.server.isPrivate = true;
  Reset();
  console_.singleLine = false;
  console_.titled = true;
  printCurrentServer(console_, result);
  EXPECT_NE(Out().find("\t\"current_server\",\n"), std::string::npos) << Out();
  EXPECT_NE(Out().find("\"tag\" : \"privateus-nyc-3\""), std::string::npos) << Out();
}

// Three JSON elements meet two records, so the third element must be dropped.
TEST(ServerGroupingTest, OnlyServersBothSidesHold) {
  KelvaronSDK_Server servers[2] = {};
  std::strcpy(servers[0].country, "de");
  std::strcpy(servers[0].city, "fra");
  servers[0].num = 1;
  std::strcpy(servers[1].country, "us");
  std::strcpy(servers[1].city, "nyc");
  servers[1].num = 2;
  servers[1].isPrivate = true;
  Json::Value json(Json::arrayValue);
  for (int i = 0; i < 3; ++i) {
    Json::Value server(Json::objectValue);
    // Numbered 0, 1, 2 while the records carry 1 and 2, so the source of each value can be told:
    // the second server's tag ends in the record's 2, but its "num" is the JSON's 1.
    server["num"] = i;
    json.append(server);
  }
  const Json::Value grouped = groupServers(json, servers, 2);
  ASSERT_EQ(grouped["public"].size(), 1u);
  ASSERT_EQ(grouped["private"].size(), 1u);
  EXPECT_EQ(grouped["public"][0]["tag"].asString(), "de-fra-1");
  EXPECT_EQ(grouped["private"][0]["tag"].asString(), "privateus-nyc-2");
  EXPECT_EQ(grouped["private"][0]["num"].asInt(), 1) << "the server's own members win";
  // With a count of 0 no record is read, and the group is still there, empty.
  EXPECT_EQ(groupServers(json, servers, 0)["public"].size(), 0u);
}

TEST(AdapterFilterTest, ByAdapterId) {
  Json::Value adapters(Json::arrayValue);
  for (const char* id : {"eth0", "wlan0"}) {
    Json::Value adapter(Json::objectValue);
    adapter["adapterID"] = id;
    adapters.append(adapter);
  }
  adapters.append(Json::Value(Json::objectValue));  // no id: compared as ""
  EXPECT_EQ(filterAdapters(adapters, {}).size(), 3u);
  // The words are alternatives: "ppp9" matches nothing and does not stop "wlan0" from passing.
  const Json::Value wlan = filterAdapters(adapters, {"wlan0", "ppp9"});
  ASSERT_EQ(wlan.size(), 1u);
  EXPECT_EQ(wlan[0]["adapterID"].asString(), "wlan0");
  EXPECT_EQ(filterAdapters(adapters, {"ppp9"}).size(), 0u);
  EXPECT_TRUE(filterAdapters(adapters, {"ppp9"}).isArray()) << "no match prints an empty array";
  // The empty word picks the one adapter without an id.
  EXPECT_EQ(filterAdapters(adapters, {""}).size(), 1u);
  // A value that is no array gives an empty one, even with no filter set.
  EXPECT_EQ(filterAdapters(Json::Value("text"), {}).size(), 0u);

  Json::Value stats(Json::objectValue);
  // Too large for 32 bits, so it also checks that the time is carried over at full width.
  stats["time"] = 1700000000000;
  stats["connections"] = adapters;
  stats["other"] = 1;
  const Json::Value view = filterConnectionStats(stats, {"eth0"});
  EXPECT_EQ(view["time"].asInt64(), 1700000000000);
  EXPECT_EQ(view["connections"].size(), 1u);
  EXPECT_FALSE(view.isMember("other"));
  // The size counts members, not adapters: a null "time" and an empty "connections" are both
  // present.
  EXPECT_EQ(filterConnectionStats(Json::Value(7), {}).size(), 2u) << "a stats JSON of the wrong type prints empty";
}

}  // namespace
}  // namespace quorvel
