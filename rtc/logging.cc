/*
 * Builds each log line in a stream owned by one LogMessage and hands it to the sinks from the
 * destructor. The constructor writes the prefix, guided by process-wide atomic switches; the
 * destructor adds the error part and the newline, then walks the sink list under a single mutex.
 * Attaching and detaching sinks take the same mutex and publish the lowest wanted level in
 * min_sink_severity_, which IsNoop reads without locking.
 */
#include "rtc/logging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "rtc/thread_name.h"
#include "rtc/time_utils.h"

namespace rtc {
namespace {

struct SinkEntry {
  LogSink* sink;
  LoggingSeverity min_severity;
};

// Never destroyed, so that lines logged while the process exits still find
// a valid (possibly empty) sink list.
struct Sinks {
  std::mutex lock;
  std::vector<SinkEntry> entries;
};

Sinks& GetSinks() {
  static auto* sinks = new Sinks;
  return *sinks;
}

// The smallest int64_t marks "not set", because 0 is a value a clock may return.
constexpr int64_t kNoStart = std::numeric_limits<int64_t>::min();

std::atomic<bool> g_timestamps{false};
std::atomic<bool> g_threads{false};
std::atomic<int64_t> g_start_ms{kNoStart};
std::atomic<time_t (*)()> g_wall_clock{nullptr};

// Set while this thread hands a line to the sinks: a sink that logs would
// otherwise deadlock on the logging lock.
thread_local bool t_delivering = false;

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, LoggingSeverity severity, LogErrorContext err_ctx, int err)
    : severity_(severity), err_ctx_(err_ctx), err_(err) {
  char buffer[64];
  if (g_timestamps.load(std::memory_order_relaxed)) {
    // Fetched before the clock is read below, so the first stamped line sets the start and shows
    // about zero. The clamp covers a clock that has gone back. An elapsed 65500 ms prints as
    // "[065:500]".
    const int64_t start = LogStartTime();
    const int64_t elapsed = std::max<int64_t>(0, TimeMillis() - start);
    std::snprintf(buffer, sizeof(buffer), "[%03lld:%03lld]", static_cast<long long>(elapsed / 1000),
                  static_cast<long long>(elapsed % 1000));
    stream_ << buffer;

    time_t (*wall_clock)() = g_wall_clock.load(std::memory_order_relaxed);
    const time_t now = wall_clock ? wall_clock() : time(nullptr);
    tm local;
    if (localtime_r(&now, &local)) {
      // tm_mon counts from 0 and tm_year from 1900, so July 2025 arrives as 6 and 125 and prints
      // as 07 and 25.
      std::snprintf(buffer, sizeof(buffer), "[%02d-%02d-%02d %02d:%02d:%02d]", local.tm_mon + 1, local.tm_mday,
                    local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
      stream_ << buffer;
    }
  }
  if (g_threads.load(std::memory_order_relaxed)) {
    const std::string& name = CurrentThreadName();
    if (!name.empty()) stream_ << '[' << name << "] ";
  }
  if (file) stream_ << '(' << BaseName(file) << ':' << line << "): ";
}

LogMessage::~LogMessage() {
  if (err_ctx_ != ERRCTX_NONE) {
    char code[16];
    // The cast lets a negative int print as its eight hex digits.
    std::snprintf(code, sizeof(code), "[0x%08X]", static_cast<unsigned>(err_));
    stream_ << " : " << code;
    if (err_ctx_ == ERRCTX_ERRNO) {
      char text[256];
      // Streams the returned pointer, not the buffer: the GNU strerror_r may return a fixed string
      // and leave the buffer unused.
      stream_ << ' ' << strerror_r(err_, text, sizeof(text));
    }
  }
  stream_ << '\n';

  // Must come before the lock, since std::mutex cannot be taken twice by one thread.
  if (t_delivering) return;
  const std::string line = stream_.str();
  Sinks& sinks = GetSinks();
  std::lock_guard<std::mutex> lock(sinks.lock);
  t_delivering = true;
  for (const SinkEntry& entry : sinks.entries) {
    // IsNoop compares with the lowest level only, so each sink is checked again. With sinks at
    // LS_INFO and LS_ERROR, a warning gets this far but reaches only the first.
    if (severity_ >= entry.min_severity && severity_ < LS_NONE) entry.sink->OnLogMessage(line);
  }
  t_delivering = false;
}

namespace {

// Called with the sink lock held.
void UpdateMinSeverity(const std::vector<SinkEntry>& entries, std::atomic<int>& min_severity) {
  // Starting at LS_NONE makes IsNoop true for every severity when the list is empty.
  int lowest = LS_NONE;
  for (const SinkEntry& entry : entries) lowest = std::min<int>(lowest, entry.min_severity);
  min_severity.store(lowest, std::memory_order_relaxed);
}

}  // namespace

void LogMessage::AddLogToStream(LogSink* sink, LoggingSeverity min_severity) {
  Sinks& sinks = GetSinks();
  std::lock_guard<std::mutex> lock(sinks.lock);
  auto it = std::find_if(sinks.entries.begin(), sinks.entries.end(),
                         [sink](const SinkEntry& entry) { return entry.sink == sink; });
  // A sink keeps a single entry however often it is attached, so it gets no line twice.
  if (it != sinks.entries.end()) {
    it->min_severity = min_severity;
  } else {
    sinks.entries.push_back({sink, min_severity});
  }
  UpdateMinSeverity(sinks.entries, min_sink_severity_);
}

void LogMessage::RemoveLogToStream(LogSink* sink) {
  Sinks& sinks = GetSinks();
  std::lock_guard<std::mutex> lock(sinks.lock);
  // Delivery holds the same lock, so this waits for a line in progress to finish.
  std::erase_if(sinks.entries, [sink](const SinkEntry& entry) { return entry.sink == sink; });
  UpdateMinSeverity(sinks.entries, min_sink_severity_);
}

void LogMessage::LogTimestamps(bool on) { g_timestamps.store(on, std::memory_order_relaxed); }

void LogMessage::LogThreads(bool on) { g_threads.store(on, std::memory_order_relaxed); }

void LogMessage::ConfigureLogging(const char* params) {
  std::istringstream words(params ? params : "");
  std::string word;
  while (words >> word) {
    if (word == "tstamp") {
      LogTimestamps(true);
    } else if (word == "thread") {
      LogThreads(true);
    }
  }
}

int64_t LogMessage::LogStartTime() {
  int64_t start = g_start_ms.load(std::memory_order_acquire);
  if (start != kNoStart) return start;
  const int64_t now = TimeMillis();
  // When two threads race, one stores its time; the failed exchange loads that value into start,
  // so both return the same start.
  if (g_start_ms.compare_exchange_strong(start, now, std::memory_order_acq_rel)) return now;
  return start;
}

void LogMessage::SetWallClockForTesting(time_t (*now)()) { g_wall_clock.store(now); }

}  // namespace rtc
