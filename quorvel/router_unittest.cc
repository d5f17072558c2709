#include "quorvel/router.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// A stream the test reads back.
class Capture {
 public:
  Capture() { stream_ = open_memstream(&buffer_, &size_); }
  ~Capture() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  FILE* stream() { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_ = nullptr;
};

struct Outcome {
  int code = -1;
  std::vector<std::string> calls;
  std::string out;
  std::string err;
  Console console;
};

Outcome Route(const std::vector<std::string>& args, Router::SecretReader reader = nullptr) {
  Capture out;
  Capture err;
  Outcome outcome;
  outcome.console.out = out.stream();
  outcome.console.err = err.stream();
  outcome.console.program = "quorvel";
  Router router(
      outcome.console,
      [&](const Call& call) {
        outcome.calls.push_back(describeCall(call));
        return 0;
      },
      std::move(reader));
  std::vector<std::string> words{"/usr/bin/quorvel"};
  words.insert(words.end(), args.begin(), args.end());
  outcome.code = router.runAction(words);
  outcome.out = out.text();
  outcome.err = err.text();
  return outcome;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
  return out;
}

// One row: the words after the program, the exit code, and what must come
// of them: the call made (exit 0), or the text on the error stream.
struct Row {
  std::vector<std::string> words;
  int code;
  std::string expected;
};

void Check(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const Outcome o = Route(row.words);
    const std::string what = Join(row.words);
    EXPECT_EQ(o.code, row.code) << what << "\nerr: " << o.err;
    if (row.code == kExitOk && !row.expected.empty()) {
      ASSERT_EQ(o.calls.size(), 1u) << what << "\nerr: " << o.err;
      EXPECT_EQ(o.calls[0], row.expected) << what;
      EXPECT_EQ(o.err, "") << what;
    } else if (row.code != kExitOk) {
      EXPECT_TRUE(o.calls.empty()) << what << ": nothing may reach the service";
      if (row.code == kExitUnknownAction) {
        EXPECT_EQ(o.err.rfind("quorvel v16.9.0.", 0), 0u) << what << "\nerr: " << o.err;
      } else {
        const std::string kind = row.code == kExitInvalidParameters ? "Invalid" : "Missing";
        EXPECT_EQ(o.err, kind + " parameters: quorvel " + row.expected + "\n") << what;
      }
    }
  }
}

TEST(RouterTest, SwitchesAndUsage) {
  struct Case {
    std::vector<std::string> words;
    int code;
    bool usageOnOut;
    bool usageOnErr;
  };
  const Case cases[] = {
      {{}, 0, true, false},
      {{"help"}, 0, true, false},
      {{"-s"}, 0, true, false},
      {{"-s", "-t"}, 0, true, false},
      {{"-p"}, 0, true, false},
      {{"nosuchaction"}, 4, false, true},
      {{"State"}, 4, false, true},
      {{"-i", "127.0.0.2", "state"}, 4, false, true},
      {{"esni", "maybe"}, 0, false, true},
  };
  for (const Case& c : cases) {
    const Outcome o = Route(c.words);
    EXPECT_EQ(o.code, c.code) << Join(c.words);
    EXPECT_EQ(o.out.find("Usage : quorvel [-s] [-t] action\n") != std::string::npos, c.usageOnOut) << Join(c.words);
    EXPECT_EQ(o.err.find("Usage : quorvel [-s] [-t] action\n") != std::string::npos, c.usageOnErr) << Join(c.words);
    EXPECT_TRUE(o.calls.empty()) << Join(c.words);
  }

  Outcome o = Route({"-x", "-t", "-s", "-t", "state"});
  EXPECT_EQ(o.calls, std::vector<std::string>{"getState() -> state"}) << "unknown switches are passed over";
  EXPECT_TRUE(o.console.singleLine);
  EXPECT_TRUE(o.console.titled);

  o = Route({"help"});
  EXPECT_EQ(o.out.rfind("quorvel v16.9.0.13883\n", 0), 0u);
  size_t lines = 0;
  for (char ch : o.out) lines += ch == '\n';
  EXPECT_EQ(lines, 5 + usageActionLineCount());
  EXPECT_EQ(usageActionLineCount(), 93u);
  EXPECT_NE(o.out.find("\n   activationcode\n   adapter datalimit daily"), std::string::npos);
  EXPECT_NE(o.out.find("\n   captiveportal login <on|off> <adapter id>\n   headercompression <on|off>\n   connect ["),
            std::string::npos);
  EXPECT_NE(o.out.find("\n   transportrotation <age in minutes, 0 disables>\n   version\n"), std::string::npos);
}

