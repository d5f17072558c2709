#ifndef PROXYPROTO_UDPPROXY_H_
#define PROXYPROTO_UDPPROXY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "proxyproto/udpproxysocket.h"

// The UDP flow table of the local proxy. Every UDP packet from the adapter
// passes here before the stack sees it, so that its flow has an endpoint
// for the stack to deliver it to; DNS queries to the adapter's DNS address
// are sent on to the physical network's DNS server, and all queries to one
// server share one socket.
//
// Threads: the proxy thread only.
namespace proxyproto {
namespace UdpProxy {

// |data| is a whole IP packet; its destination may be rewritten in place
// (the UDP checksum is made right again).
void handlePacket(uint8_t* data, size_t length);
std::shared_ptr<UdpProxySocket> lookup(const ProxySocket* socket);
void removeSocket(const std::shared_ptr<UdpProxySocket>& socket);
void closeAll();
void sweepIdle();
void closeSocketsForInterface(const std::string& guid);
size_t size();

}  // namespace UdpProxy
}  // namespace proxyproto

#endif  // PROXYPROTO_UDPPROXY_H_
