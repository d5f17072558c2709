#ifndef NET_BBRCONGESTIONCONTROL_H_
#define NET_BBRCONGESTIONCONTROL_H_

#include <cstdint>
#include <functional>
#include <utility>

#include "net/windowedfilter.h"

namespace kelvaron {

// Congestion control of one tunnel connection, after the BBR model: a
// windowed maximum of the delivery rate, a windowed minimum of the round
// trip, and a start-up, drain and bandwidth-probing sequence, with our own
// gains, floors and latency tests, plus a locked mode in which the user fixes
// the bandwidth.
//
// The connection reports every send, acknowledgement and loss, the peer's
// feedback, latency samples and the end of each periodic update (about once a
// second); it reads back the congestion window (bytes that may be in flight),
// the pacing budget (bytes that may be sent until the next periodic update)
// and the bandwidth estimate.
//
// Units: rates in bytes per second, windows and byte counts in bytes, times
// in milliseconds of the 16-bit wrapping clock; ages are 16-bit differences.
//
// Thread: the owning connection's network thread; no locking.
class BbrCongestionControl {
 public:
  enum Mode : uint32_t {
    BBR_STARTUP = 0,
    BBR_DRAIN = 1,
    BBR_PROBE_BW = 2,
    BBR_LOCKED = 4,
  };

  // The window a link starts with before it has measured anything.
  static constexpr uint32_t kInitialWindow = 60000;

  BbrCongestionControl();

  // Start values from the connection (a saved window and bandwidth); a
  // window below 1000 bytes starts over at the initial window.
  void InitializeWindow(uint32_t window, double bandwidth);

  // Returns the round-start mark: true for the first packet sent since the
  // last round boundary. The caller keeps it with the sent packet and hands
  // it back on the packet's acknowledgement or loss. A packet that cannot
  // |time_round| never gets it: its acknowledgement would not say when this
  // link delivered it.
  bool OnPacketSent(uint32_t bytes, bool time_round = true);
  void OnPacketAcked(uint16_t now, uint32_t bytes, double send_rate,
                     uint16_t smoothed_rtt, bool round_mark);
  void OnPacketLost(uint16_t now, uint32_t bytes, double send_rate,
                    uint16_t smoothed_rtt, bool round_mark);
  // The peer's receive rate and loss ratio; called when the rate is above 0.
  void OnFeedback(uint16_t now, double peer_bandwidth, double send_rate,
                  uint16_t smoothed_rtt, float loss_ratio);
  void OnLatencySample(uint16_t now, uint16_t rtt_sample,
                       uint16_t smoothed_rtt, uint16_t jitter,
                       double send_rate);
  // The round trip the link's own transport measures underneath (a TCP
  // link's socket), in ms: it holds the path's queue, but not what waits in
  // the socket before the path (behind the socket's resends, or while its
  // own window opens), which the samples above count.
  void OnTransportRoundTrip(uint16_t now, uint16_t rtt_ms);
  // The far end acknowledges this link's data in bursts: a TCP link's
  // socket hands over what it repaired together with everything that
  // waited behind it. A settled estimate's samples are then measured over
  // four round trips, at least 100 ms, instead of two and 40 ms.
  void SetBurstyDelivery(bool bursty) { bursty_delivery_ = bursty; }
  // End of the connection's periodic update: a new pacing period begins.
  void OnRoundEnd(double send_rate);
  // The sender's clock, read before it asks whether it may send: the bytes
  // counted against the pacing budget drain at the budget's rate, so the
  // budget is renewed by elapsed time however far apart the periodic
  // updates come.
  void AdvanceClock(uint16_t now);