TEST(RouterTest, SessionAccountAndServerActions) {
  Check({
      {{"state"}, 0, "getState() -> state"},
      {{"state", "-s"}, 2, "state"},
      {{"version", "x"}, 2, "version"},
      {{"disconnect"}, 0, "disconnect() -> state"},
      {{"disconnect", ""}, 0, "disconnect() -> state"},
      {{"disconnect", "moving"}, 0, "disconnectWithReason(\"moving\") -> state"},
      {{"disconnect", "a", "b"}, 2, "disconnect [extended reason]"},
      {{"login"}, 0, "getActivationCode() -> activationcode"},
      {{"activationcode", "x"}, 2, "activationcode"},
      {{"login", "auto"}, 0, "loginAutoAccount() -> state"},
      {{"login", "freeaccount", "x"}, 2, "login freeaccount"},
      {{"login", "oauth", "tok"}, 0, "loginOAuth(\"tok\") -> state"},
      {{"login", "oauth", "a", "b"}, 2, "login oauth [access token]"},
      {{"login", "me@example.com", "pw"}, 0, "login(\"me@example.com\", \"pw\") -> state"},
      {{"login", "me", "pw", "x"}, 2, "login [<username> [password]]"},
      {{"logout", "now"}, 2, "logout"},
      {{"refresh"}, 3, "refresh oauth [access token]"},
      {{"refresh", "servers"}, 0, "updateDirectory() -> directory"},
      {{"refresh", "servers", "x"}, 2, "refresh servers"},
      {{"refresh", "other"}, 2, "refresh oauth [access token]"},
      {{"daemon"}, 3, "daemon exit"},
      {{"daemon", "stop"}, 2, "daemon exit"},
      {{"daemon", "exit"}, 0, "daemonExit()"},
      {{"connect"}, 0, "connectWithMethod(5) -> current_server"},
      {{"connect", "public"}, 0, "connectWithMethod(2) -> current_server"},
      {{"connect", "last"}, 0, "connectWithMethod(3) -> current_server"},
      {{"connect", "ignorelast"}, 0, "connectIgnoreLast() -> current_server"},
      {{"connect", "#us-nyc-3"}, 0, "connectToExactServer(\"us\", \"nyc\", 3) -> current_server"},
      {{"connect", "us-nyc-0"}, 0, "connectToServer(\"us\", \"nyc\", 0) -> current_server"},
      {{"connect", "usa-nyc-3"}, 2, "connect [ closest | public | private | p2p | <country> [<city> [<number>]] | last | <tag> ]"},
      {{"connect", "privateus"}, 0, "connectToCountry(\"privateus\") -> current_server"},
      {{"connect", "us", "new_york"}, 0, "connectToCity(\"us\", \"new_york\") -> current_server"},
      {{"connect", "us", "nyc", "2"}, 0, "connectToServer(\"us\", \"nyc\", 2) -> current_server"},
      {{"connect", "us", "nyc", "0"}, 2, "connect [ closest | public | private | p2p | <country> [<city> [<number>]] | last | <tag> ]"},
      {{"connect", "a", "b", "c", "d"}, 2, "connect [ closest | public | private | p2p | <country> [<city> [<number>]] | last | <tag> ]"},
      {{"connectmethod"}, 3, "connectmethod < closest | public | private | p2p | <country> [<city> [<number>]] | <tag> >"},
      {{"connectmethod", "proxy"}, 0, "setConnectMethod(8) -> server_settings"},
      {{"connectmethod", "last"}, 2, "connectmethod < closest | public | private | p2p | <country> [<city> [<number>]] | <tag> >"},
      {{"connectmethod", "us", "ny-c"}, 2, "connectmethod < closest | public | private | p2p | <country> [<city> [<number>]] | <tag> >"},
      {{"connectmethod", "us", "nyc", "0"}, 2, "connectmethod < closest | public | private | p2p | <country> [<city> [<number>]] | <tag> >"},
      {{"connectmethod", "#de-fra-1"}, 0, "setConnectMethodExactServer(\"de\", \"fra\", 1) -> server_settings"},
      {{"directory"}, 0, "resetDirectoryDomain() -> directory_settings"},
      {{"gateway", "https://gw.example"}, 0, "setDirectoryGatewayURI(\"https://gw.example\") -> directory_settings"},
      {{"gateway", "a", "b"}, 2, "gateway [directory gateway uri]"},
      {{"esni", "on"}, 0, "setEnableEsni(true) -> directory_settings"},
      {{"show"}, 3, "show < servers | settings | privacy | adapters | currentserver | user | directory | connectmethod | streamingbypass | disconnect | streaming | speedtest | logsettings | dscp | fixeddelay | trafficrules | pep | systemdata >"},
      {{"show", "countries"}, 0, "getDirectory() -> directory"},
      {{"show", "streamingbypass"}, 0, "getLocalProxySettings() -> streamingbypass_settings"},
      {{"show", "pep"}, 0, "getTrafficRules() -> traffic_rules"},
      {{"show", "everything"}, 2, "show < servers | settings | privacy | adapters | currentserver | user | directory | connectmethod | streamingbypass | disconnect | streaming | speedtest | logsettings | dscp | fixeddelay | trafficrules | pep | systemdata >"},
      {{"log"}, 3, "log <erase|daemon>"},
      {{"log", "erase", "all"}, 0, "eraseAllLogFiles()"},
      {{"log", "daemon", "1000x", "2", "y", "warn"}, 0, "setDaemonLogSettings({1000,2,0,2}) -> log_settings"},
      {{"log", "daemon", "1", "2", "3", "warning"}, 2, "log daemon <file size> <files per daemon> <total files> <verbose|info|warn|error>"},
      {{"log", "report", "a@b", "msg"}, 2, "log report <email> <message> <filepath>"},
      {{"log", "rotate"}, 2, "log <erase|daemon>"},
  });
}

