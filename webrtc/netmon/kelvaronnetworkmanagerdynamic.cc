// Dynamic network data: the public addresses each network's traffic leaves
// from and what the service knows of them (provider, connection type,
// country), kept in one settings document and asked for again when old.

#include <algorithm>

#include "base/timeutils.h"
#include "rtc/logging.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

// Joins two tables of one JSON document: "networks" maps a key from DynamicDataKey to the public
// addresses seen there, and "publicIps" maps each address to its description. The getters go from
// guid to key to address to record. Both update methods call AddPublicIp for the addresses of one
// report and then FinishDynamicUpdate once, which compares old and new lists and must close the
// round. checkForDynamicNetworkData decides when to ask again and raises SignalDynamicDataDue.
constexpr char kCachedDynamicNetworkData[] = "cached_dynamic_network_data";

// Numbers and booleans give their text; null, arrays and objects give an empty string, so callers
// can pass a member without checking its kind.
std::string Text(const Json::Value& value) {
  return value.isConvertibleTo(Json::stringValue) && !value.isNull() ? value.asString() : std::string();
}

bool Holds(const Json::Value& list, const Json::Value& item) {
  if (!list.isArray()) return false;
  for (const Json::Value& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

}  // namespace

// The key follows the place rather than just the adapter: a Wi-Fi adapter that moves to another
// access point gets another entry, and returning finds the earlier one. Without a bssid or
// cellular name the guid and best address are joined, so a new local address also means a new
// entry.
std::string KelvaronNetworkManager::DynamicDataKey(const KelvaronNetwork& network) const {
  const int type = static_cast<int>(network.type());
  if (type == kAdapterTypeWifi && !network.bssid().empty()) return network.bssid();
  if (type == kAdapterTypeCellular && !network.cellular_name().empty()) return network.cellular_name();
  if (type == kAdapterTypeNetworkShareClient || type == kAdapterTypeNetworkShareHost) return network.guid();
  return network.guid() + network.GetBestIP().ToString();
}

Json::Value KelvaronNetworkManager::GetDynamicNetworkData(const std::string& guid) const {
  const KelvaronNetwork* found = nullptr;
  for (const NetworkList* list : {&networks_, &share_networks_}) {
    for (const auto& network : *list) {
      // The first match is kept, so a network in networks_ wins over a shared one with the same
      // guid.
      if (!found && network->guid() == guid) found = network.get();
    }
  }
  if (!found || !cached_dynamic_data_.isObject()) return Json::Value();
  const Json::Value& entry = cached_dynamic_data_["networks"][DynamicDataKey(*found)];
  if (!entry.isObject()) return Json::Value();
  const Json::Value& records = cached_dynamic_data_["publicIps"];
  // Addresses are tried in list order and the first with a record wins; one not yet described is
  // passed over. Only if none has a record does the entry's own "sharedNetwork" object serve.
  if (entry["publicIp"].isArray()) {
    for (const Json::Value& address : entry["publicIp"]) {
      const Json::Value& record = records.isObject() ? records[Text(address)] : Json::Value::nullSingleton();
      if (!record.isObject()) continue;
      Json::Value data = record;
      if (!data.isMember("publicIp")) data["publicIp"] = address;
      return data;
    }
  }
  if (entry["sharedNetwork"].isObject()) return entry["sharedNetwork"];
  return Json::Value();
}

// For this and the three getters below, an empty string means that nothing is known.
std::string KelvaronNetworkManager::GetPublicIp(const std::string& guid) const {
  return Text(GetDynamicNetworkData(guid)["publicIp"]);
}
std::string KelvaronNetworkManager::GetIsp(const std::string& guid) const {
  const Json::Value data = GetDynamicNetworkData(guid);
  return data.isObject() ? Text(data["isp"]) : std::string();
}
std::string KelvaronNetworkManager::GetDynamicType(const std::string& guid) const {
  const Json::Value data = GetDynamicNetworkData(guid);
  return data.isObject() ? Text(data["type"]) : std::string();
}
std::string KelvaronNetworkManager::GetCountryCode(const std::string& guid) const {
  const Json::Value data = GetDynamicNetworkData(guid);
  return data.isObject() ? Text(data["countryCode"]) : std::string();
}

void KelvaronNetworkManager::PersistDynamicData() {
  // The callback replaces the stored document as a whole with this copy; it does not merge.
  const Json::Value document = cached_dynamic_data_;
  WriteChannelSettings(kCachedDynamicNetworkData, [&document](Json::Value& value) { value = document; });
}

void KelvaronNetworkManager::checkForDynamicNetworkData() {
  const int64_t now = NowMonotonicMillis();
  bool due = false;
  for (const auto& network : networks_) {
    const int type = static_cast<int>(network->type());
    if (network->ignored() || type == kAdapterTypeNetworkShareClient || type == kAdapterTypeNetworkShareHost) {
      continue;
    }
    if (GetNetworkPriority(network->guid(), true) == NEVER) continue;
    // Looked up before the entry is touched, since it selects the age limit: described networks
    // use the known limit, the others the unknown one.
    const bool known = GetDynamicNetworkData(network->guid()).isObject();
    if (!cached_dynamic_data_.isObject()) cached_dynamic_data_ = Json::Value(Json::objectValue);
    Json::Value& entry = cached_dynamic_data_["networks"][DynamicDataKey(*network)];
    const Json::Value& last_value = entry.isObject() ? entry["lastCheck"] : Json::Value::nullSingleton();
    // A count above 2147483647 ms, about 24.8 days, does not fit intValue, hence the separate
    // isInt64 test. A missing or unusable time counts as 0.
    const int64_t last = last_value.isConvertibleTo(Json::intValue) || last_value.isInt64() ? last_value.asInt64() : 0;
    if (now - last > (known ? kKnownDynamicDataMaxAgeMs : kUnknownDynamicDataMaxAgeMs)) {
      // The time of asking is stored, not that of an answer, so a request without a reply is not
      // repeated on the next check. One signal then serves all networks that are due.
      entry["lastCheck"] = Json::Int64(now);
      due = true;
    }
  }
  if (!due) return;
  RTC_LOG(LS_INFO) << "checking networks for dynamic network data";
  PersistDynamicData();
  SignalDynamicDataDue();
}

void KelvaronNetworkManager::AddPublicIp(const std::string& key, const std::string& address) {
  Json::Value& entry = cached_dynamic_data_["networks"][key];
  // The "oldPublicIp" member marks an entry already touched in this round. The first address moves
  // the previous list there and starts an empty one; later addresses join it. With [A] stored and
  // B, then C reported, the entry ends with old [A] and new [B, C].
  if (!entry.isMember("oldPublicIp")) {
    entry["oldPublicIp"] = entry["publicIp"].isArray() ? entry["publicIp"] : Json::Value(Json::arrayValue);
    entry["publicIp"] = Json::Value(Json::arrayValue);
  }
  if (!entry["publicIp"].isArray()) entry["publicIp"] = Json::Value(Json::arrayValue);
  if (!Holds(entry["publicIp"], Json::Value(address))) entry["publicIp"].append(address);
}

void KelvaronNetworkManager::FinishDynamicUpdate(bool changed) {
  Json::Value& networks = cached_dynamic_data_["networks"];
  const Json::Value& records = cached_dynamic_data_["publicIps"];
  for (const std::string& key : networks.getMemberNames()) {
    Json::Value& entry = networks[key];
    // Entries without the marker had no address in this round and keep their list.
    if (!entry.isObject() || !entry.isMember("oldPublicIp")) continue;
    const Json::Value& old = entry["oldPublicIp"];
    const Json::Value& fresh = entry["publicIp"];
    bool same = false;
    // One shared address is enough to count as unchanged: old [A, B] and new [B, C] are the same,
    // old [A] and new [C] are not. An empty old list never matches, so a first address counts as a
    // change.
    for (const Json::Value& address : old) same = same || Holds(fresh, address);
    if (!same) {
      changed = true;
      bool known = false;
      for (const Json::Value& address : fresh) known = known || (records.isObject() && records[Text(address)].isObject());
      // An address the service has not described yet: ask at once.
      if (!known) entry.removeMember("lastCheck");
    }
    // Ends the round for this entry; if the marker stayed, the next round would add to this list
    // instead of starting a new one.
    entry.removeMember("oldPublicIp");
  }
  if (changed && automatic_priority_) {
    RTC_LOG(LS_INFO) << "changed dynamic types";
    pending_dynamic_priority_ = true;
    PersistDynamicData();
  }
}

void KelvaronNetworkManager::UpdateDynamicNetworkData(const Json::Value& result) {
  if (!result.isObject()) return;
  if (!cached_dynamic_data_.isObject()) cached_dynamic_data_ = Json::Value(Json::objectValue);
  bool changed = false;
  for (const std::string& local : result.getMemberNames()) {
    const Json::Value& value = result[local];
    if (!value.isObject()) continue;
    const std::string public_ip = Text(value["publicIp"]);
    // A partial answer leaves the record alone, but its address is still added to the network's
    // list below.
    if (value.isMember("type") && value.isMember("isp") && value.isMember("countryCode")) {
      Json::Value& record = cached_dynamic_data_["publicIps"][public_ip];
      // An identical description must not set changed, or each repeated answer would request a new
      // priority run.
      const bool same = record.isObject() && record["type"] == value["type"] && record["isp"] == value["isp"] &&
                        record["countryCode"] == value["countryCode"];
      if (!same) {
        if (!record.isObject()) record = Json::Value(Json::objectValue);
        record["type"] = value["type"];
        record["isp"] = value["isp"];
        record["countryCode"] = value["countryCode"];
        record["publicIp"] = public_ip;
        changed = true;
      }
    }
    rtc::IPAddress address;
    rtc::IPFromString(local, &address);
    // Results are named by local address, so the network is found by its best address. If none has
    // it, the address text itself is the key.
    std::string key = address.ToString();
    for (const auto& network : networks_) {
      if (network->GetBestIP() == address) {
        key = DynamicDataKey(*network);
        break;
      }
    }
    AddPublicIp(key, public_ip);
  }
  FinishDynamicUpdate(changed);
}

void KelvaronNetworkManager::UpdatePublicIpsFromServer(const Json::Value& connection_stats) {
  if (!connection_stats.isArray()) return;
  if (!cached_dynamic_data_.isObject()) cached_dynamic_data_ = Json::Value(Json::objectValue);
  for (const Json::Value& connection : connection_stats) {
    if (!connection.isObject()) continue;
    if (Text(connection["protocol"]) == "https") continue;
    const std::string local = Text(connection["localIp"]);
    // Only connections where the server saw an address other than the private one, and not itself
    // private, tell where traffic leaves.
    if (local == Text(connection["privateIp"])) continue;
    rtc::IPAddress address;
    if (!rtc::IPFromString(local, &address) || rtc::IPIsPrivate(address)) continue;
    const std::string guid = Text(connection["guid"]);
    std::string key = guid;
    if (std::shared_ptr<KelvaronNetwork> network = FindNetwork(guid)) key = DynamicDataKey(*network);
    AddPublicIp(key, address.ToSensitiveString());
  }
  // No descriptions were altered here, so only the address comparison can report a change.
  FinishDynamicUpdate(false);
}

}  // namespace kelvaron
