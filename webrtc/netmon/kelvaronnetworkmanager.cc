/*
 * Restores per-network settings into tables keyed by guid when the manager is built, and maintains
 * the live networks that lookups and listeners depend on. Values are tested for their JSON type
 * before conversion, so a malformed one is skipped or read as zero or an empty name. Adding or
 * removing a live network updates networks_ and network_map_, then rebuilds the copies other
 * threads read, and only then signals. The lists are used without a lock, which ties these calls
 * to the owner thread.
 */
#include "webrtc/netmon/kelvaronnetworkmanager.h"

#include <algorithm>
#include <utility>

#include "base/timeutils.h"
#include "net/starlink/starlinkstats.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/networkpriority.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

constexpr char kPrioritySettings[] = "priority_settings";
constexpr char kNetworkDirectionalSettings[] = "network_directional_settings";
constexpr char kCachedNetworks[] = "cached_networks";
constexpr char kRateLimit[] = "rate_limit";
constexpr char kOverlimitRateLimit[] = "overlimit_rate_limit";
constexpr char kConnectionSettings[] = "connection_settings";
// A member of the connection_settings document; the other keys here name whole documents.
constexpr char kEnableAutomaticPriority[] = "enable_automatic_priority";
constexpr char kCachedDynamicNetworkData[] = "cached_dynamic_network_data";

// Strings, negatives and other unusable values become 0, which as a rate means no limit: -5 gives
// 0 and 1500.7 gives 1500.
uint64_t ReadUnsigned(const Json::Value& value) {
  if (value.isUInt64()) return value.asUInt64();
  if (value.isInt64() && value.asInt64() >= 0) return static_cast<uint64_t>(value.asInt64());
  if (value.isDouble() && value.asDouble() >= 0) return static_cast<uint64_t>(value.asDouble());
  return 0;
}

// asInt raises an error on a string or an integer too large for int, so those read as 0.
int ReadInt(const Json::Value& value) { return value.isConvertibleTo(Json::intValue) ? value.asInt() : 0; }

}  // namespace

KelvaronNetworkManager::KelvaronNetworkManager(NetworkMonitorPlatform platform) : platform_(std::move(platform)) {
  // Has to come before LoadSettings, which calls through this pointer without a null test.
  if (!platform_.records) platform_.records = &NetworkRecordStore::Null();
  LoadSettings();
}

KelvaronNetworkManager::~KelvaronNetworkManager() {
  // The poller's thread may post its notices here until it is stopped.
  starlink_stats_.reset();
  // StopUpdating is the owner's job; a listener left running would post to a
  // manager that is gone, so make sure of it here too.
  if (platform_.notifier && notifier_registered_) platform_.notifier->Cancel();
  // Queued messages name this manager as their handler. They are dropped after the poller and
  // listener are stopped, so that notices posted meanwhile go too.
  if (owner_thread_) owner_thread_->Clear(this);
  if (pause_thread_) pause_thread_->Clear(this);
}

