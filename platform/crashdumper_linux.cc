#include "platform/crashdumper.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rtc/thread_start.h"

namespace kelvaron {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
// A crash handler that hangs (a lock held by the crashed code, a file system
// that does not answer) must not keep a dead service alive: SIGALRM's
// default action ends the process after this long.
constexpr unsigned kCrashHandlerSeconds = 10;
// How long an on-demand dump waits for one thread to record its stack.
constexpr long kThreadCaptureWaitNanos = 250 * 1000 * 1000;

// Everything the signal handlers touch lives in fixed storage: nothing may
// be allocated while the heap may be the thing that broke.
char g_prefix[4096];
CrashDumper::Callback g_callback = nullptr;
void* g_context = nullptr;
std::atomic<bool> g_installed{false};
std::atomic<pid_t> g_handling_tid{0};
struct sigaction g_previous[sizeof(kCrashSignals) / sizeof(kCrashSignals[0])];

int CaptureSignal() { return SIGRTMIN + 4; }
std::atomic<pid_t> g_capture_tid{0};
std::atomic<pid_t> g_capture_from{0};
std::atomic<int> g_capture_count{0};
void* g_capture_frames[kMaxFrames];
sem_t g_capture_done;

// Buffered writes with async-signal-safe calls only.
class SafeWriter {
 public:
  explicit SafeWriter(int fd) : fd_(fd) {}
  ~SafeWriter() { Flush(); }

  SafeWriter& Str(const char* s) {
    while (*s) Char(*s++);
    return *this;
  }
  SafeWriter& Char(char c) {
    if (used_ == sizeof(buf_)) Flush();
    buf_[used_++] = c;
    return *this;
  }
  SafeWriter& Hex(uint64_t v) {
    char digits[19] = "0x";
    for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
    digits[18] = '\0';
    return Str(digits);
  }
  SafeWriter& Dec(int64_t v) {
    char digits[24];
    int n = 0;
    uint64_t u = v < 0 ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
    do {
      digits[n++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) Char('-');
    while (n) Char(digits[--n]);
    return *this;
  }
  bool Flush() {
    size_t off = 0;
    while (off < used_) {
      ssize_t n = write(fd_, buf_ + off, used_ - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      off += size_t(n);
    }
    used_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  const int fd_;
  char buf_[512];
  size_t used_ = 0;
  bool failed_ = false;
};

const char* SignalName(int signo) {
  switch (signo) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// A version-4 GUID in the usual 8-4-4-4-12 lower-case form.
void MakeDumpId(char out[37]) {
  unsigned char b[16];
  if (getrandom(b, sizeof(b), GRND_NONBLOCK) != ssize_t(sizeof(b))) {
    // Entropy not ready this early after boot: still unique per process.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t mix[2] = {uint64_t(ts.tv_sec) ^ (uint64_t(getpid()) << 32), uint64_t(ts.tv_nsec) ^ uint64_t(gettid())};
    std::memcpy(b, mix, sizeof(b));
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  int o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = "0123456789abcdef"[b[i] >> 4];
    out[o++] = "0123456789abcdef"[b[i] & 0xF];
  }
  out[o] = '\0';
}

// Joins texts into |out| (of |size| bytes); false when they do not fit.
bool Join(char* out, size_t size, const char* a, const char* b, const char* c) {
  size_t n = 0;
  for (const char* part : {a, b, c}) {
    for (; *part; ++part) {
      if (n + 1 >= size) return false;
      out[n++] = *part;
    }
  }
  out[n] = '\0';
  return true;
}

void WriteThreadLine(SafeWriter& w, pid_t tid, const char* note) {
  char path[64] = "/proc/self/task/";
  {
    char digits[16];
    int n = 0;
    for (pid_t t = tid; t; t /= 10) digits[n++] = char('0' + t % 10);
    size_t at = std::strlen(path);
    while (n) path[at++] = digits[--n];
    std::memcpy(path + at, "/comm", 6);
  }
  char name[32] = "";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, name, sizeof(name) - 1);
    close(fd);
    if (n > 0) name[n - (name[n - 1] == '\n' ? 1 : 0)] = '\0';
  }
  w.Str("thread: ").Dec(tid).Str(" ").Str(name).Str(note).Char('\n');
}

void WriteRegisters(SafeWriter& w, const ucontext_t* uc) {
  if (!uc) return;
  w.Str("registers:\n");
#if defined(__x86_64__)
  static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12",    "r13", "r14",    "r15",
                                       "rdi", "rsi", "rbp", "rbx", "rdx",    "rax", "rcx",    "rsp",
                                       "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
  for (int i = 0; i < NGREG; ++i) w.Str("  ").Str(kNames[i]).Str(" ").Hex(uint64_t(uc->uc_mcontext.gregs[i])).Char('\n');
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) w.Str("  x").Dec(i).Str(" ").Hex(uc->uc_mcontext.regs[i]).Char('\n');
  w.Str("  sp ").Hex(uc->uc_mcontext.sp).Str("\n  pc ").Hex(uc->uc_mcontext.pc).Str("\n  pstate ")
      .Hex(uc->uc_mcontext.pstate).Char('\n');
#else
  w.Str("  (not recorded on this architecture)\n");
#endif
}

void WriteBacktrace(SafeWriter& w, int fd, void* const* frames, int count) {
  w.Str("backtrace:\n");
  w.Flush();
  if (count > 0) backtrace_symbols_fd(frames, count, fd);
}

// Opens prefix + id + ".dmp"; -1 when it cannot be made. 0600: a dump can
// show what the service was working on.
int OpenDumpFile(const char* id) {
  char path[sizeof(g_prefix) + 64];
  if (!Join(path, sizeof(path), g_prefix, id, ".dmp")) return -1;
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void OnCaptureSignal(int, siginfo_t*, void*) {
  pid_t self = gettid();
  if (g_capture_tid.load() != self) return;
  int n = backtrace(g_capture_frames, kMaxFrames);
  g_capture_count.store(n);
  g_capture_from.store(self);
  sem_post(&g_capture_done);
}

// Asks thread |tid| to record its own stack; false when it did not answer in
// time (blocked the signal, or is stuck in the kernel uninterruptibly).
bool CaptureThread(pid_t tid) {
  while (sem_trywait(&g_capture_done) == 0) {
  }
  g_capture_from.store(0);
  g_capture_tid.store(tid);
  bool ok = false;
  if (tgkill(getpid(), tid, CaptureSignal()) == 0) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kThreadCaptureWaitNanos;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    while (!ok) {
      if (sem_timedwait(&g_capture_done, &deadline) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      ok = g_capture_from.load() == tid;
    }
  }
  g_capture_tid.store(0);
  return ok;
}

void OnCrashSignal(int signo, siginfo_t* info, void* ucontext) {
  const pid_t self = gettid();
  pid_t expected = 0;
  if (!g_handling_tid.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      // The handler itself crashed: give up on the dump and die as the
      // signal says.
      signal(signo, SIG_DFL);
      raise(signo);
      return;
    }
    // Another thread is writing its dump and will end the process.
    for (;;) pause();
  }
  alarm(kCrashHandlerSeconds);

  CrashInfo crash{signo, info ? info->si_code : 0, info ? info->si_addr : nullptr};
  char id[37];
  MakeDumpId(id);
  bool written = false;
  int fd = OpenDumpFile(id);
  if (fd >= 0) {
    SafeWriter w(fd);
    w.Str("Kelvaron crash dump\nreason: signal ").Dec(signo).Str(" (").Str(SignalName(signo)).Str("), code ")
        .Dec(crash.code).Str("\nfault address: ").Hex(uint64_t(uintptr_t(crash.fault_address)))
        .Str("\nprocess: ").Dec(getpid()).Char('\n');
    WriteThreadLine(w, self, " (crashed)");
    WriteRegisters(w, static_cast<const ucontext_t*>(ucontext));
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    WriteBacktrace(w, fd, frames, count);
    written = w.Flush() && !w.failed();
    close(fd);
  }
  bool handled = g_callback ? g_callback(g_prefix, id, g_context, &crash, written) : written;

  // Handled: let the signal's default action end the process (leaving a
  // core where allowed). Not handled: hand the crash to whoever had the
  // signal before us.
  for (size_t i = 0; i < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++i) {
    if (kCrashSignals[i] != signo) continue;
    if (handled) {
      signal(signo, SIG_DFL);
    } else {
      sigaction(signo, &g_previous[i], nullptr);
    }
  }
  // A fault raised by an instruction comes back when the instruction runs
  // again; a sent or raised one has to be raised again.
  if (!info || info->si_code <= 0 || signo == SIGABRT) raise(signo);
}

class LinuxCrashDumper : public CrashDumper {
 public:
  bool Install(const std::string& dump_prefix, Callback callback, void* context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (g_installed.load()) return false;
    if (dump_prefix.size() >= sizeof(g_prefix)) return false;
    std::memcpy(g_prefix, dump_prefix.c_str(), dump_prefix.size() + 1);
    g_callback = callback;
    g_context = context;

    // backtrace() loads the unwinder on first use, which allocates: do that
    // now rather than inside a crash.
    void* warm[2];
    backtrace(warm, 2);
    sem_init(&g_capture_done, 0, 0);

    // The handler runs on the thread's signal stack, so that a stack
    // overflow leaves a dump too. Every thread of the service makes one as
    // it starts (rtc::PrepareCurrentThread); the installing thread may be
    // one that was not started that way.
    rtc::EnsureSignalStack();

    struct sigaction action{};
    action.sa_sigaction = &OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++i) {
      sigaction(kCrashSignals[i], &action, &g_previous[i]);
    }

