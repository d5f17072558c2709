// Server candidates, ports and connections of the channel, and the
// transport mode.

#include <algorithm>

#include "base/jsoneventlogger.h"
#include "base/packet.h"
#include "base/statskeynames.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/p2p_constants.h"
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

// The family number the controller gives IPv6 addresses in.
constexpr int kControllerIpv6Family = 23;
constexpr char kCandidateUsername[] = "user";
constexpr char kCandidateFoundation[] = "testfoundation";
constexpr size_t kIcePasswordLength = 8;
// The parallel TCP sockets a connection may open in the two TCP modes.
constexpr int kAutoParallelSockets = 8;
constexpr int kTcpMultiParallelSockets = 4;

bool IsWebSocket(const std::string& protocol) { return protocol == cricket::HTTPS_PROTOCOL_NAME; }
bool IsTcp(const std::string& protocol) { return protocol == cricket::TCP_PROTOCOL_NAME; }

bool IsShareClient(int type) { return (type & rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT) != 0; }

}  // namespace

std::vector<cricket::Candidate>& KelvaronTransportChannel::CandidateList(const std::string& protocol, bool ipv6) {
  size_t kind = IsTcp(protocol) ? 1 : IsWebSocket(protocol) ? 2 : 0;
  return remote_candidates_[kind * 2 + (ipv6 ? 1 : 0)];
}

const std::vector<cricket::Candidate>& KelvaronTransportChannel::remote_candidates(const std::string& protocol,
                                                                                  bool ipv6) const {
  return const_cast<KelvaronTransportChannel*>(this)->CandidateList(protocol, ipv6);
}

void KelvaronTransportChannel::AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol,
                                                  int nat64, bool network_share, const std::string& network_name) {
  if (token_.empty()) {
    RTC_LOG(LS_ERROR) << "No current token, not able to add remote candidate.";
    return;
  }
  AddRemoteCandidateWithToken(address, protocol, token_, nat64, network_share, network_name);
}

void KelvaronTransportChannel::AddRemoteCandidateWithToken(const rtc::SocketAddress& address,
                                                           const std::string& protocol, const std::string& token,
                                                           int nat64, bool network_share,
                                                           const std::string& network_name) {
  if (token != token_) {
    token_ = token;
  }
  cricket::Candidate candidate;
  candidate.set_component(0);
  candidate.set_protocol(protocol);
  candidate.set_address(address);
  candidate.set_priority(static_cast<uint32_t>(nat64));
  candidate.set_username(kCandidateUsername);
  candidate.set_password(token_.substr(0, kIcePasswordLength));
  candidate.set_type(cricket::LOCAL_PORT_TYPE);
  candidate.set_generation(0);
  candidate.set_foundation(kCandidateFoundation);
  candidate.set_network_id(0);
  candidate.set_network_cost(0);
  if (network_share) {
    candidate.set_id(network_name);
    candidate.set_network_type(rtc::ADAPTER_TYPE_NETWORK_SHARE_CLIENT);
  }
  const bool ipv6 = address.family() == AF_INET6 || address.family() == kControllerIpv6Family;
  std::vector<cricket::Candidate>& list = CandidateList(protocol, ipv6);
  const bool known = std::any_of(list.begin(), list.end(), [&](const cricket::Candidate& c) {
    return c.address() == address && c.protocol() == protocol && c.priority() == candidate.priority();
  });
  if (!known) {
    list.push_back(candidate);
  }
  // The candidate text carries the user name, never the password.
  RTC_LOG(LS_INFO) << "Added remote candidate: " << candidate.ToString() << ", nat64 = " << nat64;
  if (!active_) {
    return;
  }
  std::vector<std::shared_ptr<KelvaronPort>> ports = ports_;
  for (const auto& port : ports) {
    CreateConnections(port.get(), IsTcp(protocol), protocol == cricket::UDP_PROTOCOL_NAME, IsWebSocket(protocol));
  }
}

void KelvaronTransportChannel::RemoveRemoteCandidate(const rtc::SocketAddress& address,
                                                     const std::string& protocol, int nat64, bool network_share,
                                                     const std::string& network_name) {
  if (active_) {
    for (const auto& connection : std::vector<std::shared_ptr<KelvaronConnection>>(connections_)) {
      const cricket::Candidate& remote = connection->GetRemoteCandidate();
      if (remote.address() == address && remote.protocol() == protocol) {
        connection->DestroyAsync();
      }
    }
  }
  const bool ipv6 = address.family() == AF_INET6 || address.family() == kControllerIpv6Family;
  std::erase_if(CandidateList(protocol, ipv6), [&](const cricket::Candidate& c) {
    return c.address() == address && c.protocol() == protocol;
  });
}

