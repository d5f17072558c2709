#include "net/base/codelqueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/packetpoolmanager.h"

namespace kelvaron {
namespace {

constexpr uint32_t kNearWrap = 0xFFFFFFFFu - 300;

PacketRef MakePacket(size_t totalLength) {
  PacketRef packet(PacketPoolManager::Instance().GetPacket(totalLength - kTunnelHeaderLength));
  packet->SetLength(totalLength);
  return packet;
}

class CodelQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { CodelQueue::SetTargetDelay(CodelQueue::kMinIntervalMs); }
};

// Drives one queue in steps of 1 ms: each step first lets |departures|
// packets leave, then lets |arrivals| packets in, and records the times of
// the drops the queue made.
class Driver {
 public:
  explicit Driver(size_t packetLength = 1000) : length_(packetLength) {}

  // A standing queue whose head entered |count| ms before |now|; the law
  // only starts watching at |now|.
  void Prefill(uint32_t now, int count) {
    queue.SetEnabled(false);
    for (int i = count; i > 0; --i) queue.Enqueue(MakePacket(length_).get(), now - i);
    queue.SetEnabled(true);
  }
  void Step(uint32_t now, int arrivals, size_t departures) {
    Record(now, [&] {
      PacketQueue out;
      queue.Dequeue(out, departures == 0 ? 0 : SIZE_MAX, departures, now);
    });
    for (int i = 0; i < arrivals; ++i) {
      Record(now, [&] { queue.Enqueue(MakePacket(length_).get(), now); });
    }
  }
  void Run(uint32_t from, uint32_t steps, int arrivals = 1, size_t departures = 1) {
    for (uint32_t i = 0; i < steps; ++i) Step(from + i, arrivals, departures);
  }
  // Drop times relative to |start|, modulo 2^32.
  std::vector<uint32_t> DropsSince(uint32_t start) const {
    std::vector<uint32_t> relative;
    for (uint32_t time : drops) relative.push_back(time - start);
    return relative;
  }

  CodelQueue queue;
  std::vector<uint32_t> drops;

