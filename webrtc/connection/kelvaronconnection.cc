/*
 * Runs one bonded link: its id, its lifetime, its send path and the limits that decide whether it
 * may take more data. A packet goes through SendPacket to WritePacket, which stamps the header and
 * sends it; when the socket blocks, the packet waits in send_queue_ and a delayed message retries
 * it. The congestion controller bbr_ hears of each send and acknowledgement through OnPacketSent
 * and OnPacketsAcked, and its window, budget and rates feed the limit queries. Deferred work
 * arrives in OnMessage on the link's thread, and destroyed_ stops the handlers once Destroy has
 * run.
 */
#include "webrtc/connection/kelvaronconnection.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/p2p_constants.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/netmon/connectionsessionstats.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

// Connection ids of this process: both tunnel ends name a link by them, so
// a live id is never handed out twice. Main thread only.
struct IdSpace {
  std::set<uint8_t> in_use;
  // Where the next search starts. It moves past each id handed out, so a released id is not reused
  // until the numbers come round again.
  uint8_t next = 1;
};

IdSpace& Ids() {
  // Never deleted, so links destroyed while the process exits can still release their ids.
  static IdSpace* ids = new IdSpace;
  return *ids;
}

// Cycles through 1 to 255: 254 gives 255, and 255 gives 1. Zero is left out because AllocateId
// returns it for failure.
uint8_t AdvanceId(uint8_t id) { return id >= 1 && id <= 254 ? id + 1 : 1; }

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

}  // namespace

const double KelvaronConnection::kCostFactors[5] = {0.0, 0.25, 0.5, 0.75, 1.0};

uint8_t KelvaronConnection::AllocateId(const std::string& owner) {
  IdSpace& ids = Ids();
  // With all 255 ids taken the search below would never end, so this check has to come first.
  if (ids.in_use.size() > 254) {
    RTC_LOG(LS_ERROR) << ids.in_use.size() << " IDs in use, no remaining connection IDs";
    return 0;
  }
  while (ids.in_use.count(ids.next)) ids.next = AdvanceId(ids.next);
  const uint8_t id = ids.next;
  ids.in_use.insert(id);
  ids.next = AdvanceId(ids.next);
  return id;
}

void KelvaronConnection::ReleaseId() {
  // Both Destroy and the destructor come here. Without the flag the second call could erase an id
  // that another link had been given in between.
  if (!id_held_) return;
  Ids().in_use.erase(id_);
  id_held_ = false;
}

size_t KelvaronConnection::IdsInUseForTesting() { return Ids().in_use.size(); }

// The base class is initialized before the members, so it can still read the network from port;
// after that port has been moved from and the body must use port_.
KelvaronConnection::KelvaronConnection(std::shared_ptr<KelvaronPort> port, rtc::WeakPtr<cricket::Port> transport_port,
                                       const cricket::Candidate& remote_candidate, cricket::Connection* connection)
    : CricketConnectionWrapper(std::move(transport_port), connection, port->network()->guid(), port->network()->type()),
      port_(std::move(port)),
      remote_candidate_(remote_candidate),
      jitter_average_(1, remote_candidate.protocol() == cricket::UDP_PROTOCOL_NAME ? 100 : 8) {
  const int64_t now = rtc::TimeMillis();
  created_ = now;
  last_send_ = now;
  port_id_ = port_->GetPortId();
  id_ = AllocateId(Name());
  // An id of 0 means none was free. It is not held, so ReleaseId leaves the shared set alone.
  id_held_ = id_ != 0;
  processUsageData(true);

  // A link may be built without a connection, in which case there are no ping signals to follow.
  if (connection) {
    connection->SignalStunPingTimedOut.connect(this, &KelvaronConnection::OnStunPingTimedOut);
    connection->SignalStunPingResponseReceived.connect(this, &KelvaronConnection::OnStunPingResponse);
  }

  is_udp_ = remote_candidate.protocol() == cricket::UDP_PROTOCOL_NAME;
  is_tcp_ = remote_candidate.protocol() == cricket::TCP_PROTOCOL_NAME;
  is_https_ = remote_candidate.protocol() == cricket::HTTPS_PROTOCOL_NAME;
  bbr_.SetBurstyDelivery(!is_udp_);
  // Loss signals and MTU handling apply to datagrams only. Other transports deliver in order and
  // without gaps, so discovery and the tracking of missing packets are switched off for them.
  if (is_udp_) {
    tracker_.SignalPacketsLost.connect(this, &KelvaronConnection::OnTrackerLost);
    tracker_.SignalPacketsSkipped.connect(this, &KelvaronConnection::OnTrackerSkipped);
    mtu_ = kInitialMtu;
    RTC_LOG(LS_INFO) << "Initial MTU set to " << kInitialMtu;
    ApplyMtu();
  } else {
    mtu_discovery_ = false;
  }
  tracker_.set_missing_tracking_disabled(!is_udp_);
  bbr_.SetStreamTransport(is_tcp_ || is_https_);
  SetTransportMode(1);
}