void KelvaronTransportChannel::OnPortReady(KelvaronPortAllocatorSession* session,
                                           const std::shared_ptr<KelvaronPort>& port) {
  RTC_LOG(LS_INFO) << "OnPortReady: " << port->ToString();
  port->SetIceRoleOnAll(static_cast<cricket::IceRole>(ice_role_));
  ports_.push_back(port);
  network_records_.try_emplace(port->network()->guid());
  port->SubscribePortDestroyed(
      [this](cricket::Port* destroyed) { OnPortRemoved(static_cast<KelvaronPort*>(destroyed)); }, this);
  port->SignalTcpCandidateReady.connect(this, &KelvaronTransportChannel::OnTcpCandidateReady);
  port->SignalWebSocketCandidateReady.connect(this, &KelvaronTransportChannel::OnWSCandidateReady);
  CreateConnections(port.get(), false, false, false);
}

void KelvaronTransportChannel::OnPortDeallocating(KelvaronPort* port) {
  RTC_LOG(LS_INFO) << "Port deallocating: " << port->ToString();
}

void KelvaronTransportChannel::OnPortRemoved(KelvaronPort* port) {
  const std::shared_ptr<KelvaronNetwork>& network = port->network();
  if (network && !network->sleeping()) {
    Transition& transition = network_transitions_[network->guid()];
    const rtc::IPAddress ip = port->Network() ? port->Network()->GetBestIP() : rtc::IPAddress();
    if (ip.family() == AF_INET6) {
      transition.ipv6 = ip.ToString();
    } else {
      transition.ipv4 = ip.ToString();
    }
    transition.time = NowMonotonicMillis();
  }
  if (port->IsFailing() && network_manager_ && network) {
    network_manager_->OnNetworkAttemptFail(network->guid());
  }
  auto it = std::find_if(ports_.begin(), ports_.end(), [port](const auto& p) { return p.get() == port; });
  if (it != ports_.end()) {
    RTC_LOG(LS_INFO) << "Removing port " << port->ToString();
    // The port is in the middle of announcing its end: let go of it once
    // that is over.
    thread_->PostTask([held = *it] {}, RTC_FROM_HERE);
    ports_.erase(it);
  }
  if (session_) {
    RTC_LOG(LS_INFO) << "Running allocator after ports removed";
    session_->AllocatePorts();
  }
}

void KelvaronTransportChannel::OnTcpCandidateReady(KelvaronPort* port) { CreateConnections(port, true, false, false); }

void KelvaronTransportChannel::OnWSCandidateReady(KelvaronPort* port) {
  PostOnce(MSG_CREATE_WEBSOCKET_CONNECTIONS, IsForceWebSocketTransport() ? 0 : kWebSocketDelayMs,
           new rtc::TypedMessageData<uint64_t>(port->GetPortId()));
}

void KelvaronTransportChannel::CreateWebSocketConnections(uint64_t port_id) {
  for (const auto& port : std::vector<std::shared_ptr<KelvaronPort>>(ports_)) {
    if (port->IsMarkedForRemoval() || port->GetPortId() != port_id || !port->network()) {
      continue;
    }
    if (port->CountConnections(cricket::TCP_PROTOCOL_NAME, false) == 0 &&
        port->CountConnections(cricket::UDP_PROTOCOL_NAME, false) == 0 &&
        port->CountConnectionsByProtocol(cricket::HTTPS_PROTOCOL_NAME) == 0) {
      CreateConnections(port.get(), false, false, true);
    }
    return;
  }
}

bool KelvaronTransportChannel::CandidateFitsPort(const cricket::Candidate& candidate, const KelvaronPort& port) {
  const std::shared_ptr<KelvaronNetwork>& network = port.network();
  const bool network_is_share = network && IsShareClient(network->type());
  if (IsShareClient(candidate.network_type())) {
    return network_is_share && candidate.id() == network->name();
  }
  return !network_is_share;
}

