// Where the channel's control side meets its data side: the write
// connection and the candidate lists it is chosen from, the overflow
// bypass, and the entry points of in-band messages and retransmission that
// the control side calls.

#include <algorithm>

#include "base/packet.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/kelvaronconnection.h"

namespace kelvaron {

namespace {

ConnectionList AsList(const std::vector<KelvaronConnection*>& connections) {
  return ConnectionList(connections.begin(), connections.end());
}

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
  KelvaronConnection* best = nullptr;
  for (KelvaronConnection* c : candidates) {
    if (c->GetCostUsageIndex() != 0 && (best == nullptr || c->GetLatency() < best->GetLatency())) {
      best = c;
    }
  }
  return best;
}

// A link whose sockets all hold what they are given (their windows at the
// floor) takes nothing while another link can: what it took would wait
// there, and the whole flow with it. Left alone it still carries, held or
// not.
void LeaveOutHeldLinks(ConnectionList* list) {
  if (list->size() < 2) return;
  ConnectionList free;
  for (CricketConnectionWrapper* c : *list) {
    if (!c->IsHeldBySockets()) free.push_back(c);
  }
  if (!free.empty() && free.size() < list->size()) *list = std::move(free);
}

}  // namespace

void KelvaronTransportChannel::UpdateWriteConnection(bool rebuild, uint32_t packet_length) {
  const bool had_no_writer = last_send_failed_ || write_connection_ == nullptr;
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
    ConnectionList all = AllConnections();
    if (transport_filter_.UpdateLossyLinks(all)) {
      for (const auto& [from, to] : TransportHandOvers(all)) {
        const auto* tcp = static_cast<const KelvaronConnection*>(from);
        static_cast<KelvaronConnection*>(to)->InitializeInflightLimit(tcp->GetCongestionWindow(),
                                                                      tcp->GetSendBandwidthEstimate());
      }
    }
    transport_filter_.Filter(all, prefer_tcp_connections_);
    all_connections_ = FromList(all);

    ConnectionList candidates = AsList(writable_connections_);
    if (candidates.size() >= 2) {
      transport_filter_.Filter(candidates, prefer_tcp_connections_);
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
  LeaveOutSilentLinks(&candidates);
  if (!candidates.empty()) {
    control_connection_ = candidates.size() == 1 ? candidates.front() : LowestLatency(candidates);
    ConnectionList list = AsList(candidates);
    // The bonding filter weighs a slow link's share of a bonded flow; a
    // flow moved to the slow links is not bonded, and sent to the quick
    // ones meanwhile it would wait there for its own packets on the slow.
    // Only a moved flow needs them, so other packets do not pay for them.
    ConnectionList slow;
    if (flow_links_ == FlowLinks::kSlow || !flows_waiting_for_slow_links_.empty()) {
      slow = SlowLinks(list);
    }
    bonding_filter_.Filter(list, static_cast<uint32_t>(kJumboPacketLength), overflow_threshold_);
    ReleaseWaitingFlows(list, slow);
    // Taken from what the bonding filter left, so a flow kept on the quick
    // links always has one: the quickest link left.
    if (flow_links_ == FlowLinks::kQuick && list.size() >= 2) {
      list = QuickLinks(list);
    } else if (flow_links_ == FlowLinks::kSlow && !slow.empty()) {
      list = std::move(slow);
    }
    const bool redundant_chooser = chooser_ && chooser_->type() == CONNECTION_CHOOSER_REDUNDANT;
    const bool redundant_mode = chooser_ && chooser_->GetMode() == CONNECTION_CHOOSER_REDUNDANT;
    if (!redundant_chooser && !(last_send_redundant_ && redundant_mode)) {
      // Counted over every flow, so asked only while a link is in its
      // start-up, the one time it matters, not for every packet.
      const bool several_flows =
          flow_links_ == FlowLinks::kEvery &&
          std::any_of(list.begin(), list.end(),
                      [](const CricketConnectionWrapper* c) { return !c->HasBandwidthEstimate(); }) &&
          flow_placement_.SeveralFlowsSending();
      LeaveOutUnableLinks(list, packet_length, several_flows);
      LeaveOutHeldLinks(&list);
      // A packet goes on a link that delivers it about as early as the
      // earliest. Over links of unlike delays a packet on the slow link only
      // makes its flow wait for it there; over alike ones a link whose queue
      // stands longer delivers it behind packets sent after it on the
      // others, which the far end then holds and hands over in a burst.
      KeepEarliestArrivals(list, packet_length, several_flows);
    }
    if (!list.empty() && chooser_) {
      write_connection_ = static_cast<KelvaronConnection*>(chooser_->Choose(list, packet_length));
      small_packet_connection_ = LowestLatency(FromList(list));
      if (write_connection_ != nullptr && write_connection_->IsAbleToSend(false, false)) {
        // Only a blocked reader needs the news; the send path chooses for
        // every packet and would otherwise announce each one.
        if (had_no_writer || transport_blocked_) {
          SignalTransportUnblocked(had_no_writer);
        }
        last_send_failed_ = false;
        last_send_redundant_ = false;
        transport_blocked_ = false;
        blocked_seconds_ = 0;
      } else {
        write_connection_ = nullptr;
        small_packet_connection_ = nullptr;
      }
    }
  }

  if (speed_testing_conn_id_ != 0) {
    speed_test_connection_ = FindConnectionById(speed_testing_conn_id_);
    ReleaseBlockedSpeedTestFlows();
  }
}

void KelvaronTransportChannel::PlaceFlow(const Packet* packet) {
  const ConnectionList active = AsList(active_connections_);
  // Each link learns here whether it is slow beside the others, which its
  // start-up's pace follows.
  if (!MarkSlowLinks(active)) {
    flow_links_ = FlowLinks::kEvery;
    return;
  }
  bool settled = false;
  const double capacity = QuickLinksCapacity(active, &settled);
  // Only while a quick link is in its start-up.
  if (capacity <= 0) EndStalledQuickStartups(active);
  flow_links_ = flow_placement_.LinksFor(packet->GetFlow(), capacity, rtc::TimeMillis(), settled);
}

void KelvaronTransportChannel::ReleaseBlockedSpeedTestFlows() {
  if (speed_test_connection_ == nullptr || blocked_speed_test_flows_.empty() || !speed_test_connection_->IsReady() ||
      !speed_test_connection_->IsAbleToSend(true, false)) {
    return;
  }
  const std::vector<uint64_t> flows(blocked_speed_test_flows_.begin(), blocked_speed_test_flows_.end());
  blocked_speed_test_flows_.clear();
  SignalFlowsResumed(flows);
}

void KelvaronTransportChannel::ReleaseWaitingFlows(const ConnectionList& links, const ConnectionList& slow) {
  if (!HasWaitingFlows()) {
    return;
  }
  const auto can_send = [](const ConnectionList& some) {
    return std::any_of(some.begin(), some.end(), [](CricketConnectionWrapper* c) {
      return c->CanSendBytes(static_cast<uint32_t>(kDefaultMtu), false);
    });
  };
  // With no slow link a moved flow's packets go on the others, so they
  // need not wait either. Once no flow is moved, the kept flows stop the
  // reader as a whole again.
  ResumeWaitingFlows(
      !flows_waiting_for_quick_links_.empty() && (!flow_placement_.HasMovedFlow() || can_send(QuickLinks(links))),
      !flows_waiting_for_slow_links_.empty() && (slow.empty() || can_send(slow)));
}

void KelvaronTransportChannel::ResumeWaitingFlows(bool quick, bool slow) {
  std::vector<uint64_t> flows;
  if (quick) flows_waiting_for_quick_links_.Release(&flows);
  if (slow) flows_waiting_for_slow_links_.Release(&flows);
  if (!flows.empty()) {
    SignalFlowsResumed(flows);
  }
}

void KelvaronTransportChannel::SetOverflowBypass(bool on) {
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

void KelvaronTransportChannel::ForgetConnectionSendState(uint8_t connection_id) {
  lost_packets_.erase(connection_id);
  silent_links_.erase(connection_id);
  tail_probes_.erase(connection_id);
}

}  // namespace kelvaron
