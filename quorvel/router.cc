#include "quorvel/router.h"

#include <arpa/inet.h>

#include <map>
#include <utility>

namespace quorvel {

namespace {

using Words = std::vector<std::string>;

// Secrets typed at the prompts: a password of up to 128 characters, a token
// of up to 511.
constexpr size_t kMaxPasswordLength = 128;
constexpr size_t kMaxTokenLength = 511;

// Capacities of the lists one call carries.
constexpr size_t kMaxForwardedPorts = 20;
constexpr size_t kMaxSubnets = 20;
constexpr size_t kMaxListEntries = 100;
constexpr size_t kMaxDnsServers = 3;
constexpr size_t kMaxDscpWords = 64;

// Longest peer id and connect code of network sharing.
constexpr size_t kMaxPeerIdLength = 36;
constexpr size_t kMaxConnectCodeLength = 142;

constexpr char kPortsLimit[] = "only %d ports may be requested\n";
constexpr char kSubnetsLimit[] = "only %d subnets may be declared\n";
constexpr char kDscpValuesLimit[] = "only %d dscp values may be requested\n";
constexpr char kQueuesLimit[] = "only %d queues may be requested\n";

constexpr char kConnectLine[] =
    "connect [ closest | public | private | p2p | <country> [<city> [<number>]] | last | <tag> ]";
constexpr char kConnectMethodLine[] =
    "connectmethod < closest | public | private | p2p | <country> [<city> [<number>]] | <tag> >";
constexpr char kShowLine[] =
    "show < servers | settings | privacy | adapters | currentserver | user | directory | connectmethod | "
    "streamingbypass | disconnect | streaming | speedtest | logsettings | dscp | fixeddelay | trafficrules | pep | "
    "systemdata >";
constexpr char kStatsLine[] =
    "stats [historic [max-seconds] [<wantedGuid> ...]] | [[durationSeconds] [networksharing] "
    "[current|day|week|month|total|<periodHours>] ... [<tunnel-guid> ...]] | [streaming] | [session "
    "[current|day|week|month|total|<periodHours>]]";
constexpr char kSafeBrowsingLine[] =
    "safebrowsing <autoreport|initialize|config|enable|errors|stats|redirects|loglevel|token|homenetwork|override|"
    "report|settings|start|stop>";
constexpr char kSafeBrowsingErrorsLine[] = "safebrowsing errors [duration in seconds]";
constexpr char kSafeBrowsingAutoReportLine[] = "safebrowsing autoreport <on|off> [min interval in seconds]";
constexpr char kPrivacyLine[] = "privacy <advancedIspStats|appAnalytics|dnsleak|ipleak|killswitch|requestToDisableDoH>";
constexpr char kAdapterLine[] =
    "adapter <datalimit|priority|ratelimit|overlimitratelimit|encryption|resetusage|remove|directionalmode>";
constexpr char kNetworkSharingLine[] =
    "networksharing <availableshares|connect|discovery|peer|set|settings|startdiscovery>";
constexpr char kNetworkSharingSetLine[] =
    "networksharing set <alwaysOnDiscovery|autoPairBehavior|client|displayname|host|hostTunnelRateLimit|"
    "pairRequestBehavior|peer>";
constexpr char kNetworkSharingRoleLine[] = "networksharing set <host|client> <on|off>";
constexpr char kNetworkSharingAutoPairLine[] = "networksharing set autoPairBehavior <manual|auto_user|auto_user_team>";
constexpr char kNetworkSharingPeerSetLine[] =
    "networksharing set peer <autoreconnect|allowhost|allowclient> <peer uuid> <on|off>";
constexpr char kDscpQueuesLine[] = "dscp queues <add|rem|set> ...";

// The value of |word| in a table of words, or false.
bool Lookup(const std::map<std::string, int64_t>& table, const std::string& word, int64_t* value) {
  auto it = table.find(word);
  if (it == table.end()) return false;
  *value = it->second;
  return true;
}

Words From(const Words& a, size_t first) { return first < a.size() ? Words(a.begin() + first, a.end()) : Words(); }

bool IsCountry(const std::string& word) { return isCountryCode(word) || isPrivateCountryCode(word); }

// The kind a rule change carries, from the operation word.
bool RuleKind(const std::string& word, int64_t* kind) {
  return Lookup({{"add", kRuleAdd}, {"set", kRuleSet}, {"rem", kRuleRemove}}, word, kind);
}

// Each word cut into a text field of |width| bytes.
std::vector<std::string> CutAll(const Words& words, size_t width) {
  std::vector<std::string> out;
  for (const std::string& word : words) out.push_back(cutToField(word, width));
  return out;
}

// Address words of one family in their canonical text, so that two
// spellings of one address are one entry.
bool CanonicalAddresses(const Words& words, int family, std::vector<std::string>* out) {
  std::vector<std::string> addresses;
  for (const std::string& word : words) {
    unsigned char bytes[16];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(family, word.c_str(), bytes) != 1) return false;
    if (!inet_ntop(family, bytes, text, sizeof(text))) return false;
    addresses.push_back(text);
  }
  *out = std::move(addresses);
  return true;
}

}  // namespace

Router::Router(Console& console, Runner runner, SecretReader secretReader)
    : console_(console), runner_(std::move(runner)), secretReader_(std::move(secretReader)) {}

int Router::Run(std::string function, std::string title, std::vector<Arg> args) {
  Call call;
  call.function = std::move(function);
  call.title = std::move(title);
  call.args = std::move(args);
  return runner_(call);
}

int Router::Invalid(const std::string& line) { return reportInvalidParameters(console_, line); }
int Router::Missing(const std::string& line) { return reportMissingParameters(console_, line); }

int Router::UnknownAction() {
  printUsage(console_, true);
  return kExitUnknownAction;
}

bool Router::ReadSecret(const char* prompt, size_t maxLength, std::string* secret) {
  return secretReader_ && secretReader_(prompt, maxLength, secret);
}

