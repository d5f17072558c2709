#include "webrtc/connection/connectionsequencetracker.h"

#include <algorithm>
#include <bit>

#include "base/packet.h"
#include "base/timeutils.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

// A gap this far behind the newest number is given up at once: waiting
// longer could let the numbers wrap into it.
constexpr uint16_t kMaxOrderDistance = 0x4001;
// Lost numbers this far behind the newest can no longer arrive as late.
constexpr uint16_t kMaxLostDistance = 0x4000;
// Shortest wait before a gap is declared lost.
constexpr uint16_t kMinLossWaitMs = 20;

}  // namespace

bool ConnectionSequenceTracker::SequenceBits::set(uint16_t seq) {
  uint64_t& word = words_[seq >> 6];
  const uint64_t bit = uint64_t{1} << (seq & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

bool ConnectionSequenceTracker::SequenceBits::reset(uint16_t seq) {
  uint64_t& word = words_[seq >> 6];
  const uint64_t bit = uint64_t{1} << (seq & 63);
  if (!(word & bit)) return false;
  word &= ~bit;
  return true;
}

bool ConnectionSequenceTracker::SequenceBits::find_next(uint16_t from, uint16_t* found) const {
  size_t index = from >> 6;
  uint64_t word = words_[index] & (~uint64_t{0} << (from & 63));
  // 1025 words: the first one again at the end, for the bits below |from|.
  for (size_t step = 0; step <= words_.size(); ++step) {
    if (word) {
      *found = static_cast<uint16_t>(index * 64 + std::countr_zero(word));
      return true;
    }
    index = (index + 1) % words_.size();
    word = words_[index];
  }
  return false;
}

ConnectionSequenceTracker::ConnectionSequenceTracker()
    : thread_(rtc::Thread::Current()), order_stamp_(NowMillis16()) {}

ConnectionSequenceTracker::~ConnectionSequenceTracker() {
  if (thread_) thread_->Clear(this);
}

void ConnectionSequenceTracker::track_received_packet(uint16_t seq, bool retransmitted, uint16_t latency_ms) {
  prune_lost_packets(NowMonotonicMillis());
  forget_lost_packet(seq);
  missing_.reset(seq);

  if (!retransmitted) {
    const uint16_t highest = highest_received_;
    const uint16_t next = highest + 1;
    if (seq == next) {
      highest_received_ = seq;
      if (received_ahead_count_ == 0) order_stamp_ = NowMillis16();
    } else if (seq == highest) {
      ++duplicate_packets_;
      remove_ordered();
      return;
    } else if (IsSeqNewer(seq, next)) {
      if (!missing_tracking_disabled_) {
        const uint16_t wait = latency_ms >= 40 ? latency_ms / 2 + 1 : kMinLossWaitMs;
        track_missing_packets(next, seq - next, wait);
      }
      highest_received_ = seq;
      if (received_ahead_count_ == 0) order_stamp_ = NowMillis16();
    } else if (!missing_tracking_disabled_) {
      ++out_of_order_packets_;
      max_reorder_distance_ = std::max<uint16_t>(max_reorder_distance_, next - seq);
    }
  }
  mark_received(seq);
  remove_ordered();
}

void ConnectionSequenceTracker::mark_unavailable(uint16_t seq) {
  if (IsSeqNewer(seq, last_in_order_)) mark_received(seq);
  remove_ordered();
}

void ConnectionSequenceTracker::collect_received_ahead(std::vector<uint16_t>* list, uint64_t limit) const {
  uint64_t remaining = received_ahead_count_;
  uint16_t from = last_in_order_ + 1;
  uint16_t found;
  while (remaining > 0 && list->size() < limit && received_ahead_.find_next(from, &found)) {
    list->push_back(found);
    --remaining;
    from = found + 1;
  }
}

void ConnectionSequenceTracker::mark_received(uint16_t seq) {
  if (seq == last_in_order_ || !IsSeqNewer(seq, last_in_order_)) return;
  if (received_ahead_.set(seq)) ++received_ahead_count_;
}

void ConnectionSequenceTracker::track_missing_packets(uint16_t first, uint16_t count, uint16_t wait) {
  for (uint16_t i = 0; i < count; ++i) missing_.set(first + i);
  uint16_t delay = wait >= kMinLossWaitMs + 1 ? wait : kMinLossWaitMs;
  // A gap wider than any reordering seen so far is not reordering.
  if (max_reorder_distance_ < count) delay = kMinLossWaitMs;
  missing_runs_.push_back({first, count, NowMonotonicMillis() + delay});
  if (!missing_check_pending_) {
    thread_->PostDelayed(RTC_FROM_HERE, delay, this, MSG_MISSING_CHECK);
    missing_check_pending_ = true;
  }
}

void ConnectionSequenceTracker::check_missing() {
  missing_check_pending_ = false;
  const int64_t now = NowMonotonicMillis();
  prune_lost_packets(now);
  while (!missing_runs_.empty()) {
    const MissingRun run = missing_runs_.front();
    if (now < run.deadline) {
      thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(run.deadline - now), this, MSG_MISSING_CHECK);
      missing_check_pending_ = true;
      return;
    }
    missing_runs_.pop_front();
    report_lost_packets(run.first, run.count);
  }
}

void ConnectionSequenceTracker::report_lost_packets(uint16_t first, uint16_t count) {
  uint16_t run_start = 0;
  uint16_t run_length = 0;
  auto end_run = [&] {
    if (run_length == 0) return;
    lost_packets_ += run_length;
    for (uint16_t i = 0; i < run_length; ++i) add_lost_packet(run_start + i);
    if (run_length < max_reorder_distance_) --max_reorder_distance_;
    const uint16_t start = run_start;
    const uint16_t length = run_length;
    run_length = 0;
    SignalPacketsLost(start, start + length, length);
  };
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t seq = first + i;
    if (missing_.reset(seq)) {
      if (run_length == 0) run_start = seq;
      ++run_length;
    } else {
      end_run();  // it arrived meanwhile
    }
  }
  end_run();
}

