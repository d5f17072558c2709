#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

extern char** environ;

namespace platform {

namespace {

// Where programs named without a folder are found.
constexpr const char* kProgramFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// Read per wake-up while the program runs, so the time limit is checked
// even when something writes without pause.
constexpr size_t kReadPerWake = 64 * 1024;
// What may still be read once the program has ended: the pipe holds no more
// than this unless something it started keeps writing.
constexpr size_t kReadAfterExit = 1024 * 1024;
// Without a process descriptor (an old kernel) the program's end is polled.
constexpr int kExitPollMs = 10;

int64_t NowMs() {
  // The real clock, not the service's: a program runs in real time whatever
  // a test's fake clock says.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  for (const char* folder : kProgramFolders) {
    std::string path = std::string(folder) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& argv, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service keeps its termination signals blocked (a watcher thread
  // takes them); a program must get them, and SIGPIPE, as usual.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int err = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// Reads what |fd| (non-blocking) holds now, up to |limit| bytes; false once
// it is closed or broken.
bool ReadAvailable(int fd, size_t limit, std::string* out) {
  char buffer[4096];
  for (size_t done = 0; done < limit;) {
    const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), limit - done));
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
  return true;
}

// Feeding a program that has stopped reading raises SIGPIPE in the writing
// thread, which would end the service: it is held back while this lives and
// one raised meanwhile is taken off again.
class ScopedNoSigpipe {
 public:
  ScopedNoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
  }
  ~ScopedNoSigpipe() {
    if (was_blocked_) return;
    const timespec now = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
  }

 private:
  sigset_t pipe_;
  bool was_blocked_ = false;
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
  ProcessResult result;
  if (argv.empty()) return result;
  const std::string program = ResolveProgram(argv[0]);
  if (program.empty()) return result;

  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  int in_pipe[2] = {-1, -1};
  if (!input.empty() && pipe2(in_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  const pid_t pid = Spawn(program, argv, in_pipe[0], out_pipe[1]);
  close(out_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  const int out_fd = out_pipe[0];
  int in_fd = in_pipe[1];
  if (pid < 0) {
    close(out_fd);
    if (in_fd >= 0) close(in_fd);
    return result;
  }
  result.started = true;

  ScopedNoSigpipe no_sigpipe;
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // Readable when the program has ended, whoever still holds its output.
  const int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  const int64_t deadline = NowMs() + timeout_ms;
  size_t written = 0;
  bool out_open = true;
  bool exited = false;
  int status = 0;
  while (!exited) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3] = {{out_open ? out_fd : -1, POLLIN, 0}, {pid_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int64_t wait_ms = pid_fd < 0 ? std::min<int64_t>(left, kExitPollMs) : left;
    if (poll(fds, 3, static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
    if (out_open && fds[0].revents != 0) out_open = ReadAvailable(out_fd, kReadPerWake, &result.output);
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (pid_fd < 0 || fds[1].revents != 0) exited = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (in_fd >= 0) close(in_fd);
  if (exited) {
    // What the program wrote before it ended.
    if (out_open) ReadAvailable(out_fd, kReadAfterExit, &result.output);
  } else {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(out_fd);
  if (pid_fd >= 0) close(pid_fd);
  if (exited && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace platform
