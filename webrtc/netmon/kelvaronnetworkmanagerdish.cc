// The network manager's side of satellite dishes: which networks the dish
// poller looks at and how often, the dish actions offered to the user, and
// the dish alerts handed to the session statistics.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/starlink/starlinkstats.h"
#include "route/routemanager.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

// Keeps one StarlinkStats object, made on first need, supplied with the networks to ask, and hands
// its cached results to the rest of the manager. Two polls re-arm themselves, one for figures and
// one for obstruction maps, and each stops short when the advanced_isp_stats setting is off.
// Results are announced by messages to a thread, while readers such as AddDishData and
// CheckIspAlerts take what the poller has cached. Maps also need a client's interest, which runs
// out at obstruction_interest_deadline_.
bool HasIpv4BestAddress(const KelvaronNetwork& network) { return network.GetBestIP().family() == AF_INET; }

}  // namespace

bool KelvaronNetworkManager::AdvancedIspStatsEnabled() const {
  // Only a stored boolean true turns this on: a missing member, a string or the number 1 counts as
  // off.
  const Json::Value privacy = ReadChannelSettings("privacy_settings");
  const Json::Value& enabled = rtc::JsonMember(privacy, "advanced_isp_stats");
  return enabled.isBool() && enabled.asBool();
}

// The first pass takes IPv4 dish networks whose working priority is not NEVER. The second runs
// only if the first found none, and then takes IPv4 networks whatever their priority. With one
// usable dish among three networks the list holds one record, even with dummy data on.
std::vector<NetworkData> KelvaronNetworkManager::DishNetworkRecords(bool fall_back_to_all) const {
  std::vector<NetworkData> list;
  for (const auto& network : networks_) {
    if (!HasIpv4BestAddress(*network) || !IsStarlinkNetwork(network->guid())) continue;
    if (GetNetworkPriority(network->guid(), true) == NEVER) continue;
    list.emplace_back();
    FillNetworkData(&list.back(), *network);
  }
  // Generated test data stands in for a dish on every network.
  if (list.empty() && fall_back_to_all && starlink_stats_ && starlink_stats_->UseDummyStats()) {
    for (const auto& network : networks_) {
      if (!HasIpv4BestAddress(*network)) continue;
      list.emplace_back();
      FillNetworkData(&list.back(), *network);
    }
  }
  return list;
}

Json::Value KelvaronNetworkManager::GetCachedIspStats(const std::string& guid) const {
  return starlink_stats_ ? starlink_stats_->GetCachedStats(guid) : Json::Value();
}

Json::Value KelvaronNetworkManager::GetObstructionMap(const std::string& guid) const {
  return starlink_stats_ ? starlink_stats_->ObstructionMapToJson(guid) : Json::Value();
}

bool KelvaronNetworkManager::UsesDishStats(const std::string& guid) const {
  return (starlink_stats_ && starlink_stats_->UseDummyStats()) || IsStarlinkNetwork(guid);
}

// Without cached figures nothing is added, not even a map that is waiting.
void KelvaronNetworkManager::AddDishData(Json::Value* entry, const std::string& guid, bool include_maps) {
  Json::Value stats = GetCachedIspStats(guid);
  if (stats.isNull()) return;
  (*entry)["isp_stats"] = stats;
  if (!include_maps || rtc::TimeMillis() >= obstruction_interest_deadline_) return;
  Json::Value map = GetObstructionMap(guid);
  if (map.isNull()) return;
  const int64_t captured = map["captured_at_ms"].asInt64();
  // Captures are compared by time: if 5000 was reported for this guid and the map still says 5000,
  // it is left out; one captured at 6000 goes out and is remembered instead.
  auto reported = obstruction_map_reports_.find(guid);
  // A map goes out once per capture.
  if (reported != obstruction_map_reports_.end() && reported->second == captured) return;
  obstruction_map_reports_[guid] = captured;
  (*entry)["obstruction_map"] = std::move(map);
}

// Returns the actions on offer, not the dish's figures. A refusal gives an empty object, where
// GetCachedIspStats gives null when there is no poller.
Json::Value KelvaronNetworkManager::GetIspStats(const std::string& guid) {
  std::shared_ptr<KelvaronNetwork> network = FindNetwork(guid);
  if (!network || !starlink_stats_ || !IsStarlinkNetwork(guid)) return Json::Value(Json::objectValue);
  NetworkData data;
  FillNetworkData(&data, *network);
  return starlink_stats_->GetAvailableActions(data);
}

