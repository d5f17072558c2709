#ifndef TESTS_LINKSIM_LINKSIM_H_
#define TESTS_LINKSIM_LINKSIM_H_

#include <cstdint>
#include <deque>
#include <queue>
#include <vector>

#include "net/base/movingaverage.h"
#include "net/bbrcongestioncontrol.h"

namespace kelvaron {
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
  };

  // What happened in one bin of time.
  struct Bin {
    uint64_t delivered_bytes = 0;
    double queue_byte_us = 0;  // queue length integrated over the bin
    uint32_t max_queue = 0;
    uint64_t dropped = 0;
    // Controller state at the end of the bin.
    uint32_t mode = 0;
    uint32_t window = 0;
    double estimate = 0;
  };

  explicit LinkSimulator(const Config& config);

  void RunUntil(int64_t time_us);
  // Packets that start crossing the bottleneck from now on use |rate|.
  void SetBottleneckRate(double rate) { rate_ = rate; }

  int64_t now_us() const { return now_us_; }
  BbrCongestionControl& bbr() { return bbr_; }
  const Config& config() const { return config_; }
  const std::vector<Bin>& bins() const { return bins_; }

  // Receiver goodput over [from, to), bytes per second.
  double DeliveredRate(int64_t from_us, int64_t to_us) const;
  // Time-averaged bottleneck queue over [from, to), bytes.
  double AverageQueue(int64_t from_us, int64_t to_us) const;
  uint32_t MaxQueue(int64_t from_us, int64_t to_us) const;
  // Time of the first entry into |mode|, or -1.
  int64_t FirstTimeInMode(uint32_t mode) const;
  // Calls after which the controller broke one of its bounds (window below
  // 1000 bytes, headroom below 4 quarters, probing gain outside [1.2, 2.0]).
  int invariant_violations() const { return invariant_violations_; }
  uint64_t packets_sent() const { return packets_.size(); }
  uint64_t packets_lost() const { return packets_lost_; }

 private:
  enum class EventKind { kBottleneckDone, kReceive, kAck, kFeedback, kFeedbackTimer, kPeriodic };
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
  };

  void Schedule(int64_t time_us, EventKind kind, uint64_t packet = 0, double value = 0,
                float loss = 0);
  void Handle(const Event& event);
  void TrySend();
  void StartBottleneck();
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
  BbrCongestionControl bbr_;
  int64_t now_us_ = 0;
  uint64_t next_order_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;

  std::vector<Packet> packets_;
  uint64_t first_outstanding_ = 0;
  uint64_t packets_lost_ = 0;
  std::deque<uint64_t> bottleneck_;
  bool bottleneck_busy_ = false;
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

  uint64_t random_state_;
  std::vector<Bin> bins_;
  int invariant_violations_ = 0;
};

}  // namespace linksim
}  // namespace kelvaron

#endif  // TESTS_LINKSIM_LINKSIM_H_