int Router::runAction(const std::vector<std::string>& words) {
  if (words.size() < 2) {
    printUsage(console_, false);
    return kExitOk;
  }
  size_t next = 1;
  while (next < words.size() && !words[next].empty() && words[next][0] == '-') {
    if (words[next] == "-s") console_.singleLine = true;
    if (words[next] == "-t") console_.titled = true;
    ++next;
    if (next == words.size()) {
      printUsage(console_, false);
      return kExitOk;
    }
  }
  const std::string& action = words[next];
  const Words a = From(words, next + 1);
  if (action == "help") {
    printUsage(console_, false);
    return kExitOk;
  }

  using Handler = std::function<int(Router*, const Words&)>;
  static const std::map<std::string, Handler> kActions = {
      {"state", &Router::State},
      {"headercompression",
       [](Router* r, const Words& w) { return r->OnOffSetting(w, "headercompression", "setHeaderCompression"); }},
      {"connect", &Router::Connect},
      {"connectmethod", &Router::ConnectMethod},
      {"disconnect", &Router::Disconnect},
      {"encryption", [](Router* r, const Words& w) { return r->OnOffSetting(w, "encryption", "setTunnelEncrypted"); }},
      {"jumbo", [](Router* r, const Words& w) { return r->OnOffSetting(w, "jumbo", "setJumboPackets"); }},
      {"activationcode", &Router::ActivationCode},
      {"login", &Router::Login},
      {"refresh", &Router::Refresh},
      {"directory", &Router::Directory},
      {"gateway", &Router::Gateway},
      {"esni", &Router::Esni},
      {"logout", &Router::Logout},
      {"maxredundant", &Router::MaxRedundant},
      {"mode", &Router::Mode},
      {"overflow", [](Router* r, const Words& w) { return r->Overflow(w, "overflow", "setOverflowThreshold"); }},
      {"priorityoverflow",
       [](Router* r, const Words& w) {
         return r->Overflow(w, "priorityoverflow", "setPriorityOverflowThreshold");
       }},
      {"packetaggr",
       [](Router* r, const Words& w) { return r->OnOffSetting(w, "packetaggr", "setPacketAggregation"); }},
      {"ports", &Router::Ports},
      {"subnets", &Router::Subnets},
      {"show", &Router::Show},
      {"safebrowsing", &Router::SafeBrowsing},
      {"startupconnect",
       [](Router* r, const Words& w) { return r->OnOffSetting(w, "startupconnect", "setStartupConnect"); }},
      {"stats", &Router::Stats},
      {"adapter", &Router::Adapter},
      {"transport", &Router::Transport},
      {"tcp-cca", &Router::TcpCca},
      {"privacy", &Router::Privacy},
      {"version", &Router::Version},
      {"daemon", &Router::Daemon},
      {"dns", &Router::Dns},
      {"captiveportal", &Router::CaptivePortal},
      {"localproxy", &Router::LocalProxy},
      {"firewall", &Router::Firewall},
      {"route", &Router::Route},
      {"streamingbypass", &Router::StreamingBypass},
      {"streaming", &Router::Streaming},
      {"speedtest", [](Router* r, const Words& w) { return r->SpeedTest(w, "startSpeedTest"); }},
      {"streamtest", [](Router* r, const Words& w) { return r->SpeedTest(w, "startStreamTest"); }},
      {"connectretry",
       [](Router* r, const Words& w) {
         return r->Seconds(w, "connectretry <time in seconds>", "setMaximumConnectRetry");
       }},
      {"transportretry",
       [](Router* r, const Words& w) {
         return r->Seconds(w, "transportretry <time in seconds>", "setMaximumTransportRetry");
       }},
      {"transportrotation",
       [](Router* r, const Words& w) {
         return r->Seconds(w, "transportrotation <age in minutes, 0 disables>", "setTransportRotationMinutes");
       }},
      {"driver", &Router::Driver},
      {"networksharing", &Router::NetworkSharing},
      {"log", &Router::Log},
      {"targetconnections", &Router::TargetConnections},
      {"dscp", &Router::Dscp},
      {"fixeddelay", &Router::FixedDelay},
      {"residentialproxy", &Router::ResidentialProxy},
  };
  auto it = kActions.find(action);
  if (it == kActions.end()) return UnknownAction();
  return it->second(this, a);
}

// ---- Session, account and server actions ----

int Router::State(const Words& a) { return a.empty() ? Run("getState", "state") : Invalid("state"); }

int Router::Version(const Words& a) { return a.empty() ? Run("getVersion", "version") : Invalid("version"); }

int Router::Disconnect(const Words& a) {
  if (a.empty() || (a.size() == 1 && a[0].empty())) return Run("disconnect", "state");
  if (a.size() == 1) return Run("disconnectWithReason", "state", {a[0]});
  return Invalid("disconnect [extended reason]");
}

int Router::ActivationCode(const Words& a) {
  return a.empty() ? Run("getActivationCode", "activationcode") : Invalid("activationcode");
}

int Router::Login(const Words& a) {
  if (a.empty()) return Run("getActivationCode", "activationcode");
  if (a[0] == "freeaccount" || a[0] == "auto") {
    return a.size() == 1 ? Run("loginAutoAccount", "state") : Invalid("login freeaccount");
  }
  if (a[0] == "oauth") {
    constexpr char kLine[] = "login oauth [access token]";
    if (a.size() == 2) return Run("loginOAuth", "state", {a[1]});
    if (a.size() > 2) return Invalid(kLine);
    std::string token;
    if (!ReadSecret("Enter oauth token", kMaxTokenLength, &token)) return Invalid(kLine);
    return Run("loginOAuth", "state", {token});
  }
  constexpr char kLine[] = "login [<username> [password]]";
  if (a.size() == 2) return Run("login", "state", {a[0], a[1]});
  if (a.size() > 2) return Invalid(kLine);
  std::string password;
  if (!ReadSecret("Enter password", kMaxPasswordLength, &password)) return Invalid(kLine);
  return Run("login", "state", {a[0], password});
}

int Router::Logout(const Words& a) { return a.empty() ? Run("logout", "state") : Invalid("logout"); }

int Router::Refresh(const Words& a) {
  constexpr char kLine[] = "refresh oauth [access token]";
  if (a.empty()) return Missing(kLine);
  if (a[0] == "servers") return a.size() == 1 ? Run("updateDirectory", "directory") : Invalid("refresh servers");
  if (a[0] != "oauth" || a.size() > 2) return Invalid(kLine);
  if (a.size() == 2) return Run("refreshOAuthToken", "state", {a[1]});
  std::string token;
  if (!ReadSecret("Enter oauth token", kMaxTokenLength, &token)) return Invalid(kLine);
  return Run("refreshOAuthToken", "state", {token});
}

int Router::Daemon(const Words& a) {
  if (a.empty()) return Missing("daemon exit");
  if (a.size() == 1 && a[0] == "exit") return Run("daemonExit", "");
  return Invalid("daemon exit");
}

int Router::Connect(const Words& a) {
  constexpr char kTitle[] = "current_server";
  if (a.empty()) return Run("connectWithMethod", kTitle, {int64_t{5}});
  if (a.size() == 1) {
    static const std::map<std::string, int64_t> kMethods = {
        {"closest", 0}, {"public", 2}, {"private", 1}, {"p2p", 4}, {"last", 3}};
    int64_t method = 0;
    if (Lookup(kMethods, a[0], &method)) return Run("connectWithMethod", kTitle, {method});
    if (a[0] == "proxy") return Run("connectToProxy", kTitle);
    if (a[0] == "ignorelast") return Run("connectIgnoreLast", kTitle);
    if (looksLikeServerTag(a[0])) {
      ServerTag tag;
      if (!parseServerTag(a[0], &tag)) return Invalid(kConnectLine);
      return Run(tag.exact ? "connectToExactServer" : "connectToServer", kTitle,
                 {tag.country, tag.city, int64_t{tag.number}});
    }
    if (IsCountry(a[0])) return Run("connectToCountry", kTitle, {a[0]});
    return Invalid(kConnectLine);
  }
  if (a.size() > 3 || !IsCountry(a[0]) || !isCityWord(a[1])) return Invalid(kConnectLine);
  if (a.size() == 2) return Run("connectToCity", kTitle, {a[0], a[1]});
  int32_t number = 0;
  if (!parseInt32(a[2], &number) || number <= 0) return Invalid(kConnectLine);
  return Run("connectToServer", kTitle, {a[0], a[1], int64_t{number}});
}