KelvaronConnection::~KelvaronConnection() {
  RTC_LOG(LS_INFO) << "KelvaronConnection destructor";
  ReleaseId();
}

rtc::Thread* KelvaronConnection::thread() const {
  rtc::Thread* t = port_ ? port_->thread() : nullptr;
  // Without a port the caller's thread serves, so the result depends on where the call is made.
  return t ? t : rtc::Thread::Current();
}

const std::shared_ptr<KelvaronNetwork>& KelvaronConnection::network() const { return port_->network(); }

void KelvaronConnection::OnStunPingTimedOut(cricket::Connection* connection) {
  RTC_LOG(LS_INFO) << "Timing out STUN ping on " << connection->ToString();
  ping_timed_out_ = true;
  // A timeout takes back one of the rechecks counted in OnConnectionStateChange, and never goes
  // below zero.
  if (recheck_count_ > 0) --recheck_count_;
}

void KelvaronConnection::OnStunPingResponse(cricket::Connection* connection) {
  ping_timed_out_ = false;
  // One answer settles all outstanding rechecks, and the timeouts are judged again at once with
  // the ping mark cleared.
  recheck_count_ = 0;
  CheckTimeouts(rtc::TimeMillis());
}

void KelvaronConnection::OnTrackerLost(uint16_t first, uint16_t end, uint16_t count) {
  // Passed on with the link and the far end's id, so that a listener serving several links can
  // tell whose sequence numbers these are.
  SignalIncomingPacketsLost(this, first, end, count, remote_id_);
}

void KelvaronConnection::OnTrackerSkipped(uint16_t first, uint16_t end) {
  SignalIncomingPacketsSkipped(this, first, end, remote_id_);
}

// ---- messages ----

void KelvaronConnection::OnMessage(rtc::Message* msg) {
  // A message can still be delivered to a link that has been destroyed; it must not act on it.
  if (destroyed_) return;
  switch (msg->message_id) {
    case MSG_KCONN_MTU_SEND: {
      const auto& [type, value] =
          static_cast<rtc::TypedMessageData<std::pair<uint16_t, uint64_t>>*>(msg->pdata)->data();
      // A probe posted before the MTU was decided is dropped here; messages of other types still
      // go out.
      if (type == kMtuProbe && mtu_decided_) break;
      SendMtuDiscoveryPacket(NowMillis16(), type, value, true);
      break;
    }
    case MSG_KCONN_LIMIT_100:
      RTC_LOG(LS_INFO) << network()->guid() << " Connection at 100% of limit";
      // Usage is brought up to date first, so that listeners get the figures as they are now and
      // not as they were when the message was posted.
      processUsageData(false);
      if (usage_) SignalOverlimit(this, network()->guid(), *usage_);
      break;
    case MSG_KCONN_LIMIT_75:
      RTC_LOG(LS_INFO) << network()->guid() << " Connection at 75% of limit";
      processUsageData(false);
      if (usage_) SignalOverlimit(this, network()->guid(), *usage_);
      break;
    case MSG_KCONN_LOCKED_BW:
      SendLockedBwMessage();
      break;
    case MSG_KCONN_RESTART_DTLS:
      // A payload names the single connection to restart; none means all of them.
      if (msg->pdata) {
        RestartDtlsSession(static_cast<rtc::TypedMessageData<cricket::Connection*>*>(msg->pdata)->data());
      } else {
        RTC_LOG(LS_INFO) << "Restarting all DTLS sessions";
        RestartAllDtlsSessions();
      }
      break;
    case MSG_KCONN_SEND_QUEUED:
      SendQueuedPackets();
      break;
    case MSG_KCONN_PORT_DEALLOCATE:
      if (port_) {
        port_->SetMarkedForRemoval(true);
        RTC_LOG(LS_INFO) << Name() << " calling deallocate on port";
        port_->Deallocate();
      }
      break;
    case MSG_KCONN_DESTROY:
      RTC_LOG(LS_INFO) << "MSG_KCONN_DESTROY: " << Name();
      Destroy(true);
      break;
    default:
      RTC_LOG(LS_ERROR) << "KelvaronConnection received unknown message with id " << msg->message_id;
  }
}

// ---- lifecycle ----

