#include "net/reversequeuemeter.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kelvaron {
namespace {

// Each case: the far end's clock less ours, and packets (when each arrives,
// its transit on the path, the queue it is to be measured to have met).
struct Arrival {
  int64_t at_ms;
  uint16_t transit_ms;
  uint16_t queue_ms;
};

struct Case {
  const char* name;
  uint16_t clock_offset;  // the far end's clock less ours
  Arrival arrivals[5];
};

const Case kCases[] = {
    {"a queue builds on the way back and drains",
     1234,
     {{0, 30, 0}, {100, 80, 50}, {200, 130, 100}, {300, 31, 1}, {400, 30, 0}}},
    {"clocks whose difference wraps", 65530, {{0, 30, 0}, {100, 95, 65}, {200, 25, 0}, {300, 40, 15}, {400, 25, 0}}},
    {"the path got slower: followed within two spans",
     40000,
     {{0, 20, 0}, {9000, 60, 40}, {15000, 60, 40}, {25000, 60, 0}, {26000, 70, 10}}},
};

TEST(ReverseQueueMeterTest, MeasuresTheQueueAboveTheLeastTransit) {
  for (const Case& c : kCases) {
    ReverseQueueMeter meter;
    for (const Arrival& a : c.arrivals) {
      // Our 16-bit clock at arrival, and the far end's at sending.
      const auto received = static_cast<uint16_t>(a.at_ms);
      const auto sent = static_cast<uint16_t>(received - a.transit_ms + c.clock_offset);
      EXPECT_EQ(a.queue_ms, meter.Add(sent, received, a.at_ms)) << c.name << " at " << a.at_ms << " ms";
    }
  }
}

}  // namespace
}  // namespace kelvaron