int Router::ConnectMethod(const Words& a) {
  constexpr char kTitle[] = "server_settings";
  if (a.empty()) return Missing(kConnectMethodLine);
  if (a.size() == 1) {
    static const std::map<std::string, int64_t> kMethods = {
        {"public", 2}, {"private", 1}, {"closest", 0}, {"p2p", 4}, {"proxy", 8}};
    int64_t method = 0;
    if (Lookup(kMethods, a[0], &method)) return Run("setConnectMethod", kTitle, {method});
    if (looksLikeServerTag(a[0])) {
      ServerTag tag;
      if (!parseServerTag(a[0], &tag)) return Invalid(kConnectMethodLine);
      return Run(tag.exact ? "setConnectMethodExactServer" : "setConnectMethodServer", kTitle,
                 {tag.country, tag.city, int64_t{tag.number}});
    }
    if (IsCountry(a[0])) return Run("setConnectMethodCountry", kTitle, {a[0]});
    return Invalid(kConnectMethodLine);
  }
  if (a.size() > 3 || !IsCountry(a[0]) || !isCityWord(a[1])) return Invalid(kConnectMethodLine);
  if (a.size() == 2) return Run("setConnectMethodCity", kTitle, {a[0], a[1]});
  int32_t number = 0;
  if (!parseInt32(a[2], &number) || number <= 0) return Invalid(kConnectMethodLine);
  return Run("setConnectMethodServer", kTitle, {a[0], a[1], int64_t{number}});
}

int Router::Directory(const Words& a) {
  if (a.empty()) return Run("resetDirectoryDomain", "directory_settings");
  if (a.size() == 1) return Run("setDirectoryDomain", "directory_settings", {a[0]});
  return Invalid("directory [directory server domain]");
}

int Router::Gateway(const Words& a) {
  if (a.empty()) return Run("resetDirectoryGatewayURI", "directory_settings");
  if (a.size() == 1) return Run("setDirectoryGatewayURI", "directory_settings", {a[0]});
  return Invalid("gateway [directory gateway uri]");
}

int Router::Esni(const Words& a) {
  bool on = false;
  if (a.size() == 1 && parseOnOff(a[0], &on)) return Run("setEnableEsni", "directory_settings", {on});
  // Kept as users of this word know it: the usage, and no failure.
  printUsage(console_, true);
  return kExitOk;
}

int Router::Show(const Words& a) {
  if (a.empty()) return Missing(kShowLine);
  if (a.size() > 1) return Invalid(kShowLine);
  static const std::map<std::string, std::pair<const char*, const char*>> kQueries = {
      {"servers", {"getDirectory", "directory"}},
      {"countries", {"getDirectory", "directory"}},
      {"cities", {"getDirectory", "directory"}},
      {"settings", {"getSettings", "settings"}},
      {"privacy", {"getPrivacySettings", "privacy_settings"}},
      {"adapters", {"getAdapters", "adapters"}},
      {"currentserver", {"getConnectedServer", "current_server"}},
      {"user", {"getAccountingData", "user"}},
      {"directory", {"getDirectorySettings", "directory_settings"}},
      {"connectmethod", {"getServerSettings", "server_settings"}},
      {"localproxy", {"getLocalProxySettings", "localproxy_settings"}},
      {"firewall", {"getFirewallSettings", "firewall_settings"}},
      {"streamingbypass", {"getLocalProxySettings", "streamingbypass_settings"}},
      {"disconnect", {"getLastDisconnectEvent", "disconnect_reason"}},
      {"streaming", {"getStreamingSettings", "streaming_settings"}},
      {"speedtest", {"getSpeedTestResults", "speedtest"}},
      {"logsettings", {"getLogSettings", "log_settings"}},
      {"dscp", {"getDscpSettings", "dscp_settings"}},
      {"fixeddelay", {"getTrafficRules", "traffic_rules"}},
      {"trafficrules", {"getTrafficRules", "traffic_rules"}},
      {"pep", {"getTrafficRules", "traffic_rules"}},
      {"systemdata", {"getSystemData", "system_data"}},
  };
  auto it = kQueries.find(a[0]);
  if (it == kQueries.end()) return Invalid(kShowLine);
  return Run(it->second.first, it->second.second);
}

int Router::Log(const Words& a) {
  constexpr char kLine[] = "log <erase|daemon>";
  constexpr char kDaemonLine[] = "log daemon <file size> <files per daemon> <total files> <verbose|info|warn|error>";
  if (a.empty()) return Missing(kLine);
  if (a[0] == "report") {
    if (a.size() != 4) return Invalid("log report <email> <message> <filepath>");
    return Run("sendLogReport", "log_report", {a[1], a[2], a[3]});
  }
  if (a[0] == "erase") return Run("eraseAllLogFiles", "");
  if (a[0] != "daemon") return Invalid(kLine);
  int64_t level = 0;
  if (a.size() != 5 || !Lookup({{"verbose", 0}, {"info", 1}, {"warn", 2}, {"error", 3}}, a[4], &level)) {
    return Invalid(kDaemonLine);
  }
  DaemonLogSettings settings;
  settings.fileSize = static_cast<int32_t>(leadingNumber(a[1]));
  settings.filesPerDaemon = static_cast<int32_t>(leadingNumber(a[2]));
  settings.totalFiles = static_cast<int32_t>(leadingNumber(a[3]));
  settings.logLevel = static_cast<int32_t>(level);
  return Run("setDaemonLogSettings", "log_settings", {settings});
}

// ---- Connection and adapter settings ----

int Router::OnOffSetting(const Words& a, const char* word, const char* function) {
  const std::string line = std::string(word) + " <on|off>";
  if (a.empty()) return Missing(line);
  bool on = false;
  if (a.size() != 1 || !parseOnOff(a[0], &on)) return Invalid(line);
  return Run(function, "settings", {on});
}

namespace {

// One word of a table, n = 1 exactly: Missing when absent, Invalid when
// anything else.
struct WordSetting {
  const char* line;
  const char* function;
  std::map<std::string, int64_t> values;
};

}  // namespace

