#ifndef RTC_EVENT_DISPATCHER_H_
#define RTC_EVENT_DISPATCHER_H_

#include <atomic>
#include <functional>

#include "rtc/physical_socket_server.h"

namespace rtc {

// An event object served by a socket server's loop: Set from any thread
// wakes the loop, which then runs |on_set| on its own thread. Sets that come
// before the loop gets to it fold into one call and one write. Created and destroyed on
// the loop's thread, or while the loop is not running (Remove waits for a
// running callback otherwise).
class EventDispatcher : public Dispatcher {
 public:
  EventDispatcher(PhysicalSocketServer* ss, std::function<void()> on_set);
  ~EventDispatcher() override;
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  void Set();

  uint32_t GetRequestedEvents() override { return DE_READ; }
  void OnEvent(uint32_t ff, int err) override;
  int GetDescriptor() override { return fd_; }

 private:
  PhysicalSocketServer* const ss_;
  const int fd_;
  const std::function<void()> on_set_;
  // Set wrote the descriptor and the loop has not taken it yet: one system
  // call per wake, not per Set.
  std::atomic<bool> pending_{false};
};

}  // namespace rtc

#endif  // RTC_EVENT_DISPATCHER_H_
