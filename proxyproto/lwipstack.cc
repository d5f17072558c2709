/*
 * Passes IP packets between the TUN side and lwIP's transport layers. Input checks a packet,
 * copies it into a pbuf, fills lwIP's IP globals and calls tcp_input or udp_input; what lwIP sends
 * leaves through the interface's output hooks, Emit and the callback given to Start, often while
 * Input is still running. Start must come first, since Input and CheckTimeouts do nothing without
 * an interface. After Stop, Start may be called again.
 */
#include "proxyproto/lwipstack.h"

#include <cstring>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

// The library's clock. Its own port reads the wall clock; ours is monotonic
// and follows the fake clocks of the tests. Defined here, it takes the place
// of the library's through normal symbol interposition.
extern "C" u32_t sys_now(void) { return static_cast<u32_t>(rtc::TimeMillis()); }

namespace proxyproto {

namespace {

// RFC 7600's dummy IPv4 address and an address of the IPv6 discard prefix:
// no adapter is ever given them, so the stack never answers its own address.
constexpr char kInterfaceV4[] = "192.0.0.8";
constexpr char kInterfaceV6[] = "100::8";
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Run by netif_add. Both hooks ignore the next-hop address, as there is no link layer to resolve
// it for, and report ERR_OK even when Emit drops the packet, so to lwIP a drop looks like loss on
// the wire.
err_t InterfaceInit(struct netif* nif) {
  nif->name[0] = 't';
  nif->name[1] = 'u';
  // Bounds the TCP segments lwIP builds: over IPv4 at 15000 - 40 = 14960 bytes, unless a smaller
  // MSS applies.
  nif->mtu = 15000;
  nif->output = [](struct netif* n, struct pbuf* p, const ip4_addr_t*) -> err_t {
    LwipStack::Get().Emit(p);
    return ERR_OK;
  };
  nif->output_ip6 = [](struct netif* n, struct pbuf* p, const ip6_addr_t*) -> err_t {
    LwipStack::Get().Emit(p);
    return ERR_OK;
  };
  return ERR_OK;
}

// Fills netif_add's input slot; packets enter through LwipStack::Input instead. An error result
// leaves the pbuf with the caller, so nothing is freed here.
err_t NoInput(struct pbuf*, struct netif*) { return ERR_VAL; }

// The header pointers lead into a pbuf that lwIP may already have freed when this runs, so none
// may survive the input call.
void ClearIpData() {
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

}  // namespace

// On false the outputs are left untouched.
bool FindIPv6Transport(const uint8_t* data, size_t length, size_t* offset, uint8_t* protocol) {
  if (length < 40 || (data[0] >> 4) != 6) return false;
  uint8_t next = data[6];
  size_t at = 40;
  // Hop-by-hop, routing and destination options; a fragment is not ours.
  while (next == 0 || next == 43 || next == 60) {
    // Makes the type and length bytes of this extension header readable.
    if (at + 8 > length) return false;
    // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, so a single such
    // header moves the offset from 40 to 48.
    const size_t size = (static_cast<size_t>(data[at + 1]) + 1) * 8;
    next = data[at];
    at += size;
  }
  // The last extension may claim more than the packet holds. An offset equal to the length passes,
  // so callers must still check that a transport header fits.
  if (at > length) return false;
  *offset = at;
  *protocol = next;
  return true;
}

void ReadPacketAddresses(const uint8_t* data, rtc::IPAddress* source, rtc::IPAddress* destination) {
  if ((data[0] >> 4) == 4) {
    in_addr a;
    memcpy(&a, data + 12, 4);
    *source = rtc::IPAddress(a);
    memcpy(&a, data + 16, 4);
    *destination = rtc::IPAddress(a);
  } else {
    in6_addr a;
    memcpy(&a, data + 8, 16);
    *source = rtc::IPAddress(a);
    memcpy(&a, data + 24, 16);
    *destination = rtc::IPAddress(a);
  }
}

LwipStack& LwipStack::Get() {
  static LwipStack* stack = new LwipStack();
  return *stack;
}

bool LwipStack::Start(Output output, AcceptFn accept) {
  if (netif_) return true;
  // Once per process: lwip_init sets up global pools and lists that a Start after a Stop must not
  // reset.
  if (!initialised_) {
    lwip_init();
    initialised_ = true;
  }
  output_ = std::move(output);
  auto* nif = new struct netif();
  ip4_addr_t address, mask, gateway;
  ip4addr_aton(kInterfaceV4, &address);
  ip4addr_aton("255.255.255.255", &mask);
  ip4_addr_set_zero(&gateway);
  if (!netif_add(nif, &address, &mask, &gateway, nullptr, InterfaceInit, NoInput)) {
    RTC_LOG(LS_ERROR) << "Not able to add netif v4 interface";
    delete nif;
    return false;
  }
  ip6_addr_t address6;
  ip6addr_aton(kInterfaceV6, &address6);
  s8_t slot = -1;
  if (netif_add_ip6_address(nif, &address6, &slot) != ERR_OK) {
    RTC_LOG(LS_ERROR) << "Not able to add netif v6 interface";
  } else {
    // A new address starts as tentative, which lwIP does not treat as valid; this skips duplicate
    // address detection.
    netif_ip6_addr_set_state(nif, slot, IP6_ADDR_PREFERRED);
  }
  netif_set_default(nif);
  netif_set_up(nif);
  netif_set_link_up(nif);
  netif_ = nif;

  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) {
    RTC_LOG(LS_ERROR) << "Failed to create TCP PCB";
    return true;
  }
  // lwIP compares this binding with ip_data.current_input_netif, which Input therefore has to set
  // for each packet.
  tcp_bind_netif(pcb, nif);
  if (tcp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) {
    RTC_LOG(LS_ERROR) << "TCP failed to bind to netif";
    tcp_close(pcb);
    return true;
  }
  // On success lwIP frees the original pcb and returns a smaller one, so only the new pointer may
  // be used; on null the original is still ours to close.
  struct tcp_pcb* listener = tcp_listen_with_backlog(pcb, 255);
  if (!listener) {
    RTC_LOG(LS_ERROR) << "TCP failed to listen";
    tcp_close(pcb);
    return true;
  }
  tcp_accept(listener, reinterpret_cast<tcp_accept_fn>(accept));
  listener_ = listener;
  return true;
}

void LwipStack::Stop() {
  if (listener_) {
    tcp_close(listener_);
    listener_ = nullptr;
  }
  // netif_remove unlinks the interface from lwIP's list and has to come before the delete. output_
  // is cleared last, so packets sent during the teardown still get out.
  if (netif_) {
    netif_remove(netif_);
    delete netif_;
    netif_ = nullptr;
  }
  output_ = nullptr;
}

void LwipStack::CheckTimeouts() {
  if (netif_) sys_check_timeouts();
}

bool LwipStack::Input(const uint8_t* data, size_t length) {
  // Pbuf lengths are 16 bits wide, hence the upper bound.
  if (!netif_ || length < 20 || length > 0xFFFF) return false;
  const int version = data[0] >> 4;
  size_t header = 0;
  uint8_t protocol = 0;
  if (version == 4) {
    // A first byte of 0x45 gives 5 * 4 = 20. The mask 0x3F below ignores the don't-fragment bit:
    // bytes 0x40 0x00 pass, 0x20 0x00 (more fragments) do not.
    header = static_cast<size_t>(data[0] & 0x0F) * 4;
    // A fragment: the stack does not reassemble.
    if (header < 20 || header > length || (((data[6] & 0x3F) << 8) | data[7]) != 0) return false;
    protocol = data[9];
    // The stack's own address is never a source: its answer would loop.
    if (memcmp(data + 12, &ip_2_ip4(&netif_->ip_addr)->addr, 4) == 0) return false;
  } else if (version == 6) {
    if (!FindIPv6Transport(data, length, &header, &protocol)) return false;
  } else {
    return false;
  }
  if (protocol != kTcp && protocol != kUdp) return false;
  // Also makes the TCP ports and flags read below lie inside the packet.
  if (length < header + (protocol == kTcp ? 20 : 8)) return false;

  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
  if (!p) {
    RTC_LOG(LS_ERROR) << "pbuf alloc failed on tun read";
    return false;
  }
  memcpy(p->payload, data, length);
  // The transport layers take the addresses for checksums and connection lookup from these
  // globals. They are read from the payload before pbuf_remove_header moves it past the IP header;
  // the header bytes stay in place, so the pointers remain good.
  ip_data.current_netif = netif_;
  ip_data.current_input_netif = netif_;
  if (version == 4) {
    const auto* ip = static_cast<const struct ip_hdr*>(p->payload);
    ip_data.current_ip4_header = ip;
    ip_data.current_ip6_header = nullptr;
    ip_addr_copy_from_ip4(ip_data.current_iphdr_src, ip->src);
    ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, ip->dest);
  } else {
    auto* ip = static_cast<struct ip6_hdr*>(p->payload);
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = ip;
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, ip->src);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, ip->dest);
  }
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(header);
  pbuf_remove_header(p, header);
  if (protocol == kTcp) {
    const uint8_t* tcp = data + header;
    // Only a SYN without ACK opens a connection. For port 443 the bytes are 0x01 0xBB, and the
    // listener has port 443 for the tcp_input that follows; established connections have their own
    // pcbs and are not affected.
    const bool syn = (tcp[13] & 0x02) != 0, ack = (tcp[13] & 0x10) != 0;
    // The one listener takes the port of every new connection.
    if (listener_ && syn && !ack) listener_->local_port = static_cast<u16_t>((tcp[2] << 8) | tcp[3]);
    // Takes ownership of the pbuf, as udp_input does, so it is not freed here.
    tcp_input(p, netif_);
  } else {
    udp_input(p, netif_);
  }
  ClearIpData();
  return true;
}

// The pbuf remains lwIP's and flat_ is reused, so the bytes given to output_ are good only during
// the call.
void LwipStack::Emit(struct pbuf* p) {
  if (!output_ || !p) return;
  if (!p->next) {
    output_(static_cast<const uint8_t*>(p->payload), p->len);
    return;
  }
  size_t used = 0;
  for (struct pbuf* q = p; q; q = q->next) {
    if (used + q->len > sizeof(flat_)) {
      RTC_LOG(LS_ERROR) << "packet too large";
      return;
    }
    memcpy(flat_ + used, q->payload, q->len);
    used += q->len;
  }
  output_(flat_, used);
}

}  // namespace proxyproto
