#include "tests/linkbridge/bridgeoptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <strings.h>

namespace kelvaron {
namespace linkbridge {

namespace {

// A number followed by one of |units| (name, scale); a bare number takes
// the first unit's scale.
struct Unit {
  const char* name;
  double scale;
};

bool ParseScaled(const std::string& text, std::initializer_list<Unit> units, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double number = strtod(begin, &end);
  if (end == begin || errno != 0 || !std::isfinite(number) || number < 0) return false;
  if (*end == '\0') {
    *value = number * units.begin()->scale;
    return true;
  }
  for (const Unit& unit : units) {
    if (strcasecmp(end, unit.name) == 0) {
      *value = number * unit.scale;
      return true;
    }
  }
  return false;
}

bool ParseTime(const std::string& text, int64_t* ns) {
  double value = 0;
  if (!ParseScaled(text, {{"ms", 1e6}, {"us", 1e3}, {"s", 1e9}}, &value) || value > 3600e9)
    return false;
  *ns = static_cast<int64_t>(std::llround(value));
  return true;
}

bool ParsePercent(const std::string& text, double* fraction) {
  double value = 0;
  if (!ParseScaled(text, {{"%", 1}}, &value) || value > 100) return false;
  *fraction = value / 100;
  return true;
}

bool ParseRate(const std::string& text, uint64_t* bps) {
  double value = 0;
  if (!ParseScaled(text, {{"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}}, &value) ||
      value > 1e12)
    return false;
  *bps = static_cast<uint64_t>(std::llround(value));
  return true;
}

bool ParseCount(const std::string& text, uint64_t* count) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *count = value;
  return true;
}

using Setter = std::function<bool(const std::string&, ImpairmentConfig*)>;

const std::vector<std::pair<std::string, Setter>>& DirectionSettings() {
  static const std::vector<std::pair<std::string, Setter>> settings = {
      {"delay", [](const std::string& v, ImpairmentConfig* c) { return ParseTime(v, &c->delay_ns); }},
      {"jitter",
       [](const std::string& v, ImpairmentConfig* c) { return ParseTime(v, &c->jitter_ns); }},
      {"loss", [](const std::string& v, ImpairmentConfig* c) { return ParsePercent(v, &c->loss); }},
      {"reorder",
       [](const std::string& v, ImpairmentConfig* c) { return ParsePercent(v, &c->reorder); }},
      {"reorder-gap",
       [](const std::string& v, ImpairmentConfig* c) { return ParseTime(v, &c->reorder_gap_ns); }},
      {"rate", [](const std::string& v, ImpairmentConfig* c) { return ParseRate(v, &c->rate_bps); }},
      {"backlog",
       [](const std::string& v, ImpairmentConfig* c) { return ParseTime(v, &c->backlog_ns); }},
      {"limit",
       [](const std::string& v, ImpairmentConfig* c) {
         uint64_t count = 0;
         if (!ParseCount(v, &count) || count == 0 || count > 10'000'000) return false;
         c->limit = count;
         return true;
       }},
  };
  return settings;
}

const Setter* FindSetting(const std::string& name) {
  for (const auto& [setting, setter] : DirectionSettings())
    if (setting == name) return &setter;
  return nullptr;
}

}  // namespace

bool ParseBridgeOptions(const std::vector<std::string>& args, BridgeOptions* options,
                        std::string* error) {
  // Settings for one direction are applied after those for both.
  std::vector<std::pair<std::string, std::string>> for_one;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name.rfind("--", 0) != 0) {
      *error = "unexpected argument \"" + name + "\"";
      return false;
    }
    name.erase(0, 2);
    if (name == "help") {
      options->help = true;
      continue;
    }
    if (name == "exit-with-parent") {
      options->exit_with_parent = true;
      continue;
    }

    std::string value;
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *error = "--" + name + " needs a value";
      return false;
    }