int Router::Mode(const Words& a) {
  static const WordSetting kSetting{
      "mode <redundant|speed|streaming>", "setMode", {{"speed", 0}, {"redundant", 1}, {"streaming", 2}}};
  if (a.empty()) return Missing(kSetting.line);
  int64_t value = 0;
  if (a.size() != 1 || !Lookup(kSetting.values, a[0], &value)) return Invalid(kSetting.line);
  return Run(kSetting.function, "settings", {value});
}

int Router::Transport(const Words& a) {
  static const WordSetting kSetting{"transport <auto|tcp|tcp-multi|udp|https>",
                                    "setConnectionTransportMode",
                                    {{"tcp", 0}, {"udp", 1}, {"auto", 2}, {"https", 3}, {"tcp-multi", 4}}};
  if (a.empty()) return Missing(kSetting.line);
  int64_t value = 0;
  if (a.size() != 1 || !Lookup(kSetting.values, a[0], &value)) return Invalid(kSetting.line);
  return Run(kSetting.function, "settings", {value});
}

int Router::TcpCca(const Words& a) {
  static const WordSetting kSetting{"tcp-cca <bbr|auto|system>", "setTcpCca", {{"auto", 0}, {"bbr", 1}, {"system", 2}}};
  if (a.empty()) return Missing(kSetting.line);
  int64_t value = 0;
  if (a.size() != 1 || !Lookup(kSetting.values, a[0], &value)) return Invalid(kSetting.line);
  return Run(kSetting.function, "settings", {value});
}

int Router::MaxRedundant(const Words& a) {
  constexpr char kLine[] = "maxredundant <number of conns>";
  if (a.empty()) return Missing(kLine);
  if (a.size() > 1) return UnknownAction();
  uint32_t count = 0;
  if (!parseUInt32(a[0], &count)) return Invalid(kLine);
  return Run("setMaxRedundantSends", "settings", {int64_t{count}});
}

int Router::Overflow(const Words& a, const char* word, const char* function) {
  const std::string line = std::string(word) + " <speed in mbps>";
  if (a.empty()) return Missing(line);
  double mbps = 0;
  if (a.size() != 1 || !parseSpeedMbps(a[0], &mbps)) return Invalid(line);
  return Run(function, "settings", {mbps});
}

int Router::Seconds(const Words& a, const char* line, const char* function) {
  uint32_t value = 0;
  if (a.size() != 1 || !parseUInt32(a[0], &value)) return Invalid(line);
  return Run(function, "settings", {int64_t{value}});
}

int Router::Driver(const Words& a) {
  int64_t driver = 0;
  if (a.empty() || !Lookup({{"auto", 0}, {"tun", 1}, {"wintun", 1}, {"tap", 2}}, a[0], &driver)) {
    return Invalid("driver <auto|tun|tap>");
  }
  return Run("setDriver", "settings", {driver});
}

int Router::Route(const Words& a) {
  constexpr char kLine[] = "route default <on|off>";
  if (a.empty()) return Missing(kLine);
  if (a[0] != "default") return Invalid(kLine);
  if (a.size() == 1) return Missing(kLine);
  bool on = false;
  if (!parseOnOff(a[1], &on)) return Invalid(kLine);
  return Run("setEnableDefaultRoute", "settings", {on});
}

int Router::TargetConnections(const Words& a) {
  constexpr char kLine[] = "targetconnections <number upload connections> <number download connections>";
  if (a.size() < 2) return Missing(kLine);
  int32_t upload = 0;
  int32_t download = 0;
  if (a.size() != 2 || !parseInt32(a[0], &upload) || !parseInt32(a[1], &download)) return Invalid(kLine);
  return Run("setTargetNumberOfConnections", "settings", {int64_t{upload}, int64_t{download}});
}

int Router::Ports(const Words& a) {
  if (a.size() > kMaxForwardedPorts) return reportLimit(console_, kPortsLimit, kMaxForwardedPorts);
  std::vector<PortEntry> ports;
  std::vector<std::string> destinations;
  if (!parseForwardedPorts(a, &ports, &destinations)) return Invalid("ports [[HOST_IP:]HOST_PORT[/PROTOCOL]] ...");
  return Run("setForwardPortsWithDestination", "settings", {ports, destinations});
}

int Router::Subnets(const Words& a) {
  if (a.size() > kMaxSubnets) return reportLimit(console_, kSubnetsLimit, kMaxSubnets);
  std::vector<SubnetEntry> subnets;
  if (!parseSubnetList(a, &subnets)) return Invalid("subnets [subnet/length] ...");
  return Run("setDownstreamSubnets", "settings", {subnets});
}

int Router::Dns(const Words& a) {
  // The service keeps three servers; more would be dropped unseen.
  if (a.size() > kMaxDnsServers) return Invalid("dns <ip address> ...");
  return Run("setDNSServers", "privacy_settings", {CutAll(a, kDnsServerWidth)});
}

int Router::Privacy(const Words& a) {
  if (a.empty()) return Missing(kPrivacyLine);
  static const std::map<std::string, const char*> kFunctions = {
      {"requestToDisableDoH", "setRequestToDisableDoH"}, {"killswitch", "setKillswitch"},
      {"dnsleak", "setDNSLeakProtection"},               {"ipleak", "setIPLeakProtection"},
      {"advancedIspStats", "setAdvancedIspStats"},       {"appAnalytics", "setAppAnalytics"},
  };
  auto it = kFunctions.find(a[0]);
  if (it == kFunctions.end()) return Invalid(kPrivacyLine);
  const std::string line = "privacy " + a[0] + " <on|off>";
  bool on = false;
  const bool value = a.size() >= 2 && parseOnOff(a[1], &on);
  if (a[0] == "advancedIspStats" || a[0] == "appAnalytics") {
    if (a.size() < 2) return Missing(line);
    if (a.size() != 2 || !value) return Invalid(line);
  } else if (!value || (a[0] != "killswitch" && a.size() != 2)) {
    // These four have always answered every malformed use as missing.
    return Missing(line);
  }
  return Run(it->second, "privacy_settings", {on});
}

int Router::ResidentialProxy(const Words& a) {
  constexpr char kPortsLine[] = "residentialproxy ports <add|rem|set> [port[-portRangeEnd]/proto] ...";
  if (!a.empty() && a[0] == "ports") {
    int64_t kind = 0;
    if (a.size() < 2 || !RuleKind(a[1], &kind)) return Missing(kPortsLine);
    const Words items = From(a, 2);
    if (items.size() > kMaxListEntries) return reportLimit(console_, kPortsLimit, kMaxListEntries);
    std::vector<PortEntry> ports;
    if (!parsePortList(items, &ports, true, true)) return Invalid(kPortsLine);
    return Run("setResidentialProxyPorts", "traffic_rules", {ports, kind});
  }
  bool on = false;
  if (a.empty() || !parseOnOff(a[0], &on)) return Invalid("residentialproxy <on|off>");
  return Run("setResidentialProxyEnabled", "privacy_settings", {on});
}

