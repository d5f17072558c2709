#ifndef BASE_LOGGINGHELPERS_H_
#define BASE_LOGGINGHELPERS_H_

// The service's logging set-up and log files: a ring of the most recent
// lines kept in memory for crash reports, rotating log files sized by the
// settings, libwebsockets' own log routed into ours, and start-up pruning of
// old log files.
//
// Thread: set-up and removal run on the main thread. The ring is written by
// the memory sink under the logging system's lock and read without waiting
// for any lock by the crash handler and on-demand dumps.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/logging.h"

namespace kelvaron {

// "log_settings"."daemon" of the settings document, with its defaults.
constexpr int kDefaultLogFileSize = 3145728;
constexpr int kDefaultLogFilesPerRun = 7;
constexpr int kDefaultTotalLogFiles = 9;

struct LogSettings {
  int file_size = kDefaultLogFileSize;
  int files_per_daemon = kDefaultLogFilesPerRun;
  int total_files = kDefaultTotalLogFiles;
  rtc::LoggingSeverity log_level = rtc::LS_INFO;
  // One warning text for each value held within its bounds.
  std::vector<std::string> corrections;
};

// Reads the log settings from the settings document. A member that is
// missing or not a number keeps its default; a value outside its bounds
// (files of 16 KiB to 100 MiB, 2 to 100 files a run, 1 to 1000 kept in all)
// is replaced by the nearest bound, and the set-up logs a warning for it.
LogSettings ReadLogSettings(const Json::Value& settings_document);

// What the set-up needs from the process start-up.
struct LoggingSetup {
  bool no_memory_log = false;  // -m
  bool no_file_log = false;    // -l
  // The temporary (log) folder.
  std::string log_folder;
  // The settings document, read as is: the caller holds the store's lock.
  // Null reads as a document without log settings.
  const Json::Value* settings_document = nullptr;
  // The current time formatted with strftime, in UTC when |utc| is set;
  // empty when it cannot be had. Null counts as never available.
  std::string (*format_time)(const char* format, bool utc) = nullptr;
};

// Attaches the memory sink at info unless it exists.
void InitMemoryLogging();

// The whole set-up: libwebsockets routing, the memory sink, the rotating log
// files named |name| + "_" + start time, and pruning of old files.
void InitFileLogging(const std::string& name, const LoggingSetup& setup);

// Detaches and deletes the file sink, then the memory sink.
void RemoveLogSinks();

// |prefix|, or when files of that prefix exist in |folder| the first free
// "<prefix without .log>_<n>.log". The start second names a run's files, and
// opening a sink deletes the files of its prefix: a run started within the
// same second as the previous one (a restart loop, or a second instance of
// a program) would wipe that run's logs. The name still sorts after the
// earlier run and before the next second.
std::string UnusedLogPrefix(const std::string& folder, const std::string& prefix);

// libwebsockets' log callback: each line at info as "LWS/<level>: <text>".
void LwsLogCallback(int level, const char* line);

// The ring of recent lines: 25 slots of at most 1023 bytes each.
constexpr int kRecentLogLineCount = 25;
constexpr size_t kRecentLogLineSize = 1024;

// Keeps the first 1023 bytes of |line| in the oldest slot. Called one line
// at a time (by the memory sink under the logging lock).
void AppendRecentLogLine(std::string_view line);

// Appends the ring to |path|, oldest line first; false when the file cannot
// be opened or a write is short. Safe in a crash handler: no lock, no heap.
bool WriteRecentLogLines(const char* path);

// Deletes the oldest files of |folder| whose names begin with |prefix| and
// contain "." + |extension|, until |keep| remain, logging each deletion.
void PruneLogFiles(const std::string& folder, const std::string& prefix, const std::string& extension, int keep);

// Whether |a| is deleted before |b| by the pruning: rotated files of one run
// (same text before ".log_") highest index first; other names in text order,
// which puts older runs first thanks to the start time in their names.
bool CompareLogFileNames(const std::string& a, const std::string& b);

// {"breadcrumbs": {"values": [{"message": text, "category": "log"}, ...]}}
Json::Value BuildCrashBreadcrumbs(const std::vector<std::string>& texts);

// Lower-case hexadecimal digits without prefix or leading zeros.
std::string ToHexString(uint64_t value);
// Fixed notation with exactly |decimals| decimals.
std::string ToFixedString(double value, int decimals);

// Hands each finished line to the ring.
class MemoryLogSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override;
};

}  // namespace kelvaron

#endif  // BASE_LOGGINGHELPERS_H_
