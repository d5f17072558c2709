// The control messages both ends of the tunnel exchange inside tunnel
// packets: how one is built and sent, which connections carry it, how an
// announced setting is repeated until the peer echoes it, and what the
// channel does with each message it receives.

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/jsoneventlogger.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/kelvaronconnection.h"

namespace kelvaron {

namespace {

// Names of the messages in the send-failure log.
constexpr char kDisconnectName[] = "disconnect message";
constexpr char kAlgUpdateName[] = "connection alg update";
constexpr char kAlgConfirmationName[] = "connection alg confirmation";
constexpr char kPriorityUpdateName[] = "network priority update";
constexpr char kRemoveName[] = "connection remove";
constexpr char kRemoveConfirmationName[] = "connection remove confirmation";
constexpr char kOverflowName[] = "secondary overflow message";
constexpr char kMaxRedundantName[] = "max redundant sends message";
constexpr char kTargetConnectionsName[] = "num target connections message";
constexpr char kFlowClosedName[] = "flow closed message";
constexpr char kPacketUnavailableName[] = "packet unavailable message";
constexpr char kGlobalRetransmissionName[] = "global retransmission message";
constexpr char kAllowOpenWindowName[] = "allow open window message";
constexpr char kPreferredProtocolName[] = "preferred protocol message";
constexpr char kBondingFilterName[] = "bonding filter msg";
constexpr char kWebSocketName[] = "websocket transport message";
constexpr char kDnsName[] = "dns server ips";
constexpr char kAggregationName[] = "packet aggregation message";
constexpr char kCompressionName[] = "packet header compression message";
constexpr char kCompressionResetName[] = "packet header compression reset flowstate message";
constexpr char kDscpRulesName[] = "DSCP rules message";
constexpr char kFixedDelayName[] = "fixed delay message";

// The event-log field that carries the effective overflow threshold.
constexpr char kOverflowEventField[] = "overflow_threshold";

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void WriteBE16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void WriteBE32(uint8_t* p, uint32_t value) {
  WriteBE16(p, static_cast<uint16_t>(value >> 16));
  WriteBE16(p + 2, static_cast<uint16_t>(value));
}

bool ParseJson(const uint8_t* data, size_t length, Json::Value* out) {
  return rtc::ParseJson(std::string_view(reinterpret_cast<const char*>(data), length), out);
}

// The overflow threshold as the peer sees it: whole kbps.
uint32_t OverflowKbps(double mbps) { return static_cast<uint32_t>(std::lround(mbps * 1000)); }

}  // namespace

// ---- sending ----

bool KelvaronTransportChannel::SendTunnelMessage(uint16_t type, const uint8_t* body, size_t length, const char* name,
                                                 KelvaronConnection* connection, bool redundant, uint32_t retry_id,
                                                 int retry_delay_ms, rtc::MessageData* retry_data) {
  bool sent = false;
  PacketRef packet = MakeControlPacket(type, body, length);
  if (packet) {
    sent = SendControlPacket(packet.get(), connection, redundant);
    if (!sent && !usable_connections_.empty()) {
      RTC_LOG(LS_INFO) << "Failed to send " << name << ", with " << usable_connections_.size()
                       << " active connections";
    }
  }
  if (retry_id != 0) {
    thread_->Clear(this, retry_id);
    // An idle channel has no peer to echo the value: its next connect
    // announces everything again.
    if (active_) {
      PostOnce(retry_id, retry_delay_ms, retry_data);
      retry_data = nullptr;
    }
  }
  delete retry_data;
  return sent;
}

PacketRef KelvaronTransportChannel::MakeControlPacket(uint16_t type, const uint8_t* body, size_t length) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(std::max(length, kControlPayloadLength)));
  if (packet) {
    packet->SetFlag(Packet::MESSAGE_PACKET, true);
    packet->SetSeqNum(type);
    if (length > 0) {
      std::memcpy(packet->GetPayload(), body, length);
    }
    packet->SetPayloadLength(length);
  }
  return packet;
}

bool KelvaronTransportChannel::SendControlPacket(Packet* packet, KelvaronConnection* connection, bool redundant) {
  KelvaronConnection* target = connection;
  int wanted = redundant ? kRedundantControlCopies : 1;
  if (target == nullptr && control_connection_ != nullptr && !control_connection_->IsPoor()) {
    target = control_connection_;
    // A lossy control link gets company.
    if (target->GetSentLoss() > 0 || target->GetReceivedLoss() > 0) {
      wanted = kRedundantControlCopies;
    }
  }
  int successes = 0;
  if (target != nullptr && SendOnConnection(packet, target) == 0) {
    ++successes;
    if (wanted == 1) {
      return true;
    }
  }
  const std::vector<KelvaronConnection*> usable = usable_connections_;
  for (KelvaronConnection* c : usable) {
    if (successes >= wanted) {
      break;
    }
    if (c != target && SendOnConnection(packet, c) == 0) {
      ++successes;
    }
  }
  return successes > 0;
}

