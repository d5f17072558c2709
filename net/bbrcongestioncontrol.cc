#include "net/bbrcongestioncontrol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/packet.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr uint32_t kMinWindow = 1000;
constexpr uint32_t kFullHeadroomQuarters = 4;
constexpr uint32_t kStartupMaxHeadroomQuarters = 7;
constexpr uint32_t kLockedScaleOne = 20;
constexpr uint64_t kBandwidthWindowRounds = 10;
constexpr uint16_t kRttWindowMs = 10000;
// Until the link's rate is known the window is sized for a nominal rate: 1
// Mbit/s, or 10 Mbit/s once the estimate passes 5 Mbit/s.
constexpr double kNominalLowRate = 125000;
constexpr double kNominalHighRate = 1250000;
constexpr double kNominalSwitchRate = 625000;
constexpr uint32_t kMaxJumboTimeMs = 250;
constexpr double kMaxJumboTimeSeconds = 2.5;
constexpr uint32_t kMinRttAllowanceMs = 20;
// Each latency sample of a round counts this much more, for the time the
// peer held the packet before echoing it.
constexpr uint32_t kRoundRttBias = 4;
constexpr uint32_t kMinRoundSamplesForRtt = 6;
constexpr float kLossyRatio = 0.005f;
constexpr double kMinPacingBudget = 10000;
// The probing ceiling above the base latency that still counts as "not
// queueing": a start-up that sees more than this has found the bottleneck.
constexpr uint32_t kStartupExcessLatencyMs = 500;
// Upward discrepancy that sends a settled estimator back to start-up, and
// the rate above which one sample of it is trusted (10 Mbit/s; below it,
// a whole probing cycle must show it).
constexpr double kDiscrepancyFraction = 0.2;
constexpr double kDiscrepancyMinRate = 1250000;
constexpr float kMinProbeGain = 1.2f;
constexpr float kMaxProbeGain = 2.0f;
constexpr float kProbeGainStep = 0.1f;
// Growth bounds: the window at most twice its target, the locked scale at
// most twice the locked rate.
constexpr uint32_t kMaxHeadroomQuarters = 8;
constexpr uint32_t kMaxLockedScale = 2 * kLockedScaleOne;
// How long the peer's receive rate stands for the path's delivery rate.
constexpr uint16_t kPeerRateFreshMs = 2000;
// A TCP link's socket is read every 50 ms while its start-up runs; a
// reading older than this tells nothing of the queue now (and once the
// start-up ends, the readings stop and the rules go by this controller's
// own round trips alone).
constexpr uint16_t kTransportRttFreshMs = 500;
// A window lost where the far end never saw it lowers the estimate at most
// to this share of it: the share a loss round leaves of the flight that
// lost, as in BBR's second version.
constexpr double kWindowLostShare = 0.7;
constexpr uint16_t kWindowLostHoldMs = 1000;
// A clock step this large is a stall, not a wrap of a recent reading.
constexpr uint16_t kMaxClockStepMs = 30000;
// The probing cycle once the rate is known, one phase per minimum round
// trip: a phase above the estimate finds more bandwidth, the next one below
// it drains the queue the first one built, and the rest send at the
// estimate, so no standing queue builds.
constexpr double kCycleGains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr uint32_t kCyclePhases = sizeof(kCycleGains) / sizeof(kCycleGains[0]);
constexpr uint16_t kMinCyclePhaseMs = 10;
// On a link that sends into a socket the draining phase ends after this many
// phase lengths even while its flight stands above the BDP (see AdvanceClock).
constexpr uint32_t kMaxSocketDrainPhases = 2;
// The probe once probing has cost losses: the buffer holds less than the
// queue a full probe builds.
constexpr double kGentleProbeGain = 1.1;
// After its socket resent, a stream link's window holds the queue its path
// may build to this, over this many rounds from the last resend.
constexpr uint32_t kResentQueueMs = 30;
constexpr uint64_t kResentHoldRounds = 64;
// Pacing lets this much leave at once: two full packets, or 2 ms at the
// pacing rate.
constexpr double kPacingBurstBytes = 3000;
constexpr double kPacingBurstSeconds = 0.002;
// A start-up raises its window once a round, by up to twice the window
// before. Sent at once, that rise reached a link as one burst: over a
// 120 ms link with 50 ms of queue the burst overflowed the queue while the
// link carried a third of its rate, the far end reported the loss, and the
// start-up ended at 7-13 of 20 Mbit/s, seconds of probing below the link.
// Sent over one minimum round trip instead, a round's window reaches the
// link at the rate it may carry. A short burst still leaves at once, so
// that a flow whose few packets fit the window is not held (the channel
// would hand the rest to a slower link). Paths of a few milliseconds are
// left alone: their window is a burst their queue takes, and the
// millisecond clock could not spread it.
constexpr double kStartupPacingBurstBytes = 30000;
constexpr uint16_t kStartupPacedMinRttMs = 20;
// A slow datagram link's start-up pace, of its window over its round trip.
constexpr double kSlowLinkStartupPace = 0.7;
// The shortest time a delivery rate is measured over (or two minimum round
// trips when longer).
constexpr uint32_t kMinDeliverySpanMs = 40;
// A settled estimate's samples on a link whose far end acknowledges in
// bursts: over two round trips (42 ms on a 10 ms link) a TCP link's span
// caught a burst after its socket's repairs whole (acknowledged at 53-62
// Mbit/s on a 40 Mbit/s link), the probe's pace let the sends match it, and
// the maximum filter rose over a run to 44.6 Mbit/s there and to 17 on a 10
// Mbit/s link, their windows 2-3 times their paths, so the flows' packets
// queued on them longer than the choice of link reckoned. The start-up and
// the probe's phases keep the shorter span.
constexpr uint32_t kBurstyDeliverySpanMs = 100;
constexpr uint32_t kBurstyDeliverySpanRoundTrips = 4;
// Round boundaries closer than this share one mark of the delivery span.
constexpr uint16_t kMinMarkGapMs = kMinDeliverySpanMs / 8;
// A round that lasted this many round trips had its mark acknowledged late.
constexpr uint32_t kRoundTripsOfALateMark = 4;
// Start-up ends once a few rounds that sent all they could did not raise the
// delivered rate by a quarter: the pipe is full.
constexpr double kStartupGrowth = 1.25;
constexpr uint32_t kStartupFlatRounds = 3;
// The window of a start-up begun again from a settled estimate, over that
// estimate: the path is near it, and the first start-up's doubling window
// took a 20 Mbit/s link settled at 14 from 300 to 690 KB within two
// rounds, past its 120 ms path and 50 ms queue; what it dropped, the
// flows' own packets by then, held them at the far end for a second. By a
// quarter over, its rounds can still grow as a start-up's must.
constexpr float kRestartedStartupGain = static_cast<float>(kStartupGrowth);
// How long a start-up carries one rate unpressed before it counts as
// stalled (IsStartupStalled).
constexpr uint16_t kStalledStartupMs = 1000;
constexpr uint32_t kStartupQueueMarginMs = 5;
// A queue this long (or a quarter of the path's round trip) behind a span
// that did not grow ends a start-up at once. A start-up's bursts of 30 KB
// alone queue 6 ms at 40 Mbit/s: on a path of 20 ms they must not pass for
// a full pipe.
constexpr uint32_t kStartupStandingQueueMs = 10;
// Loss the far end reports, in this many reports running, that ends a
// start-up whose queue stands.
constexpr float kStartupOverflowLossRatio = 0.02f;
constexpr uint32_t kStartupOverflowReports = 2;
// Loss this heavy in those reports is a start-up that outgrew the path even
// when the queue is too short, or the acknowledgements too bunched, to show
// in the round trip: a link that loses this much by itself is not one to
// grow into. A radio link's own loss stays well below it.
constexpr float kStartupHeavyLossRatio = 0.15f;
// How long after a start-up ended the far end's first report of loss is
// still the start-up's (its loss samples are a second long), besides the
// path's round trip.
constexpr uint16_t kStartupLossReportMs = 2000;
// A flight this many BDPs (plus a few packets, for acknowledgements still
// on their way) above the path holds a queue.
constexpr double kQueuedFlightBdps = 3;
constexpr double kQueuedFlightSlackBytes = 6000;
// A settled estimate this far above what rounds delivered behind the
// path's queue, this many of them, is taller than the link (see
// OnPacketAcked).
constexpr double kTallEstimateShare = 0.7;
constexpr uint32_t kTallEstimateRounds = 4;
// Unit of the rates in the full-bandwidth log lines.
constexpr double kLogMbit = 1048576;

double LogMbps(double bytes_per_second) { return bytes_per_second * 8 / kLogMbit; }

