// Loss recovery between the two ends of the tunnel. The receiving end asks
// for connection sequence numbers its trackers found missing; the sending
// end answers with copies of the packets it still holds, on up to three
// connections, until they are acknowledged or a per-packet limit is
// reached, and then tells the receiver to stop waiting. The sending end
// also resends on its own what a silent link left unacknowledged and what
// a lost link took with it.

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/kelvaronconnection.h"

namespace kelvaron {

int KelvaronTransportChannel::RetransmitAttemptLimit(uint8_t dscp, const DscpRuleMap& retransmission_rules) {
  if (dscp != 0) {
    auto rule = retransmission_rules.find(dscp);
    if (rule != retransmission_rules.end()) {
      return rule->second;
    }
  }
  return kDefaultRetransmitAttempts;
}

uint16_t KelvaronTransportChannel::NextRepeatDelay(uint16_t delay, uint16_t latency) {
  const auto doubled = static_cast<uint16_t>(2 * latency);
  // The initial 10 ms stands for "no latency known yet": any real one wins.
  if (doubled != 0 && (doubled < delay || delay == kNoLatencyRepeatMs)) {
    return doubled;
  }
  return delay;
}

bool KelvaronTransportChannel::IsMostlyUnacked(uint64_t unacked, uint64_t in_flight, int64_t silent_ms,
                                               uint16_t send_timeout) {
  return unacked != 0 && in_flight >= kUnackedMinInFlight &&
         static_cast<double>(unacked) / static_cast<double>(in_flight) >= kUnackedShare && silent_ms >= send_timeout;
}

int64_t KelvaronTransportChannel::ResendTimeout(int64_t send_timeout, int64_t bare_rtt, bool heard_elsewhere) {
  if (!heard_elsewhere) {
    return send_timeout;
  }
  return std::min(send_timeout, std::max(4 * bare_rtt, kSuspectLinkResendFloorMs));
}

int64_t KelvaronTransportChannel::FirstUnackedCheckDelay(KelvaronConnection* connection) const {
  const int64_t timeout = connection->GetSendTimeout();
  // With another link to hear the far end on, a silent link's records may
  // go out again well before its send time-out.
  const int64_t due = transport_usable_connections_.size() > 1
                          ? ResendTimeout(timeout, connection->GetMinLatency(), true)
                          : timeout;
  return due + 1;
}

void KelvaronTransportChannel::MarkSilentLink(KelvaronConnection* connection) {
  if (silent_links_.emplace(connection->GetId(), connection->GetLastReceivedTime(0)).second) {
    RTC_LOG(LS_INFO) << "Silent while the far end is heard on other links, fed again once heard: "
                     << connection->ToString();
    // A dead link sends nothing by itself that the far end would answer; a
    // live one answers this at once.
    connection->SendFeedbackPacket();
  }
}

bool KelvaronTransportChannel::IsSilentLink(const KelvaronConnection* connection) const {
  return !silent_links_.empty() && silent_links_.count(connection->GetId()) != 0;
}

void KelvaronTransportChannel::LeaveOutSilentLinks(std::vector<KelvaronConnection*>* candidates) {
  if (silent_links_.empty()) {
    return;
  }
  std::erase_if(silent_links_, [this](const auto& entry) {
    const KelvaronConnection* connection = FindConnectionById(entry.first);
    return connection == nullptr || connection->GetLastReceivedTime(0) > entry.second;
  });
  auto silent = [this](const KelvaronConnection* c) { return IsSilentLink(c); };
  // With every link silent the far end is the suspect, not one link.
  if (std::all_of(candidates->begin(), candidates->end(), silent)) {
    return;
  }
  std::erase_if(*candidates, silent);
}

uint64_t KelvaronTransportChannel::GetPendingRetransmissionRequests() const {
  uint64_t pending = requested_flow_packets_.size();
  for (const auto& [id, requested] : lost_packets_) {
    pending += requested.size();
  }
  return pending;
}

bool KelvaronTransportChannel::IsRequestedByUs(uint16_t flow, uint8_t origin, uint16_t seq) const {
  if (flow != 0) {
    return requested_flow_packets_.count(FlowRequestKey(flow, seq)) != 0;
  }
  const uint32_t key = RequestKey(origin, seq);
  return std::any_of(lost_packets_.begin(), lost_packets_.end(),
                     [key](const auto& entry) { return entry.second.count(key) != 0; });
}

// ---- the sending end ----

bool KelvaronTransportChannel::SendRetransmissionCopies(Packet* packet, uint8_t origin, bool ignore_window,
                                                        uint16_t* delay, bool* attempted) {
  *attempted = true;
  packet->SetFlag(Packet::RETRANSMIT_PACKET, true);
  packet->SetRetransmitOriginConnId(origin);
  int copies = 0;
  const std::vector<KelvaronConnection*> active = active_connections_;
  const bool any_heard = !std::all_of(active.begin(), active.end(), [this](auto* c) { return IsSilentLink(c); });
  for (KelvaronConnection* c : active) {
    // The link that lost it is the least likely to carry it now; UDP links
    // lose single datagrams, not the path. A silent link loses everything.
    if ((c->GetId() == origin && !c->IsUdp()) || (any_heard && IsSilentLink(c))) {
      continue;
    }
    if (!c->IsAbleToSend(true, ignore_window)) {
      continue;
    }
    if (SendOnConnection(packet, c) != 0) {
      continue;
    }
    ++tunnel_stats_->retransmitted_packets;
    *delay = NextRepeatDelay(*delay, c->GetLatency());
    if (++copies >= kMaxRetransmitConnections) {
      break;
    }
  }
  return copies > 0;
}

bool KelvaronTransportChannel::RetransmitLostPacket(uint16_t flow, uint16_t first, int32_t count, bool repeat,
                                                    uint8_t connection_id) {
  if (count <= 0) {
    return true;
  }
  count = static_cast<int32_t>(std::min<uint64_t>(count, HeldRecordCount()));
  bool result = true;
  uint16_t delay = kNoLatencyRepeatMs;
  bool attempted = false;
  for (int32_t i = 0; i < count; ++i) {
    const auto seq = static_cast<uint16_t>(first + i);
    if (flow == 0) {
      const uint32_t key = RequestKey(connection_id, seq);
      if (peer_requests_.count(key) == 0) {
        continue;
      }
      PacketRef packet = sent_queue_.FindHeldPacket(connection_id, seq, true);
      if (!packet) {
        continue;
      }
      const int limit = RetransmitAttemptLimit(packet->GetDscp(), dscp_retransmission_rules_);
      if (sent_queue_.GetRetransmitCount(packet->GetOriginConnId(), packet->GetConnSeqNum()) >= limit) {
        SendPacketUnavailable(packet->GetFlow(), packet->GetSeqNum(), packet->GetConnSeqNum(), connection_id);
        continue;
      }
      const bool ignore_window = failed_retransmissions_.count(key) != 0;
      if (!SendRetransmissionCopies(packet.get(), connection_id, ignore_window, &delay, &attempted)) {
        failed_retransmissions_.insert(key);
        result = false;
      }
      continue;
    }
    const uint32_t key = FlowRequestKey(flow, seq);
    if (peer_flow_requests_.count(key) == 0) {
      continue;
    }
    std::vector<PacketRef> packets;
    for (Packet* held : sent_queue_.GetPacketsOfFlowSeq(flow, seq)) {
      if (held != nullptr) {
        packets.emplace_back(held);
      }
    }
    for (const PacketRef& packet : packets) {
      const int limit = RetransmitAttemptLimit(packet->GetDscp(), dscp_retransmission_rules_);
      const uint8_t origin = packet->GetOriginConnId();
      if (sent_queue_.GetRetransmitCount(origin, packet->GetConnSeqNum()) >= limit) {
        SendPacketUnavailable(flow, seq, packet->GetConnSeqNum(), origin);
        continue;
      }
      const bool ignore_window = failed_flow_retransmissions_.count(key) != 0;
      if (!SendRetransmissionCopies(packet.get(), origin, ignore_window, &delay, &attempted)) {
        failed_flow_retransmissions_.insert(key);
        result = false;
      }
    }
  }
  // The repetition lives while it still finds something to send: numbers
  // leave the request sets when acknowledged, or stop at their limit.
  if (repeat && attempted) {
    PostOnce(MSG_POST_LOST_PACKET_RETRANSMIT, delay,
             new rtc::TypedMessageData<LostPacketRange>(
                 LostPacketRange{flow, first, connection_id, 1, static_cast<uint16_t>(count)}));
  }
  return result;
}

void KelvaronTransportChannel::OnRetransmitMessage(const LostPacketRange& range) {
  if (connections_.empty() || !connected_) {
    RTC_LOG(LS_INFO) << "Retrying MSG_POST_LOST_PACKET_RETRANSMIT for " << range.first << " in " << kRetryMs << "ms";
    PostOnce(MSG_POST_LOST_PACKET_RETRANSMIT, kRetryMs, new rtc::TypedMessageData<LostPacketRange>(range));
    return;
  }
  RetransmitLostPacket(range.flow, range.first, range.count, range.repeat != 0, range.origin);
}

void KelvaronTransportChannel::OnRetransmissionRequest(Packet* packet, const uint8_t* body, size_t length) {
  if (length < 3) {
    return;
  }
  auto count = static_cast<uint16_t>((body[0] << 8) | body[1]);
  const uint8_t id = body[2];
  const uint16_t flow = packet->GetFlow();
  const uint16_t first = packet->GetConnSeqNum();

  if (flow == 0) {
    if (KelvaronConnection* connection = FindConnectionById(id)) {
      connection->AddSentLostPackets(count);
      if (!connection->IsSendRetransmitEnabled()) {
        return;
      }
    }
  }
  if (!global_retransmission_) {
    return;
  }
  // The count comes from the wire: each number costs a search of the sent
  // queue, so no more numbers are looked at than records are held.
  count = static_cast<uint16_t>(std::min<uint64_t>(count, HeldRecordCount()));
  PruneAcknowledgedRequests();
  bool due = false;
  for (uint16_t i = 0; i < count; ++i) {
    const auto seq = static_cast<uint16_t>(first + i);
    if (flow == 0) {
      const uint32_t key = RequestKey(id, seq);
      // Already under way: its own repetition covers it. Acknowledged in the
      // last round trip: the far end asked before a copy reached it. Each
      // such repeat sent another copy, up to a dozen a packet on the slow
      // link just as a burst of loss had filled it.
      if (IsRepairUnderWay(key)) {
        continue;
      }
      if (sent_queue_.FindHeldPacket(id, seq, true)) {
        peer_requests_.insert(key);
        due = true;
      } else if (MultiFlowSentQueue::RecordRef record = sent_queue_.FindRecord(id, seq, true)) {
        SendPacketUnavailable(record->flow(), record->seq_num(), record->conn_seq_num(), id);
      }
      continue;
    }
    const uint32_t key = FlowRequestKey(flow, seq);
    if (peer_flow_requests_.count(key) != 0) {
      continue;
    }
    if (!sent_queue_.GetPacketsOfFlowSeq(flow, seq).empty()) {
      peer_flow_requests_.insert(key);
      due = true;
    }
  }
  if (due) {
    PostOnce(MSG_POST_LOST_PACKET_RETRANSMIT, 0,
             new rtc::TypedMessageData<LostPacketRange>(LostPacketRange{flow, first, id, 1, count}));
  }
}

void KelvaronTransportChannel::PruneAcknowledgedRequests() {
  if (!acknowledged_requests_.empty()) {
    acknowledged_requests_.Prune(rtc::TimeMillis(), RequestRepeatWindowMs());
  }
}

bool KelvaronTransportChannel::IsRepairUnderWay(uint32_t key) const {
  return peer_requests_.count(key) != 0 || acknowledged_requests_.Contains(key);
}

void KelvaronTransportChannel::RepairGapsTheFarEndShows(KelvaronConnection* connection,
                                                        const std::vector<uint16_t>& numbers) {
  if (numbers.empty() || !connection->IsUdp() || !connection->IsSendRetransmitEnabled()) {
    return;
  }
  const uint8_t id = connection->GetId();
  // The trailer comes from the wire: its newest number is searched for,
  // not taken from its place.
  uint16_t newest = numbers.front();
  for (uint16_t seq : numbers) {
    if (IsSeqNewer(seq, newest)) newest = seq;
  }
  auto list = sent_queue_.FindConnection(id);
  if (list == sent_queue_.ConnectionsEnd()) {
    return;
  }
  PruneAcknowledgedRequests();
  std::vector<uint16_t> lost;
  size_t scanned = 0;
  for (const MultiFlowSentQueue::Entry& entry : list->second) {
    if (++scanned > kGapRepairScan) {
      break;
    }
    const SentPacketInfo* record = entry.record;
    if (record->HasFlag(Packet::NO_CONN_SEQ) || record->conn_id() != id || record->origin_conn_id() != id) {
      continue;
    }
    const uint16_t seq = record->conn_seq_num();
    // Records are in send order: from here on none is far enough behind.
    if (!IsSeqNewer(newest, seq) || static_cast<uint16_t>(newest - seq) < kGapRepairDistance) {
      break;
    }
    const uint32_t key = RequestKey(id, seq);
    if (IsRepairUnderWay(key) || sent_queue_.HeldPacketOf(record) == nullptr) {
      continue;
    }
    peer_requests_.insert(key);
    lost.push_back(seq);
  }
  if (lost.empty()) {
    return;
  }
  // The far end would have asked for each of them: the link's loss counts
  // them now, and a request that still comes finds them under way.
  connection->AddSentLostPackets(lost.size());
  size_t run = 0;
  for (size_t i = 1; i <= lost.size(); ++i) {
    if (i < lost.size() && lost[i] == static_cast<uint16_t>(lost[i - 1] + 1)) {
      continue;
    }
    PostOnce(MSG_POST_LOST_PACKET_RETRANSMIT, 0,
             new rtc::TypedMessageData<LostPacketRange>(
                 LostPacketRange{0, lost[run], id, 1, static_cast<uint16_t>(i - run)}));
    run = i;
  }
}

bool KelvaronTransportChannel::SendFreshCopy(const Packet& packet, KelvaronConnection* connection) {
  PacketRef clone(PacketPoolManager::Instance().ClonePacket(packet));
  if (!clone) {
    return false;
  }
  // It goes out as a new packet of the connection; the receiver drops
  // whichever copy comes second.
  clone->SetFlag(Packet::REDUNDANT_PACKET, true);
  if (packet.IsVerbose()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: Retransmitting packet " << packet.GetSeqNum() << "(" << packet.GetFlow()
                     << ") on connection " << connection->ToString();
  }
  if (SendOnConnection(clone.get(), connection) != 0) {
    return false;
  }
  ++tunnel_stats_->retransmitted_packets;
  return true;
}

bool KelvaronTransportChannel::RetransmitPacket(Packet* packet) {
  const std::vector<KelvaronConnection*> active = active_connections_;
  for (KelvaronConnection* c : active) {
    if (c->IsAbleToSend(false, false) && SendFreshCopy(*packet, c)) {
      return true;
    }
  }
  return false;
}

void KelvaronTransportChannel::RetransmitPacketsFromConnection(uint8_t connection_id) {
  if (active_connections_.empty()) {
    RTC_LOG(LS_INFO) << "No usable connections, not retransmitting packets from " << int{connection_id};
    PostOnce(MSG_RETRANSMIT_CONNECTION, kNoActiveConnectionRetryMs,
             new rtc::TypedMessageData<uint8_t>(connection_id));
    return;
  }
  RTC_LOG(LS_INFO) << "Retransmitting packets from connection " << int{connection_id} << " from sent buffer with "
                   << usable_connections_.size() << " connections";
  std::vector<PacketRef> held;
  sent_queue_.GetHeldPackets(connection_id, &held);
  bool failed = false;
  for (const PacketRef& packet : held) {
    if (packet->HasFlag(Packet::RETRANSMIT_PACKET) ||
        peer_requests_.count(RequestKey(connection_id, packet->GetConnSeqNum())) != 0) {
      continue;
    }
    if (!failed && RetransmitPacket(packet.get())) {
      continue;
    }
    if (packet->IsVerbose()) {
      RTC_LOG(LS_INFO) << "Not able to retransmit packet " << packet->GetConnSeqNum()
                       << ", no connections available";
    }
    // Order matters to the receiver: once one waits, all later ones wait.
    sent_queue_.QueueRetransmit(packet.get());
    failed = true;
  }
}

void KelvaronTransportChannel::SendTailProbe(KelvaronConnection* connection) {
  const uint8_t id = connection->GetId();
  auto records = sent_queue_.FindConnection(id);
  if (records == sent_queue_.ConnectionsEnd()) {
    return;
  }
  Packet* newest = nullptr;
  for (auto it = records->second.rbegin(); it != records->second.rend() && newest == nullptr; ++it) {
    const SentPacketInfo* record = it->record;
    if (record->origin_conn_id() == id && !record->HasFlag(Packet::RETRANSMIT_PACKET)) {
      newest = sent_queue_.HeldPacketOf(record);
    }
  }
  // Sent past the window: the window is what keeps the gap hidden.
  if (newest != nullptr && SendFreshCopy(*newest, connection)) {
    tail_probes_[id] = rtc::TimeMillis();
    RTC_LOG(LS_INFO) << "Tail probe: the far end acknowledges none of a full window, " << connection->ToString();
  }
}

void KelvaronTransportChannel::OnRetransmitConnectionMessage(uint8_t connection_id) {
  RetransmitPacketsFromConnection(connection_id);
  DropConnectionRecords(connection_id);
  if (KelvaronConnection* connection = FindConnectionById(connection_id)) {
    connection->ResetBandwidthEstimator();
  }
}

void KelvaronTransportChannel::DropConnectionRecords(uint8_t connection_id) {
  MultiFlowSentQueue::SummaryList records;
  sent_queue_.RemoveConnection(connection_id, &records);
  // The connection's own records go without summaries, so the requests
  // under way for them must go here: the link may live on under its id,
  // and once its numbers come round the far end's requests for the new
  // packets would be taken as under way and never answered.
  const auto of_connection = [connection_id](uint32_t key) { return (key >> 16) == connection_id; };
  std::erase_if(peer_requests_, of_connection);
  acknowledged_requests_.EraseIf(of_connection);
  ProcessAckedRecords(records, true);
}

bool KelvaronTransportChannel::SendQueuedRetransmissions() {
  while (sent_queue_.HasRetransmits()) {
    PacketRef packet = sent_queue_.PeekRetransmit();
    if (!packet) {
      sent_queue_.PopRetransmit();
      return true;
    }
    if (!RetransmitPacket(packet.get())) {
      return false;
    }
    sent_queue_.PopRetransmit();
  }
  return true;
}

bool KelvaronTransportChannel::RetryFailedRetransmissions() {
  for (auto it = failed_flow_retransmissions_.begin(); it != failed_flow_retransmissions_.end();) {
    const uint32_t key = *it;
    if (!RetransmitLostPacket(static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key), 1, false, 0)) {
      return false;
    }
    it = failed_flow_retransmissions_.erase(failed_flow_retransmissions_.find(key));
  }
  for (auto it = failed_retransmissions_.begin(); it != failed_retransmissions_.end();) {
    const uint32_t key = *it;
    if (!RetransmitLostPacket(0, static_cast<uint16_t>(key), 1, false, static_cast<uint8_t>(key >> 16))) {
      return false;
    }
    it = failed_retransmissions_.erase(failed_retransmissions_.find(key));
  }
  return true;
}

// ---- the receiving end ----

void KelvaronTransportChannel::OnLostPacketNotification(const LostPacketRange& range) {
  bool still_requested = false;
  for (uint16_t i = 0; i < range.count && !still_requested; ++i) {
    still_requested = IsRequestedByUs(range.flow, range.origin, static_cast<uint16_t>(range.first + i));
  }
  if (!still_requested) {
    return;
  }
  ++tunnel_stats_->retransmission_requests;
  const uint16_t delay = SendRetransmissionRequest(range.first, range.origin, range.count, range.flow);
  if (range.repeat != 0) {
    PostOnce(MSG_POST_LOST_PACKET_NOTIFICATION, delay, new rtc::TypedMessageData<LostPacketRange>(range));
  }
}

uint16_t KelvaronTransportChannel::SendRetransmissionRequest(uint16_t first, uint8_t connection_id, uint16_t count,
                                                             uint16_t flow) {
  const uint8_t body[3] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), connection_id};
  PacketRef packet = MakeControlPacket(RETRANSMISSION_REQUEST, body, sizeof(body));
  uint16_t delay = kNoLatencyRepeatMs;
  if (!packet) {
    return delay;
  }
  packet->SetFlow(flow);
  packet->SetConnSeqNum(first);
  int sent = 0;
  const std::vector<KelvaronConnection*> active = active_connections_;
  for (KelvaronConnection* c : active) {
    if (SendOnConnection(packet.get(), c) != 0) {
      continue;
    }
    delay = NextRepeatDelay(delay, c->GetLatency());
    if (++sent >= kMaxRetransmitConnections) {
      break;
    }
  }
  return delay;
}

