// The channel's life cycle, its messages and its quality queries.

#include "webrtc/channel/kelvarontransportchannel.h"

#include <algorithm>

#include "base/packet.h"
#include "base/timeutils.h"
#include "net/websocket/websocketfactory.h"
#include "net/websocket/wsport.h"
#include "rtc/basic_packet_socket_factory.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/connection/openssl_psk_stream_adapter.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

// Drives one tunnel channel on a single thread. Initialize builds the long-lived network manager,
// socket factories and port allocator, Connect starts a session on them, and Reset ends the
// session but keeps them for the next Connect. In between, work runs as messages that OnMessage
// handles, several of which post their own successor, so clearing the thread's queue is what stops
// these chains. The flag active_ is true from Connect to Reset. The connection lists and single
// connection pointers borrow from connections_, so they have to be emptied whenever it is.
constexpr char kContentName[] = "kelvaron";
constexpr char kIceUfrag[] = "user";
// The ICE password is this much of the session token.
constexpr size_t kIcePasswordLength = 8;

}  // namespace

// The constructing thread becomes the one that gets the channel's messages, so build the channel
// on the thread meant to run it. tunnel_stats_ starts as an empty object, not null, and Reset
// keeps it that way.
KelvaronTransportChannel::KelvaronTransportChannel()
    : quantum_size_(kJumboMtu),
      thread_(rtc::Thread::Current()),
      tunnel_stats_(std::make_shared<TunnelStats>("", ServerInfo())),
      tunnel_mtu_(kJumboMaxEncapsulatedLength) {}

KelvaronTransportChannel::~KelvaronTransportChannel() {
  RTC_LOG(LS_INFO) << "Deleting KelvaronTransportChannel";
  for (const auto& connection : connections_) {
    // Without this, destroying a connection further down could signal into a channel that is
    // itself half destroyed.
    connection->SignalConnectionDestroyed.disconnect(this);
  }
  // Users go before what they use: the session before its allocator, and the allocator before the
  // factories and network manager it was given as plain pointers.
  session_.reset();
  allocator_.reset();
  socket_factory_.reset();
  websocket_factory_.reset();
  connections_.clear();
  ports_.clear();
  if (network_manager_) network_manager_->StopUpdating();
  network_manager_.reset();
  chooser_.reset();
}

// Despite the name, a message with the same id that is already queued stays queued. A caller that
// wants just one pending has to clear the id first, as the detailed pass in OnMessage does. A
// delay of zero or less posts at once.
void KelvaronTransportChannel::PostOnce(uint32_t id, int delay_ms, rtc::MessageData* data) {
  if (delay_ms <= 0) {
    thread_->Post(RTC_FROM_HERE, this, id, data);
  } else {
    thread_->PostDelayed(RTC_FROM_HERE, delay_ms, this, id, data);
  }
}

// Null until Initialize has stored an owner, and also when the owner itself has no logger.
JsonEventLogger* KelvaronTransportChannel::event_logger() const {
  return owner_ != nullptr ? owner_->GetEventLogger() : nullptr;
}

// Runs once per channel: network_manager_ doubles as the "already done" mark. Since Reset keeps
// the manager, a call after Reset is refused too. The owner is held as a plain pointer and has to
// outlive its use here.
void KelvaronTransportChannel::Initialize(TransportChannelOwner* owner) {
  if (network_manager_) {
    RTC_LOG(LS_ERROR) << "KelvaronTransportChannel is already initialized";
    return;
  }
  // Has to come before event_logger() is used below, which would otherwise return null.
  owner_ = owner;
  ice_role_ = kIceRole;
  // A chooser picked before Initialize is kept.
  if (!chooser_) {
    SetConnectionChooser(CONNECTION_CHOOSER_SPEED);
  }

  network_manager_ = std::make_unique<KelvaronNetworkManager>(network_platform_);
  network_manager_->SetEventLogger(event_logger());
  network_manager_->SignalNetworkPriorityChanged.connect(this, &KelvaronTransportChannel::OnNetworkPriorityChanged);
  network_manager_->SignalNetworkRateLimitChanged.connect(this, &KelvaronTransportChannel::OnNetworkRateLimitChanged);
  network_manager_->SignalNetworkOverlimitRateLimitChanged.connect(
      this, &KelvaronTransportChannel::OnNetworkOverlimitRateLimitChanged);
  network_manager_->SignalNetworkLimitChanged.connect(this, &KelvaronTransportChannel::OnNetworkLimitChanged);
  network_manager_->SignalNetworksUpdated.connect(this, &KelvaronTransportChannel::OnNetworksUpdated);
  network_manager_->SignalNetworkDirectionalModeChanged.connect(
      this, &KelvaronTransportChannel::OnNetworkDirectionalModeChanged);
  // Started only after the handlers are connected, so that the first network updates are not
  // missed.
  network_manager_->StartUpdating();

  socket_factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(thread_->socketserver());
  websocket_factory_ = std::make_unique<WebSocketFactory>();
  allocator_ = std::make_unique<KelvaronPortAllocator>(network_manager_.get(), socket_factory_.get(),
                                                       websocket_factory_.get());

  // Connected here and not in Connect, because the buffer lives across sessions and a second
  // connection would deliver each packet twice.
  reordering_buffer_.SignalDeliverPacket.connect(this, &KelvaronTransportChannel::OnDeliverPacket);
  reordering_buffer_.SignalRefreshWaitTime.connect(this, &KelvaronTransportChannel::OnReorderWaitTimeQuery);
  reordering_buffer_.SignalFlowExpired.connect(this, &KelvaronTransportChannel::OnFlowExpired);

  UpdateGlobalRetransmission();
  CreateSessionUuid();
  quantum_size_ = kJumboMtu;
}

