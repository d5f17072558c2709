// What the controller, the packet handler and the streaming manager ask
// of the channel, and the per-network settings they push into it.

#include "base/timeutils.h"
#include "net/base/streamingstats.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/serverinfo.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

// Without a chooser the result is an empty string, so callers need no null check of their own.
std::string KelvaronTransportChannel::GetConnectionChooserName() const {
  return chooser_ ? ConnectionChooserTypeCode(chooser_->type()) : std::string();
}

// OnDeliverPacket feeds this meter payload bytes, so the factor of 8 turns its rate into bits:
// 125,000 becomes 1,000,000.
uint64_t KelvaronTransportChannel::GetTunnelRecvBps() const { return tunnel_stats_->receive_meter.GetLastRate() * 8; }

uint64_t KelvaronTransportChannel::GetTunnelSendBps() const { return tunnel_stats_->send_meter.GetLastRate() * 8; }

// Each call overwrites the stored values instead of adding to them, so the counters passed in have
// to be running totals.
void KelvaronTransportChannel::SetStreamingStats(const StreamingSaveCounters& counters) {
  tunnel_stats_->redundant_saves = counters.redundantSaves;
  tunnel_stats_->speed_saves = counters.speedSaves;
  tunnel_stats_->unique_saves = counters.streamsSaved;
  tunnel_stats_->total_streams = counters.streamsRecorded;
  tunnel_stats_->failover_saves = counters.failoverSaves;
}

// The estimates are summed only in speed mode with at least two usable connections. Estimates of 6
// and 5 satisfy a request for 10, while a single link of 50 does not.
bool KelvaronTransportChannel::HasCombinedSendBandwidth(double mbps) const {
  if (!chooser_ || chooser_->GetMode() != CONNECTION_CHOOSER_SPEED || usable_connections_.size() < 2) {
    return false;
  }
  double sum = 0;
  for (const KelvaronConnection* c : usable_connections_) {
    // One link without an estimate decides the answer, even if the others already reach the
    // target.
    if (!c->HasBandwidthEstimate()) {
      return false;
    }
    sum += c->GetSendBandwidthEstimate();
  }
  return sum >= mbps;
}

// Several connections may share a network, and each of them is told. The tunnel counters move at
// most once per call, even if no connection matches.
void KelvaronTransportChannel::OnCaptivePortalResult(const std::string& guid, bool detected, bool succeeded) {
  for (const auto& connection : connections_) {
    if (NetworkGuidOf(connection.get()) == guid) {
      connection->OnCaptivePortalResult(detected, succeeded);
    }
  }
  // Detection takes precedence when both flags are set; with neither set, nothing is counted.
  if (detected) {
    ++tunnel_stats_->captive_portals_detected;
  } else if (succeeded) {
    ++tunnel_stats_->captive_portals_passed;
  }
}

// An empty guid addresses every connection. Any non-zero mode reaches the connections as 1.
void KelvaronTransportChannel::SetEncryptionMode(const std::string& guid, uint8_t mode) {
  if (guid.empty()) {
    RTC_LOG(LS_INFO) << "Setting global encryption enabled to " << static_cast<int>(mode);
  } else {
    RTC_LOG(LS_INFO) << "Setting encryption mode for " << guid << " to " << static_cast<int>(mode);
  }
  for (const auto& connection : connections_) {
    const std::string connection_guid = NetworkGuidOf(connection.get());
    if (!guid.empty() && connection_guid != guid) {
      continue;
    }
    bool encrypted = mode != 0;
    // The network type matters only to a request to switch encryption off: mode 0 on a share-host
    // link still passes 1.
    if (!encrypted && network_manager_) {
      // Links shared between devices are always encrypted.
      const int type = network_manager_->GetNetworkType(connection_guid);
      encrypted = (type & (rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT | rtc::ADAPTER_TYPE_NETWORK_SHARE_HOST)) != 0;
    }
    connection->SetEncryptionMode(encrypted ? 1 : 0);
  }
}

KelvaronTransportChannel::CcaSummary KelvaronTransportChannel::ApplyTcpCca(int choice) {
  CcaSummary summary;
  for (const auto& connection : connections_) {
    CricketConnectionWrapper::CcaResult result = connection->ApplyTcpCca(static_cast<uint32_t>(choice));
    summary.tried += result.attempts;
    summary.failed += result.failures;
    // A later connection without a failure must not erase an earlier error: results of 5 and then
    // 0 leave 5.
    if (result.last_failure != 0) {
      summary.last_error = result.last_failure;
    }
  }
  return summary;
}

// Keys are written into the caller's value without clearing it first, and which ones depends on
// whether a speed test is running.
void KelvaronTransportChannel::GetNetworkSummaryJson(Json::Value* summary) {
  Json::Value& out = *summary;
  out["time"] = Iso8601UtcNow();
  const Json::Value& server = server_.description;
  // JsonCpp permits lookup by key only on an object or null, hence the check; otherwise a null
  // value is stored.
  out["country"] = server.isObject() ? server["country"] : Json::Value();
  out["city"] = server.isObject() ? server["city"] : Json::Value();
  out["latency"] = small_packet_connection_ != nullptr ? small_packet_connection_->GetMinLatency() : 0;
  // The id can be set while the connection pointer is null, so the pointer is tested separately
  // and guid may stay empty.
  if (speed_testing_conn_id_ != 0) {
    out["num_connections"] = 1;
    std::string guid;
    if (speed_test_connection_ != nullptr && speed_test_connection_->network()) {
      guid = NetworkGuidOf(speed_test_connection_);
    }
    out["guid"] = guid;
    if (network_manager_) {
      out["adapterType"] = AdapterTypeName(network_manager_->GetNetworkType(guid));
      out["isp"] = network_manager_->GetIsp(guid);
    }
    if (speed_test_connection_ != nullptr && speed_test_connection_->network()) {
      NetworkDetails details;
      speed_test_connection_->network()->FillNetworkDetails(&details);
      out["ssid"] = details.wifi_ssid;
    }
    return;
  }
  // The cast picks one Json::Value constructor, as size_t can be ambiguous between them on some
  // platforms.
  out["num_connections"] = Json::UInt64(active_connections_.size());
  out["guid"] = "";
}

}  // namespace kelvaron
