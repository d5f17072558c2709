/*
 * Runs the command-line parser on whole argument lists, and the control-message answers on tables
 * of message types and payloads. Each parser case starts from a fresh ServerOptions and error
 * string, and its file and device names are plain text that is never opened.
 */
#include "tests/tunnelserver/serveroptions.h"

#include <gtest/gtest.h>

#include "tests/tunnelserver/controlanswers.h"

namespace kelvaron::tunnelserver {
namespace {

// Mixes "--udp VALUE" with "--tcp=VALUE", as both forms must reach the same setters, and puts -v
// last to show that it needs no value.
TEST(ServerOptionsTest, ReadsAFullCommandLine) {
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(ParseServerOptions({"--key", "token-123456", "--udp", "10.201.0.1:4500", "--tcp=10.201.0.1:4501",
                                  "--websocket", "[::1]:443", "--cert", "c.pem", "--cert-key", "k.pem", "--tun",
                                  "kvtun0", "--first-link-id", "9", "--copies", "2", "-v"},
                                 &options, &error))
      << error;
  EXPECT_EQ(options.key, "token-123456");
  EXPECT_EQ(options.udp.ToString(), "10.201.0.1:4500");
  EXPECT_EQ(options.tcp.port(), 4501);
  EXPECT_EQ(options.websocket.port(), 443);
  EXPECT_EQ(options.websocket.family(), AF_INET6);
  EXPECT_EQ(options.tun_name, "kvtun0");
  EXPECT_EQ(options.first_link_id, 9);
  EXPECT_EQ(options.copies, 2);
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(CheckPassword(options.key), "token-12");
}

TEST(ServerOptionsTest, RefusesWhatCannotWork) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // The reasons show which stage refuses. 70000 fails in the setter, being over 65535, and the
  // 19-character device name is over the limit of 15. Link id 250 passes its setter's range of 1
  // to 255 and fails only afterwards, because 250 + 64 is more than 256.
  const Case cases[] = {
      {{"--udp", "127.0.0.1:1"}, "no key"},
      {{"--key", "k"}, "no listener"},
      {{"--key", "k", "--udp", "localhost:1"}, "bad value for --udp"},
      {{"--key", "k", "--udp", "127.0.0.1:70000"}, "bad value for --udp"},
      {{"--key", "k", "--udp"}, "--udp needs a value"},
      {{"--key", "k", "--websocket", "127.0.0.1:443"}, "needs --cert"},
      {{"--key", "k", "--udp", "127.0.0.1:1", "--copies", "0"}, "bad value for --copies"},
      {{"--key", "k", "--udp", "127.0.0.1:1", "--first-link-id", "250"}, "too few ids"},
      {{"--key", "k", "--udp", "127.0.0.1:1", "--bogus", "1"}, "unknown option --bogus"},
      {{"--key", "k", "--udp", "127.0.0.1:1", "--tun", "a-name-far-too-long"}, "bad value for --tun"},
  };
  for (const Case& c : cases) {
    // Must be fresh for each case: the first one sets a UDP address before it fails for want of a
    // key, and with that left over the second would have a listener and parse.
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(ParseServerOptions(c.args, &options, &error)) << c.reason;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(ServerOptionsTest, HelpNamesEveryOption) {
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(ParseServerOptions({"--help"}, &options, &error));
  EXPECT_TRUE(options.help);
  // Kept by hand: a new option is checked here only once its name is added.
  for (const char* name : {"--key", "--key-file", "--udp", "--tcp", "--websocket", "--cert", "--cert-key", "--tun",
                           "--first-link-id", "--copies", "--copy-max-bytes", "--verbose"}) {
    EXPECT_NE(ServerUsage().find(name), std::string::npos) << name;
  }
}

TEST(ControlAnswersTest, ConfirmsEachSettingAsTheClientChecksIt) {
  struct Case {
    uint16_t type;
    std::string payload;
    uint16_t answer_type;
    std::string answer;
  };
  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // string would be empty.
  const std::string locked("\x00\x98\x96\x80", 4);
  // Types 10, 12, 14 and 31 are answered under the next number, the others under their own. The
  // payload comes back unchanged except for type 41, which keeps its first 4 bytes and returns the
  // 22 after them as zeros.
  const Case cases[] = {
      {10, "\x03", 11, "\x03"},
      {12, std::string("\x07\x02", 2), 13, std::string("\x07\x02", 2)},
      {14, std::string("\x05\x09\x11\x5c", 4), 15, std::string("\x05\x09\x11\x5c", 4)},
      {17, std::string("\x00\x00\x30\x3a", 4), 17, std::string("\x00\x00\x30\x3a", 4)},
      {18, "\x02", 18, "\x02"},
      {19, "\x02", 19, "\x02"},
      {26, "\x01", 26, "\x01"},
      {30, std::string(1, '\0'), 30, std::string(1, '\0')},
      {31, "[\"10.202.0.1\"]", 32, "[\"10.202.0.1\"]"},
      {41, locked + std::string(22, 'x'), 41, locked + std::string(22, '\0')},
      {42, std::string("\x00\x01\xe9\x98", 4), 42, std::string("\x00\x01\xe9\x98", 4)},
      {43, std::string(1, '\0'), 43, std::string(1, '\0')},
      {46, "", 46, ""},
      {47, std::string("\x00\x4b", 2), 47, std::string("\x00\x4b", 2)},
  };
  for (const Case& c : cases) {
    const auto answer = AnswerControlMessage(c.type, c.payload);
    // ASSERT rather than EXPECT, since the lines below dereference the answer.
    ASSERT_TRUE(answer) << c.type;
    EXPECT_EQ(answer->type, c.answer_type) << c.type;
    EXPECT_EQ(answer->payload, c.answer) << c.type;
  }
  // Not confirmed, or too short to confirm.
  for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
           {10, ""}, {12, "\x01"}, {17, "abc"}, {41, "abc"}, {47, "a"}, {16, "\x01"}, {44, "\x01"}, {11, "\x01"}}) {
    // Type 11 is itself the answer to type 10 and gets none in return.
    EXPECT_FALSE(AnswerControlMessage(type, payload)) << type;
  }
}

}  // namespace
}  // namespace kelvaron::tunnelserver