// Starts a session, given a token and remote candidates that are already set. An active channel
// has to go through Reset first. That drops the candidates, so the order is Reset, add candidates,
// Connect.
void KelvaronTransportChannel::Connect() {
  if (active_) {
    RTC_LOG(LS_ERROR) << "KelvaronTransportChannel is already active, ignoring repeat connect attempt";
    // The caller still gets a state signal, but from the message loop and not from inside this
    // call.
    PostOnce(MSG_STATE_CHANGE, 0);
    return;
  }
  // Fills connect_time_local_, which the log line below reads.
  RecordConnectTime();
  RTC_LOG(LS_INFO) << "Connecting KelvaronTransportChannel at " << connect_time_local_;
  active_ = true;
  tunnel_stats_created_ = false;
  // The token is the session's key: known only at run time, never logged.
  SetPreSharedKey(token_);
  reordering_buffer_.SetFixedDelay(fixed_delay_);
  SignalQuantumChanged(quantum_rate_, static_cast<int>(quantum_size_));
  if (network_manager_) {
    network_manager_->ResetPrioritySleepLevel();
  }
  SetSpeedTestingInterface("");

  session_.reset();
  if (allocator_) {
    // substr stops at the end of the token: 20 characters give the first 8 as password, 5
    // characters give all 5.
    std::unique_ptr<cricket::PortAllocatorSession> session =
        allocator_->CreateSession(kContentName, 0, kIceUfrag, token_.substr(0, kIcePasswordLength));
    // Ownership moves from the base pointer to session_. The cast is unchecked and relies on this
    // allocator creating sessions of exactly this type.
    session_.reset(static_cast<KelvaronPortAllocatorSession*>(session.release()));
  }
  if (session_) {
    RTC_LOG(LS_INFO) << "Port Allocator Session Created";
    // Both signals are connected before StartGettingPorts, since a port could be ready at once.
    session_->SignalKelvaronPortReady.connect(this, &KelvaronTransportChannel::OnPortReady);
    session_->SignalPortDeallocating.connect(this, &KelvaronTransportChannel::OnPortDeallocating);
    // Looks at the candidates known now; one added later does not change this setting.
    session_->SetIpv6Enabled(!CandidateList(cricket::UDP_PROTOCOL_NAME, true).empty());
    RTC_LOG(LS_INFO) << "Port Allocator Getting Ports";
    session_->StartGettingPorts();
  }

  CreateSessionUuid();
  Json::Value settings = ReadChannelSettings("connection_settings");
  if (settings.isObject() && settings.isMember("algorithm")) {
    // A value that is not a string is passed on as empty, because asString can throw on an array
    // or object.
    SetConnectionChooserType(settings["algorithm"].isString() ? settings["algorithm"].asString() : "");
  }
  // Without a configured algorithm a reset channel would have no chooser
  // at all and never choose a write connection: the default one serves.
  if (!chooser_) {
    SetConnectionChooser(CONNECTION_CHOOSER_SPEED);
  }

  // Pass i falls due at i * kEarlyPassStepMs, so the third waits three steps. These passes do not
  // repost themselves and simply run out, unlike the detailed pass queued next.
  for (int i = 1; i <= kEarlyPassCount; ++i) {
    PostOnce(MSG_UPDATE_STATES, i * kEarlyPassStepMs);
  }
  PostOnce(MSG_UPDATE_STATES_DETAILED, kFirstTimersMs);
  InitiateTunnelStatsLog();
  PostOnce(MSG_CHECK_NETWORK_USAGE, kFirstTimersMs);
  if (network_manager_) {
    network_manager_->GetConnectionSessionStats()->SetOverflowThreshold(overflow_threshold_);
  }
  SignalAggregationChanged(packet_aggregation_, static_cast<uint16_t>(kJumboMaxEncapsulatedLength));
  SignalCompressionChanged(header_compression_);
}

