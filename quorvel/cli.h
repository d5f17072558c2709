#ifndef QUORVEL_CLI_H_
#define QUORVEL_CLI_H_

#include "sdk/kelvaron_sdk.h"

// The program: options, one SDK object for the run, one action routed.
//
// The process's main thread.
namespace quorvel {

// The connection options from the leading words: "-i"/"--ip" first, then
// "-p"/"--port", each only with a word after it. Returns the index of the
// first word after them.
int parseConnectionOptions(int argc, const char* const* argv, KelvaronSDK_Options* options);

// The whole run; returns the exit code.
int runQuorvel(int argc, const char* const* argv);

}  // namespace quorvel

#endif  // QUORVEL_CLI_H_
