#include "platform/tundevice.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace platform {

bool TunDevice::Control(uint32_t code, const void* in, size_t in_size, void* out, size_t out_size,
                        size_t* returned, int* error) {
  *returned = 0;
  *error = EINVAL;
  return false;
}

namespace {

// Fills |ifr| for a request about the link |name|.
bool FillIfreq(const std::string& name, ifreq* ifr) {
  std::memset(ifr, 0, sizeof(*ifr));
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  std::memcpy(ifr->ifr_name, name.data(), name.size());
  return true;
}

// Runs a link ioctl on a throw-away socket, which belongs to the calling
// thread's network namespace: the namespace the adapter was made in.
int LinkIoctl(unsigned long request, ifreq* ifr) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return errno;
  int result = ioctl(sock, request, ifr) < 0 ? errno : 0;
  close(sock);
  return result;
}

// The kernel's virtio-net header in front of every packet of an adapter
// opened with IFF_VNET_HDR (its default size), in the machine's byte order.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t header_length;
  uint16_t gso_size;
  uint16_t checksum_start;
  uint16_t checksum_offset;
};
static_assert(sizeof(VnetHeader) == 10, "the kernel's default virtio-net header is 10 bytes");

class FdTunDevice : public TunDevice {
 public:
  // Pieces one offloaded write may have: a burst's headers and its segments.
  static constexpr size_t kMaxWritePieces = 72;

  FdTunDevice(int fd, std::string name, int index, bool vnet = false)
      : fd_(fd), vnet_(vnet), name_(std::move(name)), index_(index) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~FdTunDevice() override {
    if (wake_fd_ >= 0) close(wake_fd_);
    close(fd_);
  }

  bool ok() const { return wake_fd_ >= 0; }
  const std::string& name() const override { return name_; }
  int index() const override { return index_; }

  bool offloads() const override { return vnet_; }

  ssize_t Read(uint8_t* buffer, size_t size, int* error) override {
    if (!vnet_) return Finish(read(fd_, buffer, size), error);
    for (;;) {
      TunOffload offload;
      ssize_t n = ReadOffloaded(buffer, size, &offload, error);
      // Whoever reads this way cannot finish a burst: it would pass on one
      // oversized packet or a wrong checksum.
      if (n <= 0 || offload.complete()) return n;
    }
  }

  ssize_t ReadOffloaded(uint8_t* buffer, size_t size, TunOffload* offload, int* error) override {
    if (!vnet_) return TunDevice::ReadOffloaded(buffer, size, offload, error);
    VnetHeader header;
    iovec iov[2] = {{&header, sizeof(header)}, {buffer, size}};
    ssize_t n = Finish(readv(fd_, iov, 2), error);
    if (n <= 0) return n;
    if (static_cast<size_t>(n) < sizeof(header)) return 0;  // never sent by the kernel
    *offload = TunOffload{header.flags,         header.gso_type,       header.header_length,
                          header.gso_size,      header.checksum_start, header.checksum_offset};
    return n - static_cast<ssize_t>(sizeof(header));
  }

  bool Write(const uint8_t* data, size_t length, int* error) override {
    if (vnet_) {
      // A finished packet: no segmentation, and the kernel checks its sums.
      VnetHeader header{};
      iovec iov[2] = {{&header, sizeof(header)}, {const_cast<uint8_t*>(data), length}};
      if (writev(fd_, iov, 2) == static_cast<ssize_t>(sizeof(header) + length)) return true;
    } else if (write(fd_, data, length) == static_cast<ssize_t>(length)) {
      return true;
    }
    *error = errno;
    return false;
  }

  bool WriteOffloaded(const TunOffload& offload, const iovec* pieces, size_t count, int* error) override {
    if (!vnet_) return TunDevice::WriteOffloaded(offload, pieces, count, error);
    VnetHeader header{offload.flags,          offload.gso_type,       offload.header_length,
                      offload.gso_size,       offload.checksum_start, offload.checksum_offset};
    iovec iov[1 + kMaxWritePieces];
    if (count > kMaxWritePieces) {
      *error = EINVAL;
      return false;
    }
    iov[0] = {&header, sizeof(header)};
    size_t total = sizeof(header);
    for (size_t i = 0; i < count; ++i) {
      iov[1 + i] = pieces[i];
      total += pieces[i].iov_len;
    }
    if (writev(fd_, iov, static_cast<int>(1 + count)) == static_cast<ssize_t>(total)) return true;
    *error = errno;
    return false;
  }

