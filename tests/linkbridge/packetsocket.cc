#include "tests/linkbridge/packetsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaron {
namespace linkbridge {

namespace {

// Room for bursts the bridge cannot read at once; under the rate limiter the
// queue that matters is the bridge's own, this only has to absorb wake-ups.
constexpr int kReceiveBufferBytes = 8 << 20;

bool SetOption(int fd, int level, int name, int value, const char* what, std::string* error) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) == 0) return true;
  *error = std::string(what) + ": " + strerror(errno);
  return false;
}

}  // namespace

std::unique_ptr<PacketSocket> PacketSocket::Open(const std::string& interface,
                                                 std::string* error) {
  const int ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
  if (ifindex == 0) {
    *error = "no interface " + interface;
    return nullptr;
  }
  // Protocol 0 receives nothing until bind() names the interface, so no frame
  // of another interface slips in between.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("packet socket: ") + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<PacketSocket> result(new PacketSocket(fd, ifindex, interface));

  if (!SetOption(fd, SOL_PACKET, PACKET_VNET_HDR, 1, "virtio-net headers", error)) return nullptr;
  // Saves the kernel copying every frame sent back to us; readers still drop
  // outgoing frames themselves, for kernels without the option.
  const int ignore = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof(ignore));
  // Each frame's arrival time: the bridge reads frames late when the
  // machine is busy, and must not count that wait as time the link was idle.
  if (!SetOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "time stamps", error)) return nullptr;
  // Forced past rmem_max when allowed; the plain size otherwise.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                 sizeof(kReceiveBufferBytes)) != 0 &&
      !SetOption(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes, "receive buffer", error))
    return nullptr;

  packet_mreq membership{};
  membership.mr_ifindex = ifindex;
  membership.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    *error = "promiscuous mode on " + interface + ": " + strerror(errno);
    return nullptr;
  }

  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "binding to " + interface + ": " + strerror(errno);
    return nullptr;
  }
  return result;
}

PacketSocket::~PacketSocket() { close(fd_); }

unsigned PacketSocket::TakeKernelDrops() {
  tpacket_stats stats{};
  socklen_t size = sizeof(stats);
  if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0) return 0;
  return stats.tp_drops;
}

}  // namespace linkbridge
}  // namespace kelvaron
