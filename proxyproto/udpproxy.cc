/*
 * Finds or makes a flow for a UDP packet and keeps the flows in one table keyed by ports.
 * handlePacket runs before the stack gets the packet: it may turn a DNS query to another server,
 * then leaves a bound endpoint behind, and the stack later delivers the datagram through
 * OnStackReceive to the socket's Send. The table's shared pointers keep the sockets alive, while
 * the stack holds only a raw pointer that lookup checks. Closing code collects sockets first and
 * removes them after, because removal changes the lists being walked.
 */
#include "proxyproto/udpproxy.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/ipchecksum.h"
#include "lwip/ip.h"
#include "lwip/udp.h"
#include "proxyproto/lwipaddress.h"
#include "proxyproto/lwipstack.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxymanager.h"
#include "rtc/logging.h"

namespace proxyproto {
namespace UdpProxy {

namespace {

using SocketRef = std::shared_ptr<UdpProxySocket>;

std::unordered_map<uint64_t, std::vector<SocketRef>>& Table() {
  static auto* table = new std::unordered_map<uint64_t, std::vector<SocketRef>>();
  return *table;
}

void OnSocketClosed(ProxySocket* socket) {
  if (SocketRef found = lookup(socket)) removeSocket(found);
}

// |arg| is only compared with the table's pointers before it is used, so a pointer whose socket
// has left the table is never followed. A null |p| closes the outside socket but leaves the
// endpoint to the stack.
void OnStackReceive(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
  SocketRef socket = lookup(static_cast<ProxySocket*>(arg));
  if (socket && socket->IsConnected()) {
    if (p) {
      if (!p->next) {
        socket->Send(static_cast<const uint8_t*>(p->payload), p->len);
      } else {
        // A chained pbuf is joined first, because one Send must carry one whole datagram: parts of
        // 1000 and 400 bytes go out as 1400.
        std::vector<uint8_t> joined(p->tot_len);
        pbuf_copy_partial(p, joined.data(), p->tot_len, 0);
        socket->Send(joined.data(), joined.size());
      }
    } else {
      socket->Close(false);
      removeSocket(socket);
    }
  }
  // lwIP gives the receive callback ownership of the pbuf, so it is freed even when no socket took
  // the data.
  if (p) pbuf_free(p);
}

bool SameAddress(const struct udp_pcb* pcb, const rtc::IPAddress& address) {
  return ToIPAddress(&pcb->local_ip) == address;
}

}  // namespace

void handlePacket(uint8_t* data, size_t length) {
  if (length < 20) return;
  const int version = data[0] >> 4;
  size_t header = 0;
  uint8_t protocol = 0;
  rtc::IPAddress source, destination;
  int ttl = 64;
  if (version == 4) {
    header = static_cast<size_t>(data[0] & 0x0F) * 4;
    protocol = data[9];
    ttl = data[8];
  } else if (version == 6 && FindIPv6Transport(data, length, &header, &protocol)) {
    ttl = data[7];
  } else {
    return;
  }
  if (protocol != 17 || header < 20 || length < header + 8) return;
  ReadPacketAddresses(data, &source, &destination);
  uint8_t* udp = data + header;
  const uint16_t sourcePort = static_cast<uint16_t>((udp[0] << 8) | udp[1]);
  const uint16_t destinationPort = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
  const bool dns = destinationPort == 53;
  const rtc::IPAddress asked = destination;
  if (dns) {
    const ProxyConfig config = ActiveConfig();
    const std::string& server = version == 4 ? config.dnsServer : config.dnsServer6;
    const std::string& tunDns = version == 4 ? config.tunDnsAddress : config.tunDnsAddress6;
    rtc::IPAddress tunDnsAddress, serverAddress;
    if (!server.empty() && rtc::IPFromString(tunDns, &tunDnsAddress) && destination == tunDnsAddress &&
        rtc::IPFromString(server, &serverAddress) && serverAddress.family() == destination.family()) {
      destination = serverAddress;
      if (version == 4) {
        const in_addr raw = serverAddress.ipv4_address();
        memcpy(data + 16, &raw, 4);
        kelvaron::UpdateIPv4HeaderChecksum(data, length);
        // In IPv4 a zero UDP checksum means that none was made, so it stays zero; over IPv6 the
        // checksum is required and is remade in any case.
        if (udp[6] || udp[7]) kelvaron::UpdateUdpChecksumV4(data, udp, length);
      } else {
        const in6_addr raw = serverAddress.ipv6_address();
        memcpy(data + 24, &raw, 16);
        kelvaron::UpdateUdpChecksumV6(data, udp, length);
      }
    }
  }
  // Queries use source port 0 in the key so that different applications meet in one list: port 53
  // gives 0x00350000. A flow from port 50000 to 443 gives 0x01BBC350.
  const uint64_t key = MakeFlowKey(dns ? 0 : sourcePort, destinationPort);
  std::string chosen;
  if (dns) chosen = getNetworkForDestination(rtc::SocketAddress(destination, 53), true).guid;
  const uint16_t dnsId = length >= header + 10 ? static_cast<uint16_t>((udp[8] << 8) | udp[9]) : 0;

  SocketRef flow;
  for (const SocketRef& socket : Table()[key]) {
    // The key holds ports only, so flows to different addresses can share a list and the address
    // decides here.
    if (!socket->IsConnected() || !socket->GetPcb() || !SameAddress(socket->GetPcb(), destination)) continue;
    if (!dns || chosen.empty() || socket->network().guid == chosen) {
      flow = socket;
      break;
    }
  }
  if (flow && dns) flow->AddDnsQuery(dnsId, sourcePort, asked, source);
  if (!flow) {
    struct udp_pcb* pcb = udp_new_ip_type(version == 4 ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) {
      RTC_LOG(LS_ERROR) << "Not able to create new UDP pcb";
      return;
    }
    ip_set_option(pcb, SOF_REUSEADDR);
    ip_addr_t local, remote;
    FromIPAddress(destination, &local);
    FromIPAddress(source, &remote);
    if (udp_bind(pcb, &local, destinationPort) != ERR_OK)
      RTC_LOG(LS_ERROR) << "Not able to bind UDP to port " << destinationPort;
    // Connecting ties the endpoint to one application's port; a DNS endpoint stays open to many
    // clients. This comes before the socket is made, since its constructor reads the ports for its
    // flow key.
    if (!dns && sourcePort != 0 && udp_connect(pcb, &remote, sourcePort) != ERR_OK)
      RTC_LOG(LS_ERROR) << "Not able to connect UDP to port " << sourcePort;
    auto socket = std::make_shared<UdpProxySocket>(pcb);
    if (!socket->Connect()) {
      socket->Close(true);
      return;
    }
    Table()[key].push_back(socket);
    udp_recv(pcb, &OnStackReceive, socket.get());
    socket->SetCloseCallback(&OnSocketClosed);
    if (dns) {
      RTC_LOG(LS_INFO) << "Creating DNS socket over " << socket->network().guid << " for " << destination.ToString();
      socket->AddDnsQuery(dnsId, sourcePort, asked, source);
    }
    flow = socket;
  }
  // Tools that vary the time to live (traceroute) work through the proxy.
  if (const int fd = flow->GetDescriptor(); fd >= 0) {
    if (version == 4) {
      setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
    }
  }
}

SocketRef lookup(const ProxySocket* socket) {
  for (const auto& [key, list] : Table())
    for (const SocketRef& entry : list)
      if (entry.get() == socket) return entry;
  return nullptr;
}

// Pass a copy of the pointer, not a reference into the table's own list: std::remove moves entries
// while it compares them with |socket|.
void removeSocket(const SocketRef& socket) {
  if (!socket) return;
  auto it = Table().find(socket->GetFlowKey());
  if (it == Table().end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), socket), list.end());
}

