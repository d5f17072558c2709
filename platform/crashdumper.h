#ifndef PLATFORM_CRASHDUMPER_H_
#define PLATFORM_CRASHDUMPER_H_

#include <string>

namespace kelvaron {

// What a crash dump was made for. Null for an on-demand dump.
struct CrashInfo {
  int signo;
  int code;
  const void* fault_address;
};

// Writes a dump file when the process crashes (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT; an uncaught exception or a pure virtual call ends in
// SIGABRT) and on demand. The file is named prefix + a new GUID text + ".dmp"
// and holds the signal, the faulting address, the registers and a backtrace
// of the crashing thread (of every thread for an on-demand dump).
//
// After each attempt the callback runs with the prefix, the dump id, the
// context given at install time, the crash (null on demand) and whether the
// file was written; its answer is the attempt's result. During a crash it
// runs inside the signal handler of the crashing thread, on the thread's
// signal stack (see rtc::PrepareCurrentThread), with the other threads still
// running: it must keep to what is safe there (fixed buffers,
// open/write/close; no logging, which allocates and locks).
class CrashDumper {
 public:
  using Callback = bool (*)(const char* dump_prefix, const char* dump_id, void* context, const CrashInfo* crash,
                            bool succeeded);

  virtual ~CrashDumper() = default;

  static CrashDumper* Default();

  // Installs the handler once; later calls change nothing and return false.
  virtual bool Install(const std::string& dump_prefix, Callback callback, void* context) = 0;
  virtual bool IsInstalled() const = 0;
  // Writes a dump of the process as it is now and returns the callback's
  // answer; false when not installed.
  virtual bool WriteDumpNow() = 0;
};

}  // namespace kelvaron

#endif  // PLATFORM_CRASHDUMPER_H_
