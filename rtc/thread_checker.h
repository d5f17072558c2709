#ifndef RTC_THREAD_CHECKER_H_
#define RTC_THREAD_CHECKER_H_

#include <atomic>
#include <thread>

namespace rtc {

// Remembers the OS thread that owns an object: the one that created it, or
// after Detach the next one that asks. Used through RTC_DCHECK_RUN_ON.
class ThreadChecker {
 public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}

  bool IsCurrent() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::thread::id()) owner_.compare_exchange_strong(owner, self);
    return owner == std::thread::id() || owner == self;
  }

  // For objects built on one thread and handed to another.
  void Detach() { owner_.store(std::thread::id(), std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::thread::id> owner_;
};

[[noreturn]] void ThreadCheckFailed(const char* file, int line, const char* what);

}  // namespace rtc

// Aborts in debug builds when called off the thread that |x| (a ThreadChecker,
// an rtc::Thread or anything with IsCurrent()) stands for.
#ifdef NDEBUG
#define RTC_DCHECK_RUN_ON(x) \
  do {                       \
    if (false) (void)(x);    \
  } while (0)
#else
#define RTC_DCHECK_RUN_ON(x) \
  do {                                                                          \
    if (!(x)->IsCurrent()) ::rtc::ThreadCheckFailed(__FILE__, __LINE__, #x);    \
  } while (0)
#endif

#endif  // RTC_THREAD_CHECKER_H_