  void SetLockedBandwidth(uint32_t bytes_per_second);
  uint32_t GetLockedBandwidth() const { return locked_bandwidth_; }
  void ResetToStartup();
  void ResetInFlight();
  // The link's whole window was lost where the far end never saw it (the
  // channel gives such a window up): the flight its estimate allowed was
  // more than the path carries. The estimate falls to what the far end last
  // reported receiving, or failing a fresh report to what was acknowledged
  // over the last span, but no lower than 0.7 of itself and not again
  // within a second; it never rises here.
  void OnWindowLost(uint16_t now);
  void SetSkipFeedback(bool skip) { skip_feedback_ = skip; }
  // The link runs over a stream (a TCP link): a packet its path drops holds
  // everything sent after it until the link's socket resends it.
  void SetStreamTransport(bool stream) { stream_transport_ = stream; }
  // The link's TCP socket sent data again. Past the start-up, with its
  // round trips standing over the bare one, its path dropped what the
  // queue the window let stand there overran: the window then holds that
  // queue to 30 ms at the estimate until 64 rounds pass without another
  // resend (kResentQueueMs, kResentHoldRounds). The window the
  // estimate, the jitter and the headroom give let a 120 ms link's queue
  // stand 50 ms and more, what a 50 ms buffer holds: its socket resent
  // every two seconds, and each time the far end held all the link sent
  // after the dropped piece, the flows' packets among them, or passed
  // them over. Held only after a resend, the window keeps its room where
  // nothing is dropped: to probe for a rate it has not measured, or to
  // follow a path that grew longer.
  void OnStreamResend();
  bool HoldsWindowAfterResend() const { return resend_round_ != 0; }
  // The link's round trip stands well above the quickest one's of its bond
  // (flow placement's slow links): over datagrams it starts up at a
  // gentler pace (see StartupPacingRate).
  void SetSlowLink(bool slow) { slow_link_ = slow; }

  double GetBandwidthEstimate() const { return Estimate(); }
  double GetBandwidthEstimateMbps() const { return Estimate() * 8 / 1000000; }
  uint32_t GetCongestionWindow() const;
  uint32_t GetTargetWindow() const { return target_window_; }
  uint32_t GetBytesInFlight() const { return bytes_in_flight_; }
  uint32_t GetPacketsInFlight() const { return packets_in_flight_; }
  uint32_t GetPacingBudget() const { return pacing_budget_; }
  uint32_t GetBytesSentThisRound() const { return bytes_sent_this_period_; }
  // Budget left for this period and, once the clock runs and the rate is
  // known, the pacing allows a send now.
  bool HasSendBudget() const;
  // Bytes per second sent over the last delivery span up to |now|: unlike a
  // once-a-second counter it falls as soon as the link stops taking data.
  double GetRecentSendRate(uint16_t now) const {
    return delivery_span_.Rates(now, total_acked_, total_sent_, DeliverySpanMs()).second;
  }
  // The rate the sends are paced at, bytes per second; 0 while unpaced.
  double GetPacingRate() const;
  // The pace over the estimate while probing for more bandwidth: above 1
  // in the probing phase, below in the draining one, 1 otherwise.
  double GetProbeGain() const { return mode_ == BBR_PROBE_BW && Paced() ? CycleGain() : 1.0; }
  bool IsUtilizationAtLeast(double fraction, double send_rate) const;
  bool IsMostlyUtilized(double send_rate) const;
  bool IsFullyUtilized() const;
  uint32_t GetJumboSendTimeMs() const { return JumboTimeMs(); }
  uint16_t GetMinRtt() const { return min_rtt_filter_.GetBest(); }
  uint32_t GetHeadroomQuarters() const { return headroom_quarters_; }
  bool HasReachedFullBandwidth() const { return full_bandwidth_reached_; }
  // A TCP link's socket round trip (OnTransportRoundTrip) tells the path's
  // queue from the socket's own hold: wanted through the start-up, and
  // after it while the link's last span was acknowledged far under the
  // estimate behind round trips above the path's (see OnPacketAcked).
  bool WantsTransportRoundTrip() const { return !full_bandwidth_reached_ || estimate_may_be_tall_; }
  // In its start-up, the link has carried one rate for a second (within a
  // quarter) without its window or pace ever holding it back and without a
  // standing queue: whatever feeds it sends no more than it delivers, so
  // the start-up cannot tell whether the path has more to give.
  bool IsStartupStalled() const { return startup_stalled_; }
  // Ends such a start-up at what the link delivers, as if its rounds had
  // pressed it: its pace is then its rate, and what a sender offers beyond
  // it shows (see the caller for when that is worth it).
  void EndStalledStartup();
  // Out of its start-up long enough that the bandwidth filter no longer
  // holds the start-up's rounds: their last ones overshoot the path, so an
  // estimate taken right at the end can read a quarter above what the link
  // carries.
  bool HasSettledEstimate() const;
  // Start-ups that ended because the link's queue overflowed, or whose loss
  // the far end first reported just after they ended: the loss the far end
  // reports for a while after one is the start-up's own.
  uint32_t GetStartupOverflows() const { return startup_overflows_; }
  uint32_t GetMode() const { return mode_; }
  float GetCwndGain() const { return cwnd_gain_; }
  float GetPacingGain() const { return pacing_gain_; }
  uint32_t GetLockedScale() const { return locked_scale_; }