bool KelvaronTransportChannel::SendSetting(InBandMessageType type, uint8_t value, const char* name,
                                           KelvaronConnection* connection, bool redundant, uint32_t retry_id) {
  return SendTunnelMessage(type, &value, 1, name, connection, redundant, retry_id, kSettingRetryMs);
}

void KelvaronTransportChannel::SendDisconnectMessage(uint8_t reason) {
  if (!active_) {
    return;
  }
  SendTunnelMessage(DISCONNECT, &reason, 1, kDisconnectName, nullptr, true);
}

void KelvaronTransportChannel::SendAlgorithmUpdate() { SendConnectionAlgUpdate(false, false, nullptr); }

void KelvaronTransportChannel::SendConnectionAlgUpdate(bool confirmation, bool redundant,
                                                       KelvaronConnection* connection) {
  if (!active_) {
    return;
  }
  if (!chooser_) {
    RTC_LOG(LS_INFO) << "conn chooser is NULL, not able to send update";
    return;
  }
  const uint8_t type = static_cast<uint8_t>(chooser_->type());
  SendTunnelMessage(confirmation ? CONNECTION_ALG_CONFIRMATION : CONNECTION_ALG_UPDATE, &type, 1,
                    confirmation ? kAlgConfirmationName : kAlgUpdateName, connection, redundant,
                    MSG_RESEND_ALGORITHM, kSettingRetryMs, new rtc::TypedMessageData<bool>(confirmation));
}

void KelvaronTransportChannel::ApplyConnectionChooserType(int type) {
  // The code form does the same work: set, announce, re-read the transport.
  SetConnectionChooserType(ConnectionChooserTypeCode(type));
}

void KelvaronTransportChannel::SendNetworkPriorityUpdate(uint8_t remote_id, int priority) {
  SendNetworkPriorityUpdate(remote_id, priority, false);
}

void KelvaronTransportChannel::SendNetworkPriorityUpdate(uint8_t connection_id, int priority, bool confirmation) {
  if (connections_.empty()) {
    RTC_LOG(LS_INFO) << "No connections to send alg update";
    return;
  }
  KelvaronConnection* target = FindConnectionByRemoteId(connection_id);
  if (target == nullptr) {
    RTC_LOG(LS_INFO) << "Unrecognized remote conn id in NetworkPriorityUpdate: " << int{connection_id};
    LogConnectionIds();
    return;
  }
  const uint8_t body[2] = {connection_id, static_cast<uint8_t>(priority)};
  SendTunnelMessage(confirmation ? NETWORK_PRIORITY_CONFIRMATION : NETWORK_PRIORITY_UPDATE, body, sizeof(body),
                    kPriorityUpdateName, target, false);
}

void KelvaronTransportChannel::SendConnectionRemoveMessage(const PendingRemoval& removal) {
  // The caller raised the entry's count before this send (the first send
  // goes at 0): kMaxRemovalTries sends in all.
  if (removal.tries >= kMaxRemovalTries) {
    return;
  }
  SendConnectionRemoveMessage(removal.connection_id, removal.remote_id, removal.local_port, false,
                              removal.tries > 0);
}

void KelvaronTransportChannel::SendConnectionRemoveMessage(uint8_t first_id, uint8_t second_id, uint16_t port,
                                                           bool confirmation, bool redundant) {
  if (!confirmation) {
    const bool pending = std::any_of(pending_removals_.begin(), pending_removals_.end(), [&](const auto& r) {
      return r.connection_id == first_id && r.remote_id == second_id && r.local_port == port;
    });
    if (!pending) {
      return;
    }
  }
  uint8_t body[4] = {first_id, second_id, 0, 0};
  size_t length = 2;
  if (port != 0) {
    WriteBE16(body + 2, port);
    length = 4;
  }
  SendTunnelMessage(confirmation ? CONNECTION_REMOVE_CONFIRMATION : CONNECTION_REMOVE, body, length,
                    confirmation ? kRemoveConfirmationName : kRemoveName, nullptr, redundant);
}

void KelvaronTransportChannel::SendSecondaryOverflowMessage() { SendSecondaryOverflowMessage(nullptr, false); }

void KelvaronTransportChannel::SendSecondaryOverflowMessage(KelvaronConnection* connection, bool redundant) {
  const uint32_t kbps = OverflowKbps(overflow_threshold_);
  RTC_LOG(LS_INFO) << "Sending secondary overflow message, overflow = " << kbps << " Kbps";
  if (JsonEventLogger* logger = event_logger()) {
    logger->SetCommonField(kOverflowEventField, overflow_threshold_);
  }
  uint8_t body[4];
  WriteBE32(body, kbps);
  SendTunnelMessage(SECONDARY_OVERFLOW, body, sizeof(body), kOverflowName, connection, redundant,
                    MSG_RESEND_SECONDARY_OVERFLOW, kSettingRetryMs);
}

