// The connection-state passes: which connections are usable, lost
// connectivity and failover, per-port maintenance, the priority sleep
// level, the read queue's quantum, and the blocked-transport watchdog.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "base/jsoneventlogger.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/p2p_constants.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/channel/transportchannelowner.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {

namespace {

constexpr uint16_t kFailingNoticeType = 16;
constexpr size_t kFailingNoticePacketSize = 100;
// A failing notice goes out on at most this many other connections.
constexpr int kMaxFailingNoticeSends = 2;
constexpr double kCarryingMbps = 0.01;
constexpr double kPeakMarkFactor = 1.2;
constexpr double kDefaultEstimateBps = 10000000.0;

std::string Mbps(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value;
  return text.str();
}

int SmallestPriority(const std::vector<KelvaronConnection*>& connections) {
  int smallest = NEVER;
  for (const KelvaronConnection* c : connections) {
    smallest = std::min(smallest, c->GetPriority());
  }
  return smallest;
}

}  // namespace

void KelvaronTransportChannel::UpdateAckDelay() {
  // For the links' spread of round trips (AckDelayRoundTrip); a link the
  // bonding filter holds out for now still counts, since it comes back
  // within a flow's life. In a new tunnel's first second, until every
  // network has a round trip, acknowledgements wait the most they may
  // (AwaitsNetworkRoundTrip); the filter keeps only what was measured, so
  // links found alike hold nothing once known.
  std::vector<int> round_trips;
  ConnectionList counted;
  for (KelvaronConnection* c : active_connections_) {
    if (c->GetCostUsageIndex() > 0 && !c->IsPoor()) {
      round_trips.push_back(AckDelayRoundTrip(c));
      counted.push_back(c);
    }
  }
  const int64_t now = rtc::TimeMillis();
  int delay = ack_delay_.Update(AckDelayMs(round_trips), now);
  if (first_link_ms_ < 0 && !counted.empty()) {
    first_link_ms_ = now;
    // The hold ends on time, not with the next pass: past the early ones
    // passes come a second or more apart, and a hold left to the next one
    // lasted 1.6 s, into the first round trips of a flow opened a second
    // after the tunnel.
    PostOnce(MSG_ACK_DELAY_HOLD_END, static_cast<int>(kUnmeasuredAckDelayMs));
  }
  if (first_link_ms_ >= 0 && now - first_link_ms_ < kUnmeasuredAckDelayMs &&
      AwaitsNetworkRoundTrip(AllConnections(), counted)) {
    delay = kMaxAckDelayMs;
  }
  SignalAckDelay(delay);
}

void KelvaronTransportChannel::RebuildUsableConnections() {
  usable_connections_.clear();
  for (const auto& connection : connections_) {
    if (connection->IsReady()) {
      usable_connections_.push_back(connection.get());
    }
  }
}