void KelvaronConnection::Destroy(bool destroy_base) {
  // Set before anything else, because handlers test it after calls that may have led here, and
  // must then leave the link alone.
  destroyed_ = true;
  RTC_LOG(LS_INFO) << "KelvaronConnection::Destroy, destroyBase = " << destroy_base << ", id = " << int{id_};
  ReleaseId();
  send_queue_.clear();
  processUsageData(false);
  // Removes the messages still posted to this link, such as a queued-send retry, which would
  // otherwise arrive after its teardown.
  thread()->Clear(this);
  CricketConnectionWrapper::Destroy(destroy_base);
}

// Posted rather than run in place, so the caller's stack unwinds before the link is torn down.
void KelvaronConnection::DestroyAsync() { thread()->Post(Here("DestroyAsync"), this, MSG_KCONN_DESTROY); }

void KelvaronConnection::PortDeallocateAsync() {
  thread()->Post(Here("PortDeallocateAsync"), this, MSG_KCONN_PORT_DEALLOCATE);
}

void KelvaronConnection::OnDestroyed() {
  RTC_LOG(LS_INFO) << "KelvaronConnection::OnDestroyed " << Name();
  if (session_stats_) {
    if (stats_id_ != 0) {
      // A link that was heard from recently is closed without an error; only one silent for at
      // least kSilentCloseMs is recorded as timed out.
      if (rtc::TimeMillis() - GetLastReceivedTime() >= kSilentCloseMs) {
        RTC_LOG(LS_INFO) << "Adding request error on connection timeout for " << stats_id_;
        session_stats_->OnConnectionDestroyed(stats_id_, kConnectionTimeoutError);
      }
      session_stats_->ConnectionEnded(stats_id_);
    } else if (port_) {
      // The link was never registered with the statistics, so it is registered now just to have an
      // id to record the error under.
      RTC_LOG(LS_INFO) << "Adding request error on connection timeout for " << network()->guid();
      NetworkDetails details;
      network()->FillNetworkDetails(&details);
      details.protocol = remote_candidate_.protocol();
      details.priority_name = NetworkPriorityName(priority_);
      session_stats_->OnConnectionDestroyed(session_stats_->RegisterConnection(details), kConnectionTimeoutError);
    }
  }
  // Raised last, with no member used after it, since a listener may let go of the link.
  SignalConnectionDestroyed(this);
}

void KelvaronConnection::OnConnectionStateChange(cricket::Connection* connection) {
  CricketConnectionWrapper::OnConnectionStateChange(connection);
  // The base class handler above may have ended in Destroy.
  if (destroyed_) return;
  if (HasUsableWriteConnection()) {
    last_activity_ = rtc::TimeMillis();
    // Pings are sent on a state change unless a recheck was already asked for; each round counts
    // until an answer or a timeout comes.
    if (!recheck_requested_) {
      PingAll(last_activity_);
      ++recheck_count_;
    }
    if (!IsRecovering()) SendFeedbackPacket();
  } else {
    // With no connection left to write on, bytes in flight are no longer waited for; kept, they
    // would go on filling the window.
    bbr_.ResetInFlight();
  }
  if (IsReady() && session_stats_ && stats_id_ != 0) {
    const rtc::IPAddress local = GetLocalCandidate().address().ipaddr();
    // An unset or wildcard address says nothing about the interface in use, so it is not recorded.
    if (!local.IsNil() && !rtc::IPIsAny(local)) session_stats_->SetAddressInfo(stats_id_, local);
    session_stats_->SetPriority(stats_id_, NetworkPriorityName(GetPriority()));
  }
}

void KelvaronConnection::OnDtlsOpen(cricket::Connection* connection) {
  RTC_LOG(LS_INFO) << "KelvaronConnection::OnDtlsOpen, usable = " << IsReady()
                   << ", conn = " << (connection ? connection->ToString() : "NULL") << " " << Name();
  // The connection is checked against the link's own first, as the session may have opened on one
  // already removed.
  if (connection && Exists(connection)) CricketConnectionWrapper::OnConnectionStateChange(connection);
  if (destroyed_ || !IsReady()) return;
  has_connected_ = true;
  SignalConnectionReady(this);
  // A listener of the ready signal may destroy the link, so the flag is read again before going
  // on.
  if (destroyed_) return;
  if (locked_down_ != 0) thread()->Post(Here("OnDtlsOpen"), this, MSG_KCONN_LOCKED_BW);
  if (session_stats_ && stats_id_ != 0) {
    session_stats_->SetEncryptionInfo(stats_id_, GetEncryptionMode() != 0, GetEncryptionSessionName());
    session_stats_->MarkOpened(stats_id_);
  }
  // Stream links take their figures from the socket's TCP statistics; this starts the polling.
  if (IsTcp() || IsHttps()) PollTcpStatistics(0);
  StartMtuDetection(NowMillis16());
}

