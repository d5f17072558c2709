// The poller's readings of a dish's answers: the statistics document built
// from the status answer, the obstruction map and the sleep-schedule
// configuration. The fetches run on the worker thread and fill records the
// calling cycle owns; nothing here touches the caches.

#include <cmath>
#include <string>

#include "net/starlink/proto/device.pb.h"
#include "net/starlink/starlinkstats.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace device = SpaceX::API::Device;

namespace {

// The pointing error past which the dish counts as misaligned, in degrees.
constexpr float kMisalignedDeg = 8.0f;
// The obstruction assessment's thresholds.
constexpr float kObstructedFraction = 0.05f;
// The two bounds differ in kind: the fraction counts from 0.05 itself, the latency only above 100.
// The log text in IsLikelyObstructed spells both numbers out, so a change to either constant must
// be repeated there.
constexpr float kObstructedLatencyMs = 100.0f;
// The outage cause the dish reports while it looks for satellites.
constexpr int kNoScheduleCause = device::NO_SCHEDULE;

// A reading of the dish kept as single precision, as the dish sends it.
Json::Value Real(float value) { return Json::Value(static_cast<double>(value)); }

// Replaces whatever stands under the key with a fresh object, so a second call for the same key
// keeps nothing of the first. An alert that is off is stored too, with value false, which lets a
// reader tell "not active" from "not reported".
void AddAlert(Json::Value* alerts, const char* key, bool value, int severity, int priority, bool show_to_user) {
  Json::Value& alert = (*alerts)[key] = Json::Value(Json::objectValue);
  alert["value"] = value;
  alert["severity"] = severity;
  alert["priority"] = priority;
  alert["show_to_user"] = show_to_user;
}

// Counts by value alone; severity, priority and show_to_user play no part. The object test comes
// first because JsonCpp does not accept a member lookup on a scalar or an array.
int CountActiveAlerts(const Json::Value& alerts) {
  int count = 0;
  for (const std::string& key : alerts.getMemberNames()) {
    const Json::Value& alert = alerts[key];
    if (alert.isObject() && alert.isMember("value") && alert["value"].isBool() && alert["value"].asBool()) ++count;
  }
  return count;
}

// Needs both signs at once: a fraction of 0.05 with 100.5 ms is true, 0.5 with exactly 100 ms is
// false. The condition is negated as a whole, so a NaN in either reading makes a comparison fail
// and gives false. Only a positive result is logged.
bool IsLikelyObstructed(float fraction, float latency) {
  if (!(fraction >= kObstructedFraction && latency > kObstructedLatencyMs)) return false;
  RTC_LOG(LS_INFO) << "Obstruction assessment:"
                   << "\n  Obstruction fraction: " << fraction * 100 << "% (threshold: 5%)"
                   << "\n  Latency: " << latency << "ms (threshold: 100ms)"
                   << "\n  Likely obstructed: " << "Yes";
  return true;
}

// Takes a plain int, as the other text functions do, so that a number outside the enumeration can
// be passed and ends in the default branch.
const char* ClassOfServiceText(int value) {
  switch (value) {
    case device::CONSUMER: return "CONSUMER";
    case device::BUSINESS: return "BUSINESS";
    case device::BUSINESS_PLUS: return "BUSINESS_PLUS";
    case device::COMMERCIAL_AVIATION: return "COMMERCIAL_AVIATION";
    default: return "UNKNOWN";
  }
}

const char* BandwidthReasonText(int value) {
  switch (value) {
    case device::NO_LIMIT: return "NO_LIMIT";
    case device::POLICY_LIMIT: return "POLICY_LIMIT";
    case device::USER_CUSTOM_LIMIT: return "USER_CUSTOM_LIMIT";
    case device::OVERAGE_LIMIT: return "OVERAGE_LIMIT";
    default: return "UNKNOWN";
  }
}

const char* HasActuatorsText(int value) {
  switch (value) {
    case device::HAS_ACTUATORS_YES: return "HAS_ACTUATORS_YES";
    case device::HAS_ACTUATORS_NO: return "HAS_ACTUATORS_NO";
    default: return "HAS_ACTUATORS_UNKNOWN";
  }
}

// Four states are named; every other number, an unrecognised one included, reads as FILTER_RESET,
// so here the fallback text is not an "unknown".
const char* AttitudeText(int value) {
  switch (value) {
    case device::FILTER_UNCONVERGED: return "FILTER_UNCONVERGED";
    case device::FILTER_CONVERGED: return "FILTER_CONVERGED";
    case device::FILTER_FAULTED: return "FILTER_FAULTED";
    case device::FILTER_INVALID: return "FILTER_INVALID";
    default: return "FILTER_RESET";
  }
}

const char* MobilityText(int value) {
  switch (value) {
    case device::STATIONARY: return "STATIONARY";
    case device::NOMADIC: return "NOMADIC";
    case device::MOBILE: return "MOBILE";
    default: return "UNKNOWN";
  }
}

const char* ReferenceFrameText(int value) {
  switch (value) {
    case device::REFERENCE_FRAME_EARTH: return "earth";
    case device::REFERENCE_FRAME_UT: return "ut";
    default: return "unknown";
  }
}

}  // namespace

