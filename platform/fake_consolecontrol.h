#ifndef PLATFORM_FAKE_CONSOLECONTROL_H_
#define PLATFORM_FAKE_CONSOLECONTROL_H_

#include "platform/consolecontrol.h"

namespace kelvaron {

// A console whose events a test sends itself, on the test's thread.
class FakeConsoleControl : public ConsoleControl {
 public:
  bool SetHandler(Handler handler) override {
    handler_ = std::move(handler);
    return true;
  }
  bool has_handler() const { return static_cast<bool>(handler_); }
  void SendEvent(int event) {
    if (handler_) handler_(event);
  }

 private:
  Handler handler_;
};

}  // namespace kelvaron

#endif  // PLATFORM_FAKE_CONSOLECONTROL_H_