void KelvaronTransportChannel::CreateConnections(KelvaronPort* port, bool tcp_only, bool udp_only,
                                                 bool websocket_only) {
  const bool ipv6 = port->Network() && port->Network()->GetBestIP().family() == AF_INET6;
  const auto& udp = CandidateList(cricket::UDP_PROTOCOL_NAME, ipv6);
  const auto& tcp = CandidateList(cricket::TCP_PROTOCOL_NAME, ipv6);
  const auto& websocket = CandidateList(cricket::HTTPS_PROTOCOL_NAME, ipv6);
  if (udp.empty() && tcp.empty() && websocket.empty()) {
    RTC_LOG(LS_INFO) << "No remote candidates of type " << (ipv6 ? "IPv6" : "IPv4");
    port->SetMarkedForRemoval(true);
    return;
  }
  CreateConnectionsForProtocol(port, tcp_only, udp_only, websocket_only, udp, tcp, websocket);
}

void KelvaronTransportChannel::CreateConnectionsForProtocol(KelvaronPort* port, bool tcp_only, bool udp_only,
                                                            bool websocket_only,
                                                            const std::vector<cricket::Candidate>& udp,
                                                            const std::vector<cricket::Candidate>& tcp,
                                                            const std::vector<cricket::Candidate>& websocket) {
  RTC_LOG(LS_INFO) << "Creating connection for port " << port->ToString() << ", tcp_only = " << tcp_only
                   << ", udp_only = " << udp_only << ", ws_only = " << websocket_only;
  if (tcp.empty()) {
    RTC_LOG(LS_ERROR) << "No TCP Candidates for " << port->ToString();
  }
  if (websocket.empty()) {
    RTC_LOG(LS_ERROR) << "No WS Candidates for " << port->ToString();
  }
  if (udp.empty()) {
    RTC_LOG(LS_ERROR) << "No UDP Candidates for " << port->ToString();
  }
  // Copies: adopting a connection may change the lists.
  if (port->HasTcpCandidates() && !udp_only && !websocket_only) {
    CreateConnectionsToCandidates(port, std::vector<cricket::Candidate>(tcp), cricket::TCP_PROTOCOL_NAME);
  }
  if (!tcp_only && !websocket_only) {
    CreateConnectionsToCandidates(port, std::vector<cricket::Candidate>(udp), cricket::UDP_PROTOCOL_NAME);
  }
  if (port->HasWebSocketCandidates() && websocket_only) {
    CreateConnectionsToCandidates(port, std::vector<cricket::Candidate>(websocket), cricket::HTTPS_PROTOCOL_NAME);
  }
}

void KelvaronTransportChannel::CreateConnectionsToCandidates(KelvaronPort* port,
                                                             const std::vector<cricket::Candidate>& candidates,
                                                             const std::string& protocol) {
  for (const cricket::Candidate& candidate : candidates) {
    if (port->FindConnection(candidate.address(), protocol)) {
      RTC_LOG(LS_INFO) << "Connection already exists for " << candidate.address().ToString() << ", " << protocol
                       << ", skipping";
      continue;
    }
    if (!CandidateFitsPort(candidate, *port) || candidate.priority() != 0) {
      continue;
    }
    cricket::Candidate copy = candidate;
    copy.set_protocol(protocol);
    std::shared_ptr<KelvaronConnection> connection = port->CreateKelvaronConnection(copy, cricket::ORIGIN_THIS_PORT);
    if (connection) {
      AddConnection(std::move(connection));
    } else {
      RTC_LOG(LS_ERROR) << "Failed to create " << protocol << " connection to " << candidate.address().ToString();
    }
  }
}