void KelvaronTransportChannel::UpdateConnectionStates(bool detailed) {
  const int interval = kPollIntervalsMs[std::min<uint64_t>(poll_index_, kLastPollIndex)];

  // 1. Rates.
  const uint64_t receive_bps = tunnel_stats_->receive_meter.GetRate() * 8;
  const uint64_t send_bps = tunnel_stats_->send_meter.GetRate() * 8;
  peak_receive_bps_ = std::max(peak_receive_bps_, receive_bps);
  peak_send_bps_ = std::max(peak_send_bps_, send_bps);
  session_interval_.max_download_bps = std::max(session_interval_.max_download_bps, receive_bps);
  session_interval_.max_upload_bps = std::max(session_interval_.max_upload_bps, send_bps);
  if (detailed && session_interval_.streamed_since_pass) {
    session_interval_.streaming_seconds += std::max(1, interval / 1000);
    session_interval_.streamed_since_pass = false;
  }
  const double receive_mbps = receive_bps / 1000000.0;
  const double send_mbps = send_bps / 1000000.0;
  bool record_mark = false;
  if (receive_mbps > tunnel_stats_->peak_receive_mbps) {
    record_mark |= receive_mbps > kPeakMarkFactor * tunnel_stats_->peak_receive_mbps;
    tunnel_stats_->peak_receive_mbps = receive_mbps;
  }
  if (send_mbps > tunnel_stats_->peak_send_mbps) {
    record_mark |= send_mbps > kPeakMarkFactor * tunnel_stats_->peak_send_mbps;
    tunnel_stats_->peak_send_mbps = send_mbps;
  }

  // 2. The pass's summary line and the overflow bypass countdown.
  if (detailed) {
    RTC_LOG(LS_INFO) << "Down Usage: " << Mbps(receive_mbps) << " Mbps" << ", Up Usage: " << Mbps(send_mbps)
                     << " Mbps, " << "chooser: " << (chooser_ ? chooser_->GetName(false) : "NULL")
                     << ", Target Conns: " << backup_usage_.target_connections
                     << ", Recv: " << reordering_buffer_.GetQueueSize() << ", "
                     << reordering_buffer_.GetMinQueueSize() << "-" << reordering_buffer_.GetMaxQueueSize()
                     << ", Sent: " << sent_queue_.GetSize() << "/" << sent_queue_.GetFlowRecordCount() << ", "
                     << sent_queue_.GetMinSize() << "-" << sent_queue_.GetMaxSize()
                     << ", latency: " << sent_queue_.GetSmoothedAckTime()
                     << " ms, jitter: " << sent_queue_.GetAckTimeJitter();
    if (bypass_rounds_left_ != 0) {
      ResetPollIntervalIndex();
      ++bypass_rounds_counted_;
      if (--bypass_rounds_left_ == 0) {
        SetOverflowBypass(false);
      }
    }
  }

  // 3. Each connection. Connections may go away during the walk: it runs
  // over a copy that holds them.
  const int64_t now = rtc::TimeMillis();
  bool state_changed = false;
  bool became_unusable = false;
  const std::vector<std::shared_ptr<KelvaronConnection>> connections = connections_;
  for (const auto& held : connections) {
    KelvaronConnection* c = held.get();
    if (c->IsDestroyed()) {
      continue;
    }
    const bool was_usable = c->IsReady() || std::find(usable_connections_.begin(), usable_connections_.end(), c) !=
                                                usable_connections_.end();
    if (c->HasUsableWriteConnection()) {
      if (!c->WasRecheckRequested()) {
        c->SendPings(now, true);
      }
    } else if (c->HasConnectedWriteConnection() &&
               (c->GetRecheckCount() < c->GetStateRank() || !c->IsConnectedOver10Seconds() || c->IsRecovering())) {
      ResetPollIntervalIndex();
      c->SendPings(now, true);
    }
    c->CheckTimeouts(now);

    const bool lost = c->CheckLostConnectivity();
    if (lost) {
      ResetPollIntervalIndex();
      if (was_usable) {
        RTC_LOG(LS_INFO) << "Lost connectivity on connection " << c->ToString();
        const std::string guid = NetworkGuidOf(c);
        for (const auto& other : connections) {
          RTC_LOG(LS_INFO) << "Checking conn with " << c->GetRemoteCandidate().ToString() << ", "
                           << other->GetRemoteCandidate().ToString();
          if (other.get() != c && NetworkGuidOf(other.get()) == guid) {
            other->RecheckUsability();
          }
        }
      }
    }

    const bool usable_now = c->IsReady();
    if (usable_now != was_usable) {
      ResetPollIntervalIndex();
      RTC_LOG(LS_INFO) << "Connection state changed usable = " << usable_now << ": " << c->ToString();
      state_changed = true;
      if (usable_now || c->HasConnected()) {
        LogTransportEvent(c, false);
      }
    }

    const bool losing = c->IsLosingConnectivity(false, true, true, true);
    if (losing && !c->IsUnackedHandled() && SendConnectionFailingNotice(c, 0)) {
      c->SetUnackedHandled();
    }

    if (was_usable && (!usable_now || (losing && !c->WasPoor()))) {
      ResetPollIntervalIndex();
      became_unusable = true;
      RTC_LOG(LS_INFO) << "connectionBecameUnusable " << c->ToString();
    }

    const std::string guid = NetworkGuidOf(c);
    if (usable_now) {
      NetworkRecord& record = network_records_[guid];
      if (c->IsUdp()) {
        record.udp_worked = true;
      } else if (c->IsHttps()) {
        record.websocket_worked = true;
      } else {
        record.tcp_worked = true;
      }
      if (network_manager_) {
        network_manager_->OnNetworkAttemptSuccess(guid, false);
        if (c->GetDataUsage() == nullptr) {
          c->SetDataUsage(network_manager_->GetUsageLimit(guid));
        }
      }
    } else {
      ResetPollIntervalIndex();
      const int64_t last = c->GetLastReceivedTime();
      if (last > 0) {
        const int64_t diff = now - last;
        if (detailed && diff <= kNotUsableLogWindowMs) {
          RTC_LOG(LS_INFO) << "Connection is not usable: " << c->ToString() << ", last_received = " << last
                           << ", now = " << now << " diff = " << diff;
        }
        if (lost && !c->IsRecovering() &&
            (diff > kLostConnectionRecreateMs || c->GetTicksSinceLatencySample() > kLostConnectionRecreateMs)) {
          RTC_LOG(LS_INFO) << "Connection lost connectivity for " << diff
                           << " (lat sample: " << c->GetTicksSinceLatencySample() << "s), destroying and recreating";
          c->MarkTimedOut();
          c->DestroyAsync();
        }
      }
    }

    if (global_retransmission_ && lost && was_usable) {
      PostOnce(MSG_RETRANSMIT_CONNECTION, 0, new rtc::TypedMessageData<uint8_t>(c->GetId()));
    }
  }

  // 4. The usable list, port maintenance, a new write connection.
  RebuildUsableConnections();
  if (detailed) {
    MaintainPortConnections();
  }
  if (state_changed) {
    UpdateWriteConnection(true, kUpdatePacketSize);
  }

  // 5. Speed test, utilisation, quantum.
  uint8_t speed_test_id = 0;
  bool all_mostly_utilized = true;
  bool all_download_congested = true;
  int carrying = 0;
  double rate = 0;
  uint64_t quantum = kJumboMtu;
  for (KelvaronConnection* c : active_connections_) {
    if (c->IsSpeedTestConnection()) {
      speed_test_id = c->GetId();
    }
    all_mostly_utilized &= c->IsMostlyUtilized();
    all_download_congested &= c->IsDownloadCongested();
    if (c->GetReceiveRate() > kCarryingMbps || c->GetSendRate() > kCarryingMbps) {
      ++carrying;
    }
    if (c->GetCostUsageIndex() > 0) {
      double bps = c->GetSendBandwidthEstimate() * 1000000.0;
      if (!c->HasBandwidthEstimate()) {
        bps = std::max(bps, kDefaultEstimateBps);
      }
      rate += std::round(bps);
    }
    quantum = std::max<uint64_t>(quantum, std::min<uint64_t>(c->GetInflightLimit() / 4u, kJumboMaxEncapsulatedLength));
  }
  uint64_t quantum_rate = static_cast<uint64_t>(rate);
  if (quantum_rate == 0) {
    quantum_rate = kDefaultQuantumRate;
  }
  if (quantum_rate != quantum_rate_) {
    quantum_rate_ = quantum_rate;
    SignalQuantumChanged(quantum_rate_, static_cast<int>(kJumboMaxEncapsulatedLength));
  }
  quantum_size_ = quantum;
  speed_testing_conn_id_ = speed_test_id;
  if (speed_test_id != 0) {
    RTC_LOG(LS_INFO) << "Speed testing interface set to " << static_cast<int>(speed_test_id);
  }

  // 6.
  UpdateSleepPriority();

  // 7. Bonding use.
  if (detailed) {
    bool bonding_started = false;
    if (carrying >= 2) {
      if (tunnel_stats_->bonding_countdown == 0) {
        ++tunnel_stats_->bonding_starts;
        if (JsonEventLogger* logger = event_logger()) {
          Json::Value event;
          event["type"] = "bonding";
          event["event"] = "active";
          logger->LogEvent(event);
        }
        bonding_started = true;
      }
      ++tunnel_stats_->bonding_passes;
      tunnel_stats_->bonding_countdown = kBondingCountdown;
      ResetPollIntervalIndex();
    } else if (tunnel_stats_->bonding_countdown != 0) {
      ResetPollIntervalIndex();
      if (--tunnel_stats_->bonding_countdown == 0) {
        if (JsonEventLogger* logger = event_logger()) {
          Json::Value event;
          event["type"] = "bonding";
          event["event"] = "inactive";
          logger->LogEvent(event);
        }
      }
    }
    if (receive_mbps > kCarryingMbps || send_mbps > kCarryingMbps) {
      const bool bonding = tunnel_stats_->bonding_countdown != 0;
      for (KelvaronConnection* c : active_connections_) {
        const bool carries = c->GetReceiveRate() > kCarryingMbps || c->GetSendRate() > kCarryingMbps;
        const uint64_t bytes = c->TakeUserBytesSinceCheck();
        c->AddBondingCounts(bonding ? bytes : 0, bonding ? 0 : bytes, carries && carrying >= 2 ? 1 : 0,
                            carries && bonding_started ? 1 : 0);
      }
    }
    if (sent_queue_.GetSize() > 0 || reordering_buffer_.GetQueueSize() > 0 || receive_mbps > 0 || send_mbps > 0) {
      std::vector<KelvaronConnection*> logged = active_connections_;
      for (KelvaronConnection* c : active_connections_) {
        RTC_LOG(LS_INFO) << c->GetStatusLine();
      }
      for (KelvaronConnection* c : usable_connections_) {
        if (std::find(logged.begin(), logged.end(), c) != logged.end()) {
          continue;
        }
        if (c->GetBytesInFlight() != 0 || c->GetBytesSentThisRound() != 0 || c->GetSendRate() > 0 ||
            c->GetReceiveRate() > 0) {
          RTC_LOG(LS_INFO) << c->GetStatusLine();
        }
      }
    }
  }

  // 8. Queue statistics and expired sent records.
  const bool queues_hold = reordering_buffer_.GetQueueSize() > 0 || sent_queue_.GetSize() > 0;
  reordering_buffer_.ResetQueueMinMax();
  sent_queue_.ResetSizeStats();
  if (queues_hold) {
    ResetPollIntervalIndex();
    MultiFlowSentQueue::SummaryList expired;
    sent_queue_.RemoveExpired(kSentRecordExpiryMs, &expired);
    if (!expired.empty()) {
      ProcessAckedRecords(expired, true);
    }
  }

  // 9.
  UpdateBackupUsage();

  // 9b.
  UpdateAckDelay();

  // 10. Periodic work of the detailed passes.
  if (detailed) {
    for (const auto& c : std::vector<std::shared_ptr<KelvaronConnection>>(connections_)) {
      c->CheckStuck();
    }
    fragmenter_.ExpireSets();
    if (chooser_ && chooser_->type() == CONNECTION_CHOOSER_STREAMING) {
      SignalStreamingPoll(static_cast<int>(poll_index_));
    } else {
      SignalStreamingReset();
    }
    if (poll_index_ >= 2) {
      uint16_t smallest = 0;
      for (const KelvaronConnection* c : active_connections_) {
        const uint16_t latency = c->GetLatency();
        if (latency != 0 && (smallest == 0 || latency < smallest)) {
          smallest = latency;
        }
      }
      if (smallest != 0) {
        sent_queue_.SetAckTimeSample(smallest);
      }
    }
  }

  // 11. Connected?
  const bool connected_now = !usable_connections_.empty();
  const bool became_connected = connected_now && !connected_;
  if (connected_now != connected_) {
    connected_ = connected_now;
    SignalStateChange();
    // The controller decides on this signal and may reset the channel.
    if (!active_) {
      return;
    }
  }

  // 12. The working tunnel.
  const int top_priority = SmallestPriority(usable_connections_);
  if (connected_now) {
    if (!tunnel_stats_created_) {
      CreateTunnelStats("vpn", owner_ != nullptr ? owner_->GetConnectedServer() : ServerInfo());
      tunnel_stats_created_ = true;
    }
    if (usable_connections_.size() > 1) {
      ConnectionList sorted(usable_connections_.begin(), usable_connections_.end());
      SortConnections(sorted);
      for (size_t i = 0; i < sorted.size(); ++i) {
        usable_connections_[i] = static_cast<KelvaronConnection*>(sorted[i]);
      }
    }
    int64_t window_total = 0;
    for (KelvaronConnection* c : usable_connections_) {
      if (c->AreLimitsDisabled() || !c->HasBandwidthEstimate()) {
        window_total = -1;
        break;
      }
      window_total += c->GetCongestionWindow();
    }
    send_window_total_ = static_cast<int>(std::min<int64_t>(window_total, INT32_MAX));

    const uint64_t usable_count = usable_connections_.size();
    if ((became_unusable && previous_active_count_ > 1) ||
        (usable_count < previous_usable_count_ && previous_active_count_ >= 2 &&
         previous_top_priority_ < top_priority)) {
      const uint64_t receive_rate = tunnel_stats_->receive_meter.GetRate();
      const uint64_t send_rate = tunnel_stats_->send_meter.GetRate();
      RTC_LOG(LS_INFO) << "connection unusable, recv = " << receive_rate << ", sent = " << send_rate
                       << ", connectionBecameUnusable = " << became_unusable << ", num usable = " << usable_count
                       << " prev usable = " << previous_usable_count_ << ", top pri = " << top_priority
                       << ", prev top pri = " << previous_top_priority_ << ", prev_active = " << previous_active_count_;
      const uint32_t now32 = static_cast<uint32_t>(now);
      if ((receive_rate > kFailoverMinBytesPerSecond || send_rate > kFailoverMinBytesPerSecond) &&
          now32 - last_failover_time_ > kFailoverSpacingMs) {
        ++tunnel_stats_->failovers;
        last_failover_time_ = now32;
        record_mark = true;
        RTC_LOG(LS_INFO) << "Connection failed over: connectionBecameUnusable = " << became_unusable
                         << " recv: " << receive_rate << ", send: " << send_rate
                         << ", num failovers = " << tunnel_stats_->failovers;
      }
    }
  }

  // 13. Peaks of the bond as a whole.
  if (active_connections_.size() >= 2) {
    auto peak = [&](bool all_loaded, bool upload, TunnelStats::Benefit& benefit) {
      if (!all_loaded) {
        return;
      }
      double sum = 0;
      double largest = 0;
      for (KelvaronConnection* c : active_connections_) {
        const double mbps = upload ? c->GetSendRate() : c->GetReceiveRate();
        sum += mbps;
        largest = std::max(largest, mbps);
      }
      if (sum > 0 && largest > 0 && sum > benefit.combined_mbps) {
        record_mark |= sum > kPeakMarkFactor * benefit.combined_mbps;
        benefit.connections = static_cast<uint32_t>(active_connections_.size());
        benefit.combined_mbps = sum;
        benefit.fastest_mbps = largest;
      }
    };
    peak(all_mostly_utilized, true, tunnel_stats_->upload_benefit);
    peak(all_download_congested, false, tunnel_stats_->download_benefit);
  }

  // 14.
  UpdateWriteConnection(true, kUpdatePacketSize);

  // 14b. The read queue's interval: twice the slowest usable link's
  // latency. A flow spread over links of unlike delays is acknowledged a
  // slow round trip late, and a queue that its start-up or the slow link's
  // share makes stand for one such round trip drains in the next; at one
  // latency the queue dropped it as standing, each drop a loss the flow
  // repaired a slow round trip later. Taken after the write connection's
  // update, where the bonding filter lets a new link in: before it, a link
  // let in on this pass counted a whole pass later, and a flow starting
  // meanwhile met the 100 ms floor.
  if (detailed) {
    SignalCodelTarget(2 * GetMaxConnectionLatency());
  }

  // 15.
  if (became_connected) {
    RTC_LOG(LS_INFO) << "Sending initial updates";
    SendInitialUpdates();
  }

  // 16.
  const uint64_t usable_count = usable_connections_.size();
  if (usable_count != previous_usable_count_) {
    RTC_LOG(LS_INFO) << "Number of usable connections changed from " << previous_usable_count_ << " to "
                     << usable_count << ", active " << previous_active_count_ << " to "
                     << active_connections_.size();
    for (KelvaronConnection* c : usable_connections_) {
      RTC_LOG(LS_INFO) << c->ToString();
    }
  }

  // 17.
  if (record_mark) {
    SaveSessionRecord(*tunnel_stats_, session_uuid_);
  }

  // 18.
  SignalStatesUpdated();
  if (state_changed || usable_count != previous_usable_count_) {
    SignalTunnelStateChanged();
  }

  // 19.
  previous_usable_count_ = usable_count;
  previous_active_count_ = active_connections_.size();
  previous_top_priority_ = top_priority;

  // 20. No connection able to write for too long. Only the detailed passes
  // keep this count: plain passes come whenever connections come and go,
  // and a tunnel whose connections keep failing must still time out.
  if (detailed) {
    if (poll_index_ <= 1 && transport_blocked_) {
      ResetPollIntervalIndex();
      blocked_seconds_ += interval / 1000;
      if (blocked_seconds_ >= kBlockedDisconnectSeconds) {
        RTC_LOG(LS_INFO) << "TunnelWatchdog: Reached " << blocked_seconds_
                         << " seconds with no connections available, disconnecting";
        SignalDisconnect(kDisconnectTunnelTimeout);
      } else if (blocked_seconds_ >= kBlockedRequeueSeconds) {
        RequeueAllUnacked();
      }
    } else {
      blocked_seconds_ = 0;
    }
  }
}

