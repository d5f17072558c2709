#ifndef TESTS_LINKSIM_LINKSIM_H_
#define TESTS_LINKSIM_LINKSIM_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "net/base/movingaverage.h"
#include "net/bbrcongestioncontrol.h"

namespace kelvaron {

class ConnectionChooser;
class FlowPlacement;
class FakeConnectionWrapper;

namespace linksim {

// A deterministic discrete-event model of one tunnel connection driving a
// BbrCongestionControl over one bottleneck:
//
//   sender --(bottleneck queue, rate R, drop-tail buffer)--> delay D --> receiver
//   sender <------------------- delay D (acks, feedback) ---------------- receiver
//
// The sender always has data. It sends while the controller's pacing budget
// and congestion window allow, and calls the controller the way a connection
// does: every send, each acknowledgement with its RTT sample (smoothed RTT
// and jitter averaged as the connection averages them), losses (found as gaps
// when a later packet is acknowledged), the peer's feedback of its receive
// rate and loss ratio every 100 ms, and a periodic update every second.
// Random loss, if any, drops packets before the bottleneck from a fixed seed.
//
// Time is simulated in microseconds; the controller sees the 16-bit
// millisecond clock, which starts just before a wrap so that runs cross it.
// Data for a sender at a steady rate, or always at hand (rate 0): what it
// has handed over that the sender has not sent yet, bounded as a real
// sender's queue is.
class DataSource {
 public:
  explicit DataSource(double rate) : rate_(rate) {}
  // Data comes at |rate| bytes per second from |now_us| on (0: always).
  void SetRate(double rate, int64_t now_us);
  // Data comes |bytes| at a time every |every_us| from |now_us| on, as
  // from a sender that writes a block at each tick of its own pace.
  void SetBursts(double bytes, int64_t every_us, int64_t now_us);
  // Adds what came since the last call, keeping at most |cap| bytes.
  void Accrue(int64_t now_us, double cap);
  bool Has(uint32_t bytes) const { return Endless() || bytes_ >= bytes; }
  void Take(uint32_t bytes) {
    if (!Endless()) bytes_ -= bytes;
  }

 private:
  bool Endless() const { return rate_ <= 0 && burst_every_us_ == 0; }

  double rate_;
  double bytes_ = 0;
  int64_t time_us_ = 0;
  double burst_bytes_ = 0;
  int64_t burst_every_us_ = 0;
  int64_t next_burst_us_ = 0;
};

class LinkSimulator {
 public:
  struct Config {
    double rate = 2500000;          // bottleneck, bytes per second (20 Mbit/s)
    int64_t one_way_delay_us = 20000;
    uint32_t buffer_bytes = 400000;
    double loss = 0;                // probability per packet
    uint64_t seed = 1;
    uint32_t packet_bytes = 1250;
    int64_t bin_us = 10000;         // resolution of the recorded statistics
    // The connection's periodic update; its detailed passes back off to
    // several seconds.
    int64_t period_us = 1000000;
    // The rate at which the sender gets data, bytes per second; 0: always
    // has data.
    double source_rate = 0;
    // The most an under-fed sender keeps of what it was handed and could
    // not send yet, bytes (0: a window's worth).
    uint32_t source_backlog_bytes = 0;
    // The receiver acknowledges in batches: every acknowledgement waits for
    // the next multiple of this (0: each goes at once), as when they ride
    // on the far end's own packets.
    int64_t ack_batch_us = 0;
    // A token-bucket shaper (tbf) in place of a steady server: packets pass
    // at once while the bucket holds tokens, which refill at |rate| up to
    // this many bytes (0: none, every packet takes its time at the rate).
    uint32_t burst_bytes = 0;
    // A TCP link: packets pass a socket of the system's before the path,
    // which lets at most its window of them onto the path at a time and
    // opens that window by a packet per acknowledgement, as TCP's slow
    // start does; the rest wait in the socket. The controller is told the
    // socket's own round trip. 0: no socket, packets go onto the path as
    // they are sent.
    uint32_t socket_window_packets = 0;
    // The far end stalls once: what it receives from |ack_hold_at_us| for
    // |ack_hold_us| is acknowledged only at the stall's end, in one burst.
    int64_t ack_hold_at_us = -1;
    int64_t ack_hold_us = 0;
    // ... and again every this long from then on (0: once), as a TCP
    // link's far end hears nothing behind each of its socket's repairs.
    int64_t ack_hold_every_us = 0;
  };

