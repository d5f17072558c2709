// How a bonded connection judges and repairs its link (losing and lost
// connectivity, rechecks, the periodic update) and the limits it applies:
// data usage, rate and locked bandwidth, priority and cost usage,
// directional modes and the number of parallel TCP sockets.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "base/packetpoolmanager.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"
#include "webrtc/connection/connectionsettings.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronport.h"
#include "webrtc/netmon/connectionsessionstats.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

constexpr uint16_t kHighLatencyMarginMs = 1200;
constexpr uint16_t kHighLatencyFactor = 10;
constexpr uint16_t kHighMinLatencyMs = 1199;
constexpr double kRecvUtilMbps = 0.01;
constexpr int64_t kUnackedRecheckMinGapMs = 1000;
constexpr int64_t kIdleRateBits = 50000;
constexpr int kIdleFeedbacks = 3;
constexpr int64_t kIdleSendMs = 500;
constexpr int64_t kScaleDownIdleMs = 60001;
constexpr int64_t kScaleUpIdleMs = 3000;
// A busy TCP link keeps at least two sockets. The system's BBR takes its
// round-trip probe on each socket every 10 s, its window at 4 segments for
// 200-300 ms; on a link's only socket that held every flow the link
// carried (four flows over 40 + 20 Mbit/s read 43-45 Mbit/s in the second
// it fell in, against 53-55). With two, the probing socket's flows step
// over to the other one (CricketConnectionWrapper::IsSocketHeld).
constexpr uint64_t kBusyParallelSockets = 2;
constexpr int64_t kConnectedForStatsMs = 10000;

rtc::Location Here(const char* function) { return rtc::Location(function, __FILE__, __LINE__); }

// The number of parallel sockets a threshold table asks for: each threshold
// passed raises the count to its value.
uint64_t RaiseFor(double value, const double (&thresholds)[3], uint64_t count) {
  static constexpr uint64_t kCounts[3] = {2, 4, 8};
  for (int i = 0; i < 3; ++i) {
    if (value > thresholds[i]) count = std::max(count, kCounts[i]);
  }
  return count;
}

}  // namespace

// ---- losing and lost connectivity ----

bool KelvaronConnection::MarkLosing() {
  poor_ = true;
  stable_since_ = 0;
  return true;
}

uint16_t KelvaronConnection::SentGap() const { return static_cast<uint16_t>(NowMillis16() - first_in_flight_); }

