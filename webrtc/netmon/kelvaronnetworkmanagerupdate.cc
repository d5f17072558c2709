// Following the adapters: change notifications, the debounced scan, the
// merge into the network map, network events and the change signals.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/jsoneventlogger.h"
#include "base/statskeynames.h"
#include "base/timeutils.h"
#include "route/routemanager.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

namespace {

// Wraps around after about 49.7 days. Times taken from it may be subtracted as unsigned values but
// not compared directly.
uint32_t Now32() { return static_cast<uint32_t>(NowMonotonicMillis()); }

}  // namespace

// The calling thread becomes the owner: scans, polls and signals are posted to it from here on. A
// second call while running starts nothing anew.
void KelvaronNetworkManager::StartUpdating() {
  // Without an adapter source the networks are the ones given to us.
  if (!platform_.adapters) return;
  owner_thread_ = rtc::Thread::Current();
  if (!owner_thread_) {
    RTC_LOG(LS_ERROR) << "The network monitor needs a message-loop thread to run on";
    return;
  }
  // Sets the routes before the first scan has reported; later HandleNetworksChanged does it on
  // each change.
  if (!first_update_sent_) UpdateDefaultRoutes();
  if (started_) {
    // Lets a caller that joins late hear about the networks already found. Before the first update
    // this is not needed, as the pending scan will signal anyway.
    if (first_update_sent_) owner_thread_->Post(RTC_FROM_HERE, this, MSG_SIGNAL_NETWORKS_CHANGED);
    return;
  }
  // StopUpdating leaves this flag set, so a restart does not connect the slot a second time.
  if (!handle_connected_) {
    // First slot, so that every listener sees the routes and names it sets.
    SignalNetworksChanged.connect(this, &KelvaronNetworkManager::HandleNetworksChanged);
    handle_connected_ = true;
  }
  // Gives two scans in all: the one posted here and one repeat after kRepeatScanDelayMs, when the
  // count has dropped to 0.
  repeat_scans_ = 1;
  owner_thread_->Post(RTC_FROM_HERE, this, MSG_UPDATE_NETWORKS);
  owner_thread_->PostDelayed(RTC_FROM_HERE, kFirstIspStatsPollMs, this, MSG_ISP_STATS_POLL);
  owner_thread_->PostDelayed(RTC_FROM_HERE, kFirstObstructionMapPollMs, this, MSG_OBSTRUCTION_MAP_POLL);
  if (!notifier_registered_ && platform_.notifier) {
    rtc::Thread* owner = owner_thread_;
    // Runs on the listener's thread: only re-arm the scan on ours. Cancel
    // joins that thread, so this never runs after StopUpdating.
    notifier_registered_ = platform_.notifier->Start([this, owner] {
      // Each notification replaces the pending scan, so a burst of them leads to one scan,
      // kUpdateDebounceMs after the last.
      owner->Clear(this, MSG_UPDATE_NETWORKS);
      owner->PostDelayed(RTC_FROM_HERE, kUpdateDebounceMs, this, MSG_UPDATE_NETWORKS);
    });
  }
  started_ = true;
}

void KelvaronNetworkManager::StopUpdating() {
  if (!started_) return;
  // Must come before the queue is cleared, or a late notification could post a scan behind the
  // Clear.
  if (notifier_registered_ && platform_.notifier) platform_.notifier->Cancel();
  notifier_registered_ = false;
  started_ = false;
  // Drops all messages of this object, including the two polls, which StartUpdating posts again.
  if (owner_thread_) owner_thread_->Clear(this);
  update_queued_ = false;
  // Makes the first successful scan after a restart signal even if the networks are the same as
  // before the stop.
  first_update_sent_ = false;
}

// Asks for a scan at once, followed by the given number of repeats, or by endless repeats for -1.
// The new count applies even if a scan is already queued.
void KelvaronNetworkManager::CheckForNetworkChanges(int repeat) {
  repeat_scans_ = repeat;
  if (update_queued_ || !owner_thread_) return;
  // Removes a repeat or debounced scan still waiting, since the one posted next takes its place.
  owner_thread_->Clear(this, MSG_UPDATE_NETWORKS);
  owner_thread_->Post(RTC_FROM_HERE, this, MSG_UPDATE_NETWORKS);
  update_queued_ = true;
}

