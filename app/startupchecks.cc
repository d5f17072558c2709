#include "app/startupchecks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/instancelock.h"

namespace kelvaron {
namespace {

constexpr int kExitRefused = 1;

// Makes |folder| when missing and says whether this process may write it;
// |reason| tells why not.
bool WritableFolder(const std::string& folder, std::string* reason) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *reason = ec.message();
    return false;
  }
  // access() reports a read-only mount for root as well.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  return true;
}

// 0 when a listener could bind |address| (a numeric literal) and |port|
// now, else the error; the socket is closed again at once.
int BindError(const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(*v6);
  } else {
    return 0;  // the command line admits literals only
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;  // nothing learnt; the server finds out itself
  const int one = 1;
  // As the server binds: a port whose old connections linger is free.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const int error = bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
  close(fd);
  return error;
}

}  // namespace

int CheckBeforeStart(const DaemonOptions& options, FILE* err) {
  if (!MayConfigureNetworking()) {
    std::fprintf(err,
                 "kelvaron: needs root (or the CAP_NET_ADMIN capability): it creates the virtual adapter and sets "
                 "the host's addresses, routes, DNS and firewall rules\n");
    return kExitRefused;
  }

  const std::string data = options.data_path;
  const std::string logs = options.temp_path.empty() ? data : options.temp_path;
  const std::string crash = options.crash_path.empty() ? data : options.crash_path;
  const struct {
    const char* what;
    const std::string& folder;
  } folders[] = {{"data", data}, {"log", logs}, {"crash dump", crash}};
  for (const auto& f : folders) {
    std::string reason;
    if (!WritableFolder(f.folder, &reason)) {
      std::fprintf(err, "kelvaron: cannot write to the %s folder %s: %s\n", f.what, f.folder.c_str(),
                   reason.c_str());
      return kExitRefused;
    }
  }

  // Held until the process ends: never released, never destroyed.
  static InstanceLock* held = nullptr;
  if (!held) {
    std::unique_ptr<InstanceLock> lock;
    long holder = 0;
    std::string error;
    const std::string path = (std::filesystem::path(data) / kInstanceLockFileName).string();
    switch (InstanceLock::Acquire(path, &lock, &holder, &error)) {
      case InstanceLock::Result::kHeld:
        held = lock.release();
        break;
      case InstanceLock::Result::kTaken:
        std::fprintf(err, "kelvaron: another kelvaron (process %ld) is running with the data folder %s\n", holder,
                     data.c_str());
        return kExitRefused;
      case InstanceLock::Result::kFailed:
        std::fprintf(err, "kelvaron: cannot lock %s: %s\n", path.c_str(), error.c_str());
        return kExitRefused;
    }
  }

  if (const int error = BindError(options.bind_address, options.api_port)) {
    std::fprintf(err,
                 "kelvaron: the local API cannot listen on %s port %u: %s (another program or another kelvaron "
                 "holds it; choose another port with -p)\n",
                 options.bind_address.c_str(), unsigned(options.api_port), std::strerror(error));
    return kExitRefused;
  }
  return 0;
}

}  // namespace kelvaron