// ---- the unacknowledged check ----

void KelvaronTransportChannel::CheckUnacknowledgedPackets() {
  // Ages come from the queue's monotonic send times: the 16-bit header
  // stamp wraps after 65.5 s and would make records from before a stall
  // look young.
  const int64_t now = rtc::TimeMillis();
  int64_t next = kUnackedIdleTimeoutMs;
  bool any_unacked = false;
  bool logging = false;
  std::map<uint8_t, uint16_t> unreliable;
  std::map<uint8_t, bool> verdicts;
  std::vector<uint8_t> windows_of_lost;
  std::vector<KelvaronConnection*> tail_probes;

  const std::vector<KelvaronConnection*> usable = usable_connections_;
  const bool several = usable.size() > 1;
  // Whether the far end was heard after |ms| on a link other than |except|.
  const auto heard_after = [&usable](int64_t ms, const KelvaronConnection* except) {
    return std::any_of(usable.begin(), usable.end(), [&](const KelvaronConnection* link) {
      return link != except && link->GetLastReceivedTime(0) > ms;
    });
  };
  for (KelvaronConnection* c : usable) {
    const uint8_t id = c->GetId();
    const int64_t timeout = c->GetSendTimeout();
    auto records = sent_queue_.FindConnection(id);
    if (records == sent_queue_.ConnectionsEnd() || records->second.empty()) {
      verdicts[id] = false;
      continue;
    }
    const MultiFlowSentQueue::Entry& front = records->second.front();
    const int64_t age = now - front.sent_ms;
    const int64_t recv_diff = now - c->GetLastReceivedTime(front.record->local_port());
    // The far end answers, this UDP link's oldest record is two round trips
    // old and its window is full: the link lost the end of what it sent (a
    // start-up's queue overflowing takes the last packets of a window with
    // it). The far end learns of a gap only from a later number, and the
    // full window lets none out, so the link carried nothing until the send
    // time-out below, half a second and more. One copy of its newest record
    // beyond the window, under a new number, shows the far end the gap, and
    // it asks for what is missing as for any other loss. The far end need
    // not have answered on this link: it sends on a link after hearing from
    // it, and a link that lost all it sent lately hears nothing back. While
    // it acknowledges later records of the link, it knows of the gap and is
    // waiting for its repair: no probe then.
    if (c->IsUdp() && c->GetBytesInFlight() >= c->GetCongestionWindow()) {
      // Without a sample of its own the link's round trip reads 0, and a
      // link that just opened on a slow path probed every 20 ms.
      const int64_t latency = c->GetLatency() != 0 ? c->GetLatency() : c->GetExpectedRoundTrip();
      const int64_t probe_age = std::max(2 * latency, latency + kTailProbeMarginMs);
      const int64_t probe_gap = std::max(latency, kTailProbeMarginMs);
      const auto last_probe = tail_probes_.find(id);
      const int64_t since_probe = last_probe == tail_probes_.end() ? probe_gap : now - last_probe->second;
      if (age < probe_age) {
        next = std::min(next, probe_age - age);
      } else if (since_probe < probe_gap) {
        next = std::min(next, probe_gap - since_probe);
      } else if (now - c->GetLastAckMs() < probe_gap) {
        next = std::min(next, probe_gap);
      } else if (heard_after(front.sent_ms + latency, nullptr)) {
        tail_probes.push_back(c);
        next = std::min(next, probe_gap);
      }
    }
    // The far end answered on this UDP link well after its oldest record
    // was due and still acknowledges none of the window: the link lost the
    // end of what it sent. The far end never learnt of those numbers, so it
    // asks for none of them, and the full window lets nothing out that
    // would show it the gap; no acknowledgement would ever free it (the
    // tunnel once carried nothing for 9 s with both links up). The records
    // go as a lost link's do, and the link sends again.
    if (c->IsUdp() && age >= timeout && c->GetLastReceivedTime(0) > front.sent_ms + c->GetLatency() &&
        c->GetBytesInFlight() >= c->GetCongestionWindow()) {
      windows_of_lost.push_back(id);
      verdicts[id] = false;
      continue;
    }
    // A silently cut link takes a window of packets with it, and the flows
    // they belong to stall until they go out again: with the far end heard
    // on another link since, they do so after a few round trips of silence.
    // The verdict on the link itself still waits a send time-out.
    const bool heard_elsewhere = several && heard_after(front.sent_ms, c);
    // The bare round trip, not the jitter: under load it follows the queue,
    // and a live link hears acknowledgements however they vary. A link with
    // no acknowledged data yet has none and waits only the floor, however
    // long its checks say its path is: on a slow link that just opened, its
    // first window arrives sooner over the others, and the link is left out
    // until heard. Waiting its checks' round trip held that window for all
    // of it and cost one flow over a 600 ms link a second of its rate.
    const int64_t early = several ? ResendTimeout(timeout, c->GetMinLatency(), true) : timeout;
    const int64_t resend_timeout = heard_elsewhere ? early : timeout;
    if (age < resend_timeout || recv_diff < resend_timeout) {
      verdicts[id] = false;
      if (several || c->GetNumCricketConnections() > 1 || c->IsSendRetransmitEnabled()) {
        int64_t wait = age < resend_timeout ? resend_timeout - age : resend_timeout - recv_diff;
        if (early < resend_timeout) {
          // Another link may hear the far end any moment: look again when
          // this one has been silent long enough to be the suspect.
          wait = std::min(wait, std::max(std::max(early - age, early - recv_diff), kSuspectLinkRecheckMs));
        }
        next = std::min(next, wait);
      }
      continue;
    }
    if (heard_elsewhere) {
      MarkSilentLink(c);
    }
    if (age < timeout || recv_diff < timeout) {
      // Resending early; the verdict comes at the send time-out.
      next = std::min(next, age < timeout ? timeout - age : timeout - recv_diff);
    }

    std::map<uint16_t, uint64_t> in_flight;
    std::map<uint16_t, uint64_t> unacked;
    in_flight[0] = 0;
    unacked[0] = 0;
    bool scanning = true;
    for (const MultiFlowSentQueue::Entry& entry : records->second) {
      const SentPacketInfo* record = entry.record;
      const uint16_t port = record->local_port();
      in_flight[0] += record->length();
      in_flight[port] += record->length();
      if (!scanning || record->conn_id() != id || record->tcp_ack() || record->tcp_close() ||
          c->IsDownloadCongested()) {
        continue;
      }
      const int64_t record_age = now - entry.sent_ms;
      if (record->verbose()) {
        RTC_LOG(LS_INFO) << "VerbosePacket: CheckUnacknowledgedPackets sn = " << record->seq_num() << "("
                         << record->flow() << ")" << ", " << record->conn_seq_num() << ", port = " << port
                         << ", send_timeout = " << timeout << ", pktSentDiff = " << record_age
                         << ", recvDiff = " << now - c->GetLastReceivedTime(port);
      }
      if (record_age < resend_timeout) {
        next = std::min(next, resend_timeout - record_age);
        if (record->verbose()) {
          RTC_LOG(LS_INFO) << "VerbosePacket: Not timed out yet, send time remaining = " << resend_timeout - record_age
                           << ", nextTimeout = " << next;
        }
        // Later records are newer still.
        scanning = false;
        continue;
      }
      if (record->verbose()) {
        logging = true;
        RTC_LOG(LS_INFO) << "VerbosePacket: Packet " << record->seq_num() << "(" << record->flow() << ")" << ", "
                         << record->conn_seq_num() << ", port = " << port << " timed out with send_timeout "
                         << resend_timeout;
      }
      // Only a held copy can go out again. A record without one is left to
      // the far end's request, which it answers "unavailable" at once: a
      // resend under way would hold that request off until the record left.
      if ((several || c->IsSendRetransmitEnabled()) && sent_queue_.HeldPacketOf(record) != nullptr) {
        const uint32_t key = RequestKey(id, record->conn_seq_num());
        if (peer_requests_.insert(key).second) {
          PostOnce(MSG_POST_LOST_PACKET_RETRANSMIT, 0,
                   new rtc::TypedMessageData<LostPacketRange>(LostPacketRange{0, record->conn_seq_num(), id, 0, 1}));
        }
      }
      if (record_age >= timeout) {
        unacked[0] += record->length();
        unacked[port] += record->length();
      }
    }
    for (auto& [port, bytes] : in_flight) {
      // Bytes of the port that were acknowledged only after the time-out.
      const uint64_t late = sent_queue_.GetLateAckedBytes(port);
      unacked[port] += late;
      bytes += late;
      if (port != 0) {
        unacked[0] += late;
        in_flight[0] += late;
      }
    }

    bool verdict = false;
    for (const auto& [port, flight] : in_flight) {
      const uint64_t u = unacked[port];
      if (logging) {
        if (port != 0) {
          RTC_LOG(LS_INFO) << "Connection port " << port << " unacked with " << u << " bytes unacked out of "
                           << flight << " in flight";
        } else {
          RTC_LOG(LS_INFO) << "Connection unacked with " << u << " bytes unacked out of " << flight << " in flight";
        }
      }
      if (!IsMostlyUnacked(u, flight, now - c->GetLastReceivedTime(port), static_cast<uint16_t>(timeout))) {
        continue;
      }
      if (port != 0) {
        if (c->GetNumCricketConnections() >= 2 && unacked[0] != 0 &&
            static_cast<double>(u) / static_cast<double>(unacked[0]) >= kUnackedShare &&
            c->HasUsableConnectionOnPort(port)) {
          unreliable[id] = port;
        }
      } else {
        // The once-a-second counter still shows the rate from before the
        // link went silent; what it sent over the last span does not.
        // A link that delivered nothing in the estimate's rounds (a new one,
        // or one that lost all it sent) has an estimate of 0: it is judged
        // once it sends nothing either, or it would keep its window full of
        // lost records and never carry again.
        const double rate = std::min(c->GetSendRate(), c->GetRecentSendRate());
        verdict = rate < kUnackedSendRateShare * c->GetWeightedSendBandwidthEstimate() || rate <= 0;
      }
    }
    verdicts[id] = verdict;
    any_unacked = any_unacked || verdict;
    if (logging && verdict) {
      RTC_LOG(LS_INFO) << "Unacked packets for " << c->ToString()
                       << ", LosingConnectivity = " << (c->IsLosingConnectivity(false, true, true, true) ? 1 : 0);
    }
  }

  for (KelvaronConnection* c : tail_probes) {
    if (std::find(windows_of_lost.begin(), windows_of_lost.end(), c->GetId()) == windows_of_lost.end()) {
      SendTailProbe(c);
    }
  }
  for (uint8_t id : windows_of_lost) {
    if (KelvaronConnection* connection = FindConnectionById(id)) {
      RTC_LOG(LS_INFO) << "Window full of records the far end passed over: " << connection->ToString();
      if (global_retransmission_) {
        RetransmitPacketsFromConnection(id);
      }
      OnClearInflight(connection);
      connection->OnWindowLost();
    }
  }
  for (const auto& [id, port] : unreliable) {
    if (KelvaronConnection* connection = FindConnectionById(id)) {
      connection->SetUnreliableByPort(port);
      RTC_LOG(LS_INFO) << "Sending unreliable message for port " << port;
      SendConnectionFailingNotice(connection, port);
    }
  }
  for (const auto& [id, verdict] : verdicts) {
    if (KelvaronConnection* connection = FindConnectionById(id)) {
      SetConnectionUnackedPackets(connection, verdict);
    }
  }
  if (any_unacked) {
    thread_->Clear(this, MSG_UPDATE_STATES);
    PostOnce(MSG_UPDATE_STATES, 0);
    UpdateWriteConnection(true, kUpdatePacketSize);
  }
  if (next <= kUnackedRecheckLimitMs) {
    thread_->Clear(this, MSG_CHECK_UNACKED);
    PostOnce(MSG_CHECK_UNACKED, static_cast<int>(next));
  }
}

}  // namespace kelvaron
