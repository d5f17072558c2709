// What the network monitor keeps per network for the tunnel channel:
// directional modes, rate limits, the speed-test network and the priority
// sleep level.

#include <algorithm>

#include "base/timeutils.h"
#include "rtc/logging.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

constexpr char kNetworkDirectionalSettings[] = "network_directional_settings";
constexpr char kRateLimit[] = "rate_limit";
constexpr char kOverlimitRateLimit[] = "overlimit_rate_limit";

// Turns anything but an object into an empty object in place and returns the same value, so a
// missing or malformed setting can be written to by name.
Json::Value& AsObject(Json::Value& value) {
  if (!value.isObject()) value = Json::Value(Json::objectValue);
  return value;
}

Json::Value RateLimitEntry(uint64_t down, uint64_t up) {
  Json::Value entry(Json::objectValue);
  entry["downloadBps"] = Json::UInt64(down);
  entry["uploadBps"] = Json::UInt64(up);
  return entry;
}

}  // namespace

// The pair is up first, then down. A network without an entry has both directions on.
std::pair<int, int> KelvaronNetworkManager::GetNetworkDirectionalModes(const std::string& guid) const {
  auto it = directional_modes_.find(guid);
  return it == directional_modes_.end() ? std::make_pair(int{DIRECTIONAL_ON}, int{DIRECTIONAL_ON}) : it->second;
}

void KelvaronNetworkManager::SetNetworkDirectionalModes(const std::string& guid, int up, int down) {
  // Stored ahead of the signal, so a listener that asks GetNetworkDirectionalModes gets the new
  // values.
  directional_modes_[guid] = {up, down};
  RTC_LOG(LS_INFO) << "Setting network directional modes for " << guid << " to up " << DirectionalModeName(up)
                   << ", down " << DirectionalModeName(down);
  SignalNetworkDirectionalModeChanged(guid, up, down);
  WriteChannelSettings(kNetworkDirectionalSettings, [&](Json::Value& value) {
    Json::Value& entry = AsObject(value)[guid];
    // Starts the entry afresh, which drops any other keys stored under this guid.
    entry = Json::Value(Json::objectValue);
    entry["up"] = DirectionalModeName(up);
    entry["down"] = DirectionalModeName(down);
  });
}

// Returns 0 both for an unknown network and for one that has just an overlimit rate, since the two
// share one record.
uint64_t KelvaronNetworkManager::GetNetworkRateLimitDown(const std::string& guid) const {
  auto it = rate_limits_.find(guid);
  return it == rate_limits_.end() ? 0 : it->second.down;
}

uint64_t KelvaronNetworkManager::GetNetworkRateLimitUp(const std::string& guid) const {
  auto it = rate_limits_.find(guid);
  return it == rate_limits_.end() ? 0 : it->second.up;
}

void KelvaronNetworkManager::SetNetworkRateLimit(const std::string& guid, uint64_t down, uint64_t up) {
  // Sets the two rates field by field, so an overlimit rate already in the record survives.
  rate_limits_[guid].down = down;
  rate_limits_[guid].up = up;
  SignalNetworkRateLimitChanged(guid, down, up);
  scheduleNetworkChangeSignal();
  WriteChannelSettings(kRateLimit, [&](Json::Value& value) { AsObject(value)[guid] = RateLimitEntry(down, up); });
}

void KelvaronNetworkManager::SetAllNetworkRateLimits(uint64_t down, uint64_t up) {
  // One settings write: every network's entry changes together, with one
  // save.
  WriteChannelSettings(kRateLimit, [&](Json::Value& value) {
    // Works inside the settings callback because the stored limits help to choose the networks.
    // One saved with both rates at 0 is updated, while one known solely for its overlimit rate is
    // passed over.
    Json::Value& limits = AsObject(value);
    for (auto& [guid, rates] : rate_limits_) {
      // The table also holds networks that only have an overlimit rate.
      if (!limits.isMember(guid) && rates.down == 0 && rates.up == 0) continue;
      rates.down = down;
      rates.up = up;
      SignalNetworkRateLimitChanged(guid, down, up);
      limits[guid] = RateLimitEntry(down, up);
    }
  });
  // One debounced signal covers the whole batch, while the per-network signal goes out for each
  // entry changed.
  scheduleNetworkChangeSignal();
}