  // What happened in one bin of time.
  struct Bin {
    uint64_t delivered_bytes = 0;
    double queue_byte_us = 0;  // queue length integrated over the bin
    uint32_t max_queue = 0;
    uint32_t min_queue = 0;
    uint64_t dropped = 0;
    // Controller state at the end of the bin.
    uint32_t mode = 0;
    uint32_t window = 0;
    double estimate = 0;
  };

  explicit LinkSimulator(const Config& config);

  // For a sender that feeds several links (BondedLinks): the link calls
  // |ready| whenever it may be able to send, instead of sending from an
  // endless source of its own; the feeder asks CanSend and calls SendOne.
  void SetFeeder(std::function<void()> ready) { feeder_ = std::move(ready); }
  // Called with the number (in this link's send order, from 0) of each
  // packet that reaches the receiver or is lost on the way.
  void SetDone(std::function<void(uint64_t)> done) { done_ = std::move(done); }
  bool CanSend();
  void SendOne();
  // A silent cut: from now on every packet is lost before the bottleneck.
  void Cut() { cut_ = true; }
  // The socket's window (with Config::socket_window_packets) falls back to
  // |packets|, as a socket's does after it carried little for a while.
  void SetSocketWindow(uint32_t packets) { socket_window_ = packets; }

  void RunUntil(int64_t time_us);
  // The sender gets data at |rate| bytes per second from now on (0: always
  // has data).
  void SetSourceRate(double rate);
  // The sender gets |bytes| of data every |every_us| from now on.
  void SetSourceBursts(double bytes, int64_t every_us);
  // Packets that start crossing the bottleneck from now on use |rate|.
  void SetBottleneckRate(double rate) { rate_ = rate; }
  // Packets and acknowledgements that start crossing the path from now on
  // take |us| each way: a longer route. No shorter one: it would reorder
  // packets, and the sender takes every gap for a loss.
  void SetOneWayDelay(int64_t us) { one_way_delay_us_ = us; }

  int64_t now_us() const { return now_us_; }
  BbrCongestionControl& bbr() { return bbr_; }
  const Config& config() const { return config_; }
  const std::vector<Bin>& bins() const { return bins_; }

  // Receiver goodput over [from, to), bytes per second.
  double DeliveredRate(int64_t from_us, int64_t to_us) const;
  // Time-averaged bottleneck queue over [from, to), bytes.
  double AverageQueue(int64_t from_us, int64_t to_us) const;
  uint32_t MaxQueue(int64_t from_us, int64_t to_us) const;
  // The largest of the queue's minimums over each |window_us| in [from, to):
  // above 0 the queue never emptied in some window, it was standing.
  uint32_t StandingQueue(int64_t from_us, int64_t to_us, int64_t window_us) const;
  // Packets dropped (by the full buffer, a cut or random loss) in [from, to).
  uint64_t Dropped(int64_t from_us, int64_t to_us) const;
  // Packets sent per second over [from, to), counted by their send time.
  double SentPackets(int64_t from_us, int64_t to_us) const;
  // Time of the first entry into |mode|, or -1.
  int64_t FirstTimeInMode(uint32_t mode) const;
  // Calls after which the controller broke one of its bounds (window below
  // 1000 bytes, headroom below 4 quarters, probing gain outside [1.2, 2.0]).
  int invariant_violations() const { return invariant_violations_; }
  uint64_t packets_sent() const { return packets_.size(); }
  uint64_t packets_lost() const { return packets_lost_; }