 private:
  template <typename F>
  void Record(uint32_t now, F&& action) {
    const uint64_t before = queue.GetDropCount();
    action();
    for (uint64_t i = before; i < queue.GetDropCount(); ++i) drops.push_back(now);
  }
  size_t length_;
};

TEST_F(CodelQueueTest, TargetDelaySetsIntervalThresholdsAndTarget) {
  struct Case {
    uint16_t ms;
    uint32_t interval, priority, target;
  };
  for (const Case& c : {Case{50, 100, 200, 20}, Case{100, 100, 200, 20}, Case{300, 300, 600, 60},
                        Case{1001, 1001, 2002, 200}}) {
    SCOPED_TRACE(c.ms);
    CodelQueue::SetTargetDelay(c.ms);
    CodelQueue queue;
    EXPECT_EQ(queue.GetThreshold(), c.interval);
    queue.SetPriorityThreshold(true);
    EXPECT_EQ(queue.GetThreshold(), c.priority);
    EXPECT_EQ(CodelQueue::GetTarget(), c.target);
  }
}

// A standing queue (one packet in, one out per ms) whose head waits between
// the target and the interval: the first drop comes one interval after the
// head went above, and each next one interval / sqrt(count) after the last,
// exactly as the published control law says, also where the clock wraps.
TEST_F(CodelQueueTest, DropScheduleFollowsTheControlLaw) {
  struct Case {
    uint16_t interval;
    int standing;  // packets queued, so the head waits this many ms
    uint32_t start;
    uint32_t steps;
  };
  for (const Case& c : {Case{100, 50, 1000000, 800}, Case{100, 50, kNearWrap, 800}, Case{100, 50, 0xFFFFFFF0u, 800},
                        Case{300, 120, 5000, 1700}, Case{300, 120, 0xFFFFFFFFu - 900, 1700}}) {
    SCOPED_TRACE(::testing::Message() << "interval " << c.interval << " start " << c.start);
    CodelQueue::SetTargetDelay(c.interval);
    // The law, independently: the first drop one interval after the head
    // went above (here: at the start), then next = last + T / sqrt(count).
    std::vector<uint32_t> expected;
    double next = c.interval;
    for (int count = 1; next < c.steps; ++count) {
      expected.push_back(static_cast<uint32_t>(next));
      next = static_cast<uint32_t>(next) + std::floor(c.interval / std::sqrt(static_cast<double>(count)));
    }
    ASSERT_GE(expected.size(), 8u);

    Driver driver;
    driver.Prefill(c.start, c.standing);
    driver.Run(c.start, c.steps);
    EXPECT_EQ(driver.DropsSince(c.start), expected);
  }
}

TEST_F(CodelQueueTest, DroppingAgainSoonResumesTheEarlierRate) {
  struct Case {
    uint32_t quiet_ms;  // between the end of the first episode and the rebuild
    uint32_t first_gap, second_gap;
  };
  // After five drops the next episode starts with count 6 - 1 = 5 when it
  // begins within 16 intervals of the last drop-next time, else with 1.
  for (const Case& c : {Case{100, 44, 40}, Case{2000, 100, 70}}) {
    SCOPED_TRACE(c.quiet_ms);
    const uint32_t t0 = 1000000;
    Driver driver;
    driver.Prefill(t0, 50);
    driver.Run(t0, 400);  // drops at +100, +200, +270, +327, +377
    ASSERT_EQ(driver.DropsSince(t0), (std::vector<uint32_t>{100, 200, 270, 327, 377}));
    // Drain to a short standing queue whose head is below the target.
    driver.Step(t0 + 400, 0, 31);
    driver.Run(t0 + 401, c.quiet_ms);
    const uint32_t rebuild = t0 + 401 + c.quiet_ms;
    driver.Run(rebuild, 12, 1, 0);  // the head reaches the target at +6
    driver.Run(rebuild + 12, 300);
    ASSERT_GE(driver.drops.size(), 8u);
    const uint32_t reentry = driver.drops[5];
    EXPECT_EQ(reentry - rebuild, 106u);  // above at +6, first drop one interval later
    EXPECT_EQ(driver.drops[6] - reentry, c.first_gap);
    EXPECT_EQ(driver.drops[7] - driver.drops[6], c.second_gap);
  }
}

// A head that waits 32 ms (past the 20 ms target) counts as above only with
// more than 3200 bytes queued; after one drop, 31 packets of 101 bytes are
// below the mark again.
TEST_F(CodelQueueTest, AboveTargetNeedsMoreThan3200Bytes) {
  struct Case {
    size_t length;
    std::vector<uint32_t> drops;
  };
  for (const Case& c : {Case{100, {}}, Case{101, {100}}}) {
    SCOPED_TRACE(c.length);
    Driver driver(c.length);
    driver.Prefill(1000, 32);
    driver.Run(1000, 201);
    EXPECT_EQ(driver.DropsSince(1000), c.drops);
  }
}

TEST_F(CodelQueueTest, HeadPastThresholdIsDroppedAtEnqueueFromThreePackets) {
  struct Case {
    std::vector<uint32_t> arrivals;
    bool priority;
    uint64_t drops;
  };
  for (const Case& c : {Case{{0, 50, 99}, false, 0}, Case{{0, 50, 100}, false, 1}, Case{{0, 500}, false, 0},
                        Case{{0, 100, 199}, true, 0}, Case{{0, 100, 200}, true, 1},
                        Case{{kNearWrap, kNearWrap + 50, kNearWrap + 100}, false, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.arrivals.back() << " priority " << c.priority);
    CodelQueue queue;
    queue.SetPriorityThreshold(c.priority);
    for (uint32_t time : c.arrivals) queue.Enqueue(MakePacket(100).get(), time);
    EXPECT_EQ(queue.GetDropCount(), c.drops);
    EXPECT_EQ(queue.GetCount(), c.arrivals.size() - c.drops);
    EXPECT_EQ(queue.GetBytes(), 100 * queue.GetCount());
  }
}

TEST_F(CodelQueueTest, LastPacketIsNeverDroppedByTheLaw) {
  CodelQueue queue;
  queue.Enqueue(MakePacket(1500).get(), 0);
  PacketQueue out;
  for (uint32_t now = 1000; now < 100000; now += 1000) queue.Dequeue(out, 0, 10, now);
  EXPECT_EQ(queue.GetDropCount(), 0u);
  EXPECT_EQ(queue.GetCount(), 1u);
  EXPECT_TRUE(queue.IsHeadAboveThreshold(100000));
}

TEST_F(CodelQueueTest, DisabledQueueDropsOnlyWhenForced) {
  CodelQueue queue;
  queue.SetEnabled(false);
  for (uint32_t time : {0u, 10u, 20u, 30u}) queue.Enqueue(MakePacket(2000).get(), time);
  PacketQueue out;
  queue.Dequeue(out, 0, 10, 5000);
  EXPECT_EQ(queue.GetDropCount(), 0u);
  queue.ForceDropHead();
  EXPECT_EQ(queue.GetDropCount(), 1u);
  EXPECT_EQ(queue.GetCount(), 3u);
  EXPECT_EQ(queue.GetBytes(), 6000u);
}

// The dequeuer reads its clock before it takes the lock; a packet the
// reader stamped a little later has not waited 2^32 - 1 ms.
TEST_F(CodelQueueTest, PacketStampedAfterTheDequeuersClockHasNotWaited) {
  CodelQueue queue;
  for (int i = 0; i < 3; ++i) queue.Enqueue(MakePacket(1500).get(), 1001);
  PacketQueue out;
  queue.Dequeue(out, 0, 10, 1000);
  EXPECT_EQ(queue.GetDropCount(), 0u);
  EXPECT_FALSE(queue.IsHeadAboveThreshold(1000));
}

TEST_F(CodelQueueTest, DequeueBudgets) {
  struct Case {
    size_t byte_budget, packet_budget;
    size_t moved;
  };
  // Payloads of 1000, 300, 300, 2000.
  for (const Case& c : {Case{500, 10, 1}, Case{1000, 10, 1}, Case{1300, 10, 2}, Case{1599, 10, 2},
                        Case{1600, 10, 3}, Case{100000, 2, 2}, Case{0, 10, 0}, Case{100000, 10, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.byte_budget << "/" << c.packet_budget);
    CodelQueue queue;
    for (size_t payload : {1000, 300, 300, 2000}) queue.Enqueue(MakePacket(payload + kTunnelHeaderLength).get(), 0);
    PacketQueue out;
    EXPECT_TRUE(queue.Dequeue(out, c.byte_budget, c.packet_budget, 1));
    EXPECT_EQ(out.size(), c.moved);
    EXPECT_EQ(queue.GetCount(), 4 - c.moved);
    size_t left = 0;
    for (size_t payload : {1000, 300, 300, 2000}) left += payload + kTunnelHeaderLength;
    for (const auto& packet : out) left -= packet->GetLength();
    EXPECT_EQ(queue.GetBytes(), left);
  }
}

TEST_F(CodelQueueTest, FilterRefusalLeavesTheQueueAndMarksItBlocked) {
  CodelQueue queue;
  PacketRef first = MakePacket(200);
  queue.Enqueue(first.get(), 0);
  queue.Enqueue(MakePacket(300).get(), 0);
  PacketQueue out;
  EXPECT_FALSE(queue.Dequeue(out, 10000, 10, 1, [](Packet*) { return false; }));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(queue.IsBlocked());
  EXPECT_EQ(queue.GetCount(), 2u);
  EXPECT_EQ(queue.Front(), first.get());
  EXPECT_TRUE(queue.Dequeue(out, 10000, 10, 1, [](Packet*) { return true; }));
  EXPECT_FALSE(queue.IsBlocked());
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(CodelQueueTest, RequeueFrontRestoresOrderAndKeepsEntryTimes) {
  CodelQueue queue;
  PacketRef a = MakePacket(100), b = MakePacket(200), c = MakePacket(300);
  queue.Enqueue(a.get(), 10);
  queue.Enqueue(b.get(), 20);
  queue.Enqueue(c.get(), 30);
  PacketQueue out;
  queue.Dequeue(out, 100000, 2, 40);
  ASSERT_EQ(out.size(), 2u);
  out.insert(out.begin() + 1, PacketRef());
  queue.RequeueFront(out);
  EXPECT_EQ(queue.GetCount(), 3u);
  EXPECT_EQ(queue.GetBytes(), 600u);
  PacketQueue again;
  queue.Dequeue(again, 100000, 10, 50);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].get(), a.get());
  EXPECT_EQ(again[1].get(), b.get());
  EXPECT_EQ(again[2].get(), c.get());
  EXPECT_EQ(a->GetQueueEntryTime(), 10u);
  EXPECT_EQ(a->RefCount(), 3);  // |a|, |out| and |again|
}

// Packets queued ahead leave first, in their order, carry the entry time of
// the packet they went in front of (the head's sojourn stays the standing
// queue's), and the drop law passes over them to the oldest other packet.
TEST_F(CodelQueueTest, PacketsQueuedAheadLeaveFirstAndAreNotDroppedByTheLaw) {
  CodelQueue queue;
  PacketRef a = MakePacket(100), b = MakePacket(100), c = MakePacket(100);
  PacketRef first = MakePacket(200), second = MakePacket(300);
  queue.Enqueue(a.get(), 10);
  queue.Enqueue(b.get(), 20);
  queue.Enqueue(c.get(), 30);
  queue.EnqueueAhead(first.get(), 60);
  queue.EnqueueAhead(second.get(), 70);
  EXPECT_EQ(first->GetQueueEntryTime(), 10u);
  EXPECT_EQ(queue.GetBytes(), 800u);
  // Everything has waited past the threshold: the law drops the oldest
  // packet that was not queued ahead.
  PacketQueue out;
  queue.Dequeue(out, 100000, 3, 200);
  EXPECT_EQ(queue.GetDropCount(), 1u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].get(), first.get());
  EXPECT_EQ(out[1].get(), second.get());
  EXPECT_EQ(out[2].get(), b.get());
  // With the ahead packets gone, one queued ahead now goes to the head.
  PacketRef third = MakePacket(100);
  queue.EnqueueAhead(third.get(), 210);
  PacketQueue rest;
  queue.Dequeue(rest, 100000, 10, 210);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().get(), third.get());
  EXPECT_EQ(third->GetQueueEntryTime(), 30u);
}

