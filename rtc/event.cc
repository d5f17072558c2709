#include "rtc/event.h"

#include <chrono>

namespace rtc {

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = true;
  // Notified under the lock: a waiter may destroy the event as soon as it
  // can take the lock again.
  cv_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

bool Event::Wait(int give_up_after_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (give_up_after_ms == kForever) {
    cv_.wait(lock, [this] { return signaled_; });
  } else if (give_up_after_ms <= 0) {
    if (!signaled_) return false;
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(give_up_after_ms), [this] { return signaled_; })) {
    return false;
  }
  if (!manual_reset_) signaled_ = false;
  return true;
}

}  // namespace rtc