void KelvaronTransportChannel::MaintainPortConnections() {
  RemoveUnnecessaryIpFamily();
  std::vector<std::shared_ptr<KelvaronPort>> to_deallocate;
  const std::vector<std::shared_ptr<KelvaronPort>> ports = ports_;
  for (const auto& held : ports) {
    KelvaronPort* p = held.get();
    p->UpdateFailing();
    const bool ipv6 = p->Network() && p->Network()->GetBestIP().family() == AF_INET6;
    auto fitting = [&](const std::string& protocol) {
      std::vector<cricket::Candidate> list;
      for (const cricket::Candidate& c : CandidateList(protocol, ipv6)) {
        if (CandidateFitsPort(c, *p)) {
          list.push_back(c);
        }
      }
      return list;
    };
    const std::vector<cricket::Candidate> udp = fitting(cricket::UDP_PROTOCOL_NAME);
    const std::vector<cricket::Candidate> tcp = fitting(cricket::TCP_PROTOCOL_NAME);
    const std::vector<cricket::Candidate> websocket = fitting(cricket::HTTPS_PROTOCOL_NAME);

    // Keeps the first usable connection to each candidate, removes the
    // rest that are not usable or are known to the server.
    auto remove_surplus = [&](const std::vector<cricket::Candidate>& candidates, const std::string& protocol,
                              const char* log_text) {
      bool kept = false;
      for (const cricket::Candidate& candidate : candidates) {
        std::shared_ptr<KelvaronConnection> c = p->FindConnection(candidate.address(), protocol);
        if (!c) {
          continue;
        }
        if (!kept && c->IsReady()) {
          kept = true;
          continue;
        }
        if (kept && (!c->IsReady() || c->GetRemoteId() != 0)) {
          RTC_LOG(LS_INFO) << log_text << c->ToString();
          QueueConnectionRemoval(c.get(), 0);
          c->MarkTimedOut();
          c->Destroy(true);
        }
      }
    };
    const bool usable_port = !p->IsDeallocating() && !p->IsMarkedForRemoval();

    // UDP.
    const int udp_count = p->CountConnectionsByProtocol(cricket::UDP_PROTOCOL_NAME);
    if (udp_count < 2 && !udp.empty()) {
      if (udp_count == 0 && p->HasCreatedConnection() && usable_port && !(prefer_tcp_connections_ && !tcp.empty())) {
        RTC_LOG(LS_INFO) << "Port has no UDP connections, failing = " << p->IsFailing() << ": " << p->ToString();
        if (p->IsFailing()) {
          RTC_LOG(LS_INFO) << "Port has no UDP connections and is failing, deallocating port: " << p->ToString();
          to_deallocate.push_back(held);
        } else {
          RTC_LOG(LS_INFO) << "Port has no UDP connections, attempting to recreate: " << p->ToString();
          CreateConnections(p, false, true, false);
        }
      }
    } else if (udp_count >= 2) {
      remove_surplus(udp, cricket::UDP_PROTOCOL_NAME, "Removing unnecessary connection: ");
    }

    // TCP.
    const int tcp_count = p->CountConnectionsByProtocol(cricket::TCP_PROTOCOL_NAME);
    if (tcp_count < 2 && !tcp.empty()) {
      if (tcp_count == 0 && !(!prefer_tcp_connections_ && !udp.empty()) && p->HasCreatedConnection() &&
          p->HasTcpCandidates() && usable_port && !p->IsTcpInactive()) {
        RTC_LOG(LS_INFO) << "Port has no TCP connections, failing = " << p->IsFailing() << ": " << p->ToString();
        if (p->IsFailing()) {
          RTC_LOG(LS_INFO) << "Port has no TCP connections and is failing, deallocating port: " << p->ToString();
          to_deallocate.push_back(held);
        } else {
          RTC_LOG(LS_INFO) << "Port has no TCP connections, attempting to recreate: " << p->ToString();
          CreateConnections(p, true, false, false);
        }
      }
    } else if (tcp_count >= 2) {
      remove_surplus(tcp, cricket::TCP_PROTOCOL_NAME, "Removing unnecessary connection: ");
    }

    // Websocket: only where nothing else works, or when forced.
    constexpr char kWebSocketSurplus[] = "Alternative connections present, removing unnecessary websocket connection: ";
    const int websocket_count = p->CountConnectionsByProtocol(cricket::HTTPS_PROTOCOL_NAME);
    const bool has_plain_writable = p->CountConnections(cricket::TCP_PROTOCOL_NAME, false) > 0 ||
                                    p->CountConnections(cricket::UDP_PROTOCOL_NAME, false) > 0;
    if (websocket_count > 0 && !IsForceWebSocketTransport() && has_plain_writable) {
      for (const cricket::Candidate& candidate : websocket) {
        std::shared_ptr<KelvaronConnection> c = p->FindConnection(candidate.address(), cricket::HTTPS_PROTOCOL_NAME);
        if (!c) {
          continue;
        }
        RTC_LOG(LS_INFO) << kWebSocketSurplus << c->ToString();
        QueueConnectionRemoval(c.get(), 0);
        c->MarkTimedOut();
        c->Destroy(true);
      }
    } else if (websocket_count >= 2 && IsForceWebSocketTransport()) {
      remove_surplus(websocket, cricket::HTTPS_PROTOCOL_NAME, kWebSocketSurplus);
    } else if (!websocket.empty() && p->HasCreatedConnection() && usable_port && p->HasWebSocketCandidates() &&
               (websocket_count == 0 ||
                (p->IsFailing() && p->CountConnections(cricket::HTTPS_PROTOCOL_NAME, false) == 0))) {
      // The websocket sub-port refuses server addresses that failed too
      // often on this network.
      const bool port_accepts = p->CanCreateWebSocketConnection(websocket);
      if (p->IsFailing()) {
        RTC_LOG(LS_INFO) << "Port has no WS connections and is failing, deallocating port: " << p->ToString();
        to_deallocate.push_back(held);
      } else if (port_accepts && (IsForceWebSocketTransport() || !has_plain_writable)) {
        RTC_LOG(LS_INFO) << "Port has no WS connections, attempting to recreate: " << p->ToString();
        CreateConnections(p, false, false, true);
      }
    }
  }
  for (const auto& port : to_deallocate) {
    port->Deallocate();
  }
}

