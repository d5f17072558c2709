#include "net/starlink/starlinkstats.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "net/starlink/proto/device.pb.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/message_handler.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {

constexpr char kThreadName[] = "starlinkStats";

// Dish states in which the dish carries no traffic.
constexpr const char* kInactiveStates[] = {"SLEEPING", "STOWED", "BOOTING", "CABLE_TEST", "MOVING_WHILE_NOT_ALLOWED"};

struct AlertEntry {
  const char* key;
  const char* title;
  int32_t severity;
  int32_t priority;
  bool show_to_user;
};

// The alerts of the test mode; with an error shown, one of them is raised.
constexpr AlertEntry kTestAlerts[] = {
    {"dish_is_heating", "Dish Is Heating", 0, 3, false},
    {"dish_thermal_throttle", "Dish Thermal Throttle", 1, 2, true},
    {"dish_thermal_shutdown", "Dish Thermal Shutdown", 2, 1, true},
    {"power_supply_thermal_throttle", "Power Supply Thermal Throttle", 1, 2, true},
    {"motors_stuck", "Motors Stuck", 2, 1, true},
    {"mast_not_vertical", "Mast Not Near Vertical", 1, 2, true},
    {"slow_ethernet_speeds", "Slow Ethernet Speeds", 1, 2, true},
    {"software_install_pending", "Software Install Pending", 0, 3, false},
    {"moving_too_fast", "Moving Too Fast For Policy", 2, 1, true},
    {"obstructed", "Obstructed", 2, 1, true},
    {"hardware_self_test", "Hardware Self Test", 0, 3, false},
    {"stowed", "Stowed", 0, 3, true},
    {"stow_requested", "Stow Requested", 1, 2, true},
    {"is_snr_persistently_low", "SNR Persistently Low", 1, 2, true},
    {"currently_obstructed", "Currently Obstructed", 2, 1, true},
    {"overage_limit", "Out of Data", 2, 1, true},
};
constexpr int kTestAlertCount = sizeof(kTestAlerts) / sizeof(kTestAlerts[0]);

constexpr int kTestMapSide = 60;

// A reading of the dish kept as single precision, as the dish sends it.
Json::Value Real(float value) { return Json::Value(static_cast<double>(value)); }

