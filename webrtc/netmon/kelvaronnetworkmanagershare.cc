// What the network monitor hands other components: the networks the
// service's requests may use, the Wi-Fi details the user's apps report, and
// the networks sharing peers offer.

#include <algorithm>

#include "rtc/logging.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

// Bundles the arguments of AddShareNetwork for MakeShareNetwork. It holds references, so it must
// not outlive that call.
struct KelvaronNetworkManager::ShareBuild {
  const std::string& guid;
  int type;
  const NetworkData& data;
  const std::string& peer_net;
};

// Flattens a network into plain values that can be copied to other threads without touching the
// network object again.
RequestNetwork KelvaronNetworkManager::MakeRequestNetwork(const KelvaronNetwork& network) const {
  RequestNetwork record;
  const rtc::IPAddress best = network.GetBestIP();
  // A network offered by a sharing peer goes by the peer's network when that is known, and by its
  // own guid otherwise.
  record.id = network.type() == rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT && !network.peer_net().empty()
                  ? network.peer_net()
                  : network.guid();
  record.address = best.ToString();
  // An IPv6 address on a dual-stack adapter is not marked, because the same adapter has IPv4 too.
  record.ipv6_only = best.family() == AF_INET6 && !network.dual_stack();
  record.type = static_cast<uint32_t>(network.type());
  record.share_text_a = network.share_text_a();
  record.share_text_b = network.share_text_b();
  record.scope_id = static_cast<uint32_t>(network.scope_id());
  record.interface_index = static_cast<uint32_t>(network.interface_index());
  return record;
}

void KelvaronNetworkManager::RefreshRequestNetworks() {
  // Built here, on the main thread, where the lists and every table the
  // working priority reads live; other threads only copy the result.
  std::vector<RequestNetwork> fresh;
  std::vector<NetworkCopy> live;
  std::vector<NetworkCopy> shared;
  for (const NetworkList* list : {&networks_, &share_networks_}) {
    for (const auto& network : *list) {
      NetworkCopy copy{network->guid(), network->name(), network->GetBestIP(), NetworkDetails()};
      // The copies are taken ahead of the filters below, so they also hold ignored networks and
      // those with priority NEVER, which get no request record.
      network->FillNetworkDetails(&copy.details);
      (list == &networks_ ? live : shared).push_back(std::move(copy));
      const int type = static_cast<int>(network->type());
      if (type == kAdapterTypeNetworkShareHost) continue;
      // A peer's network stays out of the request list until its second share text has arrived
      // through AddShareNetwork.
      if (type == kAdapterTypeNetworkShareClient && network->share_text_b().empty()) continue;
      if (network->ignored() || GetNetworkPriority(network->guid(), true) == NEVER) continue;
      fresh.push_back(MakeRequestNetwork(*network));
    }
  }
  // Taken just for the three swaps, so readers do not wait for the building above. The lock is
  // declared last and released first, which leaves the old contents to be freed after readers can
  // go on.
  std::lock_guard<std::mutex> lock(request_lock_);
  request_networks_.swap(fresh);
  live_copies_.swap(live);
  share_copies_.swap(shared);
}

// Appends to the list without clearing it. It reads the last snapshot under the lock, so it shows
// the networks as of the latest RefreshRequestNetworks.
void KelvaronNetworkManager::GetRequestNetworks(std::vector<RequestNetwork>* list, bool include_ipv6) const {
  std::lock_guard<std::mutex> lock(request_lock_);
  RTC_LOG(LS_INFO) << "GetRequestNetworks from " << request_networks_.size() << " networks";
  for (const RequestNetwork& record : request_networks_) {
    if (!include_ipv6 && record.address.find(':') != std::string::npos) continue;
    RTC_LOG(LS_INFO) << "Adding request network " << record.id << ", " << record.address
                     << ", type = " << AdapterTypeName(static_cast<int>(record.type));
    list->push_back(record);
  }
}

std::vector<RequestNetwork> KelvaronNetworkManager::GetRequestNetworks() {
  std::vector<RequestNetwork> list;
  GetRequestNetworks(&list, true);
  return list;
}

// The adapter is a guid, or "*" to apply the details to all Wi-Fi networks. The report is stored
// even if no network matches at the moment.
void KelvaronNetworkManager::SetWifiDetails(const std::string& ssid, const std::string& bssid,
                                            const std::string& adapter) {
  // Looking up an unknown adapter creates empty entries, so a first report with both values empty
  // counts as no change.
  const bool changed = ssids_[adapter] != ssid || bssids_[adapter] != bssid;
  ssids_[adapter] = ssid;
  bssids_[adapter] = bssid;
  bool renamed = false;
  for (const auto& network : networks_) {
    if (network->type() != rtc::ADAPTER_TYPE_WIFI) continue;
    if (adapter != "*" && adapter != network->guid()) continue;
    // Kept apart from the change in the report: a scan can have given the network other ids since
    // the same report last came in. Then the ids are set again and the snapshot renewed, but
    // nothing is signalled.
    renamed = renamed || network->ssid() != ssid || network->bssid() != bssid;
    network->set_wifi_ids(ssid, bssid);
    // Another access point: earlier failures say nothing about this one.
    if (changed) OnNetworkAttemptSuccess(network->guid(), false);
  }
  // Comes before the early return and before the signal, so listeners who read the copies find the
  // new ids.
  if (renamed) RefreshRequestNetworks();
  if (!changed) return;
  SignalNetworksUpdated();
  checkForDynamicNetworkData();
}

