// The channel's receive path: the packets each connection received and
// checked become an in-order stream for the packet handler. On the way the
// acknowledgements the peer piggybacks retire sent records, fragments are
// joined, and this end decides when it owes the peer a separate
// acknowledgement.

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

// A packet that waited this long for its turn is acknowledged at once.
constexpr uint16_t kLongQueueTimeMs = 11;
constexpr uint16_t kSequenceAckType = 23;
constexpr size_t kSequenceAckPayload = 100;

}  // namespace

void KelvaronTransportChannel::OnReadPacket(KelvaronConnection* connection, Packet* packet) {
  // A retransmission names the link it first went on; nothing else may.
  const uint8_t origin = packet->GetRetransmitOriginConnId();
  if (packet->HasFlag(Packet::RETRANSMIT_PACKET) ? origin == 0 : origin != 0) {
    return;
  }
  ProcessPacketValues(packet);
  const size_t payload = packet->GetPayloadLength();
  if (payload == 0) {
    RTC_LOG(LS_INFO) << "Discarding received packet with length 0";
    return;
  }
  if (!packet->HasFlag(Packet::FRAGMENT_PACKET)) {
    if (flow_manager_ != nullptr) {
      flow_manager_->CountPacket(packet, true, true);
    }
    reordering_buffer_.AddPacket(packet);
  } else {
    AssembleFragments(connection, packet);
  }

  receive_bytes_since_send_ += payload;
  ++receive_packets_since_send_;
  if (!sequence_ack_pending_ && connection->NeedsSequenceAck() && !AllConnectionsSaturated() &&
      ReceivedEnoughForAck()) {
    ScheduleSequenceAck(false);
  }
  sent_queue_.DropHeldPacketsWhenPoolsLow();
  ResetPollIntervalIndex();
}

// The joined packet gets a buffer as large as its fragments' data: the
// channel fragments packets up to the largest encapsulation size, far
// beyond the adapter's jumbo MTU that a fixed buffer would allow.
void KelvaronTransportChannel::AssembleFragments(KelvaronConnection* connection, Packet* fragment) {
  if (!fragmenter_.AddFragment(fragment)) {
    return;
  }
  std::vector<PacketRef> fragments;
  fragmenter_.TakeFragments(*fragment, &fragments);
  size_t data = 0;
  for (const PacketRef& piece : fragments) {
    data += piece->GetPayloadLength() > 1 ? piece->GetPayloadLength() - 1 : 0;
  }
  const size_t capacity = std::max(data, kJumboMtu);
  PacketRef whole(PacketPoolManager::Instance().GetPacket(capacity));
  if (!whole) {
    RTC_LOG(LS_ERROR) << "Failed to get packet object to assemble fragmented packet, length " << capacity;
    return;
  }
  fragmenter_.Assemble(fragments, whole.get());
  if (whole->GetLength() == 0) {
    return;
  }
  whole->SetReceiveTime(NowMillis16());
  whole->SetReceivedConnId(connection->GetRemoteId());
  whole->SetEncrypted(fragment->WasEncrypted());
  if (whole->HasFlag(Packet::SEQUENCE_LIST_PACKET)) {
    ProcessSequenceList(whole.get());
    if (whole->GetPayloadLength() == 0) {
      RTC_LOG(LS_INFO)
          << "Discarding received assembled fragmented packet with length 0 after processing sequence list";
      return;
    }
  }
  reordering_buffer_.AddPacket(whole.get());
}

void KelvaronTransportChannel::ProcessPacketValues(Packet* packet) {
  if (!packet->HasFlag(Packet::FRAGMENT_PACKET) && packet->HasFlag(Packet::SEQUENCE_LIST_PACKET)) {
    ProcessSequenceList(packet);
    if (packet->GetPayloadLength() == 0) {
      return;
    }
  }
  if (packet->HasFlag(Packet::REPLY_REQUESTED) && !sequence_ack_pending_ && FirstConnectionNeedingAck() != nullptr &&
      !AllConnectionsSaturated()) {
    PostOnce(MSG_SEND_SEQUENCE_ACK, 0);
    sequence_ack_pending_ = true;
  }
  const uint32_t key = RequestKey(packet->GetOriginConnId(), packet->GetConnSeqNum());
  for (auto& [id, requested] : lost_packets_) {
    if (requested.erase(key) == 0) {
      continue;
    }
    if (packet->HasFlag(Packet::RETRANSMIT_PACKET)) {
      ++tunnel_stats_->successful_retransmissions;
      tunnel_stats_->bytes_retransmitted += packet->GetPayloadLength();
    }
    break;
  }
}