void KelvaronTransportChannel::SendMaxRedundantSendsMessage(KelvaronConnection* connection, bool redundant) {
  RTC_LOG(LS_INFO) << "Sending max redundant sends message, max_redundant_sends = " << max_redundant_sends_;
  SendSetting(MAX_REDUNDANT_SENDS, static_cast<uint8_t>(max_redundant_sends_), kMaxRedundantName, connection,
              redundant, MSG_RESEND_MAX_REDUNDANT);
}

void KelvaronTransportChannel::SendNumTargetConnectionsMessage(KelvaronConnection* connection, bool redundant) {
  RTC_LOG(LS_INFO) << "Sending num target connections message = " << num_target_connections_down_;
  SendSetting(NUM_TARGET_CONNECTIONS, static_cast<uint8_t>(num_target_connections_down_), kTargetConnectionsName,
              connection, redundant, MSG_RESEND_TARGET_CONNECTIONS);
}

void KelvaronTransportChannel::SendFlowClosedMessage(uint16_t flow, KelvaronConnection* connection,
                                                     bool redundant) {
  PacketRef packet = MakeControlPacket(FLOW_CLOSED, nullptr, 0);
  if (!packet) {
    return;
  }
  packet->SetFlow(flow);
  if (!SendControlPacket(packet.get(), connection, redundant) && !usable_connections_.empty()) {
    RTC_LOG(LS_INFO) << "Failed to send " << kFlowClosedName << ", with " << usable_connections_.size()
                     << " active connections";
  }
}

void KelvaronTransportChannel::SendPacketUnavailable(uint16_t flow, uint16_t seq, uint16_t conn_seq,
                                                     uint8_t connection_id) {
  // The far end asks again every few milliseconds, on every link, until the
  // first answer reaches it, and a request names a whole run of numbers:
  // answering every repeat sent one message per number per request, which
  // after a burst of loss came to a third of all the tunnel sent and
  // crowded the slow link's queue with them. One answer per packet per
  // round trip; a repeat that comes later (the answer was lost) is
  // answered again.
  const int64_t now = rtc::TimeMillis();
  unavailable_answered_.Prune(now, RequestRepeatWindowMs());
  const uint64_t key = (uint64_t{RequestKey(connection_id, conn_seq)} << 32) | FlowRequestKey(flow, seq);
  if (!unavailable_answered_.Insert(key, now)) {
    return;
  }
  uint8_t body[7];
  WriteBE16(body, flow);
  WriteBE16(body + 2, seq);
  WriteBE16(body + 4, conn_seq);
  body[6] = connection_id;
  SendTunnelMessage(PACKET_UNAVAILABLE, body, sizeof(body), kPacketUnavailableName, nullptr, false);
}

void KelvaronTransportChannel::SendGlobalRetransmissionMessage() { SendGlobalRetransmissionMessage(nullptr, false); }

void KelvaronTransportChannel::SendGlobalRetransmissionMessage(KelvaronConnection* connection, bool redundant) {
  SendSetting(GLOBAL_RETRANSMISSION, global_retransmission_ ? 1 : 0, kGlobalRetransmissionName, connection,
              redundant, MSG_RESEND_GLOBAL_RETRANSMISSION);
}

void KelvaronTransportChannel::SendAllowOpenWindowMessage(KelvaronConnection* connection, bool redundant) {
  SendSetting(ALLOW_OPEN_WINDOW, backup_usage_.allow_open_window ? 1 : 0, kAllowOpenWindowName, connection,
              redundant, MSG_RESEND_ALLOW_OPEN_WINDOW);
}

void KelvaronTransportChannel::SendPreferredProtocolMessage() { SendPreferredProtocolMessage(nullptr, false); }

void KelvaronTransportChannel::SendPreferredProtocolMessage(KelvaronConnection* connection, bool redundant) {
  UpdateTransportMode();
  // The wire value says "UDP preferred".
  SendSetting(PREFERRED_PROTOCOL, prefer_tcp_connections_ ? 0 : 1, kPreferredProtocolName, connection, redundant,
              MSG_RESEND_PREFERRED_PROTOCOL);
}

void KelvaronTransportChannel::UpdatePreferredProtocol() {
  if (active_) {
    SendPreferredProtocolMessage();
  }
}

void KelvaronTransportChannel::SendBondingFilterMessage(KelvaronConnection* connection, bool redundant) {
  SendSetting(BONDING_FILTER, IsBondingFilterEnabled() ? 1 : 0, kBondingFilterName, connection, redundant,
              MSG_RESEND_BONDING_FILTER);
}

void KelvaronTransportChannel::SendWebSocketTransportMessage() { SendWebSocketTransportMessage(nullptr, false); }

void KelvaronTransportChannel::SendWebSocketTransportMessage(KelvaronConnection* connection, bool redundant) {
  SendSetting(WEBSOCKET_TRANSPORT, IsForceWebSocketTransport() ? 1 : 0, kWebSocketName, connection, redundant,
              MSG_RESEND_WEBSOCKET_TRANSPORT);
}

