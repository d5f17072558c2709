#include "platform/processpriority.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "rtc/thread_start.h"

namespace kelvaron {
namespace {

// Nice values standing in for "above normal" and "highest": clearly ahead of
// ordinary programs, well short of starving the desktop or the kernel's
// helpers (the range goes down to -20).
constexpr int kAboveNormalNice = -5;
constexpr int kHighestNice = -10;

class LinuxProcessPriority : public ProcessPriority {
 public:
  // On Linux a nice value belongs to one thread, so "the process" means each
  // of its threads, those there now and those started later.
  bool RaiseProcessPriority() override {
    // Threads started later come down to this from whatever their creator
    // runs at (the main thread runs higher).
    rtc::SetProcessNiceValue(kAboveNormalNice);
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return setpriority(PRIO_PROCESS, 0, kAboveNormalNice) == 0;
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      id_t tid = id_t(std::strtoul(entry->d_name, nullptr, 10));
      // Never lower a thread that already runs higher.
      errno = 0;
      int current = getpriority(PRIO_PROCESS, tid);
      if (errno == 0 && current <= kAboveNormalNice) continue;
      if (setpriority(PRIO_PROCESS, tid, kAboveNormalNice) != 0) ok = false;
    }
    closedir(dir);
    return ok;
  }

  bool SetCurrentThreadHighest() override {
    return setpriority(PRIO_PROCESS, id_t(gettid()), kHighestNice) == 0;
  }
};

}  // namespace

ProcessPriority* ProcessPriority::Default() {
  static ProcessPriority* instance = new LinuxProcessPriority();
  return instance;
}

}  // namespace kelvaron