void ConnectionSequenceTracker::add_lost_packet(uint16_t seq) {
  if (lost_list_.size() >= kMaxLostEntries) {
    lost_set_.erase(lost_list_.front().seq);
    lost_list_.pop_front();
  }
  lost_list_.push_back({seq, NowMonotonicMillis()});
  lost_set_.insert(seq);
}

void ConnectionSequenceTracker::prune_lost_packets(int64_t now) {
  while (!lost_list_.empty()) {
    const LostEntry& entry = lost_list_.front();
    if (now - entry.time <= timeout_ && static_cast<uint16_t>(highest_received_ - entry.seq) <= kMaxLostDistance) {
      break;
    }
    lost_set_.erase(entry.seq);
    lost_list_.pop_front();
  }
}

void ConnectionSequenceTracker::forget_lost_packet(uint16_t seq) {
  if (lost_set_.erase(seq) > 0 && lost_packets_ > 0) --lost_packets_;
}

void ConnectionSequenceTracker::remove_ordered() {
  while (received_ahead_count_ != 0) {
    const uint16_t next = last_in_order_ + 1;
    const uint16_t now = NowMillis16();
    if (received_ahead_.reset(next)) {
      last_in_order_ = next;
      order_stamp_ = now;
      --received_ahead_count_;
      continue;
    }
    const uint16_t waited = now - order_stamp_;
    if (waited < timeout_ && static_cast<uint16_t>(highest_received_ - last_in_order_) < kMaxOrderDistance) {
      if (!missing_tracking_disabled_ && !order_timer_pending_) {
        thread_->Clear(this, MSG_ORDER_TIMER);
        thread_->PostDelayed(RTC_FROM_HERE, timeout_ - waited, this, MSG_ORDER_TIMER);
        order_timer_pending_ = true;
      }
      return;
    }
    uint16_t found;
    if (!received_ahead_.find_next(next, &found)) return;
    last_in_order_ = found;
    order_stamp_ = now;
    received_ahead_.reset(found);
    --received_ahead_count_;
    if (IsSeqNewer(found, highest_received_)) highest_received_ = found;
    SignalPacketsSkipped(next, found);
  }
}

void ConnectionSequenceTracker::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_MISSING_CHECK:
      check_missing();
      break;
    case MSG_ORDER_TIMER:
      order_timer_pending_ = false;
      remove_ordered();
      break;
    default:
      RTC_LOG(LS_WARNING) << "ConnectionSequenceTracker unknown message id " << msg->message_id;
      break;
  }
}

}  // namespace kelvaron
