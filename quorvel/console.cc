#include "quorvel/console.h"

#include <cstdarg>
#include <cstring>

namespace quorvel {

namespace {

// One line per action the usage text lists, in the order users know it.
const char* const kActionLines[] = {
    "activationcode",
    "adapter datalimit daily <adapter id> <data usage in bytes|unlimited>",
    "adapter datalimit dailyboost <adapter id> <additional bytes>",
    "adapter datalimit monthly <adapter id> <data usage in bytes|unlimited> <day of the month to reset on|0 for last 30 days>",
    "adapter directionalmode <adapter id> <upload mode (on | backup_off | strict_off)> <download mode (on | backup_off | strict_off)>",
    "adapter encryption <adapter id> <on|off>",
    "adapter overlimitratelimit <adapter id> <speed in bits per second|0 to stop using>",
    "adapter priority <adapter id> <automatic|always|secondary|backup|never>",
    "adapter ratelimit <adapter id> <download speed in bits per second|unlimited> <upload speed in bits per second|unlimited>",
    "adapter remove <adapter id>",
    "adapter resetusage <adapter id>",
    "captiveportal check",
    "captiveportal login <on|off> <adapter id>",
    "headercompression <on|off>",
    "connect [ closest | public | private | p2p | <country> [<city> [<number>]] | last | <tag> ]",
    "connectmethod < closest | public | private | p2p | <country> [<city> [<number>]] | <tag> >",
    "connectretry <time in seconds>",
    "daemon exit",
    "directory [directory server domain]",
    "dns <ip address> ...",
    "disconnect [extended reason]",
    "driver <auto|tun|tap>",
    "dscp monitor <dscp value 0-63> ...",
    "dscp queues <add|rem|set> ...",
    "dscp queues add [<dscp value 0-63> [priority] <on|off|auto> [replication] <on|off|auto> [retransmissions] <0-255>] ...",
    "dscp queues set [<dscp value 0-63> [priority] <on|off|auto> [replication] <on|off|auto> [retransmissions] <0-255>] ...",
    "dscp queues rem [dscp value 0-63] ...",
    "encryption <on|off>",
    "fixeddelay <domains|ips|ports|delay in ms>",
    "fixeddelay domains <add|rem|set> <domain> ...",
    "fixeddelay ips <add|rem|set> <ip address> ...",
    "fixeddelay ports <add|rem|set> [port[-portRangeEnd]/proto] ...",
    "gateway [directory gateway uri]",
    "jumbo <on|off>",
    "login [<username> [password]]",
    "login freeaccount",
    "login oauth [access token]",
    "logout",
    "maxredundant <number of conns>",
    "mode <redundant|speed|streaming>",
    "networksharing set alwaysOnDiscovery <on|off>",
    "networksharing availableshares",
    "networksharing connect <peer connect code>",
    "networksharing discovery",
    "networksharing peer <allow|reject|request|unpair> <peer uuid>",
    "networksharing reconnect <peer uuid>",
    "networksharing set <host|client> <on|off>",
    "networksharing set autoPairBehavior <manual|auto_user|auto_user_team>",
    "networksharing set displayname <new name>",
    "networksharing set hostTunnelRateLimit <rate limit in bits per second>",
    "networksharing set pairRequestBehavior <ask|accept|reject>",
    "networksharing set peer <autoreconnect|allowhost|allowclient> <peer uuid> <on|off>",
    "networksharing settings",
    "networksharing startdiscovery",
    "overflow <speed in mbps>",
    "packetaggr <on|off>",
    "ports [[HOST_IP:]HOST_PORT[/PROTOCOL]] ...",
    "priorityoverflow <speed in mbps>",
    "privacy advancedIspStats <on|off>",
    "privacy dnsleak <on|off>",
    "privacy killswitch <on|off>",
    "privacy ipleak <on|off>",
    "privacy requestToDisableDoH <on|off>",
    "refresh oauth [access token]",
    "refresh servers",
    "residentialproxy <on|off>",
    "residentialproxy ports <add|rem|set> [port[-portRangeEnd]/proto] ...",
    "route default <on|off>",
    "log <erase|daemon>",
    "log erase",
    "log daemon <file size> <files per daemon> <total files> <verbose|info|warn|error>",
    "show < servers | settings | privacy | adapters | currentserver | user | directory | connectmethod | streamingbypass | disconnect | streaming | speedtest | logsettings | dscp | fixeddelay | trafficrules | pep | systemdata >",
    "speedtest [adapter id]",
    "streamtest [adapter id]",
    "startupconnect <on|off>",
    "state",
    "stats [historic [max-seconds] [<wantedGuid> ...]] | [[durationSeconds] [networksharing] [current|day|week|month|total|<periodHours>] ... [<tunnel-guid> ...]] | [streaming] | [session [current|day|week|month|total|<periodHours>]]",
    "streaming domains <add|rem|set> <domain> ...",
    "streaming ipv4 <add|rem|set> <ip address> ...",
    "streaming ipv6 <add|rem|set> <ip address> ...",
    "streaming ports <add|rem|set> [port[-portRangeEnd]/proto] ...",
    "streamingbypass domains <add|rem|set> [<domain> ...]",
    "streamingbypass ipv4 <add|rem|set> <ip address> ...",
    "streamingbypass ipv6 <add|rem|set> <ip address> ...",
    "streamingbypass ports <add|rem|set> <port[-portRangeEnd]/proto> ...",
    "streamingbypass service <enable|disable|service name> [<on|off>]",
    "subnets [subnet/length] ...",
    "targetconnections <number upload connections> <number download connections>",
    "tcp-cca <bbr|auto|system>",
    "transport <auto|tcp|tcp-multi|udp|https>",
    "transportretry <time in seconds>",
    "transportrotation <age in minutes, 0 disables>",
    "version",
};

}  // namespace

size_t usageActionLineCount() { return sizeof(kActionLines) / sizeof(kActionLines[0]); }

void setProgramName(Console& console, const char* path) {
  const char* name = path ? path : "";
  // The last '/' when there is one, else the last '\': a path typed with
  // either separator shows the program's own name.
  if (const char* slash = std::strrchr(name, '/')) {
    name = slash + 1;
  } else if (const char* backslash = std::strrchr(name, '\\')) {
    name = backslash + 1;
  }
  console.program.assign(name, strnlen(name, kProgramNameWidth - 1));
}

void printUsage(const Console& console, bool toError) {
  FILE* stream = toError ? console.err : console.out;
  const char* name = console.program.c_str();
  std::fprintf(stream, "%s v%s.%s\n", name, kProductVersion, kBuildNumber);
  std::fprintf(stream, "Usage : %s [-s] [-t] action\n", name);
  std::fputs("   -s : single line output\n", stream);
  std::fputs("   -t : give all outputs a title\n", stream);
  std::fputs("Actions:\n", stream);
  for (const char* line : kActionLines) std::fprintf(stream, "   %s\n", line);
  std::fflush(stream);
}

int reportInvalidParameters(const Console& console, const std::string& line) {
  std::fprintf(console.err, "Invalid parameters: %s %s\n", console.program.c_str(), line.c_str());
  std::fflush(console.err);
  return kExitInvalidParameters;
}

int reportMissingParameters(const Console& console, const std::string& line) {
  std::fprintf(console.err, "Missing parameters: %s %s\n", console.program.c_str(), line.c_str());
  std::fflush(console.err);
  return kExitMissingParameters;
}

int reportLimit(const Console& console, const char* format, int limit) {
  char text[100];
  std::snprintf(text, sizeof(text), format, limit);
  return reportInvalidParameters(console, text);
}

}  // namespace quorvel
