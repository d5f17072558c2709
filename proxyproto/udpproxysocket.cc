/*
 * Carries datagrams between a stack endpoint and an outside socket, in both directions. Send takes
 * what the stack delivered and passes it to the outside socket; OnReadEvent takes one datagram
 * from there and gives it back to the application under the address it had called. A DNS endpoint
 * does not itself know the way back, so AddDnsQuery must record the client before the query is
 * sent, and OnReadEvent uses up one record per matched answer. Traffic in either direction clears
 * the idle mark.
 */
#include "proxyproto/udpproxysocket.h"

#include <cerrno>
#include <cstring>

#include "lwip/pbuf.h"
#include "lwip/udp.h"
#include "packetfiltering/dnscache.h"
#include "proxyproto/lwipaddress.h"
#include "proxyproto/lwipstack.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxymanager.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"

namespace proxyproto {

namespace {

constexpr int kBufferSize = 262144;

bool IsWouldBlock(int error) {
  return error == rtc::kSocketErrorWouldBlock || error == rtc::kSocketErrorInProgress || error == EAGAIN;
}

// Sends |length| bytes to the application at |to|:|port| from |from| and
// the endpoint's port. The endpoint's own address is not the interface's,
// so the plain send would refuse it.
err_t SendToApplication(struct udp_pcb* pcb, const uint8_t* data, size_t length, const ip_addr_t* to, u16_t port,
                        const ip_addr_t* from) {
  // PBUF_RAM gives one contiguous block, so a single memcpy fills it. The caller has already
  // checked |length| against maxPacketSize.
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(length), PBUF_RAM);
  if (!p) {
    RTC_LOG(LS_ERROR) << "pbuf alloc failed on udp read";
    return ERR_MEM;
  }
  memcpy(p->payload, data, length);
  const err_t result = udp_sendto_if_src(pcb, p, to, port, LwipStack::Get().netif(), from);
  // udp_sendto_if_src does not take over the pbuf, so it is freed here on success and on failure.
  pbuf_free(p);
  return result;
}

}  // namespace

// The endpoint must have its ports set before it comes here: the key is taken from them and must
// equal the one the flow table files the socket under, or removeSocket would not find it.
UdpProxySocket::UdpProxySocket(struct udp_pcb* pcb) : pcb_(pcb) {
  dns_ = pcb->local_port == 53;
  flow_key_ = MakeFlowKey(dns_ ? 0 : pcb->remote_port, pcb->local_port);
}

UdpProxySocket::~UdpProxySocket() { UdpProxySocket::Close(false); }

bool UdpProxySocket::Connect() {
  const rtc::SocketAddress destination = ToSocketAddress(&pcb_->local_ip, pcb_->local_port);
  const int family = IP_IS_V6(&pcb_->local_ip) ? AF_INET6 : AF_INET;
  if (!CreateSocket(destination, family, 2, 17)) {
    RTC_LOG(LS_ERROR) << "Failed to create UDP proxy socket to " << ToString();
    return false;
  }
  if (!UsesSocks()) {
    socket_->SetOption(rtc::Socket::OPT_SNDBUF, kBufferSize);
    socket_->SetOption(rtc::Socket::OPT_RCVBUF, kBufferSize);
    // An outside connect still in progress counts as success; Send deals with a socket that is not
    // connected yet.
    if (socket_->Connect(destination) < 0 && socket_->GetError() != rtc::kSocketErrorInProgress) {
      RTC_LOG(LS_ERROR) << "Failed to connect udp proxy socket to " << ToString();
      Close(true);
      return false;
    }
  }
  return true;
}

void UdpProxySocket::Close(bool closeStackSide) {
  ProxySocket::Close(closeStackSide);
  // The endpoint is removed only when asked for, but the pointer is cleared either way, so a
  // second Close cannot remove it twice.
  if (closeStackSide && pcb_) udp_remove(pcb_);
  pcb_ = nullptr;
}

std::string UdpProxySocket::ToString() const {
  if (!pcb_) return "UdpProxySocket";
  char address[64];
  ipaddr_ntoa_r(&pcb_->local_ip, address, sizeof(address));
  return std::string("UdpProxySocket ") + address + ":" + std::to_string(pcb_->local_port);
}

struct udp_pcb* UdpProxySocket::GetPcb() const { return socket_ ? pcb_ : nullptr; }

void UdpProxySocket::AddDnsQuery(uint16_t id, uint16_t clientPort, const rtc::IPAddress& server,
                                 const rtc::IPAddress& client) {
  queries_[id].push_back(DnsQueryRecord{clientPort, server, client});
}