void KelvaronTransportChannel::SendDnsUpdateMessage(bool redundant) {
  const std::string text = rtc::JsonToCompactString(dns_servers_);
  RTC_LOG(LS_INFO) << "SendDnsUpdateMessage " << text;
  SendTunnelMessage(DNS_SERVER_IPS, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kDnsName, nullptr,
                    redundant, MSG_RESEND_DNS_SERVERS, kSettingRetryMs);
}

void KelvaronTransportChannel::SendPacketAggregationMessage(uint16_t size, KelvaronConnection* connection,
                                                            bool redundant) {
  uint8_t body[4];
  WriteBE16(body, packet_aggregation_ ? 1 : 0);
  WriteBE16(body + 2, size);
  SendTunnelMessage(PACKET_AGGREGATION, body, sizeof(body), kAggregationName, connection, redundant,
                    MSG_RESEND_PACKET_AGGREGATION, kSettingRetryMs);
}

void KelvaronTransportChannel::SendHeaderCompressionMessage(KelvaronConnection* connection, bool redundant) {
  SendSetting(HEADER_COMPRESSION, header_compression_ ? 1 : 0, kCompressionName, connection, redundant,
              MSG_RESEND_HEADER_COMPRESSION);
}

void KelvaronTransportChannel::SendHeaderCompressionResetMessage(uint16_t flow_number) {
  if (!active_) {
    return;
  }
  RTC_LOG(LS_INFO) << "Sending packet header compression reset flowstate message, flow num " << flow_number << " ("
                   << htons(flow_number) << ")";
  uint8_t body[2];
  WriteBE16(body, flow_number);
  SendTunnelMessage(HEADER_COMPRESSION_RESET, body, sizeof(body), kCompressionResetName, nullptr, false);
}

void KelvaronTransportChannel::SendDscpRulesMessage(KelvaronConnection* connection, bool redundant) {
  if (!active_) {
    return;
  }
  uint8_t body[kMaxDscpRulesLength];
  size_t length = 0;
  length += EncodeDscpRules(kDscpListReplication, dscp_rules_, body + length, sizeof(body) - length);
  length += EncodeDscpRules(kDscpListRetransmission, dscp_retransmission_rules_, body + length, sizeof(body) - length);
  length += EncodeDscpRules(kDscpListMonitoringTags, dscp_monitoring_tags_, body + length, sizeof(body) - length);
  RTC_LOG(LS_INFO) << "Sending DSCP rules message with " << dscp_rules_.size() << " rules and "
                   << dscp_retransmission_rules_.size() << " retransmission rules and " << dscp_monitoring_tags_.size()
                   << " monitoring tags, total length " << length;
  SendTunnelMessage(DSCP_RULES, body, length, kDscpRulesName, connection, redundant, MSG_RESEND_DSCP_RULES,
                    kSettingRetryMs);
}

void KelvaronTransportChannel::SendFixedDelayMessage(KelvaronConnection* connection, bool redundant) {
  if (!active_) {
    return;
  }
  RTC_LOG(LS_INFO) << "Sending fixed delay message, delay = " << fixed_delay_;
  uint8_t body[2];
  WriteBE16(body, fixed_delay_);
  SendTunnelMessage(FIXED_DELAY, body, sizeof(body), kFixedDelayName, connection, redundant, MSG_RESEND_FIXED_DELAY,
                    kSettingRetryMs);
}

void KelvaronTransportChannel::SendInitialUpdates() {
  // Each message goes on every usable connection, so that the server hears
  // of the settings on whichever link it reads first.
  const std::vector<KelvaronConnection*> usable = usable_connections_;
  auto on_each = [&usable](const std::function<void(KelvaronConnection*)>& send) {
    if (usable.empty()) {
      send(nullptr);
    }
    for (KelvaronConnection* c : usable) {
      send(c);
    }
  };
  on_each([this](KelvaronConnection* c) { SendConnectionAlgUpdate(false, false, c); });
  on_each([this](KelvaronConnection* c) { SendSecondaryOverflowMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendGlobalRetransmissionMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendAllowOpenWindowMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendPreferredProtocolMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendBondingFilterMessage(c, false); });
  on_each([this](KelvaronConnection* c) {
    SendPacketAggregationMessage(static_cast<uint16_t>(kJumboMaxEncapsulatedLength), c, false);
  });
  on_each([this](KelvaronConnection* c) { SendHeaderCompressionMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendWebSocketTransportMessage(c, false); });
  // The DNS list has no addressed form: copies reach the other links.
  SendDnsUpdateMessage(usable.size() > 1);
  on_each([this](KelvaronConnection* c) { SendMaxRedundantSendsMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendNumTargetConnectionsMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendDscpRulesMessage(c, false); });
  on_each([this](KelvaronConnection* c) { SendFixedDelayMessage(c, false); });
}

// ---- setters ----

void KelvaronTransportChannel::SetAllowOpenWindow(uint8_t allow) {
  const bool on = allow != 0;
  if (on == backup_usage_.allow_open_window) {
    return;
  }
  RTC_LOG(LS_INFO) << "SetAllowOpenWindow: " << int{allow};
  backup_usage_.allow_open_window = on;
  SendAllowOpenWindowMessage(nullptr, false);
}