// The snapshot for other threads is renewed right away, while the signal waits until calls have
// stopped for kUpdateDebounceMs. Without an owner thread the signal runs inside this call.
void KelvaronNetworkManager::scheduleNetworkChangeSignal() {
  RefreshRequestNetworks();
  if (!owner_thread_) {
    SignalNetworksChanged();
    return;
  }
  owner_thread_->Clear(this, MSG_SIGNAL_NETWORKS_CHANGED);
  owner_thread_->PostDelayed(RTC_FROM_HERE, kUpdateDebounceMs, this, MSG_SIGNAL_NETWORKS_CHANGED);
}

void KelvaronNetworkManager::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_UPDATE_NETWORKS:
      // Cleared ahead of the scan, so that a CheckForNetworkChanges made during it can queue
      // another one.
      update_queued_ = false;
      DoUpdateNetworks();
      break;
    case MSG_SIGNAL_NETWORKS_CHANGED:
      // Repeated here because priorities or networks may have changed during the debounce delay.
      RefreshRequestNetworks();
      SignalNetworksChanged();
      break;
    case MSG_NETWORK_PAUSE_EXPIRED: {
      auto* data = static_cast<PauseData*>(msg->pdata);
      if (data) OnNetworkPauseExpired(data->guid, data->generation);
      break;
    }
    case MSG_ISP_STATS_POLL:
      OnIspStatsPoll();
      break;
    case MSG_OBSTRUCTION_MAP_POLL:
      OnObstructionMapPoll();
      break;
    case MSG_ISP_STATS_ARRIVED:
      CheckIspAlerts();
      break;
    case MSG_OBSTRUCTION_MAP_ARRIVED:
      // A new map is ready for the next networks report.
      SignalNetworksUpdated();
      break;
    default:
      break;
  }
}

// Puts a poll back in the queue for its next round. Does nothing before an owner thread is known.
void KelvaronNetworkManager::RearmPoll(uint32_t id, int delay_ms) {
  if (owner_thread_) owner_thread_->PostDelayed(RTC_FROM_HERE, delay_ms, this, id);
}

void KelvaronNetworkManager::DoUpdateNetworks() {
  if (!started_) return;
  NetworkList scanned;
  // A failed scan leaves the known networks as they are, and the repeat further down is still
  // scheduled.
  if (!CreateNetworks(true, &scanned)) {
    SignalError();
  } else {
    std::set<std::string> dual_stack;
    // Comes before the merge, so that the dual-stack flags and the removal of extra IPv6 networks
    // are already in what gets merged.
    MarkDualStackNetworks(&scanned, &dual_stack);
    bool changed = MergeNetworkList(scanned);
    if (pending_dynamic_priority_) {
      RTC_LOG(LS_INFO) << "Triggering change from pending dynamic priority update";
      pending_dynamic_priority_ = false;
      changed = true;
    }
    // The first successful scan signals even if it found nothing, so listeners learn that the list
    // is complete.
    if (changed || !first_update_sent_ || preferred_changed_) {
      // These two precede the scheduling because that call takes the snapshot for other threads at
      // once.
      UpdateKnownAddresses();
      UpdateSleepingNetworks();
      scheduleNetworkChangeSignal();
      first_update_sent_ = true;
      preferred_changed_ = false;
    }
  }
  // With 2 there are two more scans and then none; -1 is not counted down and goes on until
  // CheckForNetworkChanges sets another value.
  if (repeat_scans_ == -1 || repeat_scans_ > 0) {
    if (repeat_scans_ > 0) --repeat_scans_;
    owner_thread_->PostDelayed(RTC_FROM_HERE, kRepeatScanDelayMs, this, MSG_UPDATE_NETWORKS);
  }
}