void KelvaronConnection::OnEncryptionModeChanged() {
  ApplyMtu();
  last_activity_ = rtc::TimeMillis();
  SendFeedbackPacket();
  if (session_stats_ && stats_id_ != 0) {
    session_stats_->SetEncryptionInfo(stats_id_, GetEncryptionMode() != 0, GetEncryptionSessionName());
  }
}

// ---- send path ----

uint32_t KelvaronConnection::TransportOverhead() const {
  // Estimates the header bytes under each packet: IPv4 with UDP gives 20 + 8 = 28, IPv6 with a
  // stream transport 40 + 32 = 72. An address of another family adds nothing for IP.
  const int family = GetLocalCandidate().address().family();
  uint32_t overhead = family == AF_INET ? 20 : family == AF_INET6 ? 40 : 0;
  overhead += is_udp_ ? 8 : 32;
  return overhead;
}

uint32_t KelvaronConnection::EncryptionOverhead(bool own_or_peer) const {
  // The peer's mode always counts, this end's only when own_or_peer is true. Modes other than 1
  // add no overhead.
  const bool encrypted = GetPeerEncryptionMode() == 1 || (own_or_peer && GetEncryptionMode() == 1);
  return encrypted ? kEncryptionOverhead : 0;
}

int KelvaronConnection::QueueRetryDelay(size_t bytes) const {
  const uint32_t budget = bbr_.GetPacingBudget();
  if (budget > 0) {
    // The time the budget needs for these bytes, rounded down but at least 1 ms: 1200 bytes at
    // 64000 bytes per second give 18.75, so 18 ms.
    return std::max<int>(1, static_cast<int>(std::floor(static_cast<double>(bytes) / budget * 1000.0)));
  }
  const int error = GetError();
  // Without a budget a blocked socket is tried again after 1 ms, while a real error waits 100 ms
  // so that the retries do not spin.
  return error != 0 && !IsSocketWouldBlock(error) ? 100 : 1;
}

void KelvaronConnection::ScheduleSendQueued(int delay_ms) {
  // Keeps a single retry pending. A later call replaces the earlier one, even when that one was
  // due sooner.
  thread()->Clear(this, MSG_KCONN_SEND_QUEUED);
  thread()->PostDelayed(Here("SendPacket"), delay_ms, this, MSG_KCONN_SEND_QUEUED);
}

int KelvaronConnection::SendPacket(Packet* packet, bool queue_on_block) {
  if (packet->IsVerbose()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: SendPacket with payload length " << packet->GetPayloadLength() << ", flow "
                     << packet->GetFlow() << ", seq " << packet->GetSeqNum() << ", conn seq " << packet->GetConnSeqNum()
                     << ", " << Name() << ", send timeout " << GetSendTimeout() << ", inflight " << GetBytesInFlight()
                     << " / " << GetCongestionWindow() << ", poor = " << poor_;
  }
  // Returns -2 when packets already wait and the link cannot take more, so that callers can tell a
  // refusal from a failed write.
  if (QueueRefusesSends()) return -2;

  int result = WritePacket(packet);
  if (result <= 0 && queue_on_block) {
    const int error = GetError();
    // Only a blocked socket or a write without an error is worth queueing for; after a real error
    // the caller gets the failure.
    if (error == 0 || IsSocketWouldBlock(error)) {
      ScheduleSendQueued(QueueRetryDelay(packet->GetLength()));
      send_queue_.emplace_back(packet);
      // A queued packet is reported as sent and counted below right away. SendQueuedPackets writes
      // through WritePacket, which does not count, so it is not counted twice.
      result = static_cast<int>(packet->GetLength());
    }
  }
  if (result > 0) {
    // Message packets stay out of the user figures. Retransmissions enter the user rate but not
    // the bytes since the last check.
    if (!packet->HasFlag(Packet::MESSAGE_PACKET)) {
      if (packet->HasFlag(Packet::RETRANSMIT_PACKET)) {
        ++retransmissions_sent_;
      } else {
        user_bytes_since_check_ += packet->GetPayloadLength();
      }
      user_bytes_sent_rate_.Add(packet->GetUserBytes());
      ++user_packets_sent_;
      ++packets_since_feedback_;
    }
    // Usage is counted at wire size, headers included: 1200 bytes over IPv4 and UDP count as 1228,
    // plus the encryption overhead if the peer encrypts.
    const uint64_t wire = packet->GetLength() + TransportOverhead() + EncryptionOverhead(false);
    bytes_sent_rate_.Add(wire);
    pending_usage_.Add(wire);
    ++packets_sent_;
    return result;
  }
  if (HasFailedSends() && !poor_) {
    RTC_LOG(LS_INFO) << "Setting connection to poor for failed sends";
    poor_ = true;
    // Restarts the wait for stability, so the link has to prove itself again after failed sends.
    stable_since_ = 0;
  }
  return result;
}