namespace {

// An adapter amount: "unlimited" is 0, else a 64-bit number.
bool Amount(const std::string& word, int64_t* out) {
  if (word == "unlimited") {
    *out = 0;
    return true;
  }
  return parseInt64Saturating(word, out);
}

}  // namespace

int Router::Adapter(const Words& a) {
  if (a.empty()) return Missing(kAdapterLine);
  const std::string& sub = a[0];
  const size_t n = a.size();
  constexpr char kTitle[] = "adapters";
  if (sub == "priority") {
    constexpr char kLine[] = "adapter priority <adapter id> <automatic|always|secondary|backup|never>";
    if (n != 3) return Missing(kLine);
    int64_t priority = 0;
    if (!Lookup({{"always", 0}, {"secondary", 1}, {"backup", 2}, {"never", 3}, {"automatic", 4}}, a[2], &priority)) {
      return Invalid(kLine);
    }
    return Run("setConnectionPriorities", kTitle, {a[1], priority});
  }
  if (sub == "ratelimit") {
    constexpr char kLine[] =
        "adapter ratelimit <adapter id> <download speed in bits per second|unlimited> <upload speed in bits per "
        "second|unlimited>";
    int64_t download = 0;
    int64_t upload = 0;
    if ((n != 3 && n != 4) || !Amount(a[2], &download) || !Amount(a[n == 4 ? 3 : 2], &upload)) {
      return Invalid(kLine);
    }
    return Run("setConnectionRateLimit", kTitle, {a[1], download, upload});
  }
  if (sub == "overlimitratelimit") {
    constexpr char kLine[] = "adapter overlimitratelimit <adapter id> <speed in bits per second|0 to stop using>";
    if (n < 3) return Missing(kLine);
    int64_t speed = 0;
    if (n != 3 || !parseInt64Saturating(a[2], &speed)) return Invalid(kLine);
    return Run("setAdapterOverlimitRatelimit", kTitle, {a[1], speed});
  }
  if (sub == "encryption") {
    constexpr char kLine[] = "adapter encryption <adapter id> <on|off>";
    if (n < 3) return Missing(kLine);
    bool on = false;
    if (n != 3 || !parseOnOff(a[2], &on)) return Invalid(kLine);
    return Run("setConnectionEncryption", "settings", {a[1], on});
  }
  if (sub == "datalimit") return AdapterDataLimit(a);
  if (sub == "resetusage" || sub == "remove") {
    const std::string line = "adapter " + sub + " <adapter id>";
    if (n < 2) return Missing(line);
    if (n != 2) return Invalid(line);
    return Run(sub == "remove" ? "removeAdapter" : "resetAdapterUsage", kTitle, {a[1]});
  }
  if (sub == "directionalmode") {
    constexpr char kLine[] =
        "adapter directionalmode <adapter id> <upload mode (on | backup_off | strict_off)> <download mode (on | "
        "backup_off | strict_off)>";
    if (n < 4) return Missing(kLine);
    int32_t upload = 0;
    int32_t download = 0;
    if (n != 4 || !parseDirectionalMode(a[2], &upload) || !parseDirectionalMode(a[3], &download)) {
      return Invalid(kLine);
    }
    return Run("setConnectionDirectionalMode", kTitle, {a[1], int64_t{upload}, int64_t{download}});
  }
  return Invalid(kAdapterLine);
}

int Router::AdapterDataLimit(const Words& a) {
  constexpr char kLine[] = "adapter datalimit <monthly|daily|dailyboost>";
  constexpr char kTitle[] = "adapters";
  const size_t n = a.size();
  if (n < 2) return Missing(kLine);
  const std::string& period = a[1];
  if (period == "monthly") {
    constexpr char kMonthlyLine[] =
        "adapter datalimit monthly <adapter id> <data usage in bytes|unlimited> <day of the month to reset on|0 for "
        "last 30 days>";
    if (n < 5) return Missing(kMonthlyLine);
    if (n != 5) return Invalid(kMonthlyLine);
    if (a[3] == "unlimited") return Run("setAdapterMonthlyDataLimitUnlimited", kTitle, {a[2]});
    int64_t bytes = 0;
    int64_t day = 0;
    if (!parseInt64Saturating(a[3], &bytes) || !parseInt64Saturating(a[4], &day)) return Invalid(kMonthlyLine);
    return Run("setAdapterMonthlyDataLimit", kTitle, {a[2], bytes, day});
  }
  if (period == "daily") {
    constexpr char kDailyLine[] = "adapter datalimit daily <adapter id> <data usage in bytes|unlimited>";
    if (n < 4) return Missing(kDailyLine);
    if (n != 4) return Invalid(kDailyLine);
    if (a[3] == "unlimited") return Run("setAdapterDailyDataLimitUnlimited", kTitle, {a[2]});
    int64_t bytes = 0;
    if (!parseInt64Saturating(a[3], &bytes)) return Invalid(kDailyLine);
    return Run("setAdapterDailyDataLimit", kTitle, {a[2], bytes});
  }
  if (period == "dailyboost") {
    constexpr char kBoostLine[] = "adapter datalimit dailyboost <adapter id> <additional bytes>";
    if (n < 4) return Missing(kBoostLine);
    int64_t bytes = 0;
    if (n != 4 || !parseInt64Saturating(a[3], &bytes)) return Invalid(kBoostLine);
    return Run("addAdapterDailyDataLimitBoost", kTitle, {a[2], bytes});
  }
  return Invalid(kLine);
}

// ---- Statistics, tests, captive portals, safe browsing ----

int Router::Stats(const Words& a) {
  if (a.empty()) {
    return Run(kRunStatsStream, "", {int64_t{0}, std::vector<int32_t>{}, false, std::vector<std::string>{}});
  }
  if (a[0] == "streaming") return a.size() == 1 ? Run("getStreamingStats", "streaming_stats") : Invalid(kStatsLine);
  if (a[0] == "session") return Run(kRunSessionStats, "session_stats", {parsePeriodWords(From(a, 1))});
  if (a[0] == "historic") {
    int32_t maxSeconds = 0;
    size_t first = 1;
    if (a.size() >= 2 && parseInt32(a[1], &maxSeconds)) first = 2;
    return Run(kRunHistoricStats, "", {int64_t{maxSeconds}, From(a, first)});
  }
  int32_t duration = 0;
  const size_t first = parseInt32(a[0], &duration) ? 1 : 0;
  const Words rest = From(a, first);
  bool networkSharing = false;
  // The words that are neither periods nor "networksharing" name the
  // adapters whose statistics are shown.
  std::vector<std::string> filter;
  for (const std::string& word : rest) {
    if (word == "networksharing") {
      networkSharing = true;
    } else if (!isPeriodWord(word)) {
      filter.push_back(word);
    }
  }
  return Run(kRunStatsStream, "", {int64_t{duration}, parsePeriodWords(rest), networkSharing, filter});
}

