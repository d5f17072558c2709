#ifndef APP_BREAKPAD_H_
#define APP_BREAKPAD_H_

#include <string>

namespace kelvaron {
class CrashDumper;
struct CrashInfo;
}

// The service's crash handler: a dump file in the crash folder for every
// crash and every on-demand dump, with a ".logctx" companion beside it that
// holds the most recent log lines, so a crash report carries the lines that
// led up to it.
//
// Dump files are named crash folder + "/" + tag + dump id + ".dmp"; the tag
// is version "." build "_daemon_".

// Installs the handler once per process; later calls change nothing. The
// folder is taken as the bytes it is: no conversion can fail here.
void InstallCrashHandler(const std::string& crash_folder, const std::string& tag);

// Runs after each dump attempt (inside the crashing thread's signal handler
// for a real crash): writes the companion and answers whether it was
// written.
bool OnMinidumpWritten(const char* dump_prefix, const char* dump_id, void* context,
                       const kelvaron::CrashInfo* crash, bool succeeded);

// An on-demand dump of the process as it is; false without a handler.
bool WriteMinidumpNow();

// The dump writer the handler uses; tests put a fake in before installing.
void SetCrashDumperForTesting(kelvaron::CrashDumper* dumper);

#endif  // APP_BREAKPAD_H_