void KelvaronTransportChannel::SetMaxRedundantSends(uint64_t value) {
  RTC_LOG(LS_INFO) << "SetMaxRedundantSends: " << value;
  const bool changed = value != max_redundant_sends_;
  max_redundant_sends_ = value;
  if (active_ && changed) {
    SendMaxRedundantSendsMessage(nullptr, false);
  }
}

bool KelvaronTransportChannel::SetNumTargetConnections(int up, int down) {
  up = std::max(up, 1);
  down = std::max(down, 1);
  RTC_LOG(LS_INFO) << "SetNumTargetConnections: up " << up << ", down " << down;
  const bool unchanged = up == backup_usage_.target_connections && down == num_target_connections_down_;
  backup_usage_.target_connections = up;
  num_target_connections_down_ = down;
  if (active_ && !unchanged) {
    SendNumTargetConnectionsMessage(nullptr, false);
    UpdateBackupUsage();
  }
  return unchanged;
}

void KelvaronTransportChannel::SetPacketAggregationEnabled(bool on) {
  RTC_LOG(LS_INFO) << "SetPacketAggregationEnabled: " << on;
  const bool changed = on != packet_aggregation_;
  packet_aggregation_ = on;
  const auto size = static_cast<uint16_t>(kJumboMaxEncapsulatedLength);
  if (changed) {
    SignalAggregationChanged(on, size);
  }
  if (active_) {
    SendPacketAggregationMessage(size, nullptr, false);
  }
}

void KelvaronTransportChannel::SetPacketHeaderCompressionEnabled(bool on) {
  RTC_LOG(LS_INFO) << "SetPacketHeaderCompressionEnabled: " << on;
  const bool changed = on != header_compression_;
  header_compression_ = on;
  if (changed) {
    SignalCompressionChanged(on);
  }
  if (active_) {
    SendHeaderCompressionMessage(nullptr, false);
  }
}

void KelvaronTransportChannel::SetDnsServers(const Json::Value& servers) {
  if (servers == dns_servers_) {
    return;
  }
  dns_servers_ = servers;
  if (active_) {
    SendDnsUpdateMessage(false);
  }
}

void KelvaronTransportChannel::SetDscpRules(const DscpRuleMap& rules, bool send) {
  dscp_rules_ = rules;
  if (active_ && send) {
    SendDscpRulesMessage(nullptr, false);
  }
}

void KelvaronTransportChannel::SetDscpRetransmissionRules(const DscpRuleMap& rules, bool send) {
  dscp_retransmission_rules_ = rules;
  if (active_ && send) {
    SendDscpRulesMessage(nullptr, false);
  }
}

void KelvaronTransportChannel::SetFixedDelay(uint16_t ms) {
  if (ms == fixed_delay_) {
    return;
  }
  fixed_delay_ = ms;
  reordering_buffer_.SetFixedDelay(ms);
  if (active_) {
    SendFixedDelayMessage(nullptr, false);
  }
}

void KelvaronTransportChannel::RemoveFlow(uint16_t flow_number) {
  reordering_buffer_.RemoveFlow(flow_number, false);
  sent_queue_.RemoveFlow(flow_number);
  // The number goes to a new flow: requests of the far end for the old one
  // would hold the new one's Seq Nums as under way, never answered.
  auto of_flow = [flow_number](uint32_t key) { return (key >> 16) == flow_number; };
  std::erase_if(requested_flow_packets_, of_flow);
  std::erase_if(peer_flow_requests_, of_flow);
  SendFlowClosedMessage(flow_number, nullptr, false);
}

// ---- connections named by the peer ----

KelvaronConnection* KelvaronTransportChannel::FindConnectionByRemoteId(uint8_t remote_id) const {
  auto it = remote_ids_.find(remote_id);
  return it == remote_ids_.end() ? nullptr : it->second;
}

void KelvaronTransportChannel::LogConnectionIds() const {
  RTC_LOG(LS_INFO) << "Current connections are: ";
  for (const auto& connection : connections_) {
    RTC_LOG(LS_INFO) << " -> " << connection->ToString();
  }
}

void KelvaronTransportChannel::DestroyConnectionById(uint8_t remote_id, uint8_t local_id, uint16_t port) {
  // Confirmed first: the link named may be the last one able to carry it.
  SendConnectionRemoveMessage(remote_id, local_id, port, true, false);
  KelvaronConnection* connection =
      remote_id != 0 ? FindConnectionByRemoteId(remote_id) : FindConnectionById(local_id);
  if (connection != nullptr) {
    if (port != 0) {
      sent_queue_.ForgetLocalPort(port);
      connection->CloseSocket(port);
    } else if (!connection->IsDestroyed()) {
      if (remote_id != 0) {
        RTC_LOG(LS_INFO) << "Destroying connection with remote id: " << int{remote_id} << " "
                         << connection->ToString();
      } else {
        RTC_LOG(LS_INFO) << "Destroying connection with local id: " << int{local_id} << " "
                         << connection->ToString();
      }
      connection->Destroy(true);
    }
  }
}