TEST_F(CodelQueueTest, TheLawPassesRepairsOver) {
  CodelQueue queue;
  PacketRef repair = MakePacket(100), a = MakePacket(100), b = MakePacket(100), last = MakePacket(100);
  repair->SetQueuedRepair(true);
  queue.Enqueue(repair.get(), 10);
  queue.Enqueue(a.get(), 20);
  queue.Enqueue(b.get(), 30);
  PacketQueue out;
  queue.Dequeue(out, 100000, 2, 200);
  EXPECT_EQ(queue.GetDropCount(), 1u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].get(), repair.get());
  EXPECT_EQ(out[1].get(), b.get());
  // Nothing but repairs left to take: the law drops nothing.
  PacketRef second = MakePacket(100);
  second->SetQueuedRepair(true);
  queue.Enqueue(second.get(), 300);
  last->SetQueuedRepair(true);
  queue.Enqueue(last.get(), 310);
  PacketQueue rest;
  queue.Dequeue(rest, 100000, 10, 900);
  EXPECT_EQ(queue.GetDropCount(), 1u);
  EXPECT_EQ(rest.size(), 2u);
  // A run of repairs longer than the law looks through: the oldest goes.
  std::vector<PacketRef> repairs;
  for (size_t i = 0; i <= CodelQueue::kMaxRepairsPassed; ++i) {
    repairs.push_back(MakePacket(100));
    repairs.back()->SetQueuedRepair(true);
    queue.Enqueue(repairs.back().get(), 1000);
  }
  PacketQueue after;
  queue.Dequeue(after, 100000, 1, 1500);
  EXPECT_EQ(queue.GetDropCount(), 2u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].get(), repairs[1].get());
}

}  // namespace
}  // namespace kelvaron