void KelvaronTransportChannel::RemoveUnnecessaryIpFamily() {
  const bool server_has_ipv6 = !CandidateList(cricket::UDP_PROTOCOL_NAME, true).empty() ||
                               !CandidateList(cricket::TCP_PROTOCOL_NAME, true).empty() ||
                               !CandidateList(cricket::HTTPS_PROTOCOL_NAME, true).empty();
  if (!server_has_ipv6) {
    return;
  }
  auto is_ipv6 = [](const KelvaronPort& p) { return p.Network() && p.Network()->GetBestIP().family() == AF_INET6; };
  std::set<std::string> working_ipv6;
  std::set<std::string> working_ipv4;
  for (const auto& p : ports_) {
    if (p->IsMarkedForRemoval() || p->IsDeallocating() || !p->HasWritableConnection() || !p->network()) {
      continue;
    }
    (is_ipv6(*p) ? working_ipv6 : working_ipv4).insert(p->network()->guid());
  }
  const std::vector<std::shared_ptr<KelvaronPort>> ports = ports_;
  for (const auto& p : ports) {
    if (!is_ipv6(*p) && p->network() && working_ipv6.count(p->network()->guid())) {
      RemovePortConnections(p.get());
      working_ipv4.erase(p->network()->guid());
    }
  }
  for (const auto& p : ports) {
    if (is_ipv6(*p) && p->network() && working_ipv4.count(p->network()->guid())) {
      RemovePortConnections(p.get());
    }
  }
}

