#ifndef PLATFORM_INSTANCELOCK_H_
#define PLATFORM_INSTANCELOCK_H_

#include <memory>
#include <string>

namespace kelvaron {

// A lock held for the life of the process on a file: one service per data
// folder. The system lets go of it when the process ends, however it ends,
// so a crashed run never blocks the next start. The file keeps the holder's
// process id for the message a refused start shows.
//
// Taken by the process entry before any thread starts; never shared.
class InstanceLock {
 public:
  enum class Result { kHeld, kTaken, kFailed };

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on |path| (created when missing). kTaken: another live
  // process holds it, its id in |holder_pid| (0 when it wrote none yet).
  // kFailed: the file cannot be made or opened, the reason in |error|.
  static Result Acquire(const std::string& path, std::unique_ptr<InstanceLock>* lock, long* holder_pid,
                        std::string* error);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  const int fd_;
};

// Whether this process may configure the host's networking: create a TUN
// device, set addresses, routes and firewall rules (root, or
// CAP_NET_ADMIN in its effective set).
bool MayConfigureNetworking();

}  // namespace kelvaron

#endif  // PLATFORM_INSTANCELOCK_H_