  // Runs the full-bandwidth check directly, for tests of its counting.
  void CheckFullBandwidthForTesting(bool congestion, uint32_t avg_latency) {
    CheckFullBandwidth(congestion, avg_latency);
  }
  void SetModeForTesting(uint32_t mode) { SetMode(mode); }
  void TakeBandwidthSampleForTesting(double value) { TakeBandwidthSample(value); }
  bool PressedForTesting() const { return Pressed(); }
  bool TransportShowsQueueForTesting(uint32_t limit) const { return TransportShowsQueue(limit); }
  bool PathQueueStandsForTesting() const { return PathQueueStands(); }

 private:
  // Rates of the last 10 rounds: bytes x 1000 / ms over the window.
  class RateMeter {
   public:
    void Add(uint64_t bytes, uint64_t ms);
    uint64_t Rate() const;
    void Clear() { count_ = next_ = 0; }

   private:
    static constexpr int kSize = 10;
    uint64_t bytes_[kSize] = {};
    uint64_t ms_[kSize] = {};
    int next_ = 0;
    int count_ = 0;
  };

  // Acknowledged bytes at the last round boundaries, so that a delivery
  // rate spans enough time: a round of a few milliseconds delivers in
  // bursts (a shaper's bucket after a pause, acknowledgements arriving
  // together), and a maximum filter fed such rounds runs far above the link.
  class DeliverySpan {
   public:
    void Mark(uint16_t now, uint64_t acked, uint64_t sent);
    // Bytes per second acknowledged and sent from the newest mark at least
    // |min_ms| before |now| (else the oldest, or none when
    // |full_span_only|) to now; 0 without marks.
    std::pair<double, double> Rates(uint16_t now, uint64_t acked, uint64_t sent, uint16_t min_ms,
                                    bool full_span_only = false) const;

   private:
    static constexpr int kSize = 16;
    uint16_t times_[kSize] = {};
    uint64_t acked_[kSize] = {};
    uint64_t sent_[kSize] = {};
    int next_ = 0;
    int count_ = 0;
  };

  // The last 3 latency values with their minimum and mean.
  class RttRing {
   public:
    void Push(uint16_t value);
    uint16_t Min() const { return min_; }
    double Mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0; }

   private:
    static constexpr int kSize = 3;
    uint16_t values_[kSize] = {};
    int next_ = 0;
    int count_ = 0;
    uint32_t sum_ = 0;
    uint16_t min_ = 0;
  };

  using BandwidthFilter =
      WindowedFilter<double, uint64_t, std::greater_equal<double>>;
  using MinRttFilter =
      WindowedFilter<uint16_t, uint16_t, std::less_equal<uint16_t>>;
  using JitterFilter =
      WindowedFilter<uint16_t, uint16_t, std::greater_equal<uint16_t>>;