void KelvaronTransportChannel::RemovePortConnections(KelvaronPort* port) {
  port->SetMarkedForRemoval(true);
  for (const auto& c : std::vector<std::shared_ptr<KelvaronConnection>>(port->connections())) {
    if (!c->IsReady() || c->GetRemoteId() != 0) {
      RTC_LOG(LS_INFO) << "Removing unnecessary connection: " << c->ToString();
      QueueConnectionRemoval(c.get(), 0);
      c->MarkTimedOut();
      c->DestroyAsync();
    }
  }
}

bool KelvaronTransportChannel::SendConnectionFailingNotice(KelvaronConnection* connection, uint16_t local_port) {
  if (local_port == 0 && active_connections_.size() <= 1) {
    return false;
  }
  PacketRef packet(PacketPoolManager::Instance().GetPacket(kFailingNoticePacketSize));
  if (!packet) {
    return false;
  }
  packet->SetFlag(0x40, true);
  packet->SetSeqNum(kFailingNoticeType);
  uint8_t* payload = packet->GetPayload();
  payload[0] = connection->GetId();
  size_t length = 1;
  if (local_port != 0) {
    payload[1] = static_cast<uint8_t>(local_port >> 8);
    payload[2] = static_cast<uint8_t>(local_port & 0xFF);
    length = 3;
  }
  packet->SetPayloadLength(length);

  int counted = 0;
  const std::vector<KelvaronConnection*> active = active_connections_;
  for (KelvaronConnection* c : active) {
    if (local_port == 0 && (c == connection || c->GetPortId() == connection->GetPortId())) {
      continue;
    }
    if (SendOnConnection(packet.get(), c) == 0 && c->GetId() != connection->GetId()) {
      if (++counted > kMaxFailingNoticeSends) {
        break;
      }
    }
  }
  return counted > 0;
}