bool KelvaronConnection::QueueRefusesSends() const {
  // An empty queue refuses nothing, whatever the controller or the socket says. Once something
  // waits, a full controller or any pending socket error, blocking included, is enough.
  return !send_queue_.empty() && (bbr_.IsFullyUtilized() || GetError() > 0);
}

int KelvaronConnection::SendPacketFragments(const std::vector<Packet*>& fragments) {
  if (QueueRefusesSends()) return -2;
  // With nothing to send, the answer only tells the state of the socket: -1 for a real error,
  // otherwise 0.
  if (fragments.empty()) {
    const int error = GetError();
    return error != 0 && !IsSocketWouldBlock(error) ? -1 : 0;
  }
  int total = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const int result = SendPacket(fragments[i], true);
    if (result >= 0) {
      total += result;
      continue;
    }
    // A set is only useful whole: once some fragments went out, the rest
    // waits in the queue instead of being lost. When the first one already
    // failed nothing was taken and the caller gets the failure.
    if (i == 0) return result;
    // If the second of three fragments fails, the second and third are queued and their lengths
    // added, so the caller sees the whole set as taken.
    for (size_t j = i; j < fragments.size(); ++j) {
      send_queue_.emplace_back(fragments[j]);
      total += static_cast<int>(fragments[j]->GetLength());
    }
    // A -2 means the queue already held packets, and their retry is pending.
    if (result != -2) ScheduleSendQueued(QueueRetryDelay(fragments[i]->GetLength()));
    break;
  }
  return total;
}

void KelvaronConnection::SendQueuedPackets() {
  if (send_queue_.empty()) return;
  size_t batch = 5;
  const uint32_t budget = bbr_.GetPacingBudget();
  if (budget > 0) {
    // Sizes the batch from the time the front packet takes at the budget. 1200 bytes at 500000
    // bytes per second take 2 ms, so ceil(5 / 2) = 3 packets go; above 4 ms each, one goes.
    const int per_packet = std::max<int>(
        1, static_cast<int>(std::floor(static_cast<double>(send_queue_.front()->GetLength()) / budget * 1000.0)));
    batch = per_packet > 4 ? 1 : static_cast<size_t>(std::ceil(5.0 / per_packet));
  }
  size_t batch_bytes = 0;
  for (size_t i = 0; i < batch && !send_queue_.empty(); ++i) {
    Packet* packet = send_queue_.front().get();
    batch_bytes += packet->GetLength();
    // The packet that failed stays at the front, which keeps the order. Its length is already in
    // batch_bytes, so the retry delay allows for it.
    if (WritePacket(packet) <= 0) break;
    send_queue_.pop_front();
  }
  // Destroy empties the queue, which would read below as drained and signal readiness for a dead
  // link.
  if (destroyed_) return;
  if (send_queue_.empty()) {
    // The link refused what was chosen for it while the queue held packets;
    // a reader stopped for it hears that it takes them again.
    SignalReadyToSend(this);
    return;
  }
  ScheduleSendQueued(QueueRetryDelay(batch_bytes));
}

void KelvaronConnection::StampHeader(Packet* packet) {
  const bool utilized = IsMeasurementComplete() || IsMostlyUtilized();
  packet->SetFlag(Packet::LINK_UTILIZED, utilized);
  if (utilized) sent_utilized_this_tick_ = true;

  // Until the far end's id is known and its first feedback has come, every packet asks for
  // feedback.
  bool request_feedback = remote_id_ == 0 || last_feedback_received_ == 0;
  if (!request_feedback) {
    if (packet->HasFlag(Packet::MESSAGE_PACKET)) {
      const int64_t since_data = rtc::TimeMillis() - GetLastReceivedTime();
      // A message packet asks only after data has been silent for longer than the send timeout and
      // connectivity is in doubt.
      request_feedback =
          since_data > GetSendTimeout() && (IsLosingConnectivity(false, true, true, true) || CheckLostConnectivity());
    } else {
      // A data packet asks when the link is at its limit, since only acknowledgements make room
      // again. A limit of 0 does not ask.
      const uint32_t limit = GetInflightLimit();
      request_feedback = limit > 0 && GetBytesInFlight() >= limit;
    }
  }
  packet->SetFlag(Packet::FEEDBACK_REQUESTED, request_feedback);
  packet->SetFlag(Packet::RETRANSMIT_ENABLED, send_retransmit_);

  const uint16_t now16 = NowMillis16();
  packet->SetTimestamp(now16);
  // The subtraction wraps with the 16-bit clock: received at 65530 and sent at 10 gives 16 ms
  // held.
  const uint16_t held = static_cast<uint16_t>(now16 - last_rx_time_);
  const bool echo = last_rx_time_ != 0 && last_rx_timestamp_ != 0 && held < kEchoMaxHoldMs;
  // The time the stamp was held here is added to it, so a stamp of 1000 held for 16 ms goes back
  // as 1016 and the wait does not look like travel time. A stamp held too long is not echoed, and
  // 0 says so.
  packet->SetLastRxTxTime(echo ? static_cast<uint16_t>(last_rx_timestamp_ + held) : 0);
}

