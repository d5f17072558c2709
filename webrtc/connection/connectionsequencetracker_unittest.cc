/*
 * Feeds a ConnectionSequenceTracker chosen arrival orders and checks its counters, its in-order
 * point and the ranges it signals. The fixture connects the lost and skipped signals to two
 * vectors, and a fake clock replaces real time, so a timed verdict comes just when a test advances
 * the clock. Ranges are half open: {2, 3, 1} reports number 2 alone, with 1 as the count. Several
 * tests stop one millisecond short of a limit and then step onto it, which pins the exact wait.
 */
#include "webrtc/connection/connectionsequencetracker.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "rtc/fake_clock.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

using Lost = std::tuple<uint16_t, uint16_t, uint16_t>;
using Skipped = std::pair<uint16_t, uint16_t>;

constexpr uint16_t kLatency = 100;  // loss wait 51 ms

class SequenceTrackerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  // The slots are connected before a packet is fed, so no report is missed. The 500 ms time-out
  // lies well beyond the loss waits tested here and is passed by the one 600 ms step below.
  SequenceTrackerTest() {
    tracker_.SignalPacketsLost.connect(this, &SequenceTrackerTest::OnLost);
    tracker_.SignalPacketsSkipped.connect(this, &SequenceTrackerTest::OnSkipped);
    tracker_.set_timeout(500);
  }

  void Receive(std::initializer_list<uint16_t> seqs, bool retransmitted = false) {
    for (uint16_t seq : seqs) tracker_.track_received_packet(seq, retransmitted, kLatency);
  }
  void Advance(int64_t ms) { clock_.AdvanceTime(ms); }
  std::vector<uint16_t> Ahead(uint64_t limit = 100) {
    std::vector<uint16_t> list;
    tracker_.collect_received_ahead(&list, limit);
    return list;
  }

  void OnLost(uint16_t first, uint16_t end, uint16_t count) { lost_.emplace_back(first, end, count); }
  void OnSkipped(uint16_t first, uint16_t end) { skipped_.emplace_back(first, end); }

  // Members are built in this order and destroyed in reverse: the tracker starts with the thread
  // wrapped and the clock faked, and it is gone before either of them.
  rtc::AutoThread main_thread_;
  rtc::ScopedFakeClock clock_;
  ConnectionSequenceTracker tracker_;
  std::vector<Lost> lost_;
  std::vector<Skipped> skipped_;
};

TEST_F(SequenceTrackerTest, InOrderArrivalsMoveTheInOrderPoint) {
  Receive({1, 2, 3, 4, 5});
  EXPECT_EQ(tracker_.last_in_order(), 5);
  EXPECT_EQ(tracker_.highest_received(), 5);
  EXPECT_TRUE(Ahead().empty());
  Advance(1000);
  EXPECT_TRUE(lost_.empty());
  EXPECT_TRUE(skipped_.empty());
}

TEST_F(SequenceTrackerTest, WrapFrom65535ToZeroIsInOrder) {
  // The counter is 32 bits wide because a uint16_t could not exceed 65535 and the loop would not
  // end.
  for (uint32_t seq = 1; seq <= 65535; ++seq) tracker_.track_received_packet(static_cast<uint16_t>(seq), false, 10);
  // Numbers 1 and 2 come a second time here, yet after 65535 they are new packets and must count
  // neither as duplicates nor as out of order.
  Receive({0, 1, 2});
  EXPECT_EQ(tracker_.last_in_order(), 2);
  EXPECT_EQ(tracker_.out_of_order_packets(), 0u);
  EXPECT_EQ(tracker_.duplicate_packets(), 0u);
  Advance(1000);
  EXPECT_TRUE(lost_.empty());
}

TEST_F(SequenceTrackerTest, GapReportedAfterTheLossWait) {
  // No reordering seen yet: a gap is judged after 20 ms.
  Receive({1, 3});
  EXPECT_EQ(Ahead(), (std::vector<uint16_t>{3}));
  Advance(19);
  EXPECT_TRUE(lost_.empty());
  Advance(1);
  EXPECT_EQ(lost_, (std::vector<Lost>{{2, 3, 1}}));
  EXPECT_EQ(tracker_.lost_packets(), 1u);

  // Reordering by 2 seen (5 came after 6): a gap of 1 waits latency / 2 + 1.
  Receive({4, 6, 5});
  EXPECT_EQ(tracker_.out_of_order_packets(), 1u);
  Receive({8});
  // With a latency of 100 the wait is 100 / 2 + 1 = 51 ms, so after 50 ms the first report is
  // still the only one.
  Advance(50);
  EXPECT_EQ(lost_.size(), 1u);
  Advance(1);
  EXPECT_EQ(lost_.back(), (Lost{7, 8, 1}));
}

