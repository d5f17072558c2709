#ifndef QUORVEL_HIDDENLINE_H_
#define QUORVEL_HIDDENLINE_H_

#include <cstdio>
#include <string>

namespace quorvel {

// Writes "<prompt> : " on |out| (no newline) and reads one line from |in|
// with the terminal's echo off (a pipe or file is read as it is); the
// newline is not kept, and end of input before any character gives an
// empty line. A line longer than |maxLength| characters is read to its end
// and refused (false): a secret cut short would only fail later, unseen.
//
// The program's main thread.
bool readHiddenLine(const char* prompt, size_t maxLength, FILE* in, FILE* out, std::string* line);

}  // namespace quorvel

#endif  // QUORVEL_HIDDENLINE_H_