void KelvaronNetworkManager::LoadSettings() {
  const Json::Value priorities = ReadChannelSettings(kPrioritySettings);
  if (priorities.isObject()) {
    for (const std::string& guid : priorities.getMemberNames()) priorities_[guid] = ReadInt(priorities[guid]);
  }

  const Json::Value modes = ReadChannelSettings(kNetworkDirectionalSettings);
  if (modes.isObject()) {
    for (const std::string& guid : modes.getMemberNames()) {
      const Json::Value& entry = modes[guid];
      // An entry lacking either direction is dropped whole, so that network stays at ON/ON.
      if (!entry.isObject() || !entry.isMember("up") || !entry.isMember("down")) continue;
      directional_modes_[guid] = {DirectionalModeFromName(entry["up"].isString() ? entry["up"].asString() : ""),
                                  DirectionalModeFromName(entry["down"].isString() ? entry["down"].asString() : "")};
    }
  }

  const Json::Value cached = ReadChannelSettings(kCachedNetworks);
  if (cached.isObject()) {
    cached_networks_ = cached;
    std::vector<std::pair<std::string, int>> types;
    for (const std::string& member : cached.getMemberNames()) {
      const Json::Value& entry = cached[member];
      if (!entry.isObject() || !entry["guid"].isString()) continue;
      const int type = AdapterTypeFromName(entry["type"].isString() ? entry["type"].asString() : "");
      // This table is consulted before the live networks, so a cached type wins over a live
      // network's own.
      type_overrides_[entry["guid"].asString()] = type;
      types.emplace_back(entry["guid"].asString(), type);
    }
    if (!types.empty()) platform_.records->UpdateTypesFor(types);
  }

  const Json::Value rates = ReadChannelSettings(kRateLimit);
  if (rates.isObject()) {
    for (const std::string& guid : rates.getMemberNames()) {
      const Json::Value& entry = rates[guid];
      // A plain number limits both directions. In the object form, {"downloadBps": 8000000} alone
      // sets down to 8000000 and leaves up at 0, unlimited.
      if (entry.isObject()) {
        rate_limits_[guid].down = ReadUnsigned(entry["downloadBps"]);
        rate_limits_[guid].up = ReadUnsigned(entry["uploadBps"]);
      } else {
        rate_limits_[guid].down = rate_limits_[guid].up = ReadUnsigned(entry);
      }
    }
  }
  const Json::Value overlimit = ReadChannelSettings(kOverlimitRateLimit);
  if (overlimit.isObject()) {
    for (const std::string& guid : overlimit.getMemberNames()) {
      // Adds to the entry made above, or creates one whose down and up stay 0, so an over-limit
      // rate alone imposes no ordinary limit.
      rate_limits_[guid].overlimit = ReadUnsigned(overlimit[guid]);
    }
  }

  const Json::Value connection = ReadChannelSettings(kConnectionSettings);
  automatic_priority_ = connection.isObject() && connection[kEnableAutomaticPriority].isBool() &&
                        connection[kEnableAutomaticPriority].asBool();

  cached_dynamic_data_ = ReadChannelSettings(kCachedDynamicNetworkData);
  // A check time later than now was taken before the computer restarted:
  // treat that network as never checked.
  if (cached_dynamic_data_.isObject() && cached_dynamic_data_["networks"].isObject()) {
    const int64_t now = NowMonotonicMillis();
    Json::Value& networks = cached_dynamic_data_["networks"];
    for (const std::string& key : networks.getMemberNames()) {
      Json::Value& entry = networks[key];
      // With now at 60000, a stored 9000000 becomes 0; kept, it would make the age negative.
      if (entry.isObject() && entry["lastCheck"].isNumeric() && entry["lastCheck"].asDouble() > now) {
        entry["lastCheck"] = 0;
      }
    }
  }
}

void KelvaronNetworkManager::GetNetworks(NetworkList* networks) const {
  networks->clear();
  networks->insert(networks->end(), networks_.begin(), networks_.end());
  networks->insert(networks->end(), share_networks_.begin(), share_networks_.end());
}

void KelvaronNetworkManager::AddNetwork(std::shared_ptr<KelvaronNetwork> network) {
  auto same = [&](const auto& n) { return n->guid() == network->guid(); };
  auto it = std::find_if(networks_.begin(), networks_.end(), same);
  if (network->id() == 0) network->set_id(next_network_id_++);
  network_map_[network->key()] = network;
  if (it != networks_.end()) {
    *it = std::move(network);
  } else {
    networks_.push_back(std::move(network));
  }
  // The copies come first, so a listener that asks for details or request networks from its slot
  // gets the new state.
  RefreshRequestNetworks();
  SignalNetworksChanged();
}

void KelvaronNetworkManager::RemoveLiveNetwork(const std::string& guid) {
  const auto removed =
      std::remove_if(networks_.begin(), networks_.end(), [&](const auto& n) { return n->guid() == guid; });
  if (removed == networks_.end()) return;
  networks_.erase(removed, networks_.end());
  // The map is keyed by network key, not guid, so it is walked whole: one guid may own several
  // entries, such as IPv4 and IPv6.
  for (auto it = network_map_.begin(); it != network_map_.end();) {
    it = it->second->guid() == guid ? network_map_.erase(it) : std::next(it);
  }
  RefreshRequestNetworks();
  SignalNetworksChanged();
}

// Shared networks are not searched. If an adapter has two live networks, the first in the list is
// returned.
std::shared_ptr<KelvaronNetwork> KelvaronNetworkManager::FindNetwork(const std::string& guid) const {
  auto it = std::find_if(networks_.begin(), networks_.end(), [&](const auto& n) { return n->guid() == guid; });
  return it == networks_.end() ? nullptr : *it;
}

void KelvaronNetworkManager::IgnoreNetwork(const std::string& guid) { SignalNetworkIgnored(guid); }

bool KelvaronNetworkManager::IsStarlinkNetwork(const std::string& guid) const {
  std::string isp = GetIsp(guid);
  // tolower is undefined for negative char values, so bytes are taken as unsigned. An empty name
  // never matches.
  std::transform(isp.begin(), isp.end(), isp.begin(), [](unsigned char c) { return std::tolower(c); });
  return isp.find("starlink") != std::string::npos;
}

}  // namespace kelvaron
