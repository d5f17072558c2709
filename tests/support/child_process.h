#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <signal.h>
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

// Forks a child that runs |set_up| and then waits to be killed; once the
// child has set up, runs |while_alive| here and kills the child with
// SIGKILL, as a crash would end it. Answers whether |set_up| succeeded. For
// tests of what an abnormally ended process leaves behind in the kernel.
// Call before the test starts threads of its own.
inline bool SetUpThenKill(const std::function<bool()>& set_up, const std::function<void()>& while_alive = {}) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    char byte = set_up() ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool reported = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (reported && byte == 1 && while_alive) while_alive();
  kill(pid, SIGKILL);
  WaitForChild(pid);
  return reported && byte == 1;
}

}  // namespace testing_support
}  // namespace kelvaron

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
