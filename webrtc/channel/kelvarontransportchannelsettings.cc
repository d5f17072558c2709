// The channel's settings, session identity, reports and the network
// manager's per-network callbacks.

#include <openssl/sha.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "base/jsoneventlogger.h"
#include "base/statskeynames.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

constexpr size_t kUuidBytes = 18;
// Overflow thresholds are kept to whole kbps.
constexpr double kOverflowTolerance = 0.01;

// Seconds since 2018-01-01 00:00:00 local time.
double SecondsSince2018() {
  std::tm start{};
  start.tm_year = 2018 - 1900;
  start.tm_mon = 0;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  return std::difftime(std::time(nullptr), std::mktime(&start));
}

}  // namespace

void KelvaronTransportChannel::setOverflowThreshold(double speed_mbps) {
  const bool not_bypassed = std::abs(overflow_speed_ - overflow_threshold_) < kOverflowTolerance;
  const uint32_t kbps = static_cast<uint32_t>(std::round(speed_mbps * 1000));
  overflow_speed_ = kbps / 1000.0;
  if (not_bypassed || overflow_speed_ > priority_overflow_threshold_) {
    overflow_threshold_ = overflow_speed_;
  }
  RTC_LOG(LS_INFO) << "setOverflowThreshold " << overflow_speed_ << ", kbps = " << kbps << ", speed = " << speed_mbps
                   << ", bypass = " << !not_bypassed;
  if (network_manager_) {
    network_manager_->GetConnectionSessionStats()->SetOverflowThreshold(overflow_threshold_);
  }
  if (active_) {
    SendSecondaryOverflowMessage();
  }
}

void KelvaronTransportChannel::setPriorityOverflowThreshold(double threshold_mbps) {
  priority_overflow_threshold_ = threshold_mbps;
  RTC_LOG(LS_INFO) << "setPriorityOverflowThreshold " << threshold_mbps;
}

void KelvaronTransportChannel::SetConnectionChooser(int type) {
  if (chooser_ && (type == CONNECTION_CHOOSER_NONE || type == chooser_->type())) {
    return;
  }
  chooser_.reset();
  std::unique_ptr<ConnectionChooser> chooser = CreateConnectionChooser(type);
  if (!chooser) {
    RTC_LOG(LS_INFO) << "Set connection chooser to NULL for type " << type;
    return;
  }
  chooser_ = std::move(chooser);
  RTC_LOG(LS_INFO) << "Connection chooser set to " << chooser_->GetName(false);
  if (JsonEventLogger* logger = event_logger()) {
    logger->SetCommonField(kStatsKeys.bonding_mode, ConnectionChooserTypeName(chooser_->type()));
  }
  bool bonding_filter = true;
  if (chooser_->type() == CONNECTION_CHOOSER_REDUNDANT) {
    bonding_filter = false;
  } else {
    Json::Value dev = ReadChannelSettings("dev_settings");
    if (dev.isObject() && dev["bonding_filter"].isBool()) {
      bonding_filter = dev["bonding_filter"].asBool();
    }
  }
  SetBondingFilterEnabled(bonding_filter);
}

void KelvaronTransportChannel::SetConnectionChooserType(const std::string& code) {
  RTC_LOG(LS_INFO) << "Setting connection chooser to type " << code;
  SetConnectionChooser(ParseConnectionChooserType(code));
  SendAlgorithmUpdate();
  const bool prefer_tcp = prefer_tcp_connections_;
  UpdateTransportMode();
  if (prefer_tcp != prefer_tcp_connections_ && active_) {
    SendPreferredProtocolMessage();
  }
}

void KelvaronTransportChannel::UpdateGlobalRetransmission() {
  Json::Value settings = ReadChannelSettings("connection_settings");
  bool enabled = true;
  if (settings.isObject() && settings["retransmission_enabled"].isBool()) {
    enabled = settings["retransmission_enabled"].asBool();
  }
  const bool changed = enabled != global_retransmission_;
  global_retransmission_ = enabled;
  RTC_LOG(LS_INFO) << "global_retransmission_ set to " << enabled;
  if (changed) {
    SendGlobalRetransmissionMessage();
  }
}

