#ifndef PLATFORM_FAKE_PROCESSPRIORITY_H_
#define PLATFORM_FAKE_PROCESSPRIORITY_H_

#include "platform/processpriority.h"

namespace kelvaron {

// Records the calls; answers what the test sets.
class FakeProcessPriority : public ProcessPriority {
 public:
  bool RaiseProcessPriority() override {
    ++process_calls;
    return process_result;
  }
  bool SetCurrentThreadHighest() override {
    ++thread_calls;
    return thread_result;
  }

  bool process_result = true;
  bool thread_result = true;
  int process_calls = 0;
  int thread_calls = 0;
};

}  // namespace kelvaron

#endif  // PLATFORM_FAKE_PROCESSPRIORITY_H_
