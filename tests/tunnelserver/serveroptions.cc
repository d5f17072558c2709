/*
 * Turns the command line into a ServerOptions and refuses sets the tunnel server could not run
 * with. ParseServerOptions looks an option's name up in a table of setters; a setter checks its
 * value, with ParseAddress or ParseNumber where it is not plain text, and writes it straight into
 * the caller's struct. Rules that span several options are checked only after the last argument,
 * so the order of the options does not matter to them. The first failure ends the parse with one
 * line in |error|.
 */
#include "tests/tunnelserver/serveroptions.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "rtc/ip_address.h"

namespace kelvaron {
namespace tunnelserver {
namespace {

// The usage text spells this limit out as "1..8", so the two change together.
constexpr int kMaxCopies = 8;

// "ADDRESS:PORT" with a numeric IPv4 or bracketed IPv6 address.
bool ParseAddress(const std::string& text, rtc::SocketAddress* out) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:443"
  // gives "[::1]" and "443".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  rtc::IPAddress ip;
  // Only numeric addresses parse and no name is looked up, so "localhost:1" is refused.
  if (!rtc::IPFromString(host, &ip)) return false;
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  // Trailing text such as "80x" leaves |end| short of the terminator. A number too big for long
  // comes back from strtol as the largest long and fails the range check. Port 0 succeeds with a
  // nil address, which means the listener stays off, though the host must still be valid.
  if (*end != '\0' || port < 0 || port > 65535) return false;
  *out = port == 0 ? rtc::SocketAddress() : rtc::SocketAddress(ip, static_cast<int>(port));
  return true;
}

// Both bounds are inclusive, and |out| is written only on success.
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  // On empty text strtol gives 0 with |end| at the terminator, which would pass for a number
  // wherever the range includes 0.
  if (text.empty()) return false;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

// A key shorter than 8 characters is its own password, as substr stops at the end.
std::string CheckPassword(const std::string& key) { return key.substr(0, 8); }

// After a failure |options| keeps what the earlier arguments set, so the caller must discard it.
// An option given twice takes its last value; --key and --key-file write the same field, so the
// later of them wins.
bool ParseServerOptions(const std::vector<std::string>& args, ServerOptions* options, std::string* error) {
  using Setter = std::function<bool(const std::string&)>;
  // Shared by the numeric setters, which narrow it only after ParseNumber has bounded it to what
  // the field can hold.
  long number = 0;
  const std::map<std::string, Setter> setters = {
      {"--key", [&](const std::string& v) { options->key = v; return !v.empty(); }},
      {"--key-file",
       [&](const std::string& v) {
         FILE* file = std::fopen(v.c_str(), "rb");
         if (!file) return false;
         char buffer[512];
         const size_t n = std::fread(buffer, 1, sizeof(buffer), file);
         std::fclose(file);
         options->key.assign(buffer, n);
         // Editors and echo end a file with a newline that is no part of the token: "abc\r\n"
         // becomes "abc". A file of newlines alone leaves an empty key and is refused.
         while (!options->key.empty() && (options->key.back() == '\n' || options->key.back() == '\r'))
           options->key.pop_back();
         return !options->key.empty();
       }},
      {"--udp", [&](const std::string& v) { return ParseAddress(v, &options->udp); }},
      {"--tcp", [&](const std::string& v) { return ParseAddress(v, &options->tcp); }},
      {"--websocket", [&](const std::string& v) { return ParseAddress(v, &options->websocket); }},
      {"--cert", [&](const std::string& v) { options->certificate_file = v; return !v.empty(); }},
      {"--cert-key", [&](const std::string& v) { options->key_file = v; return !v.empty(); }},
      {"--tun", [&](const std::string& v) { options->tun_name = v; return !v.empty() && v.size() < 16; }},
      {"--first-link-id",
       [&](const std::string& v) {
         if (!ParseNumber(v, 1, 255, &number)) return false;
         options->first_link_id = static_cast<uint8_t>(number);
         return true;
       }},
      {"--copies",
       [&](const std::string& v) {
         if (!ParseNumber(v, 1, kMaxCopies, &number)) return false;
         options->copies = static_cast<int>(number);
         return true;
       }},
      {"--copy-max-bytes",
       [&](const std::string& v) {
         if (!ParseNumber(v, 20, 65535, &number)) return false;
         options->copy_max_bytes = static_cast<size_t>(number);
         return true;
       }},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help returns before the checks below, so it needs no key or listener. The caller must look
    // at |help| before it uses any other field.
    if (arg == "-h" || arg == "--help") {
      options->help = true;
      return true;
    }
    if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "--key=a=b" gives the value "a=b". "--key=" counts as having
    // an empty value and does not take the next argument.
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    const auto it = setters.find(name);
    if (it == setters.end()) {
      *error = "unknown option " + name;
      return false;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, even one that starts with dashes.
      value = args[++i];
    }
    // The message repeats the refused value except for --key, whose value is a secret.
    if (!it->second(value)) {
      *error = "bad value for " + name + ": " + (name == "--key" ? std::string("(not shown)") : value);
      return false;
    }
  }
  if (options->key.empty()) {
    *error = "no key: give --key or --key-file";
    return false;
  }
  if (options->udp.IsNil() && options->tcp.IsNil() && options->websocket.IsNil()) {
    *error = "no listener: give --udp, --tcp or --websocket";
    return false;
  }
  // The two files are only required by name here; they are first used when the websocket listener
  // starts.
  if (!options->websocket.IsNil() && (options->certificate_file.empty() || options->key_file.empty())) {
    *error = "--websocket needs --cert and --cert-key";
    return false;
  }
  if (static_cast<int>(options->first_link_id) + 64 > 256) {
    *error = "--first-link-id leaves too few ids for the links (at most 191)";
    return false;
  }
  return true;
}

std::string ServerUsage() {
  return R"(Usage: tunnelserver --key TOKEN [listeners] [options]
The far end of the bonded tunnel for one client, for tests and measurements:
it answers the client's connectivity checks, runs a DTLS server (identity
"kelvaron", the token as pre-shared key) on every transport connection,
acknowledges, answers feedback, settings and MTU probes, puts the client's
packets back in order and writes them to a TUN device, and sends what the
device gives it back through the tunnel.

Key (one of):
  --key TOKEN             the session token (visible to other users in ps:
                          prefer --key-file on shared machines)
  --key-file FILE         the token, read from FILE (trailing newline dropped)
Listeners (ADDRESS:PORT, numeric; at least one):
  --udp ADDR:PORT         UDP
  --tcp ADDR:PORT         TCP (2-byte length framing)
  --websocket ADDR:PORT   TLS websocket (subprotocol "ws-protocol"); needs:
  --cert FILE             PEM certificate of the websocket listener
  --cert-key FILE         PEM private key of that certificate
Options:
  --tun NAME              TUN device to create (default: none; inner packets
                          are counted and dropped). Its addresses and routes
                          are the caller's to set once "ready" is printed.
  --first-link-id N       the server's id of its first link (1..191, default 1)
  --copies N              send small packets on up to N links at once (1..8,
                          default 1)
  --copy-max-bytes N      what counts as small (inner bytes, default 200)
  -v, --verbose           log every link event
  -h, --help              this text

It prints "tunnelserver: ready" with the listening addresses once it serves,
and its counters when it ends (SIGINT or SIGTERM).
)";
}

}  // namespace tunnelserver
}  // namespace kelvaron
