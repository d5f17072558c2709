#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
  bool started = false;    // false: the program could not be run at all
  bool timed_out = false;  // killed after the time limit
  int exit_code = -1;      // -1 when it did not exit normally
  std::string output;      // standard output and standard error together
};

// Runs a program with exactly these arguments (argv[0] is looked up in PATH
// when it holds no "/"), never through a shell, feeding |input| to its
// standard input. Blocks the calling thread for at most |timeout_ms|, then
// kills the program.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         int timeout_ms = 10000);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
