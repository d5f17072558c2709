/*
 * Checks ParseDriverOptions from both sides: one full command line whose results are read back
 * field by field, and tables of command lines that must fail with a given reason. No adapter or
 * network is needed, since parsing works on strings alone.
 */
#include "tests/clientdriver/driveroptions.h"

#include <gtest/gtest.h>

namespace kelvaron::clientdriver {
namespace {

// Repeats --server, --network and --settings in one command line to show that the first two
// collect their values in order and the third merges.
TEST(DriverOptionsTest, ReadsServersNetworksAndSettings) {
  DriverOptions options;
  std::string error;
  ASSERT_TRUE(ParseDriverOptions({"--key", "token-123456", "--server", "udp:10.201.0.1:4500", "--server",
                                  "https:[2001:db8::1]:443", "--network", "l1", "--network", "l2", "--settings",
                                  R"({"algorithm":"RD"})", "--settings", R"({"transport_mode":"udp"})",
                                  "--dev-settings", R"({"bonding_filter":false})", "--force-websocket",
                                  "--privacy-settings", R"({"killswitch":true})", "--address6", "fd00::2/64",
                                  "--adapter-mtu", "1200"},
                                 &options, &error))
      << error;
  ASSERT_EQ(options.servers.size(), 2u);
  EXPECT_EQ(options.servers[0].protocol, "udp");
  EXPECT_EQ(options.servers[0].address.ToString(), "10.201.0.1:4500");
  EXPECT_EQ(options.servers[1].protocol, "https");
  // The brackets around 2001:db8::1 must be gone by now, and its inner colons must not have been
  // taken for the port's.
  EXPECT_EQ(options.servers[1].address.family(), AF_INET6);
  EXPECT_EQ(options.networks, (std::vector<std::string>{"l1", "l2"}));
  // The two members came from separate --settings options, so the second must not have wiped out
  // the first.
  EXPECT_EQ(options.settings["algorithm"].asString(), "RD");
  EXPECT_EQ(options.settings["transport_mode"].asString(), "udp");
  EXPECT_FALSE(options.dev_settings["bonding_filter"].asBool());
  EXPECT_TRUE(options.force_websocket);
  // No --address was given, so the default must still stand.
  EXPECT_EQ(options.address, "10.202.0.2");
  EXPECT_TRUE(options.privacy_settings["killswitch"].asBool());
  EXPECT_EQ(options.address6, "fd00::2/64");
  EXPECT_EQ(options.adapter_mtu, 1200);
}

// The base arguments are complete by themselves, so a failure can come only from what a case adds
// to them.
TEST(DriverOptionsTest, RefusesWhatCannotWork) {
  const std::vector<std::string> base = {"--key", "k", "--server", "udp:10.0.0.1:1", "--network", "l1"};
  struct Case {
    std::vector<std::string> extra;
    const char* reason;
  };
  const Case cases[] = {
      {{"--server", "quic:10.0.0.1:1"}, "bad value for --server"},
      {{"--server", "udp:host.example:1"}, "bad value for --server"},
      {{"--server", "udp:10.0.0.1:0"}, "bad value for --server"},
      {{"--settings", "[1]"}, "bad value for --settings"},
      {{"--settings", "{"}, "bad value for --settings"},
      {{"--address", "10.202.0"}, "bad value for --address"},
      {{"--address6", "10.202.0.2"}, "bad value for --address6"},
      {{"--adapter-mtu", "100"}, "bad value for --adapter-mtu"},
      {{"--privacy-settings", "true"}, "bad value for --privacy-settings"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--network"}, "--network needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    DriverOptions options;
    std::string error;
    EXPECT_FALSE(ParseDriverOptions(args, &options, &error)) << c.reason;
    // A substring is looked for because the message may go on with the refused value.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // Each of these leaves out one required option and is otherwise valid, which tests the checks
  // made after the argument loop.
  for (const auto& [args, reason] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--server", "udp:10.0.0.1:1", "--network", "l1"}, "no key"},
           {{"--key", "k", "--network", "l1"}, "no server"},
           {{"--key", "k", "--server", "udp:10.0.0.1:1"}, "no network"}}) {
    DriverOptions options;
    std::string error;
    EXPECT_FALSE(ParseDriverOptions(args, &options, &error));
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kelvaron::clientdriver