// Returns the channel to idle and tells the listeners, even if it was not active. The objects
// Initialize built stay, so Connect can follow directly.
void KelvaronTransportChannel::Reset() {
  // Logged first, while the connections and their statistics still exist.
  LogTunnelStats();
  RTC_LOG(LS_INFO) << "Resetting KelvaronTransportChannel";
  stats_period_ended_ = true;
  if (network_manager_) {
    network_manager_->GetConnectionSessionStats()->EndPeriod();
  }

  // Destroying the connections below must call nothing back.
  for (const auto& connection : connections_) {
    connection->SignalConnectionDestroyed.disconnect(this);
  }
  session_.reset();
  ports_.clear();
  network_records_.clear();
  connections_.clear();
  // These lists point at connections that were just destroyed, so nothing may walk them before
  // they are cleared.
  usable_connections_.clear();
  writable_connections_.clear();
  transport_usable_connections_.clear();
  active_connections_.clear();
  all_connections_.clear();
  unreliable_connections_.clear();
  for (auto& list : remote_candidates_) {
    list.clear();
  }

  poll_index_ = 0;
  first_link_ms_ = -1;
  peak_receive_bps_ = 0;
  peak_send_bps_ = 0;
  bypass_rounds_counted_ = 0;
  previous_usable_count_ = 0;
  previous_active_count_ = 0;
  previous_top_priority_ = 0;
  last_failover_time_ = 0;
  receive_bytes_since_send_ = 0;
  receive_packets_since_send_ = 0;
  ResetBackupUsage(backup_usage_);
  reordering_buffer_.Reset();
  sent_queue_.Clear();
  local_ids_.clear();
  remote_ids_.clear();
  connection_mtus_.clear();
  saved_inflight_limits_.clear();
  saved_bandwidths_.clear();
  pending_removals_.clear();
  lost_packets_.clear();
  blocked_speed_test_flows_.clear();
  ResetDataPaths();

  // Replaced instead of cleared, so tunnel_stats_ is not null between sessions. Anyone sharing the
  // old object keeps it.
  tunnel_stats_ = std::make_shared<TunnelStats>("", ServerInfo());
  fragmenter_.Clear();
  if (network_manager_) {
    network_manager_->ClearNetworkFailures();
  }
  // A chooser set before Reset does not survive it; Connect installs the next one.
  chooser_.reset();

  write_connection_ = nullptr;
  small_packet_connection_ = nullptr;
  control_connection_ = nullptr;
  speed_test_connection_ = nullptr;
  sequence_ack_pending_ = false;
  send_window_total_ = -1;
  server_ = ServerInfo();
  connect_time_local_.clear();
  connect_time_utc_.clear();
  transport_blocked_ = false;
  bypass_rounds_left_ = 0;
  overlimit_ = false;
  blocked_seconds_ = 0;
  connect_tick_ = 0;
  last_send_failed_ = false;
  last_send_redundant_ = false;
  last_send_error_ = 0;

  if (network_manager_) {
    network_manager_->ResetPrioritySleepLevel();
  }
  SetOverflowBypass(false);
  SetSpeedTestingInterface("");
  WSPort::ClearFailedHttpsAttempts();

  // Cleared before the closing signals, so a listener sees an idle channel and a Connect call from
  // it is not refused as a repeat.
  active_ = false;
  tunnel_stats_created_ = false;
  connected_ = false;

  quantum_size_ = kJumboMtu;
  quantum_rate_ = kDefaultQuantumRate;
  SignalQuantumChanged(kDefaultQuantumRate, static_cast<int>(kJumboMtu));

  // Drops the queued passes, timers and retries of the old session. It precedes the signals below
  // so that messages a listener causes, for instance by calling Connect, are not wiped.
  thread_->Clear(this);

  SignalStateChange();
  SignalStatesUpdated();
  SignalTunnelStateChanged();
  SignalStreamingReset();
}

// Goes back to the start of the poll intervals after a change. At index 5 on an active channel the
// waiting pass is replaced by an immediate one. At index 2 the waiting pass stays, and only the
// intervals after it start over.
void KelvaronTransportChannel::ResetPollIntervalIndex() {
  if (poll_index_ >= 3 && active_) {
    // Removing the waiting pass first avoids two chains running side by side.
    thread_->Clear(this, MSG_UPDATE_STATES_DETAILED);
    PostOnce(MSG_UPDATE_STATES_DETAILED, 0);
  }
  poll_index_ = 0;
}