  void SetMode(uint32_t mode);
  uint32_t ComputeTargetWindow(double gain) const;
  void UpdateCongestionWindow(uint32_t acked_bytes);
  void UpdatePacingBudget();
  void UpdateMinRtt(uint16_t now, uint16_t smoothed_rtt, double send_rate);
  void SetMinRtt(uint16_t now, uint16_t value, double send_rate);
  void OnRoundStart(uint16_t now, uint32_t acked_bytes, uint16_t smoothed_rtt,
                    bool congestion);
  void UpdateState(uint16_t now, uint32_t avg_latency, bool congestion);
  void CheckFullBandwidth(bool congestion, uint32_t avg_latency);
  void AdjustProbeGain(bool loss);
  void CheckStartupGrowth(uint16_t now);
  void TrackStartupStall(bool queue_stands);
  // Ends the start-up on a rate the link was seen to deliver (a sample when
  // above the estimate); |why| goes into the log line.
  void EndStartupAt(double rate, const char* why);
  // Both this controller's recent round trips and the transport's own (when
  // read lately) stand above |limit| ms.
  bool QueueStandsAbove(uint32_t limit) const;
  // A queue stands at the link: the recent round trips all lie more than
  // |floor_ms|, or a quarter of the path's round trip when longer, above
  // the path's (and the transport's own round trip, when known, above that
  // mark too).
  bool StartupQueueStands(uint32_t floor_ms) const;
  // A standing queue's length above the path in this controller's round
  // trips, and on a TCP link in a fresh reading of its socket's, on a
  // datagram link through the whole of the round that ended last.
  bool PathQueueStands() const;
  // Whether the transport's own round trip, read lately, stands above
  // |limit| ms; true when there is no fresh reading.
  bool TransportShowsQueue(uint32_t limit) const;
  bool TransportRoundTripFresh(uint16_t now) const;
  // What arrived over the last |round_trips| round trips (each at least
  // the shortest span).
  double RoundTripDeliveryRate(uint16_t now, uint16_t round_trips = 1) const;
  // Ends a start-up whose queue overflows, with the rate behind the queue.
  void CheckStartupOverflow(uint16_t now);
  // Within kStartupLossReportMs (and a round trip) of the last start-up's
  // end: what the far end reports, its loss and its rate, each taken over
  // its last second, may still be that start-up's.
  bool ReportsSpanStartup(uint16_t now);
  void ResetFullBandwidthCounts();
  // Step 1 shared by acknowledgements and losses; returns whether the link
  // is utilized enough for the round to count.
  bool AccountRemoved(uint32_t bytes, double send_rate);

  double Estimate() const;
  double Best() const { return bandwidth_filter_.GetBest(); }
  uint32_t Base() const;
  uint32_t JumboLength() const;
  uint32_t JumboTimeMs() const;
  uint32_t RttAllowance() const;
  // How long the far end holds an acknowledgement at the link's estimate.
  uint32_t PeerAckHoldMs() const;
  uint32_t FlightFloor() const;
  bool Underused() const;
  // Bytes in flight stand well above the BDP at the estimate.
  bool HoldsQueue() const;
  bool LatencyElevated(uint32_t latency) const;
  // This round sent all its window, its pace budget or a start-up's pace
  // allowed: what it delivered speaks of the path, not of what the link was
  // handed.
  bool Pressed() const;
  // The last round's flight drained: it waited for data, the link idled in
  // it, whatever its first sends pressed.
  bool RoundIdled() const { return last_round_flight_min_ == 0; }
  bool LatencyHigh(uint32_t latency1, uint32_t latency2) const;
  bool ProbeLatencyLimited() const;
  bool HasRoundSamples() const { return round_rtt_count_ > 0; }
  uint32_t RoundRttMean() const;
  void ResetRoundRtt();
  void TakeBandwidthSample(double value);
  // The far end reported its receive rate within kPeerRateFreshMs.
  bool HasFreshPeerRate(uint16_t now) const;
  // |rate| no higher than what the peer last reported receiving, while that
  // report is recent: a sender's own rate counts packets a shallow queue
  // dropped.
  double DeliveredAtMost(double rate, uint16_t now) const;
  // What the far end received over the last |span_ms| at least, bytes per
  // second (0 before that much has passed); DeliverySpanMs() is a few round
  // trips.
  double SpanDeliveryRate(uint16_t now, uint16_t span_ms) const;
  uint16_t DeliverySpanMs() const;
  // The span a settled estimate's samples are measured over: longer than
  // DeliverySpanMs on a link whose delivery comes in bursts.
  uint16_t SampleSpanMs() const;