void KelvaronTransportChannel::ProcessSequenceList(Packet* packet) {
  // The scratch containers are swapped out while in use: retiring records
  // can send, and a send reads trailers of its own.
  ConnectionSequenceGroups groups;
  FlowSequenceMap flows;
  MultiFlowSentQueue::SummaryList records;
  groups.swap(scratch_groups_);
  flows.swap(scratch_flows_);
  records.swap(scratch_records_);
  groups.clear();
  flows.clear();
  records.clear();

  packet->ReadConnectionSequenceGroups(&groups);
  packet->ReadFlowSequenceList(&flows);
  packet->RemoveSequenceList();
  // A flow entry acknowledges the whole flow up to its number.
  for (const auto& [flow, seq] : flows) {
    records.clear();
    sent_queue_.RemoveFlowUpTo(flow, seq, &records);
    for (const SentPacketSummary& record : records) {
      peer_flow_requests_.erase(FlowRequestKey(record.flow, record.seq_num));
      ForgetRetransmissionRequest(record.origin_conn_id, record.conn_seq_num, true);
    }
  }
  // Connection groups acknowledge single pieces.
  records.clear();
  sent_queue_.RemoveByConnectionGroups(groups, &records);
  if (!records.empty()) {
    ProcessAckedRecords(records, false);
  }
  if (global_retransmission_) {
    gap_groups_.swap(groups);
  }

  groups.clear();
  flows.clear();
  records.clear();
  scratch_groups_.swap(groups);
  scratch_flows_.swap(flows);
  scratch_records_.swap(records);
}

void KelvaronTransportChannel::ForgetRetransmissionRequest(uint8_t connection_id, uint16_t conn_seq,
                                                           bool acknowledged) {
  const uint32_t key = RequestKey(connection_id, conn_seq);
  if (peer_requests_.erase(key) != 0 && acknowledged) {
    acknowledged_requests_.Insert(key, rtc::TimeMillis());
  }
}

void KelvaronTransportChannel::ProcessAckedRecords(const MultiFlowSentQueue::SummaryList& records, bool cleared) {
  const int64_t now_ms = NowMonotonicMillis();
  bool changed = false;
  for (const SentPacketSummary& record : records) {
    ForgetRetransmissionRequest(record.origin_conn_id, record.conn_seq_num, !cleared);
    // Only the first acknowledgement of a packet measures the path: a
    // retransmitted copy still out makes this one ambiguous. A copy's own
    // acknowledgement never measures its link: the far end acknowledges
    // the number once any copy arrives, most often the one on the quickest
    // link. Counted as its link's delivery, the copies a slow link carried
    // lifted its estimate above its path (a 10 Mbit/s link's to 11-12.3),
    // and the link overran its queue, lost more and carried more copies.
    const bool first_ack = !cleared && !record.retransmit &&
                           sent_queue_.GetRetransmitCount(record.origin_conn_id, record.conn_seq_num) == 0;
    if (KelvaronConnection* connection = FindConnectionById(record.conn_id)) {
      connection->OnPacketsAcked(record, now_ms, first_ack);
      connection->ClearInflightBytes();
      changed = true;
    }
  }

  for (const auto& connection : connections_) {
    MultiFlowSentQueue::RecordRef oldest = sent_queue_.FrontRecord(connection->GetId());
    if (oldest) {
      connection->SetFirstInFlightTime(oldest->timestamp());
      continue;
    }
    if (sent_queue_.GetSize() == 0) {
      if (connection->GetBytesInFlight() > 0) {
        RTC_LOG(LS_INFO) << "Removing " << connection->GetBytesInFlight() << " out of sync bytes from connection "
                         << connection->ToString();
        changed = true;
      }
      connection->ResetBandwidthEstimator();
    }
    connection->SetFirstInFlightTime(0);
  }

  if (!changed) {
    return;
  }
  const bool speed_test_waits = speed_test_connection_ != nullptr && !blocked_speed_test_flows_.empty() &&
                                speed_test_connection_->IsAbleToSend(true, false);
  if (write_connection_ == nullptr || !write_connection_->IsReady() || write_connection_->IsPoor() ||
      speed_test_waits || HasWaitingFlows()) {
    UpdateWriteConnection(last_send_failed_, kUpdatePacketSize);
  } else if (last_send_failed_) {
    UpdateWriteConnection(true, kUpdatePacketSize);
  }
  if (sent_queue_.HasRetransmits()) {
    SendQueuedRetransmissions();
  }
  // Copies that found every window full wait for the next send otherwise,
  // and the flows they hold up may send nothing until their own time-out.
  RetryFailedRetransmissions();
}

