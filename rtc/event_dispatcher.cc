#include "rtc/event_dispatcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace rtc {

EventDispatcher::EventDispatcher(PhysicalSocketServer* ss, std::function<void()> on_set)
    : ss_(ss), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_set_(std::move(on_set)) {
  // An event that can never fire would hang whoever waits for it.
  if (fd_ < 0 || !ss_->Add(this)) {
    std::perror("EventDispatcher");
    std::abort();
  }
}

EventDispatcher::~EventDispatcher() {
  ss_->Remove(this);
  close(fd_);
}

void EventDispatcher::Set() {
  // A wake already on its way covers this Set: the callback runs after it
  // and sees everything published before.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  while (write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void EventDispatcher::OnEvent(uint32_t ff, int /*err*/) {
  if (!(ff & DE_READ)) return;
  uint64_t count;
  // Reading resets the counter and clearing the flag lets the next Set write
  // again, both before the callback, so a Set made while the callback runs
  // brings another call. A Set whose write is still on its way when the
  // flag is cleared is covered by this call (its write then brings one more).
  const bool read_some = read(fd_, &count, sizeof(count)) > 0;
  if (!pending_.exchange(false, std::memory_order_acq_rel) && !read_some) return;
  if (on_set_) on_set_();
}

}  // namespace rtc
