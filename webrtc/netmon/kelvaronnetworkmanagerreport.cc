// The networks report: every live and shared network, then the networks
// seen before that are absent now, and the stored record of each network
// seen ("cached_networks").

#include <algorithm>

#include "base/networkid.h"
#include "base/statskeynames.h"
#include "route/routemanager.h"
#include "rtc/logging.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

constexpr char kCachedNetworks[] = "cached_networks";
constexpr char kEncryptedSettings[] = "encrypted_settings";
constexpr const char* kCachedMembers[] = {"name", "guid", "description", "type", "last_seen"};

// Stored settings read numbers back signed; the report writes them unsigned.
bool SameValue(const Json::Value& a, const Json::Value& b) {
  if (a.isNumeric() && b.isNumeric()) return a.asDouble() == b.asDouble();
  return a == b;
}

bool IsShareType(int type) {
  return type == rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORK_SHARE_HOST;
}

}  // namespace

Json::Value KelvaronNetworkManager::LimitsJson(const std::string& guid) const {
  UsageLimit usage;
  if (const UsageLimit* cached = usage_cache_.FindUsage(guid)) {
    usage = *cached;
  } else if (std::optional<StoredNetworkUsage> stored = platform_.records->GetUsage(guid)) {
    usage = stored->limit;
    usage.reset_day = stored->reset_day;
  }
  Json::Value limits = usage.ToJson();
  limits["overlimitRate"] = Json::UInt64(GetNetworkOverlimitRate(guid));
  return limits;
}

Json::Value KelvaronNetworkManager::RateLimitJson(const std::string& guid) const {
  Json::Value rate(Json::objectValue);
  rate["downloadBps"] = Json::UInt64(GetNetworkRateLimitDown(guid));
  rate["uploadBps"] = Json::UInt64(GetNetworkRateLimitUp(guid));
  return rate;
}

bool KelvaronNetworkManager::IsEncrypted(const std::string& guid) const {
  const Json::Value settings = ReadChannelSettings(kEncryptedSettings);
  if (!settings.isObject() || !settings.isMember(guid)) return true;
  const Json::Value& value = settings[guid];
  return value.isConvertibleTo(Json::uintValue) ? value.asUInt() != 0 : true;
}

bool KelvaronNetworkManager::IsReportedIgnored(const KelvaronNetwork& network) const {
  return IsIgnoredAdapter(network) || network.ignored() ||
         RouteManager::GetDefaultGateway(std::to_string(network.interface_index()), AF_INET).IsNil();
}

Json::Value KelvaronNetworkManager::NetworkEntry(const KelvaronNetwork& network, bool ignored,
                                                 uint32_t today) const {
  const std::string& guid = network.guid();
  const int type = GetNetworkType(guid);
  const std::string name = GetNetworkDisplayName(guid);
  Json::Value entry(Json::objectValue);
  entry[kStatsKeys.key] = network.key();
  entry[kStatsKeys.name] = name.empty() ? guid : name;
  entry[kStatsKeys.guid] = guid;
  entry["description"] = network.description();
  entry[kStatsKeys.ip] = network.GetBestIP().ToString();
  entry["preflen"] = network.prefix_length();
  entry[kStatsKeys.priority] = static_cast<unsigned>(GetNetworkPriority(guid, false));
  entry[kStatsKeys.workingPriority] = static_cast<unsigned>(GetNetworkPriority(guid, true));
  entry[kStatsKeys.isp] = GetIsp(guid);
  entry[kStatsKeys.ispType] = GetDynamicType(guid);
  if (ignored) entry["ignored"] = true;
  entry["ssid"] = network.ssid();
  entry["bssid"] = network.bssid();
  entry["rateLimit"] = RateLimitJson(guid);
  entry["sleeping"] = network.sleeping();
  const std::pair<int, int> modes = GetNetworkDirectionalModes(guid);
  entry["directional_mode"]["upload"] = DirectionalModeName(modes.first);
  entry["directional_mode"]["download"] = DirectionalModeName(modes.second);
  entry["idx"] = network.interface_index();
  entry[kStatsKeys.type] = AdapterTypeName(type != 0 ? type : static_cast<int>(network.type()));
  entry["limits"] = LimitsJson(guid);
  entry[kStatsKeys.encrypted] = IsEncrypted(guid);
  if (IsShareType(static_cast<int>(network.type()))) entry["peer_net"] = network.peer_net();
  entry["last_seen"] = today;
  return entry;
}

