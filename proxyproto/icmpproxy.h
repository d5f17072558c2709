#ifndef PROXYPROTO_ICMPPROXY_H_
#define PROXYPROTO_ICMPPROXY_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc/ip_address.h"
#include "rtc/sigslot.h"

// The applications' pings that the local proxy carries, and the health
// pings that measure each of its networks: one raw ICMP socket per network
// (an IcmpProxySocket), keyed by network guid and local address.
//
// Threads: the proxy thread; the per-network queries too.
namespace proxyproto {
namespace IcmpProxy {

// (IP packet, length): a reply for the application.
extern sigslot::signal<const uint8_t*, size_t> SignalIcmpPacket;

// |data| is the whole IP packet. 0 when sent to a socket, -6 when it is not
// one the proxy carries, -11 when the network has no socket.
int handlePacket(uint8_t* data, size_t length, const std::string& guid, bool doNotCount);
void configureSockets();
void closeSockets();
void closeSocketsForInterface(const std::string& guid);

// An echo request of the proxy's own to the ping destination over |guid|;
// false when none was sent.
bool sendHealthPing(const std::string& guid);
uint16_t getAverageRtt(const std::string& guid);
bool isFailing(const std::string& guid);
uint16_t getFailureCount(const std::string& guid);
uint32_t getFailureTimeout(const std::string& guid);
void resetRtt(const std::string& guid);
void setQuiet(const std::string& guid, bool quiet);

// An empty text, or one that is not an IP address, sets the default.
void setMonitoringPingDestination(const std::string& host);
rtc::IPAddress getPingDestinationAddress();
size_t socketCount();

}  // namespace IcmpProxy
}  // namespace proxyproto

#endif  // PROXYPROTO_ICMPPROXY_H_