// ---- receiving ----

void KelvaronTransportChannel::OnInBandMessage(KelvaronConnection* connection, Packet* packet) {
  // A control message proves the link as well as a connectivity check would.
  connection->ReceivedPingResponseAll(connection->GetLatency());
  ProcessPacketValues(packet);

  const uint16_t type = packet->GetSeqNum();
  const uint8_t* body = packet->GetPayload();
  const size_t length = packet->GetPayloadLength();
  switch (type) {
    case DISCONNECT: {
      const int reason = length > 0 ? body[0] : 0;
      RTC_LOG(LS_INFO) << "Received tunnel disconnect message with type " << reason;
      SignalDisconnect(reason);
      return;
    }
    case CONNECTION_ALG_UPDATE:
      if (length > 0) {
        SetConnectionChooser(body[0]);
      }
      SendConnectionAlgUpdate(true, false, connection);
      return;
    case NETWORK_PRIORITY_UPDATE:
      OnNetworkPriorityMessage(connection, body, length);
      return;
    case NETWORK_PRIORITY_CONFIRMATION:
    case DNS_SERVER_IPS:
      return;
    case CONNECTION_REMOVE:
      OnConnectionRemoveMessage(body, length);
      return;
    case CONNECTION_REMOVE_CONFIRMATION: {
      if (length == 0) {
        RTC_LOG(LS_INFO) << "Received connection removal confirmation message with no payload";
        return;
      }
      const uint8_t first = body[0];
      const uint8_t second = length >= 2 ? body[1] : 0;
      const uint16_t port = length >= 4 ? ReadBE16(body + 2) : 0;
      pending_removals_.remove_if([&](const PendingRemoval& r) {
        return r.connection_id == first && r.remote_id == second && r.local_port == port;
      });
      return;
    }
    case CONNECTION_UNRELIABLE:
      OnConnectionUnreliableMessage(connection, body, length);
      return;
    case RETRANSMISSION_REQUEST:
      OnRetransmissionRequest(packet, body, length);
      return;
    case SEQUENCE_ACK:
      ++tunnel_stats_->sequence_acks_received;
      return;
    case FLOW_CLOSED:
      SignalFlowClosed(packet->GetFlow());
      return;
    case PACKET_UNAVAILABLE:
      OnPacketUnavailableMessage(body, length);
      return;
    case HEADER_COMPRESSION_RESET: {
      if (length < 2) {
        RTC_LOG(LS_INFO) << "Recv reset flowstate, invalid payload length " << length;
        return;
      }
      uint16_t raw;
      std::memcpy(&raw, body, sizeof(raw));
      const uint16_t flow = ReadBE16(body);
      RTC_LOG(LS_INFO) << "Recv reset flowstate for flow num " << flow << " (" << raw << ")";
      SignalCompressionReset(flow);
      return;
    }
    case SECONDARY_OVERFLOW:
    case MAX_REDUNDANT_SENDS:
    case NUM_TARGET_CONNECTIONS:
    case CONNECTION_ALG_CONFIRMATION:
    case GLOBAL_RETRANSMISSION:
    case ALLOW_OPEN_WINDOW:
    case PREFERRED_PROTOCOL:
    case BONDING_FILTER:
    case WEBSOCKET_TRANSPORT:
    case DNS_SERVER_ACK:
    case PACKET_AGGREGATION:
    case HEADER_COMPRESSION:
    case DSCP_RULES:
    case FIXED_DELAY:
      OnInBandSetting(type, body, length);
      return;
    default:
      RTC_LOG(LS_INFO) << "Received unrecognized inband message: " << type;
      return;
  }
}