// Returns true when the document holds an answer. Both false returns come before the first write,
// so a failed fetch leaves the document as the caller passed it.
bool StarlinkStats::fetchStatsFromNetwork(const NetworkData& network, Json::Value* document) {
  device::Response response;
  const int result = fetchFromNetwork(
      network, "stats", [](device::Request* request) { request->mutable_get_status(); }, &response);
  // The test for a missing status applies to kFetchOk only; an unsupported result has to get past
  // it to be recorded below.
  if (result == kFetchFailed) return false;
  if (result == kFetchOk && !response.has_dish_get_status()) {
    RTC_LOG(LS_WARNING) << "Response has no dish_get_status field";
    return false;
  }
  (*document)["api_version"] = std::to_string(response.api_version());
  // This branch must return before WriteStatusDocument: a default status message has no outage and
  // would be written as a dish that is CONNECTED.
  if (result == kFetchUnsupported) {
    // Counts as an answer: the network is not paused for an old dish.
    (*document)["unsupported_api_version"] = true;
    return true;
  }
  WriteStatusDocument(response.dish_get_status(), document);
  return true;
}

// Adds to the document without clearing it, so members already there stay unless overwritten. What
// belongs to an optional sub-message is written only if the dish sent that message, so a missing
// key means "not reported", not zero. Plain fields such as the latency are always written and read
// 0 when unset. Alerts are gathered in a separate object and attached at the end.
void StarlinkStats::WriteStatusDocument(const device::DishGetStatusResponse& status, Json::Value* document) {
  Json::Value& doc = *document;
  Json::Value alerts(Json::objectValue);

  if (status.has_obstruction_stats()) {
    const device::DishObstructionStats& obstruction = status.obstruction_stats();
    doc["fraction_obstructed"] = Real(obstruction.fraction_obstructed());
    // Evaluated ahead of the || below, so the assessment is logged even when the dish reports an
    // obstruction itself. A dish that sends no latency reads as 0 ms and can only raise the alert
    // through its own flag.
    const bool obstructed = IsLikelyObstructed(obstruction.fraction_obstructed(), status.latency_ms());
    AddAlert(&alerts, "obstructed", obstructed || obstruction.currently_obstructed(), 2, 1, true);
  }
  doc["downlink_throughput_bps"] = Real(status.downlink_throughput_bps());
  doc["uplink_throughput_bps"] = Real(status.uplink_throughput_bps());
  doc["latency_ms"] = Real(status.latency_ms());
  doc["pop_ping_drop_rate"] = Real(status.pop_ping_drop_rate());

  if (status.has_device_info()) {
    const device::DeviceInfo& info = status.device_info();
    doc["hardware_version"] = info.hardware_version();
    doc["software_version"] = info.software_version();
    doc["bootcount"] = info.bootcount();
    doc["device_id"] = info.id();
    doc["country_code"] = info.country_code();
    // Kept as text, so that no digit is lost in a reader that holds JSON numbers as doubles.
    doc["generation_number"] = std::to_string(info.generation_number());
    doc["utc_offset_s"] = info.utc_offset_s();
    doc["board_rev"] = info.board_rev();
    doc["build_id"] = info.build_id();
  }
  // The 64-bit JSON type keeps an uptime such as 2^40, which would not fit in 32 bits.
  if (status.has_device_state()) doc["uptime_s"] = Json::UInt64(status.device_state().uptime_s());

  // The presence of the outage message decides, not its cause: an outage with cause 0 is still an
  // outage and gets the generated name, while a bare answer counts as connected.
  if (!status.has_outage()) {
    doc["dish_state"] = "CONNECTED";
  } else if (status.outage().cause() == kNoScheduleCause) {
    doc["dish_state"] = "SEARCHING";
  } else {
    // The generated name, empty for a cause this client has no name for.
    doc["dish_state"] = device::OutageCause_Name(static_cast<int>(status.outage().cause()));
  }
  doc["class_of_service"] = ClassOfServiceText(status.class_of_service());

  if (status.has_alignment_stats()) {
    const device::AlignmentStats& alignment = status.alignment_stats();
    doc["has_actuators"] = HasActuatorsText(alignment.has_actuators());
    doc["tilt_angle_deg"] = Real(alignment.tilt_angle_deg());
    doc["boresight_azimuth_deg"] = Real(alignment.boresight_azimuth_deg());
    doc["boresight_elevation_deg"] = Real(alignment.boresight_elevation_deg());
    doc["attitude_estimation_state"] = AttitudeText(alignment.attitude_estimation_state());
    doc["attitude_uncertainty_deg"] = Real(alignment.attitude_uncertainty_deg());
    doc["desired_boresight_azimuth_deg"] = Real(alignment.desired_boresight_azimuth_deg());
    doc["desired_boresight_elevation_deg"] = Real(alignment.desired_boresight_elevation_deg());
  }
  doc["dl_bandwidth_restricted_reason"] = BandwidthReasonText(status.dl_bandwidth_restricted_reason());
  doc["ul_bandwidth_restricted_reason"] = BandwidthReasonText(status.ul_bandwidth_restricted_reason());
  if (status.has_gps_stats()) {
    doc["gps_valid"] = status.gps_stats().gps_valid();
    doc["gps_sats"] = Json::UInt(status.gps_stats().gps_sats());
  }
  doc["mobility_class"] = MobilityText(status.mobility_class());
  // Roaming is a plain member of the document, not an alert, so it never adds to alert_count.
  if (status.has_alerts()) doc["roaming"] = status.alerts().roaming();

  // This alert, the next one and overage_limit rest on plain status fields and are there for every
  // answer; the others depend on a sub-message.
  AddAlert(&alerts, "stow_requested", status.stow_requested(), 1, 2, true);
  AddAlert(&alerts, "is_snr_persistently_low", status.is_snr_persistently_low(), 1, 2, true);
  if (status.has_alerts()) {
    const device::DishAlerts& a = status.alerts();
    AddAlert(&alerts, "dish_is_heating", a.dish_is_heating(), 0, 3, false);
    AddAlert(&alerts, "dish_thermal_throttle", a.dish_thermal_throttle(), 1, 2, true);
    AddAlert(&alerts, "dish_thermal_shutdown", a.dish_thermal_shutdown(), 2, 1, true);
    AddAlert(&alerts, "power_supply_thermal_throttle", a.power_supply_thermal_throttle(), 1, 2, true);
    AddAlert(&alerts, "motors_stuck", a.motors_stuck(), 2, 1, true);
    AddAlert(&alerts, "mast_not_vertical", a.mast_not_vertical(), 1, 2, true);
    AddAlert(&alerts, "slow_ethernet_speeds", a.slow_ethernet_speeds(), 1, 2, true);
    AddAlert(&alerts, "software_install_pending", a.software_install_pending(), 0, 3, false);
    AddAlert(&alerts, "moving_too_fast", a.moving_too_fast(), 2, 1, true);
    AddAlert(&alerts, "obstruction_map_reset", a.obstruction_map_reset(), 0, 3, false);
  }
  // A limit in one direction is enough to raise the alert.
  AddAlert(&alerts, "overage_limit",
           status.dl_bandwidth_restricted_reason() == device::OVERAGE_LIMIT ||
               status.ul_bandwidth_restricted_reason() == device::OVERAGE_LIMIT,
           2, 1, true);
  if (status.has_alignment_stats()) {
    const device::AlignmentStats& alignment = status.alignment_stats();
    const float az = alignment.boresight_azimuth_deg() - alignment.desired_boresight_azimuth_deg();
    const float el = alignment.boresight_elevation_deg() - alignment.desired_boresight_elevation_deg();
    // With the dish at 33 and 60 degrees and 30 and 64 desired, the differences are 3 and -4 and
    // the error is 5, below the bound. Only an error strictly above 8 sets the alert.
    const float error = std::sqrt(az * az + el * el);
    doc["alignment_error_deg"] = Real(error);
    AddAlert(&alerts, "misaligned", error > kMisalignedDeg, 1, 2, true);
  }

  // The count has to be taken before the next line moves the alerts away, and after the last
  // AddAlert, or it would not match the object stored.
  doc["alert_count"] = CountActiveAlerts(alerts);
  doc["alerts"] = std::move(alerts);
  // The empty array is stored first, so the member is an array even without routers. They are
  // appended in the order the dish sent them.
  Json::Value& routers = doc["connected_routers"] = Json::Value(Json::arrayValue);
  for (const std::string& router : status.connected_routers()) routers.append(router);
}