void KelvaronNetworkManager::GetNetworksJson(Json::Value* out, bool include_ignored, bool include_obstruction_maps) {
  *out = Json::Value(Json::arrayValue);
  const uint32_t today = static_cast<uint32_t>(platform_.records->Today());
  std::set<std::string> seen;
  bool dirty = false;

  auto add = [&](const KelvaronNetwork& network) {
    const bool ignored = IsReportedIgnored(network);
    if (ignored && !include_ignored) return;
    Json::Value entry = NetworkEntry(network, ignored, today);
    if (!IsShareType(static_cast<int>(network.type()))) AddDishData(&entry, network.guid(), include_obstruction_maps);
    out->append(entry);
    if (ignored) return;
    seen.insert(network.guid());
    const Json::Value& cached = cached_networks_[network.guid()];
    bool differs = !cached.isObject();
    if (!differs) {
      for (const std::string& member : cached.getMemberNames()) {
        if (!SameValue(cached[member], entry[member])) differs = true;
      }
    }
    if (!differs) return;
    Json::Value record(Json::objectValue);
    for (const char* member : kCachedMembers) record[member] = entry[member];
    cached_networks_[network.guid()] = record;
    platform_.records->UpdateTypesFor({{network.guid(), AdapterTypeFromName(entry[kStatsKeys.type].asString())}});
    dirty = true;
  };
  for (const auto& network : networks_) add(*network);
  for (const auto& network : share_networks_) {
    std::string base;
    if (!IsProxyNetworkId(network->guid(), &base)) add(*network);
  }

  std::vector<Json::Value> offline;
  for (const std::string& guid : cached_networks_.getMemberNames()) {
    if (seen.count(guid)) continue;
    const Json::Value& cached = cached_networks_[guid];
    if (!cached.isObject()) continue;
    const std::string type = cached[kStatsKeys.type].isString() ? cached[kStatsKeys.type].asString() : "";
    if (IsShareType(AdapterTypeFromName(type))) continue;
    const std::string stored_guid = cached[kStatsKeys.guid].isString() ? cached[kStatsKeys.guid].asString() : guid;
    Json::Value entry = cached;
    entry["ignored"] = false;
    entry[kStatsKeys.priority] = static_cast<unsigned>(GetNetworkPriority(stored_guid, false));
    entry[kStatsKeys.workingPriority] = static_cast<unsigned>(GetNetworkPriority(stored_guid, true));
    entry["limits"] = LimitsJson(stored_guid);
    entry[kStatsKeys.encrypted] = IsEncrypted(stored_guid);
    entry["rateLimit"] = RateLimitJson(stored_guid);
    entry["offline"] = true;
    offline.push_back(entry);
  }
  auto last_seen = [](const Json::Value& entry) {
    return entry["last_seen"].isConvertibleTo(Json::uintValue) ? entry["last_seen"].asUInt() : 0u;
  };
  std::stable_sort(offline.begin(), offline.end(),
                   [&](const Json::Value& a, const Json::Value& b) { return last_seen(a) > last_seen(b); });
  for (const Json::Value& entry : offline) {
    if (out->size() >= kMaxReportedNetworks) break;
    out->append(entry);
  }

  if (dirty) {
    const Json::Value cached = cached_networks_;
    WriteChannelSettings(kCachedNetworks, [&cached](Json::Value& value) { value = cached; });
  }
}

}  // namespace kelvaron
