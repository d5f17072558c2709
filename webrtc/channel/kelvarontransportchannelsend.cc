// The channel's send path: one tunnel packet from the packet handler onto
// one connection, or copies of it onto several, with the acknowledgements
// this end owes piggybacked on it, and the records that acknowledgement,
// retransmission and statistics follow.

#include <algorithm>
#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "net/base/flowmanager.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/kelvaronconnection.h"

namespace kelvaron {

namespace {

constexpr int kWouldBlockError = 10035;
constexpr int kNoPiecesError = 22;
// Packets this short go on the lowest-latency connection.
constexpr size_t kSmallPacketLength = 128;
// Above this tunnel send rate (links a cut would seldom part: a LAN, two
// veth pairs) only priority packets, and those of links that answer
// retransmission requests, are held: with copies at any rate the service's
// flow over two unshaped veth pairs read 6.8 Gbit/s against 7.3 (three
// runs each; pinned to one core a side, alike).
constexpr double kHoldRateLimitMbps = 1000.0;
// A link that sent within this long is not worth a copy when it is slow
// or lossy.
constexpr int64_t kRecentSendMs = 200;
constexpr double kCopyLossLimit = 0.1;
// Bounds of the quiet time after which a poor link gets a copy again.
constexpr int64_t kPoorCopyQuietMaxMs = 1000;
constexpr int64_t kPoorCopyQuietMinMs = 1;
// A link that has written nothing for this long gets a feedback packet
// when it owes acknowledgements.
constexpr int64_t kAckWriteGapMs = 10;
constexpr uint32_t kLatencySampleStaleTicks = 3;
// How soon a link held back by its pace is asked again.
constexpr int kPaceWakeMs = 1;

}  // namespace

int KelvaronTransportChannel::FailSend(int result, bool redundant) {
  if (last_send_error_ == 0) {
    last_send_error_ = kWouldBlockError;
  }
  last_send_failed_ = true;
  last_send_redundant_ = redundant;
  // The packet handler stops reading until a link can write again; the
  // watchdog counts how long that lasts.
  transport_blocked_ = true;
  WakeWhenPaced();
  return result;
}

void KelvaronTransportChannel::WakeWhenPaced() {
  if (pace_wake_pending_ || !active_) {
    return;
  }
  // Acknowledgements wake a blocked reader too, but a link held by its pace
  // may have none coming soon (a short flight, acknowledgements sent in
  // batches), and the credit it earns meanwhile is capped at a short burst:
  // waiting for them leaves the link idle.
  for (KelvaronConnection* c : transport_usable_connections_) {
    if (c->IsReady() && c->IsHeldByPace(static_cast<uint32_t>(kDefaultMtu))) {
      pace_wake_pending_ = true;
      PostOnce(MSG_PACE_WAKE, kPaceWakeMs);
      return;
    }
  }
}

void KelvaronTransportChannel::OnPaceWake() {
  pace_wake_pending_ = false;
  if (!transport_blocked_ && !HasWaitingFlows()) {
    return;
  }
  UpdateWriteConnection(true, static_cast<uint32_t>(kDefaultMtu));
  if (transport_blocked_ || HasWaitingFlows()) {
    WakeWhenPaced();
  }
}

void KelvaronTransportChannel::OnUserActivity() {
  const int previous = bypass_rounds_left_;
  bypass_rounds_left_ = kBondingCountdown;
  if (previous == 0) {
    SetOverflowBypass(true);
  }
}

int KelvaronTransportChannel::SendPacket(Packet* packet) {
  sent_queue_.DropHeldPacketsWhenPoolsLow();
  ResetPollIntervalIndex();
  last_send_error_ = 0;
  if (packet->IsUserActivity()) {
    OnUserActivity();
  }
  const uint32_t length = static_cast<uint32_t>(packet->GetLength());
  // Every packet is chosen afresh, so that the chooser spreads the traffic
  // over every link that can take it and a full link is passed over at
  // once. The lists are rebuilt when the writer went bad or the last send
  // failed.
  PlaceFlow(packet);
  const bool rebuild = write_connection_ == nullptr || !write_connection_->IsReady() || write_connection_->IsPoor() ||
                       last_send_failed_;
  UpdateWriteConnection(rebuild, length);
  const bool redundant = ShouldSendRedundantly(packet);

  if (writable_connections_.empty()) {
    return FailSend(kNoConnection, redundant);
  }
  if (sent_queue_.HasRetransmits() && !SendQueuedRetransmissions()) {
    return FailSend(kNoConnection, redundant);
  }
  if (!RetryFailedRetransmissions()) {
    return FailSend(kNoConnection, redundant);
  }

  const bool priority = packet->HasFlag(Packet::PRIORITY_PACKET);
  if (speed_test_connection_ != nullptr && packet->IsSpeedTestTraffic()) {
    KelvaronConnection* connection = speed_test_connection_;
    if (connection->IsReady() && connection->CanSendBytes(length, true) &&
        SendOnConnection(packet, connection) == 0) {
      CountSentPacket(packet->GetPayloadLength(), priority, connection);
      transport_blocked_ = false;
      return kSent;
    }
    // Speed-test traffic measures this one link: it never moves to
    // another, its flow waits until the link can send again.
    blocked_speed_test_flows_.insert(packet->GetFlowId(false));
    if (last_send_error_ == 0) {
      last_send_error_ = kWouldBlockError;
    }
    return kFlowMustWait;
  }

  if (redundant) {
    if (packet->IsVerbose()) {
      RTC_LOG(LS_INFO) << "VerbosePacket: KelvaronTransportChannel::SendPacket with payload length "
                       << packet->GetPayloadLength() << " on Redundant connections";
    }
    const int result = SendRedundantly(packet);
    if (result != kSent) {
      return FailSend(result, redundant);
    }
    transport_blocked_ = false;
    return kSent;
  }

  if (packet->IsVerbose()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: KelvaronTransportChannel::SendPacket with payload length "
                     << packet->GetPayloadLength();
    if (write_connection_ != nullptr) {
      RTC_LOG(LS_INFO) << "VerbosePacket: Write connection: " << write_connection_->GetBytesInFlight() << "/"
                       << write_connection_->GetCongestionWindow()
                       << ", IsPoorConnection = " << write_connection_->IsPoor()
                       << ", send timeout = " << write_connection_->GetSendTimeout() << " "
                       << write_connection_->ToString();
    } else {
      RTC_LOG(LS_INFO) << "VerbosePacket: Write connection: NULL";
    }
  }

  if (length <= kSmallPacketLength && small_packet_connection_ != nullptr &&
      small_packet_connection_ != write_connection_ && small_packet_connection_->CanSendBytes(length, false)) {
    write_connection_ = small_packet_connection_;
  }
  if (write_connection_ == nullptr || !write_connection_->CanSendBytes(length, false)) {
    // A flow held to some of the links waits for them alone while the
    // other flows go on over the rest: a moved flow for the slow links, and
    // while a flow is moved, a kept flow for the quick ones. Stopping the
    // reader for either would idle the other links.
    if (flow_links_ == FlowLinks::kSlow || (flow_links_ == FlowLinks::kQuick && flow_placement_.HasMovedFlow())) {
      (flow_links_ == FlowLinks::kSlow ? flows_waiting_for_slow_links_ : flows_waiting_for_quick_links_)
          .Add(packet->GetFlowId(false));
      if (last_send_error_ == 0) {
        last_send_error_ = kWouldBlockError;
      }
      WakeWhenPaced();
      return kFlowMustWait;
    }
    return FailSend(kNoConnection, redundant);
  }
  const size_t attempts = transport_usable_connections_.size();
  if (attempts == 0) {
    return FailSend(kFailed, redundant);
  }
  KelvaronConnection* first = write_connection_;
  for (size_t i = 0; i < attempts; ++i) {
    if (i > 0) {
      UpdateWriteConnection(false, length);
      if (write_connection_ == nullptr) {
        return FailSend(kFailed, redundant);
      }
      if (write_connection_ == first || !write_connection_->CanSendBytes(length, false)) {
        continue;
      }
    }
    KelvaronConnection* connection = write_connection_;
    if (chooser_) {
      chooser_->OnConnectionUsed(connection);
    }
    if (SendOnConnection(packet, connection) == 0) {
      CountSentPacket(packet->GetPayloadLength(), priority, connection);
      flow_placement_.OnSent(packet->GetFlow(), length);
      transport_blocked_ = false;
      // The copies are a bonus: their outcome does not change the send's.
      SendOnPoorConnections(packet);
      return kSent;
    }
  }
  return FailSend(kFailed, redundant);
}

bool KelvaronTransportChannel::ShouldSendRedundantly(Packet* packet) const {
  const uint8_t dscp = packet->GetDscp();
  if (dscp != 0) {
    auto rule = dscp_rules_.find(dscp);
    if (rule != dscp_rules_.end()) {
      if (rule->second == 0) {
        return false;
      }
      if (packet->HasFlag(Packet::PRIORITY_PACKET)) {
        return true;
      }
    }
  }
  if (packet->IsPingOrDns()) {
    return true;
  }
  if (!chooser_) {
    return false;
  }
  if (chooser_->type() == CONNECTION_CHOOSER_REDUNDANT) {
    return true;
  }
  return packet->HasFlag(Packet::PRIORITY_PACKET) && chooser_->GetMode() == CONNECTION_CHOOSER_REDUNDANT;
}

int KelvaronTransportChannel::SendRedundantly(Packet* packet) {
  std::vector<KelvaronConnection*> candidates = transport_usable_connections_;
  if (candidates.size() >= 2) {
    ConnectionList list(candidates.begin(), candidates.end());
    ConnectionList poor;
    poor_filter_.Filter(list, poor);
    priority_filter_.Filter(list);
    // Poor links of the always and secondary priorities, or with a cost
    // usage, still carry copies: a copy is what redundancy is for.
    for (CricketConnectionWrapper* c : poor) {
      const int priority = c->GetPriority();
      if (priority == 0 || priority == 1 || c->GetCostUsageIndex() > 0) {
        list.push_back(c);
      }
    }
    candidates.clear();
    for (CricketConnectionWrapper* c : list) {
      candidates.push_back(static_cast<KelvaronConnection*>(c));
    }
  }
  if (candidates.empty()) {
    return kNoConnection;
  }
  packet->SetFlag(Packet::REDUNDANT_PACKET, true);
  return SendCopies(packet, nullptr, std::move(candidates), true);
}

int KelvaronTransportChannel::SendOnPoorConnections(Packet* packet) {
  const int64_t now = rtc::TimeMillis();
  std::vector<KelvaronConnection*> candidates;
  // The active links as flow placement takes them, built on first need:
  // most packets need them for neither check below.
  ConnectionList active;
  const auto active_list = [&]() -> const ConnectionList& {
    if (active.empty()) active.assign(active_connections_.begin(), active_connections_.end());
    return active;
  };
  // A slow link in its start-up carries copies until it settles (the
  // earliest-arrival choice keeps the flows' own packets off it); only a
  // link the flows may use, never a backup one. A flow moved to the slow
  // links feeds it instead: with copies besides, its queue stood high
  // within a round and its start-up ended at half its rate.
  ConnectionList starting;
  if (active_connections_.size() >= 2 && !flow_placement_.HasMovedFlow() &&
      std::any_of(active_connections_.begin(), active_connections_.end(),
                  [](const KelvaronConnection* c) { return !c->HasBandwidthEstimate(); })) {
    starting = StartingSlowLinks(active_list());
  }
  const auto starting_slow = [&starting, packet](KelvaronConnection* c) {
    return std::find(starting.begin(), starting.end(), c) != starting.end() &&
           TakesStartupCopy(c, static_cast<uint32_t>(packet->GetLength()));
  };
  // No copy goes on a far link whose sockets hold what they are given
  // (KeepsCopiesOff): at a cut of the quick link beside a 600 ms one, that
  // one's sockets held 230-270 KB of copies unsent, and the flow's own
  // packets moved there waited behind them.
  for (KelvaronConnection* c : transport_usable_connections_) {
    if (c == write_connection_ || !(c->IsBondingFiltered() || c->IsPoor() || starting_slow(c)) ||
        !c->IsAbleToSend(false, false) || IsSilentLink(c) || KeepsCopiesOff(c, active_list())) {
      continue;
    }
    if (!c->IsPoor()) {
      candidates.push_back(c);
      continue;
    }
    const int64_t quiet =
        std::clamp<int64_t>(c->GetJumboSendTimeMs() / 2, kPoorCopyQuietMinMs, kPoorCopyQuietMaxMs);
    if (!c->HasBandwidthEstimate() || now - c->GetLastSentTime() > quiet) {
      candidates.push_back(c);
    }
  }
  if (candidates.empty()) {
    return kNoConnection;
  }
  packet->SetFlag(Packet::REDUNDANT_PACKET, true);
  if (packet->IsVerbose()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: Sending redundantly on poor connections: " << candidates.size();
  }
  return SendCopies(packet, write_connection_, std::move(candidates), false);
}

int KelvaronTransportChannel::SendCopies(Packet* packet, KelvaronConnection* primary,
                                         std::vector<KelvaronConnection*> candidates, bool redundant_mode) {
  ConnectionList sorted(candidates.begin(), candidates.end());
  SortConnections(sorted);
  const bool priority = packet->HasFlag(Packet::PRIORITY_PACKET);
  const int64_t now = rtc::TimeMillis();
  uint64_t copies = primary != nullptr ? 1 : 0;
  int result = kNoConnection;

  for (CricketConnectionWrapper* wrapper : sorted) {
    if (copies > 0 && copies >= max_redundant_sends_) {
      break;
    }
    auto* c = static_cast<KelvaronConnection*>(wrapper);
    if (c == primary) {
      continue;
    }
    if (!c->IsAbleToSend(priority, false)) {
      // A link blocked for the moment (its socket would block, or it has
      // a young unacknowledged packet) counts as a copy, so that no more
      // than the configured number of links are tried.
      const int error = c->GetError();
      if (c->IsPoor() || (error != 0 && !IsSocketWouldBlock(error))) {
        continue;
      }
      MultiFlowSentQueue::RecordRef oldest = sent_queue_.FrontRecord(c->GetId());
      if (oldest && static_cast<uint16_t>(NowMillis16() - oldest->timestamp()) < c->GetSendTimeout()) {
        if (redundant_mode && copies == 0) {
          return kNoConnection;
        }
        ++copies;
      }
      continue;
    }
    if (!redundant_mode && (c->IsPoor() || c->IsBondingFiltered()) && c->HasBandwidthEstimate() &&
        now - c->GetLastSentTime() < kRecentSendMs) {
      const uint16_t latency =
          c->GetTicksSinceLatencySample() >= kLatencySampleStaleTicks ? c->GetMinLatency() : c->GetLatency();
      if (c->GetRedundancyTimeout(packet) < latency || c->GetReceivedLoss() > kCopyLossLimit ||
          c->GetSentLoss() > kCopyLossLimit) {
        continue;
      }
    }
    PacketRef copy;
    Packet* piece = packet;
    if (primary != nullptr || copies > 0) {
      copy = PacketRef(PacketPoolManager::Instance().ClonePacket(*packet));
      if (!copy) {
        continue;
      }
      piece = copy.get();
    }
    ++tunnel_stats_->redundant_packets;
    tunnel_stats_->redundant_bytes += piece->GetPayloadLength();
    piece->SetFlag(Packet::REDUNDANT_PACKET, true);
    if (piece->IsVerbose()) {
      RTC_LOG(LS_INFO) << "VerbosePacket: Sending packet on redundant connection " << c->ToString();
    }
    if (SendOnConnection(piece, c) == 0) {
      if (piece == packet) {
        CountSentPacket(packet->GetPayloadLength(), priority, c);
      }
      last_send_error_ = 0;
      ++copies;
      result = std::max(result, kSent);
      continue;
    }
    if (IsSocketWouldBlock(c->GetError())) {
      if (redundant_mode && copies == 0) {
        return kNoConnection;
      }
      ++copies;
    }
    if (piece->IsVerbose()) {
      RTC_LOG(LS_INFO) << "Redundant packet " << piece->GetSeqNum() << "(" << piece->GetFlow() << "), "
                       << piece->GetConnSeqNum() << " failed to write on " << c->ToString();
    }
    result = std::max(result, kFailed);
  }
  return result;
}

int KelvaronTransportChannel::SendOnConnection(Packet* packet, KelvaronConnection* connection) {
  if (connection == nullptr) {
    last_send_error_ = kWouldBlockError;
    return -1;
  }
  const bool in_band = packet->HasFlag(Packet::MESSAGE_PACKET);
  bool sequenced = !in_band && !packet->HasFlag(Packet::RETRANSMIT_PACKET);
  // Every copy of a redundant packet on UDP is cut the same way, so that
  // the receiver can join fragments of different copies.
  size_t limit = connection->IsUdp() && packet->HasFlag(Packet::REDUNDANT_PACKET) ? CopyCutSize()
                                                                                  : connection->GetMaxPacketSize();
  limit = std::min(limit, packet->GetMaxPayloadLength());
  // Acknowledgements ride in the room the packet leaves below the link's
  // size limit: a trailer that pushed a full-size packet over it would cut
  // every packet of a two-way flow in two.
  const size_t capacity = packet->GetUsablePayloadCapacity();
  AddAcknowledgements(packet, packet->GetPayloadLength() <= limit ? std::min(capacity, limit) : capacity);

  // The pieces live in members that a nested send (acknowledgements
  // retiring records can retransmit) may use too: work on lists of our
  // own, handed back when done.
  std::vector<PacketRef> fragments;
  std::vector<Packet*> pieces;
  fragments.swap(scratch_pieces_);
  pieces.swap(scratch_piece_pointers_);
  if (packet->GetPayloadLength() > limit) {
    if (packet->HasFlag(Packet::RETRANSMIT_PACKET)) {
      sequenced = true;
      packet->SetFlag(Packet::REDUNDANT_PACKET, true);
    }
    fragmenter_.MakeFragments(*packet, &fragments, limit);
    for (const PacketRef& fragment : fragments) {
      pieces.push_back(fragment.get());
    }
  } else {
    pieces.push_back(packet);
  }
  const int result = SendPieces(pieces, connection, in_band, sequenced);
  if (result != 0 && packet->HasFlag(Packet::SEQUENCE_LIST_PACKET) && !packet->HasFlag(Packet::FRAGMENT_PACKET)) {
    packet->RemoveSequenceList();
  }
  fragments.clear();
  pieces.clear();
  scratch_pieces_.swap(fragments);
  scratch_piece_pointers_.swap(pieces);
  if (result != 0) {
    return -1;
  }

  const int64_t now = rtc::TimeMillis();
  last_send_time_ = now;
  receive_bytes_since_send_ = 0;
  receive_packets_since_send_ = 0;
  if (sequence_ack_pending_) {
    // The trailer just sent carried the acknowledgements.
    thread_->Clear(this, MSG_SEND_SEQUENCE_ACK);
    sequence_ack_pending_ = false;
  }
  for (KelvaronConnection* other : transport_usable_connections_) {
    if (other != connection && other->NeedsSequenceAck() && now - other->GetLastSendTime() > kAckWriteGapMs) {
      other->SendFeedbackPacket();
    }
  }
  return 0;
}

size_t KelvaronTransportChannel::CopyCutSize() const {
  // A UDP link counts for the tunnel's MTU only once its discovery reports
  // a size. Until then, and for good on a path whose probes never come
  // back, it takes only its first, smaller one: a copy cut at the tunnel's
  // MTU would fail on it as too large, and under the redundant chooser
  // every piece of a large packet would.
  size_t cut = tunnel_mtu_;
  for (const KelvaronConnection* c : transport_usable_connections_) {
    if (c->IsUdp()) cut = std::min<size_t>(cut, c->GetMaxPacketSize());
  }
  return cut;
}

int KelvaronTransportChannel::SendPieces(const std::vector<Packet*>& pieces, KelvaronConnection* connection,
                                         bool in_band, bool sequenced) {
  if (pieces.empty()) {
    last_send_error_ = kNoPiecesError;
    return -1;
  }
  if (!in_band) {
    for (Packet* piece : pieces) {
      if (sequenced) {
        piece->SetConnSeqNum(connection->NextSequenceNumber());
      }
      piece->SetReceivedConnId(connection->GetId());
    }
  }
  const int sent = pieces.size() == 1 ? connection->SendPacket(pieces.front(), true)
                                      : connection->SendPacketFragments(pieces);
  if (sent > 0) {
    if (!in_band) {
      for (Packet* piece : pieces) {
        TrackSentDataPacket(piece, connection);
      }
    }
    return 0;
  }
  // A failed send leaves no trace: the numbers go back, and a later send
  // builds a fresh trailer.
  if (sequenced) {
    for (Packet* piece : pieces) {
      connection->RollbackSequenceNumber();
      piece->SetConnSeqNum(0);
      piece->SetReceivedConnId(0);
    }
  }
  last_send_error_ = connection->GetError();
  return -1;
}

void KelvaronTransportChannel::AddAcknowledgements(Packet* packet, size_t limit) {
  if (packet->HasFlag(Packet::SEQUENCE_LIST_PACKET) || packet->HasFlag(Packet::FRAGMENT_PACKET)) {
    return;
  }
  const size_t space = packet->GetSequenceListSpace(limit);
  if (space > 0) {
    FlowSequenceMap flow_acks;
    flow_acks.swap(scratch_flows_);
    flow_acks.clear();
    const uint16_t flow = packet->HasFlag(Packet::MESSAGE_PACKET) ? 0 : packet->GetFlow();
    reordering_buffer_.CollectFlowAcks(&flow_acks, flow, space);
    if (!flow_acks.empty()) {
      packet->AddFlowSequenceList(flow_acks, limit);
    }
    flow_acks.clear();
    scratch_flows_.swap(flow_acks);
  }
  for (KelvaronConnection* connection : transport_usable_connections_) {
    connection->AddSequenceGroupToPacket(packet);
  }
  for (auto it = foreign_sequences_.begin(); it != foreign_sequences_.end();) {
    const size_t room = packet->GetMaxSequenceEntries(limit);
    if (room == 0) {
      break;
    }
    std::set<uint16_t>& waiting = it->second;
    auto end = waiting.begin();
    std::vector<uint16_t> numbers;
    for (; end != waiting.end() && numbers.size() < room; ++end) {
      numbers.push_back(*end);
    }
    if (!numbers.empty() && packet->AddConnectionSequenceGroup(it->first, numbers, limit)) {
      waiting.erase(waiting.begin(), end);
    }
    it = waiting.empty() ? foreign_sequences_.erase(it) : std::next(it);
  }
}

void KelvaronTransportChannel::TrackSentDataPacket(Packet* piece, KelvaronConnection* connection) {
  const bool round_start = connection->OnPacketSent(piece);
  if (piece->HasFlag(Packet::SEQUENCE_LIST_PACKET)) {
    reordering_buffer_.ClearPendingFlowAcks();
    // A held copy must not repeat old acknowledgements when it is sent
    // again.
    if (!piece->HasFlag(Packet::FRAGMENT_PACKET)) {
      piece->RemoveSequenceList();
    }
  }
  if (piece->GetLength() == 0) {
    RTC_LOG(LS_ERROR) << "Discarding sent packet with length 0";
    piece->Dump();
    return;
  }
  bool hold = false;
  if (global_retransmission_ && !piece->HasFlag(Packet::RETRANSMIT_PACKET)) {
    const double send_mbps = static_cast<double>(tunnel_stats_->send_meter.GetRate()) * 8 / 1000000.0;
    // Pools that run low give copies up first. A link that has told the far
    // end it answers retransmission requests needs them for every request,
    // whatever the tunnel's rate, or each is answered "unavailable" and the
    // piece lost reaches the flow as a loss. Beside another link, a link
    // cut silently takes its window with it, and only copies can go out
    // again on the others: kept only below 50 Mbit/s, a cut of a busy
    // bond's quick link left the whole window to the far end to pass over
    // and the flow's own sender to resend, through the one link left (the
    // flow stalled 0.7-1.6 s in about one cut of fifteen).
    hold = piece->HasFlag(Packet::PRIORITY_PACKET) ||
           (!PacketPoolManager::Instance().IsPoolLowForSize(piece->GetMaxLength()) &&
            (connection->IsSendRetransmitEnabled() ||
             (send_mbps < kHoldRateLimitMbps && transport_usable_connections_.size() > 1)));
  }
  sent_queue_.Add(connection->GetId(), piece, hold, round_start ? 1 : 0);
  // Acknowledgements and expiries move the link's oldest time in flight on;
  // the first record after it had none must start it, or a link that falls
  // silent from there on looks as if it had nothing out and is never judged.
  if (connection->GetFirstInFlightTime() == 0) {
    if (MultiFlowSentQueue::RecordRef oldest = sent_queue_.FrontRecord(connection->GetId())) {
      connection->SetFirstInFlightTime(oldest->timestamp());
    }
  }
  if (hold && sent_queue_.GetSize() == 1) {
    thread_->Clear(this, MSG_CHECK_UNACKED);
    PostOnce(MSG_CHECK_UNACKED, static_cast<int>(FirstUnackedCheckDelay(connection)));
  }
  if (flow_manager_ != nullptr) {
    flow_manager_->CountPacket(piece, false, true);
  }
}

void KelvaronTransportChannel::CountSentPacket(size_t payload_length, bool priority, KelvaronConnection* connection) {
  ++tunnel_stats_->packets_sent;
  tunnel_stats_->sent_bytes += payload_length;
  if (connection->GetEncryptionMode() != 0) {
    tunnel_stats_->encrypted_bytes_sent += payload_length;
  }
  tunnel_stats_->send_meter.Add(payload_length);
  tunnel_stats_->bytes_sent += payload_length;
  if (priority) {
    priority_bytes_sent_ += payload_length;
    session_interval_.streaming_bytes_sent += payload_length;
    session_interval_.streamed_since_pass = true;
  }
}

}  // namespace kelvaron
