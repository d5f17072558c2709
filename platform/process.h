#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
  bool started = false;    // false: the program could not be run at all
  bool timed_out = false;  // killed, with all it started, at the time limit
  int exit_code = -1;      // -1 when it did not exit normally
  std::string output;      // standard output and standard error together
};

// The one way the service runs a program.
//
// An argument vector, never a line for a shell: what a caller puts in one
// argument reaches the program as exactly that argument. A program named
// without a '/' is looked up only in the system's own folders, never along
// PATH, so nothing in the service's environment can put another program in
// a tool's place.
//
// The program reads |input| (nothing when empty) on its standard input and
// writes its standard output and error into one pipe; it inherits no other
// descriptor of the service, starts with an empty signal mask and default
// dispositions for the signals the service handles or blocks, and runs in a
// process group of its own. The wait ends when the program ends, even when
// something it started keeps its output open; at |timeout_ms| the program
// and everything it started are killed.
//
// Blocks the calling thread; any thread may call it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         int timeout_ms = 10000);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