  WaitResult Wait(int timeout_ms) override {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0) return errno == EINTR ? WaitResult::kTimeout : WaitResult::kError;
    if (n == 0) return WaitResult::kTimeout;
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      // Clears the counter: several wakes before one wait end only that wait.
      (void)!read(wake_fd_, &value, sizeof(value));
      return WaitResult::kWoken;
    }
    if (fds[1].revents & POLLIN) return WaitResult::kReadable;
    return WaitResult::kError;  // POLLERR / POLLHUP: the device is gone
  }

  void Wake() override {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

 protected:
  const int fd_;

 private:
  static ssize_t Finish(ssize_t n, int* error) {
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EINTR) return 0;
    *error = errno;
    return -1;
  }

  const bool vnet_;
  int wake_fd_ = -1;
  const std::string name_;
  const int index_;
};

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kArpPacketSize = 28;

// A layer-2 adapter that, once put into point-to-point mode, behaves as the
// TAP driver does in that mode: it exchanges bare IP packets with the
// service, answers the kernel's ARP requests for the gateway itself, and
// frames outgoing packets as coming from the gateway. The gateway's hardware
// address is the adapter's own with its third byte increased by one, the
// address the adapter configuration also gives the IPv6 next hop.
class TapTunDevice : public FdTunDevice {
 public:
  TapTunDevice(int fd, std::string name, int index, const uint8_t mac[6]) : FdTunDevice(fd, std::move(name), index) {
    std::memcpy(own_mac_.data(), mac, 6);
    gateway_mac_ = own_mac_;
    gateway_mac_[2] = static_cast<uint8_t>(gateway_mac_[2] + 1);
  }

  ssize_t Read(uint8_t* buffer, size_t size, int* error) override {
    for (;;) {
      ssize_t n = FdTunDevice::Read(buffer, size, error);
      if (n <= 0 || !tun_mode_) return n;
      if (static_cast<size_t>(n) < kEthernetHeaderSize) continue;
      const uint16_t type = static_cast<uint16_t>(buffer[12] << 8 | buffer[13]);
      if (type == kEtherTypeIpv4 || type == kEtherTypeIpv6) {
        const size_t length = static_cast<size_t>(n) - kEthernetHeaderSize;
        std::memmove(buffer, buffer + kEthernetHeaderSize, length);
        return static_cast<ssize_t>(length);
      }
      if (type == kEtherTypeArp) AnswerArp(buffer, static_cast<size_t>(n));
      // Anything else (and ARP) never reaches the service.
    }
  }

  bool Write(const uint8_t* data, size_t length, int* error) override {
    if (!tun_mode_) return FdTunDevice::Write(data, length, error);
    if (length == 0) {
      *error = EINVAL;
      return false;
    }
    std::array<uint8_t, kEthernetHeaderSize> header;
    std::memcpy(header.data(), own_mac_.data(), 6);
    std::memcpy(header.data() + 6, gateway_mac_.data(), 6);
    const uint16_t type = (data[0] >> 4) == 6 ? kEtherTypeIpv6 : kEtherTypeIpv4;
    header[12] = static_cast<uint8_t>(type >> 8);
    header[13] = static_cast<uint8_t>(type);
    iovec iov[2] = {{header.data(), header.size()}, {const_cast<uint8_t*>(data), length}};
    if (writev(fd_, iov, 2) == static_cast<ssize_t>(header.size() + length)) return true;
    *error = errno;
    return false;
  }

  bool Control(uint32_t code, const void* in, size_t in_size, void* out, size_t out_size, size_t* returned,
               int* error) override {
    *returned = 0;
    switch (code) {
      case kTapIoctlConfigTun: {
        if (in_size < 8) break;
        std::memcpy(&local_ip_, in, 4);
        std::memcpy(&gateway_ip_, static_cast<const uint8_t*>(in) + 4, 4);
        tun_mode_ = true;
        if (out && out_size >= 8) {
          std::memmove(out, in, 8);
          *returned = 8;
        }
        return true;
      }
      case kTapIoctlSetMediaStatus: {
        if (in_size < 4) break;
        uint32_t status;
        std::memcpy(&status, in, 4);
        int carrier = status ? 1 : 0;
        if (ioctl(fd_, TUNSETCARRIER, &carrier) < 0) {
          *error = errno;
          return false;
        }
        if (out && out_size >= 4) {
          std::memmove(out, in, 4);
          *returned = 4;
        }
        return true;
      }
      case kTapIoctlGetMtu: {
        if (!out || out_size < 4) break;
        ifreq ifr;
        FillIfreq(name(), &ifr);
        if (int err = LinkIoctl(SIOCGIFMTU, &ifr)) {
          *error = err;
          return false;
        }
        uint32_t mtu = static_cast<uint32_t>(ifr.ifr_mtu);
        std::memcpy(out, &mtu, 4);
        *returned = 4;
        return true;
      }
      default:
        break;
    }
    *error = EINVAL;
    return false;
  }

