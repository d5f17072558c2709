#ifndef PLATFORM_FAKE_TUNDEVICE_H_
#define PLATFORM_FAKE_TUNDEVICE_H_

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tundevice.h"

namespace platform {

// A virtual adapter without a kernel: the device reads what the test writes
// to |kernel_fd| and the test reads there what the device wrote, one packet
// per message. The test owns |kernel_fd| and closes it.
struct FakeTunDevice {
  std::unique_ptr<TunDevice> device;
  int kernel_fd = -1;

  static FakeTunDevice Create(const std::string& name = "faketun0", int index = 0) {
    int fds[2];
    FakeTunDevice fake;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return fake;
    fake.device = WrapTunDescriptor(fds[0], name, index);
    fake.kernel_fd = fds[1];
    return fake;
  }

  // What the kernel side receives next; empty when nothing waits.
  std::vector<uint8_t> TakeWritten() const {
    std::vector<uint8_t> packet(65536);
    ssize_t n = recv(kernel_fd, packet.data(), packet.size(), MSG_DONTWAIT);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
  }

  bool Inject(const std::vector<uint8_t>& packet) const {
    return send(kernel_fd, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size());
  }
};

}  // namespace platform

#endif  // PLATFORM_FAKE_TUNDEVICE_H_