// Folds a scan into the known networks and tells whether anything changed. A network whose key is
// known keeps its object and id and has the new values copied into it, so pointers held elsewhere
// stay current.
bool KelvaronNetworkManager::MergeNetworkList(const NetworkList& scanned) {
  bool changed = false;
  NetworkList sorted = scanned;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a->name() != b->name()) return a->name() < b->name();
    return a->prefix_length() == b->prefix_length() && a->prefix() < b->prefix();
  });

  // Gathers the scanned networks that share a key, with the addresses of all of them and one
  // network to speak for the group.
  struct Consolidated {
    std::shared_ptr<KelvaronNetwork> representative;
    std::vector<rtc::InterfaceAddress> addresses;
  };
  std::map<std::string, Consolidated> by_key;
  for (const auto& network : sorted) {
    Consolidated& entry = by_key[network->key()];
    // The first network speaks for the group unless it is ignored and a later one is not. One
    // usable member thus makes the whole group usable.
    if (!entry.representative || (entry.representative->ignored() && !network->ignored())) {
      entry.representative = network;
    }
    for (const rtc::InterfaceAddress& ip : network->GetIPs()) entry.addresses.push_back(ip);
  }

  NetworkList merged;
  NetworkList fresh;
  for (auto& [key, entry] : by_key) {
    const std::shared_ptr<KelvaronNetwork>& r = entry.representative;
    auto existing = network_map_.find(key);
    if (existing == network_map_.end()) {
      r->set_id(next_network_id_++);
      r->SetIPs(entry.addresses);
      merged.push_back(r);
      network_map_[key] = r;
      changed = true;
      RTC_LOG(LS_INFO) << "New network " << r->ToString();
      ResetDishFailures(r->guid());
      // Logged further down, once networks_ and the map hold the new network.
      fresh.push_back(r);
      continue;
    }
    const std::shared_ptr<KelvaronNetwork>& e = existing->second;
    merged.push_back(e);
    const std::vector<rtc::InterfaceAddress>& before = e->GetIPs();
    // Compares without regard to order: {a, b} and {b, a} are the same, while {a, b} and {a, c}
    // differ although the sizes match.
    const bool addresses_changed =
        before.size() != entry.addresses.size() ||
        std::any_of(entry.addresses.begin(), entry.addresses.end(),
                    [&before](const auto& ip) { return std::find(before.begin(), before.end(), ip) == before.end(); });
    // The comparison has to be finished by now, since the old list it reads may be the very one
    // replaced here.
    e->SetIPs(entry.addresses);
    // A scan that cannot tell the type does not overwrite one that is already known.
    if (r->type() != rtc::ADAPTER_TYPE_UNKNOWN && r->type() != e->type()) {
      e->set_type(r->type());
      changed = true;
    }
    if (r->ignored() != e->ignored()) {
      e->set_ignored(r->ignored());
      changed = true;
    }
    // An adapter deleted and made again under the same name (a phone's
    // tether, a modem re-enumerating) comes back with a new index and maybe
    // new gateways and MTU: sockets bound by the old index would go nowhere.
    if (r->interface_index() != e->interface_index() || r->gateways() != e->gateways() || r->mtu() != e->mtu()) {
      RTC_LOG(LS_INFO) << "Network " << e->ToString() << " now has index " << r->interface_index() << ", MTU "
                       << r->mtu();
      e->set_interface_index(r->interface_index());
      e->set_gateways(r->gateways());
      e->set_mtu(r->mtu());
      changed = true;
    }
    if (r->priority_hint() != e->priority_hint()) {
      e->set_priority_hint(r->priority_hint());
      changed = true;
    }
    if (r->type() == rtc::ADAPTER_TYPE_WIFI && (r->ssid() != e->ssid() || r->bssid() != e->bssid())) {
      e->set_wifi_ids(r->ssid(), r->bssid());
      changed = true;
    }
    if (addresses_changed) {
      changed = true;
      RTC_LOG(LS_INFO) << "IPs for network changed " << e->ToString();
      ResetDishFailures(e->guid());
      // Reported as a connect event without the new flag, so no transition is looked up.
      LogNetworkEvent(*e, false, false, false);
    }
  }
  // Catches networks that went away while nothing else changed. If one goes and another comes the
  // sizes match, but then the new one has already set the flag.
  if (merged.size() != networks_.size()) changed = true;

  if (changed) {
    networks_ = merged;
    // The map still holds the networks of the previous scan here, so those missing from networks_
    // are the ones that are gone.
    for (const auto& [key, network] : network_map_) {
      if (std::find(networks_.begin(), networks_.end(), network) != networks_.end()) continue;
      RTC_LOG(LS_INFO) << "Network " << network->ToString() << " not found in network map, removed";
      ResetDishFailures(network->guid());
      // One record per guid with a place for each family, so an adapter that loses its IPv4 and
      // its IPv6 network together keeps both addresses.
      RemovedNetwork& removed = removed_networks_[network->guid()];
      const rtc::IPAddress best = network->GetBestIP();
      (best.family() == AF_INET6 ? removed.last_ipv6 : removed.last_ipv4) = best;
      removed.removed_at = Now32();
      LogNetworkEvent(*network, true, false, false);
    }
    network_map_.clear();
    for (const auto& network : networks_) network_map_[network->key()] = network;
  }

  // Two loops on purpose: two fresh networks can share a guid, and each needs the removal record
  // to report its transition before the record is erased.
  for (const auto& network : fresh) LogNetworkEvent(*network, false, true, false);
  for (const auto& network : fresh) removed_networks_.erase(network->guid());
  if (changed) ForgetGoneNetworks();
  return changed;
}

