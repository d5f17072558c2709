// The channel's reports on itself: the periodic statistics text of the
// log, the tunnel statistics object of the controller's report, and the
// session statistics of each report period.

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/statskeynames.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/tunnelstatsformat.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/openssl_psk_stream_adapter.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkdetails.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

// The program's version as the reports carry it (set by the build).
#ifndef KELVARON_PRODUCT_VERSION
#define KELVARON_PRODUCT_VERSION "16.9.0"
#endif
constexpr char kProgramVersion[] = KELVARON_PRODUCT_VERSION;
constexpr char kLocalTimeFormat[] = "%Y/%m/%d %H:%M:%S";
constexpr char kDashes[] = "-------------------------------------------------";
constexpr double kBypassTolerance = 0.01;
// The server entry that is the local proxy rather than a tunnel server.
constexpr char kProxyServerName[] = "proxy";
constexpr int kRedundantStreamMode = CONNECTION_CHOOSER_REDUNDANT;

std::string NameOr(const KelvaronConnection* connection) {
  return connection != nullptr ? connection->ToString() : "NULL";
}

int64_t AgeMs(int64_t now, int64_t then) { return then == 0 ? 0 : now - then; }

Json::Value BenefitJson(const TunnelStats::Benefit& benefit, const char* count, const char* fastest,
                        const char* combined) {
  Json::Value json(Json::objectValue);
  json[count] = benefit.connections;
  json[fastest] = benefit.fastest_mbps;
  json[combined] = benefit.combined_mbps;
  return json;
}

}  // namespace

void KelvaronTransportChannel::LogTunnelStats() {
  SaveSessionRecord(*tunnel_stats_, session_uuid_);
  if (rtc::LogMessage::IsNoop(rtc::LS_INFO)) {
    return;
  }
  for (const std::string& line : TunnelStatsLines(false)) {
    RTC_LOG(LS_INFO) << line;
  }
  fragmenter_.LogStats();
  for (const std::string& line : TunnelStatsLines(true)) {
    RTC_LOG(LS_INFO) << line;
  }
}