int KelvaronConnection::WritePacket(Packet* packet) {
  if (!IsReady()) {
    // Recorded so that the send path neither queues for a link that cannot
    // write nor takes the failure for a blocked socket.
    SetError(rtc::kSocketErrorNotConnected);
    return -1;
  }
  last_activity_ = rtc::TimeMillis();
  StampHeader(packet);
  if (packet->IsUserActivity()) last_user_activity_ = last_activity_;
  // Taken once, before the send, so that last_rx_seq_written_ records exactly what this packet
  // carried even if the tracker moves on meanwhile.
  const uint16_t last_rx_seq = tracker_.last_in_order();
  packet->SetLastRxSeqNum(last_rx_seq);

  if (packet->GetLength() > kJumboPacketLength) {
    RTC_LOG(LS_ERROR) << "Trying to send packet of length " << packet->GetLength() << ", max is " << kJumboPacketLength;
  }
  // Refused before it reaches the socket. Payload length is compared here, not the full packet
  // length.
  if (is_udp_ && mtu_discovery_ && effective_mtu_ > 0 && packet->GetPayloadLength() > effective_mtu_) {
    RTC_LOG(LS_ERROR) << "Trying to send packet of length " << packet->GetPayloadLength() << " larger than MTU "
                      << effective_mtu_ << ", redundant: " << packet->HasFlag(Packet::REDUNDANT_PACKET)
                      << ", retransmit: " << packet->HasFlag(Packet::RETRANSMIT_PACKET)
                      << ", fragment: " << packet->HasFlag(Packet::FRAGMENT_PACKET) << " " << Name();
    SetError(rtc::kSocketErrorMessageTooLong);
    return -1;
  }

  int result = Send(packet, false);
  if (result > 0) {
    // The same millisecond as the stamp: one clock read per packet less.
    last_send_ = last_activity_;
    last_rx_seq_written_ = last_rx_seq;
    // The packet carried the latest sequence number, so no separate acknowledgement is owed for
    // now.
    seq_ack_pending_ = false;
    return result;
  }
  const int error = GetError();
  if (error != 0 && !IsSocketWouldBlock(error)) {
    if (!packet->HasFlag(Packet::MESSAGE_PACKET)) {
      RTC_LOG(LS_ERROR) << "Failed to send " << packet->GetSeqNum() << ", flow " << packet->GetFlow() << ", conn seq "
                        << packet->GetConnSeqNum() << " with error " << rtc::SocketErrorText(error) << " (" << error
                        << ")";
    }
    if (is_udp_ && error == rtc::kSocketErrorMessageTooLong) {
      // Reported as sent, so that the packet is not queued and tried again at a size the path has
      // just refused.
      result = static_cast<int>(packet->GetLength());
      // The MTU shrinks only if the packet kept to it. A larger packet proves nothing about the
      // current value.
      if (packet->GetPayloadLength() <= effective_mtu_) {
        RTC_LOG(LS_INFO) << "UDP packet length of " << packet->GetLength()
                         << " is too large, decreasing MTU, current MTU = " << mtu_;
        DecreaseMtu();
      }
    }
  }
  if (IsNetworkDownError(error)) {
    RTC_LOG(LS_INFO) << "Got network error trying to send packet " << rtc::SocketErrorText(error) << " (" << error
                     << "), triggering network check";
    SignalNetworkError();
  }
  return result;
}

void KelvaronConnection::AddSequenceGroupToPacket(Packet* packet) {
  // Fragments get no sequence group. Other packets carry one only as far as both the MTU and the
  // packet's free capacity allow.
  if (packet->HasFlag(Packet::FRAGMENT_PACKET)) return;
  const size_t limit = std::min<size_t>(GetMaxPacketSize(), packet->GetUsablePayloadCapacity());
  const size_t entries = packet->GetMaxSequenceEntries(limit);
  if (entries == 0) return;
  std::vector<uint16_t> numbers;
  // Collects numbers received beyond the in-order point, which the header's last sequence number
  // cannot express.
  tracker_.collect_received_ahead(&numbers, entries);
  if (!numbers.empty()) packet->AddConnectionSequenceGroup(remote_id_, numbers, limit);
}

