#ifndef PLATFORM_SIGNALTHREAD_H_
#define PLATFORM_SIGNALTHREAD_H_

#include <functional>

namespace kelvaron {

// Delivers the termination signals (SIGINT, SIGTERM, SIGHUP) to ordinary
// code: the signals stay blocked in every thread and one watcher thread,
// "signals", takes them with sigwaitinfo and calls the handler registered
// for the signal. Nothing runs inside an asynchronous signal handler, so the
// handlers may log, lock and post like any other code.
//
// Two handlers may be registered per signal: the service host's (a stop
// control while running under the service manager) wins over the console
// handler's. A signal that arrives with neither ends the process the way the
// signal's default action would.
//
// Thread-safe; handlers run on the watcher thread one at a time.
class SignalThread {
 public:
  enum class Claim { kConsole, kService };
  using Handler = std::function<void(int signo)>;

  // Blocks the termination signals in the calling thread. Call first thing in
  // main(), before any thread exists, so every later thread inherits the mask
  // and none of them can be killed by these signals behind the watcher's back.
  static void BlockTerminationSignals();

  // The process's watcher; started by the first SetHandler.
  static SignalThread& Instance();

  // An empty handler removes the claim.
  void SetHandler(int signo, Claim claim, Handler handler);

 private:
  SignalThread();
  void Run();

  struct State;
  State* const state_;
};

}  // namespace kelvaron

#endif  // PLATFORM_SIGNALTHREAD_H_