int Router::SpeedTest(const Words& a, const char* function) {
  return Run(function, "speedtest", {a.size() == 1 ? a[0] : std::string()});
}

int Router::CaptivePortal(const Words& a) {
  constexpr char kLine[] = "captiveportal check|login";
  constexpr char kLoginLine[] = "captiveportal login <on|off> <adapter id>";
  if (a.empty()) return Missing(kLine);
  if (a[0] == "check") {
    return a.size() == 1 ? Run("checkForCaptivePortals", "captiveportal_check") : Invalid("captiveportal check");
  }
  if (a[0] != "login") return Invalid(kLine);
  if (a.size() == 1 || (a.size() == 2 && a[1] == "on")) return Missing(kLoginLine);
  if (a.size() == 2 && a[1] == "off") {
    return Run("setCaptivePortalLoginMode", "captiveportal_login", {false, std::string()});
  }
  if (a.size() == 3 && a[1] == "on") return Run("setCaptivePortalLoginMode", "captiveportal_login", {true, a[2]});
  return Invalid(kLoginLine);
}

int Router::SafeBrowsing(const Words& a) {
  constexpr char kTitle[] = "safebrowsing_settings";
  const size_t n = a.size();
  if (n == 0) return Missing(kSafeBrowsingLine);
  const std::string& sub = a[0];
  if (n == 1) {
    if (sub == "errors") return Run(kRunSafeBrowsingListener, "safebrowsing_error", {std::string("error"), int64_t{0}});
    if (sub == "redirects") {
      return Run(kRunSafeBrowsingListener, "safebrowsing_block", {std::string("block"), int64_t{0}});
    }
    if (sub == "stats") return Run("getSafeBrowsingStats", "safebrowsing_stats");
    if (sub == "settings") return Run("getSafeBrowsing", kTitle);
    if (sub == "stop") return Run("stopSafeBrowsing", kTitle);
    if (sub == "homenetwork" || sub == "report") {
      return Run(sub == "report" ? "sendSafeBrowsingReport" : "reportSafeBrowsingHomeNetwork", kTitle,
                 {uint64_t{0}, uint64_t{0}, uint64_t{0}});
    }
    static const std::map<std::string, const char*> kLines = {
        {"autoreport", kSafeBrowsingAutoReportLine},
        {"initialize", "safebrowsing initialize <string>"},
        {"config", "safebrowsing config <string>"},
        {"enable", "safebrowsing enable <on|off>"},
        {"loglevel", "safebrowsing loglevel <trace|debug|info|warning|error>"},
        {"token", "safebrowsing token <string>"},
        {"override", "safebrowsing override <none|unsafe|safe>"},
        {"start", "safebrowsing start <string>"},
    };
    auto it = kLines.find(sub);
    return Invalid(it == kLines.end() ? kSafeBrowsingLine : it->second);
  }
  if (sub == "autoreport" && (n == 2 || n == 3)) {
    if (a[1] == "off") return Run("setSafeBrowsingAutoReport", kTitle, {false, int64_t{0}});
    if (a[1] != "on") return Invalid(kSafeBrowsingAutoReportLine);
    uint32_t interval = 0;
    if (n == 3 && !parseUInt32(a[2], &interval)) return Invalid(kSafeBrowsingAutoReportLine);
    return Run("setSafeBrowsingAutoReport", kTitle, {true, int64_t{interval}});
  }
  if (n == 2) {
    const std::string& value = a[1];
    if (sub == "initialize") return Run("initSafeBrowsing", kTitle, {value});
    if (sub == "config") return Run("setSafeBrowsingConfig", kTitle, {value});
    if (sub == "token") return Run("refreshSafeBrowsingToken", kTitle, {value});
    if (sub == "start") return Run("startSafeBrowsing", kTitle, {value});
    if (sub == "enable") {
      bool on = false;
      if (!parseOnOff(value, &on)) return Invalid("safebrowsing enable <on|off>");
      return Run("setSafeBrowsingEnabled", kTitle, {on});
    }
    if (sub == "errors" || sub == "redirects") {
      int32_t duration = 0;
      if (!parseInt32(value, &duration) || duration < -1) return Invalid(kSafeBrowsingErrorsLine);
      const bool errors = sub == "errors";
      return Run(kRunSafeBrowsingListener, errors ? "safebrowsing_error" : "safebrowsing_block",
                 {std::string(errors ? "error" : "block"), int64_t{duration}});
    }
    if (sub == "loglevel") {
      int64_t level = 0;
      if (!Lookup({{"debug", 0}, {"info", 1}, {"error", 2}, {"trace", 3}, {"warning", 4}}, value, &level)) {
        return Invalid("safebrowsing loglevel <trace|debug|info|warning|error>");
      }
      return Run("setSafeBrowsingLogLevel", kTitle, {level});
    }
    if (sub == "override") {
      int64_t mode = 0;
      if (!Lookup({{"none", 0}, {"unsafe", 1}, {"safe", 2}}, value, &mode)) {
        return Invalid("safebrowsing override <none|unsafe|safe>");
      }
      return Run("setSafeBrowsingSafeNetworkOverride", kTitle, {mode});
    }
    return Invalid(kSafeBrowsingLine);
  }
  if (n == 4 && (sub == "homenetwork" || sub == "report")) {
    uint32_t retries = 0;
    uint64_t delay = 0;
    uint64_t timeout = 0;
    if (!parseUInt32(a[1], &retries) || !parseUInt64(a[2], &delay) || !parseUInt64(a[3], &timeout)) {
      return Invalid("safebrowsing " + sub + " [retries delay timeout]");
    }
    return Run(sub == "report" ? "sendSafeBrowsingReport" : "reportSafeBrowsingHomeNetwork", kTitle,
               {uint64_t{retries}, delay, timeout});
  }
  return Invalid(kSafeBrowsingLine);
}

// ---- Network sharing ----