uint16_t KelvaronConnection::GetMaxPacketSize() const {
  // Without MTU discovery there is no datagram limit to keep, so the largest 16-bit value stands
  // for unlimited.
  if (!is_udp_ || !mtu_discovery_) return 65535;
  return static_cast<uint16_t>(effective_mtu_ ? effective_mtu_ : kInitialMtu);
}

bool KelvaronConnection::NeedsSequenceAck() const {
  // True when the in-order number has moved since the last packet written, or when an
  // acknowledgement was explicitly left pending.
  return tracker_.last_in_order() != last_rx_seq_written_ || seq_ack_pending_;
}

bool KelvaronConnection::OnPacketSent(Packet* packet) {
  // The sequence list is left out, so acknowledgements carried along do not use up the window.
  const uint32_t bytes = static_cast<uint32_t>(packet->GetLengthWithoutSequenceList()) + EncryptionOverhead(false);
  bytes_to_congestion_control_ += bytes;
  bytes_sent_this_tick_ += bytes;
  // A repair keeps the number its first copy had on the link that lost it,
  // and the far end acknowledges that number when any copy arrives: often
  // the first one, late, a few milliseconds after the repair left. Marked,
  // such a copy ended this link's round at once, and a link sending repairs
  // counted rounds of a millisecond and rates from them.
  return bbr_.OnPacketSent(bytes, !packet->HasFlag(Packet::RETRANSMIT_PACKET));
}

void KelvaronConnection::OnPacketsAcked(const SentPacketSummary& record, int64_t now_ms, bool acked) {
  const uint16_t time = static_cast<uint16_t>(now_ms);
  const uint32_t bytes = record.length + EncryptionOverhead(false);
  // Lost packets are added here too: both outcomes take bytes out of flight and end the wait for
  // an acknowledgement. Only a real acknowledgement updates the time and counters below.
  bytes_acked_this_tick_ += bytes;
  ticks_since_ack_ = 0;
  const double send_rate = static_cast<double>(bytes_sent_rate_.GetLastRate());
  if (acked) {
    last_ack_ms_ = now_ms;
    ++acks_while_unacked_;
    packets_since_feedback_ = 0;
    CheckUnackedRecovery();
    bbr_.OnPacketAcked(time, bytes, send_rate, ControllerLatency(), record.send_mark != 0);
  } else {
    bbr_.OnPacketLost(time, bytes, send_rate, ControllerLatency(), record.send_mark != 0);
  }
}

void KelvaronConnection::InitializeInflightLimit(uint32_t window, double bandwidth_mbps) {
  // Both values are needed; if either is missing the controller keeps its own start.
  if (window == 0 || bandwidth_mbps <= 0) return;
  RTC_LOG(LS_INFO) << "Initializing inflight limit to " << window << " bytes and bw to " << bandwidth_mbps
                   << " Mbps for " << Name();
  // The estimate is kept in bytes per second: taken as it stands, a rate
  // in Mbit/s started the link from a few dozen bytes a second.
  bbr_.InitializeWindow(window, bandwidth_mbps * 1000000 / 8);
}

void KelvaronConnection::SetSpeedTestConnection(bool on) {
  // Feedback goes out only on a change, so repeating the same setting costs no packet.
  if (speed_test_ == on) return;
  speed_test_ = on;
  SendFeedbackPacket();
}

void KelvaronConnection::SetSessionStats(ConnectionSessionStats* stats) {
  session_stats_ = stats;
  // An id that was already given is kept, so a second call does not register the link twice.
  if (stats_id_ == 0) RegisterSessionStats();
}

// ---- limits on sending ----

uint32_t KelvaronConnection::GetCongestionWindow() const {
  return limits_disabled_ ? 4294967295u : bbr_.GetCongestionWindow();
}

uint32_t KelvaronConnection::GetInflightLimit() const {
  if (limits_disabled_) return 4294967295u;
  const uint32_t window = bbr_.GetCongestionWindow();
  if (GetPriority() <= ALWAYS) return window;
  // Links above the ALWAYS priority use only their cost share of the window: 60000 bytes at 0.25
  // give 15000.
  return static_cast<uint32_t>(std::llround(window * GetCostUsage()));
}

double KelvaronConnection::GetWeightedSendBandwidthEstimate() const {
  const double estimate = GetSendBandwidthEstimate();
  return GetPriority() > ALWAYS ? estimate * GetCostUsage() : estimate;
}