  uint32_t mode_ = BBR_STARTUP;
  bool full_bandwidth_reached_ = false;

  BandwidthFilter bandwidth_filter_;
  MinRttFilter min_rtt_filter_;
  JitterFilter jitter_filter_;
  RttRing rtt_ring_;

  uint32_t round_rtt_count_ = 0;
  uint32_t round_rtt_sum_ = 0;
  // A round's shortest round trip before it has any.
  static constexpr uint32_t kNoRoundRtt = 65535;
  uint32_t round_rtt_min_ = kNoRoundRtt;

  RateMeter delivery_meter_;
  DeliverySpan delivery_span_;
  RateMeter send_meter_;

  uint32_t congestion_window_ = 0;
  uint32_t target_window_ = 0;
  uint32_t bytes_in_flight_ = 0;
  uint32_t packets_in_flight_ = 0;
  uint32_t pacing_budget_ = 0;
  uint32_t bytes_sent_this_period_ = 0;
  uint32_t headroom_quarters_ = 4;
  float cwnd_gain_ = 2.0f;
  float pacing_gain_ = 2.0f;

  uint64_t total_acked_ = 0;
  uint64_t total_sent_ = 0;
  uint64_t acked_at_round_start_ = 0;
  uint64_t sent_at_round_start_ = 0;
  uint64_t round_counter_ = 0;
  // One past the round of the last stream resend while the window holds;
  // 0: none lately.
  uint64_t resend_round_ = 0;
  uint16_t last_round_time_ = 0;
  bool has_last_round_time_ = false;

  double last_round_bandwidth_ = 0;
  uint32_t full_bandwidth_count_ = 0;
  uint32_t plateau_count_ = 0;
  double last_recorded_estimate_ = -1;

  uint32_t locked_bandwidth_ = 0;
  uint32_t locked_scale_ = 20;

  bool round_start_pending_ = false;
  bool window_reached_ = false;
  bool budget_reached_ = false;
  // This round spent a paced start-up's pace.
  bool pace_reached_ = false;
  // The last round sent all its window or budget allowed (a new link's
  // first sends count as such).
  bool last_round_pressed_ = true;
  // The start-up's meters hold a round whose acknowledgements were of sends
  // that did not press the link.
  bool meters_hold_unpressed_rounds_ = false;
  double startup_reference_ = 0;
  uint32_t startup_flat_rounds_ = 0;
  uint16_t startup_reference_time_ = 0;
  // A round of the start-up's current span neither pressed the link nor
  // stood behind a queue.
  bool startup_span_unpressed_ = false;
  // The least in flight after an acknowledgement in this round / in the
  // last one (OnRoundStart): did the link idle in it, did a queue stand
  // through it.
  uint32_t round_flight_min_ = UINT32_MAX;
  uint32_t last_round_flight_min_ = UINT32_MAX;
  // The start-up's last round that was pressed, stood behind a queue, grew
  // a quarter past the rate then or came after a gap, and that rate
  // (IsStartupStalled).
  uint16_t startup_stall_time_ = 0;
  uint16_t startup_stall_round_time_ = 0;  // of the last round seen
  double startup_stall_reference_ = 0;
  bool startup_stalled_ = false;
  // Settled, the last span was acknowledged far under the estimate with
  // the round trips above the path's (WantsTransportRoundTrip).
  bool estimate_may_be_tall_ = false;
  // Rounds of that doubt the path's queue confirmed, and the bytes
  // acknowledged and the time at the first of them.
  uint32_t tall_estimate_rounds_ = 0;
  uint64_t tall_estimate_acked_ = 0;
  uint16_t tall_estimate_time_ = 0;
  uint32_t startup_overflow_reports_ = 0;
  bool mostly_utilized_ = false;
  bool skip_feedback_ = false;
  bool application_limited_ = true;
  int32_t application_limited_countdown_ = 2;
  uint32_t delivery_rounds_ = 0;
  uint32_t adjustment_count_ = 0;
  float loss_ratio_ = 0;