 private:
  enum class EventKind { kBottleneckDone, kReceive, kAck, kFeedback, kFeedbackTimer, kPeriodic, kPace, kSocketResend };
  struct Event {
    int64_t time_us;
    uint64_t order;
    EventKind kind;
    uint64_t packet = 0;
    double value = 0;  // feedback: receive rate
    float loss = 0;    // feedback: loss ratio
    bool operator>(const Event& other) const {
      return time_us != other.time_us ? time_us > other.time_us : order > other.order;
    }
  };
  struct Packet {
    int64_t sent_us;
    uint32_t bytes;
    bool round_mark;
    bool done = false;
    int64_t released_us = -1;  // left the socket for the path
  };

  void Schedule(int64_t time_us, EventKind kind, uint64_t packet = 0, double value = 0,
                float loss = 0);
  void Handle(const Event& event);
  void TrySend();
  void StartBottleneck();
  // The packet goes onto the path: into the bottleneck's queue, or lost.
  void EnterPath(uint64_t id);
  // The socket lets waiting packets onto the path as its window allows.
  void ReleaseFromSocket();
  // A packet that left the socket was acknowledged or found lost.
  void OnSocketPacketDone(uint64_t id, bool acked);
  void OnAck(uint64_t id);
  void OnReceive(uint64_t id);
  void SendFeedback();
  void SetQueue(uint32_t bytes);
  Bin& CurrentBin();
  void CloseBins(int64_t until_us);
  void CheckInvariants();
  uint16_t Now16() const;
  double SendRate();
  bool RandomLoss();

  const Config config_;
  double rate_;
  int64_t one_way_delay_us_;
  BbrCongestionControl bbr_;
  int64_t now_us_ = 0;
  uint64_t next_order_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;

  std::vector<Packet> packets_;
  uint64_t first_outstanding_ = 0;
  uint64_t packets_lost_ = 0;
  std::deque<uint64_t> bottleneck_;
  bool bottleneck_busy_ = false;
  double tokens_ = 0;
  int64_t tokens_time_us_ = 0;
  uint32_t queue_bytes_ = 0;
  int64_t queue_changed_us_ = 0;

  // The sender's view, as a connection keeps it.
  std::deque<std::pair<int64_t, uint32_t>> recent_sends_;
  uint64_t recent_send_bytes_ = 0;
  uint16_t smoothed_rtt_ = 0;
  uint16_t last_rtt_ = 0;
  MovingAverage jitter_{1, 100};

  // The receiver's view.
  std::deque<std::pair<int64_t, uint32_t>> recent_receives_;
  uint64_t recent_receive_bytes_ = 0;
  uint64_t highest_received_ = 0;
  uint64_t received_in_period_ = 0;
  uint64_t expected_in_period_ = 0;
  bool received_any_ = false;

  // The socket (Config::socket_window_packets): its window, the packets it
  // let onto the path that are not yet acknowledged or lost, those waiting
  // in it, and its smoothed round trip (us).
  uint32_t socket_window_ = 0;
  uint32_t socket_in_flight_ = 0;
  std::deque<uint64_t> socket_queue_;
  double socket_rtt_us_ = 0;

  std::function<void()> feeder_;
  std::function<void(uint64_t)> done_;
  bool cut_ = false;
  DataSource source_;
  bool pace_pending_ = false;