void KelvaronTransportChannel::AddConnection(std::shared_ptr<KelvaronConnection> connection) {
  if (!connection) {
    RTC_LOG(LS_ERROR) << "Tried to add NULL connection";
    return;
  }
  const char* refusal = nullptr;
  if (connection->GetKelvaronPort() == nullptr) {
    refusal = "Tried to add connection with NULL port";
  } else if (!connection->network()) {
    refusal = "Tried to add connection with NULL network";
  } else if (connection->GetNumCricketConnections() == 0) {
    refusal = "Tried to add connection with NULL cricket conn";
  }
  if (refusal != nullptr) {
    RTC_LOG(LS_ERROR) << refusal;
    connection->Destroy(true);
    return;
  }

  const std::string guid = NetworkGuidOf(connection.get());
  if (network_manager_) {
    connection->SetSessionStats(network_manager_->GetConnectionSessionStats());
    connection->SetPriority(network_manager_->GetNetworkPriority(guid, true), false);
    const std::pair<int, int> modes = network_manager_->GetNetworkDirectionalModes(guid);
    connection->SetDirectionalModes(modes.first, modes.second);
    if (connection->GetPriority() != ALWAYS) {
      connection->SetCostUsageIndex(0);
    }
    connection->UpdatePriority(network_manager_.get());
    connection->SetRateLimits(network_manager_->GetNetworkRateLimitDown(guid),
                              network_manager_->GetNetworkRateLimitUp(guid));
    connection->SetOverlimitRateLimit(network_manager_->GetNetworkOverlimitRate(guid));
  }
  auto inflight = saved_inflight_limits_.find(guid);
  auto bandwidth = saved_bandwidths_.find(guid);
  connection->InitializeInflightLimit(inflight == saved_inflight_limits_.end() ? 0 : inflight->second,
                                      bandwidth == saved_bandwidths_.end() ? 0 : bandwidth->second);
  if (network_manager_ && network_manager_->GetSpeedTestingInterface() == guid) {
    connection->SetSpeedTestConnection(true);
  }

  KelvaronConnection* c = connection.get();
  local_ids_[c->GetId()] = c;
  connections_.push_back(std::move(connection));
  RTC_LOG(LS_INFO) << "Added connection (" << connections_.size() << "): " << c->ToString();

  c->SignalReadTunnelPacket.connect(this, &KelvaronTransportChannel::OnReadPacket);
  c->SignalInBandMessage.connect(this, &KelvaronTransportChannel::OnInBandMessage);
  c->SignalConnectionDestroyed.connect(this, &KelvaronTransportChannel::OnConnectionDestroyed);
  c->SignalPacketProcessed.connect(this, &KelvaronTransportChannel::OnConnectionAcknowledged);
  c->SignalIncomingPacketsLost.connect(this, &KelvaronTransportChannel::OnIncomingPacketLost);
  c->SignalIncomingPacketsSkipped.connect(this, &KelvaronTransportChannel::OnIncomingPacketsArrived);
  c->SignalMtuChanged.connect(this, &KelvaronTransportChannel::OnConnectionMtuChanged);
  c->SignalRemoteIdAssigned.connect(this, &KelvaronTransportChannel::OnRemoteIdAssigned);
  c->SignalConnectionReady.connect(this, &KelvaronTransportChannel::OnConnectionReady);
  c->SignalForeignSequence.connect(this, &KelvaronTransportChannel::OnForeignSequence);
  c->SignalClearInflight.connect(this, &KelvaronTransportChannel::OnClearInflight);
  c->SignalTransportSocketUnreliable.connect(this, &KelvaronTransportChannel::OnTransportSocketUnreliable);
  c->SignalTransportSocketClosed.connect(this, &KelvaronTransportChannel::OnTransportSocketClosed);
  c->SignalNetworkError.connect(this, &KelvaronTransportChannel::OnConnectionNetworkChange);
  c->SignalReadyToSend.connect(this, &KelvaronTransportChannel::OnConnectionReadyToSend);
  c->SignalOverlimit.connect(this, &KelvaronTransportChannel::OnConnectionOverlimit);

  UpdateTransportMode();
  c->SendPings(rtc::TimeMillis(), false);
}

void KelvaronTransportChannel::OnConnectionReady(KelvaronConnection* connection) {
  RTC_LOG(LS_INFO) << "Connection ready, updating connection states " << connection->ToString();
  LogTransportEvent(connection, false);
  PostOnce(MSG_UPDATE_STATES, 0);
  GetConnectionStats(&connection_stats_);
  if (network_manager_) {
    network_manager_->UpdatePublicIpsFromServer(connection_stats_);
    network_manager_->checkForDynamicNetworkData();
    connection->UpdatePriority(network_manager_.get());
  }
}

