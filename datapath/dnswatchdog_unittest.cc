#include "datapath/dnswatchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/fake_clock.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

// One event of the packet handler's data path, or time passing.
struct Step {
  enum Kind { kQueries, kAnswer, kTraffic, kAdvance, kQueryLater } kind;
  int64_t a = 0;
  int64_t b = 0;
};

Step Queries(int n) { return {Step::kQueries, n}; }
Step Answer() { return {Step::kAnswer}; }
// The periodic count: packets sent into the tunnel, tunnel packets received.
Step Traffic(int64_t sent, int64_t received) { return {Step::kTraffic, sent, received}; }
Step Advance(int64_t ms) { return {Step::kAdvance, ms}; }
// A query handled by a task that was queued |ms| from now before the
// watchdog's own check.
Step QueryLater(int64_t ms) { return {Step::kQueryLater, ms}; }

class DnsWatchdogTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  void OnStuck() { ++stuck_; }

 protected:
  int Run(const std::vector<Step>& steps) {
    DnsWatchdog watchdog;
    watchdog.SignalDnsStuck.connect(this, &DnsWatchdogTest::OnStuck);
    stuck_ = 0;
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::kQueries:
          for (int i = 0; i < step.a; ++i) watchdog.DnsPacketSent();
          break;
        case Step::kAnswer:
          watchdog.Reset();
          break;
        case Step::kTraffic:
          watchdog.UpdateTraffic(static_cast<uint64_t>(step.a), static_cast<uint64_t>(step.b));
          break;
        case Step::kAdvance:
          clock_.AdvanceTime(step.a);
          break;
        case Step::kQueryLater:
          thread_.thread()->PostDelayedTask([&watchdog] { watchdog.DnsPacketSent(); }, static_cast<int>(step.a));
          break;
      }
    }
    return stuck_;
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  int stuck_ = 0;
};

TEST_F(DnsWatchdogTest, Table) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int stuck;
  };
  const Case cases[] = {
      {"nine queries never start a run", {Queries(9), Traffic(5, 5), Advance(1000), Traffic(9, 9), Advance(100000)}, 0},
      {"ten queries: the check needs eleven, then starts over",
       {Queries(10), Advance(1000), Traffic(5, 5), Advance(89000), Queries(1), Advance(100000)},
       0},
      {"eleven queries while the tunnel carries traffic", {Queries(11), Advance(1000), Traffic(5, 5), Advance(89000)}, 1},
      {"the check comes 90 s after the tenth query",
       {Queries(10), Advance(30000), Queries(1), Traffic(5, 5), Advance(59999)},
       0},
      {"...and not a moment later",
       {Queries(10), Advance(30000), Queries(1), Traffic(5, 5), Advance(60000)},
       1},
      {"no tunnel traffic", {Queries(11), Advance(90000)}, 0},
      {"tunnel traffic only before the run", {Traffic(5, 5), Advance(1000), Queries(11), Advance(90000)}, 0},
      {"a DNS answer", {Queries(11), Advance(1000), Traffic(5, 5), Answer(), Queries(5), Advance(89000)}, 0},
      {"101 packets each way",
       {Queries(11), Advance(1000), Traffic(5, 5), Advance(1000), Traffic(106, 106), Advance(88000)},
       0},
      {"100 packets one way",
       {Queries(11), Advance(1000), Traffic(5, 5), Advance(1000), Traffic(105, 106), Advance(88000)},
       1},
      {"a sleep of the computer",
       {Queries(11), Advance(1000), Traffic(5, 5), Advance(1000), Answer(), Advance(88000)},
       0},
      {"past the window every query reports at once",
       {QueryLater(90000), Queries(10), Advance(90000), Queries(2), Advance(100000)},
       3},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.steps), c.stuck) << c.name;
}

TEST_F(DnsWatchdogTest, OtherMessagesAreIgnored) {
  DnsWatchdog watchdog;
  watchdog.SignalDnsStuck.connect(this, &DnsWatchdogTest::OnStuck);
  watchdog.DnsPacketSent();
  thread_.thread()->Post(RTC_FROM_HERE, &watchdog, 2);
  thread_.thread()->ProcessMessages(0);
  for (int i = 0; i < 10; ++i) watchdog.DnsPacketSent();
  watchdog.UpdateTraffic(5, 5);
  clock_.AdvanceTime(1000);
  watchdog.UpdateTraffic(6, 6);
  clock_.AdvanceTime(89000);
  EXPECT_EQ(stuck_, 1);
}

}  // namespace
}  // namespace kelvaron