TEST(RouterTest, PromptedSecrets) {
  std::vector<std::string> prompts;
  auto reader = [&](const char* prompt, size_t max, std::string* secret) {
    prompts.push_back(std::string(prompt) + "/" + std::to_string(max));
    *secret = "typed";
    return true;
  };
  EXPECT_EQ(Route({"login", "me"}, reader).calls, std::vector<std::string>{"login(\"me\", \"typed\") -> state"});
  EXPECT_EQ(Route({"login", "oauth"}, reader).calls, std::vector<std::string>{"loginOAuth(\"typed\") -> state"});
  EXPECT_EQ(Route({"refresh", "oauth"}, reader).calls,
            std::vector<std::string>{"refreshOAuthToken(\"typed\") -> state"});
  EXPECT_EQ(prompts, (std::vector<std::string>{"Enter password/128", "Enter oauth token/511", "Enter oauth token/511"}));

  // A secret longer than its prompt takes is refused, not cut.
  const Outcome o = Route({"login", "me"}, [](const char*, size_t, std::string*) { return false; });
  EXPECT_EQ(o.code, kExitInvalidParameters);
  EXPECT_TRUE(o.calls.empty());
}

TEST(RouterTest, ConnectionAndAdapterSettings) {
  Check({
      {{"headercompression"}, 3, "headercompression <on|off>"},
      {{"headercompression", "yes"}, 2, "headercompression <on|off>"},
      {{"jumbo", "off"}, 0, "setJumboPackets(false) -> settings"},
      {{"mode", "redundant"}, 0, "setMode(1) -> settings"},
      {{"mode", "fast"}, 2, "mode <redundant|speed|streaming>"},
      {{"transport", "tcp-multi"}, 0, "setConnectionTransportMode(4) -> settings"},
      {{"tcp-cca"}, 3, "tcp-cca <bbr|auto|system>"},
      {{"maxredundant"}, 3, "maxredundant <number of conns>"},
      {{"maxredundant", "two"}, 2, "maxredundant <number of conns>"},
      {{"maxredundant", "2", "3"}, 4, ""},
      {{"overflow", "12.5"}, 0, "setOverflowThreshold(12.5) -> settings"},
      {{"overflow", "-1"}, 2, "overflow <speed in mbps>"},
      {{"priorityoverflow", "nan"}, 2, "priorityoverflow <speed in mbps>"},
      {{"connectretry"}, 2, "connectretry <time in seconds>"},
      {{"transportrotation", "4294967296"}, 2, "transportrotation <age in minutes, 0 disables>"},
      {{"transportretry", "30"}, 0, "setMaximumTransportRetry(30) -> settings"},
      {{"driver"}, 2, "driver <auto|tun|tap>"},
      {{"driver", "wintun", "x"}, 0, "setDriver(1) -> settings"},
      {{"route"}, 3, "route default <on|off>"},
      {{"route", "default"}, 3, "route default <on|off>"},
      {{"route", "default", "maybe"}, 2, "route default <on|off>"},
      {{"route", "other", "on"}, 2, "route default <on|off>"},
      {{"route", "default", "on", "x"}, 0, "setEnableDefaultRoute(true) -> settings"},
      {{"targetconnections", "4"}, 3, "targetconnections <number upload connections> <number download connections>"},
      {{"targetconnections", "4", "x"}, 2, "targetconnections <number upload connections> <number download connections>"},
      {{"targetconnections", "4", "6"}, 0, "setTargetNumberOfConnections(4, 6) -> settings"},
      {{"ports"}, 0, "setForwardPortsWithDestination([], []) -> settings"},
      {{"ports", "192.0.2.7:8080/udp", "22"}, 0,
       "setForwardPortsWithDestination([1:8080-0,0:22-0], [\"192.0.2.7\",\"\"]) -> settings"},
      {{"ports", "0"}, 2, "ports [[HOST_IP:]HOST_PORT[/PROTOCOL]] ..."},
      {{"ports", "1000-2000/tcp"}, 2, "ports [[HOST_IP:]HOST_PORT[/PROTOCOL]] ..."},
      {{"subnets", "10.0.0.0/8"}, 0, "setDownstreamSubnets([10.0.0.0/8]) -> settings"},
      {{"subnets", "10.0.0.0"}, 2, "subnets [subnet/length] ..."},
      {{"dns"}, 0, "setDNSServers([]) -> privacy_settings"},
      {{"dns", "198.51.100.1", "198.51.100.2"}, 0, "setDNSServers([\"198.51.100.1\",\"198.51.100.2\"]) -> privacy_settings"},
      {{"dns", "a", "b", "c", "d"}, 2, "dns <ip address> ..."},
      {{"privacy"}, 3, "privacy <advancedIspStats|appAnalytics|dnsleak|ipleak|killswitch|requestToDisableDoH>"},
      {{"privacy", "tracking", "on"}, 2, "privacy <advancedIspStats|appAnalytics|dnsleak|ipleak|killswitch|requestToDisableDoH>"},
      {{"privacy", "dnsleak", "maybe"}, 3, "privacy dnsleak <on|off>"},
      {{"privacy", "dnsleak", "on", "extra"}, 3, "privacy dnsleak <on|off>"},
      {{"privacy", "killswitch", "on", "extra"}, 0, "setKillswitch(true) -> privacy_settings"},
      {{"privacy", "appAnalytics"}, 3, "privacy appAnalytics <on|off>"},
      {{"privacy", "appAnalytics", "maybe"}, 2, "privacy appAnalytics <on|off>"},
      {{"privacy", "advancedIspStats", "off"}, 0, "setAdvancedIspStats(false) -> privacy_settings"},
      {{"residentialproxy"}, 2, "residentialproxy <on|off>"},
      {{"residentialproxy", "on", "x"}, 0, "setResidentialProxyEnabled(true) -> privacy_settings"},
      {{"adapter"}, 3, "adapter <datalimit|priority|ratelimit|overlimitratelimit|encryption|resetusage|remove|directionalmode>"},
      {{"adapter", "rename", "id"}, 2, "adapter <datalimit|priority|ratelimit|overlimitratelimit|encryption|resetusage|remove|directionalmode>"},
      {{"adapter", "priority", "id", "always", "extra"}, 3, "adapter priority <adapter id> <automatic|always|secondary|backup|never>"},
      {{"adapter", "priority", "id", "sometimes"}, 2, "adapter priority <adapter id> <automatic|always|secondary|backup|never>"},
      {{"adapter", "priority", "id", "automatic"}, 0, "setConnectionPriorities(\"id\", 4) -> adapters"},
      {{"adapter", "ratelimit", "id", "1000000"}, 0, "setConnectionRateLimit(\"id\", 1000000, 1000000) -> adapters"},
      {{"adapter", "ratelimit", "id", "unlimited", "5000"}, 0, "setConnectionRateLimit(\"id\", 0, 5000) -> adapters"},
      {{"adapter", "ratelimit", "id"}, 2, "adapter ratelimit <adapter id> <download speed in bits per second|unlimited> <upload speed in bits per second|unlimited>"},
      {{"adapter", "ratelimit", "id", "fast"}, 2, "adapter ratelimit <adapter id> <download speed in bits per second|unlimited> <upload speed in bits per second|unlimited>"},
      {{"adapter", "overlimitratelimit", "id"}, 3, "adapter overlimitratelimit <adapter id> <speed in bits per second|0 to stop using>"},
      {{"adapter", "encryption", "id", "off"}, 0, "setConnectionEncryption(\"id\", false) -> settings"},
      {{"adapter", "datalimit"}, 3, "adapter datalimit <monthly|daily|dailyboost>"},
      {{"adapter", "datalimit", "yearly", "id"}, 2, "adapter datalimit <monthly|daily|dailyboost>"},
      {{"adapter", "datalimit", "monthly", "id", "unlimited", "x"}, 0, "setAdapterMonthlyDataLimitUnlimited(\"id\") -> adapters"},
      {{"adapter", "datalimit", "monthly", "id", "5000000000", "0"}, 0, "setAdapterMonthlyDataLimit(\"id\", 5000000000, 0) -> adapters"},
      {{"adapter", "datalimit", "monthly", "id", "5"}, 3, "adapter datalimit monthly <adapter id> <data usage in bytes|unlimited> <day of the month to reset on|0 for last 30 days>"},
      {{"adapter", "datalimit", "daily", "id", "unlimited"}, 0, "setAdapterDailyDataLimitUnlimited(\"id\") -> adapters"},
      {{"adapter", "datalimit", "dailyboost", "id", "lots"}, 2, "adapter datalimit dailyboost <adapter id> <additional bytes>"},
      {{"adapter", "remove"}, 3, "adapter remove <adapter id>"},
      {{"adapter", "resetusage", "id"}, 0, "resetAdapterUsage(\"id\") -> adapters"},
      {{"adapter", "directionalmode", "id", "on", "backup_off"}, 0, "setConnectionDirectionalMode(\"id\", 0, 2) -> adapters"},
      {{"adapter", "directionalmode", "id", "on", "off"}, 2, "adapter directionalmode <adapter id> <upload mode (on | backup_off | strict_off)> <download mode (on | backup_off | strict_off)>"},
  });

  std::vector<std::string> twenty(20, "8080");
  std::vector<std::string> words{"ports"};
  words.insert(words.end(), twenty.begin(), twenty.end());
  EXPECT_EQ(Route(words).code, kExitOk);
  words.push_back("8081");
  const Outcome o = Route(words);
  EXPECT_EQ(o.code, kExitInvalidParameters);
  EXPECT_EQ(o.err, "Invalid parameters: quorvel only 20 ports may be requested\n\n");
  words[0] = "subnets";
  EXPECT_EQ(Route(words).err, "Invalid parameters: quorvel only 20 subnets may be declared\n\n");
}

