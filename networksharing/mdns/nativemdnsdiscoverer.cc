/*
 * Runs discovery over IPv4 multicast. startNative opens a socket per usable network and sends the
 * first query, sendQueries then keeps itself going through a delayed message, and OnMdnsPacket
 * turns answers into shares for the base class's foundShare. closeNative undoes it all: pending
 * query, sockets, firewall rule. The entries in sockets_ tie a socket to its network's address and
 * to the kind of answer it must ask for.
 */
#include "networksharing/mdns/nativemdnsdiscoverer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "networksharing/mdns/mdnspacket.h"
#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"

namespace networksharing {

namespace {

constexpr int kQueryRepeatMs = 5000;
constexpr uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251

// A datagram socket for mDNS on |network|; -1 when none can be made.
// |on_mdns_port| says whether it got the mDNS port itself.
int OpenSocket(const kelvaron::NetworkData& network, bool* on_mdns_port) {
  // Non-blocking, because the thread's socket server polls it along with its other work.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Both reuse options must be set before bind, or the mDNS port could not be shared with another
  // responder on this computer.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  // A TTL of 1 keeps the queries on the local link; the loop option lets responders on this same
  // computer hear them.
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  // Only the groups this socket joined, not every socket's on the port.
  int off = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  ip_mreq group{};
  group.imr_multiaddr.s_addr = htonl(kMdnsGroup);
  group.imr_interface.s_addr = htonl(network.local_address.v4AddressAsHostOrderInteger());
  // Joining decides where multicast is received, IP_MULTICAST_IF where it is sent. Both name the
  // interface by its address, and a socket lacking either is given up.
  bool ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group.imr_interface, sizeof(group.imr_interface)) == 0;
  // Bound to the network's interface, the socket hears only that network
  // (a socket bound to a unicast address would hear no multicast here).
  if (ok && !network.description.empty()) ok = network.BindSocket(fd);
  if (!ok) {
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMdnsPort);
  *on_mdns_port = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  // A failed bind leaves the socket unbound, so it can be bound again. Port 0 lets the system
  // choose a free one, and the network's own address is where unicast answers come back.
  if (!*on_mdns_port) {
    address.sin_addr.s_addr = htonl(network.local_address.v4AddressAsHostOrderInteger());
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

NativeMdnsDiscoverer::NativeMdnsDiscoverer(rtc::Thread* thread, DiscoveryFirewallRule firewall_rule)
    : MdnsDiscoverer(thread), make_firewall_rule_(std::move(firewall_rule)) {}

// The cleanup has to happen here: once this destructor has finished, a virtual call from the base
// class no longer reaches this closeNative. Calling closeNative a second time does no harm, as it
// then finds nothing to clear.
NativeMdnsDiscoverer::~NativeMdnsDiscoverer() {
  stopDiscovery(true);
  closeNative();
}

void NativeMdnsDiscoverer::startNative(const std::vector<kelvaron::NetworkData>& networks) {
  // The cast is unchecked: |thread_| must run on a PhysicalSocketServer, since WrapSocket is
  // needed below.
  auto* ss = static_cast<rtc::PhysicalSocketServer*>(thread_->socketserver());
  for (const kelvaron::NetworkData& network : networks) {
    // Also skips a default-constructed NetworkData, which has no IPv4 address.
    if (network.local_address.family() != AF_INET) continue;
    bool on_mdns_port = false;
    const int fd = OpenSocket(network, &on_mdns_port);
    if (fd < 0) {
      RTC_LOG(LS_ERROR) << "failed to setup mdns socket";
      continue;
    }
    // When wrapping fails, the descriptor still belongs to this function and must be closed here.
    rtc::Socket* wrapped = ss->WrapSocket(fd);
    if (!wrapped) {
      close(fd);
      continue;
    }
    Entry entry;
    entry.socket = std::make_unique<rtc::AsyncUDPSocket>(wrapped);
    entry.socket->SignalReadPacket.connect(this, &NativeMdnsDiscoverer::OnMdnsPacket);
    entry.local = network.local_address;
    entry.on_mdns_port = on_mdns_port;
    RTC_LOG(LS_INFO) << "opened socket on " << network.local_address.ToSensitiveString();
    sockets_.push_back(std::move(entry));
  }
  // With no socket there is nothing to wait for, so discovery ends before a firewall rule is made.
  if (sockets_.empty()) {
    stopDiscovery(true);
    return;
  }
  // The rule is held through this pointer until closeNative drops it.
  if (make_firewall_rule_) firewall_rule_ = make_firewall_rule_();
  if (enable_requests_) sendQueries();
}

void NativeMdnsDiscoverer::closeNative() {
  // Cleared first, so no delayed query is left to run once the sockets are gone.
  thread_->Clear(this, MSG_SEND_QUERIES);
  sockets_.clear();
  firewall_rule_.reset();
}

void NativeMdnsDiscoverer::sendQueries() {
  if (!discovering_) return;
  const rtc::SocketAddress group(rtc::IPAddress(kMdnsGroup), kMdnsPort);
  for (const Entry& entry : sockets_) {
    // Off the mDNS port a socket can't hear multicast answers, so its question asks for unicast
    // ones.
    const std::string query = buildMdnsQuery(kMdnsQueryName, entry.on_mdns_port ? kDnsClassIn : kDnsClassInUnicast);
    if (query.empty()) continue;
    if (entry.socket->SendTo(query.data(), query.size(), group, rtc::PacketOptions()) < 0) {
      RTC_LOG(LS_ERROR) << "failed to send mdns query";
    }
  }
  // This runs both directly and from the timer. Clearing first keeps one repeat pending rather
  // than several, and a failed send does not stop the cycle.
  thread_->Clear(this, MSG_SEND_QUERIES);
  thread_->PostDelayed(RTC_FROM_HERE, kQueryRepeatMs, this, MSG_SEND_QUERIES);
}

void NativeMdnsDiscoverer::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_SEND_QUERIES) {
    sendQueries();
    return;
  }
  MdnsDiscoverer::OnMessage(msg);
}

void NativeMdnsDiscoverer::OnMdnsPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                        const rtc::SocketAddress& from, const int64_t& time) {
  if (!enable_requests_) return;
  NetworkShareData share;
  bool found = false;
  readMdnsResponse(reinterpret_cast<const uint8_t*>(data), size, &share, &found);
  // Queries from other devices, and responses about other services, arrive here too and leave
  // |found| false.
  if (!found) return;
  // The socket that received the answer tells which network the host is on.
  for (const Entry& entry : sockets_) {
    if (entry.socket.get() == socket) share.localAddress = entry.local;
  }
  foundShare(share);
}

std::unique_ptr<MdnsDiscoverer> createMdnsDiscoverer(rtc::Thread* thread, DiscoveryFirewallRule firewall_rule) {
  return std::make_unique<NativeMdnsDiscoverer>(thread, std::move(firewall_rule));
}

}  // namespace networksharing
