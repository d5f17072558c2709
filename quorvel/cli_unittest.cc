// The built program as a user runs it, with no service listening: argv in,
// standard output, standard error and exit code out.
#include "quorvel/cli.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/runprogram_testing.h"
#include "tests/apiclient/rawapiclient.h"

namespace quorvel {
namespace {

// A loopback port nothing listens on.
std::string DeadPort() { return std::to_string(kelvaron::testing::FreeLoopbackPort()); }

bool StartsWithUsage(const std::string& text, const std::string& name) {
  return text.rfind(name + " v16.9.0.13883\nUsage : " + name + " [-s] [-t] action\n", 0) == 0;
}

TEST(CommandLineTest, WithoutAService) {
  const std::string port = DeadPort();
  struct Row {
    std::vector<std::string> args;
    int code;
    bool usageOut;
    bool usageErr;
    std::string err;  // when neither stream shows the usage
  };
  const Row rows[] = {
      {{}, 0, true, false, ""},
      {{"-h"}, 0, true, false, ""},
      {{"--help"}, 0, true, false, ""},
      {{"-h", "state"}, 0, true, false, ""},
      {{"help"}, 0, true, false, ""},
      {{"-s", "-t"}, 0, true, false, ""},
      {{"-i", "127.0.0.1", "-p", port}, 0, true, false, ""},
      {{"-i", "127.0.0.1", "-p"}, 0, true, false, ""},
      {{"-p", port, "-i", "127.0.0.2", "state"}, 4, false, true, ""},
      {{"-p", port, "frobnicate"}, 4, false, true, ""},
      {{"-p", port, "maxredundant", "2", "3"}, 4, false, true, ""},
      {{"-p", port, "esni"}, 0, false, true, ""},
      {{"-p", port, "state", "-s"}, 2, false, false, "Invalid parameters: quorvel state\n"},
      {{"-p", port, "connectretry"}, 2, false, false, "Invalid parameters: quorvel connectretry <time in seconds>\n"},
      {{"-p", port, "privacy", "dnsleak", "maybe"}, 3, false, false,
       "Missing parameters: quorvel privacy dnsleak <on|off>\n"},
      {{"-i", "127.0.0.1", "-p", port, "subnets", "10.0.0.0/300"}, 2, false, false,
       "Invalid parameters: quorvel subnets [subnet/length] ...\n"},
      // The service is asked, and nothing answers.
      {{"-i", "127.0.0.1", "-p", port, "-x", "-s", "-t", "state"}, 1, false, false,
       "[\"error\",{\"errorCode\":3845,\"errorMessage\":\"Unable to connect\",\"errorType\":\"Not able to establish "
       "connection to daemon\"}]\n"},
      // The client library refuses at once what this platform lacks.
      {{"-p", port, "-s", "show", "dscp"}, 1, false, false,
       "{\"errorCode\":3844,\"errorMessage\":\"Platform does not support this call\",\"errorType\":\"Platform does "
       "not support this call\"}\n"},
      // A list edit stops at its failed read.
      {{"-p", port, "-s", "firewall", "domains", "add", "a.example"}, 1, false, false,
       "{\"errorCode\":3845,\"errorMessage\":\"Unable to connect\",\"errorType\":\"Not able to establish connection "
       "to daemon\"}\n"},
      // A streamed error record is titled, followed by an empty line, and
      // ends the history's wait.
      {{"-p", port, "-s", "stats", "historic"}, 0, false, false,
       "[\"error\",{\"errorCode\":3845,\"errorMessage\":\"Unable to connect\",\"errorType\":\"Not able to establish "
       "connection to daemon\"}]\n\n"},
  };
  // Each run makes and ends its own SDK object, which takes a moment: the
  // rows run side by side.
  std::vector<Ran> results(std::size(rows));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    runs.emplace_back([&, i] { results[i] = RunProgram("/opt/kelvaron/bin/quorvel", rows[i].args); });
  }
  for (std::thread& run : runs) run.join();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Ran& ran = results[i];
    std::string what;
    for (const std::string& a : row.args) what += a + " ";
    EXPECT_EQ(ran.code, row.code) << what << "\n" << ran.err;
    EXPECT_EQ(StartsWithUsage(ran.out, "quorvel"), row.usageOut) << what;
    EXPECT_EQ(StartsWithUsage(ran.err, "quorvel"), row.usageErr) << what;
    if (!row.usageOut && !row.usageErr) {
      EXPECT_EQ(ran.out, "") << what;
      EXPECT_EQ(ran.err, row.err) << what;
    }
  }
}

TEST(CommandLineTest, ProgramNameFromEitherSeparator) {
  EXPECT_TRUE(StartsWithUsage(RunProgram("C:\\tools\\quorvel.exe", {}).out, "quorvel.exe"));
  EXPECT_TRUE(StartsWithUsage(RunProgram("C:/a\\quorvel.exe", {}).out, "a\\quorvel.exe"));
  const Ran ran = RunProgram("quorvel", {"-p", DeadPort(), "version", "now"});
  EXPECT_EQ(ran.err, "Invalid parameters: quorvel version\n");
}

TEST(ConnectionOptionsTest, AddressAndPort) {
  struct Case {
    std::vector<const char*> argv;
    const char* ip;
    uint16_t port;
    int next;
  };
  const std::string longAddress(60, '1');
  const Case cases[] = {
      {{"q", "state"}, "127.0.0.1", 9330, 1},
      {{"q", "-i", "198.51.100.4", "state"}, "198.51.100.4", 9330, 3},
      {{"q", "--ip", longAddress.c_str(), "--port", "9331", "state"}, "", 9331, 5},
      {{"q", "-p", "70000", "state"}, "127.0.0.1", 4464, 3},
      {{"q", "-p", "port", "state"}, "127.0.0.1", 0, 3},
      {{"q", "-p", "9331", "-i", "198.51.100.4", "state"}, "127.0.0.1", 9331, 3},
      {{"q", "-i", "198.51.100.4"}, "198.51.100.4", 9330, 3},
      {{"q", "-i"}, "127.0.0.1", 9330, 1},
  };
  for (const Case& c : cases) {
    KelvaronSDK_Options options;
    const int next = parseConnectionOptions(static_cast<int>(c.argv.size()), c.argv.data(), &options);
    EXPECT_EQ(next, c.next) << c.argv.size() << c.argv[1];
    EXPECT_STREQ(options.appName, "Kelvaron");
    EXPECT_EQ(options.port, c.port) << c.argv[1];
    if (*c.ip) {
      EXPECT_STREQ(options.ip, c.ip) << c.argv[1];
    } else {
      EXPECT_EQ(std::string(options.ip), longAddress.substr(0, 45)) << "cut to its first 45 characters";
    }
  }
}

}  // namespace
}  // namespace quorvel
