#ifndef TESTS_LINKBRIDGE_PACKETSOCKET_H_
#define TESTS_LINKBRIDGE_PACKETSOCKET_H_

#include <memory>
#include <string>

namespace kelvaron {
namespace linkbridge {

// A raw packet socket on one interface. It reads every frame that arrives on
// the interface, whoever it is addressed to, but not the frames sent out of
// it (the bridge's own among them), each behind its virtio-net header and
// with the time it arrived; and it sends frames in the same form.
//
// Reading belongs to one thread and sending to another; the kernel allows both
// at once on one socket.
class PacketSocket {
 public:
  // Answers null with the reason in |error| when the interface is missing or
  // the socket cannot be set up (packet sockets need CAP_NET_RAW).
  static std::unique_ptr<PacketSocket> Open(const std::string& interface, std::string* error);
  ~PacketSocket();

  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;

  int fd() const { return fd_; }
  int ifindex() const { return ifindex_; }
  const std::string& interface() const { return interface_; }

  // Frames the kernel dropped since the last call because the socket's
  // buffer was full.
  unsigned TakeKernelDrops();

 private:
  PacketSocket(int fd, int ifindex, std::string interface)
      : fd_(fd), ifindex_(ifindex), interface_(std::move(interface)) {}

  const int fd_;
  const int ifindex_;
  const std::string interface_;
};

}  // namespace linkbridge
}  // namespace kelvaron

#endif  // TESTS_LINKBRIDGE_PACKETSOCKET_H_
