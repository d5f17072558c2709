#include "tests/linkbridge/bridgeoptions.h"

#include <gtest/gtest.h>

namespace kelvaron {
namespace linkbridge {
namespace {

std::vector<std::string> Args(std::initializer_list<std::string> settings) {
  std::vector<std::string> args = {"--a", "left", "--b", "right"};
  args.insert(args.end(), settings);
  return args;
}

TEST(BridgeOptionsTest, ReadsValuesWithTheirUnits) {
  BridgeOptions options;
  std::string error;
  ASSERT_TRUE(ParseBridgeOptions(Args({"--delay", "20", "--jitter=500us", "--reorder-gap", "1.5s",
                                       "--loss", "2.5", "--reorder", "10%", "--rate", "20mbit",
                                       "--backlog", "80ms", "--limit", "5000", "--seed", "99",
                                       "--exit-with-parent"}),
                                 &options, &error))
      << error;
  EXPECT_EQ(options.interface_a, "left");
  EXPECT_EQ(options.interface_b, "right");
  EXPECT_EQ(options.seed, 99u);
  EXPECT_TRUE(options.exit_with_parent);
  for (const ImpairmentConfig* c : {&options.a_to_b, &options.b_to_a}) {
    EXPECT_EQ(c->delay_ns, 20'000'000);
    EXPECT_EQ(c->jitter_ns, 500'000);
    EXPECT_EQ(c->reorder_gap_ns, 1'500'000'000);
    EXPECT_DOUBLE_EQ(c->loss, 0.025);
    EXPECT_DOUBLE_EQ(c->reorder, 0.1);
    EXPECT_EQ(c->rate_bps, 20'000'000u);
    EXPECT_EQ(c->backlog_ns, 80'000'000);
    EXPECT_EQ(c->limit, 5000u);
  }

  const std::pair<std::string, uint64_t> rates[] = {
      {"1000", 1000}, {"500kbit", 500'000}, {"1.5Gbit", 1'500'000'000}, {"0", 0}};
  for (const auto& [text, bps] : rates) {
    BridgeOptions parsed;
    ASSERT_TRUE(ParseBridgeOptions(Args({"--rate", text}), &parsed, &error)) << text;
    EXPECT_EQ(parsed.a_to_b.rate_bps, bps) << text;
  }
}

TEST(BridgeOptionsTest, OneDirectionWinsWhereverItStands) {
  for (const auto& args : {Args({"--a2b-delay", "40", "--delay", "10", "--b2a-loss", "3"}),
                           Args({"--delay", "10", "--b2a-loss", "3", "--a2b-delay", "40"})}) {
    BridgeOptions options;
    std::string error;
    ASSERT_TRUE(ParseBridgeOptions(args, &options, &error)) << error;
    EXPECT_EQ(options.a_to_b.delay_ns, 40'000'000);
    EXPECT_EQ(options.b_to_a.delay_ns, 10'000'000);
    EXPECT_DOUBLE_EQ(options.a_to_b.loss, 0);
    EXPECT_DOUBLE_EQ(options.b_to_a.loss, 0.03);
  }
}

TEST(BridgeOptionsTest, RefusesWhatItCannotUse) {
  const std::vector<std::string> cases[] = {
      {"--a", "left"},
      {"--a", "same", "--b", "same"},
      Args({"--delay"}),
      Args({"--delay", "-5"}),
      Args({"--delay", "5 ms"}),
      Args({"--loss", "101"}),
      Args({"--loss", "lots"}),
      Args({"--rate", "20mb"}),
      Args({"--limit", "0"}),
      Args({"--limit", "1.5"}),
      Args({"--seed", "-1"}),
      Args({"--c2d-delay", "5"}),
      Args({"--a2b-speed", "5"}),
      Args({"--a2b-loss", "200"}),
      Args({"--colour", "blue"}),
      Args({"stray"}),
  };
  for (const auto& args : cases) {
    BridgeOptions options;
    std::string error;
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    EXPECT_FALSE(ParseBridgeOptions(args, &options, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(BridgeOptionsTest, HelpNeedsNothingElse) {
  BridgeOptions options;
  std::string error;
  EXPECT_TRUE(ParseBridgeOptions({"--help"}, &options, &error));
  EXPECT_TRUE(options.help);
  EXPECT_NE(BridgeUsage().find("--a2b-"), std::string::npos);
}

}  // namespace
}  // namespace linkbridge
}  // namespace kelvaron
