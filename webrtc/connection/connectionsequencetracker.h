#ifndef WEBRTC_CONNECTION_CONNECTIONSEQUENCETRACKER_H_
#define WEBRTC_CONNECTION_CONNECTIONSEQUENCETRACKER_H_

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "rtc/message_handler.h"
#include "rtc/sigslot.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

// Follows the connection sequence numbers (header Conn Seq Num) one bonded
// connection receives: the in-order point it acknowledges, the numbers
// received beyond it (selective acknowledgements), losses (a gap that stays
// open for a short wait), skips (a gap given up after the time-out) and
// receive statistics. All arithmetic is 16-bit serial order.
//
// Thread: the thread that constructs it (the main network thread); its two
// timers are delayed messages to itself there. No locks.
class ConnectionSequenceTracker : public rtc::MessageHandler {
 public:
  static constexpr uint32_t MSG_MISSING_CHECK = 1;
  static constexpr uint32_t MSG_ORDER_TIMER = 2;

  static constexpr uint16_t kDefaultTimeoutMs = 50;
  static constexpr size_t kMaxLostEntries = 4096;

  ConnectionSequenceTracker();
  ~ConnectionSequenceTracker() override;
  ConnectionSequenceTracker(const ConnectionSequenceTracker&) = delete;
  ConnectionSequenceTracker& operator=(const ConnectionSequenceTracker&) = delete;

  // |seq| arrived; |latency_ms| is the connection's latency.
  void track_received_packet(uint16_t seq, bool retransmitted, uint16_t latency_ms);
  // The peer will never send |seq|: the in-order point may pass it.
  void mark_unavailable(uint16_t seq);
  // Appends the numbers received beyond the in-order point, ascending, until
  // |list| holds |limit| entries.
  void collect_received_ahead(std::vector<uint16_t>* list, uint64_t limit) const;

  void set_timeout(uint16_t ms) { timeout_ = ms; }
  void set_missing_tracking_disabled(bool disabled) { missing_tracking_disabled_ = disabled; }

  uint16_t last_in_order() const { return last_in_order_; }
  uint16_t highest_received() const { return highest_received_; }
  uint64_t lost_packets() const { return lost_packets_; }
  uint64_t out_of_order_packets() const { return out_of_order_packets_; }
  uint64_t duplicate_packets() const { return duplicate_packets_; }

  void OnMessage(rtc::Message* msg) override;

  // (first, end = first + count, count): the numbers are lost.
  sigslot::signal<uint16_t, uint16_t, uint16_t> SignalPacketsLost;
  // (first, end): the in-order point jumped over first .. end - 1.
  sigslot::signal<uint16_t, uint16_t> SignalPacketsSkipped;

 private:
  // One bit per sequence number.
  class SequenceBits {
   public:
    bool test(uint16_t seq) const { return (words_[seq >> 6] >> (seq & 63)) & 1; }
    // True when the bit changed.
    bool set(uint16_t seq);
    bool reset(uint16_t seq);
    // The first set bit from |from| on, wrapping, within 65536 numbers.
    bool find_next(uint16_t from, uint16_t* found) const;

   private:
    std::array<uint64_t, 1024> words_{};
  };

  struct MissingRun {
    uint16_t first;
    uint16_t count;
    int64_t deadline;
  };
  struct LostEntry {
    uint16_t seq;
    int64_t time;
  };

  void track_missing_packets(uint16_t first, uint16_t count, uint16_t wait);
  void check_missing();
  void remove_ordered();
  void mark_received(uint16_t seq);
  void report_lost_packets(uint16_t first, uint16_t count);
  void add_lost_packet(uint16_t seq);
  void prune_lost_packets(int64_t now);
  void forget_lost_packet(uint16_t seq);

  rtc::Thread* const thread_;
  SequenceBits received_ahead_;
  uint64_t received_ahead_count_ = 0;
  SequenceBits missing_;
  std::deque<MissingRun> missing_runs_;
  std::deque<LostEntry> lost_list_;
  std::unordered_set<uint16_t> lost_set_;
  uint16_t highest_received_ = 0;
  uint16_t last_in_order_ = 0;
  uint16_t order_stamp_;
  uint16_t max_reorder_distance_ = 0;
  uint64_t lost_packets_ = 0;
  uint64_t out_of_order_packets_ = 0;
  uint64_t duplicate_packets_ = 0;
  uint16_t timeout_ = kDefaultTimeoutMs;
  bool missing_check_pending_ = false;
  bool order_timer_pending_ = false;
  bool missing_tracking_disabled_ = false;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_CONNECTIONSEQUENCETRACKER_H_