// Writes the event if there is a logger. For a new, usable network with a removal record it then
// reports the transition, which is signalled with or without a logger.
void KelvaronNetworkManager::LogNetworkEvent(const KelvaronNetwork& network, bool removed, bool is_new,
                                             bool settings) {
  const std::string& guid = network.guid();
  const rtc::IPAddress best = network.GetBestIP();
  if (event_logger_) {
    const int type = GetNetworkType(guid);
    Json::Value event(Json::objectValue);
    event[kStatsKeys.type] = kStatsKeys.network;
    event[kStatsKeys.ifname] = type == rtc::ADAPTER_TYPE_CELLULAR ? network.name() : guid;
    if (type == rtc::ADAPTER_TYPE_CELLULAR) event[kStatsKeys.cellnet] = network.cellular_name();
    event[kStatsKeys.net_type] = AdapterTypeName(type);
    event[kStatsKeys.priority] = NetworkPriorityName(GetNetworkPriority(guid, false));
    event[kStatsKeys.workingPriority] = NetworkPriorityName(GetNetworkPriority(guid, true));
    // The settings flag wins over the removed flag; with neither set the event is a connect.
    event[kStatsKeys.event] = settings ? kStatsKeys.settings : removed ? kStatsKeys.disconnect : kStatsKeys.connect;
    // A rate of 0 means no limit and is left out. The division drops the remainder, so 1500999
    // bit/s is logged as 1500.
    if (const uint64_t down = GetNetworkRateLimitDown(guid)) {
      event[kStatsKeys.ratelimit_down_kbps] = Json::UInt64(down / 1000);
    }
    if (const uint64_t up = GetNetworkRateLimitUp(guid)) event[kStatsKeys.ratelimit_up_kbps] = Json::UInt64(up / 1000);
    event[kStatsKeys.ip] = best.ToString();
    event_logger_->LogEvent(event);
  }
  if (!is_new || network.ignored()) return;
  auto it = removed_networks_.find(guid);
  if (it == removed_networks_.end()) return;
  const RemovedNetwork& record = it->second;
  // The unsigned subtraction holds across a wrap: removed at 0xFFFFFF00 and back at 0x00000100
  // gives 512 ms.
  const int duration = static_cast<int>(Now32() - record.removed_at);
  const rtc::IPAddress& same_family = best.family() == AF_INET6 ? record.last_ipv6 : record.last_ipv4;
  const rtc::IPAddress& other_family = best.family() == AF_INET6 ? record.last_ipv4 : record.last_ipv6;
  // Prefers the old address of the same family, so that like is compared with like, and falls back
  // to the other family if there was none.
  const rtc::IPAddress original = same_family.IsNil() ? other_family : same_family;
  if (event_logger_) {
    Json::Value event(Json::objectValue);
    event[kStatsKeys.type] = kStatsKeys.network_transition;
    event[kStatsKeys.duration] = duration;
    event[kStatsKeys.original_ip] = original.ToString();
    event[kStatsKeys.new_ip] = best.ToString();
    event_logger_->LogEvent(event);
  }
  SignalNetworkTransition(original, best, duration);
}

void KelvaronNetworkManager::LogNetworkUpdate(const std::shared_ptr<KelvaronNetwork>& network) {
  if (network) LogNetworkEvent(*network, false, false, true);
}

// Builds the table anew from the current networks, so addresses of networks that are gone drop out
// with the old one.
void KelvaronNetworkManager::UpdateKnownAddresses() {
  std::map<std::string, std::set<rtc::IPAddress>> old;
  old.swap(known_addresses_);
  for (const auto& network : networks_) {
    const rtc::IPAddress best = network->GetBestIP();
    known_addresses_[network->guid()].insert(best);
    // A guid that was not known before gets an empty set, so a new network takes the path of a
    // changed address too.
    const std::set<rtc::IPAddress>& before = old[network->guid()];
    if (before.count(best)) continue;
    RTC_LOG(LS_INFO) << "New IP " << best.ToSensitiveString() << " not found in " << before.size()
                     << " IPs, network " << network->guid() << " changed";
    OnNetworkAttemptSuccess(network->guid(), false);
  }
}