// Stricter than the statistics fetch: an unsupported request gives false here as well, since there
// is no map to hand over.
bool StarlinkStats::fetchObstructionMapFromNetwork(const NetworkData& network, ObstructionMapCache* map) {
  device::Response response;
  const int result = fetchFromNetwork(
      network, "obstruction-map", [](device::Request* request) { request->mutable_dish_get_obstruction_map(); },
      &response);
  if (result != kFetchOk) return false;
  if (!response.has_dish_get_obstruction_map()) {
    RTC_LOG(LS_WARNING) << "Response has no dish_get_obstruction_map field";
    return false;
  }
  return ReadObstructionMap(response.dish_get_obstruction_map(), network.guid, map);
}

// All checks stand before the first write, so a refused answer leaves the caller's map as it was.
// Zero sides need their own check: 0x5 with no values would pass the length comparison.
bool StarlinkStats::ReadObstructionMap(const device::DishGetObstructionMapResponse& answer, const std::string& guid,
                                       ObstructionMapCache* map) {
  const uint32_t rows = answer.num_rows();
  const uint32_t cols = answer.num_cols();
  if (rows == 0 || cols == 0) {
    RTC_LOG(LS_WARNING) << "Obstruction map has zero dimensions on " << guid;
    return false;
  }
  // Refused before any value is copied: the dish's numbers size the copy.
  if (rows > kMaxMapSide || cols > kMaxMapSide) {
    RTC_LOG(LS_ERROR) << "Obstruction map dimensions " << rows << "x" << cols << " exceed sanity cap on " << guid;
    return false;
  }
  // The count must match exactly: a 60x60 map needs 3600 values, and 3599 is refused.
  const uint64_t cells = static_cast<uint64_t>(rows) * cols;
  const uint64_t count = static_cast<uint64_t>(answer.snr_size());
  if (cells != count) {
    RTC_LOG(LS_WARNING) << "Obstruction map snr length " << count << " != " << rows << "x" << cols << " on " << guid;
    return false;
  }
  // Clearing drops the cells of an earlier map; the reserve then covers the whole copy, because
  // cells equals the number of values.
  map->snr.clear();
  map->snr.reserve(cells);
  for (float value : answer.snr()) {
    // -1 marks a cell without a usable reading.
    if (!std::isfinite(value) || value < 0) {
      // Infinity is caught here, before the upper bound is tried, so it becomes -1 and not 1.
      // Negative zero is not below 0 and passes unchanged.
      value = -1.0f;
    } else if (value > 1) {
      value = 1.0f;
    }
    map->snr.push_back(value);
  }
  map->num_rows = rows;
  map->num_cols = cols;
  map->max_theta_deg = answer.max_theta_deg();
  map->reference_frame = ReferenceFrameText(answer.reference_frame());
  return true;
}

// The record is written only after both checks, so a failed, unsupported or empty answer leaves
// its former contents, the valid flag included.
bool StarlinkStats::fetchDishConfigFromNetwork(const NetworkData& network, DishConfigCache* config) {
  device::Response response;
  const int result = fetchFromNetwork(
      network, "config", [](device::Request* request) { request->mutable_dish_get_config(); }, &response);
  if (result != kFetchOk) return false;
  if (!response.has_dish_get_config()) {
    RTC_LOG(LS_WARNING) << "Response has no dish_get_config field";
    return false;
  }
  // An answer without a configuration reads as all zero: schedule off.
  const device::DishConfig& dish = response.dish_get_config().dish_config();
  config->enabled = dish.sleep_schedule_enabled();
  config->start_minutes = static_cast<int32_t>(dish.sleep_schedule_start_minutes());
  config->duration_minutes = static_cast<int32_t>(dish.sleep_schedule_duration_minutes());
  // Set for any answer with a dish_get_config field, so a schedule that is off is still a valid
  // reading.
  config->valid = true;
  return true;
}

}  // namespace kelvaron