uint64_t KelvaronNetworkManager::GetNetworkOverlimitRate(const std::string& guid) const {
  auto it = rate_limits_.find(guid);
  return it == rate_limits_.end() ? 0 : it->second.overlimit;
}

void KelvaronNetworkManager::SetNetworkOverlimitRate(const std::string& guid, uint64_t rate) {
  rate_limits_[guid].overlimit = rate;
  SignalNetworkOverlimitRateLimitChanged(guid, rate);
  scheduleNetworkChangeSignal();
  RefreshRequestNetworks();
  WriteChannelSettings(kOverlimitRateLimit, [&](Json::Value& value) { AsObject(value)[guid] = Json::UInt64(rate); });
}

void KelvaronNetworkManager::SetDefaultNetworkLimitsFor(const std::string& guid, bool force) {
  if (!force) {
    const Json::Value stored = ReadChannelSettings(kOverlimitRateLimit);
    // Presence counts, not the value: a stored rate of 0 is a choice and is not replaced by the
    // default unless forced.
    if (stored.isObject() && stored.isMember(guid)) return;
  }
  RTC_LOG(LS_INFO) << "SetDefaultNetworkLimitsFor(" << guid << ")";
  SetNetworkOverlimitRate(guid, kDefaultOverlimitRate);
}

void KelvaronNetworkManager::SetSpeedTestingInterface(const std::string& guid) {
  // Callers may pass the member itself to start a test on the same network again, in which case
  // there is nothing to assign.
  if (&guid != &speed_testing_interface_) speed_testing_interface_ = guid;
  // The channel clears the network when it resets; only a test that starts
  // wakes the networks up to BACKUP.
  if (!guid.empty()) SetPrioritySleepLevel(BACKUP);
}

void KelvaronNetworkManager::SetPrioritySleepLevel(int level) {
  // The time restarts when the level rises or is set again to the same value, and stays as it was
  // when the level drops.
  if (sleep_level_ <= level) sleep_level_time_ = NowMonotonicMillis();
  if (level != sleep_level_) RTC_LOG(LS_INFO) << "Changing priority sleep level to " << NetworkPriorityName(level);
  sleep_level_ = level;
  // Needed even at an unchanged level, because the speed-test network, which is exempt from sleep,
  // may be a different one now.
  UpdateSleepingNetworks();
}

void KelvaronNetworkManager::RaisePrioritySleepLevel() {
  // Steps from -1 to 0 and from 0 to 1, and from any other level straight to BACKUP.
  SetPrioritySleepLevel(sleep_level_ == -1 || sleep_level_ == 0 ? sleep_level_ + 1 : int{BACKUP});
}

void KelvaronNetworkManager::UpdateSleepingNetworks() {
  auto should_sleep = [this](const KelvaronNetwork& network) {
    // A larger number is a lower priority: at level 1 a network with priority 2 sleeps and one
    // with priority 1 stays awake. The network under speed test is kept awake whatever its
    // priority.
    return GetNetworkPriority(network.guid(), true) > sleep_level_ && network.guid() != speed_testing_interface_;
  };
  // Only networks offered by sharing peers sleep; the others keep their
  // flag.
  for (const auto& network : networks_) {
    if (network->type() == rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT) network->set_sleeping(should_sleep(*network));
  }
  for (const auto& network : share_networks_) {
    if (network->type() != rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT) continue;
    const bool sleeping = should_sleep(*network);
    // Signals go out on a real change alone, so this function can be called after any update
    // without repeating itself to listeners.
    if (sleeping == network->sleeping()) continue;
    network->set_sleeping(sleeping);
    RTC_LOG(LS_INFO) << "Changing NetworkShare " << network->guid() << " sleeping: " << sleeping;
    SignalShareSleep(network->guid(), sleeping);
  }
}

}  // namespace kelvaron
