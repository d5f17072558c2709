// Where the channel's control side meets its data side: the write
// connection and the candidate lists it is chosen from, the one step that
// puts a packet on a connection, the overflow bypass, and the entry points
// of the receive path, in-band messages and retransmission that the
// control side calls. Those entry points only keep the channel's
// bookkeeping consistent here; the paths themselves build on them.

#include <algorithm>

#include "base/packet.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"
#include "rtc/thread.h"
#include "webrtc/kelvaronconnection.h"
#include "webrtc/kelvarontransportchannel.h"

namespace kelvaron {

namespace {

constexpr uint32_t kInBandFlag = 0x40;
constexpr uint32_t kRetransmitFlag = 0x8;
constexpr int kWouldBlockError = 10035;
constexpr int kNoPiecesError = 22;

ConnectionList AsList(const std::vector<KelvaronConnection*>& connections) {
  return ConnectionList(connections.begin(), connections.end());
}

// The downcast holds only for lists filled from KelvaronConnection pointers, as AsList and
// UpdateWriteConnection do.
std::vector<KelvaronConnection*> FromList(const ConnectionList& list) {
  std::vector<KelvaronConnection*> out;
  out.reserve(list.size());
  for (CricketConnectionWrapper* c : list) {
    out.push_back(static_cast<KelvaronConnection*>(c));
  }
  return out;
}

// The lowest latency among the candidates with a cost usage; ties keep the
// earlier one.
KelvaronConnection* LowestLatency(const std::vector<KelvaronConnection*>& candidates) {
  // Stays nullptr when the list is empty or each candidate has cost usage index 0, so callers must
  // accept a null result.
  KelvaronConnection* best = nullptr;
  for (KelvaronConnection* c : candidates) {
    if (c->GetCostUsageIndex() != 0 && (best == nullptr || c->GetLatency() < best->GetLatency())) {
      best = c;
    }
  }
  return best;
}

}  // namespace

// Picks the connection for the next packet in two stages. With |rebuild| the candidate lists are
// derived anew from connections_; without it the cached active_connections_ are used, and only the
// per-packet filters and the chooser run. The lists hold raw pointers, so they must be rebuilt
// after a connection goes away.
void KelvaronTransportChannel::UpdateWriteConnection(bool rebuild, uint32_t packet_length) {
  // Read before the reset below, which would otherwise make it true on each call.
  const bool had_no_writer = last_send_failed_ || write_connection_ == nullptr;
  // Cleared first so that a path that finds no candidate leaves no stale pointer behind.
  write_connection_ = nullptr;
  small_packet_connection_ = nullptr;
  control_connection_ = nullptr;
  speed_test_connection_ = nullptr;

  if (rebuild) {
    writable_connections_.clear();
    for (const auto& connection : connections_) {
      if (connection->HasUsableWriteConnection()) {
        writable_connections_.push_back(connection.get());
      }
    }
    ConnectionList all;
    for (const auto& connection : connections_) {
      all.push_back(connection.get());
    }
    // Filters the full set, including connections that cannot be written to now, so
    // all_connections_ can hold more than the writable lists.
    transport_filter_.Filter(all, prefer_tcp_connections_);
    all_connections_ = FromList(all);

    ConnectionList candidates = AsList(writable_connections_);
    // A single writable connection skips the filters, so it stays in use even if it is poor or of
    // low priority.
    if (candidates.size() >= 2) {
      transport_filter_.Filter(candidates, prefer_tcp_connections_);
      // Saved between the filters: this list still holds the connections that the poor and
      // priority filters take out of active_connections_.
      transport_usable_connections_ = FromList(candidates);
      ConnectionList set_aside;
      poor_filter_.Filter(candidates, set_aside);
      priority_filter_.Filter(candidates);
    } else {
      transport_usable_connections_ = writable_connections_;
    }
    active_connections_ = FromList(candidates);
  }

  std::vector<KelvaronConnection*> candidates = active_connections_;
  if (!candidates.empty()) {
    // Chosen before the bonding and able-to-send filters, so control traffic can have a connection
    // while write_connection_ ends up null. A sole candidate is taken whatever its cost usage.
    control_connection_ = candidates.size() == 1 ? candidates.front() : LowestLatency(candidates);
    ConnectionList list = AsList(candidates);
    bonding_filter_.Filter(list, static_cast<uint32_t>(kJumboPacketLength), overflow_threshold_);
    const bool redundant_chooser = chooser_ && chooser_->type() == CONNECTION_CHOOSER_REDUNDANT;
    const bool redundant_mode = chooser_ && chooser_->GetMode() == CONNECTION_CHOOSER_REDUNDANT;
    // A redundant chooser gets the blocked connections too, as does redundant mode right after a
    // redundant send; otherwise they are dropped before choosing.
    if (!redundant_chooser && !(last_send_redundant_ && redundant_mode)) {
      able_to_send_filter_.Filter(list);
    }
    if (!list.empty() && chooser_) {
      write_connection_ = static_cast<KelvaronConnection*>(chooser_->Choose(list, packet_length));
      small_packet_connection_ = LowestLatency(FromList(list));
      // Checked again because the able-to-send filter may have been skipped and the chooser may
      // return nullptr.
      if (write_connection_ != nullptr && write_connection_->IsAbleToSend(false, false)) {
        SignalTransportUnblocked(had_no_writer);
        last_send_failed_ = false;
        last_send_redundant_ = false;
        blocked_seconds_ = 0;
      } else {
        write_connection_ = nullptr;
        small_packet_connection_ = nullptr;
      }
    }
  }

  if (speed_testing_conn_id_ != 0) {
    // Looked up by id among the channel's connections, not taken from the candidates, so the
    // filters above do not affect a speed test.
    speed_test_connection_ = FindConnectionById(speed_testing_conn_id_);
    ReleaseBlockedSpeedTestFlows();
  }
}

void KelvaronTransportChannel::ReleaseBlockedSpeedTestFlows() {
  if (speed_test_connection_ == nullptr || blocked_speed_test_flows_.empty() || !speed_test_connection_->IsReady() ||
      !speed_test_connection_->IsAbleToSend(true, false)) {
    return;
  }
  std::set<uint64_t> flows;
  // Emptied before the signal, so a flow that blocks again while listeners run goes into the fresh
  // set and does not disturb the one being passed.
  flows.swap(blocked_speed_test_flows_);
  SignalFlowsResumed(flows);
}

void KelvaronTransportChannel::SetOverflowBypass(bool on) {
  // Bypass can only raise the threshold: with an overflow speed of 5 and a priority threshold of
  // 8, on gives 8 and off gives 5; with 10 and 8 both give 10 and nothing is sent.
  const double threshold = on ? std::max(overflow_speed_, priority_overflow_threshold_) : overflow_speed_;
  if (threshold == overflow_threshold_) {
    return;
  }
  overflow_threshold_ = threshold;
  RTC_LOG(LS_INFO) << (on ? "Enabling overflow bypass, setting overflow threshold to "
                          : "Turning off overflow bypass, setting overflow threshold to ")
                   << threshold;
  if (active_) {
    SendSecondaryOverflowMessage();
  }
}

// Returns 0 when the connection took the packet, else -1 with the reason in last_send_error_.
int KelvaronTransportChannel::SendOnConnection(Packet* packet, KelvaronConnection* connection) {
  if (connection == nullptr) {
    last_send_error_ = kWouldBlockError;
    return -1;
  }
  const bool in_band = packet->HasFlag(kInBandFlag);
  // In-band messages and retransmissions do not use up a connection sequence number.
  const bool sequenced = !in_band && !packet->HasFlag(kRetransmitFlag);
  // A packet with nothing after the tunnel header is refused before a number is taken, so there is
  // nothing to roll back.
  if (packet->GetLength() <= kTunnelHeaderLength && !in_band) {
    last_send_error_ = kNoPiecesError;
    return -1;
  }
  if (sequenced) {
    packet->SetConnSeqNum(connection->NextSequenceNumber());
  }
  // A result of 0 counts as a failure, just like a negative one.
  if (connection->SendPacket(packet, true) > 0) {
    receive_bytes_since_send_ = 0;
    receive_packets_since_send_ = 0;
    return 0;
  }
  if (sequenced) {
    // Gives the number back so that a refused packet leaves no gap in the connection's sequence,
    // and clears it from the packet, which may later go out on another connection.
    connection->RollbackSequenceNumber();
    packet->SetConnSeqNum(0);
  }
  last_send_error_ = connection->GetError();
  return -1;
}

void KelvaronTransportChannel::ForgetConnectionSendState(uint8_t connection_id) {
  lost_packets_.erase(connection_id);
}

void KelvaronTransportChannel::ProcessAckedRecords(const MultiFlowSentQueue::SummaryList& records, bool cleared) {}

void KelvaronTransportChannel::OnDeliverPacket(Packet* packet, int* result) {
  // Delivered traffic restarts the poll interval before listeners see the packet; they report back
  // through |result|.
  ResetPollIntervalIndex();
  SignalIncomingPacket(packet, result);
}

void KelvaronTransportChannel::OnReorderWaitTimeQuery() {}

void KelvaronTransportChannel::OnReadPacket(KelvaronConnection* connection, Packet* packet) {}

void KelvaronTransportChannel::OnForeignSequence(uint8_t origin, uint16_t conn_seq, bool retransmitted) {}

void KelvaronTransportChannel::OnClearInflight(KelvaronConnection* connection) {}

void KelvaronTransportChannel::ProcessPacketValues(Packet* packet) {
  // Strips the sequence list from packets flagged as carrying one; others pass unchanged.
  if (packet->HasFlag(Packet::SEQUENCE_LIST_PACKET)) {
    packet->RemoveSequenceList();
  }
}

}  // namespace kelvaron