void KelvaronTransportChannel::OnClearInflight(KelvaronConnection* connection) {
  RTC_LOG(LS_INFO) << "OnClearInflight id = " << static_cast<int>(connection->GetId()) << ", "
                   << connection->ToString();
  DropConnectionRecords(connection->GetId());
  connection->ResetBandwidthEstimator();
}

void KelvaronTransportChannel::OnForeignSequence(uint8_t origin, uint16_t conn_seq, bool retransmitted) {
  auto it = remote_ids_.find(origin);
  if (it != remote_ids_.end()) {
    it->second->TrackReceivedSequence(conn_seq, retransmitted);
    return;
  }
  foreign_sequences_[origin].insert(conn_seq);
}

void KelvaronTransportChannel::OnDeliverPacket(Packet* packet, int* result) {
  ResetPollIntervalIndex();
  const uint16_t now16 = NowMillis16();
  const size_t payload = packet->GetPayloadLength();
  tunnel_stats_->receive_meter.Add(payload);
  tunnel_stats_->bytes_received += payload;
  if (packet->IsUserActivity()) {
    OnUserActivity();
  }
  if (packet->HasFlag(Packet::PRIORITY_PACKET)) {
    priority_bytes_received_ += payload;
    session_interval_.streaming_bytes_received += payload;
    session_interval_.streamed_since_pass = true;
  }
  ++tunnel_stats_->delivered_packets;
  tunnel_stats_->delivered_bytes += payload;
  if (packet->WasEncrypted()) {
    tunnel_stats_->encrypted_bytes_received += payload;
  }
  const uint16_t waited = static_cast<uint16_t>(now16 - packet->GetReceiveTime());
  queue_time_total_ = static_cast<uint16_t>(queue_time_total_ + waited);

  const uint32_t key = RequestKey(packet->GetOriginConnId(), packet->GetConnSeqNum());
  for (auto& [id, requested] : lost_packets_) {
    if (requested.erase(key) != 0) {
      break;
    }
  }
  requested_flow_packets_.erase(FlowRequestKey(packet->GetFlow(), packet->GetSeqNum()));
  if (packet->IsVerbose()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: OnDeliverPacket with payload length " << payload
                     << ", sn = " << packet->GetSeqNum() << "(" << packet->GetFlow() << ")";
  }

  SignalIncomingPacket(packet, result);

  if (sequence_ack_pending_) {
    return;
  }
  if (reordering_buffer_.HasQueuedPackets() && !ReceivedEnoughForAck()) {
    return;
  }
  if (FirstConnectionNeedingAck() != nullptr && !AllConnectionsSaturated()) {
    ScheduleSequenceAck(waited >= kLongQueueTimeMs);
  }
}

bool KelvaronTransportChannel::ReceivedEnoughForAck() const {
  return receive_packets_since_send_ >= kAckDuePackets && receive_bytes_since_send_ > kAckDueBytes;
}