TEST(RouterTest, StatisticsTestsAndCaptivePortals) {
  constexpr char kStatsLine[] =
      "stats [historic [max-seconds] [<wantedGuid> ...]] | [[durationSeconds] [networksharing] "
      "[current|day|week|month|total|<periodHours>] ... [<tunnel-guid> ...]] | [streaming] | [session "
      "[current|day|week|month|total|<periodHours>]]";
  Check({
      {{"stats"}, 0, "runStatsStream(0, [], false, [])"},
      {{"stats", "10", "day"}, 0, "runStatsStream(10, [24], false, [])"},
      {{"stats", "day"}, 0, "runStatsStream(0, [24], false, [])"},
      {{"stats", "10", "networksharing", "week"}, 0, "runStatsStream(10, [168], true, [])"},
      {{"stats", "5", "total", "3", "wlan0"}, 0, "runStatsStream(5, [-1,3], false, [\"wlan0\"])"},
      {{"stats", "streaming"}, 0, "getStreamingStats() -> streaming_stats"},
      {{"stats", "streaming", "extra"}, 2, kStatsLine},
      {{"stats", "session", "month"}, 0, "runSessionStats([720]) -> session_stats"},
      {{"stats", "historic", "3600", "eth0"}, 0, "runHistoricStats(3600, [\"eth0\"])"},
      {{"stats", "historic", "eth0"}, 0, "runHistoricStats(0, [\"eth0\"])"},
      {{"speedtest", "a", "b"}, 0, "startSpeedTest(\"\") -> speedtest"},
      {{"streamtest", "eth0"}, 0, "startStreamTest(\"eth0\") -> speedtest"},
      {{"captiveportal"}, 3, "captiveportal check|login"},
      {{"captiveportal", "check", "x"}, 2, "captiveportal check"},
      {{"captiveportal", "login", "on"}, 3, "captiveportal login <on|off> <adapter id>"},
      {{"captiveportal", "login", "off", "extra"}, 2, "captiveportal login <on|off> <adapter id>"},
      {{"captiveportal", "login", "on", "eth0"}, 0, "setCaptivePortalLoginMode(true, \"eth0\") -> captiveportal_login"},
      {{"captiveportal", "open"}, 2, "captiveportal check|login"},
      {{"safebrowsing"}, 3, "safebrowsing <autoreport|initialize|config|enable|errors|stats|redirects|loglevel|token|homenetwork|override|report|settings|start|stop>"},
      {{"safebrowsing", "token"}, 2, "safebrowsing token <string>"},
      {{"safebrowsing", "redirects", "x"}, 2, "safebrowsing errors [duration in seconds]"},
      {{"safebrowsing", "errors", "-2"}, 2, "safebrowsing errors [duration in seconds]"},
      {{"safebrowsing", "redirects", "-1"}, 0, "runSafeBrowsingListener(\"block\", -1) -> safebrowsing_block"},
      {{"safebrowsing", "autoreport", "on", "60"}, 0, "setSafeBrowsingAutoReport(true, 60) -> safebrowsing_settings"},
      {{"safebrowsing", "autoreport", "off", "x"}, 0, "setSafeBrowsingAutoReport(false, 0) -> safebrowsing_settings"},
      {{"safebrowsing", "autoreport", "on", "x"}, 2, "safebrowsing autoreport <on|off> [min interval in seconds]"},
      {{"safebrowsing", "loglevel", "warning"}, 0, "setSafeBrowsingLogLevel(4) -> safebrowsing_settings"},
      {{"safebrowsing", "homenetwork", "3", "-1", "100"}, 0,
       "reportSafeBrowsingHomeNetwork(3, 18446744073709551615, 100) -> safebrowsing_settings"},
      {{"safebrowsing", "report", "x", "0", "0"}, 2, "safebrowsing report [retries delay timeout]"},
      {{"safebrowsing", "start", "a", "b"}, 2, "safebrowsing <autoreport|initialize|config|enable|errors|stats|redirects|loglevel|token|homenetwork|override|report|settings|start|stop>"},
  });
}