    if (name == "a" || name == "b") {
      (name == "a" ? options->interface_a : options->interface_b) = value;
    } else if (name == "seed") {
      if (!ParseCount(value, &options->seed)) {
        *error = "--seed wants a whole number, not \"" + value + "\"";
        return false;
      }
    } else if (name.rfind("a2b-", 0) == 0 || name.rfind("b2a-", 0) == 0) {
      for_one.emplace_back(name, value);
    } else if (const Setter* setter = FindSetting(name)) {
      if (!(*setter)(value, &options->a_to_b) || !(*setter)(value, &options->b_to_a)) {
        *error = "bad value \"" + value + "\" for --" + name;
        return false;
      }
    } else {
      *error = "unknown option --" + name;
      return false;
    }
  }

  for (const auto& [name, value] : for_one) {
    const Setter* setter = FindSetting(name.substr(4));
    if (!setter) {
      *error = "unknown option --" + name;
      return false;
    }
    if (!(*setter)(value, name[0] == 'a' ? &options->a_to_b : &options->b_to_a)) {
      *error = "bad value \"" + value + "\" for --" + name;
      return false;
    }
  }

  if (options->help) return true;
  if (options->interface_a.empty() || options->interface_b.empty()) {
    *error = "both --a and --b must name an interface";
    return false;
  }
  if (options->interface_a == options->interface_b) {
    *error = "--a and --b must be different interfaces";
    return false;
  }
  return true;
}

std::string BridgeUsage() {
  return R"(Usage: linkbridge --a IFACE --b IFACE [settings] [--seed N] [--exit-with-parent]

Joins two network interfaces into one emulated link: every frame that arrives
on A leaves on B and the other way round, unchanged (ARP, IPv6, TCP and all;
no address is rewritten, no connection terminated), after the link's delay,
jitter, loss, reordering and rate limit. Meant for a namespace of its own
between two veth pairs, so that the endpoints see an ordinary cable:

  client [veth] <-> [A] linkbridge [B] <-> [veth] server

A and B must be up and have no addresses; turn IPv6 off on them
(sysctl net.ipv6.conf.<iface>.disable_ipv6=1) so that the bridge's namespace
adds no traffic of its own. Needs CAP_NET_RAW.

Settings, for both directions; prefix a2b- or b2a- for one direction only
(--a2b-loss 5 loses 5% of the frames from A to B). A setting for one
direction wins over the same setting for both.
  --delay TIME        one-way delay added to every frame (default 0)
  --jitter TIME       extra delay drawn uniformly from [0, TIME]; frames keep
                      their order, as on a real path (default 0)
  --loss PCT          frames lost at random (default 0)
  --reorder PCT       frames held back by --reorder-gap, so that the frames
                      behind them overtake them (default 0)
  --reorder-gap TIME  (default 10ms)
  --rate RATE         rate limit over the Ethernet frame bytes, e.g. 20mbit,
                      500kbit, 1gbit; a bare number is bit/s; 0 is none
                      (default 0)
  --backlog TIME      the rate limiter's queue: a frame that would wait
                      longer for the link is dropped (default 50ms)
  --limit N           most frames held per direction; more are dropped
                      (default 1000)
TIME is a number with ms (default), us or s; PCT a number from 0 to 100.

Other options:
  --seed N            seed of the random choices; the same seed and the same
                      frames give the same losses, jitter and reordering
                      (default 1)
  --exit-with-parent  end when the process that started the bridge ends
  --help              this text

The bridge prints "linkbridge: ready" once it forwards, and runs until
SIGINT or SIGTERM, or until A or B disappears; it then prints its counters
per direction: frames and bytes received and forwarded, lost, dropped over
the limit or the backlog, reordered, offloaded (frames that still had to be
segmented: for per-segment impairment turn segmentation off at the sender,
e.g. ip link set dev <iface> gso_max_segs 1), send errors, kernel drops and
frames still held at the end.
)";
}

}  // namespace linkbridge
}  // namespace kelvaron
