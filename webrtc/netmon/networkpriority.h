#ifndef WEBRTC_NETMON_NETWORKPRIORITY_H_
#define WEBRTC_NETMON_NETWORKPRIORITY_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

// How much the user wants a network used. The values travel in feedback and
// statistics, so they are fixed.
enum NetworkPriority : int {
  ALWAYS = 0,
  SECONDARY = 1,
  BACKUP = 2,
  NEVER = 100,
  AUTOMATIC = 200,
};

// "ALWAYS", "SECONDARY", "BACKUP", "AUTOMATIC"; any other value "NEVER".
std::string NetworkPriorityName(int priority);

// Whether a network may carry traffic in one direction.
enum DirectionalMode : int {
  DIRECTIONAL_ON = 0,
  DIRECTIONAL_BACKUP_OFF = 1,
  DIRECTIONAL_STRICT_OFF = 2,
};

// "ON", "BACKUP_OFF", "STRICT_OFF"; any other value "UNKNOWN".
std::string DirectionalModeName(int mode);
// Upper-cased first; "BACKUP_OFF" and "STRICT_OFF" by name, every other
// text ON.
int DirectionalModeFromName(const std::string& name);
// ON and BACKUP_OFF may carry traffic; STRICT_OFF and anything above not.
inline bool IsDirectionalModeUsable(int mode) { return static_cast<unsigned>(mode) < DIRECTIONAL_STRICT_OFF; }

// The priority a network of adapter type |type| gets when the user set
// none: cellular and shared networks SECONDARY, Bluetooth BACKUP, every
// other type ALWAYS.
int DefaultPriorityForType(int type);

// Everything the working priority of a network depends on, gathered by the
// network monitor.
struct PriorityFacts {
  // The user's priority, or AUTOMATIC / ALWAYS when none is stored.
  int user = ALWAYS;
  bool overlimit = false;
  // bit/s the network may still carry while over its limit (0: none).
  uint64_t overlimit_rate = 0;
  // The network exists and every network of its guid is ignored.
  bool all_ignored = false;
  // Satellite-dish statistics of the network; null when it is no dish or
  // none are known.
  Json::Value dish_stats;
  bool dish_inactive = false;
  int type = 0;
  // The adapter's own suggestion (AUTOMATIC: none).
  int hint = AUTOMATIC;
  // The service says the network's public address is a cellular one.
  bool dynamic_cellular = false;
};

// The priority every consumer uses: never AUTOMATIC. The user's choice
// rules unless the network is over its data limit (NEVER, or BACKUP while
// an overlimit rate lets it go on) or wholly ignored; AUTOMATIC is then
// worked out from the dish's state, the adapter type and hints.
int WorkingPriority(const PriorityFacts& facts);

// A restriction, an alert or an inactive dish in satellite-dish statistics.
bool DishStatsRestrict(const Json::Value& stats, bool inactive);

// One live network as the default-network choice sees it.
struct DefaultNetworkCandidate {
  std::string guid;
  std::string name;
  int type = 0;
  bool ignored = false;
  int working_priority = ALWAYS;
  bool has_ipv4_gateway = false;
};

// Index of the default network among |candidates| (in list order), -1 for
// none: a network named by |preferred| (guid or adapter name) wins, else the
// best working priority, the first on a tie unless that one is "cellular".
// Shared networks, ignored and NEVER networks and networks without an IPv4
// default gateway never qualify.
int ChooseDefaultNetwork(const std::vector<DefaultNetworkCandidate>& candidates, const std::string& preferred);

}  // namespace kelvaron

#endif  // WEBRTC_NETMON_NETWORKPRIORITY_H_
