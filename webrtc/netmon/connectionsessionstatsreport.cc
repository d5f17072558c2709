// The period half of the session statistics: ending periods, the report
// and the statistic events built from their entries.

#include <sys/socket.h>

#include "base/jsoneventlogger.h"
#include "base/statskeynames.h"
#include "base/timeutils.h"
#include "urlfetcher/urlfetcher.h"
#include "webrtc/netmon/connectionsessionstats.h"

namespace kelvaron {

namespace {

constexpr char kAlwaysPriority[] = "ALWAYS";

uint32_t Now32() { return static_cast<uint32_t>(NowMonotonicMillis()); }

// 0 means "not known" for an estimate.
Json::Value EstimateOrNull(double kbps) { return kbps == 0 ? Json::Value() : Json::Value(kbps); }

double LossPercent(uint64_t dropped, uint64_t packets) {
  return packets == 0 ? 0.0 : static_cast<double>(dropped) * 100 / static_cast<double>(packets);
}

}  // namespace

ConnectionSessionStats::Entry& ConnectionSessionStats::EntryOf(int id) {
  CheckPeriod();
  return entries_[id];
}

bool ConnectionSessionStats::UpdateNetworkJson(const std::string& interface_name, const Json::Value& isp_stats) {
  CheckPeriod();
  bool changed = false;
  for (const auto& [id, registration] : registrations_) {
    if (registration.details.interface_name != interface_name) {
      continue;
    }
    Entry& entry = entries_[id];
    if (entry.isp_stats != isp_stats) {
      entry.isp_stats = isp_stats;
      changed = true;
    }
  }
  return changed;
}

void ConnectionSessionStats::SetSessionUuid(const std::string& uuid) {
  if (!session_uuid_.empty() && session_uuid_ != uuid) {
    FlushPeriod(false);
  }
  session_uuid_ = uuid;
}

void ConnectionSessionStats::SetServerInfo(const ServerInfo& server) { server_ = server; }

uint32_t ConnectionSessionStats::SetPeriodSeconds(uint32_t seconds) {
  period_ms_ = seconds * 1000;
  return period_ms_ / 1000;
}

void ConnectionSessionStats::CheckPeriod() {
  if (period_start_ == 0 || Now32() - period_start_ >= period_ms_) {
    FlushPeriod(false);
  }
}

void ConnectionSessionStats::FlushPeriod(bool flag) {
  if (period_start_ != 0) {
    // The report first: it folds running connected stretches into the
    // entries, which the events then read.
    last_report_ = Json::Value(Json::arrayValue);
    for (auto& [id, entry] : entries_) {
      Json::Value report = BuildReport(id, entry);
      if (!report.isNull()) {
        last_report_.append(std::move(report));
      }
    }
    for (const auto& [id, entry] : entries_) {
      Json::Value event = BuildEvent(id, entry);
      if (!event.isNull()) {
        queued_events_.push_back(std::move(event));
      }
    }
  }
  entries_.clear();
  period_start_ = Now32();
  if (!last_report_.empty()) {
    SignalPeriodEnded(flag);
  }
}

void ConnectionSessionStats::WriteEvents(JsonEventLogger* logger) {
  for (Json::Value& event : queued_events_) {
    if (logger != nullptr) {
      logger->LogEvent(event);
    }
  }
  queued_events_.clear();
}

void ConnectionSessionStats::AddNetworkKeys(int id, const char* type_key, Json::Value* object) const {
  auto it = registrations_.find(id);
  const NetworkDetails details = it == registrations_.end() ? NetworkDetails() : it->second.details;
  Json::Value& out = *object;
  out[kStatsKeys.ifname] = details.interface_name;
  out[type_key] = details.type_name;
  if (details.type_name == "Cellular") {
    out[kStatsKeys.cellnet] = details.cellular_id;
  }
  if (details.best_address.family() == AF_INET) {
    out[kStatsKeys.ipVersion] = "ipv4";
  } else if (details.best_address.family() == AF_INET6) {
    out[kStatsKeys.ipVersion] = "ipv6";
  }
  const std::string priority = details.priority_name.empty() ? kAlwaysPriority : details.priority_name;
  if (priority == kAlwaysPriority) {
    out["overflowThreshold"] = overflow_threshold_;
  }
  out[kStatsKeys.protocol] = details.protocol;
  out[kStatsKeys.priority] = priority;
  out[kStatsKeys.encrypted] = details.encrypted;
  out[kStatsKeys.cipher] = details.cipher;
  out[kStatsKeys.isp] = details.isp_name;
  out[kStatsKeys.ispType] = details.isp_type;
  out[kStatsKeys.countryCode] = details.country_code;
}

Json::Value ConnectionSessionStats::BuildReport(int id, Entry& e) {
  if (!e.opened) {
    return Json::Value();
  }
  if (e.connected) {
    const uint32_t now = Now32();
    e.connected_time += now - e.connected_since;
    e.connected_since = now;
  }
  if (e.connected_time == 0) {
    return Json::Value();
  }
  const int64_t now_seconds = NowSeconds();
  if (e.end_time == 0) {
    e.end_time = now_seconds;
  }
  Json::Value r(Json::objectValue);
  r[kStatsKeys.server] = server_.name;
  r["serverIsPrivate"] = server_.isPrivate;
  r["timestamp"] = Json::Int64(now_seconds);
  r["startTime"] = Json::Int64(e.start_time);
  r["endTime"] = Json::Int64(e.end_time);
  r["sessionUUID"] = session_uuid_;
  AddNetworkKeys(id, kStatsKeys.type, &r);
  r["durationSeconds"] = e.connected_time / 1000;
  r["bytesSent"] = Json::UInt64(e.bytes_sent);
  r["bytesRecv"] = Json::UInt64(e.bytes_received);
  r["userBytesSent"] = Json::UInt64(e.user_bytes_sent);
  r["userBytesRecv"] = Json::UInt64(e.user_bytes_received);
  r["packetsSent"] = Json::UInt64(e.packets_sent);
  r["packetsRecv"] = Json::UInt64(e.packets_received);
  r["packetsDroppedSent"] = Json::UInt64(e.packets_dropped_sent);
  r["packetsDroppedRecv"] = Json::UInt64(e.packets_dropped_received);
  r["lossPctSent"] = LossPercent(e.packets_dropped_sent, e.packets_sent);
  r["lossPctRecv"] = LossPercent(e.packets_dropped_received, e.packets_received);
  r["retransmitsSent"] = Json::UInt64(e.retransmits_sent);
  r["retransmitsRecv"] = Json::UInt64(e.retransmits_received);
  if (e.latency.Count() > 0) {
    r["avgLatency"] = e.latency.Mean();
    r["minLatency"] = e.latency.Smallest();
    r["maxLatency"] = e.latency.Largest();
    r["latencyP50"] = e.latency.Percentile(0.5f);
    r["latencyP90"] = e.latency.Percentile(0.9f);
    r["latencyP95"] = e.latency.Percentile(0.95f);
  }
  if (e.jitter.Count() > 0) {
    r["avgJitter"] = e.jitter.Mean();
    r["minJitter"] = e.jitter.Smallest();
    r["maxJitter"] = e.jitter.Largest();
    r["jitterP50"] = e.jitter.Percentile(0.5f);
    r["jitterP90"] = e.jitter.Percentile(0.9f);
    r["jitterP95"] = e.jitter.Percentile(0.95f);
  }
  if (e.max_download != 0) {
    r["maxDownload"] = Json::UInt64(e.max_download);
  }
  if (e.max_upload != 0) {
    r["maxUpload"] = Json::UInt64(e.max_upload);
  }
  r["numReqErrors"] = e.request_errors;
  for (const auto& [code, count] : e.request_error_codes) {
    r[URLFetcher::ErrorToString(code)] = count;
  }
  r["failingSeconds"] = e.failing_seconds;
  r["bondedBytes"] = Json::UInt64(e.bonded_bytes);
  r["nonBondedBytes"] = Json::UInt64(e.non_bonded_bytes);
  r["bondingSeconds"] = e.bonding_seconds;
  r["bondingEvents"] = e.bonding_events;
  r["estimatedKbpsDown"] = EstimateOrNull(e.estimated_kbps_down);
  r["estimatedKbpsUp"] = EstimateOrNull(e.estimated_kbps_up);
  r["estimatedKbpsDownMax"] = EstimateOrNull(e.estimated_kbps_down_max);
  r["estimatedKbpsUpMax"] = EstimateOrNull(e.estimated_kbps_up_max);
  r["detectedEstimateDown"] = e.detected_estimate_down;
  r["detectedEstimateUp"] = e.detected_estimate_up;
  r["captivePortalDetected"] = e.captive_portal_detected;
  r["captivePortalSuccess"] = e.captive_portal_success;
  r["fullyUtilizedRecvSec"] = e.fully_utilized_receive_seconds;
  r["fullyUtilizedSentSec"] = e.fully_utilized_send_seconds;
  r["maxTransportSocketCount"] = e.max_transport_sockets;
  if (!e.isp_stats.isNull()) {
    r["ispStats"] = e.isp_stats;
  }
  return r;
}

Json::Value ConnectionSessionStats::BuildEvent(int id, const Entry& e) const {
  if (!e.opened || e.connected_time < 1000) {
    return Json::Value();
  }
  const uint64_t seconds = e.connected_time / 1000;
  Json::Value event(Json::objectValue);
  event[kStatsKeys.type] = kStatsKeys.statistic;
  AddNetworkKeys(id, kStatsKeys.net_type, &event);
  event[kStatsKeys.screen] = false;
  event[kStatsKeys.duration] = Json::UInt64(seconds);
  event[kStatsKeys.bytes_sent] = Json::UInt64(e.bytes_sent);
  event[kStatsKeys.bytes_recv] = Json::UInt64(e.bytes_received);
  event[kStatsKeys.packets_sent] = Json::UInt64(e.packets_sent);
  event[kStatsKeys.packets_recv] = Json::UInt64(e.packets_received);
  if (e.latency.Count() > 0) {
    event[kStatsKeys.avg_latency] = e.latency.Mean();
    event[kStatsKeys.min_latency] = e.latency.Smallest();
    event[kStatsKeys.max_latency] = e.latency.Largest();
  }
  if (e.jitter.Count() > 0) {
    event[kStatsKeys.avg_jitter] = e.jitter.Mean();
    event[kStatsKeys.min_jitter] = e.jitter.Smallest();
    event[kStatsKeys.max_jitter] = e.jitter.Largest();
  }
  if (e.max_download != 0) {
    event[kStatsKeys.max_recv_bps] = Json::UInt64(e.max_download);
  }
  event[kStatsKeys.avg_recv_bps] = Json::UInt64(e.bytes_received * 8 / seconds);
  if (e.max_upload != 0) {
    event[kStatsKeys.max_sent_bps] = Json::UInt64(e.max_upload);
  }
  event[kStatsKeys.avg_sent_bps] = Json::UInt64(e.bytes_sent * 8 / seconds);
  return event;
}

}  // namespace kelvaron
