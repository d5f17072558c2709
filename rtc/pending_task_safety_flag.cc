/*
 * Creates shared flags and wraps tasks to test them when run; the closure's own reference keeps
 * the flag valid after its owner is gone.
 */
#include "rtc/pending_task_safety_flag.h"

#include <utility>

namespace webrtc {

std::shared_ptr<PendingTaskSafetyFlag> PendingTaskSafetyFlag::Create() {
  return std::make_shared<PendingTaskSafetyFlag>();
}

std::function<void()> SafeTask(std::shared_ptr<PendingTaskSafetyFlag> flag, std::function<void()> task) {
  return [flag = std::move(flag), task = std::move(task)] {
    if (flag->alive()) task();
  };
}

}  // namespace webrtc