void KelvaronTransportChannel::UpdateSleepPriority() {
  if (!network_manager_) {
    return;
  }
  const int current = network_manager_->GetPrioritySleepLevel();
  const bool redundant_streaming = chooser_ && chooser_->GetMode() == CONNECTION_CHOOSER_REDUNDANT;
  int best = NEVER;
  int speed_test_priority = NEVER;
  bool always_too_slow = false;
  for (KelvaronConnection* c : all_connections_) {
    const int priority = c->GetPriority();
    if (c == speed_test_connection_) {
      speed_test_priority = priority;
    }
    if (priority > current || !(c->IsReady() || c->IsRecovering())) {
      continue;
    }
    if (c->IsLosingConnectivity(false, true, true, true) || c->CheckLostConnectivity()) {
      continue;
    }
    if (priority > ALWAYS) {
      best = std::min(best, priority);
      continue;
    }
    if (c->GetConnectedMinutes() == 0) {
      continue;
    }
    if ((c->IsMeasurementComplete() && c->GetSendBandwidthEstimate() < overflow_threshold_) ||
        (c->IsDownloadCongestedForward() && c->GetReceiveBandwidthEstimate() < overflow_threshold_)) {
      always_too_slow = true;
    } else {
      best = ALWAYS;
    }
  }
  int target = best;
  if (always_too_slow && best >= BACKUP) {
    target = SECONDARY;
  }
  if ((redundant_streaming || bypass_rounds_left_ != 0) && target < BACKUP) {
    target = SECONDARY;
  }
  const int desired = speed_test_priority == NEVER || target >= speed_test_priority ? target : speed_test_priority;

  auto run_allocator = [this] {
    if (session_) {
      RTC_LOG(LS_INFO) << "Running allocator after sleeping level changed";
      session_->AllocatePorts();
    }
  };
  if (desired == NEVER) {
    if (current > SECONDARY) {
      network_manager_->RaisePrioritySleepLevel();
      return;
    }
    RTC_LOG(LS_INFO) << "No working connections found, moving up sleep priority";
    network_manager_->RaisePrioritySleepLevel();
    run_allocator();
    return;
  }
  if (desired < current) {
    const int64_t raised = network_manager_->GetPrioritySleepLevelTime();
    const int64_t elapsed = raised == 0 ? kSleepLevelHoldMs : rtc::TimeMillis() - raised;
    if (elapsed < kSleepLevelHoldMs) {
      return;
    }
    RTC_LOG(LS_INFO) << "Moving sleep priority from " << NetworkPriorityName(current) << " to "
                     << NetworkPriorityName(desired) << " after " << elapsed << " ms";
    network_manager_->SetPrioritySleepLevel(desired);
    run_allocator();
    return;
  }
  if (desired == current) {
    network_manager_->SetPrioritySleepLevel(current);
    return;
  }
  RTC_LOG(LS_INFO) << "Moving sleep priority from " << NetworkPriorityName(current) << " to "
                   << NetworkPriorityName(desired);
  network_manager_->SetPrioritySleepLevel(desired);
  run_allocator();
}