bool KelvaronNetworkManager::PerformIspAction(const std::string& guid, const std::string& action_id,
                                              const Json::Value& parameters) {
  std::shared_ptr<KelvaronNetwork> network = FindNetwork(guid);
  if (!network) {
    RTC_LOG(LS_WARNING) << "PerformIspAction: unknown guid " << guid << " action_id=" << action_id;
    return false;
  }
  if (!starlink_stats_ || !IsStarlinkNetwork(guid)) {
    RTC_LOG(LS_WARNING) << "PerformIspAction: no producer for guid " << guid << " action_id=" << action_id;
    return false;
  }
  NetworkData data;
  FillNetworkData(&data, *network);
  return starlink_stats_->performAction(data, action_id, parameters);
}

void KelvaronNetworkManager::EnsureStarlinkStats() {
  if (starlink_stats_) return;
  // Each call to a dish goes out through the network it is made for.
  StarlinkStats::Options options;
  options.add_host_route = &RouteManager::AddHostRoute;
  options.release_route = &RouteManager::ReleaseRoute;
  starlink_stats_ = std::make_unique<StarlinkStats>(std::move(options));
  // Registered whoever makes the poller, so that alerts and maps reach the
  // manager however the poller came to be.
  if (rtc::Thread* thread = owner_thread_ ? owner_thread_ : rtc::Thread::Current()) {
    starlink_stats_->setStatsNotification(thread, this, MSG_ISP_STATS_ARRIVED);
    starlink_stats_->setObstructionMapNotification(thread, this, MSG_OBSTRUCTION_MAP_ARRIVED);
  }
}

void KelvaronNetworkManager::EnableStarlinkStats(bool enable, bool show_error) {
  EnsureStarlinkStats();
  // The flag must be set before the updates below, because DishNetworkRecords reads it to decide
  // on its fallback.
  starlink_stats_->SetUseDummyStats(enable, show_error);
  UpdateStarlinkStats();
  UpdateObstructionMaps();
}

void KelvaronNetworkManager::UpdateStarlinkStats() {
  if (!AdvancedIspStatsEnabled()) return;
  // The strict list comes first: the loop below treats a network missing from it as no longer a
  // dish, which a list filled by the fallback would hide.
  std::vector<NetworkData> list = DishNetworkRecords(false);
  bool changed = false;
  if (starlink_stats_) {
    // A network that stopped being a dish network (or was set to NEVER)
    // must not keep showing a dish's figures.
    for (const auto& network : networks_) {
      if (!HasIpv4BestAddress(*network)) continue;
      const std::string& guid = network->guid();
      if (std::any_of(list.begin(), list.end(), [&](const NetworkData& d) { return d.guid == guid; })) continue;
      if (starlink_stats_->GetCachedStats(guid).isNull()) continue;
      starlink_stats_->clearIspStats(guid);
      changed = true;
    }
  }
  // With no dish network and no poller the list stays empty, so a user without a dish never causes
  // a poller to be made here.
  if (list.empty() && starlink_stats_) list = DishNetworkRecords(true);
  if (!list.empty()) {
    EnsureStarlinkStats();
    last_starlink_update_ = rtc::TimeMillis();
    starlink_stats_->updateStats(list);
  }
  if (changed) SignalNetworksUpdated();
}

void KelvaronNetworkManager::UpdateObstructionMaps() {
  if (!AdvancedIspStatsEnabled() || !starlink_stats_) return;
  const int64_t now = rtc::TimeMillis();
  if (now >= obstruction_interest_deadline_) return;
  std::vector<NetworkData> list = DishNetworkRecords(true);
  if (list.empty()) return;
  // Noted only when a request really goes out, since MaybeTriggerStarlinkObstructionMaps counts
  // its wait from this time.
  last_obstruction_update_ = now;
  starlink_stats_->updateObstructionMaps(list);
}

void KelvaronNetworkManager::CheckIspAlerts() {
  if (!starlink_stats_) return;
  const bool all = starlink_stats_->UseDummyStats();
  bool changed = false;
  for (const auto& network : networks_) {
    if (!HasIpv4BestAddress(*network)) continue;
    const std::string& guid = network->guid();
    if (!all && !IsStarlinkNetwork(guid)) continue;
    Json::Value stats = starlink_stats_->GetCachedStats(guid);
    if (stats.isNull()) continue;
    // The session statistics keep each alert's state only.
    Json::Value& alerts = stats["alerts"];
    if (alerts.isObject()) {
      for (const std::string& key : alerts.getMemberNames()) {
        // An alert such as {"value": true, ...} becomes plain true. The value is copied out first
        // because the assignment replaces the object that holds it; getMemberNames returns its own
        // list, so the loop is not disturbed.
        if (alerts[key].isObject() && alerts[key].isMember("value")) alerts[key] = Json::Value(alerts[key]["value"]);
      }
    }
    if (session_stats_.UpdateNetworkJson(guid, stats)) changed = true;
  }
  if (changed) SignalNetworksUpdated();
}