std::vector<std::string> KelvaronTransportChannel::TunnelStatsLines(bool connection_blocks) {
  std::vector<std::string> lines;
  if (connection_blocks) {
    lines.emplace_back("-----------Active Connections-----------");
    for (KelvaronConnection* c : transport_usable_connections_) {
      AppendConnectionStatsLines(c, false, &lines);
    }
    if (connections_.size() > transport_usable_connections_.size()) {
      lines.emplace_back("-----------Dormant Connections-----------");
      for (const auto& c : connections_) {
        if (std::find(transport_usable_connections_.begin(), transport_usable_connections_.end(), c.get()) ==
            transport_usable_connections_.end()) {
          AppendConnectionStatsLines(c.get(), true, &lines);
        }
      }
    }
    return lines;
  }
  auto add = [&lines](const std::ostringstream& line) { lines.push_back(line.str()); };
  const TunnelStats& stats = *tunnel_stats_;
  const int64_t now = rtc::TimeMillis();
  std::ostringstream s;

  s << "----------Tunnel Statistics ( Now: " << FormatCurrentTime(kLocalTimeFormat, false)
    << ", Start: " << connect_time_local_ << " )----------";
  add(s);
  const Json::Value long_name = server_.description.isObject() ? server_.description.get("longName", Json::Value()) : Json::Value();
  s.str("");
  s << "Server: " << (long_name.isString() ? long_name.asString() : std::string());
  add(s);
  if (overlimit_) {
    lines.emplace_back("OVERLIMIT");
  }
  s.str("");
  s << "Number of connections: " << transport_usable_connections_.size()
    << ", chooser: " << (chooser_ ? chooser_->GetName(false) : std::string("NULL"))
    << ", bonding filter: " << (IsBondingFilterEnabled() ? 1 : 0) << ", max redundant: " << max_redundant_sends_;
  add(s);
  s.str("");
  s << "Write connection: " << NameOr(write_connection_)
    << ", Preferred Protocol: " << (prefer_tcp_connections_ ? "TCP" : "UDP");
  add(s);
  lines.push_back("Low latency connection: " + NameOr(small_packet_connection_));
  lines.push_back("Messaging connection: " + NameOr(control_connection_));
  s.str("");
  s << "Overflow threshold: " << overflow_threshold_
    << " Mbps, Bypass: " << (std::abs(overflow_speed_ - overflow_threshold_) >= kBypassTolerance ? 1 : 0);
  add(s);
  s.str("");
  s << "Packets Sent: " << stats.packets_sent << ", Packets Recv: " << reordering_buffer_.GetDeliveredCount();
  add(s);
  s.str("");
  s << "Down Total: " << FormatMegabytes(stats.receive_meter.GetTotal())
    << "MB, Up Total: " << FormatMegabytes(stats.send_meter.GetTotal()) << "MB";
  add(s);
  s.str("");
  s << "Now: " << NowMillis16() << ", Last Delivery: " << reordering_buffer_.GetLastDeliveryTime()
    << ", rtcNow = " << now;
  add(s);
  s.str("");
  s << "Down Usage: " << FormatMbps(stats.receive_meter.GetLastRate())
    << " Mbps, Up Usage: " << FormatMbps(stats.send_meter.GetLastRate()) << " Mbps";
  add(s);
  s.str("");
  s << "Recv queue: " << reordering_buffer_.GetQueueSize() << ", min = " << reordering_buffer_.GetMinQueueSize()
    << ", max = " << reordering_buffer_.GetMaxQueueSize() << ", waittime = " << reordering_buffer_.GetWaitTime();
  add(s);
  s.str("");
  s << "Inflight queue: " << sent_queue_.GetSize() << ", min = " << sent_queue_.GetMinSize()
    << ", max = " << sent_queue_.GetMaxSize();
  add(s);
  const Json::Value settings = ReadChannelSettings("connection_settings");
  const bool encrypted = settings.isObject() && settings["encrypted"].isBool() && settings["encrypted"].asBool();
  s.str("");
  s << "Encryption: " << (encrypted ? 1 : 0) << ", HW Support: " << (IsHardwareAesAvailable() ? 1 : 0);
  add(s);
  s.str("");
  s << "Connection Failovers: " << stats.failovers;
  add(s);
  s.str("");
  s << "Num retrans requests: " << stats.retransmission_requests
    << ", Successful retrans: " << stats.successful_retransmissions
    << ", Bytes retrans: " << stats.bytes_retransmitted
    << ", Pending retransmission requests: " << GetPendingRetransmissionRequests();
  add(s);
  s.str("");
  s << "Seq ack sent: " << stats.sequence_acks_sent << ", seq ack recv: " << stats.sequence_acks_received
    << ", Posted Messages: " << thread_->TaskCount();
  add(s);
  if (const uint64_t delivered = reordering_buffer_.GetDeliveredCount(); delivered != 0) {
    s.str("");
    s << "Avg Queue Time: " << queue_time_total_ / delivered;
    add(s);
  }
  return lines;
}