// Echoes of announced settings: a match ends the repetition.
void KelvaronTransportChannel::OnInBandSetting(uint16_t type, const uint8_t* body, size_t length) {
  auto echo = [&](bool current, uint32_t retry_id) {
    if (length > 0 && (body[0] != 0) == current) {
      thread_->Clear(this, retry_id);
    }
  };
  switch (type) {
    case CONNECTION_ALG_CONFIRMATION:
      if (chooser_ && length > 0 && chooser_->type() == body[0]) {
        thread_->Clear(this, MSG_RESEND_ALGORITHM);
      }
      return;
    case SECONDARY_OVERFLOW:
      if (length >= 4 && ReadBE32(body) == OverflowKbps(overflow_threshold_)) {
        thread_->Clear(this, MSG_RESEND_SECONDARY_OVERFLOW);
      }
      return;
    case MAX_REDUNDANT_SENDS:
      if (length > 0) {
        RTC_LOG(LS_INFO) << "Received max redundant sends message for " << int{body[0]};
        if (body[0] == max_redundant_sends_) {
          thread_->Clear(this, MSG_RESEND_MAX_REDUNDANT);
        }
      }
      return;
    case NUM_TARGET_CONNECTIONS:
      if (length > 0 && body[0] == num_target_connections_down_) {
        thread_->Clear(this, MSG_RESEND_TARGET_CONNECTIONS);
      }
      return;
    case GLOBAL_RETRANSMISSION:
      echo(global_retransmission_, MSG_RESEND_GLOBAL_RETRANSMISSION);
      return;
    case ALLOW_OPEN_WINDOW:
      echo(backup_usage_.allow_open_window, MSG_RESEND_ALLOW_OPEN_WINDOW);
      return;
    case PREFERRED_PROTOCOL:
      echo(!prefer_tcp_connections_, MSG_RESEND_PREFERRED_PROTOCOL);
      return;
    case BONDING_FILTER:
      echo(IsBondingFilterEnabled(), MSG_RESEND_BONDING_FILTER);
      return;
    case WEBSOCKET_TRANSPORT:
      echo(IsForceWebSocketTransport(), MSG_RESEND_WEBSOCKET_TRANSPORT);
      return;
    case HEADER_COMPRESSION:
      echo(header_compression_, MSG_RESEND_HEADER_COMPRESSION);
      return;
    case PACKET_AGGREGATION:
      if (length >= 2 && (ReadBE16(body) != 0) == packet_aggregation_) {
        thread_->Clear(this, MSG_RESEND_PACKET_AGGREGATION);
      }
      return;
    case DNS_SERVER_ACK: {
      Json::Value servers;
      if (ParseJson(body, length, &servers) && servers == dns_servers_) {
        thread_->Clear(this, MSG_RESEND_DNS_SERVERS);
      } else {
        RTC_LOG(LS_INFO) << "DNS server ack failed";
      }
      return;
    }
    case DSCP_RULES:
      if (OnDscpRulesEcho(body, length)) {
        thread_->Clear(this, MSG_RESEND_DSCP_RULES);
      }
      return;
    case FIXED_DELAY:
      if (length <= 1) {
        RTC_LOG(LS_INFO) << "Received fixed delay message with invalid payload length " << length;
      } else if (ReadBE16(body) == fixed_delay_) {
        thread_->Clear(this, MSG_RESEND_FIXED_DELAY);
      }
      return;
    default:
      return;
  }
}

bool KelvaronTransportChannel::OnDscpRulesEcho(const uint8_t* body, size_t length) const {
  RTC_LOG(LS_INFO) << "Received DSCP rules message with length " << length;
  bool equal = true;
  size_t offset = 0;
  for (int lists = 0; lists < kMaxDscpRuleLists; ++lists) {
    DscpRuleMap rules;
    const uint8_t type = DecodeDscpRules(body + offset, length - offset, &rules);
    if (type == 0) {
      break;
    }
    RTC_LOG(LS_INFO) << "Parsed DSCP rules, type: " << int{type} << ", rules: " << rules.size();
    if (type == kDscpListReplication) {
      equal = equal && rules == dscp_rules_;
    } else if (type == kDscpListRetransmission) {
      equal = equal && rules == dscp_retransmission_rules_;
    } else if (type == kDscpListMonitoringTags) {
      equal = equal && rules == dscp_monitoring_tags_;
    }
    const size_t consumed = std::min(DscpRulesEncodedLength(body + offset, length - offset), length - offset);
    if (consumed == 0) {
      break;
    }
    offset += consumed;
  }
  return equal;
}

void KelvaronTransportChannel::OnNetworkPriorityMessage(KelvaronConnection* connection, const uint8_t* body,
                                                        size_t length) {
  if (length < 2) {
    RTC_LOG(LS_INFO) << "Received network priority update with invalid payload length " << length;
    return;
  }
  const uint8_t id = body[0];
  const int priority = body[1];
  if (KelvaronConnection* target = FindConnectionById(id)) {
    RTC_LOG(LS_INFO) << "Got priority update for " << target->ToString() << " : " << priority;
    target->SetPriority(priority, false);
  } else {
    RTC_LOG(LS_INFO) << "Unrecognized conn id: " << int{id};
    LogConnectionIds();
  }
  UpdateBackupUsage();
  UpdateWriteConnection(true, kUpdatePacketSize);
  SendNetworkPriorityUpdate(id, priority, true);
}

void KelvaronTransportChannel::OnConnectionRemoveMessage(const uint8_t* body, size_t length) {
  if (length == 0) {
    RTC_LOG(LS_INFO) << "Received connection removal message with no payload";
    return;
  }
  PendingRemoval removal;
  removal.remote_id = body[0];
  removal.connection_id = length >= 2 ? body[1] : 0;
  removal.local_port = length >= 4 ? ReadBE16(body + 2) : 0;
  RTC_LOG(LS_INFO) << "Received connection removal message for remote id: " << int{removal.remote_id}
                   << ", local id: " << int{removal.connection_id} << ", port: " << removal.local_port;
  PostOnce(MSG_REMOVE_PEER_CONNECTION, 0, new rtc::TypedMessageData<PendingRemoval>(removal));
}