int UdpProxySocket::Send(const uint8_t* data, size_t length) {
  // A result of -2 means that an end is gone or closed; other negative results mean that this
  // datagram was not taken.
  if (!pcb_ || !socket_ || socket_->GetState() == rtc::Socket::CS_CLOSED) return -2;
  if (socket_->GetState() != rtc::Socket::CS_CONNECTED) {
    if (!UsesSocks()) return -1;
    // The SOCKS client keeps what comes before its relay is up and sends it
    // in order then, so a flow's first datagram (a DNS query) is not lost.
    if (socket_->Send(data, length) < 0 && socket_->GetError() != rtc::kSocketErrorWouldBlock) return -1;
    // A would-block from the SOCKS client counts as taken: the full length is counted and
    // returned.
    idle_ = false;
    CountSent(length);
    if (dns_)
      if (auto controller = ProxyController::getInstance(false)) controller->countDnsQuery(network_.guid);
    return static_cast<int>(length);
  }
  idle_ = false;
  const int sent = socket_->Send(data, length);
  if (sent >= 0) {
    CountSent(static_cast<size_t>(sent));
    if (dns_)
      if (auto controller = ProxyController::getInstance(false)) controller->countDnsQuery(network_.guid);
    return sent;
  }
  const int error = socket_->GetError();
  // Only a fatal error ends the flow. A would-block drops this datagram without a log line, as UDP
  // allows, and other errors are logged.
  if (IsFatalSocketError(error)) {
    RTC_LOG(LS_ERROR) << "Error sending " << length << " on sock " << GetDescriptor() << ", " << SocketErrorText(error)
                      << "... Closing Proxy";
    Close(true);
  } else if (!IsWouldBlock(error)) {
    RTC_LOG(LS_ERROR) << "Error sending " << length << " on sock " << GetDescriptor() << ", " << SocketErrorText(error)
                      << "...";
  }
  return sent;
}

void UdpProxySocket::OnReadEvent(rtc::Socket*) {
  if (!socket_) return;
  idle_ = false;
  uint8_t* buffer = GetScratchBuffer();
  if (!buffer) {
    RTC_LOG(LS_ERROR) << "Failed to allocate read buffer";
    return;
  }
  const size_t mtu = static_cast<size_t>(maxPacketSize);
  const int received = socket_->Recv(buffer, kScratchBufferSize, nullptr);
  if (received < 0) {
    const int error = socket_->GetError();
    if (IsWouldBlock(error)) return;
    if (IsFatalSocketError(error)) {
      RTC_LOG(LS_ERROR) << "Error during recv on sock " << GetDescriptor() << ", " << SocketErrorText(error)
                        << "... Closing Proxy";
      Close(true);
    } else {
      RTC_LOG(LS_ERROR) << "Recv() returned error: " << error;
    }
    return;
  }
  CountReceived(static_cast<size_t>(received));
  // An oversized datagram is counted as received but not delivered.
  if (static_cast<size_t>(received) > mtu || !pcb_) return;
  if (!dns_) {
    if (SendToApplication(pcb_, buffer, received, &pcb_->remote_ip, pcb_->remote_port, &pcb_->local_ip) != ERR_OK)
      RTC_LOG(LS_ERROR) << "Failed to send " << received << " bytes over UDP";
    return;
  }
  kelvaron::DnsCache::Instance().ParseDnsResponse(buffer, static_cast<size_t>(received));
  if (received < 2) return;
  const uint16_t id = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
  auto it = queries_.find(id);
  if (it == queries_.end() || it->second.empty()) {
    RTC_LOG(LS_WARNING) << "Received DNS response with unknown ID " << id;
    return;
  }
  // The record is copied because pop_front destroys the original. If two clients both used id 7,
  // the first answer goes to the earlier one and the second to the later; the emptied queue is
  // then erased.
  const DnsQueryRecord record = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) queries_.erase(it);
  ip_addr_t server, client;
  if (!FromIPAddress(record.server, &server) || !FromIPAddress(record.client, &client)) return;
  // |server| is passed instead of the endpoint's own address, because a redirected query was asked
  // of another one.
  if (SendToApplication(pcb_, buffer, received, &client, record.client_port, &server) != ERR_OK)
    RTC_LOG(LS_ERROR) << "Failed to send " << received << " bytes for DNS, id = " << id;
  if (auto controller = ProxyController::getInstance(false)) controller->countDnsAnswer(network_.guid);
}

}  // namespace proxyproto