bool KelvaronConnection::IsLosingConnectivity(bool log, bool check_latency, bool consider_unacked, bool check_loss) {
  const int64_t now = rtc::TimeMillis();
  const int64_t last_received = GetLastReceivedTime();
  const uint16_t min = GetMinLatency();
  const uint16_t packet = GetPacketLatency();
  const uint16_t total = GetLatency();
  const uint16_t timeout = GetSendTimeout();

  if (check_latency) {
    const uint16_t upper = static_cast<uint16_t>(
        std::max<uint32_t>(min + kHighLatencyMarginMs, static_cast<uint32_t>(kHighLatencyFactor) * min));
    if ((min > kHighMinLatencyMs || std::max(packet, total) >= upper) && !IsUploadCongested() &&
        !IsDownloadCongested()) {
      if (log) {
        RTC_LOG(LS_INFO) << "IsLosingConnectivity: total_latency = " << total << ", packet latency = " << packet
                         << ", min latency = " << min << ", upper_limit = " << upper;
        RTC_LOG(LS_INFO) << "Losing connectivity from high latency: total_latency = " << total
                         << ", packet latency = " << packet << ", upper_limit = " << upper << " " << Name();
      }
      reset_cc_on_recovery_ = true;
      return MarkLosing();
    }
  }
  if (check_loss) {
    const double received_loss = GetReceivedLoss();
    const double sent_loss = GetSentLoss();
    if (std::max(received_loss, sent_loss) > kLossThreshold) {
      if (log) {
        RTC_LOG(LS_INFO) << "Losing connectivity from high loss: sent loss = " << sent_loss * 100 << "%, recv loss "
                         << received_loss * 100 << " threshold = " << kLossThreshold * 100 << "%: " << Name();
      }
      reset_cc_on_recovery_ = true;
      return MarkLosing();
    }
  }
  const double receive_mbps = GetReceiveRate();
  if (!poor_ && !unacked_ && receive_mbps > kRecvUtilMbps) {
    if (log) RTC_LOG(LS_INFO) << "recv util: " << receive_mbps << ", not losing connectivity ";
    return false;
  }

  const int64_t received_gap = now - last_received;
  const int64_t quiet = std::max<int64_t>(50, 4 * static_cast<int64_t>(total));
  const uint16_t sent_gap = SentGap();
  auto describe = [&] {
    std::ostringstream out;
    out << now << ", last received: " << last_received << ", first in flight: " << first_in_flight_
        << ", sentTimeDiff = " << sent_gap << ", recvTimeDiff = " << received_gap << ", packets_sent_since_feedback "
        << packets_since_feedback_ << ", sent loss " << GetSentLoss() << ", timeout " << timeout << ", total latency "
        << total << ", unacked = " << unacked_ << ", bytes in flight " << GetBytesInFlight();
    return out.str();
  };
  if (log) {
    RTC_LOG(LS_INFO) << "IsLosingConnectivity, id " << int{id_} << " remote id " << int{remote_id_}
                     << ": considerUnacked = " << consider_unacked << ", unacked = " << unacked_
                     << ", poor connection = " << poor_ << " AbleToSend = " << IsAbleToSend(false, false)
                     << ", packets_sent_since_feedback " << packets_since_feedback_ << ", sentTimeDiff = " << sent_gap
                     << ", bytes in flight " << GetBytesInFlight() << ", recvTimeDiff = " << received_gap
                     << ", timeout " << timeout << " " << Name();
  }

  if (consider_unacked && unacked_) {
    const bool stalled = first_in_flight_ != 0 && last_received > 0 && sent_gap >= timeout && received_gap >= timeout;
    if (poor_ || (GetBytesInFlight() > 0 && (!IsAbleToSend(true, false) || stalled))) {
      if (log) RTC_LOG(LS_INFO) << "Losing connectivity from unacked packets: rtcNow: " << describe();
      return MarkLosing();
    }
  }
  if (HasFailedSends() || HasBlockedSends()) {
    if (log) RTC_LOG(LS_INFO) << "Losing connectivity from consecutive failed sends: " << Name();
    return MarkLosing();
  }
  if (last_received > 0 && received_gap > quiet && packets_since_feedback_ >= 4 && (first_in_flight_ != 0 || poor_) &&
      sent_gap > timeout && received_gap >= kTimeRuleMs && sent_gap >= kTimeRuleMs) {
    if (log) RTC_LOG(LS_INFO) << "Losing connectivity from time: rtcNow: " << describe();
    return MarkLosing();
  }

  if (check_latency && consider_unacked) {
    if (poor_) {
      RTC_LOG(LS_INFO) << "Setting poor connection back to not poor " << Name();
      RTC_LOG(LS_INFO) << "IsLosingConnectivity no longer poor: total_latency = " << total
                       << ", packet latency = " << packet << ", min latency = " << min;
      RTC_LOG(LS_INFO) << "IsLosingConnectivity no longer poor: recvTimeDiff = " << received_gap
                       << ", sentTimeDiff = " << sent_gap << ", timeout = " << timeout;
      if (reset_cc_on_recovery_) {
        bbr_.ResetToStartup();
        reset_cc_on_recovery_ = false;
      }
    }
    SetLosingConnectivity(false);
    unacked_handled_ = false;
  }
  return false;
}

void KelvaronConnection::SetLosingConnectivity(bool poor) {
  const bool was_poor = poor_;
  poor_ = poor;
  // A link back from poor is re-admitted by the bonding filter.
  if (was_poor && !poor) SetBondingFiltered(true);
  if (poor) {
    stable_since_ = 0;
    return;
  }
  if (possibly_stuck_) {
    possibly_stuck_ = false;
    SignalClearInflight(this);
  }
}