void KelvaronTransportChannel::OnConnectionDestroyed(KelvaronConnection* connection) {
  LogTransportEvent(connection, true);
  const bool poor = connection->IsPoor();
  RTC_LOG(LS_INFO) << "OnConnectionDestroyed " << connection->ToString() << " poor: " << poor;
  const uint8_t id = connection->GetId();

  auto mtu = connection_mtus_.find(id);
  if (mtu != connection_mtus_.end()) {
    const bool had_mtu = mtu->second != 0;
    connection_mtus_.erase(mtu);
    if (had_mtu) {
      ScheduleMtuUpdate();
    }
  }
  unreliable_connections_.erase(id);
  auto local = local_ids_.find(id);
  if (local != local_ids_.end() && local->second == connection) {
    local_ids_.erase(local);
  }
  ForgetConnectionSendState(id);

  const std::string guid = NetworkGuidOf(connection);
  if (connection->GetRemoteId() != 0) {
    auto remote = remote_ids_.find(connection->GetRemoteId());
    if (remote != remote_ids_.end() && remote->second == connection) {
      remote_ids_.erase(remote);
    }
    saved_inflight_limits_[guid] = connection->GetCongestionWindow();
    if (connection->GetSendBandwidthEstimate() > 1) {
      saved_bandwidths_[guid] = connection->GetSendBandwidthEstimate();
    }
  }

  // The connection stays alive while its own signal runs: hold it until
  // this turn of the loop is over.
  std::shared_ptr<KelvaronConnection> held;
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [connection](const auto& c) { return c.get() == connection; });
  if (it != connections_.end()) {
    RTC_LOG(LS_INFO) << "Removing connection " << connection->ToString();
    held = *it;
    connections_.erase(it);
  }
  // The lists of the send path must not keep it either.
  auto drop = [connection](std::vector<KelvaronConnection*>& list) { std::erase(list, connection); };
  drop(usable_connections_);
  drop(writable_connections_);
  drop(transport_usable_connections_);
  drop(active_connections_);
  drop(all_connections_);
  if (write_connection_ == connection) write_connection_ = nullptr;
  if (small_packet_connection_ == connection) small_packet_connection_ = nullptr;
  if (control_connection_ == connection) control_connection_ = nullptr;
  if (speed_test_connection_ == connection) speed_test_connection_ = nullptr;

  UpdateWriteConnection(true, kUpdatePacketSize);
  if (poor) {
    RecheckConnectingForNetwork(connection);
  }
  if (connections_.empty() && connection->IsUsageOverLimit(1.0, true, true)) {
    RTC_LOG(LS_INFO) << "Connection overlimit and no remaining connections, setting to overlimit";
    overlimit_ = true;
  }
  if (global_retransmission_ && !connections_.empty() && connection->GetUserPacketsSent() > 0) {
    PostOnce(MSG_RETRANSMIT_CONNECTION, 0, new rtc::TypedMessageData<uint8_t>(id));
  }
  PostOnce(MSG_SEND_SEQUENCE_ACK, 0);
  PostOnce(MSG_UPDATE_STATES, 0);
  SignalTunnelStateChanged();
  QueueConnectionRemoval(connection, 0);
  if (held) {
    thread_->PostTask([held] {}, RTC_FROM_HERE);
  }
}

void KelvaronTransportChannel::OnConnectionAcknowledged(KelvaronConnection* connection, Packet* packet) {
  MultiFlowSentQueue::SummaryList removed;
  sent_queue_.RemoveAcknowledged(connection->GetId(), packet->GetLastRxSeqNum(), connection->GetSendTimeout(),
                                 &removed);
  if (!removed.empty()) {
    ProcessAckedRecords(removed, false);
  }
  if (!gap_groups_.empty()) {
    auto group = gap_groups_.find(connection->GetId());
    if (group != gap_groups_.end()) {
      RepairGapsTheFarEndShows(connection, group->second);
    }
    gap_groups_.clear();
  }
}

void KelvaronTransportChannel::OnIncomingPacketLost(KelvaronConnection* connection, uint16_t first, uint16_t end,
                                                    uint16_t count, uint8_t origin) {
  if (!global_retransmission_ || !connection->IsRecvRetransmitEnabled()) {
    return;
  }
  std::set<uint32_t>& lost = lost_packets_[connection->GetId()];
  for (uint16_t i = 0; i < count; ++i) {
    lost.insert(static_cast<uint16_t>(first + i) | (static_cast<uint32_t>(origin) << 16));
  }
  PostOnce(MSG_POST_LOST_PACKET_NOTIFICATION, 0,
           new rtc::TypedMessageData<LostPacketRange>(LostPacketRange{0, first, origin, 1, count}));
}