  uint16_t clock_ = 0;
  bool has_clock_ = false;
  // Pacing: bytes that may leave now (negative after a packet larger than
  // what had accrued), and the phase of the probing cycle with its start.
  double pacing_credit_ = 0;
  uint32_t cycle_phase_ = 0;
  uint16_t cycle_start_ = 0;
  // The rate delivered over the last whole probing cycle (0: no cycle yet
  // since the estimate settled), measured from a mark at each cycle's start.
  bool cycle_marked_ = false;
  uint16_t cycle_mark_time_ = 0;
  uint64_t cycle_mark_acked_ = 0;
  double last_cycle_rate_ = 0;
  bool gentle_probe_ = false;
  // The loss ratio of the far end's last report, as reported.
  float reported_loss_ratio_ = 0;
  uint32_t startup_overflows_ = 0;
  // A start-up that ended on its delivered rate, with no loss reported while
  // it ran: the first loss reported soon after it ended (the far end counts
  // loss a second at a time) is the overflow of its last rounds.
  bool startup_saw_loss_ = false;
  bool startup_loss_may_follow_ = false;
  uint16_t startup_end_time_ = 0;
  // The bandwidth filter's round when the last start-up ended.
  uint64_t startup_end_filter_round_ = 0;
  // See ReportsSpanStartup().
  bool startup_loss_reported_ = false;
  // A start-up run again on a burst, whose base leaves out the jitter: what
  // a link shows of it then is the queue of its own start-ups. Every change
  // of mode clears it, so it is set after the restart's own.
  bool restarted_startup_ = false;
  // When a report of the far end's receive rate last moved the bandwidth
  // filter on a round.
  bool has_feedback_round_ = false;
  uint16_t feedback_round_time_ = 0;
  bool Paced() const;
  // A start-up over a path long enough to pace on the millisecond clock
  // sends its window over one minimum round trip.
  bool StartupPaced() const;
  double StartupPacingRate() const;
  // Sends are held by the pacing credit (the probing phase's or a paced
  // start-up's).
  bool CreditPaced() const;
  // Credit at |rate| for |elapsed| ms, capped at a burst of 2 ms of it or
  // |burst_floor| bytes, whichever is more.
  void AccruePacingCredit(double rate, double burst_floor, uint16_t elapsed);
  double CycleGain() const;
  double peer_rate_ = 0;
  uint16_t peer_rate_time_ = 0;
  bool has_peer_rate_ = false;
  bool bursty_delivery_ = false;
  uint16_t transport_rtt_ = 0;
  uint16_t transport_rtt_time_ = 0;
  bool has_transport_rtt_ = false;
  bool stream_transport_ = false;
  bool slow_link_ = false;
  // The probe's last draining phase ended with its flight above the BDP at
  // the shortest round trip (links that send into a socket only).
  bool drain_ended_above_bdp_ = false;
  // The shortest round trip of the round that ended last.
  uint32_t last_round_rtt_min_ = kNoRoundRtt;
  // What the start-up's last two rounds delivered over a round trip, the
  // newer first; and the same as counted towards the start-up's end.
  double startup_round_rates_[2] = {0, 0};
  double startup_counted_rates_[2] = {0, 0};
  // When a lost window last lowered the estimate.
  bool has_window_lost_time_ = false;
  uint16_t window_lost_time_ = 0;
};

}  // namespace kelvaron

#endif  // NET_BBRCONGESTIONCONTROL_H_
