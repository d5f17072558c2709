/*
 * Keeps the table of proxied TCP connections and ties the lwIP callbacks to them. A flow starts in
 * onSynAck, which reads ports and destination from the stack's SYN+ACK, opens an outside socket
 * and parks the packet there. Once that connection is up, OnConnected emits the packet, the
 * application completes its handshake, and onAccept joins the stack's endpoint to the waiting
 * socket. OnStackReceive then passes application data on. The tables are shared without a lock,
 * and flows leave them through removeSocket or closeAll.
 */
#include "proxyproto/tcpproxy.h"

#include <algorithm>
#include <list>
#include <unordered_map>
#include <vector>

#include "base/tcpinfo.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "proxyproto/lwipstack.h"
#include "proxyproto/proxysocket.h"
#include "rtc/logging.h"

namespace proxyproto {
namespace TcpProxy {

sigslot::signal<const uint8_t*, size_t> SignalConnectedPacket;

namespace {

using SocketRef = std::shared_ptr<TcpProxySocket>;

struct Tables {
  std::list<SocketRef> all;
  // The key is made of the two ports only, so one entry can hold several flows that differ in
  // destination; findSocket compares the address as well.
  std::unordered_map<uint64_t, std::vector<SocketRef>> by_key;
  std::unordered_map<const ProxySocket*, SocketRef> by_pointer;
  std::unordered_map<std::string, std::unique_ptr<kelvaron::TcpInfo>> info;
  // Inside an input batch: the flows that queued bytes for their destination.
  bool batching = false;
  std::vector<SocketRef> queued;
};

Tables& T() {
  static Tables* tables = new Tables();
  return *tables;
}

void OnConnected(TcpProxySocket*, const std::vector<uint8_t>& packet) {
  if (!packet.empty()) SignalConnectedPacket(packet.data(), packet.size());
}

void OnSocketClosed(ProxySocket* socket) {
  if (SocketRef found = lookup(socket)) removeSocket(found);
}

void OnStackError(void* arg, err_t) {
  // The stack has freed the endpoint already.
  SocketRef socket = lookup(static_cast<ProxySocket*>(arg));
  if (!socket) return;
  // Must come before the close, so that nothing in the socket still points at the freed endpoint.
  socket->SetPcb(nullptr);
  socket->Close(false);
  removeSocket(socket);
}

err_t OnStackSent(void* arg, struct tcp_pcb*, u16_t) {
  if (SocketRef socket = lookup(static_cast<ProxySocket*>(arg))) socket->OnStackSent();
  return ERR_OK;
}

// The return value decides who owns |p|: with ERR_OK it has been freed here, with ERR_ABRT the
// endpoint is gone too, and with another error lwIP keeps it to offer again. A null |p| is the
// application's FIN.
err_t OnStackReceive(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  SocketRef socket = lookup(static_cast<ProxySocket*>(arg));
  if (!socket || !socket->IsConnected()) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    // The application closed its side; what it sent before still goes.
    if (socket->CloseWhenFlushed()) removeSocket(socket);
    return ERR_OK;
  }
  Tables& t = T();
  int result;
  if (!p->next) {
    const auto* data = static_cast<const uint8_t*>(p->payload);
    result = t.batching ? socket->Queue(data, p->len) : socket->Send(data, p->len);
  } else {
    std::vector<uint8_t> joined(p->tot_len);
    pbuf_copy_partial(p, joined.data(), p->tot_len, 0);
    result = t.batching ? socket->Queue(joined.data(), joined.size()) : socket->Send(joined.data(), joined.size());
  }
  if (t.batching && socket->pending() > 0 &&
      std::find(t.queued.begin(), t.queued.end(), socket) == t.queued.end())
    t.queued.push_back(socket);
  if (result >= 0) {
    pbuf_free(p);
    return ERR_OK;
  }
  if (result == -2) {
    // No way to the destination any more: reset the application's side.
    pbuf_free(p);
    // tcp_abort calls the error callback; with a null argument OnStackError finds no socket and
    // leaves the cleanup to this function.
    tcp_arg(pcb, nullptr);
    socket->SetPcb(nullptr);
    tcp_abort(pcb);
    removeSocket(socket);
    return ERR_ABRT;
  }
  // Kept by the stack and offered again once the destination takes more.
  return ERR_WOULDBLOCK;
}

// Sets |header| to the offset of the TCP header. For IPv4 a first byte of 0x45 gives 5 * 4 = 20,
// so at least 40 bytes are needed.
bool IsTcpSynAck(const uint8_t* data, size_t length, size_t* header) {
  if (length < 20) return false;
  const int version = data[0] >> 4;
  uint8_t protocol = 0;
  if (version == 4) {
    *header = static_cast<size_t>(data[0] & 0x0F) * 4;
    protocol = data[9];
  } else if (version != 6 || !FindIPv6Transport(data, length, header, &protocol)) {
    return false;
  }
  // Mask 0x12 is SYN plus ACK, and other flags may be set too: 0x52 & 0x12 is 0x12 and passes,
  // while a bare SYN, 0x02, does not.
  return protocol == 6 && length >= *header + 20 && (data[*header + 13] & 0x12) == 0x12;
}

}  // namespace

bool onSynAck(const uint8_t* data, size_t length) {
  size_t header = 0;
  if (!IsTcpSynAck(data, length, &header)) return false;
  TcpProxySocket::SetConnectedHook(&OnConnected);
  const uint8_t* tcp = data + header;
  // The packet travels from the destination to the application, so its source port and address are
  // the destination's: source bytes 0x01 0xBB mean destination port 443.
  const uint16_t applicationPort = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
  const uint16_t destinationPort = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
  rtc::IPAddress destination;
  if ((data[0] >> 4) == 4) {
    in_addr address;
    memcpy(&address, data + 12, 4);
    destination = rtc::IPAddress(address);
  } else {
    in6_addr address;
    memcpy(&address, data + 8, 16);
    destination = rtc::IPAddress(address);
  }
  std::vector<uint8_t> packet(data, data + length);
  if (SocketRef existing = findSocket(destination, MakeFlowKey(applicationPort, destinationPort))) {
    // The stack repeated its SYN+ACK: keep the newer one.
    existing->HoldPacket(std::move(packet));
    return true;
  }
  SocketRef socket = createSocket(destination, destinationPort, applicationPort, 0);
  if (!socket) {
    RTC_LOG(LS_ERROR) << "Failed to create new TcpProxySocket for " << applicationPort << " to "
                      << destination.ToString() << ":" << destinationPort;
    return false;
  }
  // Connected at once (a local destination): the hook had nothing to send.
  if (socket->IsEstablished()) {
    SignalConnectedPacket(packet.data(), packet.size());
  } else {
    socket->HoldPacket(std::move(packet));
  }
  return true;
}

// Returns null, with nothing registered, when the destination is already carried on these ports or
// the connect fails. The socket is built before the duplicate check because its constructor makes
// the flow key.
SocketRef createSocket(const rtc::IPAddress& destination, int destinationPort, uint16_t applicationPort,
                       uint64_t key) {
  auto socket = std::make_shared<TcpProxySocket>(destination, destinationPort, applicationPort, key);
  if (findSocket(destination, socket->GetFlowKey())) return nullptr;
  if (!socket->Connect()) {
    RTC_LOG(LS_ERROR) << "Failed to connect new TcpProxySocket";
    return nullptr;
  }
  Tables& t = T();
  t.all.push_back(socket);
  t.by_pointer[socket.get()] = socket;
  t.by_key[socket->GetFlowKey()].push_back(socket);
  socket->SetCloseCallback(&OnSocketClosed);
  if (!rtc::IPIsPrivate(destination) && socket->GetDescriptor() >= 0) {
    auto& info = t.info[socket->network().guid];
    if (!info) info = std::make_unique<kelvaron::TcpInfo>();
    info->AddSocket(socket->GetDescriptor(), false);
  }
  return socket;
}

SocketRef findSocket(const rtc::IPAddress& destination, uint64_t key) {
  auto it = T().by_key.find(key);
  if (it == T().by_key.end()) return nullptr;
  for (const SocketRef& socket : it->second)
    if (socket->GetDestination() == destination) return socket;
  return nullptr;
}

// Compares the address and never reads through it, so a stack callback may pass the pointer of a
// flow already removed and gets null.
SocketRef lookup(const ProxySocket* socket) {
  auto it = T().by_pointer.find(socket);
  return it == T().by_pointer.end() ? nullptr : it->second;
}

// Pass a reference of your own, not an element of the tables: |socket| is still used after the
// tables have let go of it.
void removeSocket(const SocketRef& socket) {
  if (!socket) return;
  Tables& t = T();
  auto at = std::find(t.all.begin(), t.all.end(), socket);
  if (at != t.all.end()) t.all.erase(at);
  t.by_pointer.erase(socket.get());
  auto list = t.by_key.find(socket->GetFlowKey());
  if (list != t.by_key.end()) {
    auto& sockets = list->second;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
    if (sockets.empty()) t.by_key.erase(list);
  }
  // A socket closed before its removal, as in OnStackError, may have no descriptor any more; the
  // last one still identifies it in TcpInfo.
  int descriptor = socket->GetDescriptor();
  if (descriptor < 0) descriptor = socket->GetLastDescriptor();
  auto info = t.info.find(socket->network().guid);
  if (descriptor >= 0 && info != t.info.end()) info->second->RemoveSocket(descriptor);
}

void closeAll() {
  Tables& t = T();
  std::list<SocketRef> all;
  // The tables are emptied first, so a close callback that arrives during the loop finds no entry
  // and cannot disturb the iteration.
  all.swap(t.all);
  t.by_key.clear();
  t.by_pointer.clear();
  t.info.clear();
  for (const SocketRef& socket : all) socket->Close(true);
}

// An unfinished connect gets two sweeps: the first marks it idle, the next closes it if the mark
// is still there. With one established, one marked and one new socket, the log reports 2 open and
// 1 closed.
void sweepIdle() {
  Tables& t = T();
  const size_t held = t.all.size();
  std::vector<SocketRef> closing;
  for (const SocketRef& socket : t.all) {
    if (socket->IsEstablished()) continue;
    if (socket->IsIdle()) {
      closing.push_back(socket);
    } else {
      socket->SetIdle(true);
    }
  }
  for (const SocketRef& socket : closing) {
    RTC_LOG(LS_INFO) << "TCP socket timed out while connecting, closing " << socket->ToString();
    socket->Close(true);
    removeSocket(socket);
  }
  if (held > 0)
    RTC_LOG(LS_INFO) << (held - closing.size()) << " open TCP proxy sockets, closed " << closing.size()
                     << " idle sockets";
}

void closeSocketsForInterface(const std::string& guid) {
  // removeSocket erases from the list being walked, so the matches are collected first.
  std::vector<SocketRef> closing;
  for (const SocketRef& socket : T().all)
    if (socket->network().guid == guid) closing.push_back(socket);
  for (const SocketRef& socket : closing) {
    RTC_LOG(LS_INFO) << "Closing TCP proxy socket for interface " << guid << ": " << socket->ToString();
    socket->Close(true);
    removeSocket(socket);
  }
}

size_t size() { return T().all.size(); }

SocketRef findByKey(uint64_t key) {
  if (key == 0) return nullptr;
  auto it = T().by_key.find(key);
  if (it == T().by_key.end()) return nullptr;
  for (const SocketRef& socket : it->second)
    if (socket->GetExternalKey() == key) return socket;
  return nullptr;
}

void setKeyedFlowReading(uint64_t key, bool enable) {
  if (SocketRef socket = findByKey(key)) socket->SetReadEnabled(enable);
}

void closeKeyedFlow(uint64_t key) {
  if (SocketRef socket = findByKey(key)) {
    socket->Close(true);
    removeSocket(socket);
  }
}

void updateTcpInfo(const std::string& guid, uint32_t bytes, double rate) {
  auto it = T().info.find(guid);
  if (it != T().info.end()) it->second->Update(bytes, rate, false);
}

// Zero also stands for an unknown network or one without a valid sample, as in getRtt.
float getLossRate(const std::string& guid) {
  auto it = T().info.find(guid);
  return it != T().info.end() && it->second->HasValidSample() ? it->second->GetLossRate() : 0.0f;
}

uint16_t getRtt(const std::string& guid) {
  auto it = T().info.find(guid);
  return it != T().info.end() && it->second->HasValidSample() ? static_cast<uint16_t>(it->second->GetRtt()) : 0;
}

void beginInputBatch() { T().batching = true; }

void endInputBatch() {
  Tables& t = T();
  // Off before flushing: a flush may make the stack offer refused data again, and OnStackReceive
  // must then send it rather than queue it with no batch end to come.
  t.batching = false;
  std::vector<SocketRef> queued;
  queued.swap(t.queued);
  // A flow may have been removed after it queued bytes, so each is looked up again.
  for (const SocketRef& socket : queued)
    if (lookup(socket.get())) socket->TryFlush();
}

// The endpoint plays the destination, so local_ip and local_port are the destination's and
// remote_port is the application's, giving the same key order as in onSynAck. An error return
// makes lwIP abort the connection.
int8_t onAccept(void*, struct tcp_pcb* pcb, int8_t) {
  if (!pcb) return ERR_VAL;
  rtc::IPAddress destination;
  char text[64];
  ipaddr_ntoa_r(&pcb->local_ip, text, sizeof(text));
  if (!rtc::IPFromString(text, &destination)) return ERR_MEM;
  SocketRef socket = findSocket(destination, MakeFlowKey(pcb->remote_port, pcb->local_port));
  if (!socket) return ERR_MEM;
  tcp_arg(pcb, socket.get());
  tcp_err(pcb, &OnStackError);
  tcp_recv(pcb, &OnStackReceive);
  tcp_sent(pcb, &OnStackSent);
  // Last, because it can flush and set off the callbacks just installed.
  socket->SetPcb(pcb);
  return ERR_OK;
}

}  // namespace TcpProxy
}  // namespace proxyproto