void KelvaronTransportChannel::AppendConnectionStatsLines(KelvaronConnection* c, bool dormant,
                                                          std::vector<std::string>* lines) {
  auto add = [lines](const std::ostringstream& line) { lines->push_back(line.str()); };
  const int64_t now = rtc::TimeMillis();
  const std::shared_ptr<KelvaronNetwork>& network = c->network();
  const std::string guid = network ? network->guid() : std::string();
  std::ostringstream s;

  lines->push_back(c->ToString());
  s << "Network Name: " << (network ? network->name() : std::string()) << ", "
    << (network ? network->description() : std::string()) << ", Guid: " << guid
    << ", Type: " << (network ? AdapterTypeName(network->type()) : std::string());
  add(s);
  const cricket::Candidate& local = c->GetLocalCandidate();
  const cricket::Candidate& remote = c->GetRemoteCandidate();
  s.str("");
  s << "Local network info: " << uint32_t{local.network_id()} * 65536 + local.network_cost()
    << ", Remote network info: " << uint32_t{remote.network_id()} * 65536 + remote.network_cost();
  add(s);
  s.str("");
  s << "ID: " << int{c->GetId()} << ", Remote ID: " << int{c->GetRemoteId()} << ", PortId: " << c->GetPortId()
    << ", RemotePortId: " << c->GetRemotePortId();
  add(s);
  s.str("");
  s << "Local IP: " << local.address().ToString() << ", Remote IP: " << remote.address().ToString();
  add(s);

  auto traffic_lines = [&] {
    s.str("");
    s << "Packets Sent: " << c->GetPacketsSent() << ", Bytes Sent: " << FormatMegabytes(c->GetBytesSentTotal())
      << " MB, Packets Recv: " << c->GetPacketsReceived()
      << ", Bytes Recv: " << FormatMegabytes(c->GetBytesReceivedTotal()) << " MB";
    add(s);
    s.str("");
    s << "User Bytes Sent: " << FormatMegabytes(c->GetUserBytesSentTotal())
      << " MB, User Bytes Recv: " << FormatMegabytes(c->GetUserBytesReceivedTotal())
      << " MB, User Packets Sent: " << c->GetUserPacketsSent() << ", User Packets Recv: " << c->GetUserPacketsReceived();
    add(s);
    s.str("");
    s << "Sent overhead: " << FormatOverheadPercent(c->GetBytesSentTotal(), c->GetUserBytesSentTotal())
      << "%, Recv overhead: " << FormatOverheadPercent(c->GetBytesReceivedTotal(), c->GetUserBytesReceivedTotal())
      << "%";
    add(s);
  };
  auto timing_line = [&] {
    s.str("");
    s << "Last Sent: " << AgeMs(now, c->GetLastSendTime()) << ", Last Received: "
      << AgeMs(now, c->GetLastReceivedTime()) << ", Sent Since Feedback: " << c->GetPacketsSinceFeedback()
      << ", Last Feedback Recv: " << AgeMs(now, c->GetLastFeedbackReceived())
      << ", Sec Since Lat Sample: " << c->GetTicksSinceLatencySample();
    add(s);
  };

  if (dormant) {
    s.str("");
    s << "Encryption connected: " << (c->IsSecureSessionConnected() ? 1 : 0);
    add(s);
    timing_line();
    traffic_lines();
    s.str("");
    s << "Encryption Mode: " << c->GetEncryptionMode() << ", Cipher: " << c->GetEncryptionSessionName()
      << ", Encrypted Bytes Sent: " << FormatMegabytes(c->GetEncryptedBytesSent())
      << " MB, Encrypted Bytes Recv: " << FormatMegabytes(c->GetEncryptedBytesReceived()) << " MB";
    add(s);
    lines->push_back(kDashes);
    return;
  }

  NetworkDetails details;
  if (network) {
    network->FillNetworkDetails(&details);
  }
  s.str("");
  s << "ISP: " << (network_manager_ ? network_manager_->GetIsp(guid) : std::string())
    << ", ISP Type: " << details.isp_type
    << ", Country: " << (network_manager_ ? network_manager_->GetCountryCode(guid) : std::string());
  add(s);
  s.str("");
  s << "Internal conns: " << c->GetNumCricketConnections() << ", write: " << c->GetNumWriteConnections()
    << ", pending: " << c->GetNumPendingConnections();
  add(s);
  s.str("");
  s << "DownBw: " << FormatTwoDecimals(c->GetReceiveBandwidthEstimate())
    << " Mbps, UpBw: " << FormatTwoDecimals(c->GetSendBandwidthEstimate())
    << " Mbps, DownUsage: " << FormatTwoDecimals(c->GetReceiveRate())
    << " Mbps, UpUsage: " << FormatTwoDecimals(c->GetSendRate())
    << " Mbps, EstSend = " << FormatTwoDecimals(c->GetWeightedSendBandwidthEstimate()) << " Mbps";
  add(s);
  s.str("");
  s << "Send Retrans: " << (c->IsSendRetransmitEnabled() ? 1 : 0)
    << ", Recv Retrans: " << (c->IsRecvRetransmitEnabled() ? 1 : 0);
  add(s);
  s.str("");
  s << "Priority: " << NetworkPriorityName(c->GetPriority()) << ", Cost Usage Index: " << c->GetCostUsageIndex()
    << " Minutes Connected: " << c->GetConnectedMinutes() << ", Stable Minutes: " << c->GetStableMinutes();
  add(s);
  const std::pair<int, int> modes = c->GetDirectionalModes();
  s.str("");
  s << "Upload Mode: " << DirectionalModeName(modes.first)
    << ", Target connections: " << backup_usage_.target_connections;
  add(s);
  s.str("");
  s << "Download Mode: " << DirectionalModeName(modes.second)
    << ", Target connections: " << num_target_connections_down_;
  add(s);
  if (const UsageLimit* usage = c->GetDataUsage()) {
    s.str("");
    s << "Overused? " << (c->IsUsageOverLimit(1.0, true, true) ? "Yes" : "No") << ", Monthly "
      << usage->monthly_usage << "/" << usage->monthly_limit << ", Daily " << usage->daily_usage << "/("
      << usage->daily_limit << "+" << usage->daily_boost << "), Ignored? " << (usage->ignored ? "Yes" : "No");
    add(s);
  }
  s.str("");
  s << "Inflight Bytes: " << c->GetBytesInFlight() << ", Congestion Window: " << c->GetCongestionWindow()
    << ", Scale: " << c->GetProbeScale() << "(" << c->GetProbeScale() * 0.25 << "x)";
  add(s);
  s.str("");
  s << "Pacing Bytes: " << c->GetPacingBytes() << ", Pacing Rate: " << c->GetPacingRateBits()
    << ", LockedBps: " << c->GetLockedBandwidth() << " recv, " << c->GetPacingRateBits() / 8 << " send";
  add(s);
  s.str("");
  s << "Filtered = " << (c->IsBondingFiltered() ? 1 : 0)
    << ", Sec Since Removed Bytes: " << c->GetBondingFilteredTotalTime() / 1000;
  add(s);
  timing_line();
  s.str("");
  s << "RTT: " << c->GetLatency() << ", Packet RTT: " << c->GetPacketLatency() << ", Remote RTT: "
    << c->GetRemoteRtt() << ", BBRMin: " << c->GetMinLatency();
  add(s);
  s.str("");
  s << "Send timeout: " << c->GetSendTimeout() << ", loss wait time: " << c->GetReorderWaitTimeout()
    << ", MTU: " << c->GetMtu();
  add(s);
  traffic_lines();
  s.str("");
  s << "Encryption Mode: " << c->GetEncryptionMode() << ", Connected: " << (c->IsSecureSessionConnected() ? 1 : 0)
    << ", Encrypted Bytes Sent: " << FormatMegabytes(c->GetEncryptedBytesSent())
    << " MB, Encrypted Bytes Recv: " << FormatMegabytes(c->GetEncryptedBytesReceived())
    << " MB, write fails = " << c->GetEncryptionWriteFailures();
  add(s);
  s.str("");
  s << "Recv Packets Lost: " << c->GetReceivedLostPackets() << ", Recv Packets OOO: " << c->GetOutOfOrderPackets()
    << ", Recv Duplicate Packets: " << c->GetDuplicatePackets();
  add(s);
  // No packet is counted as oversize: the line keeps its place for readers.
  s.str("");
  s << "Recv Loss: " << FormatTwoDecimals(c->GetReceivedLoss() * 100)
    << "%, Sent Loss: " << FormatTwoDecimals(c->GetSentLoss() * 100) << "%, Oversize Packets: " << 0;
  add(s);
  s.str("");
  s << "Recv Retransmits: " << c->GetRetransmissionsReceived() << ", Sent Retransmits: " << c->GetRetransmissionsSent();
  add(s);
  lines->push_back(kDashes);
}