void KelvaronTransportChannel::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_UPDATE_STATES_DETAILED:
      UpdateConnectionStates(true);
      // The controller may have reset the channel from one of the pass's
      // signals: an idle channel posts nothing.
      if (!active_) {
        return;
      }
      PostOnce(MSG_CHECK_UNACKED, 0);
      ResendRemovalNotices();
      // The index moves before it is used: 0 becomes 1 and the wait is kPollIntervalsMs[1]. At
      // kLastPollIndex it stays, and that interval repeats.
      if (poll_index_ < kLastPollIndex) {
        ++poll_index_;
      }
      // A change found during this pass may already have queued the next
      // one at once; this pass has just run, so one chain of passes is
      // enough.
      thread_->Clear(this, MSG_UPDATE_STATES_DETAILED);
      PostOnce(MSG_UPDATE_STATES_DETAILED, kPollIntervalsMs[poll_index_]);
      return;
    case MSG_UPDATE_STATES:
      UpdateConnectionStates(false);
      return;
    case MSG_ACK_DELAY_HOLD_END:
      UpdateAckDelay();
      return;
    case MSG_PACE_WAKE:
      OnPaceWake();
      return;
    case MSG_LOG_TUNNEL_STATS:
      SignalStatsTick();
      // Checked after the signal because a listener may have called Reset, and then the next tick
      // must not be posted.
      if (!active_) {
        return;
      }
      LogTunnelStats();
      PostOnce(MSG_LOG_TUNNEL_STATS, kTunnelStatsLogMs);
      return;
    case MSG_CHECK_NETWORK_USAGE:
      CheckNetworkUsage();
      // Posted before the signal, so if a listener calls Reset, this tick is cleared with the
      // rest.
      PostOnce(MSG_CHECK_NETWORK_USAGE, kNetworkUsageCheckMs);
      SignalNetworkUsage();
      return;
    case MSG_POST_LOST_PACKET_NOTIFICATION:
      if (connections_.empty() || !connected_) {
        auto* data = static_cast<rtc::TypedMessageData<LostPacketRange>*>(msg->pdata);
        if (data != nullptr) {
          RTC_LOG(LS_INFO) << "Retrying MSG_POST_LOST_PACKET_NOTIFICATION for " << data->data().first << " in "
                           << kRetryMs << "ms";
        }
        // The data goes with the retry.
        PostOnce(MSG_POST_LOST_PACKET_NOTIFICATION, kRetryMs, msg->pdata);
        // The queued retry now holds the payload; keeping the pointer here too would leave two
        // messages claiming it.
        msg->pdata = nullptr;
        return;
      }
      OnDataMessage(msg);
      return;
    case MSG_RETRANSMIT_CONNECTION:
      // Checked on delivery, as the setting may have been turned off while the message waited.
      // This also ends a chain of retries.
      if (!global_retransmission_) {
        return;
      }
      if (connections_.empty() || !connected_) {
        PostOnce(MSG_RETRANSMIT_CONNECTION, kRetryMs, msg->pdata);
        msg->pdata = nullptr;
        return;
      }
      OnDataMessage(msg);
      return;
    case MSG_STATE_CHANGE:
      SignalStateChange();
      return;
    case MSG_CREATE_WEBSOCKET_CONNECTIONS: {
      auto* data = static_cast<rtc::TypedMessageData<uint64_t>*>(msg->pdata);
      if (data != nullptr) {
        CreateWebSocketConnections(data->data());
      }
      return;
    }
    case MSG_UPDATE_TUNNEL_MTU:
      UpdateTunnelMtu();
      return;
    case MSG_RECHECK_UNRELIABLE: {
      auto* data = static_cast<rtc::TypedMessageData<uint8_t>*>(msg->pdata);
      if (data == nullptr) {
        return;
      }
      // The mark is lifted before the recheck, and even if the connection has gone since the
      // message was posted.
      unreliable_connections_.erase(data->data());
      if (KelvaronConnection* connection = FindConnectionById(data->data())) {
        RecheckConnectingForNetwork(connection);
      }
      return;
    }
    case MSG_SEND_SEQUENCE_ACK:
      SendSequenceAck();
      return;
    case MSG_POST_LOST_PACKET_RETRANSMIT:
    case MSG_RESEND_ALGORITHM:
    case MSG_RESEND_GLOBAL_RETRANSMISSION:
    case MSG_RESEND_ALLOW_OPEN_WINDOW:
    case MSG_RESEND_PREFERRED_PROTOCOL:
    case MSG_RESEND_BONDING_FILTER:
    case MSG_RESEND_PACKET_AGGREGATION:
    case MSG_RESEND_HEADER_COMPRESSION:
    case MSG_RESEND_WEBSOCKET_TRANSPORT:
    case MSG_CHECK_UNACKED:
    case MSG_RESEND_SECONDARY_OVERFLOW:
    case MSG_REMOVE_PEER_CONNECTION:
    case MSG_RESEND_DNS_SERVERS:
    case MSG_RESEND_MAX_REDUNDANT:
    case MSG_RESEND_TARGET_CONNECTIONS:
    case MSG_RESEND_DSCP_RULES:
    case MSG_RESEND_FIXED_DELAY:
      OnDataMessage(msg);
      return;
    default:
      RTC_LOG(LS_ERROR) << "KelvaronTransportChannel received unknown message with id " << msg->message_id;
      return;
  }
}

