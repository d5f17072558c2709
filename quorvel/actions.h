#ifndef QUORVEL_ACTIONS_H_
#define QUORVEL_ACTIONS_H_

#include "quorvel/call.h"
#include "quorvel/console.h"
#include "sdk/kelvaron_sdk.h"

// The action handlers: each checked Call becomes its SDK call on the run's
// SDK object, synchronously, and its record is printed (the error record
// on the error stream, exit 1).
//
// The program's main thread.
namespace quorvel {

class Actions {
 public:
  Actions(const Console& console, KelvaronSDK_Handle sdk) : console_(console), sdk_(sdk) {}

  // Returns the exit code: 0, or 1 when the call reported an error.
  int run(const Call& call);

 private:
  const Console& console_;
  KelvaronSDK_Handle sdk_;
};

}  // namespace quorvel

#endif  // QUORVEL_ACTIONS_H_