std::string KelvaronTransportChannel::MakeSessionUuid(const std::string& country_code, bool has_location,
                                                      double seconds_since_2018, const std::string& device_uuid) {
  uint8_t bytes[kUuidBytes] = {};
  if (!has_location) {
    bytes[1] = '0';
    bytes[2] = '0';
  } else {
    for (size_t i = 0; i < 2 && i < country_code.size(); ++i) {
      bytes[1 + i] = static_cast<uint8_t>(country_code[i]);
    }
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &seconds_since_2018, sizeof(bits));
  for (int i = 0; i < 6; ++i) {
    bytes[3 + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(device_uuid.data()), device_uuid.size(), digest);
  std::memcpy(bytes + 9, digest, 6);
  bytes[15] = 0;
  SHA256(bytes, 16, digest);
  bytes[16] = digest[0];
  bytes[17] = digest[1];
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

void KelvaronTransportChannel::CreateSessionUuid() {
  std::optional<std::string> country;
  std::string device;
  if (owner_ != nullptr) {
    country = owner_->GetLocationCountryCode();
    device = owner_->GetDeviceUuid();
  }
  session_uuid_ = MakeSessionUuid(country.value_or(""), country.has_value(), SecondsSince2018(), device);
  RTC_LOG(LS_INFO) << "session uuid is now " << session_uuid_;
  if (network_manager_) {
    network_manager_->GetConnectionSessionStats()->SetSessionUuid(session_uuid_);
  }
}

void KelvaronTransportChannel::RecordConnectTime() {
  if (!connect_time_local_.empty()) {
    return;
  }
  connect_time_local_ = FormatCurrentTime("%Y/%m/%d %H:%M:%S", false);
  connect_time_utc_ = FormatCurrentTime("%Y-%m-%dT%H:%M:%SZ", true);
  connect_tick_ = NowMonotonicMillis();
}

void KelvaronTransportChannel::InitiateTunnelStatsLog() { PostOnce(MSG_LOG_TUNNEL_STATS, kFirstTimersMs); }

bool KelvaronTransportChannel::SetSpeedTestingInterface(const std::string& guid) {
  RTC_LOG(LS_INFO) << "Setting speed testing interface to " << guid;
  if (network_manager_) {
    network_manager_->SetSpeedTestingInterface(guid);
  }
  if (guid.empty()) {
    speed_testing_conn_id_ = 0;
    speed_test_connection_ = nullptr;
    blocked_speed_test_flows_.clear();
    RTC_LOG(LS_INFO) << "Clearing speed_testing_conn_id_ to 0";
    for (const auto& connection : connections_) {
      connection->SetSpeedTestConnection(false);
    }
    return true;
  }
  for (const auto& connection : connections_) {
    if (NetworkGuidOf(connection.get()) != guid) {
      continue;
    }
    speed_testing_conn_id_ = connection->GetId();
    connection->SetSpeedTestConnection(true);
    speed_test_connection_ = connection.get();
    blocked_speed_test_flows_.clear();
    RTC_LOG(LS_INFO) << "Setting speed_testing_conn_id_ to " << static_cast<int>(speed_testing_conn_id_)
                     << " from connection " << connection->ToString();
    return true;
  }
  if (session_) {
    RTC_LOG(LS_INFO) << "Running allocator before speedtest";
    session_->AllocatePorts();
  }
  return false;
}

void KelvaronTransportChannel::SetServerInfo(const Json::Value& server) {
  ServerInfo parsed;
  if (!ParseServerInfo(server, &parsed)) {
    return;
  }
  server_ = parsed;
  if (network_manager_) {
    network_manager_->GetConnectionSessionStats()->SetServerInfo(server_);
  }
}

std::shared_ptr<TunnelStats> KelvaronTransportChannel::CreateTunnelStats(const std::string& name,
                                                                         const ServerInfo& server) {
  tunnel_stats_ = std::make_shared<TunnelStats>(name, server);
  tunnel_stats_->start_time = NowSeconds32();
  stats_period_ended_ = false;
  return tunnel_stats_;
}

uint64_t KelvaronTransportChannel::GetTunnelBytesReceived() const { return tunnel_stats_->receive_meter.GetTotal(); }

uint64_t KelvaronTransportChannel::GetTunnelBytesSent() const { return tunnel_stats_->send_meter.GetTotal(); }

uint64_t KelvaronTransportChannel::GetTunnelTotalBytes() const {
  return tunnel_stats_->bytes_received + tunnel_stats_->bytes_sent;
}

void KelvaronTransportChannel::ResetTunnelByteCounters() {
  tunnel_stats_->bytes_received = 0;
  tunnel_stats_->bytes_sent = 0;
}

void KelvaronTransportChannel::GetConnectionStats(Json::Value* stats) {
  *stats = Json::Value(Json::arrayValue);
  ResetPollIntervalIndex();
  ConnectionList sorted;
  for (const auto& connection : connections_) {
    sorted.push_back(connection.get());
  }
  if (sorted.size() > 1) {
    SortConnections(sorted);
  }
  bool down_overflow = false;
  bool up_overflow = false;
  for (CricketConnectionWrapper* wrapper : sorted) {
    auto* c = static_cast<KelvaronConnection*>(wrapper);
    if (c->GetPriority() == ALWAYS) {
      down_overflow |= c->GetReceiveBandwidthEstimate() >= overflow_threshold_;
      up_overflow |= c->GetSendBandwidthEstimate() >= overflow_threshold_;
    }
    stats->append(c->GetCompactStatsJson());
  }
  if (!down_overflow && !up_overflow) {
    return;
  }
  for (Json::Value& element : *stats) {
    if (element["priority"].isNumeric() && element["priority"].asInt() == SECONDARY) {
      if (down_overflow) element["overflowFilterDown"] = true;
      if (up_overflow) element["overflowFilterUp"] = true;
    }
  }
}

void KelvaronTransportChannel::LogTransportEvent(KelvaronConnection* connection, bool disconnect) {
  JsonEventLogger* logger = event_logger();
  if (logger == nullptr || !connection->network()) {
    return;
  }
  const std::shared_ptr<KelvaronNetwork>& network = connection->network();
  const std::string guid = network->guid();
  const char* event_name =
      disconnect ? kStatsKeys.disconnect : connection->IsReady() ? kStatsKeys.connect : kStatsKeys.fail;
  if (!disconnect && connection->IsReady()) {
    auto transition = network_transitions_.find(guid);
    if (transition != network_transitions_.end()) {
      const rtc::IPAddress current = network->GetBestIP();
      const bool ipv6 = current.family() == AF_INET6;
      std::string original = ipv6 ? transition->second.ipv6 : transition->second.ipv4;
      if (original.empty()) {
        original = ipv6 ? transition->second.ipv4 : transition->second.ipv6;
      }
      Json::Value event;
      event[kStatsKeys.type] = kStatsKeys.transport_transition;
      event[kStatsKeys.duration] = Json::Int64(NowMonotonicMillis() - transition->second.time);
      event[kStatsKeys.original_ip] = original;
      event[kStatsKeys.new_ip] = current.family() == AF_UNSPEC ? std::string() : current.ToString();
      logger->LogEvent(event);
      network_transitions_.erase(transition);
    }
  }
  Json::Value event;
  event[kStatsKeys.type] = kStatsKeys.transport;
  event[kStatsKeys.ifname] = (network->type() & rtc::ADAPTER_TYPE_CELLULAR) != 0 ? network->name() : guid;
  event[kStatsKeys.net_type] = AdapterTypeName(network->type());
  event[kStatsKeys.protocol] = connection->GetLocalCandidate().protocol();
  event[kStatsKeys.priority] = NetworkPriorityName(connection->GetPriority());
  event[kStatsKeys.event] = event_name;
  if (disconnect && connection->HasConnected()) {
    event[kStatsKeys.duration] = Json::Int64(connection->GetConnectedSeconds());
  }
  logger->LogEvent(event);
}

void KelvaronTransportChannel::OnNetworkPriorityChanged(const std::string& guid, int priority) {
  RTC_LOG(LS_INFO) << "Network priority changed for " << guid;
  for (const auto& connection : std::vector<std::shared_ptr<KelvaronConnection>>(connections_)) {
    if (NetworkGuidOf(connection.get()) != guid) {
      continue;
    }
    connection->SetPriority(priority, false);
    if (network_manager_) {
      network_manager_->LogNetworkUpdate(connection->network());
    }
    SendNetworkPriorityUpdate(connection->GetRemoteId(), priority);
  }
  UpdateBackupUsage();
  UpdateWriteConnection(true, kUpdatePacketSize);
}

void KelvaronTransportChannel::OnNetworkRateLimitChanged(const std::string& guid, uint64_t down, uint64_t up) {
  RTC_LOG(LS_INFO) << "Network rate limit changed for " << guid << " to " << down << " down, " << up << " up";
  for (const auto& connection : connections_) {
    if (NetworkGuidOf(connection.get()) == guid) {
      connection->SetRateLimits(down, up);
      if (network_manager_) {
        network_manager_->LogNetworkUpdate(connection->network());
      }
    }
  }
}

void KelvaronTransportChannel::OnNetworkOverlimitRateLimitChanged(const std::string& guid, uint64_t rate) {
  RTC_LOG(LS_INFO) << "Network overlimit rate limit changed for " << guid;
  for (const auto& connection : connections_) {
    if (NetworkGuidOf(connection.get()) == guid) {
      connection->SetOverlimitRateLimit(rate);
    }
  }
}

void KelvaronTransportChannel::OnNetworkLimitChanged(const std::string& guid, UsageLimit* usage) {
  RTC_LOG(LS_INFO) << "Network limit changed for " << guid;
  for (const auto& connection : connections_) {
    if (NetworkGuidOf(connection.get()) == guid) {
      connection->SetDataUsage(usage);
    }
  }
}

void KelvaronTransportChannel::OnNetworksUpdated() {
  for (const auto& port : ports_) {
    port->ResetTcpInactive();
  }
  for (const auto& connection : connections_) {
    if (network_manager_) {
      connection->UpdatePriority(network_manager_.get());
    }
  }
}

void KelvaronTransportChannel::OnNetworkDirectionalModeChanged(const std::string& guid, int up, int down) {
  for (const auto& connection : connections_) {
    if (NetworkGuidOf(connection.get()) == guid) {
      connection->SetDirectionalModes(up, down);
    }
  }
}

}  // namespace kelvaron