bool KelvaronConnection::CheckLostConnectivity() {
  const int64_t now = rtc::TimeMillis();
  const int64_t last_received = GetLastReceivedTime();
  if (last_received == 0 || first_in_flight_ == 0) return false;
  if (!IsLosingConnectivity(false, true, true, true)) return false;
  const int64_t received_gap = now - last_received;
  if (received_gap <= kLostConnectivityMs || SentGap() <= kLostConnectivityMs ||
      packets_since_feedback_ <= kLostConnectivityPackets) {
    return false;
  }
  if (!HasUsableWriteConnection()) return true;
  RTC_LOG(LS_INFO) << "Lost connectivity: timeDiff = " << received_gap
                   << ", packets since feedback = " << packets_since_feedback_
                   << ", sent loss perc = " << GetSentLoss() * 100 << " " << Name();
  SetReceivingAll(false);
  PingAll(now);
  ++recheck_count_;
  SendFeedbackPacket();
  return true;
}

// ---- unacknowledged packets ----

void KelvaronConnection::SetHasUnackedPackets(bool unacked) {
  const int64_t now = rtc::TimeMillis();
  if (unacked) {
    if (!unacked_) unacked_handled_ = false;
    const int64_t previous = unacked_since_;
    unacked_since_ = now;
    acks_while_unacked_ = 0;
    if (!unacked_) {
      unacked_ = true;
      if (packets_since_feedback_ > 0 && now - previous > kUnackedRecoveryMs) SendFeedbackPacket();
    }
    return;
  }
  if (!unacked_) return;
  ++acks_while_unacked_;
  CheckUnackedRecovery();
}

void KelvaronConnection::CheckUnackedRecovery() {
  if (!unacked_) return;
  const int64_t now = rtc::TimeMillis();
  if (!IsAbleToSend(true, false) || GetLastReceivedTime() <= unacked_since_) return;
  if (now - unacked_since_ > kUnackedRecoveryMs || acks_while_unacked_ > 10 || GetBytesInFlight() == 0 ||
      packets_since_feedback_ == 0) {
    unacked_ = false;
    unacked_handled_ = false;
  }
}

int64_t KelvaronConnection::GetUnackedRecheckDelay() {
  const int64_t last_received = GetLastReceivedTime();
  if (last_received == 0 || first_in_flight_ == 0) return 0;
  const int64_t received_gap = rtc::TimeMillis() - last_received;
  const int64_t sent_gap = SentGap();
  const int64_t quiet = std::max<int64_t>(50, 4 * static_cast<int64_t>(GetLatency()));
  if (received_gap <= quiet || sent_gap <= GetSendTimeout() || received_gap < kUnackedRecheckMinGapMs ||
      sent_gap < kUnackedRecheckMinGapMs) {
    return 0;
  }
  const int64_t from_sent = sent_gap < 1500 ? kTimeRuleMs - sent_gap : 0;
  const int64_t from_received = received_gap < 1500 ? kTimeRuleMs - received_gap : 0;
  return std::max<int64_t>({from_sent, from_received, 0});
}

// ---- rechecks ----

void KelvaronConnection::SendPings(int64_t time, bool request_recheck) {
  PingAll(time);
  ++recheck_count_;
  if (request_recheck) recheck_requested_ = true;
}

void KelvaronConnection::RecheckUsability() {
  RTC_LOG(LS_INFO) << "Rechecking usability for " << Name();
  SetWriteStateAll(cricket::Connection::STATE_WRITE_INIT);
  SetReceivingAll(false);
  unacked_ = false;
  unacked_handled_ = false;
  packets_since_feedback_ = 0;
  SetLosingConnectivity(false);
  recovery_countdown_ = kRecoveryUpdates;
  bbr_.ResetInFlight();
  PingAll(rtc::TimeMillis());
  ++recheck_count_;
}

void KelvaronConnection::MarkTimedOut() {
  SetWriteStateAll(cricket::Connection::STATE_WRITE_TIMEOUT);
  SetReceivingAll(false);
}

int KelvaronConnection::GetStateRank() {
  if (IsRecovering() || IsLosingConnectivity(false, true, true, true)) return 5;
  const int priority = GetPriority();
  if (priority == ALWAYS) return 2;
  if (priority == NEVER) return 0;
  return 1;
}

// ---- the periodic update ----