void KelvaronTransportChannel::UpdateBackupUsage() {
  ConnectionList connections(active_connections_.begin(), active_connections_.end());
  kelvaron::UpdateBackupUsage(backup_usage_, std::move(connections),
                              chooser_ && chooser_->type() == CONNECTION_CHOOSER_REDUNDANT, overflow_threshold_);
}

int KelvaronTransportChannel::GetMaxConnectionLatency() const {
  int largest = 0;
  for (const KelvaronConnection* c : active_connections_) {
    if (c->GetCostUsageIndex() > 0 && !c->IsPoor() && !c->IsBondingFiltered()) {
      // A link whose latency average is not valid yet (eight samples)
      // counts by the shortest round trip its first samples gave: a flow
      // that starts then is already spread over it.
      const int latest = c->GetLatency();
      largest = std::max<int>(largest, latest != 0 ? latest : c->GetMinLatency());
    }
  }
  return largest;
}

int64_t KelvaronTransportChannel::RequestRepeatWindowMs() const {
  return std::clamp<int64_t>(GetMaxConnectionLatency(), kRequestRepeatWindowMinMs, kRequestRepeatWindowMaxMs);
}

void KelvaronTransportChannel::SetConnectionUnackedPackets(KelvaronConnection* connection, bool unacked) {
  connection->SetHasUnackedPackets(unacked);
  if (!connection->IsLosingConnectivity(false, true, true, true)) {
    const int64_t delay = connection->GetUnackedRecheckDelay();
    if (delay >= 1) {
      PostOnce(MSG_UPDATE_STATES, static_cast<int>(delay));
    }
  } else if (!connection->IsUnackedHandled() && SendConnectionFailingNotice(connection, 0)) {
    connection->SetUnackedHandled();
  }
}

void KelvaronTransportChannel::RequeueAllUnacked() {
  MultiFlowSentQueue::SummaryList records;
  sent_queue_.RemoveAll(&records);
  ProcessAckedRecords(records, true);
}

}  // namespace kelvaron