 private:
  void AnswerArp(const uint8_t* frame, size_t length) {
    if (length < kEthernetHeaderSize + kArpPacketSize) return;
    const uint8_t* arp = frame + kEthernetHeaderSize;
    // Ethernet/IPv4 request for the gateway's address.
    static constexpr uint8_t kRequestHead[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    if (std::memcmp(arp, kRequestHead, 8) != 0 || std::memcmp(arp + 24, &gateway_ip_, 4) != 0) return;
    std::array<uint8_t, kEthernetHeaderSize + kArpPacketSize> reply;
    std::memcpy(reply.data(), arp + 8, 6);  // to the asker
    std::memcpy(reply.data() + 6, gateway_mac_.data(), 6);
    reply[12] = kEtherTypeArp >> 8;
    reply[13] = kEtherTypeArp & 0xFF;
    uint8_t* out = reply.data() + kEthernetHeaderSize;
    std::memcpy(out, kRequestHead, 7);
    out[7] = 0x02;  // reply
    std::memcpy(out + 8, gateway_mac_.data(), 6);
    std::memcpy(out + 14, &gateway_ip_, 4);
    std::memcpy(out + 18, arp + 8, 10);  // the asker's hardware and IP address
    (void)!write(fd_, reply.data(), reply.size());
  }

  std::array<uint8_t, 6> own_mac_;
  std::array<uint8_t, 6> gateway_mac_;
  bool tun_mode_ = false;
  in_addr_t local_ip_ = 0;
  in_addr_t gateway_ip_ = 0;
};

// Offload bits the headers of this Debian release may not name yet (Linux 6.2).
constexpr unsigned kTunUdpSegmentation4 = 0x20;
constexpr unsigned kTunUdpSegmentation6 = 0x40;

// Asks for checksum and TCP segmentation offloads, and UDP segmentation where
// the kernel knows it. False when the kernel takes none of them.
bool EnableOffloads(int fd) {
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (ioctl(fd, TUNSETOFFLOAD, tcp | kTunUdpSegmentation4 | kTunUdpSegmentation6) == 0) return true;
  return ioctl(fd, TUNSETOFFLOAD, tcp) == 0;
}

std::unique_ptr<TunDevice> OpenDevice(TunKind kind, const std::string& name, bool offloads, int* error) {
  ifreq ifr;
  if (!FillIfreq(name, &ifr)) {
    *error = EINVAL;
    return nullptr;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  offloads = offloads && kind == TunKind::kTun;
  ifr.ifr_flags = static_cast<short>((kind == TunKind::kTun ? IFF_TUN : IFF_TAP) | IFF_NO_PI |
                                     (offloads ? IFF_VNET_HDR : 0));
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  // With the header but no offloads every packet still comes complete.
  if (offloads) EnableOffloads(fd);
  // The kernel may have completed a name pattern such as "tun%d".
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  ifreq query;
  FillIfreq(actual, &query);
  if (int err = LinkIoctl(SIOCGIFINDEX, &query)) {
    *error = err;
    close(fd);
    return nullptr;
  }
  const int index = query.ifr_ifindex;
  std::unique_ptr<FdTunDevice> device;
  if (kind == TunKind::kTun) {
    device = std::make_unique<FdTunDevice>(fd, actual, index, offloads);
  } else {
    FillIfreq(actual, &query);
    if (int err = LinkIoctl(SIOCGIFHWADDR, &query)) {
      *error = err;
      close(fd);
      return nullptr;
    }
    device = std::make_unique<TapTunDevice>(fd, actual, index,
                                            reinterpret_cast<const uint8_t*>(query.ifr_hwaddr.sa_data));
  }
  if (!device->ok()) {
    *error = EMFILE;
    return nullptr;
  }
  return device;
}

}  // namespace

std::unique_ptr<TunDevice> OpenTunDevice(TunKind kind, const std::string& name, int* error) {
  return OpenDevice(kind, name, false, error);
}

std::unique_ptr<TunDevice> OpenTunDeviceWithOffloads(const std::string& name, int* error) {
  return OpenDevice(TunKind::kTun, name, true, error);
}

std::unique_ptr<TunDevice> WrapTunDescriptor(int fd, const std::string& name, int index) {
  auto device = std::make_unique<FdTunDevice>(fd, name, index);
  if (!device->ok()) return nullptr;
  return device;
}

}  // namespace platform