void KelvaronConnection::CheckStuck() {
  if (destroyed_) return;
  const int64_t now = rtc::TimeMillis();
  last_activity_ = now;
  CheckUnackedRecovery();
  if (is_udp_) PushLossSample();
  UpdateLatencyTick();
  NoteStreamLoss();

  // Judging a link losing restarts its stable time on every call, so a
  // poor link would never leave this branch for the checks below: unanswered,
  // they are what tells a dead link whose transport still looks writable.
  if (IsReady() && stable_since_ == 0 && !poor_) {
    stable_since_ = now;
  } else if (!IsRecovering() && (!HasUsableWriteConnection() || IsLosingConnectivity(false, true, true, true) ||
                                 CheckLostConnectivity())) {
    PingAll(now);
    ++recheck_count_;
    stable_since_ = 0;
  }
  CheckTimeouts(now);
  if (destroyed_) return;

  if (fresh_data_countdown_ > 0) --fresh_data_countdown_;
  ++ticks_since_latency_sample_;
  ++ticks_since_ack_;
  bonding_filtered_changed_ = false;
  was_poor_ = poor_;

  const uint32_t limit = GetInflightLimit();
  if (poor_ && limit > 0 && GetBytesInFlight() >= limit && GetBytesSentThisRound() == 0) {
    RTC_LOG(LS_INFO) << "Possibly stuck conn " << GetBytesInFlight() << " / " << limit << ", id " << int{id_};
    possibly_stuck_ = true;
  }

  uint64_t send_rate = 0;
  uint64_t receive_rate = 0;
  GetSendRate(&send_rate);
  GetReceiveRate(&receive_rate);
  if (LatencyFromSocketStatistics() && tcp_info().HasValidSample()) {
    const auto socket_rtt = static_cast<uint16_t>(std::max(0, tcp_info().GetRtt()));
    bbr_.OnLatencySample(NowMillis16(), ForwardRoundTrip(socket_rtt, reverse_queue_average_), ControllerLatency(),
                         GetJitter() == 65535 ? 0 : GetJitter(), static_cast<double>(send_rate));
  }
  bbr_.OnRoundEnd(static_cast<double>(send_rate));

  if (recovery_countdown_ > 0) {
    --recovery_countdown_;
    if (recovery_countdown_ == 0 && !HasUsableWriteConnection() && port_ && !port_->IsDeallocating()) {
      RTC_LOG(LS_INFO) << "Connection not usable after recheck period, deallocating";
      PortDeallocateAsync();
    }
  }

  ReportTickStatistics();
  if (session_stats_ && stats_id_ != 0) {
    session_stats_->UpdateEstimates(stats_id_, recv_bw_estimate_ * 1000, GetSendBandwidthEstimate() * 1000,
                                    recv_bw_estimate_ > 0, HasBandwidthEstimate(), IsDownloadCongested(),
                                    IsMostlyUtilized() || IsMeasurementComplete());
  }
  send_retransmit_ = is_udp_ && GetSendBandwidthEstimate() <= 50;

  if (ping_timed_out_ && !HasUsableWriteConnection()) {
    PingAll(now);
    ++recheck_count_;
  }
  ping_timed_out_ = false;
  bytes_sent_this_tick_ = 0;
  bytes_acked_this_tick_ = 0;

  bool active = false;
  if (static_cast<int64_t>(receive_rate * 8) > kIdleRateBits || static_cast<int64_t>(send_rate * 8) > kIdleRateBits) {
    last_user_activity_ = now;
    active = true;
  }
  if (static_cast<uint16_t>(NowMillis16() - last_rx_time_) >= kEchoMaxHoldMs) {
    last_rx_time_ = 0;
    last_rx_timestamp_ = 0;
  }
  SendIdleFeedbackIfNeeded(active);
  if (destroyed_) return;

  checkOverlimitState(true);
  ScaleParallelSockets();
  sent_utilized_this_tick_ = false;
}

