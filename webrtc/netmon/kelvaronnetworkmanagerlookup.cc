// Looking networks up for other components: display names, types,
// addresses, details records, network data records, and forgetting a
// network.

#include <algorithm>

#include "route/routemanager.h"
#include "rtc/logging.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

// Answers questions about a network by guid, and in some methods by name, from live networks,
// copies and stored data. GetNetworkIp and GetNetworkDetails read only the copies, under
// request_lock_, while the other lookups read the manager's own lists and maps without taking that
// lock. FillNetworkData gathers the answers of several lookups into one record, and GetNetworkData
// chooses which network it is filled from. RemoveNetwork goes the other way and erases a guid from
// memory, settings and the statistics database.
constexpr char kCellularGuid[] = "cellular";
constexpr char kCellularDisplayName[] = "{{ADAPTERTYPES.Cellular}}";

}  // namespace

// An override wins over the live network, and that over the cached entry, whose type is stored as
// a name. The result 0 means that none of them knew, and FillNetworkData relies on this.
int KelvaronNetworkManager::GetNetworkType(const std::string& guid) const {
  auto it = type_overrides_.find(guid);
  if (it != type_overrides_.end()) return it->second;
  if (std::shared_ptr<KelvaronNetwork> network = FindNetwork(guid)) return static_cast<int>(network->type());
  const Json::Value& cached = cached_networks_[guid];
  if (cached.isObject() && cached["type"].isString()) return AdapterTypeFromName(cached["type"].asString());
  return 0;
}

std::string KelvaronNetworkManager::GetNetworkDisplayName(const std::string& guid) const {
  if (guid == kCellularGuid) return kCellularDisplayName;
  auto it = display_names_.find(guid);
  if (it != display_names_.end()) return it->second;
  // Networks given to the manager directly have no scan to name them.
  std::shared_ptr<KelvaronNetwork> network = FindNetwork(guid);
  return network ? network->name() : std::string();
}

rtc::IPAddress KelvaronNetworkManager::GetNetworkIp(const std::string& guid_or_name) const {
  std::lock_guard<std::mutex> lock(request_lock_);
  rtc::IPAddress found;
  // The search does not stop at a match, so the last one wins and a shared copy beats a live one.
  // Matches without an IPv4 best address are passed over; if none is left, the default address is
  // returned.
  for (const std::vector<NetworkCopy>* list : {&live_copies_, &share_copies_}) {
    for (const NetworkCopy& copy : *list) {
      if ((copy.guid == guid_or_name || copy.name == guid_or_name) && copy.best.family() == AF_INET) {
        found = copy.best;
      }
    }
  }
  return found;
}

