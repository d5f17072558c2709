#ifndef PROXYPROTO_LWIPSTACK_H_
#define PROXYPROTO_LWIPSTACK_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rtc/ip_address.h"

struct netif;
struct pbuf;
struct tcp_pcb;

namespace proxyproto {

// The user-space TCP/IP stack (Debian's shared lwIP, used as it is) with
// the little our proxy needs on top of it. The library is built for a
// threaded port with every input checksum check on, so packets never take
// its IP input path: we sort them by family and protocol ourselves and hand
// TCP and UDP straight to the transport layers with the IP globals filled,
// which lets one interface take connections to every address. The one
// listener is pointed at each SYN's destination port just before input.
//
// lwIP keeps global state, so there is one stack per process. Threads: all
// calls on one thread (the proxy thread); the library is never given a
// thread of its own (no tcpip_init), and its clock is rtc::TimeMillis.
class LwipStack {
 public:
  // What the stack sends towards the applications: one whole IP packet.
  using Output = std::function<void(const uint8_t* data, size_t length)>;
  // Called when the application completed a handshake with the listener;
  // answer ERR_OK to keep the connection, ERR_MEM to have it reset.
  using AcceptFn = int8_t (*)(void* arg, struct tcp_pcb* pcb, int8_t err);

  static LwipStack& Get();

  // Adds the interface and the listener. The interface carries addresses
  // no application uses (a packet the stack addresses to its own interface
  // would be looped back through a thread this build never starts).
  bool Start(Output output, AcceptFn accept);
  void Stop();
  bool running() const { return netif_ != nullptr; }

  // One IP packet from the adapter, TCP or UDP. The bytes are copied: the
  // stack may keep what a receive function refuses. False when the packet
  // is not one the stack takes (too short, another protocol, fragment).
  bool Input(const uint8_t* data, size_t length);
  // Runs the stack's due timers (retransmits, delayed ACKs, refused data).
  void CheckTimeouts();

  struct netif* netif() { return netif_; }
  // Hands one output packet (maybe a chain) to the output function.
  void Emit(struct pbuf* p);

 private:
  LwipStack() = default;

  bool initialised_ = false;
  struct netif* netif_ = nullptr;
  struct tcp_pcb* listener_ = nullptr;
  Output output_;
  // Flattening buffer for chained output.
  uint8_t flat_[65536 + 64];
};

// The offset of the transport header of an IPv6 packet behind its
// extension headers, and its protocol; false when there is none that fits.
bool FindIPv6Transport(const uint8_t* data, size_t length, size_t* offset, uint8_t* protocol);
// The source and destination of an IPv4 (20 bytes held) or IPv6 (40 bytes
// held) packet.
void ReadPacketAddresses(const uint8_t* data, rtc::IPAddress* source, rtc::IPAddress* destination);

}  // namespace proxyproto

#endif  // PROXYPROTO_LWIPSTACK_H_