void KelvaronConnection::SendIdleFeedbackIfNeeded(bool active) {
  if (remote_id_ == 0 || last_feedback_received_ == 0) {
    SendFeedbackPacket();
    return;
  }
  if (active || IsMostlyUtilized() || IsMeasurementComplete() || IsDownloadCongested()) {
    idle_feedback_count_ = 0;
    SendFeedbackPacket();
    return;
  }
  if (idle_feedback_count_ < kIdleFeedbacks) {
    ++idle_feedback_count_;
    SendFeedbackPacket();
    return;
  }
  const uint32_t limit = GetInflightLimit();
  const bool window_full = limit > 0 && GetBytesInFlight() >= limit && rtc::TimeMillis() - last_send_ >= kIdleSendMs;
  if (IsLosingConnectivity(false, true, true, true) || poor_ || window_full ||
      GetEncryptionMode() != GetObservedEncryptionMode()) {
    SendFeedbackPacket();
  }
}

// ---- parallel TCP sockets ----

void KelvaronConnection::SetTransportMode(int auto_mode) {
  auto_parallel_ = auto_mode != 0;
  if (!is_tcp_) {
    SetMaxNumParallelConnections(1);
    return;
  }
  int64_t count = 1;
  const Json::Value settings = ReadConnectionSettings();
  const Json::Value& sockets = settings.isObject() ? settings["parallel_sockets"] : Json::Value::nullSingleton();
  if (sockets.isObject()) {
    const Json::Value& all = sockets["all"];
    if (all.isIntegral()) count = std::max<int64_t>(1, all.asInt64());
    const Json::Value& own = sockets[network()->guid()];
    if (own.isIntegral() && own.asInt64() != 0) count = own.asInt64();
  }
  // The count is the user's; a negative or huge one must not open
  // unbounded sockets.
  count = std::clamp<int64_t>(count, 1, kParallelSocketsCap);
  SetMaxNumParallelConnections(static_cast<uint64_t>(count));
}

int KelvaronConnection::NextLossyStreamTicks(int ticks, uint32_t bytes, double loss) {
  // Half a megabyte is some 360 segments: a clean link resends a handful of
  // them at most, and each second the flow spends on a link that resends
  // more costs it more than the move to UDP does, so one such tick is enough.
  if (bytes >= kLossyStreamBusyBytes && loss > kLossyStreamBusyRatio) return kLossyStreamTicks;
  if (bytes < kLossyStreamMinBytes) return ticks;
  return loss > kLossyStreamRatio ? std::min(ticks + 1, kLossyStreamTicks) : 0;
}

void KelvaronConnection::NoteStreamLoss() {
  if (!is_tcp_) return;
  const bool was_lossy = IsLossyStream();
  lossy_stream_ticks_ = NextLossyStreamTicks(lossy_stream_ticks_, bytes_sent_this_tick_, GetSentLoss());
  if (IsLossyStream() && !was_lossy) {
    RTC_LOG(LS_INFO) << "TCP link keeps losing, loss = " << GetSentLoss() << " " << Name();
  }
}

void KelvaronConnection::ScaleParallelSockets() {
  const uint64_t before = GetCurrentNumParallelConnections();
  if (!is_tcp_) {
    SetCurrentNumParallelConnections(1);
  } else if (!auto_parallel_) {
    SetCurrentNumParallelConnections(GetMaxNumParallelConnections());
  } else if (last_user_activity_ != 0) {
    const int64_t idle = last_activity_ - last_user_activity_;
    if (idle >= kScaleDownIdleMs && before >= 2) {
      RTC_LOG(LS_INFO) << "Scaling down number of connections after idle for " << idle
                       << ", currents conns = " << before;
      SetCurrentNumParallelConnections(before / 2);
    } else if (idle <= kScaleUpIdleMs) {
      static constexpr double kLoss[3] = {0.001, 0.01, 0.05};
      static constexpr double kLatency[3] = {50, 100, 200};
      static constexpr double kBandwidth[3] = {50, 100, 200};
      const double loss = std::max(GetReceivedLoss(), GetSentLoss());
      const double send_bw = GetSendBandwidthEstimate();
      uint64_t count = before;
      count = RaiseFor(loss, kLoss, count);
      count = RaiseFor(GetMinLatency(), kLatency, count);
      count = RaiseFor(std::max(send_bw, recv_bw_estimate_), kBandwidth, count);
      count = std::max(count, kBusyParallelSockets);
      // The base caps the count at the maximum; capped here first, a user's
      // maximum of one is not asked for more, and logged, every second.
      count = std::min(count, GetMaxNumParallelConnections());
      if (count != before) {
        RTC_LOG(LS_INFO) << "Auto mode selecting " << count << " parallel connections, current conns = " << before
                         << ", max = " << GetMaxNumParallelConnections() << " loss = " << loss
                         << ", latency = " << GetMinLatency() << ", send bw = " << send_bw
                         << ", recv bw = " << recv_bw_estimate_ << " " << Name();
        SetCurrentNumParallelConnections(count);
      }
    }
  }
  const uint64_t after = GetCurrentNumParallelConnections();
  if (after != before && session_stats_ && stats_id_ != 0) {
    session_stats_->UpdateMaxTransportSocketCount(stats_id_, static_cast<uint16_t>(after));
  }
}

