#ifndef PLATFORM_INSTANCECHANNEL_H_
#define PLATFORM_INSTANCECHANNEL_H_

#include <memory>
#include <string>
#include <vector>

namespace platform {

// One instance of a program per user: the first process holds a lock on
// "<folder>/<id>.lock" for its whole life (the system lets go of it when
// the process ends, however it ends) and, once it is ready for requests,
// serves the socket "<folder>/<id>.sock". A later process finds the lock
// taken, hands its requests to the socket and ends. A socket left behind
// by a killed first instance is removed by the next one to hold the lock.
//
// A request is a list of texts; each text travels NUL-terminated, so any
// text without a NUL arrives whole. Only processes of this same user are
// listened to.
//
// Thread: the owner's; the listening descriptor may be watched by the
// owner's event loop.
class InstanceChannel {
 public:
  // A request of more is refused: requests are a few words and one link.
  static constexpr size_t kMaxRequestBytes = 65536;
  // How long the first instance waits for a connected sender's texts.
  static constexpr int kReceiveTimeoutMs = 2000;

  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  // Tries the lock. A lock file that cannot be made at all leaves this
  // process the first instance, as a program that cannot tell must still
  // run.
  static std::unique_ptr<InstanceChannel> Create(const std::string& folder, const std::string& id);

  bool first_instance() const { return first_; }

  // First instance: binds and listens; false with the reason otherwise.
  bool Listen(std::string* error);
  // The listening descriptor, -1 before Listen.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting sender and reads its request; false when there was
  // none, it is another user's, or its request is too long or incomplete.
  bool Receive(std::vector<std::string>* texts);

  // Later instance: hands |texts| to the first; false when no first
  // instance listens (it may still be starting).
  bool Send(const std::vector<std::string>& texts);

 private:
  InstanceChannel(std::string lock_path, std::string socket_path, int lock_fd, bool first);

  const std::string lock_path_;
  const std::string socket_path_;
  int lock_fd_;
  const bool first_;
  int listen_fd_ = -1;
};

}  // namespace platform

#endif  // PLATFORM_INSTANCECHANNEL_H_