// The template is the live network the share runs over and lends its prefix length, gateways,
// scope and index. With a null template the prefix length is 0 and there are no gateways.
std::shared_ptr<KelvaronNetwork> KelvaronNetworkManager::MakeShareNetwork(const KelvaronNetwork* templ,
                                                                          const ShareBuild& build) {
  const rtc::IPAddress& local = build.data.local_address;
  RTC_LOG(LS_INFO) << "making new share network for " << build.guid << " " << local.ToSensitiveString();
  // The guid is passed as the name too. AddShareNetwork and RemoveShareNetwork find share networks
  // by that name.
  auto network = std::make_shared<KelvaronNetwork>(build.guid, build.guid, build.data.description, local,
                                                   templ ? templ->prefix_length() : 0,
                                                   static_cast<rtc::AdapterType>(build.type));
  network->set_wifi_ids(build.data.ssid, "");
  network->set_peer_net(build.peer_net);
  network->AddIP(rtc::InterfaceAddress(local));
  if (templ) {
    bool have_v4 = false;
    bool have_v6 = false;
    for (const rtc::IPAddress& gateway : templ->gateways()) {
      bool& have = gateway.family() == AF_INET6 ? have_v6 : have_v4;
      if (have || gateway.IsNil()) continue;
      have = true;
      network->AddGateway(gateway);
    }
    network->set_scope_id(templ->scope_id());
    network->set_interface_index(templ->interface_index());
  }
  // Has to follow the template block, because a scope given by the peer overrides the template's.
  // Zero leaves that one in place.
  if (build.data.scope != 0) network->set_scope_id(static_cast<int>(build.data.scope));
  // Scanned networks draw from the same counter in MergeNetworkList, so ids do not collide between
  // the two lists.
  network->set_id(next_network_id_++);
  return network;
}

// With a known guid and address the existing object is kept, id included, and just its texts and
// shared details are renewed. With a new address it is replaced by a new object with a new id.
void KelvaronNetworkManager::AddShareNetwork(const std::string& guid, int type, const NetworkData& data,
                                             const std::string& peer_net) {
  const rtc::IPAddress& local = data.local_address;
  std::shared_ptr<KelvaronNetwork> network;
  auto same = std::find_if(share_networks_.begin(), share_networks_.end(),
                           [&](const auto& n) { return n->name() == guid; });
  if (same != share_networks_.end()) {
    const std::vector<rtc::InterfaceAddress>& ips = (*same)->GetIPs();
    if (std::any_of(ips.begin(), ips.end(), [&](const auto& ip) { return ip == local; })) {
      RTC_LOG(LS_INFO) << "existing share network for " << guid << " " << local.ToSensitiveString();
      network = *same;
    } else {
      RTC_LOG(LS_INFO) << "changed ip on share network for " << guid << " " << local.ToSensitiveString();
      share_networks_.erase(same);
    }
  }
  if (!network) {
    const ShareBuild build{guid, type, data, peer_net};
    const KelvaronNetwork* templ = nullptr;
    bool fits = false;
    if (!data.no_template) {
      for (const auto& live : networks_) {
        // A host share is matched by its own description and a client share by the peer network it
        // names. Other types take the first live network.
        if (type == kAdapterTypeNetworkShareHost ? live->description() == data.description
            : type == kAdapterTypeNetworkShareClient ? live->description() == peer_net
                                                     : true) {
          templ = live.get();
          break;
        }
      }
      fits = templ != nullptr;
    }
    // Without a fitting template no network is made, unless the data says that none is needed.
    if (data.no_template || fits) {
      network = MakeShareNetwork(templ, build);
      share_networks_.push_back(network);
    }
  }
  if (network) {
    network->set_share_texts(data.first_share_string, data.second_share_string);
    Json::Value shared(Json::objectValue);
    shared["name"] = data.display_name;
    shared["description"] = data.description;
    shared["isp"] = data.isp;
    shared["countryCode"] = data.country_code;
    shared["ssid"] = data.ssid;
    shared["publicIp"] = data.public_address.IsNil() ? std::string() : data.public_address.ToString();
    // A Json value of another kind cannot be indexed by name, so it is replaced by an empty object
    // first.
    if (!cached_dynamic_data_.isObject()) cached_dynamic_data_ = Json::Value(Json::objectValue);
    cached_dynamic_data_["networks"][DynamicDataKey(*network)]["sharedNetwork"] = shared;
  } else {
    RTC_LOG(LS_ERROR) << "failed to make share network for " << guid << " " << local.ToSensitiveString();
  }
  // Runs after a failure as well, because a network whose address changed may have been erased
  // above.
  UpdateSleepingNetworks();
  scheduleNetworkChangeSignal();
}

void KelvaronNetworkManager::RemoveShareNetwork(const std::string& prefix) {
  // An empty prefix would match each name and remove all share networks.
  if (prefix.empty()) return;
  bool removed = false;
  for (auto it = share_networks_.begin(); it != share_networks_.end();) {
    // A name shorter than the prefix compares as different. The prefix "ab" removes "ab" and "abc"
    // but not "a".
    if ((*it)->name().compare(0, prefix.size(), prefix) == 0) {
      RTC_LOG(LS_INFO) << "removing share network " << prefix;
      it = share_networks_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) scheduleNetworkChangeSignal();
}

}  // namespace kelvaron