// ---- data usage ----

void KelvaronConnection::SetDataUsage(UsageLimit* usage) {
  RTC_LOG(LS_INFO) << Name() << " setting data usage object " << network()->guid();
  const bool first = usage_ == nullptr;
  usage_ = usage;
  if (first && usage_) checkOverlimitState(false);
  processUsageData(true);
}

void KelvaronConnection::processUsageData(bool check) {
  if (!usage_) return;
  const uint64_t pending = pending_usage_.GetTotal();
  if (pending > 0) {
    UpdateUsageInDatabase(network()->guid(), pending);
    AddUsage(usage_, pending);
    pending_usage_.Reset();
    RTC_LOG(LS_INFO) << "processUsageData : usage for " << network()->guid() << " is now " << usage_->monthly_usage
                     << "/" << usage_->monthly_limit << " monthly, " << usage_->daily_usage << "/"
                     << usage_->daily_limit << "+" << usage_->daily_boost << " daily, "
                     << (usage_->ignored ? "ignored" : "applied");
  }
  if (check) checkOverlimitState(true);
}

bool KelvaronConnection::IsUsageOverLimit(double ratio, bool monthly, bool daily) const {
  if (!usage_ || usage_->ignored) return false;
  const double used_pending = static_cast<double>(pending_usage_.GetTotal());
  if (monthly && usage_->monthly_limit > 0 &&
      static_cast<double>(usage_->monthly_limit) * ratio < static_cast<double>(usage_->monthly_usage) + used_pending) {
    return true;
  }
  if (daily && usage_->daily_limit > 0 &&
      static_cast<double>(usage_->daily_limit + usage_->daily_boost) * ratio <
          static_cast<double>(usage_->daily_usage) + used_pending) {
    return true;
  }
  return false;
}

void KelvaronConnection::checkOverlimitState(bool notify) {
  if (!usage_) return;
  const bool m100 = IsUsageOverLimit(1.0, true, false);
  const bool d100 = IsUsageOverLimit(1.0, false, true);
  const bool m75 = IsUsageOverLimit(0.75, true, false);
  const bool d75 = IsUsageOverLimit(0.75, false, true);
  if (notify) {
    // Every limit newly crossed is warned about, whatever another limit
    // already did; a 75% crossing that comes with the 100% one of the same
    // period is covered by the 100% warning.
    const bool new_m100 = m100 && !usage_->notified_monthly_100;
    const bool new_d100 = d100 && !usage_->notified_daily_100;
    const bool new_m75 = m75 && !m100 && !usage_->notified_monthly_75;
    const bool new_d75 = d75 && !d100 && !usage_->notified_daily_75;
    if (new_m100 || new_d100) thread()->Post(Here("checkOverlimitState"), this, MSG_KCONN_LIMIT_100);
    if (new_m75 || new_d75) thread()->Post(Here("checkOverlimitState"), this, MSG_KCONN_LIMIT_75);
  }
  if (m100 || d100) {
    if (overlimit_rate_ != 0) {
      const uint64_t r = overlimit_rate_;
      const uint64_t down = locked_down_ == 0 || locked_down_ > r ? r : locked_down_;
      const uint64_t up = locked_up_ == 0 || locked_up_ > r ? r : locked_up_;
      SetLockedBps(down, up);
    } else {
      RTC_LOG(LS_INFO) << "checkOverlimitState: " << Name() << " disabling via limits";
      PortDeallocateAsync();
    }
  } else if (locked_down_ != rate_limit_down_ || locked_up_ != rate_limit_up_) {
    RTC_LOG(LS_INFO) << "checkOverlimitState: " << Name() << " setting normal rate limit to " << rate_limit_down_
                     << " down, " << rate_limit_up_ << " up";
    SetLockedBps(rate_limit_down_, rate_limit_up_);
  }
  usage_->notified_monthly_75 = m75;
  usage_->notified_monthly_100 = m100;
  usage_->notified_daily_75 = d75;
  usage_->notified_daily_100 = d100;
}