void KelvaronTransportChannel::CheckNetworkUsage() {
  if (!network_manager_) {
    return;
  }
  network_manager_->CheckDailyUpdate();
  // Every connection's pending bytes go to the database on this tick, not
  // only a new connection's: otherwise a session's usage is written only
  // when its connection ends, the usage shown does not move while
  // connected, and a crash loses the whole session's bytes.
  for (KelvaronConnection* connection : usable_connections_) {
    // Usage data is attached on the first tick that finds none, looked up by the network's guid,
    // which is empty for a connection without a network.
    if (connection->GetDataUsage() == nullptr) {
      connection->SetDataUsage(network_manager_->GetUsageLimit(NetworkGuidOf(connection)));
    }
    connection->processUsageData(true);
  }
}

// Highest loss of one active connection in percent, sent and received added: 0.02 and 0.03 give
// about 5. Bonding-filtered connections and those with cost usage index 0 are left out. With none
// left the result is 0.
double KelvaronTransportChannel::GetMaxLoss() const {
  float largest = 0;
  for (const KelvaronConnection* c : active_connections_) {
    if (c->IsBondingFiltered() || c->GetCostUsageIndex() == 0) {
      continue;
    }
    largest = std::max(largest, static_cast<float>(c->GetSentLoss()) + static_cast<float>(c->GetReceivedLoss()));
  }
  return largest * 100.0;
}

// Unlike GetMaxLoss, this counts filtered connections too. It is 0 with no active connection.
double KelvaronTransportChannel::GetMaxSendBandwidthEstimate() const {
  double largest = 0;
  for (const KelvaronConnection* c : active_connections_) {
    largest = std::max(largest, c->GetSendBandwidthEstimate());
  }
  return largest;
}

// Only connections with priority ALWAYS count, and a latency of exactly kHighLatencyMs is not yet
// high.
bool KelvaronTransportChannel::HasHighLatency() const {
  return std::any_of(active_connections_.begin(), active_connections_.end(), [](const KelvaronConnection* c) {
    return c->GetPriority() == ALWAYS && c->GetLatency() > kHighLatencyMs;
  });
}

void KelvaronTransportChannel::OnFlowExpired(uint16_t flow) {
  // Deferred to a task so the flow is not removed while the reordering buffer is still inside the
  // signal reporting it.
  thread_->PostTask(
      [this, flow, alive = GetSafetyFlag(thread_)] {
        // The task can outlive the channel, so the flag, captured by value, is tested before any
        // member is touched.
        if (!alive->alive()) {
          return;
        }
        RTC_LOG(LS_INFO) << "OnFlowExpired Flow " << flow << " expired";
        RemoveFlow(flow);
        SignalFlowClosed(flow);
      },
      RTC_FROM_HERE);
}

std::string KelvaronTransportChannel::NetworkGuidOf(const KelvaronConnection* connection) {
  const std::shared_ptr<KelvaronNetwork>& network = connection->network();
  return network ? network->guid() : std::string();
}

// Null for an unknown id, which is normal when a delayed message names a connection that has since
// ended.
KelvaronConnection* KelvaronTransportChannel::FindConnectionById(uint8_t id) const {
  auto it = local_ids_.find(id);
  return it == local_ids_.end() ? nullptr : it->second;
}

// The list is a copy, so connections_ may change while a caller walks it, but each pointer is
// valid only as long as its connection lives.
ConnectionList KelvaronTransportChannel::AllConnections() const {
  ConnectionList all;
  for (const auto& connection : connections_) all.push_back(connection.get());
  return all;
}

}  // namespace kelvaron
