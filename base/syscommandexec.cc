#include "base/syscommandexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/stringmessagedata.h"
#include "rtc/critical_section.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

extern char** environ;

namespace {

constexpr char kSysCmdThreadName[] = "sys-cmd";
constexpr char kAltThreadName[] = "SysCommandAltThread";
constexpr size_t kReadChunk = 1024;

// Where programs named without a folder are found. Fixed, so that nothing
// in the service's environment can put another program in a tool's place.
constexpr const char* kProgramFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// Executes the commands queued on the command threads.
class SysCommandHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override;
};

// The process-wide state: one lock for the threads and the long-command
// counts. The handler is declared first so it outlives the threads when the
// process ends.
struct State {
  rtc::RecursiveCriticalSection lock;
  SysCommandHandler handler;
  std::map<rtc::Thread*, int> long_counts;
  std::unique_ptr<rtc::Thread> sys_cmd;
  std::unique_ptr<rtc::Thread> alt;
};

State& GetState() {
  static State state;
  return state;
}

void StartThreadInSlot(std::unique_ptr<rtc::Thread>* slot, const char* name) {
  // Null socket server: these threads only wait and wake.
  std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
  if (name[0]) thread->SetName(name);
  slot->reset();  // a thread that quit by itself; joins it
  *slot = std::move(thread);
  (*slot)->Start();
}