void KelvaronConnection::SetRateLimits(uint64_t down, uint64_t up) {
  rate_limit_down_ = down;
  rate_limit_up_ = up;
  if (!IsUsageOverLimit(1.0, true, true)) SetLockedBps(down, up);
}

void KelvaronConnection::SetOverlimitRateLimit(uint64_t rate) {
  overlimit_rate_ = rate;
  if (!IsUsageOverLimit(1.0, true, true)) return;
  const uint64_t down = rate_limit_down_ == 0 || rate_limit_down_ > rate ? rate : rate_limit_down_;
  const uint64_t up = rate_limit_up_ == 0 || rate_limit_up_ > rate ? rate : rate_limit_up_;
  SetLockedBps(down, up);
}

// ---- locked bandwidth ----

void KelvaronConnection::SetLockedBps(uint64_t down, uint64_t up) {
  const bool changed = down != locked_down_;
  locked_down_ = down;
  locked_up_ = up;
  bbr_.SetLockedBandwidth(static_cast<uint32_t>(std::min<uint64_t>(up / 8, 4294967295u)));
  if (changed) {
    thread()->Clear(this, MSG_KCONN_LOCKED_BW);
    thread()->Post(Here("SetLockedBps"), this, MSG_KCONN_LOCKED_BW);
  }
}

void KelvaronConnection::SendLockedBwMessage() {
  if (!port()) {
    RTC_LOG(LS_ERROR) << "cricket port is NULL, not sending locked bw message";
    return;
  }
  PacketRef packet(PacketPoolManager::Instance().GetPacket(Packet::kFeedbackPayloadLength));
  if (packet) {
    packet->SetFlag(Packet::MESSAGE_PACKET, true);
    packet->SetSeqNum(kLockedBandwidthType);
    packet->SetFlow(0);
    packet->SetPayloadLength(Packet::kFeedbackPayloadLength);
    std::memset(packet->GetPayload(), 0, Packet::kFeedbackPayloadLength);
    packet->SetFeedbackRateRaw(static_cast<uint32_t>(std::min<uint64_t>(locked_down_, 4294967295u)));
    packet->SetLastRxSeqNum(tracker_.last_in_order());
    RTC_LOG(LS_INFO) << "Sending locked bw message for " << locked_down_ << ", " << Name();
    if (WritePacket(packet.get()) > 0) {
      ++packets_sent_;
    } else {
      const int error = GetError();
      RTC_LOG(LS_ERROR) << "Failed to write locked bw packet error = " << rtc::SocketErrorText(error) << " (" << error
                        << ")";
    }
  }
  thread()->Clear(this, MSG_KCONN_LOCKED_BW);
  thread()->PostDelayed(Here("SendLockedBwMessage"), kLockedBandwidthRetryMs, this, MSG_KCONN_LOCKED_BW);
}

void KelvaronConnection::OnLockedBandwidthAck(Packet* packet) {
  if (packet->GetPayloadLength() < 4) return;
  const uint32_t rate = packet->GetFeedbackRateRaw();
  if (rate != locked_down_) return;
  RTC_LOG(LS_INFO) << "Got matching locked bw of " << rate << ", stopping messaging, " << Name();
  thread()->Clear(this, MSG_KCONN_LOCKED_BW);
}

// ---- priority, cost and direction ----