double KelvaronConnection::GetTcpThroughputEstimate() {
  // Bytes per second turned into Mbit/s, the unit of the other estimates.
  return EstimateMathisThroughput(GetLatency(), GetSentLoss()) * 8 / 1000000;
}

bool KelvaronConnection::IsMostlyUtilized() {
  return bbr_.IsMostlyUtilized(static_cast<double>(bytes_sent_rate_.GetLastRate()));
}

bool KelvaronConnection::HasSendHeadroom() const {
  const uint32_t budget = bbr_.GetPacingBudget();
  // Room is left while under three quarters of the budget is used this round: with 10000, below
  // 7500 bytes sent. Failing that, little data in flight also counts, below a tenth of the window
  // but at least 1000 bytes.
  if (budget > 0 && bbr_.GetBytesSentThisRound() < budget * 3 / 4) return true;
  return bbr_.GetBytesInFlight() < std::max<uint32_t>(1000, bbr_.GetCongestionWindow() / 10);
}

bool KelvaronConnection::RefusesSends() {
  // The queue's refusal counts too: a link that refused at once what was
  // chosen for it, taken as able, had the reader it stopped woken again by
  // the next event and refused again (1000-2000 times every 20 ms for
  // 200 ms), the network thread busy and every flow stalled.
  return !IsUploadAllowed() || HasBlockedSends() || QueueRefusesSends();
}

bool KelvaronConnection::IsAbleToSend(bool ignore_cost, bool budget_only) {
  if (RefusesSends()) return false;
  // The clock is advanced before the budget is read; otherwise the answer would be that of the
  // last event and an idle link could stay refused.
  bbr_.AdvanceClock(NowMillis16());
  if (!bbr_.HasSendBudget()) return false;
  if (budget_only) return true;
  // A speed test, or a caller ignoring cost, gets the full congestion window in place of the cost
  // share.
  const uint32_t limit = speed_test_ || ignore_cost ? GetCongestionWindow() : GetInflightLimit();
  return GetBytesInFlight() < limit;
}

void KelvaronConnection::OnWindowLost() { bbr_.OnWindowLost(NowMillis16()); }

bool KelvaronConnection::CanSendBytes(uint32_t bytes, bool ignore_cost) {
  if (!IsAbleToSend(ignore_cost || speed_test_, false)) return false;
  const uint32_t budget = bbr_.GetPacingBudget();
  const uint32_t sent = bbr_.GetBytesSentThisRound();
  // The first send of a round passes even when it is larger than the budget: 1400 bytes against a
  // budget of 1000 could otherwise never leave. The sum is taken in 64 bits so that it cannot
  // wrap.
  return budget == 0 || sent == 0 || static_cast<uint64_t>(sent) + bytes <= budget;
}

bool KelvaronConnection::IsHeldByPace(uint32_t bytes) {
  // Pace is named as the cause only when nothing else holds the link, so a refusing socket or a
  // full inflight limit answers false.
  if (RefusesSends() || GetBytesInFlight() >= GetInflightLimit()) return false;
  bbr_.AdvanceClock(NowMillis16());
  if (!bbr_.HasSendBudget()) return true;
  const uint32_t budget = bbr_.GetPacingBudget();
  const uint32_t sent = bbr_.GetBytesSentThisRound();
  // Mirrors the last test of CanSendBytes; the two must change together or a link could be neither
  // sendable nor held.
  return budget != 0 && sent != 0 && static_cast<uint64_t>(sent) + bytes > budget;
}

double KelvaronConnection::GetSendRate(uint64_t* bytes_per_second) {
  const uint64_t rate = bytes_sent_rate_.GetRate();
  if (bytes_per_second) *bytes_per_second = rate;
  // The result is in Mbit/s, while the optional output gets bytes per second: 1250000 there is 10
  // here.
  return static_cast<double>(rate) * 8 / 1000000;
}

double KelvaronConnection::GetRecentSendRate() const { return bbr_.GetRecentSendRate(NowMillis16()) * 8 / 1000000; }

double KelvaronConnection::GetReceiveRate(uint64_t* bytes_per_second) {
  const uint64_t rate = bytes_received_rate_.GetRate();
  if (bytes_per_second) *bytes_per_second = rate;
  return static_cast<double>(rate) * 8 / 1000000;
}

// Reads and clears in one step, so each byte is reported to one caller only; a second reader would
// find 0.
uint64_t KelvaronConnection::TakeUserBytesSinceCheck() { return std::exchange(user_bytes_since_check_, 0); }

uint32_t KelvaronConnection::TakeBytesToCongestionControl() { return std::exchange(bytes_to_congestion_control_, 0); }

}  // namespace kelvaron
