/*
 * Keeps the network list, and priorities and failure counts by guid, and answers queries from
 * them. Changes to the list raise SignalNetworksChanged after the container is updated, so a
 * listener that calls GetNetworks sees the new state. Priorities and failures live apart from the
 * list, so they outlast a network's removal and can be recorded before it is added.
 */
#include "webrtc/kelvaronnetworkmanager.h"

#include <algorithm>
#include <utility>

#include "webrtc/networkpriority.h"

namespace kelvaron {

KelvaronNetworkManager::KelvaronNetworkManager() = default;
KelvaronNetworkManager::~KelvaronNetworkManager() = default;

void KelvaronNetworkManager::GetNetworks(std::vector<std::shared_ptr<KelvaronNetwork>>* networks) const {
  *networks = networks_;
}

void KelvaronNetworkManager::AddNetwork(std::shared_ptr<KelvaronNetwork> network) {
  auto same = [&](const auto& n) { return n->guid() == network->guid(); };
  auto it = std::find_if(networks_.begin(), networks_.end(), same);
  // Replacing in place keeps the network's position in the order; holders of the old shared
  // pointer keep the old object.
  if (it != networks_.end()) {
    *it = std::move(network);
  } else {
    networks_.push_back(std::move(network));
  }
  SignalNetworksChanged();
}

void KelvaronNetworkManager::RemoveNetwork(const std::string& guid) {
  const auto removed =
      std::remove_if(networks_.begin(), networks_.end(), [&](const auto& n) { return n->guid() == guid; });
  // An unknown guid changes nothing, so listeners are not told.
  if (removed == networks_.end()) return;
  networks_.erase(removed, networks_.end());
  SignalNetworksChanged();
}

void KelvaronNetworkManager::IgnoreNetwork(const std::string& guid) { SignalNetworkIgnored(guid); }

int KelvaronNetworkManager::GetNetworkPriority(const std::string& guid, bool working) const {
  auto it = priorities_.find(guid);
  return it == priorities_.end() ? ALWAYS : it->second;
}

void KelvaronNetworkManager::SetNetworkPriority(const std::string& guid, int priority) { priorities_[guid] = priority; }

bool KelvaronNetworkManager::IsIgnoredAdapter(const rtc::Network& network) const {
  return network.type() == rtc::ADAPTER_TYPE_VPN;
}

int KelvaronNetworkManager::GetNetworkFailureLevel(const std::string& guid) const {
  auto it = failures_.find(guid);
  if (it == failures_.end() || it->second == 0) return 0;
  return it->second < 3 ? 1 : 2;
}

// One success wipes the whole count: after five failures the level drops from 2 straight to 0.
void KelvaronNetworkManager::OnNetworkAttemptSuccess(const std::string& guid, bool flag) { failures_.erase(guid); }

void KelvaronNetworkManager::OnNetworkAttemptFail(const std::string& guid) { ++failures_[guid]; }

}  // namespace kelvaron
