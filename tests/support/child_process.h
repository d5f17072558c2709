#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kelvaron {
namespace testing_support {

// Runs |body| in a forked child and returns the child's wait status; the
// child's exit code is what |body| returns. For tests of process-wide
// things (signal dispositions, crashes, masks) that must not touch the
// test runner itself. Call before the test starts threads of its own.
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// Same, without waiting: the test signals or reads the child first.
inline pid_t StartChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

inline int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

}  // namespace testing_support
}  // namespace kelvaron

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