int Router::NetworkSharing(const Words& a) {
  const size_t n = a.size();
  if (n == 0) return Missing(kNetworkSharingLine);
  const std::string& sub = a[0];
  if (sub == "settings") return Run("getNetworkSharingSettings", "networksharing_settings");
  if (sub == "availableshares") return Run("getNetworkSharesAvailable", "networksharing_availableshares");
  if (sub == "discovery") return Run("getNetworkSharingDiscovery", "networksharing_discovery");
  if (sub == "set") return NetworkSharingSet(a);
  if (sub == "peer") {
    constexpr char kLine[] = "networksharing peer <allow|reject|request|unpair> <peer uuid>";
    if (n < 3) return Missing(kLine);
    if (a[2].size() > kMaxPeerIdLength) return Invalid(kLine);
    constexpr char kTitle[] = "networksharing_pairrequest";
    if (a[1] == "allow" || a[1] == "reject") return Run("allowNetworkSharingPair", kTitle, {a[2], a[1] == "allow"});
    if (a[1] == "request") return Run("requestNetworkSharingPair", kTitle, {a[2]});
    if (a[1] == "unpair") return Run("unpairNetworkSharingPeer", kTitle, {a[2]});
    return Invalid(kLine);
  }
  if (sub == "startdiscovery") {
    return n == 1 ? Run("startNetworkSharingDiscovery", "networksharing_discovery") : Invalid(kNetworkSharingLine);
  }
  if (sub == "connect" || sub == "reconnect") {
    const bool code = sub == "connect";
    const std::string line =
        code ? "networksharing connect <peer connect code>" : "networksharing reconnect <peer uuid>";
    if (n < 2) return Missing(line);
    if (n > 2 || a[1].size() > (code ? kMaxConnectCodeLength : kMaxPeerIdLength)) return Invalid(line);
    return Run(code ? "connectToNetworkShareViaConnectCode" : "reconnectToNetworkShare",
               "networksharing_peer_status_change", {a[1]});
  }
  return Invalid(kNetworkSharingLine);
}

int Router::NetworkSharingSet(const Words& a) {
  constexpr char kTitle[] = "networksharing_settings";
  const size_t n = a.size();
  if (n < 2) return Missing(kNetworkSharingSetLine);
  const std::string& setting = a[1];
  bool on = false;
  if (setting == "client" || setting == "host") {
    if (n < 3) return Missing(kNetworkSharingRoleLine);
    if (!parseOnOff(a[2], &on)) return Invalid(kNetworkSharingRoleLine);
    return Run(setting == "host" ? "setNetworkSharingHostEnabled" : "setNetworkSharingClientEnabled", kTitle, {on});
  }
  if (setting == "displayname") {
    if (n < 3) return Missing("networksharing set displayname <new name>");
    return Run("setNetworkSharingDisplayName", kTitle, {a[2]});
  }
  if (setting == "hostTunnelRateLimit") {
    constexpr char kLine[] = "networksharing set hostTunnelRateLimit <rate limit in bits per second>";
    if (n < 3) return Missing(kLine);
    uint64_t rate = 0;
    if (!parseUInt64(a[2], &rate)) return Invalid(kLine);
    return Run("setNetworkSharingHostTunnelRateLimit", kTitle, {rate});
  }
  if (setting == "pairRequestBehavior") {
    constexpr char kLine[] = "networksharing set pairRequestBehavior <ask|accept|reject>";
    if (n < 3) return Missing(kLine);
    int64_t behavior = 0;
    if (!Lookup({{"ask", 0}, {"accept", 1}, {"reject", 2}}, a[2], &behavior)) return Invalid(kLine);
    return Run("setNetworkSharingPairRequestBehavior", kTitle, {behavior});
  }
  if (setting == "peer") {
    if (n < 5) return Missing(kNetworkSharingPeerSetLine);
    static const std::map<std::string, const char*> kPeerFunctions = {
        {"autoreconnect", "setNetworkSharingPeerAutoReconnect"},
        {"allowhost", "setNetworkSharingPeerAllowAsHost"},
        {"allowclient", "setNetworkSharingPeerAllowAsClient"},
    };
    auto it = kPeerFunctions.find(a[2]);
    if (it == kPeerFunctions.end() || a[3].size() > kMaxPeerIdLength || !parseOnOff(a[4], &on)) {
      return Invalid(kNetworkSharingPeerSetLine);
    }
    return Run(it->second, "networksharing_availableshares", {a[3], on});
  }
  if (setting == "sameUserAutoPair") {
    if (n < 3) return Missing(kNetworkSharingAutoPairLine);
    if (!parseOnOff(a[2], &on)) return Invalid(kNetworkSharingAutoPairLine);
    return Run("setNetworkSharingAutoPairBehavior", kTitle, {int64_t{on ? 2 : 0}});
  }
  if (setting == "autoPairBehavior") {
    if (n < 3) return Missing(kNetworkSharingAutoPairLine);
    int64_t behavior = 0;
    if (!Lookup({{"manual", 0}, {"auto_user", 1}, {"auto_user_team", 2}}, a[2], &behavior)) {
      return Invalid(kNetworkSharingAutoPairLine);
    }
    return Run("setNetworkSharingAutoPairBehavior", kTitle, {behavior});
  }
  if (setting == "alwaysOnDiscovery") {
    constexpr char kLine[] = "networksharing set alwaysOnDiscovery <on|off>";
    if (n < 3) return Missing(kLine);
    if (!parseOnOff(a[2], &on)) return Invalid(kLine);
    return Run("setNetworkSharingAlwaysOnDiscovery", kTitle, {on});
  }
  return Invalid(kNetworkSharingSetLine);
}

// ---- Traffic lists and rules ----

namespace {

struct ListFamilyInfo {
  const char* prefixLine;
  const char* readFunction;
  const char* setPrefix;  // the set calls are <setPrefix>Domains, IPv4, IPv6, Ports
  const char* title;
  const char* domainsLine;
  const char* portsLine;
  const char* portItem;  // how the port lines of each operation show an item
};

const ListFamilyInfo* FamilyOf(const std::string& prefix) {
  static const std::map<std::string, ListFamilyInfo> kFamilies = {
      {"firewall",
       {"firewall <mode|domains|ipv4|ipv6|ports>", "getFirewallSettings", "setFirewall", "firewall_settings",
        "firewall domains <add|rem|set> <domain> ...", "firewall ports <add|rem|set> [port[-portRangeEnd]/proto] ...",
        "[port[-portRangeEnd]/proto] ..."}},
      {"streaming",
       {"streaming <domains|ipv4|ipv6|ports>", "getStreamingSettings", "setStreaming", "streaming_settings",
        "streaming domains <add|rem|set> <domain> ...",
        "streaming ports <add|rem|set> [port[-portRangeEnd]/proto] ...", "[port[-portRangeEnd]/proto] ..."}},
      {"streamingbypass",
       {"streamingbypass <domains|ipv4|ipv6|ports|service>", "getLocalProxySettings", "setLocalProxy",
        "streamingbypass_settings", "streamingbypass domains <add|rem|set> [<domain> ...]",
        "streamingbypass ports <add|rem|set> <port[-portRangeEnd]/proto> ...", "<port[-portRangeEnd]/proto> ..."}},
  };
  auto it = kFamilies.find(prefix);
  return it == kFamilies.end() ? nullptr : &it->second;
}

}  // namespace

