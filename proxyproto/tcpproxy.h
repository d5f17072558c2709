#ifndef PROXYPROTO_TCPPROXY_H_
#define PROXYPROTO_TCPPROXY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxyproto/tcpproxysocket.h"
#include "rtc/ip_address.h"
#include "rtc/sigslot.h"

struct tcp_pcb;
struct pbuf;

// The TCP flow table of the local proxy: which proxy socket carries which
// application connection. The stack answers every SYN itself; its SYN+ACK
// comes here first and opens the outside connection, and reaches the
// application only once that connection is up.
//
// Threads: the proxy thread only, like the stack.
namespace proxyproto {
namespace TcpProxy {

// (packet bytes, length): a held SYN+ACK released for the application.
extern sigslot::signal<const uint8_t*, size_t> SignalConnectedPacket;

// The stack's SYN+ACK for a new flow; true when a proxy socket holds it.
bool onSynAck(const uint8_t* data, size_t length);
std::shared_ptr<TcpProxySocket> createSocket(const rtc::IPAddress& destination, int destinationPort,
                                             uint16_t applicationPort, uint64_t key);
std::shared_ptr<TcpProxySocket> findSocket(const rtc::IPAddress& destination, uint64_t key);
std::shared_ptr<TcpProxySocket> lookup(const ProxySocket* socket);
// Forgets |socket| alone; other flows with the same ports stay.
void removeSocket(const std::shared_ptr<TcpProxySocket>& socket);
void closeAll();
void sweepIdle();
void closeSocketsForInterface(const std::string& guid);
size_t size();

std::shared_ptr<TcpProxySocket> findByKey(uint64_t key);
void setKeyedFlowReading(uint64_t key, bool enable);
void closeKeyedFlow(uint64_t key);

// Per-network TCP measurements of the outside sockets.
void updateTcpInfo(const std::string& guid, uint32_t bytes, double rate);
float getLossRate(const std::string& guid);
uint16_t getRtt(const std::string& guid);

// Around the input of a burst of adapter packets: bytes the applications
// send meanwhile wait in their flows' pending buffers and leave in one send
// per flow at the end, not one per segment.
void beginInputBatch();
void endInputBatch();

// The stack's callbacks.
int8_t onAccept(void* arg, struct tcp_pcb* pcb, int8_t err);

}  // namespace TcpProxy
}  // namespace proxyproto

#endif  // PROXYPROTO_TCPPROXY_H_
