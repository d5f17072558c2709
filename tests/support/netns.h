#ifndef TESTS_SUPPORT_NETNS_H_
#define TESTS_SUPPORT_NETNS_H_

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kelvaron::testing {

// A network namespace made for one test, named after the process id so
// parallel test programs never meet. Entered, the calling thread (and every
// thread it starts afterwards) lives in it until the object goes; then the
// thread returns to its earlier namespace and the namespace is deleted.
class ScopedNetns {
 public:
  // Why namespace tests cannot run here; empty when they can.
  static std::string SkipReason() {
    if (geteuid() != 0) return "needs root";
    struct stat st;
    if (stat("/dev/net/tun", &st) != 0) return "no /dev/net/tun";
    if (!platform::RunProcess({"ip", "-V"}).started) return "no ip command";
    return {};
  }

  explicit ScopedNetns(const std::string& tag, bool enter = true) {
    static std::atomic<int> counter{0};
    if (counter == 0) RemoveAbandoned();
    name_ = "kvns" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + tag;
    if (platform::RunProcess({"ip", "netns", "add", name_}).exit_code != 0) return;
    created_ = true;
    if (enter) entered_ = Enter(name_, &original_fd_);
  }

  ~ScopedNetns() {
    if (entered_) {
      setns(original_fd_, CLONE_NEWNET);
      close(original_fd_);
    }
    if (created_) platform::RunProcess({"ip", "netns", "del", name_});
  }

  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  bool ok() const { return created_; }
  const std::string& name() const { return name_; }

  // Runs a program in the namespace and answers its output; ok = exit 0.
  std::string Exec(std::vector<std::string> argv, bool* ok = nullptr) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    platform::ProcessResult result = platform::RunProcess(full);
    if (ok) *ok = result.exit_code == 0;
    return result.output;
  }

  // Runs |fn| on the calling thread inside this namespace (sockets it makes
  // stay in it), then returns to the thread's namespace.
  void Within(const std::function<void()>& fn) const {
    int back = -1;
    if (!Enter(name_, &back)) return;
    fn();
    setns(back, CLONE_NEWNET);
    close(back);
  }

 private:
  // Namespaces of test processes that were killed before they could clean up.
  static void RemoveAbandoned() {
    DIR* dir = opendir("/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
      // Only names this helper makes: kvns<pid>-<counter>-<tag>.
      int pid = 0, number = 0;
      char dash = 0;
      if (sscanf(entry->d_name, "kvns%d-%d%c", &pid, &number, &dash) == 3 && dash == '-' && pid > 0 &&
          kill(pid, 0) != 0 && errno == ESRCH)
        stale.push_back(entry->d_name);
    }
    closedir(dir);
    for (const auto& name : stale) platform::RunProcess({"ip", "netns", "del", name});
  }

  static bool Enter(const std::string& name, int* original_fd) {
    *original_fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = *original_fd >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (!ok && *original_fd >= 0) {
      close(*original_fd);
      *original_fd = -1;
    }
    return ok;
  }

  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  int original_fd_ = -1;
};

}  // namespace kelvaron::testing

// Skips a namespace test where namespaces cannot be made, except under CI
// (the environment variable CI set): there the test fails, so that a green
// run always means the namespace tests ran.
#define KELVARON_SKIP_WITHOUT_NETNS()                                                    \
  do {                                                                                   \
    std::string reason = ::kelvaron::testing::ScopedNetns::SkipReason();                 \
    if (!reason.empty() && std::getenv("CI")) FAIL() << "network namespace tests under CI: " << reason; \
    if (!reason.empty()) GTEST_SKIP() << "network namespace tests: " << reason;          \
  } while (0)

#endif  // TESTS_SUPPORT_NETNS_H_