int64_t MonotonicMillis() {
  // The real clock, not the service's clock: a child process keeps running
  // in real time whatever a test's fake clock says.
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

// Starts |command| with standard output and error on |out_fd| and standard
// input from /dev/null, in a process group of its own (so a time-out can
// kill whatever it started too), with no other descriptor of the service.
pid_t Spawn(const std::string& program, const SysCommandExec::Command& command, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service keeps its termination signals blocked (a watcher thread
  // takes them); a tool must get them, and SIGPIPE, as usual.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

}  // namespace

void SysCommandHandler::OnMessage(rtc::Message* msg) {
  if (msg->message_id != SysCommandExec::kExecuteCommand && msg->message_id != SysCommandExec::kExecuteCommandAlt) {
    RTC_LOG(LS_ERROR) << "SysCommandHandler received unknown message id " << msg->message_id;
    return;
  }
  std::unique_ptr<SysCommandExec::CommandData> data(static_cast<SysCommandExec::CommandData*>(msg->pdata));
  msg->pdata = nullptr;

  RTC_LOG(LS_INFO) << "Executing system command: " << SysCommandExec::ToLogText(data->command);
  std::string output = SysCommandExec::ExecuteCommand(
      data->command, nullptr,
      data->is_long ? SysCommandExec::kLongCommandTimeLimitMs : SysCommandExec::kCommandTimeLimitMs);
  RTC_LOG(LS_INFO) << "Command output: ";
  RTC_LOG(LS_INFO) << output;

  State& state = GetState();
  if (data->reply_handler) {
    rtc::CritScope cs(&state.lock);
    rtc::Thread* reply_thread = data->reply_thread ? data->reply_thread : state.sys_cmd.get();
    if (reply_thread) {
      reply_thread->Post(RTC_FROM_HERE, data->reply_handler, data->reply_id, new kelvaron::StringMessageData(output));
    }
  }
  if (data->is_long) {
    rtc::CritScope cs(&state.lock);
    rtc::Thread* current = rtc::Thread::Current();
    if (--state.long_counts[current] <= 0) {
      state.long_counts.erase(current);
      RTC_LOG(LS_INFO) << "Quitting SysCommand thread";
      current->Quit();
    }
  }
}

void SysCommandExec::StartThread() {
  State& state = GetState();
  rtc::CritScope cs(&state.lock);
  StartThreadInSlot(&state.sys_cmd, kSysCmdThreadName);
}

void SysCommandExec::RunCommand(Command command, uint32_t message_id, rtc::MessageHandler* reply_handler,
                                uint32_t reply_id, rtc::Thread* reply_thread) {
  State& state = GetState();
  rtc::CritScope cs(&state.lock);
  if (!state.sys_cmd) {
    RTC_LOG(LS_ERROR) << "SysCommandExec::RunCommand thread not created, not runnning command";
    return;
  }
  auto* data = new CommandData;
  data->command = std::move(command);
  data->reply_handler = reply_handler;
  data->reply_id = reply_id;
  data->reply_thread = reply_thread;
  state.sys_cmd->Post(rtc::Location("RunCommand", __FILE__, __LINE__), &state.handler, message_id, data);
}

void SysCommandExec::RunLongCommand(Command command, uint32_t message_id, rtc::MessageHandler* reply_handler,
                                    uint32_t reply_id, rtc::Thread* reply_thread) {
  State& state = GetState();
  rtc::CritScope cs(&state.lock);
  auto it = state.long_counts.find(state.alt.get());
  if (it == state.long_counts.end() || it->second == 0) {
    if (it != state.long_counts.end()) state.long_counts.erase(it);
    StartThreadInSlot(&state.alt, kAltThreadName);
  }
  if (!state.alt) {
    RTC_LOG(LS_ERROR) << "SysCommandExec::RunLongCommand thread not created, not running command";
    return;
  }
  ++state.long_counts[state.alt.get()];
  auto* data = new CommandData;
  data->command = std::move(command);
  data->reply_handler = reply_handler;
  data->reply_id = reply_id;
  data->reply_thread = reply_thread;
  data->is_long = true;
  state.alt->Post(rtc::Location("RunLongCommand", __FILE__, __LINE__), &state.handler, message_id, data);
}

std::string SysCommandExec::RunCommandNow(const Command& command, int* exit_code, int time_limit_ms) {
  RTC_LOG(LS_INFO) << "Executing system command: " << ToLogText(command);
  std::string output = ExecuteCommand(command, exit_code, time_limit_ms);
  RTC_LOG(LS_INFO) << "Command output: ";
  RTC_LOG(LS_INFO) << output;
  return output;
}

std::string SysCommandExec::ExecuteCommand(const Command& command, int* exit_code, int time_limit_ms) {
  std::string output;
  if (exit_code) *exit_code = -1;
  if (command.empty()) return output;
  std::string program = ResolveProgram(command[0]);
  if (program.empty()) return output;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return output;
  pid_t pid = Spawn(program, command, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return output;
  }
  // Ends the wait when the program exits even if something it started
  // keeps the pipe open.
  int pid_fd = int(syscall(SYS_pidfd_open, pid, 0));

  const int64_t deadline = MonotonicMillis() + time_limit_ms;
  bool pipe_open = true;
  bool exited = false;
  bool timed_out = false;
  char buf[kReadChunk];
  while (pipe_open || !exited) {
    int64_t left = deadline - MonotonicMillis();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds_to_poll[2] = {{pipe_open ? fds[0] : -1, POLLIN, 0}, {exited ? -1 : pid_fd, POLLIN, 0}};
    int ready = poll(fds_to_poll, 2, int(left));
    if (ready < 0 && errno != EINTR) break;
    if (fds_to_poll[0].revents) {
      ssize_t n = read(fds[0], buf, sizeof(buf));
      if (n > 0) {
        output.append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        pipe_open = false;
      }
    }
    if (fds_to_poll[1].revents) exited = true;
    // Without a pidfd (old kernel) the end of the pipe has to do.
    if (pid_fd < 0 && !pipe_open) exited = true;
  }
  close(fds[0]);
  if (pid_fd >= 0) close(pid_fd);

  if (timed_out) {
    RTC_LOG(LS_WARNING) << "System command ran out of its " << time_limit_ms << "ms, killing it: "
                        << ToLogText(command);
    kill(-pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exit_code && !timed_out && WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
  return output;
}

void SysCommandExec::ClearPending(uint32_t message_id) {
  State& state = GetState();
  if (message_id != 0) {
    RTC_LOG(LS_INFO) << "Clearing pending sys commands for message id: " << message_id;
  } else {
    RTC_LOG(LS_INFO) << "Clearing all pending sys commands";
  }
  rtc::CritScope cs(&state.lock);
  const uint32_t id = message_id != 0 ? message_id : rtc::MQID_ANY;
  if (state.sys_cmd) state.sys_cmd->Clear(&state.handler, id);
  if (state.alt) state.alt->Clear(&state.handler, id);
}

void SysCommandExec::StopThreads() {
  State& state = GetState();
  std::unique_ptr<rtc::Thread> sys_cmd, alt;
  {
    rtc::CritScope cs(&state.lock);
    sys_cmd = std::move(state.sys_cmd);
    alt = std::move(state.alt);
    state.long_counts.clear();
  }
  // Joined without the lock: a long command finishing on the thread takes
  // it to count itself out.
  if (sys_cmd) sys_cmd->Stop();
  if (alt) alt->Stop();
}

std::string SysCommandExec::ToLogText(const Command& command) {
  std::string text;
  for (const std::string& arg : command) {
    if (!text.empty()) text += ' ';
    bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\") == std::string::npos;
    if (plain) {
      text += arg;
      continue;
    }
    text += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}