int KelvaronConnection::GetPriority() const {
  if (IsUsageOverLimit(1.0, true, true)) return overlimit_rate_ != 0 ? BACKUP : NEVER;
  return priority_;
}

void KelvaronConnection::UpdatePriority(KelvaronNetworkManager* manager) {
  const std::string& guid = network()->guid();
  const int priority = manager->GetNetworkPriority(guid, true);
  if (priority != priority_) {
    RTC_LOG(LS_INFO) << "Updating connection priority from " << NetworkPriorityName(priority_) << " to "
                     << NetworkPriorityName(priority) << ": " << Name();
    SetPriority(priority, false);
  }
  if (session_stats_ && stats_id_ != 0) {
    RegisterSessionStats();
    session_stats_->SetIspInfo(stats_id_, manager->GetIsp(guid), manager->GetDynamicType(guid),
                               manager->GetCountryCode(guid));
    session_stats_->SetPriority(stats_id_, NetworkPriorityName(priority_));
  }
}

void KelvaronConnection::SetPriority(int priority, bool skip_statistics) {
  if (priority == priority_) return;
  priority_ = priority;
  if (!skip_statistics && session_stats_ && stats_id_ != 0) {
    session_stats_->SetPriority(stats_id_, NetworkPriorityName(priority));
  }
  if (priority == SECONDARY || priority == BACKUP) SetCostUsageIndex(0);
}

void KelvaronConnection::SetCostUsageIndex(int index) {
  index = std::clamp(index, 0, 4);
  if (GetPriority() != ALWAYS && index != cost_index_) {
    RTC_LOG(LS_INFO) << "Setting local cost usage to " << kCostFactors[index] << " [" << index << "], " << Name();
  }
  if (index > cost_index_) ticks_since_ack_ = 0;
  if (index == 0 || cost_index_ == 0) SetLosingConnectivity(false);
  cost_index_ = index;
}

bool KelvaronConnection::IsUploadAllowed() const {
  if (up_mode_ == DIRECTIONAL_STRICT_OFF) return false;
  if (up_mode_ == DIRECTIONAL_BACKUP_OFF) return cost_index_ > 0;
  return true;
}

void KelvaronConnection::SetDirectionalModes(int up, int down) {
  if (up == up_mode_ && down == down_mode_) return;
  RTC_LOG(LS_INFO) << "Setting directional modes to up " << DirectionalModeName(up) << " / down "
                   << DirectionalModeName(down) << ": " << Name();
  up_mode_ = up;
  down_mode_ = down;
  SendFeedbackPacket();
}

// ---- bonding-filtered time and ages ----

void KelvaronConnection::SetBondingFiltered(bool filtered) {
  if (filtered != bonding_filtered_) bonding_filtered_changed_ = true;
  bonding_filtered_ = filtered;
}

void KelvaronConnection::StartBondingFilteredTimeCount() {
  if (bonding_filtered_start_ != 0) return;
  bonding_filtered_start_ = rtc::TimeMillis();
  RTC_LOG(LS_INFO) << "StartBondingFilteredTimeCount for " << network()->guid() << ", "
                   << "bonding_filtered_start_time_ = " << bonding_filtered_start_;
}

void KelvaronConnection::EndBondingFilteredTimeCount() {
  if (bonding_filtered_start_ == 0) return;
  bonding_filtered_total_ += rtc::TimeMillis() - bonding_filtered_start_;
  bonding_filtered_start_ = 0;
  RTC_LOG(LS_INFO) << "EndBondingFilteredTimeCount for " << network()->guid() << ", "
                   << "bonding_filtered_total_time_ = " << bonding_filtered_total_;
}

int64_t KelvaronConnection::GetConnectedMinutes() const { return (rtc::TimeMillis() - created_) / 60000; }
int64_t KelvaronConnection::GetConnectedSeconds() const { return (rtc::TimeMillis() - created_) / 1000; }
bool KelvaronConnection::IsConnectedOver10Seconds() const {
  return rtc::TimeMillis() - created_ > kConnectedForStatsMs;
}
int64_t KelvaronConnection::GetStableMinutes() const {
  return stable_since_ == 0 ? 0 : (rtc::TimeMillis() - stable_since_) / 60000;
}

}  // namespace kelvaron
