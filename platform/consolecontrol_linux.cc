/*
 * Registers one handler for SIGINT, SIGTERM and SIGHUP with the shared SignalThread, under its
 * console claim.
 */
#include "platform/consolecontrol.h"

#include <signal.h>

#include "platform/signalthread.h"

namespace kelvaron {
namespace {

class LinuxConsoleControl : public ConsoleControl {
 public:
  bool SetHandler(Handler handler) override {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
      SignalThread::Instance().SetHandler(signo, SignalThread::Claim::kConsole, handler);
    }
    return true;
  }
};

}  // namespace

ConsoleControl* ConsoleControl::Default() {
  // Never freed, so code that runs during static destruction can still use it.
  static ConsoleControl* instance = new LinuxConsoleControl();
  return instance;
}

}  // namespace kelvaron