TEST(RouterTest, NetworkSharing) {
  const std::string id36(36, 'a');
  const std::string id37(37, 'a');
  Check({
      {{"networksharing"}, 3, "networksharing <availableshares|connect|discovery|peer|set|settings|startdiscovery>"},
      {{"networksharing", "settings", "extra"}, 0, "getNetworkSharingSettings() -> networksharing_settings"},
      {{"networksharing", "startdiscovery", "extra"}, 2, "networksharing <availableshares|connect|discovery|peer|set|settings|startdiscovery>"},
      {{"networksharing", "peer", "allow", id37}, 2, "networksharing peer <allow|reject|request|unpair> <peer uuid>"},
      {{"networksharing", "peer", "allow", id36}, 0, "allowNetworkSharingPair(\"" + id36 + "\", true) -> networksharing_pairrequest"},
      {{"networksharing", "peer", "allow"}, 3, "networksharing peer <allow|reject|request|unpair> <peer uuid>"},
      {{"networksharing", "connect", std::string(143, 'c')}, 2, "networksharing connect <peer connect code>"},
      {{"networksharing", "connect", std::string(142, 'c')}, 0,
       "connectToNetworkShareViaConnectCode(\"" + std::string(142, 'c') + "\") -> networksharing_peer_status_change"},
      {{"networksharing", "reconnect"}, 3, "networksharing reconnect <peer uuid>"},
      {{"networksharing", "set"}, 3, "networksharing set <alwaysOnDiscovery|autoPairBehavior|client|displayname|host|hostTunnelRateLimit|pairRequestBehavior|peer>"},
      {{"networksharing", "set", "host", "on"}, 0, "setNetworkSharingHostEnabled(true) -> networksharing_settings"},
      {{"networksharing", "set", "client", "maybe"}, 2, "networksharing set <host|client> <on|off>"},
      {{"networksharing", "set", "peer", "mute", id36, "on"}, 2, "networksharing set peer <autoreconnect|allowhost|allowclient> <peer uuid> <on|off>"},
      {{"networksharing", "set", "peer", "allowhost", id36, "on"}, 0,
       "setNetworkSharingPeerAllowAsHost(\"" + id36 + "\", true) -> networksharing_availableshares"},
      {{"networksharing", "set", "sameUserAutoPair", "on"}, 0, "setNetworkSharingAutoPairBehavior(2) -> networksharing_settings"},
      {{"networksharing", "set", "hostTunnelRateLimit", "x"}, 2, "networksharing set hostTunnelRateLimit <rate limit in bits per second>"},
      {{"networksharing", "set", "displayname"}, 3, "networksharing set displayname <new name>"},
  });
}