uint32_t ClampToU32(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace

void BbrCongestionControl::RateMeter::Add(uint64_t bytes, uint64_t ms) {
  bytes_[next_] = bytes;
  ms_[next_] = ms;
  next_ = (next_ + 1) % kSize;
  count_ = std::min(count_ + 1, kSize);
}

uint64_t BbrCongestionControl::RateMeter::Rate() const {
  uint64_t bytes = 0, ms = 0;
  for (int i = 0; i < count_; ++i) {
    bytes += bytes_[i];
    ms += ms_[i];
  }
  return ms ? bytes * 1000 / ms : 0;
}

void BbrCongestionControl::DeliverySpan::Mark(uint16_t now, uint64_t acked, uint64_t sent) {
  // Rounds of a millisecond would fill the ring within a few of them, and
  // the span would fall back to a stretch too short to smooth a burst.
  if (count_ > 0 && static_cast<uint16_t>(now - times_[(next_ - 1 + kSize) % kSize]) < kMinMarkGapMs) return;
  times_[next_] = now;
  acked_[next_] = acked;
  sent_[next_] = sent;
  next_ = (next_ + 1) % kSize;
  count_ = std::min(count_ + 1, kSize);
}

std::pair<double, double> BbrCongestionControl::DeliverySpan::Rates(uint16_t now, uint64_t acked, uint64_t sent,
                                                                    uint16_t min_ms, bool full_span_only) const {
  if (count_ == 0) return {0, 0};
  int chosen = (next_ - count_ + kSize) % kSize;
  for (int i = 1; i <= count_; ++i) {
    const int index = (next_ - i + kSize) % kSize;
    if (static_cast<uint16_t>(now - times_[index]) >= min_ms) {
      chosen = index;
      break;
    }
  }
  const uint16_t elapsed = std::max<uint16_t>(1, static_cast<uint16_t>(now - times_[chosen]));
  if (full_span_only && elapsed < min_ms) return {0, 0};
  return {static_cast<double>(acked - acked_[chosen]) * 1000 / elapsed,
          static_cast<double>(sent - std::min(sent, sent_[chosen])) * 1000 / elapsed};
}

void BbrCongestionControl::RttRing::Push(uint16_t value) {
  if (count_ == kSize)
    sum_ -= values_[next_];
  else
    ++count_;
  values_[next_] = value;
  sum_ += value;
  next_ = (next_ + 1) % kSize;
  min_ = values_[0];
  for (int i = 1; i < count_; ++i) min_ = std::min(min_, values_[i]);
}

BbrCongestionControl::BbrCongestionControl()
    : bandwidth_filter_(kBandwidthWindowRounds),
      min_rtt_filter_(kRttWindowMs),
      jitter_filter_(kRttWindowMs) {
  SetMode(BBR_STARTUP);
}

// ---------------------------------------------------------------------------
// Derived values.

double BbrCongestionControl::Estimate() const {
  return locked_bandwidth_ ? static_cast<double>(locked_bandwidth_) : Best();
}

uint32_t BbrCongestionControl::Base() const {
  return static_cast<uint32_t>(GetMinRtt()) + jitter_filter_.GetThirdBest();
}

uint32_t BbrCongestionControl::JumboLength() const {
  // The largest packet a connection sends: the pools' jumbo length.
  return static_cast<uint32_t>(kJumboPacketLength);
}

uint32_t BbrCongestionControl::JumboTimeMs() const {
  double e = Estimate();
  if (e <= 0) return kMaxJumboTimeMs;
  double seconds = std::min(JumboLength() / e, kMaxJumboTimeSeconds);
  return std::min(static_cast<uint32_t>(std::lround(1000 * seconds)), kMaxJumboTimeMs);
}

uint32_t BbrCongestionControl::PeerAckHoldMs() const {
  // The far end acknowledges by the tunnel's rule (base/packet.h): at the
  // byte past kAckDueBytes, or kAckDelayMs after.
  constexpr uint32_t kDelayMs = kAckDelayMs;
  const double e = Estimate();
  if (e <= 0) return kDelayMs;
  return std::min(kDelayMs, static_cast<uint32_t>(std::ceil(static_cast<double>(kAckDueBytes + 1) * 1000 / e)));
}

uint32_t BbrCongestionControl::RttAllowance() const {
  uint16_t min_rtt = GetMinRtt();
  if (min_rtt == 0) return kMinRttAllowanceMs;
  return std::max(kMinRttAllowanceMs, static_cast<uint32_t>(min_rtt * 0.2));
}

uint32_t BbrCongestionControl::FlightFloor() const {
  return std::max(kMinWindow, congestion_window_ / 10);
}

bool BbrCongestionControl::HoldsQueue() const {
  const uint16_t min_rtt = GetMinRtt();
  if (min_rtt == 0 || !full_bandwidth_reached_) return false;
  const double bdp = Best() * min_rtt / 1000;
  return bytes_in_flight_ > std::max<double>(FlightFloor(), kQueuedFlightBdps * bdp + kQueuedFlightSlackBytes);
}

bool BbrCongestionControl::Underused() const {
  bool budget_unused = pacing_budget_ != 0 &&
                       uint64_t{bytes_sent_this_period_} * 4 < uint64_t{pacing_budget_} * 3;
  return budget_unused || bytes_in_flight_ < FlightFloor();
}

bool BbrCongestionControl::Pressed() const { return window_reached_ || budget_reached_ || pace_reached_; }

bool BbrCongestionControl::LatencyElevated(uint32_t latency) const {
  uint16_t min_rtt = GetMinRtt();
  if (min_rtt == 0) return false;
  uint32_t margin = std::max<uint32_t>(50, static_cast<uint32_t>(min_rtt * 0.5));
  return Base() + margin + JumboTimeMs() < latency;
}

bool BbrCongestionControl::LatencyHigh(uint32_t latency1, uint32_t latency2) const {
  uint16_t min_rtt = GetMinRtt();
  if (min_rtt == 0) return false;
  uint32_t margin = std::max({uint32_t{10}, JumboTimeMs(),
                              static_cast<uint32_t>(min_rtt * 0.1)});
  const uint32_t limit = Base() + margin;
  return limit < std::min(latency1, latency2) && TransportShowsQueue(limit);
}

bool BbrCongestionControl::TransportShowsQueue(uint32_t limit) const {
  // A TCP link's socket holds what it cannot send yet: behind its resends,
  // and while its own window opens after carrying little (a download's
  // acknowledgements), a few packets a round trip for some rounds. The
  // round trips this controller measures count that hold; taken for the
  // path's queue, it ended a start-up at the socket's rate of the moment
  // (2-6 of the slow link's 20 Mbit/s), and the link took the rest of the
  // flow to grow out of it. Only a queue the socket's own round trip shows
  // as well is the path's.
  return !TransportRoundTripFresh(clock_) || transport_rtt_ > limit;
}

bool BbrCongestionControl::TransportRoundTripFresh(uint16_t now) const {
  // A reading stamped just ahead of the clock (taken before the clock was
  // moved to its time) is fresh too.
  return has_transport_rtt_ && (static_cast<uint16_t>(now - transport_rtt_time_) <= kTransportRttFreshMs ||
                                static_cast<uint16_t>(transport_rtt_time_ - now) <= kTransportRttFreshMs);
}

// True when the latencies of the last samples stand well above what the
// path needs: the probing steps treat that as queueing they caused.
bool BbrCongestionControl::ProbeLatencyLimited() const {
  uint32_t floor = std::max<uint32_t>(100, GetMinRtt());
  return floor + Base() + JumboTimeMs() < rtt_ring_.Min();
}

uint32_t BbrCongestionControl::RoundRttMean() const {
  if (!round_rtt_count_) return 0;
  return (round_rtt_sum_ + round_rtt_count_ - 1) / round_rtt_count_;
}

void BbrCongestionControl::ResetRoundRtt() {
  round_rtt_count_ = 0;
  round_rtt_sum_ = 0;
  round_rtt_min_ = kNoRoundRtt;
}

void BbrCongestionControl::ResetFullBandwidthCounts() {
  full_bandwidth_count_ = 0;
  plateau_count_ = 0;
}

void BbrCongestionControl::OnTransportRoundTrip(uint16_t now, uint16_t rtt_ms) {
  if (rtt_ms == 0) return;
  transport_rtt_ = rtt_ms;
  transport_rtt_time_ = now;
  has_transport_rtt_ = true;
}

bool BbrCongestionControl::HasFreshPeerRate(uint16_t now) const {
  return has_peer_rate_ && static_cast<uint16_t>(now - peer_rate_time_) <= kPeerRateFreshMs;
}

double BbrCongestionControl::DeliveredAtMost(double rate, uint16_t now) const {
  return HasFreshPeerRate(now) ? std::min(rate, peer_rate_) : rate;
}

uint16_t BbrCongestionControl::DeliverySpanMs() const {
  return static_cast<uint16_t>(std::max<uint32_t>(kMinDeliverySpanMs, 2u * GetMinRtt()));
}

uint16_t BbrCongestionControl::SampleSpanMs() const {
  if (!bursty_delivery_ || !full_bandwidth_reached_) return DeliverySpanMs();
  return static_cast<uint16_t>(
      std::min<uint32_t>(65535, std::max<uint32_t>(kBurstyDeliverySpanMs, kBurstyDeliverySpanRoundTrips * GetMinRtt())));
}

double BbrCongestionControl::SpanDeliveryRate(uint16_t now, uint16_t span_ms) const {
  // Acknowledgements come in batches: a span that caught one batch more
  // than it should would count bytes the link never carried in it. Nothing
  // arrives faster than it was sent.
  // A shorter stretch (the first rounds of a connection) is no sample: it
  // may hold little but a shaper's burst.
  const auto [acked, sent] = delivery_span_.Rates(now, total_acked_, total_sent_, span_ms, true);
  return std::min(acked, sent);
}

bool BbrCongestionControl::QueueStandsAbove(uint32_t limit) const {
  return rtt_ring_.Min() > limit && TransportShowsQueue(limit);
}

bool BbrCongestionControl::StartupQueueStands(uint32_t floor_ms) const {
  const uint16_t min_rtt = GetMinRtt();
  if (min_rtt == 0) return false;
  return QueueStandsAbove(Base() + std::max<uint32_t>(floor_ms, min_rtt / 4));
}

// A queue of 10 ms stands at the path, each transport confirming it its
// own way. Only a TCP link's socket tells the path's queue from its own
// hold: the round trips this controller measures count both (see
// TransportShowsQueue), so both must stand above the path. The socket's
// reading is a smoothed round trip: a queue the length of a short buffer
// shows in it as a fraction of that, so the floor is the standing queue's
// alone, not a quarter of the round trip. A datagram link's round trips
// are its path's own, and the round's shortest one must have stood above
// the path as well: a burst's queue drains within the round. (Taken from
// the last round trips alone, the queue of a delivery-rate flow's bursts
// ended a 40 ms link's start-up at 0.8 of its rate, and the link kept that
// figure for seconds.) A quarter of the round trip as the floor there let
// a 120 ms path's 50 ms queue fill before the start-up ended.
bool BbrCongestionControl::PathQueueStands() const {
  // The far end holds an acknowledgement until two packets and 6001 bytes
  // came or for 10 ms: below 5 Mbit/s about every one waits its 10 ms, and
  // the socket's smoothed round trip, which they carry, stands that much
  // over the path. Taken for the path's queue, it ended the slow link's
  // start-up under a small flow at 1.9-2.2 of its 20 Mbit/s (a run in
  // three or four), and a start-up begun again from there at 5-15.
  const uint32_t hold = stream_transport_ ? PeerAckHoldMs() : 0;
  if (GetMinRtt() == 0 || !QueueStandsAbove(Base() + kStartupStandingQueueMs + hold)) return false;
  if (stream_transport_) return TransportRoundTripFresh(clock_);
  return last_round_rtt_min_ != kNoRoundRtt &&
         last_round_rtt_min_ > Base() + kStartupQueueMarginMs + kRoundRttBias;
}

double BbrCongestionControl::RoundTripDeliveryRate(uint16_t now, uint16_t round_trips) const {
  const uint16_t round_trip_ms = std::max<uint16_t>(kMinDeliverySpanMs, GetMinRtt());
  return SpanDeliveryRate(now, static_cast<uint16_t>(round_trips * round_trip_ms));
}

bool BbrCongestionControl::HasSettledEstimate() const {
  // Still in its start-up mode, the mark is the last start-up's. Counted in
  // the filter's own rounds: a reset of the filter moves them ahead, never
  // back (a new window clears the mark as well).
  const uint64_t round = bandwidth_filter_.GetLastUpdate();
  return full_bandwidth_reached_ && mode_ != BBR_STARTUP && round >= startup_end_filter_round_ + kBandwidthWindowRounds;
}

void BbrCongestionControl::TakeBandwidthSample(double value) {
  ++round_counter_;
  bandwidth_filter_.Update(value, bandwidth_filter_.GetLastUpdate() + 1);
}

// ---------------------------------------------------------------------------
// Readers.

uint32_t BbrCongestionControl::GetCongestionWindow() const {
  return std::max(kMinWindow, congestion_window_);
}

bool BbrCongestionControl::HasSendBudget() const {
  if (pacing_budget_ != 0 && bytes_sent_this_period_ >= pacing_budget_) return false;
  // With nothing in flight no acknowledgement would come to try again, so
  // the pacing never holds back the first packet.
  return !CreditPaced() || bytes_in_flight_ == 0 || pacing_credit_ > 0;
}

bool BbrCongestionControl::Paced() const {
  return has_clock_ && mode_ == BBR_PROBE_BW && full_bandwidth_reached_ && Estimate() > 0 &&
         GetMinRtt() != 0;
}

bool BbrCongestionControl::StartupPaced() const {
  return has_clock_ && mode_ == BBR_STARTUP && !full_bandwidth_reached_ && locked_bandwidth_ == 0 &&
         GetMinRtt() >= kStartupPacedMinRttMs;
}

double BbrCongestionControl::StartupPacingRate() const {
  const double rate = static_cast<double>(GetCongestionWindow()) * 1000 / GetMinRtt();
  // A slow datagram link starts up beside a quicker link that carries the
  // flows: fed their copies and what the quick links cannot take, it finds
  // its rate a little later at this pace but overruns its path's queue
  // less. At the full pace a 20 Mbit/s link of 120 ms stood its round
  // trips 10-46 ms above its path for six rounds, its flight a quarter
  // beyond what path and a 50 ms queue hold; what it lost there the far
  // end found and asked for late, and the repairs came after it had given
  // those numbers up (45-84 gaps a run passed over against 21-38 at this
  // pace). A TCP link's socket repairs its own losses within a round trip:
  // there the gentler pace lifted nothing.
  return slow_link_ && !stream_transport_ ? rate * kSlowLinkStartupPace : rate;
}

bool BbrCongestionControl::CreditPaced() const { return Paced() || StartupPaced(); }

void BbrCongestionControl::AccruePacingCredit(double rate, double burst_floor, uint16_t elapsed) {
  const double burst = std::max(burst_floor, rate * kPacingBurstSeconds);
  pacing_credit_ = std::min(burst, pacing_credit_ + rate * std::min<uint16_t>(elapsed, 1000) / 1000);
}

double BbrCongestionControl::CycleGain() const {
  const uint32_t phase = cycle_phase_ % kCyclePhases;
  return phase == 0 && gentle_probe_ ? kGentleProbeGain : kCycleGains[phase];
}

double BbrCongestionControl::GetPacingRate() const { return Paced() ? Estimate() * CycleGain() : 0; }

bool BbrCongestionControl::IsUtilizationAtLeast(double fraction,
                                                double send_rate) const {
  if (pacing_budget_ &&
      static_cast<double>(bytes_sent_this_period_) / pacing_budget_ >= fraction)
    return true;
  if (static_cast<double>(bytes_in_flight_) / GetCongestionWindow() >= fraction)
    return true;
  return full_bandwidth_reached_ && Best() > 0 && send_rate / Best() >= fraction;
}

bool BbrCongestionControl::IsMostlyUtilized(double send_rate) const {
  return IsUtilizationAtLeast(0.85, send_rate);
}

bool BbrCongestionControl::IsFullyUtilized() const {
  return IsUtilizationAtLeast(1.0, 0);
}

// ---------------------------------------------------------------------------
// Mode, window and budget.

void BbrCongestionControl::SetMode(uint32_t mode) {
  restarted_startup_ = false;
  switch (mode) {
    case BBR_STARTUP:
      resend_round_ = 0;
      cwnd_gain_ = 2.0f;
      pacing_gain_ = 2.0f;
      congestion_window_ = kInitialWindow;
      target_window_ = kInitialWindow;
      full_bandwidth_reached_ = false;
      last_round_bandwidth_ = 0;
      ResetFullBandwidthCounts();
      last_recorded_estimate_ = -1;
      gentle_probe_ = false;
      startup_reference_ = 0;
      startup_flat_rounds_ = 0;
      startup_span_unpressed_ = false;
      startup_stall_time_ = startup_stall_round_time_ = clock_;
      startup_stall_reference_ = 0;
      startup_stalled_ = false;
      startup_overflow_reports_ = 0;
      startup_saw_loss_ = false;
      startup_loss_may_follow_ = false;
      startup_round_rates_[0] = startup_round_rates_[1] = 0;
      startup_counted_rates_[0] = startup_counted_rates_[1] = 0;
      drain_ended_above_bdp_ = false;
      break;
    case BBR_DRAIN:
      cwnd_gain_ = 0.8f;
      pacing_gain_ = 1.0f;
      break;
    case BBR_PROBE_BW:
      cwnd_gain_ = 1.1f;
      pacing_gain_ = 1.2f;
      cycle_marked_ = false;
      last_cycle_rate_ = 0;
      break;
    case BBR_LOCKED:
      cwnd_gain_ = 1.0f;
      pacing_gain_ = 1.0f;
      locked_scale_ = kLockedScaleOne;
      full_bandwidth_reached_ = true;
      break;
    default:
      mode_ = mode;
      RTC_LOG(LS_ERROR) << "Unknown bbr mode " << mode;
      UpdateCongestionWindow(0);
      UpdatePacingBudget();
      return;
  }
  mode_ = mode;
  headroom_quarters_ = kFullHeadroomQuarters;
  UpdateCongestionWindow(0);
  UpdatePacingBudget();
}

uint32_t BbrCongestionControl::ComputeTargetWindow(double gain) const {
  double e = Estimate();
  double horizon = (RttAllowance() + Base() + JumboTimeMs() / 2) / 1000.0;
  double window = e * horizon * gain;
  if (!full_bandwidth_reached_ && stream_transport_ && GetMinRtt() != 0) {
    // What a TCP link's path drops, the link's socket resends a round trip
    // later, and everything the link sent after it waits that long at the
    // far end, the flows' packets among them, which their senders count
    // lost. So its start-up takes no nominal floor below: at 10 Mbit/s over
    // the horizon, the floor took a 120 ms link's window from 208 to 455 KB
    // in one round once its estimate passed 5 of its 20 Mbit/s, past its
    // path and a 50 ms queue; its socket resent hundreds of segments, and
    // the start-up ended on the stalled rounds at half to two thirds of
    // the rate. Its first window is doubled instead, so that a start-up
    // whose estimate is still small is not held to it. (Kept to twice the
    // estimate over the bare round trip, a 40 ms link's start-up under a
    // flow that never filled that window did not end at all.)
    window = std::max(static_cast<double>(kInitialWindow) * gain, window);
  } else if (window == 0 || !full_bandwidth_reached_) {
    // Before the rate is known, a window for a nominal rate keeps start-up
    // going without flooding a slow link.
    double nominal = e > kNominalSwitchRate ? kNominalHighRate : kNominalLowRate;
    if (e < kNominalLowRate) {
      window = std::min<double>(kInitialWindow, horizon * nominal) * gain;
    } else {
      window = std::max(std::max<double>(kInitialWindow, horizon * nominal) * gain,
                        window);
    }
  }
  window = std::ceil(window);
  // On a small path a jumbo packet may be most of the BDP: leave room for two
  // so one is never stuck behind the window.
  double bdp = GetMinRtt() * e / 1000;
  double jumbo = JumboLength();
  if (bdp > 0 && jumbo > bdp && jumbo / bdp < 2) window = std::max(2 * jumbo, window);
  return std::max(kMinWindow, ClampToU32(window));
}

void BbrCongestionControl::UpdateCongestionWindow(uint32_t acked_bytes) {
  uint32_t target = ComputeTargetWindow(cwnd_gain_);
  if (mode_ == BBR_LOCKED) {
    target_window_ = target;
    congestion_window_ = std::max<uint32_t>(
        kMinWindow,
        static_cast<uint32_t>(uint64_t{target} * locked_scale_ / kLockedScaleOne));
    return;
  }
  target_window_ = full_bandwidth_reached_ ? target : std::max(kInitialWindow, target);
  uint32_t desired = std::max<uint32_t>(
      static_cast<uint32_t>(uint64_t{target_window_} * headroom_quarters_ / 4),
      congestion_window_ / 2);
  if (full_bandwidth_reached_) {
    congestion_window_ =
        acked_bytes == 0
            ? desired
            : static_cast<uint32_t>(std::min<uint64_t>(
                  uint64_t{congestion_window_} + acked_bytes, desired));
  } else if ((congestion_window_ > kInitialWindow && desired < congestion_window_) ||
             desired > congestion_window_ || total_acked_ < kInitialWindow) {
    congestion_window_ = std::max(kInitialWindow, desired);
  }
  if (resend_round_ != 0 && GetMinRtt() != 0) {
    const double held = Estimate() * (GetMinRtt() + kResentQueueMs) / 1000.0;
    congestion_window_ = std::min(congestion_window_, ClampToU32(std::max<double>(held, kInitialWindow)));
  }
  congestion_window_ = std::max(kMinWindow, congestion_window_);
}

void BbrCongestionControl::OnStreamResend() {
  if (!stream_transport_ || !full_bandwidth_reached_ || mode_ == BBR_LOCKED) return;
  // A drop without a queue behind it (a path that loses at random) says
  // nothing of its buffer, and the window held there carried less: a link
  // losing a tenth of its packets holds many of them unacknowledged behind
  // its socket's resends.
  if (rtt_ring_.Mean() <= GetMinRtt() + kResentQueueMs / 2) return;
  if (resend_round_ == 0) {
    RTC_LOG(LS_INFO) << "Window held to " << kResentQueueMs << " ms of queue: the link's socket resent";
  }
  resend_round_ = round_counter_ + 1;
  UpdateCongestionWindow(0);
}

void BbrCongestionControl::UpdatePacingBudget() {
  double e = Estimate();
  if (GetMinRtt() == 0 || e == 0 || mode_ == BBR_STARTUP || !full_bandwidth_reached_) {
    pacing_budget_ = 0;
  } else if (mode_ == BBR_LOCKED) {
    pacing_budget_ = locked_bandwidth_;
  } else {
    pacing_budget_ = ClampToU32(std::max(kMinPacingBudget, std::round(e * pacing_gain_)));
  }
}

// ---------------------------------------------------------------------------
// Round-trip time.

void BbrCongestionControl::OnLatencySample(uint16_t now, uint16_t rtt_sample,
                                           uint16_t smoothed_rtt,
                                           uint16_t jitter, double send_rate) {
  if (smoothed_rtt != 0) {
    if (GetMinRtt() == 0 || smoothed_rtt < GetMinRtt())
      SetMinRtt(now, smoothed_rtt, send_rate);
    if (!restarted_startup_) jitter_filter_.Update(jitter, now);
  }
  if (rtt_sample != 0) {
    uint32_t value = uint32_t{rtt_sample} + kRoundRttBias;
    ++round_rtt_count_;
    round_rtt_sum_ += value;
    round_rtt_min_ = std::min(round_rtt_min_, value);
    UpdateMinRtt(now, smoothed_rtt, send_rate);
  }
}

void BbrCongestionControl::UpdateMinRtt(uint16_t now, uint16_t smoothed_rtt,
                                        double send_rate) {
  if (round_rtt_count_ < kMinRoundSamplesForRtt) {
    if (smoothed_rtt != 0) rtt_ring_.Push(smoothed_rtt);
    return;
  }
  uint32_t mean = RoundRttMean();
  uint32_t pushed = (smoothed_rtt != 0 && smoothed_rtt < mean) ? smoothed_rtt : mean;
  if (pushed == 0) return;
  uint16_t value = static_cast<uint16_t>(std::min<uint32_t>(pushed, 65535));
  rtt_ring_.Push(value);
  if (GetMinRtt() < value) return;
  SetMinRtt(now, value, send_rate);
}

void BbrCongestionControl::SetMinRtt(uint16_t now, uint16_t value,
                                     double send_rate) {
  if (value == 0) return;
  uint16_t current = GetMinRtt();
  // While the link is loaded the queue inflates every sample, so the
  // minimum is refreshed instead of replaced by a larger one. Not in the
  // probe's draining phase: paced below the estimate the link builds no
  // queue, and that phase outlasts the others only while the flight cannot
  // fall to the BDP at the old minimum, as when the path's round trip grew.
  // Refreshed then too, the old minimum would stand for good, and the
  // window sized for it would starve the link. A socket link's draining
  // phase is cut short instead and then ends above that BDP: until one ends
  // at or below it, the old minimum is not refreshed and ages out.
  const bool draining = Paced() && (CycleGain() < 1 || drain_ended_above_bdp_);
  if (current != 0 && value >= current && !draining &&
      (skip_feedback_ || IsUtilizationAtLeast(0.3, send_rate))) {
    min_rtt_filter_.Update(current, now);
  } else {
    min_rtt_filter_.Update(value, now);
  }
}

// ---------------------------------------------------------------------------
// Sends, acknowledgements and losses.

bool BbrCongestionControl::OnPacketSent(uint32_t bytes, bool time_round) {
  if (CreditPaced()) {
    pacing_credit_ -= bytes;
    // A paced start-up's flight trails its window by what the pace still
    // holds: a round that spent its pace sent all it could.
    if (pacing_credit_ <= 0 && StartupPaced()) pace_reached_ = true;
  }
  bytes_in_flight_ += bytes;
  bytes_sent_this_period_ += bytes;
  total_sent_ += bytes;
  ++packets_in_flight_;
  if (pacing_budget_ && bytes_sent_this_period_ >= pacing_budget_) budget_reached_ = true;
  if (bytes_in_flight_ >= congestion_window_) window_reached_ = true;
  if (round_start_pending_ || !time_round) return false;
  round_start_pending_ = true;
  return true;
}

bool BbrCongestionControl::AccountRemoved(uint32_t bytes, double send_rate) {
  bool utilized = true;
  if (bytes_in_flight_ < FlightFloor()) utilized = IsUtilizationAtLeast(0.1, send_rate);
  if (IsUtilizationAtLeast(0.85, send_rate)) {
    mostly_utilized_ = true;
  } else if (!mostly_utilized_ && (bytes >= bytes_in_flight_ || skip_feedback_)) {
    // The flight drained with this packet: the sender ran out of data.
    application_limited_ = true;
    application_limited_countdown_ = 2;
  }
  bytes_in_flight_ -= std::min(bytes, bytes_in_flight_);
  round_flight_min_ = std::min(round_flight_min_, bytes_in_flight_);
  if (packets_in_flight_) --packets_in_flight_;
  return utilized;
}

void BbrCongestionControl::OnPacketAcked(uint16_t now, uint32_t bytes,
                                         double send_rate, uint16_t smoothed_rtt,
                                         bool round_mark) {
  total_acked_ += bytes;
  const bool utilized = AccountRemoved(bytes, send_rate);
  UpdateMinRtt(now, smoothed_rtt, send_rate);
  if (!round_mark) return;

  round_start_pending_ = false;
  bool congestion = false;
  last_round_rtt_min_ = round_rtt_min_;
  if (!HasRoundSamples()) {
    OnRoundStart(now, bytes, smoothed_rtt, congestion);
    return;
  }
  uint32_t round_rtt = RoundRttMean();
  ResetRoundRtt();
  if (round_rtt == 0 || !has_last_round_time_) {
    OnRoundStart(now, bytes, smoothed_rtt, congestion);
    return;
  }
  SetMinRtt(now, static_cast<uint16_t>(std::min<uint32_t>(round_rtt, 65535)), send_rate);
  uint16_t elapsed = static_cast<uint16_t>(now - last_round_time_);
  if (elapsed == 0) elapsed = 1;
  // A round's acknowledgements are of what the round before sent. Rounds
  // whose sends did not press the link (a link kept idle, carrying
  // keepalives) say what it was handed; once its sends press it they are
  // left out of the meters: averaged in, ten idle rounds held a start-up at
  // a tenth of what the link delivered, and its window grew with that for
  // ten more round trips.
  const bool acked_pressed_sends = last_round_pressed_;
  last_round_pressed_ = Pressed();
  if (acked_pressed_sends && meters_hold_unpressed_rounds_) {
    delivery_meter_.Clear();
    send_meter_.Clear();
  }
  meters_hold_unpressed_rounds_ = !acked_pressed_sends;
  // The meters average rounds of one round trip each. A round whose mark
  // came back late (lost, or held by the far end while the link idled)
  // spans seconds of whatever went before: averaged in, it held a start-up
  // at a fraction of the path's rate for ten rounds. Its bytes still count
  // in the delivery span.
  if (elapsed <= kRoundTripsOfALateMark * std::max<uint32_t>(round_rtt, GetMinRtt())) {
    delivery_meter_.Add(total_acked_ - acked_at_round_start_, elapsed);
    send_meter_.Add(total_sent_ - sent_at_round_start_, elapsed);
  }

  double rate = send_rate;
  double delivery_rate, sending_rate;
  // What arrived, as the far end's acknowledgements say: the sender's own
  // rate also counts what a full queue dropped.
  const double span_rate = SpanDeliveryRate(now, SampleSpanMs());
  if (full_bandwidth_reached_) {
    sending_rate = rate;
    rate = delivery_rate = span_rate;
  } else {
    delivery_rate = std::min(static_cast<double>(delivery_meter_.Rate()), span_rate);
    sending_rate = static_cast<double>(send_meter_.Rate());
    if (mode_ != BBR_LOCKED) rate = delivery_rate;
  }

  const double best = Best();
  const bool delivering = utilized && sending_rate >= 0.02 * best;
  const bool underused = Underused();
  const bool limited =
      !underused && (sending_rate >= 0.9 * best || rate >= 0.9 * best || delivery_rounds_ > 10) && Pressed();

  // A flight well above the path's BDP is a queue: the link carried all it
  // could, so what it delivered is its rate, calm or not. Without such
  // samples an estimate taller than the link (a path that got slower, or a
  // start-up that measured a burst) never ages out of the maximum filter,
  // and the link keeps a standing queue its pace cannot drain.
  const bool queued = HoldsQueue();
  const bool lossy = loss_ratio_ > kLossyRatio;
  const bool elevated = LatencyElevated(rtt_ring_.Min()) &&
                        (full_bandwidth_reached_ || sending_rate > delivery_rate);
  congestion = lossy || LatencyHigh(rtt_ring_.Min(), smoothed_rtt);
  const bool calm = !lossy && !elevated;
  if (!delivering && !congestion && !full_bandwidth_reached_) ResetFullBandwidthCounts();

  if (delivering) {
    ++delivery_rounds_;
    ++adjustment_count_;
  } else {
    delivery_rounds_ = 0;
    adjustment_count_ = 0;
  }
  double delivered = std::max(rate, delivery_rate);
  if (delivered > best) adjustment_count_ = 0;

  if (mode_ == BBR_PROBE_BW) {
    const bool latency_limited = ProbeLatencyLimited();
    const uint32_t latency_ceiling = Base() + RttAllowance();
    if (budget_reached_ && adjustment_count_ > 2) {
      if (!calm && latency_limited) {
        AdjustProbeGain(true);
        adjustment_count_ = 0;
      } else if (smoothed_rtt < latency_ceiling && rate >= 0.95 * best) {
        AdjustProbeGain(false);
        adjustment_count_ = 0;
      }
    }
    if (delivering && !application_limited_ && adjustment_count_ > 2) {
      uint32_t ring_mean = static_cast<uint32_t>(std::ceil(rtt_ring_.Mean()));
      if (calm || !latency_limited) {
        if (std::max<uint32_t>(smoothed_rtt, ring_mean) < latency_ceiling && delivered >= 0.95 * best && Pressed() &&
            headroom_quarters_ < kMaxHeadroomQuarters) {
          ++headroom_quarters_;
          adjustment_count_ = 0;
        }
      } else if (headroom_quarters_ > kFullHeadroomQuarters) {
        --headroom_quarters_;
        adjustment_count_ = 0;
      }
    }
  }

  if (mode_ == BBR_LOCKED && delivering && !application_limited_ &&
      adjustment_count_ > 2) {
    double ratio = rate / locked_bandwidth_;
    if (ratio > 1.1) {
      if (locked_scale_ >= 2) --locked_scale_;
      adjustment_count_ = 0;
    } else if (ratio < 0.9 && Pressed() && locked_scale_ < kMaxLockedScale) {
      ++locked_scale_;
      adjustment_count_ = 0;
    }
  }

  // A flight is measured against the estimate's own BDP, so an estimate
  // far too tall hides the queue it stands on: a start-up that ended on a
  // burst of acknowledgements at 63-86 Mbit/s of a 40 Mbit/s link paced
  // the link at that and gave it a window of twice its BDP; the flow
  // placed on it, taken to fit there, never pressed it, its flight stayed
  // under three such BDPs while a 20-40 ms queue stood at the path, the
  // far end's reports of an unpressed link kept the estimate in the
  // filter, and it held for the run while the slow link carried nothing.
  // Rounds the path's queue held delivered what the path carries, as
  // their acknowledgements tell, taken over all of them together: the
  // sends fall short of it while the queue drains (counted by them, a 20
  // Mbit/s link's rounds read 15.5 and its estimate fell there), and one
  // span's acknowledgements read up to 49.8 of the 40 Mbit/s link. A TCP
  // link's socket must show the queue too, since its own hold (its window
  // opening after an idle spell) raises these round trips as well. Kept to
  // TCP links, where it was met: a datagram link whose rate halved already
  // came down to 1.12 of it within a second, and this would take it to the
  // new rate itself, to grow back a second slower when the rate returned.
  // The span is read only where the doubt can arise: this runs every round.
  estimate_may_be_tall_ =
      stream_transport_ && full_bandwidth_reached_ && mode_ == BBR_PROBE_BW &&
      rtt_ring_.Min() > Base() + kStartupStandingQueueMs &&
      delivery_span_.Rates(now, total_acked_, total_sent_, SampleSpanMs(), true).first < kTallEstimateShare * best;
  if (!estimate_may_be_tall_) {
    tall_estimate_rounds_ = 0;
  } else if (delivering && PathQueueStands()) {
    if (tall_estimate_rounds_++ == 0) {
      tall_estimate_acked_ = total_acked_;
      tall_estimate_time_ = now;
    }
    const uint16_t elapsed = static_cast<uint16_t>(now - tall_estimate_time_);
    if (tall_estimate_rounds_ > kTallEstimateRounds && elapsed > 0) {
      const double rate = static_cast<double>(total_acked_ - tall_estimate_acked_) * 1000 / elapsed;
      RTC_LOG(LS_INFO) << "Rounds behind the path's queue delivered " << LogMbps(rate) << ": the estimate falls from "
                       << LogMbps(best);
      bandwidth_filter_.Reset(std::min(rate, best), round_counter_);
      tall_estimate_rounds_ = 0;
      estimate_may_be_tall_ = false;
    }
  }

  // A queue also proves the sender had more than the link took, so it
  // counts even while the start of the connection still passes for
  // application-limited: a start-up that measured a burst is corrected
  // within a few rounds, not after the periodic updates that lift that mark.
  // Loss alone says nothing of a round the link was not pressed in: the far
  // end reports loss for seconds after it happened, and a link handed less
  // than its window and budget allowed delivered what it was handed. Taken,
  // such rounds pull the estimate down to that, the link is handed less
  // again for its lower estimate, and its next rounds read lower still.
  if (delivering && delivered > 0 &&
      ((!application_limited_ && (limited || elevated || (lossy && Pressed()))) || queued || delivered >= 0.9 * best)) {
    delivery_rounds_ = 0;
    TakeBandwidthSample(delivered);
    if (!full_bandwidth_reached_ && !underused && !application_limited_ &&
        sending_rate >= 0.99 * delivery_rate &&
        (sending_rate >= 0.9 * best || rate >= 0.9 * best)) {
      CheckFullBandwidth(congestion, smoothed_rtt);
    }
  } else if (delivering && delivered > 0 && !underused && !full_bandwidth_reached_ && !calm) {
    CheckFullBandwidth(congestion, smoothed_rtt);
  }

  OnRoundStart(now, bytes, smoothed_rtt, congestion);
}

void BbrCongestionControl::OnPacketLost(uint16_t now, uint32_t bytes,
                                        double send_rate, uint16_t smoothed_rtt,
                                        bool round_mark) {
  const bool utilized = AccountRemoved(bytes, send_rate);
  if (!round_mark) return;

  round_start_pending_ = false;
  if (utilized) {
    ++delivery_rounds_;
    ++adjustment_count_;
  } else {
    delivery_rounds_ = 0;
    adjustment_count_ = 0;
  }
  const bool lossy = loss_ratio_ > kLossyRatio;
  const double delivery_rate = static_cast<double>(delivery_meter_.Rate());
  const double sending_rate = static_cast<double>(send_meter_.Rate());
  const bool elevated = LatencyElevated(rtt_ring_.Min()) &&
                        (delivery_rate < sending_rate || full_bandwidth_reached_);

  if (HasRoundSamples()) {
    uint32_t round_rtt = RoundRttMean();
    SetMinRtt(now, static_cast<uint16_t>(std::min<uint32_t>(round_rtt, 65535)), send_rate);
    uint32_t margin = std::max<uint32_t>(50, static_cast<uint32_t>(GetMinRtt() * 0.5));
    const double best = Best();
    if (Base() + margin + JumboTimeMs() < round_rtt_min_ &&
        sending_rate > 0.02 * best) {
      // What arrived over the span: the sender's own rate counts what the
      // full queue dropped.
      double measured = std::min(delivery_rate, SpanDeliveryRate(now, SampleSpanMs()));
      TakeBandwidthSample((elevated || lossy || measured > best) ? measured : best);
      if (!full_bandwidth_reached_) {
        bool high = LatencyHigh(round_rtt, smoothed_rtt);
        if (!lossy && !high && !utilized) ResetFullBandwidthCounts();
        CheckFullBandwidth(lossy || high, smoothed_rtt);
      }
    }
  }

  if (mode_ == BBR_PROBE_BW) {
    const bool latency_limited = ProbeLatencyLimited();
    const uint32_t latency_ceiling = Base() + RttAllowance();
    const double best = Best();
    if (budget_reached_ && adjustment_count_ > 2) {
      if ((lossy || elevated) && latency_limited && pacing_gain_ > kMinProbeGain) {
        AdjustProbeGain(true);
        adjustment_count_ = 0;
      } else if (smoothed_rtt < latency_ceiling && send_rate >= 0.95 * best &&
                 pacing_gain_ < kMaxProbeGain) {
        AdjustProbeGain(false);
        adjustment_count_ = 0;
      }
    }
    if (utilized && !application_limited_ && adjustment_count_ > 2) {
      if ((lossy || elevated) && latency_limited) {
        if (headroom_quarters_ > kFullHeadroomQuarters) {
          --headroom_quarters_;
          adjustment_count_ = 0;
        }
      } else if (smoothed_rtt < latency_ceiling && DeliveredAtMost(send_rate, now) >= 0.95 * best && Pressed() &&
                 headroom_quarters_ < kMaxHeadroomQuarters) {
        ++headroom_quarters_;
        adjustment_count_ = 0;
      }
    }
  }

  OnRoundStart(now, 0, smoothed_rtt, true);
}

void BbrCongestionControl::OnFeedback(uint16_t now, double peer_bandwidth,
                                      double send_rate, uint16_t smoothed_rtt,
                                      float loss_ratio) {
  if (skip_feedback_ && !mostly_utilized_) return;
  // The far end's ratio is a trailing figure: loss it counted once fades
  // over several reports. Only a ratio that rose is loss of the present.
  const bool loss_rose = loss_ratio > reported_loss_ratio_;
  reported_loss_ratio_ = loss_ratio;
  loss_ratio_ = loss_ratio;
  if (loss_ratio_ > kStartupOverflowLossRatio) {
    if (mode_ == BBR_STARTUP) startup_saw_loss_ = true;
    if (startup_loss_may_follow_) {
      startup_loss_may_follow_ = false;
      if (ReportsSpanStartup(now)) {
        // The start-up's last rounds overran the path; this report is that
        // loss, not a path that got slower or lossier since.
        RTC_LOG(LS_INFO) << "Loss of " << loss_ratio_ * 100
                         << " % reported just after the start-up ended: its overflow";
        ++startup_overflows_;
        loss_ratio_ = 0;
      }
    }
  }
  peer_rate_ = peer_bandwidth;
  peer_rate_time_ = now;
  has_peer_rate_ = true;
  // Probing turns gentle on a path that loses what the probes add. The
  // loss a start-up's overflow leaves in the far end's ratio fades for
  // seconds after it: taken for the path's, it kept every probe of the
  // link gentle for good, and a link whose start-up ended low (a window
  // lost in it) grew back at a few per cent a second.
  if (Paced() && loss_ratio_ > kLossyRatio && loss_rose && !ReportsSpanStartup(now)) gentle_probe_ = true;

  uint32_t latency = rtt_ring_.Min();
  if (latency == 0) latency = RoundRttMean();
  const bool lossy = loss_ratio_ > kLossyRatio;
  const bool congestion = lossy || LatencyHigh(latency, smoothed_rtt);

  const double best = Best();
  if (peer_bandwidth > best) {
    TakeBandwidthSample(peer_bandwidth);
  } else {
    const bool low_flight = bytes_in_flight_ < FlightFloor();
    const bool low_rate = !IsUtilizationAtLeast(0.1, send_rate);
    if (low_flight && low_rate && !congestion) {
      if (!full_bandwidth_reached_) ResetFullBandwidthCounts();
      return;
    }
    const bool utilized = !low_flight || !low_rate;
    const bool elevated = LatencyElevated(latency);
    if (!((lossy || elevated) && utilized)) return;
    ++round_counter_;
    // What the far end received of a link that was handed less than its
    // window and budget allowed is what it was handed, reported loss or not.
    if (application_limited_ || (!Pressed() && !elevated)) {
      bandwidth_filter_.Update(best, bandwidth_filter_.GetLastUpdate() + 1);
    } else if (full_bandwidth_reached_ && bytes_in_flight_ >= congestion_window_ && peer_bandwidth < 0.8 * best &&
               !ReportsSpanStartup(now)) {
      // A full window delivered well below the estimate: the path got
      // slower, so the old maximum must not hold on for another 10 rounds.
      // Not while the far end's reports still span the start-up: its rate,
      // taken over its last second, trails the start-up's doubling. A 20
      // Mbit/s link's start-up, lowered to it, ended at 2.3 Mbit/s on its
      // own overflow's loss; a start-up just ended at 14.5 fell to the 3.2
      // of the next report, the bonding filter set the link aside as too
      // slow beside the 40 Mbit/s one, and the flow's queue at the adapter
      // grew to 1.6 MB and dropped 2800 of its packets.
      RTC_LOG(LS_INFO) << "A full window reported at " << LogMbps(peer_bandwidth)
                       << ": the estimate falls from " << LogMbps(best);
      bandwidth_filter_.Reset(peer_bandwidth, round_counter_);
    } else {
      // Reports can come in a burst (held behind a queue, or answering
      // several requests at once); each a round of the filter, a burst
      // would age its whole window at once. They move it a round a round
      // trip at most.
      const bool new_round = !has_feedback_round_ || static_cast<uint16_t>(now - feedback_round_time_) >=
                                                         std::max<uint16_t>(GetMinRtt(), kMinMarkGapMs);
      if (new_round) {
        has_feedback_round_ = true;
        feedback_round_time_ = now;
      }
      bandwidth_filter_.Update(peer_bandwidth, bandwidth_filter_.GetLastUpdate() + (new_round ? 1 : 0));
    }
  }

  if (!full_bandwidth_reached_ && mode_ == BBR_STARTUP) CheckStartupOverflow(now);
  if (!full_bandwidth_reached_) CheckFullBandwidth(congestion, smoothed_rtt);
  UpdateState(now, smoothed_rtt, congestion);
  UpdateCongestionWindow(0);
  UpdatePacingBudget();
}

bool BbrCongestionControl::ReportsSpanStartup(uint16_t now) {
  // Cleared once past, so that the 16-bit clock coming round does not
  // bring the window back.
  if (startup_loss_reported_ && static_cast<uint16_t>(now - startup_end_time_) > kStartupLossReportMs + GetMinRtt()) {
    startup_loss_reported_ = false;
  }
  return startup_loss_reported_;
}

void BbrCongestionControl::CheckStartupOverflow(uint16_t now) {
  // Loss alone may be the path's own (a lossy radio link), and one burst
  // may spill a short queue once: only loss behind a standing queue, in
  // two reports running, is a start-up that outgrew the path.
  const bool heavy = loss_ratio_ > kStartupHeavyLossRatio;
  if (GetMinRtt() == 0 || loss_ratio_ <= kStartupOverflowLossRatio ||
      (!heavy && !StartupQueueStands(kStartupQueueMarginMs))) {
    startup_overflow_reports_ = 0;
    return;
  }
  if (++startup_overflow_reports_ < kStartupOverflowReports) return;
  // Behind a standing queue the link runs at its rate: what arrived over
  // the last span is that rate, while the mean of the rounds, still
  // growing, trails it.
  double rate = SpanDeliveryRate(now, DeliverySpanMs());
  if (heavy) {
    // The queue filled less than a round trip ago, and the span still
    // counts the slower deliveries before it: the last round trip is the
    // link's rate.
    rate = std::max(rate, RoundTripDeliveryRate(now));
  }
  EndStartupAt(rate, "the queue overflowed");
  ++startup_overflows_;
}

// ---------------------------------------------------------------------------
// Rounds and state.

void BbrCongestionControl::OnRoundStart(uint16_t now, uint32_t acked_bytes,
                                        uint16_t smoothed_rtt, bool congestion) {
  acked_at_round_start_ = total_acked_;
  sent_at_round_start_ = total_sent_;
  // Every round starts on an acknowledgement, which set the least flight.
  last_round_flight_min_ = round_flight_min_;
  round_flight_min_ = UINT32_MAX;
  delivery_span_.Mark(now, total_acked_, total_sent_);
  last_round_time_ = now;
  has_last_round_time_ = true;
  ++round_counter_;
  if (resend_round_ != 0 && round_counter_ > resend_round_ + kResentHoldRounds) resend_round_ = 0;
  if (mode_ == BBR_STARTUP && !full_bandwidth_reached_) CheckStartupGrowth(now);
  if (!full_bandwidth_reached_ && headroom_quarters_ <= kStartupMaxHeadroomQuarters &&
      window_reached_ && GetMinRtt() != 0 &&
      smoothed_rtt <= Base() + RttAllowance() && adjustment_count_ >= 3) {
    ++headroom_quarters_;
    adjustment_count_ = 0;
  }
  window_reached_ = false;
  budget_reached_ = false;
  pace_reached_ = false;
  UpdateState(now, smoothed_rtt, congestion);
  UpdateCongestionWindow(acked_bytes);
  UpdatePacingBudget();
}

void BbrCongestionControl::OnRoundEnd(double send_rate) {
  mostly_utilized_ = IsUtilizationAtLeast(0.85, send_rate);
  bytes_sent_this_period_ = 0;
  if ((application_limited_ || application_limited_countdown_ > 0) &&
      bytes_in_flight_ > 0 && !skip_feedback_) {
    int32_t before = application_limited_countdown_--;
    if (before <= 1) application_limited_ = false;
  }
}

void BbrCongestionControl::AdvanceClock(uint16_t now) {
  if (!has_clock_) {
    has_clock_ = true;
    clock_ = now;
    return;
  }
  const uint16_t elapsed = static_cast<uint16_t>(now - clock_);
  if (elapsed == 0) return;
  // Dropped once stale, not merely aged: the 16-bit clock comes round every
  // 65 s, and a reading kept would read fresh again then, for half a second
  // a round, with a round trip long gone.
  if (!TransportRoundTripFresh(now)) has_transport_rtt_ = false;
  if (Paced()) {
    AccruePacingCredit(GetPacingRate(), kPacingBurstBytes, elapsed);
    // A phase lasts as long as a delivery rate is measured over, so that the
    // probe's rate shows in the samples it is meant to raise.
    const uint16_t phase_ms = std::max({kMinCyclePhaseMs, GetMinRtt(), DeliverySpanMs()});
    // The draining phase lasts until the flight is down to the path's BDP:
    // only then is the queue of the probe gone. Not for long on a link that
    // sends into a socket: under load its round trips carry the socket's
    // queue and its far end's acknowledgements, several milliseconds above
    // the shortest it saw (26-33 ms on a 21 ms link with 1-4 ms of queue at
    // the path), so at three quarters of its pace its flight stayed above
    // that BDP, and the phase held a 40 Mbit/s link at 31-36 Mbit/s for up
    // to two thirds of a second at a time. Its phase lasts two of its
    // lengths at most; one that ends above the BDP says the shortest round
    // trip may be gone (see SetMinRtt).
    const uint32_t in_phase_ms = static_cast<uint16_t>(now - cycle_start_);
    const bool in_drain = kCycleGains[cycle_phase_ % kCyclePhases] < 1;
    const bool above_bdp = bytes_in_flight_ > Estimate() * GetMinRtt() / 1000;
    const bool cut_short =
        stream_transport_ && in_phase_ms >= kMaxSocketDrainPhases * uint32_t{phase_ms};
    if (in_phase_ms >= phase_ms && (!in_drain || !above_bdp || cut_short)) {
      if (in_drain) drain_ended_above_bdp_ = above_bdp;
      cycle_start_ = now;
      ++cycle_phase_;
      if (cycle_phase_ % kCyclePhases == 0) {
        // What the last whole cycle delivered (see UpdateState).
        const uint16_t span = static_cast<uint16_t>(now - cycle_mark_time_);
        if (cycle_marked_ && span > 0 && span < kMaxClockStepMs)
          last_cycle_rate_ = static_cast<double>(total_acked_ - cycle_mark_acked_) * 1000 / span;
        cycle_marked_ = true;
        cycle_mark_time_ = now;
        cycle_mark_acked_ = total_acked_;
      }
    }
  } else if (StartupPaced()) {
    AccruePacingCredit(StartupPacingRate(), kStartupPacingBurstBytes, elapsed);
    cycle_start_ = now;
  } else {
    pacing_credit_ = 0;
    cycle_start_ = now;
  }
  if (pacing_budget_ == 0 || elapsed >= kMaxClockStepMs) {
    clock_ = now;
    if (elapsed >= kMaxClockStepMs) bytes_sent_this_period_ = 0;
    return;
  }
  clock_ = now;
  const uint64_t drained = uint64_t{pacing_budget_} * elapsed / 1000;
  bytes_sent_this_period_ -= static_cast<uint32_t>(std::min<uint64_t>(drained, bytes_sent_this_period_));
}

void BbrCongestionControl::UpdateState(uint16_t now, uint32_t avg_latency,
                                       bool congestion) {
  if (mode_ == BBR_PROBE_BW) {
    const double best = Best();
    if (last_recorded_estimate_ < 0) {
      last_recorded_estimate_ = best;
    } else if (!congestion && best > 0) {
      double fraction = (best - last_recorded_estimate_) / best;
      // Below 10 Mbit/s one sample is a few packets, or a shaper's bucket
      // that filled while the link carried less, and a fifth more may be
      // either. A whole probing cycle that delivered a fifth more is
      // neither: the link carries more than its estimate settled on. Grown
      // by its probes alone, an eighth a cycle, a 20 Mbit/s link of 120 ms
      // whose start-up had ended at 2 (on a small flow's blocks, or a radio
      // link whose rate then rose) took 25 s to carry 18 again, and with its
      // far end acknowledging late it did not within 30 s.
      const bool cycle_above = last_cycle_rate_ > 0 &&
                               (last_cycle_rate_ - last_recorded_estimate_) / last_cycle_rate_ > kDiscrepancyFraction;
      const bool trusted = best > kDiscrepancyMinRate || last_recorded_estimate_ > kDiscrepancyMinRate;
      if (fraction > kDiscrepancyFraction && (trusted || cycle_above)) {
        RTC_LOG(LS_INFO) << "Large discrepancy, moving back to BBR_STARTUP: "
                         << "Current Max Filter: " << LogMbps(best)
                         << ", Last Recorded Estimate: " << LogMbps(last_recorded_estimate_)
                         << ", Perc Diff: " << fraction << ", avg lat: " << avg_latency
                         << ", min rtt: " << GetMinRtt() << ", conditions elevated: " << 0;
        // The start-up measures the faster path anew from the settled
        // estimate: a burst (a shaper's bucket refilled while the link was
        // fed less than it carries) would otherwise stay the estimate, the
        // start-up could not grow a quarter above it and would settle on
        // it at once, and the link would be fed a quarter more than it
        // carries until ten samples aged it out.
        const double settled = last_recorded_estimate_;
        ResetToStartup();
        bandwidth_filter_.Reset(settled, round_counter_);
        // Over a path of a few milliseconds the start-up is not paced and
        // its window stands far above the path either way; held lower, it
        // only kept the start-up from ending: a 5 ms TCP link's ran 2.2 s
        // beside the quick link, the flow at 31 Mbit/s.
        if (StartupPaced()) {
          cwnd_gain_ = kRestartedStartupGain;
          UpdateCongestionWindow(0);
          UpdatePacingBudget();
        }
        // Its base leaves out the jitter of the last seconds: on a TCP
        // link that was the first start-up's queue draining (the
        // socket's round trip fell 20 ms in one tick), and a base raised by
        // it hid the new start-up's queue. Handed less than its window, a
        // 20 Mbit/s link then ran that start-up for 4 s on a 25 ms queue,
        // and the flow behind it carried 40-45 of the links' 60 Mbit/s.
        restarted_startup_ = true;
        jitter_filter_.Reset(0, now);
      }
    }
  }
  if (mode_ == BBR_LOCKED && locked_bandwidth_) return;

  if (!skip_feedback_ && !full_bandwidth_reached_ &&
      Base() + kStartupExcessLatencyMs + JumboTimeMs() <
          std::min<uint32_t>(rtt_ring_.Min(), avg_latency)) {
    CheckFullBandwidth(true, avg_latency);
  }

  if (mode_ == BBR_STARTUP && full_bandwidth_reached_) {
    // A start-up that ended on its overflow had loss reported while it ran.
    startup_loss_may_follow_ = !startup_saw_loss_;
    startup_end_time_ = now;
    startup_end_filter_round_ = bandwidth_filter_.GetLastUpdate();
    startup_loss_reported_ = true;
    RTC_LOG(LS_INFO) << "Moving to BBR_DRAIN state";
    SetMode(BBR_DRAIN);
  } else if (mode_ == BBR_DRAIN && bytes_in_flight_ <= ComputeTargetWindow(1.0)) {
    RTC_LOG(LS_INFO) << "Moving to BBR_PROBE_BW state";
    SetMode(BBR_PROBE_BW);
  }
}

void BbrCongestionControl::CheckFullBandwidth(bool congestion, uint32_t avg_latency) {
  if (application_limited_) return;
  const double e = Estimate();
  if (e >= 1.1 * last_round_bandwidth_) {
    last_round_bandwidth_ = e;
    RTC_LOG(LS_INFO) << "Exceeded target, setting last_round_bw_ to " << LogMbps(e);
    ResetFullBandwidthCounts();
    return;
  }
  if (congestion && ++full_bandwidth_count_ >= 3) {
    // The estimate, the rounds' mean, trails a start-up's doubling: a
    // 20 Mbit/s link whose last rounds delivered 13-14.5 ended at 9.7.
    const double recent = std::max(startup_counted_rates_[0], startup_counted_rates_[1]);
    if (mode_ == BBR_STARTUP && recent > e) {
      EndStartupAt(recent, "its round trips stand high");
      return;
    }
    RTC_LOG(LS_INFO) << "Reached full bandwidth, bw_est = " << LogMbps(e);
    full_bandwidth_reached_ = true;
    return;
  }
  const uint16_t min_rtt = GetMinRtt();
  uint32_t margin = std::max<uint32_t>(10, static_cast<uint32_t>(min_rtt * 0.1)) / 2;
  if (min_rtt != 0 && last_round_bandwidth_ > 0 && e >= 0.95 * last_round_bandwidth_ &&
      Base() + margin < avg_latency) {
    if (++plateau_count_ >= 5) {
      RTC_LOG(LS_INFO) << "Reached full bandwidth via cap-plateau, bw_est = " << LogMbps(e)
                       << ", last_round_bw = " << LogMbps(last_round_bandwidth_)
                       << ", avg_lat = " << avg_latency << ", base = " << Base();
      full_bandwidth_reached_ = true;
    }
  } else if (plateau_count_ > 0) {
    --plateau_count_;
  }
}

void BbrCongestionControl::EndStartupAt(double rate, const char* why) {
  if (rate > Best()) TakeBandwidthSample(rate);
  RTC_LOG(LS_INFO) << "Reached full bandwidth, " << why << ", bw_est = " << LogMbps(Estimate());
  full_bandwidth_reached_ = true;
}

void BbrCongestionControl::TrackStartupStall(bool queue_stands) {
  const double e = Estimate();
  // Rounds further apart than this are a link fed now and then, whose
  // idle time says nothing of a stall: a flow starting on it would count
  // as stalled from its first round.
  const bool after_a_gap = static_cast<uint16_t>(clock_ - startup_stall_round_time_) > kStalledStartupMs / 4;
  startup_stall_round_time_ = clock_;
  // A round that idled shows the link had room: its sender is not one
  // held at the link's rate.
  if (e <= 0 || e >= kStartupGrowth * startup_stall_reference_ || Pressed() || RoundIdled() || queue_stands ||
      after_a_gap) {
    startup_stall_reference_ = e;
    startup_stall_time_ = clock_;
    startup_stalled_ = false;
  } else if (static_cast<uint16_t>(clock_ - startup_stall_time_) >= kStalledStartupMs) {
    // Latched: the 16-bit clock would read a long stall as a short one.
    startup_stalled_ = true;
  }
}

void BbrCongestionControl::EndStalledStartup() {
  if (mode_ != BBR_STARTUP || full_bandwidth_reached_ || !startup_stalled_) return;
  startup_stalled_ = false;
  EndStartupAt(std::max({Estimate(), startup_counted_rates_[0], startup_counted_rates_[1]}),
               "it carried one rate unpressed for a second");
}

void BbrCongestionControl::CheckStartupGrowth(uint16_t now) {
  // A queue that stands through a round keeps in flight more than the
  // round delivers over the path's round trip. A TCP link whose flight fell
  // under that in the round had none there, whatever its round trips read:
  // under a small flow that writes a block every fifth of a second, the far
  // end's late acknowledgements raised them while the link idled between
  // blocks, the socket's smoothed one held the figure until the next block,
  // and the start-up ended at the small flow's rate (1.9-2.0 of a 20 Mbit/s
  // link), where probing kept the link for all of the upload after it.
  const double round_rate = RoundTripDeliveryRate(now);
  const bool flight_held_queue = !stream_transport_ || last_round_flight_min_ >= round_rate * Base() / 1000;
  // The round's queue, asked once: the stall, an unpressed round and a flat
  // span each read it.
  const bool queue_stands = flight_held_queue && StartupQueueStands(kStartupQueueMarginMs);
  TrackStartupStall(queue_stands);
  // A TCP link's start-up ends on the round whose delivered rate stopped
  // growing while its socket shows the path's queue: the link then carries
  // its rate. The rounds' mean, which the window follows, trails a
  // start-up's doubling by several rounds: a 120 ms link delivered 18.5 of
  // its 20 Mbit/s while that mean stood at 10-12, its window went on
  // growing with the mean past its path and queue, its socket resent
  // hundreds of segments, and the start-up ended on the stalled rounds at
  // half to two thirds of the link.
  const double previous_round_rate = startup_round_rates_[0];
  // A round after one that dipped (by as much as a start-up grows) may
  // have caught the stall's acknowledgements in one burst: over a 120 ms
  // link of 20 Mbit/s, whose overfilled queue had its losses repaired and
  // acknowledged late, rounds read 17.7, 8.7, 33.4 and 18.6, 10.1, 26.9
  // while the three round trips ending with each burst delivered 14-17,
  // and start-ups ended at 27-51. What the stall's rounds delivered
  // together is the most such a round counts for. (Rounds that grew, one
  // on the other, are no stall: counted over three of them, they ended a
  // 40 ms link's start-up at 0.6 of its rate.)
  double counted_rate = round_rate;
  if (kStartupGrowth * previous_round_rate < startup_round_rates_[1]) {
    const double three_rounds = RoundTripDeliveryRate(now, 3);
    if (three_rounds > 0) counted_rate = std::min(round_rate, three_rounds);
  }
  // A round that ends a start-up may have delivered less than the link
  // carries: the rounds before spilled the queue, or the far end held its
  // acknowledgements for a while and sent them in one burst (the round
  // after such a stall read 23-28 of a 40 Mbit/s link, the three before it
  // 36-37). The best of the last three rounds is the link's rate; taken
  // from the ending round alone, the estimate stood at 0.5-0.7 of the link
  // until probing raised it, seconds later.
  const double recent_rate = std::max({counted_rate, startup_counted_rates_[0], startup_counted_rates_[1]});
  startup_round_rates_[1] = startup_round_rates_[0];
  startup_round_rates_[0] = round_rate;
  startup_counted_rates_[1] = startup_counted_rates_[0];
  startup_counted_rates_[0] = counted_rate;
  // Pressed or not: a round behind a queue that the path shows delivered
  // what the path carries. A slow link is handed what the quick ones could
  // not take, below its window and pace, so its rounds seldom press it:
  // held to pressed rounds, the 20 Mbit/s link of three delivered its rate
  // for a second while its start-up ran on, its flight growing from 170 to
  // 257 KB against the 275 KB its path and queue hold, until its rounds'
  // mean caught up. Over UDP the same link read round trips 40 ms above its
  // path for a second before its start-up ended on the mean, at 2.4 s,
  // while the flow's overflow waited behind that queue.
  if (round_rate < kStartupGrowth * previous_round_rate && flight_held_queue && PathQueueStands()) {
    EndStartupAt(recent_rate,
                 stream_transport_ ? "the link's socket shows a queue" : "a queue stood through the round");
    return;
  }
  // Only rounds that sent all they were allowed say whether the path has
  // more to give: a start-up fed less than its pace learns nothing.
  if (!Pressed() || RoundIdled()) {
    startup_span_unpressed_ = true;
    // Unpaced, a start-up takes whatever the chooser hands it: it had more
    // than the path carries when its round trip stands above the path's,
    // since a queue holds what the link could not carry yet. The queue
    // need not still be growing: a flow with a window of its own keeps it
    // at one length, and the start-up would wait for ever.
    if (!queue_stands) return;
  }
  const double e = Estimate();
  if (e >= kStartupGrowth * startup_reference_) {
    startup_reference_ = e;
    startup_flat_rounds_ = 0;
    startup_reference_time_ = clock_;
    startup_span_unpressed_ = false;
    return;
  }
  // A delivery rate spans several rounds: growth is judged once per span.
  if (static_cast<uint16_t>(clock_ - startup_reference_time_) < DeliverySpanMs()) return;
  startup_reference_time_ = clock_;
  const bool span_unpressed = startup_span_unpressed_;
  startup_span_unpressed_ = false;
  // A span that sent all it could and did not grow while a queue stands at
  // the link has found the pipe: what more it sends only fills the queue.
  // Waiting for three such spans (six round trips) held a window of about
  // three paths in flight over the bridge's 50 ms queue, and the tunnel's
  // TCP sockets resent 100-900 segments under each start-up, every resend
  // holding the link's later packets a round trip. Behind the queue the
  // last round trips delivered the link's rate, which the rounds' average
  // still trails; an estimate left under the rate is what a link fed
  // below it keeps.
  if (Pressed() && StartupQueueStands(kStartupStandingQueueMs)) {
    EndStartupAt(recent_rate, "a queue stands and the delivered rate stopped growing");
    return;
  }
  // A flat span counts only if every round of it pressed the link and kept
  // something in flight (or stood behind a queue): a flow that sends in
  // bursts (iperf3 at 5 Mbit/s writes 128 KB every fifth of a second) fills
  // the window at a round's start and leaves the link idle until its next
  // burst, and its spans' rate is its own, not the path's. Counted, both
  // links' start-ups ended at 1.7-3.8 Mbit/s under such a flow, and an
  // upload after it grew back to the links' rates by probing alone: 9-36
  // Mbit/s, median 10, over 40 + 20 Mbit/s.
  if (span_unpressed && !queue_stands) return;
  if (++startup_flat_rounds_ >= kStartupFlatRounds) {
    RTC_LOG(LS_INFO) << "Reached full bandwidth, the delivered rate stopped growing, bw_est = " << LogMbps(e);
    full_bandwidth_reached_ = true;
  }
}

void BbrCongestionControl::AdjustProbeGain(bool loss) {
  if (mode_ != BBR_PROBE_BW || Underused()) return;
  if (loss) {
    pacing_gain_ = std::max(kMinProbeGain, pacing_gain_ - kProbeGainStep);
  } else if (budget_reached_) {
    pacing_gain_ = std::min(kMaxProbeGain, pacing_gain_ + kProbeGainStep);
  }
}

// ---------------------------------------------------------------------------
// Set-up and user controls.

void BbrCongestionControl::InitializeWindow(uint32_t window, double bandwidth) {
  if (window < kMinWindow) {
    congestion_window_ = kInitialWindow;
    full_bandwidth_reached_ = false;
  } else {
    congestion_window_ = window;
  }
  pacing_budget_ = 0;
  round_counter_ = 1;
  startup_end_filter_round_ = 0;
  mostly_utilized_ = false;
  bandwidth_filter_.Reset(bandwidth, 1);
  bandwidth_filter_.Update(bandwidth, 1);
  RTC_LOG(LS_INFO) << "InitializeWindow, congestion = " << window << ", bw = " << bandwidth
                   << ", best = " << Best();
}

void BbrCongestionControl::SetLockedBandwidth(uint32_t bytes_per_second) {
  if (bytes_per_second == locked_bandwidth_) return;
  locked_bandwidth_ = bytes_per_second;
  if (bytes_per_second == 0) {
    SetMode(BBR_STARTUP);
  } else {
    SetMode(BBR_LOCKED);
    UpdateCongestionWindow(0);
    UpdatePacingBudget();
  }
}

void BbrCongestionControl::ResetToStartup() {
  if (mode_ == BBR_LOCKED && locked_bandwidth_) return;
  RTC_LOG(LS_INFO) << "Resetting to startup discovery mode";
  SetMode(BBR_STARTUP);
}

void BbrCongestionControl::OnWindowLost(uint16_t now) {
  // Kept, an estimate read too high (a start-up that read 58 Mbit/s of a
  // 40 Mbit/s link) paces the link past its path again at once, loses the
  // next window the same way and keeps the maximum filter from ever seeing
  // a lower round: the link carried 5-25 Mbit/s for the rest of a run.
  // What arrived while the window stood lost is far below the path, so the
  // fall is at most to kWindowLostShare of the estimate: cut to the far
  // end's reading of a stalled second, the link took seconds to grow back.
  // The records sent at the old pace just before the cut may be lost with
  // the window: their loss shows within a send time-out and says nothing of
  // the lowered estimate (cut twice in 0.6 s, a link fell from 56 to 28
  // Mbit/s of its 40).
  if (has_window_lost_time_ && static_cast<uint16_t>(now - window_lost_time_) < kWindowLostHoldMs) return;
  double delivered = SpanDeliveryRate(now, DeliverySpanMs());
  if (HasFreshPeerRate(now)) delivered = std::max(delivered, peer_rate_);
  const double best = Best();
  if (delivered <= 0 || delivered >= best) return;
  has_window_lost_time_ = true;
  window_lost_time_ = now;
  const double lowered = std::max(delivered, kWindowLostShare * best);
  RTC_LOG(LS_INFO) << "A window lost past the far end: the estimate falls from " << LogMbps(best) << " to "
                   << LogMbps(lowered);
  bandwidth_filter_.Reset(lowered, round_counter_);
  UpdateCongestionWindow(0);
  UpdatePacingBudget();
}

void BbrCongestionControl::ResetInFlight() {
  bytes_in_flight_ = 0;
  packets_in_flight_ = 0;
  round_start_pending_ = false;
}

}  // namespace kelvaron