void KelvaronTransportChannel::OnIncomingPacketsArrived(KelvaronConnection* connection, uint16_t first,
                                                        uint16_t end, uint8_t origin) {
  auto it = lost_packets_.find(connection->GetId());
  if (it == lost_packets_.end()) {
    return;
  }
  for (uint16_t number = first; number != end; ++number) {
    it->second.erase(number | (static_cast<uint32_t>(origin) << 16));
  }
}

void KelvaronTransportChannel::OnConnectionMtuChanged(KelvaronConnection* connection, uint64_t mtu) {
  connection_mtus_[connection->GetId()] = mtu;
  ScheduleMtuUpdate();
}

void KelvaronTransportChannel::OnRemoteIdAssigned(KelvaronConnection* connection, uint8_t remote_id) {
  std::erase_if(remote_ids_, [connection](const auto& entry) { return entry.second == connection; });
  if (std::any_of(connections_.begin(), connections_.end(), [connection](const auto& c) { return c.get() == connection; })) {
    remote_ids_[remote_id] = connection;
  }
}

void KelvaronTransportChannel::OnTransportSocketUnreliable(CricketConnectionWrapper* wrapper, uint16_t local_port) {
  auto* connection = static_cast<KelvaronConnection*>(wrapper);
  RTC_LOG(LS_INFO) << "Transport socket unreliable port: " << local_port << ", " << connection->ToString();
  SendConnectionFailingNotice(connection, local_port);
  if (unreliable_connections_.insert(connection->GetId()).second) {
    PostOnce(MSG_RECHECK_UNRELIABLE, 0, new rtc::TypedMessageData<uint8_t>(connection->GetId()));
  }
}

void KelvaronTransportChannel::OnTransportSocketClosed(CricketConnectionWrapper* wrapper, uint16_t local_port) {
  auto* connection = static_cast<KelvaronConnection*>(wrapper);
  RTC_LOG(LS_INFO) << "Transport socket closed port: " << local_port << ", " << connection->ToString();
  sent_queue_.ForgetLocalPort(local_port);
  QueueConnectionRemoval(connection, local_port);
}

void KelvaronTransportChannel::OnConnectionNetworkChange() {
  if (network_manager_) {
    network_manager_->CheckForNetworkChanges(1);
  }
}

void KelvaronTransportChannel::OnConnectionReadyToSend(CricketConnectionWrapper* wrapper) {
  SignalTransportUnblocked(transport_blocked_ || write_connection_ == nullptr);
  if (speed_test_connection_ != nullptr && IsSameConnection(speed_test_connection_, wrapper)) {
    ReleaseBlockedSpeedTestFlows();
  }
}

bool KelvaronTransportChannel::IsSameConnection(const KelvaronConnection* a, const CricketConnectionWrapper* b) {
  return static_cast<const CricketConnectionWrapper*>(a) == b;
}

void KelvaronTransportChannel::OnConnectionOverlimit(KelvaronConnection* connection, const std::string& guid,
                                                     UsageLimit usage) {
  std::string name;
  uint64_t rate = 0;
  if (network_manager_) {
    name = network_manager_->GetNetworkDisplayName(guid);
    rate = network_manager_->GetNetworkOverlimitRate(guid);
  }
  SignalOverlimit(guid, name, rate, usage);
  SignalNetworkUsage();
}

void KelvaronTransportChannel::QueueConnectionRemoval(KelvaronConnection* connection, uint16_t local_port) {
  PendingRemoval removal{connection->GetId(), connection->GetRemoteId(), local_port, 0};
  pending_removals_.push_back(removal);
  SendConnectionRemoveMessage(removal);
}

void KelvaronTransportChannel::ResendRemovalNotices() {
  for (auto it = pending_removals_.begin(); it != pending_removals_.end();) {
    if (it->tries >= kMaxRemovalTries) {
      it = pending_removals_.erase(it);
      continue;
    }
    ++it->tries;
    SendConnectionRemoveMessage(*it);
    ++it;
  }
}