void closeAll() {
  // The table is emptied before the closing starts, so a close callback finds nothing to erase in
  // the lists walked here.
  auto table = std::move(Table());
  Table().clear();
  for (auto& [key, list] : table)
    for (const SocketRef& socket : list) socket->Close(true);
}

void sweepIdle() {
  size_t held = 0;
  std::vector<SocketRef> closing;
  for (auto& [key, list] : Table()) {
    held += list.size();
    for (const SocketRef& socket : list) {
      if (socket->IsIdle()) {
        closing.push_back(socket);
      } else {
        // Idle takes two sweeps: this one sets the mark, and the next closes the socket unless
        // traffic cleared it in between.
        socket->SetIdle(true);
      }
    }
  }
  for (const SocketRef& socket : closing) {
    RTC_LOG(LS_INFO) << "UDP socket idle, closing " << socket->ToString();
    socket->Close(true);
    removeSocket(socket);
  }
  if (held > 0)
    RTC_LOG(LS_INFO) << (held - closing.size()) << " open UDP proxy sockets, closed " << closing.size()
                     << " idle sockets";
}

void closeSocketsForInterface(const std::string& guid) {
  std::vector<SocketRef> closing;
  for (auto& [key, list] : Table())
    for (const SocketRef& socket : list)
      if (socket->network().guid == guid) closing.push_back(socket);
  for (const SocketRef& socket : closing) {
    RTC_LOG(LS_INFO) << "UDP socket on interface " << guid << ", closing " << socket->ToString();
    socket->Close(true);
    removeSocket(socket);
  }
}

size_t size() {
  size_t count = 0;
  for (const auto& [key, list] : Table()) count += list.size();
  return count;
}

}  // namespace UdpProxy
}  // namespace proxyproto