// Acknowledgements then travel on the data that is flowing anyway.
bool KelvaronTransportChannel::AllConnectionsSaturated() const {
  if (transport_usable_connections_.empty()) {
    return false;
  }
  return std::all_of(transport_usable_connections_.begin(), transport_usable_connections_.end(),
                     [](const KelvaronConnection* c) {
                       return c->HasBandwidthEstimate() && c->GetBytesInFlight() >= c->GetCongestionWindow();
                     });
}

KelvaronConnection* KelvaronTransportChannel::FirstConnectionNeedingAck() const {
  for (KelvaronConnection* c : transport_usable_connections_) {
    if (c->NeedsSequenceAck()) {
      return c;
    }
  }
  return nullptr;
}

void KelvaronTransportChannel::ScheduleSequenceAck(bool immediate) {
  if (sequence_ack_pending_) {
    return;
  }
  sequence_ack_pending_ = true;
  const bool now =
      immediate || rtc::TimeMillis() - last_send_time_ > kAckDelayMs || receive_bytes_since_send_ > kAckDueBytes;
  PostOnce(MSG_SEND_SEQUENCE_ACK, now ? 0 : kAckDelayMs);
}

void KelvaronTransportChannel::SendSequenceAck() {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(kSequenceAckPayload));
  if (!packet) {
    // Still pending: the next successful send carries the acknowledgements.
    return;
  }
  packet->SetFlag(Packet::MESSAGE_PACKET, true);
  packet->SetSeqNum(kSequenceAckType);
  packet->SetFlow(0);
  packet->SetPayloadLength(0);
  const bool utilized =
      std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->IsMostlyUtilized(); });
  packet->SetFlag(Packet::REPLY_REQUESTED, utilized);

  // The trailer is built on the first send; the others carry the same one.
  bool sent = false;
  const std::vector<KelvaronConnection*> targets = active_connections_;
  for (KelvaronConnection* connection : targets) {
    if (SendOnConnection(packet.get(), connection) == 0) {
      sent = true;
    }
  }
  if (sent) {
    ++tunnel_stats_->sequence_acks_sent;
  }
  thread_->Clear(this, MSG_SEND_SEQUENCE_ACK);
  sequence_ack_pending_ = false;
}

// The reordering buffer waits for a missing packet as long as a packet sent
// before the one that arrived may still be on a slower link: the spread of
// the round trips of the links that carry fresh data, plus a margin. It
// used to wait the slowest link's send time-out (half a second or more),
// so a packet lost on a cut link held every flow that long.
void KelvaronTransportChannel::OnReorderWaitTimeQuery() {
  const std::vector<KelvaronConnection*>& usable = transport_usable_connections_;
  if (usable.size() == 1 && !usable.front()->IsRecvRetransmitEnabled() &&
      usable.front()->GetNumCricketConnections() == 1) {
    reordering_buffer_.SetWaitTime(0);
    return;
  }
  uint16_t largest = 0;
  int counted = 0;
  std::vector<uint16_t> round_trips;
  for (const KelvaronConnection* c : usable) {
    if (!c->HasPendingProbes() || c->IsBondingFiltered() || c->IsPoor()) {
      continue;
    }
    ++counted;
    largest = std::max(largest, c->GetSendTimeout());
    round_trips.push_back(c->GetMinLatency());
  }
  if (largest != 0) {
    reordering_buffer_.SetWaitTime(std::min<uint32_t>(largest, PacketReorderingBuffer::WaitForRoundTrips(round_trips)));
  } else if (counted == 1) {
    reordering_buffer_.SetWaitTime(0);
  }
}

void KelvaronTransportChannel::ResetDataPaths() {
  foreign_sequences_.clear();
  silent_links_.clear();
  requested_flow_packets_.clear();
  peer_requests_.clear();
  peer_flow_requests_.clear();
  gap_groups_.clear();
  unavailable_answered_.Clear();
  acknowledged_requests_.Clear();
  queue_time_total_ = 0;
  priority_bytes_sent_ = 0;
  priority_bytes_received_ = 0;
  last_send_time_ = 0;
  flow_placement_.Reset();
  flow_links_ = FlowLinks::kEvery;
  // Placed no more, they need not wait.
  ResumeWaitingFlows(true, true);
}

}  // namespace kelvaron
