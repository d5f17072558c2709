#ifndef QUORVEL_ACTIONS_H_
#define QUORVEL_ACTIONS_H_

#include <memory>
#include <string>
#include <vector>

#include "quorvel/call.h"
#include "quorvel/console.h"
#include "quorvel/stream.h"
#include "sdk/kelvaron_sdk.h"

// The action handlers: each checked Call becomes its SDK call on the run's
// SDK object, synchronously, and its record is printed (the error record
// on the error stream, exit 1). The list edits read the list the service
// holds and send the new one whole; the streaming runs print reports from
// the SDK's callback thread until their time is up.
//
// The program's main thread; the streaming runs' callbacks on the SDK's.
namespace quorvel {

// What a streaming run's callbacks reach: the console they print on and
// the run's shared context.
struct StreamRun {
  Console* console = nullptr;
  StreamContext context;
};

// Whether |function| names a list call of the firewall, streaming or
// streaming-bypass family ("setFirewallDomains" and the like).
bool isListCall(const std::string& function);

class Actions {
 public:
  // |sdk| must outlive this object's runs; this object must outlive the
  // SDK object, whose callbacks may still be finishing while it ends.
  Actions(Console& console, KelvaronSDK_Handle sdk) : console_(console), sdk_(sdk) {}

  // Returns the exit code: 0, or 1 when the call reported an error.
  int run(const Call& call);

 private:
  // The firewall, streaming and streaming-bypass lists, and the DSCP
  // queues: set whole, or edited from the list the service holds.
  int RunList(const Call& call);
  int RunDscpQueues(const Call& call);

  int RunStatsStream(const Call& call);
  int RunHistoricStats(const Call& call);
  int RunSessionStats(const Call& call);
  int RunSafeBrowsingListener(const Call& call);
  // A fresh context for a streaming run; titled output from here on.
  StreamRun* StartStreamRun(std::vector<std::string> filter, uint64_t minimumReportTime);

  Console& console_;
  KelvaronSDK_Handle sdk_;
  std::unique_ptr<StreamRun> streamRun_;
};

}  // namespace quorvel

#endif  // QUORVEL_ACTIONS_H_
