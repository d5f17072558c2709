#include "tests/linkbridge/delayline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvaron {
namespace linkbridge {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Pops what is due by |now|, in batches of |max|, and releases it.
std::vector<std::string> Drain(DelayLine& line, int64_t now, size_t max = 8) {
  std::vector<std::string> out;
  DelayLine::Slot slots[8];
  while (size_t count = line.PopDue(now, slots, max)) {
    for (size_t i = 0; i < count; ++i) {
      const auto frame = line.Frame(slots[i]);
      out.emplace_back(frame.begin(), frame.end());
      line.Release(slots[i]);
    }
  }
  return out;
}

TEST(DelayLineTest, FramesLeaveByDueTimeThenInArrivalOrder) {
  DelayLine line;
  const std::string a = "a", b = "bb", c = "ccc", d = "dddd";
  line.Push(30, Bytes(a));
  line.Push(10, Bytes(b));
  line.Push(10, Bytes(c));
  line.Push(20, Bytes(d));
  EXPECT_EQ(line.next_due_ns(), 10);

  EXPECT_TRUE(Drain(line, 9).empty());
  EXPECT_EQ(Drain(line, 20, 1), (std::vector<std::string>{"bb", "ccc", "dddd"}));
  EXPECT_EQ(line.size(), 1u);
  EXPECT_EQ(line.next_due_ns(), 30);
  EXPECT_EQ(Drain(line, 1000), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(line.empty());
}

TEST(DelayLineTest, ReusedBuffersHoldExactlyTheNewFrame) {
  DelayLine line;
  const std::string big(1500, 'x'), small = "yz";
  line.Push(0, Bytes(big));
  EXPECT_EQ(Drain(line, 0), std::vector<std::string>{big});
  // Both reuse the one released buffer in turn.
  line.Push(1, Bytes(small));
  EXPECT_EQ(Drain(line, 1), std::vector<std::string>{small});
  line.Push(2, Bytes(big));
  line.Push(2, Bytes(small));
  EXPECT_EQ(Drain(line, 2), (std::vector<std::string>{big, small}));
}

}  // namespace
}  // namespace linkbridge
}  // namespace kelvaron
