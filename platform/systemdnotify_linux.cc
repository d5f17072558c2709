#include "platform/systemdnotify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvaron {

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return SystemdNotifier(name ? name : "");
}

SystemdNotifier::SystemdNotifier(std::string socket_name) : socket_name_(std::move(socket_name)) {}

bool SystemdNotifier::Notify(const std::string& state) const {
  if (!active()) return true;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A relative name or one that does not fit is not a socket systemd made.
  if ((socket_name_[0] != '/' && socket_name_[0] != '@') || socket_name_.size() >= sizeof(addr.sun_path)) {
    return false;
  }
  std::memcpy(addr.sun_path, socket_name_.data(), socket_name_.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + socket_name_.size());

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  close(fd);
  return sent == ssize_t(state.size());
}

}  // namespace kelvaron