TEST_F(SequenceTrackerTest, ArrivalsBeforeTheVerdictSplitOrCancelTheReport) {
  Receive({1, 7});  // 2..6 missing
  Receive({4});     // late, not lost
  Advance(20);
  // The arrival of 4 cuts 2..6 into 2..3 and 5..6, two numbers each, which makes the total of 4
  // below.
  EXPECT_EQ(lost_, (std::vector<Lost>{{2, 4, 2}, {5, 7, 2}}));
  EXPECT_EQ(tracker_.lost_packets(), 4u);

  // A number reported lost that arrives while listed is not counted lost.
  Receive({3}, /*retransmitted=*/true);
  EXPECT_EQ(tracker_.lost_packets(), 3u);
  EXPECT_EQ(tracker_.highest_received(), 7);
  EXPECT_EQ(tracker_.out_of_order_packets(), 1u);  // only 4

  // Once the lost list forgets it (after the time-out), it stays counted.
  Advance(600);
  Receive({2}, true);
  EXPECT_EQ(tracker_.lost_packets(), 3u);
}

TEST_F(SequenceTrackerTest, DuplicatesAndOutOfOrder) {
  // Of the two repeats only the second 4 counts as a duplicate. The last 2 lies behind the
  // in-order point, which 3 has just moved to 4, and counts as out of order together with 3.
  Receive({1, 2, 4, 4, 3, 2});
  EXPECT_EQ(tracker_.duplicate_packets(), 1u);
  EXPECT_EQ(tracker_.out_of_order_packets(), 2u);
  EXPECT_EQ(tracker_.last_in_order(), 4);
}

TEST_F(SequenceTrackerTest, GapGivenUpAfterTheTimeOut) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    // A fresh tracker for each pass keeps counters apart and leaves the time-out at its default,
    // unlike the fixture's own tracker.
    ConnectionSequenceTracker tracker;
    std::vector<Skipped> skipped;
    struct Slot : sigslot::has_slots<> {
      std::vector<Skipped>* out;
      void OnSkipped(uint16_t first, uint16_t end) { out->emplace_back(first, end); }
    } slot;
    slot.out = &skipped;
    tracker.SignalPacketsSkipped.connect(&slot, &Slot::OnSkipped);
    tracker.set_missing_tracking_disabled(disabled);
    tracker.track_received_packet(1, false, 0);
    tracker.track_received_packet(3, false, 0);
    tracker.track_received_packet(4, false, 0);
    Advance(49);
    EXPECT_TRUE(skipped.empty());
    Advance(1);
    if (disabled) {
      // No timer runs without tracking: the next arrival gives the gap up.
      EXPECT_TRUE(skipped.empty());
      tracker.track_received_packet(5, false, 0);
    }
    // Giving up 2 lets the in-order point run on through what has already arrived: to 4 with
    // tracking, and to 5 without it because of the extra packet.
    EXPECT_EQ(skipped, (std::vector<Skipped>{{2, 3}}));
    EXPECT_EQ(tracker.last_in_order(), disabled ? 5 : 4);
    // The loss verdict (20 ms) came before the skip; without tracking none.
    EXPECT_EQ(tracker.lost_packets(), disabled ? 0u : 1u);
  }
}

TEST_F(SequenceTrackerTest, FarAheadNumberMakesTheInOrderPointJump) {
  Receive({1, 20000});
  // The clock has not moved: the skip is signalled inside the call that takes in 20000.
  EXPECT_EQ(skipped_, (std::vector<Skipped>{{2, 20000}}));
  EXPECT_EQ(tracker_.last_in_order(), 20000);
}

TEST_F(SequenceTrackerTest, UnavailableNumbersArePassed) {
  Receive({1, 3, 5, 6});
  EXPECT_EQ(Ahead(), (std::vector<uint16_t>{3, 5, 6}));
  EXPECT_EQ(Ahead(2), (std::vector<uint16_t>{3, 5}));
  tracker_.mark_unavailable(2);
  // Passing 2 carries the point over the 3 that is already there and stops before the missing 4.
  // Passing 4 then frees 5 and 6 in one go.
  EXPECT_EQ(tracker_.last_in_order(), 3);
  tracker_.mark_unavailable(4);
  EXPECT_EQ(tracker_.last_in_order(), 6);
  EXPECT_TRUE(Ahead().empty());
  tracker_.mark_unavailable(2);  // already passed
  EXPECT_EQ(tracker_.last_in_order(), 6);
}

TEST_F(SequenceTrackerTest, LostListIsBounded) {
  Receive({1, 5001});  // 4999 numbers lost at once
  Advance(20);
  EXPECT_EQ(tracker_.lost_packets(), 4999u);
  // The oldest numbers left the list: their late arrival is not uncounted.
  Receive({2}, true);
  EXPECT_EQ(tracker_.lost_packets(), 4999u);
  Receive({5000}, true);
  EXPECT_EQ(tracker_.lost_packets(), 4998u);
}

}  // namespace
}  // namespace kelvaron