void KelvaronTransportChannel::GetTunnelStatsJson(Json::Value* json) {
  const TunnelStats& stats = *tunnel_stats_;
  (*json)[kStatsKeys.time] = FormatCurrentTime(kLocalTimeFormat, false);
  (*json)["timestamp"] = Json::Int64(NowSeconds());
  (*json)[kStatsKeys.version] = kProgramVersion;

  Json::Value tunnel(Json::objectValue);
  tunnel["connect_time"] = connect_time_utc_;
  tunnel[kStatsKeys.server] = server_.name;
  tunnel["server_is_private"] = server_.isPrivate;
  tunnel["num_conns"] = Json::UInt64(transport_usable_connections_.size());
  tunnel["protocol_pref"] = prefer_tcp_connections_ ? "TCP" : "UDP";
  tunnel[kStatsKeys.overflow_threshold] = overflow_threshold_;
  tunnel["sent_packets"] = Json::UInt64(stats.packets_sent);
  tunnel["recv_packets"] = Json::UInt64(reordering_buffer_.GetDeliveredCount());
  tunnel["recv_bytes"] = Json::UInt64(stats.receive_meter.GetTotal());
  tunnel["sent_bytes"] = Json::UInt64(stats.send_meter.GetTotal());
  tunnel["recv_mbps"] = BytesPerSecondToMbps(stats.receive_meter.GetLastRate());
  tunnel["send_mbps"] = BytesPerSecondToMbps(stats.send_meter.GetLastRate());
  tunnel["recv_queue"] = Json::UInt64(reordering_buffer_.GetQueueSize());
  tunnel["recv_wait"] = reordering_buffer_.GetWaitTime();
  tunnel["inflight_queue"] = Json::UInt64(sent_queue_.GetSize());
  tunnel["retrans_packets"] = Json::UInt64(stats.retransmitted_packets);
  tunnel["retrans_requests"] = Json::UInt64(stats.retransmission_requests);
  tunnel["successful_retrans"] = Json::UInt64(stats.successful_retransmissions);
  tunnel["pending_retrans_requests"] = Json::UInt64(GetPendingRetransmissionRequests());
  tunnel["redund_packets"] = Json::UInt64(stats.redundant_packets);
  tunnel[kStatsKeys.num_failovers] = stats.failovers;
  tunnel[kStatsKeys.cp_detect] = stats.captive_portals_detected;
  tunnel[kStatsKeys.cp_success] = stats.captive_portals_passed;
  tunnel[kStatsKeys.up_benefit] = BenefitJson(stats.upload_benefit, kStatsKeys.num_connections,
                                              kStatsKeys.fastest_conn_mbps, kStatsKeys.combined_mbps);
  tunnel[kStatsKeys.down_benefit] = BenefitJson(stats.download_benefit, kStatsKeys.num_connections,
                                                kStatsKeys.fastest_conn_mbps, kStatsKeys.combined_mbps);
  (*json)["tunnel"] = tunnel;

  Json::Value connections(Json::arrayValue);
  for (KelvaronConnection* c : transport_usable_connections_) {
    connections.append(c->GetStatsJson());
  }
  (*json)[kStatsKeys.connections] = connections;
}

