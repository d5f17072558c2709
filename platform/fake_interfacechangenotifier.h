/*
 * Holds the callback given to Start until Cancel drops it, and runs it inside Fire, so the effects
 * are complete when Fire returns.
 */
#ifndef PLATFORM_FAKE_INTERFACECHANGENOTIFIER_H_
#define PLATFORM_FAKE_INTERFACECHANGENOTIFIER_H_

#include "platform/interfacechangenotifier.h"

namespace platform {

// Fires when the test says so, on the test's thread.
class FakeInterfaceChangeNotifier : public InterfaceChangeNotifier {
 public:
  bool Start(Callback callback) override {
    ++starts;
    callback_ = std::move(callback);
    return true;
  }
  void Cancel() override {
    ++cancels;
    callback_ = nullptr;
  }

  void Fire() {
    // Before Start and after Cancel the callback is empty, so firing does nothing.
    if (callback_) callback_();
  }
  bool started() const { return callback_ != nullptr; }

  int starts = 0;
  int cancels = 0;

 private:
  Callback callback_;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_INTERFACECHANGENOTIFIER_H_