void KelvaronTransportChannel::ResumeConnection() {
  RTC_LOG(LS_INFO) << "Attempting to resume connection";
  RequeueAllUnacked();
  reordering_buffer_.ClearFlowDelays();
  for (const auto& connection : std::vector<std::shared_ptr<KelvaronConnection>>(connections_)) {
    if (connection->HasUsableWriteConnection()) {
      connection->RecheckUsability();
      continue;
    }
    KelvaronPort* port = connection->GetKelvaronPort();
    if (port != nullptr && !port->IsDeallocating() && !port->HasWritableConnection()) {
      RTC_LOG(LS_INFO) << "Resuming unusable connection, deallocating";
      // Deallocating destroys the port's connections: never from inside a
      // connection's call.
      thread_->PostTask(
          [weak = std::weak_ptr<KelvaronPort>(port->shared_from_this())] {
            if (auto p = weak.lock()) p->Deallocate();
          },
          RTC_FROM_HERE);
    }
  }
}

void KelvaronTransportChannel::RecheckConnectingForNetwork(KelvaronConnection* connection) {
  const std::string guid = NetworkGuidOf(connection);
  for (const auto& other : std::vector<std::shared_ptr<KelvaronConnection>>(connections_)) {
    if (other.get() == connection || NetworkGuidOf(other.get()) != guid) {
      continue;
    }
    RTC_LOG(LS_INFO) << "Rechecking connecting due to matching network: " << other->ToString();
    other->RecheckUsability();
  }
}

void KelvaronTransportChannel::ScheduleMtuUpdate() {
  thread_->Clear(this, MSG_UPDATE_TUNNEL_MTU);
  PostOnce(MSG_UPDATE_TUNNEL_MTU, kMtuUpdateDelayMs);
}

void KelvaronTransportChannel::UpdateTunnelMtu() {
  uint64_t mtu = kJumboMaxEncapsulatedLength;
  for (const auto& [id, value] : connection_mtus_) {
    if (value != 0) {
      mtu = std::min(mtu, value);
    }
  }
  if (connection_mtus_.empty()) {
    mtu = kDefaultMtu;
  }
  tunnel_mtu_ = mtu;
  SignalMtuChanged(tunnel_mtu_);
}

void KelvaronTransportChannel::UpdateTransportMode() {
  Json::Value settings = ReadChannelSettings("connection_settings");
  std::string mode;
  if (settings.isObject() && settings["transport_mode"].isString()) {
    mode = settings["transport_mode"].asString();
  }
  if (JsonEventLogger* logger = event_logger()) {
    logger->SetCommonField(kStatsKeys.transport_mode, mode.empty() ? kStatsKeys.auto_ : mode);
  }
  const bool is_auto = mode.empty() || mode == "auto";
  transport_filter_.set_automatic(is_auto);
  if (is_auto) {
    prefer_tcp_connections_ = true;
    RTC_LOG(LS_INFO) << "Auto transport mode is enabled, prefer_tcp_connections_ = " << 1
                     << ", redundantMode = " << (chooser_ && chooser_->type() == CONNECTION_CHOOSER_REDUNDANT);
  } else if (mode == "tcp" || mode == "tcp-multi") {
    prefer_tcp_connections_ = true;
    RTC_LOG(LS_INFO) << "TCP transport is enabled, prefer_tcp_connections_ = " << 1;
  } else if (mode == "udp") {
    prefer_tcp_connections_ = false;
    RTC_LOG(LS_INFO) << "UDP transport is enabled, prefer_tcp_connections_ = " << 0;
  } else if (mode == "https") {
    RTC_LOG(LS_INFO) << "WebSocket transport is enabled, prefer_tcp_connections_ = " << prefer_tcp_connections_;
  }

  const bool force_websocket = mode == "https";
  if (force_websocket != IsForceWebSocketTransport()) {
    SetForceWebSocketTransport(force_websocket);
    SendWebSocketTransportMessage();
  }

  WriteChannelSettings("connection_settings", [&](Json::Value& section) {
    if (is_auto) {
      RTC_LOG(LS_INFO) << "Setting max parallel sockets to " << kAutoParallelSockets;
      section["parallel_sockets"]["all"] = kAutoParallelSockets;
    } else if (mode == "tcp-multi") {
      RTC_LOG(LS_INFO) << "Setting max parallel sockets to " << kTcpMultiParallelSockets;
      section["parallel_sockets"]["all"] = kTcpMultiParallelSockets;
    } else {
      RTC_LOG(LS_INFO) << "Resetting parallel sockets to default";
      section["parallel_sockets"]["all"] = Json::Value();
    }
  });

  for (const auto& connection : connections_) {
    connection->SetTransportMode(is_auto ? 1 : 0);
  }
}

}  // namespace kelvaron