TEST(RouterTest, TrafficListsAndRules) {
  Check({
      {{"firewall"}, 3, "firewall <mode|domains|ipv4|ipv6|ports>"},
      {{"firewall", "mode"}, 3, "firewall mode <off|allowlist|denylist>"},
      {{"firewall", "mode", "denylist"}, 0, "setFirewallMode(2) -> firewall_settings"},
      {{"firewall", "urls", "add"}, 2, "firewall <mode|domains|ipv4|ipv6|ports>"},
      {{"firewall", "domains"}, 3, "firewall domains <add|rem|set> <domain> ..."},
      {{"firewall", "domains", "clear"}, 2, "firewall domains <add|rem|set> <domain> ..."},
      {{"firewall", "domains", "set"}, 0, "setFirewallDomains([]) -> firewall_settings"},
      {{"firewall", "domains", "add", "a.example", "a.example"}, 0,
       "add from getFirewallSettings: setFirewallDomains([\"a.example\",\"a.example\"]) -> firewall_settings"},
      {{"firewall", "ports", "rem", "443"}, 0, "rem from getFirewallSettings: setFirewallPorts([0:443-0]) -> firewall_settings"},
      {{"firewall", "ports", "add", "80/sctp"}, 2, "firewall ports add [port[-portRangeEnd]/proto] ..."},
      {{"firewall", "ipv4", "set", "198.51.100.1", "not-an-address"}, 2, "firewall ipv4 <add|rem|set> <ip address> ..."},
      {{"streaming", "ipv6", "set", "2001:DB8:0:0::1"}, 0, "setStreamingIPv6([\"2001:db8::1\"]) -> streaming_settings"},
      {{"streaming", "ipv6", "set", "198.51.100.1"}, 2, "streaming ipv6 <add|rem|set> <ip address> ..."},
      {{"streamingbypass"}, 3, "streamingbypass <domains|ipv4|ipv6|ports|service>"},
      {{"streamingbypass", "ports", "set", "x"}, 2, "streamingbypass ports set <port[-portRangeEnd]/proto> ..."},
      {{"streamingbypass", "ports", "set", "1000-2000/udp", "0"}, 0, "setLocalProxyPorts([1:1000-2000,0:0-0]) -> streamingbypass_settings"},
      {{"streamingbypass", "service", "enable"}, 0, "setLocalProxyGlobalDomainWatchlistEnable(true) -> streamingbypass_settings"},
      {{"streamingbypass", "service", "Some Service", "on"}, 0, "setLocalProxyDomainWatchlistEnable(\"Some Service\", true) -> streamingbypass_settings"},
      {{"streamingbypass", "service", "Some Service"}, 3, "streamingbypass service <enable|disable|service name> [<on|off>]"},
      {{"streamingbypass", "service", "x", "maybe"}, 2, "streamingbypass service <enable|disable|service name> [<on|off>]"},
      {{"localproxy"}, 3, "localproxy <on|off>"},
      {{"localproxy", "on"}, 0, "setLocalProxyEnabled(true) -> localproxy_settings"},
      {{"fixeddelay"}, 3, "fixeddelay <domains|ips|ports|delay in ms>"},
      {{"fixeddelay", "50"}, 0, "setFixedDelay(50) -> settings"},
      {{"fixeddelay", "fifty"}, 2, "fixeddelay <domains|ips|ports|delay in ms>"},
      {{"fixeddelay", "domains", "clear"}, 3, "fixeddelay domains <add|rem|set> <domain> ..."},
      {{"fixeddelay", "ips", "add", "198.51.100.9"}, 0, "setFixedDelayIPs([\"198.51.100.9\"], 0) -> traffic_rules"},
      {{"fixeddelay", "ports", "rem", "x"}, 2, "fixeddelay ports <add|rem|set> [port[-portRangeEnd]/proto] ..."},
      {{"residentialproxy", "ports", "add", "8080/tcp"}, 0, "setResidentialProxyPorts([0:8080-0], 0) -> traffic_rules"},
      {{"residentialproxy", "ports"}, 3, "residentialproxy ports <add|rem|set> [port[-portRangeEnd]/proto] ..."},
      {{"dscp"}, 3, "dscp queues <add|rem|set> ..."},
      {{"dscp", "queues"}, 3, "dscp queues <add|rem|set> ..."},
      {{"dscp", "queues", "drop"}, 2, "dscp queues <add|rem|set> ..."},
      {{"dscp", "queues", "add", "46", "on", "auto", "3"}, 0, "add from getDscpSettings: setDscpQueues([{46,1,0,3}]) -> dscp_settings"},
      {{"dscp", "queues", "add", "46", "on", "auto"}, 2,
       "dscp queues add [<dscp value 0-63> [priority] <on|off|auto> [replication] <on|off|auto> [retransmissions] <0-255>] ..."},
      {{"dscp", "queues", "rem", "64"}, 2, "dscp queues rem [dscp value 0-63] ..."},
      {{"dscp", "monitor", "46", "64"}, 2, "dscp monitor <dscp value 0-63> ..."},
      {{"dscp", "monitor", "46", "0"}, 0, "setDscpMonitoringTags([46,0]) -> dscp_settings"},
      {{"dscp", "other"}, 4, ""},
  });

  // The lists' limits: 100 entries, 64 DSCP words.
  std::vector<std::string> words{"firewall", "ports", "add"};
  for (int i = 1; i <= 101; ++i) words.push_back(std::to_string(i));
  Outcome o = Route(words);
  EXPECT_EQ(o.code, kExitInvalidParameters);
  EXPECT_EQ(o.err, "Invalid parameters: quorvel only 100 ports may be requested\n\n");
  words[0] = "streaming";
  words[1] = "domains";
  EXPECT_EQ(Route(words).code, kExitInvalidParameters);
  words.pop_back();
  EXPECT_EQ(Route(words).code, kExitOk);
  std::vector<std::string> dscp{"dscp", "monitor"};
  for (int i = 0; i < 65; ++i) dscp.push_back("1");
  EXPECT_EQ(Route(dscp).err, "Invalid parameters: quorvel only 64 dscp values may be requested\n\n");
  dscp[0] = "dscp";
  dscp[1] = "queues";
  dscp.insert(dscp.begin() + 2, "rem");
  EXPECT_EQ(Route(dscp).err, "Invalid parameters: quorvel only 64 queues may be requested\n\n");
}

}  // namespace
}  // namespace quorvel
