// What the network monitor keeps per network for the tunnel channel:
// directional modes, rate limits, usage records, the speed-test network
// and the priority sleep level.

#include <algorithm>

#include "base/timeutils.h"
#include "rtc/logging.h"
#include "webrtc/kelvaronnetworkmanager.h"
#include "webrtc/networkpriority.h"

namespace kelvaron {

std::pair<int, int> KelvaronNetworkManager::GetNetworkDirectionalModes(const std::string& guid) const {
  auto it = directional_modes_.find(guid);
  return it == directional_modes_.end() ? std::make_pair(int{DIRECTIONAL_ON}, int{DIRECTIONAL_ON}) : it->second;
}

void KelvaronNetworkManager::SetNetworkDirectionalModes(const std::string& guid, int up, int down) {
  directional_modes_[guid] = {up, down};
  SignalNetworkDirectionalModeChanged(guid, up, down);
}

uint64_t KelvaronNetworkManager::GetNetworkRateLimitDown(const std::string& guid) const {
  auto it = rate_limits_.find(guid);
  return it == rate_limits_.end() ? 0 : it->second.down;
}

uint64_t KelvaronNetworkManager::GetNetworkRateLimitUp(const std::string& guid) const {
  auto it = rate_limits_.find(guid);
  return it == rate_limits_.end() ? 0 : it->second.up;
}

void KelvaronNetworkManager::SetNetworkRateLimits(const std::string& guid, uint64_t down, uint64_t up) {
  // Writes only the two directions, so an overlimit rate set earlier for the same guid survives; a
  // new record starts with overlimit 0.
  rate_limits_[guid].down = down;
  rate_limits_[guid].up = up;
  SignalNetworkRateLimitChanged(guid, down, up);
}

uint64_t KelvaronNetworkManager::GetNetworkOverlimitRate(const std::string& guid) const {
  auto it = rate_limits_.find(guid);
  return it == rate_limits_.end() ? 0 : it->second.overlimit;
}

void KelvaronNetworkManager::SetNetworkOverlimitRate(const std::string& guid, uint64_t rate) {
  rate_limits_[guid].overlimit = rate;
  SignalNetworkOverlimitRateLimitChanged(guid, rate);
}

void KelvaronNetworkManager::SetSpeedTestingInterface(const std::string& guid) {
  // Stored before the level changes, because SetPrioritySleepLevel re-evaluates the sleeping flags
  // at once and exempts this guid.
  speed_testing_interface_ = guid;
  if (!guid.empty()) {
    SetPrioritySleepLevel(BACKUP);
  }
}

void KelvaronNetworkManager::SetPrioritySleepLevel(int level) {
  RTC_LOG(LS_INFO) << "Changing priority sleep level to " << level;
  // The time marks rises only: going from 0 to 1 stamps it, while going from 1 to 0 or setting 1
  // again leaves it alone.
  if (level > sleep_level_) {
    sleep_level_time_ = NowMonotonicMillis();
  }
  sleep_level_ = level;
  UpdateSleepingNetworks();
}

// Starting at -1, repeated calls give 0, then 1, then BACKUP, where the level stays.
void KelvaronNetworkManager::RaisePrioritySleepLevel() {
  SetPrioritySleepLevel(sleep_level_ == -1 || sleep_level_ == 0 ? sleep_level_ + 1 : int{BACKUP});
  // Stamped here as well, so a call that leaves the level at BACKUP still renews the time.
  sleep_level_time_ = NowMonotonicMillis();
}

void KelvaronNetworkManager::UpdateSleepingNetworks() {
  // Sleep needs a network-share client type bit and a priority strictly above the level, and the
  // speed-test network is exempt. At level 1, priority 2 sleeps and priority 1 stays awake.
  auto should_sleep = [this](const KelvaronNetwork& network) {
    return (network.type() & rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT) != 0 &&
           GetNetworkPriority(network.guid(), true) > sleep_level_ && network.guid() != speed_testing_interface_;
  };
  for (const auto& network : networks_) network->set_sleeping(should_sleep(*network));
  for (const auto& network : share_networks_) {
    const bool sleeping = should_sleep(*network);
    // Unchanged networks are skipped so that the log line and SignalShareSleep mark real
    // transitions. The flag is set before the signal, so listeners read the new state.
    if (sleeping == network->sleeping()) continue;
    network->set_sleeping(sleeping);
    RTC_LOG(LS_INFO) << "Changing NetworkShare " << network->guid() << " sleeping: " << sleeping;
    SignalShareSleep(network->guid(), sleeping);
  }
}

void KelvaronNetworkManager::SetNetworkUsageLimit(const std::string& guid, const UsageLimit& limit) {
  // Overwrites the record in place: std::map elements do not move, so pointers from GetUsageLimit
  // stay valid and see the new limits.
  usage_[guid] = limit;
  SignalNetworkLimitChanged(guid, &usage_[guid]);
}

}  // namespace kelvaron