bool KelvaronNetworkManager::GetNetworkDetails(const std::string& guid_or_name, NetworkDetails* details) const {
  std::lock_guard<std::mutex> lock(request_lock_);
  // Shared copies come first because this search returns at its first match; both lookups thus
  // prefer the shared copy. On false, details is left untouched.
  for (const std::vector<NetworkCopy>* list : {&share_copies_, &live_copies_}) {
    for (const NetworkCopy& copy : *list) {
      if (copy.guid == guid_or_name || copy.name == guid_or_name) {
        *details = copy.details;
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> KelvaronNetworkManager::GetNetworkGuidsOfType(int type) const {
  std::vector<std::string> guids;
  // A network can be both live and cached, so a guid is added only once, with live networks ahead
  // of those known only from the cache.
  auto add = [&guids](const std::string& guid) {
    if (std::find(guids.begin(), guids.end(), guid) == guids.end()) guids.push_back(guid);
  };
  for (const auto& network : networks_) {
    if (GetNetworkType(network->guid()) == type) add(network->guid());
  }
  for (const std::string& guid : cached_networks_.getMemberNames()) {
    const Json::Value& entry = cached_networks_[guid];
    if (entry.isObject() && entry["type"].isString() && AdapterTypeFromName(entry["type"].asString()) == type) {
      add(guid);
    }
  }
  return guids;
}

// Tells whether the tunnel adapter has an index; the index itself is not returned. A negative
// index from the platform counts as failure.
bool KelvaronNetworkManager::GetTunAdapterIndex() {
  if (tun_adapter_guid_.empty()) return false;
  if (!platform_.adapters) return false;
  if (platform_.adapters->GetAdapterIndex(tun_adapter_guid_) < 0) {
    RTC_LOG(LS_ERROR) << "GetAdapterIndex failed for " << tun_adapter_guid_ << " with error " << ENODEV;
    return false;
  }
  return true;
}

void KelvaronNetworkManager::SetAllowedIPVersions(bool ipv4, bool ipv6) {
  ipv4_enabled_ = ipv4;
  ipv6_enabled_ = ipv6;
  RTC_LOG(LS_INFO) << "SetAllowedIPVersions ipv4 " << (ipv4 ? 1 : 0) << ", ipv6 " << (ipv6 ? 1 : 0);
}

void KelvaronNetworkManager::RemoveNetwork(const std::string& guid) {
  usage_cache_.ResetUsage(guid, true);
  priorities_.erase(guid);
  type_overrides_.erase(guid);
  display_names_.erase(guid);
  directional_modes_.erase(guid);

  // Must be read before the removal on the next line, which would make it false for a network held
  // only in the cache.
  bool held = cached_networks_.isMember(guid);
  cached_networks_.removeMember(guid);
  for (const char* section : {"priority_settings", "network_directional_settings", "rate_limit",
                              "overlimit_rate_limit"}) {
    const Json::Value stored = ReadChannelSettings(section);
    if (stored.isObject() && stored.isMember(guid)) held = true;
  }
  // Settings are written only if the guid was in the cache or at least one section, which spares
  // five writes for an unknown network. The statistics record is removed in either case.
  if (held) {
    for (const char* section : {"priority_settings", "network_directional_settings", "rate_limit",
                                "overlimit_rate_limit"}) {
      WriteChannelSettings(section, [&guid](Json::Value& value) {
        if (value.isObject()) value.removeMember(guid);
      });
    }
    // The entry is already gone from cached_networks_, so storing a copy of the whole value
    // removes it from the settings too.
    const Json::Value cached = cached_networks_;
    WriteChannelSettings("cached_networks", [&cached](Json::Value& value) { value = cached; });
  }
  platform_.records->RemoveAdapter(guid);
}

void KelvaronNetworkManager::FillNetworkData(NetworkData* out, const KelvaronNetwork& network) const {
  const std::string& guid = network.guid();
  out->guid = guid;
  out->display_name = GetNetworkDisplayName(guid);
  if (out->display_name.empty()) out->display_name = guid;
  out->description = network.description();
  const int type = GetNetworkType(guid);
  // A type of 0 from the lookup gives way to the network's own type.
  out->type = static_cast<uint32_t>(type != 0 ? type : static_cast<int>(network.type()));
  out->isp = GetIsp(guid);
  out->priority = GetNetworkPriority(guid, true);
  out->country_code = GetCountryCode(guid);
  out->ssid = network.ssid();
  out->local_address = network.GetBestIP();
  out->prefix_length = network.prefix_length();
  out->scope = network.scope_id();
  out->public_address = rtc::IPAddress();
  out->interface_index = static_cast<uint32_t>(network.interface_index());
  // The gateway is looked up by the interface index as decimal text, in the family of the best
  // address, so an IPv6 best address asks for an IPv6 gateway.
  out->gateway = RouteManager::GetDefaultGateway(std::to_string(network.interface_index()),
                                                 out->local_address.family());
  // The share strings are written only when the second is present; otherwise out keeps what it
  // held, so callers should pass a fresh record.
  if (!network.share_text_b().empty()) {
    out->first_share_string = network.share_text_a();
    out->second_share_string = network.share_text_b();
  }
}

// A family of 0 and an empty address each match anything. A guid may occur more than once, so a
// mismatch moves on to the next network instead of ending the search. If nothing fits, out is not
// changed.
bool KelvaronNetworkManager::GetNetworkData(NetworkData* out, const std::string& guid, int family,
                                            const std::string& address) const {
  for (const NetworkList* list : {&networks_, &share_networks_}) {
    for (const auto& network : *list) {
      const rtc::IPAddress best = network->GetBestIP();
      if (network->guid() != guid) continue;
      if (family != 0 && best.family() != family) continue;
      if (!address.empty() && best.ToString() != address) continue;
      FillNetworkData(out, *network);
      return true;
    }
  }
  return false;
}

}  // namespace kelvaron
