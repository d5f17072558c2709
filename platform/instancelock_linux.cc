#include "platform/instancelock.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvaron {

InstanceLock::~InstanceLock() { close(fd_); }

InstanceLock::Result InstanceLock::Acquire(const std::string& path, std::unique_ptr<InstanceLock>* lock,
                                           long* holder_pid, std::string* error) {
  *holder_pid = 0;
  // Not inherited by the programs the service runs: the lock is ours alone.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return Result::kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      char text[32] = {};
      if (pread(fd, text, sizeof(text) - 1, 0) > 0) *holder_pid = std::strtol(text, nullptr, 10);
      close(fd);
      return Result::kTaken;
    }
    close(fd);
    *error = std::strerror(code);
    return Result::kFailed;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    *error = std::strerror(errno);
    close(fd);
    return Result::kFailed;
  }
  lock->reset(new InstanceLock(fd));
  return Result::kHeld;
}

bool MayConfigureNetworking() {
  if (geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace kelvaron
