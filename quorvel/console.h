#ifndef QUORVEL_CONSOLE_H_
#define QUORVEL_CONSOLE_H_

#include <cstdio>
#include <string>

// What one run of quorvel writes besides its results: the usage text and
// the two parameter errors, with the program's name and the exit codes
// that tell the kinds of failure apart.
//
// The program's main thread; the streaming actions print from the SDK's
// callback thread while the main thread only sleeps.
namespace quorvel {

#ifndef QUORVEL_PRODUCT_VERSION
#define QUORVEL_PRODUCT_VERSION "16.9.0"
#endif
#ifndef QUORVEL_BUILD_NUMBER
#define QUORVEL_BUILD_NUMBER "13883"
#endif
inline constexpr char kProductVersion[] = QUORVEL_PRODUCT_VERSION;
inline constexpr char kBuildNumber[] = QUORVEL_BUILD_NUMBER;

inline constexpr int kExitOk = 0;
inline constexpr int kExitCallFailed = 1;
inline constexpr int kExitInvalidParameters = 2;
inline constexpr int kExitMissingParameters = 3;
inline constexpr int kExitUnknownAction = 4;

inline constexpr size_t kProgramNameWidth = 512;

// The run's output state: where things go, the program's name and the two
// output switches.
struct Console {
  FILE* out = stdout;
  FILE* err = stderr;
  std::string program;
  bool singleLine = false;  // "-s"
  bool titled = false;      // "-t", and the streaming actions
};

// The final component of |path| (after the last '/', else the last '\'),
// at most 511 characters.
void setProgramName(Console& console, const char* path);

// The usage text on the output stream, or on the error stream when
// |toError|.
void printUsage(const Console& console, bool toError);
size_t usageActionLineCount();

// "Invalid parameters: <program> <line>" on the error stream; returns 2.
int reportInvalidParameters(const Console& console, const std::string& line);
// "Missing parameters: <program> <line>" on the error stream; returns 3.
int reportMissingParameters(const Console& console, const std::string& line);
// A list over its capacity: |format| (one %d, ending in a newline) with
// |limit|, reported as invalid parameters; returns 2.
int reportLimit(const Console& console, const char* format, int limit);

}  // namespace quorvel

#endif  // QUORVEL_CONSOLE_H_