void KelvaronNetworkManager::HandleNetworksChanged() {
  for (const auto& network : networks_) {
    // Does not replace a name already there, so the first name seen for a guid remains.
    display_names_.emplace(network->guid(), network->name());
    // Likewise records the first type seen. A later change of type does not alter the entry.
    if (!type_overrides_.count(network->guid())) type_overrides_[network->guid()] = network->type();
    // Loaded now, so that the working priority knows the network's limits
    // before any traffic needs the record.
    if (!network->ignored()) usage_cache_.GetUsage(network->guid());
  }
  CheckDailyUpdate();
  UpdateDefaultRoutes();
  LogNetworkSummary();
  SignalNetworksUpdated();
  checkForDynamicNetworkData();
}

// Adapters also go for good: a container's bridge, each phone tethered
// once. What the working tables keep of gone networks is bounded: the most
// recent removals (so a network that comes back is a transition), and what
// the networks view still lists. The user's own settings for a network
// (priority, limits, modes) are not touched.
void KelvaronNetworkManager::ForgetGoneNetworks() {
  // Share networks count as live too, although scans do not list them.
  std::set<std::string> live;
  for (const auto& network : networks_) live.insert(network->guid());
  for (const auto& network : share_networks_) live.insert(network->guid());

  // Trimmed first, because the rule below keeps whatever still has a removal record.
  if (removed_networks_.size() > kMaxRemovedNetworks) {
    std::vector<std::pair<uint32_t, std::string>> by_age;
    const uint32_t now = Now32();
    // Sorts by age instead of by time, which keeps the order right when the 32-bit clock has
    // wrapped. The youngest kMaxRemovedNetworks entries stay.
    for (const auto& [guid, removed] : removed_networks_) by_age.emplace_back(now - removed.removed_at, guid);
    std::sort(by_age.begin(), by_age.end());
    for (size_t i = kMaxRemovedNetworks; i < by_age.size(); ++i) removed_networks_.erase(by_age[i].second);
  }
  auto forget = [&](auto* table, bool keep_listed) {
    for (auto it = table->begin(); it != table->end();) {
      const std::string& guid = it->first;
      // The guid refers to the key inside the entry, so the decision is made before the entry can
      // be erased. The view is consulted just for tables that ask for it, and only if it is an
      // object.
      const bool keep = live.count(guid) || removed_networks_.count(guid) ||
                        (keep_listed && cached_networks_.isObject() && cached_networks_.isMember(guid));
      it = keep ? std::next(it) : table->erase(it);
    }
  };
  forget(&failures_, false);
  forget(&wifi_addresses_, false);
  forget(&wifi_details_, false);
  forget(&display_names_, true);
  forget(&type_overrides_, true);
}

// Counts guids and not entries: a network found in several tables counts once.
size_t KelvaronNetworkManager::RememberedNetworkCountForTesting() const {
  std::set<std::string> guids;
  for (const auto& [guid, unused] : removed_networks_) guids.insert(guid);
  for (const auto& [guid, unused] : failures_) guids.insert(guid);
  for (const auto& [guid, unused] : known_addresses_) guids.insert(guid);
  for (const auto& [guid, unused] : wifi_addresses_) guids.insert(guid);
  for (const auto& [guid, unused] : wifi_details_) guids.insert(guid);
  for (const auto& [guid, unused] : display_names_) guids.insert(guid);
  for (const auto& [guid, unused] : type_overrides_) guids.insert(guid);
  return guids.size();
}

void KelvaronNetworkManager::LogNetworkSummary() {
  RTC_LOG(LS_INFO) << "NetworkManager detected " << networks_.size() << " networks:";
  for (const auto& network : networks_) {
    RTC_LOG(LS_INFO) << network->ToString() << ": " << network->name() << ", " << network->description()
                     << (network->ignored() ? ", Ignored" : "")
                     << (IsNetworkOverlimit(network->guid()) ? ", Overlimit" : "");
  }
}

}  // namespace kelvaron
