#ifndef APP_DAEMONENTRY_H_
#define APP_DAEMONENTRY_H_

#include "app/commandline.h"

// The process entry of `kelvaron` and its main-thread function: start-up in
// a fixed order, the main thread's message loop, teardown in a fixed order.

// The program's main: parses the command line and runs the service, as a
// plain process or under the service manager. Returns the exit code.
int DaemonProcessEntry(int argc, char* argv[]);

// Start-up, message loop and teardown, on the thread that becomes "main":
// the process's first thread, or the service's worker thread.
int DaemonMainThread();

// The options the entry parsed; DaemonMainThread reads them. Written only
// before any thread starts.
kelvaron::DaemonOptions& DaemonStartupOptions();

// Logs "Daemon state changed from <old> to <new>" and keeps the new code:
// 0 loaded, 16 main-thread function started, 32 running its loop, 48 loop
// ended, 240 a console event arrived, 255 finished. Any thread.
void SetDaemonState(int state);

// A console control event (on Linux: SIGINT, SIGTERM or SIGHUP): begins the
// exit; the fourth and every later event aborts the process at once.
bool ConsoleCtrlHandler(int event);

// The process's exit code when it ends after an orderly exit: not 0 when
// the service ended because it could not do its work. Any thread.
void SetDaemonExitCode(int code);

void InitSettingsStore();
void WriteVersionFile();
bool RaiseProcessPriority();

// The "VERSION" file's five lines: version.build, product, platform,
// branch, commit.
const char* const* VersionFileLines();

#endif  // APP_DAEMONENTRY_H_
