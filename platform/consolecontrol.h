#ifndef PLATFORM_CONSOLECONTROL_H_
#define PLATFORM_CONSOLECONTROL_H_

#include <functional>

namespace kelvaron {

// The console's control events: an interrupt from the terminal, a hang-up
// and a termination request. The handler receives the event's code (on Linux
// the signal number: SIGINT, SIGHUP, SIGTERM) on a thread of the platform's,
// never inside an asynchronous signal handler.
class ConsoleControl {
 public:
  using Handler = std::function<void(int event)>;

  virtual ~ConsoleControl() = default;

  // The process's console; never destroyed.
  static ConsoleControl* Default();

  // Replaces the handler; true when it is installed.
  virtual bool SetHandler(Handler handler) = 0;
};

}  // namespace kelvaron

#endif  // PLATFORM_CONSOLECONTROL_H_
