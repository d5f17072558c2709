#ifndef RTC_PENDING_TASK_SAFETY_FLAG_H_
#define RTC_PENDING_TASK_SAFETY_FLAG_H_

#include <atomic>
#include <functional>
#include <memory>

namespace webrtc {

// Tells queued work whether the object it was queued for still exists. Work
// holds a shared reference and tests alive() just before it runs; the owner
// switches the flag off once, for good, when it goes away. Both the count and
// the state are atomic, so the flag may be shared across threads.
class PendingTaskSafetyFlag {
 public:
  static std::shared_ptr<PendingTaskSafetyFlag> Create();

  PendingTaskSafetyFlag() = default;
  PendingTaskSafetyFlag(const PendingTaskSafetyFlag&) = delete;
  PendingTaskSafetyFlag& operator=(const PendingTaskSafetyFlag&) = delete;

  bool alive() const { return alive_.load(std::memory_order_acquire); }
  void SetNotAlive() { alive_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> alive_{true};
};

// Owns a flag for the lifetime of an object: closures made with flag() and
// SafeTask do nothing once the owner is destroyed. Owned by whichever thread
// owns the enclosing object.
class ScopedTaskSafety {
 public:
  ScopedTaskSafety() : flag_(PendingTaskSafetyFlag::Create()) {}
  ~ScopedTaskSafety() { flag_->SetNotAlive(); }
  ScopedTaskSafety(const ScopedTaskSafety&) = delete;
  ScopedTaskSafety& operator=(const ScopedTaskSafety&) = delete;

  const std::shared_ptr<PendingTaskSafetyFlag>& flag() const { return flag_; }

 private:
  const std::shared_ptr<PendingTaskSafetyFlag> flag_;
};

// A closure that runs |task| only while |flag| is alive.
std::function<void()> SafeTask(std::shared_ptr<PendingTaskSafetyFlag> flag, std::function<void()> task);

}  // namespace webrtc

#endif  // RTC_PENDING_TASK_SAFETY_FLAG_H_