    struct sigaction capture{};
    capture.sa_sigaction = &OnCaptureSignal;
    capture.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&capture.sa_mask);
    sigaction(CaptureSignal(), &capture, nullptr);

    g_installed.store(true);
    return true;
  }

  bool IsInstalled() const override { return g_installed.load(); }

  bool WriteDumpNow() override {
    if (!g_installed.load()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    char id[37];
    MakeDumpId(id);
    bool written = false;
    int fd = OpenDumpFile(id);
    if (fd >= 0) {
      const pid_t self = gettid();
      SafeWriter w(fd);
      w.Str("Kelvaron crash dump\nreason: requested, the process goes on\nprocess: ").Dec(getpid()).Char('\n');
      WriteThreadLine(w, self, " (requested the dump)");
      void* frames[kMaxFrames];
      WriteBacktrace(w, fd, frames, backtrace(frames, kMaxFrames));
      if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
          if (entry->d_name[0] == '.') continue;
          pid_t tid = pid_t(std::strtol(entry->d_name, nullptr, 10));
          if (tid == self) continue;
          WriteThreadLine(w, tid, "");
          if (CaptureThread(tid)) {
            WriteBacktrace(w, fd, g_capture_frames, g_capture_count.load());
          } else {
            w.Str("backtrace: not available\n");
          }
        }
        closedir(dir);
      }
      written = w.Flush() && !w.failed();
      close(fd);
    }
    return g_callback ? g_callback(g_prefix, id, g_context, nullptr, written) : written;
  }

 private:
  std::mutex mutex_;
};

}  // namespace

CrashDumper* CrashDumper::Default() {
  static CrashDumper* instance = new LinuxCrashDumper();
  return instance;
}

}  // namespace kelvaron