Json::Value KelvaronTransportChannel::GetSessionStatsJson() {
  if (connect_tick_ == 0) {
    return Json::Value();
  }
  const TunnelStats& stats = *tunnel_stats_;
  const int64_t now = NowMonotonicMillis();
  const SessionBaselines current{stats.failovers,
                                 stats.receive_meter.GetTotal(),
                                 stats.send_meter.GetTotal(),
                                 stats.packets_sent,
                                 reordering_buffer_.GetDeliveredCount(),
                                 stats.retransmitted_packets,
                                 stats.redundant_packets,
                                 stats.total_streams,
                                 stats.failover_saves,
                                 stats.redundant_saves,
                                 stats.speed_saves,
                                 stats.unique_saves};
  const SessionBaselines base =
      baseline_record_.lock() == tunnel_stats_ ? session_baselines_ : SessionBaselines();

  Json::Value json(Json::objectValue);
  const Json::Value long_name = server_.description.isObject() ? server_.description.get("longName", Json::Value()) : Json::Value();
  json[kStatsKeys.type] = long_name.isString() && long_name.asString() == kProxyServerName ? "Proxy" : "Tunnel";
  json["timestamp"] = Json::Int64(NowSeconds());
  json["sessionUUID"] = session_uuid_;
  json["durationSeconds"] = Json::Int64(now > connect_tick_ ? (now - connect_tick_) / 1000 : 0);
  json["bondingMode"] = chooser_ ? ConnectionChooserTypeName(chooser_->type()) : std::string("Unknown");
  std::string stream_mode = "None";
  if (chooser_ && chooser_->type() == CONNECTION_CHOOSER_STREAMING) {
    stream_mode = chooser_->GetMode() == kRedundantStreamMode ? "Redundant" : "Speed";
  }
  json["streamMode"] = stream_mode;
  json["numFailovers"] = Json::UInt64(DeltaSince(current.failovers, base.failovers));
  json["bytesReceived"] = Json::UInt64(DeltaSince(current.bytes_received, base.bytes_received));
  json["bytesSent"] = Json::UInt64(DeltaSince(current.bytes_sent, base.bytes_sent));
  json["sentPackets"] = Json::UInt64(DeltaSince(current.packets_sent, base.packets_sent));
  json["recvPackets"] = Json::UInt64(DeltaSince(current.packets_received, base.packets_received));
  json["maxDownload"] = Json::UInt64(session_interval_.max_download_bps);
  json["maxUpload"] = Json::UInt64(session_interval_.max_upload_bps);
  json["connectTime"] = connect_time_utc_;
  json[kStatsKeys.server] = server_.name;
  json["serverIsPrivate"] = server_.isPrivate;
  json["upBenefit"] = BenefitJson(stats.upload_benefit, "numConnections", "fastestConnMbps", "combinedMbps");
  json["downBenefit"] = BenefitJson(stats.download_benefit, "numConnections", "fastestConnMbps", "combinedMbps");
  json["retransPackets"] = Json::UInt64(DeltaSince(current.retransmitted_packets, base.retransmitted_packets));
  json["redundPackets"] = Json::UInt64(DeltaSince(current.redundant_packets, base.redundant_packets));
  json["totalStreams"] = Json::UInt64(DeltaSince(current.total_streams, base.total_streams));
  json["streamFailoverSaves"] = Json::UInt64(DeltaSince(current.failover_saves, base.failover_saves));
  json["streamSpeedSaves"] = Json::UInt64(DeltaSince(current.speed_saves, base.speed_saves));
  json["streamRedundantSaves"] = Json::UInt64(DeltaSince(current.redundant_saves, base.redundant_saves));
  json["streamUniqueSaves"] = Json::UInt64(DeltaSince(current.unique_saves, base.unique_saves));
  const SessionInterval& interval = session_interval_;
  json["streamSeconds"] = Json::UInt64(interval.streaming_seconds);
  json["streamBytesReceived"] = Json::UInt64(interval.streaming_bytes_received);
  json["streamBytesSent"] = Json::UInt64(interval.streaming_bytes_sent);
  const uint64_t seconds = interval.streaming_seconds;
  json["streamRecvBps"] = Json::UInt64(seconds != 0 ? interval.streaming_bytes_received / seconds : 0);
  json["streamSentBps"] = Json::UInt64(seconds != 0 ? interval.streaming_bytes_sent / seconds : 0);

  session_interval_ = SessionInterval();
  if (stats_period_ended_) {
    // The session ended with this report: the next one waits for a connect.
    connect_tick_ = 0;
    session_baselines_ = SessionBaselines();
    baseline_record_.reset();
  } else {
    connect_tick_ = now;
    session_baselines_ = current;
    baseline_record_ = tunnel_stats_;
  }
  return json;
}

}  // namespace kelvaron
