#include "platform/instancechannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

InstanceChannel::InstanceChannel(std::string lock_path, std::string socket_path, int lock_fd, bool first)
    : lock_path_(std::move(lock_path)), socket_path_(std::move(socket_path)), lock_fd_(lock_fd), first_(first) {}

InstanceChannel::~InstanceChannel() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  // Closing the descriptor lets go of the lock.
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::unique_ptr<InstanceChannel> InstanceChannel::Create(const std::string& folder, const std::string& id) {
  const std::string base = folder + "/" + id;
  const int fd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool first = true;
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) first = false;
  return std::unique_ptr<InstanceChannel>(new InstanceChannel(base + ".lock", base + ".sock", fd, first));
}

bool InstanceChannel::Listen(std::string* error) {
  if (!first_) {
    *error = "not the first instance";
    return false;
  }
  if (listen_fd_ >= 0) return true;
  sockaddr_un address;
  if (!FillAddress(socket_path_, &address)) {
    *error = "socket path too long: " + socket_path_;
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Holding the lock makes any socket of this name a leftover of an
  // instance that has ended.
  unlink(socket_path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
    *error = std::string("bind ") + socket_path_ + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  chmod(socket_path_.c_str(), 0600);
  listen_fd_ = fd;
  return true;
}

bool InstanceChannel::Receive(std::vector<std::string>* texts) {
  texts->clear();
  if (listen_fd_ < 0) return false;
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ucred peer;
  socklen_t peer_size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != getuid()) {
    close(fd);
    return false;
  }
  // A sender that connects and then says nothing must not hold up the
  // first instance's loop.
  timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string bytes;
  char buffer[4096];
  bool complete = false;
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kMaxRequestBytes) break;
  }
  close(fd);
  if (!complete || (!bytes.empty() && bytes.back() != '\0')) return false;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\0', start);
    texts->push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool InstanceChannel::Send(const std::vector<std::string>& texts) {
  sockaddr_un address;
  if (!FillAddress(socket_path_, &address)) return false;
  std::string bytes;
  for (const std::string& text : texts) {
    bytes.append(text.c_str());
    bytes.push_back('\0');
  }
  if (bytes.size() > kMaxRequestBytes) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  const bool sent = result == 0 && WriteAll(fd, bytes.data(), bytes.size());
  close(fd);
  return sent;
}

}  // namespace platform
