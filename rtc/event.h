#ifndef RTC_EVENT_H_
#define RTC_EVENT_H_

#include <condition_variable>
#include <mutex>

namespace rtc {

// A waitable flag for threads that are not message loops (blocking calls,
// socket servers without sockets, tests). Set and Wait may be called from
// any thread.
class Event {
 public:
  static constexpr int kForever = -1;

  Event() : Event(false, false) {}
  // An auto-reset event clears itself when a Wait returns true; a manual-reset
  // one stays set until Reset.
  Event(bool manual_reset, bool initially_signaled)
      : manual_reset_(manual_reset), signaled_(initially_signaled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was set within |give_up_after_ms| (kForever: no limit),
  // measured on the real clock so a frozen test clock cannot hang a waiter.
  bool Wait(int give_up_after_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_reset_;
  bool signaled_;
};

}  // namespace rtc

#endif  // RTC_EVENT_H_
