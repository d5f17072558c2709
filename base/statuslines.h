#ifndef BASE_STATUSLINES_H_
#define BASE_STATUSLINES_H_

#include <string>

namespace kelvaron {

// A few lines for whoever started the service: the terminal it runs in, or
// the journal under systemd, which takes its standard output. The log file
// keeps the detail; these say what it is, where it keeps things, where it
// listens and how its session goes. Off until the process entry turns them
// on, so tests that build the controller print nothing. Any thread.
void EnableStatusLines(bool enabled);
void PrintStatusLine(const std::string& line);

}  // namespace kelvaron

#endif  // BASE_STATUSLINES_H_
