/*
 * Turns the command line into a DriverOptions, or into a one-line reason why it can't. A single
 * pass over the arguments handles flags first, then options that take a value, which are checked
 * as they are read by the small parsers above it; the required key, server and network are looked
 * for once the pass is over. Parsing stops at the first problem, and options may by then be partly
 * filled, so callers should use them only after a true return.
 */
#include "tests/clientdriver/driveroptions.h"

#include <json/reader.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <memory>

#include "rtc/ip_address.h"
#include "rtc/json.h"
#include "tests/support/testprogram.h"

namespace kelvaron {
namespace clientdriver {
namespace {

// Splits at the first and the last colon, so that the colons of an IPv6 address stay in the host:
// "https:[2001:db8::1]:443" gives "https", "[2001:db8::1]" and "443". The host must be a literal
// address, as no name is looked up.
bool ParseServer(const std::string& text, ServerCandidate* out) {
  const size_t first = text.find(':');
  const size_t last = text.rfind(':');
  if (first == std::string::npos || last == first) return false;
  out->protocol = text.substr(0, first);
  if (out->protocol != "udp" && out->protocol != "tcp" && out->protocol != "https") return false;
  std::string host = text.substr(first + 1, last - first - 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  rtc::IPAddress ip;
  if (!rtc::IPFromString(host, &ip)) return false;
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + last + 1, &end, 10);
  // An empty port also leaves end at the terminator, but strtol then returns 0, which the range
  // check refuses.
  if (*end != '\0' || port < 1 || port > 65535) return false;
  out->address = rtc::SocketAddress(ip, static_cast<int>(port));
  return true;
}

// Merges the members of the JSON object |text| into |into|.
bool MergeJsonObject(const std::string& text, Json::Value* into) {
  Json::Value value;
  if (!rtc::ParseJson(text, &value) || !value.isObject()) return false;
  // The merge is one level deep: a member given again replaces the earlier value whole, nested
  // objects included, while other members stay.
  for (const std::string& member : value.getMemberNames()) (*into)[member] = value[member];
  return true;
}

// An IPv6 address parses too, so the family is checked as well.
bool IsIPv4(const std::string& text) {
  rtc::IPAddress ip;
  return rtc::IPFromString(text, &ip) && ip.family() == AF_INET;
}

}  // namespace

bool ParseDriverOptions(const std::vector<std::string>& args, DriverOptions* options, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Help ends the parse at once: later arguments are not read and the required options are not
    // asked for. A bad argument before it still fails first.
    if (name == "-h" || name == "--help") {
      options->help = true;
      return true;
    }
    if (name == "-v" || name == "--verbose") {
      options->verbose = true;
      continue;
    }
    if (name == "--force-websocket") {
      options->force_websocket = true;
      continue;
    }
    // A new option with a value needs an entry here and a branch below. Without the entry it is
    // unknown; with the entry but no branch its value would be accepted and dropped, since ok
    // starts as true.
    static const char* const kValued[] = {"--key",    "--key-file", "--server",  "--host", "--ca",
                                          "--network", "--address", "--gateway", "--mask", "--settings", "--dev-settings",
                                          "--privacy-settings", "--address6", "--adapter-mtu"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      *error = "unknown option " + name;
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = name + " needs a value";
      return false;
    }
    // The next argument is the value whatever it looks like, even if it begins with dashes. Moving
    // i on keeps the loop from reading it again as an option name.
    const std::string& value = args[++i];
    bool ok = true;
    if (name == "--key") {
      options->key = value;
      ok = !value.empty();
    } else if (name == "--key-file") {
      ok = testing::ReadTokenFile(value, &options->key);
    } else if (name == "--server") {
      ServerCandidate server;
      ok = ParseServer(value, &server);
      // Servers add up over repeated options, in the order given, and a candidate is added only
      // once it has parsed in full.
      if (ok) options->servers.push_back(server);
    } else if (name == "--host") {
      options->host_name = value;
      ok = !value.empty();
    } else if (name == "--ca") {
      options->ca_file = value;
    } else if (name == "--network") {
      options->networks.push_back(value);
      // 1 to 15 characters, the longest interface name Linux takes.
      ok = !value.empty() && value.size() < 16;
    } else if (name == "--address") {
      options->address = value;
      ok = IsIPv4(value);
    } else if (name == "--gateway") {
      options->gateway = value;
      ok = IsIPv4(value);
    } else if (name == "--mask") {
      options->mask = value;
      ok = IsIPv4(value);
    } else if (name == "--settings") {
      ok = MergeJsonObject(value, &options->settings);
    } else if (name == "--dev-settings") {
      ok = MergeJsonObject(value, &options->dev_settings);
    } else if (name == "--privacy-settings") {
      ok = MergeJsonObject(value, &options->privacy_settings);
    } else if (name == "--address6") {
      options->address6 = value;
      rtc::IPAddress ip;
      // For "fd00::2/64" this is "fd00::2". Without a slash, find returns npos and substr keeps
      // the whole text.
      const std::string bare = value.substr(0, value.find('/'));
      ok = rtc::IPFromString(bare, &ip) && ip.family() == AF_INET6;
    } else if (name == "--adapter-mtu") {
      char* end = nullptr;
      const long mtu = strtol(value.c_str(), &end, 10);
      // The empty text needs its own check, because strtol leaves end at the terminator for it
      // just as for a complete number.
      ok = !value.empty() && *end == '\0' && mtu >= 576 && mtu <= 65535;
      options->adapter_mtu = ok ? static_cast<int>(mtu) : 0;
    }
    // The text after the option name shows the refused value, except for --key, so that a token
    // isn't printed.
    if (!ok) {
      *error = "bad value for " + name + (name == "--key" ? std::string() : ": " + value);
      return false;
    }
  }
  // Checked after the loop, so the options can come in any order. With several missing, the key is
  // reported before the server and the server before the network.
  if (options->key.empty()) {
    *error = "no key: give --key or --key-file";
    return false;
  }
  if (options->servers.empty()) {
    *error = "no server: give --server PROTOCOL:ADDRESS:PORT";
    return false;
  }
  if (options->networks.empty()) {
    *error = "no network: give --network INTERFACE";
    return false;
  }
  return true;
}

// The defaults named in this text are written by hand and have to be kept in step with the
// initializers in DriverOptions.
std::string DriverUsage() {
  return R"(Usage: clientdriver --key TOKEN --server PROTO:ADDR:PORT... --network IFACE... [options]
The client end of the bonded tunnel without the session controller: the
virtual adapter ("kelvaron"), the packet handler and the transport channel,
connected to the given server with the given key over the given interfaces.
Runs until SIGINT or SIGTERM. Needs root (it creates the adapter and sets
its address in the network namespace it runs in).

  --key TOKEN              the session token (pre-shared key); or
  --key-file FILE          the token read from FILE
  --server P:ADDR:PORT     a server candidate; P is udp, tcp or https
                           (repeat for several)
  --host NAME              TLS name of the websocket server (default
                           tunnel.test)
  --ca FILE                CA certificate (PEM) the websocket server's
                           certificate must chain to
  --network IFACE          an interface to bond (repeat; its first IPv4
                           address is used)
  --address A              the adapter's address (default 10.202.0.2)
  --gateway G              the tunnel's gateway, the server's inner address
                           (default 10.202.0.1)
  --mask M                 the adapter's mask (default 255.255.255.0)
  --settings JSON          members merged into "connection_settings", e.g.
                           '{"algorithm":"RR","transport_mode":"udp"}'
  --dev-settings JSON      members merged into "dev_settings", e.g.
                           '{"bonding_filter":false}'
  --privacy-settings JSON  members merged into "privacy_settings", e.g.
                           '{"killswitch":true}'
  --address6 A[/N]         an IPv6 address for the adapter
  --adapter-mtu N          the adapter's MTU is never above N

Settings start as a user's defaults: default routes through the adapter
("enable_default_route") and the DNS and IP leak filters ("dnsleak",
"ipleak") on, the kill switch ("killswitch") off.
  --force-websocket        use only websocket connections
  -v, --verbose            log everything
  -h, --help               this text

It prints "clientdriver: adapter ready" once the adapter is up and
"clientdriver: connected, N connections" whenever the channel's state or
number of usable connections changes, and its counters when it ends.
)";
}

}  // namespace clientdriver
}  // namespace kelvaron
