/*
 * Times a run through one atomic value: the callback side stores the first report's time, and the
 * waiting side polls it until the run may end. The clock and the sleep come in as parameters, so
 * the waits can be driven without real time.
 */
#include "quorvel/stream.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace quorvel {

namespace {

constexpr int64_t kStreamPollMs = 1000;
constexpr int64_t kHistoricPollMs = 100;

}  // namespace

int64_t wallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

void sleepMilliseconds(int64_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void noteReport(StreamContext& context, int64_t nowSeconds) {
  int64_t none = 0;
  // The exchange succeeds only while the value is still 0, so later reports leave the start alone.
  context.firstReportTime.compare_exchange_strong(none, nowSeconds);
}

void waitForStreamEnd(const StreamContext& context, int64_t durationSeconds, const SecondsClock& now,
                      const Sleeper& sleep) {
  for (;;) {
    const int64_t first = context.firstReportTime.load();
    if (durationSeconds > 0 && first != 0 && now() - first >= durationSeconds) return;
    sleep(kStreamPollMs);
  }
}

void waitForFirstReport(const StreamContext& context, const Sleeper& sleep) {
  while (context.firstReportTime.load() == 0) sleep(kHistoricPollMs);
}

uint64_t historicMinimumReportTime(int64_t nowSeconds, int32_t maxSeconds) {
  if (maxSeconds <= 0) return 0;
  // For example, 3600 s back from 1700000000 is 1699996400, which becomes 1699996400000 ms.
  return static_cast<uint64_t>(nowSeconds - maxSeconds) * 1000;
}

void endStreamedRecord(const Console& console, bool error) {
  FILE* stream = error ? console.err : console.out;
  std::fputs("\n", stream);
  std::fflush(stream);
}

}  // namespace quorvel