void KelvaronTransportChannel::OnConnectionUnreliableMessage(KelvaronConnection* connection, const uint8_t* body,
                                                             size_t length) {
  if (length == 0) {
    return;
  }
  KelvaronConnection* unreliable = FindConnectionByRemoteId(body[0]);
  if (unreliable == nullptr) {
    return;
  }
  if (length >= 3) {
    unreliable->SetUnreliableByPort(ReadBE16(body + 1));
    return;
  }
  // The peer judges from what it no longer receives; the link it heard
  // this on, and its network, are evidently still getting through.
  if (unreliable == connection || unreliable->GetPortId() == connection->GetPortId()) {
    return;
  }
  unreliable->SetLosingConnectivity(true);
  thread_->Clear(this, MSG_UPDATE_STATES);
  SetConnectionUnackedPackets(unreliable, true);
  PostOnce(MSG_UPDATE_STATES, 0);
}

void KelvaronTransportChannel::OnPacketUnavailableMessage(const uint8_t* body, size_t length) {
  if (length < 7) {
    return;
  }
  const uint16_t flow = ReadBE16(body);
  const uint16_t seq = ReadBE16(body + 2);
  const uint16_t conn_seq = ReadBE16(body + 4);
  const uint8_t id = body[6];
  reordering_buffer_.IgnorePacket(flow, seq, conn_seq, NowMillis16());
  if (KelvaronConnection* connection = FindConnectionByRemoteId(id)) {
    connection->OnSequenceGap(conn_seq);
  }
  for (auto& [local_id, requested] : lost_packets_) {
    requested.erase(RequestKey(id, conn_seq));
  }
  if (flow != 0) {
    requested_flow_packets_.erase(FlowRequestKey(flow, seq));
  }
}

// ---- the channel's messages of this side ----

void KelvaronTransportChannel::OnDataMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_POST_LOST_PACKET_RETRANSMIT:
    case MSG_POST_LOST_PACKET_NOTIFICATION: {
      auto* data = static_cast<rtc::TypedMessageData<LostPacketRange>*>(msg->pdata);
      if (data == nullptr) {
        return;
      }
      if (msg->message_id == MSG_POST_LOST_PACKET_RETRANSMIT) {
        OnRetransmitMessage(data->data());
      } else {
        OnLostPacketNotification(data->data());
      }
      return;
    }
    case MSG_RETRANSMIT_CONNECTION: {
      auto* data = static_cast<rtc::TypedMessageData<uint8_t>*>(msg->pdata);
      if (data != nullptr) {
        OnRetransmitConnectionMessage(data->data());
      }
      return;
    }
    case MSG_CHECK_UNACKED:
      CheckUnacknowledgedPackets();
      return;
    case MSG_REMOVE_PEER_CONNECTION: {
      auto* data = static_cast<rtc::TypedMessageData<PendingRemoval>*>(msg->pdata);
      if (data != nullptr) {
        DestroyConnectionById(data->data().remote_id, data->data().connection_id, data->data().local_port);
      }
      return;
    }
    case MSG_RESEND_ALGORITHM: {
      auto* data = static_cast<rtc::TypedMessageData<bool>*>(msg->pdata);
      SendConnectionAlgUpdate(data != nullptr && data->data(), true, nullptr);
      return;
    }
    case MSG_RESEND_GLOBAL_RETRANSMISSION:
      SendGlobalRetransmissionMessage(nullptr, true);
      return;
    case MSG_RESEND_ALLOW_OPEN_WINDOW:
      SendAllowOpenWindowMessage(nullptr, true);
      return;
    case MSG_RESEND_PREFERRED_PROTOCOL:
      SendPreferredProtocolMessage(nullptr, true);
      return;
    case MSG_RESEND_BONDING_FILTER:
      SendBondingFilterMessage(nullptr, true);
      return;
    case MSG_RESEND_PACKET_AGGREGATION:
      SendPacketAggregationMessage(static_cast<uint16_t>(kJumboMaxEncapsulatedLength), nullptr, true);
      return;
    case MSG_RESEND_HEADER_COMPRESSION:
      SendHeaderCompressionMessage(nullptr, true);
      return;
    case MSG_RESEND_WEBSOCKET_TRANSPORT:
      SendWebSocketTransportMessage(nullptr, true);
      return;
    case MSG_RESEND_SECONDARY_OVERFLOW:
      SendSecondaryOverflowMessage(nullptr, true);
      return;
    case MSG_RESEND_DNS_SERVERS:
      SendDnsUpdateMessage(true);
      return;
    case MSG_RESEND_MAX_REDUNDANT:
      SendMaxRedundantSendsMessage(nullptr, true);
      return;
    case MSG_RESEND_TARGET_CONNECTIONS:
      SendNumTargetConnectionsMessage(nullptr, true);
      return;
    case MSG_RESEND_DSCP_RULES:
      SendDscpRulesMessage(nullptr, true);
      return;
    case MSG_RESEND_FIXED_DELAY:
      SendFixedDelayMessage(nullptr, true);
      return;
    default:
      return;
  }
}

}  // namespace kelvaron
