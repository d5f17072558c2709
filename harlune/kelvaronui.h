#ifndef HARLUNE_KELVARONUI_H_
#define HARLUNE_KELVARONUI_H_

#include <string>

namespace rtc {
class FileRotatingLogSink;
}

// The desktop UI's run: start-up in a fixed order, the single-instance
// loop, and teardown in reverse. The window, the tray and the page are not
// built yet: the first activation connects to the service and starts the
// notifications, and the program then runs without a window until it is
// told to quit. Thread: the process's first, which it names "main".
void runKelvaronUI(int argc, const char* const* argv);

// Logs to "<name>_<UTC start time>.log" files in the data folder, 3 MiB
// over 2 files; null when no file can be written.
rtc::FileRotatingLogSink* setupLogging(const std::string& name);

// Keeps the newest 5 runs' log files. Only the first instance prunes: a
// later one would remove the running first instance's open log (the
// system lets an open file be deleted), and the first's own file is
// always among the newest.
void pruneLogFiles(const std::string& name);

#endif  // HARLUNE_KELVARONUI_H_