  uint64_t random_state_;
  std::vector<Bin> bins_;
  int invariant_violations_ = 0;
};

// One sender feeding several links, each with its own controller, as the
// bonded tunnel does: every packet goes to one of the links that can send
// now, in proportion to their estimates (credits as the Speed chooser keeps
// them), so a link that fills its window or dies drops out at once. Time
// advances in steps of |step_us| for all links together.
class BondedLinks {
 public:
  BondedLinks(const std::vector<LinkSimulator::Config>& links, double source_rate = 0,
              int64_t step_us = 100);
  ~BondedLinks();
  // The source is a flow with a window of its own, as a TCP flow inside the
  // tunnel: at most |bytes| between its send and its delivery in order at
  // the far end (a packet waits there for those sent before it on any
  // link), so a queue the links keep slows it down.
  void SetFlowWindow(uint32_t bytes) { flow_window_ = bytes; }
  // The flow sizes its window as a delivery-rate TCP does: |gain| times the
  // highest rate it saw delivered in order (over 100 ms, in the last
  // second) times its smallest round trip, where a round trip is the time
  // to delivery in order plus |return_us| for the acknowledgement. It
  // starts with ten packets and a smallest round trip of |handshake_us|
  // (its handshake's, over the quickest links).
  void SetRateBasedFlowWindow(double gain, int64_t return_us, int64_t handshake_us) {
    flow_gain_ = gain;
    flow_return_us_ = return_us;
    flow_min_rtt_us_ = handshake_us;
  }

  // The channel's own chooser picks the link of each packet, asked with
  // what each link's controller reports (its estimate, whether it has
  // settled, its round trips, whether it can send now), in place of the
  // plain credits by estimate.
  void UseChooser(std::unique_ptr<ConnectionChooser> chooser);
  // The links are narrowed as the channel narrows them for each packet
  // before its chooser picks (with a chooser only): the flow on the quick
  // links until it fills them, on every link while that carries it faster,
  // and then the links that would deliver the packet earliest.
  void UseFlowPlacement();

  void RunUntil(int64_t time_us);
  // The source has data at |rate| bytes per second from now on (0: always).
  void SetSourceRate(double rate);
  LinkSimulator& link(size_t i) { return *links_[i]; }
  size_t size() const { return links_.size(); }
  // Receiver goodput of all links together over [from, to), bytes per second.
  double DeliveredRate(int64_t from_us, int64_t to_us) const;
  // The smallest goodput of all links together in any |window_us| over
  // [from, to), bytes per second.
  double SlowestDelivery(int64_t from_us, int64_t to_us, int64_t window_us) const;

 private:
  void Feed();
  // The ready link the chooser takes for the next packet, or -1.
  int ChooseWithChooser(uint32_t bytes);
  // The ready link the credits by estimate take, or size() when none is.
  size_t ChooseByCredits();
  // Copies of a packet sent on |chosen| for the slow links still starting up.
  void SendCopies(size_t chosen);

  std::vector<std::unique_ptr<LinkSimulator>> links_;
  std::vector<double> credits_;
  std::unique_ptr<ConnectionChooser> chooser_;
  std::unique_ptr<FlowPlacement> placement_;
  std::vector<std::unique_ptr<FakeConnectionWrapper>> views_;
  DataSource source_;
  const int64_t step_us_;
  int64_t now_us_ = 0;
  bool feeding_ = false;
  void OnDone(size_t link, uint64_t packet);

  uint32_t flow_window_ = 0;
  uint64_t flow_outstanding_ = 0;
  // The flow's packet number of each link's packets, and which of the
  // flow's packets beyond the next in order have arrived.
  std::vector<std::vector<uint64_t>> flow_numbers_;
  uint64_t flow_sent_ = 0;
  uint64_t flow_next_ = 0;
  std::vector<bool> flow_arrived_;
  // The rate-based window: send times of the packets not yet delivered in
  // order, bytes delivered in order per 10 ms, the smallest round trip.
  uint32_t FlowWindow() const;
  double flow_gain_ = 0;
  int64_t flow_return_us_ = 0;
  std::deque<int64_t> flow_send_times_;
  std::vector<uint64_t> flow_delivered_bins_;
  int64_t flow_min_rtt_us_ = 0;
};

}  // namespace linksim
}  // namespace kelvaron

#endif  // TESTS_LINKSIM_LINKSIM_H_
