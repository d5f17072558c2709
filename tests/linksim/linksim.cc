/*
 * Drives a congestion controller through a simulated link in virtual time, with no threads or real
 * clock. Events wait in a time-ordered queue, and RunUntil moves the clock from one to the next. A
 * sent packet passes an optional socket queue, the drop tests, a bottleneck and a one-way delay;
 * its ack then travels back, updates the controller and lets more packets out. Statistics are kept
 * in fixed time bins, which must be closed up to an event's time before the event is handled.
 * BondedLinks runs several such links in small common steps and spreads one numbered flow over
 * them, tracking its in-order delivery.
 */
#include "tests/linksim/linksim.h"

#include <algorithm>
#include <cmath>

#include "webrtc/channel/connectionchooser.h"
#include "webrtc/channel/flowplacement.h"
#include "webrtc/connection/fake_connectionwrapper.h"

namespace kelvaron {
namespace linksim {

namespace {

// The controller's 16-bit millisecond clock starts half a second before it
// wraps, so every run crosses the wrap.
constexpr int64_t kClockStartMs = 65536 - 500;
// When the sender waits for its budget or its source, it looks again this
// much later.
constexpr int64_t kPaceRetryUs = 1000;
constexpr int64_t kFeedbackUs = 100000;
// Send and receive rates are both measured over this sliding span.
constexpr int64_t kRateWindowUs = 1000000;
// Marks a link's packet that carries no number of the bonded flow: one from the link's own first
// window, or a start-up copy.
constexpr uint64_t kNotOfTheFlow = UINT64_MAX;
// The rate-based flow window's bins and spans.
constexpr int64_t kFlowBinUs = 10000;
// FlowWindow divides these spans by the bin length as integers, so they must stay whole multiples
// of it: ten bins per rate span, a hundred bins of memory.
constexpr int64_t kFlowRateSpanUs = 100000;
constexpr int64_t kFlowRateMemoryUs = 1000000;

}  // namespace

// The + 1 on the random state matters for a seed of 0: xorshift started from zero yields zeros for
// ever.
LinkSimulator::LinkSimulator(const Config& config)
    : config_(config),
      rate_(config.rate),
      one_way_delay_us_(config.one_way_delay_us),
      tokens_(config.burst_bytes),
      socket_window_(config.socket_window_packets),
      source_(config.source_rate),
      random_state_(config.seed * 0x9E3779B97F4A7C15ull + 1) {
  // The first bin must exist before anything is sent, because a drop or a queue change writes to
  // the last bin.
  bins_.emplace_back();
  bbr_.SetStreamTransport(config.socket_window_packets != 0);
  Schedule(config_.period_us, EventKind::kPeriodic);
  Schedule(kFeedbackUs, EventKind::kFeedbackTimer);
  // No feeder can be set yet, so the first window leaves at time 0 on the link's own account, even
  // for a link that BondedLinks will feed later.
  TrySend();
}

// The packet is an index into packets_. The value and loss are read only for kFeedback events, as
// the receive rate and loss ratio.
void LinkSimulator::Schedule(int64_t time_us, EventKind kind, uint64_t packet, double value,
                             float loss) {
  events_.push(Event{time_us, next_order_++, kind, packet, value, loss});
}

// Handles events up to and including time_us, also those that handlers add on the way, then sets
// the clock to time_us even if nothing happened there. time_us must not lie before the current
// time, as the clock would go back.
void LinkSimulator::RunUntil(int64_t time_us) {
  while (!events_.empty() && events_.top().time_us <= time_us) {
    Event event = events_.top();
    events_.pop();
    // Must come before the handler runs: the time since the last change belongs to the old queue
    // length, and counters raised by the handler must land in the bin of the event's own time.
    CloseBins(event.time_us);
    now_us_ = event.time_us;
    Handle(event);
  }
  CloseBins(time_us);
  now_us_ = time_us;
}

void LinkSimulator::Handle(const Event& event) {
  switch (event.kind) {
    case EventKind::kBottleneckDone: {
      // The packet being transmitted stays at the front until it is done, so it counts towards
      // queue_bytes_ and the buffer limit.
      uint64_t id = bottleneck_.front();
      bottleneck_.pop_front();
      SetQueue(queue_bytes_ - packets_[id].bytes);
      // Cleared before StartBottleneck, which returns at once while the bottleneck is busy.
      bottleneck_busy_ = false;
      Schedule(now_us_ + one_way_delay_us_, EventKind::kReceive, id);
      StartBottleneck();
      break;
    }
    case EventKind::kReceive:
      OnReceive(event.packet);
      break;
    case EventKind::kAck:
      OnAck(event.packet);
      break;
    case EventKind::kFeedbackTimer:
      SendFeedback();
      Schedule(now_us_ + kFeedbackUs, EventKind::kFeedbackTimer);
      break;
    case EventKind::kFeedback:
      // The receive rate and loss are as old as the one-way delay, while the send rate and
      // smoothed RTT are those at the feedback's arrival.
      bbr_.OnFeedback(Now16(), event.value, SendRate(), smoothed_rtt_, event.loss);
      CheckInvariants();
      TrySend();
      break;
    case EventKind::kPace:
      // Cleared first so that TrySend can schedule the next look; the flag keeps it to one pending
      // kPace event.
      pace_pending_ = false;
      TrySend();
      break;
    case EventKind::kSocketResend:
      // Only the controller hears of the resend; no packet enters the path for it here.
      bbr_.OnStreamResend();
      TrySend();
      break;
    case EventKind::kPeriodic:
      // A smoothed RTT of 0 means no ack has given a sample yet. Afterwards the smoothed value
      // serves as both the sample and the average.
      if (smoothed_rtt_)
        bbr_.OnLatencySample(Now16(), smoothed_rtt_, smoothed_rtt_,
                             static_cast<uint16_t>(jitter_.GetAverage()), SendRate());
      bbr_.OnRoundEnd(SendRate());
      CheckInvariants();
      Schedule(now_us_ + config_.period_us, EventKind::kPeriodic);
      TrySend();
      break;
  }
}

// The cast does the wrapping: the clock reads 65036 at time 0 and 0 at 500 ms. Differences between
// two readings must be cast back to 16 bits, as OnAck does.
uint16_t LinkSimulator::Now16() const {
  return static_cast<uint16_t>(kClockStartMs + now_us_ / 1000);
}

// Each draw changes the state, so outcomes depend on the order in which packets enter the path.
// Without configured loss no draw is made.
bool LinkSimulator::RandomLoss() {
  if (config_.loss <= 0) return false;
  // xorshift64*: the same sequence on every machine.
  random_state_ ^= random_state_ >> 12;
  random_state_ ^= random_state_ << 25;
  random_state_ ^= random_state_ >> 27;
  uint64_t value = random_state_ * 0x2545F4914F6CDD1Dull;
  // The top 53 bits divided by 2^53 give a double in [0, 1), so a loss of 0.01 drops about one
  // packet in a hundred.
  return static_cast<double>(value >> 11) / 9007199254740992.0 < config_.loss;
}

// Bytes per second over the last second. The divisor is the full second even at the start: 50000
// bytes sent in the first 100 ms read as 50000 bytes per second.
double LinkSimulator::SendRate() {
  while (!recent_sends_.empty() && recent_sends_.front().first <= now_us_ - kRateWindowUs) {
    recent_send_bytes_ -= recent_sends_.front().second;
    recent_sends_.pop_front();
  }
  return static_cast<double>(recent_send_bytes_) * 1000000 / kRateWindowUs;
}

// Not a pure query, as it moves the controller's clock on. The window test is strict and ignores
// the next packet's size, so the last packet let through may carry the bytes in flight past the
// window.
bool LinkSimulator::CanSend() {
  bbr_.AdvanceClock(Now16());
  return bbr_.HasSendBudget() && bbr_.GetBytesInFlight() < bbr_.GetCongestionWindow();
}

void LinkSimulator::TrySend() {
  // A fed link sends nothing by itself from here on; its feeder decides and calls SendOne.
  if (feeder_) {
    feeder_();
    return;
  }
  bbr_.AdvanceClock(Now16());
  // An under-fed sender: what was not sent waits, at most a window's worth
  // or its own backlog's.
  source_.Accrue(now_us_, config_.source_backlog_bytes ? config_.source_backlog_bytes : bbr_.GetCongestionWindow());
  uint32_t bytes = config_.packet_bytes;
  // A full window needs no timer: the next ack, feedback or periodic event calls TrySend again.
  while (bbr_.GetBytesInFlight() < bbr_.GetCongestionWindow()) {
    // A lack of budget or data can end merely by time passing, with no event to announce it, hence
    // the scheduled retry.
    if (!bbr_.HasSendBudget() || !source_.Has(bytes)) {
      if (!pace_pending_) {
        pace_pending_ = true;
        Schedule(now_us_ + kPaceRetryUs, EventKind::kPace);
      }
      break;
    }
    source_.Take(bytes);
    SendOne();
  }
  CheckInvariants();
}

void DataSource::SetRate(double rate, int64_t now_us) {
  if (rate_ <= 0) {
    // Data handed over in bursts stays; an endless source had none.
    if (burst_every_us_ == 0) bytes_ = 0;
    // Accrual starts now, so the time before earns nothing: a source switched at 5 s to 1000000
    // bytes per second holds 100000 new bytes at 5.1 s.
    time_us_ = now_us;
  }
  rate_ = rate;
  burst_every_us_ = 0;
}

// The first burst is due at once. every_us must be positive, since Accrue takes 0 to mean that
// there are no bursts. Endless() is asked before the fields it may depend on change.
void DataSource::SetBursts(double bytes, int64_t every_us, int64_t now_us) {
  if (Endless()) bytes_ = 0;
  rate_ = 0;
  burst_bytes_ = bytes;
  burst_every_us_ = every_us;
  next_burst_us_ = now_us;
}

// Brings the waiting data up to now_us and discards what exceeds the cap. Bursts missed since the
// last call are all made up: three of 10000 bytes under a cap of 25000 leave 25000.
void DataSource::Accrue(int64_t now_us, double cap) {
  if (burst_every_us_ > 0) {
    for (; next_burst_us_ <= now_us; next_burst_us_ += burst_every_us_)
      bytes_ = std::min(cap, bytes_ + burst_bytes_);
    return;
  }
  if (rate_ <= 0) return;
  // At 1250000 bytes per second, 2 ms add 2500 bytes.
  bytes_ = std::min(cap, bytes_ + rate_ * (now_us - time_us_) / 1e6);
  time_us_ = now_us;
}

void LinkSimulator::SetSourceRate(double rate) { source_.SetRate(rate, now_us_); }

void LinkSimulator::SetSourceBursts(double bytes, int64_t every_us) { source_.SetBursts(bytes, every_us, now_us_); }

// Sends without asking whether the controller allows it; callers check first. The id is the
// packet's index in packets_ and serves as its sequence number on this link.
void LinkSimulator::SendOne() {
  const uint32_t bytes = config_.packet_bytes;
  uint64_t id = packets_.size();
  // The controller's mark is kept with the packet and handed back when it is acked or found lost.
  bool mark = bbr_.OnPacketSent(bytes);
  packets_.push_back(Packet{now_us_, bytes, mark});
  recent_sends_.emplace_back(now_us_, bytes);
  recent_send_bytes_ += bytes;
  if (config_.socket_window_packets == 0) {
    EnterPath(id);
    return;
  }
  // sent_us is already set, so the RTT the controller sees includes the wait in this queue. The
  // socket's own RTT starts at released_us.
  socket_queue_.push_back(id);
  ReleaseFromSocket();
}

// A packet is dropped when the link is cut, by chance, or when it does not fit whole into the
// buffer. The sender is not told here: OnAck finds the gap when a later packet is acked.
void LinkSimulator::EnterPath(uint64_t id) {
  const uint32_t bytes = packets_[id].bytes;
  if (cut_ || RandomLoss() || queue_bytes_ + bytes > config_.buffer_bytes) {
    ++CurrentBin().dropped;
    // A TCP link's socket sends it again once the path's round trip has
    // shown it lost, and the link reads that from the socket.
    if (config_.socket_window_packets != 0) Schedule(now_us_ + 2 * one_way_delay_us_, EventKind::kSocketResend);
    // A drop is reported like an arrival, so that the bonded flow does not wait for this packet.
    if (done_) done_(id);
    return;
  }
  bottleneck_.push_back(id);
  SetQueue(queue_bytes_ + bytes);
  StartBottleneck();
}

// A packet dropped on the path keeps its place in the socket's window until OnAck finds it lost.
void LinkSimulator::ReleaseFromSocket() {
  while (!socket_queue_.empty() && socket_in_flight_ < socket_window_) {
    const uint64_t id = socket_queue_.front();
    socket_queue_.pop_front();
    packets_[id].released_us = now_us_;
    ++socket_in_flight_;
    EnterPath(id);
  }
}

void LinkSimulator::OnSocketPacketDone(uint64_t id, bool acked) {
  const Packet& packet = packets_[id];
  // A negative release time means the packet did not go through the socket queue, so it holds no
  // place in the socket's window.
  if (packet.released_us < 0) return;
  --socket_in_flight_;
  if (acked) {
    // One more packet per ack doubles the window in a round trip: ten acked packets turn 10 into
    // 20. A loss leaves it unchanged.
    ++socket_window_;
    const double rtt_us = static_cast<double>(now_us_ - packet.released_us);
    // Zero stands for no sample yet. With an average of 40000 us, a sample of 48000 us gives 41000
    // us.
    socket_rtt_us_ = socket_rtt_us_ == 0 ? rtt_us : 0.125 * rtt_us + 0.875 * socket_rtt_us_;
    bbr_.OnTransportRoundTrip(Now16(), static_cast<uint16_t>(std::lround(socket_rtt_us_ / 1000)));
  }
  ReleaseFromSocket();
}

// Puts the front packet on the wire if the bottleneck is free. It may be called at any time, as a
// busy or empty bottleneck makes it do nothing.
void LinkSimulator::StartBottleneck() {
  if (bottleneck_busy_ || bottleneck_.empty()) return;
  bottleneck_busy_ = true;
  const uint32_t bytes = packets_[bottleneck_.front()].bytes;
  double seconds = bytes / rate_;
  if (config_.burst_bytes > 0) {
    // Tokens gathered while the queue was short let packets through at
    // once; without them a packet waits until enough have accrued.
    tokens_ = std::min<double>(config_.burst_bytes, tokens_ + rate_ * (now_us_ - tokens_time_us_) / 1e6);
    tokens_time_us_ = now_us_;
    seconds = tokens_ >= bytes ? 0 : (bytes - tokens_) / rate_;
    // The count may go below zero, and the wait then pays it back. With 500 tokens at 1000000
    // bytes per second, a 1500-byte packet takes 1 ms and leaves -1000, which accrues to 0 by the
    // time it is done.
    tokens_ -= bytes;
  }
  // At least 1 us, so that even a packet let through by tokens finishes later than it started.
  int64_t duration = std::max<int64_t>(1, std::llround(seconds * 1000000));
  Schedule(now_us_ + duration, EventKind::kBottleneckDone);
}

void LinkSimulator::OnReceive(uint64_t id) {
  uint32_t bytes = packets_[id].bytes;
  CurrentBin().delivered_bytes += bytes;
  if (done_) done_(id);
  recent_receives_.emplace_back(now_us_, bytes);
  recent_receive_bytes_ += bytes;
  // Sequence gaps since the last feedback give the peer's loss ratio.
  uint64_t expected_from = received_any_ ? highest_received_ + 1 : 0;
  // If 4 was the highest id and 7 arrives, three packets were expected and one came, which reads
  // as a loss of 2/3 if feedback is sent then.
  if (id >= expected_from) {
    expected_in_period_ += id - expected_from + 1;
    highest_received_ = id;
    received_any_ = true;
  }
  ++received_in_period_;
  int64_t ack_at = now_us_;
  // Acks leave at the next multiple of the batch time, strictly after now: with 10000 us, arrivals
  // at 12000 leave at 20000, and those at 20000 leave at 30000.
  if (config_.ack_batch_us > 0) ack_at = (now_us_ / config_.ack_batch_us + 1) * config_.ack_batch_us;
  // A negative start turns holding off, and a repeat time of 0 gives a single hold. With holds of
  // 50 ms every 200 ms from 1 s on, an arrival at 1.23 s is 30 ms into a hold and its ack leaves
  // at 1.25 s, or later if its batch does.
  if (config_.ack_hold_at_us >= 0 && now_us_ >= config_.ack_hold_at_us) {
    const int64_t since = now_us_ - config_.ack_hold_at_us;
    const int64_t into = config_.ack_hold_every_us > 0 ? since % config_.ack_hold_every_us : since;
    if (into < config_.ack_hold_us) ack_at = std::max(ack_at, now_us_ - into + config_.ack_hold_us);
  }
  Schedule(ack_at + one_way_delay_us_, EventKind::kAck, id);
}

// The rate covers the last second, but the loss covers only the time since the previous call. The
// loss counters restart even when no feedback goes out because nothing arrived in that second.
void LinkSimulator::SendFeedback() {
  while (!recent_receives_.empty() && recent_receives_.front().first <= now_us_ - kRateWindowUs) {
    recent_receive_bytes_ -= recent_receives_.front().second;
    recent_receives_.pop_front();
  }
  double rate = static_cast<double>(recent_receive_bytes_) * 1000000 / kRateWindowUs;
  float loss = 0;
  // The test also keeps an idle period, with nothing expected, from dividing by zero.
  if (expected_in_period_ > received_in_period_)
    loss = static_cast<float>(expected_in_period_ - received_in_period_) / expected_in_period_;
  expected_in_period_ = 0;
  received_in_period_ = 0;
  if (rate > 0) Schedule(now_us_ + one_way_delay_us_, EventKind::kFeedback, 0, rate, loss);
}

// Takes the RTT sample first, then reports the gaps as lost, then the ack itself. TrySend comes
// last because it may append to packets_, into which the references here point.
void LinkSimulator::OnAck(uint64_t id) {
  const uint16_t now = Now16();
  Packet& packet = packets_[id];
  uint16_t sent = static_cast<uint16_t>(kClockStartMs + packet.sent_us / 1000);
  // The 16-bit difference stays right across the wrap: sent at 65500 and acked at 20 gives 56 ms.
  uint16_t rtt = static_cast<uint16_t>(now - sent);
  double send_rate = SendRate();
  if (rtt != 0) {
    // The connection's latency averages: a jitter sample is how much the
    // RTT fell since the last sample, the smoothed RTT an EWMA of 1/8.
    if (last_rtt_ != 0) jitter_.AddSample(rtt <= last_rtt_ ? last_rtt_ - rtt : 0);
    // Rounding to whole milliseconds hides small changes: at an average of 100, a sample of 103
    // leaves it at 100, while 104 makes it 101.
    smoothed_rtt_ = smoothed_rtt_ == 0
                        ? rtt
                        : static_cast<uint16_t>(std::lround(0.125 * rtt + 0.875 * smoothed_rtt_));
    last_rtt_ = rtt;
    bbr_.OnLatencySample(now, rtt, smoothed_rtt_, static_cast<uint16_t>(jitter_.GetAverage()),
                         send_rate);
  }
  // Nothing is reordered here: every earlier packet still outstanding was
  // lost.
  for (uint64_t q = first_outstanding_; q < id; ++q) {
    // With 5 the oldest outstanding packet, an ack for 8 declares 5, 6 and 7 lost, unless already
    // done.
    Packet& lost = packets_[q];
    if (lost.done) continue;
    lost.done = true;
    ++packets_lost_;
    bbr_.OnPacketLost(now, lost.bytes, send_rate, smoothed_rtt_, lost.round_mark);
    OnSocketPacketDone(q, false);
  }
  packet.done = true;
  OnSocketPacketDone(id, true);
  bbr_.OnPacketAcked(now, packet.bytes, send_rate, smoothed_rtt_, packet.round_mark);
  while (first_outstanding_ < packets_.size() && packets_[first_outstanding_].done)
    ++first_outstanding_;
  CheckInvariants();
  TrySend();
}

void LinkSimulator::SetQueue(uint32_t bytes) {
  // CloseBins has added the area up to now at the old length.
  queue_bytes_ = bytes;
  // Both extremes belong to the bin of the current time, which holds because RunUntil closes bins
  // before it handles an event.
  CurrentBin().max_queue = std::max(CurrentBin().max_queue, bytes);
  CurrentBin().min_queue = std::min(CurrentBin().min_queue, bytes);
}

LinkSimulator::Bin& LinkSimulator::CurrentBin() { return bins_.back(); }

// Spreads the queue's byte-microseconds over the bins they fall in. With bins of 100 ms and an
// unchanged queue, going from 80 ms to 250 ms adds 20 ms to the first bin, 100 ms to the second
// and 50 ms to the third. A time exactly on a boundary closes the bin, so events there count in
// the next one.
void LinkSimulator::CloseBins(int64_t until_us) {
  while (true) {
    int64_t bin_end = static_cast<int64_t>(bins_.size()) * config_.bin_us;
    int64_t segment_end = std::min(until_us, bin_end);
    if (segment_end > queue_changed_us_) {
      CurrentBin().queue_byte_us += static_cast<double>(queue_bytes_) * (segment_end - queue_changed_us_);
      queue_changed_us_ = segment_end;
    }
    if (until_us < bin_end) break;
    Bin& bin = CurrentBin();
    // The controller is sampled once, as the bin closes; the bin still open has no sample.
    bin.mode = bbr_.GetMode();
    bin.window = bbr_.GetCongestionWindow();
    bin.estimate = bbr_.GetBandwidthEstimate();
    bins_.emplace_back();
    // Starting from the present length gives a bin without any queue change the right extremes.
    CurrentBin().max_queue = queue_bytes_;
    CurrentBin().min_queue = queue_bytes_;
  }
}

// Violations are counted rather than stopping the run. The small margins on the gain allow for
// float rounding.
void LinkSimulator::CheckInvariants() {
  bool ok = bbr_.GetCongestionWindow() >= 1000 && bbr_.GetHeadroomQuarters() >= 4;
  if (bbr_.GetMode() == BbrCongestionControl::BBR_PROBE_BW)
    ok = ok && bbr_.GetPacingGain() >= 1.2f - 1e-4f && bbr_.GetPacingGain() <= 2.0f + 1e-4f;
  if (!ok) ++invariant_violations_;
}

// Works on whole bins but divides by the exact span, so both times should be multiples of the bin
// length, with to_us the later. Bins not reached yet count as nothing. The other bin-based
// statistics select bins the same way.
double LinkSimulator::DeliveredRate(int64_t from_us, int64_t to_us) const {
  uint64_t bytes = 0;
  for (int64_t b = from_us / config_.bin_us; b < to_us / config_.bin_us; ++b)
    if (b < static_cast<int64_t>(bins_.size())) bytes += bins_[b].delivered_bytes;
  return static_cast<double>(bytes) * 1000000 / (to_us - from_us);
}

// Weighted by time: byte-microseconds divided by microseconds give bytes.
double LinkSimulator::AverageQueue(int64_t from_us, int64_t to_us) const {
  double area = 0;
  for (int64_t b = from_us / config_.bin_us; b < to_us / config_.bin_us; ++b)
    if (b < static_cast<int64_t>(bins_.size())) area += bins_[b].queue_byte_us;
  return area / (to_us - from_us);
}

uint32_t LinkSimulator::MaxQueue(int64_t from_us, int64_t to_us) const {
  uint32_t max = 0;
  for (int64_t b = from_us / config_.bin_us; b < to_us / config_.bin_us; ++b)
    if (b < static_cast<int64_t>(bins_.size())) max = std::max(max, bins_[b].max_queue);
  return max;
}

// The largest of the windows' minima, so a queue that empties within a window does not count
// there: minima of 0, 4500 and 1500 give 4500. A last window that does not fit whole is left out.
// window_us must be positive for the loop to end, and at least a bin long to find bins.
uint32_t LinkSimulator::StandingQueue(int64_t from_us, int64_t to_us, int64_t window_us) const {
  uint32_t standing = 0;
  for (int64_t t = from_us; t + window_us <= to_us; t += window_us) {
    uint32_t low = UINT32_MAX;
    for (int64_t b = t / config_.bin_us; b < (t + window_us) / config_.bin_us; ++b)
      if (b < static_cast<int64_t>(bins_.size())) low = std::min(low, bins_[b].min_queue);
    if (low != UINT32_MAX) standing = std::max(standing, low);
  }
  return standing;
}

uint64_t LinkSimulator::Dropped(int64_t from_us, int64_t to_us) const {
  uint64_t dropped = 0;
  for (int64_t b = from_us / config_.bin_us; b < to_us / config_.bin_us; ++b)
    if (b < static_cast<int64_t>(bins_.size())) dropped += bins_[b].dropped;
  return dropped;
}

// Counts by exact send time rather than by bin, and includes packets dropped later.
double LinkSimulator::SentPackets(int64_t from_us, int64_t to_us) const {
  uint64_t sent = 0;
  for (const Packet& packet : packets_)
    if (packet.sent_us >= from_us && packet.sent_us < to_us) ++sent;
  return sent;
}

// Returns the start of the first bin that ended in this mode, or -1. A visit that begins and ends
// between two bin ends goes unseen. The open last bin is skipped, as it has no sample.
int64_t LinkSimulator::FirstTimeInMode(uint32_t mode) const {
  for (size_t b = 0; b + 1 < bins_.size(); ++b)
    if (bins_[b].mode == mode) return static_cast<int64_t>(b) * config_.bin_us;
  return -1;
}

// The callbacks hold this object's address and the link's index, so the object must stay where it
// is while its links run.
BondedLinks::BondedLinks(const std::vector<LinkSimulator::Config>& links, double source_rate,
                         int64_t step_us)
    : credits_(links.size()), source_(source_rate), step_us_(step_us), flow_numbers_(links.size()) {
  for (const LinkSimulator::Config& config : links) {
    links_.push_back(std::make_unique<LinkSimulator>(config));
    links_.back()->SetFeeder([this] { Feed(); });
    const size_t index = links_.size() - 1;
    links_.back()->SetDone([this, index](uint64_t packet) { OnDone(index, packet); });
  }
}

BondedLinks::~BondedLinks() = default;

void BondedLinks::UseChooser(std::unique_ptr<ConnectionChooser> chooser) {
  chooser_ = std::move(chooser);
  views_.clear();
  // Ids start at 1, and the chosen link's index is recovered as the id less 1.
  for (size_t i = 0; i < links_.size(); ++i) views_.push_back(std::make_unique<FakeConnectionWrapper>(i + 1));
}

// Refreshes each view from its link's controller, then lets the chooser decide. Links that cannot
// send are offered too, flagged by can_send. Returns the link's index, or -1 when no link is
// chosen.
int BondedLinks::ChooseWithChooser(uint32_t bytes) {
  ConnectionList candidates;
  for (size_t i = 0; i < links_.size(); ++i) {
    LinkSimulator& link = *links_[i];
    FakeConnectionWrapper& view = *views_[i];
    const BbrCongestionControl& bbr = link.bbr();
    view.can_send = link.CanSend();
    view.able_to_send = view.can_send;
    view.estimate = bbr.GetBandwidthEstimateMbps();
    view.settled = bbr.HasReachedFullBandwidth();
    view.probe_gain = bbr.GetProbeGain();
    view.min_latency = bbr.GetMinRtt();
    view.latency = bbr.GetMinRtt();
    view.latency_sample = bbr.GetMinRtt() != 0;
    view.bytes_in_flight = bbr.GetBytesInFlight();
    view.window = bbr.GetCongestionWindow();
    view.inflight_limit = view.window;
    candidates.push_back(&view);
  }
  // As the channel narrows them: over links of unlike delays a flow kept on
  // the quick links, then on any links those that deliver earliest. The one
  // flow here is never moved to the slow links: that takes others to fill
  // the quick ones. Each link's controller learns whether it is slow, as the
  // channel tells its links.
  if (placement_) {
    const bool slow_links = MarkSlowLinks(candidates);
    // Reads the flags just set on the views by MarkSlowLinks, so it has to follow that call.
    for (size_t i = 0; i < links_.size(); ++i) links_[i]->bbr().SetSlowLink(views_[i]->slow_link);
    if (slow_links && placement_->LinksFor(1, QuickLinksCapacity(candidates), now_us_ / 1000) == FlowLinks::kQuick) {
      candidates = QuickLinks(candidates);
    }
    KeepEarliestArrivals(candidates, bytes);
  }
  if (candidates.empty()) return -1;
  CricketConnectionWrapper* chosen = chooser_->Choose(candidates, bytes);
  if (chosen == nullptr) return -1;
  if (placement_) placement_->OnSent(1, bytes);
  chooser_->OnConnectionUsed(chosen);
  return static_cast<int>(chosen->GetId()) - 1;
}

// Has its effect together with UseChooser, whose views the placement works on.
void BondedLinks::UseFlowPlacement() { placement_ = std::make_unique<FlowPlacement>(); }

// The shared clock moves first and the links catch up one by one, so Feed can tell from the clocks
// whether all have arrived. The last step is cut short to end at time_us.
void BondedLinks::RunUntil(int64_t time_us) {
  while (now_us_ < time_us) {
    now_us_ = std::min(time_us, now_us_ + step_us_);
    for (auto& link : links_) link->RunUntil(now_us_);
    Feed();
  }
}

void BondedLinks::SetSourceRate(double rate) { source_.SetRate(rate, now_us_); }

void BondedLinks::Feed() {
  // A link calls back while the step runs it ahead of the others: the
  // sender acts at the step's end, when every link has reached it.
  if (feeding_) return;
  for (auto& link : links_)
    if (link->now_us() != now_us_) return;
  feeding_ = true;
  source_.Accrue(now_us_, 200000);
  while (true) {
    // The first link's packet size stands for all in the flow's accounting, so the links must be
    // configured with the same size.
    const uint32_t bytes = links_.front()->config().packet_bytes;
    if (!source_.Has(bytes)) break;
    const uint32_t window = FlowWindow();
    // A window of 0 sets no limit on the flow.
    if (window > 0 && flow_outstanding_ + bytes > window) break;
    size_t chosen;
    if (chooser_) {
      const int picked = ChooseWithChooser(bytes);
      if (picked < 0) break;
      chosen = static_cast<size_t>(picked);
    } else {
      chosen = ChooseByCredits();
      if (chosen == links_.size()) break;
    }
    source_.Take(bytes);
    flow_outstanding_ += bytes;
    // Numbered by the link's own count: a link sends its first window by
    // itself as it is made, before it has a feeder.
    flow_numbers_[chosen].resize(links_[chosen]->packets_sent(), kNotOfTheFlow);
    // Number and send time must be stored before SendOne: a packet dropped on entering the path
    // calls OnDone from inside that call.
    flow_numbers_[chosen].push_back(flow_sent_++);
    flow_send_times_.push_back(now_us_);
    links_[chosen]->SendOne();
    if (placement_) SendCopies(chosen);
  }
  feeding_ = false;
}

void BondedLinks::SendCopies(size_t chosen) {
  // As the channel does: a slow link still in its start-up gets a copy of
  // what another link carries, which the flow never waits for.
  ConnectionList all;
  for (const auto& view : views_) all.push_back(view.get());
  for (CricketConnectionWrapper* c : StartingSlowLinks(all)) {
    const size_t index = c->GetId() - 1;
    if (index != chosen && links_[index]->CanSend() && TakesStartupCopy(c, links_[index]->config().packet_bytes)) {
      // The copy gets no flow number. OnDone ignores it, either as beyond the numbered ids or by
      // the kNotOfTheFlow that later fills the gap.
      links_[index]->SendOne();
    }
  }
}

// Returns the number of links when none can send. Estimates count as at least 1, so a link without
// one still earns a share.
size_t BondedLinks::ChooseByCredits() {
  std::vector<size_t> ready;
  double total = 0;
  for (size_t i = 0; i < links_.size(); ++i) {
    if (links_[i]->CanSend()) {
      ready.push_back(i);
      total += std::max(1.0, links_[i]->bbr().GetBandwidthEstimate());
    }
  }
  if (ready.empty()) return links_.size();
  // The Speed chooser's credits: each decision hands every ready link its
  // share, the chosen one pays 1.
  size_t chosen = ready.front();
  double best = -1e300;
  for (size_t i : ready) {
    double share = std::max(1.0, links_[i]->bbr().GetBandwidthEstimate()) / total;
    credits_[i] += share;
    // With estimates of 3 to 1 and credits from zero, the picks run first, first, second, first,
    // after which both credits are zero again. Ties go to the earlier link.
    if (credits_[i] > best) {
      best = credits_[i];
      chosen = i;
    }
  }
  credits_[chosen] -= 1;
  return chosen;
}

// Keeps a reorder buffer whose first slot is flow_next_. If 10 is next, 12 and 11 only wait there,
// and the arrival of 10 delivers all three.
void BondedLinks::OnDone(size_t link, uint64_t packet) {
  // A packet lost on the way counts as arrived: the flow's own recovery is
  // not modelled.
  if (packet >= flow_numbers_[link].size()) return;
  const uint64_t number = flow_numbers_[link][packet];
  if (number == kNotOfTheFlow || number < flow_next_) return;
  if (flow_arrived_.size() <= number - flow_next_) flow_arrived_.resize(number - flow_next_ + 1);
  flow_arrived_[number - flow_next_] = true;
  const uint32_t bytes = links_.front()->config().packet_bytes;
  size_t delivered = 0;
  while (delivered < flow_arrived_.size() && flow_arrived_[delivered]) ++delivered;
  flow_arrived_.erase(flow_arrived_.begin(), flow_arrived_.begin() + delivered);
  // The link's own clock, as the shared one already stands at the end of the step.
  const int64_t now = links_[link]->now_us();
  for (size_t i = 0; i < delivered && !flow_send_times_.empty(); ++i) {
    // Includes any wait for earlier packets, as the data counts only once it is in order.
    const int64_t rtt = now - flow_send_times_.front() + flow_return_us_;
    flow_send_times_.pop_front();
    if (flow_min_rtt_us_ == 0 || rtt < flow_min_rtt_us_) flow_min_rtt_us_ = rtt;
  }
  const size_t bin = static_cast<size_t>(now / kFlowBinUs);
  if (flow_delivered_bins_.size() <= bin) flow_delivered_bins_.resize(bin + 1);
  flow_delivered_bins_[bin] += uint64_t{delivered} * links_.front()->config().packet_bytes;
  flow_next_ += delivered;
  flow_outstanding_ -= std::min<uint64_t>(flow_outstanding_, uint64_t{delivered} * bytes);
}

// A gain of 0 or less selects the fixed window. Otherwise the window follows the delivery rate and
// the smallest RTT, but is not less than ten packets, which also covers the start when there are
// too few bins for a rate.
uint32_t BondedLinks::FlowWindow() const {
  if (flow_gain_ <= 0) return flow_window_;
  const uint32_t initial = 10 * links_.front()->config().packet_bytes;
  // The highest in-order delivery over 100 ms within the last second.
  const size_t bins = flow_delivered_bins_.size();
  const size_t span = kFlowRateSpanUs / kFlowBinUs;
  // Counted back from the last bin with an arrival, not from the present time.
  const size_t first = bins > kFlowRateMemoryUs / kFlowBinUs ? bins - kFlowRateMemoryUs / kFlowBinUs : 0;
  uint64_t best = 0;
  for (size_t start = first; start + span <= bins; ++start) {
    uint64_t sum = 0;
    for (size_t b = start; b < start + span; ++b) sum += flow_delivered_bins_[b];
    best = std::max(best, sum);
  }
  const double rate = best * 1e6 / kFlowRateSpanUs;
  // Outstanding bytes fall on arrival, before the return trip that the RTT includes, so that
  // trip's share is taken off. A gain of 2 at 1000000 bytes per second, 50 ms RTT and 20 ms return
  // gives 100000 - 20000 = 80000 bytes.
  const double window = flow_gain_ * rate * flow_min_rtt_us_ / 1e6 - rate * flow_return_us_ / 1e6;
  // Negative results are raised to 0 before the cast, as converting them to an unsigned type would
  // be undefined.
  return std::max(initial, static_cast<uint32_t>(std::max(0.0, window)));
}

// Sums all the links' deliveries, start-up copies included.
double BondedLinks::DeliveredRate(int64_t from_us, int64_t to_us) const {
  double rate = 0;
  for (const auto& link : links_) rate += link->DeliveredRate(from_us, to_us);
  return rate;
}

// Slides the window by one bin at a time, so a dip is found wherever it starts. Returns -1 if no
// whole window fits into the span.
double BondedLinks::SlowestDelivery(int64_t from_us, int64_t to_us, int64_t window_us) const {
  double slowest = -1;
  for (int64_t t = from_us; t + window_us <= to_us; t += links_.front()->config().bin_us) {
    double rate = DeliveredRate(t, t + window_us);
    if (slowest < 0 || rate < slowest) slowest = rate;
  }
  return slowest;
}

}  // namespace linksim
}  // namespace kelvaron
