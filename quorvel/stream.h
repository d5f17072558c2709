#ifndef QUORVEL_STREAM_H_
#define QUORVEL_STREAM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/console.h"

// The runs that print reports as they come (the statistics stream, the
// historic statistics, the safe-browsing listeners): a run's time counts
// from its first report, not from its start, so a service that is slow to
// answer still gets the whole time.
//
// The context is shared: the SDK's callback thread notes reports and
// prints, the main thread only reads the first report's time.
namespace quorvel {

struct StreamContext {
  // Seconds since 1970 of the run's first report; 0 until then.
  std::atomic<int64_t> firstReportTime{0};
  // Adapter ids whose adapters and connections are printed; empty: all.
  std::vector<std::string> filter;
  // Connection statistics older than this (ms since 1970) are not printed.
  uint64_t minimumReportTime = 0;
};

using SecondsClock = std::function<int64_t()>;
using Sleeper = std::function<void(int64_t milliseconds)>;

// The wall clock in seconds since 1970, and a real sleep.
int64_t wallClockSeconds();
void sleepMilliseconds(int64_t milliseconds);

// A report arrived (callback thread): the first one starts the run's time.
void noteReport(StreamContext& context, int64_t nowSeconds);

// The main thread's wait: once a report has come and |durationSeconds|
// have passed since, it returns; sleeps a second at a time. A duration of
// 0 or less never ends: such a run lasts until the process is stopped.
void waitForStreamEnd(const StreamContext& context, int64_t durationSeconds, const SecondsClock& now,
                      const Sleeper& sleep);
// The historic run's wait for its first report, a tenth of a second at a
// time.
void waitForFirstReport(const StreamContext& context, const Sleeper& sleep);

// The oldest connection statistics a historic run with |maxSeconds> prints
// (ms since 1970); 0 (everything) when maxSeconds is not above 0.
uint64_t historicMinimumReportTime(int64_t nowSeconds, int32_t maxSeconds);

// Each streamed record is followed by an empty line on its own stream.
void endStreamedRecord(const Console& console, bool error);

}  // namespace quorvel

#endif  // QUORVEL_STREAM_H_