int Router::ListFamily(const Words& a, const char* prefix) {
  const ListFamilyInfo& family = *FamilyOf(prefix);
  if (a.empty()) return Missing(family.prefixLine);
  const std::string& list = a[0];
  std::string listLine;
  std::string suffix;
  if (list == "domains") {
    listLine = family.domainsLine;
    suffix = "Domains";
  } else if (list == "ipv4" || list == "ipv6") {
    listLine = std::string(prefix) + " " + list + " <add|rem|set> <ip address> ...";
    suffix = list == "ipv4" ? "IPv4" : "IPv6";
  } else if (list == "ports") {
    listLine = family.portsLine;
    suffix = "Ports";
  } else {
    return Invalid(family.prefixLine);
  }
  if (a.size() == 1) return Missing(listLine);
  const std::string& op = a[1];
  if (op != "set" && op != "add" && op != "rem") return Invalid(listLine);
  const Words items = From(a, 2);

  Arg entries;
  if (list == "ports") {
    if (items.size() > kMaxListEntries) return reportLimit(console_, kPortsLimit, kMaxListEntries);
    std::vector<PortEntry> ports;
    if (!parsePortList(items, &ports, true, true)) {
      return Invalid(std::string(prefix) + " ports " + op + " " + family.portItem);
    }
    entries = ports;
  } else {
    if (items.size() > kMaxListEntries) return Invalid(listLine);
    std::vector<std::string> texts;
    if (list == "domains") {
      texts = CutAll(items, kDomainWidth);
    } else if (!CanonicalAddresses(items, list == "ipv4" ? AF_INET : AF_INET6, &texts)) {
      return Invalid(listLine);
    }
    entries = texts;
  }
  Call call;
  call.function = std::string(family.setPrefix) + suffix;
  call.title = family.title;
  call.args = {entries};
  if (op != "set") {
    call.edit = op == "add" ? ListEdit::kAdd : ListEdit::kRemove;
    call.readFunction = family.readFunction;
  }
  return runner_(call);
}

int Router::Firewall(const Words& a) {
  if (!a.empty() && a[0] == "mode") {
    constexpr char kLine[] = "firewall mode <off|allowlist|denylist>";
    if (a.size() == 1) return Missing(kLine);
    int64_t mode = 0;
    if (!Lookup({{"allowlist", 1}, {"denylist", 2}, {"off", 0}}, a[1], &mode)) return Invalid(kLine);
    return Run("setFirewallMode", "firewall_settings", {mode});
  }
  return ListFamily(a, "firewall");
}

int Router::Streaming(const Words& a) { return ListFamily(a, "streaming"); }

int Router::StreamingBypass(const Words& a) {
  if (!a.empty() && a[0] == "service") {
    constexpr char kLine[] = "streamingbypass service <enable|disable|service name> [<on|off>]";
    constexpr char kTitle[] = "streamingbypass_settings";
    if (a.size() < 2) return Missing(kLine);
    if (a[1] == "enable" || a[1] == "disable") {
      return Run("setLocalProxyGlobalDomainWatchlistEnable", kTitle, {a[1] == "enable"});
    }
    if (a.size() < 3) return Missing(kLine);
    bool on = false;
    if (!parseOnOff(a[2], &on)) return Invalid(kLine);
    return Run("setLocalProxyDomainWatchlistEnable", kTitle, {a[1], on});
  }
  return ListFamily(a, "streamingbypass");
}

int Router::LocalProxy(const Words& a) {
  constexpr char kLine[] = "localproxy <on|off>";
  if (a.empty()) return Missing(kLine);
  bool on = false;
  if (!parseOnOff(a[0], &on)) return Invalid(kLine);
  return Run("setLocalProxyEnabled", "localproxy_settings", {on});
}

int Router::FixedDelay(const Words& a) {
  constexpr char kLine[] = "fixeddelay <domains|ips|ports|delay in ms>";
  constexpr char kTitle[] = "traffic_rules";
  if (a.empty()) return Missing(kLine);
  const std::string& list = a[0];
  int64_t kind = 0;
  const bool operation = a.size() >= 2 && RuleKind(a[1], &kind);
  const Words items = From(a, 2);
  if (list == "domains" || list == "ips") {
    const bool domains = list == "domains";
    const std::string line =
        domains ? "fixeddelay domains <add|rem|set> <domain> ..." : "fixeddelay ips <add|rem|set> <ip address> ...";
    if (!operation) return Missing(line);
    if (items.size() > kMaxListEntries) return Invalid(line);
    return Run(domains ? "setFixedDelayDomains" : "setFixedDelayIPs", kTitle,
               {CutAll(items, domains ? kDomainWidth : kAddressWidth), kind});
  }
  if (list == "ports") {
    constexpr char kPortsLine[] = "fixeddelay ports <add|rem|set> [port[-portRangeEnd]/proto] ...";
    if (!operation) return Missing(kPortsLine);
    if (items.size() > kMaxListEntries) return reportLimit(console_, kPortsLimit, kMaxListEntries);
    std::vector<PortEntry> ports;
    if (!parsePortList(items, &ports, true, true)) return Invalid(kPortsLine);
    return Run("setFixedDelayPorts", kTitle, {ports, kind});
  }
  uint32_t delay = 0;
  if (!parseUInt32(list, &delay)) return Invalid(kLine);
  return Run("setFixedDelay", "settings", {int64_t{delay}});
}

int Router::Dscp(const Words& a) {
  constexpr char kTitle[] = "dscp_settings";
  if (a.empty()) return Missing(kDscpQueuesLine);
  if (a[0] == "queues") {
    if (a.size() == 1) return Missing(kDscpQueuesLine);
    const std::string& op = a[1];
    if (op != "add" && op != "set" && op != "rem") return Invalid(kDscpQueuesLine);
    const Words items = From(a, 2);
    if (items.size() > kMaxDscpWords) return reportLimit(console_, kQueuesLimit, kMaxDscpWords);
    std::vector<DscpQueue> queues;
    if (!parseDscpQueues(items, &queues, op == "rem")) {
      if (op == "rem") return Invalid("dscp queues rem [dscp value 0-63] ...");
      return Invalid("dscp queues " + op +
                     " [<dscp value 0-63> [priority] <on|off|auto> [replication] <on|off|auto> [retransmissions] "
                     "<0-255>] ...");
    }
    Call call;
    call.function = "setDscpQueues";
    call.title = kTitle;
    call.args = {queues};
    if (op != "set") {
      call.edit = op == "add" ? ListEdit::kAdd : ListEdit::kRemove;
      call.readFunction = "getDscpSettings";
    }
    return runner_(call);
  }
  if (a[0] == "monitor") {
    const Words items = From(a, 1);
    if (items.size() > kMaxDscpWords) return reportLimit(console_, kDscpValuesLimit, kMaxDscpWords);
    std::vector<uint8_t> values;
    if (!parseDscpValues(items, &values)) return Invalid("dscp monitor <dscp value 0-63> ...");
    return Run("setDscpMonitoringTags", kTitle, {values});
  }
  return UnknownAction();
}

}  // namespace quorvel