std::string Text(const Json::Value& document, const char* member) {
  const Json::Value& value = document[member];
  return value.isString() ? value.asString() : std::string();
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The dish's own answer when it gives one, else known motorised hardware
// revisions.
bool StarlinkStats::hasActuators(const Json::Value& document) {
  if (!document.isObject()) return false;
  if (document.isMember("has_actuators")) {
    const std::string answer = Text(document, "has_actuators");
    if (answer == "HAS_ACTUATORS_YES") return true;
    if (answer == "HAS_ACTUATORS_NO") return false;
  }
  if (!document.isMember("hardware_version")) return false;
  const std::string version = Text(document, "hardware_version");
  return StartsWith(version, "rev1_") || StartsWith(version, "rev2_") || StartsWith(version, "rev3_");
}

namespace {

// A member of an action's value from the local API: |absent| when there is
// no such member; false when it is there but does not read as the type (an
// array, an object, a number out of range), which refuses the action.
bool ReadInt32(const Json::Value& object, const char* member, int32_t absent, int32_t* out) {
  *out = absent;
  if (rtc::JsonMember(object, member).isNull()) {
    if (object.isMember(member)) *out = 0;
    return true;
  }
  return rtc::GetIntFromJsonObject(object, member, out);
}

bool ReadBool(const Json::Value& object, const char* member, bool* out) {
  *out = false;
  return rtc::JsonMember(object, member).isNull() || rtc::GetBoolFromJsonObject(object, member, out);
}

Json::Value OfferedAction(const char* id, bool confirm) {
  Json::Value action(Json::objectValue);
  action["id"] = id;
  action["type"] = "button";
  if (confirm) action["confirm"] = true;
  return action;
}

}  // namespace

StarlinkStats::StarlinkStats() : StarlinkStats(Options()) {}

StarlinkStats::StarlinkStats(Options options) : options_(std::move(options)) {}

StarlinkStats::~StarlinkStats() {
  shutting_down_ = true;
  {
    // A dish that never answers must not hold the owner here until the
    // call's deadline: the call in flight ends now, and no new one starts.
    rtc::CritScope lock(&lock_);
    if (call_in_flight_) call_in_flight_->TryCancel();
    if (completion_queue_) completion_queue_->Shutdown();
  }
  if (stats_thread_) stats_thread_->Stop();
  DrainAndDelete(completion_queue_);
  completion_queue_ = nullptr;
}

void StarlinkStats::setStatsNotification(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id) {
  rtc::CritScope lock(&lock_);
  stats_notify_thread_ = thread;
  stats_notify_handler_ = handler;
  stats_notify_id_ = id;
}

void StarlinkStats::setObstructionMapNotification(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id) {
  rtc::CritScope lock(&lock_);
  map_notify_thread_ = thread;
  map_notify_handler_ = handler;
  map_notify_id_ = id;
}

void StarlinkStats::SetUseDummyStats(bool enable, bool show_error) {
  if (use_dummy_stats_ && !enable) {
    // Generated documents must not pass for a dish's; maps and
    // configurations are kept until a real one replaces them.
    rtc::CritScope lock(&lock_);
    stats_cache_.clear();
    failure_info_.clear();
  }
  use_dummy_stats_ = enable;
  dummy_show_error_ = show_error;
  if (enable) std::srand(static_cast<unsigned>(std::time(nullptr)));
}

Json::Value StarlinkStats::GetCachedStats(const std::string& guid) const {
  rtc::CritScope lock(&lock_);
  auto it = stats_cache_.find(guid);
  return it == stats_cache_.end() ? Json::Value() : it->second;
}

void StarlinkStats::clearIspStats(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  if (stats_cache_.erase(guid) > 0) RTC_LOG(LS_INFO) << "Clearing ISP stats for network " << guid;
  failure_info_.erase(guid);
  obstruction_maps_.erase(guid);
  dish_configs_.erase(guid);
}

void StarlinkStats::resetFailureInfo(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  if (failure_info_.erase(guid) > 0) RTC_LOG(LS_INFO) << "Resetting Starlink failure info for network " << guid;
}

bool StarlinkStats::IsDishInactive(const Json::Value& stats) {
  if (!stats.isObject()) return false;
  const std::string state = Text(stats, "dish_state");
  for (const char* inactive : kInactiveStates) {
    if (state == inactive) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Cycles

bool StarlinkStats::EnsureThread() {
  if (stats_thread_) return true;
  auto thread = rtc::Thread::Create();
  thread->SetName(kThreadName);
  if (!thread->Start()) {
    RTC_LOG(LS_ERROR) << "Failed to start Starlink stats thread";
    return false;
  }
  stats_thread_ = std::move(thread);
  return true;
}

void StarlinkStats::updateStats(std::vector<NetworkData> networks) {
  RTC_LOG(LS_INFO) << "StarlinkStats::updateStats called for " << networks.size() << " networks";
  if (use_dummy_stats_) {
    {
      rtc::CritScope lock(&lock_);
      stats_cache_.clear();
    }
    for (const NetworkData& network : networks) generateDummyStats(network, dummy_show_error_);
    return;
  }
  {
    rtc::CritScope lock(&lock_);
    if (stats_in_progress_) {
      RTC_LOG(LS_INFO) << "Starlink stats fetch already in progress";
      return;
    }
  }
  if (!EnsureThread()) return;
  stats_thread_->PostTask([this, networks = std::move(networks)] { RunStatsCycle(networks); }, RTC_FROM_HERE);
}

bool StarlinkStats::shouldPollNetwork(const NetworkData& network, uint64_t now) {
  rtc::CritScope lock(&lock_);
  auto it = failure_info_.find(network.guid);
  if (it == failure_info_.end() || it->second.stats_failures < kFailuresBeforePause) return true;
  if (now - it->second.last_stats_attempt_ms < static_cast<uint64_t>(kPausedRetryMs)) return false;
  if (it->second.stats_failures == kFailuresBeforePause) {
    RTC_LOG(LS_INFO) << "Probing Starlink network " << network.guid << " after " << it->second.stats_failures
                     << " consecutive failures (paused-retry every " << kPausedRetryMs / 1000 << "s)";
  }
  return true;
}

void StarlinkStats::RunStatsCycle(const std::vector<NetworkData>& networks) {
  {
    rtc::CritScope lock(&lock_);
    stats_in_progress_ = true;
    if (!completion_queue_ && !shutting_down_) completion_queue_ = new grpc::CompletionQueue();
  }
  std::unordered_map<std::string, Json::Value> documents;
  const uint64_t now = static_cast<uint64_t>(rtc::TimeMillis());
  for (const NetworkData& network : networks) {
    if (shutting_down_) break;
    if (!shouldPollNetwork(network, now)) continue;
    Json::Value document(Json::objectValue);
    document["type"] = "starlink";
    const bool ok = fetchStatsFromNetwork(network, &document);
    bool config_due = false;
    {
      rtc::CritScope lock(&lock_);
      DishConfigCache& config = dish_configs_[network.guid];
      // The configuration is due once per interval; a due cycle whose status
      // fetch failed lets it wait for the next due time.
      if (config.last_fetch_ms == 0 || static_cast<int64_t>(now) - config.last_fetch_ms >= kConfigFetchIntervalMs) {
        config.last_fetch_ms = static_cast<int64_t>(now);
        config_due = true;
      }
    }
    DishConfigCache fetched;
    if (config_due && ok && fetchDishConfigFromNetwork(network, &fetched)) {
      rtc::CritScope lock(&lock_);
      DishConfigCache& config = dish_configs_[network.guid];
      config.enabled = fetched.enabled;
      config.start_minutes = fetched.start_minutes;
      config.duration_minutes = fetched.duration_minutes;
      config.valid = true;
    }
    rtc::CritScope lock(&lock_);
    FailureInfo& failures = failure_info_[network.guid];
    failures.last_stats_attempt_ms = now;
    if (ok) {
      const DishConfigCache& config = dish_configs_[network.guid];
      if (config.valid) {
        document["sleep_schedule_enabled"] = config.enabled;
        if (config.enabled) {
          document["sleep_schedule_start_minutes"] = static_cast<Json::UInt>(config.start_minutes);
          document["sleep_schedule_duration_minutes"] = static_cast<Json::UInt>(config.duration_minutes);
        }
      }
      documents[network.guid] = std::move(document);
      failures.stats_failures = 0;
    } else {
      ++failures.stats_failures;
      RTC_LOG(LS_WARNING) << "Failed to fetch Starlink stats for network " << network.guid << " (failure "
                          << failures.stats_failures << ")";
    }
  }
  rtc::Thread* thread;
  rtc::MessageHandler* handler;
  uint32_t id;
  {
    rtc::CritScope lock(&lock_);
    // A network skipped or failed in this cycle has no document any more.
    stats_cache_ = std::move(documents);
    stats_in_progress_ = false;
    DrainAndDelete(completion_queue_);
    completion_queue_ = nullptr;
    thread = stats_notify_thread_;
    handler = stats_notify_handler_;
    id = stats_notify_id_;
  }
  Notify(thread, handler, id);
}

void StarlinkStats::updateObstructionMaps(std::vector<NetworkData> networks) {
  RTC_LOG(LS_INFO) << "StarlinkStats::updateObstructionMaps for " << networks.size() << " networks";
  if (use_dummy_stats_) {
    for (const NetworkData& network : networks) generateDummyObstructionMap(network);
    return;
  }
  {
    rtc::CritScope lock(&lock_);
    // The dish says its map was reset: the cached one no longer describes
    // the sky it sees.
    for (const NetworkData& network : networks) {
      if (!obstruction_maps_.count(network.guid)) continue;
      auto stats = stats_cache_.find(network.guid);
      if (stats == stats_cache_.end() || !stats->second["alerts"].isObject()) continue;
      const Json::Value& reset = stats->second["alerts"]["obstruction_map_reset"];
      bool value = false;
      if (!rtc::GetBoolFromJsonObject(reset, "value", &value) || !value) continue;
      RTC_LOG(LS_INFO) << "Dish reported obstruction_map_reset, dropping cached map for " << network.guid;
      obstruction_maps_.erase(network.guid);
    }
    if (obstruction_in_progress_) {
      RTC_LOG(LS_INFO) << "Starlink obstruction-map fetch already in progress";
      return;
    }
    obstruction_in_progress_ = true;
  }
  if (!EnsureThread()) {
    rtc::CritScope lock(&lock_);
    obstruction_in_progress_ = false;
    return;
  }
  stats_thread_->PostTask([this, networks = std::move(networks)] { RunObstructionMapCycle(networks); },
                          RTC_FROM_HERE);
}

void StarlinkStats::RunObstructionMapCycle(const std::vector<NetworkData>& networks) {
  {
    rtc::CritScope lock(&lock_);
    if (shutting_down_) {
      obstruction_in_progress_ = false;
      return;
    }
    if (!completion_queue_) completion_queue_ = new grpc::CompletionQueue();
  }
  const uint64_t now = static_cast<uint64_t>(rtc::TimeMillis());
  for (const NetworkData& network : networks) {
    {
      rtc::CritScope lock(&lock_);
      auto it = failure_info_.find(network.guid);
      if (it != failure_info_.end() &&
          (it->second.stats_failures > 1 || it->second.map_failures >= kFailuresBeforePause) &&
          now - it->second.last_map_attempt_ms < static_cast<uint64_t>(kPausedRetryMs)) {
        continue;
      }
    }
    ObstructionMapCache map;
    const bool ok = fetchObstructionMapFromNetwork(network, &map);
    {
      rtc::CritScope lock(&lock_);
      FailureInfo& failures = failure_info_[network.guid];
      failures.last_map_attempt_ms = now;
      if (ok) {
        auto stats = stats_cache_.find(network.guid);
        if (stats != stats_cache_.end()) {
          double az = 0;
          double el = 0;
          rtc::GetDoubleFromJsonObject(stats->second, "boresight_azimuth_deg", &az);
          rtc::GetDoubleFromJsonObject(stats->second, "boresight_elevation_deg", &el);
          map.captured_az_deg = static_cast<float>(az);
          map.captured_el_deg = static_cast<float>(el);
        }
        map.captured_at_ms = rtc::TimeMillis();
        obstruction_maps_[network.guid] = std::move(map);
        failures.map_failures = 0;
      } else {
        ++failures.map_failures;
      }
    }
    if (shutting_down_) break;
  }
  rtc::Thread* thread;
  rtc::MessageHandler* handler;
  uint32_t id;
  {
    rtc::CritScope lock(&lock_);
    obstruction_in_progress_ = false;
    thread = map_notify_thread_;
    handler = map_notify_handler_;
    id = map_notify_id_;
  }
  Notify(thread, handler, id);
}

void StarlinkStats::Notify(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id) {
  if (!thread || !handler) return;
  // At most one notice of a kind waits: the reader looks at the caches as
  // they are when it runs.
  thread->Clear(handler, id);
  thread->Post(RTC_FROM_HERE, handler, id);
}

Json::Value StarlinkStats::ObstructionMapToJson(const std::string& guid) const {
  // A map of up to a million values is copied out under the lock and
  // written outside it, so a cycle storing its results never waits long.
  ObstructionMapCache map;
  {
    rtc::CritScope lock(&lock_);
    auto it = obstruction_maps_.find(guid);
    if (it == obstruction_maps_.end()) return Json::Value();
    map = it->second;
  }
  Json::Value out(Json::objectValue);
  Json::Value& snr = out["snr"] = Json::Value(Json::arrayValue);
  for (float value : map.snr) snr.append(static_cast<double>(value));
  out["num_rows"] = map.num_rows;
  out["num_cols"] = map.num_cols;
  out["captured_az_deg"] = Real(map.captured_az_deg);
  out["captured_el_deg"] = Real(map.captured_el_deg);
  out["captured_at_ms"] = Json::Int64(map.captured_at_ms);
  out["reference_frame"] = map.reference_frame;
  out["max_theta_deg"] = Real(map.max_theta_deg);
  const int64_t age = rtc::TimeMillis() - map.captured_at_ms;
  out["age_ms"] = Json::Int64(age > 0 ? age : 0);
  return out;
}

// ---------------------------------------------------------------------------
// Test mode

void StarlinkStats::generateDummyStats(const NetworkData& network, bool show_error) {
  RTC_LOG(LS_INFO) << "generateDummyStats show_error: " << (show_error ? 1 : 0);
  const int r1 = std::rand();
  const int r2 = std::rand();
  const int r3 = std::rand();
  const int r4 = std::rand();
  const int active = show_error ? std::rand() % kTestAlertCount : -1;

  Json::Value doc(Json::objectValue);
  doc["type"] = "starlink";
  doc["downlink_throughput_bps"] = 450000 + r1 % 100000;
  doc["uplink_throughput_bps"] = 225000 + r2 % 50000;
  doc["latency_ms"] = Real(static_cast<float>(r3 % 10) / 10.0f - 0.5f + 20.0f + (show_error ? 100.0f : 0.0f));
  doc["pop_ping_drop_rate"] = Real(static_cast<float>(r4 % 100) / 10000.0f - 0.005f + 0.02f);
  doc["fraction_obstructed"] = show_error ? 0.15 : 0.02;
  doc["api_version"] = "35";
  doc["hardware_version"] = "hp1_proto0";
  doc["software_version"] = "2025.06.03.mr56985.24590";
  doc["bootcount"] = 42;
  doc["device_id"] = "ut01000000-00000000-00270e41";
  doc["country_code"] = "US";
  doc["generation_number"] = "1684883829";
  doc["utc_offset_s"] = -18000;
  doc["board_rev"] = 3;
  doc["build_id"] = "2ce8c16a-67b6-4bbd-a135-a00662a60151.uterm.release";
  doc["uptime_s"] = 86400;
  doc["class_of_service"] = "BUSINESS";
  doc["has_actuators"] = "HAS_ACTUATORS_YES";
  doc["tilt_angle_deg"] = Real(30.8135f);
  doc["boresight_azimuth_deg"] = Real(35.46429f);
  doc["boresight_elevation_deg"] = Real(58.062725f);
  doc["attitude_estimation_state"] = "FILTER_CONVERGED";
  doc["attitude_uncertainty_deg"] = Real(0.9000412f);
  doc["desired_boresight_azimuth_deg"] = Real(29.027258f);
  doc["desired_boresight_elevation_deg"] = Real(66.02487f);
  doc["dl_bandwidth_restricted_reason"] = show_error ? "OVERAGE_LIMIT" : "NO_LIMIT";
  doc["ul_bandwidth_restricted_reason"] = show_error ? "OVERAGE_LIMIT" : "NO_LIMIT";
  doc["gps_valid"] = true;
  doc["gps_sats"] = 16;
  doc["mobility_class"] = "STATIONARY";
  doc["roaming"] = false;
  if (active >= 0) RTC_LOG(LS_INFO) << "Setting dummy alert: " << kTestAlerts[active].title;
  Json::Value& alerts = doc["alerts"] = Json::Value(Json::objectValue);
  for (int i = 0; i < kTestAlertCount; ++i) {
    Json::Value& alert = alerts[kTestAlerts[i].key];
    alert["value"] = i == active;
    alert["severity"] = kTestAlerts[i].severity;
    alert["priority"] = kTestAlerts[i].priority;
    alert["show_to_user"] = kTestAlerts[i].show_to_user;
  }
  Json::Value& routers = doc["connected_routers"] = Json::Value(Json::arrayValue);
  routers.append("dummy-router-1");
  routers.append("dummy-router-2");
  doc["alert_count"] = active >= 0 ? 1 : 0;

  {
    rtc::CritScope lock(&lock_);
    stats_cache_[network.guid] = std::move(doc);
  }
  RTC_LOG(LS_INFO) << "Dummy Starlink stats generated. Error flag is set to " << (show_error ? "true" : "false");
}

void StarlinkStats::generateDummyObstructionMap(const NetworkData& network) {
  ObstructionMapCache map;
  map.snr.reserve(kTestMapSide * kTestMapSide);
  const float centre = (kTestMapSide - 1) / 2.0f;
  for (int r = 0; r < kTestMapSide; ++r) {
    for (int c = 0; c < kTestMapSide; ++c) {
      const float y = (r - centre) / centre;
      const float x = (c - centre) / centre;
      const float d = std::sqrt(x * x + y * y);
      float value;
      if (d > 1.0f) {
        value = -1.0f;
      } else if (y > 0.2f && std::fabs(x) < 0.6f) {
        value = d * 0.2f + 0.1f;  // a building low in one direction
      } else {
        value = (1.0f - d) * 0.15f + 0.85f;
      }
      map.snr.push_back(value);
    }
  }
  map.num_rows = kTestMapSide;
  map.num_cols = kTestMapSide;
  map.captured_az_deg = 0;
  map.captured_el_deg = 60;
  map.captured_at_ms = rtc::TimeMillis();
  map.reference_frame = "ut";
  map.max_theta_deg = 80;
  rtc::CritScope lock(&lock_);
  obstruction_maps_[network.guid] = std::move(map);
}

// ---------------------------------------------------------------------------
// Actions

Json::Value StarlinkStats::GetAvailableActions(const NetworkData& network) const {
  Json::Value actions(Json::arrayValue);
  actions.append(OfferedAction("reboot", true));
  bool movable = false;
  {
    rtc::CritScope lock(&lock_);
    auto it = stats_cache_.find(network.guid);
    if (it != stats_cache_.end()) movable = hasActuators(it->second);
  }
  if (movable) {
    actions.append(OfferedAction("stow", true));
    actions.append(OfferedAction("unstow", false));
  }
  return actions;
}

bool StarlinkStats::performAction(const NetworkData& network, const std::string& action_id,
                                  const Json::Value& value) {
  if (action_id != "reboot" && action_id != "stow" && action_id != "unstow" && action_id != "set_sleep_schedule") {
    RTC_LOG(LS_ERROR) << "Unknown Starlink action_id: " << action_id;
    return false;
  }
  Action action{network, action_id};
  if (action_id == "set_sleep_schedule") {
    if (!value.isObject()) {
      RTC_LOG(LS_ERROR) << "set_sleep_schedule: value must be an object";
      return false;
    }
    // Read without ever throwing: the value comes from any local API client.
    if (!ReadBool(value, "enabled", &action.enabled)) {
      RTC_LOG(LS_ERROR) << "set_sleep_schedule: enabled is not a bool";
      return false;
    }
    if (!ReadInt32(value, "start_minutes", -1, &action.start_minutes)) {
      RTC_LOG(LS_ERROR) << "set_sleep_schedule: start_minutes is not a number";
      return false;
    }
    if (!ReadInt32(value, "duration_minutes", -1, &action.duration_minutes)) {
      RTC_LOG(LS_ERROR) << "set_sleep_schedule: duration_minutes is not a number";
      return false;
    }
    // Both are checked even when the schedule is switched off: the dish
    // keeps the minutes it is sent.
    if (action.start_minutes < 0 || action.start_minutes > 1439) {
      RTC_LOG(LS_ERROR) << "set_sleep_schedule: start_minutes out of range: " << action.start_minutes;
      return false;
    }
    if (action.duration_minutes < 1 || action.duration_minutes > 1440) {
      RTC_LOG(LS_ERROR) << "set_sleep_schedule: duration_minutes out of range: " << action.duration_minutes;
      return false;
    }
    if (!action.enabled) action.duration_minutes = 1;
  }
  if (!stats_thread_) {
    RTC_LOG(LS_ERROR) << "Starlink stats_thread_ not initialized; cannot perform '" << action_id << "' on "
                      << network.guid;
    return false;
  }
  stats_thread_->PostTask([this, action = std::move(action)] { RunAction(action); }, RTC_FROM_HERE);
  return true;
}

void StarlinkStats::RunAction(const Action& action) {
  if (shutting_down_) return;
  SpaceX::API::Device::Request request;
  if (action.id == "reboot") {
    request.mutable_reboot();
  } else if (action.id == "stow" || action.id == "unstow") {
    request.mutable_dish_stow()->set_unstow(action.id == "unstow");
  } else {
    SpaceX::API::Device::DishPowerSaveRequest* save = request.mutable_dish_power_save();
    save->set_enabled(action.enabled);
    save->set_start_minutes(static_cast<uint32_t>(action.start_minutes));
    save->set_duration_minutes(static_cast<uint32_t>(action.duration_minutes));
  }
  SpaceX::API::Device::Response response;
  // Each action waits on a queue of its own, never on the cycles' queue.
  auto* queue = new grpc::CompletionQueue();
  const bool ok = sendActionRequest(action.network, &request, &response, queue);
  DrainAndDelete(queue);
  RTC_LOG(LS_INFO) << "Starlink action '" << action.id << "' on " << action.network.guid << " => "
                   << (ok ? "ok" : "failed");
  if (ok && action.id == "set_sleep_schedule") {
    // The next statistics cycle fetches the configuration again, so the
    // document shows the new schedule.
    rtc::CritScope lock(&lock_);
    auto it = dish_configs_.find(action.network.guid);
    if (it != dish_configs_.end()) it->second.last_fetch_ms = 0;
  }
}

}  // namespace kelvaron
