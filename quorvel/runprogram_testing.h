#ifndef QUORVEL_RUNPROGRAM_TESTING_H_
#define QUORVEL_RUNPROGRAM_TESTING_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The built program as a user runs it, for the command-line tables: argv
// in, standard output, standard error and exit code out.
namespace quorvel {

struct Ran {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs the program with |argv0| as its first word and |args| after it.
inline Ran RunProgram(const std::string& argv0, const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  // Built before the fork: the rows run from threads of their own.
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execv(QUORVEL_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Ran ran;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace quorvel

#endif  // QUORVEL_RUNPROGRAM_TESTING_H_
