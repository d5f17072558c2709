#ifndef RTC_LOGGING_H_
#define RTC_LOGGING_H_

// Logging: every statement names its source file, line and severity, and
// each finished line goes to the sinks attached at or below its severity.
//
//   RTC_LOG(LS_INFO) << "Using data path " << path;
//   RTC_LOG_ERRNO(LS_ERROR) << "open failed";   // appends errno's text
//   if (RTC_LOG_CHECK_LEVEL(LS_VERBOSE)) { ...build an expensive line... }
//
// A statement whose severity no sink wants costs one relaxed load: its
// stream operands are not evaluated. Any thread may log; the lines reach the
// sinks one at a time under the logging system's lock, so a sink needs no
// lock of its own (and must not log itself: such lines are dropped).
//
// Line layout, parts in this order and without separators between the first
// three:
//   "[sss:mmm]"            elapsed since the first stamped line  } time
//   "[MM-DD-YY hh:mm:ss]"  local time                            } stamps
//   "[thread] "            the rtc thread's name, when thread names are on
//   "(file:line): "        base name of the source file
//   text
//   " : [0x%08X] text"     with an error context
//   "\n"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>

namespace rtc {

enum LoggingSeverity {
  LS_VERBOSE = 0,
  LS_INFO = 1,
  LS_WARNING = 2,
  LS_ERROR = 3,
  LS_NONE = 4,
};

// What the error number of a statement means.
enum LogErrorContext {
  ERRCTX_NONE,
  ERRCTX_ERRNO,    // a C library error number: its text follows the code
  ERRCTX_HRESULT,  // a Windows error code: this platform has no text for it
};

// Receives finished lines, one at a time, under the logging lock. Detach a
// sink (LogMessage::RemoveLogToStream) before deleting it; OnLogMessage must
// not attach or detach sinks.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void OnLogMessage(const std::string& message) = 0;
};

// One log line being built. Created by the macros below; the line is
// finished and delivered when the object dies at the end of the statement.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity severity, LogErrorContext err_ctx = ERRCTX_NONE,
             int err = 0);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

  // True when no sink takes lines of |severity|: callers skip building them.
  static bool IsNoop(LoggingSeverity severity) {
    return severity < LS_VERBOSE || severity >= LS_NONE ||
           severity < min_sink_severity_.load(std::memory_order_relaxed);
  }

  // Attaches |sink| (or changes its level when attached): it receives the
  // lines of |min_severity| and above.
  static void AddLogToStream(LogSink* sink, LoggingSeverity min_severity);
  // Detaches |sink|; once this returns the sink receives nothing more.
  static void RemoveLogToStream(LogSink* sink);

  static void LogTimestamps(bool on);
  static void LogThreads(bool on);

  // Space-separated words: "tstamp" turns time stamps on, "thread" thread
  // names. The severity words ("verbose", "info", "warning", "error",
  // "none") would choose what a debugger or console sees; this service
  // writes to neither, so they change nothing. Unknown words are ignored.
  static void ConfigureLogging(const char* params);

  // The monotonic time (rtc::TimeMillis) of the first stamped line, taken
  // now when no line has been stamped yet.
  static int64_t LogStartTime();

  // Replaces the wall clock that dates stamped lines (nullptr restores
  // time()), so tests can pin the date part.
  static void SetWallClockForTesting(time_t (*now)());

 private:
  // The lowest minimum of the attached sinks; LS_NONE without sinks.
  static inline std::atomic<int> min_sink_severity_{LS_NONE};

  const LoggingSeverity severity_;
  const LogErrorContext err_ctx_;
  const int err_;
  std::ostringstream stream_;
};

// Turns the streamed expression into void so that it fits the conditional
// operator in the macros.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_LOG_FILE_LINE_ERR(sev, file, line, ctx, err)      \
  ::rtc::LogMessage::IsNoop(sev) ? static_cast<void>(0)       \
                                 : ::rtc::LogMessageVoidify() & \
                                       ::rtc::LogMessage(file, line, sev, ctx, err).stream()
#define RTC_LOG_FILE_LINE(sev, file, line) RTC_LOG_FILE_LINE_ERR(sev, file, line, ::rtc::ERRCTX_NONE, 0)

// |sev| is a bare severity name (LS_INFO); RTC_LOG_V takes a value.
#define RTC_LOG(sev) RTC_LOG_FILE_LINE(::rtc::sev, __FILE__, __LINE__)
#define RTC_LOG_V(sev) RTC_LOG_FILE_LINE(sev, __FILE__, __LINE__)
// Prefixes the calling function's name.
#define RTC_LOG_F(sev) RTC_LOG(sev) << __func__ << ": "
// Appends an error context: RTC_LOG_E(LS_ERROR, ERRNO, err).
#define RTC_LOG_E(sev, ctx, err) \
  RTC_LOG_FILE_LINE_ERR(::rtc::sev, __FILE__, __LINE__, ::rtc::ERRCTX_##ctx, err)
#define RTC_LOG_ERRNO_EX(sev, err) RTC_LOG_E(sev, ERRNO, err)
#define RTC_LOG_ERRNO(sev) RTC_LOG_ERRNO_EX(sev, errno)

// Whether lines of a severity are written at all.
#define RTC_LOG_CHECK_LEVEL(sev) (!::rtc::LogMessage::IsNoop(::rtc::sev))
#define RTC_LOG_CHECK_LEVEL_V(sev) (!::rtc::LogMessage::IsNoop(sev))

#endif  // RTC_LOGGING_H_