void KelvaronNetworkManager::OnIspStatsPoll() {
  UpdateStarlinkStats();
  const int64_t now = rtc::TimeMillis();
  int delay = stats_ui_active_ ? kActiveIspStatsPollMs : kIspStatsPollMs;
  // A deadline of 0 means fast polling is off. While the deadline lies ahead the fast interval
  // overrides the one chosen by the UI state; the first poll at or past it resets the field and
  // goes back to that interval.
  if (isp_stats_fast_poll_deadline_ >= 1) {
    if (now >= isp_stats_fast_poll_deadline_) {
      isp_stats_fast_poll_deadline_ = 0;
    } else {
      delay = kFastIspStatsPollMs;
    }
  }
  RearmPoll(MSG_ISP_STATS_POLL, delay);
}

void KelvaronNetworkManager::OnObstructionMapPoll() {
  UpdateObstructionMaps();
  RearmPoll(MSG_OBSTRUCTION_MAP_POLL, stats_ui_active_ ? kActiveObstructionMapPollMs : kObstructionMapPollMs);
}

// Only the change to active moves the polls forward. On the change to inactive the pending polls
// stay as they are, and the handlers pick the other interval when they next re-arm.
void KelvaronNetworkManager::SetStatsUiActive(bool active) {
  if (active == stats_ui_active_) return;
  stats_ui_active_ = active;
  RTC_LOG(LS_INFO) << "Stats UI active state changed to: " << (active ? "true" : "false");
  if (!active) return;
  MaybeTriggerStarlinkStats();
  MaybeTriggerStarlinkObstructionMaps();
}

void KelvaronNetworkManager::MaybeTriggerStarlinkStats() {
  if (!owner_thread_) return;
  // The pending poll is removed first, or a second chain of self-arming polls would run beside it.
  // The new one keeps the active interval from the last update: if that interval were 5000 ms and
  // the update 2000 ms ago, it would wait 3000 ms.
  owner_thread_->Clear(this, MSG_ISP_STATS_POLL);
  const int64_t due = last_starlink_update_ + kActiveIspStatsPollMs;
  const int64_t now = rtc::TimeMillis();
  owner_thread_->PostDelayed(RTC_FROM_HERE, now < due ? static_cast<int>(due - now) : 0, this, MSG_ISP_STATS_POLL);
}

void KelvaronNetworkManager::MaybeTriggerStarlinkObstructionMaps() {
  if (!owner_thread_) return;
  owner_thread_->Clear(this, MSG_OBSTRUCTION_MAP_POLL);
  const int64_t wait = last_obstruction_update_ + kActiveObstructionMapPollMs - rtc::TimeMillis();
  // Even an overdue map poll waits kMinObstructionMapTriggerMs, unlike the figures, which may be
  // asked for at once.
  const int delay = static_cast<int>(std::max<int64_t>(kMinObstructionMapTriggerMs, wait));
  owner_thread_->PostDelayed(RTC_FROM_HERE, delay, this, MSG_OBSTRUCTION_MAP_POLL);
}

void KelvaronNetworkManager::SetIspStatsFastPoll(bool on) {
  if (!on) {
    // Any poll already queued is left alone; it finds the deadline at 0 and returns to the usual
    // interval.
    isp_stats_fast_poll_deadline_ = 0;
    RTC_LOG(LS_INFO) << "ISP stats fast poll disabled";
    return;
  }
  isp_stats_fast_poll_deadline_ = rtc::TimeMillis() + kIspStatsFastPollWindowMs;
  RTC_LOG(LS_INFO) << "ISP stats fast poll enabled, deadline: " << isp_stats_fast_poll_deadline_;
  if (!owner_thread_) return;
  owner_thread_->Clear(this, MSG_ISP_STATS_POLL);
  owner_thread_->Post(RTC_FROM_HERE, this, MSG_ISP_STATS_POLL);
}

void KelvaronNetworkManager::SetObstructionMapInterest() {
  const int64_t now = rtc::TimeMillis();
  const int64_t previous = obstruction_interest_deadline_;
  obstruction_interest_deadline_ = now + kObstructionMapInterestMs;
  // The client that asked draws every current map afresh.
  obstruction_map_reports_.clear();
  // Interest that was still running is only extended, so repeated calls do not each start a poll.
  // After a lapse the poll is brought forward, since polls made meanwhile asked for nothing.
  if (previous > now) return;
  RTC_LOG(LS_INFO) << "Obstruction map interest active";
  if (!owner_thread_) return;
  owner_thread_->Clear(this, MSG_OBSTRUCTION_MAP_POLL);
  owner_thread_->Post(RTC_FROM_HERE, this, MSG_OBSTRUCTION_MAP_POLL);
}

void KelvaronNetworkManager::ResetDishFailures(const std::string& guid) {
  if (starlink_stats_) starlink_stats_->resetFailureInfo(guid);
}

}  // namespace kelvaron
