#include "webrtc/netmon/networkpriority.h"

#include <algorithm>
#include <cctype>

namespace kelvaron {

std::string NetworkPriorityName(int priority) {
  switch (priority) {
    case ALWAYS:
      return "ALWAYS";
    case SECONDARY:
      return "SECONDARY";
    case BACKUP:
      return "BACKUP";
    case AUTOMATIC:
      return "AUTOMATIC";
    default:
      return "NEVER";
  }
}

std::string DirectionalModeName(int mode) {
  switch (mode) {
    case DIRECTIONAL_ON:
      return "ON";
    case DIRECTIONAL_BACKUP_OFF:
      return "BACKUP_OFF";
    case DIRECTIONAL_STRICT_OFF:
      return "STRICT_OFF";
    default:
      return "UNKNOWN";
  }
}

int DirectionalModeFromName(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "STRICT_OFF") return DIRECTIONAL_STRICT_OFF;
  if (upper == "BACKUP_OFF") return DIRECTIONAL_BACKUP_OFF;
  return DIRECTIONAL_ON;
}

int DefaultPriorityForType(int type) {
  switch (type) {
    case kAdapterTypeCellular:
    case kAdapterTypeNetworkShareClient:
    case kAdapterTypeNetworkShareHost:
      return SECONDARY;
    case kAdapterTypeBluetooth:
      return BACKUP;
    default:
      return ALWAYS;
  }
}

bool DishStatsRestrict(const Json::Value& stats, bool inactive) {
  if (!stats.isObject()) return false;
  for (const char* reason : {"dl_bandwidth_restricted_reason", "ul_bandwidth_restricted_reason"}) {
    const Json::Value& value = stats[reason];
    const std::string text = value.isConvertibleTo(Json::stringValue) ? value.asString() : "";
    if (text != "NO_LIMIT" && text != "UNKNOWN") return true;
  }
  const Json::Value& alerts = stats["alerts"];
  if (alerts.isObject()) {
    for (const char* alert : {"dish_thermal_throttle", "dish_thermal_shutdown", "is_snr_persistently_low",
                              "power_supply_thermal_throttle"}) {
      // The dish poller's document holds each alert as {"value": bool, ...};
      // the alert states handed on elsewhere are plain bools.
      const Json::Value& state = alerts[alert].isObject() ? alerts[alert]["value"] : alerts[alert];
      if (state.isBool() && state.asBool()) return true;
    }
  }
  return inactive;
}

int WorkingPriority(const PriorityFacts& facts) {
  const int user = facts.user;
  if (facts.overlimit) {
    if (facts.overlimit_rate == 0) return NEVER;
    return user == NEVER ? NEVER : int{BACKUP};
  }
  if (facts.all_ignored) return NEVER;
  if (user != AUTOMATIC) return user;
  if (!facts.dish_stats.isNull() && DishStatsRestrict(facts.dish_stats, facts.dish_inactive)) return BACKUP;
  if (facts.type == kAdapterTypeBluetooth) return BACKUP;
  if (facts.hint != AUTOMATIC) return facts.hint;
  if (facts.dynamic_cellular) return SECONDARY;
  return DefaultPriorityForType(facts.type);
}

int ChooseDefaultNetwork(const std::vector<DefaultNetworkCandidate>& candidates, const std::string& preferred) {
  auto named = [&preferred](const DefaultNetworkCandidate& c) {
    return !preferred.empty() && (c.name == preferred || c.guid == preferred);
  };
  int chosen = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const DefaultNetworkCandidate& c = candidates[i];
    if (c.type == kAdapterTypeNetworkShareClient || c.type == kAdapterTypeNetworkShareHost) continue;
    if (c.ignored || c.working_priority == NEVER || !c.has_ipv4_gateway) continue;
    if (named(c) || chosen < 0) {
      chosen = static_cast<int>(i);
      continue;
    }
    const DefaultNetworkCandidate& best = candidates[chosen];
    if (named(best)) continue;
    const uint32_t mine = static_cast<uint32_t>(c.working_priority);
    const uint32_t theirs = static_cast<uint32_t>(best.working_priority);
    if (mine < theirs || (mine == theirs && best.guid == "cellular")) chosen = static_cast<int>(i);
  }
  return chosen;
}

}  // namespace kelvaron
